// Binds the chat and busy-lamp managers to the user-agent core: requests
// leave through the core's send operation (outbound proxy first), the
// registration state and User-Agent text are the core's, and every event is
// queued on the core's event queue.
#pragma once
#include "sip/chat/SipServiceHost.h"
#include "sip/core/UserAgentMain.h"

namespace KivPhoneSDK {

class CUserAgentServiceHost : public CSipServiceHost, private CKivUserAgentEvents {
public:
    explicit CUserAgentServiceHost(CKivUserAgentMain& core) : core_(core) {}

    void SendSIP(const char* text, const char* host, int port) override { core_.SendSIP(text, host, port); }
    bool IsRegistered() const override { return core_.IsRegistered(); }
    CKivString GetUserAgentText() const override { return core_.GetUserAgent(); }
    CKivUserAgentEvents* GetServiceEvents() override { return this; }

private:
    void OnChatContactStatus(const char* contact, int status) override;
    void OnChatSendMsgTextSuccess(const char* contact, const char* message, int chatNumber) override;
    void OnChatSendMsgTextFail(const char* contact, int statusCode, const char* reason, const char* message,
                               int chatNumber) override;
    void OnChatSendMsgTypingSuccess(const char* contact, int chatNumber) override;
    void OnChatSendMsgTypingFail(const char* contact, int statusCode, const char* reason, int chatNumber) override;
    void OnChatRecvMsgText(const char* contact, const char* message, bool flag) override;
    void OnChatRecvMsgTypingStart(const char* contact) override;
    void OnChatRecvMsgTypingStop(const char* contact) override;
    void OnBusyLampSubscribeSuccess(const char* contact) override;
    void OnBusyLampSubscribeFailed(const char* contact, int statusCode, const char* reason) override;
    void OnBusyLampContactStatus(const char* contact, int status) override;

    CKivUserAgentMain& core_;
};

} // namespace KivPhoneSDK
