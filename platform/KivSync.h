// Synchronisation: a recursive critical section and an auto-reset event.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace KivPlatform {

// A lock that the holding thread may take again.
class RecursiveLock {
public:
    void Enter() { mutex_.lock(); }
    bool TryEnter() { return mutex_.try_lock(); }
    void Leave() { mutex_.unlock(); }
    // For std::lock_guard / std::unique_lock.
    void lock() { Enter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex mutex_;
};

// Signalled by Set; each signal releases exactly one wait and is then reset.
class AutoResetEvent {
public:
    explicit AutoResetEvent(bool signalled = false) : signalled_(signalled) {}
    void Set();
    void Reset();
    // Waits without limit.
    void Wait();
    // Waits up to ms real milliseconds; true when it was signalled.
    bool WaitMs(uint32_t ms);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_;
};

} // namespace KivPlatform
