// The STUN engine's timers as timer ticks of the worker thread that starts
// them: the hook an end point hands to CStunProcess in production. Timers
// start and stop on the calling thread; the hook must be destroyed on the
// thread that started them (the engine owns it and dies with its end point).
#pragma once

#include "syslib/KivTimerTick.h"
#include "webrtc/stun/KivStunTimerHook.h"

namespace KivWebRTC {

class CStunTimerTick : public CStunTimerHook, public KivSystemLib::CKivTimerTickLib {
public:
    ~CStunTimerTick() override;

    void StartTimer(int timerId, int ms) override;
    void StopTimer(int timerId) override;
    void OnTimer(int timerId) override;
};

} // namespace KivWebRTC
