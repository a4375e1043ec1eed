// Timer ticks: numbered repeating timers of one object, fired on the worker
// thread that started them.
//
// A timer first fires ms milliseconds after StartTimer and then every ms
// milliseconds measured from each firing (no catch-up after a slow handler).
// Starting an id that runs replaces it; OnTimer may start, restart or stop any
// timer of its object, the firing one included. Start, stop and destruction
// act on the calling thread's wait list only.
#pragma once

#include "syslib/KivThreadUI.h"

namespace KivSystemLib {

class CSysTimerTick : public CKivThreadNodeUI {
public:
    ~CSysTimerTick() override;  // removes all its timers on the calling thread
    void OnTimerEvent(int timerId) override { OnTick(timerId); }
    virtual void OnTick(int timerId) = 0;
};

class CKivTimerTickLib;

class CKivTimerTick : public CSysTimerTick {
public:
    explicit CKivTimerTick(CKivTimerTickLib* owner) : owner_(owner) {}
    void OnTick(int timerId) override;

private:
    CKivTimerTickLib* owner_;
};

class CKivTimerTickLib {
public:
    CKivTimerTickLib() : tick_(new CKivTimerTick(this)) {}
    virtual ~CKivTimerTickLib() { delete tick_; }
    CKivTimerTickLib(const CKivTimerTickLib&) = delete;
    CKivTimerTickLib& operator=(const CKivTimerTickLib&) = delete;

    // Always true; on a thread that is not a worker thread nothing starts.
    bool StartTimer(int timerId, int ms);
    void StopTimer(int timerId);
    void StopAllTimers();
    CKivTimerTick* GetTick() { return tick_; }

    virtual void OnTimer(int timerId) = 0;

private:
    CKivTimerTick* tick_;
};

} // namespace KivSystemLib
