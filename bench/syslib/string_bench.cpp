// CKivString append and find, CKivStringHash insert and lookup.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "syslib/KivString.h"
#include "syslib/KivStringHash.h"

using namespace KivSystemLib;

namespace {

// Builds a header-sized text piece by piece (every append reallocates).
void BM_StringAppend(benchmark::State& state) {
    const int pieces = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // A new string per iteration, so each pass grows from empty and the timing includes its
        // destruction.
        CKivString s;
        for (int i = 0; i < pieces; ++i) s += "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK;rport\r\n";
        benchmark::DoNotOptimize(s.GetText());
    }
    // Counted per append, which makes the runs with 8 and 64 pieces comparable.
    state.SetItemsProcessed(state.iterations() * pieces);
}
BENCHMARK(BM_StringAppend)->Arg(8)->Arg(64);

// Finds a header name near the end of a SIP-message-sized text.
void BM_StringFind(benchmark::State& state) {
    CKivString s;
    // A padding line has 36 characters, so the match begins at offset 360 for Arg(10) and 3600 for
    // Arg(100).
    for (int i = 0; i < state.range(0); ++i) s += "X-Header-Padding: 0123456789abcdef\r\n";
    s += "Call-ID: 1234@host\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(s.Find("Call-ID:", 0));
    state.SetBytesProcessed(state.iterations() * s.GetLength());
}
BENCHMARK(BM_StringFind)->Arg(10)->Arg(100);

std::vector<CKivString> Keys(int n) {
    std::vector<CKivString> keys;
    keys.reserve(static_cast<size_t>(n));
    char buf[64];
    for (int i = 0; i < n; ++i) {
        // The longest result, with a ten-digit number, has 30 characters and fits the buffer. The
        // running number makes the keys distinct.
        std::snprintf(buf, sizeof buf, "sip:user%d@example.com", i);
        keys.emplace_back(buf);
    }
    return keys;
}

// Fills a 512-bucket text table (the size of the contact tables).
void BM_StringHashInsert(benchmark::State& state) {
    const std::vector<CKivString> keys = Keys(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A fresh table per iteration keeps each insert an insert of a new key; building and
        // destroying the table is timed too.
        CKivStringHash<int> t;
        t.InitHashTable(512, false);
        for (size_t i = 0; i < keys.size(); ++i) t.Insert(keys[i], static_cast<int>(i));
        benchmark::DoNotOptimize(t.GetCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Spread evenly, 100 keys leave most of the 512 buckets empty, while 2000 put about four in each.
BENCHMARK(BM_StringHashInsert)->Arg(100)->Arg(2000);

void BM_StringHashLookup(benchmark::State& state) {
    const std::vector<CKivString> keys = Keys(static_cast<int>(state.range(0)));
    CKivStringHash<int> t;
    t.InitHashTable(512, false);
    for (size_t i = 0; i < keys.size(); ++i) t.Insert(keys[i], static_cast<int>(i));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.Find(keys[i]));
        // Cycles through the keys without a division in the timed loop; keys must not be empty.
        if (++i == keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StringHashLookup)->Arg(100)->Arg(2000);

} // namespace

BENCHMARK_MAIN();
