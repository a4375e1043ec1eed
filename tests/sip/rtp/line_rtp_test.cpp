// RTP lines over loopback against a plain UDP peer: media both ways, source
// latching, hostile datagrams, RFC 2833 digits in and out, in-band digits on
// G.711, and the line library's management rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/KivClock.h"
#include "sip/rtp/KivLibRTP.h"
#include "tests/sip/dtmf/ToneDetect.h"
#include "tests/sip/rtp/rtp_peer.h"

using namespace KivPhoneSDK;
using RtpTest::Bytes;
using RtpTest::Event;
using RtpTest::Peer;
using RtpTest::PeerPair;
using RtpTest::Pump;
using RtpTest::Rtp;

namespace {

class RecordingLib : public CKivLibRTP {
public:
    void OnDigitDTMF(int line, const char* digit) override { digits += std::to_string(line) + digit; }
    void OnAudioDataRTP(int line, const uint8_t* p, int n) override {
        (void)line;
        audio.emplace_back(p, p + n);
    }
    void OnVideoDataRTP(int line, const uint8_t* p, int n) override {
        (void)line;
        video.emplace_back(p, p + n);
    }
    void OnVideoDataRTCP(int line, const uint8_t* p, int n) override {
        (void)line;
        rtcp.emplace_back(p, p + n);
    }
    void OnAudioSessionLost(int line) override { lost.push_back(line); }
    std::string digits;
    std::vector<Bytes> audio, video, rtcp;
    std::vector<int> lost;
};

const Bytes kVoice(160, 0x55);

class LineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.Initialize());
        ASSERT_TRUE(lib.OpenLine(0, "127.0.0.1", "127.0.0.1", -1, -1));
        ASSERT_TRUE(lib.GetLocalPorts(0, audioPort, videoPort));
        ASSERT_TRUE(peer.Ok() && stranger.Ok() && peerVideo.Ok() && peerRtcp.Ok());
        line = lib.FindLine(0);
        const int audioTypes[] = {0, 8};
        lib.SetAudioPayloadTypes(0, audioTypes, 2);
        const int videoTypes[] = {96};
        lib.SetVideoPayloadTypes(0, videoTypes, 1);
        ASSERT_TRUE(lib.SetRemoteAudio(0, "127.0.0.1", peer.Port(), true, true));
    }
    void TearDown() override {
        if (KivPlatform::TestClock::IsInstalled()) KivPlatform::TestClock::Uninstall();
    }
    void PumpAudio() { Pump(*line, 10); }
    // Posts browser packets seq first..first+count-1 (timestamps 160 apart).
    void PostVoice(int first, int count, int payloadType = 0) {
        for (int i = 0; i < count; ++i) {
            const Bytes p = Rtp(payloadType, first + i, 1000u + 160u * i, 0xABCD, kVoice);
            lib.PostAudioDataRTP(0, p.data(), static_cast<int>(p.size()));
        }
    }

    RecordingLib lib;
    CLine* line = nullptr;
    int audioPort = 0, videoPort = 0;
    Peer peer, stranger;
    PeerPair videoPeers;
    Peer& peerVideo = videoPeers.Media();
    Peer& peerRtcp = videoPeers.Control();
};

} // namespace

TEST_F(LineTest, AudioVideoAndRtcpFlowBothWays) {
    ASSERT_EQ(videoPort % 2, 0);
    lib.SetRemoteVideo(0, "127.0.0.1", peerVideo.Port(), true, true);
    const Bytes voice = Rtp(0, 7, 160, 1, kVoice);
    lib.PostAudioDataRTP(0, voice.data(), static_cast<int>(voice.size()));
    Bytes got;
    ASSERT_TRUE(peer.Receive(got));
    EXPECT_EQ(got, voice);
    peer.SendTo(audioPort, voice);
    PumpAudio();
    ASSERT_EQ(lib.audio.size(), 1u);
    EXPECT_EQ(lib.audio[0], voice);

    const Bytes frame = Rtp(96, 1, 9000, 2, Bytes(1200, 0x11), true);
    lib.PostVideoDataRTP(0, frame.data(), static_cast<int>(frame.size()));
    ASSERT_TRUE(peerVideo.Receive(got));
    EXPECT_EQ(got, frame);
    peerVideo.SendTo(videoPort, frame);
    Pump(line->RtpSocket(), 10);
    ASSERT_EQ(lib.video.size(), 1u);
    EXPECT_EQ(lib.video[0], frame);

    const Bytes report{0x80, 201, 0, 1, 0, 0, 0, 2};
    lib.PostVideoDataRTCP(0, report.data(), static_cast<int>(report.size()));
    ASSERT_TRUE(peerRtcp.Receive(got));
    EXPECT_EQ(got, report);
    peerRtcp.SendTo(videoPort + 1, report);
    peerRtcp.SendTo(videoPort + 1, Bytes{0x80, 201, 0});  // too short for RTCP
    Pump(line->RtcpSocket(), 10);
    ASSERT_EQ(lib.rtcp.size(), 1u);
    EXPECT_EQ(lib.rtcp[0], report);
}

TEST_F(LineTest, LatchesOnGenuineRtpAndDropsStrangers) {
    // Not RTP of the call: a wrong payload type, version 0, a cut header.
    // None of them moves the address, none is raised.
    stranger.SendTo(audioPort, Rtp(111, 1, 1, 1, kVoice));
    stranger.SendTo(audioPort, Rtp(0, 1, 1, 1, kVoice, false, 0x00));
    stranger.SendTo(audioPort, Rtp(0, 1, 1, 1, Bytes(20, 0), false, 0x8F));
    PumpAudio();
    EXPECT_TRUE(lib.audio.empty());
    EXPECT_EQ(line->GetRemote().GetPort(), peer.Port());

    // The far end answers from another port than its SDP named: its first
    // genuine packet latches, and outgoing audio follows it.
    Peer farEnd;
    farEnd.SendTo(audioPort, Rtp(8, 1, 1, 1, kVoice));
    PumpAudio();
    ASSERT_EQ(lib.audio.size(), 1u);
    PostVoice(1, 1);
    Bytes got;
    ASSERT_TRUE(farEnd.Receive(got));
    EXPECT_FALSE(peer.Receive(got, 20));

    // Now locked: a stranger's genuine RTP and digits are dropped, the far
    // end's packets (even a version-0 one) still pass.
    stranger.SendTo(audioPort, Rtp(0, 2, 2, 2, kVoice));
    stranger.SendTo(audioPort, Event(5, true, 500));
    farEnd.SendTo(audioPort, Rtp(0, 2, 2, 1, kVoice, false, 0x00));
    PumpAudio();
    ASSERT_EQ(lib.audio.size(), 2u);
    EXPECT_EQ(lib.audio[1][0], 0x00);
    EXPECT_EQ(lib.digits, "");
    PostVoice(2, 1);
    ASSERT_TRUE(farEnd.Receive(got));
    EXPECT_FALSE(stranger.Receive(got, 20));
}

TEST_F(LineTest, SilenceNeverLetsAStrangerInOnlyTheSdpMovesTheLatch) {
    KivPlatform::TestClock::Install();
    int seq = 0;
    // Our next packet reaches to and not notTo.
    auto audioGoesTo = [&](Peer& to, Peer& notTo) {
        PostVoice(++seq, 1);
        Bytes got;
        EXPECT_TRUE(to.Receive(got));
        EXPECT_FALSE(notTo.Receive(got, 20));
    };
    peer.SendTo(audioPort, Rtp(0, 1, 1, 1, kVoice));
    PumpAudio();
    ASSERT_EQ(lib.audio.size(), 1u);
    // However long the peer keeps silent, a stranger's genuine RTP is
    // dropped and our audio keeps going to the peer; an unchanged SDP (a
    // session refresh) changes nothing.
    KivPlatform::TestClock::AdvanceMs(3600 * 1000);
    stranger.SendTo(audioPort, Rtp(0, 2, 2, 9, kVoice));
    PumpAudio();
    lib.SetRemoteAudio(0, "127.0.0.1", peer.Port(), true, true);
    stranger.SendTo(audioPort, Rtp(0, 3, 3, 9, kVoice));
    PumpAudio();
    EXPECT_EQ(lib.audio.size(), 1u);
    audioGoesTo(peer, stranger);

    // An SDP naming another address moves the destination and opens the
    // learning window: the first genuine source latches (a peer behind a
    // NAT sends from elsewhere than its SDP says).
    Peer moved, natted;
    lib.SetRemoteAudio(0, "127.0.0.1", moved.Port(), true, true);
    audioGoesTo(moved, peer);
    natted.SendTo(audioPort, Rtp(0, 4, 4, 1, kVoice));
    PumpAudio();
    EXPECT_EQ(lib.audio.size(), 2u);
    audioGoesTo(natted, moved);
    // The address the SDP names always takes the latch back.
    moved.SendTo(audioPort, Rtp(0, 5, 5, 1, kVoice));
    natted.SendTo(audioPort, Rtp(0, 6, 6, 1, kVoice));
    PumpAudio();
    EXPECT_EQ(lib.audio.size(), 3u);
    audioGoesTo(moved, natted);

    // The window is bounded: once it has passed with nothing latched, only
    // the SDP's own address gets in.
    Peer third;
    lib.SetRemoteAudio(0, "127.0.0.1", third.Port(), true, true);
    KivPlatform::TestClock::AdvanceMs(LatchWindowMs() + 1);
    stranger.SendTo(audioPort, Rtp(0, 7, 7, 9, kVoice));
    PumpAudio();
    EXPECT_EQ(lib.audio.size(), 3u);
    third.SendTo(audioPort, Rtp(0, 8, 8, 1, kVoice));
    PumpAudio();
    EXPECT_EQ(lib.audio.size(), 4u);
    audioGoesTo(third, stranger);
}

TEST_F(LineTest, LostAudioIsReportedOnceUntilItComesBack) {
    KivPlatform::TestClock::Install();
    lib.SetSessionLostTick(3);
    // One second of the user agent's tick; due says whether audio should come.
    auto second = [&](bool due) {
        KivPlatform::TestClock::AdvanceMs(1000);
        lib.WatchAudio(0, due);
    };
    peer.SendTo(audioPort, Rtp(0, 1, 1, 1, kVoice));
    PumpAudio();
    second(true);
    second(true);
    EXPECT_TRUE(lib.lost.empty());
    second(true);
    EXPECT_EQ(lib.lost, std::vector<int>{0}) << "three seconds without audio";
    for (int i = 0; i < 10; ++i) second(true);
    EXPECT_EQ(lib.lost.size(), 1u) << "once for one silence";

    // Audio comes back and stops again: reported again.
    peer.SendTo(audioPort, Rtp(0, 2, 2, 1, kVoice));
    PumpAudio();
    second(true);
    second(true);
    EXPECT_EQ(lib.lost.size(), 1u);
    second(true);
    EXPECT_EQ(lib.lost.size(), 2u);

    // Silence while audio is not due (the peer holds, the call is not
    // connected), while the line is held, or with no time set, counts for
    // nothing; a stranger's packets do not count as audio.
    peer.SendTo(audioPort, Rtp(0, 3, 3, 1, kVoice));
    PumpAudio();
    for (int i = 0; i < 10; ++i) second(false);
    lib.HoldLine(0);
    for (int i = 0; i < 10; ++i) second(true);
    lib.UnHoldLine(0);
    lib.SetSessionLostTick(0);
    for (int i = 0; i < 10; ++i) second(true);
    lib.SetSessionLostTick(3);
    second(true);
    stranger.SendTo(audioPort, Rtp(0, 4, 4, 9, kVoice));
    PumpAudio();
    second(true);
    EXPECT_EQ(lib.lost.size(), 2u);
    second(true);
    EXPECT_EQ(lib.lost.size(), 3u);
}

TEST_F(LineTest, ShortAndOversizedDatagramsAreDropped) {
    peer.SendTo(audioPort, Bytes(11, 0x80));
    peer.SendTo(audioPort, Bytes{});
    peer.SendTo(audioPort, Bytes{0x80, 101});
    Bytes huge = Rtp(0, 1, 1, 1, Bytes(9000, 1));  // larger than the receive buffer
    peer.SendTo(audioPort, huge);
    Bytes videoHuge = Rtp(96, 1, 1, 1, Bytes(9000, 1));
    lib.SetRemoteVideo(0, "127.0.0.1", peerVideo.Port(), true, true);
    peerVideo.SendTo(videoPort, videoHuge);
    peerVideo.SendTo(videoPort, Bytes(11, 0x80));
    Pump(line->RtpSocket(), 10);
    PumpAudio();
    EXPECT_TRUE(lib.audio.empty());
    EXPECT_TRUE(lib.video.empty());
    EXPECT_FALSE(line->GetRemote().IsLocked());
    // A stranger's genuine packet can still latch: nothing above counted.
    stranger.SendTo(audioPort, Rtp(0, 1, 1, 1, kVoice));
    PumpAudio();
    EXPECT_EQ(lib.audio.size(), 1u);
}

// Each readiness takes exactly one datagram, of any length, off the audio
// and the video socket: the wait reports the socket again while more are
// queued. Nothing but these calls reads the sockets here (no wait loop).
TEST_F(LineTest, EachReadinessTakesOneDatagram) {
    lib.SetRemoteVideo(0, "127.0.0.1", peerVideo.Port(), true, true);
    struct Case {
        KivSocketLib::CKivSocketLibUDP* socket;
        const Peer* from;
        int port;
        const std::vector<Bytes>* received;
        int payloadType;
    };
    for (const Case& c : {Case{line, &peer, audioPort, &lib.audio, 0},
                          Case{&line->RtpSocket(), &peerVideo, videoPort, &lib.video, 96}}) {
        c.from->SendTo(c.port, Rtp(c.payloadType, 1, 1, 1, Bytes(9000, 1)));  // over-long: dropped
        c.from->SendTo(c.port, Rtp(c.payloadType, 2, 2, 1, kVoice));
        c.from->SendTo(c.port, Rtp(c.payloadType, 3, 3, 1, kVoice));
        const std::vector<size_t> expected = {0, 1, 2, 2, 2};
        for (size_t i = 0; i < expected.size(); ++i) {
            c.socket->OnReceive();  // the last calls find nothing queued and return at once
            EXPECT_EQ(c.received->size(), expected[i]) << "payload type " << c.payloadType << ", call " << i;
        }
    }
}

TEST_F(LineTest, ReceivedTelephoneEvents) {
    struct Step {
        Bytes packet;
        const char* digitsAfter;
    };
    const Step steps[] = {
        {Event(1, false, 800), ""},                  // start packets are not reported
        {Event(1, true, 800), "01"},                 // the first end packet is
        {Event(1, true, 800), "01"},                 // its repeats are not
        {Event(1, true, 800), "01"},
        {Event(1, true, 1600), "0101"},              // same key, new timestamp
        {Event(16, true, 2400), "01010E"},
        {Event(17, true, 3200), "01010E"},           // no digit above 16
        {Event(17, true, 3200), "01010E"},
        {Event(3, true, 4000, 1, 101, 0x40), "01010E"},  // version 1
        {Rtp(101, 1, 4800, 1, {3, 0x8A}), "01010E"},     // record cut short
        {Event(4, true, 4800, 1, 100), "01010E"},        // other payload types are audio
    };
    for (const Step& s : steps) {
        peer.SendTo(audioPort, s.packet);
        PumpAudio();
        EXPECT_EQ(lib.digits, s.digitsAfter);
    }
    // Payload types other than 101 from the latched source go up as audio.
    EXPECT_EQ(lib.audio.size(), 1u);
    EXPECT_EQ(lib.digits, "01010E");

    // On hold or with receiving off, neither audio nor digits are raised,
    // but the source still moves.
    lib.HoldLine(0);
    peer.SendTo(audioPort, Event(2, true, 6400));
    peer.SendTo(audioPort, Rtp(0, 5, 5, 1, kVoice));
    PumpAudio();
    EXPECT_EQ(lib.digits, "01010E");
    EXPECT_EQ(lib.audio.size(), 1u);
    lib.UnHoldLine(0);
    Peer farEnd, other;
    lib.SetRemoteAudio(0, "127.0.0.1", other.Port(), true, false);
    farEnd.SendTo(audioPort, Rtp(0, 6, 6, 1, kVoice));
    PumpAudio();
    EXPECT_EQ(lib.audio.size(), 1u);
    EXPECT_EQ(line->GetRemote().GetPort(), farEnd.Port());
}

// The peer sends its digits under the number the call's SDP gave them:
// after the call's answer named 100, events under 100 are digits and 101 is
// audio; with none negotiated every packet is audio; a line opened anew for
// the next call starts from 101.
TEST_F(LineTest, TelephoneEventsUnderTheCallsOwnNumber) {
    lib.SetTelephoneEventType(0, 100);
    peer.SendTo(audioPort, Event(5, true, 800, 1, 100));
    peer.SendTo(audioPort, Event(6, true, 1600, 2, 101));
    PumpAudio();
    EXPECT_EQ(lib.digits, "05");  // line 0, digit 5
    EXPECT_EQ(lib.audio.size(), 1u);
    lib.SetTelephoneEventType(0, -1);
    peer.SendTo(audioPort, Event(7, true, 2400, 3, 100));
    PumpAudio();
    EXPECT_EQ(lib.digits, "05");  // line 0, digit 5
    EXPECT_EQ(lib.audio.size(), 2u);
    ASSERT_TRUE(lib.OpenLine(0, "127.0.0.1", "127.0.0.1", -1, -1));
    EXPECT_EQ(lib.FindLine(0)->GetTelephoneEventType(), 101);
}

TEST_F(LineTest, SentDigitReplacesTwelvePacketsThenWithholdsTwelve) {
    ASSERT_TRUE(lib.SendDigitRTP(0, 101, 9));
    PostVoice(100, 30);
    const std::vector<Bytes> sent = peer.ReceiveAll(50);
    ASSERT_EQ(sent.size(), 18u);
    for (int i = 0; i < 12; ++i) {
        CPacketRTP p;
        ASSERT_TRUE(p.ParseHeader(sent[i].data(), static_cast<int>(sent[i].size())));
        EXPECT_EQ(sent[i].size(), 16u);
        EXPECT_EQ(p.payloadType, 101);
        EXPECT_EQ(p.sequence, 100 + i);
        EXPECT_EQ(p.timestamp, 1000u);
        EXPECT_EQ(p.ssrc, 0xABCDu);
        EXPECT_EQ(p.marker, i < 9);
        EXPECT_EQ(p.payload[0], 9);
        EXPECT_EQ(p.payload[1], i < 9 ? 0x0A : 0x8A);
    }
    for (int i = 12; i < 18; ++i) {
        CPacketRTP p;
        ASSERT_TRUE(p.ParseHeader(sent[i].data(), static_cast<int>(sent[i].size())));
        EXPECT_EQ(p.sequence, 100 + 24 + (i - 12));
        EXPECT_EQ(p.payloadType, 0);
    }
}

// A held line sends none of the browser's audio or video to the held
// party; RTCP goes on. Unholding sends again.
TEST_F(LineTest, HeldLineSendsNoAudioOrVideo) {
    lib.SetRemoteVideo(0, "127.0.0.1", peerVideo.Port(), true, true);
    const Bytes frame = Rtp(96, 1, 9000, 2, Bytes(300, 0x11), true);
    const Bytes report{0x80, 201, 0, 1, 0, 0, 0, 2};
    ASSERT_TRUE(lib.HoldLine(0));
    PostVoice(1, 20);
    lib.PostVideoDataRTP(0, frame.data(), static_cast<int>(frame.size()));
    lib.PostVideoDataRTCP(0, report.data(), static_cast<int>(report.size()));
    Bytes got;
    EXPECT_FALSE(peer.Receive(got, 50));
    EXPECT_FALSE(peerVideo.Receive(got, 20));
    ASSERT_TRUE(peerRtcp.Receive(got));
    EXPECT_EQ(got, report);

    ASSERT_TRUE(lib.UnHoldLine(0));
    PostVoice(21, 1);
    ASSERT_TRUE(peer.Receive(got));
    CPacketRTP p;
    ASSERT_TRUE(p.ParseHeader(got.data(), static_cast<int>(got.size())));
    EXPECT_EQ(p.sequence, 21);
    lib.PostVideoDataRTP(0, frame.data(), static_cast<int>(frame.size()));
    ASSERT_TRUE(peerVideo.Receive(got));
    EXPECT_EQ(got, frame);
}

TEST_F(LineTest, StopLineAudioDiscardsPendingDigitsAndResetsState) {
    ASSERT_TRUE(lib.SendDigitRTP(0, 101, 1));
    ASSERT_TRUE(lib.SendDigitInBand(0, 2));
    peer.SendTo(audioPort, Event(3, true, 0x1234));
    PumpAudio();
    EXPECT_EQ(lib.digits, "03");
    PostVoice(1, 3);
    peer.ReceiveAll(20);
    lib.StopLineAudio(0, true, true);
    PostVoice(4, 1);
    Bytes got;
    EXPECT_FALSE(peer.Receive(got, 20));  // sending stopped
    lib.SetRemoteAudio(0, "127.0.0.1", peer.Port(), true, true);
    PostVoice(5, 1);
    ASSERT_TRUE(peer.Receive(got));
    EXPECT_EQ(got.size(), 12 + kVoice.size());
    EXPECT_EQ(got[3], 5);
    // The next call's first digit is reported even with the old timestamp.
    peer.SendTo(audioPort, Event(3, true, 0x1234));
    PumpAudio();
    EXPECT_EQ(lib.digits, "0303");
}

TEST_F(LineTest, InBandDigitOnPcmuIsHeardAsItsTones) {
    ASSERT_TRUE(lib.SendDigitInBand(0, 8));
    PostVoice(10, 7);
    const std::vector<Bytes> sent = peer.ReceiveAll(50);
    ASSERT_EQ(sent.size(), 7u);
    std::vector<int16_t> heard;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(sent[i].size(), 12 + kVoice.size());
        EXPECT_EQ(sent[i][3], 10 + i);  // the browser's own headers
        for (size_t j = 12; j < sent[i].size(); ++j) heard.push_back(TestDecodeMuLaw(sent[i][j]));
    }
    EXPECT_EQ(DetectDtmf(heard.data(), static_cast<int>(heard.size())), '8');
    EXPECT_EQ(Bytes(sent[6].begin() + 12, sent[6].end()), kVoice);  // voice again

    // PCMA packets carry A-law tones.
    ASSERT_TRUE(lib.SendDigitInBand(0, 10));
    PostVoice(20, 6, 8);
    heard.clear();
    for (const Bytes& b : peer.ReceiveAll(50))
        for (size_t j = 12; j < b.size(); ++j) heard.push_back(TestDecodeALaw(b[j]));
    EXPECT_EQ(DetectDtmf(heard.data(), static_cast<int>(heard.size())), '*');
}

TEST_F(LineTest, InBandDigitRefusedWhereNoToneCanBeSent) {
    EXPECT_FALSE(lib.SendDigitInBand(0, 12));  // "A" has no tone here
    EXPECT_EQ(lib.GetLastError(), kErrorNotSupported);
    const int opus[] = {111};
    lib.SetAudioPayloadTypes(0, opus, 1);
    EXPECT_FALSE(lib.SendDigitInBand(0, 1));
    EXPECT_EQ(lib.GetLastError(), kErrorNotSupported);
    PostVoice(1, 1, 111);
    Bytes got;
    ASSERT_TRUE(peer.Receive(got));  // nothing withheld
    EXPECT_TRUE(lib.SendDigitRTP(0, 101, 1));
}

TEST_F(LineTest, VideoRulesAndDestinations) {
    const Bytes frame = Rtp(96, 1, 1, 1, Bytes(100, 2));
    Bytes got;
    // No remote yet, a 0.0.0.0 address, a port out of range: nothing sent.
    lib.PostVideoDataRTP(0, frame.data(), static_cast<int>(frame.size()));
    lib.SetRemoteVideo(0, "0.0.0.0", peerVideo.Port(), true, true);
    lib.PostVideoDataRTP(0, frame.data(), static_cast<int>(frame.size()));
    lib.PostVideoDataRTCP(0, frame.data(), static_cast<int>(frame.size()));
    lib.SetRemoteVideo(0, "127.0.0.1", 0, true, true);
    lib.PostVideoDataRTP(0, frame.data(), static_cast<int>(frame.size()));
    lib.SetRemoteVideo(0, "127.0.0.1", 65535, true, true);
    lib.PostVideoDataRTCP(0, frame.data(), static_cast<int>(frame.size()));  // 65536 is no port
    EXPECT_FALSE(peerVideo.Receive(got, 20));
    EXPECT_FALSE(peerRtcp.Receive(got, 20));

    // Reception off: video is dropped and does not move the address.
    lib.SetRemoteVideo(0, "127.0.0.1", peerVideo.Port(), true, false);
    stranger.SendTo(videoPort, frame);
    Pump(line->RtpSocket(), 10);
    EXPECT_TRUE(lib.video.empty());
    EXPECT_EQ(line->GetVideoRemote().GetPort(), peerVideo.Port());
    // Reception on: a stranger's genuine video latches, RTCP follows to +1
    // of the latched port.
    lib.SetVideoDirection(0, true, true);
    stranger.SendTo(videoPort, Rtp(97, 1, 1, 1, {}));  // not a type of the call
    stranger.SendTo(videoPort, frame);
    Pump(line->RtpSocket(), 10);
    ASSERT_EQ(lib.video.size(), 1u);
    lib.PostVideoDataRTP(0, frame.data(), static_cast<int>(frame.size()));
    ASSERT_TRUE(stranger.Receive(got));
    // The address the SDP names takes the latch back.
    peerVideo.SendTo(videoPort, frame);
    Pump(line->RtpSocket(), 10);
    EXPECT_EQ(lib.video.size(), 2u);
    lib.PostVideoDataRTP(0, frame.data(), static_cast<int>(frame.size()));
    ASSERT_TRUE(peerVideo.Receive(got));
    EXPECT_FALSE(stranger.Receive(got, 20));
}

TEST(LineLibrary, ManagementRules) {
    RecordingLib lib;
    EXPECT_FALSE(lib.CloseLine(0));
    EXPECT_EQ(lib.GetLastError(), kErrorNotInitialized);
    EXPECT_FALSE(lib.OpenLine(0, "", "127.0.0.1", -1, -1));
    ASSERT_TRUE(lib.Initialize());

    // Line -1 is refused by the per-line operations.
    int a = 0, v = 0;
    EXPECT_FALSE(lib.IsLineOpen(-1));
    EXPECT_FALSE(lib.HoldLine(-1));
    EXPECT_FALSE(lib.IsLineHold(-1));
    EXPECT_FALSE(lib.GetLocalPorts(-1, a, v));
    EXPECT_FALSE(lib.SetRemoteAudio(-1, "127.0.0.1", 5000, true, true));
    EXPECT_FALSE(lib.SendDigitRTP(-1, 101, 1));
    EXPECT_FALSE(lib.CloseLine(-1));
    EXPECT_TRUE(lib.GetLocalIP(-1).IsEmpty());

    ASSERT_TRUE(lib.OpenLine(1, "", "192.0.2.4", -1, 0));
    EXPECT_TRUE(lib.IsLineOpen(1));
    EXPECT_STREQ(lib.GetLocalIP(1).GetText(), "192.0.2.4");
    int a1 = 0, v1 = 0;
    ASSERT_TRUE(lib.GetLocalPorts(1, a1, v1));
    // Open on an open line reopens it on new pool ports.
    ASSERT_TRUE(lib.OpenLine(1, "", "192.0.2.4", -1, -1));
    int a2 = 0, v2 = 0;
    ASSERT_TRUE(lib.GetLocalPorts(1, a2, v2));
    EXPECT_TRUE(a2 != a1 || v2 != v1);

    // Before SetRemoteAudio an open line sends nothing.
    Peer peer;
    const Bytes voice = Rtp(0, 1, 1, 1, kVoice);
    lib.PostAudioDataRTP(1, voice.data(), static_cast<int>(voice.size()));
    Bytes got;
    EXPECT_FALSE(peer.Receive(got, 20));

    // A fixed video port whose + 1 is taken: error 11, the line closed.
    std::vector<std::unique_ptr<Peer>> blockers;
    int taken = -1;
    for (int i = 0; i < 64 && taken < 0; ++i) {
        blockers.push_back(std::make_unique<Peer>());
        if (blockers.back()->Port() % 2 == 1) taken = blockers.back()->Port();
    }
    ASSERT_GT(taken, 0);
    EXPECT_FALSE(lib.OpenLine(2, "127.0.0.1", "127.0.0.1", -1, taken - 1));
    EXPECT_EQ(lib.GetLastError(), kErrorSocketOpen);
    EXPECT_FALSE(lib.IsLineOpen(2));
    EXPECT_EQ(lib.FindLine(2)->GetSocket(), -1);
    EXPECT_EQ(lib.FindLine(2)->RtpSocket().GetSocket(), -1);
    EXPECT_EQ(lib.FindLine(2)->RtcpSocket().GetSocket(), -1);

    EXPECT_TRUE(lib.HoldLine(1));
    EXPECT_TRUE(lib.IsLineHold(1));
    EXPECT_TRUE(lib.CloseLine(1));
    EXPECT_FALSE(lib.IsLineOpen(1));
    EXPECT_TRUE(lib.GetLocalIP(1).IsEmpty());
    EXPECT_FALSE(lib.GetLocalPorts(1, a, v));
    // Initialize deletes every line: number 1 comes back closed and unheld.
    ASSERT_TRUE(lib.OpenLine(1, "", "192.0.2.4", -1, -1));
    ASSERT_TRUE(lib.Initialize());
    EXPECT_FALSE(lib.IsLineOpen(1));
    EXPECT_FALSE(lib.IsLineHold(1));
    lib.UnInitialize();
    EXPECT_FALSE(lib.OpenLine(1, "", "192.0.2.4", -1, -1));
}
