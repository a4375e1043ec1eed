// aiortc as the browser of a call through the bridge and a real user agent,
// applying every offer and answer on its one RTCPeerConnection, with a UDP
// peer as the SIP side sending a 440 Hz PCMU tone at 20 ms: aiortc keeps
// decoding the tone second after second (frames and signal energy measured
// in aiortc), through a SIP-side hold and resume (aiortc re-offers on the
// same connection) and a switch of the SIP side's source to a new SSRC with
// lower sequence numbers; aiortc's own audio keeps reaching the SIP side.
#include "SessionFixture.h"

#include "sip/dtmf/G711.h"
#include "support/python_peer.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace SessionTest;

namespace {

class SessionAiortc : public SessionFixture {
protected:
    void SetUp() override {
        if (std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-aiortc is not installed (scripts/install-deps.sh)";
        SessionFixture::SetUp();
    }

    static std::string Bars(std::string sdp) {
        for (size_t at = sdp.find("\r\n"); at != std::string::npos; at = sdp.find("\r\n", at)) sdp.replace(at, 2, "|");
        return sdp;
    }
    static std::string Unbar(std::string sdp) {
        for (size_t at = sdp.find('|'); at != std::string::npos; at = sdp.find('|', at + 2)) sdp.replace(at, 1, "\r\n");
        return sdp;
    }
    // The peer's next line of the kind ("offer <SDP>" gives the SDP).
    std::string Read(KivTest::PythonPeer& peer, const std::string& kind, int ms = 20000) {
        std::string line;
        EXPECT_TRUE(peer.ReadLine(line, ms)) << "no " << kind;
        EXPECT_EQ(line.rfind(kind, 0), 0u) << line;
        return line.size() > kind.size() ? Unbar(line.substr(kind.size() + 1)) : "";
    }

    // Sends the tone from the SIP side for ms milliseconds at 20 ms steps,
    // counting what the user agent sends the SIP side meanwhile.
    void PlayTone(int ms, int uaAudioPort) {
        const auto start = std::chrono::steady_clock::now();
        for (int step = 0; step * 20 < ms; ++step) {
            Bytes packet(12 + 160);
            packet[0] = 0x80;
            packet[1] = 0;
            packet[2] = static_cast<unsigned char>(seq_ >> 8);
            packet[3] = static_cast<unsigned char>(seq_);
            const uint32_t ts = timestamp_;
            packet[4] = ts >> 24, packet[5] = ts >> 16, packet[6] = ts >> 8, packet[7] = ts;
            packet[8] = ssrc_ >> 24, packet[9] = ssrc_ >> 16, packet[10] = ssrc_ >> 8, packet[11] = ssrc_;
            for (int i = 0; i < 160; ++i)
                packet[12 + i] = KivPhoneSDK::EncodeMuLaw(
                    static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (sample_++) / 8000.0)));
            media.Send(std::string(packet.begin(), packet.end()), uaAudioPort);
            ++seq_;
            timestamp_ += 160;
            while (!media.Recv(0).empty()) ++fromBrowser_;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (step + 1)));
        }
    }
    // What aiortc decoded since the last look: frames and mean energy.
    std::pair<int, int> Stats(KivTest::PythonPeer& peer) {
        peer.WriteLine("stats");
        std::istringstream in(Read(peer, "stats"));
        int frames = 0, energy = 0;
        in >> frames >> energy;
        return {frames, energy};
    }
    // Audio reached aiortc through the last second of tone, and aiortc's
    // audio the SIP side.
    void ExpectAudioFlowing(KivTest::PythonPeer& peer, int uaAudioPort, const char* step) {
        SCOPED_TRACE(step);
        PlayTone(1000, uaAudioPort);
        (void)Stats(peer);  // what arrived while the step began
        fromBrowser_ = 0;
        for (int second = 0; second < 2; ++second) {
            PlayTone(1000, uaAudioPort);
            const auto [frames, energy] = Stats(peer);
            // 50 frames a second are sent; a loaded machine may lose a few.
            EXPECT_GE(frames, 25) << "second " << second;
            EXPECT_GE(energy, 1000) << "second " << second;
        }
        EXPECT_GE(fromBrowser_, 25) << "RTP from aiortc at the SIP side";
    }

    uint16_t seq_ = 30000;
    uint32_t timestamp_ = 123456;
    uint32_t ssrc_ = 0x0A0B0C0D;
    uint32_t sample_ = 0;
    int fromBrowser_ = 0;
};

TEST_F(SessionAiortc, AudioKeepsFlowingThroughHoldResumeAndASourceSwitch) {
    StartUserAgent();
    KivTest::PythonPeer peer(std::string(KIV_SOURCE_DIR) + "/tests/webrtc/session/aiortc_phone.py");
    ASSERT_TRUE(peer.Started());
    peer.WriteLine("offer");
    const std::string offer = Read(peer, "offer");
    ASSERT_FALSE(offer.empty());
    const std::string invite = DialAndConnect(0, offer);
    const int uaAudio = MediaPort(Body(invite), "audio");
    std::string answer;
    for (const std::string& e : Events())
        if (e.rfind("OnDialCallConnected(", 0) == 0) answer = SdpOf(e);
    ASSERT_FALSE(answer.empty());
    peer.WriteLine("answer " + Bars(answer));
    // "applied" and "connected", in either order.
    std::string line;
    bool applied = false, connected = false;
    while (!(applied && connected) && peer.ReadLine(line, 30000)) {
        applied = applied || line == "applied";
        connected = connected || line == "connected";
        ASSERT_TRUE(line == "applied" || line == "connected") << line;
    }
    ASSERT_TRUE(applied && connected);
    ExpectAudioFlowing(peer, uaAudio, "first offer and answer");

    // The SIP side holds, then resumes: each time aiortc is asked for a new
    // offer, makes it on its one connection and applies the answer.
    int cseq = 2;
    for (const char* direction : {"sendonly", "sendrecv"}) {
        SCOPED_TRACE(direction);
        std::string sdp = PeerSdp(media.Port(), "0 101");
        sdp.replace(sdp.find("o=- 1 1 "), 8, "o=- 1 " + std::to_string(cseq) + " ");
        sdp.replace(sdp.find("a=sendrecv"), 10, std::string("a=") + direction);
        const std::string text = "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                 std::to_string(server.Port()) + ";branch=z9hG4bK-hold" + std::to_string(cseq) +
                                 "\r\nMax-Forwards: 70\r\nFrom: " + Header(invite, "To") + ";tag=fartag0\r\nTo: " +
                                 Header(invite, "From") + "\r\nCall-ID: " + Header(invite, "Call-ID") +
                                 "\r\nCSeq: " + std::to_string(cseq) +
                                 " INVITE\r\nContact: <sip:bob@127.0.0.1:" + std::to_string(server.Port()) +
                                 ">\r\nContent-Type: application/sdp\r\nContent-Length: " +
                                 std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        SendSip(text);
        const std::string reOk = server.RecvStarting("SIP/2.0 200");
        ASSERT_FALSE(reOk.empty());
        SendSip(AckFor(reOk, server.Port(), cseq++));
        // The hold ("sendonly" at the SIP side's real address) and the resume are told once each.
        ExpectEvents({"OnIncomingRefreshCallStarted(0," + std::string(direction) + ",,)",
                      std::string(direction) == "sendonly" ? "OnHoldCall(0)" : "OnUnHoldCall(0)"});
        peer.WriteLine("offer");
        const std::string reOffer = Read(peer, "offer");
        ASSERT_TRUE(OnThread([&] { return Bridge().AcceptRefreshOutboundCall(0, reOffer.c_str()); }));
        const std::string reAnswer = SdpOf(ExpectEvents({"OnIncomingRefreshCallEnded(0,{sdp})"})[0]);
        EXPECT_EQ(MediaPort(reAnswer, "audio"), MediaPort(answer, "audio"));
        peer.WriteLine("answer " + Bars(reAnswer));
        Read(peer, "applied");
        // On hold the SIP side only sends: the tone still reaches aiortc.
        if (std::string(direction) == "sendonly") {
            PlayTone(1000, uaAudio);
            (void)Stats(peer);
            PlayTone(1000, uaAudio);
            const auto [frames, energy] = Stats(peer);
            EXPECT_GE(frames, 25);
            EXPECT_GE(energy, 1000);
        } else {
            ExpectAudioFlowing(peer, uaAudio, "resumed");
        }
    }

    // Music on hold from another source: a new SSRC, lower numbers.
    ssrc_ = 0x7E7E7E7E;
    seq_ = 10;
    timestamp_ = 5;
    ExpectAudioFlowing(peer, uaAudio, "new SIP-side source");
    OnThread([&] { EXPECT_EQ(Bridge().GetLineLeg(0)->GetMainWebRTC().GetDtlsRestartCount(), 0); });
}

} // namespace
