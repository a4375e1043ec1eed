// Bounds and time-outs of the secure WebSocket server, read from the
// installation settings.
#pragma once

#include <cstddef>
#include <string>

namespace KivWebSocketServer {

struct ServerLimits {
    size_t maxMessageBytes = 1 << 20;     // one frame, or a message joined from fragments
    size_t maxRequestBytes = 16 << 10;    // the HTTP upgrade request, up to its empty line
    size_t maxPathBytes = 2 << 10;        // the request path, before the pattern runs on it
    size_t maxSendQueueBytes = 8 << 20;   // frames queued on one connection and not yet written
    long long closeWaitMs = 5000;         // after the server's close frame, wait this long for the echo
    long long requestTimeoutMs = 5000;    // each step before a connection is open
    long long acceptRetryMs = 100;        // pause before the next accept when out of descriptors
    size_t maxConnections = 0;            // open sessions (completed upgrades); more get 503 (0: derived, below)
    size_t maxPendingTexts = 1000;        // texts of one connection waiting for its session
    size_t maxPerAddress = 32;            // connections of one source address, open or not yet
    size_t maxHandshakes = 256;           // connections still in their TLS handshake or upgrade
    long long handshakeTimeoutMs = 10000; // from accept to the upgrade answered, at most
    std::string allowedOrigins;           // origins whose pages may connect; empty: any

    // The values of "wss.max_message_bytes", "wss.max_request_bytes",
    // "wss.max_path_bytes", "wss.max_send_queue_bytes", "wss.close_wait_ms",
    // "wss.request_timeout_ms", "wss.accept_retry_ms", "wss.max_connections"
    // "wss.max_pending_texts", "wss.max_connections_per_address",
    // "wss.max_handshakes", "wss.handshake_timeout_ms" and
    // "wss.allowed_origins", with the defaults above; the connection cap
    // defaults to DefaultMaxConnections().
    static ServerLimits FromSettings();
    // The descriptors that one connection may need with its session (its TCP
    // socket, its thread's queue, the SIP socket and the media sockets of two
    // calls), and those kept free for everything else of the process.
    static constexpr size_t kDescriptorsPerConnection = 16;
    static constexpr size_t kSpareDescriptors = 64;
    // (soft descriptor limit - spare) / descriptors per connection, at least 1.
    static size_t DefaultMaxConnections();
};

} // namespace KivWebSocketServer
