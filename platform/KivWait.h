// Waiting for work: one call that blocks until a registered socket is
// readable, a registered timer is due, or the thread's queue has messages.
//
// The caller passes its registrations in order, rebuilt every cycle; the
// wait answers exactly one: the lowest-indexed source that is signalled, and
// the queue only when no source is. A raised quit flag (MessageQueue::
// PostQuit) is checked first and answers the queue at once, so a socket that
// stays readable or a timer that is always due cannot starve a stop.
//
// Sockets are watched with ppoll for readability. POLLERR is cleared by
// reading SO_ERROR; a source whose descriptor is invalid (POLLNVAL), whose
// peer hung up without data, or whose error cannot be cleared is marked dead
// and never polled again, so the loop cannot spin on it.
//
// Timers are deadlines on the process clock (KivClock.h), kept in user
// space: no kernel object per timer. A timer that is reported is disarmed
// (auto-reset); its owner re-arms it for the next period.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/KivMessageQueue.h"

namespace KivPlatform {

// At most this many sources per wait (the queue comes on top).
constexpr size_t kMaxWaitSources = 63;

class WaitTimer {
public:
    // Due ms milliseconds from now on the process clock (below 1 ms counts as
    // 1 ms, so a 0 ms timer cannot starve its thread). False when arming
    // failed (FaultInjection); the timer is then disarmed.
    bool Arm(uint32_t ms);
    void Cancel() { armed_ = false; }
    bool IsArmed() const { return armed_; }
    int64_t DueNs() const { return dueNs_; }

private:
    friend struct WaitAccess;
    bool armed_ = false;
    int64_t dueNs_ = 0;
};

struct WaitSource {
    int fd = -1;                 // socket to watch for reading, or -1
    WaitTimer* timer = nullptr;  // timer to watch, or null
    bool dead = false;           // set by the wait: never polled again
};

enum class WaitOutcome {
    Source,    // sources[index] is signalled (socket: see revents)
    Messages,  // the queue has messages (or its quit flag is raised)
    Failed,    // the wait failed (error holds errno); the loop should end
};

struct WaitResult {
    WaitOutcome outcome = WaitOutcome::Failed;
    size_t index = 0;
    short revents = 0;  // poll events of a socket source (POLLIN, POLLERR...)
    int error = 0;
};

// Blocks the calling thread until there is one thing to serve (see above).
// More than kMaxWaitSources sources fail at once (error E2BIG).
WaitResult WaitForWork(WaitSource* const* sources, size_t count, MessageQueue& queue);

} // namespace KivPlatform
