/*
 * The live backend's device list: rebuilt from a full rtnetlink dump at start
 * and after every link or IPv4 address event, and handed to kl_devices_sync;
 * the TUN device is left out of it.
 */
#include "KL_LiveInternal.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace kl_live {

/* ------------------------------------------------------------ rtnetlink */

namespace {

/* A text attribute, which may lack its terminator. */
std::string prv_Text(const uint8_t* pData, size_t ulData)
{
    // strnlen stops at the first NUL or at ulData, whichever comes first, so an unterminated
    // attribute such as the 4 bytes of eth0 still gives "eth0" and nothing past the attribute is
    // read.
    const auto* psz = reinterpret_cast<const char*>(pData);
    return std::string(psz, strnlen(psz, ulData));
}

/* Every device and its IPv4 addresses, by index, the TUN device left out. */
bool prv_ReadDevices(int32_t iSkipIndex, std::vector<KL_DevSpec>* pspecs)
{
    std::vector<std::vector<uint8_t>> links, addrs;
    // Both dumps must succeed. If either fails, the function returns false before pspecs is
    // touched.
    if (!NlDump(RTM_GETLINK, AF_UNSPEC, &links) || !NlDump(RTM_GETADDR, AF_INET, &addrs)) return false;
    // The map is keyed by index, so a repeated index keeps the values of its last message, and the
    // result comes out in ascending index order.
    std::map<int32_t, KL_DevSpec> byIndex;
    for (const std::vector<uint8_t>& m : links) {
        auto* nh = reinterpret_cast<const nlmsghdr*>(m.data());
        if (nh->nlmsg_type != RTM_NEWLINK) continue;
        auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(nh));
        if (ifi->ifi_index == iSkipIndex) continue;
        KL_DevSpec spec{};
        spec.ifindex = ifi->ifi_index;
        spec.flags = ifi->ifi_flags;
        spec.type = ifi->ifi_type;
        // Types 1 and 772 get a link header of KL_ETH_HLEN bytes; every other type gets none.
        spec.hardHeaderLen = ifi->ifi_type == 1 || ifi->ifi_type == 772 ? KL_ETH_HLEN : 0;
        int iLen = static_cast<int>(IFLA_PAYLOAD(nh));
        // RTA_OK stops the walk at the first attribute that is short or runs past the IFLA_PAYLOAD
        // bytes that follow the ifinfomsg.
        for (auto* rta = IFLA_RTA(ifi); RTA_OK(rta, iLen); rta = RTA_NEXT(rta, iLen)) {
            const auto* pData = static_cast<const uint8_t*>(RTA_DATA(rta));
            size_t ulData = RTA_PAYLOAD(rta);
            switch (rta->rta_type) {
            case IFLA_IFNAME: spec.name = prv_Text(pData, ulData); break;
            case IFLA_MTU:
                if (ulData >= 4) std::memcpy(&spec.mtu, pData, 4);
                break;
            case IFLA_ADDRESS:
                // The length is clamped to KL_MAX_ADDR_LEN so the copy always fits spec.addr.
                spec.addrLen = static_cast<uint8_t>(std::min<size_t>(ulData, KL_MAX_ADDR_LEN));
                std::memcpy(spec.addr, pData, spec.addrLen);
                break;
            case IFLA_BROADCAST: std::memcpy(spec.broadcast, pData, std::min<size_t>(ulData, KL_MAX_ADDR_LEN)); break;
            default: break;
            }
        }
        byIndex[spec.ifindex] = spec;
    }
    for (const std::vector<uint8_t>& m : addrs) {
        auto* nh = reinterpret_cast<const nlmsghdr*>(m.data());
        if (nh->nlmsg_type != RTM_NEWADDR) continue;
        auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nh));
        auto it = byIndex.find(static_cast<int32_t>(ifa->ifa_index));
        // Addresses of indexes missing from the link dump are dropped. The skipped TUN index is
        // one of these.
        if (ifa->ifa_family != AF_INET || it == byIndex.end()) continue;
        KL_AddrSpec a{};
        a.ucPrefixLen = ifa->ifa_prefixlen;
        // For prefix 24, 0xFFFFFFFF << 8 gives 0xFFFFFF00, stored in network order. Prefix 0 is
        // taken apart because shifting a 32-bit value by 32 is undefined.
        a.ulMask = htonl(ifa->ifa_prefixlen == 0 ? 0 : 0xFFFFFFFFu << (32 - ifa->ifa_prefixlen));
        // The header holds only 8 bits of flags; an IFA_FLAGS attribute replaces them with its
        // full 32.
        uint32_t ulFlags = ifa->ifa_flags;
        bool bHaveLocal = false;
        int iLen = static_cast<int>(IFA_PAYLOAD(nh));
        for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, iLen); rta = RTA_NEXT(rta, iLen)) {
            const auto* pData = static_cast<const uint8_t*>(RTA_DATA(rta));
            size_t ulData = RTA_PAYLOAD(rta);
            switch (rta->rta_type) {
            case IFA_LOCAL:
                if (ulData >= 4) {
                    std::memcpy(&a.ulLocal, pData, 4);
                    bHaveLocal = true;
                }
                break;
            case IFA_ADDRESS:
                // IFA_LOCAL always wins. It overwrites an IFA_ADDRESS read before it, and once it
                // is seen a later IFA_ADDRESS is ignored.
                if (ulData >= 4 && !bHaveLocal) std::memcpy(&a.ulLocal, pData, 4);
                break;
            case IFA_BROADCAST:
                if (ulData >= 4) std::memcpy(&a.ulBroadcast, pData, 4);
                break;
            case IFA_LABEL: a.label = prv_Text(pData, ulData); break;
            case IFA_FLAGS:
                if (ulData >= 4) std::memcpy(&ulFlags, pData, 4);
                break;
            default: break;
            }
        }
        a.bSecondary = (ulFlags & IFA_F_SECONDARY) != 0;
        // An address without a label takes its device's name.
        if (a.label.empty()) a.label = it->second.name;
        it->second.addrs.push_back(a);
    }
    // pspecs is cleared only here, after both dumps were read.
    pspecs->clear();
    for (auto& [index, spec] : byIndex) {
        // bHasInet is set when the device kept at least one IPv4 address.
        spec.bHasInet = !spec.addrs.empty();
        pspecs->push_back(spec);
    }
    return true;
}

}  // namespace

bool NlDump(uint16_t usType, uint8_t ucFamily, std::vector<std::vector<uint8_t>>* pmsgs)
{
    // Each dump uses a socket of its own, so its answer never mixes with the messages waiting on
    // the event socket.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr nh;
        rtgenmsg g;
    } req{};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    req.nh.nlmsg_type = usType;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    req.g.rtgen_family = ucFamily;
    if (send(fd, &req, req.nh.nlmsg_len, 0) < 0) {
        close(fd);
        return false;
    }
    // A single buffer is reused by every recv; each message is copied into pmsgs before the next
    // read overwrites it.
    std::vector<uint8_t> buf(64 * 1024);
    bool bDone = false, bOk = true;
    while (!bDone && bOk) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            bOk = false;
            break;
        }
        int iLeft = static_cast<int>(n);
        for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, iLeft); nh = NLMSG_NEXT(nh, iLeft)) {
            // NLMSG_DONE ends the dump with success, NLMSG_ERROR with failure. Messages already
            // appended stay in pmsgs either way, since this function never clears it.
            if (nh->nlmsg_type == NLMSG_DONE) {
                bDone = true;
                break;
            }
            if (nh->nlmsg_type == NLMSG_ERROR) {
                bOk = false;
                break;
            }
            auto* p = reinterpret_cast<uint8_t*>(nh);
            pmsgs->emplace_back(p, p + nh->nlmsg_len);
        }
    }
    close(fd);
    return bOk;
}

bool SyncDevices()
{
    std::vector<KL_DevSpec> specs;
    // Without state the skipped index is 0, which no device has, so every device is kept.
    if (!prv_ReadDevices(g_plive != nullptr ? g_plive->iTunIndex : 0, &specs)) return false;
    kl_devices_sync(specs);
    return true;
}

int OpenNlEvents()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // Neighbour events arrive on this socket too; DrainNlEvents separates them from link and
    // address events.
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_NEIGH;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void DrainNlEvents()
{
    alignas(nlmsghdr) uint8_t buf[16384];
    bool bDevices = false;
    ssize_t n;
    // The loop ends when recv returns 0 or -1. The latter includes EAGAIN once the socket is
    // empty.
    while ((n = recv(g_plive->iNlEventFd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
        int iLeft = static_cast<int>(n);
        for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, iLeft); nh = NLMSG_NEXT(nh, iLeft)) {
            // Any message that is not a neighbour event only marks the list stale. A burst of link
            // and address events therefore costs one pair of dumps after the loop, not one per
            // event.
            if (nh->nlmsg_type == RTM_NEWNEIGH || nh->nlmsg_type == RTM_DELNEIGH)
                NeighEvent(nh);
            else
                bDevices = true;
        }
    }
    /* Events lost to a full socket may have been of any kind: read the device list again. */
    if (n < 0 && errno == ENOBUFS) {
        bDevices = true;
        if (!NeighResync()) kl_printk("reading the neighbour table failed\n");
    }
    if (!bDevices) return;
    // kl_devices_sync runs inside a process-context scope that lasts until the function returns.
    kl_context_scope ctx(KL_CTX_PROCESS);
    if (!SyncDevices()) kl_printk("reading the device list failed\n");
}

}  // namespace kl_live
