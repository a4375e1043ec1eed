// A plain UDP socket for tests that play the far end of a gateway socket:
// bound to 127.0.0.1 (or a given address) on a port of the kernel's choice or
// a given one, sending to 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace KivTest {

class LoopbackUdp {
public:
    // Port() is 0 when the socket could not be made or bound.
    explicit LoopbackUdp(int port = 0, uint32_t bindAddr = htonl(INADDR_LOOPBACK)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = bindAddr;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        if (ok_ && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    }
    ~LoopbackUdp() {
        if (fd_ >= 0) close(fd_);
    }
    LoopbackUdp(const LoopbackUdp&) = delete;
    LoopbackUdp& operator=(const LoopbackUdp&) = delete;

    bool Ok() const { return ok_; }
    int Port() const { return port_; }
    int Fd() const { return fd_; }

    // Sends one datagram to 127.0.0.1:port; what sendto answered.
    ssize_t SendTo(int port, const void* data, size_t size) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        return sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // True when a datagram is waiting or arrives within timeoutMs.
    bool WaitReadable(int timeoutMs) const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1;
    }
    // The next datagram into buf (cut at size); what recv answered.
    ssize_t Recv(void* buf, size_t size) const { return recv(fd_, buf, size, 0); }

private:
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
};

} // namespace KivTest
