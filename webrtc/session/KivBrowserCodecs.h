// The codec lists and directions the session bridge reads from a browser's
// SDP, and the fixed selections it offers or answers the browser with.
#pragma once

#include "syslib/KivString.h"
#include "syslib/KivStringList.h"

namespace KivWebRTC {

using KivSystemLib::CKivString;
using KivSystemLib::CKivStringList;

// What a browser SDP gives the user agent: the payload numbers and rtpmap
// texts of each media (paired by position) and each media's direction in
// lower case (empty when the media has none or is absent).
struct CBrowserMediaLists {
    CKivStringList audioPayloads, audioRtpmaps;
    CKivStringList videoPayloads, videoRtpmaps;
    CKivString audioDirection, videoDirection;
};

// False for an empty text or one that does not parse.
bool ReadBrowserMediaLists(const CKivString& sdp, CBrowserMediaLists& out);

// Audio for the browser out of a payload list: "0" with "PCMU/8000" when the
// list holds the text "0", then "8" with "PCMA/8000" when it holds "8";
// nothing else, whatever the list's order.
void SelectBrowserAudio(const CKivStringList& payloads, CKivStringList& outPayloads, CKivStringList& outRtpmaps);
// Video for the browser: "96" with "VP8/90000".
void SelectBrowserVideo(CKivStringList& outPayloads, CKivStringList& outRtpmaps);

// The direction that answers an offered video direction: "recvonly" and
// "sendonly" swap, anything else (empty included) stays.
CKivString AnswerVideoDirection(const CKivString& offered);

} // namespace KivWebRTC
