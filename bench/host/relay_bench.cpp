// The media relay at the machine's cost. For each number of calls N, in one
// run:
//   gateway: the host program (a process of its own, started afresh for each
//     N) with N browser sessions over secure WebSocket, each dialling one
//     call to the benchmark's SIP peer, which echoes the RTP; the browsers
//     (the project's STUN, DTLS and SRTP engines) send 50 packets/s each, so
//     every call relays 50 packets/s each way;
//   bare: one thread doing receive, SRTP unprotect or protect, send for the
//     same streams, with the keys given; run after the gateway, for the same
//     N.
// Calls are set up a bounded number at a time (--setup-parallel) at a
// bounded rate (--setup-rate), and the measured window starts once every
// call is keyed (or failed). Each call sends media from the moment it is
// keyed: the gateway ends a call whose RTP stops for ten seconds.
//
// Reported per N: the gateway's CPU microseconds per relayed packet (all its
// threads, from /proc), the bare loop's, their ratio, the loss of each
// direction in the window (of the packets sent in it: each packet carries
// the phase it was sent in) and the greater one over all the media, set-up
// included; the gateway's RSS growth per call,
// its threads and descriptors per call and its thread count; what share of
// the nominal rate the browsers sent, and the bare loop reached. Where the
// one-thread bare loop cannot keep up, its cost is per packet at the rate
// it reached, and a note says so.
//
//   bench_host_relay_bench [--calls 1,10,100,500,1000] [--seconds 10]
//                          [--workers N] [--setup-parallel 64] [--setup-rate 200]
//                          [--gateway-env KEY=VALUE]... [--arena-max N] [--gateway PATH]
//
// --gateway-env passes a setting to the gateway (KIV_SESSION_WORKERS=4, say;
// repeatable, a later one wins, and each wins over the benchmark's own).
// --arena-max sets MALLOC_ARENA_MAX in the gateway's environment. --workers:
// the browsers' threads (by default one per 400 calls, 4 to 12). Run it
// inside scripts/isolated.sh, so that its ports are its own.
#include "bench/host/BenchOptions.h"
#include "bench/host/GatewayProcess.h"
#include "bench/host/ProcReadings.h"
#include "bench/host/RelayBareLoop.h"
#include "bench/host/RelayBrowsers.h"
#include "bench/host/RelaySipPeer.h"
#include "bench/host/SetupWait.h"

#include "webrtc/srtp/KivSrtpLibrary.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

using namespace RelayBench;
using HostBench::SleepSeconds;

namespace {

using Options = HostBench::BenchOptions;


struct Row {
    int calls = 0;
    int keyed = 0;
    double setupSeconds = 0;
    double usPerPacket = 0;  // gateway
    double bareUsPerPacket = 0;
    double cores = 0;  // gateway CPU over the window
    double lossUp = 0, lossDown = 0;  // percent, in the window
    double lossAll = 0;               // the greater direction, over all the media
    double bareLossUp = 0, bareLossDown = 0;
    double rssPerCallKiB = 0;
    double threadsPerCall = 0, fdsPerCall = 0;
    int threads = 0;  // the gateway's, in the window
    double sentShare = 0;     // of the browsers' nominal rate, in the gateway's window
    double bareReached = 0;   // of the packets per second offered to the bare loop
    uint64_t relayed = 0;
    std::string failure;      // why the run has no figures
};

double LossPercent(uint64_t sent, uint64_t received) {
    if (sent == 0) return 100.0;
    return received >= sent ? 0.0 : 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent);
}

int WorkersFor(const Options& o, int calls) {
    const int n = o.workers > 0 ? o.workers : std::clamp(calls / 400, 4, 12);
    return std::max(1, std::min(n, calls));
}
int EchoSocketsFor(int calls) { return std::clamp(calls / 500, 2, 8); }

std::vector<std::vector<int>> Spread(int calls, int workers) {
    std::vector<std::vector<int>> out(static_cast<size_t>(workers));
    for (int i = 0; i < calls; ++i) out[static_cast<size_t>(i) % out.size()].push_back(i);
    return out;
}

// Waits until every call is keyed or has failed (HostBench::WaitSetUp).
std::string WaitSetUp(BrowserTotals& t, int calls, HostBench::GatewayProcess* gw) {
    return HostBench::WaitSetUp(
        "relay_bench", "calls", calls, [&t] { return t.keyed.load(); }, [&t] { return t.failed.load(); }, gw,
        120 + calls * 0.1);
}

std::vector<HostBench::EnvSetting> GatewayEnv(const Options& o, int calls) {
    std::vector<HostBench::EnvSetting> env;
    // Every simulated browser connects from 127.0.0.1, and all N at once.
    env.emplace_back("KIV_WSS_MAX_CONNECTIONS_PER_ADDRESS", "1000000");
    env.emplace_back("KIV_WSS_MAX_CONNECTIONS", std::to_string(calls + 256));
    env.emplace_back("KIV_HOST_MEDIA_PORTS", HostBench::MediaPortRange(calls * 4 + calls / 2 + 64));
    if (o.arenaMax > 0) env.emplace_back("MALLOC_ARENA_MAX", std::to_string(o.arenaMax));
    env.insert(env.end(), o.gatewayEnv.begin(), o.gatewayEnv.end());
    return env;
}

bool RunGateway(const Options& o, int calls, Row& row) {
    SipPeer sip(EchoSocketsFor(calls));
    if (!sip.Start()) {
        row.failure = "the SIP peer did not start";
        return false;
    }
    const uint16_t port = HostBench::FreeTcpPort();
    // MALLOC_ARENA_MAX reaches the gateway only from --arena-max.
    const std::vector<std::string> drop = {"MALLOC_ARENA_MAX"};
    HostBench::GatewayProcess gw(o.gateway, port, GatewayEnv(o, calls),
                                 HostBench::LogPathFor("kiv-relay-bench-gateway"), drop);
    if (!gw.Listening()) {
        row.failure = "the gateway did not start (" + gw.EndText() + ", " + gw.LogPath() + ")";
        return false;
    }
    for (const auto& e : o.gatewayEnv)
        for (const std::string& line : gw.LogLines("unknown setting variable " + e.first + " "))
            std::printf("note: the gateway ignores %s: %s\n", e.first.c_str(), line.c_str());
    SleepSeconds(0.5);
    const int pid = gw.Pid();
    const long rss0 = HostBench::RssKiB(pid);
    const int threads0 = HostBench::ThreadCount(pid);
    const int fds0 = HostBench::DescriptorCount(pid);

    BrowserTotals totals;
    HostBench::SetupPacer pacer(o.setupParallel, o.setupRate);
    std::atomic<int> phase{1};
    std::vector<std::unique_ptr<BrowserWorker>> workers;
    const uint16_t sipPort = sip.Port();
    const int64_t t0 = NowNs();
    for (auto& share : Spread(calls, WorkersFor(o, calls))) {
        workers.push_back(std::make_unique<BrowserWorker>(
            share, totals, pacer,
            [port, sipPort](BrowserCall& c, int64_t now) { return c.BeginGateway(port, sipPort, now); }, phase));
        workers.back()->Start();
    }
    const std::string why = WaitSetUp(totals, calls, &gw);
    row.setupSeconds = static_cast<double>(NowNs() - t0) / 1e9;
    if (!why.empty()) {
        // The calls that came up are measured; the rest are given up.
        pacer.Abandon();
        std::fprintf(stderr, "relay_bench: %d calls: %s; %d keyed, the rest given up (gateway threads %d)\n", calls,
                     why.c_str(), totals.keyed.load(), gw.Alive() ? HostBench::ThreadCount(gw.Pid()) : 0);
        row.failure = why;
        std::fprintf(stderr, "relay_bench: the gateway's log (%s) says:\n", gw.LogPath().c_str());
        for (const std::string& line : gw.LogProblems(6)) std::fprintf(stderr, "  %s\n", line.c_str());
        SleepSeconds(1);
    }
    row.keyed = totals.keyed.load();
    totals.failures.Print("relay_bench", "calls", calls);
    if (row.keyed == 0 || !gw.Alive()) {
        if (row.failure.empty()) row.failure = "no call was keyed";
        if (!gw.Alive()) row.failure = "the gateway " + gw.EndText();
        return false;
    }
    SleepSeconds(3);  // settled

    const uint64_t cpu0 = HostBench::ProcessCpuNs(pid);
    const uint64_t relayed0 = sip.Echoed() + totals.received.load();
    const int64_t w0 = NowNs();
    phase = 2;
    SleepSeconds(o.seconds);
    phase = 0;
    const uint64_t cpu1 = HostBench::ProcessCpuNs(pid);
    const uint64_t relayed1 = sip.Echoed() + totals.received.load();
    const int64_t w1 = NowNs();
    // Per call that came up (a call given up holds nothing in the gateway
    // once it has ended it).
    row.rssPerCallKiB = static_cast<double>(HostBench::RssKiB(pid) - rss0) / row.keyed;
    row.threads = HostBench::ThreadCount(pid);
    row.threadsPerCall = static_cast<double>(row.threads - threads0) / row.keyed;
    row.fdsPerCall = static_cast<double>(HostBench::DescriptorCount(pid) - fds0) / row.keyed;

    SleepSeconds(1);  // what is in flight arrives
    const double window = static_cast<double>(w1 - w0) / 1e9;
    row.relayed = relayed1 - relayed0;
    row.usPerPacket = row.relayed ? static_cast<double>(cpu1 - cpu0) / 1e3 / static_cast<double>(row.relayed) : 0;
    row.cores = static_cast<double>(cpu1 - cpu0) / static_cast<double>(w1 - w0);
    row.sentShare = static_cast<double>(totals.sentIn[2].load()) / (row.keyed * 50.0 * window);
    // Up: browsers to the SIP peer; down: the SIP peer's echo to the browsers.
    row.lossUp = LossPercent(totals.sentIn[2].load(), sip.Echoed(2));
    row.lossDown = LossPercent(sip.Echoed(2), totals.receivedIn[2].load());
    row.lossAll = std::max(LossPercent(totals.sent.load(), sip.Echoed()),
                           LossPercent(sip.Echoed(), totals.received.load()));
    if (!gw.Alive()) {
        std::fprintf(stderr, "relay_bench: the gateway %s during the media (%s)\n", gw.EndText().c_str(),
                     gw.LogPath().c_str());
        row.failure = "the gateway " + gw.EndText() + " during the media";
    }
    if (row.failure.empty()) gw.DiscardLog();
    workers.clear();
    return true;
}

bool RunBare(const Options& o, int calls, Row& row) {
    SipPeer sip(EchoSocketsFor(calls));
    if (!sip.Start()) return false;
    unsigned char material[60];
    RAND_bytes(material, sizeof material);
    BareLoop bare(calls, material, sip.EchoPorts());
    if (!bare.Ready()) return false;
    bare.Start();

    BrowserTotals totals;
    HostBench::SetupPacer pacer(calls, 0);
    std::atomic<int> phase{1};
    std::vector<std::unique_ptr<BrowserWorker>> workers;
    for (auto& share : Spread(calls, WorkersFor(o, calls))) {
        workers.push_back(std::make_unique<BrowserWorker>(
            share, totals, pacer,
            [&bare, &material](BrowserCall& c, int64_t) {
                c.ConnectBare(bare.BrowserSide(c.Index()), material);
                return true;
            },
            phase));
        workers.back()->Start();
    }
    if (const std::string why = WaitSetUp(totals, calls, nullptr); !why.empty())
        std::fprintf(stderr, "relay_bench: %d calls: the bare loop's %s\n", calls, why.c_str());
    SleepSeconds(3);
    const int pid = static_cast<int>(::getpid());
    const uint64_t cpu0 = HostBench::TaskCpuNs(pid, bare.Tid());
    const uint64_t relayed0 = bare.Relayed();
    const int64_t w0 = NowNs();
    phase = 2;
    SleepSeconds(o.seconds);
    phase = 0;
    const uint64_t cpu1 = HostBench::TaskCpuNs(pid, bare.Tid());
    const uint64_t relayed1 = bare.Relayed();
    const int64_t w1 = NowNs();
    SleepSeconds(1);
    row.bareUsPerPacket =
        relayed1 > relayed0 ? static_cast<double>(cpu1 - cpu0) / 1e3 / static_cast<double>(relayed1 - relayed0) : 0;
    row.bareReached = static_cast<double>(relayed1 - relayed0) / (static_cast<double>(w1 - w0) / 1e9) /
                      (static_cast<double>(calls) * 100.0);
    row.bareLossUp = LossPercent(totals.sentIn[2].load(), sip.Echoed(2));
    row.bareLossDown = LossPercent(sip.Echoed(2), totals.receivedIn[2].load());
    workers.clear();
    bare.Stop();
    return true;
}

void Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--calls 1,10,100,500,1000] [--seconds 10] [--workers N] [--setup-parallel 64]\n"
                 "       [--setup-rate 200] [--gateway-env KEY=VALUE]... [--arena-max N] [--gateway PATH]\n",
                 program);
}

bool ParseOptions(int argc, char** argv, Options& o) {
    o.counts = {1, 10, 100, 500, 1000};
    o.seconds = 10;
    o.setupParallel = 64;
    o.setupRate = 200;
    return HostBench::ParseBenchOptions(argc, argv, "--calls", true, o);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        Usage(argv[0]);
        return 2;
    }
    const rlim_t nofile = HostBench::PrepareBenchProcess(o, 6, "call");
    if (!CKivSrtpLibrary::Start()) return 1;

    std::printf("relay benchmark: %u cores, window %d s per run, set-up %d at once at %.0f/s, %ld descriptors\n",
                std::thread::hardware_concurrency(), o.seconds, o.setupParallel, o.setupRate,
                static_cast<long>(nofile));
    for (const auto& e : o.gatewayEnv) std::printf("gateway setting: %s=%s\n", e.first.c_str(), e.second.c_str());
    if (o.arenaMax > 0) std::printf("gateway MALLOC_ARENA_MAX=%d\n", o.arenaMax);
    std::printf("%6s %6s %7s | %9s %8s %6s %6s | %8s %7s %7s | %9s %6s %6s %6s | %5s %8s %6s\n", "calls",
                "keyed", "setup s", "gw us/pkt", "bare us", "ratio", "cores", "loss up%", "down%", "all%",
                "RSS KiB/c", "thr/c", "fd/c", "gw thr", "sent%", "bareloss", "bare%");
    bool ok = true;
    std::vector<std::string> notes;
    for (int n : o.counts) {
        Row row;
        row.calls = n;
        std::fprintf(stderr, "relay_bench: %d calls: gateway (%d browser threads)\n", n, WorkersFor(o, n));
        const bool ran = RunGateway(o, n, row);
        if (!row.failure.empty()) ok = false;
        if (ran && !row.failure.empty())
            notes.push_back("at " + std::to_string(n) + " calls only " + std::to_string(row.keyed) +
                            " came up (" + row.failure + "): the figures, the bare loop's too, are for those");
        if (!ran) {
            std::printf("%6d %6d: run failed: %s\n", n, row.keyed, row.failure.c_str());
            std::fflush(stdout);
            ok = false;
            continue;
        }
        // The bare loop relays the streams that the gateway relayed.
        std::fprintf(stderr, "relay_bench: %d calls: bare loop for %d\n", n, row.keyed);
        if (!RunBare(o, row.keyed, row)) {
            std::printf("%6d: the bare loop did not start\n", n);
            ok = false;
            continue;
        }
        const double ratio = row.bareUsPerPacket > 0 ? row.usPerPacket / row.bareUsPerPacket : 0;
        std::printf("%6d %6d %7.1f | %9.1f %8.2f %6.1f %6.2f | %8.3f %7.3f %7.3f | %9.0f %6.2f %6.2f %6d | %5.1f "
                    "%8.3f %6.1f\n",
                    n, row.keyed, row.setupSeconds, row.usPerPacket, row.bareUsPerPacket, ratio, row.cores,
                    row.lossUp, row.lossDown, row.lossAll, row.rssPerCallKiB, row.threadsPerCall, row.fdsPerCall, row.threads,
                    100 * row.sentShare, std::max(row.bareLossUp, row.bareLossDown), 100 * row.bareReached);
        std::fflush(stdout);
        if (row.bareReached < 0.99)
            notes.push_back("at " + std::to_string(row.keyed) + " calls the bare loop (one thread) relayed only " +
                            std::to_string(static_cast<int>(100 * row.bareReached)) + "% of the " +
                            std::to_string(row.keyed * 100) +
                            " packets/s offered: its cost is per packet at the rate it reached, and its loss is "
                            "that of falling behind");
        if (row.sentShare < 0.99)
            notes.push_back("at " + std::to_string(n) + " calls the browsers sent only " +
                            std::to_string(static_cast<int>(100 * row.sentShare)) +
                            "% of their nominal 50 packets/s: the benchmark's own threads fell behind");
    }
    for (const std::string& note : notes) std::printf("note: %s\n", note.c_str());
    CKivSrtpLibrary::Stop();
    return ok ? 0 : 1;
}
