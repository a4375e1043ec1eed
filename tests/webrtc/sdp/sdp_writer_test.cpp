// The browser SDP writer: golden texts for an offer and for answers, each
// read back by the reader, the session identifier's digits and the ICE
// settings with their fall-backs.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/KivRuntime.h"
#include "syslib/KivSettings.h"
#include "webrtc/sdp/KivIceSettings.h"
#include "webrtc/sdp/KivWebRTCBuildSDP.h"
#include "webrtc/sdp/KivWebRTCParseSDP.h"

using namespace KivWebRTC;
using KivSystemLib::CKivSettings;

namespace {

using Strings = std::vector<std::string>;

std::vector<std::string> Texts(const CKivStringList& list) {
    std::vector<std::string> out;
    for (auto* n = list.GetHead(); n; n = n->next) out.emplace_back(n->text.GetText());
    return out;
}

void Fill(CKivStringList& list, const Strings& texts) {
    for (const auto& t : texts) list.AddTail(t.c_str());
}

const char* kPassword = "0123456789abcdef0123456789abcdef";
const char* kUfrag = "a1b2c3d4";
const char* kCname = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const char* kFingerprint =
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";

class SdpWriter : public ::testing::Test {
protected:
    void SetUp() override {
        CKivSettings::SetOverride("ice.password", std::string(kPassword));
        CKivSettings::SetOverride("ice.ufrag", std::string(kUfrag));
        CKivSettings::SetOverride("ice.cname", std::string(kCname));
    }
    void TearDown() override {
        for (const char* k : {"ice.password", "ice.ufrag", "ice.cname"}) CKivSettings::SetOverride(k, std::nullopt);
    }

    // Fields of a call from the SIP side offered with PCMU, PCMA and VP8.
    static CBrowserSdpFields OfferFields() {
        CBrowserSdpFields f;
        f.offer = true;
        f.address = "192.0.2.10";
        f.audioPort = f.videoPort = 40000;
        Fill(f.audioPayloads, {"0", "8"});
        Fill(f.audioRtpmaps, {"PCMU/8000", "PCMA/8000"});
        Fill(f.videoPayloads, {"96"});
        Fill(f.videoRtpmaps, {"VP8/90000"});
        f.fingerprint = kFingerprint;
        f.audioSsrc = 1234;
        f.videoSsrc = 5678;
        return f;
    }
    // An answer to a browser offer whose BUNDLE group named 0 and 1.
    static CBrowserSdpFields AnswerFields() {
        CBrowserSdpFields f = OfferFields();
        f.offer = false;
        f.audioMid = "0";
        f.videoMid = "1";
        f.audioDirection = "sendonly";
        f.videoDirection = "inactive";
        return f;
    }

    // Writes the SDP and checks its session identifier: the counter, then
    // four digits 0..8 drawn from the thread's generator. The text comes
    // back with the identifier written as ID.
    static std::string Write(const CBrowserSdpFields& f) {
        KivPlatform::SeedThreadRandom(20240601);
        std::string digits;
        for (int i = 0; i < 4; ++i) digits += static_cast<char>('0' + KivPlatform::NextThreadRandom() % 9);
        KivPlatform::SeedThreadRandom(20240601);
        CWebRTCBuildSDP b;
        std::string text = b.WriteBrowserSDP(f).GetText();
        const std::string id = b.GetSessionId().GetText();
        EXPECT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]{1,5}[0-8]{4}"))) << id;
        EXPECT_EQ(id.substr(id.size() - 4), digits);
        const std::string origin = "o=- " + id + " 0 IN IP4 0.0.0.0\r\n";
        const size_t at = text.find(origin);
        EXPECT_NE(at, std::string::npos) << text;
        if (at != std::string::npos) text.replace(at, origin.size(), "o=- ID 0 IN IP4 0.0.0.0\r\n");
        return text;
    }
};

std::string Lines(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* l : lines) out += std::string(l) + "\r\n";
    return out;
}

const std::string kSessionHead = Lines({"v=0", "o=- ID 0 IN IP4 0.0.0.0", "s=-", "t=0 0", "a=sendrecv",
                                        "a=fingerprint:sha-256 01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:"
                                        "45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF"});

TEST_F(SdpWriter, OfferForACallFromTheSipSide) {
    const std::string expected = kSessionHead + Lines({
        "a=group:BUNDLE sdparta_0 sdparta_1",
        "a=ice-options:trickle",
        "m=audio 40000 RTP/AVP 0 8",
        "c=IN IP4 192.0.2.10",
        "a=candidate:0 1 UDP 2128609535 192.0.2.10 40000 typ host",
        "a=candidate:0 2 UDP 2128609534 192.0.2.10 40001 typ host",
        "a=sendrecv",
        "a=ice-ufrag:a1b2c3d4",
        "a=ice-pwd:0123456789abcdef0123456789abcdef",
        "a=mid:sdparta_0",
        "a=rtcp-mux",
        "a=rtpmap:0 PCMU/8000",
        "a=rtpmap:8 PCMA/8000",
        "a=setup:actpass",
        "a=ssrc:1234 cname:{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
        "m=video 40000 RTP/AVP 96",
        "c=IN IP4 192.0.2.10",
        "a=candidate:0 1 UDP 2128609535 192.0.2.10 40000 typ host",
        "a=candidate:0 2 UDP 2128609534 192.0.2.10 40001 typ host",
        "a=sendrecv",
        "a=ice-ufrag:a1b2c3d4",
        "a=ice-pwd:0123456789abcdef0123456789abcdef",
        "a=mid:sdparta_1",
        "a=rtcp-fb:96 nack",
        "a=rtcp-fb:96 nack pli",
        "a=rtcp-fb:96 ccm fir",
        "a=rtcp-mux",
        "a=rtpmap:96 VP8/90000",
        "a=setup:actpass",
        "a=ssrc:5678 cname:{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
    });
    EXPECT_EQ(Write(OfferFields()), expected);
}

TEST_F(SdpWriter, AnswerCarriesTheBrowsersMidsAndSetupActive) {
    const std::string expected = kSessionHead + Lines({
        "a=group:BUNDLE 0 1",
        "a=ice-options:trickle",
        "m=audio 40000 RTP/AVP 0 8",
        "c=IN IP4 192.0.2.10",
        "a=candidate:0 1 UDP 2128609535 192.0.2.10 40000 typ host",
        "a=candidate:0 2 UDP 2128609534 192.0.2.10 40001 typ host",
        "a=sendonly",
        "a=ice-ufrag:a1b2c3d4",
        "a=ice-pwd:0123456789abcdef0123456789abcdef",
        "a=mid:0",
        "a=rtcp-mux",
        "a=rtpmap:0 PCMU/8000",
        "a=rtpmap:8 PCMA/8000",
        "a=setup:active",
        "a=ssrc:1234 cname:{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
        "m=video 40000 RTP/AVP 96",
        "c=IN IP4 192.0.2.10",
        "a=candidate:0 1 UDP 2128609535 192.0.2.10 40000 typ host",
        "a=candidate:0 2 UDP 2128609534 192.0.2.10 40001 typ host",
        "a=inactive",
        "a=ice-ufrag:a1b2c3d4",
        "a=ice-pwd:0123456789abcdef0123456789abcdef",
        "a=mid:1",
        "a=rtcp-fb:96 nack",
        "a=rtcp-fb:96 nack pli",
        "a=rtcp-fb:96 ccm fir",
        "a=rtcp-mux",
        "a=rtpmap:96 VP8/90000",
        "a=setup:active",
        "a=ssrc:5678 cname:{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
    });
    EXPECT_EQ(Write(AnswerFields()), expected);
}

TEST_F(SdpWriter, AnswerWithoutVideoKeepsTheBrowsersSecondMidInTheGroup) {
    CBrowserSdpFields f = AnswerFields();
    f.videoPayloads.RemoveAll();
    f.videoRtpmaps.RemoveAll();
    const std::string expected = kSessionHead + Lines({
        "a=group:BUNDLE 0 1",
        "a=ice-options:trickle",
        "m=audio 40000 RTP/AVP 0 8",
        "c=IN IP4 192.0.2.10",
        "a=candidate:0 1 UDP 2128609535 192.0.2.10 40000 typ host",
        "a=candidate:0 2 UDP 2128609534 192.0.2.10 40001 typ host",
        "a=sendonly",
        "a=ice-ufrag:a1b2c3d4",
        "a=ice-pwd:0123456789abcdef0123456789abcdef",
        "a=mid:0",
        "a=rtcp-mux",
        "a=rtpmap:0 PCMU/8000",
        "a=rtpmap:8 PCMA/8000",
        "a=setup:active",
        "a=ssrc:1234 cname:{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
    });
    EXPECT_EQ(Write(f), expected);

    // Offered without video: the group names the audio mid alone.
    CBrowserSdpFields offer = OfferFields();
    offer.videoPayloads.RemoveAll();
    offer.videoRtpmaps.RemoveAll();
    const std::string text = Write(offer);
    EXPECT_NE(text.find("\r\na=group:BUNDLE sdparta_0\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("m=video"), std::string::npos) << text;
}

TEST_F(SdpWriter, LinesLeftOutForMissingTexts) {
    // No fingerprint, no mids (an answer to an offer without BUNDLE), no
    // address, no audio codecs: no fingerprint, group, mid or candidate
    // lines, and an audio m-line without formats.
    CBrowserSdpFields f;
    f.audioPort = f.videoPort = 9;
    Fill(f.videoPayloads, {"96"});
    Fill(f.videoRtpmaps, {"VP8/90000"});
    const std::string text = Write(f);
    const std::string expected = Lines({
        "v=0",
        "o=- ID 0 IN IP4 0.0.0.0",
        "s=-",
        "t=0 0",
        "a=sendrecv",
        "a=ice-options:trickle",
        "m=audio 9 RTP/AVP",
        "c=IN IP4 ",
        "a=sendrecv",
        "a=ice-ufrag:a1b2c3d4",
        "a=ice-pwd:0123456789abcdef0123456789abcdef",
        "a=rtcp-mux",
        "a=setup:active",
        "a=ssrc:0 cname:{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
        "m=video 9 RTP/AVP 96",
        "c=IN IP4 ",
        "a=sendrecv",
        "a=ice-ufrag:a1b2c3d4",
        "a=ice-pwd:0123456789abcdef0123456789abcdef",
        "a=rtcp-fb:96 nack",
        "a=rtcp-fb:96 nack pli",
        "a=rtcp-fb:96 ccm fir",
        "a=rtcp-mux",
        "a=rtpmap:96 VP8/90000",
        "a=setup:active",
        "a=ssrc:0 cname:{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
    });
    EXPECT_EQ(text, expected);
}

TEST_F(SdpWriter, FeedbackLinesPayloadByPayload) {
    CBrowserSdpFields f = OfferFields();
    f.videoPayloads.RemoveAll();
    f.videoRtpmaps.RemoveAll();
    Fill(f.videoPayloads, {"96", "34"});
    Fill(f.videoRtpmaps, {"VP8/90000", "H263/90000"});
    const std::string text = Write(f);
    const std::string block = Lines({"a=mid:sdparta_1", "a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli",
                                     "a=rtcp-fb:96 ccm fir", "a=rtcp-fb:34 nack", "a=rtcp-fb:34 nack pli",
                                     "a=rtcp-fb:34 ccm fir", "a=rtcp-mux", "a=rtpmap:96 VP8/90000",
                                     "a=rtpmap:34 H263/90000", "a=setup:actpass"});
    EXPECT_NE(text.find("m=video 40000 RTP/AVP 96 34\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(block), std::string::npos) << text;
}

// What the reader finds in a written SDP is what it was written from.
TEST_F(SdpWriter, WrittenTextsReadBack) {
    struct Case {
        const char* name;
        CBrowserSdpFields fields;
        const char *audioMid, *videoMid;
    };
    CBrowserSdpFields noVideo = AnswerFields();
    noVideo.videoPayloads.RemoveAll();
    noVideo.videoRtpmaps.RemoveAll();
    Case cases[] = {
        {"offer", OfferFields(), "sdparta_0", "sdparta_1"},
        {"answer", AnswerFields(), "0", "1"},
        {"answer without video", noVideo, "0", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWebRTCBuildSDP b;
        const CKivString text = b.WriteBrowserSDP(c.fields);
        CWebRTCParseSDP p;
        ASSERT_TRUE(p.Parse(text));
        CKivStringList ap, ar, vp, vr;
        p.GetAudioPayloads(ap, ar);
        p.GetVideoPayloads(vp, vr);
        EXPECT_EQ(Texts(ap), Texts(c.fields.audioPayloads));
        EXPECT_EQ(Texts(ar), Texts(c.fields.audioRtpmaps));
        EXPECT_EQ(Texts(vp), Texts(c.fields.videoPayloads));
        EXPECT_EQ(Texts(vr), Texts(c.fields.videoRtpmaps));
        const std::string audioDirection = c.fields.audioDirection.IsEmpty() ? "sendrecv" : c.fields.audioDirection.GetText();
        EXPECT_EQ(p.GetMediaDirection(p.FindAudioMedia()).GetText(), audioDirection);
        if (c.fields.videoPayloads.GetCount()) {
            const std::string videoDirection =
                c.fields.videoDirection.IsEmpty() ? "sendrecv" : c.fields.videoDirection.GetText();
            EXPECT_EQ(p.GetMediaDirection(p.FindVideoMedia()).GetText(), videoDirection);
            CKivString s1, s2;
            ASSERT_TRUE(p.GetVideoSSRC(s1, s2));
            EXPECT_STREQ(s1.GetText(), "5678");
        } else {
            EXPECT_EQ(p.FindVideoMedia(), -1);
        }
        CKivString ufrag, pwd;
        ASSERT_TRUE(p.GetIceCredentials(ufrag, pwd));
        EXPECT_STREQ(ufrag.GetText(), kUfrag);
        EXPECT_STREQ(pwd.GetText(), kPassword);
        CKivString a("none"), v("none");
        ASSERT_TRUE(p.GetBundleMids(a, v));
        EXPECT_STREQ(a.GetText(), c.audioMid);
        EXPECT_STREQ(v.GetText(), c.videoMid);
        CKivString hash, fp;
        ASSERT_TRUE(p.GetFingerprint(hash, fp));
        EXPECT_STREQ(hash.GetText(), "sha-256");
        EXPECT_STREQ(fp.GetText(), kFingerprint);
    }
}

TEST_F(SdpWriter, AnnouncedAddressInEveryAddressField) {
    CBrowserSdpFields f = OfferFields();
    f.address = "203.0.113.7";
    const std::string text = Write(f);
    EXPECT_EQ(text.find("192.0.2.10"), std::string::npos) << text;
    size_t count = 0;
    for (size_t at = text.find("203.0.113.7"); at != std::string::npos; at = text.find("203.0.113.7", at + 1)) ++count;
    EXPECT_EQ(count, 6u) << text;  // two c= lines and four candidates
}

TEST_F(SdpWriter, IceSettingsAndTheirFallbacks) {
    struct Case {
        const char* key;
        std::string configured;
        bool used;
    } cases[] = {
        {"ice.ufrag", "abcd", true},
        {"ice.ufrag", "Ab+/9", true},
        {"ice.ufrag", "abc", false},
        {"ice.ufrag", "ab cd", false},
        {"ice.ufrag", "ab:cd", false},
        {"ice.ufrag", std::string(257, 'a'), false},
        {"ice.ufrag", "", false},
        {"ice.password", "0123456789012345678901", true},
        {"ice.password", "012345678901234567890", false},
        {"ice.password", "0123456789-0123456789-0123", false},
        {"ice.password", "0123456789012345678901\r\na=x", false},
        {"ice.cname", "ABCDEF01-2345-6789-abcd-ef0123456789", true},
        {"ice.cname", "not-a-guid", false},
        {"ice.cname", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.configured);
        CKivSettings::SetOverride(c.key, std::nullopt);
        const std::string fallback = c.key == std::string("ice.ufrag")      ? IceUfragSetting()
                                     : c.key == std::string("ice.password") ? IcePasswordSetting()
                                                                            : IceCnameSetting();
        CKivSettings::SetOverride(c.key, c.configured);
        const std::string got = c.key == std::string("ice.ufrag")      ? IceUfragSetting()
                                : c.key == std::string("ice.password") ? IcePasswordSetting()
                                                                       : IceCnameSetting();
        EXPECT_EQ(got, c.used ? c.configured : fallback);
    }
}

TEST_F(SdpWriter, DefaultsWhenNothingIsConfigured) {
    TearDown();
    const std::string password = IcePasswordSetting();
    EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{32}"))) << password;
    EXPECT_EQ(IcePasswordSetting(), password);  // drawn once per process
    EXPECT_TRUE(std::regex_match(IceUfragSetting(), std::regex("[0-9a-f]{8}")));
    EXPECT_TRUE(IsGuidText(IceCnameSetting()));
    CWebRTCBuildSDP b;
    EXPECT_EQ(b.GetIcePassword(), password);
    EXPECT_EQ(b.GetIceUfrag(), IceUfragSetting());
}

TEST(SdpWriterLines, CandidatePriorities) {
    // RFC 8445 host priorities: type preference 126, local preference 57344.
    for (int component : {1, 2}) {
        const unsigned long long priority = (1ull << 24) * 126 + (1ull << 8) * 57344 + (256 - component);
        CWebRTCBuildSDP b;
        const int m = b.AddMedia("audio", 5000);
        ASSERT_EQ(m, 0);
        b.AddCandidate(m, component, "198.51.100.1", 5000);
        b.SetSessionId();
        b.SetOrigin();
        b.AddTime();
        const std::string text = b.ToString().GetText();
        EXPECT_NE(text.find("a=candidate:0 " + std::to_string(component) + " UDP " + std::to_string(priority) +
                            " 198.51.100.1 5000 typ host\r\n"),
                  std::string::npos)
            << text;
    }
}

TEST(SdpWriterLines, MediaAttributesNeedTheirMLine) {
    CWebRTCBuildSDP b;
    b.SetSessionId();
    b.SetOrigin();
    b.AddTime();
    b.AddRtcpMux(0);
    b.AddSetup(3, true);
    b.AddSsrc(-1, 1);
    b.AddConnection(0, "192.0.2.1");
    const std::string text = b.ToString().GetText();
    EXPECT_NE(text.find("t=0 0\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("a="), std::string::npos) << text;
    EXPECT_EQ(text.find("c="), std::string::npos) << text;
}

} // namespace
