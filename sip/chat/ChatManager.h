// The chat-and-presence manager of one user agent: its presence contacts
// (SUBSCRIBE/NOTIFY with PIDF), the watchers that subscribe to the account's
// own status, and the MESSAGE chat it owns. The user-agent core routes the
// SIP messages that concern it here and calls it from its one-second tick.
// Everything runs on the user agent's worker thread.
#pragma once
#include <vector>

#include "sip/chat/ChatContact.h"
#include "sip/chat/ChatMessage.h"
#include "sip/chat/SipServiceHost.h"
#include "sip/core/UserAgentRouting.h"
#include "syslib/KivStringHash.h"

namespace KivPhoneSDK {

class CChatManager : public CSipServiceSink {
public:
    static constexpr int kErrNoWatcher = 41;
    static constexpr int kErrNotify = 42;
    static constexpr int kErrSubscribe = 43;
    static constexpr int64_t kSubscribeBackMs = 3000;
    static constexpr int kRemovalDelayTicks = 10;

    explicit CChatManager(CSipServiceHost& host);
    virtual ~CChatManager();
    CChatManager(const CChatManager&) = delete;
    CChatManager& operator=(const CChatManager&) = delete;

    // False when the own address or the server does not parse. Starts the
    // chat afresh (a new MESSAGE identity, nothing pending).
    bool Setup(const SSipServiceAccount& account);

    // False for a name that is empty or holds control characters, '"', '<'
    // or '>', and when the table is full.
    bool ChatAddContact(const CKivString& name, bool watch);
    bool ChatFindContact(const CKivString& name) const;
    bool ChatRemoveContact(const CKivString& name);
    bool ChatSubscribeContactAll();
    bool ChatSetMyStatus(int status);
    bool ChatSendMessageText(const CKivString& contact, const CKivString& text, int type, int userValue) {
        return message_.SendText(contact, text, type, userValue);
    }
    bool ChatSendMessageTyping(const CKivString& contact, int userValue) {
        return message_.SendTyping(contact, userValue);
    }
    // The account un-registers: every contact is unsubscribed.
    void UnsubscribeAll();

    // CSipServiceSink.
    bool OnSipRequest(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) override;
    bool OnSipResponse(const CMessageSIP& response) override;
    void OnTick() override;
    // 0 unsubscribes every contact; any other value subscribes them.
    void SubscribeAll(int expires) override;
    void Stop() override;

    // For tests and the API layer.
    CChatContact* FindContact(const CKivString& name) const;
    CChatContact* FindRemoved(const CKivString& callId) const;
    int GetRemovedCount() const { return static_cast<int>(removed_.GetCount()); }
    int GetMyStatus() const { return myStatus_; }
    const CKivString& GetContactText() const { return contact_; }
    CChatMessage& Message() { return message_; }

private:
    using Table = KivSystemLib::CKivStringHash<CChatContact*>;
    static std::vector<CChatContact*> Contacts(const Table& table);
    static void Put(Table& table, const CKivString& key, CChatContact* contact);

    bool Subscribe(CChatContact& c, int expires, const CKivString& authorization = CKivString(),
                   const CKivString& proxyAuthorization = CKivString());
    void SubscribeContact(CChatContact& c);
    void RemoveContact(CChatContact& c);
    bool Publish(CChatContact& c, int status);
    void Report(CChatContact& c, int status);
    void Answer(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort, int status,
                const char* reason, const CKivString& tag);
    void OnSubscribeResponse(CChatContact& c, const CMessageSIP& response);
    void OnNotify(CChatContact& c, const CMessageSIP& request, const CKivString& sourceHost, int sourcePort);
    void OnSubscribe(CChatContact& c, const CMessageSIP& request, const CKivString& sourceHost, int sourcePort);
    void TickContact(CChatContact& c);

    CSipServiceHost& host_;
    SSipServiceAccount account_;
    bool setUp_ = false;
    CKivString serverHost_;
    int serverPort_ = 5060;
    CKivString contact_;
    CKivString aor_;
    CKivString tupleId_;
    CKivString personId_;
    int myStatus_ = 1;
    Table contacts_;
    Table removed_;
    unsigned removedSerial_ = 0;
    CChatMessage message_;
};

} // namespace KivPhoneSDK
