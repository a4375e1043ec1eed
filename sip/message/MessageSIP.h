// One SIP message, parsed from a datagram or being built, with the reads,
// classifications and writes the user agent makes on it.
//
// Getters return new texts and the empty text for anything missing or
// unreadable; setters return false when libosip2 refuses the value or the
// value holds a CR or LF (no header can be smuggled in through a value).
#pragma once

#include <cstdint>

#include "syslib/KivString.h"
#include "syslib/KivStringList.h"

struct osip_message;

namespace KivPhoneSDK {

using KivSystemLib::CKivString;
using KivSystemLib::CKivStringList;

// A challenge read from a WWW-Authenticate or Proxy-Authenticate header.
struct SDigestChallenge {
    CKivString realm;  // without double quotes
    CKivString qop;    // "auth", or empty when the challenge offers no qop
    CKivString nonce;  // without double quotes
    CKivString opaque; // without double quotes
};

class CMessageSIP {
public:
    CMessageSIP();
    ~CMessageSIP();
    CMessageSIP(const CMessageSIP&) = delete;
    CMessageSIP& operator=(const CMessageSIP&) = delete;

    // A new empty message (any earlier one is freed).
    bool Create();
    // Parses text into a new message and keeps the text. False when the text
    // is empty or libosip2 cannot parse it.
    bool Parse(const CKivString& text);
    // The serialised message; empty on failure.
    CKivString ToText() const;
    // Frees the parsed message (the kept text stays).
    void ReleaseMessage();
    bool HasMessage() const { return msg_ != nullptr; }
    // The text given to Parse.
    const CKivString& GetSourceText() const { return text_; }

    // Classification.
    bool IsRequest() const;  // status code 0
    bool IsAck() const;
    bool IsBye() const;
    bool IsCancel() const;
    bool IsInvite() const;
    bool IsMessage() const;
    bool IsNotify() const;
    bool IsOptions() const;
    bool IsSubscribe() const;
    bool IsPrack() const;
    bool IsRefer() const;
    bool IsInfo() const;
    bool IsResponseTo(const char* method) const; // a response whose CSeq method equals method
    bool IsTrying() const { return GetStatusCode() == 100; }
    bool IsRinging() const { return GetStatusCode() == 180; }
    bool IsSessionProgress() const { return GetStatusCode() == 183; }
    bool IsRequestTerminated() const { return GetStatusCode() == 487; }
    bool IsProvisional() const { return InRange(100); }
    bool IsSuccess() const { return InRange(200); }
    bool IsRedirect() const { return InRange(300); }
    bool IsClientError() const { return InRange(400); }
    bool IsServerError() const { return InRange(500); }
    bool IsGlobalFailure() const { return InRange(600); }

    // Getters.
    int GetStatusCode() const;
    CKivString GetReasonPhrase() const;
    CKivString GetMethod() const;
    CKivString GetCallId() const;
    // "number method"; empty when the CSeq number is not an unsigned 32-bit number.
    CKivString GetCSeq() const;
    // CSeq number and method; false when absent or the number is not an
    // unsigned 32-bit number.
    bool GetCSeqParts(uint32_t& number, CKivString& method) const;
    CKivString GetFrom() const;
    CKivString GetTo() const;
    CKivString GetToTag() const;
    // The branch parameter of the top Via; empty when there is none.
    CKivString GetTopViaBranch() const;
    CKivString GetContact() const; // the first Contact
    // The "expires" parameter of the first Contact, clamped to 0..2147483;
    // -1 when there is none, it is not a number, or it is 0.
    int GetContactExpires() const;
    // The Expires header, clamped to 0..2147483; -1 when absent or not a number.
    int GetExpires() const;
    CKivString GetRequestUri() const;
    CKivString GetBody() const; // the first body
    CKivString GetContentType() const;
    // Every Via, in order (the list is emptied first).
    void GetVias(CKivStringList& vias) const;
    // The top Via: sent-by host, port (5060 when absent) and whether it
    // carries "rport". False when there is no readable Via or its port is
    // not 1..65535.
    bool GetTopVia(CKivString& host, int& port, bool& rport) const;
    // Every Record-Route entry in message order, exactly as written on the
    // wire (no %-unescaping, so the route set keeps the peer's URIs verbatim);
    // the list is emptied first. Reading stops at the first entry that is not
    // a valid address.
    void GetRecordRoutes(CKivStringList& routes) const;
    // A header set by name, looked up without regard to case; the first
    // occurrence as stored.
    CKivString GetHeader(const char* name) const;
    CKivString GetEvent() const { return GetHeader("Event"); }
    CKivString GetRequire() const { return GetHeader("Require"); }
    // The RSeq value; empty unless it is an unsigned 32-bit number.
    CKivString GetRSeq() const;
    CKivString GetSubscriptionState() const { return GetHeader("Subscription-State"); }
    // The first Digest challenge that can be answered with MD5 (algorithm
    // absent or MD5) and whose qop is absent or offers "auth". False when the
    // message has no such WWW-Authenticate (Proxy-Authenticate) header.
    bool GetWwwAuthenticate(SDigestChallenge& challenge) const;
    bool GetProxyAuthenticate(SDigestChallenge& challenge) const;

    // Setters.
    bool SetMethod(const CKivString& method);
    bool SetRequestUri(const CKivString& uri);
    bool SetStatusCode(int code);
    bool SetReasonPhrase(const CKivString& reason);
    bool SetFrom(const CKivString& text);
    bool SetTo(const CKivString& text);
    bool SetCallId(const CKivString& text);
    bool SetCSeq(const CKivString& text);
    bool SetContact(const CKivString& text);
    // Contact := BuildSipAddress(host, port, user, display name) + suffix.
    bool SetContactFromParts(const CKivString& displayName, const CKivString& user, const CKivString& host, int port,
                             const CKivString& suffix);
    bool SetAuthorization(const CKivString& text);
    bool SetProxyAuthorization(const CKivString& text);
    bool SetContentType(const CKivString& text);
    bool SetBody(const CKivString& body);
    bool SetAllow(const CKivString& text);
    bool SetAccept(const CKivString& text);
    // Any header by name: the name must be a token, the value free of CR and LF.
    bool SetHeader(const CKivString& name, const CKivString& value);
    bool SetUserAgent(const CKivString& text) { return SetHeader("User-Agent", text); }
    bool SetMaxForwards(const CKivString& text) { return SetHeader("Max-Forwards", text); }
    bool SetEvent(const CKivString& text) { return SetHeader("Event", text); }
    bool SetRequire(const CKivString& text) { return SetHeader("Require", text); }
    bool SetReferTo(const CKivString& text) { return SetHeader("Refer-To", text); }
    bool SetReferredBy(const CKivString& text) { return SetHeader("Referred-By", text); }
    bool SetSubscriptionState(const CKivString& text) { return SetHeader("Subscription-State", text); }
    bool SetRAck(const CKivString& text) { return SetHeader("RACK", text); }
    bool SetExpires(int seconds);
    // Via "SIP/version/transport host:port;branch=...;rport".
    bool AddVia(const CKivString& version, const CKivString& transport, const CKivString& host, int port,
                const CKivString& branch);
    bool AddVias(const CKivStringList& vias);
    // One Route (Record-Route) header per text, in order, written verbatim;
    // false when a text is not an address.
    bool AddRoutes(const CKivStringList& routes);
    bool AddRecordRoutes(const CKivStringList& routes);

    // The libosip2 message, for the rest of the message layer.
    osip_message* Raw() const { return msg_; }

private:
    bool InRange(int base) const {
        const int code = GetStatusCode();
        return code >= base && code <= base + 99;
    }
    bool MethodStarts(const char* method) const;
    bool ReadChallenge(bool proxy, SDigestChallenge& challenge) const;

    osip_message* msg_ = nullptr;
    CKivString text_;
};

} // namespace KivPhoneSDK
