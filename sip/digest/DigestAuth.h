// Digest access authentication (RFC 2617, MD5, qop "auth" or none) for the
// requests the user agent sends, and the challenge a call keeps so that its
// later requests (ACK, BYE, PRACK, re-INVITE, REFER) answer it too.
#pragma once

#include <cstdint>
#include <functional>

#include "syslib/KivString.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

// Values of a computed digest response.
struct SDigestResponse {
    CKivString nonceCount; // "00000001"...; empty without qop
    CKivString cnonce;     // empty without qop
    CKivString response;   // 32 lower-case hex characters
};

class CDigestAuth {
public:
    CDigestAuth();
    virtual ~CDigestAuth();
    CDigestAuth(const CDigestAuth&) = delete;
    CDigestAuth& operator=(const CDigestAuth&) = delete;

    // Computes a response. Double quotes are removed from realm, qop, nonce
    // and opaque; a qop list is answered with "auth". With qop, a fresh cnonce
    // is drawn and the nonce count advances; without qop the response is
    // MD5(HA1:nonce:HA2) and nc and cnonce stay empty. False (nothing changed)
    // when a qop is offered that holds no "auth".
    bool Compute(const CKivString& user, const CKivString& password, const CKivString& method,
                 const CKivString& uri, const CKivString& realm, const CKivString& qop, const CKivString& nonce,
                 const CKivString& opaque, SDigestResponse& out);

    // Stores a challenge (status 401 or 407) for the later requests of a call.
    void SetChallenge(const CKivString& user, const CKivString& password, const CKivString& realm,
                      const CKivString& qop, const CKivString& nonce, const CKivString& nonceCount,
                      const CKivString& cnonce, const CKivString& opaque, int status);
    bool HasChallenge() const { return stored_; }

    // Credentials from the stored challenge: a 401 challenge fills
    // authorization, a 407 one proxyAuthorization (the other is emptied).
    // False (outputs untouched) without a stored challenge or when no text can
    // be produced.
    bool BuildCredentials(const CKivString& method, const CKivString& uri, CKivString& authorization,
                          CKivString& proxyAuthorization);

    // Forgets the challenge and restarts the nonce count.
    void Reset();

    // Replaces the cnonce generator (tests use a fixed one); an empty function
    // restores the cryptographic generator.
    void SetCnonceSource(std::function<CKivString()> source);

    int GetNonceCount() const { return nonceCount_; }

    // The value of an Authorization / Proxy-Authorization header:
    // Digest username, realm, nonce, uri, response, algorithm=MD5, cnonce,
    // opaque, qop, nc (empty optional values left out). Empty when a value
    // holds a double quote, a backslash, a CR or LF (it could not be quoted
    // safely), or libosip2 cannot write the header.
    static CKivString MakeCredentialsText(const CKivString& user, const CKivString& realm, const CKivString& nonce,
                                          const CKivString& uri, const CKivString& cnonce,
                                          const CKivString& nonceCount, const CKivString& opaque,
                                          const CKivString& qop, const CKivString& response);

private:
    int nonceCount_ = 0;
    CKivString user_;
    CKivString password_;
    CKivString realm_;
    CKivString qop_;
    CKivString nonce_;
    CKivString nonceCountText_;
    CKivString cnonce_;
    CKivString opaque_;
    bool stored_ = false;
    int status_ = 401;
    std::function<CKivString()> cnonceSource_;
};

} // namespace KivPhoneSDK
