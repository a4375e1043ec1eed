// The SSRC fields the session bridge writes into the SIP side's media before
// it goes to the browser, in the datagram's own buffer. Every write checks
// the datagram's length first; nothing outside it is read or written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KivWebRTC {

// Writes the SSRC into bytes 8 to 11 of an RTP packet; false (nothing
// written) when the packet is shorter than the 12-byte header.
bool WriteRtpSSRC(uint8_t* packet, size_t length, uint32_t ssrc);

// Walks an RTCP datagram's sub-packets from offset 0 (each 4 x (length field
// + 1) bytes) while their sizes added up stay below the datagram's length,
// and changes only those that lie whole within it: a sender report, receiver
// report or payload-specific feedback of at least 8 bytes gets the sender
// SSRC (bytes 4 to 7); a picture-loss indication (payload-specific feedback
// of exactly 12 bytes) also gets the media source SSRC (bytes 8 to 11), so
// that the browser sends a key frame. Answers how many sub-packets it changed.
int RewriteVideoRtcpSSRCs(uint8_t* datagram, size_t length, uint32_t senderSSRC, uint32_t mediaSourceSSRC);

} // namespace KivWebRTC
