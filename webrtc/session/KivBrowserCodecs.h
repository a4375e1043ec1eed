// The codec lists and directions the session bridge reads from a browser's
// SDP, the codecs it carries between the two sides, and the direction rules
// of its offers and answers.
#pragma once

#include "syslib/KivString.h"
#include "syslib/KivStringList.h"

namespace KivWebRTC {

using KivSystemLib::CKivString;
using KivSystemLib::CKivStringList;

// What a browser SDP gives the user agent: the payload numbers and rtpmap
// texts of the first audio and the first video m-line in use (paired by
// position) and each one's direction in lower case (empty when the media has
// none, is absent or has port 0).
struct CBrowserMediaLists {
    CKivStringList audioPayloads, audioRtpmaps;
    CKivStringList videoPayloads, videoRtpmaps;
    CKivString audioDirection, videoDirection;
};

// False for an empty text or one that does not parse.
bool ReadBrowserMediaLists(const CKivString& sdp, CBrowserMediaLists& out);

// The first pair whose rtpmap begins with the codec name and "/" (any case;
// "PCMU" also matches payload 0 without an rtpmap, "PCMA" payload 8).
bool FindCodec(const CKivStringList& payloads, const CKivStringList& rtpmaps, const char* name,
               CKivString& payload, CKivString& rtpmap);

// The audio a browser takes out of a list, with the list's numbers: PCMU,
// then PCMA, whatever the list's order; nothing else (no transcoding).
void SelectBrowserAudio(const CKivStringList& payloads, const CKivStringList& rtpmaps, CKivStringList& outPayloads,
                        CKivStringList& outRtpmaps);
// VP8 out of a list, with the list's number; false when it has none.
bool SelectBrowserVideo(const CKivStringList& payloads, const CKivStringList& rtpmaps, CKivStringList& outPayloads,
                        CKivStringList& outRtpmaps);

// The direction that answers an offered one: "sendonly" and "recvonly" swap,
// "inactive" stays, anything else (empty included) is "sendrecv".
CKivString MirrorDirection(const CKivString& offered);
// What both directions allow ("sendrecv" and "recvonly" give "recvonly",
// "sendonly" and "recvonly" give "inactive"); empty counts as "sendrecv".
CKivString IntersectDirections(const CKivString& a, const CKivString& b);
// Whether an agreed exchange carries media from the writer of one direction
// to the writer of the other: the first sends and the second receives
// (empty counts as "sendrecv").
bool DirectionCarries(const CKivString& from, const CKivString& to);

} // namespace KivWebRTC
