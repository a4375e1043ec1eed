// Lets completion handlers find out that their server has stopped. Every
// handler takes a hold first and returns at once when it gets none; Stop waits
// for the holds in progress and refuses every later one, so that after it no
// handler of the server runs its body.
#pragma once

#include <atomic>
#include <thread>

namespace KivWebSocketServer {

class ScopeRunner {
public:
    class Hold {
    public:
        Hold() = default;
        explicit Hold(ScopeRunner* r) : runner_(r) {}
        Hold(Hold&& o) noexcept : runner_(o.runner_) { o.runner_ = nullptr; }
        Hold& operator=(Hold&&) = delete;
        ~Hold() {
            if (runner_) runner_->count_.fetch_sub(1, std::memory_order_acq_rel);
        }
        explicit operator bool() const { return runner_ != nullptr; }

    private:
        ScopeRunner* runner_ = nullptr;
    };

    // A hold while the runner has not been stopped; an empty one after.
    Hold Continue() {
        long c = count_.load(std::memory_order_acquire);
        while (c >= 0) {
            if (count_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) return Hold(this);
        }
        return Hold();
    }

    // Waits until no hold is held, then refuses all later ones. Must not be
    // called by a thread that holds one (a handler of the same server).
    void Stop() {
        long expected = 0;
        while (!count_.compare_exchange_weak(expected, -1, std::memory_order_acq_rel)) {
            if (expected < 0) return;
            expected = 0;
            std::this_thread::yield();
        }
    }

    bool Stopped() const { return count_.load(std::memory_order_acquire) < 0; }

private:
    std::atomic<long> count_{0}; // >= 0: holds in progress; -1: stopped
};

} // namespace KivWebSocketServer
