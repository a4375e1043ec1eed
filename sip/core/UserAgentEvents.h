// The user agent's event interface: every outcome of the user agent is
// reported through these 62 operations, all empty by default. A user derives
// and overrides the ones it needs. The order of the operations is part of
// the interface: derived classes and the layers that relay events rely on it.
//
// Texts are zero-terminated 8-bit strings (never null when raised by the user
// agent). The four codec lists are, in order: audio payload numbers, audio
// rtpmap texts, video payload numbers, video rtpmap texts.
#pragma once

#include <cstdint>

#include "syslib/KivStringList.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivStringList;

// The bodies are empty instead of pure virtual, so a derived class compiles with just the
// overrides it wants. The price is that an override whose parameters differ slightly becomes a
// new, uncalled function; mark each one with override so the compiler reports it.
class CKivUserAgentEvents {
public:
    // Must be declared by hand, because declaring a copy constructor, even a deleted one, stops
    // the compiler from supplying a default constructor.
    CKivUserAgentEvents() = default;
    // With copying deleted, no move operations are generated either, so a receiver has to be
    // handed around by pointer or reference.
    CKivUserAgentEvents(const CKivUserAgentEvents&) = delete;
    CKivUserAgentEvents& operator=(const CKivUserAgentEvents&) = delete;

    // 1-2
    virtual void OnInitialized() {}
    virtual void OnUnInitialized() {}
    // 3-6: registration
    virtual void OnConnectingToRegister() {}
    virtual void OnTryingToRegister() {}
    // The casts to void, joined by the comma operator, mark the parameters as used. That keeps
    // their names readable in the signature without unused-parameter warnings; the other bodies
    // follow the same pattern.
    virtual void OnFailToRegister(int statusCode, const char* reason) { (void)statusCode, (void)reason; }
    virtual void OnSuccessToRegister() {}
    // 7-10: re-registration
    virtual void OnConnectingToReRegister() {}
    virtual void OnTryingToReRegister() {}
    // Kept apart from OnFailToRegister so that a failed refresh can be told from a failed first
    // registration. The core passes status and reason on unchanged from its own failure callback.
    virtual void OnFailToReRegister(int statusCode, const char* reason) { (void)statusCode, (void)reason; }
    virtual void OnSuccessToReRegister() {}
    // 11-13: un-registration
    virtual void OnTryingToUnRegister() {}
    // Carries no status or reason, because the core's un-registration failure callback receives
    // none either.
    virtual void OnFailToUnRegister() {}
    virtual void OnSuccessToUnRegister() {}
    // 14-20: outbound calls
    virtual void OnDialCallStarted(int line, const char* callerDisplayName, const char* callerUserName,
                                   const char* dialledNumber) {
        (void)line, (void)callerDisplayName, (void)callerUserName, (void)dialledNumber;
    }
    virtual void OnDialingCall(int line, int statusCode, const char* reason) {
        (void)line, (void)statusCode, (void)reason;
    }
    // Adds redirectContact to the values of OnDialingCall. As texts are never null, test it for
    // being empty, not for null.
    virtual void OnDialCallFailed(int line, int statusCode, const char* reason, const char* redirectContact) {
        (void)line, (void)statusCode, (void)reason, (void)redirectContact;
    }
    // None of the four tone operations carries a line, so a receiver playing tones has to keep one
    // playing state and cannot tell from the event which call it belongs to.
    virtual void OnDialCallRingToneStarted() {}
    virtual void OnDialCallRingToneEnded() {}
    virtual void OnDialCallBusyToneStarted() {}
    virtual void OnDialCallBusyToneEnded() {}
    // 21-23: session refresh (nothing in this system raises them)
    virtual void OnTryingToRefreshCall(int line) { (void)line; }
    // The four lists share one type, so swapping two of them still compiles; check their order
    // against the note at the top of the file. They arrive by reference, so a handler that needs
    // them after it returns must take copies.
    virtual void OnSuccessToRefreshCall(int line, const char* audioDirection, const char* videoDirection,
                                        const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                        const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps) {
        (void)line, (void)audioDirection, (void)videoDirection, (void)audioPayloads, (void)audioRtpMaps,
            (void)videoPayloads, (void)videoRtpMaps;
    }
    virtual void OnFailToRefreshCall(int line, int statusCode, const char* reason) {
        (void)line, (void)statusCode, (void)reason;
    }
    // 24-26: connected and ended calls
    virtual void OnDialCallConnected(int line, const char* audioDirection, const char* videoDirection,
                                     const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                     const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                                     const char* remoteMediaAddress, int remoteAudioPort) {
        (void)line, (void)audioDirection, (void)videoDirection, (void)audioPayloads, (void)audioRtpMaps,
            (void)videoPayloads, (void)videoRtpMaps, (void)remoteMediaAddress, (void)remoteAudioPort;
    }
    // Has the same parameters as OnDialCallConnected, so both can feed one media start routine.
    // Only the audio port is passed; there is no parameter for a video port.
    virtual void OnAcceptCallConnected(int line, const char* audioDirection, const char* videoDirection,
                                       const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                       const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                                       const char* remoteMediaAddress, int remoteAudioPort) {
        (void)line, (void)audioDirection, (void)videoDirection, (void)audioPayloads, (void)audioRtpMaps,
            (void)videoPayloads, (void)videoRtpMaps, (void)remoteMediaAddress, (void)remoteAudioPort;
    }
    // Passes the line and nothing else: a receiver that wants to show why a call ended gets no
    // status or reason here.
    virtual void OnHungupCall(int line) { (void)line; }
    // 27-30: incoming calls
    virtual void OnIncomingCallStarted(const char* callId, const char* callerUserName, const char* calleeUserName,
                                       const char* audioDirection, const char* videoDirection,
                                       const char* callerDisplayName, const CKivStringList& audioPayloads,
                                       const CKivStringList& audioRtpMaps, const CKivStringList& videoPayloads,
                                       const CKivStringList& videoRtpMaps, const char* callerAddress,
                                       const char* calleeAddress) {
        (void)callId, (void)callerUserName, (void)calleeUserName, (void)audioDirection, (void)videoDirection,
            (void)callerDisplayName, (void)audioPayloads, (void)audioRtpMaps, (void)videoPayloads,
            (void)videoRtpMaps, (void)callerAddress, (void)calleeAddress;
    }
    // Uses the Call-ID because an unanswered call has no line yet; the core creates it with line
    // -1. The core posts this event when the caller cancels, sends BYE before the answer, or the
    // call waits too long.
    virtual void OnIncomingCallEnded(const char* callId) { (void)callId; }
    // Several incoming calls can wait at once, up to kMaxPendingCalls in the core, so match the
    // Call-ID before starting or stopping a ring tone.
    virtual void OnIncomingCallRingToneStarted(const char* callId) { (void)callId; }
    virtual void OnIncomingCallRingToneEnded(const char* callId) { (void)callId; }
    // 31-34
    virtual void OnTransferCallFailed(int line, int statusCode, const char* reason) {
        (void)line, (void)statusCode, (void)reason;
    }
    virtual void OnTransferCallAccepted(int line) { (void)line; }
    // The core posts digits to the event queue instead of raising them directly, unlike the media
    // packet operations below.
    virtual void OnDigitDTMF(int line, const char* digit) { (void)line, (void)digit; }
    // messagesWaiting is read from the notice separately from the counts, so a handler should not
    // derive one from the other: false may come together with a newCount above zero.
    virtual void OnVoiceMailMsg(bool messagesWaiting, int newCount, int oldCount, int newUrgentCount,
                                int oldUrgentCount, const char* messageAccount) {
        (void)messagesWaiting, (void)newCount, (void)oldCount, (void)newUrgentCount, (void)oldUrgentCount,
            (void)messageAccount;
    }
    // 35-36: SIP traces
    virtual void OnTraceRecvSIP(const char* message, const char* address, int port) {
        (void)message, (void)address, (void)port;
    }
    virtual void OnTraceSendSIP(const char* message, const char* address, int port) {
        (void)message, (void)address, (void)port;
    }
    // 37-43
    virtual void OnAudioSessionLost(int line) { (void)line; }
    // The hold operations run success, trying, fail, whereas the registration groups run trying,
    // fail, success. Do not rearrange them to match, since the order is part of the interface.
    virtual void OnSuccessToHold(int line) { (void)line; }
    virtual void OnTryingToHold(int line) { (void)line; }
    virtual void OnFailToHold(int line) { (void)line; }
    virtual void OnSuccessToUnHold(int line) { (void)line; }
    virtual void OnTryingToUnHold(int line) { (void)line; }
    virtual void OnFailToUnHold(int line) { (void)line; }
    // 44-51: chat
    virtual void OnChatContactStatus(const char* contact, int status) { (void)contact, (void)status; }
    virtual void OnChatSendMsgTextSuccess(const char* contact, const char* message, int chatNumber) {
        (void)contact, (void)message, (void)chatNumber;
    }
    virtual void OnChatSendMsgTextFail(const char* contact, int statusCode, const char* reason, const char* message,
                                       int chatNumber) {
        (void)contact, (void)statusCode, (void)reason, (void)message, (void)chatNumber;
    }
    // A typing notice has no message text to hand back, so contact and chatNumber are all a
    // receiver has for matching the outcome to what was sent.
    virtual void OnChatSendMsgTypingSuccess(const char* contact, int chatNumber) {
        (void)contact, (void)chatNumber;
    }
    virtual void OnChatSendMsgTypingFail(const char* contact, int statusCode, const char* reason, int chatNumber) {
        (void)contact, (void)statusCode, (void)reason, (void)chatNumber;
    }
    virtual void OnChatRecvMsgText(const char* contact, const char* message, bool flag) {
        (void)contact, (void)message, (void)flag;
    }
    virtual void OnChatRecvMsgTypingStart(const char* contact) { (void)contact; }
    virtual void OnChatRecvMsgTypingStop(const char* contact) { (void)contact; }
    // 52-54
    virtual void OnHoldCall(int line) { (void)line; }
    virtual void OnUnHoldCall(int line) { (void)line; }
    // The four uint64_t values stand side by side, so exchanging two of them compiles without
    // complaint; check the order at each override and each place that raises the event.
    virtual void OnAddCallHistory(bool outgoing, const char* displayName, const char* userName, const char* number,
                                  uint64_t startTime, uint64_t endTime, uint64_t duration, uint64_t startDay,
                                  int status) {
        (void)outgoing, (void)displayName, (void)userName, (void)number, (void)startTime, (void)endTime,
            (void)duration, (void)startDay, (void)status;
    }
    // 55-57: busy lamp
    virtual void OnBusyLampSubscribeSuccess(const char* contact) { (void)contact; }
    // The core asks for the busy lamp subscriptions again after each successful registration and
    // refresh, so a handler should cope with the same contact being reported repeatedly.
    virtual void OnBusyLampSubscribeFailed(const char* contact, int statusCode, const char* reason) {
        (void)contact, (void)statusCode, (void)reason;
    }
    virtual void OnBusyLampContactStatus(const char* contact, int status) { (void)contact, (void)status; }
    // 58-60: SIP-side media, raised at once for every packet
    virtual void OnAudioDataRTP(int line, const uint8_t* packet, int length) {
        (void)line, (void)packet, (void)length;
    }
    // Because the packet is not queued, the handler runs inside the receive path: it should return
    // quickly and copy any bytes it wants to keep.
    virtual void OnVideoDataRTP(int line, const uint8_t* packet, int length) {
        (void)line, (void)packet, (void)length;
    }
    virtual void OnVideoDataRTCP(int line, const uint8_t* packet, int length) {
        (void)line, (void)packet, (void)length;
    }
    // 61-62
    virtual void OnIncomingRefreshCallStarted(int line, const char* audioDirection, const char* videoDirection,
                                              const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                              const CKivStringList& videoPayloads,
                                              const CKivStringList& videoRtpMaps) {
        (void)line, (void)audioDirection, (void)videoDirection, (void)audioPayloads, (void)audioRtpMaps,
            (void)videoPayloads, (void)videoRtpMaps;
    }
    // Carries neither line nor Call-ID, so the error cannot be tied to one call from its
    // arguments. As this is the last operation, a new one belongs after it, which leaves the
    // earlier positions unchanged.
    virtual void OnKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) {
        (void)funcName, (void)errorMsg, (void)errorCode;
    }

protected:
    // Not deleted through this interface.
    ~CKivUserAgentEvents() = default;
};

} // namespace KivPhoneSDK
