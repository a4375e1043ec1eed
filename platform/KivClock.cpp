// The process clock: CLOCK_MONOTONIC, or the frozen test clock.
#include "platform/KivClock.h"

#include <atomic>
#include <ctime>

#include "platform/KivMessageQueue.h"

namespace KivPlatform {
namespace {

std::atomic<bool> g_testInstalled{false};
std::atomic<int64_t> g_testNowNs{0};

int64_t RealNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

int64_t ClockNowNs() {
    if (g_testInstalled.load(std::memory_order_acquire))
        return g_testNowNs.load(std::memory_order_acquire);
    return RealNowNs();
}

void TestClock::Install() {
    if (!g_testInstalled.load()) {
        g_testNowNs.store(RealNowNs());
        g_testInstalled.store(true, std::memory_order_release);
    }
    MessageQueue::WakeAll();
}

void TestClock::AdvanceMs(int64_t ms) {
    if (!g_testInstalled.load() || ms <= 0) return;
    g_testNowNs.fetch_add(ms * 1000000, std::memory_order_acq_rel);
    MessageQueue::WakeAll();
}

void TestClock::Uninstall() {
    g_testInstalled.store(false, std::memory_order_release);
    MessageQueue::WakeAll();
}

bool TestClock::IsInstalled() { return g_testInstalled.load(std::memory_order_acquire); }

} // namespace KivPlatform
