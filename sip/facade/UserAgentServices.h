// What the user agent's API needs of its chat-and-presence and busy-lamp
// parts: their operations, their error code, their start and stop, and the
// sinks through which the core routes their SIP traffic. The user agent
// holds one of these (not owned); without one every chat and busy-lamp
// operation fails.
#pragma once

#include "sip/core/UserAgentRouting.h"
#include "syslib/KivString.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

class CUserAgentServices {
public:
    // The account the parts work for, given after every successful start of
    // the user agent.
    struct Account {
        CKivString localIP;
        int localPort = 0;
        CKivString login;
        CKivString password;
        CKivString server;      // "host[:port]"
        CKivString ownAddress;  // the account's From address
        CKivString domain;
    };

    virtual bool Setup(const Account& account) = 0;
    // Every contact's subscription ends (SUBSCRIBE with Expires 0).
    virtual void UnsubscribeAll() = 0;
    // The code stored by the last failed operation.
    virtual int GetLastError() const = 0;
    // Where the core routes SUBSCRIBE, NOTIFY and MESSAGE traffic (may be null).
    virtual CSipServiceSink* GetChatSink() = 0;
    virtual CSipServiceSink* GetBusyLampSink() = 0;

    virtual bool ChatAddContact(const CKivString& contact, bool subscribePresence) = 0;
    virtual bool ChatFindContact(const CKivString& contact) const = 0;
    virtual bool ChatRemoveContact(const CKivString& contact) = 0;
    virtual bool ChatSubscribeContactAll() = 0;
    virtual bool ChatSetMyStatus(int status) = 0;
    virtual bool ChatSendMessageText(const CKivString& contact, const CKivString& message, int type,
                                     int userValue) = 0;
    virtual bool ChatSendMessageTyping(const CKivString& contact, int userValue) = 0;

    virtual bool BusyLampAddContact(const CKivString& contact) = 0;
    virtual bool BusyLampFindContact(const CKivString& contact) const = 0;
    // -1 for an unknown contact.
    virtual int BusyLampGetContactStatus(const CKivString& contact) = 0;
    virtual bool BusyLampRemoveContact(const CKivString& contact) = 0;
    virtual bool BusyLampSubscribeContactAll() = 0;

protected:
    ~CUserAgentServices() = default;
};

} // namespace KivPhoneSDK
