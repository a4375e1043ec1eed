// One wait cycle: ppoll over the sources' sockets and the queue's eventfd,
// with a timeout that ends at the earliest timer deadline.
#include "platform/KivWait.h"

#include <poll.h>
#include <sys/socket.h>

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

struct WaitAccess {
    static void Disarm(WaitTimer& t) { t.armed_ = false; }
};

namespace {

// Clears a pending socket error; false when it cannot be read (not a socket).
bool ClearSocketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0;
}

} // namespace

WaitResult WaitForWork(WaitSource* const* sources, size_t count, MessageQueue& queue) {
    WaitResult result;
    if (count > kMaxWaitSources) {
        result.error = E2BIG;
        return result;
    }
    if (FaultInjection::TakeWaitFailure()) {
        result.error = EIO;
        return result;
    }

    pollfd fds[kMaxWaitSources + 1];
    for (;;) {
        // A stop comes before everything else.
        if (queue.QuitRequested()) {
            result.outcome = WaitOutcome::Messages;
            return result;
        }

        const int64_t now = ClockNowNs();
        int64_t earliest = INT64_MAX;
        for (size_t i = 0; i < count; ++i) {
            WaitSource* s = sources[i];
            fds[i].fd = (s->fd >= 0 && !s->dead) ? s->fd : -1;
            fds[i].events = POLLIN;
            fds[i].revents = 0;
            if (s->timer && s->timer->IsArmed() && s->timer->DueNs() < earliest)
                earliest = s->timer->DueNs();
        }
        fds[count].fd = queue.Fd();
        fds[count].events = POLLIN;
        fds[count].revents = 0;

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

        const int n = ppoll(fds, count + 1, timeoutPtr, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            return result;
        }
        if (queue.QuitRequested()) {
            result.outcome = WaitOutcome::Messages;
            return result;
        }

        const int64_t after = ClockNowNs();
        for (size_t i = 0; i < count; ++i) {
            WaitSource* s = sources[i];
            const short ev = fds[i].revents;
            if (fds[i].fd >= 0 && ev) {
                if (ev & POLLNVAL) {
                    s->dead = true;
                    continue;
                }
                if ((ev & POLLERR) && !ClearSocketError(s->fd)) {
                    s->dead = true;
                    continue;
                }
                if ((ev & POLLHUP) && !(ev & POLLIN)) {
                    s->dead = true;
                    continue;
                }
                result.outcome = WaitOutcome::Source;
                result.index = i;
                result.revents = ev;
                return result;
            }
            if (s->timer && s->timer->IsArmed() && s->timer->DueNs() <= after) {
                WaitAccess::Disarm(*s->timer);
                result.outcome = WaitOutcome::Source;
                result.index = i;
                return result;
            }
        }
        if (queue.HasMessages()) {
            result.outcome = WaitOutcome::Messages;
            return result;
        }
        queue.ClearWake();  // a wake-up without messages: look at the timers again
    }
}

} // namespace KivPlatform
