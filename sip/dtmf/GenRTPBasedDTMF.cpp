#include "sip/dtmf/GenRTPBasedDTMF.h"

namespace KivPhoneSDK {

void CGenRTPBasedDTMF::QueueDigit(int payloadType, int eventCode) {
    const uint8_t event = static_cast<uint8_t>(eventCode);
    for (int i = 0; i < 9; ++i)
        queue_.push_back(Record{{event, 0x0A, 0x00, 0x00}, i == 0, true, true, payloadType});
    // End packets: E bit, volume 10, duration 1600 (200 ms at 8000 Hz).
    for (int i = 0; i < 3; ++i)
        queue_.push_back(Record{{event, 0x8A, 0x06, 0x40}, false, false, true, payloadType});
}

bool CGenRTPBasedDTMF::BuildNextEventPacket(CPacketRTP& state, const uint8_t* replaced, int replacedLength,
                                            uint8_t* out, int& outLength) {
    outLength = 0;
    if (queue_.empty()) return false;
    const Record record = queue_.front();
    queue_.pop_front();
    if (record.firstOfDigit && replacedLength >= kRtpHeaderSize) {
        // Only the header fields matter here, whatever the parse result.
        CPacketRTP header;
        header.ParseHeader(replaced, replacedLength);
        state.sequence = header.sequence;
        state.timestamp = header.timestamp;
        state.ssrc = header.ssrc;
    }
    return state.BuildPacket(record.marker, record.stepSequence, record.payload, 4, record.payloadType, out,
                             kEventPacketSize, outLength);
}

} // namespace KivPhoneSDK
