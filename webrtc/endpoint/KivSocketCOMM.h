// The demultiplexer of a call's media end point: one UDP socket on which the
// browser's STUN checks, the DTLS handshake, SRTP and SRTCP all arrive, each
// datagram sorted by how far the call has got:
//   not started       every datagram read off and dropped
//   awaiting check    STUN handled, everything else dropped
//   DTLS              STUN handled, the rest handed to the handshake when
//                     it comes from an address that passed the ICE check
//   SRTP              RTP/RTCP unprotected and handed over, STUN handled;
//                     a server-role call still hands DTLS datagrams of a
//                     checked address to the handshake (a lost final
//                     flight is sent again)
// DTLS datagrams from any other source are dropped before the DTLS library
// sees them, in both roles: nobody but the browser that proved it knows the
// call's ICE password can start, disturb or take over the handshake. A
// handshake that fails or is abandoned does not end the call: the next
// ClientHello of a checked address (server role), or a fresh one of ours a
// second later (client role), starts it afresh, until the call's watchdog.
// Everything runs on the worker thread of the session that owns the call.
#pragma once

#include "webrtc/dtls/KivLibDTLS.h"
#include "webrtc/endpoint/KivSocketWebRTC.h"
#include "webrtc/srtp/KivLibSRTP.h"
#include "webrtc/stun/KivStunLib.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace KivWebRTC {

class CDtlsTimerWebRTC;

class CSocketCOMM : public CSocketWebRTC, public CStunProcess, public CKivLibDTLS, public CKivLibSRTP {
public:
    // Send and receive buffer sizes of the media socket.
    static constexpr int kSocketBufferBytes = 6000000;
    // Timer of the DTLS retransmission on the session's worker.
    static constexpr int kDtlsTimerId = 4003;
    // A failed client-role handshake starts again after this long.
    static constexpr int kDtlsRestartMs = 1000;
    // The addresses that passed the ICE check that are kept (the latest).
    static constexpr int kMaxCheckedSources = 8;

    CSocketCOMM();
    ~CSocketCOMM() override;

    // Clears the ICE-started and DTLS-finished flags, the peer address and
    // the pending markers, releases the SRTP sessions (keys not ready) and
    // stores the DTLS role (1 server, 0 client), which is also the role whose
    // certificate the call's SDPs announce. Called on every new end point
    // before its socket is opened.
    void ResetSession(int role);
    // The browser's answer to an offer of ours gave it the other role of the
    // handshake ("passive": the gateway connects, "active": it listens). The
    // call goes on presenting the certificate its SDPs announce; a change of
    // role after the association was made starts a new one in the new role.
    void SetHandshakeRole(int role);
    // Opens the socket on the next pool port, bound to all interfaces
    // whatever address is given, registered with the calling thread, with
    // 6,000,000-byte buffers. False when no port could be opened.
    bool OpenMediaSocket(const CKivString& address);
    // Starts the media checks: sets the ICE-started flag and (re)starts the
    // STUN watchdog (timer 4002).
    void StartIceWatchdog();
    // Unregisters and closes the socket, stops the DTLS timer.
    void CloseMediaSocket();

    // The socket is readable: handles the next datagram.
    void OnReadable() override;
    // One received datagram (length 0 for an empty or over-long one).
    void HandleDatagram(unsigned char* buf, int length, const CStunAddress& from);

    // The STUN test: at least 20 bytes, top two bits of byte 0 clear, the
    // magic cookie, and the length field plus 20 equal to the length.
    static bool IsStunPacket(const unsigned char* data, size_t length);

    // Sends to the peer address; nothing when the socket is closed.
    void SendToPeer(const unsigned char* data, size_t length);
    // Media for the browser, protected with the call's outbound session
    // (pending markers set the marker bit of the next packets).
    void SendRTP(const unsigned char* packet, int length);
    void SendRTCP(const unsigned char* packet, int length);

    // STUN engine.
    void SendStunRequest(const uint8_t* data, size_t len) override;
    void SendStunResponse(const uint8_t* data, size_t len, const CStunAddress& to) override;
    void OnBindingRequest(const CStunAddress& from) override;
    void OnStunFailure(const std::string& text) override;
    // DTLS engine.
    void OnKeyMaterial(const unsigned char* bytes, int length) override;
    void OnHandshakeFailed() override;
    void SendDatagramDTLS(const unsigned char* bytes, size_t length, const sockaddr_in& to) override;
    // SRTP engine.
    void OnDecryptedRTP(unsigned char* packet, int length) override;
    void OnDecryptedRTCP(unsigned char* packet, int length) override;
    void SendProtectedRTP(const unsigned char* packet, int length) override;
    void SendProtectedRTCP(const unsigned char* packet, int length) override;

    // Decrypted media for the owner; empty here.
    virtual void OnRecvRTP(unsigned char* packet, int length);
    virtual void OnRecvRTCP(unsigned char* packet, int length);
    // The sender SSRC of a picture-loss indication from the browser.
    virtual void LatchRemoteSSRC(uint32_t ssrc) = 0;

    // State, for the SDP code and the tests.
    int GetDtlsRole() const { return dtlsRole_; }
    int GetCertificateRole() const { return certificateRole_; }
    bool IsIceStarted() const { return iceStarted_; }
    bool IsPeerChecked() const { return peerChecked_; }
    bool IsDtlsSetUp() const { return dtlsSetUp_; }
    bool IsDtlsFinished() const { return dtlsFinished_; }
    const CStunAddress& GetPeerAddress() const { return peer_; }
    // Whether an address passed the ICE check (one of the latest few).
    bool IsCheckedSource(const CStunAddress& from) const;
    // How many handshakes were started afresh after a failure.
    int GetDtlsRestarts() const { return dtlsRestarts_; }

    // Clears the ICE-started flag (media closed).
    void StopIceChecks() { iceStarted_ = false; }
    // The browser restarted ICE: its new checks may come from another
    // address, so a client-role socket stops taking only the old peer's.
    void RestartIceChecks();
    // The browser's certificate changed: the DTLS association and the SRTP
    // sessions go, and the next datagram starts a new handshake in the
    // call's role with the checked peer.
    void RestartDtls();

private:
    // Takes one datagram off the socket and handles it; false when none was queued.
    bool ReceivePacket();
    void HandleDtlsPhase(unsigned char* buf, int length, const CStunAddress& from);
    void HandleSrtpPhase(unsigned char* buf, int length, const CStunAddress& from);
    // Restarts or stops the DTLS timer after a step.
    void ArmDtlsTimer();
    void OnDtlsTimer();
    // A failed handshake's connection goes; the next step makes a new one.
    void DropFailedHandshake();
    // Makes the connection object of the call's role (once per handshake).
    void SetUpHandshake();

    CStunAddress peer_{};  // 0 / 0 until the first accepted Binding Request
    CStunAddress checked_[kMaxCheckedSources] = {};
    int checkedCount_ = 0;
    int checkedNext_ = 0;
    int dtlsRestarts_ = 0;
    bool iceStarted_ = false;
    bool peerChecked_ = false;
    bool dtlsSetUp_ = false;
    bool dtlsFinished_ = false;
    int dtlsRole_ = 0;         // the handshake's role
    int certificateRole_ = 0;  // the role whose certificate the SDPs announce
    std::unique_ptr<CDtlsTimerWebRTC> dtlsTimer_;
};

} // namespace KivWebRTC
