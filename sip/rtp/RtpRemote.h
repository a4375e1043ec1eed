// Where a line's media goes, and which source it accepts.
//
// The address starts as the SDP's and then follows the far end: the first
// datagram that the caller judges to be genuine RTP of the call latches its
// source, and from then on only that source is accepted, until it has been
// silent for the relatch time or a new remote address is set. The
// destination is kept as a ready socket address, so sending resolves
// nothing.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "syslib/KivString.h"

namespace KivPhoneSDK {

using KivSystemLib::CKivString;

class CRtpRemote {
public:
    CRtpRemote();

    // A new destination (an address text, resolved once here, and a port);
    // the lock is dropped so the next genuine datagram latches again.
    void Set(const char* ip, int port);
    // Forgets the lock but keeps the destination.
    void Unlock() { locked_ = false; }

    // Decides on a datagram from (addr, port) at nowMs. A datagram from the
    // locked source is accepted. Any other source is accepted, and latched
    // as the new destination, only when latchable is set and there is no
    // lock or the locked source has been silent for relatchMs.
    bool Accept(uint32_t addr, int port, bool latchable, int64_t nowMs, int64_t relatchMs);

    // Destination usable: port 1..65535 and an address other than 0.0.0.0.
    bool CanSend() const { return sendable_; }
    const sockaddr_in& Destination() const { return dest_; }
    // The destination with the port moved by delta; false when unusable.
    bool DestinationWithPortOffset(int delta, sockaddr_in& out) const;

    const CKivString& GetIP() const { return ip_; }
    int GetPort() const { return port_; }
    bool IsLocked() const { return locked_; }

private:
    void SetDestination(uint32_t addr, int port);

    CKivString ip_;
    int port_ = -1;
    sockaddr_in dest_{};
    bool sendable_ = false;
    bool locked_ = false;
    int64_t lastHeardMs_ = 0;
};

} // namespace KivPhoneSDK
