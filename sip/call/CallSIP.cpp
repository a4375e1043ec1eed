#include "sip/call/CallSIP.h"

#include <cctype>
#include <random>
#include <string>

#include <osipparser2/osip_parser.h>

#include "platform/KivClock.h"
#include "platform/KivLog.h"
#include "sip/message/RequestCheck.h"
#include "sip/message/SipAddress.h"
#include "sip/sdp/PacketParseSDP.h"
#include "syslib/KivSettings.h"

namespace KivPhoneSDK {

namespace {

constexpr size_t kMaxSentRemembered = 64;

// The branch parameter of a Via header text; empty when it has none.
CKivString BranchOf(const CKivString& via) {
    CKivString lower(via);
    lower.MakeLower();
    int at = lower.Find(";branch=");
    if (at < 0) return CKivString();
    at += 8;
    int end = at;
    while (end < via.GetLength()) {
        const char c = via.GetAt(end);
        if (c == ';' || c == ',' || c == ' ' || c == '\t') break;
        ++end;
    }
    return via.Mid(at, end - at);
}

CKivString TopBranch(const CMessageSIP& msg) {
    CKivStringList vias;
    msg.GetVias(vias);
    if (vias.GetHead() == nullptr) return CKivString();
    return BranchOf(CKivString(vias.GetHead()->text.GetText()));
}

bool Same(const CKivString& a, const CKivString& b) {
    return !a.IsEmpty() && !b.IsEmpty() && a.EqualsNoCase(b.GetText());
}

// True when the comma-separated header value holds the token (case-blind).
bool HasToken(const CKivString& value, const char* token) {
    int start = 0;
    const int length = value.GetLength();
    while (start <= length) {
        int end = value.Find(",", start);
        if (end < 0) end = length;
        CKivString item = value.Mid(start, end - start);
        item.Remove(' ');
        item.Remove('\t');
        if (!item.IsEmpty() && item.EqualsNoCase(token)) return true;
        start = end + 1;
    }
    return false;
}

// True when any Require header of the message names the token (the parser
// may keep a comma list as one header or split it into several).
bool RequiresToken(const CMessageSIP& msg, const char* token) {
    osip_message_t* raw = msg.Raw();
    if (raw == nullptr) return false;
    for (int pos = 0; pos >= 0;) {
        osip_header_t* header = nullptr;
        pos = osip_message_header_get_byname(raw, "require", pos, &header);
        if (pos < 0 || header == nullptr) break;
        if (header->hvalue != nullptr && HasToken(CKivString(header->hvalue), token)) return true;
        ++pos;
    }
    return false;
}

// One header line into a built message, just before the blank line.
CKivString WithHeader(const CKivString& text, const char* header) {
    const int end = text.Find("\r\n\r\n");
    if (end < 0) return text;
    return text.Left(end + 2) + header + "\r\n" + text.Mid(end + 2, text.GetLength() - end - 2);
}

// "Supported: 100rel" into a built request.
CKivString WithSupported100rel(const CKivString& text) {
    return WithHeader(text, "Supported: 100rel");
}

// The key text of a telephone-event value: a single key ("5", "*", "a"), or
// the event number of the key ("10" is "*"); 0 when it names none.
char DigitOfValue(const std::string& value) {
    static const char kKeys[] = "0123456789*#ABCD";
    if (value.size() == 1) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
        for (const char* k = kKeys; *k != 0; ++k)
            if (*k == c) return c;
        return 0;
    }
    if (value.size() == 2 && value[0] == '1' && value[1] >= '0' && value[1] <= '5') return kKeys[10 + value[1] - '0'];
    return 0;
}

std::string Trimmed(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return std::string();
    const size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// The key an INFO body carries: "Signal=5" of application/dtmf-relay, or
// the whole body ("7") of application/dtmf. False when the body is of
// another type; true with digit 0 when a digit body names no key.
bool InfoDigit(const CKivString& contentType, const CKivString& body, char& digit) {
    digit = 0;
    std::string type(contentType.GetText());
    type = Trimmed(type.substr(0, type.find(';')));
    const std::string text(body.GetText());
    if (CKivString::ViewEqualsNoCase(type, "application/dtmf")) {
        digit = DigitOfValue(Trimmed(text));
        return true;
    }
    if (!CKivString::ViewEqualsNoCase(type, "application/dtmf-relay")) return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        if (!CKivString::ViewEqualsNoCase(Trimmed(line.substr(0, equals)), "signal")) continue;
        digit = DigitOfValue(Trimmed(line.substr(equals + 1)));
        return true;
    }
    return true;
}

// RFC 3264 answer direction for an offered one.
const char* AnswerDirection(const CKivString& offered) {
    if (offered == "sendonly") return "recvonly";
    if (offered == "recvonly") return "sendonly";
    if (offered == "inactive") return "inactive";
    return "sendrecv";
}

// Whether the peer's SDP holds the call: its audio m-line "sendonly" or
// "inactive" (RFC 3264 section 8.4), or its audio address 0.0.0.0 (the
// older form). A held peer takes no audio from us.
bool PeerHolds(const CPacketParseSDP& parser) {
    CKivString direction, address;
    parser.GetAudioDirection(0, direction);
    parser.GetAudioConnectionAddress(0, address);
    return direction == "sendonly" || direction == "inactive" || address == "0.0.0.0";
}

// The peer's hold as the call knows it, followed to the peer's latest SDP:
// the owner hears of each change once.
void FollowPeerHold(CCallHost& host, int line, bool& remoteHold, bool holds) {
    if (holds == remoteHold) return;
    remoteHold = holds;
    if (holds) host.PostHoldCall(line);
    else host.PostUnHoldCall(line);
}

// What the owner of a call learns of the peer's media: directions, codecs
// and whether the peer holds (its audio address 0.0.0.0), as one text. Two
// SDPs with the same summary need nothing new from the owner.
CKivString RemoteMediaSummary(const CPacketParseSDP& parser) {
    CAudioCodecList audio;
    CVideoCodecList video;
    int telephoneEvent = -1;
    parser.GetAudioCodecs(0, audio, telephoneEvent);
    parser.GetVideoCodecs(0, video);
    CKivString audioDirection, videoDirection, address;
    parser.GetAudioDirection(0, audioDirection);
    parser.GetVideoDirection(0, videoDirection);
    parser.GetAudioConnectionAddress(0, address);
    CKivString text;
    text += audioDirection;
    text += "|";
    text += videoDirection;
    text += address == "0.0.0.0" ? "|hold" : "|";
    for (const CKivStringList* list : {&audio.GetPayloads(), &audio.GetRtpmaps(), &video.GetPayloads(),
                                       &video.GetRtpmaps()}) {
        text += "|";
        for (auto* n = list->GetHead(); n; n = n->next) {
            text += n->text;
            text += ",";
        }
    }
    return text;
}

// The encoding name of an rtpmap text ("PCMU" of "PCMU/8000"), lower case.
CKivString CodecName(const CKivString& rtpmap) {
    CKivString name = rtpmap;
    name.Remove(' ');
    const int slash = name.Find("/");
    if (slash >= 0) name = name.Left(slash);
    name.MakeLower();
    return name;
}

// The offered pairs whose codec the local side also has, with the offer's
// numbers, in the offer's order.
void CommonCodecs(const CKivStringList& offeredPayloads, const CKivStringList& offeredRtpmaps,
                  const CKivStringList& localRtpmaps, CKivStringList& outPayloads, CKivStringList& outRtpmaps) {
    auto* r = offeredRtpmaps.GetHead();
    for (auto* p = offeredPayloads.GetHead(); p && r; p = p->next, r = r->next) {
        const CKivString name = CodecName(r->text);
        for (auto* l = localRtpmaps.GetHead(); l; l = l->next) {
            if (!name.IsEmpty() && CodecName(l->text) == name) {
                outPayloads.AddTail(p->text.GetText());
                outRtpmaps.AddTail(r->text.GetText());
                break;
            }
        }
    }
}

// The answer to an offer from the owner's codecs: those the offer has, in
// the owner's order, under the offer's numbers and texts (an answer carries
// no format its offer lacks). Without an offered codec of the owner's, the
// owner's lists as given.
void AnswerCodecs(const CKivStringList& offeredPayloads, const CKivStringList& offeredRtpmaps,
                  const CKivStringList& ownPayloads, const CKivStringList& ownRtpmaps, CKivStringList& outPayloads,
                  CKivStringList& outRtpmaps) {
    for (auto* own = ownRtpmaps.GetHead(); own; own = own->next) {
        const CKivString name = CodecName(own->text);
        auto* r = offeredRtpmaps.GetHead();
        for (auto* p = offeredPayloads.GetHead(); p && r; p = p->next, r = r->next) {
            if (name.IsEmpty() || !(CodecName(r->text) == name)) continue;
            bool taken = false;
            for (auto* t = outPayloads.GetHead(); t && !taken; t = t->next) taken = t->text == p->text;
            if (!taken) {
                outPayloads.AddTail(p->text.GetText());
                outRtpmaps.AddTail(r->text.GetText());
            }
            break;
        }
    }
    if (outPayloads.GetCount() > 0) return;
    outPayloads = ownPayloads;
    outRtpmaps = ownRtpmaps;
}

uint64_t ProvisionalTimeoutTicks() {
    return static_cast<uint64_t>(
        KivSystemLib::CKivSettings::GetInt("sip.call.provisional_timeout_seconds", 180, 16, 3600));
}

// The random pause before a re-INVITE refused with 491 is sent again
// (2.1 to 4 s unless the installation says otherwise).
int64_t GlareDelayMs() {
    using KivSystemLib::CKivSettings;
    const long long low = CKivSettings::GetInt("sip.call.glare_retry_min_ms", 2100, 0, 60000);
    const long long high = CKivSettings::GetInt("sip.call.glare_retry_max_ms", 4000, 0, 60000);
    static thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<long long> dist(low, high < low ? low : high);
    return dist(gen);
}

} // namespace

CCallSIP::CCallSIP(int line, CCallHost* host) : host_(host), line_(line) { audio_.ResetToDefaults(); }

CCallSIP::~CCallSIP() = default;

const CKivString& CCallSIP::GetCallId() const {
    const CKivString id = dialog_.GetCallId();
    // An INVITE refused before its dialog was set up (no usable codec, an
    // unacceptable Accept) is found by its Call-ID until its ACK comes, so
    // that the ACK ends the refusal's retransmission.
    if (id == CSIP::kResetCallId) callIdView_ = deleteOnAck_ ? refusedCallId_ : CKivString();
    else callIdView_ = id;
    return callIdView_;
}

// ---- plumbing ------------------------------------------------------------

void CCallSIP::Send(const CKivString& text, const CKivString& host, int port) {
    if (text.IsEmpty()) return;
    if (!replyAddress_.IsEmpty() && replyPort_ != -1)
        host_->SendSIP(text.GetText(), replyAddress_.GetText(), replyPort_);
    else
        host_->SendSIP(text.GetText(), host.GetText(), port);
}

void CCallSIP::RememberSent(const CKivString& text) {
    CMessageSIP msg;
    if (!msg.Parse(text)) return;
    SSent sent;
    if (!msg.GetCSeqParts(sent.cseq, sent.method)) return;
    sent.branch = TopBranch(msg);
    if (sent_.size() >= kMaxSentRemembered) sent_.erase(sent_.begin());
    sent_.push_back(sent);
}

bool CCallSIP::OwnsTransaction(const CKivString& branch, uint32_t cseqNumber, const CKivString& method) const {
    for (const SSent& s : sent_)
        if (s.cseq == cseqNumber && Same(s.method, method) && Same(s.branch, branch)) return true;
    return false;
}

void CCallSIP::StoreRow(int row, const SSipOutgoing& out) {
    SetRow(row, out.text.GetText(), out.host.GetText(), out.port);
}

void CCallSIP::Credentials(const char* method, CKivString& authorization, CKivString& proxyAuthorization) {
    authorization = CKivString();
    proxyAuthorization = CKivString();
    if (digest_.HasChallenge())
        digest_.BuildCredentials(method, dialog_.GetRemoteTarget(), authorization, proxyAuthorization);
}

void CCallSIP::ResetDialog() {
    dialog_.Reset();
    remoteHold_ = false;
}

void CCallSIP::OnReport(bool outgoing, const char* text1, const char* text2, const char* text3, uint64_t startTime,
                        uint64_t endTime, uint64_t duration, int status) {
    host_->PostAddCallHistory(outgoing, text1, text2, text3, startTime, endTime, duration, status);
}

void CCallSIP::OnRetransmit(int row, const char* text, const char* address, int port) {
    (void)row;
    Send(CKivString(text), CKivString(address), port);
}

void CCallSIP::OnSecondStep() {
    Tick();
    if (line_ >= 0)
        host_->WatchLineAudio(line_, State() == kConnected && mediaConnected_ && !remoteHold_ && peerSendsAudio_);
    if (provisionalDeadline_ != 0 && GetTickCount() >= provisionalDeadline_) {
        provisionalDeadline_ = 0;
        if (State() >= kCalling && State() <= kProceeding) InviteTimedOut();
        else if (State() == kConnected && (reInviteKind_ == 1 || reInviteKind_ == 2) && !inviteFinal_) {
            inviteFinal_ = true;
            if (reInviteKind_ == 1) {
                host_->PostFailToHold(line_);
                host_->SetLineHold(line_, false);
            } else {
                host_->PostFailToUnHold(line_);
            }
        }
    }
    if (glareRetryAtMs_ != 0 && KivPlatform::ClockNowMs() >= glareRetryAtMs_) {
        glareRetryAtMs_ = 0;
        if (State() == kConnected && (reInviteKind_ == 1 || reInviteKind_ == 2) && !SendReInvite(reInviteKind_)) {
            if (reInviteKind_ == 1) host_->PostFailToHold(line_);
            else host_->PostFailToUnHold(line_);
        }
    }
}

// ---- set-up ----------------------------------------------------------------

void CCallSIP::ResetForCall(const CKivString& localHost, int localPort, const CKivString& server,
                            const CKivString& login, const CKivString& password) {
    Abort();
    ClearAll();
    ResetDialog();
    login_ = login;
    password_ = password;
    audio_.ResetToDefaults();
    dialog_.SetLocalAddress(localHost, localPort, server);
    localHost_ = localHost;
    localPort_ = localPort;
    forks_.Clear();
    reliable_.clear();
    replyAddress_ = CKivString();
    replyPort_ = -1;
    viaBranch_ = CKivString();
    inviteCSeq_ = 0;
    inviteFinal_ = placedHere_ = cancelled_ = lateByeSent_ = challengeAnswered_ = false;
    reInviteKind_ = 0;
    reInviteRetried_ = reInviteChallenged_ = false;
    glareRetryAtMs_ = 0;
    provisionalDeadline_ = 0;
    mediaConnected_ = hangUpOnAck_ = deleteOnAck_ = false;
    peerSendsAudio_ = false;
    byeChallenged_ = prackChallenged_ = referChallenged_ = false;
    lastRSeq_ = -1;
    lastPrack_ = CKivString();
    sent_.clear();
    digest_.Reset();
    sdpBuilder_.ClearMediaShape();
    lastLocalSdp_ = CKivString();
    remoteMedia_ = CKivString();
    offerInOk_ = false;
}

bool CCallSIP::DialCall(const CKivString& callerDisplayName, const CKivString& callerUserName,
                        const CKivString& dialled, const CKivString& from, const CKivString& to,
                        const CKivString& audioDirection, const CKivString& videoDirection,
                        const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                        const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps) {
    callerDisplayName_ = callerDisplayName;
    callerUserName_ = callerUserName;
    dialled_ = dialled;
    audio_.SetLists(audioPayloads, audioRtpMaps);
    video_.SetLists(videoPayloads, videoRtpMaps);
    localAudio_ = audio_;
    localVideo_ = video_;
    CKivString sdp;
    if (!BuildLocalSdp(audioDirection, videoDirection, sdp)) return false;
    SSipOutgoing out;
    CKivString branch;
    if (!dialog_.BuildInvite(UserAgent(), from, to, sdp, CKivString(), CKivString(), CKivString(),
                             "application/sdp", CKivString(), out, branch)) {
        lastError_ = kErrInvite;
        return false;
    }
    out.text = WithSupported100rel(out.text);
    dialFrom_ = from;
    dialTo_ = to;
    inviteBody_ = sdp;
    digest_.Reset();
    lastSentInvite_ = out.text;
    viaBranch_ = branch;
    inviteCSeq_ = dialog_.GetNextCSeq() - 1;
    inviteFinal_ = false;
    placedHere_ = true;
    cancelled_ = lateByeSent_ = challengeAnswered_ = false;
    reInviteKind_ = 0;
    lastRSeq_ = -1;
    reliable_.clear();
    forks_.Clear();
    provisionalDeadline_ = 0;
    SetState(kCalling);
    RememberSent(out.text);
    StoreRow(kRowInvite, out);
    Send(out);
    host_->PostDialCallStarted(line_, callerDisplayName_.GetText(), callerUserName_.GetText(), dialled_.GetText());
    Start(callerDisplayName_.GetText(), callerUserName_.GetText(), dialled_.GetText(), true);
    return true;
}

// ---- responses -------------------------------------------------------------

void CCallSIP::OnResponse(const CMessageSIP& response) {
    uint32_t number = 0;
    CKivString method;
    if (!response.GetCSeqParts(number, method) || response.GetStatusCode() < 100) return;
    if (method.EqualsNoCase("INVITE")) OnInviteResponse(response);
    else if (method.EqualsNoCase("BYE")) OnByeResponse(response);
    else if (method.EqualsNoCase("CANCEL")) OnCancelResponse(response);
    else if (method.EqualsNoCase("PRACK")) OnPrackResponse(response);
    else if (method.EqualsNoCase("REFER")) OnReferResponse(response);
    else if (method.EqualsNoCase("INFO")) OnInfoResponse(response);
}

void CCallSIP::SendAck(const CMessageSIP& response) {
    CKivString authorization, proxyAuthorization;
    Credentials("ACK", authorization, proxyAuthorization);
    SSipOutgoing out;
    if (dialog_.BuildAck(UserAgent(), response.GetSourceText(), viaBranch_, authorization, proxyAuthorization, out))
        Send(out);
}

void CCallSIP::EndForkedDialog(const CMessageSIP& response) {
    CForkedDialogs::SLocal local;
    local.host = localHost_;
    local.port = localPort_;
    local.userAgent = UserAgent();
    local.from = dialog_.GetFrom();
    local.callId = dialog_.GetCallId();
    SSipOutgoing ack, bye;
    if (!forks_.OnSuccess(response, local, ack, bye)) return;
    Send(ack);
    if (bye.text.IsEmpty()) return;
    CMessageSIP built;
    if (!built.Parse(bye.text)) return;
    RememberSent(bye.text);
    // The BYE is resent until answered; its 200 frees only its own row.
    const CKivString key = "forked-bye-" + built.GetToTag();
    AddRow(key.GetText(), bye.text.GetText(), bye.host.GetText(), bye.port);
    Send(bye);
}

bool CCallSIP::AnswerReliable(const CMessageSIP& response) {
    if (!RequiresToken(response, "100rel")) return true;
    const CKivString rseqText = response.GetRSeq();
    if (rseqText.IsEmpty()) return true;
    const int64_t rseq = static_cast<int64_t>(rseqText.ToUInt());
    // Each early dialog (each device a forked INVITE reached) numbers its
    // reliable answers on its own.
    const CKivString tag = response.GetToTag();
    SReliable* early = nullptr;
    for (SReliable& r : reliable_)
        if (r.toTag == tag) early = &r;
    if (early != nullptr && rseq == early->rseq) {
        // A retransmission: our PRACK was lost, so it goes again.
        Send(early->prack);
        return false;
    }
    if (early != nullptr && rseq < early->rseq) return false;
    const CKivString contact = response.GetContact();
    if (!contact.IsEmpty()) dialog_.SetRemoteTarget(contact);
    CKivString authorization, proxyAuthorization;
    Credentials("PRACK", authorization, proxyAuthorization);
    SSipOutgoing out;
    if (!dialog_.BuildPrack(UserAgent(), response, authorization, proxyAuthorization, out)) return true;
    if (early == nullptr) {
        if (reliable_.size() >= CForkedDialogs::kMaxDialogs) reliable_.erase(reliable_.begin());
        reliable_.push_back(SReliable());
        early = &reliable_.back();
        early->toTag = tag;
    }
    early->rseq = rseq;
    early->prack = out;
    lastRSeq_ = rseq;
    lastProvisional_ = response.GetSourceText();
    lastPrack_ = out.text;
    lastPrackOut_ = out;
    prackChallenged_ = false;
    RememberSent(out.text);
    StoreRow(kRowPrack, out);
    Send(out);
    return true;
}

void CCallSIP::OnInviteResponse(const CMessageSIP& response) {
    const int status = response.GetStatusCode();
    uint32_t number = 0;
    CKivString method;
    response.GetCSeqParts(number, method);
    const bool current = number == inviteCSeq_ && Same(TopBranch(response), viaBranch_);
    if (!current) {
        // An earlier INVITE's 2xx (its ACK was lost): acknowledge it again.
        if (status >= 200 && status < 300) SendAck(response);
        return;
    }
    if (status >= 200) {
        if (inviteFinal_ && status < 300 && placedHere_ && reInviteKind_ == 0 &&
            !(response.GetToTag() == dialog_.GetRemoteTag())) {
            // Another device answered the forked INVITE too.
            EndForkedDialog(response);
            return;
        }
        if (inviteFinal_) {
            // A retransmitted final response: acknowledge it again, no more.
            SendAck(response);
            return;
        }
        inviteFinal_ = true;
        provisionalDeadline_ = 0;
    }
    // A provisional answer after the final one (another device of a forked
    // INVITE still ringing) changes nothing.
    if (status < 200 && inviteFinal_) return;
    // This response answers the INVITE: its retransmission stops.
    ClearRow(kRowInvite);
    if (status < 200 && State() != kIdle) provisionalDeadline_ = GetTickCount() + ProvisionalTimeoutTicks();

    if (State() == kIdle) {
        // Hung up or timed out here already: finish the transaction quietly.
        if (status >= 200) SendAck(response);
        // A 200 that crossed our CANCEL (or came after the INVITE timed out)
        // set up a dialog at the far end: end it at once.
        if (status >= 200 && status < 300 && cancelled_ && !lateByeSent_) {
            dialog_.OnInviteResponse(response.GetSourceText());
            lateByeSent_ = true;
            BuildAndSendBye();
        }
        return;
    }
    if (State() == kConnected && reInviteKind_ != 0) {
        OnReInviteResponse(response, status);
        return;
    }

    if (status == 487 && cancelled_) {
        SetState(kIdle);
        SendAck(response);
        return;
    }
    if (status == 100) {
        if (State() == kCalling || State() == kAuthenticating) SetState(kProceeding);
        if (!mediaConnected_) host_->PostDialingCall(line_, 100, response.GetReasonPhrase().GetText());
        return;
    }
    if (status == 180 || status == 183) {
        dialog_.UpdateFromProvisional(response.GetSourceText());
        if (!AnswerReliable(response)) return;
        if (status == 180) {
            if (State() != kCalling && State() != kAuthenticating && State() != kProceeding) return;
            SetState(kRinging);
            ApplyRemoteSDP(response.GetBody(), true, true);
            if (!mediaConnected_) {
                host_->PostDialingCall(line_, 180, response.GetReasonPhrase().GetText());
                OnRingToneStarted();
            }
        } else {
            ApplyRemoteSDP(response.GetBody(), true, true);
            host_->PostDialingCall(line_, 183, response.GetReasonPhrase().GetText());
            OnRingToneEnded();
        }
        return;
    }
    if (status >= 200 && status < 300) {
        if (State() == kConnected) {
            SendAck(response);
            return;
        }
        dialog_.OnInviteResponse(response.GetSourceText());
        SendAck(response);
        SetState(kConnected);
        // The event carries the media address and port the answer names.
        ApplyRemoteSDP(response.GetBody(), true, true);
        RaiseConnected(response.GetBody(), true);
        return;
    }
    if ((status == 401 || status == 407) && State() != kAuthenticating && !challengeAnswered_) {
        SendAck(response);
        if (!RetryWithCredentials(response, "INVITE")) FailurePath(response, true, false);
        return;
    }
    if (status < 200) {
        AnswerReliable(response);
        FailurePath(response, false, true);
        return;
    }
    // 3xx-6xx, a second challenge, a 487 that our CANCEL did not cause.
    FailurePath(response, true, true);
}

void CCallSIP::OnReInviteResponse(const CMessageSIP& response, int status) {
    const int kind = reInviteKind_;
    if (status < 200) return;
    SendAck(response);
    if (status < 300) {
        dialog_.OnInviteResponse(response.GetSourceText());
        if (kind == 1) {
            host_->PostSuccessToHold(line_);
            host_->SetLineHold(line_, true);
        } else {
            ApplyRemoteSDP(response.GetBody(), true, true);
            host_->PostSuccessToUnHold(line_);
            host_->SetLineHold(line_, false);
        }
        return;
    }
    if ((status == 401 || status == 407) && !reInviteChallenged_) {
        reInviteChallenged_ = true;
        if (RetryWithCredentials(response, "INVITE")) return;
    }
    if (status == 491 && !reInviteRetried_) {
        reInviteRetried_ = true;
        glareRetryAtMs_ = KivPlatform::ClockNowMs() + GlareDelayMs();
        return;
    }
    if (status == 481 || status == 408) {
        // The peer lost the dialog: end the call.
        host_->PostHungupCall(line_);
        DisconnectCall();
        return;
    }
    if (kind == 1) {
        host_->PostFailToHold(line_);
        host_->SetLineHold(line_, false);
    } else {
        host_->PostFailToUnHold(line_);
    }
}

bool CCallSIP::RetryWithCredentials(const CMessageSIP& challenge, const char* method) {
    const bool proxy = challenge.GetStatusCode() == 407;
    SDigestChallenge params;
    if (proxy ? !challenge.GetProxyAuthenticate(params) : !challenge.GetWwwAuthenticate(params)) return false;
    const CKivString methodText(method);
    CKivString uri;
    CMessageSIP stored;
    const CKivString& source = methodText == "BYE"     ? lastSentBye_
                               : methodText == "REFER" ? lastSentRefer_
                               : methodText == "PRACK" ? lastPrack_
                                                       : lastSentInvite_;
    if (!stored.Parse(source)) return false;
    uri = stored.GetRequestUri();
    SDigestResponse digest;
    if (!digest_.Compute(login_, password_, methodText, uri, params.realm, params.qop, params.nonce, params.opaque,
                         digest))
        return false;
    const CKivString header = CDigestAuth::MakeCredentialsText(login_, params.realm, params.nonce, uri, digest.cnonce,
                                                               digest.nonceCount, params.opaque, params.qop,
                                                               digest.response);
    if (header.IsEmpty()) return false;
    const CKivString authorization = proxy ? CKivString() : header;
    const CKivString proxyAuthorization = proxy ? header : CKivString();
    // Later requests of the dialog answer the same challenge.
    digest_.SetChallenge(login_, password_, params.realm, params.qop, params.nonce, digest.nonceCount,
                         digest.cnonce, params.opaque, proxy ? 407 : 401);
    SSipOutgoing out;
    if (methodText == "INVITE") {
        if (State() == kConnected) {
            if (!dialog_.BuildReInvite(UserAgent(), CKivString(), stored.GetBody(), authorization, proxyAuthorization,
                                       out))
                return false;
            lastSentInvite_ = out.text;
            viaBranch_ = TopBranch(stored);
            CMessageSIP built;
            if (built.Parse(out.text)) viaBranch_ = TopBranch(built);
            inviteCSeq_ = dialog_.GetNextCSeq() - 1;
            inviteFinal_ = false;
            RememberSent(out.text);
            StoreRow(kRowInvite, out);
            Send(out);
            return true;
        }
        CKivString branch;
        if (!dialog_.BuildInvite(UserAgent(), dialFrom_, dialTo_, inviteBody_, authorization, proxyAuthorization,
                                 CKivString(), "application/sdp", CKivString(), out, branch))
            return false;
        out.text = WithSupported100rel(out.text);
        lastSentInvite_ = out.text;
        viaBranch_ = branch;
        inviteCSeq_ = dialog_.GetNextCSeq() - 1;
        inviteFinal_ = false;
        challengeAnswered_ = true;
        lastRSeq_ = -1;
        reliable_.clear();
        SetState(kAuthenticating);
        RememberSent(out.text);
        StoreRow(kRowInvite, out);
        Send(out);
        return true;
    }
    if (methodText == "BYE") {
        if (!dialog_.BuildBye(UserAgent(), authorization, proxyAuthorization, out)) return false;
        lastSentBye_ = out.text;
        RememberSent(out.text);
        StoreRow(kRowBye, out);
        Send(out);
        return true;
    }
    if (methodText == "PRACK") {
        CMessageSIP provisional;
        if (!provisional.Parse(lastProvisional_)) return false;
        if (!dialog_.BuildPrack(UserAgent(), provisional, authorization, proxyAuthorization, out)) return false;
        lastPrack_ = out.text;
        lastPrackOut_ = out;
        RememberSent(out.text);
        StoreRow(kRowPrack, out);
        Send(out);
        return true;
    }
    if (methodText == "REFER") {
        if (!dialog_.BuildRefer(UserAgent(), referTarget_, referReplaces_, authorization, proxyAuthorization, out))
            return false;
        lastSentRefer_ = out.text;
        RememberSent(out.text);
        StoreRow(kRowRefer, out);
        Send(out);
        return true;
    }
    return false;
}

void CCallSIP::FailurePath(const CMessageSIP& response, bool reset, bool answersInvite) {
    const int status = response.GetStatusCode();
    const CKivString reason = response.GetReasonPhrase();
    if (status < 200) {
        host_->PostDialingCall(line_, status, reason.GetText());
        OnProvisional(status, reason.GetText());
        return;
    }
    if (answersInvite) SendAck(response);
    if (reset) {
        ClearAll();
        provisionalDeadline_ = 0;
        ResetDialog();
    }
    if (status >= 300) {
        const CKivString contact = status < 400 ? response.GetContact() : CKivString();
        EndAsFailed(status, reason.GetText(), contact.GetText(), false);
    }
}

void CCallSIP::EndAsFailed(int status, const char* reason, const char* contact, bool timedOut) {
    SetState(kIdle);
    if (line_ >= 0) host_->ReleaseLineMedia(line_);
    if (timedOut) host_->PostDialCallTimedOut(line_);
    else host_->PostDialCallFailed(line_, status, reason, contact);
    OnRingToneEnded();
    OnFinal(line_, status, reason, contact);
    mediaConnected_ = false;
    End();
    OnRingToneEnded();
    Stop(line_);
}

void CCallSIP::EndLocally() {
    mediaConnected_ = false;
    End();
    OnRingToneEnded();
    Stop(line_);
}

void CCallSIP::ApplyRemoteSDP(const CKivString& sdp, bool send, bool receive) {
    if (sdp.IsEmpty()) return;
    CPacketParseSDP parser;
    if (!parser.Parse(sdp.GetText())) return;
    CKivString address;
    if (!parser.GetConnectionAddress(address) || address.IsEmpty()) return;
    int audioPort = -1, videoPort = -1;
    if (!parser.GetAudioPort(0, audioPort)) audioPort = -1;
    if (!parser.GetVideoPort(0, videoPort)) videoPort = -1;
    CKivString direction;
    parser.GetAudioDirection(0, direction);
    peerSendsAudio_ = address != "0.0.0.0" && audioPort > 0 && direction != "recvonly" && direction != "inactive";
    // Nothing goes to a peer whose SDP says it takes nothing.
    if (PeerHolds(parser)) send = false;
    host_->SetLineRemoteAudio(line_, address.GetText(), audioPort, send, receive);
    host_->SetLineRemoteVideo(line_, address.GetText(), videoPort, receive);
    remoteAddress_ = address;
    remoteAudioPort_ = audioPort;
}

void CCallSIP::RaiseConnected(const CKivString& sdp, bool dialledHere) {
    CKivString audioDirection, videoDirection;
    CPacketParseSDP parser;
    if (!sdp.IsEmpty() && parser.Parse(sdp.GetText())) {
        parser.GetAudioCodecs(0, audio_, telephoneEvent_);
        parser.GetVideoCodecs(0, video_);
        parser.GetAudioDirection(0, audioDirection);
        parser.GetVideoDirection(0, videoDirection);
        remoteMedia_ = RemoteMediaSummary(parser);
    }
    mediaConnected_ = true;
    host_->PostCallConnected(line_, dialledHere, audioDirection.GetText(), videoDirection.GetText(),
                             audio_.GetPayloads(), audio_.GetRtpmaps(), video_.GetPayloads(), video_.GetRtpmaps(),
                             remoteAddress_.GetText(), remoteAudioPort_);
    Connected();
    OnRingToneEnded();
}

void CCallSIP::OnByeResponse(const CMessageSIP& response) {
    const int status = response.GetStatusCode();
    if (status < 200) return;
    const CKivString forkedKey = forks_.ByeKey(response);
    if (!forkedKey.IsEmpty()) {
        // The end of a further dialog of a forked INVITE: the call's own is untouched.
        ClearRowByKey(forkedKey.GetText());
        return;
    }
    ClearRow(kRowBye);
    if ((status == 401 || status == 407) && !byeChallenged_) {
        byeChallenged_ = true;
        if (RetryWithCredentials(response, "BYE")) return;
    }
    // The call has ended here already: whatever the answer, the dialog goes.
    if (State() == kIdle) ResetDialog();
}

void CCallSIP::OnCancelResponse(const CMessageSIP& response) {
    if (response.GetStatusCode() < 200) return;
    // The INVITE's 487 (or a crossing 200) finishes the call; nothing to report.
    ClearRow(kRowCancel);
}

void CCallSIP::OnPrackResponse(const CMessageSIP& response) {
    const int status = response.GetStatusCode();
    if (status < 200) return;
    ClearRow(kRowPrack);
    if (status < 300) return;
    if ((status == 401 || status == 407) && !prackChallenged_) {
        prackChallenged_ = true;
        if (RetryWithCredentials(response, "PRACK")) return;
    }
    if (State() == kIdle) return;
    FailurePath(response, true, false);
}

// ---- hanging up --------------------------------------------------------------

bool CCallSIP::BuildAndSendBye() {
    CKivString authorization, proxyAuthorization;
    Credentials("BYE", authorization, proxyAuthorization);
    SSipOutgoing out;
    if (!dialog_.BuildBye(UserAgent(), authorization, proxyAuthorization, out)) {
        lastError_ = kErrBye;
        return false;
    }
    lastSentBye_ = out.text;
    byeChallenged_ = false;
    RememberSent(out.text);
    StoreRow(kRowBye, out);
    Send(out);
    return true;
}

bool CCallSIP::DisconnectCall() {
    const int state = State();
    if (line_ >= 0) host_->StopLineMedia(line_);
    if (state == kAnswered) {
        // Our 200 is not acknowledged yet: the BYE follows the ACK (or the
        // 200's time-out), so that the peer's dialog exists when it arrives.
        hangUpOnAck_ = true;
        return true;
    }
    ClearAll();
    provisionalDeadline_ = 0;
    glareRetryAtMs_ = 0;
    SetState(kIdle);
    if (state == kConnected) {
        if (!BuildAndSendBye()) return false;
        EndLocally();
        return true;
    }
    if (placedHere_ && state >= kCalling && state <= kProceeding) {
        SSipOutgoing out;
        if (!dialog_.BuildCancel(UserAgent(), out)) {
            lastError_ = kErrCancel;
            return false;
        }
        cancelled_ = true;
        RememberSent(out.text);
        StoreRow(kRowCancel, out);
        Send(out);
        EndLocally();
    }
    return true;
}

void CCallSIP::Abort() {
    const int state = State();
    if (line_ >= 0 && state != kIdle) host_->StopLineMedia(line_);
    if (placedHere_ && state >= kCalling && state <= kProceeding) {
        SSipOutgoing out;
        if (dialog_.BuildCancel(UserAgent(), out)) {
            Send(out);
            Send(out);
        }
        cancelled_ = true;
    } else if (state == kConnected || state == kAnswered) {
        // An answered call whose ACK has not come is ended too: the peer
        // holds the dialog as soon as it has our 200, and nothing here will
        // be left to answer its ACK or end the call later.
        SSipOutgoing out;
        if (dialog_.BuildBye(UserAgent(), CKivString(), CKivString(), out)) {
            Send(out);
            Send(out);
        }
        SetState(kIdle);
    }
}

void CCallSIP::InviteTimedOut() {
    ClearAll();
    provisionalDeadline_ = 0;
    SetState(kIdle);
    cancelled_ = true;
    SSipOutgoing out;
    if (dialog_.BuildCancel(UserAgent(), out)) {
        RememberSent(out.text);
        StoreRow(kRowCancel, out);
        Send(out);
    }
    EndAsFailed(408, "Request Timeout", "", true);
}

void CCallSIP::OnTimeOut(int row, const char* text, const char* address, int port) {
    (void)text, (void)address, (void)port;
    switch (row) {
    case kRowInvite:
        if (State() == kConnected) {
            if (inviteFinal_) break;
            inviteFinal_ = true;
            if (reInviteKind_ == 1) {
                host_->PostFailToHold(line_);
                host_->SetLineHold(line_, false);
            } else if (reInviteKind_ == 2) {
                host_->PostFailToUnHold(line_);
            }
        } else if (State() >= kCalling && State() <= kProceeding) {
            InviteTimedOut();
        }
        break;
    case kRowCancel:
    case kRowBye:
        ClearAll();
        ResetDialog();
        break;
    case kRowFinalError:
        if (State() == kRejected || deleteOnAck_) {
            deleteOnAck_ = false;
            SetState(kIdle);
            host_->DeleteCallLater(this);
        }
        break;
    case kRowOk:
        if (State() == kAnswered) {
            // The 200 was never acknowledged: end the dialog the peer may hold.
            SetState(kConnected);
            const bool byUser = hangUpOnAck_;
            hangUpOnAck_ = false;
            ClearAll();
            SetState(kIdle);
            BuildAndSendBye();
            if (!byUser && line_ >= 0) host_->PostHungupCall(line_);
            EndLocally();
        }
        break;
    case kRowRefer:
        host_->PostTransferCallFailed(line_, 408, "Request Timeout");
        break;
    default:
        break;
    }
}

// ---- incoming calls ------------------------------------------------------------

void CCallSIP::SendResponse(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort, int status,
                            const char* reason, const CKivString& body, int row) {
    SSipOutgoing out;
    if (!dialog_.BuildResponse(UserAgent(), request.GetSourceText(), sourceHost, sourcePort, status, reason, body,
                               out))
        return;
    if (row > 0) StoreRow(row, out);
    if (status >= 200 && request.IsInvite()) lastAnswer_ = out;
    if (status >= 300 && request.IsInvite()) KIV_LOG_INFO("answered an INVITE with SIP %d %s", status, reason);
    Send(out);
}

bool CCallSIP::ValidateRequest(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) {
    if (!request.HasMessage()) return false;
    // A refused first INVITE leaves nothing behind once its answer is done.
    if (State() == kIdle && line_ < 0 && request.IsInvite()) deleteOnAck_ = true;
    CKivString failure;
    if (!CRequestCheck::CheckRequestLine(request, failure)) {
        SendResponse(request, sourceHost, sourcePort, 400, failure.GetText(), CKivString(), kRowFinalError);
        return false;
    }
    if (!CRequestCheck::IsMethodAllowed(request)) {
        SendResponse(request, sourceHost, sourcePort, 405, "Method Not Allowed", CKivString(), kRowFinalError);
        return false;
    }
    if (!CRequestCheck::CheckMaxForwards(request)) {
        SendResponse(request, sourceHost, sourcePort, 483, "Too Many Hops", CKivString(), kRowFinalError);
        return false;
    }
    if (State() == kIdle && request.IsInvite()) deleteOnAck_ = false;
    return true;
}

void CCallSIP::OnInvite(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) {
    if (!request.HasMessage()) return;
    CKivString viaHost;
    int viaPort = 5060;
    bool rport = false;
    if (!request.GetTopVia(viaHost, viaPort, rport)) return;
    const int state = State();
    if (state == kConnected && GetDialogCallId() == request.GetCallId()) {
        replyAddress_ = sourceHost;
        replyPort_ = sourcePort;
        OnReInvite(request, sourceHost, sourcePort);
        return;
    }
    const CKivString branch = TopBranch(request);
    if (state == kAnswered || state == kRejected || (state == kIdle && deleteOnAck_)) {
        // A retransmission of the INVITE we answered: repeat the answer.
        if (Same(branch, viaBranch_)) Send(lastAnswer_);
        return;
    }
    replyAddress_ = sourceHost;
    replyPort_ = sourcePort;
    responseHost_ = sourceHost;
    responsePort_ = sourcePort;
    viaBranch_ = branch;
    refusedCallId_ = request.GetCallId();
    CKivString failure;
    if (!CRequestCheck::CheckAccept(request, failure)) {
        if (state == kIdle) deleteOnAck_ = line_ < 0;
        SendResponse(request, sourceHost, sourcePort, 406, failure.GetText(), CKivString(), kRowFinalError);
        return;
    }
    // An offer without an audio codec that both this side and its owner can
    // carry is refused before anyone is rung, and so is an INVITE without
    // SDP (a delayed offer) when the owner cannot take one: a call whose
    // media could never flow.
    const CKivString body = request.GetBody();
    {
        CPacketParseSDP parser;
        CAudioCodecList offered;
        int te = -1;
        if (!body.IsEmpty() && parser.Parse(body.GetText())) parser.GetAudioCodecs(0, offered, te);
        const bool takes = body.IsEmpty() ? host_->TakesIncomingAudio(CKivStringList())
                                          : offered.HasPayloads() && host_->TakesIncomingAudio(offered.GetRtpmaps());
        if (!takes) {
            if (state == kIdle) deleteOnAck_ = line_ < 0;
            SendResponse(request, sourceHost, sourcePort, 488, "Not Acceptable Here", CKivString(), kRowFinalError);
            return;
        }
    }
    if (!(request.GetCallId() == dialog_.GetCallId()) || state == kIdle) {
        if (!dialog_.SetupFromRequest(request.GetSourceText())) {
            SendResponse(request, sourceHost, sourcePort, 400, "Bad Request", CKivString(), kRowFinalError);
            if (state == kIdle) {
                deleteOnAck_ = line_ < 0;
                ResetDialog();
            }
            return;
        }
    }
    lastInvite_ = request.GetSourceText();
    remoteOffer_ = body;
    // Our answer will have exactly the m-lines of this offer.
    sdpBuilder_.SetMediaShape(body.GetText());
    uint32_t number = 0;
    CKivString method;
    request.GetCSeqParts(number, method);
    inviteCSeq_ = number;
    placedHere_ = false;
    SendResponse(request, sourceHost, sourcePort, 100, "Trying", CKivString(), 0);
    SendResponse(request, sourceHost, sourcePort, 180, "Ringing", CKivString(), 0);
    if (state != kIdle) return;
    SetState(kIncoming);
    SSipAddressParts caller, callee;
    CSipAddress::Parse(request.GetFrom(), caller);
    CSipAddress::Parse(request.GetTo(), callee);
    CKivString displayName = caller.displayName;
    CKivString callerUser = caller.user;
    displayName.Remove('"');
    callerUser.Remove('"');
    Start(displayName.GetText(), callerUser.GetText(), callee.user.GetText(), false);
    CKivString audioDirection, videoDirection;
    CAudioCodecList offerAudio;
    CVideoCodecList offerVideo;
    CPacketParseSDP parser;
    if (!body.IsEmpty() && parser.Parse(body.GetText())) {
        parser.GetAudioCodecs(0, offerAudio, telephoneEvent_);
        parser.GetVideoCodecs(0, offerVideo);
        parser.GetAudioDirection(0, audioDirection);
        parser.GetVideoDirection(0, videoDirection);
    }
    const CKivString fromUri = CSipAddress::ToPlainSipUri(request.GetFrom());
    const CKivString toUri = CSipAddress::ToPlainSipUri(request.GetTo());
    const CKivString callId = request.GetCallId();
    host_->RaiseIncomingCallStarted(callId.GetText(), callerUser.GetText(), callee.user.GetText(),
                                    audioDirection.GetText(), videoDirection.GetText(), displayName.GetText(),
                                    offerAudio.GetPayloads(), offerAudio.GetRtpmaps(), offerVideo.GetPayloads(),
                                    offerVideo.GetRtpmaps(), fromUri.GetText(), toUri.GetText());
}

bool CCallSIP::AcceptCall(const CKivString& audioDirection, const CKivString& videoDirection,
                          const CKivStringList& audioPayloads, const CKivStringList& audioRtpMaps,
                          const CKivStringList& videoPayloads, const CKivStringList& videoRtpMaps) {
    CAudioCodecList offerAudio;
    CVideoCodecList offerVideo;
    CPacketParseSDP parser;
    if (!remoteOffer_.IsEmpty() && parser.Parse(remoteOffer_.GetText())) {
        int telephoneEvent = -1;
        parser.GetAudioCodecs(0, offerAudio, telephoneEvent);
        parser.GetVideoCodecs(0, offerVideo);
    }
    CKivStringList answerAudio, answerAudioMaps, answerVideo, answerVideoMaps;
    AnswerCodecs(offerAudio.GetPayloads(), offerAudio.GetRtpmaps(), audioPayloads, audioRtpMaps, answerAudio,
                 answerAudioMaps);
    AnswerCodecs(offerVideo.GetPayloads(), offerVideo.GetRtpmaps(), videoPayloads, videoRtpMaps, answerVideo,
                 answerVideoMaps);
    audio_.SetLists(answerAudio, answerAudioMaps);
    video_.SetLists(answerVideo, answerVideoMaps);
    localAudio_ = audio_;
    localVideo_ = video_;
    if (State() != kIncoming) return false;
    SetState(kAnswered);
    CKivString sdp;
    if (!BuildLocalSdp(audioDirection, videoDirection, sdp)) return false;
    digest_.Reset();
    CMessageSIP invite;
    if (!invite.Parse(lastInvite_)) return false;
    SendResponse(invite, responseHost_, responsePort_, 200, "OK", sdp, kRowOk);
    return true;
}

void CCallSIP::OnAck(const CMessageSIP& request) {
    uint32_t number = 0;
    CKivString method;
    request.GetCSeqParts(number, method);
    const int state = State();
    if (state == kAnswered) {
        if (number != inviteCSeq_) return;
        ClearRow(kRowOk);
        SetState(kConnected);
        CKivString sdp = request.GetBody();
        if (sdp.IsEmpty()) {
            CMessageSIP invite;
            if (invite.Parse(lastInvite_)) sdp = invite.GetBody();
        }
        if (hangUpOnAck_) {
            // Hung up here while the ACK was on its way.
            hangUpOnAck_ = false;
            SetState(kIdle);
            BuildAndSendBye();
            EndLocally();
            return;
        }
        ApplyRemoteSDP(sdp, true, true);
        RaiseConnected(sdp, false);
        return;
    }
    if (state == kConnected) {
        ClearRow(kRowFinalError);
        if (!IsRowInUse(kRowOk)) return;
        ClearRow(kRowOk);
        if (offerInOk_) {
            // The answer to the offer of our 200: applied, and the owner told
            // only when the media changed.
            offerInOk_ = false;
            OnAnswerInAck(request.GetBody());
            return;
        }
        CMessageSIP invite;
        invite.Parse(lastInvite_);
        const CKivString offer = invite.GetBody();
        CKivString sdp = request.GetBody();
        if (sdp.IsEmpty()) sdp = offer;
        bool send = true;
        CPacketParseSDP parser;
        if (!offer.IsEmpty() && parser.Parse(offer.GetText())) {
            CKivString address;
            parser.GetConnectionAddress(address);
            CKivString direction;
            parser.GetAudioDirection(0, direction);
            if (direction == "sendonly" || direction == "inactive" || address == "0.0.0.0") send = false;
        }
        ApplyRemoteSDP(sdp, send, true);
        return;
    }
    ClearRow(kRowFinalError);
    if (state == kRejected || deleteOnAck_) {
        deleteOnAck_ = false;
        SetState(kIdle);
        host_->DeleteCallLater(this);
    }
}

void CCallSIP::OnAnswerInAck(const CKivString& answer) {
    CPacketParseSDP parser;
    if (answer.IsEmpty() || !parser.Parse(answer.GetText())) return;
    CAudioCodecList audio;
    CVideoCodecList video;
    int telephoneEvent = -1;
    parser.GetAudioCodecs(0, audio, telephoneEvent);
    parser.GetVideoCodecs(0, video);
    if (telephoneEvent >= 0) telephoneEvent_ = telephoneEvent;
    CKivString audioDirection, videoDirection;
    parser.GetAudioDirection(0, audioDirection);
    parser.GetVideoDirection(0, videoDirection);
    // The peer that only sends, or holds, gets nothing from us.
    ApplyRemoteSDP(answer, true, true);
    FollowPeerHold(*host_, line_, remoteHold_, PeerHolds(parser));
    const CKivString summary = RemoteMediaSummary(parser);
    if (summary == remoteMedia_) return;
    remoteMedia_ = summary;
    host_->RaiseIncomingRefreshCallStarted(line_, audioDirection.GetText(), videoDirection.GetText(),
                                           audio.GetPayloads(), audio.GetRtpmaps(), video.GetPayloads(),
                                           video.GetRtpmaps());
}

bool CCallSIP::RejectCall() {
    if (State() != kIncoming) return true;
    SetState(kRejected);
    CMessageSIP invite;
    if (invite.Parse(lastInvite_))
        SendResponse(invite, responseHost_, responsePort_, 486, "Busy Here", CKivString(), kRowFinalError);
    Rejected();
    return true;
}

void CCallSIP::OnCancel(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) {
    if (State() != kIncoming) return;
    SetState(kIdle);
    CMessageSIP invite;
    if (invite.Parse(lastInvite_))
        SendResponse(invite, responseHost_, responsePort_, 487, "Request Terminated", CKivString(),
                     kRowFinalError);
    SendResponse(request, sourceHost, sourcePort, 200, "OK", CKivString(), 0);
    EndLocally();
}

void CCallSIP::EndPending(int status, const char* reason) {
    if (State() != kIncoming) return;
    SetState(kIdle);
    CMessageSIP invite;
    if (invite.Parse(lastInvite_))
        SendResponse(invite, responseHost_, responsePort_, status, reason, CKivString(), kRowFinalError);
    EndLocally();
}

void CCallSIP::OnInDialogRequest(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) {
    if (!request.HasMessage()) return;
    if (request.IsBye()) OnBye(request, sourceHost, sourcePort);
    else if (request.IsNotify()) OnNotify(request, sourceHost, sourcePort);
    else if (request.IsInfo()) OnInfo(request, sourceHost, sourcePort);
    // The far end cannot transfer this call: the REFER is refused (with the
    // Allow list) and the call goes on.
    else if (request.IsRefer())
        SendResponse(request, sourceHost, sourcePort, 405, "Method Not Allowed", CKivString(), 0);
}

void CCallSIP::OnInfo(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) {
    const CKivString body = request.GetBody();
    if (body.IsEmpty()) {
        // No body: a keep-alive of the dialog.
        SendResponse(request, sourceHost, sourcePort, 200, "OK", CKivString(), 0);
        return;
    }
    char digit = 0;
    if (!InfoDigit(request.GetContentType(), body, digit)) {
        SSipOutgoing out;
        if (!dialog_.BuildResponse(UserAgent(), request.GetSourceText(), sourceHost, sourcePort, 415,
                                   "Unsupported Media Type", CKivString(), out))
            return;
        out.text = WithHeader(out.text, "Accept: application/dtmf-relay, application/dtmf");
        Send(out);
        return;
    }
    SendResponse(request, sourceHost, sourcePort, 200, "OK", CKivString(), 0);
    if (digit != 0 && line_ >= 0) {
        const char text[2] = {digit, 0};
        host_->PostDigitDTMF(line_, text);
    }
}

void CCallSIP::OnBye(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) {
    SendResponse(request, sourceHost, sourcePort, 200, "OK", CKivString(), 0);
    if (State() == kIdle) return;
    SetState(kIdle);
    ClearAll();
    provisionalDeadline_ = 0;
    glareRetryAtMs_ = 0;
    hangUpOnAck_ = false;
    if (line_ >= 0) host_->StopLineMedia(line_);
    host_->PostHungupCall(line_);
    EndLocally();
}

// ---- inside the dialog ---------------------------------------------------------

bool CCallSIP::SendReInvite(int kind) {
    CKivString address;
    int audioPort = -1, videoPort = -1;
    if (!host_->GetLineMedia(line_, address, audioPort, videoPort)) audioPort = videoPort = -1;
    CKivString sdp;
    const char* direction = kind == 1 ? "sendonly" : "sendrecv";
    const CKivString connection = kind == 1 ? CKivString("0.0.0.0") : address;
    if (!sdpBuilder_.BuildOneDirection(login_.GetText(), host_->GetSdpSubject().GetText(), direction,
                                       connection.GetText(), address.GetText(), audioPort, videoPort, audio_, video_,
                                       sdp) ||
        sdp.IsEmpty()) {
        lastError_ = kErrSdp;
        return false;
    }
    NoteLocalSdp(sdp);
    CKivString authorization, proxyAuthorization;
    Credentials("INVITE", authorization, proxyAuthorization);
    SSipOutgoing out;
    if (!dialog_.BuildReInvite(UserAgent(), CKivString(), sdp, authorization, proxyAuthorization, out)) {
        lastError_ = kErrInvite;
        return false;
    }
    CMessageSIP built;
    if (!built.Parse(out.text)) {
        lastError_ = kErrInvite;
        return false;
    }
    lastSentInvite_ = out.text;
    viaBranch_ = TopBranch(built);
    uint32_t number = 0;
    CKivString method;
    built.GetCSeqParts(number, method);
    inviteCSeq_ = number;
    inviteFinal_ = false;
    reInviteKind_ = kind;
    RememberSent(out.text);
    StoreRow(kRowInvite, out);
    Send(out);
    return true;
}

void CCallSIP::NoteLocalSdp(const CKivString& sdp) {
    lastLocalSdp_ = sdp;
    // The peer sends its digits under the number this SDP gave them.
    host_->SetLineTelephoneEvent(line_, sdpBuilder_.GetTelephoneEvent());
}

bool CCallSIP::BuildLocalSdp(const CKivString& audioDirection, const CKivString& videoDirection, CKivString& sdp) {
    CKivString address;
    int audioPort = -1, videoPort = -1;
    if (!host_->GetLineMedia(line_, address, audioPort, videoPort)) audioPort = videoPort = -1;
    if (!sdpBuilder_.Build(login_.GetText(), host_->GetSdpSubject().GetText(), audioDirection.GetText(),
                           videoDirection.GetText(), address.GetText(), address.GetText(), audioPort, videoPort,
                           audio_, video_, sdp) ||
        sdp.IsEmpty()) {
        lastError_ = kErrSdp;
        return false;
    }
    NoteLocalSdp(sdp);
    return true;
}

bool CCallSIP::StartHoldChange(int kind) {
    if (State() != kConnected) {
        lastError_ = kErrNotInVoice;
        return false;
    }
    reInviteRetried_ = reInviteChallenged_ = false;
    glareRetryAtMs_ = 0;
    return SendReInvite(kind);
}

bool CCallSIP::HoldLine() {
    if (!StartHoldChange(1)) return false;
    host_->PostTryingToHold(line_);
    return true;
}

bool CCallSIP::UnHoldLine() {
    if (!StartHoldChange(2)) return false;
    host_->SetLineHold(line_, false);
    host_->PostTryingToUnHold(line_);
    return true;
}

bool CCallSIP::OnReInvite(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) {
    uint32_t cseq = 0;
    CKivString method;
    request.GetCSeqParts(cseq, method);
    if (cseq == lastReInviteCSeq_ && Same(TopBranch(request), lastReInviteBranch_)) {
        // A retransmission: repeat our answer while it is not acknowledged.
        if (IsRowInUse(kRowOk) || IsRowInUse(kRowFinalError)) Send(lastAnswer_);
        return true;
    }
    lastReInviteCSeq_ = cseq;
    lastReInviteBranch_ = TopBranch(request);
    if (IsRowInUse(kRowInvite) && !inviteFinal_) {
        // Our own re-INVITE is pending: glare.
        SendResponse(request, sourceHost, sourcePort, 491, "Request Pending", CKivString(), 0);
        return false;
    }
    CKivString failure;
    if (!CRequestCheck::CheckAccept(request, failure)) {
        SendResponse(request, sourceHost, sourcePort, 406, failure.GetText(), CKivString(), kRowFinalError);
        return false;
    }
    const CKivString body = request.GetBody();
    if (body.IsEmpty()) {
        // No offer: ours is the current SDP, sent in the 200; the peer's
        // answer comes in the ACK.
        if (lastLocalSdp_.IsEmpty()) return false;
        lastInvite_ = request.GetSourceText();
        offerInOk_ = true;
        SendResponse(request, sourceHost, sourcePort, 200, "OK", lastLocalSdp_, kRowOk);
        return true;
    }
    CPacketParseSDP parser;
    CKivString offeredAudioDir, offeredVideoDir;
    CAudioCodecList offerAudio;
    CVideoCodecList offerVideo;
    if (!parser.Parse(body.GetText())) return false;
    int telephoneEvent = -1;
    parser.GetAudioCodecs(0, offerAudio, telephoneEvent);
    parser.GetVideoCodecs(0, offerVideo);
    // The answer takes of the new offer only the codecs the call's own side
    // took; none in common leaves the session as it was (488).
    CKivStringList answerAudio, answerAudioMaps, answerVideo, answerVideoMaps;
    CommonCodecs(offerAudio.GetPayloads(), offerAudio.GetRtpmaps(), localAudio_.GetRtpmaps(), answerAudio,
                 answerAudioMaps);
    CommonCodecs(offerVideo.GetPayloads(), offerVideo.GetRtpmaps(), localVideo_.GetRtpmaps(), answerVideo,
                 answerVideoMaps);
    if (answerAudio.GetCount() == 0) {
        SendResponse(request, sourceHost, sourcePort, 488, "Not Acceptable Here", CKivString(), kRowFinalError);
        return false;
    }
    telephoneEvent_ = telephoneEvent;
    FollowPeerHold(*host_, line_, remoteHold_, PeerHolds(parser));
    parser.GetAudioDirection(0, offeredAudioDir);
    parser.GetVideoDirection(0, offeredVideoDir);
    lastInvite_ = request.GetSourceText();
    offerInOk_ = false;
    CKivString address;
    int audioPort = -1, videoPort = -1;
    if (!host_->GetLineMedia(line_, address, audioPort, videoPort)) audioPort = videoPort = -1;
    // The answer has the offer's m-lines, each direction the mirror of the
    // offered one.
    sdpBuilder_.SetMediaShape(body.GetText());
    CAudioCodecList answerAudioList;
    CVideoCodecList answerVideoList;
    answerAudioList.SetLists(answerAudio, answerAudioMaps);
    answerVideoList.SetLists(answerVideo, answerVideoMaps);
    CKivString sdp;
    if (!sdpBuilder_.Build(login_.GetText(), host_->GetSdpSubject().GetText(), AnswerDirection(offeredAudioDir),
                           AnswerDirection(offeredVideoDir), address.GetText(), address.GetText(), audioPort,
                           videoPort, answerAudioList, answerVideoList, sdp) ||
        sdp.IsEmpty()) {
        lastError_ = kErrSdp;
        return false;
    }
    NoteLocalSdp(sdp);
    SendResponse(request, sourceHost, sourcePort, 200, "OK", sdp, kRowOk);
    // A session refresh (the same media as before) changes nothing on the
    // owner's side.
    const CKivString summary = RemoteMediaSummary(parser);
    if (summary == remoteMedia_) return true;
    remoteMedia_ = summary;
    host_->RaiseIncomingRefreshCallStarted(line_, offeredAudioDir.GetText(), offeredVideoDir.GetText(),
                                           offerAudio.GetPayloads(), offerAudio.GetRtpmaps(),
                                           offerVideo.GetPayloads(), offerVideo.GetRtpmaps());
    return true;
}

bool CCallSIP::Transfer(const CKivString& target, const CKivString& replaces) {
    CKivString authorization, proxyAuthorization;
    Credentials("REFER", authorization, proxyAuthorization);
    SSipOutgoing out;
    if (!dialog_.BuildRefer(UserAgent(), target, replaces, authorization, proxyAuthorization, out)) return true;
    referTarget_ = target;
    referReplaces_ = replaces;
    lastSentRefer_ = out.text;
    referChallenged_ = false;
    RememberSent(out.text);
    StoreRow(kRowRefer, out);
    Send(out);
    return true;
}

void CCallSIP::OnReferResponse(const CMessageSIP& response) {
    const int status = response.GetStatusCode();
    if (status < 200) return;
    ClearRow(kRowRefer);
    if (status < 300) {
        host_->PostTransferCallAccepted(line_);
        return;
    }
    if ((status == 401 || status == 407) && !referChallenged_) {
        referChallenged_ = true;
        if (RetryWithCredentials(response, "REFER")) return;
    }
    host_->PostTransferCallFailed(line_, status, response.GetReasonPhrase().GetText());
}

void CCallSIP::OnNotify(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) {
    SendResponse(request, sourceHost, sourcePort, 200, "OK", CKivString(), 0);
    CKivString event = request.GetEvent();
    event.MakeLower();
    if (event.Find("refer") < 0) return;
    CKivString body = request.GetBody();
    CKivString upper(body);
    upper.MakeUpper();
    if (upper.Find("200 OK") >= 0) {
        if (State() != kIdle) {
            host_->PostHungupCall(line_);
            DisconnectCall();
        }
        return;
    }
    // The sipfrag status line: "SIP/2.0 <code> <reason>".
    int lineEnd = body.Find("\r\n");
    CKivString statusLine = lineEnd >= 0 ? body.Left(lineEnd) : body;
    const int first = statusLine.Find(" ");
    if (first < 0) return;
    const int second = statusLine.Find(" ", first + 1);
    const CKivString code =
        second < 0 ? statusLine.Mid(first + 1, statusLine.GetLength() - first - 1) : statusLine.Mid(first + 1, second - first - 1);
    if (code.GetLength() != 3) return;
    for (int i = 0; i < 3; ++i)
        if (code.GetAt(i) < '0' || code.GetAt(i) > '9') return;
    const int value = static_cast<int>(code.ToUInt());
    CKivString reason = second < 0 ? CKivString() : statusLine.Mid(second + 1, statusLine.GetLength() - second - 1);
    reason.Remove("\r\n");
    if (value >= 300 && value <= 699) host_->PostTransferCallFailed(line_, value, reason.GetText());
}

bool CCallSIP::SendDigitInfo(int signal) {
    if (State() == kIdle) return true;
    SSipOutgoing out;
    CKivString cseqText;
    if (!dialog_.BuildInfoDtmf(UserAgent(), signal, 200, out, cseqText)) return true;
    RememberSent(out.text);
    const CKivString key = cseqText + "INFO";
    AddRow(key.GetText(), out.text.GetText(), out.host.GetText(), out.port);
    Send(out);
    return true;
}

void CCallSIP::OnInfoResponse(const CMessageSIP& response) {
    const int status = response.GetStatusCode();
    if (status < 200) return;
    uint32_t number = 0;
    CKivString method;
    if (!response.GetCSeqParts(number, method)) return;
    CKivString key;
    key.Format("%uINFO", number);
    // Any final answer ends the INFO's retransmission; a refusal leaves the call alone.
    ClearRowByKey(key.GetText());
}

} // namespace KivPhoneSDK
