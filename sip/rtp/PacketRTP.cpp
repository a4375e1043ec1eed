#include "sip/rtp/PacketRTP.h"

#include "syslib/KivByteReader.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivByteReader;
using KivSystemLib::CKivByteWriter;

bool CPacketRTP::ParseHeader(const uint8_t* data, int length) {
    if (!data || length < kRtpHeaderSize) return false;
    CKivByteReader r(data, static_cast<size_t>(length));
    uint8_t b0 = 0, b1 = 0;
    uint16_t seq = 0;
    r.ReadU8(b0);
    r.ReadU8(b1);
    r.ReadU16(seq);
    r.ReadU32(timestamp);
    r.ReadU32(ssrc);
    marker = (b1 & 0x80) != 0;
    payloadType = b1 & 0x7F;
    sequence = seq;
    if ((b0 >> 6) != 2) return false;
    if (!r.Skip(4u * (b0 & 0x0F))) return false;
    if (b0 & 0x10) {
        uint16_t profile = 0, words = 0;
        if (!r.ReadU16(profile) || !r.ReadU16(words) || !r.Skip(4u * words)) return false;
    }
    size_t padding = 0;
    if (b0 & 0x20) {
        if (r.Remaining() == 0) return false;
        padding = data[length - 1];
    }
    if (padding > r.Remaining()) return false;
    payload = r.Current();
    payloadLength = static_cast<int>(r.Remaining() - padding);
    return true;
}

bool CPacketRTP::BuildPacket(bool markerBit, bool stepSequence, const uint8_t* data, int dataLength,
                             int type, uint8_t* out, int outCapacity, int& outLength) {
    outLength = 0;
    if (dataLength < 0 || outCapacity < kRtpHeaderSize + dataLength) return false;
    CKivByteWriter w(out, static_cast<size_t>(outCapacity));
    w.WriteU8(0x80);
    w.WriteU8(static_cast<uint8_t>((type & 0x7F) | (markerBit ? 0x80 : 0)));
    w.WriteU16(static_cast<uint16_t>(sequence));
    w.WriteU32(timestamp);
    w.WriteU32(ssrc);
    w.WriteBytes(data, static_cast<size_t>(dataLength));
    outLength = static_cast<int>(w.Size());
    if (stepSequence) {
        sequence = (sequence + 1) & 0xFFFF;
        ++withhold;
    }
    return true;
}

bool ReadTelephoneEvent(const uint8_t* payload, int length, TelephoneEvent& out) {
    if (!payload || length < 4) return false;
    CKivByteReader r(payload, static_cast<size_t>(length));
    uint8_t flags = 0;
    r.ReadU8(out.event);
    r.ReadU8(flags);
    r.ReadU16(out.duration);
    out.end = (flags & 0x80) != 0;
    out.volume = flags & 0x3F;
    return true;
}

char TelephoneEventDigit(int event) {
    static const char kDigits[] = "0123456789*#ABCDE";
    return (event >= 0 && event <= 16) ? kDigits[event] : 0;
}

} // namespace KivPhoneSDK
