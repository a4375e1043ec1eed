// The TLS layer of one server connection: an OpenSSL session that reads and
// writes the TCP socket itself (non-blocking, through a small socket BIO that
// never raises SIGPIPE), driven by readiness waits on the socket's strand.
//
// It keeps no buffers of its own. The session's record buffers are released
// whenever they are empty (SSL_MODE_RELEASE_BUFFERS), so an idle connection
// holds the OpenSSL session and nothing else; received data is read only
// when it can be handed over at once (AsyncReadChunk, from a buffer on the
// I/O thread's stack).
//
// It offers what asio's composed reads and writes need of a stream
// (get_executor, async_read_some, async_write_some), so asio::async_write and
// asio::async_read_until work on it. Every operation and its handler run on
// the socket's strand; handlers are never invoked from the initiating call.
// At most one read and one write may be pending at a time, or one handshake.
// A closed socket fails every operation (its descriptor number may already
// belong to another socket).
#pragma once

#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace KivWebSocketServer {

class TlsStream {
public:
    using Strand = asio::strand<asio::io_context::executor_type>;
    using Socket = asio::basic_stream_socket<asio::ip::tcp, Strand>;
    using executor_type = Socket::executor_type;

    // The largest plaintext of one TLS record: a read hands over at most this much.
    static constexpr size_t kChunkBytes = 16384;

    TlsStream(const Strand& strand, SSL_CTX* context) : socket_(strand), context_(context) {}
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    // Before the handshake: the context its TLS is made from (the caller keeps it alive).
    void SetContext(SSL_CTX* context) { context_ = context; }

    executor_type get_executor() { return socket_.get_executor(); }
    Socket& next_layer() { return socket_; }

    // The server's side of the handshake: handler(error_code).
    template <typename Handler>
    void async_handshake(Handler&& handler) {
        Start(Op<HandshakeStep, Handler>{this, HandshakeStep{}, std::forward<Handler>(handler)}, false);
    }

    // Reads into the first non-empty buffer: handler(error_code, bytes).
    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        const asio::mutable_buffer b = FirstBuffer<asio::mutable_buffer>(buffers);
        Start(Op<ReadStep, Handler>{this, ReadStep{b.data(), b.size()}, std::forward<Handler>(handler)}, false);
    }

    // Writes from the first non-empty buffer, at most one record's worth:
    // handler(error_code, bytes).
    template <typename Buffers, typename Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        const asio::const_buffer b = FirstBuffer<asio::const_buffer>(buffers);
        Start(Op<WriteStep, Handler>{this, WriteStep{b.data(), b.size()}, std::forward<Handler>(handler)}, false);
    }

    // Waits until received data can be read and hands at most kChunkBytes
    // of it to handler(error_code, const uint8_t* data, size_t bytes); the
    // bytes are valid only during the call.
    template <typename Handler>
    void AsyncReadChunk(Handler&& handler) {
        Start(Op<ChunkStep, Handler>{this, ChunkStep{}, std::forward<Handler>(handler)}, false);
    }

private:
    enum class Result { Done, WantRead, WantWrite, Failed };

    // One attempt of an operation; n receives the bytes moved.
    Result TryHandshake(asio::error_code& ec);
    Result TryRead(void* data, size_t size, size_t& n, asio::error_code& ec);
    Result TryWrite(const void* data, size_t size, size_t& n, asio::error_code& ec);
    // The session on the socket, made at the first operation; false (ec
    // set) when the socket is closed or the session cannot be made.
    bool Ready(asio::error_code& ec);
    Result Outcome(int ret, asio::error_code& ec);

    template <typename B, typename Buffers>
    static B FirstBuffer(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            B b(*it);
            if (b.size() > 0) return b;
        }
        return B();
    }

    struct HandshakeStep {
        template <typename Handler>
        Result Try(TlsStream& s, Handler&, bool& handled, asio::error_code& ec) {
            handled = false;
            return s.TryHandshake(ec);
        }
        template <typename Handler>
        static void Finish(Handler& h, const asio::error_code& ec) { h(ec); }
    };
    // A read into, or a write from, the caller's bytes.
    template <bool kWrite>
    struct TransferStep {
        std::conditional_t<kWrite, const void*, void*> data;
        size_t size;
        size_t n = 0;
        template <typename Handler>
        Result Try(TlsStream& s, Handler&, bool& handled, asio::error_code& ec) {
            handled = false;
            if (size == 0) return Result::Done;
            if constexpr (kWrite)
                return s.TryWrite(data, size, n, ec);
            else
                return s.TryRead(data, size, n, ec);
        }
        template <typename Handler>
        void Finish(Handler& h, const asio::error_code& ec) { h(ec, ec ? 0 : n); }
    };
    using ReadStep = TransferStep<false>;
    using WriteStep = TransferStep<true>;
    // Reads into a buffer on the stack and hands the bytes over within the attempt.
    struct ChunkStep {
        template <typename Handler>
        Result Try(TlsStream& s, Handler& h, bool& handled, asio::error_code& ec) {
            uint8_t chunk[kChunkBytes];
            size_t n = 0;
            const Result r = s.TryRead(chunk, sizeof chunk, n, ec);
            handled = r == Result::Done;
            if (handled) h(asio::error_code(), static_cast<const uint8_t*>(chunk), n);
            return r;
        }
        template <typename Handler>
        static void Finish(Handler& h, const asio::error_code& ec) { h(ec, static_cast<const uint8_t*>(nullptr), 0); }
    };

    // An operation in progress: each attempt runs in a handler on the
    // strand; one that must wait passes itself on to the socket's wait.
    template <typename Step, typename Handler>
    struct Op {
        TlsStream* stream;
        Step step;
        Handler handler;

        void operator()(const asio::error_code& waited = asio::error_code()) {
            asio::error_code ec = waited;
            Result r = Result::Failed;
            bool handled = false;
            if (!ec && stream->Ready(ec)) r = step.Try(*stream, handler, handled, ec);
            switch (r) {
            case Result::Done:
                if (!handled) step.Finish(handler, asio::error_code());
                return;
            case Result::WantRead:
            case Result::WantWrite: {
                TlsStream* s = stream;
                s->Start(std::move(*this), true, r == Result::WantRead ? Socket::wait_read : Socket::wait_write);
                return;
            }
            case Result::Failed:
                step.Finish(handler, ec ? ec : asio::error_code(asio::error::fault));
                return;
            }
        }
    };

    // The first attempt is posted; later ones follow a readiness wait.
    template <typename O>
    void Start(O&& op, bool wait, Socket::wait_type type = Socket::wait_read) {
        if (wait)
            socket_.async_wait(type, std::forward<O>(op));
        else
            asio::post(socket_.get_executor(), std::forward<O>(op));
    }

    Socket socket_;
    SSL_CTX* context_;
    SSL* ssl_ = nullptr;
    // What the socket BIO saw last: an errno of a failed call, or end of stream.
    struct BioState {
        int fd = -1;
        int lastErrno = 0;
        bool eof = false;
    } bio_;
    friend struct TlsStreamBio;
};

} // namespace KivWebSocketServer
