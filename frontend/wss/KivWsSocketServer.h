// The secure WebSocket server: listens on one TCP port, runs the TLS 1.2
// handshake, answers the HTTP/1.1 upgrade for the first endpoint whose
// pattern matches the request path, and hands the open connection to that
// endpoint's handlers. All its work runs on the one thread that calls
// AcceptAndRun.
#pragma once

#include "frontend/wss/KivWsConnection.h"
#include "frontend/wss/KivWsEndpoint.h"
#include "frontend/wss/KivWsLimits.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace KivWebSocketServer {

struct ServerShared;

class SocketServer {
public:
    struct Config {
        unsigned short port = 443;
        std::string address; // empty: every local IPv4 address
        bool reuseAddress = true;
    };

    // Makes a server with its TLS context (see MakeServerTlsContext) and the
    // bounds of ServerLimits::FromSettings(). On failure returns null and
    // sets error ("context", "use_certificate_chain", "use_private_key").
    static std::unique_ptr<SocketServer> Create(std::string_view chainPem, std::string_view keyPem,
                                                std::string& error);
    // Stops the server. The thread that ran AcceptAndRun must have ended.
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    Config config;

    // Adds the endpoint for a path pattern (a regular expression that must
    // match the whole path; "" stands for "/"), before the server runs.
    // Returns null and sets error for a pattern that is not a valid expression.
    std::shared_ptr<Endpoint> AddEndpoint(const std::string& pattern, std::string& error);

    // Opens the listening socket and starts listening. Returns false with the
    // reason on failure.
    bool Bind(std::string& error);
    // The port bound (useful with port 0).
    unsigned short LocalPort() const;
    // Accepts and runs every connection on the calling thread until Stop.
    // Returns false with the reason when the server was not bound.
    bool AcceptAndRun(std::string& error);
    // From any thread but the one running AcceptAndRun: closes the listening
    // socket and every connection, and makes AcceptAndRun return. No handler
    // runs after Stop has returned.
    void Stop();

    const ServerLimits& Limits() const;
    // From any thread: how many connection objects exist (open, in their
    // handshake, closing, or the one waiting for the next accept).
    size_t ConnectionObjects() const;

    // From any thread: makes a new TLS context (as Create does) for the
    // connections accepted from now on; those already open keep theirs. On
    // failure the current context stays and error says why.
    bool ReplaceTlsContext(std::string_view chainPem, std::string_view keyPem, std::string& error);

private:
    SocketServer();
    // Accepts the next connection into a new Connection, or into the given
    // one that an accept refused for lack of descriptors left unused.
    void Accept(std::shared_ptr<Connection> connection = nullptr);
    void CloseAll();

    using Executor = asio::io_context::executor_type;
    std::shared_ptr<ServerShared> shared_;
    asio::basic_socket_acceptor<asio::ip::tcp, Executor> acceptor_;
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>
        acceptRetry_;
};

} // namespace KivWebSocketServer
