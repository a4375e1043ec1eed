// Calls end to end on real sockets: a UDP peer speaking SIP as the far end,
// a browser made of the project's engines on the other side, the bridge and
// a real user agent between them on a session thread. ICE and DTLS run for
// real; browser media reaches the SIP side as plain RTP, SIP-side RTP and
// video RTCP reach the browser as SRTP with the leg's SSRCs.
#include "SessionFixture.h"

using namespace SessionTest;

namespace {

uint32_t Ssrc(const Bytes& p, size_t at = 8) {
    return p.size() < at + 4 ? 0
                             : uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
}

Bytes Payload(const Bytes& rtp) { return rtp.size() > 12 ? Bytes(rtp.begin() + 12, rtp.end()) : Bytes{}; }

// The next datagram of a UDP peer, empty after the time-out.
Bytes ReceiveBytes(const UdpPeer& peer, int timeoutMs = 3000) {
    const std::string d = peer.Recv(timeoutMs);
    return Bytes(d.begin(), d.end());
}

void SendBytes(const UdpPeer& from, const Bytes& d, int port) { from.Send(std::string(d.begin(), d.end()), port); }

class SessionCall : public SessionFixture {
protected:
    CKivMainWebRTC& LineEndPoint(int line) { return Bridge().GetLineLeg(line)->GetMainWebRTC(); }

    // Audio both ways on a line whose media is connected: the browser's
    // packet leaves the user agent towards the SIP peer's media port as plain
    // RTP, the SIP peer's packet (marker set) reaches the browser protected,
    // with the leg's audio SSRC.
    void ExpectAudioBothWays(int line, int userAgentAudioPort, bool fromBrowserToo = true) {
        if (fromBrowserToo) {
            const Bytes fromBrowser = KivTest::MakeRtp(0, browserSeq_++, 0x11112222, 160);
            browser->SendRtp(fromBrowser);
            PumpFor(*browser, 100);
            const Bytes plain = ReceiveBytes(media);
            ASSERT_GE(plain.size(), 12u);
            EXPECT_EQ(plain[1] & 0x7F, 0);
            EXPECT_EQ(Payload(plain), Payload(fromBrowser));
        }
        ExpectSipAudioReachesTheBrowser(line, userAgentAudioPort, sipSsrc_, sipSeq_++);
    }
    // One SIP-side packet (marker set) of the source and sequence number
    // reaches the browser protected, with the leg's audio SSRC; answers the
    // sequence number the browser saw.
    uint16_t ExpectSipAudioReachesTheBrowser(int line, int userAgentAudioPort, uint32_t ssrc, uint16_t seq) {
        const Bytes fromSip = KivTest::MakeRtp(0, seq, ssrc, 160, true);
        SendBytes(media, fromSip, userAgentAudioPort);
        EXPECT_TRUE(PumpUntil(
            *browser, [&] { return !browser->rtp.empty(); }, 3000));
        if (browser->rtp.empty()) return 0;
        const Bytes got = browser->rtp.front();
        browser->rtp.clear();
        const uint32_t localAudio = OnThread([&] { return LineEndPoint(line).GetLocalAudioSSRC(); });
        EXPECT_EQ(Ssrc(got), localAudio);
        EXPECT_NE(got[1] & 0x80, 0) << "marker";
        EXPECT_EQ(Payload(got), Payload(fromSip));
        return static_cast<uint16_t>(got[2] << 8 | got[3]);
    }

    // An in-dialog INVITE from the SIP peer of the call its 200 "ok" set up
    // (an empty body: none); answers the user agent's 200.
    std::string ReInviteFromPeer(const std::string& ok, const std::string& callId, int cseq, const std::string& sdp) {
        std::string text = "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                           std::to_string(server.Port()) + ";branch=z9hG4bK-reinvite" + std::to_string(cseq) +
                           "\r\nMax-Forwards: 70\r\nFrom: " + Header(ok, "From") + "\r\nTo: " + Header(ok, "To") +
                           "\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) +
                           " INVITE\r\nContact: <sip:bob@127.0.0.1:" + std::to_string(server.Port()) + ">\r\n";
        if (!sdp.empty()) text += "Content-Type: application/sdp\r\n";
        text += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        SendSip(text);
        const std::string reOk = server.RecvStarting("SIP/2.0 200");
        EXPECT_EQ(Header(reOk, "CSeq"), std::to_string(cseq) + " INVITE");
        return reOk;
    }

    uint16_t browserSeq_ = 7;
    uint16_t sipSeq_ = 40;
    uint32_t sipSsrc_ = 0x55556666;
};

// The SIP peer's SDP with the o= version and audio direction given.
std::string PeerSdpVersion(int audioPort, int version, const std::string& direction) {
    std::string sdp = PeerSdp(audioPort, "8 0 101");
    sdp.replace(sdp.find("o=- 1 1 "), 8, "o=- 1 " + std::to_string(version) + " ");
    sdp.replace(sdp.find("a=sendrecv"), 10, "a=" + direction);
    return sdp;
}

TEST_F(SessionCall, TheBrowserDialsTheSipSideAnswersAndMediaFlowsBothWays) {
    StartUserAgent();
    UdpPeer videoMedia, videoRtcp; // unused sinks for what the user agent sends
    BrowserSdpFields offer;
    offer.fingerprint = BrowserFingerprint(KIV_DTLS_ROLE_SERVER);
    const std::string invite = DialAndConnect(0, BrowserSdp(offer), videoMedia.Port());
    // The user agent offers the SIP side the browser's G.711 codecs and VP8.
    EXPECT_EQ(Formats(Body(invite), "audio"), "0 8 101") << invite;
    EXPECT_EQ(Formats(Body(invite), "video"), "96") << invite;

    // The event carries the SIP side's media address and port as the user
    // agent reports them; the bridge passes them on.
    const std::string answer = SdpOf(ExpectEvents({"OnDialCallStarted(0,,alice,200)",
                                                   "OnDialCallConnected(0,{sdp},127.0.0.1," +
                                                       std::to_string(media.Port()) + ")",
                                                   "OnDialCallRingToneEnded()"})[1]);
    EXPECT_EQ(Attribute(answer, "setup", "audio"), "active");
    EXPECT_EQ(Formats(answer, "audio"), "0"); // the SIP side's list as the user agent reports it
    EXPECT_EQ(Formats(answer, "video"), "96");
    EXPECT_EQ(Direction(answer, "audio"), "sendrecv");
    EXPECT_TRUE(HasLine(answer, "c=IN IP4 127.0.0.1")) << answer;
    EXPECT_TRUE(OnThread([&] { return LineEndPoint(0).IsIceStarted(); }));
    EXPECT_EQ(OnThread([&] { return LineEndPoint(0).GetDtlsRole(); }), KIV_DTLS_ROLE_CLIENT);

    MakeBrowser(KIV_DTLS_ROLE_CLIENT, answer);
    ConnectMedia(0);
    ExpectAudioBothWays(0, MediaPort(Body(invite), "audio"));

    // A stream of SIP-side audio keeps reaching the browser, in order.
    {
        const int uaAudio = MediaPort(Body(invite), "audio");
        for (uint16_t seq = 100; seq < 400; ++seq) {
            SendBytes(media, KivTest::MakeRtp(0, seq, 0x55556666, 160), uaAudio);
            if (seq % 10 == 0) PumpFor(*browser, 20);
        }
        ASSERT_TRUE(PumpUntil(
            *browser, [&] { return browser->rtp.size() >= 300; }, 5000))
            << browser->rtp.size();
        browser->rtp.clear();
        sipSeq_ = 400;
    }

    // SIP-side video and its RTCP reach the browser with the leg's video SSRC;
    // the picture-loss indication names the browser's video SSRC of the offer.
    const int uaVideoPort = MediaPort(Body(invite), "video");
    SendBytes(videoMedia, KivTest::MakeRtp(96, 3, 0x77778888, 300), uaVideoPort);
    ASSERT_TRUE(PumpUntil(
        *browser, [&] { return !browser->rtp.empty(); }, 3000));
    const uint32_t localVideo = OnThread([&] { return LineEndPoint(0).GetLocalVideoSSRC(); });
    EXPECT_EQ(Ssrc(browser->rtp.front()), localVideo);
    SendBytes(videoRtcp, EndpointTest::MakeRtcpWithPli(0x77778888, {0x77778888}), uaVideoPort + 1);
    ASSERT_TRUE(PumpUntil(
        *browser, [&] { return !browser->rtcp.empty(); }, 3000));
    const Bytes rtcp = browser->rtcp.front();
    ASSERT_GE(rtcp.size(), 20u);
    EXPECT_EQ(Ssrc(rtcp, 4), localVideo);       // receiver report's sender
    EXPECT_EQ(Ssrc(rtcp, 12), localVideo);      // indication's sender
    EXPECT_EQ(Ssrc(rtcp, 16), offer.videoSsrc); // indication's media source

    // The browser holds and unholds (its HoldCall and UnHoldCall are the
    // user agent's re-INVITEs), then the SIP side re-INVITEs: the browser is
    // asked for a new offer, answered on the same leg, and audio flows.
    const int uaAudio = MediaPort(Body(invite), "audio");
    const std::string farTag = "fartag0";
    browser->rtp.clear();
    browser->rtcp.clear();
    for (const bool hold : {true, false}) {
        SCOPED_TRACE(hold ? "hold" : "unhold");
        ASSERT_TRUE(OnThread([&] { return hold ? UserAgent().HoldLine(0) : UserAgent().UnHoldLine(0); }));
        const std::string reInvite = server.RecvStarting("INVITE ");
        ASSERT_FALSE(reInvite.empty());
        EXPECT_EQ(Direction(Body(reInvite), "audio"), hold ? "sendonly" : "sendrecv");
        // The user agent's offer keeps the call's m-lines.
        EXPECT_EQ(MLine(Body(reInvite), "video").empty(), false) << reInvite;
        std::string peer = PeerSdp(media.Port(), "0 101", videoMedia.Port());
        peer.replace(peer.find("o=- 1 1 "), 8, hold ? "o=- 1 2 " : "o=- 1 3 ");
        if (hold) peer.replace(peer.find("a=sendrecv"), 10, "a=recvonly");
        SendSip(AnswerTo(reInvite, 200, "OK", farTag, server.Port(), peer));
        EXPECT_FALSE(server.RecvStarting("ACK ").empty());
        Events();
    }
    ExpectAudioBothWays(0, uaAudio);
    // The SIP side holds and resumes this call the browser dialled, then
    // stops its video: each time the browser re-offers on the same leg, and
    // after the resume audio flows both ways. The hold ("sendonly" at its
    // real address) and the resume are each told once.
    const struct {
        int version;
        const char* audio;
        const char* video;
        const char* holdEvent;
    } sipSteps[] = {{4, "sendonly", "sendonly", "OnHoldCall(0)"},
                    {5, "sendrecv", "sendrecv", "OnUnHoldCall(0)"},
                    {6, "sendrecv", "inactive", nullptr}};
    int cseq = 5;
    for (const auto& step : sipSteps) {
        SCOPED_TRACE(step.version);
        std::string sdp = PeerSdp(media.Port(), "0 101", videoMedia.Port());
        sdp.replace(sdp.find("o=- 1 1 "), 8, "o=- 1 " + std::to_string(step.version) + " ");
        sdp.replace(sdp.find("a=sendrecv"), 10, std::string("a=") + step.audio);
        sdp.replace(sdp.rfind("a=sendrecv"), 10, std::string("a=") + step.video);
        const std::string text = "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                 std::to_string(server.Port()) + ";branch=z9hG4bK-sipre" + std::to_string(step.version) + "\r\nMax-Forwards: 70\r\nFrom: " +
                                 Header(invite, "To") + ";tag=" + farTag + "\r\nTo: " + Header(invite, "From") +
                                 "\r\nCall-ID: " + Header(invite, "Call-ID") +
                                 "\r\nCSeq: " + std::to_string(cseq) + " INVITE\r\nContact: <sip:bob@127.0.0.1:" + std::to_string(server.Port()) +
                                 ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
                                 "\r\n\r\n" + sdp;
        SendSip(text);
        const std::string reOk = server.RecvStarting("SIP/2.0 200");
        ASSERT_FALSE(reOk.empty());
        EXPECT_EQ(MLine(Body(reOk), "video").empty(), false) << reOk;
        SendSip(AckFor(reOk, server.Port(), cseq++));
        std::vector<std::string> expected{"OnIncomingRefreshCallStarted(0," + std::string(step.audio) + "," +
                                          step.video + ",)"};
        if (step.holdEvent) expected.push_back(step.holdEvent);
        ExpectEvents(expected);
        EXPECT_TRUE(OnThread([&] { return Bridge().AcceptRefreshOutboundCall(0, BrowserSdp(offer).c_str()); }));
        const std::string reAnswer = SdpOf(ExpectEvents({"OnIncomingRefreshCallEnded(0,{sdp})"})[0]);
        EXPECT_EQ(MediaPort(reAnswer, "audio"), MediaPort(answer, "audio"));
        EXPECT_EQ(Attribute(reAnswer, "ice-ufrag"), Attribute(answer, "ice-ufrag"));
        // The SIP side's direction as the gateway relays it: it only sends
        // on hold, so the browser is answered "sendonly".
        EXPECT_EQ(Direction(reAnswer, "audio"), std::string(step.audio) == "sendonly" ? "sendonly" : "sendrecv");
        EXPECT_EQ(Direction(reAnswer, "video"), step.video);
        ExpectAudioBothWays(0, uaAudio, std::string(step.audio) != "sendonly");
    }

    // The browser hangs up: BYE to the SIP side, the leg kept with its media closed.
    OnThread([&] { Bridge().DisconnectCall(0); });
    EXPECT_FALSE(server.RecvStarting("BYE ").empty());
    EXPECT_FALSE(OnThread([&] { return Bridge().IsLineConnected(0); }));
    EXPECT_EQ(OnThread([&] { return LineEndPoint(0).GetSocket(); }), -1);
}

// A browser may answer the gateway's "actpass" with "passive": the gateway
// then connects as the DTLS client, presenting the certificate whose
// fingerprint its offer announced (the browser checks it against that), and
// keeps both through a re-offer that the browser answers "passive" again.
TEST_F(SessionCall, ABrowserAnsweringPassiveGetsTheGatewaysHandshake) {
    StartUserAgent();
    const std::string callId = "incoming-passive@127.0.0.1";
    const BrowserSdpFields answer = AudioAnswer("passive");
    const auto [offer, ok] = AcceptIncoming(0, callId, answer);
    ASSERT_FALSE(ok.empty());
    EXPECT_EQ(Attribute(offer, "setup", "audio"), "actpass");
    // The browser listens (DTLS server) and expects the offer's fingerprint.
    MakeBrowser(KIV_DTLS_ROLE_CLIENT, offer);
    EXPECT_EQ(OnThread([&] { return LineEndPoint(0).GetDtlsRole(); }), KIV_DTLS_ROLE_CLIENT);
    EXPECT_EQ(OnThread([&] { return LineEndPoint(0).GetCertificateRole(); }), KIV_DTLS_ROLE_SERVER);
    ConnectMedia(0);
    const int uaAudio = MediaPort(Body(ok), "audio");
    ExpectAudioBothWays(0, uaAudio);

    // A SIP-side re-INVITE with a new version: the re-offer announces the
    // same certificate, the browser answers "passive" again, and the
    // association carries on.
    const std::string reOk = ReInviteFromPeer(ok, callId, 2, PeerSdpVersion(media.Port(), 2, "sendrecv"));
    SendSip(AckFor(reOk, server.Port(), 2));
    const std::string reOffer = SdpOf(ExpectEvents({"OnIncomingRefreshCallStarted(0,sendrecv,,{sdp})"})[0]);
    EXPECT_EQ(Attribute(reOffer, "fingerprint"), Attribute(offer, "fingerprint"));
    EXPECT_EQ(Attribute(reOffer, "setup", "audio"), "actpass");
    EXPECT_TRUE(OnThread([&] { return Bridge().AcceptRefreshInboundCall(0, BrowserSdp(answer).c_str()); }));
    ExpectAudioBothWays(0, uaAudio);
    OnThread([&] {
        EXPECT_EQ(LineEndPoint(0).GetDtlsRole(), KIV_DTLS_ROLE_CLIENT);
        EXPECT_EQ(LineEndPoint(0).GetDtlsRestartCount(), 0);
    });
}

TEST_F(SessionCall, TheSipSideCallsAndTheBrowserAccepts) {
    StartUserAgent();
    const std::string callId = "incoming-1@127.0.0.1";
    const std::string event = Ring(callId, "8 0 101");
    EXPECT_NE(event.find("," + callId + ","), std::string::npos) << event;
    const std::string offer = SdpOf(event);
    EXPECT_EQ(Attribute(offer, "setup", "audio"), "actpass");
    EXPECT_EQ(Formats(offer, "audio"), "0 8"); // PCMU first whatever the SIP side's order
    EXPECT_EQ(MLine(offer, "video"), "");      // the SIP side offered no video
    EXPECT_EQ(Direction(offer, "audio"), "sendrecv");
    ASSERT_NE(OnThread([&] { return Bridge().FindPendingLeg(callId.c_str()); }), nullptr);

    MakeBrowser(KIV_DTLS_ROLE_SERVER, offer);
    const BrowserSdpFields answer = AudioAnswer("active");
    EXPECT_TRUE(OnThread([&] { return Bridge().AcceptCall(0, BrowserSdp(answer).c_str(), callId.c_str()); }));
    const std::string ok = server.RecvStarting("SIP/2.0 200");
    ASSERT_FALSE(ok.empty());
    SendSip(AckFor(ok, server.Port()));

    // The accepted call left the pending map: the user agent's end of the
    // pending call reaches the browser as nothing but the ring tone's end.
    const std::vector<std::string> events = Events();
    EXPECT_EQ(events, (std::vector<std::string>{"OnIncomingCallRingToneEnded(" + callId + ")",
                                                "OnAcceptCallConnected(0,127.0.0.1," + std::to_string(media.Port()) + ")",
                                                "OnDialCallRingToneEnded()"}));
    for (const std::string& e : events) EXPECT_EQ(e.rfind("OnIncomingCallEnded(", 0), std::string::npos) << e;
    EXPECT_EQ(OnThread([&] { return Bridge().GetPendingCount(); }), 0u);
    EXPECT_FALSE(OnThread([&] { return Bridge().IsLineDialledHere(0); }));
    EXPECT_EQ(OnThread([&] { return Bridge().GetLineLeg(0)->GetLine(); }), 0);

    ConnectMedia(0);
    ExpectAudioBothWays(0, MediaPort(Body(ok), "audio"));

    const int port = OnThread([&] { return LineEndPoint(0).GetBoundPort(); });
    const int uaAudio = MediaPort(Body(ok), "audio");

    // A session refresh (the same SDP, the same o= version): the same
    // answer, nothing for the browser, media goes on.
    const std::string refreshOk = ReInviteFromPeer(ok, callId, 2, PeerSdp(media.Port(), "8 0 101"));
    EXPECT_EQ(Body(refreshOk), Body(ok));
    SendSip(AckFor(refreshOk, server.Port(), 2));
    EXPECT_EQ(Events(), std::vector<std::string>{});
    ExpectAudioBothWays(0, uaAudio);

    // A re-INVITE without SDP: our current SDP as the offer in the 200, the
    // answer in the ACK; unchanged media tells the browser nothing.
    const std::string bodylessOk = ReInviteFromPeer(ok, callId, 3, "");
    EXPECT_EQ(Body(bodylessOk), Body(ok));
    {
        std::string ack = AckFor(bodylessOk, server.Port(), 3);
        const std::string answerSdp = PeerSdp(media.Port(), "8 0 101");
        ack.replace(ack.find("Content-Length: 0\r\n\r\n"), 21,
                    "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(answerSdp.size()) +
                        "\r\n\r\n" + answerSdp);
        SendSip(ack);
    }
    EXPECT_EQ(Events(), std::vector<std::string>{});
    ExpectAudioBothWays(0, uaAudio);

    // The SIP side holds (sendonly, new version): answered recvonly, the
    // browser gets a new offer on the same leg and port, music on hold
    // reaches it; then the SIP side resumes and audio flows both ways again.
    const struct {
        const char* direction;
        const char* answered;
        bool browserToSip;
        const char* holdEvent;
    } steps[] = {{"sendonly", "recvonly", false, "OnHoldCall(0)"}, {"sendrecv", "sendrecv", true, "OnUnHoldCall(0)"}};
    int cseq = 4, version = 2;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.direction);
        const std::string reOk = ReInviteFromPeer(ok, callId, cseq, PeerSdpVersion(media.Port(), version++, step.direction));
        EXPECT_EQ(Direction(Body(reOk), "audio"), step.answered);
        SendSip(AckFor(reOk, server.Port(), cseq++));
        const std::string reOffer = SdpOf(ExpectEvents(
            {"OnIncomingRefreshCallStarted(0," + std::string(step.direction) + ",,{sdp})", step.holdEvent})[0]);
        EXPECT_EQ(MediaPort(reOffer, "audio"), port);
        EXPECT_EQ(Attribute(reOffer, "ice-ufrag", "audio"), Attribute(offer, "ice-ufrag", "audio"));
        EXPECT_EQ(Attribute(reOffer, "fingerprint"), Attribute(offer, "fingerprint"));
        EXPECT_EQ(Direction(reOffer, "audio"), step.direction);
        EXPECT_EQ(MLine(reOffer, "video"), "");
        BrowserSdpFields reAnswer = answer;
        reAnswer.videoPayloads = "";
        reAnswer.audioMid = "sdparta_0";
        reAnswer.audioDirection = step.answered;
        EXPECT_TRUE(OnThread([&] { return Bridge().AcceptRefreshInboundCall(0, BrowserSdp(reAnswer).c_str()); }));
        // The same ICE pair and DTLS association carry on.
        ExpectAudioBothWays(0, uaAudio, step.browserToSip);
    }
    OnThread([&] { EXPECT_EQ(LineEndPoint(0).GetDtlsRestartCount(), 0); });

    // The SIP side switches its source to a new SSRC with lower sequence
    // numbers: the browser's numbering goes on, nothing is taken for a replay.
    const uint16_t before = ExpectSipAudioReachesTheBrowser(0, uaAudio, sipSsrc_, sipSeq_++);
    const uint16_t switched = ExpectSipAudioReachesTheBrowser(0, uaAudio, 0x0BADCAFE, 3);
    EXPECT_EQ(static_cast<uint16_t>(switched - before), 1);
    EXPECT_EQ(ExpectSipAudioReachesTheBrowser(0, uaAudio, 0x0BADCAFE, 4), static_cast<uint16_t>(switched + 1));

    // The SIP side hangs up.
    SendSip("BYE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(server.Port()) +
            ";branch=z9hG4bK-bye1\r\nMax-Forwards: 70\r\nFrom: " + Header(ok, "From") + "\r\nTo: " + Header(ok, "To") +
            "\r\nCall-ID: " + callId + "\r\nCSeq: 3 BYE\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(server.RecvStarting("SIP/2.0 200").empty());
    const std::vector<std::string> after = Events();
    EXPECT_NE(std::find(after.begin(), after.end(), "OnHungupCall(0)"), after.end()) << ::testing::PrintToString(after);
    EXPECT_EQ(OnThread([&] { return LineEndPoint(0).GetSocket(); }), -1);
}

} // namespace
