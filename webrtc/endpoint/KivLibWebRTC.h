// The receiver of a call's decrypted browser media: the three operations a
// media end point calls for every packet it has unprotected.
#pragma once

namespace KivWebRTC {

class CKivLibWebRTC {
public:
    virtual ~CKivLibWebRTC() = default;

    // A decrypted RTP packet of one of the call's audio payload types.
    virtual void OnBrowserAudioRTP(const unsigned char* packet, int length) = 0;
    // Any other decrypted RTP packet.
    virtual void OnBrowserVideoRTP(const unsigned char* packet, int length) = 0;
    // Every decrypted RTCP packet, audio reports included.
    virtual void OnBrowserVideoRTCP(const unsigned char* packet, int length) = 0;
};

} // namespace KivWebRTC
