#include "sip/facade/UserAgentCallControl.h"

#include <vector>

#include "sip/call/CallSIP.h"
#include "sip/core/UserAgentErrors.h"
#include "sip/message/SipAddress.h"

namespace KivPhoneSDK {
namespace {

const CKivString kSendRecv("sendrecv");

const CKivString& DirectionOr(const CKivString& direction) { return direction.IsEmpty() ? kSendRecv : direction; }

// The DTMF event code of a one-character digit text, or -1.
int DigitCode(const CKivString& digit) {
    if (digit.GetLength() != 1) return -1;
    const char c = digit.GetText()[0];
    if (c >= '0' && c <= '9') return c - '0';
    if (c == '*') return 10;
    if (c == '#') return 11;
    if (c >= 'A' && c <= 'D') return 12 + (c - 'A');
    if (c >= 'a' && c <= 'd') return 12 + (c - 'a');
    return -1;
}

} // namespace

CUserAgentCallControl::CUserAgentCallControl(CKivUserAgentMain& core, CUserAgentCallHost& host)
    : core_(core), host_(host) {}

bool CUserAgentCallControl::IsSafeText(const CKivString& text) {
    return text.Find("\r") < 0 && text.Find("\n") < 0;
}

bool CUserAgentCallControl::CheckInit() {
    if (core_.IsInitialized()) return true;
    lastError_ = kErrNotInitialized;
    return false;
}

CUserAgentCallControl::LineCheck CUserAgentCallControl::CheckLine(int line) {
    if (line > kMaxLine) return LineCheck::AboveLimit;
    if (line < 0) {
        lastError_ = kErrInvalidArgument;
        return LineCheck::Refused;
    }
    return LineCheck::Ok;
}

CCallSIP* CUserAgentCallControl::LineCall(int line) {
    return dynamic_cast<CCallSIP*>(core_.GetLineTable().GetCall(line));
}

bool CUserAgentCallControl::PrepareLine(int line) {
    CMediaRTP& media = core_.GetMedia();
    media.CloseLine(line);
    const char* local = core_.GetLocalAddress().GetText();
    if (!media.OpenLine(line, local, local, -1, -1)) return Fail(media.GetLastError());
    return true;
}

void CUserAgentCallControl::CopyHeaders(int line, int index, CCallSIP& call) {
    CKivStringList names, values, referNames, referValues;
    core_.GetLineTable().GetHeaders(line, index, names, values);
    referTo_.Get(0, referNames, referValues);
    call.Dialog().SetCustomHeaders(index, names, values, referNames, referValues);
}

CKivString CUserAgentCallControl::AddressAtDomain(const CKivString& user, const CKivString& displayName) const {
    return CSipAddress::BuildSipAddress(core_.GetDomain(), 0, user, displayName);
}

// ---- calls -----------------------------------------------------------------

bool CUserAgentCallControl::AcceptCall(int line, const CKivString& callId, const CKivString& audioDirection,
                                       const CKivString& videoDirection, const CKivStringList& audioPayloads,
                                       const CKivStringList& audioRtpMaps, const CKivStringList& videoPayloads,
                                       const CKivStringList& videoRtpMaps) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    if (!IsSafeText(audioDirection) || !IsSafeText(videoDirection)) return Fail(kErrInvalidArgument);
    CCallList& pending = core_.GetPendingCalls();
    CCallList& ending = core_.GetEndingCalls();
    CCallObject* call = nullptr;
    if (callId.IsEmpty()) {
        // The oldest pending call that has not ended already.
        pending.ResetCursor();
        while (CCallObject* c = pending.Next()) {
            if (!ending.Contains(c)) {
                call = c;
                break;
            }
        }
    } else {
        call = pending.FindByCallId(callId.GetText());
        if (call != nullptr && ending.Contains(call)) call = nullptr;
    }
    CCallSIP* sip = dynamic_cast<CCallSIP*>(call);
    if (sip == nullptr) return Fail(kErrNoPendingCall);
    CLineCallTable& lines = core_.GetLineTable();
    if (lines.IsLineBusy(line)) return Fail(kErrLineBusy);
    if (!PrepareLine(line)) return false;
    if (!lines.PutCall(line, call)) {
        core_.GetMedia().CloseLine(line);
        return Fail(kErrNoPendingCall);
    }
    sip->SetLine(line);
    // The layers above find their state by the call's own Call-ID, whatever
    // letter case (or empty text) the caller named it by.
    const CKivString ownCallId = call->GetCallId();
    if (sip->AcceptCall(audioDirection, videoDirection, audioPayloads, audioRtpMaps, videoPayloads,
                        videoRtpMaps)) {
        pending.Remove(call);
        boundLines_.insert(line);
        if (CKivUserAgentEventUI* queue = core_.GetEventQueue()) queue->PostIncomingCallEnded(ownCallId.GetText());
        return true;
    }
    core_.GetMedia().CloseLine(line);
    lines.TakeCallOff(line);
    sip->SetLine(-1);
    return Fail(sip->GetLastError());
}

bool CUserAgentCallControl::DialCall(int line, const CKivString& callerDisplayName, const CKivString& callerUserName,
                                     const CKivString& number, const CKivString& audioDirection,
                                     const CKivString& videoDirection, const CKivStringList& audioPayloads,
                                     const CKivStringList& audioRtpMaps, const CKivStringList& videoPayloads,
                                     const CKivStringList& videoRtpMaps) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    if (!IsSafeText(callerDisplayName) || !IsSafeText(callerUserName) || !IsSafeText(number) ||
        !IsSafeText(audioDirection) || !IsSafeText(videoDirection))
        return Fail(kErrInvalidArgument);
    CLineCallTable& lines = core_.GetLineTable();
    if (lines.IsLineBusy(line)) return Fail(kErrLineBusy);
    const CKivString to = AddressAtDomain(number, number);
    const CKivString from =
        callerUserName.IsEmpty() ? core_.GetFromAddress() : AddressAtDomain(callerUserName, callerDisplayName);
    if (to.IsEmpty() || from.IsEmpty()) return Fail(kErrInvalidArgument);
    if (!PrepareLine(line)) return false;
    CCallSIP* sip = dynamic_cast<CCallSIP*>(lines.NewCall(line));
    if (sip == nullptr) {
        core_.GetMedia().CloseLine(line);
        return false;
    }
    boundLines_.insert(line);
    sip->ResetForCall(core_.GetLocalAddress(), core_.GetLocalPort(), core_.GetServer(), core_.GetLogin(),
                      core_.GetPassword());
    sip->SetRecording(false);
    CopyHeaders(line, 0, *sip);
    if (sip->DialCall(callerDisplayName, callerUserName, number, from, to, DirectionOr(audioDirection),
                      DirectionOr(videoDirection), audioPayloads, audioRtpMaps, videoPayloads, videoRtpMaps))
        return true;
    core_.GetMedia().CloseLine(line);
    return Fail(sip->GetLastError());
}

bool CUserAgentCallControl::RejectCall(const CKivString& callId) {
    CCallObject* call = callId.IsEmpty() ? nullptr : core_.GetPendingCalls().FindByCallId(callId.GetText());
    if (call != nullptr && core_.GetEndingCalls().Contains(call)) call = nullptr;
    CCallSIP* sip = dynamic_cast<CCallSIP*>(call);
    if (sip == nullptr) return Fail(kErrNoPendingCall);
    const CKivString ownCallId = call->GetCallId();
    if (!sip->RejectCall()) return false;
    if (CKivUserAgentEventUI* queue = core_.GetEventQueue()) queue->PostIncomingCallEnded(ownCallId.GetText());
    return true;
}

bool CUserAgentCallControl::DisconnectCall(int line) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    CCallSIP* sip = LineCall(line);
    if (sip == nullptr) return false;
    if (!sip->DisconnectCall()) return Fail(sip->GetLastError());
    return true;
}

bool CUserAgentCallControl::HoldLine(int line) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    if (!core_.GetLineTable().IsLineBusy(line)) return Fail(kErrNotInCall);
    CCallSIP* sip = LineCall(line);
    if (sip == nullptr) return Fail(kErrNotInCall);
    if (!sip->HoldLine()) return Fail(sip->GetLastError());
    core_.GetMedia().HoldLine(line);
    return true;
}

bool CUserAgentCallControl::UnHoldLine(int line) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    if (!core_.GetLineTable().IsLineBusy(line)) return Fail(kErrNotInCall);
    CCallSIP* sip = LineCall(line);
    if (sip == nullptr) return Fail(kErrNotInCall);
    if (!sip->UnHoldLine()) return Fail(sip->GetLastError());
    core_.GetMedia().UnHoldLine(line);
    return true;
}

bool CUserAgentCallControl::TransferCallBlind(int line, const CKivString& target) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    if (!IsSafeText(target)) return Fail(kErrInvalidArgument);
    if (!core_.GetLineTable().IsLineBusy(line)) return Fail(kErrNotInCall);
    CCallSIP* sip = LineCall(line);
    if (sip == nullptr) return Fail(kErrNotInCall);
    const CKivString referTo = AddressAtDomain(target, target);
    if (referTo.IsEmpty()) return Fail(kErrInvalidArgument);
    CopyHeaders(line, 1, *sip);
    if (!sip->Transfer(referTo, CKivString())) return Fail(sip->GetLastError());
    return true;
}

bool CUserAgentCallControl::TransferCallConsult(int line, int otherLine) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    if (otherLine == line || otherLine < 0 || otherLine > kMaxLine) return Fail(kErrInvalidArgument);
    CLineCallTable& lines = core_.GetLineTable();
    if (!lines.IsLineBusy(line) || !lines.IsLineBusy(otherLine)) return Fail(kErrNotInCall);
    CCallSIP* sip = LineCall(line);
    CCallSIP* other = LineCall(otherLine);
    if (sip == nullptr || other == nullptr) return Fail(kErrNotInCall);
    CopyHeaders(line, 1, *sip);
    CSIP& dialog = other->Dialog();
    const CKivString replaces =
        dialog.GetCallId() + ";to-tag=" + dialog.GetRemoteTag() + ";from-tag=" + dialog.GetLocalTag();
    const CKivString referTo = CSipAddress::ToPlainSipUri(dialog.GetTo());
    if (referTo.IsEmpty()) return Fail(kErrNotInCall);
    if (!sip->Transfer(referTo, replaces)) return Fail(sip->GetLastError());
    return true;
}

bool CUserAgentCallControl::DigitDTMF(int line, const CKivString& digit, int dtmfType) {
    if (!CheckInit()) return false;
    switch (CheckLine(line)) {
    case LineCheck::AboveLimit: return true;
    case LineCheck::Refused: return false;
    case LineCheck::Ok: break;
    }
    const int code = DigitCode(digit);
    if (code < 0) return Fail(kErrInvalidArgument);
    if (!core_.GetLineTable().IsLineBusy(line)) return true;
    CCallSIP* sip = LineCall(line);
    if (sip == nullptr) return true;
    CMediaRTP& media = core_.GetMedia();
    const int payload = sip->GetTelephoneEventPayload();
    auto sendRtp = [&]() { return media.SendDigitRTP(line, payload, code) || Fail(media.GetLastError()); };
    auto sendInfo = [&]() { return sip->SendDigitInfo(code) || Fail(sip->GetLastError()); };
    switch (dtmfType) {
    case -1: return payload >= 0 ? sendRtp() : sendInfo();
    case 0: return payload >= 0 && sendRtp();
    case 1: return sendInfo();
    case 2: return media.SendDigitInBand(line, code) || Fail(media.GetLastError());
    default: return true;
    }
}

bool CUserAgentCallControl::IsCallConnected(int line) {
    if (!CheckInit()) return false;
    if (line == -1) return core_.GetLineTable().AnyConnected();
    if (CheckLine(line) != LineCheck::Ok) return false;
    const CLineCallTable::LineRecord* record = core_.GetLineTable().Find(line);
    return record != nullptr && record->call != nullptr && record->call->IsMediaConnected();
}

bool CUserAgentCallControl::IsCallHold(int line) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    return core_.GetMedia().IsLineHold(line);
}

// ---- settings ----------------------------------------------------------------

bool CUserAgentCallControl::DonotDisturb(bool enable) {
    core_.SetDoNotDisturb(enable);
    return true;
}

bool CUserAgentCallControl::ForwardCall(bool enable, const CKivString& target) {
    if (enable && !IsSafeText(target)) return Fail(kErrInvalidArgument);
    core_.SetForwarding(enable, enable ? target : CKivString());
    return true;
}

bool CUserAgentCallControl::SetSubjectSDP(const CKivString& subject) {
    if (!IsSafeText(subject)) return Fail(kErrInvalidArgument);
    host_.SetSdpSubject(subject);
    return true;
}

bool CUserAgentCallControl::SetUserAgentSIP(const CKivString& text) {
    if (!IsSafeText(text)) return Fail(kErrInvalidArgument);
    if (!CKivUserAgentMain::FitsTextBound(text)) return Fail(kErrTextTooLong);
    core_.SetUserAgent(text);
    return true;
}

bool CUserAgentCallControl::SetSessionLostTick(int ticks) {
    if (core_.IsInitialized()) core_.GetMedia().SetSessionLostTick(ticks <= 0 ? 10 : ticks);
    return true;
}

// ---- registration ------------------------------------------------------------

bool CUserAgentCallControl::RegisterToProxy(int expires) {
    if (!CheckInit()) return false;
    if (expires < 1 || expires > 86400) return Fail(kErrInvalidArgument);
    if (!core_.RegisterToProxy(expires)) return Fail(core_.CRegisterSIP::GetLastError());
    return true;
}

bool CUserAgentCallControl::UnRegisterToProxy() {
    if (!CheckInit()) return false;
    if (!core_.UnRegisterToProxy()) return Fail(core_.CRegisterSIP::GetLastError());
    if (services_ != nullptr) services_->UnsubscribeAll();
    return true;
}

bool CUserAgentCallControl::AutoRegistration(bool enable, int retryCount, int retryIntervalSeconds) {
    if (!CheckInit()) return false;
    if (enable && (retryIntervalSeconds < 1 || retryIntervalSeconds > 3600)) return Fail(kErrInvalidArgument);
    core_.AutoRegistration(enable, retryCount, retryIntervalSeconds);
    return true;
}

bool CUserAgentCallControl::EnableKeepAlive(int seconds) {
    if (!CheckInit()) return false;
    if (seconds > 3600) return Fail(kErrInvalidArgument);
    if (seconds < 1) core_.DisableKeepAlive();
    else core_.EnableKeepAlive(seconds);
    return true;
}

void CUserAgentCallControl::DisableKeepAlive() {
    if (core_.IsInitialized()) core_.DisableKeepAlive();
}

// ---- custom headers ----------------------------------------------------------

bool CUserAgentCallControl::AddCustomHeader(int line, int index, const CKivString& name, const CKivString& value) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    if (index < 0 || index >= CCustomHeaderStore::kSlotCount || !IsSafeText(name) || !IsSafeText(value))
        return Fail(kErrInvalidArgument);
    if (!CKivUserAgentMain::FitsTextBound(name + value)) return Fail(kErrTextTooLong);
    if (!core_.GetLineTable().AddHeader(line, index, name, value)) return Fail(kErrInvalidArgument);
    return true;
}

bool CUserAgentCallControl::RemoveCustomHeader(int line, int index, const CKivString& name) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    if (index < 0 || index >= CCustomHeaderStore::kSlotCount) return Fail(kErrInvalidArgument);
    core_.GetLineTable().RemoveHeader(line, index, name);
    return true;
}

bool CUserAgentCallControl::RemoveCustomHeaderAll(int line, int index) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    if (index < 0 || index >= CCustomHeaderStore::kSlotCount) return Fail(kErrInvalidArgument);
    core_.GetLineTable().RemoveAllHeaders(line, index);
    return true;
}

bool CUserAgentCallControl::AddCustomHeaderReferToURI(const CKivString& name, const CKivString& value) {
    if (!CheckInit()) return false;
    if (!IsSafeText(name) || !IsSafeText(value)) return Fail(kErrInvalidArgument);
    if (!CKivUserAgentMain::FitsTextBound(name + value)) return Fail(kErrTextTooLong);
    if (!referTo_.Add(0, name, value)) return Fail(kErrInvalidArgument);
    return true;
}

bool CUserAgentCallControl::RemoveCustomHeaderReferToURI(const CKivString& name) {
    if (!core_.IsInitialized()) return false;
    referTo_.Remove(0, name);
    return true;
}

bool CUserAgentCallControl::RemoveCustomHeaderAllReferToURI() {
    if (!core_.IsInitialized()) return false;
    referTo_.RemoveAll(0);
    return true;
}

// ---- media -------------------------------------------------------------------

bool CUserAgentCallControl::PostAudioDataRTP(int line, const uint8_t* packet, int length) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    core_.GetMedia().PostAudioDataRTP(line, packet, length);
    return true;
}

bool CUserAgentCallControl::PostVideoDataRTP(int line, const uint8_t* packet, int length) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    core_.GetMedia().PostVideoDataRTP(line, packet, length);
    return true;
}

bool CUserAgentCallControl::PostVideoDataRTCP(int line, const uint8_t* packet, int length) {
    if (!CheckInit() || CheckLine(line) != LineCheck::Ok) return false;
    core_.GetMedia().PostVideoDataRTCP(line, packet, length);
    return true;
}

// ---- chat and busy lamp ------------------------------------------------------

#define KIV_SERVICE_OP(call)                                         \
    if (!CheckInit() || services_ == nullptr) return false;          \
    if (!(services_->call)) return Fail(services_->GetLastError()); \
    return true

bool CUserAgentCallControl::ChatAddContact(const CKivString& contact, bool subscribePresence) {
    if (!IsSafeText(contact) && core_.IsInitialized()) return Fail(kErrInvalidArgument);
    KIV_SERVICE_OP(ChatAddContact(contact, subscribePresence));
}

bool CUserAgentCallControl::ChatFindContact(const CKivString& contact) {
    if (!CheckInit() || services_ == nullptr) return false;
    return services_->ChatFindContact(contact);
}

bool CUserAgentCallControl::ChatRemoveContact(const CKivString& contact) {
    KIV_SERVICE_OP(ChatRemoveContact(contact));
}

bool CUserAgentCallControl::ChatSubscribeContactAll() { KIV_SERVICE_OP(ChatSubscribeContactAll()); }

bool CUserAgentCallControl::ChatSetMyStatus(int status) { KIV_SERVICE_OP(ChatSetMyStatus(status)); }

bool CUserAgentCallControl::ChatSendMessageText(const CKivString& contact, const CKivString& message, int type,
                                                int userValue) {
    if (!IsSafeText(contact) && core_.IsInitialized()) return Fail(kErrInvalidArgument);
    KIV_SERVICE_OP(ChatSendMessageText(contact, message, type, userValue));
}

bool CUserAgentCallControl::ChatSendMessageTyping(const CKivString& contact, int userValue) {
    if (!IsSafeText(contact) && core_.IsInitialized()) return Fail(kErrInvalidArgument);
    KIV_SERVICE_OP(ChatSendMessageTyping(contact, userValue));
}

bool CUserAgentCallControl::BusyLampAddContact(const CKivString& contact) {
    if (!IsSafeText(contact) && core_.IsInitialized()) return Fail(kErrInvalidArgument);
    KIV_SERVICE_OP(BusyLampAddContact(contact));
}

bool CUserAgentCallControl::BusyLampFindContact(const CKivString& contact) {
    if (!CheckInit() || services_ == nullptr) return false;
    return services_->BusyLampFindContact(contact);
}

int CUserAgentCallControl::BusyLampGetContactStatus(const CKivString& contact) {
    if (!CheckInit() || services_ == nullptr) return -1;
    const int status = services_->BusyLampGetContactStatus(contact);
    if (status == -1) lastError_ = services_->GetLastError();
    return status;
}

bool CUserAgentCallControl::BusyLampRemoveContact(const CKivString& contact) {
    KIV_SERVICE_OP(BusyLampRemoveContact(contact));
}

bool CUserAgentCallControl::BusyLampSubscribeContactAll() { KIV_SERVICE_OP(BusyLampSubscribeContactAll()); }

#undef KIV_SERVICE_OP

// ---- stopping ----------------------------------------------------------------

void CUserAgentCallControl::HangUpAll() {
    CLineCallTable& lines = core_.GetLineTable();
    CCallList& pending = core_.GetPendingCalls();
    CCallList& ending = core_.GetEndingCalls();
    for (const int line : boundLines_) {
        CLineCallTable::LineRecord* record = lines.Find(line);
        if (record == nullptr || record->call == nullptr) continue;
        CCallObject* call = record->call;
        if (call->GetDialogState() == 0) continue;
        // Abort sends the BYE or CANCEL; the call leaves the line so that it
        // does not go on retransmitting while the un-REGISTER is under way.
        call->Abort();
        lines.TakeCallOff(line);
        if (!pending.Contains(call)) delete call;
    }
    boundLines_.clear();
    std::vector<CCallObject*> waiting;
    pending.ResetCursor();
    while (CCallObject* call = pending.Next()) {
        if (!ending.Contains(call)) waiting.push_back(call);
    }
    for (CCallObject* call : waiting) {
        if (CCallSIPHandler* handler = dynamic_cast<CCallSIPHandler*>(call))
            handler->EndPending(480, "Temporarily Unavailable");
        call->Abort();
        core_.EndPendingCallLater(call);
    }
}

} // namespace KivPhoneSDK
