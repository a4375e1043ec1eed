#include "webrtc/stun/KivStunIntegrity.h"

#include "webrtc/stun/KivStunMessage.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace KivWebRTC {

namespace {

struct CrcTable {
    uint32_t entry[256];
    CrcTable() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[n] = c;
        }
    }
};

// A copy of the bytes in front of an attribute at 'offset', with the header
// length set so that it ends with that attribute ('attrSize' bytes in all).
bool CopyWithLength(const CStunMessage& msg, size_t offset, size_t attrSize, std::vector<uint8_t>& out) {
    if (offset < kStunHeaderSize || offset > msg.raw.size()) return false;
    out.assign(msg.raw.begin(), msg.raw.begin() + static_cast<std::ptrdiff_t>(offset));
    const size_t length = offset - kStunHeaderSize + attrSize;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return true;
}

} // namespace

bool CStunIntegrity::HmacSha1(const std::string& key, const uint8_t* data, size_t len,
                              std::array<uint8_t, 20>& out) {
    unsigned int outLen = 0;
    static const uint8_t kNothing = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), len ? data : &kNothing, len,
              out.data(), &outLen))
        return false;
    return outLen == out.size();
}

uint32_t CStunIntegrity::Crc32(const uint8_t* data, size_t len) {
    static const CrcTable table;
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) c = table.entry[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

bool CStunIntegrity::CheckMessageIntegrity(const CStunMessage& msg, const std::string& key) {
    if (key.empty() || !msg.hasIntegrity) return false;
    const size_t end = msg.integrityOffset + 4 + kStunIntegritySize;
    const bool last = end == msg.raw.size();
    const bool beforeFingerprint = msg.hasFingerprint && msg.fingerprintOffset == end &&
                                   msg.fingerprintOffset + 8 == msg.raw.size();
    if (!last && !beforeFingerprint) return false;
    std::vector<uint8_t> copy;
    std::array<uint8_t, 20> mac;
    if (!CopyWithLength(msg, msg.integrityOffset, 4 + kStunIntegritySize, copy) ||
        !HmacSha1(key, copy.data(), copy.size(), mac))
        return false;
    return CRYPTO_memcmp(mac.data(), msg.integrity.data(), mac.size()) == 0;
}

bool CStunIntegrity::CheckFingerprint(const CStunMessage& msg) {
    if (!msg.hasFingerprint || msg.fingerprintOffset + 8 != msg.raw.size()) return false;
    std::vector<uint8_t> copy;
    if (!CopyWithLength(msg, msg.fingerprintOffset, 8, copy)) return false;
    return (Crc32(copy.data(), copy.size()) ^ kStunFingerprintXor) == msg.fingerprint;
}

} // namespace KivWebRTC
