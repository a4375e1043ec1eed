// The list of SIP servers that browsers may name: names, addresses, ranges
// and ports, and entries that can't be read.
#include "frontend/session/KivAllowedServers.h"

#include <gtest/gtest.h>

using KivWebSocketServer::CKivAllowedServers;

TEST(AllowedServers, ListsDecideWhichServersAndPortsAreAllowed) {
    struct Case {
        const char* list;
        const char* host;
        int port;
        bool allowed;
    } cases[] = {
        {"", "203.0.113.9", 5060, true},  // empty: any
        {"  ", "sip.example.test", 1, true},
        {"sip.example.test", "SIP.Example.Test", 5070, true},
        {"sip.example.test", "other.example.test", 5060, false},
        {"sip.example.test:5060", "sip.example.test", 5061, false},
        {"sip.example.test:5060", "sip.example.test", 5060, true},
        {"192.0.2.10", "192.0.2.10", 9, true},
        {"192.0.2.10", "192.0.2.11", 9, false},
        {"192.0.2.0/24:5060, 10.1.0.0/16", "192.0.2.200", 5060, true},
        {"192.0.2.0/24:5060, 10.1.0.0/16", "192.0.2.200", 5080, false},
        {"192.0.2.0/24:5060,10.1.0.0/16", "10.1.255.1", 1234, true},
        {"192.0.2.0/24:5060 10.1.0.0/16", "10.2.0.1", 1234, false},
        {"0.0.0.0/0", "198.51.100.1", 5060, true},
        {"0.0.0.0/0", "pbx.example.test", 5060, false},    // a name never matches a range
        {"pbx.example.test", "192.0.2.1", 5060, false},    // nor an address a name
        {"192.0.2.1:99999", "192.0.2.1", 5060, false},     // unreadable entries allow nothing
        {"192.0.2.1/33", "192.0.2.1", 5060, false},
        {"bad/name", "bad", 5060, false},
        {"x.test:", "x.test", 5060, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CKivAllowedServers(c.list).Allows(c.host, c.port), c.allowed)
            << "'" << c.list << "' " << c.host << ":" << c.port;
    }
    EXPECT_TRUE(CKivAllowedServers("").AllowsAny());
    EXPECT_FALSE(CKivAllowedServers("bad/name").AllowsAny());
    // A list set without one readable entry is refused at start; one good entry is enough.
    EXPECT_TRUE(CKivAllowedServers("").IsUsable());
    EXPECT_TRUE(CKivAllowedServers(" , ").IsUsable());  // no entry at all: as if not set
    EXPECT_FALSE(CKivAllowedServers("bad/name, 192.0.2.1/33").IsUsable());
    EXPECT_TRUE(CKivAllowedServers("bad/name, pbx.example.test").IsUsable());
}
