// The session sink: the 57 events the session bridge raises towards the
// browser session, each empty by default (a sink that overrides nothing
// receives every event and does nothing). It owns the session's chain of
// bridge and user agent.
//
// The events that the user agent's events of the same names feed take their
// arguments unchanged; the bridge's own (answered and incoming calls,
// hang-up, re-negotiation) carry the browser SDP the bridge wrote. Every
// operation runs on the browser session's worker thread.
#pragma once

#include <cstdint>

namespace KivWebRTC {

class CKivPhoneMainWebRTC;

class CKivPhoneWebRTCLib {
public:
    CKivPhoneWebRTCLib() = default;
    CKivPhoneWebRTCLib(const CKivPhoneWebRTCLib&) = delete;
    CKivPhoneWebRTCLib& operator=(const CKivPhoneWebRTCLib&) = delete;
    // When a bridge exists: stops it (UnInitialize), frees its address
    // texts, empties its pending calls, deletes the user agent and then the
    // bridge. Virtual: a browser session is deleted through here.
    virtual ~CKivPhoneWebRTCLib();

    virtual void OnInitialized() {}
    virtual void OnUnInitialized() {}
    virtual void OnConnectingToRegister() {}
    virtual void OnTryingToRegister() {}
    virtual void OnFailToRegister(int /*statusCode*/, const char* /*reason*/) {}
    virtual void OnSuccessToRegister() {}
    virtual void OnConnectingToReRegister() {}
    virtual void OnTryingToReRegister() {}
    virtual void OnFailToReRegister(int /*statusCode*/, const char* /*reason*/) {}
    virtual void OnSuccessToReRegister() {}
    virtual void OnTryingToUnRegister() {}
    virtual void OnFailToUnRegister() {}
    virtual void OnSuccessToUnRegister() {}
    virtual void OnDialCallStarted(int /*line*/, const char* /*callerDisplayName*/, const char* /*callerUserName*/,
                                   const char* /*dialledNumber*/) {}
    virtual void OnDialingCall(int /*line*/, int /*statusCode*/, const char* /*reason*/) {}
    virtual void OnDialCallFailed(int /*line*/, int /*statusCode*/, const char* /*reason*/,
                                  const char* /*redirectContact*/) {}
    virtual void OnDialCallRingToneStarted() {}
    virtual void OnDialCallRingToneEnded() {}
    virtual void OnDialCallBusyToneStarted() {}
    virtual void OnDialCallBusyToneEnded() {}
    virtual void OnDialCallConnected(int /*line*/, const char* /*answerSDP*/, const char* /*remoteMediaAddress*/,
                                     int /*remoteAudioPort*/) {}
    virtual void OnAcceptCallConnected(int /*line*/, const char* /*remoteMediaAddress*/, int /*remoteAudioPort*/) {}
    virtual void OnHungupCall(int /*line*/) {}
    virtual void OnIncomingCallStarted(const char* /*offerSDP*/, const char* /*callId*/, const char* /*callerUserName*/,
                                       const char* /*calleeUserName*/, const char* /*audioDirection*/,
                                       const char* /*callerAddress*/, const char* /*calleeAddress*/) {}
    virtual void OnIncomingCallEnded(const char* /*callId*/) {}
    virtual void OnIncomingCallRingToneStarted(const char* /*callId*/) {}
    virtual void OnIncomingCallRingToneEnded(const char* /*callId*/) {}
    virtual void OnTransferCallFailed(int /*line*/, int /*statusCode*/, const char* /*reason*/) {}
    virtual void OnTransferCallAccepted(int /*line*/) {}
    virtual void OnDigitDTMF(int /*line*/, const char* /*digit*/) {}
    virtual void OnVoiceMailMsg(bool /*messagesWaiting*/, int /*newCount*/, int /*oldCount*/, int /*newUrgentCount*/,
                                int /*oldUrgentCount*/, const char* /*messageAccount*/) {}
    virtual void OnAudioSessionLost(int /*line*/) {}
    virtual void OnSuccessToHold(int /*line*/) {}
    virtual void OnTryingToHold(int /*line*/) {}
    virtual void OnFailToHold(int /*line*/) {}
    virtual void OnSuccessToUnHold(int /*line*/) {}
    virtual void OnTryingToUnHold(int /*line*/) {}
    virtual void OnFailToUnHold(int /*line*/) {}
    virtual void OnChatContactStatus(const char* /*contact*/, int /*status*/) {}
    virtual void OnChatSendMsgTextSuccess(const char* /*contact*/, const char* /*message*/, int /*chatNumber*/) {}
    virtual void OnChatSendMsgTextFail(const char* /*contact*/, int /*statusCode*/, const char* /*reason*/,
                                       const char* /*message*/, int /*chatNumber*/) {}
    virtual void OnChatSendMsgTypingSuccess(const char* /*contact*/, int /*chatNumber*/) {}
    virtual void OnChatSendMsgTypingFail(const char* /*contact*/, int /*statusCode*/, const char* /*reason*/,
                                         int /*chatNumber*/) {}
    virtual void OnChatRecvMsgText(const char* /*contact*/, const char* /*message*/, bool /*flag*/) {}
    virtual void OnChatRecvMsgTypingStart(const char* /*contact*/) {}
    virtual void OnChatRecvMsgTypingStop(const char* /*contact*/) {}
    virtual void OnHoldCall(int /*line*/) {}
    virtual void OnUnHoldCall(int /*line*/) {}
    virtual void OnAddCallHistory(bool /*outgoing*/, const char* /*displayName*/, const char* /*userName*/,
                                  const char* /*number*/, uint64_t /*startTime*/, uint64_t /*endTime*/,
                                  uint64_t /*duration*/, uint64_t /*startDay*/, int /*status*/) {}
    virtual void OnBusyLampSubscribeSuccess(const char* /*contact*/) {}
    virtual void OnBusyLampSubscribeFailed(const char* /*contact*/, int /*statusCode*/, const char* /*reason*/) {}
    virtual void OnBusyLampContactStatus(const char* /*contact*/, int /*status*/) {}
    virtual void OnIncomingRefreshCallStarted(int /*line*/, const char* /*audioDirection*/,
                                              const char* /*videoDirection*/, const char* /*offerSDP*/) {}
    virtual void OnIncomingRefreshCallEnded(int /*line*/, const char* /*answerSDP*/) {}
    virtual void OnKivErrorMsg(const char* /*funcName*/, const char* /*errorMsg*/, int /*errorCode*/) {}
    virtual void OnTraceRecvSIP(const char* /*message*/, const char* /*address*/, int /*port*/) {}
    virtual void OnTraceSendSIP(const char* /*message*/, const char* /*address*/, int /*port*/) {}
    // The owned bridge, or null before CreateBridge.
    CKivPhoneMainWebRTC* GetBridge() const { return bridge_; }

protected:
    // Builds the session's chain on the session's worker thread: the bridge
    // and its user agent linked both ways, this sink as the receiver of the
    // bridge's events. Does nothing when the bridge exists.
    void CreateBridge();

private:
    CKivPhoneMainWebRTC* bridge_ = nullptr;
};

} // namespace KivWebRTC
