/*
 * Passes starts and stops down to the tick library, and firings up to the hook's receiver.
 */
#include "webrtc/stun/KivStunTimerTick.h"

namespace KivWebRTC {

CStunTimerTick::~CStunTimerTick() { StopAllTimers(); }

// The qualifier is needed: without it the override would call itself endlessly.
void CStunTimerTick::StartTimer(int timerId, int ms) { KivSystemLib::CKivTimerTickLib::StartTimer(timerId, ms); }

void CStunTimerTick::StopTimer(int timerId) { KivSystemLib::CKivTimerTickLib::StopTimer(timerId); }

void CStunTimerTick::OnTimer(int timerId) { Fire(timerId); }

} // namespace KivWebRTC
