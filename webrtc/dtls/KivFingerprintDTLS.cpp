#include "webrtc/dtls/KivFingerprintDTLS.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "syslib/KivString.h"

namespace KivWebRTC {
namespace {

using KivSystemLib::CKivString;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

} // namespace

const EVP_MD* CKivFingerprintDTLS::DigestByName(std::string_view hashName) {
    hashName = Trim(hashName);
    if (CKivString::ViewEqualsNoCase(hashName, "sha-1")) return EVP_sha1();
    if (CKivString::ViewEqualsNoCase(hashName, "sha-224")) return EVP_sha224();
    if (CKivString::ViewEqualsNoCase(hashName, "sha-256")) return EVP_sha256();
    if (CKivString::ViewEqualsNoCase(hashName, "sha-384")) return EVP_sha384();
    if (CKivString::ViewEqualsNoCase(hashName, "sha-512")) return EVP_sha512();
    return nullptr;
}

bool CKivFingerprintDTLS::Set(std::string_view hashName, std::string_view value) {
    Clear();
    const EVP_MD* md = DigestByName(hashName);
    if (md == nullptr) return false;
    const int mdSize = EVP_MD_get_size(md);
    if (mdSize <= 0 || static_cast<size_t>(mdSize) > sizeof digest_) return false;
    const size_t want = static_cast<size_t>(mdSize);

    value = Trim(value);
    // "XX" then ":XX" for each further byte.
    if (value.size() != want * 3 - 1) return false;
    unsigned char parsed[sizeof digest_];
    for (size_t i = 0; i < want; ++i) {
        const size_t at = i * 3;
        if (i > 0 && value[at - 1] != ':') return false;
        const int hi = HexValue(value[at]);
        const int lo = HexValue(value[at + 1]);
        if (hi < 0 || lo < 0) return false;
        parsed[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    std::copy(parsed, parsed + want, digest_);
    digestLen_ = want;
    md_ = md;
    return true;
}

void CKivFingerprintDTLS::Clear() {
    md_ = nullptr;
    digestLen_ = 0;
    OPENSSL_cleanse(digest_, sizeof digest_);
}

bool CKivFingerprintDTLS::Matches(const X509* cert) const {
    if (md_ == nullptr || cert == nullptr) return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, md_, md, &len) != 1) return false;
    return len == digestLen_ && CRYPTO_memcmp(md, digest_, len) == 0;
}

std::string CKivFingerprintDTLS::Compute(const X509* cert, const EVP_MD* md) {
    if (cert == nullptr || md == nullptr) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, md, digest, &len) != 1) return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(len * 3);
    for (unsigned int i = 0; i < len; ++i) {
        if (i) text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

} // namespace KivWebRTC
