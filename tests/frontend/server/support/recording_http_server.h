// An HTTP server on 127.0.0.1 for tests of the name-service registration:
// it records each request line and answers every request with one body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KivTest {

// Binds a loopback listener in the constructor and serves it from one background thread, one
// connection at a time, until destruction. That thread appends to the request list while the test
// reads it, so both sides take the lock.
class RecordingHttpServer {
public:
    explicit RecordingHttpServer(std::string body) : body_(std::move(body)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port was left at zero, so bind picks a free one and getsockname reads it back. On
        // failure no thread starts and Host() ends in ":0".
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~RecordingHttpServer() {
        stop_ = true;
        // Wakes an accept that is blocking Run; the descriptor is closed only after the join, so
        // Run never uses a reused number.
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

private:
    void Run() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[2048];
            while (in.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> g(lock_);
                // Stored before the answer goes out, so a client holding its answer finds its
                // request listed. "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" is kept as "GET /a
                // HTTP/1.1"; a peer that closes without sending adds an empty string.
                requests_.push_back(in.substr(0, in.find("\r\n")));
            }
            std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                              "\r\nConnection: close\r\n\r\n" + body_;
            (void)send(c, out.data(), out.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> requests_;
};

} // namespace KivTest
