// Media through the end point after the handshake, against the browser made
// of the project's engines: the RTCP range of the second byte, the sorting of
// RTP by the audio payload list, the picture-loss latch, the pending markers
// and media for the browser in both DTLS roles.
#include "EndpointFixture.h"

#include <algorithm>

using namespace EndpointTest;

namespace {

class EndPointMedia : public EndPointFixture {
protected:
    // Sends and waits until the end point has handed over 'total' packets.
    void AwaitHandedOver(size_t total) {
        ASSERT_TRUE(PumpUntil(*browser, [&] {
            return OnThread([&] { return owner.audio.size() + owner.video.size() + owner.rtcp.size(); }) >= total;
        })) << "handed over: " << OnThread([&] { return owner.audio.size() + owner.video.size() + owner.rtcp.size(); });
    }
};

// A packet with this second byte, as RTP (12-byte header) or as an RTCP
// header of two words.
Bytes WithSecondByte(uint8_t second, bool asRtcp, uint16_t seq) {
    Bytes p = asRtcp ? Bytes{0x80, second, 0, 1, 0, 0, 0x12, 0x34} : KivTest::MakeRtp(0, seq, 0x4242, 24);
    p[1] = second;
    return p;
}

TEST_F(EndPointMedia, SecondBytesOf64To95AreRtcpWhateverTheMarkerBit) {
    Make(KIV_DTLS_ROLE_SERVER);
    Connect();
    struct Case {
        uint8_t second;
        bool rtcp;
    } const cases[] = {
        {63, false}, {64, true}, {72, true}, {95, true}, {96, false},
        {0x80 | 63, false}, {0x80 | 64, true}, {0x80 | 95, true}, {0x80 | 96, false}, {0, false},
    };
    std::vector<Bytes> rtp, rtcp;
    uint16_t seq = 1;
    for (const Case& c : cases) {
        // The browser protects each packet the way its kind is protected; a
        // misclassified packet fails authentication and is lost.
        const Bytes p = WithSecondByte(c.second, c.rtcp, seq++);
        (c.rtcp ? rtcp : rtp).push_back(p);
        if (c.rtcp)
            browser->SendRtcp(p);
        else
            browser->SendRtp(p);
    }
    AwaitHandedOver(rtp.size() + rtcp.size());
    PumpFor(*browser, 100);
    const auto got = OnThread([&] { return owner; });
    EXPECT_TRUE(got.audio.empty());  // no payload list: RTP takes the video path
    EXPECT_EQ(got.video, rtp);
    EXPECT_EQ(got.rtcp, rtcp);
}

TEST_F(EndPointMedia, RtpIsSortedByTheAudioPayloadList) {
    Make(KIV_DTLS_ROLE_SERVER);
    Connect();
    struct Case {
        std::vector<int> list;
        int payloadType;
        bool audio;
    } const cases[] = {
        {{0, 8, 101}, 0, true},  {{0, 8, 101}, 8, true},   {{0, 8, 101}, 101, true},
        {{0, 8, 101}, 96, false}, {{0, 8, 101}, 9, false},  {{}, 0, false},
        {{}, 96, false},          {{111}, 111, true},       {{111}, 0, false},
    };
    uint16_t seq = 1;
    for (const Case& c : cases) {
        thread.Run([&] {
            ep->SetAudioPayloadList(c.list);
            owner.audio.clear();
            owner.video.clear();
        });
        const Bytes p = KivTest::MakeRtp(c.payloadType, seq++, 0x1000, 32, /*marker=*/true);
        browser->SendRtp(p);
        AwaitHandedOver(1);
        const auto got = OnThread([&] { return owner; });
        EXPECT_EQ(got.audio.size(), c.audio ? 1u : 0u) << "payload type " << c.payloadType;
        EXPECT_EQ(got.video.size(), c.audio ? 0u : 1u) << "payload type " << c.payloadType;
        EXPECT_EQ(c.audio ? got.audio.front() : got.video.front(), p);
    }
}

TEST_F(EndPointMedia, OnlyTheFirstPictureLossSenderIsLatchedWhileTheRemoteVideoSsrcIsUnknown) {
    Make(KIV_DTLS_ROLE_SERVER);
    Connect();
    struct Step {
        Bytes rtcp;
        uint32_t remoteAfter;
    };
    Bytes notPli = KivTest::MakeRtcp(0x10);  // a 206 packet of 16 bytes is not a picture-loss indication
    const Bytes fir = {0x84, 206, 0, 3, 0, 0, 0, 0x99, 0, 0, 0, 0, 0, 0, 0, 0};
    notPli.insert(notPli.end(), fir.begin(), fir.end());
    const Step steps[] = {
        {KivTest::MakeRtcp(0x10), CKivMainWebRTC::kUnknownSSRC},
        {notPli, CKivMainWebRTC::kUnknownSSRC},
        {MakeRtcpWithPli(0x10, {0xA1A1A1A1, 0xB2B2B2B2}), 0xB2B2B2B2},  // the last of a compound wins
        {MakeRtcpWithPli(0x10, {0xC3C3C3C3}), 0xB2B2B2B2},              // later ones do not replace it
    };
    size_t handed = 0;
    for (const Step& s : steps) {
        browser->SendRtcp(s.rtcp);
        AwaitHandedOver(++handed);
        EXPECT_EQ(OnThread([&] { return ep->GetRemoteVideoSSRC(); }), s.remoteAfter);
    }
    // Once unknown again, the next indication is latched.
    thread.Run([&] { ep->SetRemoteVideoSSRC(CKivMainWebRTC::kUnknownSSRC); });
    browser->SendRtcp(MakeRtcpWithPli(0x10, {0xD4D4D4D4}));
    AwaitHandedOver(++handed);
    EXPECT_EQ(OnThread([&] { return ep->GetRemoteVideoSSRC(); }), 0xD4D4D4D4u);
    // Every packet reached the RTCP path whole.
    const auto got = OnThread([&] { return owner.rtcp; });
    ASSERT_EQ(got.size(), handed);
    EXPECT_EQ(got[2], MakeRtcpWithPli(0x10, {0xA1A1A1A1, 0xB2B2B2B2}));
}

TEST_F(EndPointMedia, ThreeMarkersBeforeTheKeysReachTheFirstThreePacketsProtected) {
    Make(KIV_DTLS_ROLE_SERVER);
    thread.Run([&] {
        for (int i = 0; i < 3; ++i) ep->AddPendingMarkerRTP();
        const Bytes early = KivTest::MakeRtp(0, 100, 0x2000, 20);
        ep->SendRTP(early.data(), static_cast<int>(early.size()));  // no keys: not sent, marker kept
    });
    Connect();
    thread.Run([&] {
        for (uint16_t seq = 1; seq <= 5; ++seq) {
            const Bytes p = KivTest::MakeRtp(seq % 2 ? 0 : 96, seq, seq % 2 ? 0x2000 : 0x3000, 20);
            ep->SendRTP(p.data(), static_cast<int>(p.size()));
        }
    });
    ASSERT_TRUE(PumpUntil(*browser, [&] { return browser->rtp.size() >= 5; }));
    PumpFor(*browser, 100);
    ASSERT_EQ(browser->rtp.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const Bytes& p = browser->rtp[i];
        EXPECT_EQ((p[2] << 8) | p[3], static_cast<int>(i + 1));
        EXPECT_EQ((p[1] & 0x80) != 0, i < 3) << "packet " << i;
        Bytes expected = KivTest::MakeRtp((i + 1) % 2 ? 0 : 96, static_cast<unsigned short>(i + 1),
                                          (i + 1) % 2 ? 0x2000 : 0x3000, 20, i < 3);
        EXPECT_EQ(p, expected);
    }
    EXPECT_EQ(OnThread([&] { return ep->GetPendingMarkerCountRTP(); }), 0);
}

TEST_F(EndPointMedia, ABurstLongerThanOneReadinessIsHandedOverWholeAndInOrder) {
    Make(KIV_DTLS_ROLE_SERVER);
    Connect();
    thread.Run([&] { ep->SetAudioPayloadList({0}); });
    std::vector<Bytes> sent;
    for (uint16_t seq = 1; seq <= 5 * KivSocketLib::kMaxDatagramsPerReadiness; ++seq) {
        sent.push_back(KivTest::MakeRtp(0, seq, 0x6000, 160));
        browser->SendRtp(sent.back());
    }
    AwaitHandedOver(sent.size());
    EXPECT_EQ(OnThread([&] { return owner.audio; }), sent);
}

TEST_F(EndPointMedia, MediaFlowsBothWaysInBothRoles) {
    for (int role : {KIV_DTLS_ROLE_SERVER, KIV_DTLS_ROLE_CLIENT}) {
        SCOPED_TRACE(role);
        if (ep) thread.Run([&] { DropEndPoint(); owner = RecordingOwner{}; });
        Make(role);
        Connect();
        const Bytes in = KivTest::MakeRtp(0, 7, 0xAAAA, 160);
        const Bytes inRtcp = KivTest::MakeRtcp(0xAAAA);
        browser->SendRtp(in);
        browser->SendRtcp(inRtcp);
        thread.Run([&] {
            ep->SetAudioPayloadList({0});
            const Bytes out = KivTest::MakeRtp(0, 9, ep->GetLocalAudioSSRC(), 160);
            ep->SendRTP(out.data(), static_cast<int>(out.size()));
            const Bytes outRtcp = KivTest::MakeRtcp(ep->GetLocalAudioSSRC());
            ep->SendRTCP(outRtcp.data(), static_cast<int>(outRtcp.size()));
        });
        ASSERT_TRUE(PumpUntil(*browser, [&] {
            return browser->rtp.size() == 1 && browser->rtcp.size() == 1 &&
                   OnThread([&] { return owner.video.size() + owner.audio.size() + owner.rtcp.size(); }) == 2;
        }));
        const auto got = OnThread([&] { return owner; });
        // Sent before the payload list was set: the video path.
        ASSERT_EQ(got.video.size(), 1u);
        EXPECT_EQ(got.video[0], in);
        ASSERT_EQ(got.rtcp.size(), 1u);
        EXPECT_EQ(got.rtcp[0], inRtcp);
        EXPECT_EQ(browser->rtp[0].size(), 172u);
    }
}

} // namespace
