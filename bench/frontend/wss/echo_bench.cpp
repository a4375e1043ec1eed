// Echoed messages per second: 200-byte texts over 100 concurrent TLS
// WebSocket connections, each sending its next message when the echo of the
// last one has arrived. The same load runs against the transport's echo and
// against a minimal echo written directly on asio, in the same run; the
// counter "ratio" is the transport's rate over the minimal one's.
#include "frontend/wss/KivWsSocketServer.h"
#include "frontend/wss/KivWsUpgradeRequest.h"
#include "syslib/KivCertificate.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket>;

constexpr int kConnections = 100;
// The length must stay between 126 and 255: the client frame uses the 16-bit length form with a
// fixed zero high byte, so 200 is sent as 0, 200.
constexpr size_t kPayload = 200;
constexpr auto kRunTime = std::chrono::seconds(2);

// Generated once on the first call and kept for the life of the process, so buffers over the
// returned text stay valid. Certificate and key stand in one text, which is why callers pass the
// same string for both roles.
const std::string& Pem() {
    static const std::string pem = [] {
        KivSystemLib::CKivPemPair p;
        KivSystemLib::MakeSelfSignedPem("127.0.0.1", 2, p);
        return p.certPem + p.keyPem;
    }();
    return pem;
}

// ---- the minimal echo on plain asio: one thread, TLS 1.2, frames up to 64 KiB ----

class PlainEcho {
public:
    PlainEcho() : tls_(asio::ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(tls_.native_handle(), TLS1_2_VERSION);
        tls_.use_certificate_chain(asio::buffer(Pem()));
        tls_.use_private_key(asio::buffer(Pem()), asio::ssl::context::pem);
        // The first accept has to be pending before the thread starts, because io_.run() returns
        // as soon as the context has no work left.
        Accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~PlainEcho() {
        // The stop is queued behind handlers that are already ready; the join then waits for run()
        // to return before any member is destroyed.
        asio::post(io_, [this] { io_.stop(); });
        thread_.join();
    }
    unsigned short Port() const { return acceptor_.local_endpoint().port(); }

private:
    // Each pending handler holds a shared_ptr to its session, so the session lives as long as an
    // operation is outstanding and goes away when a handler returns without starting another. One
    // operation runs at a time, which lets all steps share the same buffers.
    struct Session : std::enable_shared_from_this<Session> {
        Session(asio::io_context& io, asio::ssl::context& tls) : stream(io, tls) {}
        SslStream stream;
        std::string request;
        // A member, since async_write keeps a view of the text and not a copy.
        std::string answer;
        // Room for the longest header read here: 2 fixed bytes, 2 of extended length and 4 of
        // mask.
        std::array<uint8_t, 8> head{};
        std::vector<uint8_t> payload;
        std::vector<uint8_t> out;

        void Start() {
            auto self = shared_from_this();
            stream.async_handshake(asio::ssl::stream_base::server, [self](std::error_code ec) {
                if (ec) return;
                asio::async_read_until(self->stream, asio::dynamic_buffer(self->request), "\r\n\r\n",
                                       [self](std::error_code ec2, size_t n) {
                                           if (ec2) return;
                                           KivWebSocketServer::UpgradeRequest r;
                                           // async_read_until may store bytes past the blank line,
                                           // so the text is cut at n. The client sends its first
                                           // frame after it has read the answer, so no frame bytes
                                           // are left behind in request.
                                           KivWebSocketServer::ParseUpgradeRequest(self->request.substr(0, n), 2048, r);
                                           self->answer = KivWebSocketServer::BuildUpgradeAnswer(
                                               r.Header("Sec-WebSocket-Key").value_or(""));
                                           asio::async_write(self->stream, asio::buffer(self->answer),
                                                             [self](std::error_code ec3, size_t) {
                                                                 if (!ec3) self->ReadHead();
                                                             });
                                       });
            });
        }
        void ReadHead() {
            auto self = shared_from_this();
            asio::async_read(stream, asio::buffer(head.data(), 2), [self](std::error_code ec, size_t) {
                if (ec) return;
                // The top bit of the second byte is the mask flag. For the client's 0xFE the low
                // bits give 126, so extra is 2 and the next read takes 6 bytes: 0, 200, 1, 2, 3,
                // 4. That makes n = 0 << 8 | 200 = 200. The 64-bit length form (127) is not
                // decoded, so senders must stay below 65536 bytes.
                size_t len = self->head[1] & 0x7F;
                size_t extra = len == 126 ? 2 : 0;
                asio::async_read(self->stream, asio::buffer(self->head.data() + 2, extra + 4),
                                 [self, len, extra](std::error_code ec2, size_t) {
                                     if (ec2) return;
                                     size_t n = extra ? (self->head[2] << 8 | self->head[3]) : len;
                                     self->payload.resize(n);
                                     asio::async_read(self->stream, asio::buffer(self->payload),
                                                      [self, extra](std::error_code ec3, size_t) {
                                                          if (!ec3) self->Echo(extra);
                                                      });
                                 });
            });
        }
        void Echo(size_t extra) {
            // The mask follows the length field: at head + 4 with the extended length, at head + 2
            // without it.
            const uint8_t* mask = head.data() + 2 + extra;
            size_t n = payload.size();
            out.clear();
            out.push_back(0x81);
            if (n < 126) {
                out.push_back(static_cast<uint8_t>(n));
            } else {
                out.push_back(126);
                out.push_back(static_cast<uint8_t>(n >> 8));
                out.push_back(static_cast<uint8_t>(n));
            }
            // Client frames are masked and server frames are not, so the mask is taken off while
            // copying. The first byte arrives as 'a' ^ 1 and becomes 'a' again after the XOR with
            // mask[0] = 1.
            for (size_t i = 0; i < n; ++i) out.push_back(payload[i] ^ mask[i & 3]);
            auto self = shared_from_this();
            // The next read starts after the write has finished, so head, payload and out are not
            // overwritten while still in use.
            asio::async_write(stream, asio::buffer(out), [self](std::error_code ec, size_t) {
                if (!ec) self->ReadHead();
            });
        }
    };

    void Accept() {
        auto s = std::make_shared<Session>(io_, tls_);
        acceptor_.async_accept(s->stream.lowest_layer(), [this, s](std::error_code ec) {
            if (ec) return;
            // Without this, Nagle's algorithm could hold back small frames and the rate would
            // measure its delays.
            s->stream.lowest_layer().set_option(tcp::no_delay(true));
            s->Start();
            // Accepts the next connection; one accept is pending at a time, and an error ends the
            // chain.
            Accept();
        });
    }

    asio::io_context io_;
    asio::ssl::context tls_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// ---- the transport's echo ----

class KivEcho {
public:
    KivEcho() {
        std::string error;
        server_ = KivWebSocketServer::SocketServer::Create(Pem(), Pem(), error);
        // Address, port and message handler are set before Bind and before the serving thread
        // exists, so they are not changed while connections are served.
        server_->config.address = "127.0.0.1";
        server_->config.port = 0;
        auto ep = server_->AddEndpoint("/", error);
        ep->onMessage = [](const std::shared_ptr<KivWebSocketServer::Connection>& c,
                           const std::shared_ptr<KivWebSocketServer::Message>& m) { c->SendText(m->String()); };
        server_->Bind(error);
        thread_ = std::thread([this] {
            std::string e;
            server_->AcceptAndRun(e);
        });
    }
    ~KivEcho() {
        // The thread is inside AcceptAndRun, so Stop has to come before the join, which waits for
        // that call to return.
        server_->Stop();
        thread_.join();
    }
    unsigned short Port() const { return server_->LocalPort(); }

private:
    std::unique_ptr<KivWebSocketServer::SocketServer> server_;
    std::thread thread_;
};

// ---- the load: kConnections clients on one thread of their own ----

struct Client : std::enable_shared_from_this<Client> {
    Client(asio::io_context& io, asio::ssl::context& tls) : stream(io, tls) {}
    SslStream stream;
    std::string answer;
    std::vector<uint8_t> frame;
    // An unmasked echo of 200 bytes has 2 header bytes and 2 length bytes, 204 in all. Reading
    // exactly this many consumes one whole frame, so the server must not split the echo or choose
    // another length form.
    std::array<uint8_t, 4 + kPayload> reply{};
    // Both pointers refer to locals of MeasureRate and must be set before Run; the runner thread
    // is joined before those locals go away.
    std::atomic<bool>* stop = nullptr;
    std::atomic<uint64_t>* count = nullptr;
    bool failed = false;

    void Run(unsigned short port) {
        // A final text frame, masked, with the 16-bit length form and the mask 1, 2, 3, 4. It is
        // built once and resent unchanged, 208 bytes each time.
        frame = {0x81, 0x80 | 126, 0, static_cast<uint8_t>(kPayload), 1, 2, 3, 4};
        // Masking in advance keeps that cost out of the load; the server sees 200 times 'a'.
        for (size_t i = 0; i < kPayload; ++i) frame.push_back(static_cast<uint8_t>('a' ^ (1 + (i & 3))));
        auto self = shared_from_this();
        stream.lowest_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                            [self](std::error_code ec) {
                                                if (ec) return self->Fail();
                                                self->stream.lowest_layer().set_option(tcp::no_delay(true));
                                                self->Handshake();
                                            });
    }
    void Fail() { failed = true; }
    void Handshake() {
        auto self = shared_from_this();
        stream.async_handshake(asio::ssl::stream_base::client, [self](std::error_code ec) {
            if (ec) return self->Fail();
            // Static because the pending write refers to this text after the handler has returned;
            // all connections share it.
            static const std::string request =
                "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            asio::async_write(self->stream, asio::buffer(request), [self](std::error_code ec2, size_t) {
                if (ec2) return self->Fail();
                asio::async_read_until(self->stream, asio::dynamic_buffer(self->answer), "\r\n\r\n",
                                       [self](std::error_code ec3, size_t) {
                                           if (ec3) return self->Fail();
                                           self->Next();
                                       });
            });
        });
    }
    void Next() {
        // Checked between messages: once stop is set the client starts no further operation, which
        // helps io.run() to run out of work.
        if (stop->load()) return;
        auto self = shared_from_this();
        asio::async_write(stream, asio::buffer(frame), [self](std::error_code ec, size_t) {
            if (ec) return self->Fail();
            asio::async_read(self->stream, asio::buffer(self->reply), [self](std::error_code ec2, size_t) {
                if (ec2) return self->Fail();
                // Relaxed order is enough, since the counter is a plain tally and no other data is
                // published through it.
                self->count->fetch_add(1, std::memory_order_relaxed);
                self->Next();
            });
        });
    }
};

// Messages per second echoed by the server on this port.
double MeasureRate(unsigned short port) {
    // Declared first and so destroyed last: the clients' sockets belong to this context.
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    // The server's certificate is self-signed, so verification against trusted roots would end the
    // handshake.
    tls.set_verify_mode(asio::ssl::verify_none);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> count{0};
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < kConnections; ++i) {
        auto c = std::make_shared<Client>(io, tls);
        c->stop = &stop;
        c->count = &count;
        // Starts the connect before the runner exists; its pending work keeps io.run() from
        // returning at once.
        c->Run(port);
        clients.push_back(c);
    }
    std::thread runner([&] { io.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // connections set up
    // Echoes from the set-up time are already in the counter, so they are subtracted below.
    uint64_t start = count.load();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRunTime);
    uint64_t done = count.load() - start;
    // Uses the measured time, as sleep_for may sleep longer than asked. For example, 100000 echoes
    // in 2.5 s give 40000 per second.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    for (auto& c : clients) {
        // The close is posted because the runner thread is using the socket and asio sockets must
        // not be used from two threads at once. It aborts the pending operation, whose handler
        // ends the chain, and run() then returns so the join can finish.
        asio::post(io, [c] {
            std::error_code ec;
            c->stream.lowest_layer().close(ec);
        });
    }
    runner.join();
    return done / seconds;
}

void BM_EchoTextsOver100Connections(benchmark::State& state) {
    double kiv = 0, plain = 0;
    for (auto _ : state) {
        {
            // Each server lives in its own scope and is gone before the other starts, so the two
            // do not compete for the processor.
            KivEcho server;
            kiv = MeasureRate(server.Port());
        }
        {
            PlainEcho server;
            plain = MeasureRate(server.Port());
        }
    }
    state.counters["kiv_msgs_per_s"] = kiv;
    state.counters["plain_asio_msgs_per_s"] = plain;
    state.counters["ratio"] = plain > 0 ? kiv / plain : 0;
}
// One iteration already takes about 5 s, two runs of 0.5 s set-up and 2 s measuring, and the rates
// of a further one would replace the first. Real time is used because the benchmark thread mostly
// sleeps while other threads work.
BENCHMARK(BM_EchoTextsOver100Connections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
