// The browser session over the whole front-end path: a real WebSocket client
// over TLS on 127.0.0.1 sends JSON requests to the connection clients' owner
// on a server worker thread; each connection's session runs on its own
// thread with a real user agent, whose SIP peer is a UDP socket of the test.
// The JSON events come back to the client.
#include "frontend/session/KivWebSocketClient.h"
#include "frontend/session/KivWebSocketPhone.h"
#include "frontend/session/KivWebSocketServerLibEx.h"
#include "frontend/wss/KivConnectionRegistry.h"
#include "frontend/wss/KivWebSocketMain.h"
#include "sip/facade/ua_facade_fixture.h"
#include "support/log_capture.h"
#include "support/wss_client.h"
#include "syslib/worker_fixture.h"

#include "platform/KivClock.h"
#include "platform/KivFaultInjection.h"
#include "syslib/KivCertificate.h"
#include "syslib/KivSettings.h"
#include "webrtc/session/KivBridgeSettings.h"
#include "webrtc/srtp/KivSrtpLibrary.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace KivWebSocketServer;
using KivFacadeTest::AnswerTo;
using KivFacadeTest::FirstLine;
using KivFacadeTest::Header;
using KivFacadeTest::UdpPeer;
using KivSystemLib::CKivString;
using KivTest::TestWorker;
using KivTest::WssClient;

namespace {

// One event message with its parameters flattened to text, so that tests can compare them with
// plain strings. Joined serves the failure messages: the name "OnHungupCall" with the parameter
// "0" gives "OnHungupCall(0)".
struct Event {
    std::string name;
    std::vector<std::string> params;  // texts as they are, numbers and booleans written out
    std::string Joined() const {
        std::string s = name + "(";
        for (size_t i = 0; i < params.size(); ++i) s += (i ? "," : "") + params[i];
        return s + ")";
    }
};

// Fails unless the text is a JSON object with a string "EventName". A missing "EventParam" leaves
// params empty; if present it must be an array, as GetArray requires one. For example ["a",true,5]
// gives "a", "true" and "5". A null, a fraction or a nested value adds no entry, so the parameters
// after it move down one index.
bool ParseEvent(const std::string& text, Event& e) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("EventName") || !d["EventName"].IsString()) return false;
    e.name = d["EventName"].GetString();
    e.params.clear();
    if (d.HasMember("EventParam")) {
        for (const auto& v : d["EventParam"].GetArray()) {
            if (v.IsString()) e.params.emplace_back(v.GetString(), v.GetStringLength());
            else if (v.IsBool()) e.params.push_back(v.GetBool() ? "true" : "false");
            else if (v.IsInt64()) e.params.push_back(std::to_string(v.GetInt64()));
            else if (v.IsUint64()) e.params.push_back(std::to_string(v.GetUint64()));
        }
    }
    return true;
}

// params is JSON text pasted between the brackets, so the caller quotes strings itself.
// Json("DisconnectCall", "0") gives
// {"FuncName":"DisconnectCall","SessionId":"s1","FuncParam":[0]}.
std::string Json(const std::string& func, const std::string& params) {
    return "{\"FuncName\":\"" + func + "\",\"SessionId\":\"s1\",\"FuncParam\":[" + params + "]}";
}

// An SDP has CR LF at each line end, which a JSON string may not hold raw, so both are escaped
// along with quotes and backslashes. Other control characters pass through unchanged and must not
// occur in s.
std::string Quote(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\', q += c;
        else if (c == '\r') q += "\\r";
        else if (c == '\n') q += "\\n";
        else q += c;
    }
    return q + "\"";
}

// The UDP port of the user agent, from the Via of its request.
int ViaPort(const std::string& request) {
    const std::string via = Header(request, "Via");
    const size_t colon = via.find(':');
    return colon == std::string::npos ? 0 : std::atoi(via.c_str() + colon + 1);
}

// The answer must contain "Content-Length:", because the new header goes in right before it and
// insert throws when find returns npos.
std::string WithExpires(std::string answer, int seconds) {
    answer.insert(answer.find("Content-Length:"), "Expires: " + std::to_string(seconds) + "\r\n");
    return answer;
}

// A browser's offer: Opus, PCMU and PCMA, one BUNDLE'd audio section.
std::string BrowserOffer(const std::string& fingerprint) {
    // Opus comes first in the payload list, so a test can tell whether it was filtered out on the
    // SIP side. "actpass" leaves the DTLS role to the gateway, whose answer has to choose one.
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\r\nc=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:brUf\r\na=ice-pwd:browserPasswordOf24chars\r\n"
           "a=fingerprint:sha-256 " + fingerprint + "\r\na=setup:actpass\r\na=mid:0\r\na=sendrecv\r\n"
           "a=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";
}

// The browser's answer to the gateway's offer: PCMU, the browser as DTLS client.
std::string BrowserAnswer(const std::string& fingerprint) {
    return "v=0\r\no=- 4611731400430051337 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:brUf\r\na=ice-pwd:browserPasswordOf24chars\r\n"
           "a=fingerprint:sha-256 " + fingerprint + "\r\na=setup:active\r\na=mid:0\r\na=sendrecv\r\n"
           "a=rtcp-mux\r\na=rtpmap:0 PCMU/8000\r\n";
}

// A request of the SIP peer inside the dialog of the user agent's 200.
std::string InDialog(const std::string& method, const std::string& ok, int peerPort, int cseq) {
    // From and To are copied as they stand in ok, which is right only when the peer was the
    // caller: the 200 then repeats the peer's own From and carries the user agent's tag in To.
    // cseq has to be higher than that of the peer's last request in the dialog, so a BYE after an
    // INVITE with 1 takes 2.
    return method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort) +
           ";branch=z9hG4bK-" + method + std::to_string(cseq) + "\r\nMax-Forwards: 70\r\nFrom: " +
           Header(ok, "From") + "\r\nTo: " + Header(ok, "To") + "\r\nCall-ID: " + Header(ok, "Call-ID") +
           "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

// Made once, on first use, and then shared by all tests of the program. The same PEM serves as the
// server's certificate and as the source of the fingerprint in the browser's SDP.
const std::string& TestPem() {
    static const std::string pem = [] {
        KivSystemLib::CKivPemPair pair;
        KivSystemLib::MakeSelfSignedPem("127.0.0.1", 30, pair);
        return pair.certPem + pair.keyPem;
    }();
    return pem;
}

class BrowserSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(KivWebRTC::CKivSrtpLibrary::Start());
        KivWebRTC::SetListenAddressWebRTC("127.0.0.1");
        ASSERT_TRUE(server.StartThread());
        bool started = false;
        server.Run([&] {
            front = new CKivWebSocketServerLibEx();
            started = front->Start("", 0, TestPem().c_str(), "/");
            front->StartTimer(kTimerClientSweep, kClientSweepPeriodMs);
        });
        ASSERT_TRUE(started);
        for (int i = 0; i < 500 && !front->GetMain()->GetBoundPort(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port = front->GetMain()->GetBoundPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        server.Run([&] {
            front->StopTimer(kTimerClientSweep);
            front->StopAllClients();
            front->GetMain()->Stop();
            delete front;
        });
        KivPlatform::TestClock::Uninstall();
        KivWebRTC::CKivSrtpLibrary::Stop();
    }

    // Connects the browser and waits until its client is active.
    void Connect(WssClient& browser) {
        // The browser may be connected before the worker has entered its client in the table,
        // hence the polling. The check wants exactly one active client, so this helper suits only
        // the first browser of a test.
        ASSERT_TRUE(browser.Connect(port));
        for (int i = 0; i < 500 && Active() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(Active(), 1u);
    }
    uint32_t Active() {
        uint32_t n = 0;
        server.Run([&] { n = front->GetActiveClients().GetCount(); });
        return n;
    }
    uint32_t Closing() {
        uint32_t n = 0;
        server.Run([&] { n = front->GetClosingClients().GetCount(); });
        return n;
    }
    // The events up to and including the first one named name (which is last).
    std::vector<Event> EventsUntil(WssClient& browser, const std::string& name) {
        // Reads at most 50 messages; keep-alive words are left out of the result but count towards
        // the 50. When name does not come, the test is marked failed but goes on, and the returned
        // list holds whatever arrived before, possibly nothing. Callers that use back() therefore
        // check for an empty list first.
        std::vector<Event> seen;
        for (int i = 0; i < 50; ++i) {
            std::string text;
            if (!browser.ReadText(text)) break;
            if (text == kKeepAliveWord) continue;
            Event e;
            EXPECT_TRUE(ParseEvent(text, e)) << text;
            seen.push_back(e);
            if (e.name == name) return seen;
        }
        ADD_FAILURE() << "no " << name << " after " << Names(seen);
        return seen;
    }
    static std::string Names(const std::vector<Event>& events) {
        std::string s;
        // Each event is cut to 160 characters, as a parameter may be a whole SDP.
        for (const Event& e : events) s += e.Joined().substr(0, 160) + "\n";
        return s;
    }
    void Initialize(WssClient& browser, const std::string& announced = "") {
        // The last of the seven fixed parameters is the port of the test's own UDP socket, which
        // makes that socket the user agent's proxy. The announced address is an optional eighth.
        // Nothing is awaited here; the caller reads the events that follow.
        std::string params = "\"Alice\",\"alice\",\"alice\",\"secret\",\"127.0.0.1\",\"127.0.0.1\"," +
                             std::to_string(sip.Port());
        if (!announced.empty()) params += "," + Quote(announced);
        ASSERT_TRUE(browser.SendText(Json("Initialize", params)));
    }
    // Plays the registrar for one REGISTER. It also learns uaPort, so it has to run before a test
    // sends anything to the user agent. A failed ASSERT leaves only this helper, not the calling
    // test.
    void RegisterAndAnswer(WssClient& browser) {
        ASSERT_TRUE(browser.SendText(Json("RegisterToProxy", "3600")));
        const std::string reg = sip.RecvStarting("REGISTER ", 5000);
        ASSERT_FALSE(reg.empty());
        // Taken from the REGISTER because the test does not choose the user agent's port; the 200
        // just below already needs it.
        uaPort = ViaPort(reg);
        sip.Send(WithExpires(AnswerTo(reg, 200, "OK", "regtag", sip.Port()), 3600), uaPort);
        EventsUntil(browser, "OnSuccessToRegister");
    }

    // Dials line 0 and answers the INVITE with 200; the 200 sent.
    std::string DialAndAnswer(WssClient& browser) {
        const std::string fingerprint = KivSystemLib::CertificateFingerprintSha256(TestPem());
        EXPECT_TRUE(browser.SendText(
            Json("DialCall", "0," + Quote(BrowserOffer(fingerprint)) + ",\"Alice\",\"alice\",\"200\"")));
        const std::string invite = sip.RecvStarting("INVITE ", 5000);
        EXPECT_FALSE(invite.empty());
        const std::string ok = AnswerTo(invite, 200, "OK", "calltag", sip.Port(), KivFacadeTest::PeerSdp(40000));
        sip.Send(ok, uaPort);
        EventsUntil(browser, "OnDialCallConnected");
        EXPECT_FALSE(sip.RecvStarting("ACK ", 5000).empty());
        return ok;
    }
    // A registrar's 401 with a digest challenge.
    std::string Challenge(const std::string& request) {
        std::string answer = AnswerTo(request, 401, "Unauthorized", "regtag", sip.Port());
        answer.insert(answer.find("Content-Length:"),
                      "WWW-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"n0nce\", algorithm=MD5\r\n");
        return answer;
    }

    TestWorker server;
    CKivWebSocketServerLibEx* front = nullptr;
    unsigned short port = 0;
    UdpPeer sip;
    int uaPort = 0;
};

} // namespace

// The SIP peer is registrar and called party in turn. Each step waits for the message or event of
// the one before, since the session and the test run on different threads.
TEST_F(BrowserSession, RegistersDialsAndHangsUpOverJson) {
    WssClient browser;
    Connect(browser);
    Initialize(browser);
    auto init = EventsUntil(browser, "OnInitialized");
    ASSERT_FALSE(init.empty());
    RegisterAndAnswer(browser);

    const std::string fingerprint = KivSystemLib::CertificateFingerprintSha256(TestPem());
    // The parameters are the line, the browser's offer, a display name, the user and the number to
    // dial. The number turns up again in the INVITE's address and in the call history.
    ASSERT_TRUE(browser.SendText(
        Json("DialCall", "0," + Quote(BrowserOffer(fingerprint)) + ",\"Alice\",\"alice\",\"200\"")));
    const std::string invite = sip.RecvStarting("INVITE ", 5000);
    ASSERT_FALSE(invite.empty());
    EXPECT_EQ(FirstLine(invite).substr(0, 14), "INVITE sip:200");
    // Of the browser's codecs only PCMU and PCMA reach the SIP side, with telephone-event.
    EXPECT_NE(invite.find("m=audio"), std::string::npos);
    // The offer named Opus first, so finding it here would mean that the browser's codec list had
    // been passed on unfiltered.
    EXPECT_EQ(invite.find("opus"), std::string::npos) << invite;
    sip.Send(AnswerTo(invite, 200, "OK", "calltag", sip.Port(), KivFacadeTest::PeerSdp(40000)), uaPort);
    auto connected = EventsUntil(browser, "OnDialCallConnected");
    ASSERT_FALSE(connected.empty());
    const Event& c = connected.back();
    // The first parameter is the line and the second the gateway's SDP answer for the browser.
    ASSERT_EQ(c.params.size(), 4u);
    EXPECT_EQ(c.params[0], "0");
    // The offer said "actpass"; the gateway takes the active role and so starts the DTLS
    // handshake.
    EXPECT_NE(c.params[1].find("a=setup:active"), std::string::npos) << c.params[1];
    EXPECT_NE(c.params[1].find("a=fingerprint:sha-256 "), std::string::npos);
    EXPECT_NE(c.params[1].find("a=candidate:"), std::string::npos);
    // The ACK ends the INVITE handshake. It is taken off the socket before the hang-up, so that
    // the next wait concerns the BYE alone.
    EXPECT_FALSE(sip.RecvStarting("ACK ", 5000).empty());

    ASSERT_TRUE(browser.SendText(Json("DisconnectCall", "0")));
    const std::string bye = sip.RecvStarting("BYE ", 5000);
    ASSERT_FALSE(bye.empty());
    sip.Send(AnswerTo(bye, 200, "OK", "", sip.Port()), uaPort);
    // Any other events of the hang-up are read and passed over on the way to the history entry.
    auto history = EventsUntil(browser, "OnAddCallHistory");
    ASSERT_FALSE(history.empty());
    const Event& h = history.back();
    ASSERT_EQ(h.params.size(), 9u);
    // Entries 2 and 3 are the user and the number given to DialCall; the others are not checked
    // beyond their count of nine and the leading "true".
    EXPECT_EQ(h.params[0], "true");
    EXPECT_EQ(h.params[2], "alice");
    EXPECT_EQ(h.params[3], "200");
}

// A call from the SIP side: the browser is offered it, accepts one with its
// answer and rejects another; the SIP side hangs up the accepted one.
TEST_F(BrowserSession, IncomingCallsAreOfferedAcceptedRejectedAndHungUpOverJson) {
    // Registration comes first here too, although the peer is the caller: without it uaPort is
    // still 0 and the INVITE has nowhere to go.
    WssClient browser;
    Connect(browser);
    Initialize(browser);
    EventsUntil(browser, "OnInitialized");
    RegisterAndAnswer(browser);

    sip.Send(KivFacadeTest::IncomingInvite("call-in-1", sip.Port(), 41000), uaPort);
    auto offered = EventsUntil(browser, "OnIncomingCallStarted");
    ASSERT_FALSE(offered.empty());
    const Event& in = offered.back();
    ASSERT_EQ(in.params.size(), 7u);
    // The second parameter is the SIP Call-ID. The browser hands it back in AcceptCall and
    // RejectCall to say which call it means.
    EXPECT_EQ(in.params[1], "call-in-1");
    EXPECT_EQ(in.params[2], "bob");
    // Here the gateway makes the offer, so it leaves the DTLS role open, and the browser's answer
    // below takes the active one.
    EXPECT_NE(in.params[0].find("a=setup:actpass"), std::string::npos) << in.params[0];
    EXPECT_NE(in.params[0].find("PCMU/8000"), std::string::npos);
    EventsUntil(browser, "OnIncomingCallRingToneStarted");

    const std::string fingerprint = KivSystemLib::CertificateFingerprintSha256(TestPem());
    ASSERT_TRUE(browser.SendText(Json("AcceptCall", "0," + Quote(BrowserAnswer(fingerprint)) + ",\"call-in-1\"")));
    const std::string ok = sip.RecvStarting("SIP/2.0 200", 5000);
    ASSERT_FALSE(ok.empty());
    EXPECT_EQ(Header(ok, "Call-ID"), "call-in-1");
    EXPECT_NE(ok.find("m=audio"), std::string::npos);
    // The ACK repeats the From, To and Call-ID of the 200, so that it falls into the same dialog.
    // Its CSeq number has to be that of the INVITE, here 1, unlike the BYE further down, which
    // takes the next one.
    sip.Send("ACK sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(sip.Port()) +
                 ";branch=z9hG4bK-ack1\r\nMax-Forwards: 70\r\nFrom: " + Header(ok, "From") + "\r\nTo: " +
                 Header(ok, "To") + "\r\nCall-ID: call-in-1\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n",
             uaPort);
    auto accepted = EventsUntil(browser, "OnAcceptCallConnected");
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(accepted.back().params.at(0), "0");

    // A second call while the first runs: the browser rejects it.
    sip.Send(KivFacadeTest::IncomingInvite("call-in-2", sip.Port(), 41002), uaPort);
    auto second = EventsUntil(browser, "OnIncomingCallStarted");
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back().params.at(1), "call-in-2");
    ASSERT_TRUE(browser.SendText(Json("RejectCall", "\"call-in-2\"")));
    std::string rejected;
    // Other messages, such as a provisional answer to the second INVITE, may come first on the
    // same socket, so up to five are looked through. Either a 4xx or a 6xx answer counts as a
    // rejection, for example 486 or 603, as long as it belongs to call-in-2.
    for (int i = 0; i < 5 && rejected.empty(); ++i) {
        std::string m = sip.Recv(5000);
        if (Header(m, "Call-ID") == "call-in-2" && m.rfind("SIP/2.0 4", 0) == 0) rejected = m;
        if (Header(m, "Call-ID") == "call-in-2" && m.rfind("SIP/2.0 6", 0) == 0) rejected = m;
    }
    EXPECT_FALSE(rejected.empty());
    auto ended = EventsUntil(browser, "OnIncomingCallEnded");
    ASSERT_FALSE(ended.empty());
    // The call never got a line, so the event names it by its Call-ID alone.
    EXPECT_EQ(ended.back().params, std::vector<std::string>{"call-in-2"});

    // The SIP side hangs up the first.
    sip.Send(InDialog("BYE", ok, sip.Port(), 2), uaPort);
    auto hungup = EventsUntil(browser, "OnHungupCall");
    ASSERT_FALSE(hungup.empty());
    EXPECT_EQ(hungup.back().params, std::vector<std::string>{"0"});
}

// Without telephone-event in the SIP side's answer, a digit of type -1 (also
// when the third parameter is missing or not an integer) goes as SIP INFO;
// type 0 (RFC 2833 only) sends nothing.
TEST_F(BrowserSession, DigitsWithoutATypeUseTheDefaultType) {
    WssClient browser;
    Connect(browser);
    Initialize(browser);
    EventsUntil(browser, "OnInitialized");
    RegisterAndAnswer(browser);
    const std::string fingerprint = KivSystemLib::CertificateFingerprintSha256(TestPem());
    ASSERT_TRUE(browser.SendText(
        Json("DialCall", "0," + Quote(BrowserOffer(fingerprint)) + ",\"Alice\",\"alice\",\"200\"")));
    const std::string invite = sip.RecvStarting("INVITE ", 5000);
    ASSERT_FALSE(invite.empty());
    const std::string noEvents = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                 "m=audio 40010 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
    sip.Send(AnswerTo(invite, 200, "OK", "calltag", sip.Port(), noEvents), uaPort);
    EventsUntil(browser, "OnDialCallConnected");
    ASSERT_FALSE(sip.RecvStarting("ACK ", 5000).empty());
    struct Case {
        const char* params;
        bool info;
    } cases[] = {
        {"0,\"5\"", true},
        {"0,\"7\",0", false},
        {"0,\"8\",-1", true},
        {"0,\"9\",1", true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(browser.SendText(Json("DigitDTMF", c.params)));
        const std::string info = sip.RecvStarting("INFO ", c.info ? 5000 : 500);
        EXPECT_EQ(!info.empty(), c.info) << c.params;
        if (!info.empty()) {
            EXPECT_NE(info.find("application/dtmf-relay"), std::string::npos);
            const std::string digit(1, std::string(c.params)[3]);
            EXPECT_NE(KivFacadeTest::Body(info).find("Signal=" + digit), std::string::npos) << info;
            sip.Send(AnswerTo(info, 200, "OK", "", sip.Port()), uaPort);
        }
    }
}

// Each request that cannot run is answered by one OnKivErrorMsg that names
// the function (none for a text that is no JSON object) and the parameter,
// with the request error's own code; requests that are fine but do nothing
// raise nothing. Each case is followed by a marker request whose own error
// ends what the case raised.
TEST_F(BrowserSession, RequestsThatCannotRunGetAnErrorNamingFunctionAndParameter) {
    WssClient browser;
    Connect(browser);
    Initialize(browser);
    EventsUntil(browser, "OnInitialized");
    struct Case {
        const char* text;
        const char* expected;  // "function|message|code", "" for no event
    } cases[] = {
        {"not json", "|Request is not a JSON object|50"},
        {"[\"HoldCall\",1]", "|Request is not a JSON object|50"},
        {"{\"FuncName\":\"HoldCall\",\"FuncParam\":[1]} trailing", "|Request is not a JSON object|50"},
        {"{\"FuncParam\":[1]}", "|Unknown function|51"},
        {"{\"FuncName\":7,\"FuncParam\":[1]}", "|Unknown function|51"},
        {"{\"FuncName\":\"\",\"FuncParam\":[1]}", "|Unknown function|51"},
        {"{\"FuncName\":\"holdcall\",\"FuncParam\":[1]}", "holdcall|Unknown function|51"},
        {"{\"FuncName\":\"NoSuchFunction\",\"FuncParam\":[1]}", "NoSuchFunction|Unknown function|51"},
        {"{\"FuncName\":\"HoldCall\",\"FuncParam\":[2]}", "HoldCall|Parameter out of range: line|54"},
        {"{\"FuncName\":\"HoldCall\",\"FuncParam\":[-1]}", "HoldCall|Parameter out of range: line|54"},
        {"{\"FuncName\":\"HoldCall\",\"FuncParam\":[\"1\"]}", "HoldCall|Parameter of the wrong type: line|53"},
        {"{\"FuncName\":\"HoldCall\",\"FuncParam\":[1.5]}", "HoldCall|Parameter of the wrong type: line|53"},
        {"{\"FuncName\":\"HoldCall\",\"FuncParam\":[]}", "HoldCall|Missing parameter: line|52"},
        {"{\"FuncName\":\"HoldCall\"}", "HoldCall|Missing parameter: line|52"},
        {"{\"FuncName\":\"TransferCallConsult\",\"FuncParam\":[0,2]}",
         "TransferCallConsult|Parameter out of range: otherLine|54"},
        {"{\"FuncName\":\"DialCall\",\"FuncParam\":[0,\"v=0\",\"a\",\"b\"]}", "DialCall|Missing parameter: number|52"},
        {"{\"FuncName\":\"DialCall\",\"FuncParam\":[0,\"v=0\",\"a\",\"b\",\"\"]}", "DialCall|Empty parameter: number|55"},
        {"{\"FuncName\":\"DialCall\",\"FuncParam\":[0,\"v=0\",\"a\",\"b\",200]}",
         "DialCall|Parameter of the wrong type: number|53"},
        {"{\"FuncName\":\"RegisterToProxy\",\"FuncParam\":[\"3600\"]}",
         "RegisterToProxy|Parameter of the wrong type: expires|53"},
        {"{\"FuncName\":\"Initialize\",\"FuncParam\":[\"A\",\"a\",\"a\",\"s\",\"d\",\"127.0.0.1\",\"5070\"]}",
         "Initialize|Parameter of the wrong type: sipPort|53"},
        {"{\"FuncName\":\"Initialize\",\"FuncParam\":[\"A\",\"a\",\"a\",\"s\",\"d\",\"127.0.0.1\",5070,7]}",
         "Initialize|Parameter of the wrong type: announcedAddress|53"},
        {"{\"FuncName\":\"DigitDTMF\",\"FuncParam\":[0,\"5\",\"1\"]}", "DigitDTMF|Parameter of the wrong type: dtmfType|53"},
        {"{\"FuncName\":\"ChatSendMessageText\",\"FuncParam\":[\"bob\",\"hi\",101]}",
         "ChatSendMessageText|Missing parameter: number|52"},
        {"{\"FuncName\":\"AcceptRefreshCall\",\"FuncParam\":[0,\"v=0\"]}", ""},
        {"{\"FuncName\":\"VoiceChanger\"}", ""},
        {"{\"FuncName\":\"DetectAMD\"}", ""},
        {"{\"FuncName\":\"GetVersionFile\",\"FuncParam\":[null]}", ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(browser.SendText(c.text)) << c.text;
        ASSERT_TRUE(browser.SendText(Json("UnHoldCall", "1")));
        std::vector<std::string> errors;
        for (int i = 0; i < 3; ++i) {
            auto events = EventsUntil(browser, "OnKivErrorMsg");
            ASSERT_FALSE(events.empty()) << c.text;
            ASSERT_EQ(events.size(), 1u) << c.text << "\n" << Names(events);
            const auto& p = events[0].params;
            ASSERT_EQ(p.size(), 3u);
            if (p[0] == "UnHoldLine") break;  // the marker
            errors.push_back(p[0] + "|" + p[1] + "|" + p[2]);
        }
        const std::vector<std::string> expected =
            *c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{};
        EXPECT_EQ(errors, expected) << c.text;
    }
}

TEST_F(BrowserSession, HandlersThatDoMoreThanPassTheirParameters) {
    WssClient browser;
    // No Initialize follows at first, because the first two checks need a user agent that is not
    // initialised yet.
    Connect(browser);
    // Gives one "function:message" text for each error up to and including the marker's, which
    // reports itself as "UnHoldLine". A list with the marker alone means that the requests before
    // it raised no error. At most ten errors are read, in case the marker's never comes.
    auto errorsUntilMarker = [&] {
        // The marker: UnHoldCall raises its own error; every error before it
        // came from the requests sent first.
        EXPECT_TRUE(browser.SendText(Json("UnHoldCall", "0")));
        std::vector<std::string> funcs;
        for (int i = 0; i < 10; ++i) {
            auto events = EventsUntil(browser, "OnKivErrorMsg");
            if (events.empty()) break;
            funcs.push_back(events.back().params.at(0) + ":" + events.back().params.at(1));
            if (events.back().params.at(0) == "UnHoldLine") break;
        }
        return funcs;
    };
    const std::string offline = "Please make your SIP Account online first!";

    // DisconnectCall on a line without a leg still reaches the user agent
    // (which, not initialised, refuses it).
    ASSERT_TRUE(browser.SendText(Json("DisconnectCall", "1")));
    EXPECT_EQ(errorsUntilMarker(),
              (std::vector<std::string>{"DisconnectCall:" + offline, "UnHoldLine:" + offline}));

    // A refused RegisterToProxy does not switch automatic re-registration on
    // (which would raise its own error here).
    ASSERT_TRUE(browser.SendText(Json("RegisterToProxy", "3600")));
    EXPECT_EQ(errorsUntilMarker(),
              (std::vector<std::string>{"RegisterToProxy:" + offline, "UnHoldLine:" + offline}));

    // An announced address that does not resolve: one error, the user agent
    // stays uninitialised.
    Initialize(browser, "no-such-host.invalid");
    // The marker still gets the offline text, which shows that the failed Initialize left the user
    // agent as it was.
    EXPECT_EQ(errorsUntilMarker(), (std::vector<std::string>{"Initialize:Unable to resolve: no-such-host.invalid",
                                                              "UnHoldLine:" + offline}));

    // A second Initialize un-initialises first.
    Initialize(browser);
    // The first initialisation is read to its end, so the events collected after the second
    // request belong to that one alone.
    EventsUntil(browser, "OnInitialized");
    Initialize(browser);
    auto again = EventsUntil(browser, "OnInitialized");
    std::vector<std::string> names;
    for (const Event& e : again) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"OnUnInitialized", "OnInitialized"}));
    // The marker's message has changed from the offline text to the one about the voice session,
    // so the user agent is initialised again.
    EXPECT_EQ(errorsUntilMarker(), (std::vector<std::string>{"UnHoldLine:Selected line is not in Voice Session!"}));
}

// The browser goes away mid-call, by a close frame or a TCP reset: the call
// gets its one BYE within a second, the account is un-registered with the
// registrar's challenge answered, and the session with its handle is gone
// within two seconds.
TEST_F(BrowserSession, ABrowserThatGoesMidCallEndsItsSessionAtOnce) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "TCP reset" : "close frame");
        KivTest::LogCapture log;
        WssClient browser;
        Connect(browser);
        Initialize(browser);
        EventsUntil(browser, "OnInitialized");
        RegisterAndAnswer(browser);
        const std::string ok = DialAndAnswer(browser);

        const auto gone = std::chrono::steady_clock::now();
        if (reset)
            browser.Reset();
        else
            browser.SendClose(1000);
        const std::string bye = sip.RecvStarting("BYE ", 1000);
        ASSERT_FALSE(bye.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(1));
        EXPECT_EQ(Header(bye, "Call-ID"), Header(ok, "Call-ID"));
        sip.Send(AnswerTo(bye, 200, "OK", "", sip.Port()), uaPort);

        const std::string unreg = sip.RecvStarting("REGISTER ", 2000);
        ASSERT_FALSE(unreg.empty());
        EXPECT_NE(unreg.find("xpires: 0"), std::string::npos) << unreg;
        EXPECT_EQ(unreg.find("Authorization:"), std::string::npos);
        sip.Send(Challenge(unreg), uaPort);
        const std::string answered = sip.RecvStarting("REGISTER ", 2000);
        ASSERT_FALSE(answered.empty());
        EXPECT_NE(answered.find("Authorization: Digest"), std::string::npos) << answered;
        EXPECT_NE(answered.find("xpires: 0"), std::string::npos) << answered;
        sip.Send(AnswerTo(answered, 200, "OK", "regtag", sip.Port()), uaPort);

        bool released = false;
        while (!released && std::chrono::steady_clock::now() - gone < std::chrono::seconds(2)) {
            released = Active() == 0 && Closing() == 0;
            if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(released);
        // Exactly one BYE: nothing else reaches the SIP side.
        EXPECT_EQ(sip.Recv(1000), "");
        // The session took down everything it had registered on its worker
        // (the worker would have removed and logged what was left).
        EXPECT_EQ(log.Text().find("still left"), std::string::npos) << log.Text();
    }
}

// A client that never reports the end of its session is still deleted by
// the sweep: marked on the first tick; on the second its session is
// destroyed on its worker, and the handle goes once the worker confirms.
TEST_F(BrowserSession, TheSweepDestroysASessionThatNeverEndsOnTheSecondTick) {
    WssClient browser;
    Connect(browser);
    KivPlatform::TestClock::Install();
    server.Run([&] {
        CKivWebSocketClient* client = nullptr;
        ASSERT_TRUE(front->GetActiveClients().Lookup(1, client));
        front->GetActiveClients().RemoveKey(1);
        front->GetClosingClients().Insert(1, client);
    });
    auto state = [&] {
        int s = 99;
        server.Run([&] {
            auto pos = front->GetClosingClients().BeforeStart();
            CKivWebSocketClient* c = nullptr;
            if (front->GetClosingClients().GetNextAssoc(pos, c)) s = c->GetCloseState();
        });
        return s;
    };
    EXPECT_EQ(state(), kCloseJustDisconnected);
    KivPlatform::TestClock::AdvanceMs(kClientSweepPeriodMs);
    EXPECT_EQ(state(), kCloseMarked);
    KivPlatform::TestClock::AdvanceMs(kClientSweepPeriodMs);
    for (int i = 0; i < 500 && Closing() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Closing(), 0u);
    EXPECT_EQ(state(), 99);
    // No session is left on any worker.
    size_t sessions = 0;
    server.Run([&] {
        for (auto& w : front->GetWorkers().Workers()) sessions += w->load;
    });
    EXPECT_EQ(sessions, 0u);
}

// A text for a connection whose client is closing is dropped; stopping
// with clients in both tables stops and deletes them all.
TEST_F(BrowserSession, TextsForClosingClientsAreDroppedAndStopEmptiesBothTables) {
    WssClient first, second;
    Connect(first);
    ASSERT_TRUE(second.Connect(port));
    for (int i = 0; i < 500 && Active() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Active(), 2u);
    server.Run([&] {
        // A client still closing: its text (id 1) finds no active client.
        CKivWebSocketClient* client = nullptr;
        ASSERT_TRUE(front->GetActiveClients().Lookup(1, client));
        front->GetActiveClients().RemoveKey(1);
        front->GetClosingClients().Insert(1, client);
        front->OnText(1, "{\"FuncName\":\"UnHoldCall\",\"FuncParam\":[0]}");
    });
    first.SetReadTimeout(300);
    std::string text;
    EXPECT_FALSE(first.ReadText(text) && text != kKeepAliveWord) << text;
    server.Run([&] {
        front->StopAllClients();
    });
    EXPECT_EQ(Active(), 0u);
    EXPECT_EQ(Closing(), 0u);
    server.Run([&] { EXPECT_TRUE(front->GetActiveClients().IsEmpty()); });
}

// Stopping the server with a registered session in a call: the call gets its
// BYE and the account is un-registered, the registrar's challenge answered,
// before the session is destroyed on its worker; the stop waits for that, not longer.
TEST_F(BrowserSession, StopEndsCallsAndUnregistersBeforeTheThreadsEnd) {
    WssClient browser;
    Connect(browser);
    Initialize(browser);
    EventsUntil(browser, "OnInitialized");
    RegisterAndAnswer(browser);
    DialAndAnswer(browser);

    const auto begun = std::chrono::steady_clock::now();
    std::thread stop([&] {
        server.Run([&] {
            front->StopAllClients();
        });
    });
    const std::string bye = sip.RecvStarting("BYE ", 2000);
    EXPECT_FALSE(bye.empty());
    const std::string unreg = sip.RecvStarting("REGISTER ", 2000);
    ASSERT_FALSE(unreg.empty());
    sip.Send(Challenge(unreg), uaPort);
    const std::string answered = sip.RecvStarting("REGISTER ", 2000);
    EXPECT_NE(answered.find("Authorization: Digest"), std::string::npos) << answered;
    sip.Send(AnswerTo(answered, 200, "OK", "regtag", sip.Port()), uaPort);
    stop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begun,
              std::chrono::milliseconds(kDefaultStopTimeoutMs + 1000));
    EXPECT_EQ(Active(), 0u);
}

// A registrar that never answers does not hold the stop beyond its time-out.
TEST_F(BrowserSession, StopWaitsAtMostItsTimeOut) {
    KivSystemLib::CKivSettings::SetOverride("session.stop_timeout_ms", "300");
    WssClient browser;
    Connect(browser);
    Initialize(browser);
    EventsUntil(browser, "OnInitialized");
    RegisterAndAnswer(browser);
    const auto begun = std::chrono::steady_clock::now();
    server.Run([&] { front->StopAllClients(); });
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_FALSE(sip.RecvStarting("REGISTER ", 1000).empty());
    KivSystemLib::CKivSettings::SetOverride("session.stop_timeout_ms", std::nullopt);
}

// A second Initialize of a registered session un-registers the old account
// once, answers the registrar's challenge on the old socket, and only then
// starts anew; the requests sent behind it run after it, in order.
TEST_F(BrowserSession, ASecondInitializeUnregistersTheOldAccountBeforeStartingAnew) {
    WssClient browser;
    Connect(browser);
    Initialize(browser);
    EventsUntil(browser, "OnInitialized");
    RegisterAndAnswer(browser);
    const int oldPort = uaPort;
    Initialize(browser);
    ASSERT_TRUE(browser.SendText(Json("RegisterToProxy", "3600")));
    const std::string unreg = sip.RecvStarting("REGISTER ", 2000);
    ASSERT_FALSE(unreg.empty());
    EXPECT_NE(unreg.find("\r\nExpires: 0\r\n"), std::string::npos) << unreg;
    EXPECT_EQ(ViaPort(unreg), oldPort);
    EXPECT_TRUE(sip.RecvStarting("REGISTER ", 300).empty()) << "one un-REGISTER, and nothing new yet";
    sip.Send(Challenge(unreg), oldPort);
    const std::string answered = sip.RecvStarting("REGISTER ", 2000);
    ASSERT_FALSE(answered.empty());
    EXPECT_NE(answered.find("Authorization: Digest"), std::string::npos) << answered;
    EXPECT_NE(answered.find("\r\nExpires: 0\r\n"), std::string::npos) << answered;
    EXPECT_EQ(ViaPort(answered), oldPort) << "answered from the old socket";
    sip.Send(AnswerTo(answered, 200, "OK", "regtag", sip.Port()), oldPort);
    // Now the new user agent, and the held RegisterToProxy.
    const std::string reg = sip.RecvStarting("REGISTER ", 3000);
    ASSERT_FALSE(reg.empty());
    EXPECT_NE(reg.find("\r\nExpires: 3600\r\n"), std::string::npos) << reg;
    EXPECT_EQ(reg.find("Authorization"), std::string::npos) << reg;
    uaPort = ViaPort(reg);
    sip.Send(WithExpires(AnswerTo(reg, 200, "OK", "regtag2", sip.Port()), 3600), uaPort);
    const std::vector<Event> events = EventsUntil(browser, "OnSuccessToRegister");
    std::string names;
    for (const Event& e : events)
        if (e.name == "OnUnInitialized" || e.name == "OnInitialized" || e.name == "OnSuccessToRegister")
            names += e.name + " ";
    EXPECT_EQ(names, "OnUnInitialized OnInitialized OnSuccessToRegister ") << Names(events);
}

// A registrar that never answers the old account's un-REGISTER holds a
// second Initialize no longer than the stop time-out.
TEST_F(BrowserSession, ASecondInitializeWaitsAtMostTheStopTimeOut) {
    KivSystemLib::CKivSettings::SetOverride("session.stop_timeout_ms", "300");
    WssClient browser;
    Connect(browser);
    Initialize(browser);
    EventsUntil(browser, "OnInitialized");
    RegisterAndAnswer(browser);
    Initialize(browser);
    ASSERT_TRUE(browser.SendText(Json("RegisterToProxy", "3600")));
    const std::string unreg = sip.RecvStarting("REGISTER ", 2000);
    ASSERT_FALSE(unreg.empty());
    EXPECT_NE(unreg.find("\r\nExpires: 0\r\n"), std::string::npos) << unreg;
    // Unanswered: the new account registers after the time-out (retransmissions
    // of the old un-REGISTER may come first).
    std::string reg;
    for (int i = 0; i < 10 && reg.find("Expires: 3600") == std::string::npos; ++i)
        reg = sip.RecvStarting("REGISTER ", 3000);
    EXPECT_NE(reg.find("\r\nExpires: 3600\r\n"), std::string::npos) << reg;
    KivSystemLib::CKivSettings::SetOverride("session.stop_timeout_ms", std::nullopt);
}

// A browser that floods its session with requests past its bound is closed
// with status 1008; another browser's session goes on answering.
TEST_F(BrowserSession, ARequestFloodPastTheBoundClosesThatConnectionOnly) {
    WssClient flood, calm;
    Connect(flood);
    ASSERT_TRUE(calm.Connect(port));
    for (int i = 0; i < 500 && Active() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Each request makes the session work (a user agent initialised anew);
    // the browser sends them far faster than that.
    const std::string request = Json("Initialize", "\"A\",\"a\",\"a\",\"s\",\"127.0.0.1\",\"127.0.0.1\"," +
                                                       std::to_string(sip.Port()));
    bool closed = false;
    for (int i = 0; i < 20000 && !closed; ++i) closed = !flood.SendText(request);
    flood.SetReadTimeout(5000);
    std::string text;
    while (flood.ReadText(text)) {
    }
    EXPECT_EQ(flood.closeStatus, kStatusPolicyViolation);

    Initialize(calm);
    EXPECT_FALSE(EventsUntil(calm, "OnInitialized").empty());
}

// A browser naming a SIP server outside the installation's list gets the
// error event, and its user agent sends nothing.
TEST_F(BrowserSession, ServersOutsideTheAllowedListAreRefused) {
    KivSystemLib::CKivSettings::SetOverride("sip.allowed_servers", "127.0.0.1:5");
    WssClient browser;
    Connect(browser);
    Initialize(browser);
    auto refused = EventsUntil(browser, "OnKivErrorMsg");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().params,
              (std::vector<std::string>{"Initialize", "Provided SIP URI is invalid", "22"}));
    ASSERT_TRUE(browser.SendText(Json("RegisterToProxy", "3600")));
    EventsUntil(browser, "OnKivErrorMsg");
    EXPECT_EQ(sip.Recv(500), "");

    // Allowed by its address range and port: served.
    KivSystemLib::CKivSettings::SetOverride("sip.allowed_servers",
                                            "sip.example.test, 127.0.0.0/8:" + std::to_string(sip.Port()));
    Initialize(browser);
    EventsUntil(browser, "OnInitialized");
    RegisterAndAnswer(browser);
    // A dialled target that names its own destination must be allowed too.
    const std::string fingerprint = KivSystemLib::CertificateFingerprintSha256(TestPem());
    ASSERT_TRUE(browser.SendText(Json("DialCall", "0," + Quote(BrowserOffer(fingerprint)) +
                                                      ",\"Alice\",\"alice\",\"sip:200@x.test;maddr=127.0.0.2\"")));
    auto dial = EventsUntil(browser, "OnKivErrorMsg");
    ASSERT_FALSE(dial.empty());
    EXPECT_EQ(dial.back().params, (std::vector<std::string>{"DialCall", "Provided SIP URI is invalid", "22"}));
    EXPECT_EQ(sip.Recv(500), "");
    KivSystemLib::CKivSettings::SetOverride("sip.allowed_servers", std::nullopt);
}

// Sessions share the session workers: each new one goes to the worker with
// the fewest, two sessions on one worker each hear only their own events,
// and a destroyed session gives its place back once its worker confirms.
TEST_F(BrowserSession, SessionsShareTheWorkersByLoadAndEachHearsOnlyItsOwnEvents) {
    KivSystemLib::CKivSettings::SetOverride("session.workers", "2");
    WssClient a, b, c;
    for (WssClient* w : {&a, &b, &c}) ASSERT_TRUE(w->Connect(port));
    for (int i = 0; i < 500 && Active() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    KivSystemLib::CKivSettings::SetOverride("session.workers", std::nullopt);
    ASSERT_EQ(Active(), 3u);
    auto loads = [&] {
        std::vector<size_t> l;
        server.Run([&] {
            for (auto& w : front->GetWorkers().Workers()) l.push_back(w->load);
        });
        return l;
    };
    EXPECT_EQ(loads(), (std::vector<size_t>{2, 1}));  // a and c on the first, b on the second

    // a and c share a worker; each registers, and each hears only its own.
    a.SetReadTimeout(5000);
    c.SetReadTimeout(5000);
    Initialize(a);
    EventsUntil(a, "OnInitialized");
    RegisterAndAnswer(a);
    Initialize(c);
    EventsUntil(c, "OnInitialized");
    ASSERT_TRUE(c.SendText(Json("RegisterToProxy", "3600")));
    const std::string reg = sip.RecvStarting("REGISTER ", 5000);
    ASSERT_FALSE(reg.empty());
    EXPECT_NE(ViaPort(reg), uaPort);  // a user agent of its own
    sip.Send(WithExpires(AnswerTo(reg, 200, "OK", "regtag2", sip.Port()), 3600), ViaPort(reg));
    EventsUntil(c, "OnSuccessToRegister");
    a.SetReadTimeout(300);
    std::string text;
    while (a.ReadText(text)) EXPECT_EQ(text, kKeepAliveWord) << "a heard c's event";

    // b goes: once its worker confirms, its place is free, and the next
    // session takes it.
    b.Disconnect();
    for (int i = 0; i < 500 && (Active() != 2 || Closing() != 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(loads(), (std::vector<size_t>{2, 0}));
    WssClient d;
    ASSERT_TRUE(d.Connect(port));
    for (int i = 0; i < 500 && Active() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(loads(), (std::vector<size_t>{2, 1}));

    // Records for a connection that has no session are dropped by the worker.
    server.Run([&] {
        for (auto& w : front->GetWorkers().Workers()) {
            EXPECT_TRUE(w->PostEnd(999, 0));
            EXPECT_TRUE(w->PostDestroy(999));
        }
    });
    EXPECT_EQ(Active(), 3u);
    EXPECT_EQ(loads(), (std::vector<size_t>{2, 1}));
}

// A session worker whose waits keep failing closes its connections with
// "try again later" (the browsers reconnect) and the process goes on; once
// its waits succeed again it takes new sessions.
TEST_F(BrowserSession, AWorkerWhoseWaitsKeepFailingClosesItsConnectionsAndServesAgainAfter) {
    KivSystemLib::CKivSettings::SetOverride("session.workers", "1");
    WssClient browser;
    Connect(browser);
    KivSystemLib::CKivSettings::SetOverride("session.workers", std::nullopt);
    browser.SetReadTimeout(5000);
    Initialize(browser);
    EventsUntil(browser, "OnInitialized");
    // Every wait of every worker fails for a while: the user agent's tick
    // wakes the session worker, and its failures persist past a second.
    KivPlatform::FaultInjection::FailWaits(1000000);
    const bool closed = browser.EndedByServer(5000);
    KivPlatform::FaultInjection::Reset();
    EXPECT_TRUE(closed);
    for (int i = 0; i < 500 && (Active() != 0 || Closing() != 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Active(), 0u);
    EXPECT_EQ(Closing(), 0u);
    // Served again: a new browser gets a session that answers.
    WssClient again;
    Connect(again);
    again.SetReadTimeout(5000);
    Initialize(again);
    EventsUntil(again, "OnInitialized");
}
