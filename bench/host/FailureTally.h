// The reasons why simulated browsers failed, counted, for the benchmarks'
// reports: reasons alike in their first 48 characters count as one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace HostBench {

class FailureTally {
public:
    void Add(const std::string& text) {
        // On one line: an event's JSON may come pretty-printed.
        std::string why;
        for (char c : text) {
            const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
            if (!space || (!why.empty() && why.back() != ' ')) why += space ? ' ' : c;
        }
        count_.fetch_add(1);
        std::lock_guard<std::mutex> hold(lock_);
        if (first_.empty()) first_ = why;
        ++reasons_[why.substr(0, 48)];
    }
    int Count() const { return count_.load(); }
    std::string First() const {
        std::lock_guard<std::mutex> hold(lock_);
        return first_;
    }
    // Each reason with its count, most frequent first.
    std::vector<std::pair<std::string, int>> Reasons() const {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::pair<std::string, int>> out(reasons_.begin(), reasons_.end());
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        return out;
    }
    // Prints the count, the first reason in full and the most frequent ones.
    void Print(const char* bench, const char* what, int total) const {
        if (Count() == 0) return;
        std::fprintf(stderr, "%s: %d of %d %s failed; the first: %s\n", bench, Count(), total, what, First().c_str());
        const auto reasons = Reasons();
        for (size_t i = 0; i < reasons.size() && i < 5; ++i)
            std::fprintf(stderr, "%s:   %6d x %s\n", bench, reasons[i].second, reasons[i].first.c_str());
    }

private:
    std::atomic<int> count_{0};
    mutable std::mutex lock_;
    std::string first_;
    std::map<std::string, int> reasons_;
};

} // namespace HostBench
