// Process-wide values of the session bridges that the host sets while the
// gateway runs and every session thread reads:
//   listen address   the gateway's listen address text (the one its media
//                    sockets are opened with); empty until set
//   video flow mode  0 or 1, 1 until set: with 1 every SIP-side re-INVITE
//                    of a connected call reaches the browser, with 0 only
//                    those whose video is "sendonly"
// Safe to call from any thread.
#pragma once

#include "syslib/KivString.h"

namespace KivWebRTC {

using KivSystemLib::CKivString;

void SetListenAddressWebRTC(const CKivString& address);
CKivString GetListenAddressWebRTC();

// Any value other than 0 or 1 is refused (false) and changes nothing.
bool SetVideoFlowMode(int mode);
int GetVideoFlowMode();

} // namespace KivWebRTC
