// The SIP servers that browsers may name: the installation setting
// "sip.allowed_servers", a list of entries separated by commas or spaces,
// each a host name, an IPv4 address or an IPv4 range in CIDR form
// (192.0.2.0/24), with an optional ":port". Empty (the default) allows every
// server. A name is allowed only by a name entry (compared without regard to
// letter case, never resolved), an address only by an address or range
// entry; an entry without a port allows every port. An entry that can't be
// read allows nothing, so that a typing error never opens the list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KivWebSocketServer {

class CKivAllowedServers {
public:
    // Reads a list in the form above.
    explicit CKivAllowedServers(std::string_view list);
    // The list of the installation setting.
    static CKivAllowedServers FromSettings();

    bool AllowsAny() const { return allowAny_; }
    // False for a list that was set but holds no entry that could be read:
    // it allows nothing, which is never what an installation meant.
    bool IsUsable() const { return allowAny_ || !entries_.empty(); }
    // Whether a SIP message may be sent to host (a name or an IPv4 address)
    // and port.
    bool Allows(std::string_view host, int port) const;

private:
    struct Entry {
        std::string name;      // lower case; empty for an address range
        uint32_t address = 0;  // host order
        uint32_t mask = 0;
        int port = 0;          // 0: every port
    };
    std::vector<Entry> entries_;
    bool allowAny_ = true;
};

} // namespace KivWebSocketServer
