// Timer ticks over the calling thread's wait list.
#include "syslib/KivTimerTick.h"

namespace KivSystemLib {

// Passes timer requests to the calling thread's wait list under one tick node per object, and
// hands each firing back through OnTick to the object's OnTimer.
CSysTimerTick::~CSysTimerTick() { UnregisterTimerWait(-1, this); }

void CKivTimerTick::OnTick(int timerId) { owner_->OnTimer(timerId); }

bool CKivTimerTickLib::StartTimer(int timerId, int ms) {
    return RegisterTimerWait(tick_, timerId, static_cast<uint32_t>(ms), true);
}

void CKivTimerTickLib::StopTimer(int timerId) { UnregisterTimerWait(timerId, tick_); }

void CKivTimerTickLib::StopAllTimers() { UnregisterTimerWait(-1, tick_); }

} // namespace KivSystemLib
