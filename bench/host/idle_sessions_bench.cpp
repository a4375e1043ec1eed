// What idle browser sessions cost the gateway. For each number of sessions N
// (default 10,000), the host program is started afresh; N simulated browsers
// connect over secure WebSocket, Initialize their user agent and register
// their account with the benchmark's registrar (a UDP peer that answers
// REGISTER with 200 and the binding asked for, and un-REGISTER with 200),
// then stay idle (keep-alives only: the gateway's WebSocket pings, answered,
// and its SIP keep-alives) for the window. Connections are made by a few
// threads with non-blocking sockets, a bounded number in flight at once at a
// bounded rate. At the end every browser closes its connection, and the
// gateway un-registers each account.
//
// Reported per N: sessions registered, the set-up time, the gateway's thread
// count (and per session), its RSS growth over its idle baseline per
// session, its CPU over the idle window (ms per second), its descriptors
// (and per session), sessions lost during the window, un-REGISTERs
// answered. Every wait is bounded: a gateway that ends, or sessions that
// stop coming up, are reported with the reasons seen.
//
//   bench_host_idle_sessions_bench [--sessions 10000] [--seconds 20] [--workers N]
//                                  [--setup-parallel 128] [--setup-rate 500]
//                                  [--gateway-env KEY=VALUE]... [--gateway PATH]
//
// --sessions takes a list (1000,10000). --gateway-env passes a setting to
// the gateway (KIV_SESSION_WORKERS=4, say; repeatable, a later one wins, and
// each wins over the benchmark's own). Run it inside scripts/isolated.sh.
#include "bench/host/BenchClock.h"
#include "bench/host/FailureTally.h"
#include "bench/host/GatewayJson.h"
#include "bench/host/BenchOptions.h"
#include "bench/host/GatewayProcess.h"
#include "bench/host/ProcReadings.h"
#include "bench/host/RelaySipPeer.h"
#include "bench/host/SetupPacer.h"
#include "bench/host/SetupWait.h"
#include "bench/host/WssConnection.h"

#include <signal.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using HostBench::NowNs;
using HostBench::SleepSeconds;

namespace {

constexpr int64_t kSetupLimitNs = 60'000'000'000;  // one session's set-up, at most
constexpr int kExpirySeconds = 3600;               // no refresh within a run

using Options = HostBench::BenchOptions;

// Totals of all sessions, read by the main thread.
struct Totals {
    std::atomic<int> registered{0};
    HostBench::FailureTally failed;  // set-ups that failed
    HostBench::FailureTally lost;    // registered sessions whose connection ended
};

// One browser: WebSocket, Initialize, RegisterToProxy, then idle.
class IdleSession {
public:
    IdleSession(int index, Totals& totals) : index_(index), totals_(totals) {}

    // Starts the connection; false when it failed at once.
    bool Begin(uint16_t wssPort, uint16_t sipPort, int64_t now) {
        sipPort_ = sipPort;
        deadlineNs_ = now + kSetupLimitNs;
        step_ = Step::Connect;
        if (!wss_.Start(wssPort)) return Failed("WebSocket connect: " + wss_.Error());
        return true;
    }
    int Fd() const { return wss_.Fd(); }
    bool SetupEnded() const { return step_ == Step::Registered || step_ == Step::Failed || step_ == Step::Lost; }

    // The connection is ready: it advances, and the events advance the set-up.
    void OnWss() {
        wss_.Pump();
        for (std::string text; wss_.PopText(text);) {
            HostBench::GatewayEvent e;
            if (!e.Parse(text)) continue;
            if (step_ == Step::Initialize && e.name == "OnInitialized") {
                step_ = Step::Register;
                wss_.SendText(HostBench::JsonCall("RegisterToProxy").Int(kExpirySeconds).Done());
            } else if (step_ == Step::Register && e.name == "OnSuccessToRegister") {
                step_ = Step::Registered;
                totals_.registered.fetch_add(1);
            } else if (step_ != Step::Registered && (e.IsError() || e.name == "OnFailToRegister")) {
                Failed(std::string(StepName()) + ": " + text);
                return;
            }
        }
        if (step_ == Step::Connect && wss_.IsOpen()) {
            step_ = Step::Initialize;
            const std::string user = "idle" + std::to_string(index_);
            wss_.SendText(HostBench::JsonCall("Initialize")
                              .Text("Idle")
                              .Text(user)
                              .Text(user)
                              .Text("secret")
                              .Text("bench.test")
                              .Text("127.0.0.1")
                              .Int(sipPort_)
                              .Done());
        }
        if (wss_.Ended()) {
            if (step_ == Step::Registered) {
                step_ = Step::Lost;
                totals_.lost.Add(wss_.Error());
            } else if (step_ != Step::Failed && step_ != Step::Lost) {
                Failed(std::string(StepName()) + ": " + wss_.Error());
            }
        }
    }

    // The set-up's time limit.
    void Tick(int64_t now) {
        if (!SetupEnded() && step_ != Step::Idle && now > deadlineNs_)
            Failed(std::string("not registered in 60 s, at ") + StepName());
    }

    // Fails the session if its set-up has not ended.
    void GiveUp() {
        if (!SetupEnded()) Failed(std::string("given up at ") + StepName());
    }

    // Closes the connection (the gateway then un-registers the account).
    void End() { wss_.Close(); }

private:
    enum class Step { Idle, Connect, Initialize, Register, Registered, Failed, Lost };

    const char* StepName() const {
        switch (step_) {
        case Step::Connect: return "WebSocket connect";
        case Step::Initialize: return "Initialize";
        case Step::Register: return "RegisterToProxy";
        default: return "registered";
        }
    }
    bool Failed(const std::string& why) {
        totals_.failed.Add(why);
        step_ = Step::Failed;
        wss_.Close();
        return false;
    }

    const int index_;
    Totals& totals_;
    HostBench::WssConnection wss_;
    uint16_t sipPort_ = 0;
    Step step_ = Step::Idle;
    int64_t deadlineNs_ = 0;
};

// A thread with one epoll over its share of the sessions.
class SessionWorker {
public:
    SessionWorker(std::vector<int> indexes, Totals& totals, HostBench::SetupPacer& pacer, uint16_t wssPort,
                  uint16_t sipPort)
        : indexes_(std::move(indexes)), totals_(totals), pacer_(pacer), wssPort_(wssPort), sipPort_(sipPort) {}
    ~SessionWorker() { Stop(); }

    void Start() { thread_ = std::thread([this] { Run(); }); }
    // Closes every session, then ends the thread.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    struct Slot {
        std::unique_ptr<IdleSession> session;
        bool pacing = false;
        int fd = -1;  // as registered with the epoll
    };

    void Settle(int ep, Slot& s) {
        if (s.pacing && s.session->SetupEnded()) {
            s.pacing = false;
            pacer_.End();
        }
        if (s.fd >= 0 && s.session->Fd() < 0) {
            ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);  // may be closed already
            s.fd = -1;
        }
    }

    void Run() {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<Slot> sessions;
        sessions.reserve(indexes_.size());
        size_t next = 0;
        int64_t lastTick = 0;
        bool givenUp = false;
        while (!stop_) {
            int64_t now = NowNs();
            if (!givenUp && pacer_.Abandoned()) {
                givenUp = true;
                for (auto& s : sessions) {
                    s.session->GiveUp();
                    Settle(ep, s);
                }
            }
            while (next < indexes_.size() && pacer_.TryBegin(now)) {
                Slot s;
                s.session = std::make_unique<IdleSession>(indexes_[next++], totals_);
                s.pacing = true;
                if (s.session->Begin(wssPort_, sipPort_, now)) {
                    s.fd = s.session->Fd();
                    epoll_event e{};
                    e.events = EPOLLIN | EPOLLOUT | EPOLLET;
                    e.data.u64 = sessions.size();
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &e);
                }
                sessions.push_back(std::move(s));
                Settle(ep, sessions.back());
            }
            if (now - lastTick > 100'000'000) {
                lastTick = now;
                for (auto& s : sessions) {
                    s.session->Tick(now);
                    Settle(ep, s);
                }
            }
            epoll_event ready[256];
            const int n = ::epoll_wait(ep, ready, 256, next < indexes_.size() ? 2 : 50);
            for (int i = 0; i < n; ++i) {
                Slot& s = sessions[ready[i].data.u64];
                s.session->OnWss();
                Settle(ep, s);
            }
        }
        for (auto& s : sessions) {
            if (s.pacing) pacer_.End();
            s.session->End();
        }
        sessions.clear();
        ::close(ep);
    }

    std::vector<int> indexes_;
    Totals& totals_;
    HostBench::SetupPacer& pacer_;
    const uint16_t wssPort_, sipPort_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Row {
    int sessions = 0;
    int registered = 0;
    double setupSeconds = 0;
    int threads = 0, threads0 = 0;
    long rss0 = 0, rss = 0;  // KiB: idle baseline, at the end of the window
    double cpuMsPerSecond = 0;
    int fds = 0, fds0 = 0;
    int lost = 0;
    int removals = 0;
    double endSeconds = 0;
    std::string failure;
};

int WorkersFor(const Options& o, int sessions) {
    const int n = o.workers > 0 ? o.workers : std::clamp(sessions / 1250, 2, 8);
    return std::max(1, std::min(n, sessions));
}

std::vector<HostBench::EnvSetting> GatewayEnv(const Options& o, int sessions) {
    std::vector<HostBench::EnvSetting> env;
    // Every simulated browser connects from 127.0.0.1, and all N at once.
    env.emplace_back("KIV_WSS_MAX_CONNECTIONS_PER_ADDRESS", "1000000");
    env.emplace_back("KIV_WSS_MAX_CONNECTIONS", std::to_string(sessions + 256));
    env.emplace_back("KIV_HOST_MEDIA_PORTS", HostBench::MediaPortRange(sessions * 2 + 64));
    env.insert(env.end(), o.gatewayEnv.begin(), o.gatewayEnv.end());
    return env;
}

// Prints the errors and warnings of the gateway's log, after a failure.
void PrintLogProblems(const HostBench::GatewayProcess& gw) {
    std::fprintf(stderr, "idle_bench: the gateway's log (%s) says:\n", gw.LogPath().c_str());
    for (const std::string& line : gw.LogProblems(6)) std::fprintf(stderr, "  %s\n", line.c_str());
}

bool Run(const Options& o, int sessions, Row& row) {
    RelayBench::SipPeer registrar(0);
    if (!registrar.Start()) {
        row.failure = "the registrar did not start";
        return false;
    }
    const uint16_t port = HostBench::FreeTcpPort();
    HostBench::GatewayProcess gw(o.gateway, port, GatewayEnv(o, sessions),
                                 HostBench::LogPathFor("kiv-idle-bench-gateway"));
    if (!gw.Listening()) {
        row.failure = "the gateway did not start (" + gw.EndText() + ", " + gw.LogPath() + ")";
        return false;
    }
    for (const auto& e : o.gatewayEnv)
        for (const std::string& line : gw.LogLines("unknown setting variable " + e.first + " "))
            std::printf("note: the gateway ignores %s: %s\n", e.first.c_str(), line.c_str());
    SleepSeconds(1);
    const int pid = gw.Pid();
    row.rss0 = HostBench::RssKiB(pid);
    row.threads0 = HostBench::ThreadCount(pid);
    row.fds0 = HostBench::DescriptorCount(pid);

    Totals totals;
    HostBench::SetupPacer pacer(o.setupParallel, o.setupRate);
    std::vector<std::unique_ptr<SessionWorker>> workers;
    const int count = WorkersFor(o, sessions);
    std::vector<std::vector<int>> shares(static_cast<size_t>(count));
    for (int i = 0; i < sessions; ++i) shares[static_cast<size_t>(i % count)].push_back(i);
    const int64_t t0 = NowNs();
    for (auto& share : shares) {
        workers.push_back(std::make_unique<SessionWorker>(share, totals, pacer, port, registrar.Port()));
        workers.back()->Start();
    }

    // Set-up: until every session is registered or failed (bounded; see
    // HostBench::WaitSetUp), at most 120 s plus 30 ms a session.
    const std::string why = HostBench::WaitSetUp(
        "idle_bench", "sessions", sessions, [&totals] { return totals.registered.load(); },
        [&totals] { return totals.failed.Count(); }, &gw, 120 + sessions * 0.03);
    row.setupSeconds = static_cast<double>(NowNs() - t0) / 1e9;
    if (!why.empty()) {
        // The sessions that came up are measured; the rest are given up.
        pacer.Abandon();
        std::fprintf(stderr, "idle_bench: %d sessions: %s; %d registered, the rest given up (gateway threads %d)\n",
                     sessions, why.c_str(), totals.registered.load(), gw.Alive() ? HostBench::ThreadCount(pid) : 0);
        row.failure = why;
        PrintLogProblems(gw);
        SleepSeconds(1);
    }
    row.registered = totals.registered.load();
    totals.failed.Print("idle_bench", "sessions", sessions);
    if (!gw.Alive() || row.registered == 0) {
        if (row.failure.empty()) row.failure = "no session registered";
        if (!gw.Alive()) row.failure = "the gateway " + gw.EndText();
        workers.clear();
        return false;
    }

    // The idle window, after a settling pause.
    SleepSeconds(2);
    const uint64_t cpu0 = HostBench::ProcessCpuNs(pid);
    const int64_t w0 = NowNs();
    while (NowNs() - w0 < static_cast<int64_t>(o.seconds) * 1'000'000'000 && gw.Alive()) SleepSeconds(0.2);
    const uint64_t cpu1 = HostBench::ProcessCpuNs(pid);
    const int64_t w1 = NowNs();
    if (!gw.Alive()) {
        row.failure = "the gateway " + gw.EndText() + " in the idle window";
        PrintLogProblems(gw);
        workers.clear();
        return false;
    }
    row.cpuMsPerSecond = static_cast<double>(cpu1 - cpu0) / 1e6 / (static_cast<double>(w1 - w0) / 1e9);
    row.rss = HostBench::RssKiB(pid);
    row.threads = HostBench::ThreadCount(pid);
    row.fds = HostBench::DescriptorCount(pid);
    row.lost = totals.lost.Count();
    totals.lost.Print("idle_bench", "registered sessions were lost:", row.registered);

    // The end: every browser closes; the gateway un-registers each account.
    const int64_t e0 = NowNs();
    workers.clear();
    const int64_t endBy = e0 + 60'000'000'000;
    while (registrar.Removals() < row.registered && NowNs() < endBy && gw.Alive()) SleepSeconds(0.1);
    row.removals = registrar.Removals();
    row.endSeconds = static_cast<double>(NowNs() - e0) / 1e9;
    if (row.removals < row.registered)
        std::fprintf(stderr, "idle_bench: %d sessions: %d of %d accounts un-registered within %.0f s (%s)\n",
                     sessions, row.removals, row.registered, row.endSeconds, gw.LogPath().c_str());
    else if (row.failure.empty())
        gw.DiscardLog();
    return true;
}

void Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--sessions 10000] [--seconds 20] [--workers N] [--setup-parallel 128]\n"
                 "       [--setup-rate 500] [--gateway-env KEY=VALUE]... [--gateway PATH]\n",
                 program);
}

bool ParseOptions(int argc, char** argv, Options& o) {
    o.counts = {10000};
    o.seconds = 20;
    o.setupParallel = 128;
    o.setupRate = 500;
    return HostBench::ParseBenchOptions(argc, argv, "--sessions", false, o);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        Usage(argv[0]);
        return 2;
    }
    const rlim_t nofile = HostBench::PrepareBenchProcess(o, 2, "session");

    std::printf("idle sessions benchmark: %u cores, idle window %d s, set-up %d at once at %.0f/s, %ld descriptors\n",
                std::thread::hardware_concurrency(), o.seconds, o.setupParallel, o.setupRate,
                static_cast<long>(nofile));
    for (const auto& e : o.gatewayEnv) std::printf("gateway setting: %s=%s\n", e.first.c_str(), e.second.c_str());
    std::printf("%8s %8s %7s | %7s %6s | %10s %9s | %8s | %7s %6s | %5s %8s\n", "sessions", "regist.", "setup s",
                "gw thr", "thr/s", "RSS KiB/s", "RSS MiB", "CPU ms/s", "fds", "fd/s", "lost", "unreg");
    bool ok = true;
    for (int n : o.counts) {
        Row row;
        row.sessions = n;
        std::fprintf(stderr, "idle_bench: %d sessions (%d client threads)\n", n, WorkersFor(o, n));
        const bool ran = Run(o, n, row);
        if (!row.failure.empty()) ok = false;
        if (!ran) {
            std::printf("%8d %8d %7.1f | run failed: %s\n", n, row.registered, row.setupSeconds, row.failure.c_str());
            std::fflush(stdout);
            ok = false;
            continue;
        }
        const double per = row.registered > 0 ? static_cast<double>(row.registered) : 1.0;
        std::printf("%8d %8d %7.1f | %7d %6.2f | %10.1f %9.1f | %8.1f | %7d %6.2f | %5d %8d\n", n, row.registered,
                    row.setupSeconds, row.threads, (row.threads - row.threads0) / per,
                    static_cast<double>(row.rss - row.rss0) / per, static_cast<double>(row.rss) / 1024.0,
                    row.cpuMsPerSecond, row.fds, (row.fds - row.fds0) / per, row.lost, row.removals);
        if (!row.failure.empty())
            std::printf("note: at %d sessions only %d registered (%s): the figures are for those\n", n,
                        row.registered, row.failure.c_str());
        std::fflush(stdout);
        if (row.registered < n) ok = false;
    }
    return ok ? 0 : 1;
}
