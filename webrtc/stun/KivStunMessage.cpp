#include "webrtc/stun/KivStunMessage.h"

#include "syslib/KivByteReader.h"
#include "webrtc/stun/KivStunIntegrity.h"

using KivSystemLib::CKivByteReader;
using KivSystemLib::CKivByteWriter;

namespace KivWebRTC {

namespace {

constexpr size_t kMaxStunLength = 0xFFFF;

size_t Padding(size_t len) { return (4 - (len & 3)) & 3; }

// MAPPED-ADDRESS and XOR-MAPPED-ADDRESS: reserved byte, family, port, address.
// IPv4 values are returned as read; an IPv6 value is accepted but not decoded.
bool ReadAddress(CKivByteReader value, uint8_t& family, CStunAddress& addr) {
    uint8_t reserved;
    uint16_t port;
    if (!value.ReadU8(reserved) || !value.ReadU8(family) || !value.ReadU16(port)) return false;
    if (family == kStunFamilyIPv4) {
        uint32_t ip;
        if (!value.ReadU32(ip) || value.Remaining() != 0) return false;
        addr = {ip, port};
        return true;
    }
    if (family == kStunFamilyIPv6) return value.Remaining() == 16;
    return false;
}

} // namespace

bool CStunMessage::Parse(const uint8_t* data, size_t len, const CStunLimits& limits) {
    return ParseHeader(data, len, limits) && ParseAttributes(limits);
}

bool CStunMessage::ParseHeader(const uint8_t* data, size_t len, const CStunLimits& limits) {
    *this = CStunMessage{};
    CKivByteReader in(data, len);
    if (in.Size() < kStunHeaderSize || in.Size() > limits.maxMessageBytes) return false;
    if (!in.ReadU16(type) || !in.ReadU16(length) || !in.ReadU32(cookie) ||
        !in.CopyBytes(transactionId.data(), transactionId.size()))
        return false;
    if ((type & 0xC000) != 0 || cookie != kStunMagicCookie) return false;
    if ((length & 3) != 0 || in.Remaining() != length) return false;
    raw.assign(data, data + len);
    return true;
}

bool CStunMessage::ParseAttributes(const CStunLimits& limits) {
    CKivByteReader in(raw.data(), raw.size());
    if (!in.Skip(kStunHeaderSize)) return false;
    bool sawIntegrity = false, sawFingerprint = false;
    while (in.Remaining() > 0) {
        const size_t offset = in.Offset();
        uint16_t attrType, attrLen;
        CKivByteReader value;
        if (!in.ReadU16(attrType) || !in.ReadU16(attrLen) || !in.Sub(attrLen, value) ||
            !in.Skip(Padding(attrLen)))
            return false;
        // Only the first of each attribute counts.
        switch (attrType) {
        case kStunAttrUsername: {
            if (attrLen > limits.maxUsernameBytes) return false;
            if (hasUsername) break;
            hasUsername = true;
            const uint8_t* text;
            value.ReadBytes(attrLen, text);
            const std::string name(reinterpret_cast<const char*>(text), attrLen);
            const size_t colon = name.find(':');
            if (colon != std::string::npos) {
                usernameFirst = name.substr(0, colon);
                usernameSecond = name.substr(colon + 1);
            }
            break;
        }
        case kStunAttrMessageIntegrity:
            if (attrLen != kStunIntegritySize) return false;
            if (sawIntegrity) break;
            sawIntegrity = hasIntegrity = true;
            integrityOffset = offset;
            value.CopyBytes(integrity.data(), integrity.size());
            break;
        case kStunAttrFingerprint:
            if (attrLen != 4) return false;
            if (sawFingerprint) break;
            sawFingerprint = hasFingerprint = true;
            fingerprintOffset = offset;
            value.ReadU32(fingerprint);
            break;
        case kStunAttrMappedAddress:
            if (hasMappedAddress) break;
            if (!ReadAddress(value, mappedFamily, mappedAddress)) return false;
            hasMappedAddress = true;
            break;
        case kStunAttrXorMappedAddress: {
            if (hasXorMappedAddress) break;
            CStunAddress a;
            if (!ReadAddress(value, xorMappedFamily, a)) return false;
            hasXorMappedAddress = true;
            xorMappedAddress = {a.ip ^ kStunMagicCookie,
                                static_cast<uint16_t>(a.port ^ (kStunMagicCookie >> 16))};
            break;
        }
        case kStunAttrErrorCode: {
            if (hasErrorCode) break;
            uint16_t reserved;
            if (!value.ReadU16(reserved) || !value.ReadU8(errorClass) || !value.ReadU8(errorNumber))
                return false;
            hasErrorCode = true;
            const uint8_t* text;
            const size_t n = value.Remaining();
            value.ReadBytes(n, text);
            errorReason.assign(reinterpret_cast<const char*>(text), n);
            break;
        }
        default:
            break;
        }
    }
    return true;
}

bool CStunMessage::Serialize(const std::string& integrityKey, bool withFingerprint,
                             std::vector<uint8_t>& out) const {
    out.clear();
    size_t attrBytes = 0;
    const size_t usernameLen = usernameFirst.size() + 1 + usernameSecond.size();
    if (hasUsername) attrBytes += 4 + usernameLen + Padding(usernameLen);
    if (useCandidate) attrBytes += 4;
    if (hasXorMappedAddress) attrBytes += 4 + 8;
    if (hasErrorCode) attrBytes += 4 + 4 + errorReason.size() + Padding(errorReason.size());
    if (!integrityKey.empty()) attrBytes += 4 + kStunIntegritySize;
    if (withFingerprint) attrBytes += 8;
    if (attrBytes > kMaxStunLength || usernameLen > kMaxStunLength || errorReason.size() > kMaxStunLength - 4)
        return false;

    out.resize(kStunHeaderSize + attrBytes);
    CKivByteWriter w(out.data(), out.size());
    bool ok = w.WriteU16(type) && w.WriteU16(0) && w.WriteU32(kStunMagicCookie) &&
              w.WriteBytes(transactionId.data(), transactionId.size());
    if (ok && hasUsername) {
        ok = w.WriteU16(kStunAttrUsername) && w.WriteU16(static_cast<uint16_t>(usernameLen)) &&
             w.WriteBytes(usernameFirst.data(), usernameFirst.size()) && w.WriteU8(':') &&
             w.WriteBytes(usernameSecond.data(), usernameSecond.size()) && w.WriteZeros(Padding(usernameLen));
    }
    if (ok && useCandidate) ok = w.WriteU16(kStunAttrUseCandidate) && w.WriteU16(0);
    if (ok && hasXorMappedAddress) {
        ok = w.WriteU16(kStunAttrXorMappedAddress) && w.WriteU16(8) && w.WriteU8(0) &&
             w.WriteU8(kStunFamilyIPv4) &&
             w.WriteU16(static_cast<uint16_t>(xorMappedAddress.port ^ (kStunMagicCookie >> 16))) &&
             w.WriteU32(xorMappedAddress.ip ^ kStunMagicCookie);
    }
    if (ok && hasErrorCode) {
        ok = w.WriteU16(kStunAttrErrorCode) && w.WriteU16(static_cast<uint16_t>(4 + errorReason.size())) &&
             w.WriteU16(0) && w.WriteU8(errorClass) && w.WriteU8(errorNumber) &&
             w.WriteBytes(errorReason.data(), errorReason.size()) && w.WriteZeros(Padding(errorReason.size()));
    }
    // Each check value covers the message so far, with the header length
    // counting up to the end of the attribute that carries it.
    if (ok && !integrityKey.empty()) {
        const size_t before = w.Size();
        std::array<uint8_t, kStunIntegritySize> mac;
        ok = w.PatchU16(2, static_cast<uint16_t>(before - kStunHeaderSize + 4 + kStunIntegritySize)) &&
             CStunIntegrity::HmacSha1(integrityKey, out.data(), before, mac) &&
             w.WriteU16(kStunAttrMessageIntegrity) && w.WriteU16(kStunIntegritySize) &&
             w.WriteBytes(mac.data(), mac.size());
    }
    if (ok && withFingerprint) {
        const size_t before = w.Size();
        ok = w.PatchU16(2, static_cast<uint16_t>(before - kStunHeaderSize + 8));
        const uint32_t crc = ok ? CStunIntegrity::Crc32(out.data(), before) ^ kStunFingerprintXor : 0;
        ok = ok && w.WriteU16(kStunAttrFingerprint) && w.WriteU16(4) && w.WriteU32(crc);
    }
    ok = ok && w.Size() == out.size() && w.PatchU16(2, static_cast<uint16_t>(attrBytes));
    if (!ok) out.clear();
    return ok;
}

} // namespace KivWebRTC
