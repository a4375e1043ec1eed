// Fuzzes the SIP-side SDP reader and every getter over its result.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/sdp/PacketParseSDP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    KivPhoneSDK::CPacketParseSDP parser;
    if (!parser.Parse(text.c_str())) return 0;
    for (int n = 0; n < 2; ++n) {
        KivPhoneSDK::CAudioCodecList audio;
        KivPhoneSDK::CVideoCodecList video;
        int te = 0, port = 0;
        parser.GetAudioCodecs(n, audio, te);
        parser.GetVideoCodecs(n, video);
        parser.GetAudioPort(n, port);
        parser.GetVideoPort(n, port);
        KivPhoneSDK::CKivString s;
        parser.GetAudioDirection(n, s);
        parser.GetVideoDirection(n, s);
        parser.GetRtpmap(parser.FindAudio(n), "0");
        parser.GetRtpmap(n, "");
    }
    KivPhoneSDK::CKivString address;
    parser.GetConnectionAddress(address);
    parser.IsAudioSendOnly();
    return 0;
}
