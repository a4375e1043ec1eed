// The two SRTP halves of a call's media end point: inbound (browser SRTP to
// RTP) and outbound (RTP to browser SRTP). Each holds its copy of the call's
// key material until its libsrtp session is made on first use (any inbound
// or any outbound SSRC, replay window 128); the copy is wiped then.
#pragma once

#include <cstddef>
#include <vector>

struct srtp_ctx_t_;

namespace KivWebRTC {

class CSrtpHalf {
public:
    static constexpr int kKeyMaterialLength = 60;
    static constexpr int kMasterLength = 30; // 16-byte key and 14-byte salt

    CSrtpHalf(bool inbound) : inbound_(inbound) {}
    ~CSrtpHalf();
    CSrtpHalf(const CSrtpHalf&) = delete;
    CSrtpHalf& operator=(const CSrtpHalf&) = delete;

    // Fills the key area from the exported material (client write key |
    // server write key | client write salt | server write salt). Any length
    // other than 60 leaves the half without keys.
    bool SetKeys(const unsigned char* material, int length);
    // Makes the session on first use; role 1 (DTLS server) or 0 (client)
    // picks whose master key and salt this direction uses. False while no
    // keys are ready.
    bool CreateSession(int role);
    // Releases the session and wipes the keys.
    void Release();

    bool KeysReady() const { return keysReady_; }
    bool SessionMade() const { return session_ != nullptr; }

protected:
    srtp_ctx_t_* session_ = nullptr;

private:
    const bool inbound_;
    bool keysReady_ = false;
    // Client write key and salt, then server write key and salt.
    unsigned char keys_[kKeyMaterialLength] = {};
};

// Inbound: unprotects in place.
class CSrtpToRtp : public CSrtpHalf {
public:
    CSrtpToRtp() : CSrtpHalf(true) {}
    // On success length becomes the unprotected length.
    bool UnprotectRTP(unsigned char* packet, int& length, int role);
    bool UnprotectRTCP(unsigned char* packet, int& length, int role);
};

// Outbound: protects a copy in a buffer of its own that only grows.
class CRtpToSrtp : public CSrtpHalf {
public:
    CRtpToSrtp() : CSrtpHalf(false) {}
    // setMarker sets the RTP marker bit on the copy. On success out points
    // at the protected packet (valid until the next call) of outLength bytes.
    bool ProtectRTP(const unsigned char* packet, int length, int role, bool setMarker, const unsigned char*& out,
                    int& outLength);
    bool ProtectRTCP(const unsigned char* packet, int length, int role, const unsigned char*& out, int& outLength);
    void FreeBuffers();

private:
    bool Copy(std::vector<unsigned char>& buffer, const unsigned char* packet, int length);
    std::vector<unsigned char> rtpBuffer_;
    std::vector<unsigned char> rtcpBuffer_;
};

} // namespace KivWebRTC
