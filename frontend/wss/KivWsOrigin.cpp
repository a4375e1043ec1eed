#include "frontend/wss/KivWsOrigin.h"

#include <algorithm>
#include <cctype>

namespace KivWebSocketServer {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool HostChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

} // namespace

std::string NormalizeOrigin(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (!text.empty() && text.back() == '/') text.remove_suffix(1); // "https://a.example/" as written by hand
    const size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return {};
    std::string scheme = Lower(text.substr(0, sep));
    if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
        return {};
    std::string_view rest = text.substr(sep + 3);
    std::string_view host = rest;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return {};
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return {};
            port = after.substr(1);
        }
        for (char c : host.substr(1, host.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return {};
    } else {
        const size_t colon = rest.find(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), HostChar)) return {};
    }
    if (host.empty()) return {};
    std::string out = scheme + "://" + Lower(host);
    if (rest.size() != host.size()) {
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return {};
        const long value = std::stol(std::string(port));
        if (value < 1 || value > 65535) return {};
        const bool standard = ((scheme == "http" || scheme == "ws") && value == 80) ||
                              ((scheme == "https" || scheme == "wss") && value == 443);
        if (!standard) out += ":" + std::to_string(value);
    }
    return out;
}

bool OriginList::Parse(std::string_view text) {
    origins_.clear();
    restricted_ = false;
    bool ok = true;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ',' || std::isspace(static_cast<unsigned char>(text[i])))) ++i;
        size_t end = i;
        while (end < text.size() && text[end] != ',' && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        if (end > i) {
            restricted_ = true;
            std::string origin = NormalizeOrigin(text.substr(i, end - i));
            if (origin.empty()) ok = false;
            else origins_.push_back(std::move(origin));
        }
        i = end;
    }
    return ok;
}

bool OriginList::Allows(const std::optional<std::string>& origin) const {
    if (!restricted_) return true;
    if (!origin) return false;
    const std::string normal = NormalizeOrigin(*origin);
    if (normal.empty()) return false;
    return std::find(origins_.begin(), origins_.end(), normal) != origins_.end();
}

} // namespace KivWebSocketServer
