// Fuzzes the SIP-side receive path of an RTP line: the header reader, the
// telephone-event reader and a line's audio, video and RTCP datagram
// handling (latching, digit recognition, raising), with the first input byte
// choosing the source and the path.
#include <cstddef>
#include <cstdint>

#include "sip/rtp/KivLibRTP.h"
#include "sip/rtp/PacketRTP.h"

namespace {

class Sink : public KivPhoneSDK::CKivLibRTP {
public:
    void OnAudioDataRTP(int, const uint8_t* p, int n) override { Touch(p, n); }
    void OnVideoDataRTP(int, const uint8_t* p, int n) override { Touch(p, n); }
    void OnVideoDataRTCP(int, const uint8_t* p, int n) override { Touch(p, n); }
    void OnDigitDTMF(int, const char* d) override { sum += static_cast<uint8_t>(d[0]); }
    void Touch(const uint8_t* p, int n) {
        for (int i = 0; i < n; ++i) sum += p[i];
    }
    unsigned sum = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Sink sink;
    static KivPhoneSDK::CLine* line = [] {
        sink.Initialize();
        // Open, so that received audio and digits are raised; nothing is
        // sent (send flag clear, no outgoing media).
        sink.OpenLine(0, "127.0.0.1", "127.0.0.1", -1, -1);
        KivPhoneSDK::CLine* l = sink.FindLine(0);
        l->SetRemoteAudio("127.0.0.1", 4000, false, true);
        l->SetRemoteVideo("127.0.0.1", 4002, true);
        const int audio[] = {0, 8};
        l->SetAudioPayloadTypes(audio, 2);
        return l;
    }();
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    const uint8_t* packet = data + 1;
    const int length = static_cast<int>(size - 1);

    KivPhoneSDK::CPacketRTP header;
    if (header.ParseHeader(packet, length)) {
        KivPhoneSDK::TelephoneEvent event;
        KivPhoneSDK::ReadTelephoneEvent(header.payload, header.payloadLength, event);
        if (header.payloadLength > 0) sink.sum += header.payload[header.payloadLength - 1];
    }
    const uint32_t source = 0x0100007Fu + (selector & 0x03);
    const int port = 5000 + ((selector >> 2) & 0x03);
    switch (selector >> 6) {
    case 0:
    case 1: line->OnDatagram(packet, length, source, port); break;
    case 2: line->OnVideoRtpDatagram(packet, length, source, port); break;
    default: line->OnRtcpPacket(packet, length, source, port); break;
    }
    return 0;
}
