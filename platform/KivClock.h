// The one clock behind every timer, deadline and tick count of the process.
//
// Time is CLOCK_MONOTONIC in nanoseconds, unless a test has installed the test
// clock: then time stands still until the test advances it, and every wait
// loop of the process is woken so that timers that became due are served at
// once. Tests of timer-driven code (a one-second tick, retransmission steps,
// a 30-second sweep) install it, advance it by whole periods, and then post a
// record to the worker thread and wait for its answer: a worker serves every
// due timer before it takes posted records, so the answer arrives only after
// all firings up to the new time have run.
#pragma once

#include <cstdint>

namespace KivPlatform {

// Nanoseconds on the process clock (monotonic, or the test clock).
int64_t ClockNowNs();
// Milliseconds on the process clock.
inline int64_t ClockNowMs() { return ClockNowNs() / 1000000; }

class TestClock {
public:
    // Freezes the process clock at its current value (so tick counts never go
    // back) and wakes every wait loop.
    static void Install();
    // Moves the test clock forward by ms (no effect when it is not installed)
    // and wakes every wait loop.
    static void AdvanceMs(int64_t ms);
    // Back to the real monotonic clock; wakes every wait loop.
    static void Uninstall();
    static bool IsInstalled();
};

} // namespace KivPlatform
