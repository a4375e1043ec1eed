// What the chat-and-presence manager and the busy-lamp manager need from the
// user agent they belong to: sending a datagram (the user agent prefers its
// outbound proxy), the account's registration state, its User-Agent text and
// where the queued events go. CUserAgentServiceHost binds it to the core.
#pragma once
#include "sip/core/UserAgentEvents.h"
#include "syslib/KivString.h"

namespace KivPhoneSDK {
using KivSystemLib::CKivString;

// The account texts a manager is set up with.
struct SSipServiceAccount {
    CKivString localIP;      // the SIP socket's address
    int localPort = 0;
    CKivString login;        // digest user name
    CKivString password;
    CKivString server;       // where requests go: "host[:port]" (5060 when absent)
    CKivString ownAddress;   // the account's From address (its user part names the account)
    CKivString domain;       // the SIP domain
};

class CSipServiceHost {
public:
    virtual void SendSIP(const char* text, const char* host, int port) = 0;
    virtual bool IsRegistered() const = 0;
    virtual CKivString GetUserAgentText() const = 0;
    // Where the managers raise their events (queued by the user agent); may
    // be null, then nothing is reported.
    virtual CKivUserAgentEvents* GetServiceEvents() = 0;

protected:
    ~CSipServiceHost() = default;
};

} // namespace KivPhoneSDK
