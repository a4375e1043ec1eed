// The auto-reset event.
#include "platform/KivSync.h"

#include <chrono>

namespace KivPlatform {

void AutoResetEvent::Set() {
    // Notify under the lock: a waiter that returns may destroy the event at
    // once, so nothing may touch it after the lock is released.
    std::lock_guard<std::mutex> g(mutex_);
    signalled_ = true;
    cv_.notify_one();
}

void AutoResetEvent::Reset() {
    std::lock_guard<std::mutex> g(mutex_);
    signalled_ = false;
}

void AutoResetEvent::Wait() {
    std::unique_lock<std::mutex> g(mutex_);
    cv_.wait(g, [this] { return signalled_; });
    signalled_ = false;
}

bool AutoResetEvent::WaitMs(uint32_t ms) {
    std::unique_lock<std::mutex> g(mutex_);
    if (!cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return signalled_; })) return false;
    signalled_ = false;
    return true;
}

} // namespace KivPlatform
