// An echo server on 127.0.0.1 for the transport tests, run on its own thread,
// that records what its handlers saw; and a runner for the Python peer.
#pragma once

#include "frontend/wss/KivWsSocketServer.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KivWssTest {

using KivWebSocketServer::Connection;
using KivWebSocketServer::Message;

struct Event {
    std::string kind; // "open", "message", "close", "error", "ping", "pong"
    int status = 0;
    std::string text; // message payload or close reason
    uint8_t first = 0;
    std::string error;
};

// A fresh self-signed certificate and key as one PEM text (made once per process).
const std::string& TestPem();

class EchoServer {
public:
    using OpenHook = std::function<void(const std::shared_ptr<Connection>&)>;
    using MessageHook = std::function<void(const std::shared_ptr<Connection>&, const std::shared_ptr<Message>&)>;
    // Called on the I/O thread when a connection opens; messages are echoed
    // unless a message hook is set.
    void SetOnOpen(OpenHook hook);
    void SetOnMessage(MessageHook hook);

    // Starts the server with these path patterns (each with the echo handlers).
    explicit EchoServer(std::vector<std::string> patterns = {"/"});
    ~EchoServer();

    unsigned short Port() const { return port_; }
    KivWebSocketServer::SocketServer& Server() { return *server_; }
    std::vector<Event> Events();
    // Waits until count events of this kind were recorded.
    bool WaitFor(const std::string& kind, size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(20));
    size_t Count(const std::string& kind);
    std::shared_ptr<Connection> LastOpened();

private:
    void Record(Event e);

    std::unique_ptr<KivWebSocketServer::SocketServer> server_;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::shared_ptr<Connection> lastOpened_;
    OpenHook onOpen_;
    MessageHook onMessage_;
};

struct PeerResult {
    int exitCode = -1;
    std::vector<std::string> lines;
    std::string Joined() const;
};

// Runs tests/frontend/wss/support/wss_peer.py against the port.
PeerResult RunPeer(unsigned short port, const std::vector<std::string>& args);

// The same, started in the background; Wait collects it.
class BackgroundPeer {
public:
    BackgroundPeer(unsigned short port, std::vector<std::string> args);
    ~BackgroundPeer();
    PeerResult Wait();

private:
    PeerResult result_;
    bool joined_ = false;
    std::thread thread_; // last: started once the members it writes exist
};

} // namespace KivWssTest
