// Requests inside an established dialog: hold and unhold, the peer's
// re-INVITEs, REFER with its NOTIFYs, INFO digits.
#include <gtest/gtest.h>

#include "platform/KivClock.h"
#include "sip/call/call_test_peer.h"

namespace KivTest {
namespace {

using Strings = std::vector<std::string>;

// Builds the peer's session from the two values that hold and resume change. An empty direction
// leaves the attribute line out, which is not the same as sending sendrecv: the refresh event then
// shows [] for it. The port stays at 30000, the one that the expected media strings name.
std::string Sdp(const std::string& address, const std::string& direction) {
    return "v=0\r\no=bob 1 2 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 " + address +
           "\r\nt=0 0\r\nm=audio 30000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
           "a=rtpmap:101 telephone-event/8000\r\n" +
           (direction.empty() ? "" : "a=" + direction + "\r\n");
}

// Starts each test with an established outgoing call. The recorded events, datagrams and media are
// empty at that point, and the tests rely on this when they compare whole lists.
struct ConnectedCall : OutgoingCall {
    ConnectedCall() { Connect(); }

    // A request from the peer inside the dialog.
    CKivString PeerRequest(const std::string& method, int cseq, const std::string& extra = "",
                           const std::string& body = "", const std::string& contentType = "application/sdp") {
        // The peer is the sender, so the call's own From header, with its tag, goes into To. The
        // branch is made from method and CSeq: INVITE 20 always gets z9hG4bKpeerINVITE20.
        // Repeating the same arguments therefore makes a retransmission, while a new CSeq makes a
        // new transaction.
        std::string text = method + " sip:alice@127.0.0.1:5070 SIP/2.0\r\n" +
                           "Via: SIP/2.0/UDP 127.0.0.2:5090;branch=z9hG4bKpeer" + method + std::to_string(cseq) +
                           ";rport\r\nFrom: <sip:bob@127.0.0.1>;tag=peer-tag\r\nTo: " +
                           call.Dialog().GetFrom().GetText() + "\r\nCall-ID: " + call.GetCallId().GetText() +
                           "\r\nCSeq: " + std::to_string(cseq) + " " + method +
                           "\r\nContact: <sip:bob@127.0.0.2:5090>\r\nMax-Forwards: 70\r\n" + extra +
                           (body.empty() ? "" : "Content-Type: " + contentType + "\r\n") +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return text.c_str();
    }
    void PeerSends(const std::string& method, int cseq, const std::string& extra = "", const std::string& body = "",
                   const std::string& contentType = "application/sdp") {
        // A failed ASSERT leaves only this helper, so the calling test would carry on without the
        // request having been delivered.
        CMessageSIP msg;
        ASSERT_TRUE(msg.Parse(PeerRequest(method, cseq, extra, body, contentType)));
        if (method == "INVITE") call.OnInvite(msg, "127.0.0.2", 5090);
        else if (method == "ACK") call.OnAck(msg);
        else call.OnInDialogRequest(msg, "127.0.0.2", 5090);
    }
    // The last sent request of this method, answered by the peer.
    void AnswerLast(const std::string& method, int status, const std::string& reason, const std::string& body = "") {
        // The request is found even after TakeSent has emptied the sent list. Several tests take
        // the datagrams first and answer afterwards.
        const SentDatagram* request = FindSent(host, method);
        ASSERT_NE(request, nullptr) << method;
        // A copy, so that nothing depends on a pointer into the recorder once handling the answer
        // records more datagrams, such as the ACK.
        const std::string text = request->text;
        Deliver(call, Answer(text, status, reason, "", body));
    }
};

TEST(CallDialog, HoldAndUnholdOffersAndOutcomes) {
    ConnectedCall t;
    ASSERT_TRUE(t.call.HoldLine());
    const SentDatagram* hold = FindSent(t.host, "INVITE");
    ASSERT_NE(hold, nullptr);
    EXPECT_TRUE(hold->Has("c=IN IP4 0.0.0.0\r\n"));
    EXPECT_TRUE(hold->Has("a=sendonly\r\n"));
    EXPECT_EQ(t.host.TakeEvents(), Strings{"TryingToHold 0"});
    t.AnswerLast("INVITE", 200, "OK", Sdp("127.0.0.2", "recvonly"));
    EXPECT_EQ(t.host.TakeSent(), (Strings{"INVITE", "ACK"}));
    EXPECT_EQ(t.host.TakeEvents(), Strings{"SuccessToHold 0"});
    EXPECT_EQ(t.host.media, Strings{"hold 0 on"});
    // The Take calls leave the media list alone, so it must be emptied here or the hold entry
    // would turn up in the resume comparison.
    t.host.media.clear();

    ASSERT_TRUE(t.call.UnHoldLine());
    const SentDatagram* resume = FindSent(t.host, "INVITE");
    ASSERT_NE(resume, nullptr);
    EXPECT_TRUE(resume->Has("c=IN IP4 127.0.0.1\r\n"));
    EXPECT_TRUE(resume->Has("a=sendrecv\r\n"));
    EXPECT_EQ(t.host.TakeEvents(), Strings{"TryingToUnHold 0"});
    t.AnswerLast("INVITE", 200, "OK", Sdp("127.0.0.2", "sendrecv"));
    EXPECT_EQ(t.host.TakeEvents(), Strings{"SuccessToUnHold 0"});
    // The hold answer only switched the flag, but the resume also starts audio again with the
    // address and port from the peer's answer. The flag is expected to go off on both sides of
    // that start.
    EXPECT_EQ(t.host.media, (Strings{"hold 0 off", "audio 0 127.0.0.2:30000 send recv", "hold 0 off"}));
    // A retransmitted 200 is acknowledged again and raises nothing.
    t.host.TakeSent();
    t.AnswerLast("INVITE", 200, "OK", Sdp("127.0.0.2", "sendrecv"));
    EXPECT_EQ(t.host.TakeSent(), Strings{"ACK"});
    EXPECT_TRUE(t.host.TakeEvents().empty());
}

// Hanging up abandons the open hold without an outcome. Searching for "Hold" would also match the
// TryingToHold raised at the start, which is why the events are emptied before the late answers
// arrive.
TEST(CallDialog, HangUpDuringAHoldRaisesNoHoldOutcome) {
    ConnectedCall t;
    ASSERT_TRUE(t.call.HoldLine());
    ASSERT_TRUE(t.call.DisconnectCall());
    t.host.TakeSent();
    t.host.TakeEvents();
    // The late answer is acknowledged; the BYE already sent is not repeated.
    t.AnswerLast("INVITE", 200, "OK", Sdp("127.0.0.2", "recvonly"));
    EXPECT_EQ(t.host.TakeSent(), Strings{"ACK"});
    // Neither a second final answer that contradicts the 200 nor an expiring timer may bring the
    // hold back to life.
    t.AnswerLast("INVITE", 500, "Server Error");
    t.Ticks(20);
    for (const std::string& e : t.host.TakeEvents()) EXPECT_EQ(e.find("Hold"), std::string::npos) << e;
}

// A call that is not connected refuses on its own: the caller gets false, the reason stays in
// GetLastError, and the final check covers both attempts, since nothing may have gone out for
// either.
TEST(CallDialog, HoldOutsideACallIsRefused) {
    OutgoingCall t;
    EXPECT_FALSE(t.call.HoldLine());
    EXPECT_EQ(t.call.GetLastError(), CCallSIP::kErrNotInVoice);
    EXPECT_FALSE(t.call.UnHoldLine());
    EXPECT_TRUE(t.host.sent.empty());
}

// One final answer to a hold and all that must follow from it. 488 and 500 concern only the offer,
// so the call stays connected and FailToHold is raised. 481 and 408 count as the loss of the
// dialog: the call sends BYE after its ACK and ends as a hang-up, with no FailToHold.
struct HoldRefusal {
    // Becomes the suffix of the generated test, so googletest needs it to be unique and made of
    // letters, digits or underscores.
    const char* name;
    int status;
    Strings events;
    Strings sent;
    int state;
};

class CallHoldRefused : public ::testing::TestWithParam<HoldRefusal> {};

TEST_P(CallHoldRefused, KeepsOrEndsTheCall) {
    const HoldRefusal& c = GetParam();
    ConnectedCall t;
    ASSERT_TRUE(t.call.HoldLine());
    t.host.TakeEvents();
    // Has to be copied before TakeSent empties the list, because the same request is answered
    // twice below.
    const std::string hold = t.host.sent.back().text;
    t.host.TakeSent();
    Deliver(t.call, Answer(hold, c.status, "Refused"));
    EXPECT_EQ(t.host.TakeEvents(), c.events);
    EXPECT_EQ(t.host.TakeSent(), c.sent);
    EXPECT_EQ(t.call.GetState(), c.state);
    // Once per transaction: neither the retransmitted answer nor the row's
    // time-out raises it again.
    Deliver(t.call, Answer(hold, c.status, "Refused"));
    t.Ticks(20);
    for (const std::string& e : t.host.TakeEvents()) EXPECT_EQ(e.find("FailToHold"), std::string::npos) << e;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, CallHoldRefused,
    ::testing::Values(HoldRefusal{"NotAcceptable", 488, {"FailToHold 0"}, {"ACK"}, CCallSIP::kConnected},
                      HoldRefusal{"ServerError", 500, {"FailToHold 0"}, {"ACK"}, CCallSIP::kConnected},
                      HoldRefusal{"DialogGone", 481, {"HungupCall 0", "AddCallHistory out 0", "RingToneEnded"},
                                  {"ACK", "BYE"}, CCallSIP::kIdle},
                      HoldRefusal{"TimedOut", 408, {"HungupCall 0", "AddCallHistory out 0", "RingToneEnded"},
                                  {"ACK", "BYE"}, CCallSIP::kIdle}),
    [](const ::testing::TestParamInfo<HoldRefusal>& info) { return std::string(info.param.name); });

// The pause runs on the clock, not on ticks: a tick only gives the call a chance to look at the
// time. Checks at 2000 and 4000 ms lie on either side of the random pause, so the result does not
// depend on the value drawn.
TEST(CallDialog, GlareIsRetriedOnceAfterARandomPause) {
    KivPlatform::TestClock::Install();
    ConnectedCall t;
    ASSERT_TRUE(t.call.HoldLine());
    t.host.TakeEvents();
    t.AnswerLast("INVITE", 491, "Request Pending");
    EXPECT_EQ(t.host.TakeSent(), (Strings{"INVITE", "ACK"}));
    KivPlatform::TestClock::AdvanceMs(2000);
    t.Ticks(1);
    EXPECT_TRUE(t.host.TakeSent().empty());  // not before 2.1 s
    KivPlatform::TestClock::AdvanceMs(2000);
    t.Ticks(1);
    EXPECT_EQ(t.host.TakeSent(), Strings{"INVITE"});
    // The first 491 and the retry stay hidden from the application; it still sees the hold as
    // being tried.
    EXPECT_TRUE(t.host.TakeEvents().empty());
    t.AnswerLast("INVITE", 491, "Request Pending");
    EXPECT_EQ(t.host.TakeEvents(), Strings{"FailToHold 0"});
    // The second 491 is final. Even 5000 ms later the only datagram is its ACK, so no third INVITE
    // has been sent.
    KivPlatform::TestClock::AdvanceMs(5000);
    t.Ticks(1);
    EXPECT_EQ(t.host.TakeSent(), Strings{"ACK"});
    KivPlatform::TestClock::Uninstall();
}

// With no answer at all the request times out locally. This differs from a 408 sent by the peer,
// which ends the call: here the call stays connected. The media side is told to drop the hold
// although it was never told to begin one.
TEST(CallDialog, UnansweredHoldFailsOnceAndClearsTheHold) {
    ConnectedCall t;
    ASSERT_TRUE(t.call.HoldLine());
    t.host.TakeEvents();
    t.Ticks(16);
    EXPECT_EQ(t.host.TakeEvents(), Strings{"FailToHold 0"});
    EXPECT_EQ(t.host.media, Strings{"hold 0 off"});
    EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);
}

struct PeerOffer {
    const char* name;
    std::string address;
    std::string direction;
    std::string answered;
    Strings events;
};

class CallPeerReInvite : public ::testing::TestWithParam<PeerOffer> {};

TEST_P(CallPeerReInvite, AnsweredWithTheMatchingDirection) {
    const PeerOffer& c = GetParam();
    ConnectedCall t;
    t.PeerSends("INVITE", 20, "", Sdp(c.address, c.direction));
    ASSERT_EQ(t.host.sent.size(), 1u);
    const SentDatagram ok = t.host.sent[0];
    EXPECT_EQ(ok.Status(), 200);
    EXPECT_TRUE(ok.Has("a=" + c.answered + "\r\n")) << ok.text;
    EXPECT_TRUE(ok.Has("c=IN IP4 127.0.0.1\r\n"));
    EXPECT_EQ(t.host.TakeEvents(), c.events);
    // Retransmitted until the ACK.
    t.host.TakeSent();
    t.Ticks(2);
    EXPECT_EQ(t.host.TakeSent(), Strings{"200"});
    t.PeerSends("ACK", 20);
    // Long enough for an unacknowledged 200 to time out, so silence shows that the ACK stopped
    // both the repeats and the time-out.
    t.Ticks(20);
    EXPECT_TRUE(t.host.TakeSent().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Offers, CallPeerReInvite,
    ::testing::Values(
        PeerOffer{"SendOnlyRealAddress", "127.0.0.2", "sendonly", "recvonly",
                  {"HoldCall 0", "IncomingRefreshCallStarted 0 [sendonly]"}},
        PeerOffer{"RecvOnly", "127.0.0.2", "recvonly", "sendonly", {"IncomingRefreshCallStarted 0 [recvonly]"}},
        PeerOffer{"Inactive", "127.0.0.2", "inactive", "inactive",
                  {"HoldCall 0", "IncomingRefreshCallStarted 0 [inactive]"}},
        PeerOffer{"ZeroAddressNoDirection", "0.0.0.0", "", "sendrecv",
                  {"HoldCall 0", "IncomingRefreshCallStarted 0 []"}},
        PeerOffer{"ZeroAddressSendOnly", "0.0.0.0", "sendonly", "recvonly",
                  {"HoldCall 0", "IncomingRefreshCallStarted 0 [sendonly]"}}),
    [](const ::testing::TestParamInfo<PeerOffer>& info) { return std::string(info.param.name); });

// The second zero-address offer has CSeq 21, so it is a new transaction and not a repeat. Only the
// remembered hold state can keep HoldCall from being raised again. The real address in the third
// offer clears that state and raises UnHoldCall.
TEST(CallDialog, PeerHoldIsRaisedOnceAndResumeClearsIt) {
    ConnectedCall t;
    t.PeerSends("INVITE", 20, "", Sdp("0.0.0.0", "sendonly"));
    t.PeerSends("ACK", 20);
    // While the peer holds, this side stops sending but goes on receiving, to match the peer's
    // sendonly.
    EXPECT_EQ(t.host.media.back(), "audio 0 0.0.0.0:30000 nosend recv");
    t.PeerSends("INVITE", 21, "", Sdp("0.0.0.0", "sendonly"));
    t.PeerSends("ACK", 21);
    t.PeerSends("INVITE", 22, "", Sdp("127.0.0.2", "sendrecv"));
    t.PeerSends("ACK", 22);
    EXPECT_EQ(t.host.media.back(), "audio 0 127.0.0.2:30000 send recv");
    Strings holds;
    // The refresh events that the offers also raise drop out here. The search matches UnHoldCall
    // as well, so both changes are kept in order.
    for (const std::string& e : t.host.TakeEvents())
        if (e.find("Hold") != std::string::npos) holds.push_back(e);
    EXPECT_EQ(holds, (Strings{"HoldCall 0", "UnHoldCall 0"}));
}

// The peer's SDPs one after the other: whether it holds (told once per
// change) and whether the line sends it our audio. It holds with "sendonly",
// "inactive" or the address 0.0.0.0 on its audio m-line (or the session's,
// for an m-line without its own), and resumes with "sendrecv" or
// "recvonly".
TEST(CallDialog, PeerHoldByDirectionOrAddressAndWhatTheLineSends) {
    auto sdp = [](const std::string& session, const std::string& media) {
        return "v=0\r\no=bob 1 2 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n" + session +
               "m=audio 30000 RTP/AVP 0\r\n" + media + "a=rtpmap:0 PCMU/8000\r\n";
    };
    const struct {
        std::string offer;
        const char* event;  // null: none
        bool send;
    } steps[] = {
        {Sdp("127.0.0.2", "sendonly"), "HoldCall 0", false},
        {Sdp("127.0.0.2", "inactive"), nullptr, false},
        {Sdp("127.0.0.2", "recvonly"), "UnHoldCall 0", true},
        {Sdp("127.0.0.2", "inactive"), "HoldCall 0", false},
        {Sdp("127.0.0.2", "sendrecv"), "UnHoldCall 0", true},
        {Sdp("0.0.0.0", ""), "HoldCall 0", false},
        {Sdp("127.0.0.2", ""), "UnHoldCall 0", true},
        {sdp("", "c=IN IP4 0.0.0.0\r\n"), "HoldCall 0", false},
        {sdp("", "a=sendrecv\r\n"), "UnHoldCall 0", true},
        {sdp("a=sendonly\r\n", ""), "HoldCall 0", false},
        {sdp("a=sendonly\r\n", "a=sendrecv\r\n"), "UnHoldCall 0", true},
    };
    ConnectedCall t;
    int cseq = 20;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.offer);
        t.PeerSends("INVITE", cseq, "", step.offer);
        t.PeerSends("ACK", cseq++);
        Strings holds;
        for (const std::string& e : t.host.TakeEvents())
            if (e.find("Hold") != std::string::npos) holds.push_back(e);
        EXPECT_EQ(holds, step.event ? Strings{step.event} : Strings{});
        ASSERT_FALSE(t.host.media.empty());
        const std::string& media = t.host.media.back();
        EXPECT_EQ(media.find(" nosend ") == std::string::npos, step.send) << media;
    }
}

// The peer's answer to the call's INVITE decides what the line sends it:
// nothing to a peer that answers it will not receive.
TEST(CallDialog, TheAnswersDirectionDecidesWhatTheLineSends) {
    const struct {
        const char* direction;
        bool send;
    } cases[] = {{"sendrecv", true}, {"recvonly", true}, {"sendonly", false}, {"inactive", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        OutgoingCall t;
        t.Dial();
        t.Reply(200, "OK", "", Sdp("127.0.0.2", c.direction));
        ASSERT_FALSE(t.host.media.empty());
        const std::string& media = t.host.media.back();
        EXPECT_EQ(media.find(" nosend ") == std::string::npos, c.send) << media;
    }
}

TEST(CallDialog, AudioIsDueWhileTheConnectedPeerSaysItSends) {
    // Whether the line should hear the peer, as the call tells it each second.
    auto due = [](OutgoingCall& c) {
        c.host.audioDue.clear();
        c.Ticks(1);
        EXPECT_EQ(c.host.audioDue.size(), 1u);
        return !c.host.audioDue.empty() && c.host.audioDue.back() == std::make_pair(0, true);
    };
    OutgoingCall ringing;
    ringing.Dial();
    ringing.Reply(183, "Session Progress", "", kPeerSdp);
    EXPECT_FALSE(due(ringing)) << "early media is not a connected call";

    ConnectedCall t;
    EXPECT_TRUE(due(t));
    const struct {
        const char* address;
        const char* direction;
        bool due;
    } cases[] = {
        {"0.0.0.0", "sendonly", false},  // the peer holds
        {"127.0.0.2", "sendonly", false}, // the peer holds (music may come, or nothing)
        {"127.0.0.2", "recvonly", false},
        {"127.0.0.2", "inactive", false},
        {"127.0.0.2", "", true},
    };
    int cseq = 20;
    for (const auto& c : cases) {
        t.PeerSends("INVITE", cseq, "", Sdp(c.address, c.direction));
        t.PeerSends("ACK", cseq);
        ++cseq;
        EXPECT_EQ(due(t), c.due) << c.address << " " << c.direction;
    }
    ASSERT_TRUE(t.call.DisconnectCall());
    EXPECT_FALSE(due(t));
}

// The same CSeq yields the same request text, which must be recognised as a repeat. The stored 200
// goes out again unchanged, compared here as whole text, and the application hears nothing.
TEST(CallDialog, RetransmittedPeerReInviteIsAnsweredAgainWithoutNewEvents) {
    ConnectedCall t;
    t.PeerSends("INVITE", 20, "", Sdp("0.0.0.0", "sendonly"));
    // Copied because the next line empties the list that holds it.
    const SentDatagram first = t.host.sent.back();
    t.host.TakeSent();
    t.host.TakeEvents();
    t.PeerSends("INVITE", 20, "", Sdp("0.0.0.0", "sendonly"));
    ASSERT_EQ(t.host.sent.size(), 1u);
    EXPECT_EQ(t.host.sent[0].text, first.text);
    EXPECT_TRUE(t.host.TakeEvents().empty());
    // One without a supported codec is refused, and its 488 ends with the ACK.
    t.host.TakeSent();
    t.PeerSends("INVITE", 21, "", "v=0\r\no=b 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
                                  "m=audio 30000 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n");
    EXPECT_EQ(t.host.TakeSent(), Strings{"488"});
    t.PeerSends("ACK", 21);
    t.Ticks(20);
    EXPECT_TRUE(t.host.TakeSent().empty());
    // A refused offer costs only the change it asked for, not the call.
    EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);
}

// A re-INVITE without SDP: our current SDP is the offer of the 200 (the
// same version), the peer's answer comes in the ACK and is applied; the
// owner hears of it only when the media changed.
TEST(CallDialog, AReInviteWithoutSdpOffersTheCurrentSdpAndTakesTheAnswerFromTheAck) {
    ConnectedCall t;
    const std::string offered = t.invite.substr(t.invite.find("\r\n\r\n") + 4);
    const struct {
        std::string answer;
        Strings events;
        const char* media;
    } steps[] = {
        {kPeerSdp, {}, "audio 0 127.0.0.2:30000 send recv"},
        {Sdp("127.0.0.2", "recvonly"), {"IncomingRefreshCallStarted 0 [recvonly]"}, "audio 0 127.0.0.2:30000 send recv"},
        {Sdp("127.0.0.2", "sendonly"), {"HoldCall 0", "IncomingRefreshCallStarted 0 [sendonly]"},
         "audio 0 127.0.0.2:30000 nosend recv"},
        {Sdp("127.0.0.2", "sendonly"), {}, "audio 0 127.0.0.2:30000 nosend recv"},
    };
    int cseq = 20;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.answer);
        t.PeerSends("INVITE", cseq);
        ASSERT_EQ(t.host.sent.size(), 1u);
        const SentDatagram ok = t.host.sent[0];
        EXPECT_EQ(ok.Status(), 200);
        EXPECT_EQ(ok.text.substr(ok.text.find("\r\n\r\n") + 4), offered);
        EXPECT_TRUE(t.host.TakeEvents().empty());
        t.host.TakeSent();
        t.PeerSends("ACK", cseq++, "", step.answer);
        EXPECT_EQ(t.host.TakeEvents(), step.events);
        ASSERT_FALSE(t.host.media.empty());
        EXPECT_EQ(t.host.media.back(), step.media);
        t.Ticks(20);
        EXPECT_TRUE(t.host.TakeSent().empty());  // the 200 was acknowledged
    }
}

// A session refresh (the same SDP again) is answered as before and tells
// the owner nothing; a change of codecs or direction does.
TEST(CallDialog, ASessionRefreshChangesNothingForTheOwner) {
    ConnectedCall t;
    std::string firstAnswer;
    for (int cseq = 20; cseq < 23; ++cseq) {
        t.PeerSends("INVITE", cseq, "", kPeerSdp);
        ASSERT_EQ(t.host.sent.size(), 1u);
        const std::string body = t.host.sent[0].text.substr(t.host.sent[0].text.find("\r\n\r\n") + 4);
        if (firstAnswer.empty()) firstAnswer = body;
        EXPECT_EQ(body, firstAnswer);
        EXPECT_TRUE(t.host.TakeEvents().empty());
        t.host.TakeSent();
        t.PeerSends("ACK", cseq);
    }
    // Only the codecs the call took are answered (PCMU of the dialled
    // offer), the offer's numbers kept.
    EXPECT_NE(firstAnswer.find("m=audio 40000 RTP/AVP 0 101\r\n"), std::string::npos) << firstAnswer;
    t.PeerSends("INVITE", 23, "", Sdp("127.0.0.2", "sendonly"));
    EXPECT_EQ(t.host.TakeEvents(), (Strings{"HoldCall 0", "IncomingRefreshCallStarted 0 [sendonly]"}));
}

// The message itself parses, or PeerSends would fail; only its body is not SDP. Inside a call this
// must neither be accepted with a 200 nor disturb the call. The first INVITE of an incoming call
// with such a body is refused with 488 instead.
TEST(CallDialog, PeerReInviteThatDoesNotParseGetsNoAnswer) {
    ConnectedCall t;
    t.PeerSends("INVITE", 20, "", "garbage without lines");
    EXPECT_TRUE(t.host.TakeEvents().empty());
    for (const std::string& m : t.host.TakeSent()) EXPECT_NE(m, "200");
    EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);
}

// Two offers cannot be open in one dialog at a time. The call's own INVITE has no answer yet, so
// the peer's is turned away with 491 and the hold keeps its turn.
TEST(CallDialog, PeerReInviteDuringOurOwnIsGlare) {
    ConnectedCall t;
    ASSERT_TRUE(t.call.HoldLine());
    t.host.TakeSent();
    t.PeerSends("INVITE", 20, "", Sdp("127.0.0.2", "sendrecv"));
    EXPECT_EQ(t.host.TakeSent(), Strings{"491"});
}

// The 202 only says that the peer will try, so the call must outlive it. A NOTIFY carrying 100 is
// answered and changes nothing; the one carrying 200 reports success and makes the call hang up.
TEST(CallDialog, BlindTransferAcceptedThenCompletedByNotify) {
    ConnectedCall t;
    ASSERT_TRUE(t.call.Transfer("sip:carol@127.0.0.3", ""));
    const SentDatagram* refer = FindSent(t.host, "REFER");
    ASSERT_NE(refer, nullptr);
    // The target was given without a port, so 5060 is filled in.
    EXPECT_TRUE(refer->Has("Refer-To: <sip:carol@127.0.0.3:5060>"));
    t.host.TakeSent();
    t.Ticks(2);
    EXPECT_EQ(t.host.TakeSent(), Strings{"REFER"});  // retransmitted from its row
    t.AnswerLast("REFER", 202, "Accepted");
    EXPECT_EQ(t.host.TakeEvents(), Strings{"TransferCallAccepted 0"});
    t.host.TakeSent();
    const std::string refer_event = "Event: refer\r\nSubscription-State: active\r\n";
    t.PeerSends("NOTIFY", 30, refer_event, "SIP/2.0 100 Trying\r\n", "message/sipfrag");
    EXPECT_EQ(t.host.TakeSent(), Strings{"200"});
    EXPECT_TRUE(t.host.TakeEvents().empty());
    t.PeerSends("NOTIFY", 31, refer_event, "SIP/2.0 200 OK\r\n", "message/sipfrag");
    // The NOTIFY is answered before the BYE goes out, while its dialog still exists.
    EXPECT_EQ(t.host.TakeSent(), (Strings{"200", "BYE"}));
    EXPECT_EQ(t.host.TakeEvents(), (Strings{"HungupCall 0", "AddCallHistory out 0", "RingToneEnded"}));
    EXPECT_EQ(t.call.GetState(), CCallSIP::kIdle);
}

// The Replaces value travels as a header inside the Refer-To URI. Its @, ; and = must therefore be
// escaped as %40, %3B and %3D, or they would be read as parts of the URI itself.
TEST(CallDialog, AttendedTransferCarriesReplaces) {
    ConnectedCall t;
    ASSERT_TRUE(t.call.Transfer("sip:carol@127.0.0.3", "abc@host;to-tag=t1;from-tag=f1"));
    const SentDatagram* refer = FindSent(t.host, "REFER");
    ASSERT_NE(refer, nullptr);
    EXPECT_TRUE(refer->Has("?Replaces=abc%40host%3Bto-tag%3Dt1%3Bfrom-tag%3Df1")) << refer->text;
}

struct NotifyCase {
    const char* name;
    std::string sipfrag;
    Strings events;
};

class CallTransferNotify : public ::testing::TestWithParam<NotifyCase> {};

// No row reports success, so the call must survive each of them, and each NOTIFY gets a 200
// whatever its body holds. The report arrives while the REFER is still unanswered, and the id
// parameter after refer must not stop it from being recognised.
TEST_P(CallTransferNotify, ProgressReports) {
    ConnectedCall t;
    ASSERT_TRUE(t.call.Transfer("sip:carol@127.0.0.3", ""));
    t.host.TakeSent();
    t.PeerSends("NOTIFY", 30, "Event: refer;id=5\r\n", GetParam().sipfrag, "message/sipfrag");
    EXPECT_EQ(t.host.TakeSent(), Strings{"200"});
    EXPECT_EQ(t.host.TakeEvents(), GetParam().events);
    EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);
}

// A failed transfer passes on the code and reason of the status line. Without a reason the event
// still ends with the blank that follows 603. A code with a letter in it, 6x3, is no status and
// raises nothing.
INSTANTIATE_TEST_SUITE_P(
    Notifies, CallTransferNotify,
    ::testing::Values(NotifyCase{"Ringing", "SIP/2.0 180 Ringing\r\n", {}},
                      NotifyCase{"Busy", "SIP/2.0 486 Busy Here\r\n", {"TransferCallFailed 0 486 Busy Here"}},
                      NotifyCase{"NoReason", "SIP/2.0 603", {"TransferCallFailed 0 603 "}},
                      NotifyCase{"NotAStatus", "SIP/2.0 6x3 Odd\r\n", {}},
                      NotifyCase{"Empty", "", {}}),
    [](const ::testing::TestParamInfo<NotifyCase>& info) { return std::string(info.param.name); });

TEST(CallDialog, RefusedReferKeepsTheCall) {
    ConnectedCall t;
    ASSERT_TRUE(t.call.Transfer("sip:carol@127.0.0.3", ""));
    t.AnswerLast("REFER", 603, "Decline");
    EXPECT_EQ(t.host.TakeEvents(), Strings{"TransferCallFailed 0 603 Decline"});
    EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);
    // A row left in use would go on repeating the REFER after the peer has already refused it.
    EXPECT_FALSE(t.call.IsRowInUse(CCallSIP::kRowRefer));
}

// A row holds a request for repetition until it is answered, and INFO has thirty. A digit beyond
// them is still sent, but only once: 31 datagrams go out at first and 30 are repeated after two
// ticks.
TEST(CallDialog, InfoDigitsUseThirtyRowsAndRefusalsLeaveTheCall) {
    ConnectedCall t;
    // The remainder keeps the digit within 0 to 15. The last pass has i = 30 and 30 % 16 = 14,
    // hence the Signal=14 expected from the latest INFO below.
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(t.call.SendDigitInfo(i % 16));
    const SentDatagram* info = FindSent(t.host, "INFO");
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->Has("Content-Type: application/dtmf-relay"));
    EXPECT_TRUE(info->Has("Signal=14\r\nDuration=200\r\n"));
    EXPECT_EQ(t.host.TakeSent().size(), 31u);
    t.Ticks(2);
    EXPECT_EQ(t.host.TakeSent().size(), 30u);  // the 31st had no row
    // A refused and a provisional answer: the call stays, nothing is raised.
    t.AnswerLast("INFO", 100, "Trying");
    t.AnswerLast("INFO", 500, "Server Error");
    EXPECT_TRUE(t.host.TakeEvents().empty());
    EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);
    // An INFO outside a call sends nothing.
    OutgoingCall idle;
    // True comes back although nothing is sent, so the result does not prove that a digit went
    // out.
    EXPECT_TRUE(idle.call.SendDigitInfo(1));
    EXPECT_TRUE(idle.host.sent.empty());
}

// The peer's INFO: a digit of either digit type is raised on the call's line
// and answered 200; a body of another type gets 415 with the types taken;
// one without a body keeps the dialog alive.
TEST(CallDialog, PeerInfoDigitsAreRaisedAndOtherBodiesRefused) {
    const struct {
        const char* contentType;
        const char* body;
        int status;
        Strings events;
    } cases[] = {
        {"application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", 200, {"DigitDTMF 0 5"}},
        {"application/dtmf-relay", "signal= *\r\nDuration=100\r\n", 200, {"DigitDTMF 0 *"}},
        {"application/dtmf-relay", "Signal=11\r\n", 200, {"DigitDTMF 0 #"}},
        {"Application/DTMF-Relay;charset=us-ascii", "Signal=d\r\n", 200, {"DigitDTMF 0 D"}},
        {"application/dtmf", "7", 200, {"DigitDTMF 0 7"}},
        {"application/dtmf", "7\r\n", 200, {"DigitDTMF 0 7"}},
        {"application/dtmf-relay", "Signal=99\r\n", 200, {}},  // names no key
        {"application/dtmf-relay", "Duration=160\r\n", 200, {}},
        {"text/plain", "5", 415, {}},
        {"application/sdp", "v=0\r\n", 415, {}},
    };
    int cseq = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.contentType) + " " + c.body);
        ConnectedCall t;
        t.PeerSends("INFO", ++cseq, "", c.body, c.contentType);
        ASSERT_EQ(t.host.sent.size(), 1u);
        const SentDatagram& answer = t.host.sent.back();
        EXPECT_EQ(answer.Status(), c.status);
        EXPECT_TRUE(answer.Has("CSeq: " + std::to_string(cseq) + " INFO\r\n")) << answer.text;
        if (c.status == 415) {
            EXPECT_TRUE(answer.Has("\r\nAccept: application/dtmf-relay, application/dtmf\r\n")) << answer.text;
            CMessageSIP parsed;
            EXPECT_TRUE(parsed.Parse(answer.text.c_str()));
        }
        EXPECT_EQ(t.host.TakeEvents(), c.events);
        EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);
    }
    ConnectedCall t;
    t.PeerSends("INFO", 50, "", "");
    EXPECT_EQ(t.host.TakeSent(), Strings{"200"});
    EXPECT_TRUE(t.host.TakeEvents().empty());
}

// The far end cannot transfer this call: its REFER gets 405 with the Allow
// list (no REFER in it), and the call goes on untouched.
TEST(CallDialog, PeerReferIsRefusedAndTheCallGoesOn) {
    ConnectedCall t;
    t.PeerSends("REFER", 40, "Refer-To: <sip:carol@127.0.0.1>\r\n");
    ASSERT_EQ(t.host.sent.size(), 1u);
    const SentDatagram& answer = t.host.sent.back();
    EXPECT_EQ(answer.Status(), 405);
    EXPECT_TRUE(answer.Has("\r\nAllow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, SUBSCRIBE, MESSAGE\r\n"))
        << answer.text;
    t.host.TakeSent();
    t.Ticks(40);
    EXPECT_TRUE(t.host.TakeSent().empty()) << "no retransmission, no BYE";
    EXPECT_TRUE(t.host.TakeEvents().empty());
    EXPECT_TRUE(t.host.media.empty());
    EXPECT_EQ(t.call.GetState(), CCallSIP::kConnected);
}

// With two INFOs open, the answer must be matched to the request it belongs to. Exactly one repeat
// after two ticks shows that one row was freed and the other kept.
TEST(CallDialog, InfoAnswerFreesOnlyItsRow) {
    ConnectedCall t;
    ASSERT_TRUE(t.call.SendDigitInfo(1));
    // Read before the second digit is sent, while back() is still the first INFO.
    const std::string first = t.host.sent.back().text;
    ASSERT_TRUE(t.call.SendDigitInfo(2));
    t.host.TakeSent();
    Deliver(t.call, Answer(first, 200, "OK"));
    t.Ticks(2);
    const Strings resent = t.host.TakeSent();
    ASSERT_EQ(resent, Strings{"INFO"});
    EXPECT_TRUE(t.host.sent.empty());
}

} // namespace
} // namespace KivTest
