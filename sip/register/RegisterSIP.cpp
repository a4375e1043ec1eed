#include "sip/register/RegisterSIP.h"

#include "platform/KivLog.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include <osipparser2/osip_message.h>

#include "sip/message/SipAddress.h"
#include "sip/message/SipIdentifiers.h"

namespace KivPhoneSDK {
namespace {

int ClampMs(int64_t ms) {
    if (ms < 1) return 1;
    if (ms > INT_MAX) return INT_MAX;
    return static_cast<int>(ms);
}

bool TextEquals(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// The stale flag of the challenge that carries nonce, in the given list of
// WWW-Authenticate or Proxy-Authenticate headers.
bool IsStale(osip_message_t* msg, bool proxy, const CKivString& nonce) {
    if (msg == nullptr) return false;
    osip_list_t* list = proxy ? &msg->proxy_authenticates : &msg->www_authenticates;
    const int count = osip_list_size(list);
    for (int i = 0; i < count; ++i) {
        auto* wa = static_cast<osip_www_authenticate_t*>(osip_list_get(list, i));
        if (wa == nullptr || wa->nonce == nullptr) continue;
        CKivString value(wa->nonce);
        value.Remove('"');
        if (value != nonce) continue;
        if (wa->stale == nullptr) return false;
        CKivString stale(wa->stale);
        stale.Remove('"');
        return stale.EqualsNoCase("true");
    }
    return false;
}

} // namespace

constexpr int CRegisterTick::kIntervals[6];

CRegisterSIP::CRegisterSIP() : fromTag_(CSipIdentifiers::NewTag()) {}

CRegisterSIP::~CRegisterSIP() { StopAllTimers(); }

bool CRegisterSIP::SetAccount(const CKivString& localHost, int localPort, const CKivString& userName,
                              const CKivString& login, const CKivString& password, const CKivString& displayName,
                              const CKivString& domain, const CKivString& server,
                              const CKivString& outboundProxy) {
    localHost_ = localHost;
    localPort_ = localPort;
    userName_ = userName;
    login_ = login;
    password_ = password;
    displayName_ = displayName;
    domain_ = domain;
    server_ = server;
    outboundProxy_ = outboundProxy;
    fromAddress_ = CSipAddress::BuildSipAddress(domain, 0, userName, displayName.IsEmpty() ? userName : displayName);
    autoRegistration_ = false;
    CKivString host;
    int port = 5060;
    const bool ok = CSipAddress::ParseHostPort(outboundProxy.IsEmpty() ? server : outboundProxy, host, port);
    nextHopHost_ = ok ? host : CKivString();
    nextHopPort_ = ok ? port : 5060;
    return ok;
}

bool CRegisterSIP::BuildRegister(int expiry, bool keepCallId, const CKivString& authorization,
                                 const CKivString& proxyAuthorization, CKivString& text) {
    text = CKivString();
    CMessageSIP msg;
    if (!msg.Create() || !msg.SetMethod("REGISTER")) return false;
    if (!userAgent_.IsEmpty() && !msg.SetUserAgent(userAgent_)) return false;
    if (!msg.SetFrom(fromAddress_ + ";tag=" + fromTag_) || !msg.SetTo(fromAddress_)) return false;
    CKivString host, user, display;
    int port = 0;
    if (!CSipAddress::ParseSipAddress(fromAddress_, host, port, user, display)) return false;
    if (!msg.SetRequestUri("sip:" + host)) return false;
    const CKivString contact = CSipAddress::BuildSipAddress(localHost_, localPort_, userName_, CKivString());
    if (contact.IsEmpty() || !msg.SetContact(contact)) return false;
    if (!proxyAuthorization.IsEmpty()) {
        if (!msg.SetProxyAuthorization(proxyAuthorization)) return false;
    } else if (!authorization.IsEmpty()) {
        if (!msg.SetAuthorization(authorization)) return false;
    } else if (expiry != 0 && !keepCallId) {
        callId_ = CSipIdentifiers::NewCallId() + "@" + domain_;
    }
    if (callId_.IsEmpty()) callId_ = CSipIdentifiers::NewCallId() + "@" + domain_;
    if (!msg.SetCallId(callId_) || !msg.SetExpires(expiry)) return false;
    CKivString cseq;
    cseq.Format("%d REGISTER", cseq_);
    if (!msg.SetCSeq(cseq)) return false;
    if (cseq_ < INT_MAX) ++cseq_;
    cseqText_ = cseq;
    if (!msg.AddVia("2.0", "UDP", localHost_, localPort_, CSipIdentifiers::NewBranch())) return false;
    if (!msg.SetMaxForwards("70")) return false;
    text = msg.ToText();
    return !text.IsEmpty();
}

void CRegisterSIP::SendText(const CKivString& text) {
    SendMessage(text.GetText(), nextHopHost_.GetText(), nextHopPort_);
}

void CRegisterSIP::StopTransactionTimers() {
    StopTimer(kTimerRegister);
    StopTimer(kTimerRefresh);
    StopTimer(kTimerUnregister);
}

void CRegisterSIP::StartChannel(int timerId, const CKivString& text) {
    lastRegister_ = text;
    if (timerId == kTimerRegister) registerIndex_ = 0;
    else unregisterIndex_ = 0;
    StopTimer(timerId);
    StartTimer(timerId, kIntervals[0]);
}

bool CRegisterSIP::SendFirstRegistration(int expiry) {
    expiryInFlight_ = expiry;
    CKivString text;
    if (!BuildRegister(expiry, false, CKivString(), CKivString(), text)) {
        lastError_ = kErrBuildRegister;
        return false;
    }
    StopTransactionTimers();
    StartChannel(kTimerRegister, text);
    transactionKey_ = cseqText_ + "-" + callId_;
    registering_ = true;
    tryingSeen_ = false;
    initial_ = true;
    registered_ = false;
    challenges_ = 0;
    lastNonce_ = CKivString();
    intervalRetried_ = false;
    SendText(text);
    OnConnecting();
    return true;
}

bool CRegisterSIP::RegisterToProxy(int expires) {
    fromTag_ = CSipIdentifiers::NewTag();
    retryCounter_ = 0;
    configuredExpiry_ = expires < 1 ? 1 : (expires > kMaxExpiry ? kMaxExpiry : expires);
    StopTimer(kTimerRetry);
    return SendFirstRegistration(configuredExpiry_);
}

void CRegisterSIP::Refresh() {
    StopTransactionTimers();
    CKivString text;
    if (!BuildRegister(expiryInFlight_, true, CKivString(), CKivString(), text)) return;
    transactionKey_ = cseqText_ + "-" + callId_;
    StartChannel(kTimerRegister, text);
    registering_ = true;
    tryingSeen_ = false;
    initial_ = false;
    challenges_ = 0;
    lastNonce_ = CKivString();
    intervalRetried_ = false;
    SendText(text);
    OnConnectingRefresh();
}

bool CRegisterSIP::UnRegisterToProxy() {
    const bool wasRegistered = registered_;
    retryCounter_ = 0;
    StopTimer(kTimerRetry);
    StopTransactionTimers();
    CKivString text;
    if (wasRegistered) {
        if (!BuildRegister(0, true, CKivString(), CKivString(), text)) {
            lastError_ = kErrBuildUnregister;
            return false;
        }
        StartChannel(kTimerUnregister, text);
    }
    expiryInFlight_ = 0;
    registering_ = false;
    tryingSeenUnregister_ = false;
    challenges_ = 0;
    lastNonce_ = CKivString();
    // Only a sent un-REGISTER awaits an answer; answers to an earlier
    // transaction are ignored from here on either way.
    transactionKey_ = wasRegistered ? cseqText_ + "-" + callId_ : CKivString();
    if (wasRegistered) SendText(text);
    return true;
}

void CRegisterSIP::AutoRegistration(bool enable, int retryLimit, int retryIntervalSeconds) {
    autoRegistration_ = enable;
    retryLimit_ = retryLimit;
    retryInterval_ = retryIntervalSeconds < 1 ? 1 : retryIntervalSeconds;
    retryCounter_ = 0;
}

void CRegisterSIP::EnableKeepAlive(int seconds) {
    if (seconds < 1) {
        StopTimer(kTimerKeepAlive);
        return;
    }
    StartTimer(kTimerKeepAlive, ClampMs(static_cast<int64_t>(seconds) * 1000));
}

void CRegisterSIP::Stop() {
    StopAllTimers();
    retryCounter_ = 0;
    transactionKey_ = CKivString();
    registered_ = false;
}

void CRegisterSIP::OnTimer(int timerId) {
    switch (timerId) {
    case kTimerRegister:
    case kTimerUnregister:
        OnChannelTimer(timerId);
        break;
    case kTimerRefresh:
        Refresh();
        break;
    case kTimerKeepAlive:
        if (registered_) SendRaw("\r\n\r\n", nextHopHost_.GetText(), nextHopPort_);
        break;
    case kTimerRetry:
        StopTimer(kTimerRetry);
        SendFirstRegistration(configuredExpiry_);
        break;
    default:
        break;
    }
}

void CRegisterSIP::OnChannelTimer(int timerId) {
    StopTimer(timerId);
    int& index = timerId == kTimerRegister ? registerIndex_ : unregisterIndex_;
    if (index < 0 || index >= 5 || kIntervals[index + 1] < 0) {
        if (timerId == kTimerRegister) RegistrationFailed(408, "Request Timeout");
        else UnregistrationFailed();
        return;
    }
    SendText(lastRegister_);
    ++index;
    StartTimer(timerId, kIntervals[index]);
}

void CRegisterSIP::RegistrationFailed(int status, const char* reason) {
    KIV_LOG_WARNING("%s failed: %d %s", initial_ ? "registration" : "registration refresh", status, reason ? reason : "");
    // Under automatic registration every failed attempt is retried, a first
    // registration (the registrar not reachable yet) like a refresh, until
    // one succeeds, the limit is reached or the owner un-registers.
    if (autoRegistration_) {
        if (retryLimit_ == -1 || ++retryCounter_ < retryLimit_)
            StartTimer(kTimerRetry, ClampMs(static_cast<int64_t>(retryInterval_) * 1000));
    }
    registered_ = false;
    StopTransactionTimers();
    digest_.Reset();
    transactionKey_ = CKivString();
    if (initial_) OnRegisterFailed(status, reason);
    else OnReRegisterFailed(status, reason);
}

void CRegisterSIP::UnregistrationFailed() {
    StopTransactionTimers();
    digest_.Reset();
    registered_ = false;
    transactionKey_ = CKivString();
    OnUnregisterFailed();
}

int CRegisterSIP::ExpiryOf(const CMessageSIP& msg) const {
    osip_message_t* raw = msg.Raw();
    if (raw != nullptr) {
        const CKivString ourPort = [this] {
            CKivString p;
            p.Format("%d", localPort_);
            return p;
        }();
        const int count = osip_list_size(&raw->contacts);
        for (int i = 0; i < count; ++i) {
            auto* contact = static_cast<osip_contact_t*>(osip_list_get(&raw->contacts, i));
            if (contact == nullptr || contact->url == nullptr) continue;
            const osip_uri_t* url = contact->url;
            const char* port = url->port != nullptr ? url->port : "5060";
            if (!TextEquals(url->host, localHost_.GetText()) || !TextEquals(port, ourPort.GetText())) continue;
            if (!userName_.IsEmpty() && !TextEquals(url->username, userName_.GetText())) continue;
            osip_generic_param_t* param = nullptr;
            if (osip_contact_param_get_byname(contact, const_cast<char*>("expires"), &param) != 0 ||
                param == nullptr || param->gvalue == nullptr)
                continue;
            const CKivString value(param->gvalue);
            bool digits = value.GetLength() > 0 && value.GetLength() <= 10;
            for (int k = 0; digits && k < value.GetLength(); ++k) digits = value.GetAt(k) >= '0' && value.GetAt(k) <= '9';
            if (!digits) continue;
            const unsigned v = value.ToUInt();
            if (v > 0) return v > static_cast<unsigned>(kMaxExpiry) ? kMaxExpiry : static_cast<int>(v);
        }
    }
    const int expires = msg.GetExpires();
    if (expires > 0) return expires > kMaxExpiry ? kMaxExpiry : expires;
    return kDefaultExpiry;
}

bool CRegisterSIP::ResendWithCredentials(int expiry, const CKivString& authorization,
                                         const CKivString& proxyAuthorization) {
    CKivString text;
    if (!BuildRegister(expiry, true, authorization, proxyAuthorization, text)) return false;
    transactionKey_ = cseqText_ + "-" + callId_;
    StartChannel(registering_ ? kTimerRegister : kTimerUnregister, text);
    SendText(text);
    return true;
}

bool CRegisterSIP::AnswerChallenge(const CMessageSIP& msg, bool proxy) {
    SDigestChallenge challenge;
    if (!(proxy ? msg.GetProxyAuthenticate(challenge) : msg.GetWwwAuthenticate(challenge))) return false;
    if (challenge.nonce.IsEmpty()) return false;
    // A server that challenges the credentials it was just given refuses
    // them, unless it only says that the nonce went stale; one that repeats
    // its nonce refuses them too.
    if (challenge.nonce == lastNonce_) return false;
    if (challenges_ > 0 && !IsStale(msg.Raw(), proxy, challenge.nonce)) return false;
    CKivString host, user, display;
    int port = 0;
    if (!CSipAddress::ParseSipAddress(fromAddress_, host, port, user, display)) return false;
    const CKivString uri = CSipAddress::EnsureSipScheme(host);
    SDigestResponse response;
    if (!digest_.Compute(login_, password_, "REGISTER", uri, challenge.realm, challenge.qop, challenge.nonce,
                         challenge.opaque, response))
        return false;
    const CKivString credentials =
        CDigestAuth::MakeCredentialsText(login_, challenge.realm, challenge.nonce, uri, response.cnonce,
                                         response.nonceCount, challenge.opaque,
                                         challenge.qop.IsEmpty() ? CKivString() : CKivString("auth"),
                                         response.response);
    if (credentials.IsEmpty()) return false;
    ++challenges_;
    lastNonce_ = challenge.nonce;
    return proxy ? ResendWithCredentials(expiryInFlight_, CKivString(), credentials)
                 : ResendWithCredentials(expiryInFlight_, credentials, CKivString());
}

void CRegisterSIP::OnResponse(const CKivString& response) {
    CMessageSIP msg;
    if (!msg.Parse(response) || msg.IsRequest()) return;
    const CKivString key = msg.GetCSeq() + "-" + msg.GetCallId();
    if (key != transactionKey_) return;
    const int status = msg.GetStatusCode();
    if (status < 200) {
        // Provisional: the retransmission schedule keeps running, so the
        // transaction still ends with a final answer or its time-out.
        if (status != 100) return;
        if (registering_ && !tryingSeen_) {
            tryingSeen_ = true;
            if (initial_) OnTrying();
            else OnTryingRefresh();
        } else if (!registering_ && !tryingSeenUnregister_) {
            tryingSeenUnregister_ = true;
            OnTryingUnregister();
        }
        return;
    }
    StopTransactionTimers();
    const CKivString reason = msg.GetReasonPhrase();
    if (status < 300) {
        digest_.Reset();
        transactionKey_ = CKivString();
        if (!registering_) {
            KIV_LOG_INFO("unregistered: %d %s", status, reason.GetText());
            registered_ = false;
            OnUnregistered();
            return;
        }
        registered_ = true;
        retryCounter_ = 0;
        StopTimer(kTimerRetry);
        const int expiry = ExpiryOf(msg);
        KIV_LOG_INFO("%s: %d %s (expires in %d s)", initial_ ? "registered" : "registration refreshed", status,
                     reason.GetText(), expiry);
        if (initial_) OnRegistered();
        else OnReRegistered();
        StartTimer(kTimerRefresh, expiry > 5 ? (expiry - 5) * 1000 : 5000);
        return;
    }
    if (status == 401 || status == 407) {
        if (AnswerChallenge(msg, status == 407)) return;
    } else if (status == 423 && registering_ && !intervalRetried_) {
        // Interval Too Brief: once with the server's minimum.
        const CKivString minText = msg.GetHeader("Min-Expires");
        bool digits = minText.GetLength() > 0 && minText.GetLength() <= 10;
        for (int k = 0; digits && k < minText.GetLength(); ++k)
            digits = minText.GetAt(k) >= '0' && minText.GetAt(k) <= '9';
        const unsigned minimum = digits ? minText.ToUInt() : 0;
        if (minimum > static_cast<unsigned>(expiryInFlight_) && minimum <= static_cast<unsigned>(kMaxExpiry)) {
            intervalRetried_ = true;
            // A new attempt: the server may challenge it again, even with the
            // nonce it gave before (this happens only once per transaction).
            challenges_ = 0;
            lastNonce_ = CKivString();
            digest_.Reset();
            expiryInFlight_ = static_cast<int>(minimum);
            configuredExpiry_ = expiryInFlight_;
            if (ResendWithCredentials(expiryInFlight_, CKivString(), CKivString())) return;
        }
    }
    if (registering_) RegistrationFailed(status, reason.GetText());
    else UnregistrationFailed();
}

} // namespace KivPhoneSDK
