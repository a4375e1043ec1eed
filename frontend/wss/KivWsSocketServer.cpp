#include "frontend/wss/KivWsSocketServer.h"

#include "frontend/wss/KivWsServerShared.h"
#include "frontend/wss/KivWsTlsContext.h"

#include <asio/post.hpp>

#include <cerrno>
#include <chrono>

namespace KivWebSocketServer {

SocketServer::SocketServer()
    : shared_(std::make_shared<ServerShared>()), acceptor_(shared_->io->get_executor()), acceptRetry_(shared_->io->get_executor()) {}

std::unique_ptr<SocketServer> SocketServer::Create(std::string_view chainPem, std::string_view keyPem,
                                                   std::string& error) {
    auto tls = MakeServerTlsContext(chainPem, keyPem, error);
    if (!tls) return nullptr;
    std::unique_ptr<SocketServer> server(new SocketServer());
    server->shared_->tls = std::move(tls);
    server->shared_->limits = ServerLimits::FromSettings();
    server->shared_->origins.Parse(server->shared_->limits.allowedOrigins);
    return server;
}

SocketServer::~SocketServer() {
    Stop();
    CloseAll();
    shared_->io->AbandonPending();
}

const ServerLimits& SocketServer::Limits() const { return shared_->limits; }

size_t SocketServer::ConnectionObjects() const {
    std::lock_guard<std::mutex> guard(shared_->allLock);
    return shared_->all.size();
}

bool SocketServer::ReplaceTlsContext(std::string_view chainPem, std::string_view keyPem, std::string& error) {
    std::shared_ptr<asio::ssl::context> tls = MakeServerTlsContext(chainPem, keyPem, error);
    if (!tls) return false;
    std::lock_guard<std::mutex> guard(shared_->tlsLock);
    shared_->tls.swap(tls);
    return true;  // the old context goes with the last connection that holds it
}

std::shared_ptr<Endpoint> SocketServer::AddEndpoint(const std::string& pattern, std::string& error) {
    std::string text = pattern.empty() ? "/" : pattern;
    try {
        auto endpoint = std::make_shared<Endpoint>(std::regex(text));
        shared_->endpoints[text] = endpoint;
        return endpoint;
    } catch (const std::regex_error&) {
        error = "invalid path pattern";
        return nullptr;
    }
}

bool SocketServer::Bind(std::string& error) {
    asio::error_code ec;
    asio::ip::tcp::endpoint local(asio::ip::address_v4::any(), config.port);
    if (!config.address.empty()) {
        auto address = asio::ip::make_address(config.address, ec);
        if (ec) {
            error = "bad listen address: " + ec.message();
            return false;
        }
        local = asio::ip::tcp::endpoint(address, config.port);
    }
    if (acceptor_.is_open()) acceptor_.close(ec);
    acceptor_.open(local.protocol(), ec);
    if (!ec && config.reuseAddress) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(local, ec);
    if (ec) {
        error = "bind: " + ec.message();
        acceptor_.close(ec);
        return false;
    }
    // Listening at once: a peer that connects before AcceptAndRun runs waits in the backlog.
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "listen: " + ec.message();
        acceptor_.close(ec);
        return false;
    }
    return true;
}

unsigned short SocketServer::LocalPort() const {
    asio::error_code ec;
    auto local = acceptor_.local_endpoint(ec);
    return ec ? 0 : local.port();
}

bool SocketServer::AcceptAndRun(std::string& error) {
    if (shared_->runner.Stopped()) return true;
    if (!acceptor_.is_open()) {
        error = "not bound";
        return false;
    }
    Accept();
    // No exception may leave the I/O thread; handlers report errors as values,
    // so one escaping here is a fault of a handler: end the loop, not the process.
    for (;;) {
        try {
            shared_->io->run();
            break;
        } catch (const std::exception& e) {
            error = std::string("handler: ") + e.what();
        }
    }
    // Stopped: close whatever is left and free the handlers still queued.
    CloseAll();
    shared_->io->AbandonPending();
    return error.empty();
}

void SocketServer::Accept(std::shared_ptr<Connection> connection) {
    if (!connection) connection = Connection::Create(shared_);
    acceptor_.async_accept(connection->Socket(), [this, connection](const asio::error_code& ec) {
        auto hold = shared_->runner.Continue();
        if (!hold || ec == asio::error::operation_aborted) return;
        if (ec) {
            int e = ec.value();
            if (ec.category() == asio::system_category() && (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)) {
                // Out of descriptors: wait before trying again instead of
                // spinning, with the same unused Connection, so that nothing is
                // made and destroyed for each try while descriptors are short.
                acceptRetry_.expires_after(std::chrono::milliseconds(shared_->limits.acceptRetryMs));
                acceptRetry_.async_wait([this, connection](const asio::error_code& waitEc) {
                    auto h = shared_->runner.Continue();
                    if (!h || waitEc) return;
                    Accept(connection);
                });
                return;
            }
            Accept();
            return;
        }
        Accept();
        // One source address cannot take the places of others, and the
        // connections not yet through TLS and the upgrade are bounded: above
        // either bound the connection is closed at once, before TLS.
        asio::error_code endpointEc;
        auto remote = connection->Socket().remote_endpoint(endpointEc);
        std::string address;
        if (!endpointEc) {
            try {
                address = remote.address().to_string();
            } catch (const std::exception&) {
                address.clear();
            }
        }
        if (endpointEc || address.empty() || !shared_->Admit(address)) {
            asio::error_code ignored;
            connection->Socket().close(ignored);
            return;
        }
        connection->source_ = address;
        connection->admitted_ = true;
        connection->handshaking_ = true;
        asio::post(connection->strand_, [connection] { connection->Start(); });
    });
}

bool ServerShared::Admit(const std::string& address) {
    std::lock_guard<std::mutex> guard(admitLock);
    if (handshakes >= limits.maxHandshakes) return false;
    size_t& count = perAddress[address];
    if (count >= limits.maxPerAddress) return false;
    ++count;
    ++handshakes;
    return true;
}

void ServerShared::EndHandshake() {
    std::lock_guard<std::mutex> guard(admitLock);
    if (handshakes > 0) --handshakes;
}

void ServerShared::Release(const std::string& address) {
    std::lock_guard<std::mutex> guard(admitLock);
    auto it = perAddress.find(address);
    if (it == perAddress.end()) return;
    if (--it->second == 0) perAddress.erase(it);
}

void SocketServer::Stop() {
    if (shared_->runner.Stopped()) return;
    shared_->runner.Stop();
    // AcceptAndRun returns and closes everything on its own thread.
    shared_->io->stop();
}

// Only on the I/O thread, or when no thread runs the I/O context.
void SocketServer::CloseAll() {
    asio::error_code ec;
    acceptRetry_.cancel();
    acceptor_.close(ec);
    for (auto& [text, endpoint] : shared_->endpoints) endpoint->TakeAll();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> guard(shared_->allLock);
        for (Connection* c : shared_->all) {
            if (auto p = c->weak_from_this().lock()) all.push_back(std::move(p));
        }
    }
    for (auto& c : all) c->CloseSocket(false); // no callbacks after Stop
}

} // namespace KivWebSocketServer
