// The browser session of one WebSocket connection, on its session worker.
// It reads each JSON request, runs the function's handler
// against the session bridge and its SIP user agent, and, as the bridge's
// session sink, writes every event as one JSON text handed to its output.
#pragma once

#include "frontend/session/KivCallLog.h"
#include <cstdint>

#include "frontend/session/KivSessionOutput.h"
#include "frontend/session/KivSocketJSON.h"
#include "syslib/KivString.h"
#include "webrtc/session/KivPhoneWebRTCLib.h"

namespace KivWebSocketServer {

class CKivWebSocketPhone : public CSocketJSON, public KivWebRTC::CKivPhoneWebRTCLib {
public:
    // Builds the bridge with its user agent (not initialised yet). The output
    // may be null: the session then only writes its events to SendText, and
    // a second Initialize does not wait for the old account.
    CKivWebSocketPhone(CKivSessionOutput* output, const KivSystemLib::CKivString& browserAddress,
                       int browserPort);
    ~CKivWebSocketPhone() override;

    // Hands the text to the output; true when it was accepted.
    bool SendText(const KivSystemLib::CKivString& text) override;
    void OnFunctionCall(const KivSystemLib::CKivString& funcName, const KivSystemLib::CKivString& sessionId,
                        CParamListJSON& params) override;
    // A message that is not one JSON object: OnKivErrorMsg naming no function.
    void OnUnreadableRequest() override;
    // Runs the handler of the named function. An unknown or missing name, and
    // a parameter that the handler could not use (missing, of the wrong type,
    // out of range, empty), are answered by OnKivErrorMsg with the request
    // error's code; the text names the parameter.
    void DispatchFunction(const KivSystemLib::CKivString& funcName, CParamListJSON& params);
    // The browser has gone: every call is ended on the wire (BYE or CANCEL,
    // once), its media closed and the account un-registered.
    void EndSession();
    // True once EndSession's work is done: nothing more waits for an answer
    // (the registrar's to the un-REGISTER, its challenge answered).
    bool IsEnded();

    // The parameters of an Initialize.
    struct SInitializeArgs {
        KivSystemLib::CKivString texts[6];  // display name, user, login, password, domain, server
        int32_t serverPort = 0;
    };
    // A second Initialize while the old account un-registers: it runs once
    // the old user agent has stopped or the output's stop time-out has
    // passed. Until then the session is restarting, and whoever runs it
    // holds the requests that follow.
    void DeferInitialize(const SInitializeArgs& args);
    bool IsRestarting() const { return restartPending_; }
    // Runs the deferred Initialize when its time has come; true when none is
    // left waiting.
    bool ContinueRestart();

    void OnInitialized() override;
    void OnUnInitialized() override;
    void OnConnectingToRegister() override;
    void OnTryingToRegister() override;
    void OnFailToRegister(int statusCode, const char* reason) override;
    void OnSuccessToRegister() override;
    void OnConnectingToReRegister() override;
    void OnTryingToReRegister() override;
    void OnFailToReRegister(int statusCode, const char* reason) override;
    void OnSuccessToReRegister() override;
    void OnTryingToUnRegister() override;
    void OnFailToUnRegister() override;
    void OnSuccessToUnRegister() override;
    void OnDialCallStarted(int line, const char* callerDisplayName, const char* callerUserName,
                           const char* dialledNumber) override;
    void OnDialingCall(int line, int statusCode, const char* reason) override;
    void OnDialCallFailed(int line, int statusCode, const char* reason, const char* redirectContact) override;
    void OnDialCallRingToneStarted() override;
    void OnDialCallRingToneEnded() override;
    void OnDialCallBusyToneStarted() override;
    void OnDialCallBusyToneEnded() override;
    void OnDialCallConnected(int line, const char* answerSDP, const char* remoteMediaAddress,
                             int remoteAudioPort) override;
    void OnAcceptCallConnected(int line, const char* remoteMediaAddress, int remoteAudioPort) override;
    void OnHungupCall(int line) override;
    void OnIncomingCallStarted(const char* offerSDP, const char* callId, const char* callerUserName,
                               const char* calleeUserName, const char* audioDirection, const char* callerAddress,
                               const char* calleeAddress) override;
    void OnIncomingCallEnded(const char* callId) override;
    void OnIncomingCallRingToneStarted(const char* callId) override;
    void OnIncomingCallRingToneEnded(const char* callId) override;
    void OnTransferCallFailed(int line, int statusCode, const char* reason) override;
    void OnTransferCallAccepted(int line) override;
    void OnDigitDTMF(int line, const char* digit) override;
    void OnVoiceMailMsg(bool messagesWaiting, int newCount, int oldCount, int newUrgentCount, int oldUrgentCount,
                        const char* messageAccount) override;
    void OnAudioSessionLost(int line) override;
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
    void OnChatRecvMsgText(const char* contact, const char* message, bool flag) override;
    void OnChatRecvMsgTypingStart(const char* contact) override;
    void OnChatRecvMsgTypingStop(const char* contact) override;
    void OnHoldCall(int line) override;
    void OnUnHoldCall(int line) override;
    void OnAddCallHistory(bool outgoing, const char* displayName, const char* userName, const char* number,
                          uint64_t startTime, uint64_t endTime, uint64_t duration, uint64_t startDay,
                          int status) override;
    void OnBusyLampSubscribeSuccess(const char* contact) override;
    void OnBusyLampSubscribeFailed(const char* contact, int statusCode, const char* reason) override;
    void OnBusyLampContactStatus(const char* contact, int status) override;
    void OnIncomingRefreshCallStarted(int line, const char* audioDirection, const char* videoDirection,
                                      const char* offerSDP) override;
    void OnIncomingRefreshCallEnded(int line, const char* answerSDP) override;
    void OnKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) override;
    void OnTraceRecvSIP(const char* message, const char* address, int port) override;
    void OnTraceSendSIP(const char* message, const char* address, int port) override;

    const KivSystemLib::CKivString& GetBrowserAddress() const { return browserAddress_; }
    int GetBrowserPort() const { return browserPort_; }

private:
    CKivSessionOutput* output_;
    CKivCallLog callLog_;
    KivSystemLib::CKivString browserAddress_;
    int browserPort_;
    SInitializeArgs restartArgs_;
    bool restartPending_ = false;
    int64_t restartDeadlineMs_ = 0;
};

} // namespace KivWebSocketServer
