// The matched routing-table entry towards an address, over rtnetlink
// (RTM_GETROUTE with RTM_F_FIB_MATCH).
#include "webrtc/route/KivRouteDestination.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace KivWebRTC {
namespace {

std::atomic<uint32_t> g_destinationSeq{1};

} // namespace

bool ParseRouteReplyDestination(const uint8_t* data, size_t len, uint32_t seq, uint32_t& routeDest) {
    if (!data) return false;
    // Netlink headers are read in place from an aligned copy.
    alignas(nlmsghdr) uint8_t copy[8192];
    if (len > sizeof copy) return false;
    std::memcpy(copy, data, len);
    // Message by message, each checked against what is left before it is read.
    for (size_t at = 0; len - at >= sizeof(nlmsghdr);) {
        auto* h = reinterpret_cast<nlmsghdr*>(copy + at);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - at) return false;
        at += NLMSG_ALIGN(h->nlmsg_len);
        if (at > len) at = len;
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return false;
        if (h->nlmsg_type != RTM_NEWROUTE) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
        if (route->rtm_family != AF_INET || route->rtm_dst_len > 32) return false;
        if (route->rtm_dst_len == 0) {
            routeDest = 0;  // the default route
            return true;
        }
        int attrLeft = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(route); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
            if (a->rta_type != RTA_DST) continue;
            if (RTA_PAYLOAD(a) < sizeof(uint32_t)) return false;
            uint32_t dest;
            std::memcpy(&dest, RTA_DATA(a), sizeof dest);
            routeDest = dest;
            return true;
        }
        return false;  // a prefix without its destination
    }
    return false;
}

bool GetBestRouteDestination(uint32_t destAddr, uint32_t& routeDest) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        rtmsg route;
        alignas(NLMSG_ALIGNTO) unsigned char attrs[RTA_SPACE(sizeof(uint32_t))];
    } request;
    std::memset(&request, 0, sizeof request);
    const uint32_t seq = g_destinationSeq.fetch_add(1);
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = seq;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = 32;
    request.route.rtm_flags = RTM_F_FIB_MATCH;
    auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<unsigned char*>(&request) +
                                           NLMSG_ALIGN(request.header.nlmsg_len));
    attr->rta_type = RTA_DST;
    attr->rta_len = RTA_LENGTH(sizeof(uint32_t));
    std::memcpy(RTA_DATA(attr), &destAddr, sizeof destAddr);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_SPACE(sizeof(uint32_t));

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool ok = false;
    // The kernel answers inside the send call, so the answer is read without
    // waiting: a missing answer is a failure, never a hang.
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(request.header.nlmsg_len)) {
        alignas(nlmsghdr) uint8_t answer[8192];
        const ssize_t n = recv(fd, answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC);
        if (n > 0 && static_cast<size_t>(n) <= sizeof answer)
            ok = ParseRouteReplyDestination(answer, static_cast<size_t>(n), seq, routeDest);
    }
    close(fd);
    return ok;
}

} // namespace KivWebRTC
