#include "webrtc/session/KivRelaySSRC.h"

#include "syslib/KivByteReader.h"

namespace KivWebRTC {

namespace {

constexpr size_t kRtpHeaderBytes = 12;
constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpReceiverReport = 201;
constexpr uint8_t kRtcpPayloadFeedback = 206;
constexpr size_t kPictureLossBytes = 12;

// Overwrites four bytes at 'offset' of a sub-span of 'size' bytes.
bool WriteU32At(uint8_t* base, size_t size, size_t offset, uint32_t value) {
    if (offset > size || size - offset < 4) return false;
    KivSystemLib::CKivByteWriter writer(base + offset, 4);
    return writer.WriteU32(value);
}

} // namespace

bool WriteRtpSSRC(uint8_t* packet, size_t length, uint32_t ssrc) {
    if (!packet || length < kRtpHeaderBytes) return false;
    return WriteU32At(packet, length, 8, ssrc);
}

int RewriteVideoRtcpSSRCs(uint8_t* datagram, size_t length, uint32_t senderSSRC, uint32_t mediaSourceSSRC) {
    if (!datagram) return 0;
    int changed = 0;
    size_t offset = 0;
    do {
        KivSystemLib::CKivByteReader reader(datagram + offset, length - offset);
        uint8_t first = 0, type = 0;
        uint16_t words = 0;
        if (!reader.ReadU8(first) || !reader.ReadU8(type) || !reader.ReadU16(words)) break;
        const size_t size = 4 * (size_t{words} + 1);
        if (size <= length - offset) {
            uint8_t* sub = datagram + offset;
            const bool report =
                type == kRtcpSenderReport || type == kRtcpReceiverReport || type == kRtcpPayloadFeedback;
            if (report && size >= 8) {
                WriteU32At(sub, size, 4, senderSSRC);
                if (type == kRtcpPayloadFeedback && size == kPictureLossBytes)
                    WriteU32At(sub, size, 8, mediaSourceSSRC);
                ++changed;
            }
        }
        offset += size;
    } while (offset < length);
    return changed;
}

} // namespace KivWebRTC
