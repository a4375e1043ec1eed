// The owner layer of a user agent: owns the core with its call host and
// call control, is the user agent's event queue, keeps the API-level
// initialised flag and runs Initialize and UnInitialize.
//
// Stopping (UnInitialize, a repeated Initialize, destruction) hangs every
// call up on the wire before the socket closes.
#pragma once

#include <memory>

#include "sip/core/UserAgentEventQueue.h"
#include "sip/core/UserAgentMain.h"
#include "sip/facade/UserAgentCallControl.h"
#include "sip/facade/UserAgentCallHost.h"
#include "sip/facade/UserAgentServiceBinding.h"
#include "sip/facade/UserAgentServices.h"

namespace KivPhoneSDK {

class CKivUserAgentMainLib : public CKivUserAgentEventUI {
public:
    explicit CKivUserAgentMainLib(CKivUserAgentEvents* sink = nullptr);
    ~CKivUserAgentMainLib() override;

    // Un-initialises first when initialised (OnUnInitialized raised at
    // once), then starts the core; OnInitialized is raised at once on
    // success. False with the stored code otherwise (33 for texts holding CR
    // or LF and for ports outside 1..65535, 0 meaning 5060; a refused call
    // leaves a running user agent untouched).
    bool Initialize(const CKivString& localIP, int localPort, const CKivString& displayName,
                    const CKivString& userName, const CKivString& loginName, const CKivString& password,
                    const CKivString& domain, const CKivString& serverHost, int serverPort,
                    const CKivString& proxyHost, int proxyPort);
    // Nothing when not initialised; else the calls are hung up, the account
    // un-registers (the core stops when the registrar has answered, or at
    // once when no un-REGISTER could be sent) and OnUnInitialized is raised
    // at once.
    void UnInitialize();
    bool IsInitialized() const { return initialized_; }

    // The chat and busy-lamp parts: the user agent's own managers unless
    // replaced here (not owned; null: none).
    void SetServices(CUserAgentServices* services);
    CUserAgentServiceBinding& GetServiceBinding() { return *binding_; }
    CKivUserAgentMain& GetCore() { return *core_; }
    CUserAgentCallControl& GetCallControl() { return *control_; }
    int GetLastErrorCode() const { return control_->GetLastError(); }

protected:
    bool OnUnRegisterOutcome() override;

private:
    void Stop(bool raiseEvent);

    std::unique_ptr<CKivUserAgentMain> core_;
    std::unique_ptr<CUserAgentCallHost> callHost_;
    std::unique_ptr<CUserAgentCallControl> control_;
    std::unique_ptr<CUserAgentServiceBinding> binding_;
    CUserAgentServices* services_ = nullptr;
    bool initialized_ = false;
};

} // namespace KivPhoneSDK
