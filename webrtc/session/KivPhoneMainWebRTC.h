// The session bridge: one per browser session, on that session's worker
// thread. It stands between the browser's call requests and the session's
// SIP user agent: it turns browser SDP into the codec lists and directions
// the user agent works with and back, holds the browser-facing call leg of
// lines 0 and 1 and the legs of incoming calls the browser has not accepted
// yet, and relays the SIP side's RTP (where the browser's exchange lets it
// receive) and video RTCP to the browser with the leg's SSRCs written in.
// Every other user-agent event goes on to the sink
// unchanged, except the session-refresh progress events, which are dropped.
//
// Only the session's worker thread calls a bridge; it takes no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "syslib/KivString.h"
#include "syslib/KivStringHash.h"
#include "syslib/KivStringList.h"
#include "webrtc/endpoint/KivCallLegOwner.h"
#include "webrtc/session/KivSIPUserAgentLib.h"

namespace KivWebRTC {

using KivSystemLib::CKivString;

class CKivCallLibWebRTC;
class CKivPhoneWebRTCLib;
class CKivUserAgentLibEx;

class CKivPhoneMainWebRTC : public CKivSIPUserAgentLibEx, public CKivSIPUserAgentLib, public CKivCallLegOwner {
public:
    static constexpr int kLineCount = 2;
    static constexpr int kCallIdBuckets = 16;
    // Largest SIP-side media datagram relayed (the user agent reads no more).
    static constexpr int kRelayBufferBytes = 8192;

    CKivPhoneMainWebRTC();
    // Deletes every leg, then the user agent.
    ~CKivPhoneMainWebRTC() override;

    // The receiver of the bridge's events (not owned; null: none).
    void SetSink(CKivPhoneWebRTCLib* sink) { sink_ = sink; }
    CKivPhoneWebRTCLib* GetSink() const { return sink_; }

    // The browser's address on its WebSocket connection and the host to
    // announce in every browser SDP instead of the chosen candidate address
    // (empty: none). False, with an error event, when the host does not
    // resolve to an IPv4 address.
    bool SetBrowserAddress(const CKivString& browserIP, int browserPort, const CKivString& announcedHost);
    // Closes the media of every line, deletes every leg and stops the user agent.
    void UnInitialize();
    // The browser dials with its offer; its answer follows when the SIP side answers.
    bool DialCall(int line, const CKivString& offerSDP, const CKivString& callerDisplayName,
                  const CKivString& callerUserName, const CKivString& number);
    // The browser accepts an incoming call with its answer to the bridge's offer.
    bool AcceptCall(int line, const CKivString& answerSDP, const CKivString& callId);
    // The browser's new offer after the SIP side re-negotiated a call it dialled.
    bool AcceptRefreshOutboundCall(int line, const CKivString& offerSDP);
    // The browser's answer to the bridge's offer after a SIP-side re-INVITE
    // on a call that came from the SIP side.
    bool AcceptRefreshInboundCall(int line, const CKivString& answerSDP);
    // The browser hangs up the line.
    void DisconnectCall(int line);

    // Used by the sink's destructor.
    void ClearAddresses();
    void DeletePendingLegs();

    // State, for the browser session and the tests.
    bool IsLineDialledHere(int line) const;
    bool IsVideoAllowed() const { return videoAllowed_; }
    CKivCallLibWebRTC* GetLineLeg(int line) const;
    // The pending leg of the Call-ID, or null.
    CKivCallLibWebRTC* FindPendingLeg(const CKivString& callId) const;
    uint32_t GetPendingCount() const { return pending_.GetCount(); }
    const CKivString& GetBrowserAddress() const { return browserAddress_; }
    int GetBrowserPort() const { return browserPort_; }
    const CKivString& GetAnnouncedAddress() const { return announcedAddress_; }

    // The call leg's owner.
    bool IsLineConnected(int line) const override;
    bool IsLineVideoInactive(int line) const override;
    KivPhoneSDK::CKivUserAgentLib& GetUserAgent() override;

    // Events of the user agent that the bridge handles itself.
    void OnTryingToRefreshCall(int line) override;
    void OnSuccessToRefreshCall(int line, const char* audioDirection, const char* videoDirection,
                                const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps) override;
    void OnFailToRefreshCall(int line, int statusCode, const char* reason) override;
    void OnDialCallConnected(int line, const char* audioDirection, const char* videoDirection,
                             const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                             const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                             const char* remoteMediaAddress, int remoteAudioPort) override;
    void OnAcceptCallConnected(int line, const char* audioDirection, const char* videoDirection,
                               const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                               const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                               const char* remoteMediaAddress, int remoteAudioPort) override;
    void OnHungupCall(int line) override;
    void OnIncomingCallStarted(const char* callId, const char* callerUserName, const char* calleeUserName,
                               const char* audioDirection, const char* videoDirection, const char* callerDisplayName,
                               const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                               const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps,
                               const char* callerAddress, const char* calleeAddress) override;
    void OnIncomingCallEnded(const char* callId) override;
    void OnAudioDataRTP(int line, const uint8_t* packet, int length) override;
    void OnVideoDataRTP(int line, const uint8_t* packet, int length) override;
    void OnVideoDataRTCP(int line, const uint8_t* packet, int length) override;
    void OnIncomingRefreshCallStarted(int line, const char* audioDirection, const char* videoDirection,
                                      const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                                      const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps) override;

    // Events that go on to the sink unchanged.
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
    void OnTraceRecvSIP(const char* message, const char* address, int port) override;
    void OnTraceSendSIP(const char* message, const char* address, int port) override;
    void OnKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) override;

private:
    static bool IsLine(int line) { return line >= 0 && line < kLineCount; }
    // A new leg for the line (-1: pending) with a fresh session of the DTLS
    // role and its socket opened on the listen address.
    CKivCallLibWebRTC* MakeLeg(int line, int dtlsRole);
    void DeleteLineLeg(int line);
    // The answer to the leg's browser offer: exactly its m-lines, in its
    // order, with its mids; the first audio and the first video section are
    // taken with the codecs both sides have (each side keeping its own
    // payload numbers) and the direction both allow, every other section is
    // answered with port 0.
    bool BuildBrowserAnswer(CKivCallLibWebRTC& leg, CKivString& out);
    // The gateway's offer for the SIP side's media of the leg: the sections
    // of the leg's last exchange kept, with the SIP side's codecs and
    // directions; the first offer has its media in the order given (the SIP
    // offer's media names).
    bool BuildBrowserOffer(CKivCallLibWebRTC& leg, CKivString& out, const std::vector<CKivString>& firstOrder = {});
    // The media names of the pending incoming call's SIP offer, in order.
    std::vector<CKivString> SipOfferMediaOrder(const char* callId);
    // What the line's latest exchange with the browser lets the relay send
    // it, from the bridge's last SDP on the leg and the browser's own
    // (offer or answer) of that exchange: audio and video each go only
    // where the bridge's section sends and the browser's receives.
    void NoteBrowserDirections(int line, const CKivCallLibWebRTC& leg, const CKivString& browserSdp);
    // The leg of a line whose SIP-side media may go to the browser, or null.
    CKivCallLibWebRTC* RelayLeg(int line) const;
    // The packet in the relay buffer; false when it does not fit.
    bool CopyToRelayBuffer(const uint8_t* packet, int length);
    void RelayRTP(int line, const uint8_t* packet, int length, bool audio);

    CKivPhoneWebRTCLib* sink_ = nullptr;
    bool videoInactive_[kLineCount] = {false, false};
    bool audioToBrowser_[kLineCount] = {true, true};
    bool videoToBrowser_[kLineCount] = {true, true};
    bool connected_[kLineCount] = {false, false};
    bool dialledHere_[kLineCount] = {false, false};
    CKivCallLibWebRTC* lineLegs_[kLineCount] = {nullptr, nullptr};
    KivSystemLib::CKivStringHash<CKivCallLibWebRTC*> pending_;
    bool videoAllowed_ = true;
    CKivString browserAddress_;
    int browserPort_ = 0;
    CKivString announcedAddress_;
    // The SIP side hands its packets over read-only; the SSRCs are written
    // into this copy, which goes to SRTP protection.
    alignas(8) uint8_t relayBuffer_[kRelayBufferBytes];
};

} // namespace KivWebRTC
