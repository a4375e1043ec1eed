// The end point against a real WebRTC implementation in the browser's place
// (aiortc, started by the test on 127.0.0.1): the browser writes the offer,
// so the gateway takes the DTLS client role; ICE checks both ways, the
// handshake with both fingerprints checked, and audio both ways through SRTP.
#include "EndpointFixture.h"
#include "support/python_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>

using namespace EndpointTest;

namespace {

// The offer arrives as one line with '|' in place of line breaks, so a value runs up to the next
// '|': "mid:" in "a=mid:0|a=sendrecv" gives "0". The first match wins and a missing attribute
// gives an empty string. The name goes into the pattern unescaped.
std::string Attribute(const std::string& sdp, const std::string& name) {
    std::smatch m;
    const std::regex re("a=" + name + "([^|]*)");
    return std::regex_search(sdp, m, re) ? m[1].str() : std::string();
}

class EndPointInterop : public EndPointFixture {};

TEST_F(EndPointInterop, AudioBothWaysWithAiortcAsTheBrowser) {
    if (std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-aiortc is not installed (scripts/install-deps.sh)";
    int port = -1;
    std::string gatewayHash, gatewayFp;
    thread.Run([&] {
        MakeEndPoint();
        ep->ResetSession(KIV_DTLS_ROLE_CLIENT);
        // If the socket cannot be opened the port stays -1, and the check after the block ends the
        // test before a peer is started.
        if (ep->OpenMediaSocket("127.0.0.1")) port = ep->GetBoundPort();
        GetLocalFingerprintDTLS(KIV_DTLS_ROLE_CLIENT, gatewayHash, gatewayFp);
    });
    ASSERT_GT(port, 0);

    KivTest::PythonPeer peer(std::string(KIV_SOURCE_DIR) + "/tests/webrtc/endpoint/browser_peer.py");
    ASSERT_TRUE(peer.Started());
    std::string offer;
    ASSERT_TRUE(peer.ReadLine("offer ", offer, 30000));
    const std::string ufrag = Attribute(offer, "ice-ufrag:"), pwd = Attribute(offer, "ice-pwd:");
    const std::string fp = Attribute(offer, "fingerprint:sha-256 "), mid = Attribute(offer, "mid:");
    ASSERT_FALSE(ufrag.empty());
    ASSERT_FALSE(pwd.empty());
    ASSERT_FALSE(fp.empty());
    ASSERT_FALSE(mid.empty());

    uint32_t ssrc = 0;
    bool fingerprintSet = false;
    thread.Run([&] {
        // The order is gateway ufrag, browser ufrag, gateway password, browser password.
        ep->StunTexts() = {kGatewayUfrag, ufrag, kGatewayPassword, pwd};
        fingerprintSet = ep->SetExpectedPeerFingerprint("sha-256", fp.c_str());
        // Payload type 0 has to be listed: RTP that is not on the list goes to owner.video, and
        // the wait for owner.audio below would time out.
        ep->SetAudioPayloadList({0});
        ssrc = ep->GetLocalAudioSSRC();
        // Started last, when the credentials and the fingerprint are in place; a check that
        // arrives earlier is dropped unanswered.
        ep->StartIceWatchdog();
    });
    ASSERT_TRUE(fingerprintSet);
    const std::string p = std::to_string(port);
    std::ostringstream answer;
    // The answer uses the same '|' form as the offer and repeats its mid. "setup:active" has to
    // agree with the client role given to ResetSession, and the ssrc with the one in the packets
    // sent below.
    answer << "v=0|o=- 1 1 IN IP4 127.0.0.1|s=-|t=0 0|a=group:BUNDLE " << mid << "|m=audio " << p
           << " UDP/TLS/RTP/SAVPF 0|c=IN IP4 127.0.0.1|a=mid:" << mid << "|a=rtcp-mux|a=ice-ufrag:" << kGatewayUfrag
           << "|a=ice-pwd:" << kGatewayPassword << "|a=fingerprint:" << gatewayHash << " " << gatewayFp
           << "|a=setup:active|a=sendrecv|a=rtpmap:0 PCMU/8000|a=ssrc:" << ssrc
           << " cname:gateway|a=candidate:1 1 udp 2130706431 127.0.0.1 " << p
           << " typ host|a=end-of-candidates|";
    peer.WriteLine(answer.str());

    // The condition is tried before the clock is read, so it runs at least once even with a time
    // of 0. A timeout returns false and leaves the failure to the caller.
    const auto until = [&](const std::function<bool()>& done, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    ASSERT_TRUE(until([&] { return OnThread([&] { return ep->IsDtlsFinished(); }); }, 30000))
        << "checked " << OnThread([&] { return ep->IsPeerChecked(); });

    // Twenty milliseconds of PCMU silence per packet, as the SIP side would relay it.
    std::string line;
    bool heard = false;
    // At most 400 packets 20 ms apart, about 8 seconds, ending early once the peer reports audio.
    for (uint16_t seq = 1; seq <= 400 && !heard; ++seq) {
        thread.Run([&] {
            Bytes rtp = KivTest::MakeRtp(0, seq, ssrc, 160, seq == 1);
            // The payload starts after the 12-byte RTP header, which must stay intact.
            std::fill(rtp.begin() + 12, rtp.end(), 0xFF);
            ep->SendRTP(rtp.data(), static_cast<int>(rtp.size()));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Asked only after every tenth packet and with a minimal wait, so that reading does not
        // upset the pace of sending.
        if (seq % 10 == 0) heard = peer.ReadLine("received-audio", line, 1);
    }
    // A report already read in the loop is not waited for again.
    EXPECT_TRUE(heard || peer.ReadLine("received-audio", line, 5000));

    ASSERT_TRUE(until([&] { return OnThread([&] { return owner.audio.size(); }) >= 5; }, 10000));
    // Copied on the session thread, because packets may still be arriving while the loop below
    // reads them.
    const auto audio = OnThread([&] { return owner.audio; });
    for (const Bytes& a : audio) {
        ASSERT_GE(a.size(), 12u);
        // The mask removes the marker bit and leaves the payload type.
        EXPECT_EQ(a[1] & 0x7F, 0);
    }
    EXPECT_TRUE(OnThread([&] { return owner.video.empty(); }));
    EXPECT_TRUE(peer.ReadLine("done", line, 10000));
}

} // namespace
