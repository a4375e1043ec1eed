/*
 * Runs a call's packets through its inbound and outbound SRTP halves and reports each result
 * through a virtual hook before the call returns. Keys go to both halves first; either half then
 * makes its session when its first packet comes.
 */
#include "webrtc/srtp/KivLibSRTP.h"

#include "webrtc/srtp/KivSrtpSession.h"

namespace KivWebRTC {

class CMainSRTP {
public:
    CSrtpToRtp inbound;
    CRtpToSrtp outbound;
    int pendingMarkers = 0;
};

CKivLibSRTP::CKivLibSRTP() : main_(std::make_unique<CMainSRTP>()) {}

// Defined here because unique_ptr needs the complete CMainSRTP to delete it.
CKivLibSRTP::~CKivLibSRTP() = default;

bool CKivLibSRTP::SetKeyMaterialSRTP(const unsigned char* bytes, int length) {
    // Both calls run before the results are joined, so a refusal by one half can't leave old keys
    // in the other.
    const bool in = main_->inbound.SetKeys(bytes, length);
    const bool out = main_->outbound.SetKeys(bytes, length);
    return in && out;
}

bool CKivLibSRTP::IsKeysReadySRTP() const {
    // SetKeys can drop waiting keys without touching a session, so a session already made still
    // counts as ready.
    return (main_->inbound.KeysReady() || main_->inbound.SessionMade()) &&
           (main_->outbound.KeysReady() || main_->outbound.SessionMade());
}

void CKivLibSRTP::UnprotectRTP(unsigned char* packet, int length, int role) {
    // The length is updated by reference, so the hook gets the plain size: 182 bytes in, 172 out
    // after the 10-byte tag.
    if (main_->inbound.UnprotectRTP(packet, length, role))
        OnDecryptedRTP(packet, length);
    else
        OnDecryptRTPFailed();
}

void CKivLibSRTP::UnprotectRTCP(unsigned char* packet, int length, int role) {
    if (main_->inbound.UnprotectRTCP(packet, length, role))
        OnDecryptedRTCP(packet, length);
    else
        OnDecryptRTCPFailed();
}

void CKivLibSRTP::ProtectRTP(const unsigned char* packet, int length, int role) {
    const bool marker = main_->pendingMarkers > 0;
    const unsigned char* out = nullptr;
    int outLength = 0;
    if (!main_->outbound.ProtectRTP(packet, length, role, marker, out, outLength)) {
        OnProtectRTPFailed();
        return;
    }
    // Counted down after success alone: with 2 pending, a failed packet leaves 2 and the next good
    // one leaves 1.
    if (marker) --main_->pendingMarkers;
    SendProtectedRTP(out, outLength);
}

void CKivLibSRTP::ProtectRTCP(const unsigned char* packet, int length, int role) {
    const unsigned char* out = nullptr;
    int outLength = 0;
    if (!main_->outbound.ProtectRTCP(packet, length, role, out, outLength)) {
        OnProtectRTCPFailed();
        return;
    }
    SendProtectedRTCP(out, outLength);
}

void CKivLibSRTP::AddPendingMarkerRTP() {
    // Stops at the largest int instead of overflowing.
    if (main_->pendingMarkers < 0x7fffffff) ++main_->pendingMarkers;
}

int CKivLibSRTP::GetPendingMarkerCountRTP() const { return main_->pendingMarkers; }

void CKivLibSRTP::ResetSRTP() {
    main_->inbound.Release();
    main_->outbound.Release();
    main_->outbound.FreeBuffers();
    main_->pendingMarkers = 0;
}

} // namespace KivWebRTC
