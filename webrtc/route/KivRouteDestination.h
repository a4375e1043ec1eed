// The destination of the kernel's routing-table entry that would carry
// datagrams to an IPv4 address: 0.0.0.0 when it is the default route, the
// entry's network otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KivWebRTC {

// destAddr and routeDest in network order. False when there is no route or
// the table cannot be asked.
bool GetBestRouteDestination(uint32_t destAddr, uint32_t& routeDest);

// Reads the answer to a matched-entry route request with sequence seq:
// RTA_DST of its RTM_NEWROUTE message, or 0.0.0.0 when the entry has a
// zero-length prefix. False for an error answer, another sequence only, or
// anything truncated or malformed.
bool ParseRouteReplyDestination(const uint8_t* data, size_t len, uint32_t seq, uint32_t& routeDest);

} // namespace KivWebRTC
