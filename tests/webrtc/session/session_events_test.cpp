// The roads of the user agent's events to the browser session's sink, over
// the real chain (sink, bridge, user agent): every event reaches the sink
// unchanged, goes through a bridge handler, becomes media towards the
// browser, or is dropped (SIP traces, session-refresh progress).
#include "SessionFixture.h"

using namespace SessionTest;

namespace {

enum Road { kUnchanged, kHandler, kMedia, kDropped };

struct EventRow {
    const char* name;
    Road road;
    std::string expected; // the sink's event ("" for none); {sdp} stands for browser SDP
    std::function<void(CKivUserAgentLibEx&)> raise;
};

struct SampleLists {
    SampleLists() {
        audioPayloads.AddTail("0");
        audioPayloads.AddTail("8");
        audioRtpMaps.AddTail("PCMU/8000");
        audioRtpMaps.AddTail("PCMA/8000");
        videoPayloads.AddTail("96");
        videoRtpMaps.AddTail("VP8/90000");
    }
    CKivStringList audioPayloads, audioRtpMaps, videoPayloads, videoRtpMaps;
};

// Every user-agent event once, in the user agent's order except the hang-up,
// which comes last so that the media and the re-INVITE meet a connected line.
// Line 0 holds the leg of a dialled call; line 1 none.
std::vector<EventRow> EventRows(const SampleLists& lists, const Bytes& packet) {
    return {
        {"OnInitialized", kUnchanged, "OnInitialized()", [&](CKivUserAgentLibEx& ua) { ua.OnInitialized(); }},
        {"OnUnInitialized", kUnchanged, "OnUnInitialized()", [&](CKivUserAgentLibEx& ua) { ua.OnUnInitialized(); }},
        {"OnConnectingToRegister", kUnchanged, "OnConnectingToRegister()",
         [&](CKivUserAgentLibEx& ua) { ua.OnConnectingToRegister(); }},
        {"OnTryingToRegister", kUnchanged, "OnTryingToRegister()",
         [&](CKivUserAgentLibEx& ua) { ua.OnTryingToRegister(); }},
        {"OnFailToRegister", kUnchanged, "OnFailToRegister(100,reason)",
         [&](CKivUserAgentLibEx& ua) { ua.OnFailToRegister(100, "reason"); }},
        {"OnSuccessToRegister", kUnchanged, "OnSuccessToRegister()",
         [&](CKivUserAgentLibEx& ua) { ua.OnSuccessToRegister(); }},
        {"OnConnectingToReRegister", kUnchanged, "OnConnectingToReRegister()",
         [&](CKivUserAgentLibEx& ua) { ua.OnConnectingToReRegister(); }},
        {"OnTryingToReRegister", kUnchanged, "OnTryingToReRegister()",
         [&](CKivUserAgentLibEx& ua) { ua.OnTryingToReRegister(); }},
        {"OnFailToReRegister", kUnchanged, "OnFailToReRegister(100,reason)",
         [&](CKivUserAgentLibEx& ua) { ua.OnFailToReRegister(100, "reason"); }},
        {"OnSuccessToReRegister", kUnchanged, "OnSuccessToReRegister()",
         [&](CKivUserAgentLibEx& ua) { ua.OnSuccessToReRegister(); }},
        {"OnTryingToUnRegister", kUnchanged, "OnTryingToUnRegister()",
         [&](CKivUserAgentLibEx& ua) { ua.OnTryingToUnRegister(); }},
        {"OnFailToUnRegister", kUnchanged, "OnFailToUnRegister()",
         [&](CKivUserAgentLibEx& ua) { ua.OnFailToUnRegister(); }},
        {"OnSuccessToUnRegister", kUnchanged, "OnSuccessToUnRegister()",
         [&](CKivUserAgentLibEx& ua) { ua.OnSuccessToUnRegister(); }},
        {"OnDialCallStarted", kUnchanged, "OnDialCallStarted(100,callerDisplayName,callerUserName,dialledNumber)",
         [&](CKivUserAgentLibEx& ua) {
             ua.OnDialCallStarted(100, "callerDisplayName", "callerUserName", "dialledNumber");
         }},
        {"OnDialingCall", kUnchanged, "OnDialingCall(100,101,reason)",
         [&](CKivUserAgentLibEx& ua) { ua.OnDialingCall(100, 101, "reason"); }},
        {"OnDialCallFailed", kUnchanged, "OnDialCallFailed(100,101,reason,redirectContact)",
         [&](CKivUserAgentLibEx& ua) { ua.OnDialCallFailed(100, 101, "reason", "redirectContact"); }},
        {"OnDialCallRingToneStarted", kUnchanged, "OnDialCallRingToneStarted()",
         [&](CKivUserAgentLibEx& ua) { ua.OnDialCallRingToneStarted(); }},
        {"OnDialCallRingToneEnded", kUnchanged, "OnDialCallRingToneEnded()",
         [&](CKivUserAgentLibEx& ua) { ua.OnDialCallRingToneEnded(); }},
        {"OnDialCallBusyToneStarted", kUnchanged, "OnDialCallBusyToneStarted()",
         [&](CKivUserAgentLibEx& ua) { ua.OnDialCallBusyToneStarted(); }},
        {"OnDialCallBusyToneEnded", kUnchanged, "OnDialCallBusyToneEnded()",
         [&](CKivUserAgentLibEx& ua) { ua.OnDialCallBusyToneEnded(); }},
        {"OnTryingToRefreshCall", kDropped, "", [&](CKivUserAgentLibEx& ua) { ua.OnTryingToRefreshCall(100); }},
        {"OnSuccessToRefreshCall", kDropped, "",
         [&](CKivUserAgentLibEx& ua) {
             ua.OnSuccessToRefreshCall(100, "audioDirection", "videoDirection", lists.audioPayloads, lists.audioRtpMaps,
                                       lists.videoPayloads, lists.videoRtpMaps);
         }},
        {"OnFailToRefreshCall", kDropped, "",
         [&](CKivUserAgentLibEx& ua) { ua.OnFailToRefreshCall(100, 101, "reason"); }},
        {"OnDialCallConnected", kHandler, "OnDialCallConnected(0,{sdp},remoteMediaAddress,108)",
         [&](CKivUserAgentLibEx& ua) {
             // Directions that let the SIP side's media reach the browser.
             ua.OnDialCallConnected(0, "sendrecv", "sendrecv", lists.audioPayloads, lists.audioRtpMaps,
                                    lists.videoPayloads, lists.videoRtpMaps, "remoteMediaAddress", 108);
         }},
        {"OnAcceptCallConnected", kHandler, "OnAcceptCallConnected(1,remoteMediaAddress,108)",
         [&](CKivUserAgentLibEx& ua) {
             ua.OnAcceptCallConnected(1, "audioDirection", "videoDirection", lists.audioPayloads, lists.audioRtpMaps,
                                      lists.videoPayloads, lists.videoRtpMaps, "remoteMediaAddress", 108);
         }},
        {"OnIncomingCallStarted", kHandler,
         "OnIncomingCallStarted({sdp},callId,callerUserName,calleeUserName,audioDirection,callerAddress,calleeAddress)",
         [&](CKivUserAgentLibEx& ua) {
             ua.OnIncomingCallStarted("callId", "callerUserName", "calleeUserName", "audioDirection", "videoDirection",
                                      "callerDisplayName", lists.audioPayloads, lists.audioRtpMaps, lists.videoPayloads,
                                      lists.videoRtpMaps, "callerAddress", "calleeAddress");
         }},
        {"OnIncomingCallEnded", kHandler, "OnIncomingCallEnded(callId)",
         [&](CKivUserAgentLibEx& ua) { ua.OnIncomingCallEnded("callId"); }},
        {"OnIncomingCallRingToneStarted", kUnchanged, "OnIncomingCallRingToneStarted(callId)",
         [&](CKivUserAgentLibEx& ua) { ua.OnIncomingCallRingToneStarted("callId"); }},
        {"OnIncomingCallRingToneEnded", kUnchanged, "OnIncomingCallRingToneEnded(callId)",
         [&](CKivUserAgentLibEx& ua) { ua.OnIncomingCallRingToneEnded("callId"); }},
        {"OnTransferCallFailed", kUnchanged, "OnTransferCallFailed(100,101,reason)",
         [&](CKivUserAgentLibEx& ua) { ua.OnTransferCallFailed(100, 101, "reason"); }},
        {"OnTransferCallAccepted", kUnchanged, "OnTransferCallAccepted(100)",
         [&](CKivUserAgentLibEx& ua) { ua.OnTransferCallAccepted(100); }},
        {"OnDigitDTMF", kUnchanged, "OnDigitDTMF(100,digit)",
         [&](CKivUserAgentLibEx& ua) { ua.OnDigitDTMF(100, "digit"); }},
        {"OnVoiceMailMsg", kUnchanged, "OnVoiceMailMsg(true,101,102,103,104,messageAccount)",
         [&](CKivUserAgentLibEx& ua) { ua.OnVoiceMailMsg(true, 101, 102, 103, 104, "messageAccount"); }},
        {"OnTraceRecvSIP", kDropped, "", [&](CKivUserAgentLibEx& ua) { ua.OnTraceRecvSIP("message", "address", 102); }},
        {"OnTraceSendSIP", kDropped, "", [&](CKivUserAgentLibEx& ua) { ua.OnTraceSendSIP("message", "address", 102); }},
        {"OnAudioSessionLost", kUnchanged, "OnAudioSessionLost(100)",
         [&](CKivUserAgentLibEx& ua) { ua.OnAudioSessionLost(100); }},
        {"OnSuccessToHold", kUnchanged, "OnSuccessToHold(100)",
         [&](CKivUserAgentLibEx& ua) { ua.OnSuccessToHold(100); }},
        {"OnTryingToHold", kUnchanged, "OnTryingToHold(100)", [&](CKivUserAgentLibEx& ua) { ua.OnTryingToHold(100); }},
        {"OnFailToHold", kUnchanged, "OnFailToHold(100)", [&](CKivUserAgentLibEx& ua) { ua.OnFailToHold(100); }},
        {"OnSuccessToUnHold", kUnchanged, "OnSuccessToUnHold(100)",
         [&](CKivUserAgentLibEx& ua) { ua.OnSuccessToUnHold(100); }},
        {"OnTryingToUnHold", kUnchanged, "OnTryingToUnHold(100)",
         [&](CKivUserAgentLibEx& ua) { ua.OnTryingToUnHold(100); }},
        {"OnFailToUnHold", kUnchanged, "OnFailToUnHold(100)", [&](CKivUserAgentLibEx& ua) { ua.OnFailToUnHold(100); }},
        {"OnChatContactStatus", kUnchanged, "OnChatContactStatus(contact,101)",
         [&](CKivUserAgentLibEx& ua) { ua.OnChatContactStatus("contact", 101); }},
        {"OnChatSendMsgTextSuccess", kUnchanged, "OnChatSendMsgTextSuccess(contact,message,102)",
         [&](CKivUserAgentLibEx& ua) { ua.OnChatSendMsgTextSuccess("contact", "message", 102); }},
        {"OnChatSendMsgTextFail", kUnchanged, "OnChatSendMsgTextFail(contact,101,reason,message,104)",
         [&](CKivUserAgentLibEx& ua) { ua.OnChatSendMsgTextFail("contact", 101, "reason", "message", 104); }},
        {"OnChatSendMsgTypingSuccess", kUnchanged, "OnChatSendMsgTypingSuccess(contact,101)",
         [&](CKivUserAgentLibEx& ua) { ua.OnChatSendMsgTypingSuccess("contact", 101); }},
        {"OnChatSendMsgTypingFail", kUnchanged, "OnChatSendMsgTypingFail(contact,101,reason,103)",
         [&](CKivUserAgentLibEx& ua) { ua.OnChatSendMsgTypingFail("contact", 101, "reason", 103); }},
        {"OnChatRecvMsgText", kUnchanged, "OnChatRecvMsgText(contact,message,true)",
         [&](CKivUserAgentLibEx& ua) { ua.OnChatRecvMsgText("contact", "message", true); }},
        {"OnChatRecvMsgTypingStart", kUnchanged, "OnChatRecvMsgTypingStart(contact)",
         [&](CKivUserAgentLibEx& ua) { ua.OnChatRecvMsgTypingStart("contact"); }},
        {"OnChatRecvMsgTypingStop", kUnchanged, "OnChatRecvMsgTypingStop(contact)",
         [&](CKivUserAgentLibEx& ua) { ua.OnChatRecvMsgTypingStop("contact"); }},
        {"OnHoldCall", kUnchanged, "OnHoldCall(100)", [&](CKivUserAgentLibEx& ua) { ua.OnHoldCall(100); }},
        {"OnUnHoldCall", kUnchanged, "OnUnHoldCall(100)", [&](CKivUserAgentLibEx& ua) { ua.OnUnHoldCall(100); }},
        {"OnAddCallHistory", kUnchanged,
         "OnAddCallHistory(true,displayName,userName,number,1099511627780,1099511627781,1099511627782,1099511627783,"
         "108)",
         [&](CKivUserAgentLibEx& ua) {
             ua.OnAddCallHistory(true, "displayName", "userName", "number", 1099511627780ull, 1099511627781ull,
                                 1099511627782ull, 1099511627783ull, 108);
         }},
        {"OnBusyLampSubscribeSuccess", kUnchanged, "OnBusyLampSubscribeSuccess(contact)",
         [&](CKivUserAgentLibEx& ua) { ua.OnBusyLampSubscribeSuccess("contact"); }},
        {"OnBusyLampSubscribeFailed", kUnchanged, "OnBusyLampSubscribeFailed(contact,101,reason)",
         [&](CKivUserAgentLibEx& ua) { ua.OnBusyLampSubscribeFailed("contact", 101, "reason"); }},
        {"OnBusyLampContactStatus", kUnchanged, "OnBusyLampContactStatus(contact,101)",
         [&](CKivUserAgentLibEx& ua) { ua.OnBusyLampContactStatus("contact", 101); }},
        {"OnAudioDataRTP", kMedia, "",
         [&](CKivUserAgentLibEx& ua) { ua.OnAudioDataRTP(0, packet.data(), static_cast<int>(packet.size())); }},
        {"OnVideoDataRTP", kMedia, "",
         [&](CKivUserAgentLibEx& ua) { ua.OnVideoDataRTP(0, packet.data(), static_cast<int>(packet.size())); }},
        {"OnVideoDataRTCP", kMedia, "",
         [&](CKivUserAgentLibEx& ua) { ua.OnVideoDataRTCP(0, packet.data(), static_cast<int>(packet.size())); }},
        {"OnIncomingRefreshCallStarted", kHandler, "OnIncomingRefreshCallStarted(0,audioDirection,videoDirection,)",
         [&](CKivUserAgentLibEx& ua) {
             ua.OnIncomingRefreshCallStarted(0, "audioDirection", "videoDirection", lists.audioPayloads,
                                             lists.audioRtpMaps, lists.videoPayloads, lists.videoRtpMaps);
         }},
        {"OnKivErrorMsg", kUnchanged, "OnKivErrorMsg(funcName,errorMsg,102)",
         [&](CKivUserAgentLibEx& ua) { ua.OnKivErrorMsg("funcName", "errorMsg", 102); }},
        {"OnHungupCall", kHandler, "OnHungupCall(0)", [&](CKivUserAgentLibEx& ua) { ua.OnHungupCall(0); }},
    };
}

class SessionEvents : public SessionFixture {};

TEST_F(SessionEvents, EveryUserAgentEventTakesItsRoadToTheSink) {
    StartUserAgent();
    BrowserSdpFields offer;
    ASSERT_FALSE(Dial(0, BrowserSdp(offer)).empty());
    Events();
    const SampleLists lists;
    const Bytes packet = KivTest::MakeRtp(0, 1, 0x1234, 160, true);
    const std::vector<EventRow> rows = EventRows(lists, packet);
    ASSERT_EQ(rows.size(), 62u);
    for (const EventRow& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.road == kMedia || row.road == kDropped, row.expected.empty());
        OnThread([&] { row.raise(UserAgent()); });
        const std::vector<std::string> events = Events();
        if (row.expected.empty()) {
            EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(events);
        EXPECT_TRUE(MatchesEvent(events[0], row.expected)) << events[0] << "\n  expected " << row.expected;
    }
    // The handlers moved the lines' state on the way.
    EXPECT_FALSE(OnThread([&] { return Bridge().IsLineConnected(0); }));
    EXPECT_TRUE(OnThread([&] { return Bridge().IsLineConnected(1); }));
    EXPECT_EQ(OnThread([&] { return Bridge().GetPendingCount(); }), 0u);
    // Media never reached the browser: the leg has no keys, and its marker
    // waits for the first packet that can be sent.
    EXPECT_EQ(OnThread([&] { return Bridge().GetLineLeg(0)->GetMainWebRTC().GetPendingMarkerCountRTP(); }), 1);
}

TEST_F(SessionEvents, TheBridgesOwnTraceAndErrorOperationsReachTheSink) {
    OnThread([&] {
        Bridge().OnTraceRecvSIP("INVITE", "10.0.0.1", 5060);
        Bridge().OnTraceSendSIP("SIP/2.0 200 OK", "10.0.0.2", 5062);
        Bridge().OnKivErrorMsg("DialCall", "Unable to parse SDP.", 14);
    });
    EXPECT_EQ(Events(), (std::vector<std::string>{"OnTraceRecvSIP(INVITE,10.0.0.1,5060)",
                                                  "OnTraceSendSIP(SIP/2.0 200 OK,10.0.0.2,5062)",
                                                  "OnKivErrorMsg(DialCall,Unable to parse SDP.,14)"}));
}

// A sink that overrides nothing takes every event and does nothing with it;
// its destructor takes the chain down.
class BareSink : public CKivPhoneWebRTCLib {
public:
    BareSink() { CreateBridge(); }
};

TEST_F(SessionEvents, ASinkThatOverridesNothingTakesEveryEvent) {
    const SampleLists lists;
    const Bytes packet = KivTest::MakeRtp(0, 1, 0x1234, 160);
    OnThread([&] {
        BareSink bare;
        ASSERT_NE(bare.GetBridge(), nullptr);
        EXPECT_EQ(bare.GetBridge()->GetSink(), &bare);
        EXPECT_EQ(bare.GetBridge()->GetUserAgentEx()->GetOwner(), bare.GetBridge());
        for (const EventRow& row : EventRows(lists, packet)) row.raise(*bare.GetBridge()->GetUserAgentEx());
        EXPECT_EQ(bare.GetBridge()->GetPendingCount(), 0u);
    });
}

} // namespace
