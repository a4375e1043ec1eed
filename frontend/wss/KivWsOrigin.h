// The web origins (scheme://host[:port]) whose pages may open WebSocket
// connections, matched against the Origin header of an upgrade request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KivWebSocketServer {

// An origin in one form for comparison: scheme and host in lower case, the
// port dropped when it is the scheme's default (80 for http and ws, 443 for
// https and wss). Empty when the text is no origin of that form (no scheme,
// no host, a path, a bad port).
std::string NormalizeOrigin(std::string_view text);

class OriginList {
public:
    // Entries separated by commas or white space. Returns false when an
    // entry is no origin: that entry matches nothing, but the list still
    // counts as set, so that a mistyped setting does not allow every origin.
    bool Parse(std::string_view text);
    bool Empty() const { return !restricted_; }
    // An empty list allows any request, with or without Origin; a list that
    // is not empty allows only an Origin equal to one of its entries.
    bool Allows(const std::optional<std::string>& origin) const;

private:
    std::vector<std::string> origins_;
    bool restricted_ = false;
};

} // namespace KivWebSocketServer
