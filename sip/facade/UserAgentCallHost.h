// Binds the call objects to the user-agent core: a call's datagrams leave
// through the core's send operation (outbound proxy first), its media is the
// core's RTP line of the call's line, and its events go to the core's event
// queue. It is also the core's call factory: every call object it makes is a
// CCallSIP bound to this host.
#pragma once

#include "sip/call/CallHost.h"
#include "sip/call/CallObject.h"
#include "sip/core/UserAgentMain.h"

namespace KivPhoneSDK {

class CUserAgentCallHost final : public CCallHost, public CCallFactory {
public:
    explicit CUserAgentCallHost(CKivUserAgentMain& core) : core_(core) {}

    // The session name of the SIP-side SDP of every later offer and answer.
    void SetSdpSubject(const CKivString& subject) { subject_ = subject; }

    CCallObject* CreateCall(int line) override;

    void SendSIP(const char* text, const char* host, int port) override { core_.SendSIP(text, host, port); }
    CKivString GetUserAgentText() const override { return core_.GetUserAgent(); }
    CKivString GetSdpSubject() const override { return subject_; }
    bool GetLineMedia(int line, CKivString& address, int& audioPort, int& videoPort) override;
    void SetLineRemoteAudio(int line, const char* address, int port, bool send, bool receive) override;
    void SetLineRemoteVideo(int line, const char* address, int port, bool receive) override;
    void StopLineMedia(int line) override;
    void ReleaseLineMedia(int line) override;
    void SetLineHold(int line, bool hold) override;
    void SetLineTelephoneEvent(int line, int payloadType) override;
    void WatchLineAudio(int line, bool due) override;
    void DeleteCallLater(CCallObject* call) override { core_.EndPendingCallLater(call); }
    bool TakesIncomingAudio(const CKivStringList& rtpmaps) const override { return core_.TakesIncomingAudio(rtpmaps); }

    void PostDialCallStarted(int line, const char* displayName, const char* userName, const char* dialled) override;
    void PostDialingCall(int line, int status, const char* reason) override;
    void PostDialCallFailed(int line, int status, const char* reason, const char* contact) override;
    void PostDialCallTimedOut(int line) override;
    void PostRingTone(bool started) override;
    void PostBusyTone(bool started) override;
    void PostCallConnected(int line, bool dialledHere, const char* audioDirection, const char* videoDirection,
                           const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                           const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                           const char* remoteAddress, int remoteAudioPort) override;
    void PostHungupCall(int line) override;
    void RaiseIncomingCallStarted(const char* callId, const char* callerUserName, const char* calleeUserName,
                                  const char* audioDirection, const char* videoDirection,
                                  const char* callerDisplayName, const CKivStringList& audioPayloads,
                                  const CKivStringList& audioRtpMaps, const CKivStringList& videoPayloads,
                                  const CKivStringList& videoRtpMaps, const char* callerAddress,
                                  const char* calleeAddress) override;
    void RaiseIncomingRefreshCallStarted(int line, const char* audioDirection, const char* videoDirection,
                                         const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                         const CKivStringList& videoPayloads,
                                         const CKivStringList& videoRtpMaps) override;
    void PostAddCallHistory(bool outgoing, const char* text1, const char* text2, const char* text3,
                            uint64_t startTime, uint64_t endTime, uint64_t duration, int status) override;
    void PostTryingToHold(int line) override;
    void PostSuccessToHold(int line) override;
    void PostFailToHold(int line) override;
    void PostTryingToUnHold(int line) override;
    void PostSuccessToUnHold(int line) override;
    void PostFailToUnHold(int line) override;
    void PostHoldCall(int line) override;
    void PostUnHoldCall(int line) override;
    void PostTransferCallAccepted(int line) override;
    void PostTransferCallFailed(int line, int status, const char* reason) override;
    void PostDigitDTMF(int line, const char* digit) override;

private:
    // The negotiated payload numbers go to the line's media.
    void SetLinePayloads(int line, const CKivStringList& audioPayloads, const CKivStringList& videoPayloads);
    CKivUserAgentEventUI* Queue() const { return core_.GetEventQueue(); }

    CKivUserAgentMain& core_;
    CKivString subject_;
};

} // namespace KivPhoneSDK
