// The timers of one STUN engine, as numbered timers of its owner's thread.
//
// The engine owns its hook and destroys it with itself; the hook's own
// destructor must remove any timer it still runs. The thread's timer-tick
// object drives it: StartTimer / StopTimer register and remove the timer on
// the calling thread, and every firing calls Fire(id) on that thread, which
// passes it to the engine. Tests drive it from a fake clock.
#pragma once

#include <functional>
#include <utility>

namespace KivWebRTC {

class CStunTimerHook {
public:
    virtual ~CStunTimerHook() = default;

    // Starts timer 'timerId' to fire every 'ms' milliseconds, replacing a
    // running timer with the same id.
    virtual void StartTimer(int timerId, int ms) = 0;
    virtual void StopTimer(int timerId) = 0;

    // Set once by the engine that owns the hook.
    void SetReceiver(std::function<void(int)> onTimer) { onTimer_ = std::move(onTimer); }
    // One firing of timer 'timerId'.
    void Fire(int timerId) {
        if (onTimer_) onTimer_(timerId);
    }

private:
    std::function<void(int)> onTimer_;
};

} // namespace KivWebRTC
