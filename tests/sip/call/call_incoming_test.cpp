// Incoming calls: the offer, retransmitted INVITEs, accept, reject, ACK,
// CANCEL, hang-up before the ACK and a 200 that is never acknowledged.
#include <gtest/gtest.h>

#include "sip/call/call_test_peer.h"
#include "sip/sdp/PacketParseSDP.h"

namespace KivTest {
namespace {

using Strings = std::vector<std::string>;

// Branch, From tag, Call-ID and CSeq are fixed, so two calls with the same arguments give
// identical text, which is how the tests play a retransmission. To has no tag because there is no
// dialog yet. extra must be whole header lines ending in CRLF.
std::string IncomingInvite(const std::string& body, const std::string& extra = "") {
    return "INVITE sip:alice@127.0.0.1:5070 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.2:5090;branch=z9hG4bKin1;rport\r\n"
           "From: \"Bob B\" <sip:bob@127.0.0.2>;tag=bobtag\r\n"
           "To: <sip:alice@127.0.0.1>\r\n"
           "Call-ID: in-call-1@127.0.0.2\r\n"
           "CSeq: 10 INVITE\r\n"
           "Contact: <sip:bob@127.0.0.2:5090>\r\n"
           "Max-Forwards: 70\r\n" +
           extra + (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One call and the host that records what it sends and raises. host is declared first because call
// holds its address and must be destroyed before it.
struct IncomingCall {
    RecordingHost host;
    CCallSIP call{-1, &host};

    IncomingCall() { call.ResetForCall("127.0.0.1", 5070, "sip:127.0.0.1:5060", "alice", "secret"); }

    // OnInvite runs only if ValidateRequest accepts the message. An ASSERT in these helpers leaves
    // just the helper; the calling test goes on with a recorded failure.
    void Invite(const std::string& text) {
        CMessageSIP msg;
        ASSERT_TRUE(msg.Parse(text.c_str()));
        if (call.ValidateRequest(msg, "127.0.0.2", 5090)) call.OnInvite(msg, "127.0.0.2", 5090);
    }
    // Builds a later request of the same call: Call-ID and From tag match IncomingInvite, and To
    // carries the call's own tag once it has one. The branch comes from method and number, so ACK
    // with 10 gives z9hG4bKACK10.
    void Request(const std::string& method, int cseq, const std::string& body = "") {
        const std::string text = method + " sip:alice@127.0.0.1:5070 SIP/2.0\r\n" +
                                 "Via: SIP/2.0/UDP 127.0.0.2:5090;branch=z9hG4bK" + method + std::to_string(cseq) +
                                 ";rport\r\nFrom: \"Bob B\" <sip:bob@127.0.0.2>;tag=bobtag\r\nTo: <sip:alice@127.0.0.1>" +
                                 (call.GetLocalTag().IsEmpty() ? "" : std::string(";tag=") + call.GetLocalTag().GetText()) +
                                 "\r\nCall-ID: in-call-1@127.0.0.2\r\nCSeq: " + std::to_string(cseq) + " " + method +
                                 "\r\nMax-Forwards: 70\r\n" + (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        CMessageSIP msg;
        ASSERT_TRUE(msg.Parse(text.c_str())) << text;
        if (method == "ACK") call.OnAck(msg);
        else if (method == "CANCEL") call.OnCancel(msg, "127.0.0.2", 5090);
        else call.OnInDialogRequest(msg, "127.0.0.2", 5090);
    }
    void Accept() {
        call.SetLine(0);
        CKivStringList ap, am, vp, vm;
        ap.AddTail("0");
        am.AddTail("PCMU/8000");
        ASSERT_TRUE(call.AcceptCall("sendrecv", "", ap, am, vp, vm));
    }
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) call.OnSecondStep();
    }
};

TEST(CallIncoming, OfferIsRaisedOnceAndRetransmissionsAreAnsweredAgain) {
    IncomingCall t;
    t.Invite(IncomingInvite(kPeerSdp));
    EXPECT_EQ(t.host.TakeSent(), (Strings{"100", "180"}));
    EXPECT_EQ(t.host.TakeEvents(),
              Strings{"IncomingCallStarted in-call-1@127.0.0.2 bob alice [sendrecv] Bob B 0,8 sip:bob@127.0.0.2 "
                      "sip:alice@127.0.0.1"});
    EXPECT_EQ(t.call.GetState(), CCallSIP::kIncoming);
    EXPECT_EQ(t.call.GetTelephoneEventPayload(), 101);
    // The same text again is the same INVITE: both answers are repeated, but a second event would
    // show the owner a second call.
    t.Invite(IncomingInvite(kPeerSdp));
    EXPECT_EQ(t.host.TakeSent(), (Strings{"100", "180"}));
    EXPECT_TRUE(t.host.TakeEvents().empty());
    // Responses go to the request's source (rport).
    t.Invite(IncomingInvite(kPeerSdp));
    EXPECT_EQ(t.host.sent.back().host, "127.0.0.2");
    EXPECT_EQ(t.host.sent.back().port, 5090);
}

struct RefusedCase {
    const char* name;
    std::string invite;
    std::string status;
};

class CallIncomingRefused : public ::testing::TestWithParam<RefusedCase> {};

// The refusal is the whole exchange, with no 100, no 180 and no event. It is repeated until the
// ACK, once within two seconds here. The ACK asks the host to delete the call, and 20 more seconds
// show that neither a resend nor a second deletion follows.
TEST_P(CallIncomingRefused, AnsweredUntilAckedThenDeleted) {
    IncomingCall t;
    t.Invite(GetParam().invite);
    EXPECT_EQ(t.host.TakeSent(), Strings{GetParam().status});
    EXPECT_TRUE(t.host.TakeEvents().empty());
    t.Ticks(2);
    EXPECT_EQ(t.host.TakeSent(), Strings{GetParam().status});
    t.Request("ACK", 10);
    EXPECT_EQ(t.host.deleteRequests, 1);
    t.Ticks(20);
    EXPECT_TRUE(t.host.TakeSent().empty());
    EXPECT_EQ(t.host.deleteRequests, 1);
}

// The single m-line is audio with G722 alone, for which the call finds no match, hence the 488.
const char* kVideoOnlySdp = "v=0\r\no=bob 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
                            "m=audio 30000 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n";

// The last two cases carry the good kPeerSdp, so the header under test is the one thing that can
// cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Refused, CallIncomingRefused,
    ::testing::Values(RefusedCase{"NoSupportedCodec", IncomingInvite(kVideoOnlySdp), "488"},
                      RefusedCase{"BodyIsNotSdp", IncomingInvite("not an sdp"), "488"},
                      RefusedCase{"AcceptWithoutSdp", IncomingInvite(kPeerSdp, "Accept: text/plain\r\n"), "406"},
                      RefusedCase{"MaxForwardsZero",
                                  [] {
                                      // The header is rewritten in place, since passing it as
                                      // extra would leave two Max-Forwards lines. 16 is the length
                                      // of "Max-Forwards: 70", so the CRLF behind it survives.
                                      std::string s = IncomingInvite(kPeerSdp);
                                      s.replace(s.find("Max-Forwards: 70"), 16, "Max-Forwards: 0");
                                      return s;
                                  }(),
                                  "483"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A user agent whose owner takes any offer accepts a delayed offer.
TEST(CallIncoming, InviteWithoutBodyIsOfferedWhenTheOwnerTakesAnyOffer) {
    IncomingCall t;
    t.Invite(IncomingInvite(""));
    EXPECT_EQ(t.host.TakeSent(), (Strings{"100", "180"}));
    ASSERT_EQ(t.host.events.size(), 1u);
    EXPECT_EQ(t.call.GetState(), CCallSIP::kIncoming);
    // The 200 is the offer, with telephone-event as every offer of ours.
    t.Accept();
    // Accept passes payload 0 alone. The call adds 101 itself, as there is no offer whose number
    // it could follow.
    ASSERT_FALSE(t.host.sent.empty());
    EXPECT_TRUE(t.host.sent.back().Has("m=audio 40000 RTP/AVP 0 101\r\n")) << t.host.sent.back().text;
}

// The owner takes fewer codecs than the SIP side supports: an offer with
// none of them is refused before anyone is rung.
TEST(CallIncoming, AnOfferWithoutACodecTheOwnerTakesIsRefused) {
    IncomingCall t;
    // Limits the host to two codecs. The offer below has G729 and telephone-event; the latter
    // carries digits, not speech, and does not save it from the 488.
    t.host.takenAudio = {"PCMU", "PCMA"};
    t.Invite(IncomingInvite("v=0\r\no=bob 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
                            "m=audio 30000 RTP/AVP 18 101\r\na=rtpmap:18 G729/8000\r\n"
                            "a=rtpmap:101 telephone-event/8000\r\n"));
    EXPECT_EQ(t.host.TakeSent(), Strings{"488"});
    EXPECT_TRUE(t.host.TakeEvents().empty());
    // Refused before its dialog was set up, the call is still found by the
    // INVITE's Call-ID (its ACK must reach it), and by none once acknowledged.
    EXPECT_EQ(std::string(t.call.GetCallId().GetText()), "in-call-1@127.0.0.2");
    t.Request("ACK", 10);
    EXPECT_EQ(t.host.deleteRequests, 1);
    EXPECT_TRUE(t.call.GetCallId().IsEmpty());
    // Nor a delayed offer: there is no SDP to offer the owner's side with.
    IncomingCall delayed;
    delayed.host.takenAudio = {"PCMU", "PCMA"};
    delayed.Invite(IncomingInvite(""));
    EXPECT_EQ(delayed.host.TakeSent(), Strings{"488"});
    EXPECT_TRUE(delayed.host.TakeEvents().empty());
    // Counter-check: under the same limit an offer with 0 and 8 rings, so the missing codec caused
    // the refusal.
    IncomingCall g711;
    g711.host.takenAudio = {"PCMU", "PCMA"};
    g711.Invite(IncomingInvite(kPeerSdp));
    EXPECT_EQ(g711.host.TakeSent(), (Strings{"100", "180"}));
}

// The 200 has exactly the offer's m-lines in its order: audio and video
// where offered, a video it has nothing for and a media it does not carry
// on port 0 with the offered formats.
TEST(CallIncoming, TheAnswerHasTheOffersMLinesInItsOrder) {
    IncomingCall t;
    t.Invite(IncomingInvite("v=0\r\no=bob 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
                            "m=video 30002 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"
                            "m=audio 30000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
                            "m=image 30004 udptl t38\r\n"));
    t.host.TakeSent();
    t.Accept();
    ASSERT_FALSE(t.host.sent.empty());
    const std::string ok = t.host.sent.back().text;
    const std::string body = ok.substr(ok.find("\r\n\r\n") + 4);
    KivPhoneSDK::CPacketParseSDP parsed;
    ASSERT_TRUE(parsed.Parse(body.c_str())) << body;
    ASSERT_EQ(parsed.GetMediaCount(), 3) << body;
    // Video comes first because the offer has it first. SDP pairs the m-lines of offer and answer
    // by position, so dropping the refused video would make the peer read our audio line as the
    // answer to its video.
    const char* expected[][3] = {{"video", "RTP/AVP", "96"}, {"audio", "RTP/AVP", "0 101"}, {"image", "udptl", "t38"}};
    for (int i = 0; i < 3; ++i) {
        CKivString media, protocol, formats;
        ASSERT_TRUE(parsed.GetMediaLine(i, media, protocol, formats));
        EXPECT_STREQ(media.GetText(), expected[i][0]);
        EXPECT_STREQ(protocol.GetText(), expected[i][1]);
        EXPECT_STREQ(formats.GetText(), expected[i][2]);
    }
    // No video of our own (the host has no video port): port 0.
    EXPECT_NE(body.find("m=video 0 RTP/AVP 96\r\n"), std::string::npos) << body;
    // The protocol and format are echoed as offered; port 0 is what refuses the line.
    EXPECT_NE(body.find("m=image 0 udptl t38\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("m=audio 40000 RTP/AVP 0 101\r\n"), std::string::npos) << body;
}

// The 200 carries telephone-event only when the offer had it at 8000 Hz,
// under the offer's number (an answer has no format its offer lacks); the
// line takes that number for received digits, the call sends its own under
// it, and the call's later offers keep what was answered.
TEST(CallIncoming, TheAnswersTelephoneEventFollowsTheOffer) {
    // offerAudio is pasted right after "RTP/AVP ", so it begins with the format list and goes on
    // with rtpmap lines, the last without its CRLF. An event of -1 means none. In the third case
    // 110 is passed over for its 48000 Hz clock and 101 is taken; in the last, 300 is above 127,
    // the highest RTP payload type, and is dropped.
    const struct {
        const char* name;
        const char* offerAudio;  // the audio m-line's formats and rtpmaps
        const char* answered;    // the 200's audio formats
        int event;               // the call's and the line's telephone-event type
    } cases[] = {
        {"none", "0\r\na=rtpmap:0 PCMU/8000", "0", -1},
        {"own number", "0 100\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:100 telephone-event/8000", "0 100", 100},
        {"the 8 kHz one", "0 110 101\r\na=rtpmap:110 telephone-event/48000\r\na=rtpmap:101 telephone-event/8000",
         "0 101", 101},
        {"48 kHz only", "0 110\r\na=rtpmap:110 telephone-event/48000", "0", -1},
        {"no payload type", "0 300\r\na=rtpmap:300 telephone-event/8000", "0", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IncomingCall t;
        t.Invite(IncomingInvite(std::string("v=0\r\no=bob 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\n"
                                            "t=0 0\r\nm=audio 30000 RTP/AVP ") +
                                c.offerAudio + "\r\na=sendrecv\r\n"));
        t.host.TakeSent();
        t.Accept();
        ASSERT_FALSE(t.host.sent.empty());
        EXPECT_TRUE(t.host.sent.back().Has(std::string("m=audio 40000 RTP/AVP ") + c.answered + "\r\n"))
            << t.host.sent.back().text;
        EXPECT_EQ(t.host.sent.back().Has("telephone-event"), c.event >= 0) << t.host.sent.back().text;
        EXPECT_EQ(t.call.GetTelephoneEventPayload(), c.event);
        ASSERT_FALSE(t.host.telephoneEvents.empty());
        EXPECT_EQ(t.host.telephoneEvents.back(), c.event);
        t.Request("ACK", 10);
        EXPECT_EQ(t.call.GetTelephoneEventPayload(), c.event);
        t.host.TakeSent();
        // Holding sends a new offer of ours. It must repeat what was negotiated, 0 100 in the
        // second case and plain 0 where the answer had no telephone-event, and not fall back to
        // 101.
        ASSERT_TRUE(t.call.HoldLine());
        ASSERT_FALSE(t.host.sent.empty());
        EXPECT_TRUE(t.host.sent.back().Has(std::string("m=audio 40000 RTP/AVP ") + c.answered + "\r\n"))
            << t.host.sent.back().text;
    }
}

// The owner's codecs answer the offer only where the offer has them: in
// the owner's order, under the offer's numbers.
TEST(CallIncoming, TheAnswerTakesTheOwnersCodecsThatTheOfferHas) {
    IncomingCall t;
    // The owner lists 0, 102 and 18, the offer 8, 97 and 0. PCMU matches as 0. iLBC matches by
    // name and takes the offer's 97 in place of 102. G729 is not in the offer and 8 is not the
    // owner's, so both drop out. The result is 0 97, although the offer put 0 last.
    t.Invite(IncomingInvite("v=0\r\no=bob 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
                            "m=audio 30000 RTP/AVP 8 97 0\r\na=rtpmap:97 iLBC/8000\r\n"));
    t.host.TakeSent();
    t.call.SetLine(0);
    CKivStringList ap, am, vp, vm;
    for (const char* p : {"0", "102", "18"}) ap.AddTail(p);
    for (const char* m : {"PCMU/8000", "iLBC/8000", "G729/8000"}) am.AddTail(m);
    ASSERT_TRUE(t.call.AcceptCall("sendrecv", "", ap, am, vp, vm));
    ASSERT_FALSE(t.host.sent.empty());
    const SentDatagram& ok = t.host.sent.back();
    EXPECT_TRUE(ok.Has("m=audio 40000 RTP/AVP 0 97\r\n")) << ok.text;
    EXPECT_TRUE(ok.Has("a=rtpmap:97 iLBC/8000\r\n")) << ok.text;
    EXPECT_FALSE(ok.Has("G729")) << ok.text;
}

TEST(CallIncoming, RefusedCallTimesOutIntoDeletion) {
    IncomingCall t;
    t.Invite(IncomingInvite(kVideoOnlySdp));
    // A lost ACK must not leave the refused call behind: after 16 seconds it gives up and asks for
    // its deletion.
    t.Ticks(16);
    EXPECT_EQ(t.host.deleteRequests, 1);
}

// Accepting alone leads to kAnswered and a 200 that is repeated. The connected event and the media
// wait for an ACK whose CSeq number is the INVITE's.
TEST(CallIncoming, AcceptRetransmitsTheOkUntilTheAck) {
    IncomingCall t;
    t.Invite(IncomingInvite(kPeerSdp));
    t.host.TakeSent();
    t.host.TakeEvents();
    t.Accept();
    ASSERT_EQ(t.host.sent.size(), 1u);
    EXPECT_EQ(t.host.sent[0].Status(), 200);
    EXPECT_TRUE(t.host.sent[0].Has("m=audio 40000 RTP/AVP 0 101"));
    t.host.TakeSent();
    EXPECT_EQ(t.call.GetState(), CCallSIP::kAnswered);
    t.Ticks(2);
    EXPECT_EQ(t.host.TakeSent(), Strings{"200"});
    // A retransmitted INVITE gets the 200 again.
    t.Invite(IncomingInvite(kPeerSdp));
    EXPECT_EQ(t.host.TakeSent(), Strings{"200"});
    t.Request("ACK", 9);  // not the INVITE's CSeq: ignored
    EXPECT_EQ(t.call.GetState(), CCallSIP::kAnswered);
    t.Request("ACK", 10);
    EXPECT_EQ(t.host.TakeEvents(),
              (Strings{"AcceptCallConnected 0 [sendrecv] 0,8 127.0.0.2:30000", "RingToneEnded"}));
    EXPECT_EQ(t.host.media, Strings{"audio 0 127.0.0.2:30000 send recv"});
    EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);
    // Longer than the 16 seconds after which an unacknowledged 200 gives up, so the ACK has
    // stopped that time-out as well as the resends.
    t.Ticks(20);
    EXPECT_TRUE(t.host.TakeSent().empty());
    // The peer hangs up.
    t.Request("BYE", 11);
    EXPECT_EQ(t.host.TakeSent(), Strings{"200"});
    // The last number differs by ending in these tests: 1 for this connected call, 2 where it
    // never connected, 3 after RejectCall.
    EXPECT_EQ(t.host.TakeEvents(), (Strings{"HungupCall 0", "AddCallHistory in 1", "RingToneEnded"}));
}

TEST(CallIncoming, HangUpBeforeTheAckSendsByeOnceItArrives) {
    IncomingCall t;
    t.Invite(IncomingInvite(kPeerSdp));
    t.Accept();
    t.host.TakeSent();
    t.host.TakeEvents();
    // The hang-up succeeds but sends nothing, because SIP forbids the called side a BYE before the
    // ACK arrives or the wait for it times out. The call keeps the request and acts on it at the
    // ACK. No HungupCall is raised, since the owner ended the call itself.
    ASSERT_TRUE(t.call.DisconnectCall());
    EXPECT_TRUE(t.host.TakeSent().empty());
    t.Request("ACK", 10);
    EXPECT_EQ(t.host.TakeSent(), Strings{"BYE"});
    const Strings events = t.host.TakeEvents();
    EXPECT_EQ(events, (Strings{"AddCallHistory in 2", "RingToneEnded"}));  // never connected
    EXPECT_EQ(t.call.GetState(), CCallSIP::kIdle);
}

TEST(CallIncoming, OkNeverAcknowledgedEndsWithByeAndHangUpEvent) {
    IncomingCall t;
    t.Invite(IncomingInvite(kPeerSdp));
    t.Accept();
    t.host.TakeSent();
    t.host.TakeEvents();
    // Up to the fifteenth second only repeated 200s may go out; the sixteenth gives up. The BYE is
    // sent without an ACK because the peer may consider the call set up. HungupCall tells the
    // owner, who did not ask for this end.
    t.Ticks(15);
    for (const std::string& m : t.host.TakeSent()) EXPECT_EQ(m, "200");
    t.Ticks(1);
    EXPECT_EQ(t.host.TakeSent(), Strings{"BYE"});
    EXPECT_EQ(t.host.TakeEvents(), (Strings{"HungupCall 0", "AddCallHistory in 2", "RingToneEnded"}));
    EXPECT_EQ(t.call.GetState(), CCallSIP::kIdle);
}

TEST(CallIncoming, RejectIsRetransmittedUntilAckedThenDeleted) {
    IncomingCall t;
    t.Invite(IncomingInvite(kPeerSdp));
    t.host.TakeSent();
    t.host.TakeEvents();
    // History is written at once, but the object has to live on until the ACK so that it can
    // repeat the 486.
    ASSERT_TRUE(t.call.RejectCall());
    EXPECT_EQ(t.host.TakeSent(), Strings{"486"});
    EXPECT_EQ(t.host.TakeEvents(), Strings{"AddCallHistory in 3"});
    t.Ticks(2);
    EXPECT_EQ(t.host.TakeSent(), Strings{"486"});
    ASSERT_TRUE(t.call.RejectCall());  // not ringing any more: nothing sent
    EXPECT_TRUE(t.host.TakeSent().empty());
    t.Request("ACK", 10);
    EXPECT_EQ(t.host.deleteRequests, 1);
}

TEST(CallIncoming, CancelWhileRingingAnswers487Then200) {
    IncomingCall t;
    t.Invite(IncomingInvite(kPeerSdp));
    t.host.TakeSent();
    t.host.TakeEvents();
    // Two requests are open and both need an answer: 487 closes the INVITE, 200 the CANCEL.
    t.Request("CANCEL", 10);
    EXPECT_EQ(t.host.TakeSent(), (Strings{"487", "200"}));
    EXPECT_EQ(t.host.TakeEvents(), (Strings{"AddCallHistory in 2", "RingToneEnded"}));
    EXPECT_EQ(t.call.GetState(), CCallSIP::kIdle);
    // A CANCEL in any other state is left to the core.
    t.Request("CANCEL", 10);
    EXPECT_TRUE(t.host.TakeSent().empty());
}

TEST(CallIncoming, CallerGivingUpIsAnsweredOnItsInvite) {
    IncomingCall t;
    t.Invite(IncomingInvite(kPeerSdp));
    t.host.TakeSent();
    // EndPending gives the INVITE its final answer without a CANCEL from the peer. The
    // DisconnectCall after it still returns true, but must not send a second final answer.
    t.call.EndPending(487, "Request Terminated");
    EXPECT_EQ(t.host.TakeSent(), Strings{"487"});
    ASSERT_TRUE(t.call.DisconnectCall());  // nothing to send for an unanswered incoming call
    EXPECT_TRUE(t.host.TakeSent().empty());
}

} // namespace
} // namespace KivTest
