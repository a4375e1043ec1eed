// The SIP-side SDP: offers built from a browser-like codec choice, hold and
// unhold, the version rules, and the codec lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/sdp/CodecList.h"
#include "sip/sdp/PacketBuildSDP.h"

using namespace KivPhoneSDK;

namespace {

// Keeps the order given. SetLists pairs its two lists by position, so the payload list and the
// rtpmap list of one call must line up.
CKivStringList List(const std::vector<const char*>& texts) {
    CKivStringList list;
    for (const char* t : texts) list.AddTail(t);
    return list;
}

// Copies the list in order into a vector, so that one EXPECT_EQ compares count, order and text and
// prints both sides on failure.
std::vector<std::string> Texts(const CKivStringList& list) {
    std::vector<std::string> out;
    for (auto* n = list.GetHead(); n; n = n->next) out.emplace_back(n->text.GetText());
    return out;
}

// A browser's audio offer (Opus, G722, PCMU, PCMA, iLBC, telephone-event)
// and VP8/H264 video, as the bridge passes them on.
struct BrowserOffer {
    CAudioCodecList audio;
    CVideoCodecList video;
    // Entry n of the first list belongs to entry n of the second: 111 is opus, 102 is iLBC. The
    // audio side is filtered on SetLists, so 111, 9 and 126 don't reach the offers expected below.
    BrowserOffer() {
        audio.SetLists(List({"111", "9", "0", "8", "102", "126"}),
                       List({"opus/48000/2", "G722/8000", "PCMU/8000", "PCMA/8000", "iLBC/8000",
                             "telephone-event/8000"}));
        video.SetLists(List({"96", "97"}), List({"VP8/90000", "rtx/90000"}));
    }
};

// The session id and version are per builder; the golden texts use the
// builder's own values.
std::string Expected(const CPacketBuildSDP& b, const std::string& body, unsigned version) {
    return "v=0\r\no=alice " + std::string(b.GetSessionIdText().GetText()) + " " + std::to_string(version) +
           " IN IP4 192.0.2.10\r\n" + body;
}

} // namespace

TEST(SdpBuild, DialOfferFromBrowserOffer) {
    BrowserOffer offer;
    CPacketBuildSDP builder;
    CKivString sdp;
    // The two ports end up in the m=audio and m=video lines. The browser's telephone-event payload
    // 126 isn't passed on: the audio line ends with the builder's own 101 and its fmtp 0-16. Video
    // payloads go through unfiltered, rtx included.
    ASSERT_TRUE(builder.Build("alice", "", "sendrecv", "sendrecv", "192.0.2.10", "192.0.2.10", 40000, 40002,
                              offer.audio, offer.video, sdp));
    // The first build uses the session id's number as its version too, so id is the base for the
    // version checks.
    const unsigned id = builder.GetSessionIdText().ToUInt();
    EXPECT_EQ(std::string(sdp.GetText()),
              Expected(builder,
                       "s=no subject\r\n"
                       "c=IN IP4 192.0.2.10\r\n"
                       "t=0 0\r\n"
                       "m=audio 40000 RTP/AVP 0 8 102 101\r\n"
                       "a=rtpmap:0 PCMU/8000\r\n"
                       "a=rtpmap:8 PCMA/8000\r\n"
                       "a=rtpmap:102 iLBC/8000\r\n"
                       "a=rtpmap:101 telephone-event/8000\r\n"
                       "a=fmtp:101 0-16\r\n"
                       "a=sendrecv\r\n"
                       "m=video 40002 RTP/AVP 96 97\r\n"
                       "a=rtpmap:96 VP8/90000\r\n"
                       "a=rtpmap:97 rtx/90000\r\n"
                       "a=sendrecv\r\n",
                       id));
}

TEST(SdpBuild, HoldUnholdAndVersionRules) {
    BrowserOffer offer;
    CVideoCodecList noVideo;
    CPacketBuildSDP builder;
    CKivString first, same, hold, unhold;
    // Video port -1 leaves out the m=video section even though offer.video has entries.
    ASSERT_TRUE(builder.BuildOneDirection("alice", "call", "sendrecv", "192.0.2.10", "192.0.2.10", 40000, -1,
                                          offer.audio, offer.video, first));
    const unsigned id = builder.GetSessionIdText().ToUInt();
    // Same input: same version. Hold (sendonly, c=0.0.0.0): one up. Unhold
    // equal to the first build: up again (only the previous build counts).
    ASSERT_TRUE(builder.BuildOneDirection("alice", "call", "sendrecv", "192.0.2.10", "192.0.2.10", 40000, -1,
                                          offer.audio, offer.video, same));
    // Comparing the whole text covers the version in the o= line as well.
    EXPECT_EQ(std::string(same.GetText()), std::string(first.GetText()));
    ASSERT_TRUE(builder.BuildOneDirection("alice", "call", "sendonly", "0.0.0.0", "192.0.2.10", 40000, -1,
                                          offer.audio, noVideo, hold));
    EXPECT_EQ(std::string(hold.GetText()),
              Expected(builder,
                       "s=call\r\n"
                       "c=IN IP4 0.0.0.0\r\n"
                       "t=0 0\r\n"
                       "m=audio 40000 RTP/AVP 0 8 102 101\r\n"
                       "a=rtpmap:0 PCMU/8000\r\n"
                       "a=rtpmap:8 PCMA/8000\r\n"
                       "a=rtpmap:102 iLBC/8000\r\n"
                       "a=rtpmap:101 telephone-event/8000\r\n"
                       "a=fmtp:101 0-16\r\n"
                       "a=sendonly\r\n",
                       id + 1));
    ASSERT_TRUE(builder.BuildOneDirection("alice", "call", "sendrecv", "192.0.2.10", "192.0.2.10", 40000, -1,
                                          offer.audio, offer.video, unhold));
    // Versions run id, id, id + 1, id + 2 over the four builds: the unhold text differs from the
    // hold text just before it, so it counts as a change.
    EXPECT_EQ(builder.GetVersion(), id + 2);
    // The blank before the number and the " IN IP4" after it tie the match to the version field of
    // the o= line, not to the session id.
    EXPECT_NE(std::string(unhold.GetText()).find(" " + std::to_string(id + 2) + " IN IP4"), std::string::npos);
    // The origin user alone does not change the version.
    CKivString otherUser;
    // Same arguments as the unhold build apart from the user, so any change of version here could
    // come from the user alone.
    ASSERT_TRUE(builder.BuildOneDirection("bob", "call", "sendrecv", "192.0.2.10", "192.0.2.10", 40000, -1,
                                          offer.audio, offer.video, otherUser));
    EXPECT_EQ(builder.GetVersion(), id + 2);
}

TEST(SdpBuild, ReInviteAnswerWithoutSupportedCodecOrVideo) {
    // Only Opus offered: the audio m-line still carries 101; no origin user
    // gives "-"; no direction writes no attribute.
    CAudioCodecList audio;
    // The filter leaves this list without a usable codec, the case where the m-line would
    // otherwise have no payload at all.
    audio.SetLists(List({"111"}), List({"opus/48000/2"}));
    CVideoCodecList video;
    video.SetLists(List({"96"}), List({"VP8/90000"}));
    CPacketBuildSDP builder;
    CKivString sdp;
    // On a first build version and session id are equal, which is why the expected o= line below
    // repeats the same text.
    ASSERT_TRUE(builder.BuildOneDirection("", "s1", "", "192.0.2.10", "192.0.2.10", 40000, -1, audio, video, sdp));
    EXPECT_EQ(std::string(sdp.GetText()),
              "v=0\r\no=- " + std::string(builder.GetSessionIdText().GetText()) + " " +
                  builder.GetSessionIdText().GetText() +
                  " IN IP4 192.0.2.10\r\n"
                  "s=s1\r\n"
                  "c=IN IP4 192.0.2.10\r\n"
                  "t=0 0\r\n"
                  "m=audio 40000 RTP/AVP 101\r\n"
                  "a=rtpmap:101 telephone-event/8000\r\n"
                  "a=fmtp:101 0-16\r\n");
}

TEST(SdpBuild, SessionIdsAreDistinctAndShaped) {
    // The counter part moves on for every id; the last four digits are 0-8.
    std::vector<uint32_t> ids;
    // MakeSessionId is called without a builder, so the ids have to differ through state that
    // outlives a single call.
    for (int i = 0; i < 50; ++i) ids.push_back(CPacketBuildSDP::MakeSessionId());
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string text = std::to_string(ids[i]);
        // Stops the test before substr: text.size() - 4 would wrap around for a text shorter than
        // four digits.
        ASSERT_GE(text.size(), 6u);
        for (char c : text.substr(text.size() - 4)) EXPECT_LE(c, '8') << text;
        // Dividing by 10000 cuts off the last four digits, so the leading part must differ for
        // each pair of ids. A difference in the last digits alone would not pass.
        for (size_t j = 0; j < i; ++j) EXPECT_NE(ids[i] / 10000, ids[j] / 10000);
    }
}

TEST(CodecList, SupportedAudioCodecs) {
    struct Case {
        const char* rtpmap;
        bool supported;
    };
    // Case and blanks don't matter, even blanks inside the name: "g 7 2 9/8000" counts as G729.
    // The clock rate does matter, since "PCMU" alone is refused. telephone-event is not counted as
    // a codec.
    const Case cases[] = {
        {"PCMU/8000", true},  {"pcma / 8000", true}, {"GSM/8000", true},      {"ilbc/8000", true},
        {"G729/8000", true},  {"g 7 2 9/8000", true}, {"opus/48000/2", false}, {"G722/8000", false},
        {"PCMU", false},      {"", false},           {"telephone-event/8000", false},
    };
    for (const Case& c : cases) EXPECT_EQ(CAudioCodecList::IsSupportedAudioCodec(c.rtpmap), c.supported) << c.rtpmap;
}

TEST(CodecList, AssignmentFiltersAudioAndKeepsVideo) {
    CAudioCodecList audio;
    // 111 and 101 drop out together with their rtpmaps, so the two lists stay aligned: 0 with
    // PCMU, 18 with G729.
    audio.SetLists(List({"111", "0", "18", "101"}), List({"opus/48000/2", "PCMU/8000", "G729/8000", "x"}));
    EXPECT_EQ(Texts(audio.GetPayloads()), (std::vector<std::string>{"0", "18"}));
    EXPECT_EQ(Texts(audio.GetRtpmaps()), (std::vector<std::string>{"PCMU/8000", "G729/8000"}));
    // The codec entries and the payload/rtpmap lists are separate data. The reset works on the
    // entries; the lists set above survive it and are still found in the copy below.
    audio.ResetToDefaults();
    EXPECT_TRUE(audio.AddCodec(1, 100));
    // Codec id 6 is refused and adds no entry, so it doesn't count towards the 5 checked below.
    EXPECT_FALSE(audio.AddCodec(6, 1));
    CAudioCodecList copy;
    copy = audio;
    // Four default entries plus the added one. An ASSERT, because GetEntry(4) needs that fifth
    // entry to exist.
    ASSERT_EQ(copy.GetEntryCount(), 5);
    EXPECT_EQ(copy.GetEntry(4).id, 1u);
    EXPECT_EQ(copy.GetEntry(4).payloadType, 100);
    EXPECT_EQ(Texts(copy.GetPayloads()), (std::vector<std::string>{"0", "18"}));

    CVideoCodecList video;
    // Payload type -1 asks for the codec's own default: 96 for id 0 and 115 for id 2. An explicit
    // value such as 40 for id 1 is kept as given.
    EXPECT_TRUE(video.AddCodec(0, -1, 5, nullptr));
    EXPECT_TRUE(video.AddCodec(2, -1, 0, nullptr));
    EXPECT_TRUE(video.AddCodec(1, 40, 0, nullptr));
    EXPECT_FALSE(video.AddCodec(3, -1, 0, nullptr));
    ASSERT_EQ(video.GetEntryCount(), 3);
    EXPECT_EQ(video.GetEntry(0).payloadType, 96);
    EXPECT_EQ(video.GetEntry(1).payloadType, 115);
    EXPECT_EQ(video.GetEntry(2).payloadType, 40);
    video.RemoveCodec(2);
    EXPECT_EQ(video.GetEntryCount(), 2);
    // Unlike audio, an unknown name such as "whatever/1" is kept: the video list doesn't filter by
    // codec.
    video.SetLists(List({"96", "100"}), List({"VP8/90000", "whatever/1"}));
    EXPECT_EQ(Texts(video.GetRtpmaps()), (std::vector<std::string>{"VP8/90000", "whatever/1"}));
}
