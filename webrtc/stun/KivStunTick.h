// The two timers of the STUN engine: the retransmission of its own Binding
// Request (timer 4001, one tick a second: sent again 1, 3, 5, 7 and 9 s after
// the first sending, given up at 10 s) and the call's watchdog (timer 4002).
#pragma once

#include "webrtc/stun/KivStunTimerHook.h"

#include <array>
#include <memory>

namespace KivWebRTC {

class CStunTick {
public:
    static constexpr int kRetransmitTimerId = 4001;
    static constexpr int kWatchdogTimerId = 4002;

    CStunTick(std::unique_ptr<CStunTimerHook> timers, int retransmitMs, int watchdogMs);
    virtual ~CStunTick();  // stops both timers
    CStunTick(const CStunTick&) = delete;
    CStunTick& operator=(const CStunTick&) = delete;

    // A firing of timer 4001 or 4002.
    void OnTimer(int timerId);

    // A new schedule from tick 0; restarts timer 4001.
    void StartRetransmission();
    void StopRetransmission();
    bool IsRetransmitting() const { return retransmitting_; }

    // (Re)starts timer 4002 and marks the watchdog running.
    void StartWatchdog();
    void StopWatchdog();
    bool IsWatchdogRunning() const { return watchdogRunning_; }

protected:
    // Send the saved request again.
    virtual void Resend() = 0;
    // The schedule ran out (4001) or the watchdog expired (4002).
    virtual void OnTimeout(int timerId) = 0;

private:
    static constexpr int kEndMark = -1;

    std::unique_ptr<CStunTimerHook> timers_;
    int retransmitMs_;
    int watchdogMs_;
    std::array<int, 6> schedule_{};
    size_t next_ = 0;  // index of the schedule's first remaining entry
    int tick_ = 0;
    bool retransmitting_ = false;
    bool watchdogRunning_ = false;
};

} // namespace KivWebRTC
