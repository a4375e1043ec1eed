// The benchmarks' wait for many simulated browsers to come up, bounded: it
// ends when every one has succeeded or failed, and gives up when the
// gateway has ended, when the gateway holds all the descriptors its limit
// allows and nothing moved for 10 s, when nothing moved for 60 s, or at the
// time limit. Progress is printed every 10 s.
#pragma once

#include "bench/host/BenchClock.h"
#include "bench/host/GatewayProcess.h"
#include "bench/host/ProcReadings.h"

#include <cstdio>
#include <functional>
#include <string>

namespace HostBench {

// "" when every browser is done; else why the wait gave up. gw may be null
// (no gateway: the bare loop).
inline std::string WaitSetUp(const char* bench, const char* what, int total, const std::function<int()>& succeeded,
                             const std::function<int()>& failed, GatewayProcess* gw, double limitSeconds) {
    const int64_t start = NowNs();
    const int64_t end = start + static_cast<int64_t>(limitSeconds * 1e9);
    const long fdLimit = gw ? DescriptorLimit(gw->Pid()) : 0;
    int last = -1;
    int64_t moved = start, printed = start;
    for (;;) {
        const int ok = succeeded(), bad = failed();
        const int64_t now = NowNs();
        if (ok + bad >= total) return "";
        if (ok + bad != last) {
            last = ok + bad;
            moved = now;
        }
        if (gw && !gw->Alive()) return "the gateway " + gw->EndText() + " during set-up";
        const int fds = gw ? DescriptorCount(gw->Pid()) : 0;
        if (fdLimit > 0 && fds >= fdLimit - 16 && now - moved > 10'000'000'000)
            return "the gateway ran out of descriptors (" + std::to_string(fds) + " open, limit " +
                   std::to_string(fdLimit) + ")";
        if (now - moved > 60'000'000'000) return "set-up stalled for 60 s";
        if (now > end) return "set-up not done in " + std::to_string(static_cast<int>(limitSeconds)) + " s";
        if (now - printed > 10'000'000'000) {
            printed = now;
            std::fprintf(stderr, "%s: %d %s: %d up, %d failed after %.0f s", bench, total, what, ok, bad,
                         static_cast<double>(now - start) / 1e9);
            if (gw) std::fprintf(stderr, "; gateway threads %d, descriptors %d", ThreadCount(gw->Pid()), fds);
            std::fprintf(stderr, "\n");
        }
        SleepSeconds(0.05);
    }
}

} // namespace HostBench
