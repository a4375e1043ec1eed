// Waiting for work: one call that blocks until registered sockets are
// readable, registered timers are due, or the thread's queue has messages.
//
// A WaitSet is one thread's wait. Sockets and timers are registered with it
// once and stay registered until they are removed, so that a wait costs one
// system call and work in proportion to what is ready, however many
// registrations the thread holds (a session worker holds thousands).
//
// Sockets: a descriptor enters the epoll set once, when its first
// registration is added (EPOLL_CTL_ADD), and leaves it once, when its last
// one is removed (EPOLL_CTL_DEL, before the owner closes it). Two
// registrations may watch the same descriptor (two nodes on one socket): the
// set keeps one epoll registration per descriptor, holding the list of its
// sockets, because the kernel takes a descriptor only once per epoll set (a
// dup per registration would cost a descriptor each and keep the socket open
// past its owner's close). The epoll registration's tag names the
// descriptor's record by number and serial, never by address, so that an
// event the kernel still reports for a record that is gone finds nothing.
// Sockets are watched for readability, level-triggered. An error is cleared
// by reading SO_ERROR; a descriptor that cannot be watched (closed, not
// pollable, no room), whose peer hung up without data, or whose error cannot
// be cleared is marked dead and leaves the epoll set, so the loop cannot spin
// on it.
//
// Timers are deadlines on the process clock (KivClock.h), kept in user
// space (no kernel object per timer) in a min-heap on (deadline, arming
// sequence) in which each timer knows its place: the earliest deadline, the
// wait's timeout, is at the front; arming or cancelling costs O(log n), and
// re-arming moves the timer where it stands, allocating nothing. A due timer
// stays due until its owner re-arms or cancels it, so one that a caller
// could not serve in this round is answered again by the next wait.
//
// A wait fills the ready list (Ready): every registration that one poll
// found ready, the sockets first, then the due timers in due order (ties in
// arming order), each with its tag. The sockets' order rotates from wait to
// wait, so that no registration is always served first. Beside them it tells whether the queue
// has messages too (WaitResult::messages), so that the caller can serve both
// in one cycle: a busy socket cannot keep posted work waiting. A raised quit
// flag (MessageQueue::PostQuit) is checked first and answers the queue at
// once, so a socket that stays readable or a timer that is always due cannot
// starve a stop.
//
// A wait that fails answers Failed with the error. When the epoll set itself
// is gone (its descriptor closed or taken over behind the set's back), the
// next wait makes a new one from the registrations it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

#include "platform/KivMessageQueue.h"

namespace KivPlatform {

class WaitSet;

// A deadline of one wait set, armed through it (WaitSet::Arm).
class WaitTimer {
public:
    WaitTimer() = default;
    ~WaitTimer();  // leaves its set
    WaitTimer(const WaitTimer&) = delete;
    WaitTimer& operator=(const WaitTimer&) = delete;

    bool IsArmed() const { return set_ != nullptr; }
    int64_t DueNs() const { return dueNs_; }
    // Changes at every arm: a firing that a wait found belongs to the arm
    // it was found for (WaitReady::sequence).
    uint64_t Sequence() const { return sequence_; }

    void* tag = nullptr;  // the owner's: handed back in the ready list

private:
    friend class WaitSet;
    WaitSet* set_ = nullptr;
    size_t index_ = 0;  // its place in the set's heap
    int64_t dueNs_ = 0;
    uint64_t sequence_ = 0;
};

// A socket registration of one wait set (WaitSet::AddSocket).
class WaitSocket {
public:
    WaitSocket() = default;
    ~WaitSocket();  // leaves its set
    WaitSocket(const WaitSocket&) = delete;
    WaitSocket& operator=(const WaitSocket&) = delete;

    bool IsAdded() const { return set_ != nullptr; }
    int Fd() const { return fd_; }
    // Set by the wait: the descriptor cannot be watched; never polled again.
    bool IsDead() const { return dead_; }

    void* tag = nullptr;  // the owner's: handed back in the ready list

private:
    friend class WaitSet;
    WaitSet* set_ = nullptr;
    WaitSocket* prev_ = nullptr;  // the other sockets of its descriptor
    WaitSocket* next_ = nullptr;
    int fd_ = -1;
    bool dead_ = false;
};

// One ready registration of the last wait.
struct WaitReady {
    void* tag = nullptr;
    bool timer = false;     // a due timer; otherwise a ready socket
    short revents = 0;      // a socket's poll events (POLLIN, POLLERR, POLLHUP)
    uint64_t sequence = 0;  // a timer's arm it was due for (WaitTimer::Sequence)
};

enum class WaitOutcome {
    Sources,   // the ready list holds what is ready (and the queue may have messages)
    Messages,  // nothing registered is ready; the queue has messages (or its quit flag is raised)
    Failed,    // the wait failed (error holds errno)
};

struct WaitResult {
    WaitOutcome outcome = WaitOutcome::Failed;
    size_t readyCount = 0;  // entries of the ready list (Sources)
    bool messages = false;  // the queue has messages as well (Sources)
    int error = 0;
};

class WaitSet {
public:
    WaitSet() = default;
    ~WaitSet();  // its sockets and timers are left unregistered
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    // Registers the socket for fd (leaving any set it was in). False when
    // the descriptor cannot be watched: the socket stays registered, dead.
    bool AddSocket(WaitSocket& socket, int fd);
    // Unregisters it; its descriptor leaves the epoll set now, while it is
    // still open, when no other socket of the set has it.
    void RemoveSocket(WaitSocket& socket);
    // Arms the timer due ms milliseconds from now on the process clock
    // (below 1 ms counts as 1 ms, so a 0 ms timer cannot starve its thread);
    // an armed timer is moved to its new deadline. False when arming failed
    // (FaultInjection); the timer is then disarmed.
    bool Arm(WaitTimer& timer, uint32_t ms);
    void Cancel(WaitTimer& timer);

    // Blocks the calling thread until there is something to serve (see above).
    WaitResult Wait(MessageQueue& queue);
    // What the last wait found ready, in serving order; valid until the next
    // wait. A registration removed since still has its entry: its owner skips it.
    const std::vector<WaitReady>& Ready() const { return ready_; }

    size_t Sockets() const { return sockets_; }
    size_t Timers() const { return timers_.size(); }
    // How often Wait ran; how often it made its epoll set anew from its
    // registrations; how many epoll_ctl calls the set has made.
    uint64_t Waits() const { return waits_; }
    uint64_t Rebuilds() const { return rebuilds_; }
    uint64_t Controls() const { return controls_; }

private:
    // One descriptor in the epoll set and the sockets that watch it.
    struct Descriptor {
        uint32_t serial = 0;  // names it in its epoll registration
        bool inSet = false;   // in the epoll set (not dead, not waiting for a rebuild)
        WaitSocket* first = nullptr;  // its sockets, in the order they were added
        WaitSocket* last = nullptr;
    };

    bool EnsureEpoll();
    // The set's descriptor was closed, or its number taken over by another
    // file, behind its back: forgotten (never closed here: the number is no
    // longer the set's), and made anew by the next wait.
    void Lose();
    bool Rebuild();
    int Control(int op, int fd, uint32_t serial);
    bool Watch(int fd, Descriptor& d);
    void MarkDead(int fd, Descriptor& d);
    void CollectDueTimers(int64_t now);
    void SiftUp(size_t i);
    void SiftDown(size_t i);
    void Reorder(size_t i);

    int epoll_ = -1;       // the set's own epoll descriptor, or -1
    bool broken_ = false;  // the epoll set must be made anew before the next wait
    int queueFd_ = -1;
    uint32_t nextSerial_ = 1;  // 0 names the queue
    std::unordered_map<int, Descriptor> descriptors_;
    size_t sockets_ = 0;
    std::vector<WaitTimer*> timers_;  // a min-heap on (deadline, sequence)
    uint64_t nextSequence_ = 1;
    uint64_t rotation_ = 0;  // where the ready sockets' serving order starts
    std::vector<epoll_event> events_;  // scratch of Wait
    std::vector<WaitTimer*> due_;      // scratch of Wait
    std::vector<size_t> walk_;         // scratch of Wait
    std::vector<WaitReady> ready_;
    uint64_t waits_ = 0;
    uint64_t rebuilds_ = 0;
    uint64_t controls_ = 0;
};

} // namespace KivPlatform
