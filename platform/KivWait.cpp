// One wait: epoll over the sources' sockets and the queue's eventfd, with a
// timeout that ends at the earliest timer deadline.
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

bool WaitTimer::Arm(uint32_t ms) {
    if (FaultInjection::TakeTimerArmFailure()) {
        armed_ = false;
        return false;
    }
    const int64_t period = ms < 1 ? 1 : ms;
    dueNs_ = ClockNowNs() + period * 1000000;
    armed_ = true;
    return true;
}

namespace {

// Clears a pending socket error; false when it cannot be read (not a socket).
bool ClearSocketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0;
}

} // namespace

WaitSet::~WaitSet() {
    if (epoll_ >= 0) close(epoll_);
}

void WaitSet::Remove(int fd) {
    stale_ = true;
    for (size_t i = 0; i < watched_.size(); ++i) {
        if (watched_[i] != fd) continue;
        (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        watched_[i] = watched_.back();
        watched_.pop_back();
        return;
    }
}

void WaitSet::MarkDead(WaitSource* const* sources, size_t count, int fd) {
    for (size_t i = 0; i < count; ++i)
        if (sources[i]->fd == fd) sources[i]->dead = true;
    Remove(fd);
    stale_ = false;  // nothing else changed
}

bool WaitSet::Rebuild(WaitSource* const* sources, size_t count, MessageQueue& queue) {
    if (epoll_ < 0) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) return false;
    }
    if (queueFd_ != queue.Fd()) {
        if (queueFd_ >= 0) (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, queueFd_, nullptr);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = queue.Fd();
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, queue.Fd(), &e) != 0) return false;
        queueFd_ = queue.Fd();
    }
    // The descriptors wanted now, each once (two nodes may watch one socket).
    wanted_.clear();
    for (size_t i = 0; i < count; ++i) {
        const WaitSource* s = sources[i];
        if (s->fd < 0 || s->dead || s->fd == queueFd_) continue;
        wanted_.push_back(s->fd);
    }
    std::sort(wanted_.begin(), wanted_.end());
    wanted_.erase(std::unique(wanted_.begin(), wanted_.end()), wanted_.end());
    for (int fd : watched_) {
        if (!std::binary_search(wanted_.begin(), wanted_.end(), fd))
            (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);  // EBADF when closed: gone anyway
    }
    // Every wanted descriptor is added again: one that was closed and reused
    // since has left the set with its old file.
    watched_.clear();
    for (int fd : wanted_) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) == 0 || errno == EEXIST) {
            watched_.push_back(fd);
        } else {
            for (size_t i = 0; i < count; ++i)
                if (sources[i]->fd == fd) sources[i]->dead = true;  // closed, not pollable, or no room
        }
    }
    stale_ = false;
    ++rebuilds_;
    return true;
}

WaitResult WaitSet::Wait(WaitSource* const* sources, size_t count, MessageQueue& queue) {
    WaitResult result;
    ++waits_;
    if (FaultInjection::TakeWaitFailure()) {
        result.error = EIO;
        return result;
    }
    if ((stale_ || epoll_ < 0 || queueFd_ != queue.Fd()) && !Rebuild(sources, count, queue)) {
        result.error = errno ? errno : EIO;
        return result;
    }

    for (;;) {
        // A stop comes before everything else.
        if (queue.QuitRequested()) {
            result.outcome = WaitOutcome::Messages;
            return result;
        }

        const int64_t now = ClockNowNs();
        int64_t earliest = INT64_MAX;
        for (size_t i = 0; i < count; ++i) {
            const WaitSource* s = sources[i];
            if (s->timer && s->timer->IsArmed() && s->timer->DueNs() < earliest) earliest = s->timer->DueNs();
        }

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

        // Room for every watched descriptor and the queue: one poll reports
        // all that are ready.
        events_.resize(watched_.size() + 1);
        const int n = epoll_pwait2(epoll_, events_.data(), static_cast<int>(events_.size()), timeoutPtr, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            return result;
        }
        if (queue.QuitRequested()) {
            result.outcome = WaitOutcome::Messages;
            return result;
        }

        // Due timers, and no socket events until the ready ones are marked.
        const int64_t after = ClockNowNs();
        size_t readyCount = 0;
        size_t lowest = count;
        for (size_t i = 0; i < count; ++i) {
            WaitSource* s = sources[i];
            s->revents = 0;
            s->ready = s->timer && s->timer->IsArmed() && s->timer->DueNs() <= after;
        }
        bool queueSignalled = false;  // the eventfd is signalled while messages are queued
        for (int k = 0; k < n; ++k) {
            const int fd = events_[k].data.fd;
            if (fd == queueFd_) {
                queueSignalled = true;
                continue;
            }
            const uint32_t ev = events_[k].events;
            const bool dead = ((ev & EPOLLERR) && !ClearSocketError(fd)) || ((ev & EPOLLHUP) && !(ev & EPOLLIN));
            if (dead) {
                MarkDead(sources, count, fd);
                continue;
            }
            short revents = 0;
            if (ev & EPOLLIN) revents |= POLLIN;
            if (ev & EPOLLERR) revents |= POLLERR;
            if (ev & EPOLLHUP) revents |= POLLHUP;
            for (size_t i = 0; i < count; ++i) {
                WaitSource* s = sources[i];
                if (s->fd != fd || s->dead) continue;
                s->revents = revents;
                s->ready = true;
            }
        }
        for (size_t i = 0; i < count; ++i) {
            if (!sources[i]->ready) continue;
            if (sources[i]->dead) {
                sources[i]->ready = false;
                continue;
            }
            if (lowest == count) lowest = i;
            ++readyCount;
        }
        if (readyCount) {
            result.outcome = WaitOutcome::Sources;
            result.readyCount = readyCount;
            result.index = lowest;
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
