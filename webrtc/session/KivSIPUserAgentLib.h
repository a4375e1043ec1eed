// The interface through which the session bridge receives the events of its
// session's SIP user agent: the user agent's 62 event operations under their
// own names and parameters, here with the two SIP trace operations after the
// re-INVITE event and the error operation last. It owns the user agent.
//
// CKivSIPUserAgentLibEx is an empty base that the bridge also derives from.
#pragma once

#include <cstdint>

#include "syslib/KivStringList.h"

namespace KivWebRTC {

using KivSystemLib::CKivStringList;

class CKivUserAgentLibEx;

class CKivSIPUserAgentLibEx {
public:
    virtual ~CKivSIPUserAgentLibEx() = default;
};

class CKivSIPUserAgentLib {
public:
    CKivSIPUserAgentLib() = default;
    CKivSIPUserAgentLib(const CKivSIPUserAgentLib&) = delete;
    CKivSIPUserAgentLib& operator=(const CKivSIPUserAgentLib&) = delete;
    // Deletes the user agent (virtual: the bridge is deleted through here).
    virtual ~CKivSIPUserAgentLib();

    virtual void OnInitialized() = 0;
    virtual void OnUnInitialized() = 0;
    virtual void OnConnectingToRegister() = 0;
    virtual void OnTryingToRegister() = 0;
    virtual void OnFailToRegister(int statusCode, const char* reason) = 0;
    virtual void OnSuccessToRegister() = 0;
    virtual void OnConnectingToReRegister() = 0;
    virtual void OnTryingToReRegister() = 0;
    virtual void OnFailToReRegister(int statusCode, const char* reason) = 0;
    virtual void OnSuccessToReRegister() = 0;
    virtual void OnTryingToUnRegister() = 0;
    virtual void OnFailToUnRegister() = 0;
    virtual void OnSuccessToUnRegister() = 0;
    virtual void OnDialCallStarted(int line, const char* callerDisplayName, const char* callerUserName,
                                   const char* dialledNumber) = 0;
    virtual void OnDialingCall(int line, int statusCode, const char* reason) = 0;
    virtual void OnDialCallFailed(int line, int statusCode, const char* reason, const char* redirectContact) = 0;
    virtual void OnDialCallRingToneStarted() = 0;
    virtual void OnDialCallRingToneEnded() = 0;
    virtual void OnDialCallBusyToneStarted() = 0;
    virtual void OnDialCallBusyToneEnded() = 0;
    virtual void OnTryingToRefreshCall(int line) = 0;
    virtual void OnSuccessToRefreshCall(int line, const char* audioDirection, const char* videoDirection,
                                        const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                        const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps) = 0;
    virtual void OnFailToRefreshCall(int line, int statusCode, const char* reason) = 0;
    virtual void OnDialCallConnected(int line, const char* audioDirection, const char* videoDirection,
                                     const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                     const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                                     const char* remoteMediaAddress, int remoteAudioPort) = 0;
    virtual void OnAcceptCallConnected(int line, const char* audioDirection, const char* videoDirection,
                                       const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                       const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                                       const char* remoteMediaAddress, int remoteAudioPort) = 0;
    virtual void OnHungupCall(int line) = 0;
    virtual void OnIncomingCallStarted(const char* callId, const char* callerUserName, const char* calleeUserName,
                                       const char* audioDirection, const char* videoDirection,
                                       const char* callerDisplayName, const CKivStringList& audioPayloads,
                                       const CKivStringList& audioRtpMaps, const CKivStringList& videoPayloads,
                                       const CKivStringList& videoRtpMaps, const char* callerAddress,
                                       const char* calleeAddress) = 0;
    virtual void OnIncomingCallEnded(const char* callId) = 0;
    virtual void OnIncomingCallRingToneStarted(const char* callId) = 0;
    virtual void OnIncomingCallRingToneEnded(const char* callId) = 0;
    virtual void OnTransferCallFailed(int line, int statusCode, const char* reason) = 0;
    virtual void OnTransferCallAccepted(int line) = 0;
    virtual void OnDigitDTMF(int line, const char* digit) = 0;
    virtual void OnVoiceMailMsg(bool messagesWaiting, int newCount, int oldCount, int newUrgentCount,
                                int oldUrgentCount, const char* messageAccount) = 0;
    virtual void OnAudioSessionLost(int line) = 0;
    virtual void OnSuccessToHold(int line) = 0;
    virtual void OnTryingToHold(int line) = 0;
    virtual void OnFailToHold(int line) = 0;
    virtual void OnSuccessToUnHold(int line) = 0;
    virtual void OnTryingToUnHold(int line) = 0;
    virtual void OnFailToUnHold(int line) = 0;
    virtual void OnChatContactStatus(const char* contact, int status) = 0;
    virtual void OnChatSendMsgTextSuccess(const char* contact, const char* message, int chatNumber) = 0;
    virtual void OnChatSendMsgTextFail(const char* contact, int statusCode, const char* reason, const char* message,
                                       int chatNumber) = 0;
    virtual void OnChatSendMsgTypingSuccess(const char* contact, int chatNumber) = 0;
    virtual void OnChatSendMsgTypingFail(const char* contact, int statusCode, const char* reason, int chatNumber) = 0;
    virtual void OnChatRecvMsgText(const char* contact, const char* message, bool flag) = 0;
    virtual void OnChatRecvMsgTypingStart(const char* contact) = 0;
    virtual void OnChatRecvMsgTypingStop(const char* contact) = 0;
    virtual void OnHoldCall(int line) = 0;
    virtual void OnUnHoldCall(int line) = 0;
    virtual void OnAddCallHistory(bool outgoing, const char* displayName, const char* userName, const char* number,
                                  uint64_t startTime, uint64_t endTime, uint64_t duration, uint64_t startDay,
                                  int status) = 0;
    virtual void OnBusyLampSubscribeSuccess(const char* contact) = 0;
    virtual void OnBusyLampSubscribeFailed(const char* contact, int statusCode, const char* reason) = 0;
    virtual void OnBusyLampContactStatus(const char* contact, int status) = 0;
    virtual void OnAudioDataRTP(int line, const uint8_t* packet, int length) = 0;
    virtual void OnVideoDataRTP(int line, const uint8_t* packet, int length) = 0;
    virtual void OnVideoDataRTCP(int line, const uint8_t* packet, int length) = 0;
    virtual void OnIncomingRefreshCallStarted(int line, const char* audioDirection, const char* videoDirection,
                                              const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                              const CKivStringList& videoPayloads,
                                              const CKivStringList& videoRtpMaps) = 0;
    virtual void OnTraceRecvSIP(const char* message, const char* address, int port) = 0;
    virtual void OnTraceSendSIP(const char* message, const char* address, int port) = 0;
    virtual void OnKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) = 0;
    // The owned user agent (null when none). SetUserAgent takes ownership
    // without deleting an earlier one; ReleaseUserAgent gives it up.
    CKivUserAgentLibEx* GetUserAgentEx() const { return userAgent_; }
    void SetUserAgent(CKivUserAgentLibEx* userAgent) { userAgent_ = userAgent; }
    CKivUserAgentLibEx* ReleaseUserAgent() {
        CKivUserAgentLibEx* userAgent = userAgent_;
        userAgent_ = nullptr;
        return userAgent;
    }

private:
    CKivUserAgentLibEx* userAgent_ = nullptr;
};

} // namespace KivWebRTC
