// One wait: epoll over the registered descriptors and the queue's eventfd,
// with a timeout that ends at the earliest timer deadline.
#include "platform/KivWait.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/KivClock.h"
#include "platform/KivFaultInjection.h"

namespace KivPlatform {
namespace {

// Clears a pending socket error; false when it cannot be read (not a socket).
bool ClearSocketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0;
}

// An epoll registration's tag: the descriptor's number and its record's
// serial (0 for the queue).
uint64_t Tag(int fd, uint32_t serial) { return (uint64_t{serial} << 32) | static_cast<uint32_t>(fd); }
int TagFd(uint64_t tag) { return static_cast<int>(static_cast<uint32_t>(tag)); }
uint32_t TagSerial(uint64_t tag) { return static_cast<uint32_t>(tag >> 32); }

bool DueBefore(const WaitTimer* a, const WaitTimer* b) {
    return a->DueNs() != b->DueNs() ? a->DueNs() < b->DueNs() : a->Sequence() < b->Sequence();
}

} // namespace

WaitTimer::~WaitTimer() {
    if (set_) set_->Cancel(*this);
}

WaitSocket::~WaitSocket() {
    if (set_) set_->RemoveSocket(*this);
}

WaitSet::~WaitSet() {
    for (auto& [fd, d] : descriptors_) {
        for (WaitSocket* s = d.first; s;) {
            WaitSocket* next = s->next_;
            s->set_ = nullptr;
            s->prev_ = s->next_ = nullptr;
            s = next;
        }
    }
    for (WaitTimer* t : timers_) t->set_ = nullptr;
    if (epoll_ >= 0) close(epoll_);
}

int WaitSet::Control(int op, int fd, uint32_t serial) {
    ++controls_;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = Tag(fd, serial);
    return epoll_ctl(epoll_, op, fd, op == EPOLL_CTL_DEL ? nullptr : &e);
}

bool WaitSet::EnsureEpoll() {
    if (broken_) return false;
    if (epoll_ >= 0) return true;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ >= 0) return true;
    broken_ = true;  // the next wait tries again
    return false;
}

// Puts the descriptor into the epoll set. A descriptor that is already there
// is checked (EPOLL_CTL_MOD): when its number was closed and reused without
// its removal, the kernel has dropped the old file, and the new one is added.
bool WaitSet::Watch(int fd, Descriptor& d) {
    if (!EnsureEpoll()) return true;  // the rebuild adds it
    if (d.inSet) {
        if (Control(EPOLL_CTL_MOD, fd, d.serial) == 0) return true;
        if (errno != ENOENT) {
            d.inSet = false;
            return false;
        }
    }
    d.inSet = Control(EPOLL_CTL_ADD, fd, d.serial) == 0 || errno == EEXIST;
    return d.inSet;
}

void WaitSet::MarkDead(int fd, Descriptor& d) {
    if (d.inSet) (void)Control(EPOLL_CTL_DEL, fd, d.serial);
    d.inSet = false;
    for (WaitSocket* s = d.first; s; s = s->next_) s->dead_ = true;
}

bool WaitSet::AddSocket(WaitSocket& socket, int fd) {
    if (socket.set_) socket.set_->RemoveSocket(socket);
    auto [it, created] = descriptors_.try_emplace(fd);
    Descriptor& d = it->second;
    if (created) {
        d.serial = nextSerial_++;
        if (nextSerial_ == 0) nextSerial_ = 1;
    }
    socket.set_ = this;
    socket.fd_ = fd;
    socket.dead_ = false;
    socket.prev_ = d.last;
    socket.next_ = nullptr;
    if (d.last) d.last->next_ = &socket;
    else d.first = &socket;
    d.last = &socket;
    ++sockets_;
    if (Watch(fd, d)) return true;
    MarkDead(fd, d);  // closed, not pollable, or no room
    return false;
}

void WaitSet::RemoveSocket(WaitSocket& socket) {
    if (socket.set_ != this) return;
    auto it = descriptors_.find(socket.fd_);
    if (it != descriptors_.end()) {
        Descriptor& d = it->second;
        if (socket.prev_) socket.prev_->next_ = socket.next_;
        else d.first = socket.next_;
        if (socket.next_) socket.next_->prev_ = socket.prev_;
        else d.last = socket.prev_;
        if (!d.first) {
            // EBADF when already closed: gone from the set anyway.
            if (d.inSet && !broken_) (void)Control(EPOLL_CTL_DEL, it->first, d.serial);
            descriptors_.erase(it);
        }
    }
    socket.set_ = nullptr;
    socket.prev_ = socket.next_ = nullptr;
    --sockets_;
}

bool WaitSet::Arm(WaitTimer& timer, uint32_t ms) {
    if (FaultInjection::TakeTimerArmFailure()) {
        Cancel(timer);
        return false;
    }
    if (timer.set_ && timer.set_ != this) timer.set_->Cancel(timer);
    const int64_t period = ms < 1 ? 1 : ms;
    timer.dueNs_ = ClockNowNs() + period * 1000000;
    timer.sequence_ = nextSequence_++;
    if (timer.set_) {
        Reorder(timer.index_);  // moved where it stands: nothing is added or freed
        return true;
    }
    timer.set_ = this;
    timer.index_ = timers_.size();
    timers_.push_back(&timer);
    SiftUp(timer.index_);
    return true;
}

void WaitSet::Cancel(WaitTimer& timer) {
    if (timer.set_ != this) return;
    const size_t i = timer.index_;
    timer.set_ = nullptr;
    WaitTimer* last = timers_.back();
    timers_.pop_back();
    if (last == &timer) return;
    timers_[i] = last;
    last->index_ = i;
    Reorder(i);
}

// The timers are a binary min-heap on (deadline, arming sequence), each
// knowing its place: the earliest is at the front, and arming, re-arming or
// cancelling one moves only the timers on its path.
void WaitSet::SiftUp(size_t i) {
    WaitTimer* t = timers_[i];
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (!DueBefore(t, timers_[parent])) break;
        timers_[i] = timers_[parent];
        timers_[i]->index_ = i;
        i = parent;
    }
    timers_[i] = t;
    t->index_ = i;
}

void WaitSet::SiftDown(size_t i) {
    WaitTimer* t = timers_[i];
    const size_t n = timers_.size();
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && DueBefore(timers_[child + 1], timers_[child])) ++child;
        if (!DueBefore(timers_[child], t)) break;
        timers_[i] = timers_[child];
        timers_[i]->index_ = i;
        i = child;
    }
    timers_[i] = t;
    t->index_ = i;
}

void WaitSet::Reorder(size_t i) {
    if (i > 0 && DueBefore(timers_[i], timers_[(i - 1) / 2])) SiftUp(i);
    else SiftDown(i);
}

void WaitSet::Lose() {
    epoll_ = -1;
    broken_ = true;
}

// Makes the epoll set anew: the old one was lost, could not be made, or
// could not take the queue.
bool WaitSet::Rebuild() {
    if (epoll_ >= 0) close(epoll_);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
    broken_ = false;
    queueFd_ = -1;
    ++rebuilds_;
    for (auto& [fd, d] : descriptors_) {
        bool alive = false;
        for (WaitSocket* s = d.first; s; s = s->next_) alive = alive || !s->dead_;
        d.inSet = false;
        if (alive && !Watch(fd, d)) MarkDead(fd, d);
    }
    return true;
}

// The due timers are the top of the heap: a walk from the front that stops
// at every timer not yet due visits them and their children only. They stay
// in the heap, due, until their owners re-arm or cancel them.
void WaitSet::CollectDueTimers(int64_t now) {
    due_.clear();
    if (timers_.empty() || timers_[0]->dueNs_ > now) return;
    walk_.clear();
    walk_.push_back(0);
    while (!walk_.empty()) {
        const size_t i = walk_.back();
        walk_.pop_back();
        if (timers_[i]->dueNs_ > now) continue;
        due_.push_back(timers_[i]);
        if (2 * i + 1 < timers_.size()) walk_.push_back(2 * i + 1);
        if (2 * i + 2 < timers_.size()) walk_.push_back(2 * i + 2);
    }
    std::sort(due_.begin(), due_.end(), DueBefore);
    for (WaitTimer* t : due_) ready_.push_back(WaitReady{t->tag, true, 0, t->sequence_});
}

WaitResult WaitSet::Wait(MessageQueue& queue) {
    WaitResult result;
    ++waits_;
    ready_.clear();
    // A stop comes before everything else, an injected failure included.
    if (queue.QuitRequested()) {
        result.outcome = WaitOutcome::Messages;
        return result;
    }
    if (FaultInjection::TakeWaitFailure()) {
        result.error = EIO;
        return result;
    }
    if (broken_ && !Rebuild()) {
        result.error = errno ? errno : EIO;
        return result;
    }
    if (!EnsureEpoll()) {
        result.error = errno ? errno : EIO;
        return result;
    }
    if (queueFd_ != queue.Fd()) {
        if (queueFd_ >= 0) (void)Control(EPOLL_CTL_DEL, queueFd_, 0);
        queueFd_ = -1;
        if (Control(EPOLL_CTL_ADD, queue.Fd(), 0) != 0) {
            result.error = errno;
            if (errno == EBADF || errno == EINVAL) Lose();
            else broken_ = true;
            return result;
        }
        queueFd_ = queue.Fd();
    }

    for (;;) {
        if (queue.QuitRequested()) {
            result.outcome = WaitOutcome::Messages;
            return result;
        }

        const int64_t now = ClockNowNs();
        const int64_t earliest = timers_.empty() ? INT64_MAX : timers_[0]->dueNs_;

        // With the test clock, time moves only when a test advances it, and
        // that wakes the queue: no timeout is needed.
        timespec timeout{};
        timespec* timeoutPtr = nullptr;
        if (earliest != INT64_MAX) {
            int64_t wait = earliest - now;
            if (wait < 0) wait = 0;
            if (!TestClock::IsInstalled() || wait == 0) {
                timeout.tv_sec = static_cast<time_t>(wait / 1000000000);
                timeout.tv_nsec = static_cast<long>(wait % 1000000000);
                timeoutPtr = &timeout;
            }
        }

        // Room for every descriptor and the queue: one poll reports all that
        // are ready.
        if (events_.size() < descriptors_.size() + 1) events_.resize(descriptors_.size() + 1);
        const int n = epoll_pwait2(epoll_, events_.data(), static_cast<int>(std::min<size_t>(events_.size(), INT_MAX)),
                                   timeoutPtr, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            if (errno == EBADF || errno == EINVAL) Lose();
            return result;
        }
        if (queue.QuitRequested()) {
            result.outcome = WaitOutcome::Messages;
            return result;
        }

        bool queueSignalled = false;  // the eventfd is signalled while messages are queued
        for (int k = 0; k < n; ++k) {
            const uint64_t tag = events_[k].data.u64;
            const int fd = TagFd(tag);
            if (TagSerial(tag) == 0) {
                queueSignalled = queueSignalled || fd == queueFd_;
                continue;
            }
            auto it = descriptors_.find(fd);
            if (it == descriptors_.end() || it->second.serial != TagSerial(tag) || !it->second.inSet) continue;
            Descriptor& d = it->second;
            const uint32_t ev = events_[k].events;
            const bool dead = ((ev & EPOLLERR) && !ClearSocketError(fd)) || ((ev & EPOLLHUP) && !(ev & EPOLLIN));
            if (dead) {
                MarkDead(fd, d);
                continue;
            }
            short revents = 0;
            if (ev & EPOLLIN) revents |= POLLIN;
            if (ev & EPOLLERR) revents |= POLLERR;
            if (ev & EPOLLHUP) revents |= POLLHUP;
            for (WaitSocket* s = d.first; s; s = s->next_)
                if (!s->dead_) ready_.push_back(WaitReady{s->tag, false, revents, 0});
        }
        // The sockets' serving order starts one further at each wait, so that
        // none is always served first (epoll answers ready descriptors in a
        // steady order).
        if (ready_.size() > 1) {
            const size_t first = static_cast<size_t>(rotation_++ % ready_.size());
            std::rotate(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(first), ready_.end());
        }
        CollectDueTimers(ClockNowNs());
        if (!ready_.empty()) {
            result.outcome = WaitOutcome::Sources;
            result.readyCount = ready_.size();
            result.messages = queueSignalled && queue.HasMessages();
            return result;
        }
        if (queue.HasMessages()) {
            result.outcome = WaitOutcome::Messages;
            result.messages = true;
            return result;
        }
        queue.ClearWake();  // a wake-up without messages: look at the timers again
    }
}

} // namespace KivPlatform
