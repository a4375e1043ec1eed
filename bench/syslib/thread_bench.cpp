// Worker-thread throughput: the latency of a record posted across worker
// threads; how many wait cycles a worker runs per second beside idle
// registrations; and, for a worker that holds thousands of registrations
// (a session worker), the cost of one socket event while a few sockets are
// busy, and of one registration change.
#include <benchmark/benchmark.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/KivSync.h"
#include "syslib/KivSettings.h"
#include "syslib/KivThreadUI.h"

using namespace KivSystemLib;

namespace {

constexpr int kHop = 1;
constexpr int kCycle = 2;
constexpr int kRun = 3;
constexpr int kChurn = 4;

// Busy sockets beside the idle ones in the event benchmarks.
constexpr int kBusySockets = 4;

struct RunRequest {
    std::function<void()> fn;
    KivPlatform::AutoResetEvent done;
};

// A socket node that counts its events; the socket is never read, so it
// stays readable and is served at every wait.
class BusyNode : public CKivThreadNodeUI {
public:
    std::atomic<int64_t>* left = nullptr;
    KivPlatform::AutoResetEvent* done = nullptr;
    void OnSocketEvent() override {
        if (left->fetch_sub(1, std::memory_order_relaxed) == 1) done->Set();
    }
};

class BenchWorker : public CKivThreadUILib {
public:
    BenchWorker* next = nullptr;       // where a hop goes on
    KivPlatform::AutoResetEvent done;  // set when a hop chain, a cycle run or a churn run ends
    CKivThreadNodeUI churnNode;
    int churnFd = -1;                  // the socket that a churn run registers again and again

    ~BenchWorker() override { StopThread(true); }
    // Runs fn on the worker and waits for it.
    void Run(std::function<void()> fn) {
        RunRequest req;
        req.fn = std::move(fn);
        PostThreadData(kRun, reinterpret_cast<uint64_t>(&req), 0);
        req.done.Wait();
    }
    void OnThreadStart() override {}
    void OnThreadStop() override {}
    void OnThreadMessage(int id, uint64_t value, uint64_t) override {
        switch (id) {
        case kHop:
            if (value == 0)
                done.Set();
            else
                next->PostThreadData(kHop, value - 1, 0);
            break;
        case kCycle:
            // One record per cycle: each handler posts the next.
            if (value == 0)
                done.Set();
            else
                PostThreadData(kCycle, value - 1, 0);
            break;
        case kChurn:
            // One registration change per cycle: the socket goes and comes
            // back, and the next wait runs with the change.
            UnregisterSocketWait(churnFd, &churnNode);
            RegisterSocketWait(&churnNode, churnFd, true);
            if (value == 0)
                done.Set();
            else
                PostThreadData(kChurn, value - 1, 0);
            break;
        case kRun: {
            auto* req = reinterpret_cast<RunRequest*>(value);
            req->fn();
            req->done.Set();
            break;
        }
        }
    }
};

// A worker whose list takes count registrations and more.
void StartRoomyWorker(BenchWorker& w, int64_t count) {
    CKivSettings::SetOverride("thread.max_registrations", std::to_string(count + 64));
    w.StartThread(0);
    CKivSettings::SetOverride("thread.max_registrations", std::nullopt);
}

// count idle descriptors (eventfds: one descriptor each, never readable).
std::vector<int> IdleDescriptors(int64_t count) {
    std::vector<int> fds;
    for (int64_t i = 0; i < count; ++i) {
        const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    return fds;
}

void CloseAll(const std::vector<int>& fds) {
    for (int fd : fds) close(fd);
}

// Idle registrations of a worker, each of a node of its own (as sessions'
// sockets and timers are): sockets that never become readable, timers due
// in a quarter of an hour.
class IdleRegistrations {
public:
    IdleRegistrations(BenchWorker& w, int64_t sockets, int64_t timers)
        : w_(w), fds_(IdleDescriptors(sockets)) {
        for (int64_t i = 0; i < sockets + timers; ++i) nodes_.push_back(std::make_unique<CKivThreadNodeUI>());
        w_.Run([&] {
            for (size_t i = 0; i < fds_.size(); ++i) RegisterSocketWait(nodes_[i].get(), fds_[i], true);
            for (size_t i = fds_.size(); i < nodes_.size(); ++i) RegisterTimerWait(nodes_[i].get(), 1, 900000, true);
        });
    }
    ~IdleRegistrations() {
        w_.Run([&] { nodes_.clear(); });  // their destructors unregister on the worker
        CloseAll(fds_);
    }

private:
    BenchWorker& w_;
    std::vector<int> fds_;
    std::vector<std::unique_ptr<CKivThreadNodeUI>> nodes_;
};

// Round trip main -> A -> B -> main: three cross-thread posts and deliveries.
void BM_PostToDeliveryRoundTrip(benchmark::State& state) {
    BenchWorker a, b;
    a.StartThread(0);
    b.StartThread(0);
    a.next = &b;
    b.next = &a;
    for (auto _ : state) {
        a.PostThreadData(kHop, 1, 0);  // A hands it to B, B ends the chain
        b.done.Wait();
    }
    state.SetLabel("3 posts per iteration");
}
BENCHMARK(BM_PostToDeliveryRoundTrip)->UseRealTime();

// A ping-pong between two workers; items = one post-to-delivery hop.
void BM_WorkerToWorkerHop(benchmark::State& state) {
    BenchWorker a, b;
    a.StartThread(0);
    b.StartThread(0);
    a.next = &b;
    b.next = &a;
    const uint64_t hops = 1000;
    for (auto _ : state) {
        a.PostThreadData(kHop, hops, 0);
        // An even count ends on A.
        a.done.Wait();
    }
    state.SetItemsProcessed(state.iterations() * hops);
}
BENCHMARK(BM_WorkerToWorkerHop)->UseRealTime();

// Wait cycles per second; the first argument is the number of idle socket
// registrations, the second that of idle timers, that the worker holds
// beside its one record a cycle.
void BM_WaitCycles(benchmark::State& state) {
    BenchWorker w;
    StartRoomyWorker(w, state.range(0) + state.range(1));
    {
        IdleRegistrations idle(w, state.range(0), state.range(1));
        const uint64_t cycles = 10000;
        for (auto _ : state) {
            w.PostThreadData(kCycle, cycles, 0);
            w.done.Wait();
        }
        state.SetItemsProcessed(state.iterations() * cycles);
    }
    w.StopThread(true);
}
BENCHMARK(BM_WaitCycles)
    ->Args({0, 0})
    ->Args({63, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->UseRealTime();

// The cost of one socket event on a worker that holds the argument's idle
// socket registrations beside kBusySockets sockets that stay readable;
// items = socket events served.
void BM_BusySocketsAmongIdle(benchmark::State& state) {
    BenchWorker w;
    StartRoomyWorker(w, state.range(0) + kBusySockets);
    const std::vector<int> busy = IdleDescriptors(kBusySockets);
    std::atomic<int64_t> left{0};
    KivPlatform::AutoResetEvent done;
    std::vector<std::unique_ptr<BusyNode>> nodes;
    for (int fd : busy) {
        const uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);  // readable from now on
        nodes.push_back(std::make_unique<BusyNode>());
        nodes.back()->left = &left;
        nodes.back()->done = &done;
    }
    {
        IdleRegistrations idle(w, state.range(0), 0);
        w.Run([&] {
            for (size_t i = 0; i < busy.size(); ++i) RegisterSocketWait(nodes[i].get(), busy[i], true);
        });
        const int64_t events = 20000;
        for (auto _ : state) {
            left.store(events);
            done.Wait();
        }
        state.SetItemsProcessed(state.iterations() * events);
        w.Run([&] { nodes.clear(); });
    }
    w.StopThread(true);
    CloseAll(busy);
}
BENCHMARK(BM_BusySocketsAmongIdle)->Arg(0)->Arg(1000)->Arg(10000)->UseRealTime();

// The cost of one registration change (a socket removed and registered
// again, then a wait) on a worker that holds the argument's idle socket
// registrations; items = changes.
void BM_RegistrationChangeAmongIdle(benchmark::State& state) {
    BenchWorker w;
    StartRoomyWorker(w, state.range(0) + 1);
    const std::vector<int> churn = IdleDescriptors(1);
    w.churnFd = churn[0];
    {
        IdleRegistrations idle(w, state.range(0), 0);
        w.Run([&] { RegisterSocketWait(&w.churnNode, w.churnFd, true); });
        const uint64_t changes = 1000;
        for (auto _ : state) {
            w.PostThreadData(kChurn, changes - 1, 0);  // changes handlers in all
            w.done.Wait();
        }
        state.SetItemsProcessed(state.iterations() * changes);
        w.Run([&] { UnregisterSocketWait(w.churnFd, &w.churnNode); });
    }
    w.StopThread(true);
    CloseAll(churn);
}
BENCHMARK(BM_RegistrationChangeAmongIdle)->Arg(0)->Arg(1000)->Arg(10000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
