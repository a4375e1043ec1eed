// The account registration on a real worker thread driven by the test
// clock: the retransmission schedule and its time-out, provisional answers,
// the refresh times, digest challenges and their bounds, 423, automatic
// retries, the keep-alive and un-registration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/KivClock.h"
#include "sip/message/MessageSIP.h"
#include "sip/register/RegisterSIP.h"
#include "syslib/worker_fixture.h"

using namespace KivPhoneSDK;
using KivTest::TestWorker;

namespace {

// Runs a CRegisterSIP subclass on a worker thread while the tests move the clock by hand.
// TestRegister records what would be sent and which callbacks arrive; a test takes the last
// request, builds an answer with Respond, passes it in through Deliver and checks both records.
// The registration object is created, used and deleted on the worker, so its lists need no lock.
// The clock has to be installed before the worker starts and removed after it stops. Time usually
// advances in small steps, so timers set by earlier timers also come due at their moment.
struct Sent {
    std::string text;
    std::string host;
    int port;
    int64_t atMs;
};

// Takes the place of the network and the application: both send functions append to one list, so
// keep-alives and requests share one count and order, and each callback leaves a short text in
// events.
class TestRegister : public CRegisterSIP {
public:
    std::vector<Sent> sent;
    std::vector<std::string> events;
    // Set by the fixture right after construction, so the recorded times count from 0.
    int64_t startMs = 0;

    void SendRaw(const char* text, const char* host, int port) override {
        sent.push_back({text, host, port, KivPlatform::ClockNowMs() - startMs});
    }
    void SendMessage(const char* text, const char* host, int port) override {
        sent.push_back({text, host, port, KivPlatform::ClockNowMs() - startMs});
    }
    void OnRegistered() override { events.push_back("registered"); }
    void OnReRegistered() override { events.push_back("reregistered"); }
    void OnRegisterFailed(int status, const char* reason) override {
        events.push_back("failed " + std::to_string(status) + " " + reason);
    }
    void OnReRegisterFailed(int status, const char* reason) override {
        events.push_back("refailed " + std::to_string(status) + " " + reason);
    }
    void OnConnecting() override { events.push_back("connecting"); }
    void OnConnectingRefresh() override { events.push_back("reconnecting"); }
    void OnTrying() override { events.push_back("trying"); }
    // This text stands for a provisional answer to a refresh. An automatic retry after a failure
    // shows up as "connecting" instead.
    void OnTryingRefresh() override { events.push_back("retrying"); }
    void OnTryingUnregister() override { events.push_back("unregistering"); }
    void OnUnregistered() override { events.push_back("unregistered"); }
    void OnUnregisterFailed() override { events.push_back("unregister failed"); }
};

std::string Header(const std::string& text, const std::string& name) {
    CMessageSIP msg;
    // Text that does not parse gives an empty string, so a comparison with an expected value fails
    // without stopping the test.
    if (!msg.Parse(text.c_str())) return "";
    if (name == "Call-ID") return msg.GetCallId().GetText();
    if (name == "CSeq") return msg.GetCSeq().GetText();
    if (name == "From") return msg.GetFrom().GetText();
    // The number is turned back into text, so a request without a readable Expires gives "-1" and
    // not an empty string.
    if (name == "Expires") return std::to_string(msg.GetExpires());
    return msg.GetHeader(name.c_str()).GetText();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A response to request with the given status line and extra header lines.
std::string Respond(const std::string& request, int status, const std::string& reason,
                    const std::string& extra = "") {
    CMessageSIP msg;
    EXPECT_TRUE(msg.Parse(request.c_str()));
    CKivStringList vias;
    msg.GetVias(vias);
    std::string out = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    // The Via lines are copied in their order, and From, Call-ID and CSeq follow unchanged,
    // because a response is matched to its request by these.
    for (auto* n = vias.GetHead(); n != nullptr; n = n->next) out += std::string("Via: ") + n->text.GetText() + "\r\n";
    out += std::string("From: ") + msg.GetFrom().GetText() + "\r\n";
    out += std::string("To: ") + msg.GetTo().GetText() + ";tag=srv1\r\n";
    out += std::string("Call-ID: ") + msg.GetCallId().GetText() + "\r\n";
    out += std::string("CSeq: ") + msg.GetCSeq().GetText() + "\r\n";
    // Must be empty or consist of complete lines ending in CR LF, since Content-Length follows
    // directly.
    out += extra;
    out += "Content-Length: 0\r\n\r\n";
    return out;
}

// Offers qop "auth" and names no algorithm; the callers vary just the nonce, the stale flag and
// the header that carries it.
std::string Challenge(const std::string& nonce, bool stale = false, bool proxy = false) {
    return std::string(proxy ? "Proxy-Authenticate" : "WWW-Authenticate") +
           ": Digest realm=\"example.test\", nonce=\"" + nonce + "\", qop=\"auth\"" +
           (stale ? ", stale=true" : "") + "\r\n";
}

class RegisterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the thread starts, so the worker does not take a time from the real
        // clock first.
        KivPlatform::TestClock::Install();
        ASSERT_TRUE(worker.StartThread(0));
        OnWorker([&] {
            reg = new TestRegister;
            reg->startMs = KivPlatform::ClockNowMs();
            // 5070 is the local port that ends up in the Contact, while requests go to port 5090
            // of the proxy address; the first test checks both.
            ASSERT_TRUE(reg->SetAccount("127.0.0.1", 5070, "alice", "alice", "secret", "Alice", "example.test",
                                        "<sip:127.0.0.1:5090>", ""));
        });
    }
    void TearDown() override {
        // Deleted on the worker, where the object was used, so this has to happen while the thread
        // is still running.
        OnWorker([&] { delete reg; });
        worker.StopThread(true);
        KivPlatform::TestClock::Uninstall();
    }
    void Advance(int64_t ms) {
        KivPlatform::TestClock::AdvanceMs(ms);
        // The empty job makes the test wait for the worker, so work that came due with the advance
        // can be done before the next check.
        ASSERT_TRUE(worker.Run([] {}));
    }
    void AdvanceBy(int64_t totalMs, int64_t stepMs) {
        // Whole steps are taken, so a total that is not a multiple of the step is overshot. In one
        // big jump a timer armed by another would start counting from the end of the jump.
        for (int64_t t = 0; t < totalMs; t += stepMs) Advance(stepMs);
    }
    // Run returns after the job has finished. The helpers below rely on that, since their lambdas
    // fill local variables by reference.
    void OnWorker(std::function<void()> fn) { ASSERT_TRUE(worker.Run(std::move(fn))); }
    void Deliver(const std::string& text) {
        OnWorker([&] { reg->OnResponse(text.c_str()); });
    }
    std::string Last() {
        std::string text;
        // Copies the text on the worker, and gives an empty string when nothing has been sent yet.
        OnWorker([&] { text = reg->sent.empty() ? "" : reg->sent.back().text; });
        return text;
    }
    size_t SentCount() {
        size_t n = 0;
        OnWorker([&] { n = reg->sent.size(); });
        return n;
    }
    std::vector<std::string> Events() {
        std::vector<std::string> e;
        OnWorker([&] { e = reg->events; });
        return e;
    }
    // Registers and answers 200 with the given extra headers.
    void RegisterOk(const std::string& extra = "Expires: 3600\r\n") {
        // The answer is built from the request sent by this call, so it fits the current
        // transaction even if others came before.
        OnWorker([&] { ASSERT_TRUE(reg->RegisterToProxy(3600)); });
        Deliver(Respond(Last(), 200, "OK", extra));
    }

    TestWorker worker;
    // Owned by the fixture: created in SetUp and deleted in TearDown, both on the worker.
    TestRegister* reg = nullptr;
};

} // namespace

TEST_F(RegisterTest, UnansweredRegisterFollowsTheScheduleAndTimesOut) {
    OnWorker([&] { ASSERT_TRUE(reg->RegisterToProxy(3600)); });
    // Steps of 100 ms keep the recorded send times exact to that grain.
    AdvanceBy(12000, 100);
    std::vector<int64_t> times;
    std::string first;
    OnWorker([&] {
        for (const Sent& s : reg->sent) times.push_back(s.atMs);
        first = reg->sent.front().text;
        for (const Sent& s : reg->sent) {
            EXPECT_EQ(s.text, first) << "retransmissions repeat the same text";
            EXPECT_EQ(s.host, "127.0.0.1");
            EXPECT_EQ(s.port, 5090);
        }
    });
    // The gaps are 600, 1000, 2000 and 3000 ms. After the fifth send at 6600 ms no further one
    // follows, and the attempt ends with a 408 made up locally, since no answer ever arrived.
    EXPECT_EQ(times, (std::vector<int64_t>{0, 600, 1600, 3600, 6600}));
    EXPECT_EQ(Events(), (std::vector<std::string>{"connecting", "failed 408 Request Timeout"}));
    EXPECT_TRUE(Contains(first, "REGISTER sip:example.test SIP/2.0"));
    EXPECT_TRUE(Contains(first, "rport"));
    EXPECT_EQ(Header(first, "Expires"), "3600");
    EXPECT_EQ(Header(first, "Max-Forwards"), "70");
    EXPECT_TRUE(Contains(first, "<sip:alice@127.0.0.1:5070>"));
    EXPECT_TRUE(Contains(Header(first, "From"), "\"Alice\" <sip:alice@example.test>;tag="));
    // The failure is final: a late 200 for it changes nothing.
    Deliver(Respond(first, 200, "OK", "Expires: 60\r\n"));
    OnWorker([&] { EXPECT_FALSE(reg->IsRegistered()); });
}

TEST_F(RegisterTest, ProvisionalAnswersKeepTheTransactionAlive) {
    OnWorker([&] { ASSERT_TRUE(reg->RegisterToProxy(3600)); });
    const std::string req = Last();
    Deliver(Respond(req, 100, "Trying"));
    Advance(600);
    EXPECT_EQ(SentCount(), 2u) << "a 100 does not stop the retransmissions";
    Deliver(Respond(req, 100, "Trying"));
    Deliver(Respond(req, 180, "Ringing"));
    // 600 + 1000 = 1600 ms, the time of the third send in the unanswered schedule: provisional
    // answers do not shift it.
    Advance(1000);
    EXPECT_EQ(SentCount(), 3u) << "neither a second 100 nor a 180 stalls the transaction";
    Deliver(Respond(req, 200, "OK", "Expires: 3600\r\n"));
    AdvanceBy(10000, 1000);
    EXPECT_EQ(SentCount(), 3u) << "the 200 stops them";
    // Three provisional answers were delivered, but "trying" is reported once.
    EXPECT_EQ(Events(), (std::vector<std::string>{"connecting", "trying", "registered"}));
    OnWorker([&] { EXPECT_TRUE(reg->IsRegistered()); });
}

TEST_F(RegisterTest, ProvisionalOnlyTransactionStillTimesOut) {
    OnWorker([&] { ASSERT_TRUE(reg->RegisterToProxy(60)); });
    Deliver(Respond(Last(), 100, "Trying"));
    Deliver(Respond(Last(), 183, "Progress"));
    // 11 s is enough for the time-out although two provisional answers came in, so they do not put
    // it off beyond that.
    AdvanceBy(11000, 100);
    EXPECT_EQ(Events(), (std::vector<std::string>{"connecting", "trying", "failed 408 Request Timeout"}));
}

TEST_F(RegisterTest, RefreshTimeComesFromOwnContactThenExpiresThenDefault) {
    struct Case {
        const char* name;
        std::string extra;
        int64_t refreshAfterS;
    };
    // A refresh is due 5 s before the lifetime ends: 3600 gives 3595, 6 gives 1. A lifetime of 3 s
    // leaves no room for that and gives 5 s, and an answer without a usable lifetime gives 15 s. A
    // Contact counts as the account's own by its address, so a binding for alice on another host
    // is passed over.
    const std::vector<Case> cases = {
        {"Expires 3600", "Expires: 3600\r\n", 3595},
        {"Expires 6", "Expires: 6\r\n", 1},
        {"Expires 3", "Expires: 3\r\n", 5},
        {"own Contact expires=120", "Contact: <sip:alice@127.0.0.1:5070>;expires=120\r\n", 115},
        {"neither", "", 15},
        {"own Contact wins over Expires and other bindings",
         "Contact: <sip:bob@10.0.0.9:5060>;expires=999\r\nContact: <sip:alice@127.0.0.1:5070>;expires=60\r\n"
         "Expires: 3600\r\n",
         55},
        {"another binding only", "Contact: <sip:alice@10.0.0.9:5070>;expires=300\r\n", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterOk(c.extra);
        const size_t before = SentCount();
        const std::string callId = Header(Last(), "Call-ID");
        // Stops one second short and then takes the last second on its own, so a refresh that
        // comes too early or too late is noticed. For 3595 s this is 3594 + 1.
        if (c.refreshAfterS > 1) AdvanceBy((c.refreshAfterS - 1) * 1000, 1000);
        EXPECT_EQ(SentCount(), before) << "no refresh before its time";
        Advance(1000);
        ASSERT_EQ(SentCount(), before + 1) << "refresh at its time";
        EXPECT_EQ(Header(Last(), "Call-ID"), callId) << "a refresh keeps the Call-ID";
        EXPECT_EQ(Events().back(), "reconnecting");
        Deliver(Respond(Last(), 200, "OK", "Expires: 3600\r\n"));
        EXPECT_EQ(Events().back(), "reregistered");
        // Ends the registration so the next row starts anew. The list of sent texts is not
        // cleared, which is why the counts are taken relative to an earlier one.
        OnWorker([&] { reg->Stop(); reg->events.clear(); });
    }
}

TEST_F(RegisterTest, ChallengeIsAnsweredInTheSameDialog) {
    for (bool proxy : {false, true}) {
        SCOPED_TRACE(proxy ? "407" : "401");
        OnWorker([&] { ASSERT_TRUE(reg->RegisterToProxy(3600)); });
        const std::string first = Last();
        Deliver(Respond(first, proxy ? 407 : 401, "Unauthorized", Challenge("n1", false, proxy)));
        const std::string second = Last();
        // Last returns the first request again if the challenge was not answered, and the
        // comparisons below would then be made against the same text.
        ASSERT_NE(second, first);
        EXPECT_EQ(Header(second, "Call-ID"), Header(first, "Call-ID"));
        EXPECT_EQ(Header(second, "From"), Header(first, "From"));
        // stoul stops at the space, so "1 REGISTER" gives 1. The credentialed request must carry
        // the next number in the same dialog.
        const unsigned n1 = std::stoul(Header(first, "CSeq")), n2 = std::stoul(Header(second, "CSeq"));
        EXPECT_EQ(n2, n1 + 1);
        const std::string cred = proxy ? "Proxy-Authorization: Digest" : "Authorization: Digest";
        EXPECT_TRUE(Contains(second, cred));
        EXPECT_TRUE(Contains(second, "uri=\"sip:example.test\""));
        EXPECT_TRUE(Contains(second, "username=\"alice\""));
        EXPECT_FALSE(Contains(second, "secret")) << "the password never goes on the wire";
        // The credentialed request has its own schedule.
        Advance(600);
        // 600 ms later the retransmission must repeat the request with credentials, not the first
        // one.
        EXPECT_EQ(Last(), second);
        Deliver(Respond(second, 200, "OK", "Expires: 3600\r\n"));
        // The challenge leaves no event: the application sees one attempt and its result.
        EXPECT_EQ(Events(), (std::vector<std::string>{"connecting", "registered"}));
        OnWorker([&] { reg->Stop(); reg->events.clear(); });
    }
}

TEST_F(RegisterTest, RefusedCredentialsEndTheAttemptInsteadOfLooping) {
    struct Case {
        const char* name;
        std::string secondChallenge;
        std::string expected;  // last event
        // Requests sent in total: 2 means that the first challenge was answered and the second was
        // not, 3 means that both were.
        size_t sends;
    };
    // A second challenge is answered if it is marked stale and also brings a new nonce. Stale with
    // the old nonce n1 ends the attempt, as does a new nonce without the mark.
    const std::vector<Case> cases = {
        {"second challenge, new nonce", Challenge("n2"), "failed 401 Unauthorized", 2},
        {"same nonce even when stale", Challenge("n1", true), "failed 401 Unauthorized", 2},
        {"stale nonce renewed is answered", Challenge("n2", true), "connecting", 3},
        {"unreadable challenge", "WWW-Authenticate: Basic realm=\"x\"\r\n", "failed 401 Unauthorized", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnWorker([&] { reg->sent.clear(); reg->events.clear(); ASSERT_TRUE(reg->RegisterToProxy(60)); });
        Deliver(Respond(Last(), 401, "Unauthorized", Challenge("n1")));
        Deliver(Respond(Last(), 401, "Unauthorized", c.secondChallenge));
        EXPECT_EQ(SentCount(), c.sends);
        EXPECT_EQ(Events().back(), c.expected);
        // In the row with 3 sends the last request is still waiting for an answer and would be
        // retransmitted, so the silence is checked for the failed rows.
        if (c.sends == 2) {
            AdvanceBy(12000, 1000);
            EXPECT_EQ(SentCount(), 2u) << "nothing further after the failure";
        }
        OnWorker([&] { reg->Stop(); });
    }
    // A first challenge that cannot be read fails at once.
    OnWorker([&] { reg->sent.clear(); reg->events.clear(); ASSERT_TRUE(reg->RegisterToProxy(60)); });
    // A 407 without any challenge header leaves nothing to answer.
    Deliver(Respond(Last(), 407, "Proxy Authentication Required"));
    EXPECT_EQ(Events().back(), "failed 407 Proxy Authentication Required");
}

TEST_F(RegisterTest, IntervalTooBriefIsRetriedOnceWithMinExpires) {
    OnWorker([&] { ASSERT_TRUE(reg->RegisterToProxy(30)); });
    // 30 s were asked for and the registrar wants at least 600, so the request goes out again with
    // 600. A second 423 ends the attempt even though it names a new minimum.
    Deliver(Respond(Last(), 423, "Interval Too Brief", "Min-Expires: 600\r\n"));
    ASSERT_EQ(SentCount(), 2u);
    EXPECT_EQ(Header(Last(), "Expires"), "600");
    Deliver(Respond(Last(), 423, "Interval Too Brief", "Min-Expires: 1200\r\n"));
    EXPECT_EQ(SentCount(), 2u);
    EXPECT_EQ(Events().back(), "failed 423 Interval Too Brief");

    // After credentials were taken, the retry may be challenged again with
    // the same nonce: that is a new attempt, answered once more.
    OnWorker([&] { reg->events.clear(); ASSERT_TRUE(reg->RegisterToProxy(5)); });
    Deliver(Respond(Last(), 401, "Unauthorized", Challenge("n1")));
    Deliver(Respond(Last(), 423, "Interval Too Brief", "Min-Expires: 10\r\n"));
    EXPECT_EQ(Header(Last(), "Expires"), "10");
    // The nonce n1 was already used before the 423. Had it still counted as used, this challenge
    // would end the attempt, as in the test of refused credentials.
    Deliver(Respond(Last(), 401, "Unauthorized", Challenge("n1")));
    EXPECT_TRUE(Contains(Last(), "Authorization: Digest"));
    EXPECT_EQ(Header(Last(), "Expires"), "10");
    Deliver(Respond(Last(), 200, "OK", "Expires: 10\r\n"));
    EXPECT_EQ(Events(), (std::vector<std::string>{"connecting", "registered"}));
}

TEST_F(RegisterTest, AutomaticRetriesFollowTheLimit) {
    // A first registration that times out (registrar unreachable) is retried
    // like a failed refresh, with a new Call-ID, until it succeeds.
    OnWorker([&] {
        reg->AutoRegistration(true, 3, 30);
        ASSERT_TRUE(reg->RegisterToProxy(60));
    });
    const std::string unanswered = Last();
    AdvanceBy(11000, 100);
    ASSERT_EQ(Events().back(), "failed 408 Request Timeout");
    size_t before = SentCount();
    AdvanceBy(29000, 1000);
    EXPECT_EQ(SentCount(), before);
    Advance(1000);
    ASSERT_EQ(SentCount(), before + 1) << "retried 30 s after the failure";
    EXPECT_NE(Header(Last(), "Call-ID"), Header(unanswered, "Call-ID"));
    EXPECT_EQ(Header(Last(), "Expires"), "60");
    EXPECT_EQ(Events().back(), "connecting");
    Deliver(Respond(Last(), 200, "OK", "Expires: 60\r\n"));
    OnWorker([&] { EXPECT_TRUE(reg->IsRegistered()); });

    // Each failure after a success counts against the limit.
    const std::string firstCallId = Header(Last(), "Call-ID");
    AdvanceBy(55000, 1000);  // refresh
    ASSERT_EQ(Events().back(), "reconnecting");
    Deliver(Respond(Last(), 503, "Service Unavailable"));
    EXPECT_EQ(Events().back(), "refailed 503 Service Unavailable");
    for (int failure = 2; failure <= 3; ++failure) {
        SCOPED_TRACE(failure);
        before = SentCount();
        AdvanceBy(29000, 1000);
        EXPECT_EQ(SentCount(), before);
        Advance(1000);
        ASSERT_EQ(SentCount(), before + 1) << "retried after 30 s";
        EXPECT_NE(Header(Last(), "Call-ID"), firstCallId) << "a retry starts a new Call-ID";
        EXPECT_EQ(Events().back(), "connecting");
        Deliver(Respond(Last(), 503, "Service Unavailable"));
        EXPECT_EQ(Events().back(), "failed 503 Service Unavailable");
    }
    before = SentCount();
    AdvanceBy(60000, 1000);
    EXPECT_EQ(SentCount(), before) << "the third failure is not retried";
}

TEST_F(RegisterTest, RetriesOfAFirstRegistrationEndWhenTheOwnerUnRegisters) {
    OnWorker([&] {
        reg->AutoRegistration(true, -1, 5);
        ASSERT_TRUE(reg->RegisterToProxy(60));
    });
    Deliver(Respond(Last(), 503, "Service Unavailable"));
    size_t before = SentCount();
    Advance(5000);
    ASSERT_EQ(SentCount(), before + 1) << "retried without a limit";
    Deliver(Respond(Last(), 503, "Service Unavailable"));
    OnWorker([&] { EXPECT_TRUE(reg->UnRegisterToProxy()); });
    before = SentCount();
    AdvanceBy(60000, 1000);
    EXPECT_EQ(SentCount(), before) << "nothing after the owner un-registered";
}

TEST_F(RegisterTest, KeepAliveOnlyWhileRegistered) {
    // Can be switched on ahead of time: nothing goes out yet, and the sending starts once the
    // account is registered.
    OnWorker([&] { reg->EnableKeepAlive(15); });
    AdvanceBy(30000, 1000);
    EXPECT_EQ(SentCount(), 0u) << "nothing while not registered";
    RegisterOk();
    const size_t before = SentCount();
    AdvanceBy(30000, 1000);
    std::vector<Sent> keep;
    // Takes what was sent after the registration. The lifetime of 3600 s keeps a refresh out of
    // these 30 s, so the entries are keep-alives, 30 / 15 = 2 of them.
    OnWorker([&] { keep.assign(reg->sent.begin() + before, reg->sent.end()); });
    ASSERT_EQ(keep.size(), 2u);
    for (const Sent& s : keep) {
        EXPECT_EQ(s.text, "\r\n\r\n");
        EXPECT_EQ(s.port, 5090);
    }
    EXPECT_EQ(keep[1].atMs - keep[0].atMs, 15000);
    OnWorker([&] { reg->EnableKeepAlive(0); });
    AdvanceBy(30000, 1000);
    EXPECT_EQ(SentCount(), before + 2) << "seconds below 1 stop it";
    OnWorker([&] { reg->EnableKeepAlive(2147483647); });  // computed without overflow
    Advance(1000);
    EXPECT_EQ(SentCount(), before + 2);
}

TEST_F(RegisterTest, UnRegistration) {
    // Not registered: true, nothing sent, no event.
    OnWorker([&] { EXPECT_TRUE(reg->UnRegisterToProxy()); EXPECT_FALSE(reg->IsUnRegisterPending()); });
    EXPECT_EQ(SentCount(), 0u);
    EXPECT_TRUE(Events().empty());

    RegisterOk();
    const std::string callId = Header(Last(), "Call-ID");
    OnWorker([&] { EXPECT_TRUE(reg->UnRegisterToProxy()); EXPECT_TRUE(reg->IsUnRegisterPending()); });
    const std::string un = Last();
    // Un-registering is a REGISTER with a lifetime of 0 in the same Call-ID. A challenge to it is
    // answered like others, and the answer must keep the 0.
    EXPECT_EQ(Header(un, "Expires"), "0");
    EXPECT_EQ(Header(un, "Call-ID"), callId);
    Deliver(Respond(un, 401, "Unauthorized", Challenge("u1")));
    EXPECT_TRUE(Contains(Last(), "Authorization: Digest"));
    EXPECT_EQ(Header(Last(), "Expires"), "0");
    Deliver(Respond(Last(), 100, "Trying"));
    Deliver(Respond(Last(), 200, "OK"));
    EXPECT_EQ(Events(), (std::vector<std::string>{"connecting", "registered", "unregistering", "unregistered"}));
    OnWorker([&] { EXPECT_FALSE(reg->IsRegistered()); EXPECT_FALSE(reg->IsUnRegisterPending()); });
    // 4000 s in steps of 100 s, well past the 3595 s at which the refresh of the 3600 s lifetime
    // would have come.
    AdvanceBy(4000000, 100000);
    EXPECT_EQ(Events().back(), "unregistered") << "no refresh after un-registering";

    // Unanswered: the un-REGISTER times out.
    RegisterOk();
    OnWorker([&] { EXPECT_TRUE(reg->UnRegisterToProxy()); });
    AdvanceBy(11000, 100);
    // An un-registration that times out has its own callback and is not reported as "failed 408".
    EXPECT_EQ(Events().back(), "unregister failed");
}

TEST_F(RegisterTest, NewRegistrationUsesNewTagAndCallIdAndIgnoresOldAnswers) {
    OnWorker([&] { ASSERT_TRUE(reg->RegisterToProxy(60)); });
    const std::string first = Last();
    // Called while the first request is still unanswered, which replaces that transaction.
    OnWorker([&] { ASSERT_TRUE(reg->RegisterToProxy(60)); });
    const std::string second = Last();
    EXPECT_NE(Header(second, "Call-ID"), Header(first, "Call-ID"));
    // The account is the same, so it is the tag that makes the two From values differ.
    EXPECT_NE(Header(second, "From"), Header(first, "From"));
    Deliver(Respond(first, 200, "OK"));
    OnWorker([&] { EXPECT_FALSE(reg->IsRegistered()) << "an answer to the replaced transaction is ignored"; });
    // Text that is no SIP message is dropped, and the waiting transaction can still be completed
    // by the answer that follows.
    Deliver("garbage\r\n\r\n");
    Deliver(Respond(second, 200, "OK"));
    OnWorker([&] { EXPECT_TRUE(reg->IsRegistered()); });
}

TEST_F(RegisterTest, OutOfRangeArgumentsAreClamped) {
    struct Case {
        int asked;
        const char* sent;
    };
    // The lifetime asked for is held between 1 and 86400 s: 0 and -5 become 1, larger values
    // become 86400.
    for (const Case& c : {Case{0, "1"}, Case{-5, "1"}, Case{100000, "86400"}, Case{2147483647, "86400"}}) {
        SCOPED_TRACE(c.asked);
        OnWorker([&] { ASSERT_TRUE(reg->RegisterToProxy(c.asked)); });
        EXPECT_EQ(Header(Last(), "Expires"), c.sent);
    }
    // A retry interval below 1 s counts as 1 s.
    RegisterOk("Expires: 60\r\n");
    // Set after the registration succeeded, which is the condition for a retry. The interval of 0
    // is what gets raised to 1 s.
    OnWorker([&] { reg->AutoRegistration(true, -1, 0); });
    AdvanceBy(55000, 1000);
    Deliver(Respond(Last(), 500, "Server Error"));
    const size_t before = SentCount();
    // The refresh failed just before, so one second on the retry must be out, reported as
    // "connecting".
    Advance(1000);
    EXPECT_EQ(SentCount(), before + 1);
    EXPECT_EQ(Events().back(), "connecting");
}
