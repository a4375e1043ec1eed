// The interface of the best IPv4 route towards an address, asked of the
// kernel's routing table over rtnetlink.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KivSocketLib {

// The index of the interface through which the kernel would reach
// destAddr (network order); false when there is no route or the table
// cannot be asked. The matched table entry is asked for first, so that an
// address of the machine itself answers with the interface that holds it
// rather than the loopback device; a multipath entry falls back to the route
// the kernel would pick for one datagram.
bool GetBestRouteInterface(uint32_t destAddr, uint32_t& ifIndex);

// Reads the answer to a route request: the RTA_OIF of the first
// RTM_NEWROUTE message with sequence number seq. False for an error answer,
// a message of another sequence only, or anything truncated or malformed.
bool ParseRouteReplyInterface(const uint8_t* data, size_t len, uint32_t seq, uint32_t& ifIndex);

} // namespace KivSocketLib
