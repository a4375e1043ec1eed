// The media relay at the machine's cost. For each number of calls N, in one
// run:
//   gateway: the host program (a process of its own, started afresh for each
//     N) with N browser sessions over secure WebSocket, each dialling one
//     call to the benchmark's SIP peer, which echoes the RTP; the browsers
//     (the project's STUN, DTLS and SRTP engines) send 50 packets/s each, so
//     every call relays 50 packets/s each way;
//   bare: one thread doing receive, SRTP unprotect or protect, send for the
//     same streams, with the keys given.
// Reported per N: the gateway's CPU microseconds per relayed packet (all its
// threads, from /proc), the bare loop's, their ratio, the loss of each
// direction over the whole media phase, the gateway's RSS growth per call,
// and its threads and descriptors per call.
//
//   bench_host_relay_bench [--calls 1,10,100,500,1000] [--seconds 10]
//                          [--workers 4] [--arena-max N] [--gateway PATH]
//
// --arena-max sets MALLOC_ARENA_MAX in the gateway's environment. Run it
// inside scripts/isolated.sh, so that its ports are its own.
#include "bench/host/RelayBareLoop.h"
#include "bench/host/RelayBrowsers.h"
#include "bench/host/RelaySipPeer.h"

#include "webrtc/srtp/KivSrtpLibrary.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

using namespace RelayBench;

namespace {

struct Options {
    std::vector<int> calls{1, 10, 100, 500, 1000};
    int seconds = 10;
    int workers = 4;
    int arenaMax = 0;  // 0: the allocator's default
    std::string gateway = KIV_HOST_PROGRAM;
};

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// CPU time in ns of a task (/proc/<pid>/task/<tid>/schedstat, first field).
uint64_t TaskCpuNs(int pid, int tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

// The number of entries of a /proc directory, and (when cpu is given) the
// CPU time of all tasks of a process.
int CountEntries(const std::string& dir, uint64_t* cpuNs = nullptr, int pid = 0) {
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++n;
        if (cpuNs) *cpuNs += TaskCpuNs(pid, std::atoi(e->d_name));
    }
    closedir(d);
    return n;
}

uint64_t ProcessCpuNs(int pid) {
    uint64_t ns = 0;
    CountEntries("/proc/" + std::to_string(pid) + "/task", &ns, pid);
    return ns;
}

// VmRSS of the process in KiB.
long RssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

uint16_t FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback();
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The host program in a process group of its own, its output in a file.
class Gateway {
public:
    Gateway(const Options& o, uint16_t port) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "MALLOC_ARENA_MAX=", 17) != 0) env.emplace_back(*e);
        if (o.arenaMax > 0) env.push_back("MALLOC_ARENA_MAX=" + std::to_string(o.arenaMax));
        // Every simulated browser connects from 127.0.0.1.
        env.push_back("KIV_WSS_MAX_CONNECTIONS_PER_ADDRESS=1000000");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {o.gateway, "--listen-ip", "127.0.0.1", "--port", std::to_string(port)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/tmp/kiv-relay-bench-gateway.log", O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        if (posix_spawn(&pid_, o.gateway.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; pid_ > 0 && i < 500 && !KivTest::TcpConnects(port); ++i) Sleep(0.02);
    }
    ~Gateway() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            Sleep(0.01);
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

struct Row {
    int calls = 0;
    int keyed = 0;
    double setupSeconds = 0;
    double usPerPacket = 0;   // gateway
    double bareUsPerPacket = 0;
    double cores = 0;         // gateway CPU over the window
    double lossUp = 0, lossDown = 0;  // percent
    double bareLossUp = 0, bareLossDown = 0;
    double rssPerCallKiB = 0;
    double threadsPerCall = 0, fdsPerCall = 0;
    uint64_t relayed = 0;
};

double LossPercent(uint64_t sent, uint64_t received) {
    if (sent == 0) return 100.0;
    return received >= sent ? 0.0 : 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent);
}

std::vector<std::vector<int>> Spread(int calls, int workers) {
    std::vector<std::vector<int>> out(static_cast<size_t>(std::max(1, std::min(workers, calls))));
    for (int i = 0; i < calls; ++i) out[static_cast<size_t>(i) % out.size()].push_back(i);
    return out;
}

// Waits until every call is keyed or has failed, at most limit seconds.
void WaitKeyed(const BrowserTotals& t, int calls, double limit) {
    const int64_t end = NowNs() + static_cast<int64_t>(limit * 1e9);
    while (t.keyed.load() + t.failed.load() < calls && NowNs() < end) Sleep(0.05);
}

bool RunGateway(const Options& o, int calls, Row& row) {
    SipPeer sip(2);
    if (!sip.Start()) return false;
    const uint16_t port = FreeTcpPort();
    Gateway gw(o, port);
    if (gw.Pid() <= 0 || !KivTest::TcpConnects(port)) {
        std::fprintf(stderr, "relay_bench: the gateway did not start (/tmp/kiv-relay-bench-gateway.log)\n");
        return false;
    }
    Sleep(0.5);
    const long rss0 = RssKiB(gw.Pid());
    const int threads0 = CountEntries("/proc/" + std::to_string(gw.Pid()) + "/task");
    const int fds0 = CountEntries("/proc/" + std::to_string(gw.Pid()) + "/fd");

    BrowserTotals totals;
    std::atomic<bool> media{true};
    std::vector<std::unique_ptr<BrowserWorker>> workers;
    const uint16_t sipPort = sip.Port();
    const int64_t t0 = NowNs();
    for (auto& share : Spread(calls, o.workers)) {
        workers.push_back(std::make_unique<BrowserWorker>(
            share, totals, [port, sipPort](BrowserCall& c) { return c.ConnectGateway(port, sipPort); }, media));
        workers.back()->Start();
    }
    WaitKeyed(totals, calls, 60 + calls * 0.2);
    row.keyed = totals.keyed.load();
    if (row.keyed < calls)
        std::fprintf(stderr, "relay_bench: %d of %d calls not keyed; first failure: %s\n", calls - row.keyed, calls,
                     totals.FirstFailure().c_str());
    row.setupSeconds = static_cast<double>(NowNs() - t0) / 1e9;
    Sleep(3);  // settled

    const uint64_t cpu0 = ProcessCpuNs(gw.Pid());
    const uint64_t relayed0 = sip.Echoed() + totals.received.load();
    const int64_t w0 = NowNs();
    Sleep(o.seconds);
    const uint64_t cpu1 = ProcessCpuNs(gw.Pid());
    const uint64_t relayed1 = sip.Echoed() + totals.received.load();
    const int64_t w1 = NowNs();
    row.rssPerCallKiB = static_cast<double>(RssKiB(gw.Pid()) - rss0) / calls;
    row.threadsPerCall =
        static_cast<double>(CountEntries("/proc/" + std::to_string(gw.Pid()) + "/task") - threads0) / calls;
    row.fdsPerCall = static_cast<double>(CountEntries("/proc/" + std::to_string(gw.Pid()) + "/fd") - fds0) / calls;

    media = false;
    Sleep(1);  // what is in flight arrives
    row.relayed = relayed1 - relayed0;
    row.usPerPacket = row.relayed ? static_cast<double>(cpu1 - cpu0) / 1e3 / static_cast<double>(row.relayed) : 0;
    row.cores = static_cast<double>(cpu1 - cpu0) / static_cast<double>(w1 - w0);
    // Up: browsers to the SIP peer; down: the SIP peer's echo to the browsers.
    row.lossUp = LossPercent(totals.sent.load(), sip.Echoed());
    row.lossDown = LossPercent(sip.Echoed(), totals.received.load());
    workers.clear();
    return true;
}

bool RunBare(const Options& o, int calls, Row& row) {
    SipPeer sip(2);
    if (!sip.Start()) return false;
    unsigned char material[60];
    RAND_bytes(material, sizeof material);
    BareLoop bare(calls, material, sip.EchoPorts());
    if (!bare.Ready()) return false;
    bare.Start();

    BrowserTotals totals;
    std::atomic<bool> media{true};
    std::vector<std::unique_ptr<BrowserWorker>> workers;
    for (auto& share : Spread(calls, o.workers)) {
        workers.push_back(std::make_unique<BrowserWorker>(
            share, totals,
            [&bare, &material](BrowserCall& c) {
                c.ConnectBare(bare.BrowserSide(c.Index()), material);
                return true;
            },
            media));
        workers.back()->Start();
    }
    WaitKeyed(totals, calls, 30);
    Sleep(3);
    const int pid = static_cast<int>(::getpid());
    const uint64_t cpu0 = TaskCpuNs(pid, bare.Tid());
    const uint64_t relayed0 = bare.Relayed();
    Sleep(o.seconds);
    const uint64_t cpu1 = TaskCpuNs(pid, bare.Tid());
    const uint64_t relayed1 = bare.Relayed();
    media = false;
    Sleep(1);
    row.bareUsPerPacket =
        relayed1 > relayed0 ? static_cast<double>(cpu1 - cpu0) / 1e3 / static_cast<double>(relayed1 - relayed0) : 0;
    row.bareLossUp = LossPercent(totals.sent.load(), sip.Echoed());
    row.bareLossDown = LossPercent(sip.Echoed(), totals.received.load());
    workers.clear();
    bare.Stop();
    return true;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        if (a == "--calls" && has) {
            o.calls.clear();
            std::stringstream in(argv[++i]);
            for (std::string n; std::getline(in, n, ',');) o.calls.push_back(std::atoi(n.c_str()));
        } else if (a == "--seconds" && has) {
            o.seconds = std::atoi(argv[++i]);
        } else if (a == "--workers" && has) {
            o.workers = std::atoi(argv[++i]);
        } else if (a == "--arena-max" && has) {
            o.arenaMax = std::atoi(argv[++i]);
        } else if (a == "--gateway" && has) {
            o.gateway = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--calls 1,10,100,500,1000] [--seconds 10] [--workers 4] [--arena-max N] "
                         "[--gateway PATH]\n",
                         argv[0]);
            return false;
        }
    }
    for (int n : o.calls)
        if (n < 1) return false;
    return o.seconds > 0 && o.workers > 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;
    std::signal(SIGPIPE, SIG_IGN);
    // Two sockets per call here, and the gateway inherits the limit.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        nofile.rlim_cur = nofile.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &nofile);
    }
    if (!CKivSrtpLibrary::Start()) return 1;

    std::printf("relay benchmark: %u cores, window %d s per run, %d browser threads%s\n",
                std::thread::hardware_concurrency(), o.seconds, o.workers,
                o.arenaMax > 0 ? (", MALLOC_ARENA_MAX=" + std::to_string(o.arenaMax)).c_str() : "");
    std::printf("%6s %6s %8s | %9s %9s %6s %6s | %8s %8s | %9s %7s %6s | %8s\n", "calls", "keyed", "setup s",
                "gw us/pkt", "bare us", "ratio", "cores", "loss up%", "down%", "RSS KiB/c", "thr/c", "fd/c",
                "bare loss%");
    bool ok = true;
    for (int n : o.calls) {
        Row row;
        row.calls = n;
        if (!RunGateway(o, n, row) || !RunBare(o, n, row)) {
            std::printf("%6d: run failed\n", n);
            ok = false;
            continue;
        }
        const double ratio = row.bareUsPerPacket > 0 ? row.usPerPacket / row.bareUsPerPacket : 0;
        std::printf("%6d %6d %8.1f | %9.1f %9.2f %6.1f %6.2f | %8.3f %8.3f | %9.0f %7.2f %6.2f | %8.3f\n", n,
                    row.keyed, row.setupSeconds, row.usPerPacket, row.bareUsPerPacket, ratio, row.cores, row.lossUp,
                    row.lossDown, row.rssPerCallKiB, row.threadsPerCall, row.fdsPerCall,
                    std::max(row.bareLossUp, row.bareLossDown));
        std::fflush(stdout);
    }
    CKivSrtpLibrary::Stop();
    return ok ? 0 : 1;
}
