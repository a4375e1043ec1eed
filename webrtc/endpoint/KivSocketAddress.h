// Conversions between a STUN transport address (host byte order) and the
// socket address the system calls take.
#pragma once

#include "webrtc/stun/KivStunMessage.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace KivWebRTC {

inline sockaddr_in ToSockaddr(const CStunAddress& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address.ip);
    a.sin_port = htons(address.port);
    return a;
}

inline CStunAddress FromSockaddr(const sockaddr_in& a) {
    return CStunAddress{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

} // namespace KivWebRTC
