#include "sip/core/SocketSIP.h"

#include "platform/KivLog.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace KivPhoneSDK {

namespace {

// The first line of a SIP message (its request line or status line; never
// a header or the body, which hold credentials and SDP).
void LogFirstLine(const char* direction, const char* message, const char* address, int port) {
    if (!KivPlatform::LogEnabled(KivPlatform::LogLevel::Debug)) return;
    size_t length = std::strcspn(message, "\r\n");
    if (length == 0) return;  // a keep-alive (CRLF), not a message
    if (length > 200) length = 200;
    KIV_LOG_DEBUG("SIP %s %s:%d: %.*s", direction, address, port, static_cast<int>(length), message);
}

} // namespace

bool CSocketSIP::OpenSIP(const char* localAddress, int localPort, const char* peerHost) {
    if (!Open(localAddress, localPort)) {
        // A failed open leaves the socket closed: forget the old binding.
        localAddress_ = "";
        localPort_ = -1;
        return false;
    }
    CKivString address;
    int port = GetBoundPort();
    GetLocalAddress(peerHost, address, port);
    if (CKivString::IsTextEmpty(localAddress))
        localAddress_ = address;
    else
        localAddress_ = localAddress;
    localPort_ = port;
    return true;
}

KivSocketLib::SendResult CSocketSIP::SendSIP(const char* message, const char* address, int port) {
    if (!message) return KivSocketLib::SendResult::Refused;
    const size_t length = std::strlen(message);
    if (length > kMaxDatagramSIP) return KivSocketLib::SendResult::Refused;
    if (trace_) OnTraceSendSIP(message, address ? address : "", port);
    LogFirstLine("to", message, address ? address : "", port);
    return SendTo(message, static_cast<int>(length), address, port);
}

void CSocketSIP::ReceiveLoop() {
    std::unique_ptr<char[]> owned(new (std::nothrow) char[kReceiveBufferSize]);
    if (!owned) {
        // Out of memory: this datagram is lost rather than left to wake the
        // wait again at once.
        (void)DiscardDatagram();
        return;
    }
    char* const buffer = owned.get();
    // Bounded per notification: the wait is level-triggered and calls again
    // while datagrams are queued, so the thread's other work gets its turn.
    for (int i = 0; i < KivSocketLib::kMaxDatagramsPerReadiness; ++i) {
        char from[KivSocketLib::kAddressTextSize] = {0};
        int fromPort = 0;
        int length = 0;
        if (!ReceiveFrom(buffer, kReceiveBufferSize, false, from, nullptr, &fromPort, &length)) return;
        // Zero: empty, or larger than the buffer (already consumed). A full
        // buffer leaves no room for the terminating zero: dropped too.
        if (length <= 0 || length >= kReceiveBufferSize) continue;
        buffer[length] = '\0';
        from[sizeof(from) - 1] = '\0';
        if (trace_) OnTraceRecvSIP(buffer, from, fromPort);
        LogFirstLine("from", buffer, from, fromPort);
        OnPacketSIP(buffer, length, from, fromPort);
    }
}

} // namespace KivPhoneSDK
