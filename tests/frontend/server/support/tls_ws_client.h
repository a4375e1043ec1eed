// A secure WebSocket client for tests: TCP to 127.0.0.1, TLS handshake, the
// HTTP upgrade request, and the status line of the answer.
#pragma once

#include <string>

namespace KivTest {

class TlsWsClient {
public:
    TlsWsClient() = default;
    ~TlsWsClient();
    TlsWsClient(const TlsWsClient&) = delete;
    TlsWsClient& operator=(const TlsWsClient&) = delete;

    // True when the upgrade was answered "101"; the connection stays open
    // until Close or destruction.
    bool Open(int port, const std::string& path = "/");
    void Close();
    // Waits up to ms for the server to end the open connection (a close
    // frame, a TLS close or the TCP end); true when it did.
    bool EndedByServer(int ms);
    // The first line of the server's answer, without CR LF.
    const std::string& StatusLine() const { return status_; }

private:
    int fd_ = -1;
    void* ctx_ = nullptr;
    void* ssl_ = nullptr;
    std::string status_;
};

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool TcpConnects(int port);

} // namespace KivTest
