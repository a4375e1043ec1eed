#include "frontend/session/KivWebSocketPhone.h"

#include "frontend/session/KivAllowedServers.h"
#include "frontend/session/KivRequestErrors.h"
#include "platform/KivClock.h"
#include "platform/KivLog.h"
#include "sip/core/UserAgentErrors.h"
#include "sip/facade/KivUserAgentLib.h"
#include "sip/message/SipAddress.h"
#include "syslib/KivPtrList.h"
#include "webrtc/session/KivPhoneMainWebRTC.h"

#include <algorithm>
#include <cstring>

namespace KivWebSocketServer {

using KivPhoneSDK::CKivUserAgentLib;
using KivSystemLib::CKivPtrList;
using KivSystemLib::CKivString;

namespace {

// The parameters of one event, in argument order; Send writes and sends the
// event and frees what is left.
class EventWriter {
public:
    explicit EventWriter(CKivWebSocketPhone& session) : session_(session), list_(new CKivPtrList()) {}
    ~EventWriter() { CBuildJSON::FreeParamList(list_); }
    EventWriter& Text(const char* text) {
        CParamBuildJSON::AddText(*list_, text ? text : "");
        return *this;
    }
    EventWriter& Int(int number) {
        CParamBuildJSON::AddInt(*list_, number);
        return *this;
    }
    EventWriter& UInt64(uint64_t number) {
        CParamBuildJSON::AddUInt64(*list_, number);
        return *this;
    }
    EventWriter& Bool(bool flag) {
        CParamBuildJSON::AddBool(*list_, flag);
        return *this;
    }
    void Send(const char* name) { session_.SendText(CBuildJSON::BuildEvent(name, list_)); }

private:
    CKivWebSocketPhone& session_;
    CKivPtrList* list_;
};

// A line parameter: an integer 0 or 1 (negative values fail too).
bool PopLine(CParamListJSON& params, int& line) {
    int32_t value = 0;
    if (!params.PopInt(value)) return false;
    if (static_cast<uint32_t>(value) > 1u) {
        params.RefuseLast(CParamListJSON::Failure::OutOfRange);
        return false;
    }
    line = value;
    return true;
}

using Handler = void (*)(KivWebRTC::CKivPhoneMainWebRTC& bridge, CKivUserAgentLib& ua, CKivWebSocketPhone& session,
                         CParamListJSON& params);

struct FunctionEntry {
    const char* name;
    Handler handler;
    // The names of its parameters in order, separated by blanks: the error
    // of a parameter that cannot be used names it.
    const char* params;
};

// The name at index of a blank-separated list; "" past its end.
CKivString NameAt(const char* names, int index) {
    const char* p = names;
    for (int i = 0; i < index && p != nullptr; ++i) {
        p = std::strchr(p, ' ');
        if (p != nullptr) ++p;
    }
    if (p == nullptr || index < 0) return CKivString();
    const char* end = std::strchr(p, ' ');
    CKivString name;
    name.Assign(p, end != nullptr ? static_cast<int>(end - p) : static_cast<int>(std::strlen(p)));
    return name;
}

// The longest unknown function name that an error repeats.
constexpr size_t kShownNameChars = 100;

void Nothing(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib&, CKivWebSocketPhone&, CParamListJSON&) {}

// The error of a request that names a SIP server the installation does not
// allow: nothing is sent.
constexpr int kErrServerNotAllowed = 22;

void RefuseServer(CKivWebSocketPhone& session, const char* funcName) {
    session.OnKivErrorMsg(funcName, KivPhoneSDK::GetUserAgentErrorText(kErrServerNotAllowed), kErrServerNotAllowed);
}

// The SIP server of an Initialize, as the user agent will send to it.
bool ServerAllowed(const CKivString& host, int port) {
    const CKivAllowedServers allowed = CKivAllowedServers::FromSettings();
    if (allowed.AllowsAny()) return true;
    CKivString hopHost;
    int hopPort = 5060;
    const CKivString hop = KivPhoneSDK::CSipAddress::BuildSipAddress(host, port, CKivString(), CKivString());
    if (hop.IsEmpty() || !KivPhoneSDK::CSipAddress::ParseHostPort(hop, hopHost, hopPort)) return false;
    return allowed.Allows(hopHost.GetText(), hopPort);
}

// A dialled number or transfer target that carries its own destination (a
// maddr parameter) must name an allowed server too.
bool TargetAllowed(const CKivString& target) {
    CKivString lower = target;
    lower.MakeLower();
    if (lower.Find("maddr") < 0) return true;
    const CKivAllowedServers allowed = CKivAllowedServers::FromSettings();
    if (allowed.AllowsAny()) return true;
    KivPhoneSDK::SSipAddressParts parts;
    if (!KivPhoneSDK::CSipAddress::Parse(target, parts)) return false;
    return parts.maddr.IsEmpty() || allowed.Allows(parts.maddr.GetText(), parts.port);
}

// Starts the user agent on the account; a running one (the bridge's calls
// and legs too) is stopped first.
void RunInitialize(KivWebRTC::CKivPhoneMainWebRTC& bridge, CKivUserAgentLib& ua,
                   const CKivWebSocketPhone::SInitializeArgs& a) {
    bridge.UnInitialize();
    if (ua.Initialize(CKivString(), -1, a.texts[0], a.texts[1], a.texts[2], a.texts[3], a.texts[4], a.texts[5],
                      a.serverPort, CKivString(), -1)) {
        ua.EnableKeepAlive(12);
        ua.SetSessionLostTick(10);
    }
}

void Initialize(KivWebRTC::CKivPhoneMainWebRTC& bridge, CKivUserAgentLib& ua, CKivWebSocketPhone& session,
                CParamListJSON& p) {
    CKivWebSocketPhone::SInitializeArgs args;
    for (CKivString& t : args.texts)
        if (!p.PopString(t)) return;
    if (!p.PopInt(args.serverPort)) return;
    CKivString announced;
    if (!p.PopOptionalString(announced)) {
        if (p.GetFailure() != CParamListJSON::Failure::None) return;
        announced = CKivString();
    }
    if (!ServerAllowed(args.texts[5], args.serverPort)) {
        RefuseServer(session, "Initialize");
        return;
    }
    // The user's name and the server; never the password (texts[3]).
    KIV_LOG_INFO("Initialize: user %s at SIP server %s:%d", args.texts[1].GetText(), args.texts[5].GetText(),
                 static_cast<int>(args.serverPort));
    if (!bridge.SetBrowserAddress(session.GetBrowserAddress(), session.GetBrowserPort(), announced)) return;
    if (!ua.IsStopped()) {
        // A running account is un-registered first, as at the end of a
        // session: the new user agent starts once the registrar has answered
        // (its challenge answered too) or the stop time-out has passed, so
        // that the old binding does not stay behind at the registrar.
        bridge.UnInitialize();
        if (!ua.IsStopped()) {
            session.DeferInitialize(args);
            return;
        }
    }
    RunInitialize(bridge, ua, args);
}

void UnInitialize(KivWebRTC::CKivPhoneMainWebRTC& bridge, CKivUserAgentLib&, CKivWebSocketPhone&, CParamListJSON&) {
    bridge.UnInitialize();
}

void RegisterToProxy(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&, CParamListJSON& p) {
    int32_t expires = 0;
    if (!p.PopInt(expires)) return;
    if (ua.RegisterToProxy(expires)) ua.AutoRegistration(true, -1, 4);
}

void UnRegisterToProxy(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&, CParamListJSON&) {
    ua.UnRegisterToProxy();
}

void DialCall(KivWebRTC::CKivPhoneMainWebRTC& bridge, CKivUserAgentLib&, CKivWebSocketPhone& session,
              CParamListJSON& p) {
    int line = 0;
    CKivString offer, displayName, userName, number;
    if (!PopLine(p, line) || !p.PopString(offer) || !p.PopString(displayName) || !p.PopString(userName) ||
        !p.PopString(number))
        return;
    // An empty number would call the domain itself.
    if (number.IsEmpty()) {
        p.RefuseLast(CParamListJSON::Failure::Empty);
        return;
    }
    if (!TargetAllowed(number)) {
        RefuseServer(session, "DialCall");
        return;
    }
    bridge.DialCall(line, offer, displayName, userName, number);
}

void DisconnectCall(KivWebRTC::CKivPhoneMainWebRTC& bridge, CKivUserAgentLib&, CKivWebSocketPhone&,
                    CParamListJSON& p) {
    int line = 0;
    if (!PopLine(p, line)) return;
    // Clears the line's connected flag, closes its leg's media when there is
    // one, and always asks the user agent to disconnect.
    bridge.DisconnectCall(line);
}

void AcceptCall(KivWebRTC::CKivPhoneMainWebRTC& bridge, CKivUserAgentLib&, CKivWebSocketPhone&, CParamListJSON& p) {
    int line = 0;
    CKivString answer, callId;
    if (!PopLine(p, line) || !p.PopString(answer) || !p.PopString(callId)) return;
    bridge.AcceptCall(line, answer, callId);
}

void RejectCall(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&, CParamListJSON& p) {
    CKivString callId;
    if (p.PopString(callId)) ua.RejectCall(callId);
}

void TransferCallBlind(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone& session,
                       CParamListJSON& p) {
    int line = 0;
    CKivString target;
    if (!PopLine(p, line) || !p.PopString(target)) return;
    if (!TargetAllowed(target)) {
        RefuseServer(session, "TransferCallBlind");
        return;
    }
    ua.TransferCallBlind(line, target);
}

void TransferCallConsult(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&,
                         CParamListJSON& p) {
    int line = 0, other = 0;
    if (PopLine(p, line) && PopLine(p, other)) ua.TransferCallConsult(line, other);
}

template <bool (CKivUserAgentLib::*Op)(int)>
void LineOp(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&, CParamListJSON& p) {
    int line = 0;
    if (PopLine(p, line)) (ua.*Op)(line);
}

template <bool (CKivUserAgentLib::*Op)(int)>
void IntOp(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&, CParamListJSON& p) {
    int32_t value = 0;
    if (p.PopInt(value)) (ua.*Op)(value);
}

template <bool (CKivUserAgentLib::*Op)(const CKivString&)>
void TextOp(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&, CParamListJSON& p) {
    CKivString text;
    if (p.PopString(text)) (ua.*Op)(text);
}

template <typename R, R (CKivUserAgentLib::*Op)()>
void NoArgOp(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&, CParamListJSON&) {
    (ua.*Op)();
}

void DigitDTMF(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&, CParamListJSON& p) {
    int line = 0;
    CKivString digits;
    if (!PopLine(p, line) || !p.PopString(digits)) return;
    int32_t type = -1;
    if (!p.PopOptionalInt(type)) {
        if (p.GetFailure() != CParamListJSON::Failure::None) return;
        type = -1;
    }
    ua.DigitDTMF(line, digits, type);
}

void DonotDisturb(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&, CParamListJSON& p) {
    bool enable = false;
    if (p.PopBool(enable)) ua.DonotDisturb(enable);
}

void ChatAddContact(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&, CParamListJSON& p) {
    CKivString contact;
    bool subscribe = false;
    if (p.PopString(contact) && p.PopBool(subscribe)) ua.ChatAddContact(contact, subscribe);
}

void ChatSendMessageTyping(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&,
                           CParamListJSON& p) {
    CKivString contact;
    int32_t userValue = 0;
    if (p.PopString(contact) && p.PopInt(userValue)) ua.ChatSendMessageTyping(contact, userValue);
}

void ChatSendMessageText(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&,
                         CParamListJSON& p) {
    CKivString contact, message;
    int32_t type = 0, userValue = 0;
    if (p.PopString(contact) && p.PopString(message) && p.PopInt(type) && p.PopInt(userValue))
        ua.ChatSendMessageText(contact, message, type, userValue);
}

void ForwardCall(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&, CParamListJSON& p) {
    bool enable = false;
    CKivString target;
    if (p.PopBool(enable) && p.PopString(target)) ua.ForwardCall(enable, target);
}

void AddCustomHeader(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&, CParamListJSON& p) {
    int line = 0;
    int32_t index = 0;
    CKivString name, value;
    if (PopLine(p, line) && p.PopInt(index) && p.PopString(name) && p.PopString(value))
        ua.AddCustomHeader(line, index, name, value);
}

void RemoveCustomHeader(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&,
                        CParamListJSON& p) {
    int line = 0;
    int32_t index = 0;
    CKivString name;
    if (PopLine(p, line) && p.PopInt(index) && p.PopString(name)) ua.RemoveCustomHeader(line, index, name);
}

void RemoveCustomHeaderAll(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&,
                           CParamListJSON& p) {
    int line = 0;
    int32_t index = 0;
    if (PopLine(p, line) && p.PopInt(index)) ua.RemoveCustomHeaderAll(line, index);
}

void AddCustomHeaderReferToURI(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&,
                               CParamListJSON& p) {
    CKivString name, value;
    if (p.PopString(name) && p.PopString(value)) ua.AddCustomHeaderReferToURI(name, value);
}

void AutoRegistration(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&,
                      CParamListJSON& p) {
    bool enable = false;
    int32_t count = 0, interval = 0;
    if (p.PopBool(enable) && p.PopInt(count) && p.PopInt(interval)) ua.AutoRegistration(enable, count, interval);
}

void BusyLampGetContactStatus(KivWebRTC::CKivPhoneMainWebRTC&, CKivUserAgentLib& ua, CKivWebSocketPhone&,
                              CParamListJSON& p) {
    CKivString contact;
    if (p.PopString(contact)) ua.BusyLampGetContactStatus(contact);
}

void AcceptRefreshCall(KivWebRTC::CKivPhoneMainWebRTC& bridge, CKivUserAgentLib&, CKivWebSocketPhone&,
                       CParamListJSON& p) {
    int line = 0;
    CKivString sdp;
    if (!PopLine(p, line) || !p.PopString(sdp)) return;
    if (!bridge.GetLineLeg(line)) return;
    if (bridge.IsLineDialledHere(line))
        bridge.AcceptRefreshOutboundCall(line, sdp);
    else
        bridge.AcceptRefreshInboundCall(line, sdp);
}

// The functions in the order in which names are compared.
const FunctionEntry kFunctions[] = {
    {"GetVersionFile", Nothing, ""},
    {"GetVersionSDK", Nothing, ""},
    {"Initialize", Initialize, "displayName userName login password domain sipServer sipPort announcedAddress"},
    {"UnInitialize", UnInitialize, ""},
    {"RegisterToProxy", RegisterToProxy, "expires"},
    {"UnRegisterToProxy", UnRegisterToProxy, ""},
    {"DialCall", DialCall, "line offerSdp displayName userName number"},
    {"DisconnectCall", DisconnectCall, "line"},
    {"AcceptCall", AcceptCall, "line answerSdp callId"},
    {"RejectCall", RejectCall, "callId"},
    {"TransferCallBlind", TransferCallBlind, "line target"},
    {"TransferCallConsult", TransferCallConsult, "line otherLine"},
    {"HoldCall", LineOp<&CKivUserAgentLib::HoldLine>, "line"},
    {"UnHoldCall", LineOp<&CKivUserAgentLib::UnHoldLine>, "line"},
    {"IsCallHold", LineOp<&CKivUserAgentLib::IsCallHold>, "line"},
    {"IsCallConnected", LineOp<&CKivUserAgentLib::IsCallConnected>, "line"},
    {"EnableKeepAlive", IntOp<&CKivUserAgentLib::EnableKeepAlive>, "seconds"},
    {"DisableKeepAlive", NoArgOp<void, &CKivUserAgentLib::DisableKeepAlive>, ""},
    {"DigitDTMF", DigitDTMF, "line digits dtmfType"},
    {"DonotDisturb", DonotDisturb, "enable"},
    {"SetSessionLostTick", IntOp<&CKivUserAgentLib::SetSessionLostTick>, "seconds"},
    {"SetUserAgentSIP", TextOp<&CKivUserAgentLib::SetUserAgentSIP>, "userAgent"},
    {"SetSubjectSDP", TextOp<&CKivUserAgentLib::SetSubjectSDP>, "subject"},
    {"ChatFindContact", TextOp<&CKivUserAgentLib::ChatFindContact>, "contact"},
    {"ChatAddContact", ChatAddContact, "contact subscribe"},
    {"ChatRemoveContact", TextOp<&CKivUserAgentLib::ChatRemoveContact>, "contact"},
    {"ChatSendMessageTyping", ChatSendMessageTyping, "contact number"},
    {"ChatSendMessageText", ChatSendMessageText, "contact message type number"},
    {"ChatSubscribeContactAll", NoArgOp<bool, &CKivUserAgentLib::ChatSubscribeContactAll>, ""},
    {"ChatSetMyStatus", IntOp<&CKivUserAgentLib::ChatSetMyStatus>, "status"},
    {"VoiceChanger", Nothing, ""},
    {"ForwardCall", ForwardCall, "enable target"},
    {"DetectAMD", Nothing, ""},
    {"AddCustomHeader", AddCustomHeader, "line index name value"},
    {"RemoveCustomHeader", RemoveCustomHeader, "line index name"},
    {"RemoveCustomHeaderAll", RemoveCustomHeaderAll, "line index"},
    {"AddCustomHeaderReferToURI", AddCustomHeaderReferToURI, "name value"},
    {"RemoveCustomHeaderReferToURI", TextOp<&CKivUserAgentLib::RemoveCustomHeaderReferToURI>, "name"},
    {"RemoveCustomHeaderAllReferToURI", NoArgOp<bool, &CKivUserAgentLib::RemoveCustomHeaderAllReferToURI>, ""},
    {"AutoRegistration", AutoRegistration, "enable retries interval"},
    {"BusyLampGetContactStatus", BusyLampGetContactStatus, "contact"},
    {"BusyLampFindContact", TextOp<&CKivUserAgentLib::BusyLampFindContact>, "contact"},
    {"BusyLampAddContact", TextOp<&CKivUserAgentLib::BusyLampAddContact>, "contact"},
    {"BusyLampRemoveContact", TextOp<&CKivUserAgentLib::BusyLampRemoveContact>, "contact"},
    {"BusyLampSubscribeContactAll", NoArgOp<bool, &CKivUserAgentLib::BusyLampSubscribeContactAll>, ""},
    {"AcceptRefreshCall", AcceptRefreshCall, "line sdp"},
};

} // namespace

CKivWebSocketPhone::CKivWebSocketPhone(CKivSessionOutput* output, const CKivString& browserAddress,
                                       int browserPort)
    : output_(output), browserAddress_(browserAddress), browserPort_(browserPort) {
    CreateBridge();
}

CKivWebSocketPhone::~CKivWebSocketPhone() = default;

bool CKivWebSocketPhone::SendText(const CKivString& text) { return output_ && output_->SendEventText(text); }

void CKivWebSocketPhone::OnFunctionCall(const CKivString& funcName, const CKivString& sessionId,
                                        CParamListJSON& params) {
    (void)sessionId;
    DispatchFunction(funcName, params);
}

void CKivWebSocketPhone::OnUnreadableRequest() {
    OnKivErrorMsg("", GetRequestErrorText(kErrRequestUnreadable), kErrRequestUnreadable);
}

void CKivWebSocketPhone::DispatchFunction(const CKivString& funcName, CParamListJSON& params) {
    if (!GetBridge()) return;
    const char* name = funcName.GetText();
    if (name && *name) {
        for (const FunctionEntry& f : kFunctions) {
            if (std::strcmp(f.name, name) != 0) continue;
            KIV_LOG_DEBUG("request %s", f.name);
            f.handler(*GetBridge(), GetBridge()->GetUserAgent(), *this, params);
            const int code = RequestErrorCode(params.GetFailure());
            if (code != 0) {
                CKivString text(GetRequestErrorText(code));
                text += NameAt(f.params, params.GetFailedIndex());
                OnKivErrorMsg(f.name, text.GetText(), code);
            }
            return;
        }
    }
    KIV_LOG_DEBUG("request of an unknown function");
    // The name as it came, cut to a sensible length.
    CKivString shown;
    if (name) shown.Assign(name, static_cast<int>(std::min<size_t>(std::strlen(name), kShownNameChars)));
    OnKivErrorMsg(shown.GetText(), GetRequestErrorText(kErrUnknownFunction), kErrUnknownFunction);
}

void CKivWebSocketPhone::EndSession() {
    // A deferred Initialize never runs in an ending session.
    restartPending_ = false;
    if (GetBridge()) GetBridge()->UnInitialize();
}

void CKivWebSocketPhone::DeferInitialize(const SInitializeArgs& args) {
    const int timeoutMs = output_ ? output_->StopTimeoutMs() : 0;
    restartArgs_ = args;
    restartPending_ = true;
    restartDeadlineMs_ = KivPlatform::ClockNowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
}

bool CKivWebSocketPhone::ContinueRestart() {
    if (!restartPending_) return true;
    if (!GetBridge()) {
        restartPending_ = false;
        return true;
    }
    if (!GetBridge()->GetUserAgent().IsStopped() && KivPlatform::ClockNowMs() < restartDeadlineMs_) return false;
    restartPending_ = false;
    RunInitialize(*GetBridge(), GetBridge()->GetUserAgent(), restartArgs_);
    return true;
}

bool CKivWebSocketPhone::IsEnded() { return !GetBridge() || GetBridge()->GetUserAgent().IsStopped(); }

// ---- events ----

void CKivWebSocketPhone::OnInitialized() { EventWriter(*this).Send("OnInitialized"); }
void CKivWebSocketPhone::OnUnInitialized() { EventWriter(*this).Send("OnUnInitialized"); }
void CKivWebSocketPhone::OnConnectingToRegister() { EventWriter(*this).Send("OnConnectingToRegister"); }
void CKivWebSocketPhone::OnTryingToRegister() { EventWriter(*this).Send("OnTryingToRegister"); }
void CKivWebSocketPhone::OnFailToRegister(int statusCode, const char* reason) {
    EventWriter(*this).Int(statusCode).Text(reason).Send("OnFailToRegister");
}
void CKivWebSocketPhone::OnSuccessToRegister() { EventWriter(*this).Send("OnSuccessToRegister"); }
void CKivWebSocketPhone::OnConnectingToReRegister() { EventWriter(*this).Send("OnConnectingToReRegister"); }
void CKivWebSocketPhone::OnTryingToReRegister() { EventWriter(*this).Send("OnTryingToReRegister"); }
void CKivWebSocketPhone::OnFailToReRegister(int statusCode, const char* reason) {
    EventWriter(*this).Int(statusCode).Text(reason).Send("OnFailToReRegister");
}
void CKivWebSocketPhone::OnSuccessToReRegister() { EventWriter(*this).Send("OnSuccessToReRegister"); }
void CKivWebSocketPhone::OnTryingToUnRegister() { EventWriter(*this).Send("OnTryingToUnRegister"); }
void CKivWebSocketPhone::OnFailToUnRegister() { EventWriter(*this).Send("OnFailToUnRegister"); }
void CKivWebSocketPhone::OnSuccessToUnRegister() { EventWriter(*this).Send("OnSuccessToUnRegister"); }
void CKivWebSocketPhone::OnDialCallStarted(int line, const char* callerDisplayName, const char* callerUserName,
                                           const char* dialledNumber) {
    callLog_.OutgoingStarted(line, dialledNumber);
    EventWriter(*this).Int(line).Text(callerDisplayName).Text(callerUserName).Text(dialledNumber).Send(
        "OnDialCallStarted");
}
void CKivWebSocketPhone::OnDialingCall(int line, int statusCode, const char* reason) {
    EventWriter(*this).Int(line).Int(statusCode).Text(reason).Send("OnDialingCall");
}
void CKivWebSocketPhone::OnDialCallFailed(int line, int statusCode, const char* reason, const char* redirectContact) {
    callLog_.Failed(line, statusCode, reason);
    EventWriter(*this).Int(line).Int(statusCode).Text(reason).Text(redirectContact).Send("OnDialCallFailed");
}
void CKivWebSocketPhone::OnDialCallRingToneStarted() { EventWriter(*this).Send("OnDialCallRingToneStarted"); }
void CKivWebSocketPhone::OnDialCallRingToneEnded() { EventWriter(*this).Send("OnDialCallRingToneEnded"); }
void CKivWebSocketPhone::OnDialCallBusyToneStarted() { EventWriter(*this).Send("OnDialCallBusyToneStarted"); }
void CKivWebSocketPhone::OnDialCallBusyToneEnded() { EventWriter(*this).Send("OnDialCallBusyToneEnded"); }
void CKivWebSocketPhone::OnDialCallConnected(int line, const char* answerSDP, const char* remoteMediaAddress,
                                             int remoteAudioPort) {
    callLog_.Answered(line, true);
    EventWriter(*this).Int(line).Text(answerSDP).Text(remoteMediaAddress).Int(remoteAudioPort).Send(
        "OnDialCallConnected");
}
void CKivWebSocketPhone::OnAcceptCallConnected(int line, const char* remoteMediaAddress, int remoteAudioPort) {
    callLog_.Answered(line, false);
    EventWriter(*this).Int(line).Text(remoteMediaAddress).Int(remoteAudioPort).Send("OnAcceptCallConnected");
}
void CKivWebSocketPhone::OnHungupCall(int line) { EventWriter(*this).Int(line).Send("OnHungupCall"); }
void CKivWebSocketPhone::OnIncomingCallStarted(const char* offerSDP, const char* callId, const char* callerUserName,
                                               const char* calleeUserName, const char* audioDirection,
                                               const char* callerAddress, const char* calleeAddress) {
    callLog_.IncomingStarted(callerUserName, calleeUserName);
    EventWriter(*this)
        .Text(offerSDP)
        .Text(callId)
        .Text(callerUserName)
        .Text(calleeUserName)
        .Text(audioDirection)
        .Text(callerAddress)
        .Text(calleeAddress)
        .Send("OnIncomingCallStarted");
}
void CKivWebSocketPhone::OnIncomingCallEnded(const char* callId) {
    EventWriter(*this).Text(callId).Send("OnIncomingCallEnded");
}
void CKivWebSocketPhone::OnIncomingCallRingToneStarted(const char* callId) {
    EventWriter(*this).Text(callId).Send("OnIncomingCallRingToneStarted");
}
void CKivWebSocketPhone::OnIncomingCallRingToneEnded(const char* callId) {
    EventWriter(*this).Text(callId).Send("OnIncomingCallRingToneEnded");
}
void CKivWebSocketPhone::OnTransferCallFailed(int line, int statusCode, const char* reason) {
    EventWriter(*this).Int(line).Int(statusCode).Text(reason).Send("OnTransferCallFailed");
}
void CKivWebSocketPhone::OnTransferCallAccepted(int line) {
    EventWriter(*this).Int(line).Send("OnTransferCallAccepted");
}
void CKivWebSocketPhone::OnDigitDTMF(int line, const char* digit) {
    EventWriter(*this).Int(line).Text(digit).Send("OnDigitDTMF");
}
void CKivWebSocketPhone::OnVoiceMailMsg(bool messagesWaiting, int newCount, int oldCount, int newUrgentCount,
                                        int oldUrgentCount, const char* messageAccount) {
    EventWriter(*this)
        .Bool(messagesWaiting)
        .Int(newCount)
        .Int(oldCount)
        .Int(newUrgentCount)
        .Int(oldUrgentCount)
        .Text(messageAccount)
        .Send("OnVoiceMailMsg");
}
void CKivWebSocketPhone::OnAudioSessionLost(int line) {
    KIV_LOG_WARNING("media lost on line %d", line);
    EventWriter(*this).Int(line).Send("OnAudioSessionLost");
}
void CKivWebSocketPhone::OnSuccessToHold(int line) { EventWriter(*this).Int(line).Send("OnSuccessToHold"); }
void CKivWebSocketPhone::OnTryingToHold(int line) { EventWriter(*this).Int(line).Send("OnTryingToHold"); }
void CKivWebSocketPhone::OnFailToHold(int line) { EventWriter(*this).Int(line).Send("OnFailToHold"); }
void CKivWebSocketPhone::OnSuccessToUnHold(int line) { EventWriter(*this).Int(line).Send("OnSuccessToUnHold"); }
void CKivWebSocketPhone::OnTryingToUnHold(int line) { EventWriter(*this).Int(line).Send("OnTryingToUnHold"); }
void CKivWebSocketPhone::OnFailToUnHold(int line) { EventWriter(*this).Int(line).Send("OnFailToUnHold"); }
void CKivWebSocketPhone::OnChatContactStatus(const char* contact, int status) {
    EventWriter(*this).Text(contact).Int(status).Send("OnChatContactStatus");
}
void CKivWebSocketPhone::OnChatSendMsgTextSuccess(const char* contact, const char* message, int chatNumber) {
    EventWriter(*this).Text(contact).Text(message).Int(chatNumber).Send("OnChatSendMsgTextSuccess");
}
void CKivWebSocketPhone::OnChatSendMsgTextFail(const char* contact, int statusCode, const char* reason,
                                               const char* message, int chatNumber) {
    EventWriter(*this).Text(contact).Int(statusCode).Text(reason).Text(message).Int(chatNumber).Send(
        "OnChatSendMsgTextFail");
}
void CKivWebSocketPhone::OnChatSendMsgTypingSuccess(const char* contact, int chatNumber) {
    EventWriter(*this).Text(contact).Int(chatNumber).Send("OnChatSendMsgTypingSuccess");
}
void CKivWebSocketPhone::OnChatSendMsgTypingFail(const char* contact, int statusCode, const char* reason,
                                                 int chatNumber) {
    EventWriter(*this).Text(contact).Int(statusCode).Text(reason).Int(chatNumber).Send("OnChatSendMsgTypingFail");
}
void CKivWebSocketPhone::OnChatRecvMsgText(const char* contact, const char* message, bool flag) {
    EventWriter(*this).Text(contact).Text(message).Bool(flag).Send("OnChatRecvMsgText");
}
void CKivWebSocketPhone::OnChatRecvMsgTypingStart(const char* contact) {
    EventWriter(*this).Text(contact).Send("OnChatRecvMsgTypingStart");
}
void CKivWebSocketPhone::OnChatRecvMsgTypingStop(const char* contact) {
    EventWriter(*this).Text(contact).Send("OnChatRecvMsgTypingStop");
}
void CKivWebSocketPhone::OnHoldCall(int line) { EventWriter(*this).Int(line).Send("OnHoldCall"); }
void CKivWebSocketPhone::OnUnHoldCall(int line) { EventWriter(*this).Int(line).Send("OnUnHoldCall"); }
void CKivWebSocketPhone::OnAddCallHistory(bool outgoing, const char* displayName, const char* userName,
                                          const char* number, uint64_t startTime, uint64_t endTime, uint64_t duration,
                                          uint64_t startDay, int status) {
    callLog_.Ended(outgoing, outgoing ? number : userName, duration, status);
    EventWriter(*this)
        .Bool(outgoing)
        .Text(displayName)
        .Text(userName)
        .Text(number)
        .UInt64(startTime)
        .UInt64(endTime)
        .UInt64(duration)
        .UInt64(startDay)
        .Int(status)
        .Send("OnAddCallHistory");
}
void CKivWebSocketPhone::OnBusyLampSubscribeSuccess(const char* contact) {
    EventWriter(*this).Text(contact).Send("OnBusyLampSubscribeSuccess");
}
void CKivWebSocketPhone::OnBusyLampSubscribeFailed(const char* contact, int statusCode, const char* reason) {
    EventWriter(*this).Text(contact).Int(statusCode).Text(reason).Send("OnBusyLampSubscribeFailed");
}
void CKivWebSocketPhone::OnBusyLampContactStatus(const char* contact, int status) {
    EventWriter(*this).Text(contact).Int(status).Send("OnBusyLampContactStatus");
}
void CKivWebSocketPhone::OnIncomingRefreshCallStarted(int line, const char* audioDirection,
                                                      const char* videoDirection, const char* offerSDP) {
    EventWriter(*this).Int(line).Text(audioDirection).Text(videoDirection).Text(offerSDP).Send(
        "OnIncomingRefreshCallStarted");
}
void CKivWebSocketPhone::OnIncomingRefreshCallEnded(int line, const char* answerSDP) {
    EventWriter(*this).Int(line).Text(answerSDP).Send("OnIncomingRefreshCallEnded");
}
void CKivWebSocketPhone::OnKivErrorMsg(const char* funcName, const char* errorMsg, int errorCode) {
    KIV_LOG_WARNING("error event: %s: %s (%d)", funcName ? funcName : "", errorMsg ? errorMsg : "", errorCode);
    EventWriter(*this).Text(funcName).Text(errorMsg).Int(errorCode).Send("OnKivErrorMsg");
}
void CKivWebSocketPhone::OnTraceRecvSIP(const char*, const char*, int) {}
void CKivWebSocketPhone::OnTraceSendSIP(const char*, const char*, int) {}

} // namespace KivWebSocketServer
