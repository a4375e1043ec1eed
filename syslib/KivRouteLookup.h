// The interface of the best IPv4 route towards an address, asked of the
// kernel's routing table over rtnetlink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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

// Reads one answer to a route request: the bytes received, their length
// and the sequence number the request carried.
using RouteReplyReader = std::function<bool(const uint8_t* data, size_t len, uint32_t seq)>;

// Sends one RTM_GETROUTE request for destAddr (network order, AF_INET, /32)
// on a fresh netlink socket, asking for the matched table entry when
// fibMatch is set, and hands the answer to read. The kernel answers a route
// request inside the send call, so the answer is read without waiting: a
// missing, empty or oversized answer is a failure, never a hang. False
// when the socket cannot be opened, the request is not sent whole, there is
// no answer, or read returns false.
bool AskRouteTable(uint32_t destAddr, bool fibMatch, const RouteReplyReader& read);

} // namespace KivSocketLib
