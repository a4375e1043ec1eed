// One connection of the secure WebSocket server: the TLS handshake, the
// upgrade request and answer, the frames read from the peer and the queue of
// frames written to it.
//
// Send, SendClose and Close may be called from any thread; everything else of
// the connection runs on its strand on the server's I/O thread.
#pragma once

#include "frontend/wss/KivWsFrameReader.h"
#include "frontend/wss/KivWsMessage.h"
#include "frontend/wss/KivWsTlsStream.h"
#include "frontend/wss/KivWsUpgradeRequest.h"

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KivWebSocketServer {

struct ServerShared;
class Endpoint;

class Connection : public std::enable_shared_from_this<Connection>, private FrameSink {
public:
    using SendCallback = std::function<void(const asio::error_code&)>;
    using Strand = TlsStream::Strand;

    static std::shared_ptr<Connection> Create(std::shared_ptr<ServerShared> shared);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues one frame with this first byte (0x81: a final text frame). The
    // callback, when given, later receives the result of the write. Frames
    // leave in the order of the calls. A frame that would take the queue above
    // its bound closes the connection.
    void Send(std::shared_ptr<SendStream> payload, SendCallback callback = {}, uint8_t finRsvOpcode = 0x81);
    void SendText(std::string text, SendCallback callback = {});
    // Queues the close frame: the status in two bytes, then the reason. Only
    // the first call per connection sends one. The TCP connection is closed
    // when the peer's close frame arrives, or after the close wait.
    void SendClose(int status, const std::string& reason, SendCallback callback = {});
    // Shuts the TCP connection down without a close frame.
    void Close();

    // The peer's address and port, read after the TLS handshake ("" and 0 before).
    std::string RemoteAddress() const { return remoteAddress_; }
    unsigned short RemotePort() const { return remotePort_; }
    // The upgrade request and the groups of the endpoint's pattern match on its path.
    const UpgradeRequest& Request() const { return request_; }
    const std::vector<std::string>& PathMatch() const { return pathMatch_; }

    // An id the user may give the connection (0 until then).
    uint64_t Id() const { return id_.load(); }
    void SetId(uint64_t id) { id_.store(id); }

private:
    friend class SocketServer;
    struct Frame {
        uint8_t header[10];
        uint8_t headerSize;
        bool isClose;
        std::shared_ptr<SendStream> payload;
        SendCallback callback;
    };
    enum class Phase { Handshake, Request, Answer, Open, Closing, Done };

    explicit Connection(std::shared_ptr<ServerShared> shared);
    TlsStream::Socket& Socket() { return stream_.next_layer(); }

    void Start();
    void OnHandshake(const asio::error_code& ec);
    void OnRequest(const asio::error_code& ec, size_t n);
    void OnAnswer(const asio::error_code& ec);
    // Answers the upgrade request with this status line and no upgrade, then
    // closes the connection.
    void Refuse(const char* statusLine);
    void ReadMore();
    void OnRead(const asio::error_code& ec, const uint8_t* data, size_t n);
    void ArmTimer(asio::steady_timer& timer, long long ms);

    void Enqueue(Frame frame);
    void WriteNext();
    void OnWritten(const asio::error_code& ec);
    void FailQueue(const asio::error_code& ec);
    void QueueClose(int status, const std::string& reason, bool emptyPayload, SendCallback callback);
    void OnCloseWritten();

    void ClosePath(int status, const std::string& reason);
    void ErrorPath(const asio::error_code& ec);
    // On the strand. Pending send callbacks get an error unless failQueue is false.
    void CloseSocket(bool failQueue = true);

    // FrameSink
    void OnMessage(std::shared_ptr<Message> message) override;
    void OnPing(uint8_t finRsvOpcode, std::string payload) override;
    void OnPong(uint8_t finRsvOpcode, std::string payload) override;
    void OnClose(int status, std::string reason, bool emptyPayload) override;
    void OnRefuse(int status, const char* reason) override;

    std::shared_ptr<ServerShared> shared_; // first: outlives the socket and timers
    std::shared_ptr<asio::ssl::context> tls_; // the context this connection's TLS was made from
    Strand strand_;
    TlsStream stream_;
    asio::steady_timer timer_;      // each step before the connection is open
    asio::steady_timer closeTimer_; // the wait for the peer's close frame
    asio::steady_timer admitTimer_; // from accept to the upgrade answered

    std::string remoteAddress_;
    unsigned short remotePort_ = 0;
    std::atomic<uint64_t> id_{0};

    Phase phase_ = Phase::Handshake;
    std::string requestBuffer_;
    std::string answer_;
    UpgradeRequest request_;
    std::vector<std::string> pathMatch_;
    std::shared_ptr<Endpoint> endpoint_;
    FrameReader reader_;

    std::deque<Frame> queue_;
    bool writing_ = false;
    size_t batchFrames_ = 0;
    std::string batch_;
    std::vector<asio::const_buffer> batchBuffers_;
    std::atomic<size_t> queuedBytes_{0};

    std::atomic<bool> closeSent_{false}; // a close frame has been queued
    bool peerClosed_ = false;            // the peer's close frame was read
    bool refused_ = false;               // the server refused a frame
    bool closeWritten_ = false;          // the server's close frame has left
    bool socketClosed_ = false;
    bool counted_ = false;               // counted in the server's open sockets
    std::string source_;                 // the peer's address, read at accept
    bool admitted_ = false;              // holds a place of source_ in the admission counts
    bool handshaking_ = false;           // holds a place among the connections before their upgrade
    bool refusing_ = false;              // the answer written is a refusal
    asio::error_code failure_;           // why the server itself ended the connection
};

} // namespace KivWebSocketServer
