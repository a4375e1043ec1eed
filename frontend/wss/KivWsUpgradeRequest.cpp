#include "frontend/wss/KivWsUpgradeRequest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace KivWebSocketServer {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string> UpgradeRequest::Header(const std::string& name) const {
    auto it = header.find(name);
    if (it == header.end()) return std::nullopt;
    return it->second;
}

namespace {

// The next line of text without its line feed and a carriage return before it.
bool NextLine(std::string_view& text, std::string_view& line) {
    if (text.empty()) return false;
    size_t lf = text.find('\n');
    line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

} // namespace

bool ParseUpgradeRequest(std::string_view text, size_t maxPathBytes, UpgradeRequest& out) {
    out = UpgradeRequest{};
    std::string_view line;
    if (!NextLine(text, line)) return false;

    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view protocol = line.substr(sp2 + 1);
    if (protocol.size() < 5 || protocol.substr(0, 5) != "HTTP/") return false;

    std::string_view path = target;
    size_t q = target.rfind('?');
    if (q != std::string_view::npos) {
        out.queryString.assign(target.substr(q + 1));
        path = target.substr(0, q);
    }
    if (path.size() > maxPathBytes) return false;
    out.method.assign(line.substr(0, sp1));
    out.path.assign(path);
    out.httpVersion.assign(protocol.substr(5));

    while (NextLine(text, line)) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) break;
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (value.empty()) continue;
        out.header.emplace(std::string(line.substr(0, colon)), std::string(value));
    }
    return true;
}

std::string ComputeAcceptKey(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input;
    input.reserve(key.size() + kGuid.size());
    input.append(key).append(kGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &digestLen, EVP_sha1(), nullptr) != 1) return {};
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLen));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

std::string BuildUpgradeAnswer(std::string_view key) {
    std::string answer =
        "HTTP/1.1 101 Web Socket Protocol Handshake\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    answer += ComputeAcceptKey(key);
    answer += "\r\n\r\n";
    return answer;
}

} // namespace KivWebSocketServer
