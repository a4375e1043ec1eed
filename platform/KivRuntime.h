// Small run-time services: the per-thread 15-bit pseudo-random generator and
// the millisecond tick count.
//
// Each thread has its own generator (a linear congruential step, results
// 0..32767), seeded from getrandom the first time the thread uses it; a seed
// call restarts the thread's sequence. glibc's rand() is process-wide and has
// another range, so it is not used.
#pragma once

#include <cstdint>

namespace KivPlatform {

// Restarts the calling thread's sequence from seed.
void SeedThreadRandom(uint32_t seed);
// Next value of the calling thread's sequence, 0..32767.
int NextThreadRandom();
// Milliseconds on the process clock (CLOCK_MONOTONIC, or the test clock).
uint64_t TickCountMs();

} // namespace KivPlatform
