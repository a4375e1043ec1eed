// The media end point's own state and the sorting of decrypted media.
#include "webrtc/endpoint/KivMainWebRTC.h"

#include <algorithm>

namespace KivWebRTC {

CKivMainWebRTC::CKivMainWebRTC(CKivLibWebRTC& owner) : owner_(owner) {}

CKivMainWebRTC::~CKivMainWebRTC() { CloseMediaSocket(); }

bool CKivMainWebRTC::SetExpectedPeerFingerprint(const CKivString& hashName, const CKivString& value) {
    fingerprintHash_ = hashName;
    fingerprintValue_ = value;
    const char* hash = hashName.GetText();
    const char* text = value.GetText();
    return SetPeerFingerprintDTLS(hash ? hash : "", text ? text : "");
}

void CKivMainWebRTC::OnRecvRTP(unsigned char* packet, int length) {
    if (!packet || length < 2) return;
    const int type = packet[1] & 0x7F;
    if (std::find(audioPayloads_.begin(), audioPayloads_.end(), type) != audioPayloads_.end())
        owner_.OnBrowserAudioRTP(packet, length);
    else
        owner_.OnBrowserVideoRTP(packet, length);
}

void CKivMainWebRTC::OnRecvRTCP(unsigned char* packet, int length) {
    if (!packet || length <= 0) return;
    owner_.OnBrowserVideoRTCP(packet, length);
}

void CKivMainWebRTC::LatchRemoteSSRC(uint32_t ssrc) {
    if (remoteVideoSSRC_ == kUnknownSSRC) remoteVideoSSRC_ = ssrc;
}

} // namespace KivWebRTC
