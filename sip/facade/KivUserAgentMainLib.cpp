#include "sip/facade/KivUserAgentMainLib.h"

#include "sip/message/SipAddress.h"

namespace KivPhoneSDK {
namespace {

bool ValidPort(int port) { return port >= 0 && port <= 65535; }

} // namespace

CKivUserAgentMainLib::CKivUserAgentMainLib(CKivUserAgentEvents* sink)
    : CKivUserAgentEventUI(sink), core_(std::make_unique<CKivUserAgentMain>()) {
    callHost_ = std::make_unique<CUserAgentCallHost>(*core_);
    control_ = std::make_unique<CUserAgentCallControl>(*core_, *callHost_);
    core_->SetEventQueue(this);
    core_->SetCallFactory(callHost_.get());
    binding_ = std::make_unique<CUserAgentServiceBinding>(*core_);
    SetServices(binding_.get());
}

CKivUserAgentMainLib::~CKivUserAgentMainLib() {
    if (initialized_) {
        initialized_ = false;
        control_->HangUpAll();
    }
    core_->StopUserAgent();
    DetachQueue();
    // The core's calls refer to the call host: the core goes first.
    core_->SetChatSink(nullptr);
    core_->SetBusyLampSink(nullptr);
    core_.reset();
    binding_.reset();
    control_.reset();
    callHost_.reset();
}

void CKivUserAgentMainLib::SetServices(CUserAgentServices* services) {
    services_ = services;
    control_->SetServices(services);
    core_->SetChatSink(services != nullptr ? services->GetChatSink() : nullptr);
    core_->SetBusyLampSink(services != nullptr ? services->GetBusyLampSink() : nullptr);
}

void CKivUserAgentMainLib::Stop(bool raiseEvent) {
    initialized_ = false;
    control_->HangUpAll();
    // The core waits for the un-REGISTER's answer only when one was sent; an
    // account that was never registered sends none, and no answer would
    // ever stop the core.
    if (!control_->UnRegisterToProxy() || !core_->IsUnRegisterPending()) core_->StopUserAgent();
    if (raiseEvent) RaiseUnInitialized();
}

bool CKivUserAgentMainLib::Initialize(const CKivString& localIP, int localPort, const CKivString& displayName,
                                      const CKivString& userName, const CKivString& loginName,
                                      const CKivString& password, const CKivString& domain,
                                      const CKivString& serverHost, int serverPort, const CKivString& proxyHost,
                                      int proxyPort) {
    const CKivString* texts[] = {&localIP, &displayName, &userName, &loginName,
                                 &password, &domain, &serverHost, &proxyHost};
    for (const CKivString* text : texts) {
        if (!CUserAgentCallControl::IsSafeText(*text)) {
            control_->SetLastError(CUserAgentCallControl::kErrInvalidArgument);
            return false;
        }
    }
    if (!ValidPort(serverPort) || (!proxyHost.IsEmpty() && !ValidPort(proxyPort))) {
        control_->SetLastError(CUserAgentCallControl::kErrInvalidArgument);
        return false;
    }
    if (initialized_) Stop(true);
    if (!AttachQueue()) return false;
    if (!core_->Initialize(localIP, localPort, displayName, userName, loginName, password, domain, serverHost,
                           serverPort, proxyHost, proxyPort)) {
        control_->SetLastError(core_->GetLastErrorCode());
        return false;
    }
    if (services_ != nullptr) {
        CUserAgentServices::Account account;
        account.localIP = core_->GetLocalAddress();
        account.localPort = core_->GetLocalPort();
        account.login = core_->GetLogin();
        account.password = core_->GetPassword();
        account.server = CSipAddress::MakeHostPort(serverHost, serverPort == 0 ? 5060 : serverPort);
        account.ownAddress = core_->GetFromAddress();
        account.domain = core_->GetDomain();
        services_->Setup(account);
    }
    initialized_ = true;
    RaiseInitialized();
    return true;
}

void CKivUserAgentMainLib::UnInitialize() {
    if (!initialized_) return;
    Stop(true);
}

bool CKivUserAgentMainLib::OnUnRegisterOutcome() {
    if (initialized_) return true;
    // The un-REGISTER of an un-initialisation has its answer: the core stops
    // now, and the outcome is not delivered.
    if (core_->IsInitialized()) core_->StopUserAgent();
    return false;
}

} // namespace KivPhoneSDK
