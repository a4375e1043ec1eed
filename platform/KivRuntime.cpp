// Per-thread 15-bit generator and the millisecond tick count.
#include "platform/KivRuntime.h"

#include <sys/random.h>

#include <ctime>

#include "platform/KivClock.h"

namespace KivPlatform {
namespace {

struct RandomState {
    bool seeded = false;
    uint32_t state = 0;
};
thread_local RandomState t_random;

uint32_t FreshSeed() {
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        seed = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec);
    }
    return seed;
}

} // namespace

void SeedThreadRandom(uint32_t seed) {
    t_random.state = seed;
    t_random.seeded = true;
}

int NextThreadRandom() {
    if (!t_random.seeded) SeedThreadRandom(FreshSeed());
    t_random.state = t_random.state * 214013u + 2531011u;
    return static_cast<int>((t_random.state >> 16) & 0x7fff);
}

uint64_t TickCountMs() { return static_cast<uint64_t>(ClockNowMs()); }

} // namespace KivPlatform
