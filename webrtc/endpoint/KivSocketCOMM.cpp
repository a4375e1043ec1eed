// The receive loop and its phases, the engines' callbacks and the send paths
// of a call's media end point.
#include "webrtc/endpoint/KivSocketCOMM.h"

#include "platform/KivLog.h"
#include "syslib/KivByteReader.h"
#include "syslib/KivTimerTick.h"
#include "webrtc/endpoint/KivSocketAddress.h"
#include "webrtc/stun/KivStunTimerTick.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>

namespace KivWebRTC {

// The DTLS retransmission timer, a timer tick of the session's worker.
class CDtlsTimerWebRTC : public KivSystemLib::CKivTimerTickLib {
public:
    explicit CDtlsTimerWebRTC(std::function<void()> onFire) : onFire_(std::move(onFire)) {}
    ~CDtlsTimerWebRTC() override { StopAllTimers(); }
    void OnTimer(int /*timerId*/) override { onFire_(); }

private:
    std::function<void()> onFire_;
};

namespace {

constexpr uint32_t kStunCookie = 0x2112A442;
constexpr size_t kStunHeaderLength = 20;

} // namespace

CSocketCOMM::CSocketCOMM()
    : CStunProcess(std::make_unique<CStunTimerTick>()),
      dtlsTimer_(std::make_unique<CDtlsTimerWebRTC>([this] { OnDtlsTimer(); })) {}

CSocketCOMM::~CSocketCOMM() {
    dtlsTimer_.reset();
    Close();
}

void CSocketCOMM::ResetSession(int role) {
    iceStarted_ = false;
    peer_ = CStunAddress{};
    checkedCount_ = 0;
    checkedNext_ = 0;
    dtlsFinished_ = false;
    ResetSRTP();  // sessions and buffers released, keys not ready, no pending markers
    dtlsRole_ = role == KIV_DTLS_ROLE_SERVER ? KIV_DTLS_ROLE_SERVER : KIV_DTLS_ROLE_CLIENT;
    certificateRole_ = dtlsRole_;
}

void CSocketCOMM::SetHandshakeRole(int role) {
    role = role == KIV_DTLS_ROLE_SERVER ? KIV_DTLS_ROLE_SERVER : KIV_DTLS_ROLE_CLIENT;
    if (role == dtlsRole_) return;
    dtlsRole_ = role;
    if (dtlsSetUp_) RestartDtls();
}

bool CSocketCOMM::OpenMediaSocket(const CKivString& /*address*/) {
    // Always on all interfaces: the browser may reach any of them.
    if (!Open(nullptr, -1)) return false;
    (void)SetBufferSizes(kSocketBufferBytes, kSocketBufferBytes);
    return true;
}

void CSocketCOMM::StartIceWatchdog() {
    iceStarted_ = true;
    StartStunWatchdog();
}

void CSocketCOMM::RestartIceChecks() {
    (void)Disconnect();
    // The browser's new checks name the addresses that count from now on;
    // the current peer stays one until then.
    checkedCount_ = 0;
    checkedNext_ = 0;
    if (peerChecked_) OnBindingRequest(peer_);
}

bool CSocketCOMM::IsCheckedSource(const CStunAddress& from) const {
    for (int i = 0; i < checkedCount_; ++i)
        if (checked_[i] == from) return true;
    return false;
}

void CSocketCOMM::RestartDtls() {
    dtlsTimer_->StopTimer(kDtlsTimerId);
    ReleaseDTLS();
    dtlsSetUp_ = false;
    dtlsFinished_ = false;
    ResetSRTP();
}

void CSocketCOMM::CloseMediaSocket() {
    dtlsTimer_->StopAllTimers();
    Close();
}

void CSocketCOMM::OnReadable() {
    // One datagram per readiness, so each costs exactly one receive call: the
    // wait is level-triggered and reports the socket again while datagrams
    // are queued (no receive that only finds the queue empty), and under a
    // flood the thread's other sockets and timers get their turn in between.
    (void)ReceivePacket();
}

bool CSocketCOMM::ReceivePacket() {
    if (!IsSocketOpen()) return false;
    unsigned char buf[kMaxDatagram];
    int length = 0;
    CStunAddress from;
    if (!ReceiveDatagram(buf, length, from)) return false;
    HandleDatagram(buf, length, from);
    return true;
}

void CSocketCOMM::HandleDatagram(unsigned char* buf, int length, const CStunAddress& from) {
    if (!buf || length < 0 || length > kMaxDatagram) return;
    if (!iceStarted_) return;
    if (!peerChecked_) {
        // Nothing but STUN before the browser's first check has been accepted.
        if (IsStunPacket(buf, static_cast<size_t>(length)))
            ProcessStunPacket(buf, static_cast<size_t>(length), from);
        return;
    }
    if (!dtlsFinished_)
        HandleDtlsPhase(buf, length, from);
    else
        HandleSrtpPhase(buf, length, from);
}

void CSocketCOMM::SetUpHandshake() {
    dtlsSetUp_ = true;
    // The client role talks to the checked peer only.
    if (dtlsRole_ == KIV_DTLS_ROLE_CLIENT) (void)ConnectTo(peer_);
    // The engine's datagrams leave through SendDatagramDTLS on this socket.
    (void)SetupConnectionDTLS(dtlsRole_, -1, ToSockaddr(peer_), certificateRole_);
}

void CSocketCOMM::DropFailedHandshake() {
    if (!dtlsSetUp_ || !IsFailedDTLS()) return;
    ReleaseDTLS();
    dtlsSetUp_ = false;
    ++dtlsRestarts_;
}

void CSocketCOMM::HandleDtlsPhase(unsigned char* buf, int length, const CStunAddress& from) {
    const bool stun = IsStunPacket(buf, static_cast<size_t>(length));
    if (stun) ProcessStunPacket(buf, static_cast<size_t>(length), from);
    if (!IsSocketOpen() || dtlsFinished_) return;  // closed or keyed by a callback
    // Only an address that passed the ICE check takes part in the
    // handshake: anything else is dropped before the DTLS library sees it
    // (a refused STUN check of a stranger does not step it either).
    if (!IsCheckedSource(from)) return;
    if (!stun && !IsDatagramDTLS(buf, static_cast<size_t>(length))) return;
    DropFailedHandshake();
    if (!dtlsSetUp_) SetUpHandshake();
    if (!HasConnectionDTLS()) return;
    const sockaddr_in source = ToSockaddr(from);
    if (stun || length == 0)
        (void)DoHandshakeStep(dtlsRole_, nullptr, 0, source);
    else
        (void)DoHandshakeStep(dtlsRole_, buf, static_cast<size_t>(length), source);
    ArmDtlsTimer();
}

void CSocketCOMM::HandleSrtpPhase(unsigned char* buf, int length, const CStunAddress& from) {
    if (length < 2) return;  // no RTP/RTCP header byte pair, no STUN header
    if ((buf[0] & 0xC0) == 0x80) {
        const int type = buf[1] & 0x7F;
        if (type >= 64 && type <= 95)
            UnprotectRTCP(buf, length, dtlsRole_);
        else
            UnprotectRTP(buf, length, dtlsRole_);
        return;
    }
    if (IsStunPacket(buf, static_cast<size_t>(length))) {
        ProcessStunPacket(buf, static_cast<size_t>(length), from);
        return;
    }
    // A server-role handshake answers a retransmitted final flight of the
    // browser (our last flight was lost); everything else is dropped.
    if (dtlsRole_ == KIV_DTLS_ROLE_SERVER && HasConnectionDTLS() && IsCheckedSource(from) &&
        IsDatagramDTLS(buf, static_cast<size_t>(length))) {
        (void)DoHandshakeStep(dtlsRole_, buf, static_cast<size_t>(length), ToSockaddr(from));
        ArmDtlsTimer();
    }
}

bool CSocketCOMM::IsStunPacket(const unsigned char* data, size_t length) {
    if (!data) return false;
    KivSystemLib::CKivByteReader reader(data, length);
    uint8_t first = 0;
    uint16_t messageLength = 0;
    uint32_t cookie = 0;
    if (length < kStunHeaderLength || !reader.ReadU8(first) || !reader.Skip(1) || !reader.ReadU16(messageLength) ||
        !reader.ReadU32(cookie))
        return false;
    return (first & 0xC0) == 0 && cookie == kStunCookie &&
           static_cast<size_t>(messageLength) + kStunHeaderLength == length;
}

void CSocketCOMM::SendToPeer(const unsigned char* data, size_t length) { SendDatagram(data, length, peer_); }

void CSocketCOMM::SendRTP(const unsigned char* packet, int length) { ProtectRTP(packet, length, dtlsRole_); }

void CSocketCOMM::SendRTCP(const unsigned char* packet, int length) { ProtectRTCP(packet, length, dtlsRole_); }

void CSocketCOMM::SendStunRequest(const uint8_t* data, size_t len) { SendToPeer(data, len); }

void CSocketCOMM::SendStunResponse(const uint8_t* data, size_t len, const CStunAddress& to) {
    SendDatagram(data, len, to);
}

void CSocketCOMM::OnBindingRequest(const CStunAddress& from) {
    peer_ = from;
    peerChecked_ = true;
    if (IsCheckedSource(from)) return;
    checked_[checkedNext_] = from;
    checkedNext_ = (checkedNext_ + 1) % kMaxCheckedSources;
    if (checkedCount_ < kMaxCheckedSources) ++checkedCount_;
}

void CSocketCOMM::OnStunFailure(const std::string& /*text*/) {}

void CSocketCOMM::OnKeyMaterial(const unsigned char* bytes, int length) {
    if (SetKeyMaterialSRTP(bytes, length)) {
        dtlsFinished_ = true;
        KIV_LOG_INFO("browser media connected (DTLS-SRTP) with %u.%u.%u.%u:%u", peer_.ip >> 24, (peer_.ip >> 16) & 255,
                     (peer_.ip >> 8) & 255, peer_.ip & 255, peer_.port);
    } else {
        KIV_LOG_WARNING("browser media: the SRTP keys could not be set");
    }
}

void CSocketCOMM::OnHandshakeFailed() { KIV_LOG_WARNING("browser media: the DTLS handshake failed"); }

void CSocketCOMM::SendDatagramDTLS(const unsigned char* bytes, size_t length, const sockaddr_in& to) {
    SendDatagram(bytes, length, FromSockaddr(to));
}

void CSocketCOMM::OnDecryptedRTP(unsigned char* packet, int length) { OnRecvRTP(packet, length); }

void CSocketCOMM::OnDecryptedRTCP(unsigned char* packet, int length) {
    if (packet && length >= 8) {
        // The sender SSRC of the last picture-loss indication of the compound packet.
        bool found = false;
        uint32_t ssrc = 0;
        const size_t total = static_cast<size_t>(length);
        size_t offset = 0;
        while (offset < total) {
            KivSystemLib::CKivByteReader reader(packet + offset, total - offset);
            uint8_t type = 0;
            uint16_t words = 0;
            if (!reader.Skip(1) || !reader.ReadU8(type) || !reader.ReadU16(words)) break;
            const size_t size = 4u * (static_cast<size_t>(words) + 1u);
            if (type == 206 && size == 12) {
                uint32_t sender = 0;
                if (!reader.ReadU32(sender)) break;
                ssrc = sender;
                found = true;
            }
            offset += size;
        }
        if (found) LatchRemoteSSRC(ssrc);
    }
    OnRecvRTCP(packet, length);
}

void CSocketCOMM::SendProtectedRTP(const unsigned char* packet, int length) {
    if (packet && length > 0) SendToPeer(packet, static_cast<size_t>(length));
}

void CSocketCOMM::SendProtectedRTCP(const unsigned char* packet, int length) {
    if (packet && length > 0) SendToPeer(packet, static_cast<size_t>(length));
}

void CSocketCOMM::OnRecvRTP(unsigned char* /*packet*/, int /*length*/) {}

void CSocketCOMM::OnRecvRTCP(unsigned char* /*packet*/, int /*length*/) {}

void CSocketCOMM::ArmDtlsTimer() {
    if (!IsSocketOpen()) {
        dtlsTimer_->StopTimer(kDtlsTimerId);
        return;
    }
    // A failed client-role handshake is started again by the timer; a
    // server-role one waits for the browser's next ClientHello.
    if (dtlsSetUp_ && !dtlsFinished_ && IsFailedDTLS()) {
        if (dtlsRole_ == KIV_DTLS_ROLE_CLIENT)
            dtlsTimer_->StartTimer(kDtlsTimerId, kDtlsRestartMs);
        else
            dtlsTimer_->StopTimer(kDtlsTimerId);
        return;
    }
    const int due = GetTimeoutDTLS();
    if (due < 0)
        dtlsTimer_->StopTimer(kDtlsTimerId);
    else
        dtlsTimer_->StartTimer(kDtlsTimerId, std::max(due, 1));
}

void CSocketCOMM::OnDtlsTimer() {
    if (dtlsSetUp_ && !dtlsFinished_ && IsFailedDTLS()) {
        if (dtlsRole_ == KIV_DTLS_ROLE_CLIENT && peerChecked_ && IsSocketOpen()) {
            DropFailedHandshake();
            SetUpHandshake();
            if (HasConnectionDTLS()) (void)DoHandshakeStep(dtlsRole_, nullptr, 0, ToSockaddr(peer_));
        }
        ArmDtlsTimer();
        return;
    }
    if (GetTimeoutDTLS() == 0) HandleTimeoutDTLS();
    ArmDtlsTimer();
}

} // namespace KivWebRTC
