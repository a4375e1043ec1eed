// The TLS context of the secure WebSocket server: TLS 1.2 only, compression
// off, the certificate chain and private key from PEM text in memory.
#pragma once

#include <asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace KivWebSocketServer {

// Makes the context. chainPem holds the certificate blocks in order (the
// server's own first); keyPem holds an unencrypted private key block (PKCS #8
// or traditional); both may be the same text. On failure returns null and
// sets error to "context", "use_certificate_chain" or "use_private_key"
// (also for a key that does not match the certificate).
std::unique_ptr<asio::ssl::context> MakeServerTlsContext(std::string_view chainPem, std::string_view keyPem,
                                                        std::string& error);

} // namespace KivWebSocketServer
