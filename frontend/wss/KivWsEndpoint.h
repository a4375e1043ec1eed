// One path pattern of the server with its handlers and its open connections.
#pragma once

#include "frontend/wss/KivWsMessage.h"

#include <asio/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

namespace KivWebSocketServer {

class Connection;

class Endpoint {
public:
    using ConnectionPtr = std::shared_ptr<Connection>;

    // Each handler is optional and runs on the server's I/O thread.
    std::function<void(const ConnectionPtr&)> onOpen;
    std::function<void(const ConnectionPtr&, const std::shared_ptr<Message>&)> onMessage;
    // After a close frame from the peer, or after the server refused a frame.
    std::function<void(const ConnectionPtr&, int status, const std::string& reason)> onClose;
    // A failed read or write, or a bound that ended the connection.
    std::function<void(const ConnectionPtr&, const asio::error_code&)> onError;
    std::function<void(const ConnectionPtr&)> onPing;
    std::function<void(const ConnectionPtr&)> onPong;

    explicit Endpoint(std::regex pattern) : pattern_(std::move(pattern)) {}

    const std::regex& Pattern() const { return pattern_; }
    // The connections that are open on this endpoint now.
    std::vector<ConnectionPtr> Connections() const {
        std::lock_guard<std::mutex> guard(lock_);
        return {connections_.begin(), connections_.end()};
    }
    size_t ConnectionCount() const {
        std::lock_guard<std::mutex> guard(lock_);
        return connections_.size();
    }

    void Add(const ConnectionPtr& c) {
        std::lock_guard<std::mutex> guard(lock_);
        connections_.insert(c);
    }
    void Remove(const ConnectionPtr& c) {
        std::lock_guard<std::mutex> guard(lock_);
        connections_.erase(c);
    }
    std::vector<ConnectionPtr> TakeAll() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<ConnectionPtr> all(connections_.begin(), connections_.end());
        connections_.clear();
        return all;
    }

private:
    std::regex pattern_;
    mutable std::mutex lock_;
    std::unordered_set<ConnectionPtr> connections_;
};

} // namespace KivWebSocketServer
