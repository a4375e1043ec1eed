// The HTTP/1.1 upgrade request that opens a WebSocket connection, and the
// server's answer to it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace KivWebSocketServer {

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct UpgradeRequest {
    std::string method;
    std::string path;         // without the query string
    std::string queryString;  // the text after the last '?', or empty
    std::string httpVersion;  // "1.1" for "HTTP/1.1"
    std::multimap<std::string, std::string, CaseInsensitiveLess> header;

    // The first value of a header field (name in any letter case).
    std::optional<std::string> Header(const std::string& name) const;
};

// Parses the request up to and including its empty line. Fails on a request
// line that does not fit "METHOD PATH HTTP/VERSION" or a path longer than
// maxPathBytes.
bool ParseUpgradeRequest(std::string_view text, size_t maxPathBytes, UpgradeRequest& out);

// Base64 of the SHA-1 digest of the key followed by the WebSocket GUID.
std::string ComputeAcceptKey(std::string_view key);

// The whole 101 answer for a request with this Sec-WebSocket-Key.
std::string BuildUpgradeAnswer(std::string_view key);

} // namespace KivWebSocketServer
