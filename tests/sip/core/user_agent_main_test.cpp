// The user-agent core on a real worker thread with its SIP socket on
// 127.0.0.1 and a plain UDP peer: start errors, the outbound proxy, the
// core's own answers, routing to pending and line calls through a recording
// call, the pending-call cap and lifetime, and response matching.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/KivClock.h"
#include "sip/core/UserAgentMain.h"
#include "sip/message/MessageSIP.h"
#include "syslib/worker_fixture.h"
#include "support/udp_peer.h"
#include "syslib/KivSettings.h"
#include "sip/core/UserAgentErrors.h"

using namespace KivPhoneSDK;
using KivTest::TestWorker;

namespace {

// A plain UDP endpoint on loopback. The port it reports goes into the Via of the requests built
// below, so the core's answers come back to the same socket.
class UdpPeer {
public:
    int Port() const { return sock_.Port(); }
    void Send(const std::string& text, int port) const { (void)sock_.SendTo(port, text.data(), text.size()); }
    // The next datagram, or "" after timeoutMs.
    std::string Recv(int timeoutMs = 2000) const {
        // A timeout gives an empty string instead of a failure, which lets a test prove silence by
        // comparing with "". Such a check costs its whole timeout, hence the short values passed
        // for it.
        if (!sock_.WaitReadable(timeoutMs)) return "";
        char buf[65536];
        const ssize_t n = sock_.Recv(buf, sizeof buf);
        // A failed read also ends as "". The length comes from the read, as the buffer has no
        // terminator.
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

private:
    KivTest::LoopbackUdp sock_;
};

// Text without a line break comes back whole, because find then gives npos. An empty answer stays
// empty, so a missing datagram shows up as a mismatch and not as an exception. It serves for
// request lines as well.
std::string StatusLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// Turns each callback into one line of text, so a test can compare the order and the arguments of
// events in a single vector comparison.
class RecordingSink : public CKivUserAgentEvents {
public:
    std::vector<std::string> events;
    void OnIncomingCallEnded(const char* callId) override { events.push_back(std::string("ended ") + callId); }
    void OnVoiceMailMsg(bool waiting, int n, int o, int un, int uo, const char* account) override {
        // The flag prints as 1 or 0. A waiting notice with counts 3, 7, 1 and 2 becomes "mwi 1 3/7
        // (1/2) " followed by the account.
        events.push_back("mwi " + std::to_string(waiting) + " " + std::to_string(n) + "/" + std::to_string(o) + " (" +
                         std::to_string(un) + "/" + std::to_string(uo) + ") " + account);
    }
    void OnConnectingToRegister() override { events.push_back("connecting"); }
    void OnSuccessToRegister() override { events.push_back("registered"); }
    void OnKivErrorMsg(const char* funcName, const char* text, int code) override {
        events.push_back(std::string("error ") + funcName + " " + text + " " + std::to_string(code));
    }
};

// One object plays both roles the core needs: the call kept in a list or on a line, and the
// handler that gets its SIP messages. It sends nothing itself, so whatever a peer receives in
// these tests was sent by the core. The identity fields are public so that a test can set up a
// dialog by hand.
class FakeCall : public CCallObject, public CCallSIPHandler {
public:
    std::vector<std::string>* log;
    CKivString callId, localTag, remoteTag, branch;
    int line = -1;
    bool owns = false;

    explicit FakeCall(std::vector<std::string>* l) : log(l) {}
    // Logging the destructor makes the moment of deletion visible, and with it who owned the call.
    // A call that never had an INVITE logs "deleted " with nothing after it.
    ~FakeCall() override { log->push_back("deleted " + std::string(callId.GetText())); }
    int GetLine() const override { return line; }
    const CKivString& GetCallId() const override { return callId; }
    // The state follows the Call-ID: 0 while the call is idle, 1 once an INVITE or a test has
    // named it.
    int GetDialogState() const override { return callId.IsEmpty() ? 0 : 1; }
    bool IsMediaConnected() const override { return false; }
    void Abort() override {}
    void OnSecondStep() override {}
    CKivString GetDialogCallId() const override { return callId; }
    CKivString GetLocalTag() const override { return localTag; }
    CKivString GetRemoteTag() const override { return remoteTag; }
    CKivString GetInviteBranch() const override { return branch; }
    // The test decides by a flag whether a response belongs to this call; the arguments are
    // ignored.
    bool OwnsTransaction(const CKivString&, uint32_t, const CKivString&) const override { return owns; }
    void ResetForCall(const CKivString&, int, const CKivString&, const CKivString&, const CKivString&) override {}
    bool ValidateRequest(const CMessageSIP&, const CKivString&, int) override { return true; }
    void OnInvite(const CMessageSIP& request, const CKivString&, int) override {
        // Only the first INVITE gives the call its identity; a repeat or a re-INVITE is just
        // logged. The tag "ct" and the branch are fixed values equal to the defaults of Request(),
        // so a later CANCEL, ACK or BYE built with those defaults matches this call.
        if (callId.IsEmpty()) {
            callId = request.GetCallId();
            remoteTag = "ct";
            localTag = "lt";
            branch = "z9hG4bKinv";
        }
        log->push_back("invite " + std::string(request.GetCallId().GetText()));
    }
    void OnAck(const CMessageSIP&) override { log->push_back("ack"); }
    void OnCancel(const CMessageSIP&, const CKivString&, int) override { log->push_back("cancel"); }
    void OnInDialogRequest(const CMessageSIP& request, const CKivString&, int) override {
        log->push_back("in-dialog " + std::string(request.GetMethod().GetText()));
    }
    // The status tells the endings apart: 487 after an early BYE, 480 when the lifetime runs out.
    void EndPending(int status, const char*) override { log->push_back("end " + std::to_string(status)); }
    void OnResponse(const CMessageSIP& response) override {
        log->push_back("response " + std::to_string(response.GetStatusCode()));
    }
};

class Factory : public CCallFactory {
public:
    // Must point to the fixture's log before the first call is made, since each call writes
    // through it, even in its destructor. SetUp sets it before the core gets the factory.
    std::vector<std::string>* log = nullptr;
    CCallObject* CreateCall(int) override { return new FakeCall(log); }
};

// A request from the peer; fromTag and toTag may be empty.
std::string Request(const std::string& method, const std::string& callId, int peerPort,
                    const std::string& fromTag = "ct", const std::string& toTag = "",
                    const std::string& branch = "z9hG4bKinv", const std::string& extra = "Max-Forwards: 70\r\n",
                    const std::string& cseqMethod = "") {
    // The extra text must end with a line break, as Content-Length follows it directly. Passing an
    // own extra text also drops the default Max-Forwards line, so a NOTIFY made with only "Event:
    // dialog" carries none. The CSeq number stays 1, so requests differ by Call-ID, branch and
    // tags.
    return method + " sip:alice@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort) + ";branch=" + branch + ";rport\r\n"
           "From: <sip:bob@127.0.0.1>" + (fromTag.empty() ? "" : ";tag=" + fromTag) + "\r\n"
           "To: <sip:alice@127.0.0.1>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n"
           "Call-ID: " + callId + "\r\n"
           "CSeq: 1 " + (cseqMethod.empty() ? method : cseqMethod) + "\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

// Runs the core on the worker thread while the test body plays the network from its own thread.
// The core, the event queue, the sink's list and the call log are touched through OnWorker once
// the worker runs, which keeps the two threads apart without locks.
class UserAgentMainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test clock goes in before the worker starts and comes out after it has stopped, so
        // the thread never sees the time source change.
        KivPlatform::TestClock::Install();
        ASSERT_TRUE(worker.StartThread(0));
        factory.log = &log;
        // The queue is attached before the core is given it, and the factory is set before a test
        // can start the core.
        OnWorker([&] {
            queue = new CKivUserAgentEventUI(&sink);
            ASSERT_TRUE(queue->AttachQueue());
            ua = new CKivUserAgentMain;
            ua->SetEventQueue(queue);
            ua->SetCallFactory(&factory);
        });
    }
    void TearDown() override {
        OnWorker([&] {
            // The core goes first because it holds pointers to the queue and the factory. Calls it
            // still owns write to the log while they are deleted, so this has to happen while the
            // fixture's members exist.
            delete ua;
            queue->DetachQueue();
            delete queue;
        });
        worker.StopThread(true);
        KivPlatform::TestClock::Uninstall();
    }
    // The callers capture locals by reference, so this relies on Run returning only when the
    // function has finished. A failed ASSERT here or inside the function leaves just that
    // function; the test body goes on.
    void OnWorker(std::function<void()> fn) { ASSERT_TRUE(worker.Run(std::move(fn))); }
    // With no arguments the proxy is empty and the core talks to the server socket directly.
    void Start(const std::string& proxyHost = "", int proxyPort = 0) {
        OnWorker([&] {
            ASSERT_TRUE(ua->Initialize("127.0.0.1", -1, "", "", "alice", "secret", "", "127.0.0.1", server.Port(),
                                       proxyHost.c_str(), proxyPort));
            // The local port is read back after each start, as the tests send to whatever port the
            // core has now.
            port = ua->GetLocalPort();
        });
    }
    // Sends, then waits until the worker has handled it and its events.
    void Send(const std::string& text) {
        peer.Send(text, port);
        // Two empty jobs, since handling the datagram may queue events that run on the worker only
        // after it. With one job a test could read the log before those events arrive.
        OnWorker([] {});
        OnWorker([] {});
    }
    void Tick(int seconds) {
        // The clock moves one second at a time with a round of the worker after each, so work done
        // per second runs for each of them. One jump of the whole span could be seen as a single
        // tick.
        for (int i = 0; i < seconds; ++i) {
            KivPlatform::TestClock::AdvanceMs(1000);
            OnWorker([] {});
        }
        OnWorker([] {});
    }
    // Returns the events since the last call and empties the list, so each check covers only the
    // step before it. The copy is made on the worker, where the list is filled.
    std::vector<std::string> Events() {
        std::vector<std::string> e;
        OnWorker([&] { e = sink.events; sink.events.clear(); });
        return e;
    }
    // Works like Events() for the call log. Tests also call it just to throw away entries they do
    // not check.
    std::vector<std::string> Log() {
        std::vector<std::string> l;
        OnWorker([&] { l = log; log.clear(); });
        return l;
    }

    TestWorker worker;
    RecordingSink sink;
    CKivUserAgentEventUI* queue = nullptr;
    CKivUserAgentMain* ua = nullptr;
    Factory factory;
    std::vector<std::string> log;
    UdpPeer peer, server;
    int port = 0;
};

} // namespace

// A refused Initialize does more than return false: it also ends the core that was running. Three
// bad inputs are tried in turn: an empty user name, an empty server host, and a proxy host with a
// blank and a line break in it. Each gives code 33, whose text is "Function parameter is
// invalid!".
TEST_F(UserAgentMainTest, InitializeErrorsStopARunningCore) {
    Start();
    OnWorker([&] {
        EXPECT_TRUE(ua->IsInitialized());
        EXPECT_FALSE(ua->Initialize("127.0.0.1", -1, "", "", "", "secret", "", "127.0.0.1", 5060, "", 0));
        EXPECT_EQ(ua->GetLastErrorCode(), 33);
        EXPECT_FALSE(ua->IsInitialized());
        EXPECT_FALSE(ua->Initialize("127.0.0.1", -1, "", "", "alice", "secret", "", "", 5060, "", 0));
        EXPECT_EQ(ua->GetLastErrorCode(), 33);
        EXPECT_FALSE(ua->Initialize("127.0.0.1", -1, "", "", "alice", "secret", "", "127.0.0.1", 5060,
                                    "bad host\r\nX: y", 5060));
        EXPECT_EQ(ua->GetLastErrorCode(), 33);
        EXPECT_FALSE(ua->IsInitialized());
    });
    // The port member still holds the port of the first start, so this reaches for the socket that
    // the refused start has closed.
    peer.Send(Request("OPTIONS", "c1", peer.Port()), port);
    EXPECT_EQ(peer.Recv(300), "") << "a stopped core has no socket";
}

// The domain is left empty, so the address of record is built from the server's host: alice at
// 127.0.0.1. The proxy changes only where datagrams go, not the request line, which still names
// the server.
TEST_F(UserAgentMainTest, EmptyDomainRegistersAtTheServerAndProxyCarriesEverything) {
    UdpPeer proxy;
    Start("127.0.0.1", proxy.Port());
    OnWorker([&] { ASSERT_TRUE(ua->RegisterToProxy(60)); });
    const std::string reg = proxy.Recv();
    EXPECT_EQ(StatusLine(reg), "REGISTER sip:127.0.0.1 SIP/2.0");
    EXPECT_NE(reg.find("<sip:alice@127.0.0.1>;tag="), std::string::npos) << reg;
    EXPECT_EQ(server.Recv(200), "") << "nothing goes to the server itself";
    Send(Request("OPTIONS", "c1", peer.Port()));
    EXPECT_EQ(StatusLine(proxy.Recv()), "SIP/2.0 200 OK") << "answers go to the proxy too";
    // The Via of the OPTIONS names the peer's port, yet the peer hears nothing: with a proxy set,
    // the answer does not follow the Via.
    EXPECT_EQ(peer.Recv(200), "");
}

// Sends requests that belong to no call and checks what the core says by itself. A To tag marks a
// request as part of a dialog, so a REFER with an unknown tag gets 481, while an INFO without a
// tag gets 405.
TEST_F(UserAgentMainTest, CoreAnswersOutOfDialogRequests) {
    Start();
    struct Case {
        const char* name;
        std::string request;
        std::vector<std::string> answers;
    };
    const int p = peer.Port();
    // Each row has its own Call-ID, so no row can be taken for a repeat of an earlier one.
    const std::vector<Case> cases = {
        {"OPTIONS", Request("OPTIONS", "o1", p), {"SIP/2.0 200 OK"}},
        {"unknown CANCEL", Request("CANCEL", "x1", p), {"SIP/2.0 481 Call/Transaction Does Not Exist"}},
        {"unknown BYE", Request("BYE", "x2", p, "ct", "t2"), {"SIP/2.0 481 Call/Transaction Does Not Exist"}},
        {"INFO outside a dialog", Request("INFO", "x3", p), {"SIP/2.0 405 Method Not Allowed"}},
        {"REFER with an unknown dialog", Request("REFER", "x4", p, "ct", "t4"),
         {"SIP/2.0 481 Call/Transaction Does Not Exist"}},
        {"REGISTER", Request("REGISTER", "x5", p), {"SIP/2.0 405 Method Not Allowed"}},
        {"PRACK", Request("PRACK", "x6", p), {"SIP/2.0 405 Method Not Allowed"}},
        {"unknown method", Request("FOO", "x7", p), {"SIP/2.0 405 Method Not Allowed"}},
        {"Max-Forwards 0", Request("OPTIONS", "x8", p, "ct", "", "z9hG4bK8", "Max-Forwards: 0\r\n"),
         {"SIP/2.0 483 Too Many Hops"}},
        {"no Max-Forwards", Request("OPTIONS", "x9", p, "ct", "", "z9hG4bK9", ""), {"SIP/2.0 200 OK"}},
        {"re-INVITE of no dialog", Request("INVITE", "x10", p, "ct", "t10"),
         {"SIP/2.0 481 Call/Transaction Does Not Exist"}},
        {"message summary", Request("NOTIFY", "x11", p, "ct", "", "z9hG4bK11", "Event: message-summary\r\n"),
         {"SIP/2.0 200 OK"}},
        {"NOTIFY of no subscription", Request("NOTIFY", "x12", p, "ct", "t12", "z9hG4bK12", "Event: presence\r\n"),
         {"SIP/2.0 481 Subscription Does Not Exist"}},
        {"NOTIFY of no dialog", Request("NOTIFY", "x13", p, "ct", "", "z9hG4bK13", "Event: dialog\r\n"),
         {"SIP/2.0 481 Subscription Does Not Exist"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Send(c.request);
        for (const std::string& expected : c.answers) EXPECT_EQ(StatusLine(peer.Recv()), expected);
        // The short wait catches a second answer to the same request, which would otherwise be
        // read as the answer to the next row.
        EXPECT_EQ(peer.Recv(50), "") << "no further answer";
    }
    // A request without Call-ID is answered 400 (without a Call-ID of its own).
    std::string noCallId = Request("OPTIONS", "gone", p);
    // The 15 characters are "Call-ID: gone" (13) and its line break (2), so the header goes
    // without leaving an empty line that would end the headers early.
    noCallId.erase(noCallId.find("Call-ID: gone\r\n"), 15);
    Send(noCallId);
    const std::string refused = peer.Recv();
    EXPECT_EQ(StatusLine(refused), "SIP/2.0 400 Missing Call-ID header field");
    EXPECT_EQ(refused.find("\r\nCall-ID:"), std::string::npos) << refused;
    // The 405 and the answer to OPTIONS name the methods that are accepted.
    for (const char* method : {"OPTIONS", "REGISTER"}) {
        Send(Request(method, std::string("allow-") + method, p));
        const std::string answer = peer.Recv();
        EXPECT_NE(answer.find("\r\nAllow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, SUBSCRIBE, MESSAGE\r\n"),
                  std::string::npos)
            << answer;
    }
    // Unreadable datagrams and requests without a usable Via get nothing.
    Send("garbage");
    // This one parses as a request but has no Via, so there is no place to send an answer to.
    Send("OPTIONS sip:a@b SIP/2.0\r\nCall-ID: v\r\nCSeq: 1 OPTIONS\r\n\r\n");
    EXPECT_EQ(peer.Recv(100), "");
    EXPECT_TRUE(Log().empty()) << "no call object was made";
}

// Requests from an address the user agent sends nothing to get no answer and
// make no call; from the server's address they are served. The setting
// takes them from anyone.
TEST_F(UserAgentMainTest, RequestsFromStrangersAreDroppedUnanswered) {
    // The stranger: a socket of another loopback address.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &own.sin_addr);
    // The port was left at zero, so the system picks a free one, and getsockname then reads it for
    // the Via.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    socklen_t ownLen = sizeof own;
    getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen);
    const int p = ntohs(own.sin_port);
    // Sends from the stranger's socket and returns the first answer's status line, or "" when none
    // comes.
    auto exchange = [&](const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        OnWorker([] {});
        OnWorker([] {});
        pollfd pf{fd, POLLIN, 0};
        char buf[65536];
        std::string first;
        // Reads on until 200 ms pass in silence, so a late or repeated datagram is not left over
        // for the next exchange.
        while (poll(&pf, 1, 200) == 1) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0 && first.empty()) first = StatusLine(std::string(buf, static_cast<size_t>(n)));
        }
        return first;
    };
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "open" : "closed");
        // The override is taken away right after the start, so the round passes only if the value
        // is read while the core starts and then kept.
        KivSystemLib::CKivSettings::SetOverride("sip.accept_requests_from_any", open ? "true" : "false");
        Start();
        KivSystemLib::CKivSettings::SetOverride("sip.accept_requests_from_any", std::nullopt);
        // The INVITE goes to a call object, which answers nothing here.
        EXPECT_EQ(exchange(Request("INVITE", "s2", p)), "");
        for (const std::string& text : {Request("OPTIONS", "s1", p),
                                        Request("NOTIFY", "s5", p, "ct", "t5", "z9hG4bK5", "Event: presence\r\n"),
                                        Request("BYE", "s6", p, "ct", "t6")}) {
            // An answer must be missing exactly when the core is closed to strangers, so one line
            // checks both rounds.
            EXPECT_EQ(exchange(text).empty(), !open) << StatusLine(text);
        }
        // The INVITE gets no answer in either round, as the fake call is silent. Only the log
        // shows whether it reached a call.
        EXPECT_EQ(Log().empty(), !open) << "a call object is made only when strangers are heard";
        if (!open) {
            // The server's address is heard.
            Send(Request("OPTIONS", "s7", peer.Port()));
            // The peer uses the server's address but another port, so it is the address that
            // decides here.
            EXPECT_EQ(StatusLine(peer.Recv()), "SIP/2.0 200 OK");
        }
        OnWorker([&] { ua->StopUserAgent(); });
        // Empties what stopping leaves in the log and the events, so the second round starts with
        // nothing from the first.
        Tick(1);
        Log();
        Events();
    }
    close(fd);
}

// Texts above the bound are refused; a request that cannot fit one
// datagram is not sent and its operation gets its error event at once.
TEST_F(UserAgentMainTest, OversizedTextsAndRequestsAreRefused) {
    OnWorker([&] {
        // One byte above the bound is the smallest length that must be refused.
        const CKivString longName(std::string(CKivUserAgentMain::MaxTextBytes() + 1, 'd').c_str());
        EXPECT_FALSE(ua->Initialize("127.0.0.1", -1, longName, "", "alice", "secret", "", "127.0.0.1", server.Port(),
                                    "", 0));
        EXPECT_EQ(ua->GetLastErrorCode(), kErrTextTooLong);
    });
    Start();
    OnWorker([&] {
        // 70000 bytes are more than an IPv4 UDP datagram can carry (65507), so no REGISTER with
        // this text fits.
        ua->SetUserAgent(CKivString(std::string(70000, 'u').c_str()));
        // Registering still returns true; the refusal is reported by the event and not by the
        // return value.
        ASSERT_TRUE(ua->RegisterToProxy(60));
    });
    EXPECT_EQ(server.Recv(300), "") << "nothing was sent";
    bool reported = false;
    for (const std::string& e : Events())
        if (e.find("SIP request is too large to send") != std::string::npos) reported = true;
    EXPECT_TRUE(reported);
    OnWorker([&] {
        ua->SetUserAgent(CKivString("small"));
        // A second registration with a short text must go out, which shows that the refused one
        // has not blocked the next.
        ASSERT_TRUE(ua->RegisterToProxy(60));
    });
    EXPECT_EQ(StatusLine(server.Recv()), "REGISTER sip:127.0.0.1 SIP/2.0");
}

TEST_F(UserAgentMainTest, VoiceMailNoticeBecomesAnEvent) {
    Start();
    // The last line has no line break at its end, and its counts must still be read.
    const std::string body = "Messages-Waiting: yes\r\nMessage-Account: sip:alice@example.test\r\n"
                             "Voice-Message: 3/7 (1/2)";
    std::string text = Request("NOTIFY", "m1", peer.Port(), "ct", "", "z9hG4bKm",
                               "Event: message-summary\r\nContent-Type: application/simple-message-summary\r\n");
    // Puts the real body length over the 17 characters of "Content-Length: 0". With a length of
    // zero the body would not count as part of the message.
    text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body.size()));
    Send(text + body);
    EXPECT_EQ(StatusLine(peer.Recv()), "SIP/2.0 200 OK");
    EXPECT_EQ(Events(), (std::vector<std::string>{"mwi 1 3/7 (1/2) sip:alice@example.test"}));
}

// Both settings answer a new INVITE in the core itself, so no call is made and the log stays
// empty. The forwarding target "bob" has no host; the answer's contact must come out as a full SIP
// address.
TEST_F(UserAgentMainTest, DoNotDisturbAndForwardingAnswerEveryInvite) {
    Start();
    OnWorker([&] { ua->SetDoNotDisturb(true); });
    Send(Request("INVITE", "d1", peer.Port()));
    EXPECT_EQ(StatusLine(peer.Recv()), "SIP/2.0 480 Temporarily Unavailable");
    OnWorker([&] { ua->SetDoNotDisturb(false); ua->SetForwarding(true, "bob"); });
    Send(Request("INVITE", "d2", peer.Port()));
    const std::string moved = peer.Recv();
    EXPECT_EQ(StatusLine(moved), "SIP/2.0 302 Moved Temporarily");
    EXPECT_NE(moved.find("<sip:bob@"), std::string::npos) << moved;
    EXPECT_TRUE(Log().empty());
}

TEST_F(UserAgentMainTest, PendingCallsEndByCancelByeOrLifetime) {
    Start();
    const int p = peer.Port();
    Send(Request("INVITE", "p1", p));
    Send(Request("INVITE", "p1", p));  // retransmission: same call
    // Two log entries but no deletion and no second identity: the repeat went to the call that the
    // first INVITE made.
    EXPECT_EQ(Log(), (std::vector<std::string>{"invite p1", "invite p1"}));
    // A CANCEL of another INVITE (wrong branch) does not end it.
    Send(Request("CANCEL", "p1", p, "ct", "", "z9hG4bKother"));
    EXPECT_EQ(StatusLine(peer.Recv()), "SIP/2.0 481 Call/Transaction Does Not Exist");
    // The branch equals the one the fake call took from its INVITE, which is what ties a CANCEL to
    // it.
    Send(Request("CANCEL", "p1", p, "ct", "", "z9hG4bKinv"));
    EXPECT_EQ(Log(), (std::vector<std::string>{"cancel"}));
    EXPECT_EQ(Events(), (std::vector<std::string>{"ended p1"}));
    // An ended call stays in the list until the next tick deletes it, although its ended event has
    // already been sent.
    OnWorker([&] { EXPECT_EQ(ua->GetPendingCalls().GetCount(), 1u) << "kept until the next tick"; });
    Tick(1);
    EXPECT_EQ(Log(), (std::vector<std::string>{"deleted p1"}));
    OnWorker([&] { EXPECT_EQ(ua->GetPendingCalls().GetCount(), 0u); });

    // An early BYE is answered 200 and ends the call like a CANCEL.
    Send(Request("INVITE", "p2", p));
    // The To tag "lt" is the local tag the fake call gave itself, so the BYE falls inside its
    // early dialog.
    Send(Request("BYE", "p2", p, "ct", "lt", "z9hG4bKbye"));
    EXPECT_EQ(StatusLine(peer.Recv()), "SIP/2.0 200 OK");
    EXPECT_EQ(Log(), (std::vector<std::string>{"invite p2", "end 487"}));
    EXPECT_EQ(Events(), (std::vector<std::string>{"ended p2"}));
    Send(Request("BYE", "p2", p, "ct", "lt", "z9hG4bKbye2"));
    // No tick has passed, so the ended call is still there and its BYE gets 200 rather than 481.
    EXPECT_EQ(StatusLine(peer.Recv()), "SIP/2.0 200 OK");
    EXPECT_TRUE(Events().empty()) << "ended once";
    Tick(1);
    Log();

    // Unanswered for too long: 480.
    Send(Request("INVITE", "p3", p));
    // Stops one second short of the lifetime, where the call must still be untouched. The next
    // single tick both ends and deletes it, so "end 480" comes before "deleted p3" in the same
    // step.
    Tick(CKivUserAgentMain::kPendingLifetimeSeconds - 1);
    EXPECT_EQ(Log(), (std::vector<std::string>{"invite p3"}));
    Tick(1);
    EXPECT_EQ(Log(), (std::vector<std::string>{"end 480", "deleted p3"}));
    EXPECT_EQ(Events(), (std::vector<std::string>{"ended p3"}));
}

TEST_F(UserAgentMainTest, TheAckOfARefusalBeforeAnyDialogReachesItsCall) {
    Start();
    const int p = peer.Port();
    Send(Request("INVITE", "r1", p));
    EXPECT_EQ(Log(), (std::vector<std::string>{"invite r1"}));
    // The call refused the INVITE (488: no usable codec) before it set up a
    // dialog: it knows no tags, only the INVITE's branch.
    OnWorker([&] {
        // The list returns its own call type, so the cast is needed to reach the fake's fields.
        auto* call = dynamic_cast<FakeCall*>(ua->GetPendingCalls().FindByCallId("r1"));
        ASSERT_NE(call, nullptr);
        call->remoteTag = "";
        call->localTag = "";
    });
    // SIP gives the ACK of a refused INVITE the same branch as the INVITE. With the tags cleared,
    // that branch is all that can match, and here it differs.
    Send(Request("ACK", "r1", p, "ct", "refusal", "z9hG4bKother"));
    EXPECT_TRUE(Log().empty()) << "an ACK of another transaction";
    Send(Request("ACK", "r1", p, "ct", "refusal", "z9hG4bKinv"));
    EXPECT_EQ(Log(), (std::vector<std::string>{"ack"}));
}

TEST_F(UserAgentMainTest, PendingCallsAreCappedAndNeverSeeResponses) {
    Start();
    const int p = peer.Port();
    // The fake calls answer nothing, so each INVITE under the cap stays pending and silent, and
    // only those above it draw an answer.
    for (int i = 0; i < 20; ++i) Send(Request("INVITE", "f" + std::to_string(i), p));
    int busy = 0;
    // Reads until a wait ends in silence, so the count covers all the answers sent. With a cap of
    // 8, the 20 INVITEs give 12 busy answers.
    for (std::string a = peer.Recv(200); !a.empty(); a = peer.Recv(100)) busy += StatusLine(a) == "SIP/2.0 486 Busy Here";
    EXPECT_EQ(busy, 20 - CKivUserAgentMain::kMaxPendingCalls);
    OnWorker([&] { EXPECT_EQ(ua->GetPendingCalls().GetCount(), 8u); });
    Log();
    // A forged 200 for a pending call's INVITE reaches nobody.
    std::string forged = Request("INVITE", "f0", p);
    // Swapping the first line turns the request into a response with the Via, Call-ID and CSeq of
    // the pending INVITE.
    forged.replace(0, forged.find("\r\n"), "SIP/2.0 200 OK");
    Send(forged);
    EXPECT_TRUE(Log().empty());
    // With the list still full the core goes on answering other requests.
    Send(Request("OPTIONS", "after", p));
    EXPECT_EQ(StatusLine(peer.Recv()), "SIP/2.0 200 OK");
}

TEST_F(UserAgentMainTest, LineCallsGetOnlyTheirDialogAndTheirTransactions) {
    Start();
    FakeCall* call = nullptr;
    OnWorker([&] {
        call = new FakeCall(&log);
        call->callId = "L1";
        call->remoteTag = "far";
        call->localTag = "near";
        call->line = 0;
        // From here the line table owns the call, so the test keeps only a plain pointer and does
        // not delete it.
        ASSERT_TRUE(ua->GetLineTable().PutCall(0, call));
        log.clear();  // the line's idle call was replaced
    });
    const int p = peer.Port();
    // Tags are seen from the sender's side: From carries the call's remote tag "far", To its local
    // tag "near".
    Send(Request("BYE", "L1", p, "far", "near", "z9hG4bKb1"));
    Send(Request("INFO", "l1", p, "far", "near", "z9hG4bKb2"));  // Call-ID case ignored
    EXPECT_EQ(Log(), (std::vector<std::string>{"in-dialog BYE", "in-dialog INFO"}));
    // The Call-ID and the From tag fit; the To tag alone is enough to keep the request from the
    // call.
    Send(Request("BYE", "L1", p, "far", "wrong", "z9hG4bKb3"));
    EXPECT_EQ(StatusLine(peer.Recv()), "SIP/2.0 481 Call/Transaction Does Not Exist");
    Send(Request("CANCEL", "L1", p, "far", "", "z9hG4bKc"));
    EXPECT_EQ(StatusLine(peer.Recv()), "SIP/2.0 200 OK") << "nothing left to cancel";
    EXPECT_TRUE(Log().empty()) << "the answered call is left alone";
    // Do-not-disturb and forwarding turn new calls away, never the
    // re-INVITEs of a call (hold, resume, refresh).
    OnWorker([&] { ua->SetDoNotDisturb(true); });
    Send(Request("INVITE", "L1", p, "far", "near", "z9hG4bKri"));
    // The call already has a Call-ID, so the fake logs the re-INVITE and keeps its tags.
    EXPECT_EQ(Log(), (std::vector<std::string>{"invite L1"}));
    Send(Request("INVITE", "new1", p, "x1", "", "z9hG4bKn1"));
    EXPECT_EQ(StatusLine(peer.Recv()), "SIP/2.0 480 Temporarily Unavailable");
    OnWorker([&] {
        ua->SetDoNotDisturb(false);
        ua->SetForwarding(true, "carol");
    });
    Send(Request("INVITE", "L1", p, "far", "near", "z9hG4bKri2"));
    EXPECT_EQ(Log(), (std::vector<std::string>{"invite L1"}));
    Send(Request("INVITE", "new2", p, "x2", "", "z9hG4bKn2"));
    EXPECT_EQ(StatusLine(peer.Recv()), "SIP/2.0 302 Moved Temporarily");
    OnWorker([&] { ua->SetForwarding(false, ""); });

    // The tags are the other way round than in the requests above, because a response repeats the
    // From and To of the request that the call itself would have sent.
    std::string response = Request("BYE", "L1", p, "near", "far", "z9hG4bKmine");
    response.replace(0, response.find("\r\n"), "SIP/2.0 200 OK");
    Send(response);
    EXPECT_TRUE(Log().empty()) << "a response to a request the call did not send";
    OnWorker([&] { call->owns = true; });
    // The very same bytes get through now, so the flag, and not the dialog, made the difference.
    Send(response);
    EXPECT_EQ(Log(), (std::vector<std::string>{"response 200"}));
}

TEST_F(UserAgentMainTest, RegistrationOutcomesBecomeEventsAndStopUnregistersOnce) {
    Start();
    OnWorker([&] { ASSERT_TRUE(ua->RegisterToProxy(60)); });
    const std::string reg = server.Recv();
    ASSERT_EQ(StatusLine(reg), "REGISTER sip:127.0.0.1 SIP/2.0");
    // The REGISTER is parsed because its answer has to repeat the Via, From, Call-ID and CSeq that
    // the core chose, or it would not match the request.
    CMessageSIP msg;
    ASSERT_TRUE(msg.Parse(reg.c_str()));
    CKivStringList vias;
    msg.GetVias(vias);
    const std::string ok = std::string("SIP/2.0 200 OK\r\nVia: ") + vias.GetHead()->text.GetText() +
                           "\r\nFrom: " + msg.GetFrom().GetText() + "\r\nTo: " + msg.GetTo().GetText() +
                           ";tag=r\r\nCall-ID: " + msg.GetCallId().GetText() + "\r\nCSeq: " + msg.GetCSeq().GetText() +
                           "\r\nExpires: 60\r\nContent-Length: 0\r\n\r\n";
    server.Send(ok, port);
    OnWorker([] {});
    OnWorker([&] { EXPECT_TRUE(ua->IsRegistered()); });
    EXPECT_EQ(Events(), (std::vector<std::string>{"connecting", "registered"}));
    // Stopping while registered sends one more REGISTER, with an expiry of 0, which is how SIP
    // removes a binding.
    OnWorker([&] { ua->StopUserAgent(); });
    const std::string un = server.Recv();
    EXPECT_EQ(StatusLine(un), "REGISTER sip:127.0.0.1 SIP/2.0");
    EXPECT_NE(un.find("Expires: 0"), std::string::npos) << un;
    // The server leaves that last REGISTER unanswered, which would normally make a client send it
    // again. Twelve seconds of ticks give a repeat the time to show.
    Tick(12);
    EXPECT_EQ(server.Recv(100), "") << "not retransmitted once stopped";
    OnWorker([&] { EXPECT_FALSE(ua->IsInitialized()); EXPECT_FALSE(ua->IsRegistered()); });
}
