// Datagrams per second echoed through a worker thread's wait loop into
// OnReceive (ReceiveFrom, then SendTo back to the sender), against a minimal
// poll + recvfrom/sendto echo loop on its own thread, in the same run. A
// client on the benchmark thread keeps a window of datagrams in flight on
// 127.0.0.1 and counts the echoes; "ratio" is the worker path's rate over
// the plain loop's (the media relay stands on this path).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "syslib/KivSocketLibUDP.h"
#include "syslib/KivThreadUI.h"

using namespace KivSocketLib;
using namespace KivSystemLib;

namespace {

constexpr int kWindow = 16;       // datagrams in flight
constexpr int kEchoes = 20000;    // echoes per measured pass

// The worker path: every datagram is sent back to where it came from.
class EchoSocket : public CKivSocketLibUDP {
public:
    void OnReceive() override {
        for (int i = 0; i < kMaxDatagramsPerReadiness; ++i) {
            char ip[kAddressTextSize];
            uint32_t addr = 0;
            int port = 0;
            int len = 0;
            if (!ReceiveFrom(buf_, sizeof buf_, false, ip, &addr, &port, &len)) break;
            if (len > 0) SendTo(buf_, len, ip, port);
        }
    }

private:
    char buf_[2048];
};

constexpr int kOpenSocket = 1;
constexpr int kCloseSocket = 2;

class EchoWorker : public CKivThreadUILib {
public:
    ~EchoWorker() override { StopThread(true); }
    // Opens (or closes) the echo socket on the worker and waits for it.
    int Do(int what) {
        std::unique_lock<std::mutex> g(lock_);
        done_ = false;
        if (!PostThreadData(what, 0, 0)) return -1;
        cv_.wait(g, [this] { return done_; });
        return port_;
    }
    void OnThreadStart() override {}
    void OnThreadStop() override { socket_.reset(); }
    void OnThreadMessage(int id, uint64_t, uint64_t) override {
        if (id == kOpenSocket) {
            socket_ = std::make_unique<EchoSocket>();
            port_ = socket_->Open("127.0.0.1", -1) ? socket_->GetBoundPort() : -1;
        } else {
            socket_.reset();
        }
        std::lock_guard<std::mutex> g(lock_);
        done_ = true;
        cv_.notify_all();
    }

private:
    std::unique_ptr<EchoSocket> socket_;
    int port_ = -1;
    std::mutex lock_;
    std::condition_variable cv_;
    bool done_ = false;
};

// The reference: poll, then up to the same number of datagrams per wake-up.
class PollEcho {
public:
    PollEcho() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
        port_ = ntohs(a.sin_port);
        if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { Run(); });
    }
    ~PollEcho() {
        const char c = 0;
        (void)!write(stop_[1], &c, 1);
        thread_.join();
        close(fd_);
        close(stop_[0]);
        close(stop_[1]);
    }
    int Port() const { return port_; }

private:
    void Run() {
        char buf[2048];
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            for (int i = 0; i < kMaxDatagramsPerReadiness; ++i) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                const ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &fl);
                if (n < 0) break;
                sendto(fd_, buf, static_cast<size_t>(n), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&from), fl);
            }
        }
    }
    int fd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// Keeps kWindow datagrams in flight towards port until count echoes came
// back; answers the seconds it took, or a negative value when echoes stopped.
double EchoPass(int client, int port, const std::vector<char>& payload, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&] {
        sendto(client, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    char buf[2048];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWindow; ++i) send();
    int received = 0;
    int sent = kWindow;
    while (received < count) {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) return -1;
        while (recv(client, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            ++received;
            if (sent < count) {
                send();
                ++sent;
            }
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int MakeClient() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Both paths in one run, alternating which goes first.
void BM_UdpEchoWorkerVsPoll(benchmark::State& state) {
    const std::vector<char> payload(static_cast<size_t>(state.range(0)), 'm');
    EchoWorker worker;
    if (!worker.StartThread()) {
        state.SkipWithError("worker thread did not start");
        return;
    }
    const int workerPort = worker.Do(kOpenSocket);
    if (workerPort < 0) {
        state.SkipWithError("echo socket did not open");
        return;
    }
    PollEcho reference;
    const int client = MakeClient();
    double workerSeconds = 0;
    double pollSeconds = 0;
    bool workerFirst = true;
    for (auto _ : state) {
        const double a = EchoPass(client, workerFirst ? workerPort : reference.Port(), payload, kEchoes);
        const double b = EchoPass(client, workerFirst ? reference.Port() : workerPort, payload, kEchoes);
        if (a < 0 || b < 0) {
            state.SkipWithError("echoes stopped");
            break;
        }
        workerSeconds += workerFirst ? a : b;
        pollSeconds += workerFirst ? b : a;
        workerFirst = !workerFirst;
    }
    close(client);
    worker.Do(kCloseSocket);
    if (workerSeconds <= 0 || pollSeconds <= 0) return;
    const double total = static_cast<double>(state.iterations()) * kEchoes;
    const double workerRate = total / workerSeconds;
    const double pollRate = total / pollSeconds;
    state.counters["worker_dgram_per_s"] = workerRate;
    state.counters["poll_dgram_per_s"] = pollRate;
    state.counters["ratio"] = workerRate / pollRate;
    state.SetItemsProcessed(state.iterations() * 2 * kEchoes);
}
BENCHMARK(BM_UdpEchoWorkerVsPoll)->Arg(172)->Arg(1200)->MinTime(2.0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
