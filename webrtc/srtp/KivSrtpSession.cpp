/*
 * Turns the DTLS key material into one libsrtp session per direction and runs packets through it.
 * SetKeys stores the keys, the first packet of valid size makes the session with the role it
 * brings, and Release ends both. Inbound packets are changed in place, outbound ones in a buffer
 * of the object.
 */
#include "webrtc/srtp/KivSrtpSession.h"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <cstring>

namespace KivWebRTC {
namespace {

constexpr int kMinRtp = 12;           // fixed RTP header
constexpr int kMinRtcp = 8;           // RTCP header with sender SSRC
constexpr int kMaxPacket = 65535 - 8; // what one UDP datagram can carry
constexpr int kReplayWindow = 128;

} // namespace

CSrtpHalf::~CSrtpHalf() { Release(); }

bool CSrtpHalf::SetKeys(const unsigned char* material, int length) {
    // Wiped before the check, so refused material also removes the keys stored earlier.
    OPENSSL_cleanse(keys_, sizeof keys_);
    keysReady_ = false;
    if (material == nullptr || length != kKeyMaterialLength) return false;
    // client key (0-15) + client salt (32-45), then server key (16-31) + server salt (46-59)
    std::memcpy(keys_, material, 16);
    // Puts each salt right behind its key, as libsrtp expects: the client's 30 bytes start at 0,
    // the server's at 30.
    std::memcpy(keys_ + 16, material + 32, 14);
    std::memcpy(keys_ + 30, material + 16, 16);
    std::memcpy(keys_ + 46, material + 46, 14);
    keysReady_ = true;
    return true;
}

bool CSrtpHalf::CreateSession(int role) {
    // The role counts just for the first packet; later values have no effect until Release.
    if (session_ != nullptr) return true;
    if (!keysReady_) return false;
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = inbound_ ? ssrc_any_inbound : ssrc_any_outbound;
    // An inbound packet more than 128 behind the newest is refused, as is a repeated one.
    policy.window_size = kReplayWindow;
    policy.allow_repeat_tx = 0;
    policy.next = nullptr;
    // The DTLS server receives what the client writes and writes with the
    // server's keys; the client the other way round.
    const bool server = role == 1;
    // For role 1, inbound takes the client keys and outbound the server keys; for role 0 it is the
    // reverse.
    const bool useClientKeys = inbound_ ? server : !server;
    policy.key = keys_ + (useClientKeys ? 0 : kMasterLength);
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) {
        if (session) srtp_dealloc(session);
        return false;
    }
    session_ = session;
    // The session holds its own expanded keys now.
    OPENSSL_cleanse(keys_, sizeof keys_);
    return true;
}

void CSrtpHalf::Release() {
    if (session_ != nullptr) srtp_dealloc(session_);
    session_ = nullptr;
    OPENSSL_cleanse(keys_, sizeof keys_);
    keysReady_ = false;
}

bool CSrtpToRtp::UnprotectRTP(unsigned char* packet, int& length, int role) {
    if (packet == nullptr || length < kMinRtp || length > kMaxPacket || !CreateSession(role)) return false;
    // libsrtp overwrites the size, so it works on a copy and the caller's length stays unchanged
    // on failure.
    int n = length;
    if (srtp_unprotect(session_, packet, &n) != srtp_err_status_ok || n < kMinRtp || n > length) return false;
    length = n;
    return true;
}

bool CSrtpToRtp::UnprotectRTCP(unsigned char* packet, int& length, int role) {
    if (packet == nullptr || length < kMinRtcp || length > kMaxPacket || !CreateSession(role)) return false;
    int n = length;
    if (srtp_unprotect_rtcp(session_, packet, &n) != srtp_err_status_ok || n < kMinRtcp || n > length)
        return false;
    length = n;
    return true;
}

bool CRtpToSrtp::Copy(std::vector<unsigned char>& buffer, const unsigned char* packet, int length) {
    // Room for the packet and its trailer; the buffer only grows.
    const size_t need = 2 * static_cast<size_t>(length) + 64;
    if (buffer.size() < need) {
        // Emptied first, so the old content isn't copied into the larger block.
        buffer.clear();
        buffer.shrink_to_fit();
        buffer.resize(need);
    }
    std::memcpy(buffer.data(), packet, static_cast<size_t>(length));
    return true;
}

bool CRtpToSrtp::ProtectRTP(const unsigned char* packet, int length, int role, bool setMarker,
                            const unsigned char*& out, int& outLength) {
    if (packet == nullptr || length < kMinRtp || length > kMaxPacket) return false;
    Copy(rtpBuffer_, packet, length);
    // Set before protecting, because the authentication tag covers the header; setting it later
    // would make the receiver reject the packet.
    if (setMarker) rtpBuffer_[1] |= 0x80;
    if (!CreateSession(role)) return false;
    int n = length;
    if (srtp_protect(session_, rtpBuffer_.data(), &n) != srtp_err_status_ok) return false;
    // Points into the buffer, so it holds until the next ProtectRTP or FreeBuffers.
    out = rtpBuffer_.data();
    outLength = n;
    return true;
}

bool CRtpToSrtp::ProtectRTCP(const unsigned char* packet, int length, int role, const unsigned char*& out,
                             int& outLength) {
    if (packet == nullptr || length < kMinRtcp || length > kMaxPacket) return false;
    // RTCP has its own buffer, so protecting a report leaves the last RTP result intact.
    Copy(rtcpBuffer_, packet, length);
    if (!CreateSession(role)) return false;
    int n = length;
    if (srtp_protect_rtcp(session_, rtcpBuffer_.data(), &n) != srtp_err_status_ok) return false;
    out = rtcpBuffer_.data();
    outLength = n;
    return true;
}

void CRtpToSrtp::FreeBuffers() {
    rtpBuffer_ = {};
    rtcpBuffer_ = {};
}

} // namespace KivWebRTC
