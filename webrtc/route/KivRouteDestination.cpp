// The matched routing-table entry towards an address, over rtnetlink
// (RTM_GETROUTE with RTM_F_FIB_MATCH).
#include "webrtc/route/KivRouteDestination.h"

#include "syslib/KivRouteLookup.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

namespace KivWebRTC {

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
    return KivSocketLib::AskRouteTable(destAddr, true, [&routeDest](const uint8_t* data, size_t len, uint32_t seq) {
        return ParseRouteReplyDestination(data, len, seq, routeDest);
    });
}

} // namespace KivWebRTC
