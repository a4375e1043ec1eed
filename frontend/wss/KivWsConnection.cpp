#include "frontend/wss/KivWsConnection.h"

#include "frontend/wss/KivWsEndpoint.h"
#include "frontend/wss/KivWsServerShared.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <chrono>

namespace KivWebSocketServer {

namespace {

// Queued frames up to this size are copied into one buffer and leave in one
// TLS write; a larger payload is written from its own buffer.
constexpr size_t kBatchBytes = 64 * 1024;

} // namespace

std::shared_ptr<Connection> Connection::Create(std::shared_ptr<ServerShared> shared) {
    std::shared_ptr<Connection> c(new Connection(std::move(shared)));
    return c;
}

Connection::Connection(std::shared_ptr<ServerShared> shared)
    : shared_(std::move(shared)),
      tls_(shared_->CurrentTls()),
      strand_(asio::make_strand(shared_->io->get_executor())),
      stream_(strand_, tls_->native_handle()),
      timer_(strand_),
      closeTimer_(strand_),
      admitTimer_(strand_),
      reader_(shared_->limits.maxMessageBytes) {
    std::lock_guard<std::mutex> guard(shared_->allLock);
    shared_->all.insert(this);
}

Connection::~Connection() {
    if (counted_) shared_->openSockets.fetch_sub(1);
    if (handshaking_) shared_->EndHandshake();
    if (admitted_) shared_->Release(source_);
    std::lock_guard<std::mutex> guard(shared_->allLock);
    shared_->all.erase(this);
}

void Connection::ArmTimer(asio::steady_timer& timer, long long ms) {
    timer.expires_after(std::chrono::milliseconds(ms));
    timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        auto hold = self->shared_->runner.Continue();
        if (!hold || ec) return;
        if (!self->failure_) self->failure_ = asio::error::timed_out;
        self->CloseSocket();
    });
}

void Connection::Start() {
    auto hold = shared_->runner.Continue();
    if (!hold) return;
    // The context current when the connection was accepted: a certificate
    // reloaded while this object waited for its peer is the one it gets.
    tls_ = shared_->CurrentTls();
    stream_.SetContext(tls_->native_handle());
    asio::error_code ec;
    Socket().set_option(asio::ip::tcp::no_delay(true), ec);
    // However slowly a peer trickles its handshake and request, it has this
    // long in all to reach an open connection.
    ArmTimer(admitTimer_, shared_->limits.handshakeTimeoutMs);
    ArmTimer(timer_, shared_->limits.requestTimeoutMs);
    stream_.async_handshake([self = shared_from_this()](const asio::error_code& e) { self->OnHandshake(e); });
}

void Connection::OnHandshake(const asio::error_code& ec) {
    auto hold = shared_->runner.Continue();
    if (!hold) return;
    timer_.cancel();
    if (ec || socketClosed_) {
        CloseSocket();
        return;
    }
    asio::error_code e;
    auto remote = Socket().remote_endpoint(e);
    if (!e) {
        try {
            remoteAddress_ = remote.address().to_string();
        } catch (const std::exception&) {
            remoteAddress_.clear();
        }
        remotePort_ = remote.port();
    }
    phase_ = Phase::Request;
    ArmTimer(timer_, shared_->limits.requestTimeoutMs);
    asio::async_read_until(stream_, asio::dynamic_buffer(requestBuffer_, shared_->limits.maxRequestBytes), "\r\n\r\n",
                           [self = shared_from_this()](const asio::error_code& e2, size_t n) { self->OnRequest(e2, n); });
}

void Connection::OnRequest(const asio::error_code& ec, size_t n) {
    auto hold = shared_->runner.Continue();
    if (!hold) return;
    timer_.cancel();
    // A read error, a request above its bound (not_found) or a time-out: drop silently.
    if (ec || socketClosed_ || n > requestBuffer_.size()) {
        CloseSocket();
        return;
    }
    if (!ParseUpgradeRequest(std::string_view(requestBuffer_).substr(0, n), shared_->limits.maxPathBytes, request_)) {
        CloseSocket();
        return;
    }
    for (const auto& [text, endpoint] : shared_->endpoints) {
        std::smatch match;
        bool matched = false;
        try {
            matched = std::regex_match(request_.path, match, endpoint->Pattern());
        } catch (const std::exception&) {
            matched = false; // a pattern too complex for this path counts as no match
        }
        if (matched) {
            endpoint_ = endpoint;
            for (const auto& group : match) pathMatch_.push_back(group.str());
            break;
        }
    }
    auto key = request_.Header("Sec-WebSocket-Key");
    if (!endpoint_ || !key) {
        CloseSocket();
        return;
    }
    // Pages of other sites must not open sessions through their visitors' browsers.
    if (!shared_->origins.Allows(request_.Header("Origin"))) {
        Refuse("HTTP/1.1 403 Forbidden");
        return;
    }
    // A session's place under the connection cap is taken only here, once
    // the peer has come through TLS and a valid upgrade request.
    if (shared_->openSockets.fetch_add(1) >= shared_->limits.maxConnections) {
        shared_->openSockets.fetch_sub(1);
        Refuse("HTTP/1.1 503 Service Unavailable");
        return;
    }
    counted_ = true;
    requestBuffer_.erase(0, n); // what is left are frames the peer sent right behind the request
    answer_ = BuildUpgradeAnswer(*key);
    phase_ = Phase::Answer;
    ArmTimer(timer_, shared_->limits.requestTimeoutMs);
    asio::async_write(stream_, asio::buffer(answer_),
                      [self = shared_from_this()](const asio::error_code& e, size_t) { self->OnAnswer(e); });
}

void Connection::Refuse(const char* statusLine) {
    refusing_ = true;
    answer_ = std::string(statusLine) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    phase_ = Phase::Answer;
    ArmTimer(timer_, shared_->limits.requestTimeoutMs);
    asio::async_write(stream_, asio::buffer(answer_),
                      [self = shared_from_this()](const asio::error_code& e, size_t) { self->OnAnswer(e); });
}

void Connection::OnAnswer(const asio::error_code& ec) {
    auto hold = shared_->runner.Continue();
    if (!hold) return;
    timer_.cancel();
    if (socketClosed_) return; // timed out: dropped without a handler
    if (refusing_) {
        CloseSocket();
        return;
    }
    if (ec) {
        ErrorPath(ec);
        return;
    }
    admitTimer_.cancel();
    if (handshaking_) {
        handshaking_ = false;
        shared_->EndHandshake();
    }
    answer_.clear();
    answer_.shrink_to_fit();
    phase_ = Phase::Open;
    auto self = shared_from_this();
    endpoint_->Add(self);
    if (endpoint_->onOpen) endpoint_->onOpen(self);
    if (!requestBuffer_.empty()) {
        std::string early;
        early.swap(requestBuffer_);
        reader_.Feed(reinterpret_cast<const uint8_t*>(early.data()), early.size(), *this);
    }
    requestBuffer_.shrink_to_fit();
    if (phase_ == Phase::Open || phase_ == Phase::Closing) ReadMore();
}

void Connection::ReadMore() {
    if (socketClosed_) return;
    // Nothing is held for the read while the connection is idle: the bytes
    // are read only when they can be fed to the frame reader at once.
    stream_.AsyncReadChunk([self = shared_from_this()](const asio::error_code& ec, const uint8_t* data, size_t n) {
        self->OnRead(ec, data, n);
    });
}

void Connection::OnRead(const asio::error_code& ec, const uint8_t* data, size_t n) {
    auto hold = shared_->runner.Continue();
    if (!hold) return;
    if (ec) {
        if (phase_ == Phase::Open) {
            ErrorPath(failure_ ? failure_ : ec);
        } else {
            CloseSocket(); // the peer ended the connection after the close
        }
        return;
    }
    // After the close path the rest of the stream is read only to see the peer go.
    if (phase_ == Phase::Open) reader_.Feed(data, n, *this);
    if (phase_ == Phase::Open || phase_ == Phase::Closing) ReadMore();
}

// ---- frames from the peer ----

void Connection::OnMessage(std::shared_ptr<Message> message) {
    if (endpoint_->onMessage) endpoint_->onMessage(shared_from_this(), message);
}

void Connection::OnPing(uint8_t finRsvOpcode, std::string payload) {
    Send(std::make_shared<SendStream>(std::move(payload)), {}, static_cast<uint8_t>(finRsvOpcode + 1));
    if (endpoint_->onPing) endpoint_->onPing(shared_from_this());
}

void Connection::OnPong(uint8_t, std::string) {
    if (endpoint_->onPong) endpoint_->onPong(shared_from_this());
}

void Connection::OnClose(int status, std::string reason, bool emptyPayload) {
    peerClosed_ = true;
    if (!closeSent_.exchange(true)) {
        QueueClose(status, reason, emptyPayload, {});
    } else if (closeWritten_) {
        // This is the answer to the server's own close frame.
        CloseSocket();
    }
    ClosePath(status, reason);
}

void Connection::OnRefuse(int status, const char* reason) {
    refused_ = true;
    auto self = shared_from_this();
    if (status == CloseStatus::kMessageTooBig && endpoint_->onError) {
        endpoint_->onError(self, asio::error::message_size);
    }
    if (!closeSent_.exchange(true)) QueueClose(status, reason, false, {});
    ClosePath(status, reason);
}

void Connection::ClosePath(int status, const std::string& reason) {
    phase_ = Phase::Closing;
    timer_.cancel();
    auto self = shared_from_this();
    endpoint_->Remove(self);
    if (endpoint_->onClose) endpoint_->onClose(self, status, reason);
}

void Connection::ErrorPath(const asio::error_code& ec) {
    phase_ = Phase::Done;
    timer_.cancel();
    CloseSocket();
    auto self = shared_from_this();
    endpoint_->Remove(self);
    if (endpoint_->onError) endpoint_->onError(self, ec);
}

void Connection::CloseSocket(bool failQueue) {
    if (socketClosed_) return;
    socketClosed_ = true;
    asio::error_code ec;
    timer_.cancel();
    closeTimer_.cancel();
    admitTimer_.cancel();
    Socket().shutdown(asio::socket_base::shutdown_both, ec);
    Socket().close(ec);
    if (counted_) {
        counted_ = false;
        shared_->openSockets.fetch_sub(1);
    }
    if (handshaking_) {
        handshaking_ = false;
        shared_->EndHandshake();
    }
    if (admitted_) {
        admitted_ = false;
        shared_->Release(source_);
    }
    if (failQueue) {
        FailQueue(asio::error::operation_aborted);
    } else {
        std::deque<Frame>().swap(queue_);
        writing_ = false;
    }
}

void Connection::Close() {
    auto hold = shared_->runner.Continue();
    if (!hold) return;
    asio::post(strand_, [self = shared_from_this()] {
        auto h = self->shared_->runner.Continue();
        if (!h) return;
        self->CloseSocket();
    });
}

// ---- frames to the peer ----

void Connection::SendText(std::string text, SendCallback callback) {
    Send(std::make_shared<SendStream>(std::move(text)), std::move(callback), 0x81);
}

void Connection::Send(std::shared_ptr<SendStream> payload, SendCallback callback, uint8_t finRsvOpcode) {
    if (!payload) payload = std::make_shared<SendStream>();
    Frame frame;
    frame.headerSize = static_cast<uint8_t>(BuildFrameHeader(finRsvOpcode, payload->Size(), frame.header));
    frame.isClose = (finRsvOpcode & 0x0F) == Opcode::kClose;
    frame.payload = std::move(payload);
    frame.callback = std::move(callback);
    Enqueue(std::move(frame));
}

void Connection::Enqueue(Frame frame) {
    auto hold = shared_->runner.Continue();
    if (!hold) {
        if (frame.callback) frame.callback(asio::error::operation_aborted);
        return;
    }
    size_t bytes = frame.headerSize + frame.payload->Size();
    size_t total = queuedBytes_.fetch_add(bytes) + bytes;
    if (total > shared_->limits.maxSendQueueBytes) {
        // A peer that does not read must not make the server hold without limit.
        queuedBytes_.fetch_sub(bytes);
        asio::post(strand_, [self = shared_from_this(), cb = std::move(frame.callback)] {
            auto h = self->shared_->runner.Continue();
            if (!h) return;
            if (!self->failure_) self->failure_ = asio::error::no_buffer_space;
            if (cb) cb(asio::error::no_buffer_space);
            self->CloseSocket();
        });
        return;
    }
    asio::post(strand_, [self = shared_from_this(), frame = std::move(frame), bytes]() mutable {
        auto h = self->shared_->runner.Continue();
        if (!h) return;
        if (self->socketClosed_) {
            self->queuedBytes_.fetch_sub(bytes);
            if (frame.callback) frame.callback(asio::error::operation_aborted);
            return;
        }
        self->queue_.push_back(std::move(frame));
        if (!self->writing_) self->WriteNext();
    });
}

void Connection::WriteNext() {
    writing_ = true;
    batch_.clear();
    batchBuffers_.clear();
    batchFrames_ = 0;
    const Frame& first = queue_.front();
    if (first.payload->Size() > kBatchBytes) {
        batchBuffers_.emplace_back(first.header, first.headerSize);
        batchBuffers_.emplace_back(first.payload->Data().data(), first.payload->Size());
        batchFrames_ = 1;
    } else {
        for (const Frame& f : queue_) {
            size_t n = f.headerSize + f.payload->Size();
            if (batchFrames_ > 0 && (batch_.size() + n > kBatchBytes || f.payload->Size() > kBatchBytes)) break;
            batch_.append(reinterpret_cast<const char*>(f.header), f.headerSize);
            batch_.append(f.payload->Data());
            ++batchFrames_;
        }
        batchBuffers_.emplace_back(batch_.data(), batch_.size());
    }
    asio::async_write(stream_, batchBuffers_,
                      [self = shared_from_this()](const asio::error_code& ec, size_t) { self->OnWritten(ec); });
}

void Connection::OnWritten(const asio::error_code& ec) {
    auto hold = shared_->runner.Continue();
    if (!hold) return;
    writing_ = false;
    if (ec) {
        FailQueue(ec);
        CloseSocket(); // the read side reports the failure
        return;
    }
    bool closeDone = false;
    for (size_t i = 0; i < batchFrames_ && !queue_.empty(); ++i) {
        Frame f = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_.fetch_sub(f.headerSize + f.payload->Size());
        if (f.isClose) closeDone = true;
        if (f.callback) f.callback(asio::error_code());
    }
    batchFrames_ = 0;
    if (closeDone) OnCloseWritten();
    if (!queue_.empty() && !socketClosed_) WriteNext();
}

void Connection::FailQueue(const asio::error_code& ec) {
    writing_ = false;
    batchFrames_ = 0;
    std::deque<Frame> pending;
    pending.swap(queue_);
    for (Frame& f : pending) {
        queuedBytes_.fetch_sub(f.headerSize + f.payload->Size());
        if (f.callback) f.callback(ec);
    }
}

void Connection::SendClose(int status, const std::string& reason, SendCallback callback) {
    if (closeSent_.exchange(true)) return;
    auto hold = shared_->runner.Continue();
    if (!hold) return;
    asio::post(strand_, [self = shared_from_this(), status, reason, cb = std::move(callback)]() mutable {
        auto h = self->shared_->runner.Continue();
        if (!h) return;
        self->QueueClose(status, reason, false, std::move(cb));
    });
}

// On the strand. Queues the close frame and starts the wait for the peer's answer.
void Connection::QueueClose(int status, const std::string& reason, bool emptyPayload, SendCallback callback) {
    auto payload = std::make_shared<SendStream>();
    if (!emptyPayload) {
        uint8_t code[2] = {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
        payload->Write(code, 2);
        *payload << reason;
    }
    if (!socketClosed_) ArmTimer(closeTimer_, shared_->limits.closeWaitMs);
    Frame frame;
    frame.headerSize = static_cast<uint8_t>(BuildFrameHeader(0x88, payload->Size(), frame.header));
    frame.isClose = true;
    frame.payload = std::move(payload);
    frame.callback = std::move(callback);
    // Straight onto the queue: the close frame must not be refused by the queue's bound.
    if (socketClosed_) {
        if (frame.callback) frame.callback(asio::error::operation_aborted);
        return;
    }
    queuedBytes_.fetch_add(frame.headerSize + frame.payload->Size());
    queue_.push_back(std::move(frame));
    if (!writing_) WriteNext();
}

void Connection::OnCloseWritten() {
    closeWritten_ = true;
    if (peerClosed_) {
        CloseSocket();
    } else if (refused_) {
        // The rest of the peer's stream cannot be read as frames: end the
        // sending side and wait for the peer to close its own.
        asio::error_code ec;
        Socket().shutdown(asio::socket_base::shutdown_send, ec);
    }
}

} // namespace KivWebSocketServer
