// Every event of the browser session as the JSON text the browser receives:
// its name, and each parameter with its JSON type and value, in argument order.
#include "frontend/session/KivWebSocketPhone.h"
#include "frontend/session/event_text_fixture.h"
#include "sip/facade/ua_facade_fixture.h"
#include "syslib/worker_fixture.h"
#include "webrtc/session/KivBridgeSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace KivWebSocketServer;
using KivSessionTest::DescribeEvent;
using KivSystemLib::CKivString;

namespace {

// Keeps the texts instead of posting them to a connection's client.
class TextKeepingSession : public CKivWebSocketPhone {
public:
    // No output is passed in. The event texts go to the SendText override below, so the tests need
    // no connection to read them.
    TextKeepingSession() : CKivWebSocketPhone(nullptr, "192.0.2.1", 50000) {}
    // Copies the text into a string of its own, so it can still be read after the session's
    // CKivString is gone. Returning true tells the session that the text was accepted, so no case
    // here runs the path of a refused text.
    bool SendText(const CKivString& text) override {
        texts.emplace_back(text.GetText());
        return true;
    }
    // In arrival order, so index 0 is the first text since the last clear. Both tests read and
    // clear it on the worker's thread, where the session writes it.
    std::vector<std::string> texts;
};


} // namespace

// Each case calls one event method directly, without a request or a user agent. DescribeEvent
// turns the resulting JSON into a short form such as "OnDialingCall(i:0,i:180,s:Ringing)", where i
// marks an integer, u a large unsigned one, s a text and b a bool. Comparing that whole string
// checks the name, the number of parameters, their order, their types and their values at once.
TEST(SessionEvents, EveryEventIsWrittenWithItsParametersInOrderAndType) {
    using P = TextKeepingSession;
    // This is 2^63 + 5, or 9223372036854775813. It does not fit a signed 64-bit integer, and a
    // double cannot hold its last digits, so a writer that went through either type would give a
    // different number.
    const uint64_t big = 0x8000000000000005ull;
    // The cases are built on the test's thread before any session exists, which is why raise takes
    // the session as an argument instead of capturing it.
    struct Case {
        std::function<void(P&)> raise;
        // A null text is expected as an empty one: OnDialCallFailed raised with nullptr as its
        // last argument must end in "s:", not lose the parameter.
        std::string expected;
    } cases[] = {
        {[](P& p) { p.OnInitialized(); }, "OnInitialized()"},
        {[](P& p) { p.OnUnInitialized(); }, "OnUnInitialized()"},
        {[](P& p) { p.OnConnectingToRegister(); }, "OnConnectingToRegister()"},
        {[](P& p) { p.OnTryingToRegister(); }, "OnTryingToRegister()"},
        {[](P& p) { p.OnFailToRegister(403, "Forbidden"); }, "OnFailToRegister(i:403,s:Forbidden)"},
        {[](P& p) { p.OnSuccessToRegister(); }, "OnSuccessToRegister()"},
        {[](P& p) { p.OnConnectingToReRegister(); }, "OnConnectingToReRegister()"},
        {[](P& p) { p.OnTryingToReRegister(); }, "OnTryingToReRegister()"},
        {[](P& p) { p.OnFailToReRegister(408, "Request Timeout"); }, "OnFailToReRegister(i:408,s:Request Timeout)"},
        {[](P& p) { p.OnSuccessToReRegister(); }, "OnSuccessToReRegister()"},
        {[](P& p) { p.OnTryingToUnRegister(); }, "OnTryingToUnRegister()"},
        {[](P& p) { p.OnFailToUnRegister(); }, "OnFailToUnRegister()"},
        {[](P& p) { p.OnSuccessToUnRegister(); }, "OnSuccessToUnRegister()"},
        {[](P& p) { p.OnDialCallStarted(1, "Al", "alice", "200"); }, "OnDialCallStarted(i:1,s:Al,s:alice,s:200)"},
        {[](P& p) { p.OnDialingCall(0, 180, "Ringing"); }, "OnDialingCall(i:0,i:180,s:Ringing)"},
        {[](P& p) { p.OnDialCallFailed(0, 408, "Request Timeout", nullptr); },
         "OnDialCallFailed(i:0,i:408,s:Request Timeout,s:)"},
        {[](P& p) { p.OnDialCallRingToneStarted(); }, "OnDialCallRingToneStarted()"},
        {[](P& p) { p.OnDialCallRingToneEnded(); }, "OnDialCallRingToneEnded()"},
        {[](P& p) { p.OnDialCallBusyToneStarted(); }, "OnDialCallBusyToneStarted()"},
        {[](P& p) { p.OnDialCallBusyToneEnded(); }, "OnDialCallBusyToneEnded()"},
        {[](P& p) { p.OnDialCallConnected(1, "v=0\r\n", "10.0.0.2", 4000); },
         "OnDialCallConnected(i:1,s:v=0\r\n,s:10.0.0.2,i:4000)"},
        {[](P& p) { p.OnAcceptCallConnected(0, "10.0.0.2", 4002); }, "OnAcceptCallConnected(i:0,s:10.0.0.2,i:4002)"},
        {[](P& p) { p.OnHungupCall(1); }, "OnHungupCall(i:1)"},
        {[](P& p) { p.OnIncomingCallStarted("v=0", "cid", "bob", "alice", "sendrecv", "1.2.3.4", "5.6.7.8"); },
         "OnIncomingCallStarted(s:v=0,s:cid,s:bob,s:alice,s:sendrecv,s:1.2.3.4,s:5.6.7.8)"},
        {[](P& p) { p.OnIncomingCallEnded("cid"); }, "OnIncomingCallEnded(s:cid)"},
        {[](P& p) { p.OnIncomingCallRingToneStarted("cid"); }, "OnIncomingCallRingToneStarted(s:cid)"},
        {[](P& p) { p.OnIncomingCallRingToneEnded("cid"); }, "OnIncomingCallRingToneEnded(s:cid)"},
        {[](P& p) { p.OnTransferCallFailed(0, 603, "Decline"); }, "OnTransferCallFailed(i:0,i:603,s:Decline)"},
        {[](P& p) { p.OnTransferCallAccepted(1); }, "OnTransferCallAccepted(i:1)"},
        {[](P& p) { p.OnDigitDTMF(0, "#"); }, "OnDigitDTMF(i:0,s:#)"},
        {[](P& p) { p.OnVoiceMailMsg(true, 2, 3, 0, -1, "sip:vm@x"); },
         "OnVoiceMailMsg(b:true,i:2,i:3,i:0,i:-1,s:sip:vm@x)"},
        {[](P& p) { p.OnAudioSessionLost(0); }, "OnAudioSessionLost(i:0)"},
        {[](P& p) { p.OnSuccessToHold(0); }, "OnSuccessToHold(i:0)"},
        {[](P& p) { p.OnTryingToHold(1); }, "OnTryingToHold(i:1)"},
        {[](P& p) { p.OnFailToHold(0); }, "OnFailToHold(i:0)"},
        {[](P& p) { p.OnSuccessToUnHold(1); }, "OnSuccessToUnHold(i:1)"},
        {[](P& p) { p.OnTryingToUnHold(0); }, "OnTryingToUnHold(i:0)"},
        {[](P& p) { p.OnFailToUnHold(1); }, "OnFailToUnHold(i:1)"},
        {[](P& p) { p.OnChatContactStatus("bob", 2); }, "OnChatContactStatus(s:bob,i:2)"},
        {[](P& p) { p.OnChatSendMsgTextSuccess("bob", "hi", 7); }, "OnChatSendMsgTextSuccess(s:bob,s:hi,i:7)"},
        {[](P& p) { p.OnChatSendMsgTextFail("bob", 404, "Not Found", "hi", 7); },
         "OnChatSendMsgTextFail(s:bob,i:404,s:Not Found,s:hi,i:7)"},
        {[](P& p) { p.OnChatSendMsgTypingSuccess("bob", 8); }, "OnChatSendMsgTypingSuccess(s:bob,i:8)"},
        {[](P& p) { p.OnChatSendMsgTypingFail("bob", 480, "Unavailable", 8); },
         "OnChatSendMsgTypingFail(s:bob,i:480,s:Unavailable,i:8)"},
        {[](P& p) { p.OnChatRecvMsgText("bob", "\"quoted\" \\ text", false); },
         "OnChatRecvMsgText(s:bob,s:\"quoted\" \\ text,b:false)"},
        {[](P& p) { p.OnChatRecvMsgTypingStart("bob"); }, "OnChatRecvMsgTypingStart(s:bob)"},
        {[](P& p) { p.OnChatRecvMsgTypingStop("bob"); }, "OnChatRecvMsgTypingStop(s:bob)"},
        {[](P& p) { p.OnHoldCall(0); }, "OnHoldCall(i:0)"},
        {[](P& p) { p.OnUnHoldCall(1); }, "OnUnHoldCall(i:1)"},
        {[big](P& p) { p.OnAddCallHistory(false, "Bob", "bob", "100", 1, big, 0, 20809, 3); },
         "OnAddCallHistory(b:false,s:Bob,s:bob,s:100,i:1,u:" + std::to_string(big) + ",i:0,i:20809,i:3)"},
        {[](P& p) { p.OnBusyLampSubscribeSuccess("bob"); }, "OnBusyLampSubscribeSuccess(s:bob)"},
        {[](P& p) { p.OnBusyLampSubscribeFailed("bob", 489, "Bad Event"); },
         "OnBusyLampSubscribeFailed(s:bob,i:489,s:Bad Event)"},
        {[](P& p) { p.OnBusyLampContactStatus("bob", 1); }, "OnBusyLampContactStatus(s:bob,i:1)"},
        {[](P& p) { p.OnIncomingRefreshCallStarted(0, "sendonly", "inactive", ""); },
         "OnIncomingRefreshCallStarted(i:0,s:sendonly,s:inactive,s:)"},
        {[](P& p) { p.OnIncomingRefreshCallEnded(1, "v=0"); }, "OnIncomingRefreshCallEnded(i:1,s:v=0)"},
        {[](P& p) { p.OnKivErrorMsg("DialCall", "SDP error", -1); }, "OnKivErrorMsg(s:DialCall,s:SDP error,i:-1)"},
    };
    KivTest::TestWorker session;
    ASSERT_TRUE(session.StartThread());
    // The session is a local of this lambda, so it is made, used and destroyed on the worker's
    // thread.
    session.Run([&] {
        TextKeepingSession phone;
        for (const Case& c : cases) {
            // Without this the count below would include the texts of earlier cases.
            phone.texts.clear();
            c.raise(phone);
            // Stops the loop unless there is exactly one text, because with none the next line
            // would read past the end of the vector. The assertion leaves only the lambda, so the
            // count of cases after it is still checked.
            ASSERT_EQ(phone.texts.size(), 1u) << c.expected;
            EXPECT_EQ(DescribeEvent(phone.texts[0]), c.expected);
        }
        // The trace operations send nothing.
        phone.texts.clear();
        // These two have the shape of an event method, but a text from either would reach the
        // browser as an extra event.
        phone.OnTraceRecvSIP("INVITE", "1.2.3.4", 5060);
        phone.OnTraceSendSIP("INVITE", "1.2.3.4", 5060);
        EXPECT_TRUE(phone.texts.empty());
    });
    // The README test expects the same number of event writers in the session's source, so a new
    // event needs a case here and a change to both counts.
    EXPECT_EQ(std::size(cases), 55u);
}

// Every function with parameter lists of every shape (none, wrong types,
// extreme integers, lines out of range, texts that are no SDP, long texts),
// with the user agent not initialised and then initialised towards a UDP
// peer: the session never crashes and everything it sends is a well-formed
// event.
TEST(SessionEvents, EveryFunctionTakesHostileParametersSafely) {
    // Kept by hand in the order of the dispatch table: a function added there is covered here only
    // once its name is added too.
    const char* names[] = {"GetVersionFile", "GetVersionSDK", "Initialize", "UnInitialize", "RegisterToProxy",
                           "UnRegisterToProxy", "DialCall", "DisconnectCall", "AcceptCall", "RejectCall",
                           "TransferCallBlind", "TransferCallConsult", "HoldCall", "UnHoldCall", "IsCallHold",
                           "IsCallConnected", "EnableKeepAlive", "DisableKeepAlive", "DigitDTMF", "DonotDisturb",
                           "SetSessionLostTick", "SetUserAgentSIP", "SetSubjectSDP", "ChatFindContact",
                           "ChatAddContact", "ChatRemoveContact", "ChatSendMessageTyping", "ChatSendMessageText",
                           "ChatSubscribeContactAll", "ChatSetMyStatus", "VoiceChanger", "ForwardCall", "DetectAMD",
                           "AddCustomHeader", "RemoveCustomHeader", "RemoveCustomHeaderAll",
                           "AddCustomHeaderReferToURI", "RemoveCustomHeaderReferToURI",
                           "RemoveCustomHeaderAllReferToURI", "AutoRegistration", "BusyLampGetContactStatus",
                           "BusyLampFindContact", "BusyLampAddContact", "BusyLampRemoveContact",
                           "BusyLampSubscribeContactAll", "AcceptRefreshCall"};
    const std::string longText(100000, 'A');
    // Each shape is the inside of the FuncParam array, so "" gives an empty list and a comma
    // starts the next parameter. The doubled backslashes leave JSON escapes in the request, which
    // become real line breaks only when it is parsed. 4294967296 is 2^32, one more than an
    // unsigned 32-bit integer holds.
    const std::string shapes[] = {
        "",
        "null",
        "1",
        "-1",
        "2147483647",
        "-2147483648",
        "true",
        "\"x\"",
        "0,\"v=0\\r\\nm=audio 9 RTP/AVP 0\\r\\n\",\"a\",\"b\",\"c\"",
        "1,\"not an sdp\",\"call-id\"",
        "0,1,\"X-Name\",\"value\\r\\nInjected: 1\"",
        "0,-5,\"X\"",
        "true,-1,-1",
        "false,\"\"",
        "\"bob\",true",
        "\"bob\",\"hi\",2147483647,-2147483648",
        "\"" + longText + "\",\"" + longText + "\"",
        "0,\"" + longText + "\",\"a\",\"b\",\"c\"",
        "\"a\",\"b\",\"c\",\"d\",\"e\",\"\",5060,\"300.1.2.3\"",
        "{},[],1.5,1e3,4294967296",
    };
    // Declared before the worker and so destroyed after it: the port stays open for as long as the
    // session's thread runs.
    KivFacadeTest::UdpPeer peer;
    KivWebRTC::SetListenAddressWebRTC("127.0.0.1");
    KivTest::TestWorker session;
    ASSERT_TRUE(session.StartThread());
    // A pointer, because the session must live across many separate turns of the worker, yet be
    // made and deleted on that thread.
    TextKeepingSession* phone = nullptr;
    session.Run([&] { phone = new TextKeepingSession(); });
    // One request per turn of the session's thread, so that the user agent's
    // queued events are delivered between them.
    auto receive = [&](const std::string& request) {
        session.Run([&] { phone->ReceiveText(request.data(), request.size()); });
    };
    // One pass sends 44 names with 20 shapes each, 880 requests. Initialize and UnInitialize are
    // left out because they would change the state of the user agent that the pass is meant to
    // test.
    auto everything = [&] {
        for (const char* name : names) {
            if (std::string(name) == "Initialize" || std::string(name) == "UnInitialize") continue;
            for (const std::string& shape : shapes)
                receive(std::string("{\"FuncName\":\"") + name + "\",\"FuncParam\":[" + shape + "]}");
        }
    };
    // This pass comes before any Initialize, so the handlers run without a user agent.
    everything();
    // One shape has the types of the full request below, six texts and a number, but with the
    // sixth text empty and one text too many.
    for (const std::string& shape : shapes) receive("{\"FuncName\":\"Initialize\",\"FuncParam\":[" + shape + "]}");
    // From here on only the answers to the complete Initialize and what follows it are kept, which
    // the check of the first text relies on.
    session.Run([&] { phone->texts.clear(); });
    receive("{\"FuncName\":\"Initialize\",\"FuncParam\":[\"A\",\"a\",\"a\",\"p\",\"127.0.0.1\",\"127.0.0.1\"," +
            std::to_string(peer.Port()) + "]}");
    // The same requests again, now with a user agent that has the peer's port as its proxy.
    everything();
    // An empty turn, so that events queued by the last request are delivered before the texts are
    // checked.
    session.Run([] {});
    session.Run([&] {
        ASSERT_FALSE(phone->texts.empty());
        EXPECT_EQ(DescribeEvent(phone->texts[0]), "OnInitialized()");
        // An empty description means the text could not be read as an event. The failure message
        // is cut to 200 characters because a text may repeat one of the 100,000-character
        // parameters.
        for (const std::string& text : phone->texts) EXPECT_NE(DescribeEvent(text), "") << text.substr(0, 200);
        EXPECT_GT(phone->texts.size(), 20u);  // the handlers reached the user agent
        delete phone;
    });
}
