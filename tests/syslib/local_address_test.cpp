#include "syslib/KivLocalAddress.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

using namespace KivSystemLib;

namespace {

TEST(KivLocalAddress, ClassesGoByTextPrefix) {
    struct Case {
        const char* ip;
        bool loopbackOrLinkLocal;
        bool privateLan;
        bool isPublic;
    } cases[] = {
        {"127.0.0.1", true, false, false},
        {"169.254.3.4", true, false, false},
        {"192.168.1.5", false, true, false},
        {"172.217.1.1", false, true, false}, // all of 172. counts as private
        {"172.16.0.1", false, true, false},
        {"10.0.0.1", false, true, false},
        {"192.0.2.1", false, true, false},
        {"100.64.0.1", false, false, true},
        {"203.0.113.7", false, false, true},
        {"8.8.8.8", false, false, true},
        {"101.2.3.4", false, false, true}, // "10" without the dot
        {"1270.0.0.1", false, false, true},
        {"127", false, false, true},       // shorter than the prefix
        {"10.", false, true, false},
        {"10", false, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsLoopbackOrLinkLocalIP(c.ip), c.loopbackOrLinkLocal) << c.ip;
        EXPECT_EQ(IsPrivateLanIP(c.ip), c.privateLan) << c.ip;
        EXPECT_EQ(IsPublicIP(c.ip), c.isPublic) << c.ip;
    }
    EXPECT_FALSE(IsLoopbackOrLinkLocalIP(nullptr));
    EXPECT_FALSE(IsPrivateLanIP(nullptr));
}

CKivStringList ListOf(std::initializer_list<const char*> ips) {
    CKivStringList list;
    for (const char* ip : ips) list.AddTail(ip);
    return list;
}

TEST(KivLocalAddress, DefaultChoice) {
    struct Case {
        std::vector<const char*> list;
        const char* local;
        const char* socket;
    } cases[] = {
        {{"127.0.0.1", "192.168.1.5", "203.0.113.7"}, "203.0.113.7", "203.0.113.7"},
        {{"127.0.0.1", "192.168.1.5"}, "192.168.1.5", "192.168.1.5"},
        {{"127.0.0.1"}, "127.0.0.1", "127.0.0.1"},
        {{"127.0.0.1", "169.254.3.4"}, "127.0.0.1", "169.254.3.4"},
        {{}, "127.0.0.1", "127.0.0.1"},
        {{"10.1.1.1", "8.8.4.4", "8.8.8.8"}, "8.8.4.4", "8.8.4.4"},
        // A pass stops at an empty entry: the public address after it is not reached.
        {{"10.1.1.1", "", "8.8.8.8"}, "10.1.1.1", "10.1.1.1"},
        {{"", "8.8.8.8"}, "", ""},
    };
    for (const Case& c : cases) {
        CKivStringList list;
        for (const char* ip : c.list) list.AddTail(ip);
        EXPECT_STREQ(ChooseDefaultLocalIP(list).GetText(), c.local) << c.list.size();
        EXPECT_STREQ(ChooseDefaultSocketIP(list).GetText(), c.socket) << c.list.size();
    }
}

std::vector<std::string> Texts(const CKivStringList& list) {
    std::vector<std::string> out;
    for (auto* n = list.GetHead(); n; n = n->next) out.push_back(n->text.GetText());
    return out;
}

TEST(KivLocalAddress, ReadsTheMachinesTable) {
    // The stale entry shows that GetLocalIPList replaces the content of the list.
    // GetInterfaceIPList below appends instead, so its callers must clear the list themselves if
    // they want a fresh one.
    CKivStringList list = ListOf({"stale"});
    GetLocalIPList(list);
    const std::vector<std::string> all = Texts(list);
    EXPECT_NE(std::find(all.begin(), all.end(), "127.0.0.1"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "stale"), all.end());
    for (const std::string& ip : all) {
        in_addr a{};
        // inet_pton accepts only complete dotted IPv4 text, so an IPv6 address or an empty entry
        // in the list would fail here.
        EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    }

    // The loopback interface's list is appended to what is there.
    CKivStringList lo = ListOf({"kept"});
    ASSERT_TRUE(GetInterfaceIPList(if_nametoindex("lo"), lo));
    const std::vector<std::string> loTexts = Texts(lo);
    ASSERT_GE(loTexts.size(), 2u);
    EXPECT_EQ(loTexts[0], "kept");
    EXPECT_NE(std::find(loTexts.begin(), loTexts.end(), "127.0.0.1"), loTexts.end());

    CKivStringList none;
    // Index 0 belongs to no interface; if_nametoindex returns it for an unknown name. The call
    // still succeeds and adds nothing, so true does not mean that an address was found.
    EXPECT_TRUE(GetInterfaceIPList(0, none));
    EXPECT_EQ(none.GetCount(), 0u);

    const CKivString def = GetDefaultLocalIP();
    EXPECT_FALSE(def.IsEmpty());
    // The expected value comes from the list read at the start of the test, so an address that
    // changes in between would make this fail.
    EXPECT_STREQ(def.GetText(), ChooseDefaultLocalIP(list).GetText());
    EXPECT_STREQ(GetDefaultSocketIP().GetText(), ChooseDefaultSocketIP(list).GetText());
}

TEST(KivLocalAddress, ResolveIPv4) {
    uint32_t addr = 1;
    ASSERT_TRUE(ResolveIPv4("0.0.0.0", &addr));
    EXPECT_EQ(addr, 0u);
    ASSERT_TRUE(ResolveIPv4("192.0.2.9", &addr));
    EXPECT_EQ(addr, htonl(0xC0000209));
    ASSERT_TRUE(ResolveIPv4("localhost", &addr));
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    // A dotted broadcast address is an address; only a name that resolves
    // to it counts as unresolved.
    ASSERT_TRUE(ResolveIPv4("255.255.255.255", &addr));
    EXPECT_EQ(addr, 0xFFFFFFFFu);

    for (const char* bad : {"", "not a host name", "256.1.1.1.", "host..invalid"}) {
        // A failure must leave the output alone, so the 7 has to survive each bad name. Callers
        // therefore need the return value to know whether the address is fresh.
        addr = 7;
        EXPECT_FALSE(ResolveIPv4(bad, &addr)) << bad;
        EXPECT_EQ(addr, 7u) << bad;
    }
    EXPECT_FALSE(ResolveIPv4(nullptr, &addr));
    // The output pointer is optional, which lets a caller just test whether a name resolves.
    EXPECT_TRUE(ResolveIPv4("127.0.0.1", nullptr));
}

} // namespace
