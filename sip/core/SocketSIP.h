// The UDP socket over which the user agent sends and receives every SIP
// message. Each readable notification reads up to a bounded number of
// datagrams into a 16,000-byte buffer made for that notification (SIP
// messages are rare beside media: no session keeps a buffer between them)
// and hands each as zero-terminated text to OnPacketSIP; a datagram that does
// not fit as text (16,000 bytes or more) is dropped, and an empty one is
// skipped.
#pragma once

#include "syslib/KivSocketLibUDP.h"
#include "syslib/KivString.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

class CSocketSIP : public KivSocketLib::CKivSocketLibUDP {
public:
    // Receive buffer; the longest datagram handled is one byte shorter.
    static constexpr int kReceiveBufferSize = 16000;

    CSocketSIP() = default;

    // Opens on localAddress ("" for all interfaces) and localPort (-1 takes a
    // port from the pool). Then the address and port towards peerHost become
    // the local address and port (a given local address is kept as given).
    bool OpenSIP(const char* localAddress, int localPort, const char* peerHost);
    void CloseSIP() { Close(); }
    const CKivString& GetLocalAddressSIP() const { return localAddress_; }
    int GetLocalPortSIP() const { return localPort_; }
    // The largest datagram the socket sends: what one UDP datagram over
    // IPv4 carries.
    static constexpr size_t kMaxDatagramSIP = 65507;

    // Sends the text up to its terminating zero byte. Refused when the text
    // is longer than kMaxDatagramSIP (it could never leave whole).
    KivSocketLib::SendResult SendSIP(const char* message, const char* address, int port);

    // Readable: the receive loop.
    void OnReceive() override { ReceiveLoop(); }
    void ReceiveLoop();

    // One datagram: text zero-terminated at text[length]; never null.
    virtual void OnPacketSIP(const char* text, int length, const char* fromAddress, int fromPort) {
        (void)text, (void)length, (void)fromAddress, (void)fromPort;
    }
    // Traces, called only while the trace switch is on.
    virtual void OnTraceRecvSIP(const char* text, const char* fromAddress, int fromPort) {
        (void)text, (void)fromAddress, (void)fromPort;
    }
    virtual void OnTraceSendSIP(const char* text, const char* toAddress, int toPort) {
        (void)text, (void)toAddress, (void)toPort;
    }

protected:
    bool trace_ = false;  // no operation of the user agent turns it on

private:
    CKivString localAddress_;
    int localPort_ = -1;
};

} // namespace KivPhoneSDK
