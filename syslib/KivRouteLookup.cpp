// Best-route lookup over rtnetlink (RTM_GETROUTE).
#include "syslib/KivRouteLookup.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace KivSocketLib {
namespace {

std::atomic<uint32_t> g_routeSeq{1};

} // namespace

bool ParseRouteReplyInterface(const uint8_t* data, size_t len, uint32_t seq, uint32_t& ifIndex) {
    if (!data) return false;
    // Netlink messages are 4-byte aligned; copy so that the headers can be read
    // in place whatever the caller's buffer alignment.
    alignas(nlmsghdr) uint8_t copy[8192];
    if (len > sizeof copy) return false;
    std::memcpy(copy, data, len);
    int left = static_cast<int>(len);
    for (auto* h = reinterpret_cast<nlmsghdr*>(copy); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return false;
        if (h->nlmsg_type != RTM_NEWROUTE) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
        int attrLeft = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(route); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
            if (a->rta_type != RTA_OIF) continue;
            if (RTA_PAYLOAD(a) < sizeof(uint32_t)) return false;
            uint32_t index;
            std::memcpy(&index, RTA_DATA(a), sizeof index);
            if (index == 0) return false;
            ifIndex = index;
            return true;
        }
        return false;  // an answer without an interface (multipath, blackhole)
    }
    return false;
}

bool AskRouteTable(uint32_t destAddr, bool fibMatch, const RouteReplyReader& read) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;

    struct {
        nlmsghdr header;
        rtmsg route;
        alignas(NLMSG_ALIGNTO) unsigned char attrs[RTA_SPACE(sizeof(uint32_t))];
    } request;
    std::memset(&request, 0, sizeof request);
    const uint32_t seq = g_routeSeq.fetch_add(1);
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = seq;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = 32;
    request.route.rtm_flags = fibMatch ? RTM_F_FIB_MATCH : 0;
    auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<unsigned char*>(&request) +
                                           NLMSG_ALIGN(request.header.nlmsg_len));
    attr->rta_type = RTA_DST;
    attr->rta_len = RTA_LENGTH(sizeof(uint32_t));
    std::memcpy(RTA_DATA(attr), &destAddr, sizeof destAddr);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_SPACE(sizeof(uint32_t));

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool ok = false;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(request.header.nlmsg_len)) {
        alignas(nlmsghdr) uint8_t answer[8192];
        const ssize_t n = recv(fd, answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC);
        if (n > 0 && static_cast<size_t>(n) <= sizeof answer)
            ok = read(answer, static_cast<size_t>(n), seq);
    }
    close(fd);
    return ok;
}

bool GetBestRouteInterface(uint32_t destAddr, uint32_t& ifIndex) {
    const auto readInterface = [&ifIndex](const uint8_t* data, size_t len, uint32_t seq) {
        return ParseRouteReplyInterface(data, len, seq, ifIndex);
    };
    return AskRouteTable(destAddr, true, readInterface) || AskRouteTable(destAddr, false, readInterface);
}

} // namespace KivSocketLib
