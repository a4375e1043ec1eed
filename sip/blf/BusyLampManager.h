// The busy lamp of one user agent: dialog-event subscriptions to watched
// extensions, whose NOTIFYs report each extension as idle, unavailable, busy
// or unknown. It only watches: it answers no SUBSCRIBE and publishes nothing.
// Everything runs on the user agent's worker thread.
#pragma once
#include <vector>

#include "sip/blf/BusyLampContact.h"
#include "sip/chat/SipServiceHost.h"
#include "sip/core/UserAgentRouting.h"
#include "syslib/KivStringHash.h"

namespace KivPhoneSDK {

class CBusyLampManager : public CSipServiceSink {
public:
    static constexpr int kErrNoContact = 48;
    static constexpr int kErrSubscribe = 43;

    explicit CBusyLampManager(CSipServiceHost& host);
    virtual ~CBusyLampManager();
    CBusyLampManager(const CBusyLampManager&) = delete;
    CBusyLampManager& operator=(const CBusyLampManager&) = delete;

    // False when the own address or the server does not parse.
    bool Setup(const SSipServiceAccount& account);

    // False for a name that is empty or holds control characters, '"', '<'
    // or '>', and when the table is full.
    bool BusyLampAddContact(const CKivString& name);
    bool BusyLampRemoveContact(const CKivString& name);
    bool BusyLampFindContact(const CKivString& name) const;
    // The contact's state, or -1 (error code 48) when there is none.
    int BusyLampGetContactStatus(const CKivString& name);
    bool BusyLampSubscribeContactAll();
    // The account un-registers: every contact is unsubscribed.
    void UnsubscribeAll();
    int GetErrorCode() const { return error_; }

    // CSipServiceSink.
    bool OnSipRequest(const CMessageSIP& request, const CKivString& sourceHost, int sourcePort) override;
    bool OnSipResponse(const CMessageSIP& response) override;
    void OnTick() override;
    void SubscribeAll(int expires) override;
    void Stop() override;

    CBusyLampContact* FindContact(const CKivString& name) const;
    int GetRemovedCount() const { return static_cast<int>(removed_.GetCount()); }

private:
    using Table = KivSystemLib::CKivStringHash<CBusyLampContact*>;
    static std::vector<CBusyLampContact*> Contacts(const Table& table);
    static void Put(Table& table, const CKivString& key, CBusyLampContact* contact);
    CBusyLampContact* FindRemoved(const CKivString& callId) const;

    bool Subscribe(CBusyLampContact& c, int expires, const CKivString& authorization = CKivString(),
                   const CKivString& proxyAuthorization = CKivString());
    void Unsubscribe(CBusyLampContact& c);
    void Succeeded(CBusyLampContact& c, int expires);
    void Failed(CBusyLampContact& c, int status, const char* reason);
    void OnSubscribeResponse(CBusyLampContact& c, const CMessageSIP& response);
    void OnNotify(CBusyLampContact& c, const CMessageSIP& request, const CKivString& sourceHost, int sourcePort);
    void TickContact(CBusyLampContact& c);

    CSipServiceHost& host_;
    SSipServiceAccount account_;
    bool setUp_ = false;
    CKivString serverHost_;
    int serverPort_ = 5060;
    CKivString contact_;
    int error_ = 0;
    Table contacts_;
    Table removed_;
    unsigned removedSerial_ = 0;
};

} // namespace KivPhoneSDK
