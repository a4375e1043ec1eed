// The relay of SIP-side media to the browser: the SSRC fields written into
// RTP and into each RTCP sub-packet (bounded by the datagram, truncated and
// zero-length sub-packets left alone), marker counting before the keys
// exist, and the relay through a leg whose DTLS and SRTP run against a
// browser made of the project's engines.
#include "SessionFixture.h"

#include "webrtc/session/KivRelaySSRC.h"

using namespace SessionTest;

namespace {

constexpr uint32_t kLocal = 0x0A0B0C0D, kRemote = 0xE1E2E3E4;

void Put32(Bytes& b, size_t at, uint32_t v) { b[at] = v >> 24, b[at + 1] = v >> 16, b[at + 2] = v >> 8, b[at + 3] = v; }
// An RTCP sub-packet of the type with the length field given and
// 4 x (length + 1) bytes, filled after the header with 0x5A.
Bytes Sub(uint8_t type, uint16_t length, uint8_t first = 0x81) {
    Bytes b(4 * (size_t{length} + 1), 0x5A);
    b[0] = first, b[1] = type, b[2] = length >> 8, b[3] = length & 0xFF;
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The first n bytes.
Bytes Cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }
// The bytes with the SSRC written at each offset.
Bytes With(Bytes b, std::initializer_list<std::pair<size_t, uint32_t>> writes) {
    for (const auto& [at, v] : writes) Put32(b, at, v);
    return b;
}

TEST(SessionRelaySsrc, RtcpSubPacketsGetTheLegsSsrcsWithinTheDatagramOnly) {
    const Bytes rr = Sub(201, 1), pli = Sub(206, 2), sr = Sub(200, 6);
    const struct {
        const char* name;
        Bytes in, out;
        int changed;
    } cases[] = {
        {"receiver report and picture-loss indication", Cat({rr, pli}),
         With(Cat({rr, pli}), {{4, kLocal}, {12, kLocal}, {16, kRemote}}), 2},
        {"sender report", sr, With(sr, {{4, kLocal}}), 1},
        {"payload feedback longer than a PLI", Sub(206, 3), With(Sub(206, 3), {{4, kLocal}}), 1},
        {"zero length field left alone, the next one changed", Cat({Sub(201, 0), rr}),
         With(Cat({Sub(201, 0), rr}), {{8, kLocal}}), 1},
        {"other types left alone", Cat({Sub(202, 2), Sub(205, 2), Sub(204, 3)}),
         Cat({Sub(202, 2), Sub(205, 2), Sub(204, 3)}), 0},
        {"report longer than the datagram", Cut(rr, 6), Cut(rr, 6), 0},
        {"compound with a truncated PLI", Cut(Cat({rr, pli}), 18), With(Cut(Cat({rr, pli}), 18), {{4, kLocal}}), 1},
        {"length field far past the end", Bytes{0x81, 201, 0xFF, 0xFF, 1, 2, 3, 4},
         Bytes{0x81, 201, 0xFF, 0xFF, 1, 2, 3, 4}, 0},
        {"three bytes", Bytes{0x81, 201, 0}, Bytes{0x81, 201, 0}, 0},
        {"empty", Bytes{}, Bytes{}, 0},
        {"trailing bytes after a whole report", Cat({rr, Bytes{0x81, 206}}),
         With(Cat({rr, Bytes{0x81, 206}}), {{4, kLocal}}), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the datagram's size on the heap: a read or write past it
        // is caught by the sanitizer.
        std::unique_ptr<uint8_t[]> datagram(new uint8_t[c.in.size() ? c.in.size() : 1]);
        std::copy(c.in.begin(), c.in.end(), datagram.get());
        EXPECT_EQ(RewriteVideoRtcpSSRCs(datagram.get(), c.in.size(), kLocal, kRemote), c.changed);
        EXPECT_EQ(Bytes(datagram.get(), datagram.get() + c.in.size()), c.out);
    }
}

TEST(SessionRelaySsrc, RtpGetsTheSsrcOnlyWithAWholeHeader) {
    for (size_t length : {0u, 1u, 11u, 12u, 13u, 172u}) {
        SCOPED_TRACE(length);
        Bytes p(length, 0x33);
        const bool whole = length >= 12;
        EXPECT_EQ(WriteRtpSSRC(p.data(), p.size(), kLocal), whole);
        EXPECT_EQ(p, whole ? With(Bytes(length, 0x33), {{8, kLocal}}) : Bytes(length, 0x33));
    }
}

class SessionRelay : public SessionFixture {
protected:
    // A dialled call on line 0 answered by the SIP side; the browser's offer
    // names its video SSRC.
    void ConnectCall(bool withMedia) {
        StartUserAgent();
        BrowserSdpFields offer;
        offer.videoSsrc = kRemote;
        offer.fingerprint = BrowserFingerprint(KIV_DTLS_ROLE_SERVER);
        DialAndConnect(0, BrowserSdp(offer));
        answer = SdpOf(ExpectEvents({"OnDialCallStarted(0,,alice,200)",
                                     "OnDialCallConnected(0,{sdp},127.0.0.1," + std::to_string(media.Port()) + ")",
                                     "OnDialCallRingToneEnded()"})[1]);
        if (!withMedia) return;
        MakeBrowser(KIV_DTLS_ROLE_CLIENT, answer);
        ConnectMedia(0);
    }
    CKivMainWebRTC& EndPoint() { return Bridge().GetLineLeg(0)->GetMainWebRTC(); }
    int PendingMarkers() {
        return OnThread([&] { return EndPoint().GetPendingMarkerCountRTP(); });
    }
    // The packet as the user agent raises it, from a buffer of exactly its size.
    enum Kind { kAudio, kVideo, kRtcp };
    void Relay(Kind kind, int line, const Bytes& packet) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[packet.size() ? packet.size() : 1]);
        std::copy(packet.begin(), packet.end(), copy.get());
        const int n = static_cast<int>(packet.size());
        OnThread([&] {
            if (kind == kAudio) UserAgent().OnAudioDataRTP(line, copy.get(), n);
            if (kind == kVideo) UserAgent().OnVideoDataRTP(line, copy.get(), n);
            if (kind == kRtcp) UserAgent().OnVideoDataRTCP(line, copy.get(), n);
        });
        // The event's packet is the user agent's: the relay leaves it as it was.
        EXPECT_EQ(Bytes(copy.get(), copy.get() + packet.size()), packet);
    }

    std::string answer;
};

TEST_F(SessionRelay, MarkersBeforeTheKeysAreCountedForAudioOnly) {
    ConnectCall(false);
    const struct {
        const char* name;
        Kind kind;
        int line;
        Bytes packet;
        int markers; // pending afterwards
    } cases[] = {
        {"audio with marker", kAudio, 0, KivTest::MakeRtp(0, 1, 9, 160, true), 1},
        {"audio without marker", kAudio, 0, KivTest::MakeRtp(0, 2, 9, 160), 1},
        {"bare 12-byte header with marker", kAudio, 0, KivTest::MakeRtp(0, 3, 9, 0, true), 2},
        {"11 bytes", kAudio, 0, Cut(KivTest::MakeRtp(0, 4, 9, 0, true), 11), 2},
        {"empty", kAudio, 0, Bytes{}, 2},
        {"longer than any SIP-side datagram", kAudio, 0, KivTest::MakeRtp(0, 5, 9, 9000, true), 2},
        {"video with marker", kVideo, 0, KivTest::MakeRtp(96, 6, 9, 100, true), 2},
        {"line not connected", kAudio, 1, KivTest::MakeRtp(0, 7, 9, 160, true), 2},
        {"line outside the bridge", kAudio, 7, KivTest::MakeRtp(0, 8, 9, 160, true), 2},
        {"line -1", kAudio, -1, KivTest::MakeRtp(0, 9, 9, 160, true), 2},
        {"RTCP", kRtcp, 0, EndpointTest::MakeRtcpWithPli(9, {9}), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Relay(c.kind, c.line, c.packet);
        EXPECT_EQ(PendingMarkers(), c.markers);
    }
}

TEST_F(SessionRelay, MediaReachesTheBrowserWithTheLegsSsrcsAndNothingAfterTheHangUp) {
    ConnectCall(true);
    const uint32_t audioSsrc = OnThread([&] { return EndPoint().GetLocalAudioSSRC(); });
    const uint32_t videoSsrc = OnThread([&] { return EndPoint().GetLocalVideoSSRC(); });
    ASSERT_EQ(OnThread([&] { return EndPoint().GetRemoteVideoSSRC(); }), kRemote);

    // A marker that came before the keys goes out on the first packet sent.
    ASSERT_EQ(PendingMarkers(), 0);
    OnThread([&] { EndPoint().AddPendingMarkerRTP(); });
    const Bytes audio = KivTest::MakeRtp(8, 100, 0x55555555, 160);
    const Bytes video = KivTest::MakeRtp(96, 200, 0x66666666, 700, true);
    Relay(kAudio, 0, audio);
    Relay(kVideo, 0, video);
    ASSERT_TRUE(PumpUntil(
        *browser, [&] { return browser->rtp.size() >= 2; }, 3000));
    const Bytes& gotAudio = browser->rtp[0];
    const Bytes& gotVideo = browser->rtp[1];
    Bytes expectedAudio = With(audio, {{8, audioSsrc}});
    expectedAudio[1] |= 0x80;
    EXPECT_EQ(gotAudio, expectedAudio);
    EXPECT_EQ(gotVideo, With(video, {{8, videoSsrc}}));
    EXPECT_EQ(PendingMarkers(), 0);

    // A compound RTCP report: both senders and the indication's media source.
    const Bytes rtcp = EndpointTest::MakeRtcpWithPli(0x77777777, {0x77777777});
    Relay(kRtcp, 0, rtcp);
    ASSERT_TRUE(PumpUntil(
        *browser, [&] { return !browser->rtcp.empty(); }, 3000));
    EXPECT_EQ(browser->rtcp[0], With(rtcp, {{4, videoSsrc}, {12, videoSsrc}, {16, kRemote}}));

    // Hung up: nothing more reaches the browser.
    OnThread([&] { UserAgent().OnHungupCall(0); });
    browser->rtp.clear();
    browser->rtcp.clear();
    Relay(kAudio, 0, audio);
    Relay(kRtcp, 0, rtcp);
    PumpFor(*browser, 300);
    EXPECT_TRUE(browser->rtp.empty());
    EXPECT_TRUE(browser->rtcp.empty());
}

// What the relay sends the browser after each re-offer of the browser on a
// dialled call, by the SIP side's direction (its latest re-INVITE) and the
// browser's own: media goes only where the gateway's answer sends and the
// browser's offer receives, audio and video alike (the browser holding
// with "sendonly" gets none of the SIP side's audio); RTCP goes on.
TEST_F(SessionRelay, MediaReachesTheBrowserOnlyWhereTheAgreedDirectionsAllow) {
    ConnectCall(true);
    CKivStringList audioPayloads, audioRtpmaps, videoPayloads, videoRtpmaps;
    audioPayloads.AddTail("0");
    audioRtpmaps.AddTail("PCMU/8000");
    videoPayloads.AddTail("96");
    videoRtpmaps.AddTail("VP8/90000");
    const struct {
        const char* sip;      // the SIP side's re-INVITE, audio and video
        const char* browser;  // the browser's re-offer, audio and video
        bool relayed;
    } cases[] = {
        {"sendrecv", "sendonly", false},  // the browser holds
        {"sendrecv", "sendrecv", true},   // and resumes
        {"sendrecv", "inactive", false},
        {"sendrecv", "recvonly", true},
        {"sendonly", "sendrecv", true},   // the SIP side holds, with music
        {"sendonly", "sendonly", false},
        {"recvonly", "sendrecv", false},
        {"inactive", "sendrecv", false},
        {"sendrecv", "sendrecv", true},
    };
    BrowserSdpFields offer;
    offer.videoSsrc = kRemote;
    offer.fingerprint = BrowserFingerprint(KIV_DTLS_ROLE_SERVER);
    int seq = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sip) + " / " + c.browser);
        OnThread([&] {
            UserAgent().OnIncomingRefreshCallStarted(0, c.sip, c.sip, audioPayloads, audioRtpmaps, videoPayloads,
                                                     videoRtpmaps);
        });
        ExpectEvents({"OnIncomingRefreshCallStarted(0," + std::string(c.sip) + "," + c.sip + ",)"});
        offer.audioDirection = offer.videoDirection = c.browser;
        EXPECT_TRUE(OnThread([&] { return Bridge().AcceptRefreshOutboundCall(0, BrowserSdp(offer).c_str()); }));
        ExpectEvents({"OnIncomingRefreshCallEnded(0,{sdp})"});
        browser->rtp.clear();
        browser->rtcp.clear();
        Relay(kAudio, 0, KivTest::MakeRtp(0, seq++, 0x55555555, 160));
        Relay(kVideo, 0, KivTest::MakeRtp(96, seq++, 0x66666666, 700, true));
        Relay(kRtcp, 0, EndpointTest::MakeRtcpWithPli(0x77777777, {0x77777777}));
        ASSERT_TRUE(PumpUntil(
            *browser, [&] { return !browser->rtcp.empty() && browser->rtp.size() >= (c.relayed ? 2u : 0u); }, 3000));
        PumpFor(*browser, 200);
        EXPECT_EQ(browser->rtp.size(), c.relayed ? 2u : 0u);
    }
}

} // namespace
