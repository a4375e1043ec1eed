#include "sip/rtp/RtpRemote.h"

#include <arpa/inet.h>

#include "syslib/KivLocalAddress.h"

namespace KivPhoneSDK {

CRtpRemote::CRtpRemote() { dest_.sin_family = AF_INET; }

void CRtpRemote::SetDestination(uint32_t addr, int port) {
    dest_.sin_family = AF_INET;
    dest_.sin_addr.s_addr = addr;
    dest_.sin_port = htons(static_cast<uint16_t>(port > 0 && port <= 65535 ? port : 0));
    sendable_ = addr != htonl(INADDR_ANY) && port >= 1 && port <= 65535;
}

void CRtpRemote::Set(const char* ip, int port) {
    ip_ = ip;
    port_ = port;
    locked_ = false;
    uint32_t addr = 0;
    if (ip_.IsEmpty() || !KivSystemLib::ResolveIPv4(ip_.GetText(), &addr)) addr = htonl(INADDR_ANY);
    SetDestination(addr, port);
}

bool CRtpRemote::Accept(uint32_t addr, int port, bool latchable, int64_t nowMs, int64_t relatchMs) {
    if (locked_ && addr == dest_.sin_addr.s_addr && port == port_) {
        lastHeardMs_ = nowMs;
        return true;
    }
    if (!latchable) return false;
    if (locked_ && nowMs - lastHeardMs_ < relatchMs) return false;
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, text, sizeof text);
    ip_ = text;
    port_ = port;
    SetDestination(addr, port);
    locked_ = true;
    lastHeardMs_ = nowMs;
    return true;
}

bool CRtpRemote::DestinationWithPortOffset(int delta, sockaddr_in& out) const {
    const int port = port_ + delta;
    if (!sendable_ || port < 1 || port > 65535) return false;
    out = dest_;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

} // namespace KivPhoneSDK
