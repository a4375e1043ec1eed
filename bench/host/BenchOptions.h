// The command line of the host benchmarks: a list of counts (calls or
// sessions) and the options they share.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/host/GatewayProcess.h"

namespace HostBench {

struct BenchOptions {
    std::vector<int> counts;
    int seconds = 10;
    int workers = 0;  // benchmark threads; 0: by the count
    int setupParallel = 64;
    double setupRate = 200;
    int arenaMax = 0;  // 0: the allocator's default
    std::vector<EnvSetting> gatewayEnv;
    std::string gateway = KIV_HOST_PROGRAM;
};

// Reads argv into o (its fields keep their defaults where nothing is given);
// countFlag names the list ("--calls"), and --arena-max is taken only with
// arenaOption. False for anything else or a value out of range.
inline bool ParseBenchOptions(int argc, char** argv, const std::string& countFlag, bool arenaOption,
                              BenchOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        if (a == countFlag && has) {
            o.counts.clear();
            std::stringstream in(argv[++i]);
            for (std::string n; std::getline(in, n, ',');) o.counts.push_back(std::atoi(n.c_str()));
        } else if (a == "--seconds" && has) {
            o.seconds = std::atoi(argv[++i]);
        } else if (a == "--workers" && has) {
            o.workers = std::atoi(argv[++i]);
        } else if (a == "--setup-parallel" && has) {
            o.setupParallel = std::atoi(argv[++i]);
        } else if (a == "--setup-rate" && has) {
            o.setupRate = std::atof(argv[++i]);
        } else if (a == "--arena-max" && has && arenaOption) {
            o.arenaMax = std::atoi(argv[++i]);
        } else if (a == "--gateway-env" && has) {
            EnvSetting s;
            if (!ParseEnvSetting(argv[++i], s)) return false;
            o.gatewayEnv.push_back(s);
        } else if (a == "--gateway" && has) {
            o.gateway = argv[++i];
        } else {
            return false;
        }
    }
    if (o.counts.empty()) return false;
    for (int n : o.counts)
        if (n < 1) return false;
    return o.seconds > 0 && o.workers >= 0 && o.setupParallel > 0 && o.setupRate >= 0;
}

// The process as a host benchmark wants it: its output by lines, no end by
// SIGPIPE, the gateway ended with it, and as many descriptors as it may
// have; the answer is that limit, with a note when a gateway that takes
// perUnit descriptors a unit (a call, a session) cannot hold the largest
// count.
inline rlim_t PrepareBenchProcess(const BenchOptions& o, int perUnit, const char* unit) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
    EndGatewayOnSignals();
    // The gateway inherits the limit. Sixteen descriptors a browser: what the
    // gateway's default connection cap, (limit - 64) / 16, counts on (the
    // benchmark sets the cap itself all the same, KIV_WSS_MAX_CONNECTIONS).
    const int most = *std::max_element(o.counts.begin(), o.counts.end());
    const rlim_t nofile = RaiseDescriptorLimit(static_cast<rlim_t>(64 + 16 * (most + 256)));
    if (nofile < static_cast<rlim_t>(256 + perUnit * most))
        std::printf("note: descriptors are limited to %ld here (the hard limit, which only a process with "
                    "CAP_SYS_RESOURCE may raise): a gateway that takes %d a %s runs out of them at about %ld\n",
                    static_cast<long>(nofile), perUnit, unit, static_cast<long>(nofile) / perUnit);
    return nofile;
}

} // namespace HostBench
