// One SIP call of a user agent: one INVITE dialog, placed here (outgoing) or
// received (incoming), with its retransmission rows, its SIP-side SDP, its
// call record and its ring and busy tone hooks; and the requests inside the
// dialog (hold and unhold by re-INVITE, the peer's re-INVITEs, REFER with its
// NOTIFYs, INFO digits).
//
// The user agent routes to it only what belongs to it (see
// sip/core/UserAgentRouting.h); everything runs on the session's worker
// thread. Every received message has been parsed by the core; the call reads
// it only through the message layer's bounded getters.
#pragma once

#include <cstdint>
#include <vector>

#include "sip/call/CallHistory.h"
#include "sip/call/CallHost.h"
#include "sip/call/CallObject.h"
#include "sip/call/ForkedDialogs.h"
#include "sip/call/Tick.h"
#include "sip/call/ToneHooks.h"
#include "sip/core/UserAgentRouting.h"
#include "sip/digest/DigestAuth.h"
#include "sip/message/SIP.h"
#include "sip/sdp/CodecList.h"
#include "sip/sdp/PacketBuildSDP.h"

namespace KivPhoneSDK {

class CCallSIP : public CTick,
                 public CCallHistory,
                 public CDialRing,
                 public CBusyRing,
                 public CCallObject,
                 public CCallSIPHandler {
public:
    // Call states.
    enum State : int {
        kIdle = 0,
        kCalling = 1,
        kAuthenticating = 2,
        kRinging = 3,
        kProceeding = 4,
        kIncoming = 6,
        kConnected = 7,
        kAnswered = 8,
        kRejected = 9,
    };
    // Rows of the retransmission table.
    enum Row : int {
        kRowInvite = 1,
        kRowCancel = 2,
        kRowBye = 3,
        kRowFinalError = 4,
        kRowOk = 5,
        kRowRefer = 6,
        kRowPrack = 7,
    };
    // User-agent error codes of failed operations.
    static constexpr int kErrSdp = 24;
    static constexpr int kErrInvite = 25;
    static constexpr int kErrBye = 28;
    static constexpr int kErrNotInVoice = 34;
    static constexpr int kErrCancel = 38;

    CCallSIP(int line, CCallHost* host);
    ~CCallSIP() override;

    // ---- set-up and teardown ------------------------------------------
    void ResetForCall(const CKivString& localHost, int localPort, const CKivString& server,
                      const CKivString& login, const CKivString& password) override;
    void SetRecording(bool on) { recording_ = on; }
    void SetLine(int line) { line_ = line; }
    bool DialCall(const CKivString& callerDisplayName, const CKivString& callerUserName,
                  const CKivString& dialled, const CKivString& from, const CKivString& to,
                  const CKivString& audioDirection, const CKivString& videoDirection,
                  const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                  const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps);
    bool AcceptCall(const CKivString& audioDirection, const CKivString& videoDirection,
                    const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                    const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps);
    bool RejectCall();
    bool DisconnectCall();

    // ---- inside the dialog ---------------------------------------------
    bool HoldLine();
    bool UnHoldLine();
    bool Transfer(const CKivString& target, const CKivString& replaces);
    bool SendDigitInfo(int signal);

    // ---- CCallObject ----------------------------------------------------
    int GetLine() const override { return line_; }
    const CKivString& GetCallId() const override;
    int GetDialogState() const override { return dialog_.GetCallState(); }
    bool IsMediaConnected() const override { return mediaConnected_; }
    void Abort() override;
    void OnSecondStep() override;

    // ---- CCallSIPHandler ------------------------------------------------
    CKivString GetDialogCallId() const override { return dialog_.GetCallId(); }
    CKivString GetLocalTag() const override { return dialog_.GetLocalTag(); }
    CKivString GetRemoteTag() const override { return dialog_.GetRemoteTag(); }
    CKivString GetInviteBranch() const override { return viaBranch_; }
    bool OwnsTransaction(const CKivString& branch, uint32_t cseqNumber, const CKivString& method) const override;
    bool ValidateRequest(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) override;
    void OnInvite(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) override;
    void OnAck(const CMessageSIP& request) override;
    void OnCancel(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) override;
    void OnInDialogRequest(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) override;
    void EndPending(int status, const char* reason) override;
    void OnResponse(const CMessageSIP& response) override;

    // ---- getters ----------------------------------------------------------
    int GetLastError() const { return lastError_; }
    int GetState() const { return dialog_.GetCallState(); }
    bool IsActive() const { return dialog_.GetCallState() != kIdle; }
    int GetTelephoneEventPayload() const { return telephoneEvent_; }
    CKivString GetRemoteUri() const { return dialog_.GetRemoteTarget(); }
    int GetReInviteKind() const { return reInviteKind_; }
    bool IsRemoteHold() const { return remoteHold_; }
    CSIP& Dialog() { return dialog_; }
    const CAudioCodecList& GetAudioCodecs() const { return audio_; }
    const CVideoCodecList& GetVideoCodecs() const { return video_; }
    // The SDP of the last INVITE received (empty when it had none).
    const CKivString& GetRemoteOffer() const { return remoteOffer_; }

protected:
    void OnRetransmit(int row, const char* text, const char* address, int port) override;
    void OnTimeOut(int row, const char* text, const char* address, int port) override;
    void OnReport(bool outgoing, const char* text1, const char* text2, const char* text3, uint64_t startTime,
                  uint64_t endTime, uint64_t duration, int status) override;
    void OnRingToneStarted() override { host_->PostRingTone(true); }
    void OnRingToneEnded() override { host_->PostRingTone(false); }
    void OnBusyToneStarted() override { host_->PostBusyTone(true); }
    void OnBusyToneEnded() override { host_->PostBusyTone(false); }

private:
    struct SSent {
        CKivString branch;
        uint32_t cseq = 0;
        CKivString method;
    };

    // Sending, subject to the reply address.
    void Send(const CKivString& text, const CKivString& host, int port);
    void Send(const SSipOutgoing& out) { Send(out.text, out.host, out.port); }
    // Remembers a request this call sent, so that its responses reach it.
    void RememberSent(const CKivString& text);
    void StoreRow(int row, const SSipOutgoing& out);
    void Credentials(const char* method, CKivString& authorization, CKivString& proxyAuthorization);
    CKivString UserAgent() const { return host_->GetUserAgentText(); }
    int State() const { return dialog_.GetCallState(); }
    void SetState(int state) { dialog_.SetCallState(state); }
    void ResetDialog();

    void OnInviteResponse(const CMessageSIP& response);
    void OnReInviteResponse(const CMessageSIP& response, int status);
    void OnByeResponse(const CMessageSIP& response);
    void OnCancelResponse(const CMessageSIP& response);
    void OnPrackResponse(const CMessageSIP& response);
    void OnReferResponse(const CMessageSIP& response);
    void OnInfoResponse(const CMessageSIP& response);
    void OnNotify(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort);
    // A digit of the peer's INFO raises OnDigitDTMF; a body of another type gets 415.
    void OnInfo(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort);
    void OnBye(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort);
    bool OnReInvite(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort);

    // ACK of a final response to the INVITE.
    void SendAck(const CMessageSIP& response);
    // A 2xx of a forked INVITE from another device than the kept dialog's:
    // ACKed in its own dialog, which then gets a BYE.
    void EndForkedDialog(const CMessageSIP& response);
    // False (the 1xx is a retransmission, PRACKed again) when its RSeq was
    // PRACKed already; true otherwise.
    bool AnswerReliable(const CMessageSIP& response);
    void FailurePath(const CMessageSIP& response, bool reset, bool answersInvite);
    void EndAsFailed(int status, const char* reason, const char* contact, bool timedOut);
    // The local end of a call: flag, record, ring-tone-ended, busy tone off.
    void EndLocally();
    void ApplyRemoteSDP(const CKivString& sdp, bool send, bool receive);
    // The ACK of a 200 that carried our offer (a re-INVITE without SDP).
    void OnAnswerInAck(const CKivString& answer);
    void RaiseConnected(const CKivString& sdp, bool dialledHere);
    bool RetryWithCredentials(const CMessageSIP& challenge, const char* method);
    bool BuildAndSendBye();
    bool SendReInvite(int kind);
    // Checks the call is connected, clears the retry state and sends the re-INVITE.
    bool StartHoldChange(int kind);
    // Our offer or answer for the line's media with both directions; sets
    // kErrSdp and returns false when it cannot be built.
    bool BuildLocalSdp(const CKivString& audioDirection, const CKivString& videoDirection, CKivString& sdp);
    // Keeps the SDP just sent (offer or answer) and gives the line its
    // telephone-event payload type.
    void NoteLocalSdp(const CKivString& sdp);
    void SendResponse(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort, int status,
                      const char* reason, const CKivString& body, int row);
    void InviteTimedOut();

    CCallHost* host_;
    int line_;
    CSIP dialog_;
    CPacketBuildSDP sdpBuilder_;
    CDigestAuth digest_;
    CAudioCodecList audio_;
    CVideoCodecList video_;
    CAudioCodecList localAudio_;  // the codecs our own side offered or answered with
    CVideoCodecList localVideo_;
    mutable CKivString callIdView_;
    CKivString refusedCallId_;  // the Call-ID of the INVITE being answered

    CKivString replyAddress_;
    int replyPort_ = -1;
    CKivString responseHost_;  // where answers to the last received INVITE go
    int responsePort_ = 0;
    int lastError_ = 0;
    int telephoneEvent_ = -1;
    CKivString login_, password_;
    CKivString callerDisplayName_, callerUserName_, dialled_;
    CKivString dialFrom_, dialTo_;
    bool recording_ = false;
    CKivString viaBranch_;          // branch of the current INVITE transaction
    uint32_t inviteCSeq_ = 0;       // CSeq of the current INVITE transaction
    bool inviteFinal_ = false;      // a final response to it arrived
    bool placedHere_ = false;       // the call sent the initial INVITE
    bool cancelled_ = false;        // CANCELled here, or given up after a time-out
    bool lateByeSent_ = false;      // a 200 after our CANCEL was ended with BYE
    bool challengeAnswered_ = false;// the initial INVITE was retried with credentials
    CKivString lastInvite_;         // last received INVITE
    CKivString lastSentInvite_, lastSentBye_, lastSentRefer_, lastProvisional_;
    CKivString referTarget_, referReplaces_;
    CKivString inviteBody_;
    int reInviteKind_ = 0;
    bool reInviteRetried_ = false;    // a 491 was retried once
    bool reInviteChallenged_ = false; // the re-INVITE was retried with credentials
    int64_t glareRetryAtMs_ = 0;      // 0: none pending
    uint64_t provisionalDeadline_ = 0;// tick count at which a proceeding INVITE gives up
    bool mediaConnected_ = false;
    bool remoteHold_ = false;
    bool peerSendsAudio_ = false;     // the peer's last applied SDP says it sends audio
    bool hangUpOnAck_ = false;        // hung up here between our 200 and its ACK
    bool deleteOnAck_ = false;        // an unanswerable INVITE (406/488) of no line
    bool byeChallenged_ = false, prackChallenged_ = false, referChallenged_ = false;
    int64_t lastRSeq_ = -1;
    CKivString lastPrack_;
    SSipOutgoing lastPrackOut_;
    SSipOutgoing lastAnswer_;
    uint32_t lastReInviteCSeq_ = 0;   // the peer's last re-INVITE
    CKivString lastReInviteBranch_;       // final answer to the last received INVITE
    CKivString remoteAddress_;
    int remoteAudioPort_ = 0;
    CKivString lastLocalSdp_;         // the last SDP sent (offer or answer)
    CKivString remoteOffer_;          // the body of the last INVITE received
    CKivString remoteMedia_;          // summary of the peer's last SDP the owner was told of
    bool offerInOk_ = false;          // the pending 200 to a re-INVITE carries our offer
    std::vector<SSent> sent_;
    CForkedDialogs forks_;            // the dialogs of further 2xx, ended here
    CKivString localHost_;            // the SIP socket's address
    int localPort_ = 0;
    // The last RSeq and PRACK of each early dialog (a forked INVITE has one
    // per answering device).
    struct SReliable {
        CKivString toTag;
        int64_t rseq = -1;
        SSipOutgoing prack;
    };
    std::vector<SReliable> reliable_;
};

} // namespace KivPhoneSDK
