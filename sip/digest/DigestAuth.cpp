#include "sip/digest/DigestAuth.h"

#include <string>

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include "sip/digest/MD5.h"
#include "sip/message/SipIdentifiers.h"
#include "sip/message/SipParser.h"
#include "sip/message/SipText.h"

namespace KivPhoneSDK {
namespace {

CKivString Unquoted(const CKivString& text) {
    CKivString out(text);
    out.Remove('"');
    return out;
}

// A value that can be written inside a quoted-string as it is.
bool Quotable(const CKivString& text) {
    for (const char* p = text.GetText(); *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\' || *p == '\r' || *p == '\n') return false;
    }
    return true;
}

char* Quoted(const CKivString& text) { return osip_strdup(("\"" + std::string(text.GetText()) + "\"").c_str()); }

} // namespace

CDigestAuth::CDigestAuth() = default;

CDigestAuth::~CDigestAuth() = default;

void CDigestAuth::SetCnonceSource(std::function<CKivString()> source) { cnonceSource_ = std::move(source); }

bool CDigestAuth::Compute(const CKivString& user, const CKivString& password, const CKivString& method,
                          const CKivString& uri, const CKivString& realm, const CKivString& qop,
                          const CKivString& nonce, const CKivString& opaque, SDigestResponse& out) {
    (void)opaque; // the opaque value takes no part in the hash
    CKivString chosen;
    if (!SipText::SelectDigestQop(qop.GetText(), chosen)) return false;
    const CKivString cleanRealm = Unquoted(realm);
    const CKivString cleanNonce = Unquoted(nonce);

    const CKivString ha1 = CMD5::HexDigest(user + ":" + cleanRealm + ":" + password);
    const CKivString ha2 = CMD5::HexDigest(method + ":" + uri);
    if (chosen.IsEmpty()) {
        out.nonceCount = "";
        out.cnonce = "";
        out.response = CMD5::HexDigest(ha1 + ":" + cleanNonce + ":" + ha2);
        return true;
    }
    out.cnonce = cnonceSource_ ? cnonceSource_() : CSipIdentifiers::NewCnonce();
    ++nonceCount_;
    out.nonceCount.Format("%08x", static_cast<unsigned int>(nonceCount_));
    out.response = CMD5::HexDigest(ha1 + ":" + cleanNonce + ":" + out.nonceCount + ":" + out.cnonce + ":" + chosen +
                                   ":" + ha2);
    return true;
}

void CDigestAuth::SetChallenge(const CKivString& user, const CKivString& password, const CKivString& realm,
                               const CKivString& qop, const CKivString& nonce, const CKivString& nonceCount,
                               const CKivString& cnonce, const CKivString& opaque, int status) {
    user_ = user;
    password_ = password;
    realm_ = Unquoted(realm);
    qop_ = Unquoted(qop);
    nonce_ = Unquoted(nonce);
    nonceCountText_ = nonceCount;
    cnonce_ = cnonce;
    opaque_ = Unquoted(opaque);
    status_ = status;
    stored_ = true;
}

bool CDigestAuth::BuildCredentials(const CKivString& method, const CKivString& uri, CKivString& authorization,
                                   CKivString& proxyAuthorization) {
    if (!stored_) return false;
    SDigestResponse r;
    if (!Compute(user_, password_, method, uri, realm_, qop_, nonce_, CKivString(), r)) return false;
    nonceCountText_ = r.nonceCount;
    cnonce_ = r.cnonce;
    CKivString chosen;
    SipText::SelectDigestQop(qop_.GetText(), chosen);
    const CKivString text =
        MakeCredentialsText(user_, realm_, nonce_, uri, cnonce_, nonceCountText_, opaque_, chosen, r.response);
    if (text.IsEmpty()) return false;
    if (status_ == 407) {
        authorization = "";
        proxyAuthorization = text;
    } else {
        authorization = text;
        proxyAuthorization = "";
    }
    return true;
}

void CDigestAuth::Reset() {
    user_ = "";
    password_ = "";
    realm_ = "";
    qop_ = "";
    nonce_ = "";
    nonceCountText_ = "";
    cnonce_ = "";
    opaque_ = "";
    stored_ = false;
    status_ = 401;
    nonceCount_ = 0;
}

CKivString CDigestAuth::MakeCredentialsText(const CKivString& user, const CKivString& realm, const CKivString& nonce,
                                            const CKivString& uri, const CKivString& cnonce,
                                            const CKivString& nonceCount, const CKivString& opaque,
                                            const CKivString& qop, const CKivString& response) {
    for (const CKivString* v : {&user, &realm, &nonce, &uri, &cnonce, &nonceCount, &opaque, &qop, &response}) {
        if (!Quotable(*v)) return CKivString();
    }
    EnsureSipParser();
    osip_authorization_t* auth = nullptr;
    if (osip_authorization_init(&auth) != 0) return CKivString();
    osip_authorization_set_auth_type(auth, osip_strdup("Digest"));
    osip_authorization_set_username(auth, Quoted(user));
    if (!realm.IsEmpty()) osip_authorization_set_realm(auth, Quoted(realm));
    osip_authorization_set_nonce(auth, Quoted(nonce));
    osip_authorization_set_uri(auth, Quoted(uri));
    osip_authorization_set_response(auth, Quoted(response));
    osip_authorization_set_algorithm(auth, osip_strdup("MD5"));
    if (!cnonce.IsEmpty()) osip_authorization_set_cnonce(auth, Quoted(cnonce));
    if (!opaque.IsEmpty()) osip_authorization_set_opaque(auth, Quoted(opaque));
    if (!qop.IsEmpty()) osip_authorization_set_message_qop(auth, osip_strdup(qop.GetText()));
    if (!nonceCount.IsEmpty()) osip_authorization_set_nonce_count(auth, osip_strdup(nonceCount.GetText()));
    char* out = nullptr;
    CKivString text;
    if (osip_authorization_to_str(auth, &out) == 0 && out != nullptr) text = out;
    osip_free(out);
    osip_authorization_free(auth);
    return text;
}

} // namespace KivPhoneSDK
