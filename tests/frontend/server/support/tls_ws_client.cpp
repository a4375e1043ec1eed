#include "tls_ws_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace KivTest {

namespace {

int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect because on Linux the send time-out also bounds the connect, so a stuck
    // server costs a test five seconds per call.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TlsWsClient::~TlsWsClient() { Close(); }

void TlsWsClient::Close() {
    // The SSL object goes first: SSL_shutdown still writes its close alert through the socket.
    // SSL_set_fd does not hand over the descriptor, so it is closed separately below.
    if (ssl_) {
        SSL_shutdown(static_cast<SSL*>(ssl_));
        SSL_free(static_cast<SSL*>(ssl_));
        ssl_ = nullptr;
    }
    if (ctx_) {
        SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
        ctx_ = nullptr;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool TlsWsClient::Open(int port, const std::string& path) {
    Close();
    status_.clear();
    fd_ = ConnectLoopback(port);
    if (fd_ < 0) return false;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ctx_ = ctx;
    if (!ctx) return false;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the test server's certificate is self-signed
    SSL* ssl = SSL_new(ctx);
    ssl_ = ssl;
    if (!ssl || SSL_set_fd(ssl, fd_) != 1 || SSL_connect(ssl) != 1) return false;
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
        return false;
    std::string in;
    char buf[1024];
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 16384) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    status_ = in.substr(0, in.find("\r\n"));
    return status_.rfind("HTTP/1.1 101", 0) == 0;
}

bool TlsWsClient::EndedByServer(int ms) {
    if (!ssl_) return true;
    // 1500 ms becomes 1 s and 500000 µs. A zero timeval would mean no time-out at all, so ms has
    // to be above 0.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = static_cast<SSL*>(ssl_);
    char buf[256];
    for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
            const int e = SSL_get_error(ssl, n);
            // A receive time-out shows as a read to be retried.
            if (e == SSL_ERROR_WANT_READ) return false;
            // A TLS close or a reset counts as ended; only an expired wait does not.
            return !(e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
        // A close frame (opcode 8) ends it too.
        if ((static_cast<unsigned char>(buf[0]) & 0x0f) == 0x8) return true;
    }
}

bool TcpConnects(int port) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

} // namespace KivTest
