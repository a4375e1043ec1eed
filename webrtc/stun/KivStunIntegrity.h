// MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT (CRC-32) of STUN messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace KivWebRTC {

class CStunMessage;

constexpr uint32_t kStunFingerprintXor = 0x5354554E;

class CStunIntegrity {
public:
    // HMAC-SHA1 of data keyed with the bytes of key; false when it cannot be computed.
    static bool HmacSha1(const std::string& key, const uint8_t* data, size_t len,
                         std::array<uint8_t, 20>& out);
    // The CRC-32 of Ethernet and zlib (reflected polynomial 0xEDB88320).
    static uint32_t Crc32(const uint8_t* data, size_t len);

    // HMAC over the message bytes in front of MESSAGE-INTEGRITY, with the
    // header length counting up to the end of that attribute, against the
    // received value. MESSAGE-INTEGRITY must be the last attribute or be
    // followed by nothing but the final FINGERPRINT. An empty key never passes.
    static bool CheckMessageIntegrity(const CStunMessage& msg, const std::string& key);
    // CRC-32 XOR 0x5354554E of the bytes in front of FINGERPRINT against the
    // received value; FINGERPRINT must be the last attribute.
    static bool CheckFingerprint(const CStunMessage& msg);
};

} // namespace KivWebRTC
