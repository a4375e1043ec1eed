// Packets per second through the SIP-side audio path of an RTP line on one
// core: the browser's packet is handed to the line (PostAudioDataRTP), sent
// to a reflecting peer on 127.0.0.1, received back by the line's socket
// (source check, RTP classification) and raised as OnAudioDataRTP. Next to
// it, in the same run, the same round trip as a bare sendto/recvfrom loop,
// so the line's own cost is the difference between the two rates.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sip/rtp/KivLibRTP.h"

namespace {

int BoundLoopbackSocket(int& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Sends back every datagram queued on fd to 'to'.
void Reflect(int fd, const sockaddr_in& to, uint8_t* buf, size_t size) {
    const ssize_t n = recv(fd, buf, size, 0);
    if (n > 0) sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::vector<uint8_t> VoicePacket() {
    static const uint8_t kHeader[12] = {0x80, 0x00, 0, 1, 0, 0, 0, 160, 0, 0, 0xAB, 0xCD};
    std::vector<uint8_t> p(12 + 160, 0x55);
    std::copy(kHeader, kHeader + 12, p.begin());
    return p;
}

class CountingLib : public KivPhoneSDK::CKivLibRTP {
public:
    void OnAudioDataRTP(int, const uint8_t* p, int n) override {
        ++raised;
        benchmark::DoNotOptimize(p[n - 1]);
    }
    uint64_t raised = 0;
};

void BM_LineAudioRoundTrip(benchmark::State& state) {
    CountingLib lib;
    lib.Initialize();
    if (!lib.OpenLine(0, "127.0.0.1", "127.0.0.1", -1, -1)) {
        state.SkipWithError("cannot open a line");
        return;
    }
    int audioPort = 0, videoPort = 0;
    lib.GetLocalPorts(0, audioPort, videoPort);
    int peerPort = 0;
    const int peer = BoundLoopbackSocket(peerPort);
    const int types[] = {0};
    lib.SetAudioPayloadTypes(0, types, 1);
    lib.SetRemoteAudio(0, "127.0.0.1", peerPort, true, true);
    KivPhoneSDK::CLine* line = lib.FindLine(0);
    const sockaddr_in toLine = Loopback(audioPort);
    const std::vector<uint8_t> packet = VoicePacket();
    uint8_t buf[2048];
    for (auto _ : state) {
        lib.PostAudioDataRTP(0, packet.data(), static_cast<int>(packet.size()));
        Reflect(peer, toLine, buf, sizeof buf);
        const uint64_t before = lib.raised;
        while (lib.raised == before) line->OnReceive();
    }
    state.SetItemsProcessed(static_cast<int64_t>(lib.raised));
    close(peer);
}

void BM_BareUdpRoundTrip(benchmark::State& state) {
    int aPort = 0, bPort = 0;
    const int a = BoundLoopbackSocket(aPort);
    const int b = BoundLoopbackSocket(bPort);
    const sockaddr_in toA = Loopback(aPort);
    const sockaddr_in toB = Loopback(bPort);
    const std::vector<uint8_t> packet = VoicePacket();
    uint8_t buf[2048];
    uint8_t in[8000];
    int64_t done = 0;
    for (auto _ : state) {
        sendto(a, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&toB), sizeof toB);
        Reflect(b, toA, buf, sizeof buf);
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        while (recvfrom(a, in, sizeof in, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen) <= 0) {
        }
        ++done;
    }
    state.SetItemsProcessed(done);
    close(a);
    close(b);
}

} // namespace

BENCHMARK(BM_BareUdpRoundTrip);
BENCHMARK(BM_LineAudioRoundTrip);

BENCHMARK_MAIN();
