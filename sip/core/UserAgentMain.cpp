#include "sip/core/UserAgentMain.h"

#include <osipparser2/osip_message.h>

#include <cstring>
#include <functional>

#include "sip/call/CallSIP.h"
#include "sip/chat/ServiceRequest.h"
#include "sip/core/UserAgentErrors.h"
#include "syslib/KivSettings.h"

#include "sip/message/MessageSummary.h"
#include "sip/message/RequestCheck.h"
#include "sip/message/SipAddress.h"

namespace KivPhoneSDK {
namespace {

// Serves both From and To, which share one structure in osip. A missing header, a missing tag and
// a tag without value all give an empty text; a header ending in ";tag=a1" gives "a1".
CKivString TagOf(osip_from_t* address) {
    if (address == nullptr) return CKivString();
    osip_generic_param_t* tag = nullptr;
    if (osip_from_get_tag(address, &tag) != 0 || tag == nullptr || tag->gvalue == nullptr) return CKivString();
    return CKivString(tag->gvalue);
}

CKivString FromTag(const CMessageSIP& msg) { return msg.Raw() ? TagOf(msg.Raw()->from) : CKivString(); }
CKivString ToTag(const CMessageSIP& msg) { return msg.Raw() ? TagOf(msg.Raw()->to) : CKivString(); }

// The topmost Via belongs to the hop that sent the request, and in a response to this user agent
// itself. Its branch therefore names the transaction; without a readable Via the result is empty.
CKivString TopBranch(const CMessageSIP& msg) {
    CKivStringList vias;
    msg.GetVias(vias);
    if (vias.GetHead() == nullptr) return CKivString();
    CKivString version, transport, branch, host;
    int port = 0;
    if (!CSipAddress::ParseVia(vias.GetHead()->text, version, transport, branch, host, port)) return CKivString();
    return branch;
}

// Two empty texts are equal, so a tag missing from the message matches a call whose stored tag is
// empty too.
bool SameText(const CKivString& a, const CKivString& b) { return a == b; }

// A call object need not implement the SIP side, hence the checked cast. Null passes through as
// null, so the result of a lookup can be handed in directly.
CCallSIPHandler* HandlerOf(CCallObject* call) { return dynamic_cast<CCallSIPHandler*>(call); }

bool MethodIs(const CKivString& method, const char* name) { return method == name; }

// Destinations of requests kept as trusted sources, at most.
constexpr size_t kMaxTrustedAddresses = 64;
// Requests remembered as reported unsent.
constexpr size_t kMaxReported = 32;

bool IsRequestText(const char* text) { return text != nullptr && std::strncmp(text, "SIP/", 4) != 0; }

CKivString MethodOfText(const char* text) {
    const char* end = text;
    while (*end != '\0' && *end != ' ' && *end != '\r' && *end != '\n' && end - text < 32) ++end;
    return CKivString(std::string(text, static_cast<size_t>(end - text)).c_str());
}

// The operation of the page that sends a request of this method.
const char* OperationOf(const CKivString& method) {
    static const struct {
        const char* method;
        const char* operation;
    } kOperations[] = {
        {"REGISTER", "RegisterToProxy"}, {"INVITE", "DialCall"},          {"BYE", "DisconnectCall"},
        {"CANCEL", "DisconnectCall"},    {"REFER", "TransferCallBlind"},  {"INFO", "DigitDTMF"},
        {"MESSAGE", "ChatSendMessageText"}, {"SUBSCRIBE", "ChatSubscribeContactAll"}, {"NOTIFY", "ChatSetMyStatus"},
    };
    for (const auto& o : kOperations)
        if (method == o.method) return o.operation;
    return "SendSIP";
}

} // namespace

int CKivUserAgentMain::MaxTextBytes() {
    return static_cast<int>(KivSystemLib::CKivSettings::GetInt("sip.max_text_bytes", 2048, 1, 1 << 20));
}

// The queue is fetched from the core for each event, so replacing it there takes effect at once
// for media as well.
void CMediaRTP::OnDigitDTMF(int line, const char* digit) {
    if (core_->GetEventQueue() != nullptr) core_->GetEventQueue()->PostDigitDTMF(line, digit);
}
void CMediaRTP::OnAudioSessionLost(int line) {
    if (core_->GetEventQueue() != nullptr) core_->GetEventQueue()->PostAudioSessionLost(line);
}
void CMediaRTP::OnAudioDataRTP(int line, const uint8_t* packet, int length) {
    if (core_->GetEventQueue() != nullptr) core_->GetEventQueue()->RaiseAudioDataRTP(line, packet, length);
}
void CMediaRTP::OnVideoDataRTP(int line, const uint8_t* packet, int length) {
    if (core_->GetEventQueue() != nullptr) core_->GetEventQueue()->RaiseVideoDataRTP(line, packet, length);
}
void CMediaRTP::OnVideoDataRTCP(int line, const uint8_t* packet, int length) {
    if (core_->GetEventQueue() != nullptr) core_->GetEventQueue()->RaiseVideoDataRTCP(line, packet, length);
}

// The line table makes its calls through this object's CreateCall, which consults callFactory_
// each time. The factory can thus be set after construction without telling the table.
CKivUserAgentMain::CKivUserAgentMain() : lines_(this) {}

// Runs while the members and base classes still exist, which the stop needs. Virtual calls made
// from here reach this class's versions, not those of a class derived from it.
CKivUserAgentMain::~CKivUserAgentMain() { StopUserAgent(); }

// A null result is expected by RouteInvite, which then answers 480.
CCallObject* CKivUserAgentMain::CreateCall(int line) {
    return callFactory_ != nullptr ? callFactory_->CreateCall(line) : nullptr;
}

bool CKivUserAgentMain::Initialize(const CKivString& localIP, int localPort, const CKivString& displayName,
                                   const CKivString& userName, const CKivString& loginName,
                                   const CKivString& password, const CKivString& domain,
                                   const CKivString& serverHost, int serverPort, const CKivString& proxyHost,
                                   int proxyPort) {
    if (loginName.IsEmpty() || serverHost.IsEmpty()) {
        StopUserAgent();
        lastErrorCode_ = kErrEmptyAccount;
        return false;
    }
    if (!FitsTextBound(displayName)) {
        StopUserAgent();
        lastErrorCode_ = kErrTextTooLong;
        return false;
    }
    const CKivString display = displayName.IsEmpty() ? loginName : displayName;
    const CKivString user = userName.IsEmpty() ? loginName : userName;
    const CKivString realmDomain = domain.IsEmpty() ? serverHost : domain;
    const CKivString server = CSipAddress::BuildSipAddress(serverHost, serverPort, CKivString(), CKivString());
    const CKivString proxy = proxyHost.IsEmpty()
                                 ? CKivString()
                                 : CSipAddress::BuildSipAddress(proxyHost, proxyPort, CKivString(), CKivString());

    // Start step.
    StopUserAgent();
    lastErrorCode_ = 0;
    doNotDisturb_ = false;
    forwarding_ = false;
    forwardTarget_ = CKivString();
    CKivString peerHost;
    int peerPort = 5060;
    if (server.IsEmpty() || !CSipAddress::ParseHostPort(server, peerHost, peerPort) ||
        (!proxyHost.IsEmpty() && proxy.IsEmpty())) {
        StopUserAgent();
        lastErrorCode_ = kErrEmptyAccount;
        return false;
    }
    if (!OpenSIP(localIP.GetText(), localPort, peerHost.GetText())) {
        StopUserAgent();
        lastErrorCode_ = kErrSocket;
        return false;
    }
    localAddress_ = GetLocalAddressSIP();
    localPort_ = GetLocalPortSIP();
    if (!media_.Initialize()) {
        const int code = media_.GetLastError();
        StopUserAgent();
        lastErrorCode_ = code;
        return false;
    }
    StartTick();
    serverText_ = server;
    SetAccount(localAddress_, localPort_, user, loginName, password, display, realmDomain, server, proxy);
    if (proxy.IsEmpty()) {
        proxyHost_ = CKivString();
        proxyPort_ = 0;
    } else if (!CSipAddress::ParseHostPort(proxy, proxyHost_, proxyPort_)) {
        initialized_ = false;
        StopUserAgent();
        lastErrorCode_ = kErrEmptyAccount;
        return false;
    }
    responder_.SetLocalAddress(localAddress_, localPort_, server);
    acceptFromAny_ = KivSystemLib::CKivSettings::GetBool("sip.accept_requests_from_any", false);
    trusted_.clear();
    reported_.clear();
    // The server and proxy are the sources of requests from the start; a
    // name among them is resolved now, off the thread's wait.
    for (const CKivString& host : {peerHost, proxyHost_}) {
        uint32_t addr = 0;
        if (KnownAddress(host.GetText(), &addr)) TrustAddress(addr);
        else ResolveAhead(host.GetText());
    }
    initialized_ = true;
    return true;
}

void CKivUserAgentMain::StopUserAgent() {
    StopTick();
    pending_.ResetCursor();
    while (CCallObject* call = pending_.Next()) call->Abort();
    pending_.DeleteAll();
    pendingAge_.clear();
    ending_.RemoveAll();
    lines_.Clear();
    // One un-REGISTER per binding: one already on its way is not repeated.
    if (initialized_ && !IsUnRegisterPending()) UnRegisterToProxy();
    initialized_ = false;
    CloseSIP();
    if (chat_ != nullptr) chat_->Stop();
    if (busyLamp_ != nullptr) busyLamp_->Stop();
    media_.UnInitialize();
    CRegisterSIP::Stop();
}

KivSocketLib::SendResult CKivUserAgentMain::SendSIP(const char* message, const char* address, int port) {
    using KivSocketLib::SendResult;
    if (message == nullptr) return SendResult::Refused;
    const char* host = proxyHost_.IsEmpty() ? address : proxyHost_.GetText();
    const int hostPort = proxyHost_.IsEmpty() ? port : proxyPort_;
    if (std::strlen(message) > kMaxDatagramSIP) {
        ReportUnsent(message, kErrRequestTooLarge, nullptr);
        return SendResult::Refused;
    }
    const SendResult result = CSocketSIP::SendSIP(message, host, hostPort);
    if (!IsRequestText(message)) return result;
    uint32_t addr = 0;
    if (result == SendResult::Sent && KnownAddress(host, &addr)) TrustAddress(addr);
    if (result == SendResult::Unresolved) ReportUnsent(message, kErrNameNotResolved, host);
    return result;
}

void CKivUserAgentMain::TrustAddress(uint32_t addr) {
    if (addr == 0 || trusted_.size() >= kMaxTrustedAddresses) return;
    trusted_.insert(addr);
}

void CKivUserAgentMain::ReportUnsent(const char* message, int code, const char* name) {
    if (!IsRequestText(message)) return;
    const size_t key = std::hash<std::string_view>()(std::string_view(message)) ^ static_cast<size_t>(code);
    for (size_t k : reported_)
        if (k == key) return;
    reported_.push_back(key);
    if (reported_.size() > kMaxReported) reported_.pop_front();
    ReportUnsentMethod(MethodOfText(message), code, name);
}

void CKivUserAgentMain::ReportUnsentMethod(const CKivString& method, int code, const char* name) {
    // A registration that cannot be sent is over: no 408 follows later.
    if (method == "REGISTER") CRegisterSIP::Stop();
    if (events_ == nullptr) return;
    std::string text = GetUserAgentErrorText(code);
    if (name != nullptr && *name != '\0') text += std::string(": ") + name;
    events_->PostKivErrorMsg(OperationOf(method), text.c_str(), code);
}

void CKivUserAgentMain::OnDestinationResolved(const char* name, bool ok, uint32_t addr,
                                              const std::deque<std::string>& firstLines) {
    if (ok) {
        TrustAddress(addr);
        return;
    }
    // Each operation that waited for the name fails now, once per method.
    std::set<std::string> methods;
    for (const std::string& line : firstLines) {
        if (!IsRequestText(line.c_str())) continue;
        const CKivString method = MethodOfText(line.c_str());
        if (methods.insert(method.GetText()).second) ReportUnsentMethod(method, kErrNameNotResolved, name);
    }
    // Nothing waited (the server's name was resolved ahead): the page
    // learns of it for its Initialize.
    if (methods.empty() && events_ != nullptr) {
        const std::string text = std::string(GetUserAgentErrorText(kErrNameNotResolved)) + ": " + name;
        events_->PostKivErrorMsg("Initialize", text.c_str(), kErrNameNotResolved);
    }
}

bool CKivUserAgentMain::TakesRequestFrom(const CMessageSIP& msg, const char* source) const {
    if (acceptFromAny_) return true;
    uint32_t from = 0;
    if (!KnownAddress(source, &from)) return false;
    if (trusted_.count(from) != 0) return true;
    const CKivString toTag = ToTag(msg);
    if (toTag.IsEmpty()) return false;
    // Inside a call's dialog (answered, or still ringing): its peer too.
    CCallObject* call = FindCallByCallId(msg.GetCallId().GetText());
    CCallSIPHandler* handler = HandlerOf(call);
    auto* sipCall = dynamic_cast<CCallSIP*>(call);
    if (handler == nullptr || sipCall == nullptr) return false;
    if (!SameText(FromTag(msg), handler->GetRemoteTag()) || !SameText(toTag, handler->GetLocalTag())) return false;
    CKivString host, user, display;
    int port = 0;
    if (!CSipAddress::ParseSipAddress(sipCall->GetRemoteUri(), host, port, user, display)) return false;
    uint32_t peer = 0;
    return KnownAddress(host.GetText(), &peer) && peer == from;
}

void CKivUserAgentMain::OnTraceRecvSIP(const char* text, const char* fromAddress, int fromPort) {
    // The first argument is the direction: false for received, true for sent.
    if (events_ != nullptr) events_->PostTraceSIP(false, text, fromAddress, fromPort);
}

void CKivUserAgentMain::OnTraceSendSIP(const char* text, const char* toAddress, int toPort) {
    if (events_ != nullptr) events_->PostTraceSIP(true, text, toAddress, toPort);
}

CCallObject* CKivUserAgentMain::FindCallByCallId(const char* callId) const {
    if (CCallObject* call = lines_.FindByCallId(callId)) return call;
    return pending_.FindByCallId(callId);
}

// True means that an answer was built and handed to SendSIP, not that it arrived.
bool CKivUserAgentMain::Answer(const CMessageSIP& msg, const CKivString& source, int sourcePort, int status,
                               const char* reason, const CKivString& contactUser) {
    SSipOutgoing out;
    if (!responder_.BuildResponse(GetUserAgent(), msg.GetSourceText(), source, sourcePort, status, reason,
                                  CKivString(), contactUser, out))
        return false;
    SendSIP(out.text.GetText(), out.host.GetText(), out.port);
    return true;
}

void CKivUserAgentMain::OnPacketSIP(const char* text, int length, const char* fromAddress, int fromPort) {
    if (text == nullptr || length <= 0 || fromAddress == nullptr) return;
    CMessageSIP msg;
    if (!msg.Parse(CKivString(text))) return;
    if (msg.IsRequest()) {
        // Strangers get no answer at all: scanners learn nothing.
        if (!TakesRequestFrom(msg, fromAddress)) return;
        RouteRequest(msg, CKivString(fromAddress), fromPort);
    } else {
        RouteResponse(msg);
    }
}

// In a received request From is the other side and To is this one, whoever placed the call. With
// local tag "L1" and remote tag "R7", only From "R7" with To "L1" matches.
CCallSIPHandler* CKivUserAgentMain::FindDialog(const CMessageSIP& msg) const {
    const CKivString callId = msg.GetCallId();
    CCallSIPHandler* handler = HandlerOf(lines_.FindByCallId(callId.GetText()));
    if (handler == nullptr) return nullptr;
    if (!SameText(FromTag(msg), handler->GetRemoteTag()) || !SameText(ToTag(msg), handler->GetLocalTag()))
        return nullptr;
    return handler;
}

// Finds an unanswered call by Call-ID and the caller's tag, without looking at the To tag. The
// branch is compared for CANCEL, which repeats that of its INVITE, but not for BYE, which is a
// transaction of its own. The call argument is written only on success.
CCallSIPHandler* CKivUserAgentMain::FindPendingFor(const CMessageSIP& msg, bool matchBranch,
                                                   CCallObject** call) const {
    CCallObject* found = pending_.FindByCallId(msg.GetCallId().GetText());
    CCallSIPHandler* handler = HandlerOf(found);
    if (handler == nullptr) return nullptr;
    if (!SameText(FromTag(msg), handler->GetRemoteTag())) return nullptr;
    if (matchBranch && !SameText(TopBranch(msg), handler->GetInviteBranch())) return nullptr;
    if (call != nullptr) *call = found;
    return handler;
}

void CKivUserAgentMain::RouteRequest(const CMessageSIP& msg, const CKivString& source, int sourcePort) {
    CCallObject* pendingCall = pending_.FindByCallId(msg.GetCallId().GetText());
    if (CCallSIPHandler* handler = HandlerOf(pendingCall)) {
        if (!handler->ValidateRequest(msg, source, sourcePort)) return;
    } else {
        CKivString failure;
        if (!CRequestCheck::CheckRequestLine(msg, failure)) {
            Answer(msg, source, sourcePort, 400, failure.GetText());
            return;
        }
        if (!CRequestCheck::IsMethodAllowed(msg)) {
            Answer(msg, source, sourcePort, 405, "Method Not Allowed");
            return;
        }
        if (!CRequestCheck::CheckMaxForwards(msg)) {
            Answer(msg, source, sourcePort, 483, "Too Many Hops");
            return;
        }
    }
    const CKivString method = msg.GetMethod();
    if (MethodIs(method, "OPTIONS")) {
        Answer(msg, source, sourcePort, 200, "OK");
    } else if (MethodIs(method, "NOTIFY")) {
        RouteNotify(msg, source, sourcePort);
    } else if (MethodIs(method, "INVITE")) {
        RouteInvite(msg, source, sourcePort);
    } else if (MethodIs(method, "ACK")) {
        CCallSIPHandler* handler = FindDialog(msg);
        if (handler == nullptr) {
            CCallObject* call = pending_.FindByCallId(msg.GetCallId().GetText());
            CCallSIPHandler* pendingHandler = HandlerOf(call);
            // The ACK of a 2xx matches the dialog; the ACK of a refusal
            // belongs to the INVITE's transaction and carries its branch,
            // also when the refusal came before any dialog was set up (an
            // offer without a usable codec, an unacceptable Accept).
            if (pendingHandler != nullptr &&
                ((SameText(FromTag(msg), pendingHandler->GetRemoteTag()) &&
                  SameText(ToTag(msg), pendingHandler->GetLocalTag())) ||
                 (!TopBranch(msg).IsEmpty() && SameText(TopBranch(msg), pendingHandler->GetInviteBranch()))))
                handler = pendingHandler;
        }
        if (handler != nullptr) handler->OnAck(msg);
    } else if (MethodIs(method, "CANCEL")) {
        RouteCancel(msg, source, sourcePort);
    } else if (MethodIs(method, "BYE")) {
        RouteBye(msg, source, sourcePort);
    } else if (MethodIs(method, "SUBSCRIBE") || MethodIs(method, "MESSAGE")) {
        const bool taken = (chat_ != nullptr && chat_->OnSipRequest(msg, source, sourcePort)) ||
                           (MethodIs(method, "SUBSCRIBE") && busyLamp_ != nullptr &&
                            busyLamp_->OnSipRequest(msg, source, sourcePort));
        if (!taken) Answer(msg, source, sourcePort, 405, "Method Not Allowed");
    } else if (MethodIs(method, "INFO") || MethodIs(method, "REFER")) {
        if (CCallSIPHandler* handler = FindDialog(msg)) handler->OnInDialogRequest(msg, source, sourcePort);
        else if (!ToTag(msg).IsEmpty()) Answer(msg, source, sourcePort, 481, "Call/Transaction Does Not Exist");
        else Answer(msg, source, sourcePort, 405, "Method Not Allowed");
    } else {
        Answer(msg, source, sourcePort, 405, "Method Not Allowed");
    }
}

void CKivUserAgentMain::RouteNotify(const CMessageSIP& msg, const CKivString& source, int sourcePort) {
    if (CCallSIPHandler* handler = FindDialog(msg)) {
        handler->OnInDialogRequest(msg, source, sourcePort);
        return;
    }
    if (chat_ != nullptr && chat_->OnSipRequest(msg, source, sourcePort)) return;
    if (busyLamp_ != nullptr && busyLamp_->OnSipRequest(msg, source, sourcePort)) return;
    // A message-summary notice is taken without a subscription (servers
    // send waiting-message news unasked); any other NOTIFY belongs to no
    // subscription and no dialog of ours.
    if (!CServiceRequest::EventPackage(msg.GetEvent()).EqualsNoCase("message-summary")) {
        Answer(msg, source, sourcePort, 481, "Subscription Does Not Exist");
        return;
    }
    Answer(msg, source, sourcePort, 200, "OK");
    CKivString body = msg.GetBody();
    body.MakeLower();
    body.Remove(' ');
    body.Remove('\t');
    if (body.GetLength() > 0 && body.Find("\r\n", body.GetLength() - 2) < 0) body += "\r\n";
    SVoiceMessageCounts counts;
    if (!CMessageSummary::GetVoiceMessage(body, counts)) return;
    const bool waiting = CMessageSummary::GetMessagesWaiting(body) == "yes";
    const CKivString account = CMessageSummary::GetMessageAccount(body);
    if (events_ != nullptr)
        events_->PostVoiceMailMsg(waiting, counts.newMessages, counts.oldMessages, counts.urgentNew,
                                  counts.urgentOld, account.GetText());
}

void CKivUserAgentMain::RouteInvite(const CMessageSIP& msg, const CKivString& source, int sourcePort) {
    if (!ToTag(msg).IsEmpty()) {
        // In-dialog: only the dialog's own call takes it (do-not-disturb and
        // forwarding are for new calls only).
        if (CCallSIPHandler* handler = FindDialog(msg)) handler->OnInvite(msg, source, sourcePort);
        else Answer(msg, source, sourcePort, 481, "Call/Transaction Does Not Exist");
        return;
    }
    // A retransmission of a first INVITE that a call has taken.
    if (CCallSIPHandler* handler = HandlerOf(FindCallByCallId(msg.GetCallId().GetText()))) {
        handler->OnInvite(msg, source, sourcePort);
        return;
    }
    if (doNotDisturb_) {
        Answer(msg, source, sourcePort, 480, "Temporarily Unavailable");
        return;
    }
    if (forwarding_) {
        Answer(msg, source, sourcePort, 302, "Moved Temporarily", forwardTarget_);
        return;
    }
    if (pending_.GetCount() >= static_cast<uint64_t>(kMaxPendingCalls)) {
        Answer(msg, source, sourcePort, 486, "Busy Here");
        return;
    }
    CCallObject* call = CreateCall(-1);
    CCallSIPHandler* handler = HandlerOf(call);
    if (handler == nullptr) {
        delete call;
        Answer(msg, source, sourcePort, 480, "Temporarily Unavailable");
        return;
    }
    pending_.Append(call);
    pendingAge_[call] = 0;
    handler->ResetForCall(localAddress_, localPort_, serverText_, GetLogin(), GetPassword());
    handler->OnInvite(msg, source, sourcePort);
}

void CKivUserAgentMain::RouteCancel(const CMessageSIP& msg, const CKivString& source, int sourcePort) {
    const CKivString callId = msg.GetCallId();
    if (CCallSIPHandler* handler = HandlerOf(lines_.FindByCallId(callId.GetText()))) {
        // The INVITE was answered already: nothing to cancel.
        if (SameText(FromTag(msg), handler->GetRemoteTag())) {
            Answer(msg, source, sourcePort, 200, "OK");
            return;
        }
    }
    CCallObject* call = nullptr;
    if (CCallSIPHandler* handler = FindPendingFor(msg, true, &call)) {
        if (ending_.Contains(call)) {
            Answer(msg, source, sourcePort, 200, "OK");
            return;
        }
        handler->OnCancel(msg, source, sourcePort);
        call->Abort();
        ending_.AppendOnce(call);
        if (events_ != nullptr) events_->PostIncomingCallEnded(callId.GetText());
        return;
    }
    // Nothing here matches it (RFC 3261 9.2).
    Answer(msg, source, sourcePort, 481, "Call/Transaction Does Not Exist");
}

void CKivUserAgentMain::RouteBye(const CMessageSIP& msg, const CKivString& source, int sourcePort) {
    if (CCallSIPHandler* handler = FindDialog(msg)) {
        handler->OnInDialogRequest(msg, source, sourcePort);
        return;
    }
    CCallObject* call = nullptr;
    if (FindPendingFor(msg, false, &call) != nullptr) {
        // The caller gave up before the call was answered.
        Answer(msg, source, sourcePort, 200, "OK");
        if (!ending_.Contains(call)) EndPending(call, 487, "Request Terminated");
        return;
    }
    // No dialog of ours (RFC 3261 15.1.2).
    Answer(msg, source, sourcePort, 481, "Call/Transaction Does Not Exist");
}

// The Call-ID is copied first so that the event does not depend on what Abort leaves in the call.
// Callers check ending_ beforehand, as a second run would answer and post again.
void CKivUserAgentMain::EndPending(CCallObject* call, int status, const char* reason) {
    const CKivString callId = call->GetCallId();
    if (CCallSIPHandler* handler = HandlerOf(call)) handler->EndPending(status, reason);
    call->Abort();
    ending_.AppendOnce(call);
    if (events_ != nullptr) events_->PostIncomingCallEnded(callId.GetText());
}

// Responses are sorted by the method in CSeq, which names the request they answer. Without a
// readable CSeq the response is dropped.
void CKivUserAgentMain::RouteResponse(const CMessageSIP& msg) {
    uint32_t number = 0;
    CKivString method;
    if (!msg.GetCSeqParts(number, method)) return;
    if (MethodIs(method, "REGISTER")) {
        OnResponse(msg.GetSourceText());
        return;
    }
    if (MethodIs(method, "INVITE") || MethodIs(method, "INFO") || MethodIs(method, "CANCEL") ||
        MethodIs(method, "BYE") || MethodIs(method, "REFER") || MethodIs(method, "PRACK")) {
        // Only the call that sent the request gets its answer.
        CCallSIPHandler* handler = HandlerOf(lines_.FindByCallId(msg.GetCallId().GetText()));
        // Call-ID alone is not enough: branch, CSeq number and method must fit as well, so an
        // answer to a request the call does not own cannot change its state.
        if (handler != nullptr && handler->OwnsTransaction(TopBranch(msg), number, method))
            handler->OnResponse(msg);
        return;
    }
    if (MethodIs(method, "MESSAGE") || MethodIs(method, "NOTIFY")) {
        if (chat_ != nullptr) chat_->OnSipResponse(msg);
        return;
    }
    if (MethodIs(method, "SUBSCRIBE")) {
        // Both sinks can have subscriptions, so the busy lamp gets the answer only if chat does
        // not claim it.
        if (chat_ != nullptr && chat_->OnSipResponse(msg)) return;
        if (busyLamp_ != nullptr) busyLamp_->OnSipResponse(msg);
    }
}

// All three containers hold the bare pointer, so the call leaves each of them before it is freed.
// Abort is repeated here for calls that were only marked through EndPendingCallLater.
void CKivUserAgentMain::DeletePending(CCallObject* call) {
    pending_.Remove(call);
    ending_.Remove(call);
    pendingAge_.erase(call);
    call->Abort();
    delete call;
}

// Steps and ages the calls first and deletes last. Nothing is removed from pending_ inside the
// loop, so its cursor stays valid even when a call times out.
void CKivUserAgentMain::OnSecondTick() {
    lines_.TickAll();
    pending_.ResetCursor();
    while (CCallObject* call = pending_.Next()) {
        call->OnSecondStep();
        // A call already ending no longer ages, otherwise it could time out and report its end a
        // second time.
        if (ending_.Contains(call)) continue;
        int& age = pendingAge_[call];
        // The age starts at 0 with the INVITE, so the 180th tick brings it to the limit and the
        // call is refused with 480. It is then deleted at the end of that same tick.
        if (++age >= kPendingLifetimeSeconds) EndPending(call, 480, "Temporarily Unavailable");
    }
    if (chat_ != nullptr) chat_->OnTick();
    if (busyLamp_ != nullptr) busyLamp_->OnTick();
    while (CCallObject* call = ending_.PopFirst()) {
        // A marked call may have left pending_ in the meantime. The pointer is only compared, and
        // a call no longer listed there is not deleted.
        if (pending_.Contains(call)) DeletePending(call);
    }
}

void CKivUserAgentMain::SubscribeAll() {
    if (chat_ != nullptr) chat_->SubscribeAll(3600);
    if (busyLamp_ != nullptr) busyLamp_->SubscribeAll(3600);
}

// Subscriptions are requested before the event is posted, on a first registration and again on
// each refresh.
void CKivUserAgentMain::OnRegistered() {
    SubscribeAll();
    if (events_ != nullptr) events_->PostSuccessToRegister();
}
void CKivUserAgentMain::OnReRegistered() {
    SubscribeAll();
    if (events_ != nullptr) events_->PostSuccessToReRegister();
}
// A failure only reports; the subscriptions are neither renewed nor stopped here.
void CKivUserAgentMain::OnRegisterFailed(int status, const char* reason) {
    if (events_ != nullptr) events_->PostFailToRegister(status, reason);
}
void CKivUserAgentMain::OnReRegisterFailed(int status, const char* reason) {
    if (events_ != nullptr) events_->PostFailToReRegister(status, reason);
}
void CKivUserAgentMain::OnConnecting() {
    if (events_ != nullptr) events_->PostConnectingToRegister();
}
void CKivUserAgentMain::OnConnectingRefresh() {
    if (events_ != nullptr) events_->PostConnectingToReRegister();
}
void CKivUserAgentMain::OnTrying() {
    if (events_ != nullptr) events_->PostTryingToRegister();
}
void CKivUserAgentMain::OnTryingRefresh() {
    if (events_ != nullptr) events_->PostTryingToReRegister();
}
void CKivUserAgentMain::OnTryingUnregister() {
    if (events_ != nullptr) events_->PostTryingToUnRegister();
}
void CKivUserAgentMain::OnUnregistered() {
    if (events_ != nullptr) events_->PostSuccessToUnRegister();
}
void CKivUserAgentMain::OnUnregisterFailed() {
    if (events_ != nullptr) events_->PostFailToUnRegister();
}

bool CKivUserAgentMain::TakesIncomingAudio(const CKivStringList& rtpmaps) const {
    if (incomingAudio_.empty()) return true;
    for (auto* r = rtpmaps.GetHead(); r; r = r->next) {
        CKivString text = r->text;
        text.Remove(' ');
        for (const std::string& name : incomingAudio_) {
            const CKivString prefix((name + "/").c_str());
            if (text.GetLength() >= prefix.GetLength() && text.Left(prefix.GetLength()).EqualsNoCase(prefix.GetText()))
                return true;
        }
    }
    return false;
}

} // namespace KivPhoneSDK
