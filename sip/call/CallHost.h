// What a call object needs of the user agent that owns it: sending a SIP
// datagram, the line's media (local address and ports, remote addresses,
// stopping and holding), the account's texts, deferred deletion of a call
// that was never bound to a line, and the events the call raises.
//
// The user agent implements it over its SIP socket, its RTP line library and
// its event queue; tests implement it with a recorder.
#pragma once

#include <cstdint>

#include "syslib/KivString.h"
#include "syslib/KivStringList.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;
using KivSystemLib::CKivStringList;

class CCallObject;

class CCallHost {
public:
    // Sends a datagram (through the outbound proxy when one is configured).
    virtual void SendSIP(const char* text, const char* host, int port) = 0;
    // The User-Agent header text (empty: none) and the SDP session name.
    virtual CKivString GetUserAgentText() const = 0;
    virtual CKivString GetSdpSubject() const = 0;
    // The line's local media address and ports (-1 when unknown); false when
    // the line has no media.
    virtual bool GetLineMedia(int line, CKivString& address, int& audioPort, int& videoPort) = 0;
    virtual void SetLineRemoteAudio(int line, const char* address, int port, bool send, bool receive) = 0;
    virtual void SetLineRemoteVideo(int line, const char* address, int port, bool receive) = 0;
    // Stops the line's audio and video (the call ends or is replaced).
    virtual void StopLineMedia(int line) = 0;
    // Releases the line's media after a failed call.
    virtual void ReleaseLineMedia(int line) = 0;
    virtual void SetLineHold(int line, bool hold) = 0;
    // The telephone-event payload type of the SDP the call last sent (-1:
    // none), under which the peer sends its digits.
    virtual void SetLineTelephoneEvent(int line, int payloadType) = 0;
    // Whether an incoming call whose offer has these (supported) audio
    // codecs can be taken: the owner may carry fewer codecs than the SIP
    // side supports. An INVITE without SDP asks with an empty list. Any,
    // unless the host says otherwise.
    virtual bool TakesIncomingAudio(const CKivStringList& rtpmaps) const {
        (void)rtpmaps;
        return true;
    }
    // Once a second: whether audio from the peer is due on the line now
    // (the line reports audio that stops coming).
    virtual void WatchLineAudio(int line, bool due) = 0;
    // A call of no line that has ended: the owner deletes it at its next tick
    // (never on the call's own stack).
    virtual void DeleteCallLater(CCallObject* call) = 0;

    // ---- events (queued unless said otherwise) ----------------------------
    virtual void PostDialCallStarted(int line, const char* displayName, const char* userName,
                                     const char* dialled) = 0;
    virtual void PostDialingCall(int line, int status, const char* reason) = 0;
    virtual void PostDialCallFailed(int line, int status, const char* reason, const char* contact) = 0;
    virtual void PostDialCallTimedOut(int line) = 0;
    virtual void PostRingTone(bool started) = 0;
    virtual void PostBusyTone(bool started) = 0;
    virtual void PostCallConnected(int line, bool dialledHere, const char* audioDirection,
                                   const char* videoDirection, const CKivStringList& audioPayloads,
                                   const CKivStringList& audioRtpMaps, const CKivStringList& videoPayloads,
                                   const CKivStringList& videoRtpMaps, const char* remoteAddress,
                                   int remoteAudioPort) = 0;
    virtual void PostHungupCall(int line) = 0;
    // Raised at once.
    virtual void RaiseIncomingCallStarted(const char* callId, const char* callerUserName,
                                          const char* calleeUserName, const char* audioDirection,
                                          const char* videoDirection, const char* callerDisplayName,
                                          const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                          const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                                          const char* callerAddress, const char* calleeAddress) = 0;
    virtual void RaiseIncomingRefreshCallStarted(int line, const char* audioDirection, const char* videoDirection,
                                                 const CKivStringList& audioPayloads,
                                                 const CKivStringList& audioRtpMaps,
                                                 const CKivStringList& videoPayloads,
                                                 const CKivStringList& videoRtpMaps) = 0;
    virtual void PostAddCallHistory(bool outgoing, const char* text1, const char* text2, const char* text3,
                                    uint64_t startTime, uint64_t endTime, uint64_t duration, int status) = 0;
    virtual void PostTryingToHold(int line) = 0;
    virtual void PostSuccessToHold(int line) = 0;
    virtual void PostFailToHold(int line) = 0;
    virtual void PostTryingToUnHold(int line) = 0;
    virtual void PostSuccessToUnHold(int line) = 0;
    virtual void PostFailToUnHold(int line) = 0;
    virtual void PostHoldCall(int line) = 0;
    virtual void PostUnHoldCall(int line) = 0;
    virtual void PostTransferCallAccepted(int line) = 0;
    virtual void PostTransferCallFailed(int line, int status, const char* reason) = 0;
    // A key the peer sent in an INFO request.
    virtual void PostDigitDTMF(int line, const char* digit) {
        (void)line;
        (void)digit;
    }

protected:
    ~CCallHost() = default;
};

} // namespace KivPhoneSDK
