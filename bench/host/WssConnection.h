// A non-blocking secure WebSocket client connection, so that one benchmark
// thread can keep thousands of simulated browsers connected: TCP to
// 127.0.0.1, TLS without certificate checks, the HTTP/1.1 upgrade, masked
// frames out, whole text frames in, pings answered. Nothing here waits: the
// owner calls Pump() when the socket is ready (it drains what it can, as an
// edge-triggered wait needs) and takes the texts with PopText().
#pragma once

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

namespace HostBench {

// Moves one connection through TCP connect, TLS handshake, HTTP upgrade and open state, one
// non-blocking step at a time. Pump() goes on through as many stages as the socket allows in a
// single call, then parses what was read into in_ and sends what is queued in out_. Outgoing
// frames collect in out_ and leave through Flush(); incoming bytes collect in in_, and
// ReadFrames() turns them into texts for PopText(). Start() must come first. A failed or ended
// connection releases its socket at once, but texts already received can still be popped.
class WssConnection {
public:
    // Closed means that an open connection ended or that Close() was called; Failed means an
    // error, or an end before the upgrade was complete.
    enum class State { Idle, Connecting, Handshake, Upgrade, Open, Closed, Failed };

    WssConnection() = default;
    ~WssConnection() { Drop(); }
    // The object owns the socket and the TLS object, so a copy would release both twice.
    WssConnection(const WssConnection&) = delete;
    WssConnection& operator=(const WssConnection&) = delete;

    // The client context shared by every connection of the process.
    static SSL_CTX* Context() {
        // Built once, on first use, even when several threads arrive together. A failed creation
        // leaves null here for good, which FinishConnect() checks.
        static SSL_CTX* ctx = [] {
            SSL_CTX* c = SSL_CTX_new(TLS_client_method());
            if (c) {
                SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
                // Flush() needs the first two modes: it erases just the part that was written, and
                // out_ may move in memory when a frame is appended between two tries of the same
                // write. Releasing buffers saves memory on idle connections.
                SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                        SSL_MODE_RELEASE_BUFFERS);
            }
            return c;
        }();
        return ctx;
    }

    // Starts the TCP connection to 127.0.0.1:port; false when that failed at
    // once (the reason in Error()).
    bool Start(uint16_t port) {
        // Lets the same object be started again: the old socket and its unread and unsent bytes go
        // first.
        Drop();
        error_.clear();
        closeStatus_ = 0;
        texts_.clear();
        partial_.clear();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return Fail(std::string("socket: ") + std::strerror(errno));
        const int one = 1;
        (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
            return Fail(std::string("connect: ") + std::strerror(errno));
        RAND_bytes(reinterpret_cast<unsigned char*>(&rng_), sizeof rng_);
        // The shifts in QueueFrame() would turn a zero state into zero forever, so one bit is
        // forced on.
        rng_ |= 1;
        state_ = State::Connecting;
        return true;
    }

    int Fd() const { return fd_; }
    State GetState() const { return state_; }
    bool IsOpen() const { return state_ == State::Open; }
    bool Ended() const { return state_ == State::Closed || state_ == State::Failed; }
    // Why the connection failed or ended.
    const std::string& Error() const { return error_; }
    // The status of the server's close frame, 0 when none came.
    int CloseStatus() const { return closeStatus_; }

    // Advances the connection as far as the socket allows.
    void Pump() {
        if (state_ == State::Connecting && !FinishConnect()) return;
        if (state_ == State::Handshake && !FinishHandshake()) return;
        if (state_ != State::Upgrade && state_ != State::Open) return;
        // Read() may change state_ to Closed, so the state before it decides how the bytes are
        // parsed.
        const State before = state_;
        Flush();
        Read();
        // What came before the server ended the connection is read too: a
        // refused upgrade's status, an error event before a close.
        if (before == State::Upgrade) ReadUpgrade();
        if (state_ == State::Open || (before == State::Open && in_.size() > inAt_)) ReadFrames();
        // Sends the pongs that ReadFrames() has just queued; without this they would wait for the
        // next Pump() or SendText().
        if (state_ == State::Open) Flush();
    }

    // Queues a text frame and sends what the socket takes; false when the
    // connection is not open.
    bool SendText(const std::string& text) {
        if (state_ != State::Open) return false;
        QueueFrame(0x81, text);
        Flush();
        // True means the frame was accepted, not that it has left: a full socket keeps the rest in
        // out_ for a later Pump().
        return state_ == State::Open;
    }
    // The next whole text frame received; false when none is waiting.
    bool PopText(std::string& text) {
        if (texts_.empty()) return false;
        text = std::move(texts_.front());
        texts_.pop_front();
        return true;
    }

    // Sends a close frame (best effort) and drops the connection.
    void Close() {
        if (state_ == State::Open) {
            QueueFrame(0x88, std::string("\x03\xE8", 2));  // 1000, normal closure
            Flush();
        }
        Drop();
        // Drop() leaves state_ as it was, so it is set here, even after a failure; error_ keeps
        // its reason.
        state_ = State::Closed;
    }

private:
    static constexpr size_t kMaxFrameBytes = 16u << 20;

    bool Fail(const std::string& why) {
        // The first reason wins, so a later consequence can't hide the cause. The constant false
        // lets callers return Fail(...) directly.
        if (error_.empty()) error_ = why;
        state_ = State::Failed;
        Release();
        return false;
    }
    // The server ended an open connection.
    void Ended(const std::string& why) {
        if (error_.empty()) error_ = why;
        state_ = State::Closed;
        Release();
    }
    // Can be called repeatedly. It leaves in_ alone, so that frames read before the connection
    // ended can still be parsed. SSL_free does not close a descriptor given by SSL_set_fd, hence
    // the separate close.
    void Release() {
        if (ssl_) SSL_free(ssl_);
        ssl_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void Drop() {
        Release();
        in_.clear();
        out_.clear();
        inAt_ = 0;
    }

    bool FinishConnect() {
        pollfd p{fd_, POLLOUT, 0};
        // A zero timeout only asks. The socket turns writable when the connect has ended, well or
        // badly, and SO_ERROR then tells which.
        if (::poll(&p, 1, 0) <= 0) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) return Fail(std::string("connect: ") + std::strerror(err));
        ssl_ = Context() ? SSL_new(Context()) : nullptr;
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return Fail("TLS: no connection object");
        SSL_set_connect_state(ssl_);
        state_ = State::Handshake;
        return true;
    }

    bool FinishHandshake() {
        const int r = SSL_connect(ssl_);
        if (r == 1) {
            // Only queued here; Pump() carries on to Flush() in the same call.
            out_ += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            state_ = State::Upgrade;
            return true;
        }
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return false;
        return Fail(e == SSL_ERROR_SYSCALL && errno != 0 ? std::string("TLS handshake: ") + std::strerror(errno)
                                                          : std::string("TLS handshake refused"));
    }

    // Reads until the socket has nothing more.
    void Read() {
        char buf[16384];
        while (ssl_) {
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                in_.append(buf, static_cast<size_t>(n));
                // The limit covers all bytes not yet parsed; the extra 16 leave room for the
                // header of a frame of the greatest size.
                if (in_.size() - inAt_ > kMaxFrameBytes + 16) {
                    Fail("more than 16 MiB unread");
                    return;
                }
                continue;
            }
            const int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
            Ended(e == SSL_ERROR_ZERO_RETURN ? "TLS closed by the server" : "connection ended by the server");
            return;
        }
    }

    void ReadUpgrade() {
        const size_t end = in_.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (in_.size() > 8192) Fail("upgrade: no end of the answer's header");
            // Read() marked the end as Closed, but without an upgrade this counts as a failure.
            if (state_ == State::Closed) {
                error_ = "upgrade: the connection ended before the answer";
                state_ = State::Failed;
            }
            return;
        }
        const std::string status = in_.substr(0, in_.find("\r\n"));
        if (status.rfind("HTTP/1.1 101", 0) != 0) {
            // Set directly because Fail() keeps an earlier reason, and Read() may have stored one.
            // A refusal then reads like "upgrade: HTTP/1.1 403 Forbidden".
            error_ = "upgrade: " + status;
            Fail(error_);
            return;
        }
        // Frames that arrived right behind the header stay in in_ for ReadFrames().
        in_.erase(0, end + 4);
        if (state_ == State::Upgrade) state_ = State::Open;
    }

    void ReadFrames() {
        for (;;) {
            const size_t have = in_.size() - inAt_;
            const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + inAt_);
            if (have < 2) break;
            if (p[1] & 0x80) {
                Fail("a masked frame from the server");
                return;
            }
            uint64_t length = p[1] & 0x7F;
            size_t header = 2;
            if (length == 126) {
                if (have < 4) break;
                // The two bytes are in network order: 0x01 0x2C gives 256 + 44 = 300.
                length = (uint64_t{p[2]} << 8) | p[3];
                header = 4;
            } else if (length == 127) {
                if (have < 10) break;
                length = 0;
                for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
                header = 10;
            }
            // Checked before the sum below, so a huge 64-bit length can't overflow it.
            if (length > kMaxFrameBytes) {
                Fail("a frame of more than 16 MiB");
                return;
            }
            // inAt_ still points at the frame's start, so an incomplete frame is parsed afresh
            // once more bytes have come.
            if (have < header + length) break;
            const bool fin = p[0] & 0x80;
            const int op = p[0] & 0x0F;
            std::string payload(reinterpret_cast<const char*>(p + header), static_cast<size_t>(length));
            inAt_ += header + static_cast<size_t>(length);
            if (op == 0x1 || op == 0x0) {
                // Fragments gather here across calls until one carries the final bit.
                partial_ += payload;
                if (fin) {
                    texts_.push_back(std::move(partial_));
                    partial_.clear();
                }
            } else if (op == 0x8) {
                // The status is big-endian: 0x03 0xE8 gives 3 * 256 + 232 = 1000. A payload too
                // short for a status counts as 1005.
                closeStatus_ = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                                         static_cast<unsigned char>(payload[1])
                                                   : 1005;
                Ended("closed by the server (" + std::to_string(closeStatus_) + ")");
                return;
            } else if (op == 0x9) {
                QueueFrame(0x8A, payload);  // the pong
            }
        }
        if (inAt_ > 0 && inAt_ == in_.size()) {
            in_.clear();
            inAt_ = 0;
        } else if (inAt_ > 65536) {
            in_.erase(0, inAt_);
            inAt_ = 0;
        }
    }

    void QueueFrame(uint8_t first, const std::string& payload) {
        const size_t n = payload.size();
        out_ += static_cast<char>(first);
        // The high bit marks the frame as masked, as a client's must be. A payload of 300 bytes
        // gets 0xFE, 0x01, 0x2C.
        if (n < 126) {
            out_ += static_cast<char>(0x80 | n);
        } else if (n < 65536) {
            out_ += static_cast<char>(0x80 | 126);
            out_ += static_cast<char>(n >> 8);
            out_ += static_cast<char>(n & 0xFF);
        } else {
            out_ += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; --i) out_ += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
        }
        // A xorshift step gives each frame a new mask without a call to the random library.
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        unsigned char mask[4];
        std::memcpy(mask, &rng_, 4);
        out_.append(reinterpret_cast<char*>(mask), 4);
        for (size_t i = 0; i < n; ++i) out_ += static_cast<char>(payload[i] ^ mask[i % 4]);
    }

    // Writes what is queued until the socket takes no more.
    void Flush() {
        while (ssl_ && !out_.empty()) {
            // The cap keeps the length within int; the loop sends the rest.
            const int n = SSL_write(ssl_, out_.data(), static_cast<int>(std::min<size_t>(out_.size(), 1 << 20)));
            if (n > 0) {
                out_.erase(0, static_cast<size_t>(n));
                continue;
            }
            const int e = SSL_get_error(ssl_, n);
            // The unsent bytes stay at the front of out_, so the next call repeats the same write,
            // as OpenSSL requires.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
            Ended("a write failed: the server ended the connection");
            return;
        }
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    State state_ = State::Idle;
    std::string error_;
    int closeStatus_ = 0;
    std::string in_;
    size_t inAt_ = 0;  // what of in_ is read
    std::string out_;
    std::string partial_;
    std::deque<std::string> texts_;
    // Start() overwrites this with random bytes.
    uint64_t rng_ = 0x9E3779B97F4A7C15ull;
};

} // namespace HostBench
