// The user agent's chat-and-presence and busy-lamp managers, bound to its
// core (sending through the core, events on the core's queue) and offered to
// the API as CUserAgentServices.
#pragma once

#include "sip/blf/BusyLampManager.h"
#include "sip/chat/ChatManager.h"
#include "sip/chat/UserAgentServiceHost.h"
#include "sip/facade/UserAgentServices.h"

namespace KivPhoneSDK {

// Owns both managers by value and forwards each operation to one of them. The bool operations pass
// through Chat() or BusyLamp(), which turn a false result into one shared lastError_; the find
// calls bypass them, because "not found" is an answer and not a failure.
class CUserAgentServiceBinding final : public CUserAgentServices {
public:
    // A chat operation that fails without a code of the manager's own.
    static constexpr int kErrChatRefused = 33;

    // host_ is handed to both managers, so it must stay declared before them: members are built in
    // declaration order and destroyed in reverse, which keeps host_ alive until both managers are
    // gone.
    explicit CUserAgentServiceBinding(CKivUserAgentMain& core) : host_(core), chat_(host_), busyLamp_(host_) {}

    bool Setup(const Account& account) override;
    void UnsubscribeAll() override;
    // Success does not reset the code, so it has a meaning only right after an operation has
    // failed; a later failure of either manager overwrites it.
    int GetLastError() const override { return lastError_; }
    CSipServiceSink* GetChatSink() override { return &chat_; }
    CSipServiceSink* GetBusyLampSink() override { return &busyLamp_; }

    bool ChatAddContact(const CKivString& contact, bool subscribePresence) override {
        return Chat(chat_.ChatAddContact(contact, subscribePresence));
    }
    bool ChatFindContact(const CKivString& contact) const override { return chat_.ChatFindContact(contact); }
    bool ChatRemoveContact(const CKivString& contact) override { return Chat(chat_.ChatRemoveContact(contact)); }
    bool ChatSubscribeContactAll() override { return Chat(chat_.ChatSubscribeContactAll()); }
    bool ChatSetMyStatus(int status) override { return Chat(chat_.ChatSetMyStatus(status)); }
    bool ChatSendMessageText(const CKivString& contact, const CKivString& message, int type,
                             int userValue) override {
        return Chat(chat_.ChatSendMessageText(contact, message, type, userValue));
    }
    bool ChatSendMessageTyping(const CKivString& contact, int userValue) override {
        return Chat(chat_.ChatSendMessageTyping(contact, userValue));
    }

    bool BusyLampAddContact(const CKivString& contact) override {
        return BusyLamp(busyLamp_.BusyLampAddContact(contact));
    }
    bool BusyLampFindContact(const CKivString& contact) const override {
        return busyLamp_.BusyLampFindContact(contact);
    }
    int BusyLampGetContactStatus(const CKivString& contact) override;
    bool BusyLampRemoveContact(const CKivString& contact) override {
        return BusyLamp(busyLamp_.BusyLampRemoveContact(contact));
    }
    bool BusyLampSubscribeContactAll() override { return BusyLamp(busyLamp_.BusyLampSubscribeContactAll()); }

    CChatManager& GetChat() { return chat_; }
    CBusyLampManager& GetBusyLamp() { return busyLamp_; }

private:
    // Chat failures all end up as the one code 33, whatever the cause.
    bool Chat(bool ok) {
        if (!ok) lastError_ = kErrChatRefused;
        return ok;
    }
    // The argument is evaluated before this body runs, so GetErrorCode is read after the failed
    // operation and before another one starts through this wrapper.
    bool BusyLamp(bool ok) {
        if (!ok) lastError_ = busyLamp_.GetErrorCode();
        return ok;
    }

    CUserAgentServiceHost host_;
    CChatManager chat_;
    CBusyLampManager busyLamp_;
    int lastError_ = 0;
};

} // namespace KivPhoneSDK
