// Worker-thread throughput: the latency of a record posted across worker
// threads, and how many wait cycles a worker runs per second with and without
// idle registrations in its wait list.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/KivSync.h"
#include "syslib/KivThreadUI.h"

using namespace KivSystemLib;

namespace {

constexpr int kHop = 1;
constexpr int kCycle = 2;
constexpr int kRegister = 3;
constexpr int kUnregister = 4;

class BenchWorker : public CKivThreadUILib {
public:
    BenchWorker* next = nullptr;       // where a hop goes on
    KivPlatform::AutoResetEvent done;  // set when a hop chain or a cycle run ends
    std::vector<int> fds;              // idle pipe ends registered on the thread
    CKivThreadNodeUI node;

    ~BenchWorker() override { StopThread(true); }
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
        case kRegister:
            for (int fd : fds) RegisterSocketWait(&node, fd, true);
            done.Set();
            break;
        case kUnregister:
            for (int fd : fds) UnregisterSocketWait(fd, &node);
            done.Set();
            break;
        }
    }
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

// Wait cycles per second; the argument is the number of idle registrations
// (0 or the maximum of 63) that every cycle puts into its poll array.
void BM_WaitCycles(benchmark::State& state) {
    BenchWorker w;
    w.StartThread(0);
    for (int i = 0; i < state.range(0); ++i) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) break;
        w.fds.push_back(p[0]);
        w.fds.push_back(p[1]);
    }
    std::vector<int> readEnds;
    for (size_t i = 0; i < w.fds.size(); i += 2) readEnds.push_back(w.fds[i]);
    std::vector<int> all = w.fds;
    w.fds = readEnds;
    w.PostThreadData(kRegister, 0, 0);
    w.done.Wait();
    const uint64_t cycles = 10000;
    for (auto _ : state) {
        w.PostThreadData(kCycle, cycles, 0);
        w.done.Wait();
    }
    state.SetItemsProcessed(state.iterations() * cycles);
    w.PostThreadData(kUnregister, 0, 0);
    w.done.Wait();
    w.StopThread(true);
    for (int fd : all) close(fd);
}
BENCHMARK(BM_WaitCycles)->Arg(0)->Arg(63)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
