#include "syslib/KivLocalAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace KivSystemLib {

namespace {

bool HasPrefix(const char* ip, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return ip && std::strlen(ip) >= n && std::memcmp(ip, prefix, n) == 0;
}

// Interface index of a getifaddrs entry; alias labels ("eth0:1") name their
// interface before the colon.
uint32_t InterfaceIndex(const char* name) {
    if (!name) return 0;
    std::string base(name);
    const size_t colon = base.find(':');
    if (colon != std::string::npos) base.resize(colon);
    return if_nametoindex(base.c_str());
}

// Appends the IPv4 addresses of the table, all of them or those of one
// interface; false when the table cannot be read.
bool ReadAddressTable(bool oneInterface, uint32_t ifIndex, CKivStringList& list) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    for (ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (oneInterface) {
            const uint32_t index = InterfaceIndex(a->ifa_name);
            if (index == 0 || index != ifIndex) continue;
        }
        char text[22] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) list.AddTail(text);
    }
    freeifaddrs(all);
    return true;
}

// The first address of the list that passes test; a pass ends at an empty entry.
const CKivStringList::Node* FirstOf(const CKivStringList& list, bool (*test)(const char*)) {
    for (const CKivStringList::Node* n = list.GetHead(); n; n = n->next) {
        if (n->text.IsEmpty()) return nullptr;
        if (test(n->text.GetText())) return n;
    }
    return nullptr;
}

bool IsLinkLocalText(const char* ip) { return HasPrefix(ip, "169."); }

CKivString Choose(const CKivStringList& list, bool (*thirdPass)(const char*)) {
    if (!list.GetHead()) return CKivString("127.0.0.1");
    for (auto test : {&IsPublicIP, &IsPrivateLanIP, thirdPass})
        if (const CKivStringList::Node* n = FirstOf(list, test)) return n->text;
    return list.GetHead()->text;
}

} // namespace

void GetLocalIPList(CKivStringList& list) {
    list.RemoveAll();
    if (!ReadAddressTable(false, 0, list)) list.RemoveAll();
}

bool GetInterfaceIPList(uint32_t ifIndex, CKivStringList& list) {
    CKivStringList found;
    if (!ReadAddressTable(true, ifIndex, found)) return false;
    for (const CKivStringList::Node* n = found.GetHead(); n; n = n->next) list.AddTail(n->text.GetText());
    return true;
}

CKivString ChooseDefaultLocalIP(const CKivStringList& list) { return Choose(list, &IsLoopbackOrLinkLocalIP); }

CKivString ChooseDefaultSocketIP(const CKivStringList& list) { return Choose(list, &IsLinkLocalText); }

CKivString GetDefaultLocalIP() {
    CKivStringList list;
    GetLocalIPList(list);
    return ChooseDefaultLocalIP(list);
}

CKivString GetDefaultSocketIP() {
    CKivStringList list;
    GetLocalIPList(list);
    return ChooseDefaultSocketIP(list);
}

bool IsLoopbackOrLinkLocalIP(const char* ip) { return HasPrefix(ip, "169.") || HasPrefix(ip, "127."); }

bool IsPrivateLanIP(const char* ip) {
    return HasPrefix(ip, "192.") || HasPrefix(ip, "172.") || HasPrefix(ip, "10.");
}

bool IsPublicIP(const char* ip) {
    return !HasPrefix(ip, "192.") && !HasPrefix(ip, "172.") && !HasPrefix(ip, "127.") &&
           !HasPrefix(ip, "169.") && !HasPrefix(ip, "10.");
}

bool ResolveIPv4(const char* text, uint32_t* addr) {
    if (CKivString::IsTextEmpty(text)) return false;
    in_addr direct{};
    if (inet_pton(AF_INET, text, &direct) == 1) {
        if (addr) *addr = direct.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* results = nullptr;
    if (getaddrinfo(text, "0", &hints, &results) != 0) return false;
    bool found = false;
    uint32_t value = 0;
    for (addrinfo* r = results; r; r = r->ai_next) {
        if (r->ai_family == AF_INET && r->ai_addr && r->ai_addrlen >= sizeof(sockaddr_in)) {
            value = reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr.s_addr;
            found = value != INADDR_NONE;
            break;
        }
    }
    freeaddrinfo(results);
    if (found && addr) *addr = value;
    return found;
}

} // namespace KivSystemLib
