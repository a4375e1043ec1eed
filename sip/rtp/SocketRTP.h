// The receive side of the RTP and RTCP sockets: one receive loop that reads
// datagrams into a stack buffer and hands each to OnDatagram with its
// source. Nothing is allocated per datagram; the bytes are valid only during
// the call.
#pragma once

#include <cstdint>

#include "syslib/KivSocketLibUDP.h"

namespace KivPhoneSDK {

// Receive buffer of one loop; a larger datagram arrives with length 0.
constexpr int kReceiveBufferSize = 8000;

// Reads up to the socket's per-readiness bound of datagrams from socket and
// calls onDatagram(bytes, length, source address (network order), source
// port) for each.
template <typename F>
void ReceiveDatagrams(KivSocketLib::CKivSocketLibUDP& socket, F&& onDatagram) {
    alignas(8) char buffer[kReceiveBufferSize];
    for (int i = 0; i < KivSocketLib::kMaxDatagramsPerReadiness; ++i) {
        uint32_t fromAddr = 0;
        int fromPort = 0;
        int length = 0;
        if (!socket.ReceiveFrom(buffer, sizeof buffer, false, nullptr, &fromAddr, &fromPort, &length)) return;
        onDatagram(reinterpret_cast<const uint8_t*>(buffer), length, fromAddr, fromPort);
    }
}

class CSocketRTP : public KivSocketLib::CKivSocketLibUDP {
public:
    void OnReceive() override;
    virtual void OnDatagram(const uint8_t* data, int length, uint32_t fromAddr, int fromPort) = 0;
};

class CSocketRTCP : public KivSocketLib::CKivSocketLibUDP {
public:
    void OnReceive() override;
    virtual void OnDatagram(const uint8_t* data, int length, uint32_t fromAddr, int fromPort) = 0;
};

} // namespace KivPhoneSDK
