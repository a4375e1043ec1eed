// The process's log: one line per event on standard error,
//     2027-01-04T23:25:01.123Z info [#3 192.0.2.7:50412] call answered on line 0
// (time in UTC, level, the session of the thread that logged where it has
// one, the text). Levels are error, warning, info (the default) and debug.
//
// KIV_LOG_INFO(...) and the others test the level first: a disabled level
// costs one relaxed load, and neither the arguments nor the text are made.
// A line is formatted on the calling thread into a fixed slot of a bounded
// lock-free queue; a writer thread of its own drains the queue to the
// descriptor. A full queue (the descriptor not taking lines fast enough)
// drops the line and counts it, so that no caller (a session relaying media)
// ever waits for the log; the writer reports the count. Control characters
// in the text become '?', so that text from the network cannot forge lines.
//
// Secrets (passwords, digest responses, ICE passwords, keys, SDP bodies)
// never go into a log line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace KivPlatform {

enum class LogLevel : int { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// The threshold; lines of a level above it are not made.
extern std::atomic<int> g_logThreshold __attribute__((visibility("default")));

inline bool LogEnabled(LogLevel level) {
    return static_cast<int>(level) <= g_logThreshold.load(std::memory_order_relaxed);
}
void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();
// "error", "warning", "info" or "debug" (any case); false for another text.
bool ParseLogLevel(const char* text, LogLevel& level);
const char* LogLevelName(LogLevel level);

// Queues one line (texts longer than 400 bytes are cut). Call it through
// the macros below, which test the level first.
void LogWrite(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The session of the calling thread's lines ("#12 192.0.2.7:50412"; cut at 63
// bytes); null or empty for none.
void SetLogSession(const char* session);
// The same for a browser connection: "#<connection> <address>:<port>".
void SetLogSession(uint64_t connection, const char* address, int port);
// Writes that text of a browser connection into out (cut to size); its length.
size_t FormatLogSession(char* out, size_t size, uint64_t connection, const char* address, int port);
// Names the calling thread's lines by a text that its caller keeps alive and
// unchanged until it names them otherwise (a session's name on a worker that
// serves many; nothing is copied, so switching costs nothing); null goes back
// to the thread's own session above.
void SetLogSessionName(const char* stableName);

// Writes out every queued line and waits until it is written (the end of the
// program, where it also runs by itself through atexit; tests).
void LogFlush();
// Lines dropped since the start because the queue was full.
uint64_t LogDroppedLines();
// Where the writer writes (standard error unless a test changes it).
void SetLogDescriptor(int fd);

} // namespace KivPlatform

#define KIV_LOG(level, ...)                                                                 \
    do {                                                                                    \
        if (::KivPlatform::LogEnabled(level)) ::KivPlatform::LogWrite(level, __VA_ARGS__); \
    } while (0)
#define KIV_LOG_ERROR(...) KIV_LOG(::KivPlatform::LogLevel::Error, __VA_ARGS__)
#define KIV_LOG_WARNING(...) KIV_LOG(::KivPlatform::LogLevel::Warning, __VA_ARGS__)
#define KIV_LOG_INFO(...) KIV_LOG(::KivPlatform::LogLevel::Info, __VA_ARGS__)
#define KIV_LOG_DEBUG(...) KIV_LOG(::KivPlatform::LogLevel::Debug, __VA_ARGS__)
