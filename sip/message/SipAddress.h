// SIP addresses: parsing, building and the normalised forms the user agent
// writes. An address is a name-addr or an addr-spec, with or without angle
// brackets; a bare "user@host" or "host" is read as a SIP URI.
#pragma once

#include "syslib/KivString.h"
#include "syslib/KivStringList.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;
using KivSystemLib::CKivStringList;

// The parts of one parsed address.
struct SSipAddressParts {
    CKivString host;
    int port = 5060;          // 5060 when the address names none
    CKivString user;          // user part without user parameters (cut at ';')
    CKivString displayName;   // as written, with its quotes if it had any
    CKivString maddr;         // value of the "maddr" URI parameter
    CKivString transport;     // value of the "transport" URI parameter
    CKivStringList paramNames, paramValues;   // every URI parameter, in order
    CKivStringList headerNames, headerValues; // every URI header, in order
};

class CSipAddress {
public:
    // "<" + text + ">" when text (lower-cased, blanks removed) starts with
    // "sip:" or "sips:"; "<sip:" + text + ">" when it holds neither "<sip:"
    // nor "<sips:"; otherwise text unchanged.
    static CKivString AngleNormalize(const CKivString& text);

    // Parses an address. False when libosip2 cannot read it, when it holds a
    // CR or LF, or when its port is not a number in 1..65535.
    static bool Parse(const CKivString& text, SSipAddressParts& parts);

    // The classic out-argument forms.
    static bool ParseSipAddress(const CKivString& text, CKivString& host, int& port, CKivString& user,
                                CKivString& displayName);
    static bool ParseSipAddressEx(const CKivString& text, CKivString& host, int& port, CKivString& user,
                                  CKivString& displayName, CKivString& maddr, CKivString& transport);
    static bool ParseHostPort(const CKivString& text, CKivString& host, int& port);

    // Builds a name-addr "display <sip:user@host:port;params?headers>" as
    // libosip2 writes it: the scheme is always "sip"; user and host are set when
    // non-empty; the port is written unless it is 0 or -1; user, parameters
    // and headers are percent-encoded outside RFC 3261's unreserved sets. A
    // display name is written as a quoted string ('"' and '\' escaped) unless
    // it already is a well-formed one. The optional lists are taken pairwise.
    // Empty text when libosip2 cannot write it or an input holds a CR or LF.
    static CKivString BuildSipAddress(const CKivString& host, int port, const CKivString& user,
                                      const CKivString& displayName,
                                      const CKivStringList* paramNames = nullptr,
                                      const CKivStringList* paramValues = nullptr,
                                      const CKivStringList* headerNames = nullptr,
                                      const CKivStringList* headerValues = nullptr);
    // As BuildSipAddress, with "maddr" and "transport" parameters each written
    // when non-empty.
    static CKivString BuildSipAddressEx(const CKivString& host, int port, const CKivString& user,
                                        const CKivString& displayName, const CKivString& maddr,
                                        const CKivString& transport);

    // "host:port", or the host alone when port is 0 or -1.
    static CKivString MakeHostPort(const CKivString& host, int port);

    // The plain URI of an address: "sip:user@host[:port];params" without
    // display name and angle brackets; port 5060 is left out. Empty when the
    // address does not parse.
    static CKivString ToPlainSipUri(const CKivString& text);
    // The address as a name-addr without port: display name, user, host and
    // the "maddr" and "transport" parameters. Empty when it does not parse.
    static CKivString ToNameAddrNoPort(const CKivString& text);
    // text unchanged when it starts with "sip:" (any case), else "sip:" + text.
    static CKivString EnsureSipScheme(const CKivString& text);

    // A Via value: version, transport, branch, host and port (5060 when
    // absent). False when it does not parse or its port is not 1..65535.
    static bool ParseVia(const CKivString& text, CKivString& version, CKivString& transport,
                         CKivString& branch, CKivString& host, int& port);
    // A CSeq value: method and number text. False when it does not parse or
    // the number is not an unsigned 32-bit decimal.
    static bool ParseCSeq(const CKivString& text, CKivString& method, CKivString& number);
};

} // namespace KivPhoneSDK
