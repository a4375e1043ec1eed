// The certificate fingerprint that a peer announces in its SDP
// ("a=fingerprint:sha-256 AB:CD:..."), and the check of a DTLS peer's
// certificate against it.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace KivWebRTC {

class CKivFingerprintDTLS {
public:
    // Takes the hash name ("sha-1", "sha-224", "sha-256", "sha-384", "sha-512",
    // any case) and the value (hex byte pairs joined by ':'). False, and the
    // fingerprint stays unset, when the name is unknown or the value is not
    // exactly one digest of that hash.
    bool Set(std::string_view hashName, std::string_view value);
    void Clear();
    bool IsSet() const { return md_ != nullptr; }

    // True when cert is present and its DER digest equals the fingerprint.
    // An unset fingerprint matches nothing.
    bool Matches(const X509* cert) const;

    // The digest of a supported SDP hash name, or nullptr.
    static const EVP_MD* DigestByName(std::string_view hashName);
    // The fingerprint of cert in SDP form (upper-case pairs joined by ':'), or "".
    static std::string Compute(const X509* cert, const EVP_MD* md);

private:
    const EVP_MD* md_ = nullptr;
    unsigned char digest_[64] = {};
    size_t digestLen_ = 0;
};

} // namespace KivWebRTC
