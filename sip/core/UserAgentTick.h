// The user agent's one-second tick, which drives its retransmissions and
// time-outs. Started and served on the user agent's thread.
#pragma once

#include "syslib/KivTimerTick.h"

namespace KivPhoneSDK {

class CKivUserAgentTick : public KivSystemLib::CKivTimerTickLib {
public:
    static constexpr int kTimerId = 100001;
    static constexpr int kPeriodMs = 1000;

    // Starts (or restarts) the tick on the calling thread.
    void StartTick() { StartTimer(kTimerId, kPeriodMs); }
    void StopTick() { StopAllTimers(); }

    void OnTimer(int timerId) override {
        if (timerId == kTimerId) OnSecondTick();
    }
    virtual void OnSecondTick() = 0;
};

} // namespace KivPhoneSDK
