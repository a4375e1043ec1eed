// Threads: pthreads that are always joinable, with the requested stack size
// rounded up to whole pages (0 means 2,048,000 bytes). There is no forced
// termination: a thread is asked to end through its queue and then joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace KivPlatform {

constexpr size_t kDefaultStackSize = 2048000;

// The stack size a thread started with requested gets (whole pages, at
// least the system minimum; 0 gives kDefaultStackSize).
size_t ThreadStackSize(size_t requested);

// The kernel's id of the calling thread.
uint32_t CurrentThreadId();

class Thread {
public:
    Thread() = default;
    ~Thread();  // joins a thread that is still joinable
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs routine(arg) on a new thread; false when it could not be created.
    // Fails when a previous thread has not been joined.
    bool Start(size_t stackSize, void (*routine)(void* arg), void* arg);
    // Waits without limit for the thread to end; nothing when none runs.
    // Must not be called on the thread itself.
    void Join();
    bool IsJoinable() const { return started_; }
    // Stack size the running thread was given.
    size_t StackSize() const { return stackSize_; }

private:
    pthread_t thread_{};
    bool started_ = false;
    size_t stackSize_ = 0;
};

} // namespace KivPlatform
