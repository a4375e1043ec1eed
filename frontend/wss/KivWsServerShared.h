// State that the server and each of its connections share: the I/O context,
// the TLS context, the bounds, the handler runner and the endpoints. Held by
// shared ownership so that a connection kept by its user after the server is
// gone still has a live I/O context to close its socket on.
#pragma once

#include "frontend/wss/KivWsEndpoint.h"
#include "frontend/wss/KivWsLimits.h"
#include "frontend/wss/KivWsOrigin.h"
#include "frontend/wss/KivWsScopeRunner.h"

#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace KivWebSocketServer {

class Connection;

// An I/O context whose pending handlers can be destroyed without running
// them, which frees the connections they hold once the server has stopped.
class IoContext : public asio::io_context {
public:
    void AbandonPending() { shutdown(); }
};

struct ServerShared {
    std::shared_ptr<IoContext> io = std::make_shared<IoContext>();
    // The TLS context for new connections; a certificate reload replaces it
    // (under tlsLock) while each connection keeps the one it started with.
    std::shared_ptr<asio::ssl::context> tls;
    std::mutex tlsLock;
    std::shared_ptr<asio::ssl::context> CurrentTls() {
        std::lock_guard<std::mutex> guard(tlsLock);
        return tls;
    }
    ServerLimits limits;
    ScopeRunner runner;
    // Pattern text to endpoint, tried in this order. Filled before the server runs.
    std::map<std::string, std::shared_ptr<Endpoint>> endpoints;

    // Every connection that exists, open or not yet, so that stopping can close them all.
    std::mutex allLock;
    std::unordered_set<Connection*> all;
    // Connections whose upgrade was accepted and whose socket is still
    // open; the cap of limits.maxConnections is checked against it at the
    // upgrade.
    std::atomic<size_t> openSockets{0};
    // The origins of limits.allowedOrigins.
    OriginList origins;

    // Admission: the connections of each source address (open or not yet)
    // and those still before their upgrade answer, bounded by
    // limits.maxPerAddress and limits.maxHandshakes.
    std::mutex admitLock;
    std::unordered_map<std::string, size_t> perAddress;
    size_t handshakes = 0;
    // Takes a place for a new connection from address; false when either
    // bound is reached.
    bool Admit(const std::string& address);
    // Gives back the handshake place (once the upgrade is answered or the
    // connection is gone) and the address's place (when it is gone).
    void EndHandshake();
    void Release(const std::string& address);
};

} // namespace KivWebSocketServer
