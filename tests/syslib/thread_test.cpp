// Worker threads on real threads: start and stop, posting, the order in which
// a cycle serves its work, the quit, and the registration limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/KivFaultInjection.h"
#include "platform/KivThread.h"
#include "support/epoll_descriptors.h"
#include "support/log_capture.h"
#include "support/test_pipe.h"
#include "syslib/KivSettings.h"
#include "worker_fixture.h"

using namespace KivTest;

namespace {

using Pipe = KivTest::TestPipe;

// A node that records its callbacks and can run an action inside them.
class RecordingNode : public CKivThreadNodeUI {
public:
    explicit RecordingNode(std::vector<std::string>* log, std::string name) : log_(log), name_(name) {}
    std::function<void()> onSocket;
    std::function<void(int)> onTimer;
    void OnSocketEvent() override {
        log_->push_back(name_ + ".socket");
        if (onSocket) onSocket();
    }
    void OnTimerEvent(int id) override {
        log_->push_back(name_ + ".timer" + std::to_string(id));
        if (onTimer) onTimer(id);
    }

private:
    std::vector<std::string>* log_;
    std::string name_;
};

} // namespace

TEST(WorkerThread, StartRunsOnThreadStartFirstThenDeliversRecordsInOrder) {
    TestWorker w;
    std::thread::id startThread, stopThread;
    std::vector<std::tuple<int, uint64_t, uint64_t>> got;
    std::thread::id msgThread;
    w.onStart = [&] { startThread = std::this_thread::get_id(); };
    w.onStop = [&] { stopThread = std::this_thread::get_id(); };
    w.onMessage = [&](int id, uint64_t v, uint64_t d) {
        got.emplace_back(id, v, d);
        msgThread = std::this_thread::get_id();
    };
    EXPECT_FALSE(w.PostThreadData(1, 2, 3));  // not started: refused
    ASSERT_TRUE(w.StartThread(0));
    EXPECT_NE(startThread, std::thread::id());  // ran before StartThread returned
    EXPECT_NE(startThread, std::this_thread::get_id());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.PostThreadData(i, i * 10u, ~uint64_t(i)));
    w.StopThread(true);
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], std::make_tuple(i, i * 10u, ~uint64_t(i)));
    EXPECT_EQ(msgThread, startThread);
    EXPECT_EQ(stopThread, startThread);
    EXPECT_FALSE(w.PostThreadData(1, 2, 3));
    w.StopThread(true);  // a second stop returns at once

    // The body can be started again.
    ASSERT_TRUE(w.StartThread(0));
    EXPECT_TRUE(w.Run([] {}));
}

TEST(WorkerThread, StackSizeZeroGivesTheDefaultAndSizesAreHonoured) {
    for (uint32_t requested : {0u, 4032000u}) {
        TestWorker w;
        size_t size = 0;
        w.onStart = [&] {
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        };
        ASSERT_TRUE(w.StartThread(requested));
        EXPECT_GE(size, KivPlatform::ThreadStackSize(requested)) << requested;
    }
}

TEST(WorkerThread, PostsDuringOnThreadStartAreRefused) {
    TestWorker w;
    bool fromSelf = true, fromOther = true;
    w.onStart = [&] {
        fromSelf = w.PostThreadData(1, 0, 0);
        std::thread([&] { fromOther = w.PostThreadData(2, 0, 0); }).join();
    };
    int delivered = 0;
    w.onMessage = [&](int, uint64_t, uint64_t) { ++delivered; };
    ASSERT_TRUE(w.StartThread(0));
    EXPECT_FALSE(fromSelf);
    EXPECT_FALSE(fromOther);
    EXPECT_TRUE(w.PostThreadData(3, 0, 0));
    w.StopThread(true);
    EXPECT_EQ(delivered, 1);
}

TEST(WorkerThread, RecordsBehindTheQuitAreDroppedThroughTheOwnerHook) {
    TestWorker w;
    KivPlatform::AutoResetEvent entered, release;
    std::vector<int> delivered;
    w.onMessage = [&](int id, uint64_t, uint64_t) {
        delivered.push_back(id);
        if (id == 1) {
            entered.Set();
            release.Wait();
        }
    };
    ASSERT_TRUE(w.StartThread(0));
    ASSERT_TRUE(w.PostThreadData(1, 0, 0));
    entered.Wait();  // the worker is busy inside record 1
    ASSERT_TRUE(w.PostThreadData(2, 20, 200));
    // A quit lands in the queue while the thread still accepts records (a
    // stop racing with posters); what follows it is accepted but never served.
    ASSERT_EQ(w.GetThreadBody()->GetQueue().PostQuit(WM_SYSTHREAD_QUIT), KivPlatform::PostResult::Ok);
    ASSERT_TRUE(w.PostThreadData(3, 30, 300));
    ASSERT_TRUE(w.PostThreadData(4, 40, 400));
    release.Set();
    w.StopThread(true);
    EXPECT_EQ(delivered, (std::vector<int>{1, 2}));
    EXPECT_EQ(w.dropped, (std::vector<std::tuple<int, uint64_t, uint64_t>>{{3, 30, 300}, {4, 40, 400}}));
}

// While the worker is held inside a record, as many records as its quota
// are accepted and the next is refused; a quota far above the default
// takes more than the default would, and everything accepted is delivered.
TEST(WorkerThread, TheQueueQuotaIsTheOwnersToSetAndKeptAcrossRestarts) {
    for (size_t quota : {size_t{5}, 2 * KivPlatform::kQueueQuota}) {
        SCOPED_TRACE(quota);
        TestWorker w;
        w.SetQueueQuota(quota);
        KivPlatform::AutoResetEvent entered, release;
        std::atomic<size_t> delivered{0};
        w.onMessage = [&](int id, uint64_t, uint64_t) {
            if (id == 0) {
                entered.Set();
                release.Wait();
            }
            ++delivered;
        };
        for (int start = 0; start < 2; ++start) {
            ASSERT_TRUE(w.StartThread(0));
            delivered = 0;
            ASSERT_TRUE(w.PostThreadData(0, 0, 0));
            entered.Wait();
            for (size_t i = 0; i < quota; ++i) ASSERT_TRUE(w.PostThreadData(1, i, 0)) << i;
            EXPECT_FALSE(w.PostThreadData(1, quota, 0));
            EXPECT_TRUE(w.PostThreadData(1, quota, 0, true));  // exempt, as ever
            release.Set();
            while (delivered.load() < quota + 2) std::this_thread::yield();
            EXPECT_TRUE(w.Run([] {}));
            EXPECT_EQ(delivered.load(), quota + 2);
            w.StopThread(true);
        }
    }
}

// The wait of the calling worker thread (on the worker only).
static const KivPlatform::WaitSet& ThreadWaitSet() { return GetThreadTls()->waitList->waitSet; }

TEST(WorkerThread, EveryReadyRegistrationInOneCycleThenTheRecords) {
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    std::vector<std::string> log;
    Pipe a, b, c;
    RecordingNode na(&log, "a"), nb(&log, "b"), nc(&log, "c");
    na.onSocket = [&] { a.Drain(); };
    nb.onSocket = [&] { b.Drain(); };
    nc.onSocket = [&] { c.Drain(); };
    uint64_t waits = 0, waitsAtRecord = 0;
    w.onMessage = [&](int id, uint64_t, uint64_t) {
        log.push_back("record" + std::to_string(id));
        waitsAtRecord = ThreadWaitSet().Waits();
    };
    ASSERT_TRUE(w.Run([&] {
        RegisterSocketWait(&na, a.r, true);
        RegisterSocketWait(&nb, b.r, true);
        RegisterSocketWait(&nc, c.r, true);
        // Everything becomes ready while the worker is busy here.
        w.PostThreadData(1, 0, 0);
        c.Fill();
        b.Fill();
        a.Fill();
        waits = ThreadWaitSet().Waits();
    }));
    ASSERT_TRUE(w.Run([&] {
        // One wait for the three sockets and, after them, the record. Counted
        // at the record: the wait that brings this call depends on when it is
        // posted.
        EXPECT_EQ(waitsAtRecord, waits + 1);
        UnregisterSocketWait(a.r, &na);
        RegisterSocketWait(&nb, b.r, false);
        UnregisterSocketWait(c.r, &nc);
        EXPECT_EQ(WaitEntryCount(), 0u);
    }));
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(std::set<std::string>(log.begin(), log.begin() + 3),
              (std::set<std::string>{"a.socket", "b.socket", "c.socket"}));
    EXPECT_EQ(log[3], "record1");
}

TEST(WorkerThread, EachSocketRegistrationChangeIsOneEpollCallAndAWaitIsNone) {
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    std::vector<std::string> log;
    Pipe p, q;
    RecordingNode n(&log, "n");
    n.onSocket = [&] { p.Drain(); };
    ASSERT_TRUE(w.Run([&] { RegisterSocketWait(&n, p.r, true); }));
    uint64_t calls = 0;
    ASSERT_TRUE(w.Run([&] { calls = ThreadWaitSet().Controls(); }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.Run([&] { p.Fill(); }));
    const struct {
        const char* name;
        std::function<void()> change;
        uint64_t calls;
    } steps[] = {
        {"sockets served, nothing registered", [] {}, 0},
        {"timers added, restarted and removed", [&] {
             RegisterTimerWait(&n, 1, 100000, true);
             RegisterTimerWait(&n, 2, 100000, true);
             RegisterTimerWait(&n, 1, 200000, true);
             UnregisterTimerWait(2, &n);
         }, 0},
        {"a second socket", [&] { RegisterSocketWait(&n, q.r, true); }, 1},
        {"the same socket again (replaced: out and in)", [&] { RegisterSocketWait(&n, q.r, true); }, 2},
        {"an unknown socket removed", [&] { UnregisterSocketWait(p.w, &n); }, 0},
        {"everything removed", [&] {
             UnregisterTimerWait(-1, &n);
             UnregisterSocketWait(p.r, &n);
             UnregisterSocketWait(q.r, &n);
         }, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(w.Run(step.change));
        ASSERT_TRUE(w.Run([&] {
            EXPECT_EQ(ThreadWaitSet().Controls(), calls + step.calls);
            EXPECT_EQ(ThreadWaitSet().Rebuilds(), 0u);
            calls = ThreadWaitSet().Controls();
        }));
    }
    EXPECT_EQ(log, (std::vector<std::string>{"n.socket", "n.socket", "n.socket"}));
}

TEST(WorkerThread, AFloodOfSocketAndTimerWorkCannotDelayRecordsOrTheStop) {
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    std::vector<std::string> log;
    Pipe p;
    RecordingNode flood(&log, "flood");  // never reads: the socket stays readable
    std::atomic<int> served{0};
    flood.onSocket = [&] { served.fetch_add(1); };
    flood.onTimer = [&](int) { served.fetch_add(1); };
    ASSERT_TRUE(w.Run([&] {
        p.Fill();
        RegisterSocketWait(&flood, p.r, true);
        RegisterTimerWait(&flood, 1, 0, true);  // always due
    }));
    while (served.load() < 100) std::this_thread::yield();
    // Records are served beside the flood, every cycle: each of these comes
    // back while the socket stays readable and the timer always due.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(w.Run([] {}));
    // And the quit goes first: the stop returns, the socket and timer
    // notwithstanding.
    w.StopThread(true);
    EXPECT_FALSE(w.PostThreadData(1, 0, 0));
}

// A backlog of records, found by a wait with no socket or timer ready, is
// served in slices: a socket that becomes readable meanwhile (here, from
// one of the records) is served before the backlog is through.
TEST(WorkerThread, ABacklogOfRecordsIsServedInSlicesWithTheSocketsBetween) {
    TestWorker w;
    Pipe p;
    std::atomic<int> records{0};
    w.onMessage = [&](int, uint64_t, uint64_t) {
        if (records.fetch_add(1) + 1 == 10) p.Fill();
    };
    w.SetQueueQuota(100000);
    ASSERT_TRUE(w.StartThread(0));
    std::vector<std::string> log;
    RecordingNode reader(&log, "reader");
    int recordsAtSocket = -1;
    reader.onSocket = [&] {
        recordsAtSocket = records.load();
        p.Drain();
    };
    ASSERT_TRUE(w.Run([&] { RegisterSocketWait(&reader, p.r, true); }));
    // The worker is held inside a record while the backlog is queued.
    KivPlatform::AutoResetEvent held, release;
    RunRequest hold;
    hold.fn = [&] {
        held.Set();
        release.WaitMs(10000);
    };
    ASSERT_TRUE(w.PostThreadData(kRunOnWorker, reinterpret_cast<uint64_t>(&hold), 0));
    ASSERT_TRUE(held.WaitMs(10000));
    constexpr int kBacklog = 5000;
    for (int i = 0; i < kBacklog; ++i) ASSERT_TRUE(w.PostThreadData(1, 0, 0));
    release.Set();
    hold.done.Wait();
    ASSERT_TRUE(w.Run([&] { UnregisterSocketWait(p.r, &reader); }));
    EXPECT_EQ(records.load(), kBacklog);
    EXPECT_GE(recordsAtSocket, 10) << "the socket was never served";
    EXPECT_LE(recordsAtSocket, static_cast<int>(kRecordsPerIdleCycle) + 64);
}

TEST(WorkerThread, StrayMessagesAreConsumedAndIgnored) {
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    static int discarded = 0;
    discarded = 0;
    KivPlatform::Message stray;
    stray.code = 1234;
    stray.discard = [](const KivPlatform::Message&) { ++discarded; };
    ASSERT_EQ(w.GetThreadBody()->GetQueue().Post(stray), KivPlatform::PostResult::Ok);
    stray.code = WM_SYSTHREAD_DATA;  // right number, but for a window: no window lives here
    stray.window = 42;
    ASSERT_EQ(w.GetThreadBody()->GetQueue().Post(stray), KivPlatform::PostResult::Ok);
    EXPECT_TRUE(w.Run([] {}));
    EXPECT_EQ(discarded, 2);
}

TEST(WorkerThread, RegistrationOnANonWorkerThreadDoesNothing) {
    std::vector<std::string> log;
    RecordingNode n(&log, "n");
    Pipe p;
    EXPECT_EQ(GetThreadTls(), nullptr);
    EXPECT_TRUE(RegisterSocketWait(&n, p.r, true));
    EXPECT_TRUE(RegisterTimerWait(&n, 1, 10, true));
    UnregisterTimerWait(-1, &n);
    UnregisterSocketWait(p.r, &n);
    EXPECT_EQ(WaitEntryCount(), 0u);
}

TEST(WorkerThread, NodesDestroyedInsideCallbacksAreNeverCalledAgain) {
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    std::vector<std::string> log;
    Pipe p1, p2;
    auto* self = new RecordingNode(&log, "self");     // deletes itself
    auto* killer = new RecordingNode(&log, "killer");  // deletes victim, which is also due
    auto* victim = new RecordingNode(&log, "victim");
    self->onSocket = [&] { delete self; };
    killer->onSocket = [&] {
        p2.Drain();
        delete victim;
        delete killer;
    };
    ASSERT_TRUE(w.Run([&] {
        // self: a readable socket and a due timer; its first callback deletes it.
        RegisterSocketWait(self, p1.r, true);
        RegisterTimerWait(self, 9, 0, true);
        RegisterSocketWait(killer, p2.r, true);
        RegisterSocketWait(victim, p2.r, true);
        p1.Fill();
        p2.Fill();
    }));
    ASSERT_TRUE(w.Run([&] { EXPECT_EQ(WaitEntryCount(), 0u); }));
    // Sockets come before timers, so self's socket is its first callback;
    // victim, on killer's socket, is served only when its turn came first.
    EXPECT_EQ(std::count(log.begin(), log.end(), "self.socket"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "self.timer9"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "killer.socket"), 1);
    EXPECT_LE(std::count(log.begin(), log.end(), "victim.socket"), 1);
    const auto victimAt = std::find(log.begin(), log.end(), "victim.socket");
    if (victimAt != log.end()) {
        EXPECT_LT(victimAt, std::find(log.begin(), log.end(), "killer.socket"));
    }
}

// Three entries ready in one wait; the first served deletes the node of one
// of the other two: the third is still served in the same round, the
// deleted one never, although its socket stays readable.
TEST(WorkerThread, ARemovalDuringARoundLeavesTheRestOfTheRoundServed) {
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    std::vector<std::string> log;
    std::vector<uint64_t> waitOfCall;
    Pipe pipes[3];
    std::unique_ptr<RecordingNode> nodes[3];
    std::string victim;
    for (int i = 0; i < 3; ++i) {
        nodes[i] = std::make_unique<RecordingNode>(&log, std::string(1, static_cast<char>('a' + i)));
        nodes[i]->onSocket = [&, i] {
            pipes[i].Drain();
            waitOfCall.push_back(ThreadWaitSet().Waits());
            if (log.size() > 1) return;
            const int other = (i + 1) % 3;
            victim = std::string(1, static_cast<char>('a' + other)) + ".socket";
            nodes[other].reset();
        };
    }
    ASSERT_TRUE(w.Run([&] {
        for (int i = 0; i < 3; ++i) RegisterSocketWait(nodes[i].get(), pipes[i].r, true);
        for (const Pipe& p : pipes) p.Fill();
    }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.Run([] {}));  // later cycles: the victim's socket is still readable
    ASSERT_TRUE(w.Run([&] {
        EXPECT_EQ(WaitEntryCount(), 2u);
        for (auto& n : nodes) n.reset();
        EXPECT_EQ(WaitEntryCount(), 0u);
    }));
    ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
    EXPECT_EQ(waitOfCall[0], waitOfCall[1]);  // one round
    EXPECT_EQ(std::count(log.begin(), log.end(), victim), 0);
}

TEST(WorkerThread, AnEntryAddedDuringARoundIsFirstServedByALaterWait) {
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    std::vector<std::string> log;
    Pipe p;
    RecordingNode first(&log, "first"), added(&log, "added");
    uint64_t roundWait = 0, addedWait = 0;
    std::atomic<bool> done{false};
    // Registered on a descriptor that is ready in this very round.
    first.onSocket = [&] {
        if (roundWait == 0) {
            roundWait = ThreadWaitSet().Waits();
            RegisterSocketWait(&added, p.r, true);
        }
    };
    added.onSocket = [&] {
        addedWait = ThreadWaitSet().Waits();
        p.Drain();
        UnregisterSocketWait(p.r, &first);
        UnregisterSocketWait(p.r, &added);
        done = true;
    };
    ASSERT_TRUE(w.Run([&] {
        RegisterSocketWait(&first, p.r, true);
        p.Fill();
    }));
    while (!done.load()) std::this_thread::yield();
    ASSERT_TRUE(w.Run([] {}));
    EXPECT_GT(addedWait, roundWait);
    EXPECT_EQ(log.front(), "first.socket");
}

// Two sockets that stay readable: each is served first in some cycles.
TEST(WorkerThread, TwoAlwaysReadySocketsTakeTurnsBeingServedFirst) {
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    std::vector<std::string> log;
    Pipe p, q;
    RecordingNode np(&log, "p"), nq(&log, "q");
    std::vector<std::pair<uint64_t, std::string>> calls;  // (wait, node)
    std::atomic<bool> done{false};
    const auto record = [&](const char* name) {
        if (done.load()) return;
        calls.emplace_back(ThreadWaitSet().Waits(), name);
        if (calls.size() < 40) return;
        UnregisterSocketWait(p.r, &np);
        UnregisterSocketWait(q.r, &nq);
        done = true;
    };
    np.onSocket = [&] { record("p"); };
    nq.onSocket = [&] { record("q"); };
    ASSERT_TRUE(w.Run([&] {
        p.Fill();
        q.Fill();
        RegisterSocketWait(&np, p.r, true);
        RegisterSocketWait(&nq, q.r, true);
    }));
    while (!done.load()) std::this_thread::yield();
    ASSERT_TRUE(w.Run([] {}));
    std::map<std::string, int> servedFirst;
    for (size_t i = 0; i < calls.size(); ++i)
        if (i == 0 || calls[i].first != calls[i - 1].first) ++servedFirst[calls[i].second];
    EXPECT_GE(servedFirst["p"], 5);
    EXPECT_GE(servedFirst["q"], 5);
}

// A session worker's load: thousands of sockets on one thread. Registering
// each and removing one cost one epoll call each; the one that becomes
// readable is served, and no wait touches the epoll set.
TEST(WorkerThread, FiveThousandSocketsOnOneWorker) {
    constexpr int kSockets = 5000;
    KivSystemLib::CKivSettings::SetOverride("thread.max_registrations", "6000");
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    KivSystemLib::CKivSettings::SetOverride("thread.max_registrations", std::nullopt);
    struct CountingNode : CKivThreadNodeUI {
        int fd = -1;
        std::atomic<int> calls{0};
        void OnSocketEvent() override {
            uint64_t v;
            (void)!read(fd, &v, sizeof v);
            ++calls;
        }
    };
    std::vector<int> fds(kSockets);
    std::vector<std::unique_ptr<CountingNode>> nodes(kSockets);
    for (int i = 0; i < kSockets; ++i) {
        fds[i] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ASSERT_GE(fds[i], 0);
        nodes[i] = std::make_unique<CountingNode>();
        nodes[i]->fd = fds[i];
    }
    uint64_t calls = 0;
    ASSERT_TRUE(w.Run([&] {
        calls = ThreadWaitSet().Controls();
        for (int i = 0; i < kSockets; ++i) ASSERT_TRUE(RegisterSocketWait(nodes[i].get(), fds[i], true));
        EXPECT_EQ(ThreadWaitSet().Controls() - calls, static_cast<uint64_t>(kSockets));
        EXPECT_EQ(WaitEntryCount(), static_cast<uint64_t>(kSockets));
        calls = ThreadWaitSet().Controls();
    }));
    for (int busy : {kSockets / 2, 0, kSockets - 1}) {
        const uint64_t one = 1;
        ASSERT_EQ(write(fds[busy], &one, sizeof one), 8);
        while (nodes[busy]->calls.load() == 0) std::this_thread::yield();
    }
    ASSERT_TRUE(w.Run([&] {
        EXPECT_EQ(ThreadWaitSet().Controls(), calls);
        EXPECT_EQ(ThreadWaitSet().Rebuilds(), 0u);
        int served = 0;
        for (const auto& n : nodes) served += n->calls.load();
        EXPECT_EQ(served, 3);
        nodes[7].reset();
        EXPECT_EQ(ThreadWaitSet().Controls(), calls + 1);
        nodes.clear();  // their destructors unregister on the worker
        EXPECT_EQ(WaitEntryCount(), 0u);
        EXPECT_EQ(ThreadWaitSet().Sockets(), 0u);
    }));
    for (int fd : fds) close(fd);
}

TEST(WorkerThread, RestartingARegistrationReplacesIt) {
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    std::vector<std::string> log;
    RecordingNode n(&log, "n"), m(&log, "m");
    Pipe p;
    ASSERT_TRUE(w.Run([&] {
        RegisterSocketWait(&n, p.r, true);
        RegisterSocketWait(&n, p.r, true);
        RegisterSocketWait(&m, p.r, true);  // another node may watch the same socket
        RegisterTimerWait(&n, 5, 100000, true);
        RegisterTimerWait(&n, 5, 300000, true);
        EXPECT_EQ(WaitEntryCount(), 3u);
        UnregisterTimerWait(-1, &n);
        UnregisterSocketWait(p.r, &n);
        UnregisterSocketWait(p.r, &m);
        EXPECT_EQ(WaitEntryCount(), 0u);
    }));
}

class DispatcherErrorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sink.GetErrorMain()->CreateEventWindow()); }
    void TearDown() override { KivPlatform::FaultInjection::Reset(); }
    TestErrorSink sink;
};

TEST_F(DispatcherErrorTest, RegistrationsPastTheBoundAreRefusedWith2004AndARefusedSocketIsClosed) {
    KivSystemLib::CKivSettings::SetOverride("thread.max_registrations", "20");
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));  // the bound is read when the thread starts
    KivSystemLib::CKivSettings::SetOverride("thread.max_registrations", std::nullopt);
    std::vector<std::string> log;
    RecordingNode n(&log, "n");
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    ASSERT_TRUE(w.Run([&] {
        for (int i = 0; i < 20; ++i) RegisterTimerWait(&n, i, 1000000, true);
        EXPECT_EQ(WaitEntryCount(), 20u);
        EXPECT_TRUE(RegisterTimerWait(&n, 20, 1000000, true));
        // The socket is not left open unwatched: it is closed, and its
        // number stays taken (not a socket any more) until its owner closes it.
        EXPECT_FALSE(RegisterSocketWait(&n, udp, true));
        EXPECT_EQ(WaitEntryCount(), 20u);
        EXPECT_EQ(GetThreadTls()->waitList->lastError, 2004);
        int type = 0;
        socklen_t len = sizeof type;
        EXPECT_NE(getsockopt(udp, SOL_SOCKET, SO_TYPE, &type, &len), 0);
        EXPECT_EQ(errno, ENOTSOCK);
        EXPECT_GE(fcntl(udp, F_GETFD), 0);
        // Replacing an existing registration still fits.
        RegisterTimerWait(&n, 0, 1000000, true);
        EXPECT_EQ(WaitEntryCount(), 20u);
    }));
    close(udp);
    EXPECT_TRUE(w.Run([] {}));  // still serving
    PumpMessages();
    EXPECT_EQ(sink.Codes(), (std::vector<int>{2004, 2004}));
    EXPECT_EQ(sink.reports[0], (ErrorReport{"DispatcherFunc", "Unable to create wait to dispatcher", 2004}));
    w.Run([&] { UnregisterTimerWait(-1, &n); });
}

TEST_F(DispatcherErrorTest, TheDefaultBoundWatchesHundredsOfSockets) {
    // Far more than the 63 of a fixed wait array: every socket is served,
    // and nothing is refused.
    EXPECT_GE(MaxThreadRegistrations(), 160);
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    constexpr int kSockets = 150;
    std::vector<std::unique_ptr<Pipe>> pipes;
    std::vector<std::unique_ptr<RecordingNode>> nodes;
    std::vector<std::string> log;
    std::atomic<int> served{0};
    for (int i = 0; i < kSockets; ++i) {
        pipes.push_back(std::make_unique<Pipe>());
        nodes.push_back(std::make_unique<RecordingNode>(&log, "s"));
        Pipe* p = pipes.back().get();
        nodes.back()->onSocket = [p, &served] {
            p->Drain();
            served.fetch_add(1);
        };
    }
    ASSERT_TRUE(w.Run([&] {
        for (int i = 0; i < kSockets; ++i) EXPECT_TRUE(RegisterSocketWait(nodes[i].get(), pipes[i]->r, true));
        for (int i = 0; i < 8; ++i) RegisterTimerWait(nodes[0].get(), i, 1000000, true);
        EXPECT_EQ(WaitEntryCount(), static_cast<uint64_t>(kSockets + 8));
    }));
    for (int i = 0; i < kSockets; ++i) pipes[i]->Fill();
    while (served.load() < kSockets) std::this_thread::yield();
    ASSERT_TRUE(w.Run([&] {
        EXPECT_EQ(GetThreadTls()->waitList->lastError, 0);
        nodes.clear();  // their destructors unregister on the worker
        EXPECT_EQ(WaitEntryCount(), 0u);
    }));
    PumpMessages();
    EXPECT_TRUE(sink.Codes().empty());
}

TEST_F(DispatcherErrorTest, AnInvalidSocketIsRefusedWith2002) {
    TestWorker w;
    ASSERT_TRUE(w.StartThread(0));
    std::vector<std::string> log;
    RecordingNode n(&log, "n");
    ASSERT_TRUE(w.Run([&] {
        // Closed here, on the worker, while the test thread only waits: no
        // other descriptor (the worker's own epoll set, made by its first
        // wait) can take the number in between.
        int closedFd;
        {
            Pipe p;
            closedFd = p.r;
        }
        EXPECT_TRUE(RegisterSocketWait(&n, closedFd, true));
        EXPECT_TRUE(RegisterSocketWait(&n, -1, true));
        EXPECT_EQ(WaitEntryCount(), 0u);
    }));
    PumpMessages();
    EXPECT_EQ(sink.Codes(), (std::vector<int>{2002, 2002}));
}

// A worker with a socket that is served only when a wait succeeds.
class FailingWaitTest : public DispatcherErrorTest {
protected:
    void SetUp() override {
        DispatcherErrorTest::SetUp();
        w.onStop = [&] { stopped = true; };
        w.onWaitFailing = [&] {
            failingThread = KivPlatform::CurrentThreadId();
            ++failing;
        };
        node.onSocket = [&] {
            p.Drain();
            ++served;
        };
        ASSERT_TRUE(w.StartThread(0));
        ASSERT_TRUE(w.Run([&] { RegisterSocketWait(&node, p.r, true); }));
    }
    void TearDown() override {
        KivPlatform::FaultInjection::Reset();
        w.Run([&] { UnregisterSocketWait(p.r, &node); });
        w.StopThread(true);
    }
    // Makes the next count waits fail, then the socket readable; returns
    // once the socket has been served, which takes a wait that succeeded.
    void FailWaitsThenServe(int count) {
        const int before = served.load();
        ASSERT_TRUE(w.Run([count] { KivPlatform::FaultInjection::FailWaits(count); }));
        p.Fill();
        while (served.load() == before) std::this_thread::yield();
    }
    uint32_t Failures() {
        uint32_t n = 0;
        w.Run([&] { n = GetThreadTls()->waitList->waitFailures; });
        return n;
    }

    TestWorker w;
    Pipe p;
    std::vector<std::string> calls;
    RecordingNode node{&calls, "node"};
    std::atomic<int> served{0}, failing{0};
    std::atomic<bool> stopped{false};
    std::atomic<uint32_t> failingThread{0};
};

TEST_F(FailingWaitTest, AFailedWaitIsLoggedReportedOncePerStreakAndTriedAgain) {
    LogCapture log;
    for (int streak = 1; streak <= 2; ++streak) {
        SCOPED_TRACE(streak);
        FailWaitsThenServe(3);
        EXPECT_EQ(Failures(), 0u);
    }
    EXPECT_FALSE(stopped.load());
    EXPECT_EQ(failing.load(), 0);  // short streaks: the owner is not told
    PumpMessages();
    const ErrorReport failed{"DispatcherFunc", "Process dispatcher has failed to process messages", 2005};
    EXPECT_EQ(sink.reports, (std::vector<ErrorReport>{failed, failed}));
    const std::string text = log.Text();
    size_t logged = 0;
    for (size_t at = text.find("its wait failed (EIO); trying again"); at != std::string::npos;
         at = text.find("its wait failed (EIO); trying again", at + 1))
        ++logged;
    EXPECT_EQ(logged, 2u) << text;
    EXPECT_NE(text.find("its wait works again after 3 failures"), std::string::npos) << text;
}

TEST_F(FailingWaitTest, WaitsThatKeepFailingTellTheOwnerOnceAndServiceResumesAfterThem) {
    uint32_t worker = 0;
    ASSERT_TRUE(w.Run([&] { worker = KivPlatform::CurrentThreadId(); }));
    FailWaitsThenServe(static_cast<int>(kWaitFailuresPersistent) + 2);
    EXPECT_EQ(failing.load(), 1);
    EXPECT_EQ(failingThread.load(), worker);
    FailWaitsThenServe(2);  // a short streak after it: not told again
    EXPECT_EQ(failing.load(), 1);
    PumpMessages();
    EXPECT_EQ(sink.Codes(), (std::vector<int>{2005, 2005}));
}

TEST_F(FailingWaitTest, RecordsAndTheStopAreServedWhileEveryWaitFails) {
    ASSERT_TRUE(w.Run([] { KivPlatform::FaultInjection::FailWaits(INT_MAX); }));
    while (Failures() < 3) std::this_thread::yield();  // each answer a record served between failures
    p.Fill();
    w.StopThread(true);  // honoured within the pause
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(served.load(), 0);
    PumpMessages();
    EXPECT_EQ(sink.Codes(), (std::vector<int>{2005}));
    KivPlatform::FaultInjection::Reset();
    ASSERT_TRUE(w.StartThread(0));  // and can be started again
    EXPECT_TRUE(w.Run([] {}));
}

// A real failure: the worker's epoll descriptor closed behind its back. The
// next wait fails, the one after makes a new set from the registrations,
// and the socket is served.
TEST_F(FailingWaitTest, AWorkerWhoseEpollSetWasClosedMakesANewOneAndServes) {
    const std::set<int> all = KivTest::EpollDescriptors();
    ASSERT_EQ(all.size(), 1u);  // the worker's only
    ASSERT_TRUE(w.Run([&] { close(*all.begin()); }));
    p.Fill();
    while (served.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(w.Run([&] {
        EXPECT_EQ(ThreadWaitSet().Rebuilds(), 1u);
        EXPECT_EQ(ThreadWaitSet().Sockets(), 1u);
    }));
    PumpMessages();
    EXPECT_EQ(sink.Codes(), (std::vector<int>{2005}));
}

TEST(WorkerThread, WaitListIsGoneBeforeOnThreadStop) {
    TestWorker w;
    std::vector<std::string> log;
    auto* n = new RecordingNode(&log, "n");
    bool hadList = true;
    w.onStop = [&] {
        hadList = GetThreadTls() != nullptr;
        delete n;  // finds no wait list and does nothing
    };
    ASSERT_TRUE(w.StartThread(0));
    ASSERT_TRUE(w.Run([&] { RegisterTimerWait(n, 1, 100000, true); }));
    w.StopThread(true);
    EXPECT_FALSE(hadList);
}

TEST(WorkerThread, AnOwnerThatForgetsToStopItsThreadIsStoppedWithoutItsHooks) {
    // The base destructor runs after the derived hooks are gone: it must stop
    // and join the thread without calling them (a call would abort with a pure
    // virtual call). The worker is held inside a socket callback, so a record
    // is queued when the owner is deleted.
    static RecordingNode* s_holder;
    static int s_fd;
    struct Careless : CKivThreadUILib {
        void OnThreadStart() override { RegisterSocketWait(s_holder, s_fd, true); }
        void OnThreadStop() override {}
        void OnThreadMessage(int, uint64_t, uint64_t) override {}
    };
    KivPlatform::AutoResetEvent entered, release;
    std::vector<std::string> log;
    Pipe p;
    RecordingNode holder(&log, "holder");
    holder.onSocket = [&] {
        p.Drain();
        entered.Set();
        release.Wait();
    };
    s_holder = &holder;
    s_fd = p.r;
    auto* o = new Careless;
    ASSERT_TRUE(o->StartThread(0));
    CKivMainThreadUI* body = o->GetThreadBody();
    p.Fill();
    entered.Wait();
    ASSERT_TRUE(o->PostThreadData(2, 0, 0));  // queued, never handed to the owner
    std::thread releaser([&] {
        while (!body->IsClosed()) std::this_thread::yield();  // the owner is going
        release.Set();
    });
    delete o;
    releaser.join();
    EXPECT_EQ(log, (std::vector<std::string>{"holder.socket"}));
}

// A worker made while no descriptor is left (its queue has no eventfd) does
// not start, and nothing ends the process; once descriptors are back the same
// worker starts and serves records.
TEST(WorkerThread, AThreadWithoutADescriptorIsRefusedAndStartsLater) {
    KivPlatform::FaultInjection::FailQueueDescriptors(3);
    TestWorker w;
    EXPECT_FALSE(w.StartThread(0));
    EXPECT_FALSE(w.StartThread(0));
    EXPECT_FALSE(w.PostThreadData(1, 2, 3));
    ASSERT_TRUE(w.StartThread(0));
    int got = 0;
    w.Run([&] { got = 1; });
    EXPECT_EQ(got, 1);
    KivPlatform::FaultInjection::Reset();
}
