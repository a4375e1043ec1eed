// SRTP protect and unprotect of 172-byte audio packets (12-byte header and
// 160 bytes of G.711) on one core: through the end point's SRTP side, and
// through libsrtp's own calls on the same keys, with the ratio of the two
// printed at the end.
#include "webrtc/srtp/KivLibSRTP.h"
#include "webrtc/srtp/KivSrtpLibrary.h"

#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace KivWebRTC;

namespace {

constexpr int kPacket = 172;
// Packets prepared per timing pause. A large batch spreads the cost of pausing and resuming over
// many iterations.
constexpr int kBatch = 4096;

// Laid out as DTLS-SRTP exports it: client key (16), server key (16), client salt (14), server
// salt (14). main fills it before a benchmark runs.
unsigned char g_material[60];

std::vector<unsigned char> Audio(unsigned short seq) {
    // srtp_protect appends its authentication tag in place, so the buffer needs room beyond the
    // packet.
    std::vector<unsigned char> p(kPacket + SRTP_MAX_TRAILER_LEN);
    p[0] = 0x80;
    p[2] = seq >> 8, p[3] = seq & 0xFF;
    // 160 samples per packet, stored high byte first. For seq 3 this is 480, or 0x1E0, so p[6] is
    // 1 and p[7] is 0xE0.
    const unsigned ts = seq * 160u;
    p[4] = ts >> 24, p[5] = ts >> 16, p[6] = ts >> 8, p[7] = ts;
    p[11] = 42;
    for (int i = 12; i < kPacket; ++i) p[i] = static_cast<unsigned char>(i);
    return p;
}

// libsrtp session from the client's write key and salt.
srtp_t DirectSession(bool inbound) {
    // libsrtp wants the salt directly behind the key, while the material has the server's key
    // between them; hence the copy from offset 32.
    unsigned char key[30];
    std::memcpy(key, g_material, 16);
    std::memcpy(key + 16, g_material + 32, 14);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    // A wildcard for one direction: the session sets up the stream from the first packet it sees,
    // so the SSRC need not be given here.
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    // Pointing at a local is fine, since srtp_create derives its own session keys before
    // returning.
    policy.key = key;
    policy.window_size = 128;
    srtp_t s = nullptr;
    srtp_create(&s, &policy);
    return s;
}

// Reading the last byte of each result keeps the work from being optimised away. The callbacks
// have no access to the benchmark state, so failures are counted here and checked after the loop.
class Sink : public CKivLibSRTP {
public:
    void SendProtectedRTP(const unsigned char* p, int n) override { benchmark::DoNotOptimize(p[n - 1]); }
    void OnDecryptedRTP(unsigned char* p, int n) override { benchmark::DoNotOptimize(p[n - 1]); }
    void OnDecryptRTPFailed() override { ++failed; }
    void OnProtectRTPFailed() override { ++failed; }
    long failed = 0;
};

// A batch of packets protected by the browser's side, in sequence order.
class Feed {
public:
    Feed() : sender_(DirectSession(false)) {}
    ~Feed() { srtp_dealloc(sender_); }
    // The sequence number runs on from batch to batch, because a receiver rejects a number it has
    // already seen as a replay.
    void Next(std::vector<std::vector<unsigned char>>& batch) {
        batch.clear();
        for (int i = 0; i < kBatch; ++i) {
            batch.push_back(Audio(seq_++));
            int n = kPacket;
            srtp_protect(sender_, batch.back().data(), &n);
            // srtp_protect has raised n from 172 to 182 for the 10-byte tag of the default policy;
            // the packet's size must match that for unprotecting.
            batch.back().resize(n);
        }
    }

private:
    srtp_t sender_;
    unsigned short seq_ = 1;
};

void BM_ProtectEndPoint(benchmark::State& state) {
    Sink sink;
    sink.SetKeyMaterialSRTP(g_material, 60);
    std::vector<unsigned char> p = Audio(0);
    unsigned short seq = 0;
    for (auto _ : state) {
        p[2] = seq >> 8, p[3] = seq & 0xFF, ++seq;
        sink.ProtectRTP(p.data(), kPacket, 0); // the client's keys, like DirectSession
    }
    if (sink.failed) state.SkipWithError("protect failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_ProtectLibsrtp(benchmark::State& state) {
    srtp_t s = DirectSession(false);
    std::vector<unsigned char> p = Audio(0), work(p.size());
    unsigned short seq = 0;
    for (auto _ : state) {
        // The number must advance, since this session refuses to protect the same one twice. After
        // 65535 it wraps to 0, which libsrtp counts as a rollover.
        p[2] = seq >> 8, p[3] = seq & 0xFF, ++seq;
        // srtp_protect encrypts in place, so p stays plain text for the next iteration.
        std::memcpy(work.data(), p.data(), kPacket); // the end point protects a copy too
        int n = kPacket;
        if (srtp_protect(s, work.data(), &n) != srtp_err_status_ok) state.SkipWithError("protect failed");
        benchmark::DoNotOptimize(work[n - 1]);
    }
    srtp_dealloc(s);
    state.SetItemsProcessed(state.iterations());
}

void BM_UnprotectEndPoint(benchmark::State& state) {
    Sink sink;
    sink.SetKeyMaterialSRTP(g_material, 60);
    // The library may call this function several times, and feed starts again at 1 each time. That
    // works because the receiving side is new as well and has no replay history.
    Feed feed;
    std::vector<std::vector<unsigned char>> batch;
    // Starts at the end so that the first iteration fetches a batch.
    size_t at = kBatch;
    for (auto _ : state) {
        if (at == kBatch) {
            state.PauseTiming();
            feed.Next(batch);
            at = 0;
            state.ResumeTiming();
        }
        // Unprotecting overwrites the packet, so each one is used once.
        std::vector<unsigned char>& p = batch[at++];
        sink.UnprotectRTP(p.data(), static_cast<int>(p.size()), 1); // the DTLS server reads the client's
    }
    if (sink.failed) state.SkipWithError("unprotect failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_UnprotectLibsrtp(benchmark::State& state) {
    srtp_t s = DirectSession(true);
    Feed feed;
    std::vector<std::vector<unsigned char>> batch;
    size_t at = kBatch;
    for (auto _ : state) {
        if (at == kBatch) {
            state.PauseTiming();
            feed.Next(batch);
            at = 0;
            state.ResumeTiming();
        }
        std::vector<unsigned char>& p = batch[at++];
        // In: the protected size, 182. Out: the plain size, 172.
        int n = static_cast<int>(p.size());
        if (srtp_unprotect(s, p.data(), &n) != srtp_err_status_ok) state.SkipWithError("unprotect failed");
        benchmark::DoNotOptimize(p[n - 1]);
    }
    srtp_dealloc(s);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ProtectEndPoint);
BENCHMARK(BM_ProtectLibsrtp);
BENCHMARK(BM_UnprotectEndPoint);
BENCHMARK(BM_UnprotectLibsrtp);

// Prints as usual and keeps each benchmark's packets per second.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // This counter exists for benchmarks that call SetItemsProcessed. A repeated run of
            // the same name replaces the earlier rate.
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv) {
    // Fixed bytes from 0x30 to 0x6B, all different, so both sides get the same keys in each run.
    for (int i = 0; i < 60; ++i) g_material[i] = static_cast<unsigned char>(0x30 + i);
    // Comes before the benchmarks create their sessions; Stop follows after the last one is gone.
    if (!CKivSrtpLibrary::Start()) return 1;
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* op : {"Protect", "Unprotect"}) {
        // A benchmark left out by a filter is missing from the map, and operator[] then yields 0,
        // so the ratio line is skipped below.
        const double ours = reporter.rates[std::string("BM_") + op + "EndPoint"];
        const double theirs = reporter.rates[std::string("BM_") + op + "Libsrtp"];
        if (ours > 0 && theirs > 0)
            std::printf("%-9s end point %.0f/s, libsrtp %.0f/s, ratio %.3f\n", op, ours, theirs, ours / theirs);
    }
    benchmark::Shutdown();
    CKivSrtpLibrary::Stop();
    return 0;
}
