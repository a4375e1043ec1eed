// The queue of outgoing RFC 2833 telephone-event packets of a line. Each
// digit is twelve records (nine start packets, three end packets); the
// line's audio send takes one record per outgoing audio packet and sends the
// event packet in its place.
#pragma once

#include <cstdint>
#include <deque>

#include "sip/rtp/PacketRTP.h"

namespace KivPhoneSDK {

class CGenRTPBasedDTMF {
public:
    struct Record {
        uint8_t payload[4];   // event, E bit + volume, duration (network order)
        bool firstOfDigit;    // the replaced packet supplies seq, timestamp, SSRC
        bool marker;
        bool stepSequence;
        int payloadType;
    };
    static constexpr int kRecordsPerDigit = 12;
    // Largest packet BuildRecordPacket writes.
    static constexpr int kEventPacketSize = kRtpHeaderSize + 4;

    // Appends one digit's twelve records after any still queued.
    void QueueDigit(int payloadType, int eventCode);
    bool HasQueuedEvents() const { return !queue_.empty(); }
    int QueuedEventCount() const { return static_cast<int>(queue_.size()); }
    void ClearEvents() { queue_.clear(); }

    // Takes the head record and writes its event packet into out (at least
    // kEventPacketSize bytes). The first record of a digit takes sequence
    // number, timestamp and SSRC from the replaced outgoing packet, which
    // must hold a 12-byte header; when it does not, the state keeps its
    // previous values. False when nothing is queued.
    bool BuildNextEventPacket(CPacketRTP& state, const uint8_t* replaced, int replacedLength, uint8_t* out,
                              int& outLength);

private:
    std::deque<Record> queue_;
};

} // namespace KivPhoneSDK
