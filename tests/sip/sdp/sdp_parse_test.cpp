// Reading a peer's SIP-side SDP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/sdp/PacketParseSDP.h"

using namespace KivPhoneSDK;

namespace {

// Turns the linked list into a vector in list order; an entry with empty text stays in as "", so
// positions still match between payloads and rtpmaps.
std::vector<std::string> Texts(const CKivStringList& list) {
    std::vector<std::string> out;
    for (auto* n = list.GetHead(); n; n = n->next) out.emplace_back(n->text.GetText());
    return out;
}

// Payload 0 in the audio line and 34 in the video line have no rtpmap on purpose. Each media
// section has its own direction, while the c= line stands at session level.
const char kAnswer[] =
    "v=0\r\n"
    "o=- 1 2 IN IP4 198.51.100.7\r\n"
    "s=-\r\n"
    "c=IN IP4 198.51.100.7\r\n"
    "t=0 0\r\n"
    "m=audio 30000 RTP/AVP 8 0 101\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=sendonly\r\n"
    "m=video 30002 RTP/AVP 96 34\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=inactive\r\n";

} // namespace

TEST(SdpParse, AnswerWithAudioAndVideo) {
    CPacketParseSDP p;
    ASSERT_TRUE(p.Parse(kAnswer));
    // The argument counts lines of one kind, the result is the index among all m-lines. The first
    // video line is therefore at 1, and asking for a second audio line gives -1.
    EXPECT_EQ(p.FindAudio(0), 0);
    EXPECT_EQ(p.FindVideo(0), 1);
    EXPECT_EQ(p.FindAudio(1), -1);
    CAudioCodecList audio;
    int te = 0;
    // The telephone-event payload comes back through te and is left out of the codec list, so 101
    // doesn't appear among the payloads below.
    p.GetAudioCodecs(0, audio, te);
    EXPECT_EQ(te, 101);
    // 0 has no rtpmap: it takes its standard mapping instead of being lost.
    EXPECT_EQ(Texts(audio.GetPayloads()), (std::vector<std::string>{"8", "0"}));
    EXPECT_EQ(Texts(audio.GetRtpmaps()), (std::vector<std::string>{"PCMA/8000", "PCMU/8000"}));
    CVideoCodecList video;
    p.GetVideoCodecs(0, video);
    EXPECT_EQ(Texts(video.GetPayloads()), (std::vector<std::string>{"96", "34"}));
    // Video has no fallback mapping here: 34 stays in the list with an empty rtpmap, which keeps
    // both lists the same length.
    EXPECT_EQ(Texts(video.GetRtpmaps()), (std::vector<std::string>{"VP8/90000", ""}));
    int port = 0;
    EXPECT_TRUE(p.GetAudioPort(0, port));
    EXPECT_EQ(port, 30000);
    // The index counts video lines only: 0 is the first video line although it is the second
    // m-line, and 1 is already past the end.
    EXPECT_TRUE(p.GetVideoPort(0, port));
    EXPECT_EQ(port, 30002);
    EXPECT_FALSE(p.GetVideoPort(1, port));
    CKivString text;
    EXPECT_TRUE(p.GetConnectionAddress(text));
    EXPECT_STREQ(text.GetText(), "198.51.100.7");
    EXPECT_TRUE(p.GetAudioDirection(0, text));
    EXPECT_STREQ(text.GetText(), "sendonly");
    EXPECT_TRUE(p.GetVideoDirection(0, text));
    EXPECT_STREQ(text.GetText(), "inactive");
    EXPECT_TRUE(p.IsAudioSendOnly());
    EXPECT_STREQ(p.GetRtpmap(0, "8").GetText(), "PCMA/8000");
    // GetRtpmap reports only what the peer wrote. The standard mapping for 0 is filled in by
    // GetAudioCodecs, not here.
    EXPECT_STREQ(p.GetRtpmap(0, "0").GetText(), "");
}

TEST(SdpParse, RtpmapCasesAndTelephoneEvents) {
    // Mixed-case attribute names and codec names, blanks around the slash,
    // two telephone-events (the one at 8000 Hz, the clock of every codec
    // the user agent carries, is taken), a dynamic payload with
    // no rtpmap (dropped), a session-level direction (the m-line's own wins), c= only on
    // the m-line, hold address 0.0.0.0.
    const char sdp[] =
        "v=0\r\n"
        "o=- 1 1 IN IP4 0.0.0.0\r\n"
        "s=-\r\n"
        "t=0 0\r\n"
        "a=recvonly\r\n"
        "m=AUDIO 4000 RTP/AVP 110 97 3 100 18 98\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=RTPMAP:110 telephone-event/48000\r\n"
        "a=rtpmap:97 pcmu / 8000\r\n"
        "a=rtpmap:100 Telephone-Event/8000\r\n"
        "a=rtpmap:18 G729/8000\r\n"
        "a=SendRecv\r\n";
    CPacketParseSDP p;
    ASSERT_TRUE(p.Parse(sdp));
    CAudioCodecList audio;
    int te = 0;
    p.GetAudioCodecs(0, audio, te);
    EXPECT_EQ(te, 100);
    EXPECT_EQ(Texts(audio.GetPayloads()), (std::vector<std::string>{"97", "3", "18"}));
    EXPECT_EQ(Texts(audio.GetRtpmaps()), (std::vector<std::string>{"pcmu / 8000", "GSM/8000", "G729/8000"}));
    CKivString text("unchanged");
    EXPECT_TRUE(p.GetConnectionAddress(text));
    EXPECT_STREQ(text.GetText(), "0.0.0.0");
    EXPECT_TRUE(p.GetAudioDirection(0, text));
    EXPECT_STREQ(text.GetText(), "sendrecv");
    EXPECT_FALSE(p.IsAudioSendOnly());
    EXPECT_TRUE(p.GetAudioConnectionAddress(0, text));
    EXPECT_STREQ(text.GetText(), "0.0.0.0");
}

// A direction or address given once for the session holds for every m-line
// without its own; an m-line's own c= wins over the session's.
TEST(SdpParse, SessionLevelDirectionAndAudioAddress) {
    const char sdp[] =
        "v=0\r\n"
        "o=- 1 1 IN IP4 192.0.2.1\r\n"
        "s=-\r\n"
        "c=IN IP4 192.0.2.1\r\n"
        "t=0 0\r\n"
        "a=sendonly\r\n"
        "m=video 5002 RTP/AVP 96\r\n"
        "a=rtpmap:96 VP8/90000\r\n"
        "a=recvonly\r\n"
        "m=audio 5000 RTP/AVP 0\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "m=audio 5004 RTP/AVP 0\r\n";
    CPacketParseSDP p;
    ASSERT_TRUE(p.Parse(sdp));
    CKivString text;
    EXPECT_TRUE(p.GetAudioDirection(0, text));
    EXPECT_STREQ(text.GetText(), "sendonly");
    EXPECT_TRUE(p.GetVideoDirection(0, text));
    EXPECT_STREQ(text.GetText(), "recvonly");
    EXPECT_TRUE(p.GetAudioConnectionAddress(0, text));
    EXPECT_STREQ(text.GetText(), "0.0.0.0");
    EXPECT_TRUE(p.GetAudioConnectionAddress(1, text));
    EXPECT_STREQ(text.GetText(), "192.0.2.1");
    EXPECT_FALSE(p.GetAudioConnectionAddress(2, text));
    EXPECT_TRUE(p.GetConnectionAddress(text));
    EXPECT_STREQ(text.GetText(), "192.0.2.1");
}

TEST(SdpParse, AbsentPartsAndBadInput) {
    CPacketParseSDP p;
    EXPECT_FALSE(p.Parse(""));
    EXPECT_FALSE(p.Parse(nullptr));
    EXPECT_FALSE(p.Parse("this is not sdp"));
    // Every getter answers "absent" after a failed parse.
    EXPECT_EQ(p.FindAudio(0), -1);
    CKivString text("kept");
    EXPECT_FALSE(p.GetConnectionAddress(text));
    EXPECT_FALSE(p.GetAudioConnectionAddress(0, text));
    EXPECT_FALSE(p.GetAudioDirection(0, text));
    EXPECT_STREQ(text.GetText(), "kept");
    CAudioCodecList audio;
    audio.SetLists(CKivStringList(), CKivStringList());
    int te = 5;
    p.GetAudioCodecs(0, audio, te);
    EXPECT_EQ(te, -1);

    ASSERT_TRUE(p.Parse("v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\nm=video 5 RTP/AVP 96\r\n"));
    EXPECT_FALSE(p.GetConnectionAddress(text));
    EXPECT_FALSE(p.GetAudioDirection(0, text));
    EXPECT_FALSE(p.GetVideoDirection(0, text));
    int port = 0;
    EXPECT_FALSE(p.GetAudioPort(0, port));
    EXPECT_FALSE(p.GetAudioPort(-1, port));
    EXPECT_STREQ(p.GetRtpmap(-1, "96").GetText(), "");
    EXPECT_STREQ(p.GetRtpmap(7, "96").GetText(), "");
}

TEST(SdpParse, LineEndsOtherThanCrLf) {
    // Peers that end lines with a lone LF (or CR) are read the same way, and
    // an m-line cut after its protocol at the very end is rejected without
    // reading past the text.
    const char* const lfOnly =
        "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 5004 RTP/AVP 0\n";
    // The last line has no line end at all, so the end of the text must close it too.
    const char* const crOnly =
        "v=0\ro=- 1 1 IN IP4 192.0.2.1\rs=-\rc=IN IP4 192.0.2.1\rt=0 0\rm=audio 5004 RTP/AVP 0";
    for (const char* text : {lfOnly, crOnly}) {
        CPacketParseSDP p;
        ASSERT_TRUE(p.Parse(text));
        int port = 0;
        EXPECT_TRUE(p.GetAudioPort(0, port));
        EXPECT_EQ(port, 5004);
        CAudioCodecList audio;
        int te = 0;
        p.GetAudioCodecs(0, audio, te);
        // Payload 0 has no rtpmap in either text, so the count of 1 also relies on the standard
        // mapping.
        EXPECT_EQ(audio.GetPayloads().GetCount(), 1u);
    }
    // Both texts stop inside the protocol name, with no payload list, and end in a single LF or
    // CR, where a parser expecting two characters would step too far.
    const char* const cut[] = {
        "v=0\r\no=- 1 1 IN IP4 1.1.1.1\r\ns=x\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio 4999 RTP/A\n",
        "v=0\r\no=- 1 1 IN IP4 1.1.1.1\r\ns=x\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio 4999 RTP/A\r",
    };
    for (const char* text : cut) {
        CPacketParseSDP p;
        // No result is compared: these calls exercise the end of the text, and the port lookup has
        // to cope with whatever Parse left behind.
        p.Parse(text);
        int port = 0;
        p.GetAudioPort(0, port);
    }
}
