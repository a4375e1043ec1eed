// What a call leg needs of the session bridge that holds it: the bridge's
// per-line connected and video-inactive flags, and the session's user agent,
// into which the browser's decrypted media goes.
#pragma once

#include "sip/facade/KivUserAgentLib.h"

namespace KivWebRTC {

class CKivCallLegOwner {
public:
    virtual bool IsLineConnected(int line) const = 0;      // the bridge's per-line connected flag
    virtual bool IsLineVideoInactive(int line) const = 0;  // the bridge's per-line video-inactive flag
    virtual KivPhoneSDK::CKivUserAgentLib& GetUserAgent() = 0; // media goes in through GetEntryLayer().PostAudioDataRTP / PostVideoDataRTP / PostVideoDataRTCP
protected:
    ~CKivCallLegOwner() = default;
};

} // namespace KivWebRTC
