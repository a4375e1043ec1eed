// The STUN message record: one Binding message read from a datagram or built
// to be sent (header, the attributes this engine knows, and the raw bytes the
// integrity and fingerprint checks run over).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KivWebRTC {

constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr size_t kStunHeaderSize = 20;
constexpr size_t kStunIntegritySize = 20;

constexpr uint16_t kStunBindingRequest = 0x0001;
constexpr uint16_t kStunBindingSuccess = 0x0101;
constexpr uint16_t kStunBindingError = 0x0111;

constexpr uint16_t kStunAttrMappedAddress = 0x0001;
constexpr uint16_t kStunAttrUsername = 0x0006;
constexpr uint16_t kStunAttrMessageIntegrity = 0x0008;
constexpr uint16_t kStunAttrErrorCode = 0x0009;
constexpr uint16_t kStunAttrXorMappedAddress = 0x0020;
constexpr uint16_t kStunAttrUseCandidate = 0x0025;
constexpr uint16_t kStunAttrFingerprint = 0x8028;

constexpr uint8_t kStunFamilyIPv4 = 0x01;
constexpr uint8_t kStunFamilyIPv6 = 0x02;

// An IPv4 transport address; both values in host byte order.
struct CStunAddress {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator==(const CStunAddress&) const = default;
};

// Limits applied while reading a datagram.
struct CStunLimits {
    size_t maxMessageBytes = 256;  // whole message, header included
    size_t maxUsernameBytes = 2047;
};

class CStunMessage {
public:
    using TransactionId = std::array<uint8_t, 12>;

    // Reads a whole datagram: ParseHeader, then ParseAttributes. False (the
    // message is to be dropped) when the datagram is not exactly one STUN
    // message within the limits or any attribute is malformed.
    bool Parse(const uint8_t* data, size_t len, const CStunLimits& limits);
    // The 20-byte header; the length field must cover the rest of the datagram
    // exactly and be a multiple of 4. Keeps a copy of the datagram in raw.
    bool ParseHeader(const uint8_t* data, size_t len, const CStunLimits& limits);
    // The attributes of raw over the header's length; unknown types are skipped.
    bool ParseAttributes(const CStunLimits& limits);

    // Writes the message: header, then USERNAME (usernameFirst ":"
    // usernameSecond), USE-CANDIDATE, XOR-MAPPED-ADDRESS, ERROR-CODE as set,
    // then MESSAGE-INTEGRITY keyed with integrityKey when it is not empty and
    // FINGERPRINT when asked. False when the message would not fit a STUN
    // length field or the HMAC cannot be computed.
    bool Serialize(const std::string& integrityKey, bool fingerprint, std::vector<uint8_t>& out) const;

    uint16_t type = 0;
    uint16_t length = 0;  // attribute bytes, as in the header
    uint32_t cookie = kStunMagicCookie;
    TransactionId transactionId{};

    bool hasUsername = false;
    std::string usernameFirst;   // before the first ':'
    std::string usernameSecond;  // after it

    bool hasIntegrity = false;
    std::array<uint8_t, kStunIntegritySize> integrity{};
    size_t integrityOffset = 0;  // where the attribute starts in raw

    bool hasFingerprint = false;
    uint32_t fingerprint = 0;
    size_t fingerprintOffset = 0;

    bool hasMappedAddress = false;
    uint8_t mappedFamily = 0;
    CStunAddress mappedAddress;  // IPv4 only

    bool hasXorMappedAddress = false;
    uint8_t xorMappedFamily = 0;
    CStunAddress xorMappedAddress;  // decoded; IPv4 only

    bool hasErrorCode = false;
    uint8_t errorClass = 0;
    uint8_t errorNumber = 0;
    std::string errorReason;

    bool useCandidate = false;  // written only

    std::vector<uint8_t> raw;  // the message as received
};

} // namespace KivWebRTC
