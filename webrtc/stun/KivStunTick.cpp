#include "webrtc/stun/KivStunTick.h"

namespace KivWebRTC {

CStunTick::CStunTick(std::unique_ptr<CStunTimerHook> timers, int retransmitMs, int watchdogMs)
    : timers_(std::move(timers)), retransmitMs_(retransmitMs), watchdogMs_(watchdogMs) {
    if (timers_) timers_->SetReceiver([this](int id) { OnTimer(id); });
}

CStunTick::~CStunTick() {
    if (!timers_) return;
    timers_->StopTimer(kRetransmitTimerId);
    timers_->StopTimer(kWatchdogTimerId);
    timers_->SetReceiver(nullptr);
}

void CStunTick::StartRetransmission() {
    schedule_ = {0, 2, 4, 6, 8, kEndMark};
    next_ = 0;
    tick_ = 0;
    retransmitting_ = true;
    if (timers_) timers_->StartTimer(kRetransmitTimerId, retransmitMs_);
}

void CStunTick::StopRetransmission() {
    retransmitting_ = false;
    if (timers_) timers_->StopTimer(kRetransmitTimerId);
}

void CStunTick::StartWatchdog() {
    watchdogRunning_ = true;
    if (timers_) timers_->StartTimer(kWatchdogTimerId, watchdogMs_);
}

void CStunTick::StopWatchdog() {
    watchdogRunning_ = false;
    if (timers_) timers_->StopTimer(kWatchdogTimerId);
}

void CStunTick::OnTimer(int timerId) {
    if (timerId == kRetransmitTimerId) {
        if (!retransmitting_) {  // a firing left over from a stopped schedule
            StopRetransmission();
            return;
        }
        if (schedule_[next_] == kEndMark) {
            StopRetransmission();
            OnTimeout(kRetransmitTimerId);
            return;
        }
        // The state is brought up to date before the resend, which may start
        // a new schedule from inside the owner.
        const bool due = schedule_[next_] == tick_;
        if (due) ++next_;
        ++tick_;
        if (due) Resend();
    } else if (timerId == kWatchdogTimerId) {
        const bool wasRunning = watchdogRunning_;
        StopWatchdog();
        if (wasRunning) OnTimeout(kWatchdogTimerId);
    }
}

} // namespace KivWebRTC
