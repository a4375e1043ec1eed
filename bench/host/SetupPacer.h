// Paces the set-up of many simulated browsers across the benchmark's
// threads: at most a given number in flight at once (a set-up is in flight
// from its first connect until it succeeded or failed), and their starts
// spaced to at most a given rate, so that the gateway is not handed thousands
// of TLS and DTLS handshakes at once, which would time out.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace HostBench {

class SetupPacer {
public:
    // perSecond 0: no rate, only the bound in flight.
    SetupPacer(int maxInFlight, double perSecond)
        : maxInFlight_(std::max(1, maxInFlight)),
          intervalNs_(perSecond > 0 ? static_cast<int64_t>(1e9 / perSecond) : 0) {}

    // Takes a slot for one set-up starting now; false when none is free yet
    // (and always once the set-up is abandoned).
    bool TryBegin(int64_t nowNs) {
        if (abandoned_.load(std::memory_order_relaxed)) return false;
        if (inFlight_.load(std::memory_order_relaxed) >= maxInFlight_) return false;
        if (intervalNs_ > 0) {
            int64_t next = next_.load(std::memory_order_relaxed);
            if (nowNs < next) return false;
            // A start late by more than one interval does not earn a burst.
            if (!next_.compare_exchange_strong(next, std::max(next, nowNs - intervalNs_) + intervalNs_)) return false;
        }
        if (inFlight_.fetch_add(1) >= maxInFlight_) {
            inFlight_.fetch_sub(1);
            return false;
        }
        return true;
    }
    // Gives back the slot of a set-up that ended (either way).
    void End() { inFlight_.fetch_sub(1); }
    int InFlight() const { return inFlight_.load(); }
    // No more set-ups start, and those in flight are to be given up (the
    // workers fail them): the benchmark goes on with what came up.
    void Abandon() { abandoned_ = true; }
    bool Abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

private:
    const int maxInFlight_;
    const int64_t intervalNs_;
    std::atomic<int> inFlight_{0};
    std::atomic<int64_t> next_{0};
    std::atomic<bool> abandoned_{false};
};

} // namespace HostBench
