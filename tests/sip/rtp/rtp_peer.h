// Test helpers for the RTP lines: a plain UDP peer on 127.0.0.1, RTP packet
// makers, and a pump that serves a line socket's receive handling on the
// test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "syslib/KivSocketLibUDP.h"

namespace RtpTest {

using Bytes = std::vector<uint8_t>;

class Peer {
public:
    // Bound to 127.0.0.1 on port (0: any).
    explicit Peer(int port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        if (ok_) getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() {
        if (fd_ >= 0) close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Ok() const { return ok_; }
    int Port() const { return port_; }

    void SendTo(int port, const Bytes& data) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        (void)sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The next datagram within timeoutMs; false when none arrives.
    bool Receive(Bytes& out, int timeoutMs = 1000) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        out.resize(65536);
        const ssize_t n = recv(fd_, out.data(), out.size(), 0);
        if (n < 0) return false;
        out.resize(static_cast<size_t>(n));
        return true;
    }
    // Every datagram until none has arrived for quietMs.
    std::vector<Bytes> ReceiveAll(int quietMs = 100) const {
        std::vector<Bytes> all;
        Bytes b;
        while (Receive(b, quietMs)) all.push_back(b);
        return all;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
};

inline Bytes Rtp(int payloadType, int seq, uint32_t ts, uint32_t ssrc, const Bytes& payload, bool marker = false,
                 uint8_t b0 = 0x80) {
    Bytes b{b0,
            static_cast<uint8_t>(payloadType | (marker ? 0x80 : 0)),
            static_cast<uint8_t>(seq >> 8),
            static_cast<uint8_t>(seq),
            static_cast<uint8_t>(ts >> 24),
            static_cast<uint8_t>(ts >> 16),
            static_cast<uint8_t>(ts >> 8),
            static_cast<uint8_t>(ts),
            static_cast<uint8_t>(ssrc >> 24),
            static_cast<uint8_t>(ssrc >> 16),
            static_cast<uint8_t>(ssrc >> 8),
            static_cast<uint8_t>(ssrc)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes Event(int event, bool end, uint32_t ts, int seq = 1, int payloadType = 101, uint8_t b0 = 0x80) {
    return Rtp(payloadType, seq, ts, 0x5151, {static_cast<uint8_t>(event), static_cast<uint8_t>(end ? 0x8A : 0x0A), 0, 160},
               false, b0);
}

// Serves the socket's receive handling until it has been quiet for quietMs.
inline void Pump(KivSocketLib::CKivSocketLibUDP& socket, int quietMs = 100) {
    for (;;) {
        pollfd p{socket.GetSocket(), POLLIN, 0};
        if (p.fd < 0 || poll(&p, 1, quietMs) != 1) return;
        socket.OnReceive();
    }
}

} // namespace RtpTest
