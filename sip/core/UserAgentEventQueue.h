// The user agent's event queue: a runnable bound to the user agent's thread.
// The part of the user agent that notices something posts the event here;
// the queue delivers it to the event sink after the code that posted it has
// returned to the thread's loop, in posting order. A few events are raised at
// once instead, on the caller's stack (the Raise operations).
//
// Every event that names a line is raised only for lines 0..kMaxEventLine:
// a post or raise for any other line (a negative one included) does nothing
// and a post answers false.
//
// A record belongs to the queue once posted and is freed after delivery;
// when a post fails (the queue is detached, or the line is refused) the
// record is freed at once and nothing is delivered later. Detaching the
// queue frees every record still queued without delivering it.
#pragma once

#include <cstdint>

#include "sip/core/UserAgentEventMsg.h"
#include "sip/core/UserAgentEvents.h"
#include "syslib/KivRunnableUI.h"

namespace KivPhoneSDK {

// Highest line number that an event may name.
constexpr int kMaxEventLine = 0x3FFFFFFB;
inline bool IsEventLine(int line) { return line >= 0 && line <= kMaxEventLine; }

// Codes of the queued events.
enum UserAgentEventCode : int {
    kEvtConnectingToRegister = 103,
    kEvtTryingToRegister = 104,
    kEvtFailToRegister = 105,
    kEvtSuccessToRegister = 106,
    kEvtConnectingToReRegister = 107,
    kEvtTryingToReRegister = 108,
    kEvtFailToReRegister = 109,
    kEvtSuccessToReRegister = 110,
    kEvtTryingToUnRegister = 111,
    kEvtFailToUnRegister = 112,
    kEvtSuccessToUnRegister = 113,
    kEvtDialCallStarted = 114,
    kEvtDialingCall = 115,
    kEvtDialCallFailed = 116,
    kEvtDialCallTimedOut = 117,
    kEvtDialCallRingTone = 118,
    kEvtDialCallBusyTone = 119,
    kEvtCallConnected = 120,
    kEvtHungupCall = 121,
    kEvtIncomingCallEnded = 123,
    kEvtTransferCallFailed = 125,
    kEvtTransferCallAccepted = 126,
    kEvtDigitDTMF = 127,
    kEvtVoiceMailMsg = 128,
    kEvtAudioSessionLost = 129,
    kEvtSuccessToHold = 130,
    kEvtTryingToHold = 131,
    kEvtFailToHold = 132,
    kEvtSuccessToUnHold = 133,
    kEvtTryingToUnHold = 134,
    kEvtFailToUnHold = 135,
    kEvtChatContactStatus = 136,
    kEvtChatSendMsgTextSuccess = 137,
    kEvtChatSendMsgTextFail = 138,
    kEvtChatSendMsgTypingSuccess = 139,
    kEvtChatSendMsgTypingFail = 140,
    kEvtChatRecvMsgText = 141,
    kEvtChatRecvMsgTypingStart = 142,
    kEvtChatRecvMsgTypingStop = 143,
    kEvtHoldCall = 144,
    kEvtUnHoldCall = 145,
    kEvtAddCallHistory = 146,
    kEvtBusyLampSubscribeSuccess = 147,
    kEvtBusyLampSubscribeFailed = 148,
    kEvtBusyLampContactStatus = 149,
    kEvtKivErrorMsg = 150,
    kEvtTraceSIP = 151,
};

class CKivUserAgentEventUI : public KivSystemLib::CKivRunnableUILib {
public:
    // sink: where events go (not owned; may be set later).
    explicit CKivUserAgentEventUI(CKivUserAgentEvents* sink = nullptr) : sink_(sink) {}

    void SetEventSink(CKivUserAgentEvents* sink) { sink_ = sink; }
    CKivUserAgentEvents* GetEventSink() const { return sink_; }

    // Binds the queue to the calling worker thread. When it is already bound
    // to that thread nothing changes (records still queued stay queued);
    // bound elsewhere, it moves here. False on a thread that is not a worker
    // thread.
    bool AttachQueue();
    // Detaches; every record still queued is freed undelivered.
    void DetachQueue() { Close(); }
    bool IsAttached() const { return !IsClosed(); }

    // Queued events, one operation each; true when the event was queued.
    bool PostConnectingToRegister() { return PostPlain(kEvtConnectingToRegister, 0); }
    bool PostTryingToRegister() { return PostPlain(kEvtTryingToRegister, 0); }
    bool PostFailToRegister(int statusCode, const char* reason);
    bool PostSuccessToRegister() { return PostPlain(kEvtSuccessToRegister, 0); }
    bool PostConnectingToReRegister() { return PostPlain(kEvtConnectingToReRegister, 0); }
    bool PostTryingToReRegister() { return PostPlain(kEvtTryingToReRegister, 0); }
    bool PostFailToReRegister(int statusCode, const char* reason);
    bool PostSuccessToReRegister() { return PostPlain(kEvtSuccessToReRegister, 0); }
    bool PostTryingToUnRegister() { return PostPlain(kEvtTryingToUnRegister, 0); }
    bool PostFailToUnRegister() { return PostPlain(kEvtFailToUnRegister, 0); }
    bool PostSuccessToUnRegister() { return PostPlain(kEvtSuccessToUnRegister, 0); }
    bool PostDialCallStarted(int line, const char* callerDisplayName, const char* callerUserName,
                             const char* dialledNumber);
    bool PostDialingCall(int line, int statusCode, const char* reason);
    bool PostDialCallFailed(int line, int statusCode, const char* reason, const char* redirectContact);
    // Delivered as a failure with 408 "Request Timeout" and no contact.
    bool PostDialCallTimedOut(int line) { return PostLine(kEvtDialCallTimedOut, line); }
    bool PostDialCallRingTone(bool started) { return PostPlain(kEvtDialCallRingTone, started ? 1 : 0); }
    bool PostDialCallBusyTone(bool started) { return PostPlain(kEvtDialCallBusyTone, started ? 1 : 0); }
    // dialledHere chooses the dialled-call (true) or accepted-call event.
    bool PostCallConnected(int line, bool dialledHere, const char* audioDirection, const char* videoDirection,
                           const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                           const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                           const char* remoteMediaAddress, int remoteAudioPort);
    bool PostHungupCall(int line) { return PostLine(kEvtHungupCall, line); }
    // Delivered as the incoming-call-ended event, then its ring-tone-ended event.
    bool PostIncomingCallEnded(const char* callId);
    bool PostTransferCallFailed(int line, int statusCode, const char* reason);
    bool PostTransferCallAccepted(int line) { return PostLine(kEvtTransferCallAccepted, line); }
    bool PostDigitDTMF(int line, const char* digit);
    bool PostVoiceMailMsg(bool messagesWaiting, int newCount, int oldCount, int newUrgentCount, int oldUrgentCount,
                          const char* messageAccount);
    bool PostAudioSessionLost(int line) { return PostLine(kEvtAudioSessionLost, line); }
    bool PostSuccessToHold(int line) { return PostLine(kEvtSuccessToHold, line); }
    bool PostTryingToHold(int line) { return PostLine(kEvtTryingToHold, line); }
    bool PostFailToHold(int line) { return PostLine(kEvtFailToHold, line); }
    bool PostSuccessToUnHold(int line) { return PostLine(kEvtSuccessToUnHold, line); }
    bool PostTryingToUnHold(int line) { return PostLine(kEvtTryingToUnHold, line); }
    bool PostFailToUnHold(int line) { return PostLine(kEvtFailToUnHold, line); }
    bool PostChatContactStatus(const char* contact, int status);
    bool PostChatSendMsgTextSuccess(const char* contact, const char* message, int chatNumber);
    bool PostChatSendMsgTextFail(const char* contact, int statusCode, const char* reason, const char* message,
                                 int chatNumber);
    bool PostChatSendMsgTypingSuccess(const char* contact, int chatNumber);
    bool PostChatSendMsgTypingFail(const char* contact, int statusCode, const char* reason, int chatNumber);
    bool PostChatRecvMsgText(const char* contact, const char* message, bool flag);
    bool PostChatRecvMsgTypingStart(const char* contact);
    bool PostChatRecvMsgTypingStop(const char* contact);
    bool PostHoldCall(int line) { return PostLine(kEvtHoldCall, line); }
    bool PostUnHoldCall(int line) { return PostLine(kEvtUnHoldCall, line); }
    // Times in seconds since 1970-01-01 UTC; the start day is added on delivery.
    bool PostAddCallHistory(bool outgoing, const char* displayName, const char* userName, const char* number,
                            uint64_t startTime, uint64_t endTime, uint64_t duration, int status);
    bool PostBusyLampSubscribeSuccess(const char* contact);
    bool PostBusyLampSubscribeFailed(const char* contact, int statusCode, const char* reason);
    bool PostBusyLampContactStatus(const char* contact, int status);
    bool PostKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode);
    // sent chooses the sent-trace (true) or received-trace event.
    bool PostTraceSIP(bool sent, const char* message, const char* address, int port);

    // Events raised at once, on the caller's stack.
    void RaiseInitialized();
    void RaiseUnInitialized();
    // Raises the incoming-call event, then its ring-tone-started event. The
    // caller's display name and user name lose their double quotes.
    void RaiseIncomingCallStarted(const char* callId, const char* callerUserName, const char* calleeUserName,
                                  const char* audioDirection, const char* videoDirection,
                                  const char* callerDisplayName, const CKivStringList& audioPayloads,
                                  const CKivStringList& audioRtpMaps, const CKivStringList& videoPayloads,
                                  const CKivStringList& videoRtpMaps, const char* callerAddress,
                                  const char* calleeAddress);
    void RaiseIncomingRefreshCallStarted(int line, const char* audioDirection, const char* videoDirection,
                                         const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                         const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps);
    // Packets with no bytes (null or length <= 0) are not raised.
    void RaiseAudioDataRTP(int line, const uint8_t* packet, int length);
    void RaiseVideoDataRTP(int line, const uint8_t* packet, int length);
    void RaiseVideoDataRTCP(int line, const uint8_t* packet, int length);

    // The dispatcher (on the attached thread).
    void OnRunnable(int id, uint64_t value, uint64_t data, KivSystemLib::CKivRunnableNodeUI* payload) override;

protected:
    // Asked before an un-register outcome (112, 113) is delivered: false
    // swallows it. The owner answers false while it is un-initialising, and
    // stops the user agent there.
    virtual bool OnUnRegisterOutcome() { return true; }

private:
    bool PostPlain(int code, uint64_t value);
    bool PostLine(int code, int line);
    // Posts a record; frees it when the post fails.
    bool PostRecord(int code, CKivUserAgentEventUIMsg* msg);
    void Dispatch(int id, uint64_t value, const CKivUserAgentEventUIMsg* msg);

    CKivUserAgentEvents* sink_;
    const void* attachedBody_ = nullptr;  // thread body the queue was last bound to
};

} // namespace KivPhoneSDK
