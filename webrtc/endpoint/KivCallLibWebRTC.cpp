// The call leg: its end point, its SSRC draw and the hand-over of the
// browser's media to the user agent.
#include "webrtc/endpoint/KivCallLibWebRTC.h"

#include <cstdlib>
#include <ctime>

namespace KivWebRTC {

CKivCallLibWebRTC::CKivCallLibWebRTC(int line, CKivCallLegOwner& owner)
    : line_(line), owner_(owner), main_(std::make_unique<CKivMainWebRTC>(*this)) {
    // Seeded with the current second: legs made within one second draw the
    // same pair.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    const uint32_t audio = static_cast<uint32_t>(std::rand() % 32768);
    uint32_t video = static_cast<uint32_t>(std::rand() % 32768);
    if (video == audio) video = audio + 8;
    main_->SetLocalSSRCs(audio, video);
}

CKivCallLibWebRTC::~CKivCallLibWebRTC() = default;

void CKivCallLibWebRTC::CloseMedia() {
    main_->CloseMediaSocket();
    main_->SetRemoteVideoSSRC(CKivMainWebRTC::kUnknownSSRC);
    main_->StopIceChecks();
    main_->StartStunWatchdog();
}

void CKivCallLibWebRTC::OnBrowserAudioRTP(const unsigned char* packet, int length) {
    if (line_ < 0 || !owner_.IsLineConnected(line_)) return;
    (void)owner_.GetUserAgent().GetEntryLayer().PostAudioDataRTP(line_, packet, length);
}

void CKivCallLibWebRTC::OnBrowserVideoRTP(const unsigned char* packet, int length) {
    if (line_ < 0 || !owner_.IsLineConnected(line_) || owner_.IsLineVideoInactive(line_)) return;
    (void)owner_.GetUserAgent().GetEntryLayer().PostVideoDataRTP(line_, packet, length);
}

void CKivCallLibWebRTC::OnBrowserVideoRTCP(const unsigned char* packet, int length) {
    if (line_ < 0 || !owner_.IsLineConnected(line_) || owner_.IsLineVideoInactive(line_)) return;
    (void)owner_.GetUserAgent().GetEntryLayer().PostVideoDataRTCP(line_, packet, length);
}

} // namespace KivWebRTC
