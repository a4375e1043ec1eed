// Waiting for work: one call that blocks until registered sockets are
// readable, registered timers are due, or the thread's queue has messages.
//
// A WaitSet is one thread's wait. It keeps the thread's descriptors in an
// epoll set between waits, so a wait costs one system call however many
// sockets the thread has; its owner calls Changed() when a socket was
// registered or removed, and only then is the set brought up to date. A
// wait answers every source that one poll found ready (WaitSource::ready),
// and tells beside them whether the queue has messages too
// (WaitResult::messages), so that the caller can serve both in one cycle:
// a busy socket cannot keep posted work waiting. A raised quit flag
// (MessageQueue::PostQuit) is checked first and answers the queue at once,
// so a socket that stays readable or a timer that is always due cannot
// starve a stop. The number of sources is bounded only by what epoll takes
// (the caller bounds its registrations).
//
// Sockets are watched for readability, level-triggered. An error is cleared
// by reading SO_ERROR; a source whose descriptor cannot be watched (closed,
// not pollable), whose peer hung up without data, or whose error cannot be
// cleared is marked dead and never polled again, so the loop cannot spin on
// it.
//
// Timers are deadlines on the process clock (KivClock.h), kept in user
// space: no kernel object per timer. A due timer stays due until its owner
// re-arms or cancels it, so one that a caller could not serve in this round
// is answered again by the next wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/epoll.h>

#include "platform/KivMessageQueue.h"

namespace KivPlatform {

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
    bool armed_ = false;
    int64_t dueNs_ = 0;
};

struct WaitSource {
    int fd = -1;                 // socket to watch for reading, or -1
    WaitTimer* timer = nullptr;  // timer to watch, or null
    bool dead = false;           // set by the wait: never polled again
    bool ready = false;          // set by the wait: this source is ready (Sources)
    short revents = 0;           // set by the wait: poll events of a ready socket (POLLIN, POLLERR...)
};

enum class WaitOutcome {
    Sources,   // the sources marked ready are ready (and the queue may have messages)
    Messages,  // no source is ready; the queue has messages (or its quit flag is raised)
    Failed,    // the wait failed (error holds errno); the loop should end
};

struct WaitResult {
    WaitOutcome outcome = WaitOutcome::Failed;
    size_t readyCount = 0;  // how many sources are ready (Sources)
    size_t index = 0;       // the lowest ready index (Sources)
    bool messages = false;  // the queue has messages as well (Sources)
    int error = 0;
};

class WaitSet {
public:
    WaitSet() = default;
    ~WaitSet();
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    // A socket source was added or removed: the next wait brings its
    // descriptor set up to date.
    void Changed() { stale_ = true; }
    // A socket source is going away: its descriptor leaves the set now,
    // while it is still open (the next wait adds it again when another
    // source still has it).
    void Remove(int fd);
    // Blocks the calling thread until there is something to serve (see
    // above).
    WaitResult Wait(WaitSource* const* sources, size_t count, MessageQueue& queue);
    // How often Wait ran, and how often it updated its descriptor set.
    uint64_t Waits() const { return waits_; }
    uint64_t Rebuilds() const { return rebuilds_; }

private:
    bool Rebuild(WaitSource* const* sources, size_t count, MessageQueue& queue);
    void MarkDead(WaitSource* const* sources, size_t count, int fd);

    int epoll_ = -1;
    int queueFd_ = -1;
    std::vector<int> watched_;           // the sources' descriptors in the set, each once
    std::vector<int> wanted_;            // scratch of Rebuild
    std::vector<epoll_event> events_;    // scratch of Wait
    bool stale_ = true;
    uint64_t waits_ = 0;
    uint64_t rebuilds_ = 0;
};

} // namespace KivPlatform
