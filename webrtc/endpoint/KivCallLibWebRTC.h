// The call leg of one line of a browser session: owns the call's media end
// point and hands the browser's decrypted media to the session's user agent
// while the line is connected (video only while the line's video is not
// inactive). Line -1: an incoming call the browser has not accepted yet,
// whose media is dropped.
#pragma once

#include "syslib/KivString.h"
#include "syslib/KivStringList.h"
#include "webrtc/endpoint/KivCallLegOwner.h"
#include "webrtc/endpoint/KivLibWebRTC.h"
#include "webrtc/endpoint/KivMainWebRTC.h"

#include <memory>

namespace KivWebRTC {

class CKivCallLibWebRTC : public CKivLibWebRTC {
public:
    // Creates the end point (socket closed, all flags clear) and draws the
    // local SSRC pair from the C generator seeded with the current second,
    // so legs created within the same second share the pair.
    CKivCallLibWebRTC(int line, CKivCallLegOwner& owner);
    ~CKivCallLibWebRTC() override;
    CKivCallLibWebRTC(const CKivCallLibWebRTC&) = delete;
    CKivCallLibWebRTC& operator=(const CKivCallLibWebRTC&) = delete;

    // The answer to the browser's offer (defined with the SDP code).
    bool BuildAnswerSDP(const CKivString& browserAddress, const CKivString& announcedAddress,
                        const CKivString& audioDirection, const CKivString& videoDirection,
                        const CKivStringList& audioPayloads, const CKivStringList& audioRtpmaps,
                        const CKivStringList& videoPayloads, const CKivStringList& videoRtpmaps, CKivString& out);

    // Unregisters and closes the socket for good, forgets the remote video
    // SSRC, clears the ICE-started flag and restarts the STUN watchdog.
    void CloseMedia();

    CKivMainWebRTC& GetMainWebRTC() { return *main_; }
    const CKivMainWebRTC& GetMainWebRTC() const { return *main_; }
    int GetLine() const { return line_; }
    void SetLine(int line) { line_ = line; }

    void OnBrowserAudioRTP(const unsigned char* packet, int length) override;
    void OnBrowserVideoRTP(const unsigned char* packet, int length) override;
    void OnBrowserVideoRTCP(const unsigned char* packet, int length) override;

private:
    int line_;
    CKivCallLegOwner& owner_;
    std::unique_ptr<CKivMainWebRTC> main_;
};

} // namespace KivWebRTC
