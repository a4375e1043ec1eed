// The working core of one user agent: the account and its registration, the
// SIP socket, the one-second tick, the line table, the unanswered incoming
// calls and the routing of every received SIP datagram. Everything runs on
// the user agent's worker thread; no locks.
//
// Calls are made by the call factory given with SetCallFactory and reached
// through CCallSIPHandler (sip/core/UserAgentRouting.h); chat and presence
// and the busy lamp through CSipServiceSink. Events go to the event queue
// given with SetEventQueue (not owned).
#pragma once

#include <deque>
#include <set>
#include <string>
#include <vector>

#include <unordered_map>

#include "sip/call/CallList.h"
#include "sip/core/LineCallTable.h"
#include "sip/core/SocketSIP.h"
#include "sip/core/UserAgentEventQueue.h"
#include "sip/core/UserAgentRouting.h"
#include "sip/core/UserAgentTick.h"
#include "sip/message/SIP.h"
#include "sip/register/RegisterSIP.h"
#include "sip/rtp/KivLibRTP.h"

namespace KivPhoneSDK {

class CKivUserAgentMain;

// The SIP-side media lines of the user agent; their events go to the core's
// event queue (digits and lost audio queued, media packets raised at once).
class CMediaRTP : public CKivLibRTP {
public:
    explicit CMediaRTP(CKivUserAgentMain* core) : core_(core) {}
    void OnDigitDTMF(int line, const char* digit) override;
    void OnAudioSessionLost(int line) override;
    void OnAudioDataRTP(int line, const uint8_t* packet, int length) override;
    void OnVideoDataRTP(int line, const uint8_t* packet, int length) override;
    void OnVideoDataRTCP(int line, const uint8_t* packet, int length) override;

private:
    CKivUserAgentMain* core_;
};

class CKivUserAgentMain : public CRegisterPhoneSIP,
                          public CSocketSIP,
                          public CKivUserAgentTick,
                          private CCallFactory {
public:
    static constexpr int kErrEmptyAccount = 33;
    static constexpr int kErrSocket = 11;
    // Unanswered incoming calls: at most this many at once (more are
    // answered 486), each for at most kPendingLifetimeSeconds (then 480).
    static constexpr int kMaxPendingCalls = 8;
    static constexpr int kPendingLifetimeSeconds = 180;

    CKivUserAgentMain();
    ~CKivUserAgentMain() override;

    void SetEventQueue(CKivUserAgentEventUI* queue) { events_ = queue; }
    CKivUserAgentEventUI* GetEventQueue() const { return events_; }
    // Makes the call objects (not owned); without one no incoming call can be
    // taken (INVITEs are answered 480).
    void SetCallFactory(CCallFactory* factory) { callFactory_ = factory; }
    // Chat and presence, and busy lamp (not owned; may be null).
    void SetChatSink(CSipServiceSink* sink) { chat_ = sink; }
    void SetBusyLampSink(CSipServiceSink* sink) { busyLamp_ = sink; }

    // Starts the user agent; a running one is stopped first. False with the
    // error code (33: empty login or server, or an outbound proxy that does
    // not parse; 11: the socket; or the media library's code) and the core
    // stopped.
    bool Initialize(const CKivString& localIP, int localPort, const CKivString& displayName,
                    const CKivString& userName, const CKivString& loginName, const CKivString& password,
                    const CKivString& domain, const CKivString& serverHost, int serverPort,
                    const CKivString& proxyHost, int proxyPort);
    // Idempotent: calls ended without sending, an un-REGISTER when running,
    // the socket closed, every timer stopped.
    void StopUserAgent();
    bool IsInitialized() const { return initialized_; }
    int GetLastErrorCode() const { return lastErrorCode_; }

    // Through the outbound proxy when there is one. A request that cannot
    // leave (longer than one datagram, or for a name that does not resolve)
    // is refused and its operation gets its error event at once.
    KivSocketLib::SendResult SendSIP(const char* message, const char* address, int port);

    // The longest text a page may set as display name, user agent or custom
    // header (setting "sip.max_text_bytes"); longer ones are refused with
    // kErrTextTooLong.
    static int MaxTextBytes();
    static bool FitsTextBound(const CKivString& text) { return text.GetLength() <= MaxTextBytes(); }

    void OnPacketSIP(const char* text, int length, const char* fromAddress, int fromPort) override;
    void OnSecondTick() override;
    void OnTraceRecvSIP(const char* text, const char* fromAddress, int fromPort) override;
    void OnTraceSendSIP(const char* text, const char* toAddress, int toPort) override;
    void OnDestinationResolved(const char* name, bool ok, uint32_t addr,
                               const std::deque<std::string>& firstLines) override;

    // Call-control state that the core's own answers follow.
    void SetDoNotDisturb(bool on) { doNotDisturb_ = on; }
    // The audio codecs (encoding names such as "PCMU") an incoming call must
    // offer one of to be taken; with them set, an INVITE without SDP is not
    // taken either. Empty: any the SIP side supports, and delayed offers.
    // Set by an owner that carries fewer codecs than the SIP side does.
    void SetIncomingAudioCodecs(std::vector<std::string> names) { incomingAudio_ = std::move(names); }
    // Whether one of the rtpmap texts names one of those codecs.
    bool TakesIncomingAudio(const CKivStringList& rtpmaps) const;
    void SetForwarding(bool on, const CKivString& target) {
        forwarding_ = on;
        forwardTarget_ = target;
    }

    CLineCallTable& GetLineTable() { return lines_; }
    CMediaRTP& GetMedia() { return media_; }
    CCallList& GetPendingCalls() { return pending_; }
    CCallList& GetEndingCalls() { return ending_; }
    // Among the lines' calls, then the pending calls; case-insensitive.
    CCallObject* FindCallByCallId(const char* callId) const;
    // Deferred deletion of a pending call (the next tick deletes it).
    void EndPendingCallLater(CCallObject* call) { ending_.AppendOnce(call); }
    const CKivString& GetLocalAddress() const { return localAddress_; }
    int GetLocalPort() const { return localPort_; }
    const CKivString& GetProxyHost() const { return proxyHost_; }
    int GetProxyPort() const { return proxyPort_; }

protected:
    // Registration outcomes to events.
    void OnRegistered() override;
    void OnReRegistered() override;
    void OnRegisterFailed(int status, const char* reason) override;
    void OnReRegisterFailed(int status, const char* reason) override;
    void SendRaw(const char* text, const char* host, int port) override { SendSIP(text, host, port); }
    void SendMessage(const char* text, const char* host, int port) override { SendSIP(text, host, port); }
    void OnConnecting() override;
    void OnConnectingRefresh() override;
    void OnTrying() override;
    void OnTryingRefresh() override;
    void OnTryingUnregister() override;
    void OnUnregistered() override;
    void OnUnregisterFailed() override;

private:
    CCallObject* CreateCall(int line) override;

    void RouteRequest(const CMessageSIP& msg, const CKivString& source, int sourcePort);
    void RouteResponse(const CMessageSIP& msg);
    void RouteInvite(const CMessageSIP& msg, const CKivString& source, int sourcePort);
    void RouteCancel(const CMessageSIP& msg, const CKivString& source, int sourcePort);
    void RouteBye(const CMessageSIP& msg, const CKivString& source, int sourcePort);
    void RouteNotify(const CMessageSIP& msg, const CKivString& source, int sourcePort);
    // Sends the core's own answer to the request's source; false when none
    // could be built (no usable Via).
    bool Answer(const CMessageSIP& msg, const CKivString& source, int sourcePort, int status, const char* reason,
                const CKivString& contactUser = CKivString());
    // The line call whose dialog the request belongs to (Call-ID and both
    // tags), or null.
    CCallSIPHandler* FindDialog(const CMessageSIP& msg) const;
    CCallSIPHandler* FindPendingFor(const CMessageSIP& msg, bool matchBranch, CCallObject** call) const;
    // Ends a pending call now-ish: the call answers its INVITE, the ended
    // event is queued, and the next tick deletes it.
    void EndPending(CCallObject* call, int status, const char* reason);
    void DeletePending(CCallObject* call);
    void SubscribeAll();
    // Whether a received request is taken from this source: requests outside
    // a dialog only from the addresses this user agent sends its own
    // requests to (its server and proxy as resolved, and every destination
    // of a request it sent); requests of a call's dialog also from that
    // call's peer. Everyone, with "sip.accept_requests_from_any".
    bool TakesRequestFrom(const CMessageSIP& msg, const char* source) const;
    void TrustAddress(uint32_t addr);
    // The error event of a request that could not leave; one per request
    // (its retransmissions are the same text), none for responses.
    void ReportUnsent(const char* message, int code, const char* name);
    void ReportUnsentMethod(const CKivString& method, int code, const char* name);

    CKivUserAgentEventUI* events_ = nullptr;
    CCallFactory* callFactory_ = nullptr;
    CSipServiceSink* chat_ = nullptr;
    CSipServiceSink* busyLamp_ = nullptr;
    CLineCallTable lines_;
    CMediaRTP media_{this};
    CCallList pending_;
    CCallList ending_;
    std::unordered_map<const CCallObject*, int> pendingAge_;  // seconds since the INVITE
    CSIP responder_;
    CKivString localAddress_;
    int localPort_ = 0;
    CKivString serverText_;
    CKivString proxyHost_;
    int proxyPort_ = 0;
    bool doNotDisturb_ = false;
    std::vector<std::string> incomingAudio_;
    bool forwarding_ = false;
    CKivString forwardTarget_;
    int lastErrorCode_ = 0;
    bool initialized_ = false;
    bool acceptFromAny_ = false;
    std::set<uint32_t> trusted_;     // network order
    std::deque<size_t> reported_;    // hashes of the requests already reported unsent
};

} // namespace KivPhoneSDK
