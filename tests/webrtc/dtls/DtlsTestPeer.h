// A media end point for the tests: the DTLS and SRTP sides over a loopback
// UDP socket of its own, with a filter on the datagrams the handshake sends
// (the place where a test loses a flight), and a pump that drives two of
// them on the calling thread the way a session worker thread would.
#pragma once

#include "webrtc/dtls/KivLibDTLS.h"
#include "webrtc/srtp/KivLibSRTP.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace KivTest {

using Bytes = std::vector<unsigned char>;

inline sockaddr_in Loopback(unsigned short port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// DTLS record content type and handshake message type of a datagram's first record.
inline int RecordType(const Bytes& d) { return d.empty() ? -1 : d[0]; }
inline int HandshakeType(const Bytes& d) { return d.size() > 13 && d[0] == 22 ? d[13] : -1; }
// Whether any record of the datagram has this content type (a flight may
// share one datagram).
inline bool HasRecordType(const Bytes& d, int type) {
    for (size_t at = 0; at + 13 <= d.size(); at += 13 + (d[at + 11] << 8 | d[at + 12]))
        if (d[at] == type) return true;
    return false;
}

class TestEndPoint : public KivWebRTC::CKivLibDTLS, public KivWebRTC::CKivLibSRTP {
public:
    explicit TestEndPoint(int role) : role(role) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = KivTest::Loopback();
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~TestEndPoint() override { ::close(fd); }

    // Makes the connection object; the client role sends its ClientHello at once.
    bool Start(const sockaddr_in& peerAddress) {
        peer = peerAddress;
        if (!SetupConnectionDTLS(role, fd, peer)) return false;
        if (role == KivWebRTC::KIV_DTLS_ROLE_CLIENT) DoHandshakeStep(role, nullptr, 0, peer);
        return true;
    }

    void OnKeyMaterial(const unsigned char* bytes, int length) override {
        keys.assign(bytes, bytes + length);
        SetKeyMaterialSRTP(bytes, length);
    }
    void OnHandshakeFailed() override { failed = true; }
    void SendDatagramDTLS(const unsigned char* bytes, size_t length, const sockaddr_in& to) override {
        Bytes d(bytes, bytes + length);
        sent.push_back(d);
        if (drop && drop(d)) {
            ++dropped;
            return;
        }
        CKivLibDTLS::SendDatagramDTLS(bytes, length, to);
    }

    void OnDecryptedRTP(unsigned char* p, int n) override { rtp.emplace_back(p, p + n); }
    void OnDecryptRTPFailed() override { ++rtpFailures; }
    void OnDecryptedRTCP(unsigned char* p, int n) override { rtcp.emplace_back(p, p + n); }
    void OnDecryptRTCPFailed() override { ++rtcpFailures; }
    void SendProtectedRTP(const unsigned char* p, int n) override { SendToPeer(p, n); }
    void SendProtectedRTCP(const unsigned char* p, int n) override { SendToPeer(p, n); }

    void SendToPeer(const unsigned char* p, size_t n) {
        (void)::sendto(fd, p, n, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }

    // Reads what the socket holds and sorts it the way the end point does.
    void Receive() {
        unsigned char buf[8192];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return;
            received.emplace_back(buf, buf + n);
            if (n > 0 && (buf[0] & 0xC0) == 0x80 && !keys.empty()) {
                if (n > 1 && (buf[1] & 0x7F) >= 64 && (buf[1] & 0x7F) <= 95)
                    UnprotectRTCP(buf, static_cast<int>(n), role);
                else
                    UnprotectRTP(buf, static_cast<int>(n), role);
            } else {
                DoHandshakeStep(role, buf, static_cast<size_t>(n), from);
            }
        }
    }

    const int role;
    int fd = -1;
    sockaddr_in addr{};
    sockaddr_in peer{};
    Bytes keys;
    bool failed = false;
    std::function<bool(const Bytes&)> drop; // true: lose this datagram
    int dropped = 0;
    std::vector<Bytes> sent, received, rtp, rtcp;
    int rtpFailures = 0, rtcpFailures = 0;
};

// Drives the end points until done() holds or maxMs have passed: waits on
// their sockets no longer than their retransmission timers allow.
inline bool Pump(std::vector<TestEndPoint*> points, const std::function<bool()>& done, int maxMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
        wait = std::min(wait, 50);
        for (TestEndPoint* p : points) {
            const int t = p->GetTimeoutDTLS();
            if (t >= 0) wait = std::min(wait, t);
        }
        std::vector<pollfd> fds;
        for (TestEndPoint* p : points) fds.push_back(pollfd{p->fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), wait);
        for (TestEndPoint* p : points) p->Receive();
        for (TestEndPoint* p : points)
            if (p->GetTimeoutDTLS() == 0) p->HandleTimeoutDTLS();
    }
    return true;
}

// Both sides have keys.
inline bool BothKeyed(const TestEndPoint& a, const TestEndPoint& b) {
    return !a.keys.empty() && !b.keys.empty();
}
// Nothing more will happen: keys or failure on each side.
inline bool BothSettled(const TestEndPoint& a, const TestEndPoint& b) {
    return (!a.keys.empty() || a.failed) && (!b.keys.empty() || b.failed);
}

// A minimal RTP packet: version 2, payload type, sequence, timestamp, SSRC, payload.
inline Bytes MakeRtp(int payloadType, unsigned short seq, unsigned int ssrc, size_t payloadSize,
                     bool marker = false) {
    Bytes p(12 + payloadSize);
    p[0] = 0x80;
    p[1] = static_cast<unsigned char>((marker ? 0x80 : 0) | (payloadType & 0x7F));
    p[2] = seq >> 8;
    p[3] = seq & 0xFF;
    const unsigned int ts = seq * 160u;
    p[4] = ts >> 24, p[5] = ts >> 16, p[6] = ts >> 8, p[7] = ts;
    p[8] = ssrc >> 24, p[9] = ssrc >> 16, p[10] = ssrc >> 8, p[11] = ssrc;
    for (size_t i = 0; i < payloadSize; ++i) p[12 + i] = static_cast<unsigned char>(i * 7 + seq);
    return p;
}

// A receiver report without report blocks (RTCP type 201) from ssrc.
inline Bytes MakeRtcp(unsigned int ssrc) {
    Bytes p = {0x80, 201, 0, 1, 0, 0, 0, 0};
    p[4] = ssrc >> 24, p[5] = ssrc >> 16, p[6] = ssrc >> 8, p[7] = ssrc;
    return p;
}

} // namespace KivTest
