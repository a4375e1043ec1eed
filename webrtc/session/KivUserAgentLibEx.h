// The session's SIP user agent as the session bridge holds it: a user agent
// whose event operations all go to its owner, the bridge, with the same
// arguments. The two SIP trace events are not passed on: a SIP message trace
// never leaves the gateway towards the browser.
#pragma once

#include "sip/facade/KivUserAgentLib.h"
#include "webrtc/session/KivSIPUserAgentLib.h"

namespace KivWebRTC {

// Overrides the event methods of the user agent base class, so events raised there by virtual call
// land here and go on to the bridge. It holds one pointer and no call state, so changing the owner
// affects just the events raised afterwards.
class CKivUserAgentLibEx : public KivPhoneSDK::CKivUserAgentLib {
public:
    // Leaves the object without an owner, so call SetOwner before starting anything whose first
    // events matter.
    CKivUserAgentLibEx() = default;
    // Neither deletes nor notifies the owner, which has to drop its own references to this object.
    ~CKivUserAgentLibEx() override = default;

    // The receiver of the events (not owned); null: events go nowhere.
    void SetOwner(CKivSIPUserAgentLib* owner) { owner_ = owner; }
    // Returns null until SetOwner has been given an owner, and again after SetOwner(nullptr).
    CKivSIPUserAgentLib* GetOwner() const { return owner_; }

    // The override mark makes a changed base signature a compile error here, instead of an event
    // that silently stops reaching the owner. An event added to the base needs its own handler
    // here before the owner can receive it.
    void OnInitialized() override;
    void OnUnInitialized() override;
    void OnConnectingToRegister() override;
    void OnTryingToRegister() override;
    // Text arguments such as reason are plain pointers that this class neither owns nor frees. An
    // owner that needs the text after the event should take its own copy.
    void OnFailToRegister(int statusCode, const char* reason) override;
    void OnSuccessToRegister() override;
    void OnConnectingToReRegister() override;
    void OnTryingToReRegister() override;
    void OnFailToReRegister(int statusCode, const char* reason) override;
    void OnSuccessToReRegister() override;
    void OnTryingToUnRegister() override;
    void OnFailToUnRegister() override;
    void OnSuccessToUnRegister() override;
    // From here on most call events start with a line number, which is passed on without a range
    // check.
    void OnDialCallStarted(int line, const char* callerDisplayName, const char* callerUserName,
                           const char* dialledNumber) override;
    void OnDialingCall(int line, int statusCode, const char* reason) override;
    void OnDialCallFailed(int line, int statusCode, const char* reason, const char* redirectContact) override;
    // The tone events take no arguments, so an owner with several lines must know from other
    // events which one is dialling.
    void OnDialCallRingToneStarted() override;
    void OnDialCallRingToneEnded() override;
    void OnDialCallBusyToneStarted() override;
    void OnDialCallBusyToneEnded() override;
    void OnTryingToRefreshCall(int line) override;
    // The lists arrive as const references and belong to the caller; this class keeps no reference
    // to them after the handler returns.
    void OnSuccessToRefreshCall(int line, const char* audioDirection, const char* videoDirection,
                                const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps) override;
    void OnFailToRefreshCall(int line, int statusCode, const char* reason) override;
    // The last two parameters are a pair: the port is of use to the owner together with the
    // address before it.
    void OnDialCallConnected(int line, const char* audioDirection, const char* videoDirection,
                             const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                             const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                             const char* remoteMediaAddress, int remoteAudioPort) override;
    void OnAcceptCallConnected(int line, const char* audioDirection, const char* videoDirection,
                               const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                               const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                               const char* remoteMediaAddress, int remoteAudioPort) override;
    void OnHungupCall(int line) override;
    // An incoming call has a callId and no line number at this stage, so the owner can't look it
    // up by line yet.
    void OnIncomingCallStarted(const char* callId, const char* callerUserName, const char* calleeUserName,
                               const char* audioDirection, const char* videoDirection, const char* callerDisplayName,
                               const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                               const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                               const char* callerAddress, const char* calleeAddress) override;
    void OnIncomingCallEnded(const char* callId) override;
    void OnIncomingCallRingToneStarted(const char* callId) override;
    void OnIncomingCallRingToneEnded(const char* callId) override;
    void OnTransferCallFailed(int line, int statusCode, const char* reason) override;
    void OnTransferCallAccepted(int line) override;
    void OnDigitDTMF(int line, const char* digit) override;
    // The messagesWaiting flag is passed on beside the counts and not compared with them, so the
    // owner may see the flag set with all counts zero.
    void OnVoiceMailMsg(bool messagesWaiting, int newCount, int oldCount, int newUrgentCount, int oldUrgentCount,
                        const char* messageAccount) override;
    void OnAudioSessionLost(int line) override;
    // Trying, success and failure are three independent events for one line. This class doesn't
    // check that a trying event came first.
    void OnSuccessToHold(int line) override;
    void OnTryingToHold(int line) override;
    void OnFailToHold(int line) override;
    void OnSuccessToUnHold(int line) override;
    void OnTryingToUnHold(int line) override;
    void OnFailToUnHold(int line) override;
    void OnChatContactStatus(const char* contact, int status) override;
    void OnChatSendMsgTextSuccess(const char* contact, const char* message, int chatNumber) override;
    void OnChatSendMsgTextFail(const char* contact, int statusCode, const char* reason, const char* message,
                               int chatNumber) override;
    void OnChatSendMsgTypingSuccess(const char* contact, int chatNumber) override;
    void OnChatSendMsgTypingFail(const char* contact, int statusCode, const char* reason, int chatNumber) override;
    // The flag goes to the owner unchanged and has no effect on whether the message is passed on.
    void OnChatRecvMsgText(const char* contact, const char* message, bool flag) override;
    void OnChatRecvMsgTypingStart(const char* contact) override;
    void OnChatRecvMsgTypingStop(const char* contact) override;
    void OnHoldCall(int line) override;
    void OnUnHoldCall(int line) override;
    // All nine values describe one finished record passed in a single event; nothing is gathered
    // here from earlier call events.
    void OnAddCallHistory(bool outgoing, const char* displayName, const char* userName, const char* number,
                          uint64_t startTime, uint64_t endTime, uint64_t duration, uint64_t startDay,
                          int status) override;
    void OnBusyLampSubscribeSuccess(const char* contact) override;
    void OnBusyLampSubscribeFailed(const char* contact, int statusCode, const char* reason) override;
    void OnBusyLampContactStatus(const char* contact, int status) override;
    // The packet is const, so an owner that must change it, for example to encrypt in place, needs
    // a copy of its own.
    void OnAudioDataRTP(int line, const uint8_t* packet, int length) override;
    void OnVideoDataRTP(int line, const uint8_t* packet, int length) override;
    void OnVideoDataRTCP(int line, const uint8_t* packet, int length) override;
    void OnIncomingRefreshCallStarted(int line, const char* audioDirection, const char* videoDirection,
                                      const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                      const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps) override;
    void OnKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) override;

private:
    // Tested for null before each call, but a pointer to a destroyed owner would pass that test.
    // An owner that goes away first must therefore be cleared with SetOwner(nullptr).
    CKivSIPUserAgentLib* owner_ = nullptr;
};

} // namespace KivWebRTC
