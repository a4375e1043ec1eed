// The SRTP side of a call's media end point: one inbound and one outbound
// libsrtp session, made on the first packet in each direction once the DTLS
// key material is in, and shared by every SSRC of the call (audio and video).
// libsrtp must be started (CKivSrtpLibrary) while sessions are used.
#pragma once

#include <memory>

namespace KivWebRTC {

class CMainSRTP;

class CKivLibSRTP {
public:
    CKivLibSRTP();
    virtual ~CKivLibSRTP();
    CKivLibSRTP(const CKivLibSRTP&) = delete;
    CKivLibSRTP& operator=(const CKivLibSRTP&) = delete;

    // Results, in the end point's order. Packets are valid during the call only.
    virtual void OnDecryptedRTP(unsigned char* /*packet*/, int /*length*/) {}
    virtual void OnDecryptRTPFailed() {}
    virtual void OnDecryptedRTCP(unsigned char* /*packet*/, int /*length*/) {}
    virtual void OnDecryptRTCPFailed() {}
    virtual void SendProtectedRTP(const unsigned char* /*packet*/, int /*length*/) {}
    virtual void OnProtectRTPFailed() {}
    virtual void SendProtectedRTCP(const unsigned char* /*packet*/, int /*length*/) {}
    virtual void OnProtectRTCPFailed() {}

    // The 60 bytes exported by the DTLS handshake. Any other length leaves
    // both directions without keys (and returns false).
    bool SetKeyMaterialSRTP(const unsigned char* bytes, int length);
    bool IsKeysReadySRTP() const;

    // Browser packets, unprotected in place; role: 1 DTLS server, 0 client.
    void UnprotectRTP(unsigned char* packet, int length, int role);
    void UnprotectRTCP(unsigned char* packet, int length, int role);
    // Packets for the browser: a copy is protected and handed to
    // SendProtectedRTP / SendProtectedRTCP.
    void ProtectRTP(const unsigned char* packet, int length, int role);
    void ProtectRTCP(const unsigned char* packet, int length, int role);

    // One more marker bit to carry: the next RTP packet protected gets its
    // marker bit set, so a marker that arrives before the keys reaches the
    // first packet that can be sent.
    void AddPendingMarkerRTP();
    int GetPendingMarkerCountRTP() const;

    // Releases both sessions and the send buffers; keys not ready; no pending markers.
    void ResetSRTP();

private:
    std::unique_ptr<CMainSRTP> main_;
};

} // namespace KivWebRTC
