// The browsers of the relay benchmark, made of the project's own STUN, DTLS
// and SRTP engines. Each call has a UDP socket; against the gateway it also
// has a secure WebSocket session that initialises the user agent and dials
// (the browser's offer), then ICE checks and the DTLS handshake in the
// server role (the gateway answers "active"). Against the bare loop the keys
// are given. Keyed calls send 172-byte PCMU packets at 50 per second, the
// media phase in the first payload byte, and count the SRTP packets that
// come back.
//
// Calls are spread over worker threads, each with its own epoll, its own
// DTLS contexts and its share of the calls. A call's set-up is a sequence of
// steps driven by readiness (nothing waits), so a worker sets up many calls
// at once while it serves the keyed ones; a pacer shared by the workers
// bounds how many set-ups are in flight and how fast they start.
#pragma once

#include "bench/host/BenchClock.h"
#include "bench/host/FailureTally.h"
#include "bench/host/GatewayJson.h"
#include "bench/host/RelaySipPeer.h"
#include "bench/host/SetupPacer.h"
#include "bench/host/WssConnection.h"

#include "webrtc/dtls/KivContextDTLS.h"
#include "webrtc/dtls/KivLibDTLS.h"
#include "webrtc/srtp/KivLibSRTP.h"
#include "webrtc/stun/KivStunMessage.h"

#include <openssl/rand.h>
#include <sys/epoll.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace RelayBench {

using namespace KivWebRTC;
using HostBench::NowNs;

constexpr int64_t kPacketIntervalNs = 20'000'000;  // 50 packets per second
constexpr int kPayloadBytes = 160;                 // 20 ms of PCMU
constexpr int64_t kSetupLimitNs = 60'000'000'000;  // one call's set-up, at most

// Totals of all browsers, read by the benchmark's main thread.
struct BrowserTotals {
    std::atomic<uint64_t> sent{0};      // SRTP packets sent to the relay
    std::atomic<uint64_t> received{0};  // SRTP packets back that unprotected
    std::atomic<uint64_t> sentIn[kMediaPhases] = {};      // the same by the phase they carry
    std::atomic<uint64_t> receivedIn[kMediaPhases] = {};
    std::atomic<int> keyed{0};          // calls with keys
    std::atomic<int> failed{0};         // calls whose set-up failed

    HostBench::FailureTally failures;  // why calls failed

    void Fail(const std::string& why) {
        failed.fetch_add(1);
        failures.Add(why);
    }
};

// What the gateway's answer says of its media end point.
struct GatewayMedia {
    sockaddr_in address{};
    std::string ufrag, password, fingerprint;
};

// The value of the first "a=<name>:" line of the SDP, "" when none.
inline std::string SdpAttribute(const std::string& sdp, const std::string& name) {
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("a=" + name + ":", 0) == 0) return line.substr(name.size() + 3);
    }
    return "";
}

// The host candidate of the gateway's answer, its ICE texts and fingerprint.
inline bool ReadGatewayAnswer(const std::string& sdp, GatewayMedia& out) {
    std::istringstream candidate(SdpAttribute(sdp, "candidate"));
    std::string foundation, component, transport, priority, ip, typ, host;
    int port = 0;
    candidate >> foundation >> component >> transport >> priority >> ip >> port >> typ >> host;
    const std::string fingerprint = SdpAttribute(sdp, "fingerprint");
    out.ufrag = SdpAttribute(sdp, "ice-ufrag");
    out.password = SdpAttribute(sdp, "ice-pwd");
    if (port <= 0 || port > 65535 || fingerprint.rfind("sha-256 ", 0) != 0 || out.ufrag.empty() ||
        out.password.empty())
        return false;
    out.fingerprint = fingerprint.substr(8);
    out.address = Loopback(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, ip.c_str(), &out.address.sin_addr) == 1;
}

// One browser call.
class BrowserCall : public CKivLibDTLS, public CKivLibSRTP {
public:
    static constexpr int kRole = KIV_DTLS_ROLE_SERVER;  // the browser offered; the gateway is the client

    BrowserCall(int index, BrowserTotals& totals) : index_(index), totals_(totals) {
        fd_ = OpenUdp(localPort_);
        ufrag_ = "b" + std::to_string(index);
        password_ = "benchBrowserPassword" + std::to_string(100000 + index);
        RAND_bytes(reinterpret_cast<unsigned char*>(&ssrc_), sizeof ssrc_);
    }
    ~BrowserCall() override {
        if (fd_ >= 0) ::close(fd_);
    }

    int Index() const { return index_; }
    int Fd() const { return fd_; }
    int WssFd() const { return wssFd_; }
    bool Keyed() const { return keyed_; }

    // Against the gateway: starts the WebSocket session; Initialize,
    // DialCall, the answer's media and the first ICE check follow as the
    // connection is ready (OnWss). False when it failed at once.
    bool BeginGateway(uint16_t wssPort, uint16_t sipPort, int64_t now) {
        sipPort_ = sipPort;
        setupDeadlineNs_ = now + kSetupLimitNs;
        step_ = Step::Connect;
        if (!wss_.Start(wssPort)) return Failed("WebSocket connect: " + wss_.Error());
        wssFd_ = wss_.Fd();
        return true;
    }

    // Against the bare loop: keys given, no ICE or DTLS.
    void ConnectBare(const sockaddr_in& relay, const unsigned char* material) {
        gateway_.address = relay;
        step_ = Step::Ice;
        SetKeyMaterialSRTP(material, 60);
        OnKeyed();
    }

    // Fails the call if its set-up has not ended.
    void GiveUp() {
        if (!SetupEnded()) Failed(std::string("given up at ") + StepName());
    }

    // The call's set-up has ended, keyed or failed.
    bool SetupEnded() const { return keyed_ || failed_; }
    bool FailedSetup() const { return failed_; }

    // Due work: the set-up's time limit, checks until keyed, DTLS
    // retransmission, consent checks and media (none in phase 0).
    void Tick(int64_t now, int phase) {
        if (failed_) return;
        if (!keyed_ && setupDeadlineNs_ != 0 && now > setupDeadlineNs_) {
            Failed(std::string("set-up not done in 60 s, at ") + StepName() +
                   (wss_.Error().empty() ? "" : " (" + wss_.Error() + ")"));
            return;
        }
        if (step_ != Step::Ice && step_ != Step::Keyed) return;
        if (!keyed_) {
            if (GetTimeoutDTLS() == 0) HandleTimeoutDTLS();
            if (now >= nextCheckNs_ && !gateway_.ufrag.empty()) {
                SendCheck();
                nextCheckNs_ = now + 200'000'000;
            }
            return;
        }
        if (!gateway_.ufrag.empty() && now >= nextCheckNs_) {
            SendCheck();  // consent, as browsers keep it fresh
            nextCheckNs_ = now + 2'000'000'000;
        }
        if (phase <= 0 || phase >= kMediaPhases) return;
        if (nextSendNs_ == 0) nextSendNs_ = now + (index_ % 20) * 1'000'000;
        if (now - nextSendNs_ > 10 * kPacketIntervalNs) nextSendNs_ = now;  // a stalled worker does not burst
        while (now >= nextSendNs_) {
            SendMedia(phase);
            nextSendNs_ += kPacketIntervalNs;
        }
    }

    // Reads the socket: STUN answered, DTLS to the handshake, SRTP unprotected.
    void Receive() {
        unsigned char buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return;
            const size_t size = static_cast<size_t>(n);
            // First byte (RFC 7983): 0-3 STUN, 20-63 DTLS, 128-191 RTP.
            if (size >= 20 && buf[0] <= 3) {
                CStunMessage m;
                if (m.Parse(buf, size, CStunLimits{}) && m.type == kStunBindingRequest) AnswerCheck(m, from);
            } else if (size >= 12 && (buf[0] & 0xC0) == 0x80) {
                if (keyed_ && ((buf[1] & 0x7F) < 64 || (buf[1] & 0x7F) > 95))
                    UnprotectRTP(buf, static_cast<int>(n), kRole);
            } else if (IsDatagramDTLS(buf, size) && !keyed_) {
                DoHandshakeStep(kRole, buf, size, from);
            }
        }
    }

    // The WebSocket is ready: the connection advances, and the events that
    // came advance the set-up; once keyed, events are read and let go.
    void OnWss(int64_t now) {
        wss_.Pump();
        for (std::string text; wss_.PopText(text);) {
            HostBench::GatewayEvent e;
            if (!e.Parse(text) || failed_) continue;
            if (!keyed_ && (e.IsError() || e.name == "OnDialCallFailed")) {
                Failed(StepName() + std::string(": ") + text);
                return;
            }
            if (step_ == Step::Initialize && e.name == "OnInitialized") {
                Dial();
            } else if (step_ == Step::Dial && e.name == "OnDialCallConnected") {
                if (!ReadGatewayAnswer(e.Sdp(), gateway_) || !SetPeerFingerprintDTLS("sha-256", gateway_.fingerprint)) {
                    Failed("the answer's media: " + text);
                    return;
                }
                if (!SetupConnectionDTLS(kRole, fd_, gateway_.address)) {
                    Failed("DTLS connection");
                    return;
                }
                step_ = Step::Ice;
                SendCheck();
                nextCheckNs_ = now + 200'000'000;
            }
        }
        if (step_ == Step::Connect && wss_.IsOpen()) Initialize();
        if (wss_.Ended()) {
            if (!keyed_) Failed(StepName() + std::string(": ") + wss_.Error());
            wssFd_ = -1;  // closed
        }
    }

    void OnKeyMaterial(const unsigned char* bytes, int length) override {
        if (SetKeyMaterialSRTP(bytes, length)) OnKeyed();
    }
    void OnHandshakeFailed() override { Failed("DTLS handshake failed"); }
    void OnDecryptedRTP(unsigned char* p, int n) override {
        totals_.received.fetch_add(1, std::memory_order_relaxed);
        totals_.receivedIn[MediaPhase(p, n)].fetch_add(1, std::memory_order_relaxed);
    }
    void SendProtectedRTP(const unsigned char* p, int n) override {
        if (::sendto(fd_, p, static_cast<size_t>(n), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&gateway_.address), sizeof gateway_.address) == n) {
            totals_.sent.fetch_add(1, std::memory_order_relaxed);
            totals_.sentIn[sendingPhase_].fetch_add(1, std::memory_order_relaxed);
        }
    }

private:
    enum class Step { Idle, Connect, Initialize, Dial, Ice, Keyed };

    const char* StepName() const {
        switch (step_) {
        case Step::Connect: return "WebSocket connect";
        case Step::Initialize: return "Initialize";
        case Step::Dial: return "DialCall";
        case Step::Ice: return "ICE and DTLS";
        case Step::Keyed: return "keyed";
        default: return "not started";
        }
    }

    void Initialize() {
        step_ = Step::Initialize;
        wss_.SendText(HostBench::JsonCall("Initialize")
                          .Text("Bench")
                          .Text(ufrag_)
                          .Text(ufrag_)
                          .Text("secret")
                          .Text("bench.test")
                          .Text("127.0.0.1")
                          .Int(sipPort_)
                          .Done());
    }

    void Dial() {
        std::string hash, fingerprint;
        if (!GetLocalFingerprintDTLS(kRole, hash, fingerprint)) {
            Failed("no DTLS context");
            return;
        }
        const std::string offer =
            "v=0\r\no=- " + std::to_string(4611731400430051336ull + index_) +
            " 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\n"
            "a=ice-ufrag:" + ufrag_ + "\r\na=ice-pwd:" + password_ + "\r\na=fingerprint:sha-256 " + fingerprint +
            "\r\na=setup:actpass\r\na=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\na=rtpmap:0 PCMU/8000\r\n";
        step_ = Step::Dial;
        wss_.SendText(HostBench::JsonCall("DialCall").Int(0).Text(offer).Text("").Text(ufrag_).Text("200").Done());
    }

    bool Failed(const std::string& why) {
        if (failed_) return false;
        failed_ = true;
        totals_.Fail(why);
        wss_.Close();  // the gateway ends the session
        wssFd_ = -1;
        return false;
    }

    void SendTo(const std::vector<uint8_t>& d, const sockaddr_in& to) {
        (void)::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    void SendCheck() {
        CStunMessage m;
        m.type = kStunBindingRequest;
        RAND_bytes(m.transactionId.data(), static_cast<int>(m.transactionId.size()));
        m.hasUsername = true;
        m.usernameFirst = gateway_.ufrag;
        m.usernameSecond = ufrag_;
        m.useCandidate = true;
        std::vector<uint8_t> out;
        if (m.Serialize(gateway_.password, true, out)) SendTo(out, gateway_.address);
    }
    void AnswerCheck(const CStunMessage& request, const sockaddr_in& from) {
        CStunMessage r;
        r.type = kStunBindingSuccess;
        r.transactionId = request.transactionId;
        r.hasXorMappedAddress = true;
        r.xorMappedFamily = kStunFamilyIPv4;
        r.xorMappedAddress = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        std::vector<uint8_t> out;
        if (r.Serialize(password_, true, out)) SendTo(out, from);
    }
    void OnKeyed() {
        if (keyed_ || failed_) return;
        keyed_ = true;
        step_ = Step::Keyed;
        totals_.keyed.fetch_add(1);
    }
    void SendMedia(int phase) {
        unsigned char p[12 + kPayloadBytes];
        p[0] = 0x80;
        p[1] = 0;  // PCMU
        p[2] = static_cast<unsigned char>(seq_ >> 8);
        p[3] = static_cast<unsigned char>(seq_);
        const uint32_t ts = static_cast<uint32_t>(seq_) * kPayloadBytes;
        p[4] = ts >> 24, p[5] = ts >> 16, p[6] = ts >> 8, p[7] = ts;
        p[8] = ssrc_ >> 24, p[9] = ssrc_ >> 16, p[10] = ssrc_ >> 8, p[11] = ssrc_;
        std::memset(p + 12, 0xFF, kPayloadBytes);  // PCMU silence
        p[12] = static_cast<unsigned char>(phase);
        ++seq_;
        sendingPhase_ = phase;
        ProtectRTP(p, sizeof p, kRole);
    }

    const int index_;
    BrowserTotals& totals_;
    int fd_ = -1;
    uint16_t localPort_ = 0;
    std::string ufrag_, password_;
    GatewayMedia gateway_;
    HostBench::WssConnection wss_;
    int wssFd_ = -1;
    uint16_t sipPort_ = 0;
    Step step_ = Step::Idle;
    int64_t setupDeadlineNs_ = 0;
    bool keyed_ = false;
    uint16_t seq_ = 0;
    int sendingPhase_ = 0;
    uint32_t ssrc_ = 0;
    int64_t nextSendNs_ = 0;
    int64_t nextCheckNs_ = 0;
    bool failed_ = false;
};

// A thread that sets up its share of the calls, as many at once as the
// pacer allows, and serves all of them. Calls are made and used on this
// thread only.
class BrowserWorker {
public:
    // begin: starts one call's set-up (on this thread); false when it failed at once.
    BrowserWorker(std::vector<int> indexes, BrowserTotals& totals, HostBench::SetupPacer& pacer,
                  std::function<bool(BrowserCall&, int64_t)> begin, const std::atomic<int>& phase)
        : indexes_(std::move(indexes)), totals_(totals), pacer_(pacer), begin_(std::move(begin)), phase_(phase) {}
    ~BrowserWorker() { Stop(); }

    void Start() { thread_ = std::thread([this] { Run(); }); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    struct Slot {
        std::unique_ptr<BrowserCall> call;
        bool pacing = false;  // holds a slot of the pacer
        int wssFd = -1;       // as registered with the epoll
    };

    // Starts set-ups while the pacer gives slots.
    void StartCalls(int ep, std::vector<Slot>& calls, size_t& next, int64_t now) {
        while (next < indexes_.size() && pacer_.TryBegin(now)) {
            Slot s;
            s.call = std::make_unique<BrowserCall>(indexes_[next++], totals_);
            s.pacing = true;
            const uint64_t at = calls.size();
            if (s.call->Fd() < 0) {
                totals_.Fail("no UDP socket");
                pacer_.End();
                continue;
            }
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = at << 1;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, s.call->Fd(), &e);
            const bool begun = begin_(*s.call, now);
            if (begun && s.call->WssFd() >= 0) {
                s.wssFd = s.call->WssFd();
                e.events = EPOLLIN | EPOLLOUT | EPOLLET;
                e.data.u64 = (at << 1) | 1;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, s.wssFd, &e);
            }
            calls.push_back(std::move(s));
            Settle(ep, calls.back());
        }
    }

    // Gives back the pacer's slot of a call whose set-up ended, and forgets a
    // WebSocket that closed.
    void Settle(int ep, Slot& s) {
        if (s.pacing && s.call->SetupEnded()) {
            s.pacing = false;
            pacer_.End();
        }
        if (s.wssFd >= 0 && s.call->WssFd() < 0) {
            ::epoll_ctl(ep, EPOLL_CTL_DEL, s.wssFd, nullptr);  // may be closed already
            s.wssFd = -1;
        }
    }

    void Run() {
        CreateServerContextDTLS();
        CreateClientContextDTLS();
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<Slot> calls;
        calls.reserve(indexes_.size());
        size_t next = 0;
        bool givenUp = false;
        while (!stop_) {
            int64_t now = NowNs();
            if (!givenUp && pacer_.Abandoned()) {
                givenUp = true;
                for (auto& s : calls) {
                    s.call->GiveUp();
                    Settle(ep, s);
                }
            }
            StartCalls(ep, calls, next, now);
            const int phase = phase_.load(std::memory_order_relaxed);
            for (auto& s : calls) {
                s.call->Tick(now, phase);
                if (s.pacing) Settle(ep, s);
            }
            epoll_event ready[256];
            const int n = ::epoll_wait(ep, ready, 256, 1);
            now = NowNs();
            for (int i = 0; i < n; ++i) {
                Slot& s = calls[ready[i].data.u64 >> 1];
                if (ready[i].data.u64 & 1) {
                    s.call->OnWss(now);
                } else {
                    s.call->Receive();
                }
                Settle(ep, s);
            }
        }
        for (auto& s : calls)
            if (s.pacing) pacer_.End();
        calls.clear();  // closes the WebSocket sessions: the gateway ends them
        ::close(ep);
        FreeContextsDTLS();
    }

    std::vector<int> indexes_;
    BrowserTotals& totals_;
    HostBench::SetupPacer& pacer_;
    std::function<bool(BrowserCall&, int64_t)> begin_;
    const std::atomic<int>& phase_;  // of the media: 0 none
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace RelayBench
