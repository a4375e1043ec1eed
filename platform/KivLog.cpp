#include "platform/KivLog.h"

#include "platform/KivThreadName.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>
#include <thread>

namespace KivPlatform {

std::atomic<int> g_logThreshold{static_cast<int>(LogLevel::Info)};

namespace {

constexpr size_t kSlots = 1024;  // a power of two
constexpr size_t kLineBytes = 512;
constexpr size_t kTextBytes = 400;  // the rest of a line holds its time, level and session
constexpr size_t kBatchBytes = 64 * 1024;
constexpr int kIdleWaitMs = 200;

// A bounded multi-producer queue of fixed slots (the sequence-number ring of
// D. Vyukov). A slot's sequence is stored minus its index, so that the zero
// of static storage is the ring's empty start: the slot at index i takes
// position p when its sequence is p, and holds it for reading at p + 1.
struct Slot {
    std::atomic<size_t> seq{0};
    size_t length = 0;
    char text[kLineBytes];
};

Slot g_slots[kSlots];
alignas(64) std::atomic<size_t> g_head{0};
alignas(64) std::atomic<size_t> g_tail{0};
std::atomic<uint64_t> g_dropped{0};
std::atomic<int> g_fd{2};
std::atomic<int> g_wake{-1};
std::atomic<bool> g_sleeping{false};
std::atomic<bool> g_writerStarted{false};

// The writer's batch; the writer thread and LogFlush take turns through it.
std::mutex g_writeLock;
char g_batch[kBatchBytes];
uint64_t g_droppedReported = 0;

thread_local char t_session[64];
thread_local const char* t_sessionName = nullptr;  // set by SetLogSessionName; wins over t_session

size_t SlotSeq(size_t index) { return g_slots[index].seq.load(std::memory_order_acquire) + index; }

bool Enqueue(const char* line, size_t length) {
    size_t pos = g_head.load(std::memory_order_relaxed);
    for (;;) {
        const size_t index = pos & (kSlots - 1);
        const size_t seq = SlotSeq(index);
        if (seq == pos) {
            if (g_head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (seq < pos) {
            return false;  // full
        } else {
            pos = g_head.load(std::memory_order_relaxed);
        }
    }
    const size_t index = pos & (kSlots - 1);
    Slot& slot = g_slots[index];
    std::memcpy(slot.text, line, length);
    slot.length = length;
    slot.seq.store(pos + 1 - index, std::memory_order_release);
    return true;
}

// One line into out (at least kLineBytes); its length, or 0 when the queue is empty.
size_t Dequeue(char* out) {
    size_t pos = g_tail.load(std::memory_order_relaxed);
    for (;;) {
        const size_t index = pos & (kSlots - 1);
        const size_t seq = SlotSeq(index);
        if (seq == pos + 1) {
            if (g_tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (seq < pos + 1) {
            return 0;  // empty (or the next line is still being copied in)
        } else {
            pos = g_tail.load(std::memory_order_relaxed);
        }
    }
    const size_t index = pos & (kSlots - 1);
    Slot& slot = g_slots[index];
    const size_t length = slot.length;
    std::memcpy(out, slot.text, length);
    slot.seq.store(pos + kSlots - index, std::memory_order_release);
    return length;
}

bool NextLineReady() {
    const size_t pos = g_tail.load(std::memory_order_relaxed);
    return SlotSeq(pos & (kSlots - 1)) == pos + 1;
}

void WriteAll(const char* data, size_t length) {
    const int fd = g_fd.load(std::memory_order_relaxed);
    int stalls = 0;
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && ++stalls < 50) {
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
            continue;
        }
        return;  // the descriptor does not take it: the rest is lost
    }
}

size_t FormatPrefix(char* out, size_t cap, LogLevel level, const char* session) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm t{};
    gmtime_r(&now.tv_sec, &t);
    const int n = std::snprintf(out, cap, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ %s %s%s%s", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, now.tv_nsec / 1000000,
                                LogLevelName(level), *session ? "[" : "", session, *session ? "] " : "");
    return n < 0 ? 0 : (static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1);
}

// The writer's batch of every line queued now; with the lock held. Returns
// the batch's length.
size_t FillBatchLocked() {
    size_t used = 0;
    const uint64_t dropped = g_dropped.load(std::memory_order_relaxed);
    if (dropped != g_droppedReported) {
        const size_t n = FormatPrefix(g_batch, kLineBytes, LogLevel::Warning, "");
        const int m = std::snprintf(g_batch + n, kLineBytes - n, "%llu log lines dropped (the log was too slow)\n",
                                    static_cast<unsigned long long>(dropped - g_droppedReported));
        used = n + (m > 0 ? static_cast<size_t>(m) : 0);
        g_droppedReported = dropped;
    }
    while (used + kLineBytes <= kBatchBytes) {
        const size_t n = Dequeue(g_batch + used);
        if (n == 0) break;
        used += n;
    }
    return used;
}

void WriterLoop() {
    SetCurrentThreadName("kiv-log");
    const int wake = g_wake.load(std::memory_order_acquire);
    for (;;) {
        size_t used;
        {
            std::lock_guard<std::mutex> guard(g_writeLock);
            used = FillBatchLocked();
            if (used > 0) WriteAll(g_batch, used);
        }
        if (used > 0) continue;
        g_sleeping.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!NextLineReady()) {
            pollfd p{wake, POLLIN, 0};
            (void)::poll(&p, wake >= 0 ? 1 : 0, kIdleWaitMs);
            uint64_t count;
            if (wake >= 0) (void)!::read(wake, &count, sizeof count);
        }
        g_sleeping.store(false, std::memory_order_relaxed);
    }
}

void StartWriter() {
    if (g_writerStarted.exchange(true)) return;
    g_wake.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), std::memory_order_release);
    // The writer takes no signal: it starts with every signal blocked (it
    // may start before a program has blocked the ones it waits for).
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
        std::thread(WriterLoop).detach();
    } catch (...) {
        // No writer: lines wait in the queue (dropped once it is full) until LogFlush.
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    std::atexit(LogFlush);
}

} // namespace

void SetLogLevel(LogLevel level) { g_logThreshold.store(static_cast<int>(level), std::memory_order_relaxed); }

LogLevel GetLogLevel() { return static_cast<LogLevel>(g_logThreshold.load(std::memory_order_relaxed)); }

bool ParseLogLevel(const char* text, LogLevel& level) {
    if (!text) return false;
    static const struct {
        const char* name;
        LogLevel level;
    } kNames[] = {{"error", LogLevel::Error}, {"warning", LogLevel::Warning}, {"info", LogLevel::Info},
                  {"debug", LogLevel::Debug}};
    for (const auto& n : kNames) {
        if (strcasecmp(text, n.name) == 0) {
            level = n.level;
            return true;
        }
    }
    return false;
}

const char* LogLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    }
    return "info";
}

void SetLogSession(const char* session) {
    if (!session) session = "";
    std::snprintf(t_session, sizeof t_session, "%s", session);
}

size_t FormatLogSession(char* out, size_t size, uint64_t connection, const char* address, int port) {
    if (!out || size == 0) return 0;
    const int n = std::snprintf(out, size, "#%llu %s:%d", static_cast<unsigned long long>(connection),
                                address ? address : "", port);
    return n < 0 ? 0 : (static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
}

void SetLogSession(uint64_t connection, const char* address, int port) {
    FormatLogSession(t_session, sizeof t_session, connection, address, port);
}

void SetLogSessionName(const char* stableName) { t_sessionName = stableName; }

void LogWrite(LogLevel level, const char* format, ...) {
    char line[kLineBytes];
    const size_t prefix = FormatPrefix(line, kLineBytes - kTextBytes, level, t_sessionName ? t_sessionName : t_session);
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line + prefix, kTextBytes, format, args);
    va_end(args);
    if (n < 0) return;
    size_t length = prefix + (static_cast<size_t>(n) < kTextBytes ? static_cast<size_t>(n) : kTextBytes - 1);
    if (static_cast<size_t>(n) >= kTextBytes) {
        std::memcpy(line + length - 3, "...", 3);
    }
    for (size_t i = prefix; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) line[i] = '?';
    }
    line[length++] = '\n';
    StartWriter();
    if (!Enqueue(line, length)) {
        g_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_sleeping.load(std::memory_order_relaxed)) {
        // Acquire: pairs with the store of the descriptor in StartWriter,
        // which another thread may have made a moment ago.
        const int wake = g_wake.load(std::memory_order_acquire);
        const uint64_t one = 1;
        if (wake >= 0) (void)!::write(wake, &one, sizeof one);
    }
}

void LogFlush() {
    std::lock_guard<std::mutex> guard(g_writeLock);
    for (;;) {
        const size_t used = FillBatchLocked();
        if (used == 0) return;
        WriteAll(g_batch, used);
    }
}

uint64_t LogDroppedLines() { return g_dropped.load(std::memory_order_relaxed); }

void SetLogDescriptor(int fd) { g_fd.store(fd, std::memory_order_relaxed); }

} // namespace KivPlatform
