// The monotonic clock of the host benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace HostBench {

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void SleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace HostBench
