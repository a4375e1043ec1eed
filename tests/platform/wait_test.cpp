// One wait: which sources it answers, when it rebuilds its descriptor array,
// timers on the test clock, quit before floods, and descriptors that must
// not make the loop spin.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/KivClock.h"
#include "platform/KivFaultInjection.h"
#include "platform/KivWait.h"
#include "support/test_pipe.h"

using namespace KivPlatform;

namespace {

using Pipe = KivTest::TestPipe;

class WaitTest : public ::testing::Test {
protected:
    void SetUp() override { TestClock::Install(); }
    void TearDown() override {
        TestClock::Uninstall();
        FaultInjection::Reset();
    }
    std::shared_ptr<MessageQueue> queue = MessageQueue::Create();
    WaitSet set;
};

Message Plain(uint32_t code) {
    Message m;
    m.code = code;
    return m;
}

// Bit i: sources[i] was marked ready by the last wait.
template <size_t N> uint64_t ReadyBits(WaitSource* (&sources)[N]) {
    uint64_t bits = 0;
    for (size_t i = 0; i < N; ++i)
        if (sources[i]->ready) bits |= uint64_t{1} << i;
    return bits;
}

} // namespace

TEST_F(WaitTest, EveryReadySourceOfOnePollAndTheQueueBesideThem) {
    Pipe p0, p1, p3;
    WaitTimer t2;
    ASSERT_TRUE(t2.Arm(10));
    WaitSource s0{p0.r}, s1{p1.r}, s2{-1, &t2}, s3{p3.r};
    WaitSource* sources[] = {&s0, &s1, &s2, &s3};

    queue->Post(Plain(1));
    p1.Fill();
    p3.Fill();
    WaitResult r = set.Wait(sources, 4, *queue);
    EXPECT_EQ(r.outcome, WaitOutcome::Sources);
    EXPECT_EQ(ReadyBits(sources), 0b1010u);
    EXPECT_EQ(r.readyCount, 2u);
    EXPECT_EQ(r.index, 1u);
    EXPECT_TRUE(r.messages);  // told beside the sources, so a busy socket cannot hold it back
    EXPECT_TRUE(s1.revents & POLLIN);
    EXPECT_EQ(s0.revents, 0);

    // A due timer is answered with the sockets, and stays due until re-armed.
    p0.Fill();
    TestClock::AdvanceMs(10);
    Message taken;
    ASSERT_TRUE(queue->Take(taken));
    for (int i = 0; i < 2; ++i) {
        r = set.Wait(sources, 4, *queue);
        EXPECT_EQ(ReadyBits(sources), 0b1111u) << i;
        EXPECT_FALSE(r.messages) << i;
        EXPECT_EQ(r.index, 0u);
        EXPECT_TRUE(t2.IsArmed());
    }

    // Drained pipes and a re-armed timer: the queue's turn.
    char buf[8];
    ASSERT_GT(read(p0.r, buf, sizeof buf), 0);
    ASSERT_GT(read(p1.r, buf, sizeof buf), 0);
    ASSERT_GT(read(p3.r, buf, sizeof buf), 0);
    ASSERT_TRUE(t2.Arm(10));
    queue->Post(Plain(2));
    r = set.Wait(sources, 4, *queue);
    EXPECT_EQ(r.outcome, WaitOutcome::Messages);
    EXPECT_EQ(ReadyBits(sources), 0u);
}

TEST_F(WaitTest, TheDescriptorSetIsUpdatedOnlyWhenTold) {
    Pipe p0, p1;
    WaitTimer t;
    ASSERT_TRUE(t.Arm(5));
    WaitSource s0{p0.r}, s1{p1.r}, s2{-1, &t};
    WaitSource* sources[] = {&s0, &s1};
    p1.Fill();
    for (int i = 0; i < 3; ++i) {
        set.Wait(sources, 2, *queue);
        EXPECT_EQ(ReadyBits(sources), 0b10u);
    }
    EXPECT_EQ(set.Waits(), 3u);
    EXPECT_EQ(set.Rebuilds(), 1u);

    // Sources in another order, and a timer more: the same descriptors.
    WaitSource* reordered[] = {&s2, &s1, &s0};
    TestClock::AdvanceMs(5);
    set.Wait(reordered, 3, *queue);
    EXPECT_EQ(ReadyBits(reordered), 0b011u);
    EXPECT_EQ(set.Rebuilds(), 1u);

    // A socket gone: once told, the wait no longer watches it.
    WaitSource* fewer[] = {&s0};
    set.Changed();
    queue->Post(Plain(1));
    EXPECT_EQ(set.Wait(fewer, 1, *queue).outcome, WaitOutcome::Messages);
    EXPECT_EQ(set.Rebuilds(), 2u);

    // A descriptor closed and its number reused by another socket: told of
    // the change, the wait watches the new one.
    Pipe p2;
    const int reused = p1.r;
    close(p1.r);
    p1.r = -1;
    ASSERT_EQ(dup2(p2.r, reused), reused);
    WaitSource s3{reused};
    WaitSource* again[] = {&s0, &s3};
    set.Changed();
    p2.Fill();
    set.Wait(again, 2, *queue);
    EXPECT_EQ(ReadyBits(again), 0b10u);
    close(reused);
}

TEST_F(WaitTest, QuitIsServedBeforeAReadableSocketAndADueTimer) {
    Pipe p;
    p.Fill();  // never drained: a flood
    WaitTimer t;
    t.Arm(0);
    TestClock::AdvanceMs(5);
    WaitSource s0{p.r}, s1{-1, &t};
    WaitSource* sources[] = {&s0, &s1};
    queue->PostQuit(2026);
    EXPECT_EQ(set.Wait(sources, 2, *queue).outcome, WaitOutcome::Messages);
}

TEST_F(WaitTest, TimerIsDueExactlyAfterItsPeriodAndZeroMeansOneMs) {
    struct Case {
        uint32_t ms;
        int64_t served;
    } cases[] = {{0, 1}, {1, 1}, {250, 250}, {30000, 30000}};
    for (const Case& c : cases) {
        WaitTimer t;
        ASSERT_TRUE(t.Arm(c.ms));
        WaitSource s{-1, &t};
        WaitSource* sources[] = {&s};
        set.Changed();
        EXPECT_EQ(t.DueNs() - ClockNowNs(), c.served * 1000000) << c.ms;
        TestClock::AdvanceMs(c.served - 1);
        queue->Post(Plain(1));
        EXPECT_EQ(set.Wait(sources, 1, *queue).outcome, WaitOutcome::Messages) << c.ms;
        Message m;
        queue->Take(m);
        TestClock::AdvanceMs(1);
        EXPECT_EQ(set.Wait(sources, 1, *queue).outcome, WaitOutcome::Sources) << c.ms;
    }
}

TEST_F(WaitTest, AdvancingTheTestClockWakesABlockedWait) {
    WaitTimer t;
    t.Arm(1000);
    WaitSource s{-1, &t};
    WaitSource* sources[] = {&s};
    WaitResult r;
    std::thread waiter([&] { r = set.Wait(sources, 1, *queue); });
    TestClock::AdvanceMs(1000);
    waiter.join();
    EXPECT_EQ(r.outcome, WaitOutcome::Sources);
}

TEST_F(WaitTest, RealClockTimerEndsTheWait) {
    TestClock::Uninstall();
    WaitTimer t;
    t.Arm(1);
    WaitSource s{-1, &t};
    WaitSource* sources[] = {&s};
    EXPECT_EQ(set.Wait(sources, 1, *queue).outcome, WaitOutcome::Sources);
}

TEST_F(WaitTest, ClosedDescriptorIsMarkedDeadInsteadOfSpinning) {
    // The set makes its epoll descriptor in its first wait: made now, it
    // cannot take the closed number below.
    queue->Post(Plain(0));
    ASSERT_EQ(set.Wait(nullptr, 0, *queue).outcome, WaitOutcome::Messages);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    close(fds[0]);  // the registered descriptor is now invalid
    WaitSource s{fds[0]};
    WaitSource* sources[] = {&s};
    set.Changed();  // a new registration
    queue->Post(Plain(1));
    EXPECT_EQ(set.Wait(sources, 1, *queue).outcome, WaitOutcome::Messages);
    EXPECT_TRUE(s.dead);
}

TEST_F(WaitTest, PeerHangUpWithoutDataIsMarkedDead) {
    Pipe p;
    close(p.w);
    p.w = -1;
    WaitSource s{p.r};
    WaitSource* sources[] = {&s};
    queue->Post(Plain(1));
    EXPECT_EQ(set.Wait(sources, 1, *queue).outcome, WaitOutcome::Messages);
    EXPECT_TRUE(s.dead);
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

    WaitSource src{s};
    WaitSource* sources[] = {&src};
    WaitResult r = set.Wait(sources, 1, *queue);
    EXPECT_EQ(r.outcome, WaitOutcome::Sources);
    EXPECT_TRUE(src.revents & POLLERR);
    EXPECT_FALSE(src.dead);
    queue->Post(Plain(1));
    EXPECT_EQ(set.Wait(sources, 1, *queue).outcome, WaitOutcome::Messages);
    close(s);
}

TEST_F(WaitTest, HundredsOfSourcesAreWatchedAndInjectedFailuresFail) {
    // Far past what one poll of the old fixed array held: every socket is
    // watched, and one poll reports all that are ready.
    constexpr size_t kCount = 300;
    std::vector<Pipe> pipes(kCount);
    std::vector<WaitSource> s(kCount);
    std::vector<WaitSource*> sources(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        s[i].fd = pipes[i].r;
        sources[i] = &s[i];
    }
    for (size_t i = 0; i < kCount; i += 3) pipes[i].Fill();
    WaitResult r = set.Wait(sources.data(), kCount, *queue);
    ASSERT_EQ(r.outcome, WaitOutcome::Sources);
    EXPECT_EQ(r.readyCount, kCount / 3);
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(s[i].ready, i % 3 == 0) << i;
    for (size_t i = 0; i < kCount; i += 3) pipes[i].Drain();
    pipes[kCount - 1].Fill();
    r = set.Wait(sources.data(), kCount, *queue);
    EXPECT_EQ(r.readyCount, 1u);
    EXPECT_EQ(r.index, kCount - 1);
    pipes[kCount - 1].Drain();

    queue->Post(Plain(1));
    FaultInjection::FailWaits(1);
    EXPECT_EQ(set.Wait(sources.data(), 0, *queue).outcome, WaitOutcome::Failed);
    EXPECT_EQ(set.Wait(sources.data(), 0, *queue).outcome, WaitOutcome::Messages);

    WaitTimer t;
    FaultInjection::FailTimerArms(1);
    EXPECT_FALSE(t.Arm(5));
    EXPECT_FALSE(t.IsArmed());
    EXPECT_TRUE(t.Arm(5));
}
