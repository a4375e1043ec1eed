// Outgoing calls: the INVITE, the response table, ACK, CANCEL, BYE, PRACK,
// challenges, time-outs and the failure path, over crafted responses.
#include <gtest/gtest.h>

#include "syslib/KivSettings.h"
#include "sip/call/call_test_peer.h"

namespace KivTest {
namespace {

using Strings = std::vector<std::string>;

TEST(CallOutgoing, InviteOffersSdpAndSupports100rel) {
    OutgoingCall t;
    t.Dial();
    const SentDatagram& invite = t.host.sent.back();
    EXPECT_EQ(invite.Method(), "INVITE");
    EXPECT_EQ(invite.host, "127.0.0.1");
    EXPECT_EQ(invite.port, 5060);
    EXPECT_TRUE(invite.Has("Supported: 100rel\r\n"));
    EXPECT_TRUE(invite.Has("m=audio 40000 RTP/AVP 0 101"));  // opus is not a SIP-side codec
    CMessageSIP parsed;
    ASSERT_TRUE(parsed.Parse(invite.text.c_str()));
    EXPECT_EQ(t.call.GetState(), CCallSIP::kCalling);
    EXPECT_EQ(t.host.TakeEvents(), Strings{"DialCallStarted 0 bob"});
}

// Each case: the responses the peer sends, then the events raised and the
// requests sent in answer, and the final state.
struct ResponseCase {
    const char* name;
    std::vector<std::pair<int, const char*>> responses;
    Strings events;
    // Leaves out the dialled INVITE, which the test takes from the record before it replies.
    Strings sent;
    int state;
};

class CallResponseTable : public ::testing::TestWithParam<ResponseCase> {};

// Replies to one INVITE with the case's responses, adding kPeerSdp to a 2xx so that the connected
// event has media to report. The lists are compared whole and in order, so an extra, missing or
// swapped event fails the case.
TEST_P(CallResponseTable, EventsAndAnswers) {
    const ResponseCase& c = GetParam();
    OutgoingCall t;
    t.Dial();
    t.host.TakeSent();
    t.host.TakeEvents();
    for (const auto& [status, reason] : c.responses)
        t.Reply(status, reason, "", status >= 200 && status < 300 ? kPeerSdp : "");
    EXPECT_EQ(t.host.TakeEvents(), c.events);
    EXPECT_EQ(t.host.TakeSent(), c.sent);
    EXPECT_EQ(t.call.GetState(), c.state);
}

// A repeated final response is acknowledged again but acted on once: two 200s give two ACKs and
// one connected event. A failure raises RingToneEnded twice, first with the failure and then with
// the clean-up, so the owner must bear the repeat. 486 adds a busy tone, which 404 does not. 183
// ends the ring tone without leaving kRinging, and 181 is reported without a change of state.
INSTANTIATE_TEST_SUITE_P(
    Responses, CallResponseTable,
    ::testing::Values(
        ResponseCase{"Answered",
                     {{100, "Trying"}, {180, "Ringing"}, {200, "OK"}},
                     {"DialingCall 0 100 Trying", "DialingCall 0 180 Ringing", "RingToneStarted",
                      "DialCallConnected 0 [sendrecv] 0,8 127.0.0.2:30000", "RingToneEnded"},
                     {"ACK"},
                     CCallSIP::kConnected},
        ResponseCase{"RetransmittedOkIsAckedOnly",
                     {{200, "OK"}, {200, "OK"}},
                     {"DialCallConnected 0 [sendrecv] 0,8 127.0.0.2:30000", "RingToneEnded"},
                     {"ACK", "ACK"},
                     CCallSIP::kConnected},
        ResponseCase{"BusyFailureOrder",
                     {{180, "Ringing"}, {486, "Busy Here"}},
                     {"DialingCall 0 180 Ringing", "RingToneStarted", "DialCallFailed 0 486 Busy Here",
                      "RingToneEnded", "BusyToneStarted", "AddCallHistory out 0", "RingToneEnded", "BusyToneEnded"},
                     {"ACK"},
                     CCallSIP::kIdle},
        ResponseCase{"RetransmittedFailureIsAckedOnly",
                     {{404, "Not Found"}, {404, "Not Found"}},
                     {"DialCallFailed 0 404 Not Found", "RingToneEnded", "AddCallHistory out 0", "RingToneEnded"},
                     {"ACK", "ACK"},
                     CCallSIP::kIdle},
        ResponseCase{"UnprovokedRequestTerminatedIsAFailure",
                     {{487, "Request Terminated"}},
                     {"DialCallFailed 0 487 Request Terminated", "RingToneEnded", "AddCallHistory out 0",
                      "RingToneEnded"},
                     {"ACK"},
                     CCallSIP::kIdle},
        ResponseCase{"OtherProvisionalGoesToTheFailurePath",
                     {{181, "Call Is Being Forwarded"}},
                     {"DialingCall 0 181 Call Is Being Forwarded"},
                     {},
                     CCallSIP::kCalling},
        ResponseCase{"SessionProgressEndsTheRingTone",
                     {{180, "Ringing"}, {183, "Session Progress"}},
                     {"DialingCall 0 180 Ringing", "RingToneStarted", "DialingCall 0 183 Session Progress",
                      "RingToneEnded"},
                     {},
                     CCallSIP::kRinging},
        ResponseCase{"RingingAfterConnectIsIgnored",
                     {{200, "OK"}, {180, "Ringing"}},
                     {"DialCallConnected 0 [sendrecv] 0,8 127.0.0.2:30000", "RingToneEnded"},
                     {"ACK"},
                     CCallSIP::kConnected}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

TEST(CallOutgoing, AnswerSdpIsAppliedAndReportedInTheConnectedEvent) {
    OutgoingCall t;
    t.Dial();
    t.Reply(200, "OK", "", kPeerSdp);
    EXPECT_EQ(t.host.media, Strings{"audio 0 127.0.0.2:30000 send recv"});
    const SentDatagram* ack = FindSent(t.host, "ACK");
    ASSERT_NE(ack, nullptr);
    // The ACK of a 2xx goes to the peer's Contact.
    EXPECT_TRUE(ack->Has("ACK sip:bob@127.0.0.2:5090"));
    EXPECT_EQ(t.call.GetTelephoneEventPayload(), 101);
}

TEST(CallOutgoing, EarlyMediaIsAppliedAndReportedInTheConnectedEvent) {
    OutgoingCall t;
    t.Dial();
    t.host.TakeEvents();
    t.Reply(183, "Session Progress", "", kPeerSdp);
    EXPECT_EQ(t.host.media, Strings{"audio 0 127.0.0.2:30000 send recv"});
    EXPECT_EQ(t.host.TakeEvents(), (Strings{"DialingCall 0 183 Session Progress", "RingToneEnded"}));
    // This 200 has no body. The connected event keeps the address learned from the 183, but its
    // direction is empty and its codec list is 0, not the 0,8 reported when the SDP comes with the
    // 200.
    t.Reply(200, "OK");
    EXPECT_EQ(t.host.TakeEvents(),
              (Strings{"DialCallConnected 0 [] 0 127.0.0.2:30000", "RingToneEnded"}));
}

TEST(CallOutgoing, ResponseOfAnotherTransactionChangesNothing) {
    OutgoingCall t;
    t.Dial();
    t.host.TakeEvents();
    std::string stale = Answer(t.invite, 486, "Busy Here");
    // A client pairs a response with its request by the Via branch, which starts with these seven
    // characters. Changing the last one leaves a well-formed 486 that answers no request of this
    // call, so the INVITE's row must stay in use, waiting for the real answer.
    const size_t at = stale.find("z9hG4bK");
    ASSERT_NE(at, std::string::npos);
    stale.replace(at, 7, "z9hG4bX");
    Deliver(t.call, stale);
    EXPECT_TRUE(t.host.TakeEvents().empty());
    EXPECT_EQ(t.call.GetState(), CCallSIP::kCalling);
    EXPECT_TRUE(t.call.IsRowInUse(CCallSIP::kRowInvite));
}

TEST(CallOutgoing, ProxyChallengeIsAnsweredOnceThenTheCallFails) {
    OutgoingCall t;
    t.Dial();
    t.host.TakeSent();
    t.host.TakeEvents();
    const std::string challenge = "Proxy-Authenticate: Digest realm=\"test\", nonce=\"abc\", qop=\"auth\"\r\n";
    t.Reply(407, "Proxy Authentication Required", challenge);
    // Dial's INVITE was taken before, so this is the retry. It is a new transaction and needs the
    // next CSeq, 2, and it must offer 100rel again.
    const SentDatagram* second = FindSent(t.host, "INVITE");
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->Has("Proxy-Authorization: Digest username=\"alice\""));
    EXPECT_TRUE(second->Has("Supported: 100rel"));
    EXPECT_TRUE(second->Has("CSeq: 2 INVITE"));
    // Reply answers the text held in invite, so the next 407 must be aimed at the retry. The copy
    // comes before TakeSent, which empties the list that second points into.
    t.invite = second->text;
    EXPECT_EQ(t.host.TakeSent(), (Strings{"ACK", "INVITE"}));
    EXPECT_EQ(t.call.GetState(), CCallSIP::kAuthenticating);
    // Wrong password: the second challenge ends the call.
    t.Reply(407, "Proxy Authentication Required", challenge);
    EXPECT_EQ(t.host.TakeSent(), Strings{"ACK"});
    EXPECT_EQ(t.host.TakeEvents(),
              (Strings{"DialCallFailed 0 407 Proxy Authentication Required", "RingToneEnded",
                       "AddCallHistory out 0", "RingToneEnded"}));
    EXPECT_EQ(t.call.GetState(), CCallSIP::kIdle);
}

TEST(CallOutgoing, ChallengedCallConnectsAndItsByeCarriesCredentials) {
    OutgoingCall t;
    t.Dial();
    t.Reply(401, "Unauthorized", "WWW-Authenticate: Digest realm=\"test\", nonce=\"n1\"\r\n");
    // Dial's INVITE is still in sent, so the check below relies on FindSent giving the later one.
    // A 401 is answered with Authorization, a 407 with Proxy-Authorization.
    const SentDatagram* retry = FindSent(t.host, "INVITE");
    ASSERT_NE(retry, nullptr);
    ASSERT_TRUE(retry->Has("Authorization: Digest"));
    t.invite = retry->text;
    t.Reply(200, "OK", "", kPeerSdp);
    EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);
    t.host.sent.clear();
    ASSERT_TRUE(t.call.DisconnectCall());
    ASSERT_EQ(t.host.TakeSent(), Strings{"BYE"});
}

TEST(CallOutgoing, LateChallengeAfterHangUpSendsNoNewInvite) {
    OutgoingCall t;
    t.Dial();
    // SIP allows a CANCEL only after a provisional response, so this 100 lets the hang-up send it
    // at once.
    t.Reply(100, "Trying");
    ASSERT_TRUE(t.call.DisconnectCall());
    EXPECT_EQ(t.host.TakeSent(), (Strings{"INVITE", "CANCEL"}));
    // Crosses the CANCEL. It still needs its ACK, but a retry with credentials would start the
    // call again after the hang-up.
    t.Reply(407, "Proxy Authentication Required", "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n");
    EXPECT_EQ(t.host.TakeSent(), Strings{"ACK"});
}

TEST(CallOutgoing, UnansweredInviteIsRetransmittedThenCancelledWith408) {
    OutgoingCall t;
    t.Dial();
    t.host.TakeSent();
    t.host.TakeEvents();
    int invites = 0;
    // Nothing is replied, so a second may bring an INVITE or nothing. The first INVITE was taken
    // before the loop; the five counted are repeats.
    for (int second = 1; second <= 15; ++second) {
        t.Ticks(1);
        for (const std::string& m : t.host.TakeSent()) {
            EXPECT_EQ(m, "INVITE") << "second " << second;
            ++invites;
        }
    }
    EXPECT_EQ(invites, 5);
    EXPECT_TRUE(t.host.TakeEvents().empty());
    // The sixteenth second ends the wait. No peer sent this 408: the call reports it itself and
    // goes idle, although an answer may still be under way.
    t.Ticks(1);
    EXPECT_EQ(t.host.TakeSent(), Strings{"CANCEL"});
    EXPECT_EQ(t.host.TakeEvents(), (Strings{"DialCallFailed 0 408 Request Timeout", "RingToneEnded",
                                            "AddCallHistory out 0", "RingToneEnded"}));
    EXPECT_EQ(t.call.GetState(), CCallSIP::kIdle);
    // A 200 that arrives now is acknowledged and ended at once.
    t.Reply(200, "OK", "", kPeerSdp);
    EXPECT_EQ(t.host.TakeSent(), (Strings{"ACK", "BYE"}));
    EXPECT_TRUE(t.host.TakeEvents().empty());
}

TEST(CallOutgoing, ProvisionalResponseStopsRetransmissionButKeepsATimeOut) {
    // The override is kept outside the call and would carry over into later tests, hence the reset
    // at the end. The checks here are EXPECTs, so a failed one does not skip that reset.
    KivSystemLib::CKivSettings::SetOverride("sip.call.provisional_timeout_seconds", "30");
    OutgoingCall t;
    t.Dial();
    t.Reply(180, "Ringing");
    t.host.TakeSent();
    t.host.TakeEvents();
    // Outlasts the 16 seconds allowed to an INVITE without any response, so the 180 has stopped
    // the repeats and replaced the time-out. The next tick, the thirtieth, reaches the limit set
    // above.
    t.Ticks(29);
    EXPECT_TRUE(t.host.TakeSent().empty());
    EXPECT_EQ(t.call.GetState(), CCallSIP::kRinging);
    t.Ticks(1);
    EXPECT_EQ(t.host.TakeSent(), Strings{"CANCEL"});
    EXPECT_EQ(t.host.TakeEvents().front(), "DialCallFailed 0 408 Request Timeout");
    KivSystemLib::CKivSettings::SetOverride("sip.call.provisional_timeout_seconds", std::nullopt);
}

TEST(CallOutgoing, LocalCancelThenCrossingOkIsEndedWithBye) {
    OutgoingCall t;
    t.Dial();
    t.Reply(180, "Ringing");
    t.host.TakeSent();
    t.host.TakeEvents();
    // History is written at the hang-up, without waiting for the peer. The CANCEL can lose the
    // race with a 200, and then a BYE has to end the call.
    ASSERT_TRUE(t.call.DisconnectCall());
    EXPECT_EQ(t.host.TakeSent(), Strings{"CANCEL"});
    EXPECT_EQ(t.host.TakeEvents(), (Strings{"AddCallHistory out 0", "RingToneEnded"}));
    t.Reply(200, "OK", "", kPeerSdp);
    EXPECT_EQ(t.host.TakeSent(), (Strings{"ACK", "BYE"}));
    // Only once, however often the 200 comes.
    t.Reply(200, "OK", "", kPeerSdp);
    EXPECT_EQ(t.host.TakeSent(), Strings{"ACK"});
    EXPECT_TRUE(t.host.TakeEvents().empty());
}

TEST(CallOutgoing, LocalCancelThenRequestTerminatedIsAckedSilently) {
    OutgoingCall t;
    t.Dial();
    t.Reply(100, "Trying");
    ASSERT_TRUE(t.call.DisconnectCall());
    const SentDatagram* cancel = FindSent(t.host, "CANCEL");
    ASSERT_NE(cancel, nullptr);
    const std::string cancelText = cancel->text;
    t.host.TakeSent();
    t.host.TakeEvents();
    // Two answers are due, told apart by the method in CSeq. This 200 is for the CANCEL: it frees
    // that row and must not be taken for a picked-up call. The 487 is for the INVITE and gets the
    // one ACK; after our own hang-up it is no failure.
    Deliver(t.call, Answer(cancelText, 200, "OK"));
    t.Reply(487, "Request Terminated");
    EXPECT_EQ(t.host.TakeSent(), Strings{"ACK"});
    EXPECT_TRUE(t.host.TakeEvents().empty());
    EXPECT_FALSE(t.call.IsRowInUse(CCallSIP::kRowCancel));
}

TEST(CallOutgoing, ReliableRingingIsPrackedOncePerRSeq) {
    OutgoingCall t;
    t.Dial();
    t.host.TakeSent();
    t.host.TakeEvents();
    // Require is a comma-separated list and its tags are matched without regard to case, so 100REL
    // behind timer counts.
    const std::string reliable = "Require: timer, 100REL\r\nRSeq: 7\r\n";
    t.Reply(180, "Ringing", reliable);
    ASSERT_EQ(t.host.TakeSent(), Strings{"PRACK"});
    t.host.sent.clear();
    // RSeq 7 again suggests that our PRACK was lost, so it is sent again, while the owner sees a
    // single 180. RSeq 8 below is a new response and needs its own PRACK.
    t.Reply(180, "Ringing", reliable);
    EXPECT_EQ(t.host.TakeSent(), Strings{"PRACK"});  // the retransmission is PRACKed again
    EXPECT_EQ(t.host.TakeEvents(), (Strings{"DialingCall 0 180 Ringing", "RingToneStarted"}));
    t.Reply(183, "Session Progress", "Require: 100rel\r\nRSeq: 8\r\n");
    EXPECT_EQ(t.host.TakeSent(), Strings{"PRACK"});
}

TEST(CallOutgoing, PrackGoesToTheReliableProvisionalsContactAndIsRetransmitted) {
    OutgoingCall t;
    t.Dial();
    t.host.sent.clear();
    t.Reply(180, "Ringing", "Require: 100rel\r\nRSeq: 1\r\n");
    ASSERT_EQ(t.host.sent.size(), 1u);
    const SentDatagram prack = t.host.sent.back();
    EXPECT_TRUE(prack.Has("PRACK sip:bob@127.0.0.2:5090"));
    // RAck names the response it confirms: RSeq 1, then the INVITE's CSeq, 1 INVITE. Header names
    // ignore case, so either spelling will do.
    EXPECT_TRUE(prack.Has("RAck: 1 1 INVITE") || prack.Has("RACK: 1 1 INVITE"));
    t.host.sent.clear();
    // The PRACK is a request with its own row and is repeated until answered. Its 200 frees the
    // row and leaves the state at kRinging, since only a 200 to the INVITE connects.
    t.Ticks(2);
    EXPECT_EQ(t.host.TakeSent(), Strings{"PRACK"});
    Deliver(t.call, Answer(prack.text, 200, "OK"));
    EXPECT_FALSE(t.call.IsRowInUse(CCallSIP::kRowPrack));
    EXPECT_EQ(t.call.GetState(), CCallSIP::kRinging);
}

TEST(CallOutgoing, AnswerCrossingThePrackIsAckedAndThePrackStillAnswered) {
    OutgoingCall t;
    t.Dial();
    t.Reply(180, "Ringing", "Require: 100rel\r\nRSeq: 1\r\n");
    ASSERT_EQ(t.host.sent.size(), 2u);
    const SentDatagram prack = t.host.sent.back();
    t.host.sent.clear();
    t.host.TakeEvents();
    // The 200 arrives before the answer to our PRACK.
    t.Reply(200, "OK", "", kPeerSdp);
    EXPECT_EQ(t.host.TakeSent(), Strings{"ACK"});
    EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);
    // This late 200 is the PRACK's: it frees that row, draws no ACK and leaves the connected call
    // as it is.
    Deliver(t.call, Answer(prack.text, 200, "OK"));
    EXPECT_FALSE(t.call.IsRowInUse(CCallSIP::kRowPrack));
    EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);
    EXPECT_TRUE(t.host.TakeSent().empty());
}

// A response of another device reached by the forked INVITE: its own To tag,
// Contact and Record-Route.
std::string FromDevice(const std::string& invite, int status, const std::string& reason, const std::string& tag,
                       const std::string& contact, const std::string& extra = "", const std::string& body = "") {
    // Answer writes the usual Contact, which is then swapped for the device's own. That header
    // must be present word for word, since replace throws when find returns npos. Only headers
    // change, so Content-Length still fits the body.
    std::string text = Answer(invite, status, reason, extra, body, tag);
    const std::string ours = "Contact: <sip:bob@127.0.0.2:5090>";
    text.replace(text.find(ours), ours.size(), "Contact: <" + contact + ">");
    return text;
}

TEST(CallOutgoing, EachForkedAnswerIsAckedInItsOwnDialogAndTheExtraOneEnded) {
    OutgoingCall t;
    t.Dial();
    t.Reply(200, "OK", "", kPeerSdp);  // the first device (tag peer-tag): the call's dialog
    t.host.TakeSent();
    t.host.TakeEvents();
    // The same INVITE answered under another To tag makes a second dialog. The call keeps the
    // first one, so this one is acknowledged and ended at once.
    const std::string second =
        FromDevice(t.invite, 200, "OK", "dev-b", "sip:bob@127.0.0.3:5092",
                   "Record-Route: <sip:127.0.0.9:5060;lr>\r\nRecord-Route: <sip:127.0.0.8:5060;lr>\r\n", kPeerSdp);
    Deliver(t.call, second);
    ASSERT_EQ(t.host.sent.size(), 2u);
    const SentDatagram ack = t.host.sent[0];
    const SentDatagram bye = t.host.sent[1];
    for (const SentDatagram* d : {&ack, &bye}) {
        SCOPED_TRACE(d->text);
        // Its remote target, its route set (reversed: the caller's), its tag.
        EXPECT_TRUE(d->Has(d->Method() + " sip:bob@127.0.0.3:5092 SIP/2.0\r\n"));
        EXPECT_EQ(d->host, "127.0.0.8");
        EXPECT_EQ(d->port, 5060);
        CMessageSIP msg;
        ASSERT_TRUE(msg.Parse(d->text.c_str()));
        EXPECT_NE(std::string(msg.GetTo().GetText()).find("tag=dev-b"), std::string::npos);
        EXPECT_EQ(msg.GetCallId(), t.call.GetCallId());
        const size_t near = d->text.find("\r\nRoute: <sip:127.0.0.8:5060;lr>\r\n");
        const size_t far = d->text.find("\r\nRoute: <sip:127.0.0.9:5060;lr>\r\n");
        EXPECT_NE(near, std::string::npos);
        EXPECT_NE(far, std::string::npos);
        EXPECT_LT(near, far);
    }
    EXPECT_EQ(ack.Method(), "ACK");
    // An ACK repeats the number of the INVITE it confirms, 1; the BYE is a new request and takes
    // the next, 2.
    EXPECT_TRUE(ack.Has("CSeq: 1 ACK\r\n"));
    EXPECT_EQ(bye.Method(), "BYE");
    EXPECT_TRUE(bye.Has("CSeq: 2 BYE\r\n"));
    EXPECT_TRUE(t.host.TakeEvents().empty()) << "the owner's call is the first device's";
    EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);
    t.host.TakeSent();

    // Its retransmission gets the ACK again, no second BYE; the BYE is resent
    // until its answer, which leaves the call alone.
    Deliver(t.call, second);
    EXPECT_EQ(t.host.TakeSent(), Strings{"ACK"});
    t.Ticks(2);
    EXPECT_EQ(t.host.TakeSent(), Strings{"BYE"});
    Deliver(t.call, Answer(bye.text, 200, "OK"));
    t.Ticks(20);
    EXPECT_TRUE(t.host.TakeSent().empty());
    EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);

    // The first device's 200 is still acknowledged in the call's dialog, and
    // the hang-up goes to it.
    t.Reply(200, "OK", "", kPeerSdp);
    ASSERT_EQ(t.host.sent.size(), 1u);
    EXPECT_TRUE(t.host.Last().Has("ACK sip:bob@127.0.0.2:5090"));
    t.host.TakeSent();
    ASSERT_TRUE(t.call.DisconnectCall());
    ASSERT_EQ(t.host.sent.size(), 1u);
    EXPECT_TRUE(t.host.Last().Has("BYE sip:bob@127.0.0.2:5090"));
    EXPECT_TRUE(t.host.Last().Has("tag=peer-tag"));
}

TEST(CallOutgoing, ReliableProvisionalsArePrackedPerDialog) {
    OutgoingCall t;
    t.Dial();
    t.host.TakeSent();
    // RSeq counts within one dialog. dev-b comes with the same 50 as dev-a, and dev-c with 3. One
    // highest number kept for the whole call would take the former for a repeat and the latter for
    // an old response.
    Deliver(t.call, FromDevice(t.invite, 180, "Ringing", "dev-a", "sip:bob@127.0.0.2:5090",
                               "Require: 100rel\r\nRSeq: 50\r\n"));
    // The second device numbers its own reliable answers, lower or equal.
    Deliver(t.call, FromDevice(t.invite, 180, "Ringing", "dev-b", "sip:bob@127.0.0.3:5092",
                               "Require: 100rel\r\nRSeq: 50\r\n"));
    Deliver(t.call, FromDevice(t.invite, 183, "Session Progress", "dev-c", "sip:bob@127.0.0.4:5094",
                               "Require: 100rel\r\nRSeq: 3\r\n"));
    ASSERT_EQ(t.host.TakeSent(), (Strings{"PRACK", "PRACK", "PRACK"}));
    const char* expected[][2] = {{"PRACK sip:bob@127.0.0.2:5090", "tag=dev-a"},
                                 {"PRACK sip:bob@127.0.0.3:5092", "tag=dev-b"},
                                 {"PRACK sip:bob@127.0.0.4:5094", "tag=dev-c"}};
    for (size_t i = 0; i < 3; ++i) {
        // all keeps what TakeSent has removed from sent, so its last three entries are the PRACKs
        // in sending order.
        const SentDatagram& prack = t.host.all[t.host.all.size() - 3 + i];
        EXPECT_TRUE(prack.Has(expected[i][0])) << prack.text;
        EXPECT_TRUE(prack.Has(expected[i][1])) << prack.text;
    }
    // A retransmission of the second device's 180 gets its own PRACK again.
    Deliver(t.call, FromDevice(t.invite, 180, "Ringing", "dev-b", "sip:bob@127.0.0.3:5092",
                               "Require: 100rel\r\nRSeq: 50\r\n"));
    ASSERT_EQ(t.host.sent.size(), 1u);
    EXPECT_TRUE(t.host.Last().Has("PRACK sip:bob@127.0.0.3:5092")) << t.host.Last().text;
}

TEST(CallOutgoing, UnreliableProvisionalIsNotPracked) {
    OutgoingCall t;
    t.Dial();
    t.host.sent.clear();
    // 100relx contains 100rel but is a different option tag, so tags must be compared whole. An
    // RSeq alone does not make a response reliable.
    t.Reply(180, "Ringing", "Require: 100relx\r\nRSeq: 1\r\n");
    EXPECT_TRUE(t.host.TakeSent().empty());
}

TEST(CallOutgoing, HangUpAndPeerByeOfAConnectedCall) {
    {
        OutgoingCall t;
        t.Connect();
        // The owner gets no HungupCall for its own hang-up, while the peer's BYE in the second
        // block raises one. Our BYE is repeated after the history entry, because its answer is
        // still due.
        ASSERT_TRUE(t.call.DisconnectCall());
        EXPECT_EQ(t.host.TakeSent(), Strings{"BYE"});
        EXPECT_EQ(t.host.TakeEvents(), (Strings{"AddCallHistory out 0", "RingToneEnded"}));
        t.Ticks(2);
        EXPECT_EQ(t.host.TakeSent(), Strings{"BYE"});
    }
    {
        OutgoingCall t;
        t.Connect();
        // Seen from the peer the parties change places: From carries peer-tag, and To takes over
        // our whole From, including the tag that identifies our side of the dialog. CSeq 5 is the
        // peer's own count, independent of ours.
        const std::string byeText = std::string("BYE sip:alice@127.0.0.1:5070 SIP/2.0\r\n") +
                                    "Via: SIP/2.0/UDP 127.0.0.2:5090;branch=z9hG4bKpeerbye\r\n" +
                                    "From: <sip:bob@127.0.0.1>;tag=peer-tag\r\n" + "To: " +
                                    t.call.Dialog().GetFrom().GetText() + "\r\nCall-ID: " +
                                    t.call.GetCallId().GetText() + "\r\nCSeq: 5 BYE\r\nContent-Length: 0\r\n\r\n";
        CMessageSIP bye;
        ASSERT_TRUE(bye.Parse(byeText.c_str()));
        t.call.OnInDialogRequest(bye, "127.0.0.2", 5090);
        EXPECT_EQ(t.host.TakeSent(), Strings{"200"});
        EXPECT_EQ(t.host.TakeEvents(), (Strings{"HungupCall 0", "AddCallHistory out 0", "RingToneEnded"}));
        EXPECT_EQ(t.call.GetState(), CCallSIP::kIdle);
        EXPECT_EQ(t.host.media, Strings{"stop 0"});
    }
}

TEST(CallOutgoing, ByeResponseClearsOnlyItsRowAndResetsTheDialog) {
    OutgoingCall t;
    t.Connect();
    ASSERT_TRUE(t.call.DisconnectCall());
    const SentDatagram* bye = FindSent(t.host, "BYE");
    ASSERT_NE(bye, nullptr);
    const std::string byeText = bye->text;
    t.host.TakeEvents();
    // 481 says that the peer knows no such call, which after a BYE leaves nothing to do. The row
    // is freed, and the Call-ID is emptied so that the old call can no longer be matched.
    Deliver(t.call, Answer(byeText, 481, "Call/Transaction Does Not Exist"));
    EXPECT_TRUE(t.host.TakeEvents().empty());  // no failure event after our own hang-up
    EXPECT_FALSE(t.call.IsRowInUse(CCallSIP::kRowBye));
    EXPECT_TRUE(t.call.GetCallId().IsEmpty());
}

TEST(CallOutgoing, RedirectReportsItsContact) {
    OutgoingCall t;
    t.Dial();
    t.host.TakeEvents();
    // The Contact of a 3xx is the next place to try. It is appended to the failure event after the
    // reason, so the owner can decide about it.
    t.Reply(302, "Moved Temporarily");
    ASSERT_FALSE(t.host.events.empty());
    EXPECT_EQ(t.host.events.front(), "DialCallFailed 0 302 Moved Temporarily <sip:bob@127.0.0.2:5090>");
}

} // namespace
} // namespace KivTest
