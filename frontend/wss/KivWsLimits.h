// Bounds and time-outs of the secure WebSocket server, read from the
// installation settings.
#pragma once

#include <cstddef>

namespace KivWebSocketServer {

struct ServerLimits {
    size_t maxMessageBytes = 1 << 20;     // one frame, or a message joined from fragments
    size_t maxRequestBytes = 16 << 10;    // the HTTP upgrade request, up to its empty line
    size_t maxPathBytes = 2 << 10;        // the request path, before the pattern runs on it
    size_t maxSendQueueBytes = 8 << 20;   // frames queued on one connection and not yet written
    long long closeWaitMs = 5000;         // after the server's close frame, wait this long for the echo
    long long requestTimeoutMs = 5000;    // each step before a connection is open
    long long acceptRetryMs = 100;        // pause before the next accept when out of descriptors

    // The values of "wss.max_message_bytes", "wss.max_request_bytes",
    // "wss.max_path_bytes", "wss.max_send_queue_bytes", "wss.close_wait_ms",
    // "wss.request_timeout_ms" and "wss.accept_retry_ms", with the defaults above.
    static ServerLimits FromSettings();
};

} // namespace KivWebSocketServer
