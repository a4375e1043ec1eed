// One wait: what its ready list holds, when it touches the epoll set, timers
// on the test clock, quit before floods, descriptors that must not make the
// loop spin, and an epoll set lost behind its back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/KivClock.h"
#include "platform/KivFaultInjection.h"
#include "platform/KivWait.h"
#include "support/epoll_descriptors.h"
#include "support/test_pipe.h"

using namespace KivPlatform;

namespace {

using Pipe = KivTest::TestPipe;
using KivTest::EpollDescriptors;

class WaitTest : public ::testing::Test {
protected:
    void SetUp() override { TestClock::Install(); }
    void TearDown() override {
        TestClock::Uninstall();
        FaultInjection::Reset();
    }
    // The tags of the last wait's ready list, in its order.
    std::vector<void*> ReadyTags() const {
        std::vector<void*> tags;
        for (const WaitReady& r : set.Ready()) tags.push_back(r.tag);
        return tags;
    }
    std::shared_ptr<MessageQueue> queue = MessageQueue::Create();
    WaitSet set;
};

Message Plain(uint32_t code) {
    Message m;
    m.code = code;
    return m;
}

void* Tag(int i) { return reinterpret_cast<void*>(static_cast<uintptr_t>(i)); }

// A readable-on-demand descriptor that costs one descriptor (a pipe costs two).
struct Event {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~Event() {
        if (fd >= 0) close(fd);
    }
    void Signal() const {
        const uint64_t one = 1;
        ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    void Drain() const {
        uint64_t v;
        (void)!read(fd, &v, sizeof v);
    }
};

} // namespace

TEST_F(WaitTest, EveryReadyRegistrationOfOnePollAndTheQueueBesideThem) {
    Pipe p0, p1, p3;
    WaitSocket s0, s1, s3;
    WaitTimer t2;
    s0.tag = Tag(0), s1.tag = Tag(1), t2.tag = Tag(2), s3.tag = Tag(3);
    ASSERT_TRUE(set.AddSocket(s0, p0.r));
    ASSERT_TRUE(set.AddSocket(s1, p1.r));
    ASSERT_TRUE(set.AddSocket(s3, p3.r));
    ASSERT_TRUE(set.Arm(t2, 10));

    queue->Post(Plain(1));
    p1.Fill();
    p3.Fill();
    WaitResult r = set.Wait(*queue);
    EXPECT_EQ(r.outcome, WaitOutcome::Sources);
    EXPECT_EQ(r.readyCount, 2u);
    std::vector<void*> tags = ReadyTags();
    EXPECT_EQ(std::set<void*>(tags.begin(), tags.end()), (std::set<void*>{Tag(1), Tag(3)}));
    EXPECT_TRUE(r.messages);  // told beside the sources, so a busy socket cannot hold it back
    for (const WaitReady& ready : set.Ready()) {
        EXPECT_FALSE(ready.timer);
        EXPECT_TRUE(ready.revents & POLLIN);
    }

    // A due timer is answered after the sockets, and stays due until re-armed.
    p0.Fill();
    TestClock::AdvanceMs(10);
    Message taken;
    ASSERT_TRUE(queue->Take(taken));
    for (int i = 0; i < 2; ++i) {
        r = set.Wait(*queue);
        ASSERT_EQ(r.readyCount, 4u) << i;
        EXPECT_FALSE(r.messages) << i;
        EXPECT_EQ(set.Ready().back().tag, Tag(2)) << i;
        EXPECT_TRUE(set.Ready().back().timer) << i;
        EXPECT_EQ(set.Ready().back().sequence, t2.Sequence()) << i;
        EXPECT_TRUE(t2.IsArmed());
    }

    // Drained pipes and a re-armed timer: the queue's turn.
    p0.Drain();
    p1.Drain();
    p3.Drain();
    ASSERT_TRUE(set.Arm(t2, 10));
    queue->Post(Plain(2));
    r = set.Wait(*queue);
    EXPECT_EQ(r.outcome, WaitOutcome::Messages);
    EXPECT_TRUE(set.Ready().empty());
}

TEST_F(WaitTest, TheEpollSetChangesOncePerRegistrationChangeAndNeverInAWait) {
    Pipe p, q;
    WaitSocket a, b, c;
    WaitTimer t;
    // The first wait adds the queue's descriptor; nothing after it does.
    queue->Post(Plain(1));
    ASSERT_EQ(set.Wait(*queue).outcome, WaitOutcome::Messages);
    Message m;
    queue->Take(m);
    uint64_t controls = set.Controls();
    const struct {
        const char* name;
        std::function<void()> change;
        uint64_t calls;
    } steps[] = {
        {"a socket", [&] { ASSERT_TRUE(set.AddSocket(a, p.r)); }, 1},
        {"a wait that serves it", [&] {
             p.Fill();
             ASSERT_EQ(set.Wait(*queue).readyCount, 1u);
             p.Drain();
         }, 0},
        {"timers armed, re-armed and cancelled", [&] {
             ASSERT_TRUE(set.Arm(t, 100));
             ASSERT_TRUE(set.Arm(t, 200));
             set.Cancel(t);
         }, 0},
        // Checked (EPOLL_CTL_MOD) rather than added: the kernel takes a
        // descriptor once per set.
        {"a second socket on the same descriptor", [&] { ASSERT_TRUE(set.AddSocket(b, p.r)); }, 1},
        {"one of the two removed", [&] { set.RemoveSocket(a); }, 0},
        {"another descriptor", [&] { ASSERT_TRUE(set.AddSocket(c, q.r)); }, 1},
        {"a socket registered again", [&] { ASSERT_TRUE(set.AddSocket(c, q.r)); }, 2},
        {"a socket that was never added removed", [&] { set.RemoveSocket(a); }, 0},
        {"the last sockets removed", [&] {
             set.RemoveSocket(b);
             set.RemoveSocket(c);
         }, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(set.Controls() - controls, step.calls);
        controls = set.Controls();
    }
    EXPECT_EQ(set.Sockets(), 0u);
    EXPECT_EQ(set.Rebuilds(), 0u);
}

TEST_F(WaitTest, ADescriptorNumberClosedAndReusedIsWatchedAnew) {
    Pipe p1, p2, p3;
    WaitSocket a, b;
    const int number = p1.r;
    ASSERT_TRUE(set.AddSocket(a, number));
    // Removed before its close, as owners do: the number's next socket is
    // a new registration.
    set.RemoveSocket(a);
    ASSERT_EQ(dup2(p2.r, number), number);
    ASSERT_TRUE(set.AddSocket(a, number));
    p2.Fill();
    EXPECT_EQ(set.Wait(*queue).readyCount, 1u);
    p2.Drain();
    // Closed and reused while still registered (an owner that got it wrong):
    // the kernel dropped the old file; a second registration on the number
    // finds that out and adds the new one.
    ASSERT_EQ(dup2(p3.r, number), number);
    ASSERT_TRUE(set.AddSocket(b, number));
    p3.Fill();
    EXPECT_EQ(set.Wait(*queue).readyCount, 2u);
    set.RemoveSocket(a);
    set.RemoveSocket(b);
    close(number);
    p1.r = -1;
}

TEST_F(WaitTest, FiveThousandSocketsOneReadableIsServedWithoutTouchingTheSet) {
    constexpr size_t kCount = 5000;
    std::vector<Event> events(kCount);
    std::vector<WaitSocket> sockets(kCount);
    const uint64_t before = set.Controls();
    for (size_t i = 0; i < kCount; ++i) {
        ASSERT_GE(events[i].fd, 0);
        sockets[i].tag = Tag(static_cast<int>(i));
        ASSERT_TRUE(set.AddSocket(sockets[i], events[i].fd));
    }
    EXPECT_EQ(set.Controls() - before, kCount);  // one epoll_ctl each
    queue->Post(Plain(1));
    ASSERT_EQ(set.Wait(*queue).outcome, WaitOutcome::Messages);  // adds the queue
    Message m;
    queue->Take(m);

    const uint64_t controls = set.Controls();
    for (size_t i : {size_t{0}, kCount / 2, kCount - 1}) {
        events[i].Signal();
        const WaitResult r = set.Wait(*queue);
        ASSERT_EQ(r.outcome, WaitOutcome::Sources);
        EXPECT_EQ(ReadyTags(), std::vector<void*>{Tag(static_cast<int>(i))});
        events[i].Drain();
    }
    EXPECT_EQ(set.Controls(), controls);
    EXPECT_EQ(set.Rebuilds(), 0u);
    // Removing one is one epoll_ctl, however many are left.
    set.RemoveSocket(sockets[kCount / 2]);
    EXPECT_EQ(set.Controls(), controls + 1);
    EXPECT_EQ(set.Sockets(), kCount - 1);
}

TEST_F(WaitTest, TwoSocketsOnOneDescriptorAreBothReady) {
    Pipe p;
    WaitSocket a, b;
    a.tag = Tag(1);
    b.tag = Tag(2);
    ASSERT_TRUE(set.AddSocket(a, p.r));
    ASSERT_TRUE(set.AddSocket(b, p.r));
    p.Fill();
    ASSERT_EQ(set.Wait(*queue).readyCount, 2u);
    std::vector<void*> tags = ReadyTags();
    EXPECT_EQ(std::set<void*>(tags.begin(), tags.end()), (std::set<void*>{Tag(1), Tag(2)}));
    // One of them goes: the other still watches the descriptor.
    set.RemoveSocket(a);
    EXPECT_EQ(set.Wait(*queue).readyCount, 1u);
    EXPECT_EQ(ReadyTags(), std::vector<void*>{Tag(2)});
}

TEST_F(WaitTest, TheSocketsServingOrderRotatesFromWaitToWait) {
    Pipe pipes[3];
    WaitSocket sockets[3];
    WaitTimer t;
    t.tag = Tag(9);
    for (int i = 0; i < 3; ++i) {
        sockets[i].tag = Tag(i);
        ASSERT_TRUE(set.AddSocket(sockets[i], pipes[i].r));
        pipes[i].Fill();  // never drained
    }
    ASSERT_TRUE(set.Arm(t, 1));
    TestClock::AdvanceMs(1);
    std::map<void*, int> first;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(set.Wait(*queue).readyCount, 4u);
        ++first[set.Ready().front().tag];
        EXPECT_EQ(set.Ready().back().tag, Tag(9));  // the timers stay behind, in due order
    }
    for (int i = 0; i < 3; ++i) EXPECT_GE(first[Tag(i)], 1) << i;
}

TEST_F(WaitTest, QuitIsServedBeforeAReadableSocketADueTimerAndAnInjectedFailure) {
    Pipe p;
    p.Fill();  // never drained: a flood
    WaitSocket s;
    WaitTimer t;
    ASSERT_TRUE(set.AddSocket(s, p.r));
    ASSERT_TRUE(set.Arm(t, 0));
    TestClock::AdvanceMs(5);
    FaultInjection::FailWaits(1);
    queue->PostQuit(2026);
    EXPECT_EQ(set.Wait(*queue).outcome, WaitOutcome::Messages);
}

TEST_F(WaitTest, TimerIsDueExactlyAfterItsPeriodAndZeroMeansOneMs) {
    struct Case {
        uint32_t ms;
        int64_t served;
    } cases[] = {{0, 1}, {1, 1}, {250, 250}, {30000, 30000}};
    for (const Case& c : cases) {
        WaitTimer t;
        ASSERT_TRUE(set.Arm(t, c.ms));
        EXPECT_EQ(t.DueNs() - ClockNowNs(), c.served * 1000000) << c.ms;
        TestClock::AdvanceMs(c.served - 1);
        queue->Post(Plain(1));
        EXPECT_EQ(set.Wait(*queue).outcome, WaitOutcome::Messages) << c.ms;
        Message m;
        queue->Take(m);
        TestClock::AdvanceMs(1);
        EXPECT_EQ(set.Wait(*queue).outcome, WaitOutcome::Sources) << c.ms;
    }
    EXPECT_EQ(set.Timers(), 0u);  // each timer left the set as it went
}

// Thousands of timers armed in a shuffled order, with ties: what is due is
// answered in due order, ties in arming order, however much of the heap is
// due; re-arming moves a timer where it stands.
TEST_F(WaitTest, TimersAreAnsweredInDueOrderAndReArmedInPlace) {
    constexpr int kCount = 3000;
    std::vector<int> periods(kCount);
    for (int i = 0; i < kCount; ++i) periods[i] = 1 + i / 2;  // every period twice
    std::mt19937 random(7);
    std::shuffle(periods.begin(), periods.end(), random);
    std::vector<WaitTimer> timers(kCount);
    for (int i = 0; i < kCount; ++i) {
        timers[i].tag = Tag(i);
        ASSERT_TRUE(set.Arm(timers[i], static_cast<uint32_t>(periods[i])));
    }
    // The expected order of the timers due by a time: period, then arming.
    auto expected = [&](int upTo) {
        std::vector<int> order;
        for (int i = 0; i < kCount; ++i)
            if (periods[i] <= upTo) order.push_back(i);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return periods[a] < periods[b]; });
        std::vector<void*> tags;
        for (int i : order) tags.push_back(Tag(i));
        return tags;
    };
    int64_t elapsed = 0;
    for (int upTo : {1, 2, 400, 1499, kCount / 2}) {
        SCOPED_TRACE(upTo);
        TestClock::AdvanceMs(upTo - elapsed);
        elapsed = upTo;
        ASSERT_EQ(set.Wait(*queue).outcome, WaitOutcome::Sources);
        EXPECT_EQ(ReadyTags(), expected(upTo));  // and still due: nothing was re-armed
    }

    // Every timer re-armed from now, each with its own period again: the
    // same timers in the set, the same order, on the new deadlines.
    for (const WaitReady& r : std::vector<WaitReady>(set.Ready())) {
        WaitTimer& t = timers[reinterpret_cast<uintptr_t>(r.tag)];
        ASSERT_EQ(r.sequence, t.Sequence());
        ASSERT_TRUE(set.Arm(t, static_cast<uint32_t>(periods[reinterpret_cast<uintptr_t>(r.tag)])));
        EXPECT_NE(r.sequence, t.Sequence());
    }
    EXPECT_EQ(set.Timers(), static_cast<size_t>(kCount));
    queue->Post(Plain(1));
    EXPECT_EQ(set.Wait(*queue).outcome, WaitOutcome::Messages);  // nothing is due now
    Message m;
    queue->Take(m);
    TestClock::AdvanceMs(kCount / 2);
    ASSERT_EQ(set.Wait(*queue).outcome, WaitOutcome::Sources);
    EXPECT_EQ(ReadyTags(), expected(kCount / 2));

    // One moved past all the others (they stay due from before), a third
    // cancelled: the heap keeps its order around them.
    ASSERT_TRUE(set.Arm(timers[5], 0));
    for (int i = 0; i < kCount; i += 3) set.Cancel(timers[i]);
    for (int i = 0; i < kCount; ++i)
        if (i % 3 == 0) periods[i] = INT_MAX;
    EXPECT_EQ(set.Timers(), static_cast<size_t>(kCount - kCount / 3));
    TestClock::AdvanceMs(1);
    ASSERT_EQ(set.Wait(*queue).outcome, WaitOutcome::Sources);
    std::vector<void*> tags = ReadyTags();
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags.back(), Tag(5));
    tags.pop_back();
    periods[5] = INT_MAX;
    EXPECT_EQ(tags, expected(kCount / 2));
}

TEST_F(WaitTest, AdvancingTheTestClockWakesABlockedWait) {
    WaitTimer t;
    ASSERT_TRUE(set.Arm(t, 1000));
    WaitResult r;
    std::thread waiter([&] { r = set.Wait(*queue); });
    TestClock::AdvanceMs(1000);
    waiter.join();
    EXPECT_EQ(r.outcome, WaitOutcome::Sources);
}

TEST_F(WaitTest, RealClockTimerEndsTheWait) {
    TestClock::Uninstall();
    WaitTimer t;
    ASSERT_TRUE(set.Arm(t, 1));
    EXPECT_EQ(set.Wait(*queue).outcome, WaitOutcome::Sources);
}

TEST_F(WaitTest, ADescriptorThatCannotBeWatchedIsDeadFromTheStart) {
    // The set makes its epoll descriptor in its first wait: made now, it
    // cannot take the closed number below.
    queue->Post(Plain(0));
    ASSERT_EQ(set.Wait(*queue).outcome, WaitOutcome::Messages);
    Message first;
    queue->Take(first);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    close(fds[0]);  // the number is now invalid
    char name[] = "/tmp/kiv-wait-XXXXXX";
    const int file = mkstemp(name);  // a regular file: epoll refuses it
    ASSERT_GE(file, 0);
    unlink(name);
    for (int fd : {fds[0], file}) {
        WaitSocket s;
        EXPECT_FALSE(set.AddSocket(s, fd)) << fd;
        EXPECT_TRUE(s.IsDead()) << fd;
        queue->Post(Plain(1));
        EXPECT_EQ(set.Wait(*queue).outcome, WaitOutcome::Messages) << fd;
        Message m;
        queue->Take(m);
    }
    close(file);
}

TEST_F(WaitTest, PeerHangUpWithoutDataIsMarkedDeadAndLeavesTheSet) {
    Pipe p;
    WaitSocket s;
    ASSERT_TRUE(set.AddSocket(s, p.r));
    close(p.w);
    p.w = -1;
    queue->Post(Plain(1));
    EXPECT_EQ(set.Wait(*queue).outcome, WaitOutcome::Messages);
    EXPECT_TRUE(s.IsDead());
    // No longer polled: the next waits do not see it at all.
    const uint64_t controls = set.Controls();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(set.Wait(*queue).outcome, WaitOutcome::Messages);
    set.RemoveSocket(s);
    EXPECT_EQ(set.Controls(), controls);  // it had left the set already
}

TEST_F(WaitTest, SocketErrorIsClearedAndReportedOnce) {
    // A UDP socket connected to a closed local port gets ECONNREFUSED.
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    close(probe);  // nobody listens on that port now

    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(send(s, "x", 1, 0), 1);
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);  // the ICMP error has arrived

    WaitSocket src;
    ASSERT_TRUE(set.AddSocket(src, s));
    WaitResult r = set.Wait(*queue);
    EXPECT_EQ(r.outcome, WaitOutcome::Sources);
    ASSERT_EQ(r.readyCount, 1u);
    EXPECT_TRUE(set.Ready()[0].revents & POLLERR);
    EXPECT_FALSE(src.IsDead());
    queue->Post(Plain(1));
    EXPECT_EQ(set.Wait(*queue).outcome, WaitOutcome::Messages);
    set.RemoveSocket(src);
    close(s);
}

// The set's epoll descriptor closed by someone else, or its number taken
// over by another file: the wait fails once, the next one makes a new set
// from the registrations, and the number that is no longer the set's is
// never closed by it.
TEST_F(WaitTest, AnEpollSetLostBehindItsBackIsMadeAnewFromItsRegistrations) {
    for (bool takenOver : {false, true}) {
        SCOPED_TRACE(takenOver ? "taken over" : "closed");
        const std::set<int> before = EpollDescriptors();
        auto lost = std::make_unique<WaitSet>();
        Pipe p, other;
        WaitSocket s;
        WaitTimer t;
        s.tag = Tag(1);
        t.tag = Tag(2);
        ASSERT_TRUE(lost->AddSocket(s, p.r));
        ASSERT_TRUE(lost->Arm(t, 10));
        std::set<int> after = EpollDescriptors();
        for (int fd : before) after.erase(fd);
        ASSERT_EQ(after.size(), 1u);
        const int number = *after.begin();
        close(number);
        if (takenOver) {
            ASSERT_EQ(dup2(other.w, number), number);
        }

        p.Fill();
        const WaitResult failed = lost->Wait(*queue);
        EXPECT_EQ(failed.outcome, WaitOutcome::Failed);
        EXPECT_EQ(failed.error, takenOver ? EINVAL : EBADF);
        TestClock::AdvanceMs(10);
        const WaitResult r = lost->Wait(*queue);
        EXPECT_EQ(r.outcome, WaitOutcome::Sources);
        std::vector<void*> tags;
        for (const WaitReady& ready : lost->Ready()) tags.push_back(ready.tag);
        EXPECT_EQ(tags, (std::vector<void*>{Tag(1), Tag(2)}));
        EXPECT_EQ(lost->Rebuilds(), 1u);
        lost->RemoveSocket(s);
        lost.reset();
        if (takenOver) {
            EXPECT_GE(fcntl(number, F_GETFD), 0);  // still the other file's
            close(number);
        }
    }
}

TEST_F(WaitTest, InjectedFailuresFailOnceAndATimerWhoseArmFailsIsDisarmed) {
    queue->Post(Plain(1));
    FaultInjection::FailWaits(1);
    EXPECT_EQ(set.Wait(*queue).outcome, WaitOutcome::Failed);
    EXPECT_EQ(set.Wait(*queue).outcome, WaitOutcome::Messages);

    WaitTimer t;
    ASSERT_TRUE(set.Arm(t, 5));
    FaultInjection::FailTimerArms(1);
    EXPECT_FALSE(set.Arm(t, 5));
    EXPECT_FALSE(t.IsArmed());
    EXPECT_EQ(set.Timers(), 0u);
    EXPECT_TRUE(set.Arm(t, 5));
}

TEST_F(WaitTest, RegistrationsLeaveTheirSetWhenTheyGo) {
    Pipe p;
    {
        WaitSocket s;
        WaitTimer t;
        ASSERT_TRUE(set.AddSocket(s, p.r));
        ASSERT_TRUE(set.Arm(t, 5));
        EXPECT_EQ(set.Sockets(), 1u);
        EXPECT_EQ(set.Timers(), 1u);
    }
    EXPECT_EQ(set.Sockets(), 0u);
    EXPECT_EQ(set.Timers(), 0u);
    // And a set that goes first leaves its registrations unregistered.
    WaitSocket s;
    WaitTimer t;
    {
        WaitSet gone;
        ASSERT_TRUE(gone.AddSocket(s, p.r));
        ASSERT_TRUE(gone.Arm(t, 5));
    }
    EXPECT_FALSE(s.IsAdded());
    EXPECT_FALSE(t.IsArmed());
}
