/*
 * The live backend: see KL_Live.h.
 *
 * State (g_live) is made by kl_live_start and removed by kl_live_stop; the
 * threads only read it, except the counters (atomics). The device list is
 * rebuilt from a full rtnetlink dump at start and after every link or IPv4
 * address event, and handed to kl_devices_sync; the TUN device is left out
 * of it. Every program run (tc) gets its arguments as a vector, no shell.
 *
 * Each receive thread owns its batch buffers (ReceiveBatch), the queue of
 * routed sends and one packet socket per device; t_psendq points at that
 * queue only while a batch is handed on, so the timer thread and the command
 * path always send at once. Every batch ends with the queue empty. The
 * sockets that send (TUN, raw IPv4, whole frames) are shared by every
 * thread: each write or send carries one whole packet, which the kernel
 * takes atomically, and one flow is sent by one thread only. The counters
 * are atomics; what the layer below keeps per thread (context, interrupt
 * flag, locks held) is thread-local there.
 */
#include "KL_Live.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "KL_Internal.h"

namespace {

struct Offloads {
    uint32_t aulSaved[4];
    bool abSaved[4];
};

/* ethtool get/set command pairs: transmit checksum, TSO, GSO, GRO. */
constexpr uint32_t kaulEthtoolGet[4] = {ETHTOOL_GTXCSUM, ETHTOOL_GTSO, ETHTOOL_GGSO, ETHTOOL_GGRO};
constexpr uint32_t kaulEthtoolSet[4] = {ETHTOOL_STXCSUM, ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO};

struct Managed {
    std::string name;
    int32_t ifindex = 0;
    std::vector<int> aiPacketFd; /* one per receive thread, in thread order */
    int iRawFd = -1; /* raw IPv4 socket bound to the device */
    bool bFilter = false;
    Offloads offloads{};
};

struct LiveState {
    std::vector<Managed> managed;
    std::string tunName;
    int iTunFd = -1;
    int32_t iTunIndex = 0;
    int iRawFd = -1;       /* raw IPv4 socket for devices not managed */
    int iFrameFd = -1;     /* packet socket for whole frames */
    int iNlEventFd = -1;   /* rtnetlink events */
    int iWakeFd = -1;
    std::atomic<bool> bStop{false};
    uint32_t ulRxThreads = 1;
    std::vector<std::thread> receivers;
    std::thread ticker;
};

LiveState* g_plive = nullptr;

std::atomic<uint64_t> g_ullReceived{0}, g_ullToStack{0}, g_ullRouted{0}, g_ullFrames{0}, g_ullSendErrors{0},
    g_ullLateSendErrors{0}, g_ullChecksums{0};

std::string prv_Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

/* Runs a program with its arguments; its exit status (or -1). Output goes to /dev/null when bQuiet. */
int prv_Run(const std::vector<std::string>& args, bool bQuiet)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            if (bQuiet) dup2(fd, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

bool prv_WriteProc(const std::string& path, const char* pszValue)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool bOk = write(fd, pszValue, std::strlen(pszValue)) == static_cast<ssize_t>(std::strlen(pszValue));
    close(fd);
    return bOk;
}

int prv_ReadProcInt(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[32] = {};
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    return n > 0 ? std::atoi(buf) : -1;
}

/* ------------------------------------------------------------- ethtool */

bool prv_Ethtool(int fd, const std::string& dev, uint32_t ulCmd, uint32_t* pulData)
{
    ethtool_value ev{};
    ev.cmd = ulCmd;
    ev.data = *pulData;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&ev);
    if (ioctl(fd, SIOCETHTOOL, &ifr) != 0) return false;
    *pulData = ev.data;
    return true;
}

/* Turns the four offloads off, keeping what they were in *poff (when given). */
bool prv_OffloadsOff(const std::string& dev, Offloads* poff, std::string* perr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *perr = prv_Errno("socket for ethtool");
        return false;
    }
    bool bOk = true;
    for (int i = 0; i < 4; i++) {
        uint32_t ulNow = 0;
        bool bHave = prv_Ethtool(fd, dev, kaulEthtoolGet[i], &ulNow);
        if (poff != nullptr) {
            poff->abSaved[i] = bHave;
            poff->aulSaved[i] = ulNow;
        }
        if (!bHave || ulNow == 0) continue;
        uint32_t ulOff = 0;
        if (!prv_Ethtool(fd, dev, kaulEthtoolSet[i], &ulOff)) {
            *perr = prv_Errno("turning off offloads of " + dev);
            bOk = false;
        }
    }
    close(fd);
    return bOk;
}

void prv_OffloadsRestore(const std::string& dev, const Offloads& off)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    for (int i = 0; i < 4; i++) {
        if (!off.abSaved[i] || off.aulSaved[i] == 0) continue;
        uint32_t ulValue = off.aulSaved[i];
        prv_Ethtool(fd, dev, kaulEthtoolSet[i], &ulValue);
    }
    close(fd);
}

/* ------------------------------------------------------------ rtnetlink */

/* Sends one dump request and collects the messages of the answer. */
bool prv_NlDump(uint16_t usType, uint8_t ucFamily, std::vector<std::vector<uint8_t>>* pmsgs)
{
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

/* A text attribute, which may lack its terminator. */
std::string prv_Text(const uint8_t* pData, size_t ulData)
{
    const auto* psz = reinterpret_cast<const char*>(pData);
    return std::string(psz, strnlen(psz, ulData));
}

/* Every device and its IPv4 addresses, by index, the TUN device left out. */
bool prv_ReadDevices(int32_t iSkipIndex, std::vector<KL_DevSpec>* pspecs)
{
    std::vector<std::vector<uint8_t>> links, addrs;
    if (!prv_NlDump(RTM_GETLINK, AF_UNSPEC, &links) || !prv_NlDump(RTM_GETADDR, AF_INET, &addrs)) return false;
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
        spec.hardHeaderLen = ifi->ifi_type == 1 || ifi->ifi_type == 772 ? KL_ETH_HLEN : 0;
        int iLen = static_cast<int>(IFLA_PAYLOAD(nh));
        for (auto* rta = IFLA_RTA(ifi); RTA_OK(rta, iLen); rta = RTA_NEXT(rta, iLen)) {
            const auto* pData = static_cast<const uint8_t*>(RTA_DATA(rta));
            size_t ulData = RTA_PAYLOAD(rta);
            switch (rta->rta_type) {
            case IFLA_IFNAME: spec.name = prv_Text(pData, ulData); break;
            case IFLA_MTU:
                if (ulData >= 4) std::memcpy(&spec.mtu, pData, 4);
                break;
            case IFLA_ADDRESS:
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
        if (ifa->ifa_family != AF_INET || it == byIndex.end()) continue;
        KL_AddrSpec a{};
        a.ucPrefixLen = ifa->ifa_prefixlen;
        a.ulMask = htonl(ifa->ifa_prefixlen == 0 ? 0 : 0xFFFFFFFFu << (32 - ifa->ifa_prefixlen));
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
        if (a.label.empty()) a.label = it->second.name;
        it->second.addrs.push_back(a);
    }
    pspecs->clear();
    for (auto& [index, spec] : byIndex) {
        spec.bHasInet = !spec.addrs.empty();
        pspecs->push_back(spec);
    }
    return true;
}

bool prv_SyncDevices()
{
    std::vector<KL_DevSpec> specs;
    if (!prv_ReadDevices(g_plive != nullptr ? g_plive->iTunIndex : 0, &specs)) return false;
    kl_devices_sync(specs);
    return true;
}

int prv_OpenNlEvents()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* ------------------------------------------------------------- checksums */

uint32_t prv_Sum(const uint8_t* p, uint32_t n)
{
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (i < n) sum += static_cast<uint32_t>(p[i] << 8);
    return sum;
}

}  // namespace

bool kl_live_complete_checksum(uint8_t* pip, uint32_t ulLen)
{
    if (ulLen < 20) return false;
    uint32_t ulHl = (pip[0] & 0x0F) * 4u;
    uint32_t ulTot = static_cast<uint32_t>(pip[2] << 8 | pip[3]);
    if (ulHl < 20 || ulTot > ulLen || ulTot < ulHl) return false;
    if ((pip[6] & 0x3F) != 0 || pip[7] != 0) return false; /* a fragment: nothing to complete here */
    uint8_t ucProto = pip[9];
    uint32_t ulL4 = ulTot - ulHl;
    uint32_t ulField;
    if (ucProto == 6 && ulL4 >= 20)
        ulField = 16;
    else if (ucProto == 17 && ulL4 >= 8)
        ulField = 6;
    else
        return false;
    uint8_t* pl4 = pip + ulHl;
    pl4[ulField] = 0;
    pl4[ulField + 1] = 0;
    uint32_t ulPseudo = prv_Sum(pip + 12, 8) + ucProto + ulL4;
    uint16_t usSum = kl_ip_checksum(pl4, ulL4, ulPseudo);
    if (ucProto == 17 && usSum == 0) usSum = 0xFFFF;
    pl4[ulField] = static_cast<uint8_t>(usSum >> 8);
    pl4[ulField + 1] = static_cast<uint8_t>(usSum);
    return true;
}

namespace {

/* --------------------------------------------------------- transmission */

/* Frames read by one recvmmsg, and sends one sendmmsg may carry. */
constexpr uint32_t kulBatch = 64;

/*
 * Sends on a route queued during one receive batch, all on one raw socket,
 * in the order the handlers made them. Only the receive thread queues, and
 * only while it works through a batch (t_psendq set); every other send of
 * that thread (TUN, whole frames, fragments, a shared buffer) empties the
 * queue first, so what leaves the host keeps the order it was made in. Each
 * queued buffer holds a reference of its own until the flush.
 */
struct SendQueue {
    int fd = -1;
    uint32_t ulCount = 0;
    kl_sk_buff* apskb[kulBatch] = {};
    sockaddr_in ato[kulBatch] = {};
    iovec aiov[kulBatch] = {};
    mmsghdr amsg[kulBatch] = {};
};

thread_local SendQueue* t_psendq = nullptr;

int prv_RawFdFor(const kl_net_device* dev)
{
    for (const Managed& m : g_plive->managed)
        if (m.ifindex == dev->ifindex) return m.iRawFd;
    return g_plive->iRawFd;
}

/* Sends everything queued, one message at a time past a refusal, and releases the buffers. */
void prv_FlushQueue(SendQueue* pq)
{
    uint32_t ulDone = 0;
    while (ulDone < pq->ulCount) {
        int iSent = sendmmsg(pq->fd, pq->amsg + ulDone, pq->ulCount - ulDone, MSG_DONTWAIT);
        if (iSent > 0) {
            g_ullRouted += static_cast<uint64_t>(iSent);
            ulDone += static_cast<uint32_t>(iSent);
        } else if (iSent < 0 && errno == EINTR) {
            continue;
        } else {
            /* The first message left was refused: count it, as its own sendto would have been. */
            g_ullSendErrors++;
            g_ullLateSendErrors++;
            ulDone++;
        }
    }
    for (uint32_t i = 0; i < pq->ulCount; i++) {
        kl_kfree_skb(pq->apskb[i]);
        pq->apskb[i] = nullptr;
    }
    pq->ulCount = 0;
}

/* Sends what the receive thread has queued (nothing to do on any other thread). */
void prv_FlushQueued()
{
    if (t_psendq != nullptr && t_psendq->ulCount != 0) prv_FlushQueue(t_psendq);
}

/* Queues one packet for fd toward ulNextHop; always 0 (a refusal is counted at the flush). */
int prv_QueueRaw(SendQueue* pq, int fd, kl_sk_buff* skb, uint32_t ulNextHop)
{
    if (pq->ulCount != 0 && (pq->fd != fd || pq->ulCount == kulBatch)) prv_FlushQueue(pq);
    uint32_t i = pq->ulCount++;
    pq->fd = fd;
    pq->apskb[i] = kl_skb_get(skb);
    pq->ato[i] = sockaddr_in{};
    pq->ato[i].sin_family = AF_INET;
    pq->ato[i].sin_addr.s_addr = ulNextHop;
    pq->aiov[i] = {skb->data, skb->len};
    pq->amsg[i] = mmsghdr{};
    pq->amsg[i].msg_hdr.msg_name = &pq->ato[i];
    pq->amsg[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    pq->amsg[i].msg_hdr.msg_iov = &pq->aiov[i];
    pq->amsg[i].msg_hdr.msg_iovlen = 1;
    return 0;
}

int prv_SendRaw(int fd, const uint8_t* p, uint32_t n, uint32_t ulNextHop)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ulNextHop;
    ssize_t lSent = sendto(fd, p, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (lSent != static_cast<ssize_t>(n)) {
        g_ullSendErrors++;
        return -errno;
    }
    g_ullRouted++;
    return 0;
}

/* Sends each fragment of an over-MTU packet; the last send's result. */
int prv_SendFragments(int fd, const uint8_t* pip, uint32_t ulLen, uint32_t ulMtu, uint32_t ulNextHop)
{
    std::vector<std::vector<uint8_t>> frags;
    if (!kl_live_fragment(pip, ulLen, ulMtu, &frags)) {
        g_ullSendErrors++;
        return -90;
    }
    int iResult = 0;
    for (const std::vector<uint8_t>& f : frags)
        iResult = prv_SendRaw(fd, f.data(), static_cast<uint32_t>(f.size()), ulNextHop);
    return iResult;
}

void prv_DeliverLocal(kl_sk_buff* skb, kl_net_device* /*dev*/)
{
    prv_FlushQueued();
    if (write(g_plive->iTunFd, skb->data, skb->len) == static_cast<ssize_t>(skb->len))
        g_ullToStack++;
    else
        g_ullSendErrors++;
}

/*
 * Inside a receive batch a packet that fits the MTU and that no one else
 * holds is queued (0); anything else goes out at once, after the queue.
 */
int prv_RouteXmit(kl_sk_buff* skb, kl_net_device* dev, uint32_t ulNextHop)
{
    if (skb->len < 20) return -22;
    int fd = prv_RawFdFor(dev);
    uint32_t ulMtu = dev->mtu != 0 ? dev->mtu : 1500;
    if (skb->len <= ulMtu && t_psendq != nullptr && skb->users.load() == 1)
        return prv_QueueRaw(t_psendq, fd, skb, ulNextHop);
    prv_FlushQueued();
    if (skb->len > ulMtu) return prv_SendFragments(fd, skb->data, skb->len, ulMtu, ulNextHop);
    return prv_SendRaw(fd, skb->data, skb->len, ulNextHop);
}

int prv_DevXmit(kl_sk_buff* skb)
{
    if (skb->len < KL_ETH_HLEN) return -22;
    prv_FlushQueued();
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = skb->dev->ifindex;
    to.sll_halen = KL_ETH_ALEN;
    std::memcpy(to.sll_addr, skb->data, KL_ETH_ALEN);
    ssize_t lSent =
        sendto(g_plive->iFrameFd, skb->data, skb->len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (lSent != static_cast<ssize_t>(skb->len)) {
        g_ullSendErrors++;
        return -errno;
    }
    g_ullFrames++;
    return 0;
}

const KL_Backend g_liveBackend = {prv_DeliverLocal, prv_RouteXmit, prv_DevXmit};

/* -------------------------------------------------------------- receive */

/*
 * The receive thread's buffers for one batch. Each frame is read straight
 * into a socket buffer made ahead with room for a frame of the device's MTU;
 * whatever of a longer frame does not fit lands in that message's overflow
 * area and the frame is copied into a buffer of its own. Buffers a batch did
 * not use stay for the next one.
 */
constexpr uint32_t kulMaxFrame = 65536 + 64; /* longer frames are dropped */
constexpr uint32_t kulHeadroom = 32;
constexpr uint32_t kulCtl = CMSG_SPACE(sizeof(tpacket_auxdata));

struct ReceiveBatch {
    kl_sk_buff* apskb[kulBatch] = {};
    sockaddr_ll afrom[kulBatch] = {};
    iovec aiov[kulBatch][2] = {};
    mmsghdr amsg[kulBatch] = {};
    alignas(cmsghdr) uint8_t aucCtl[kulBatch][kulCtl] = {};
    std::unique_ptr<uint8_t[]> pucOverflow{new uint8_t[kulBatch * kulMaxFrame]};
    SendQueue sendq;

    ReceiveBatch() = default;
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;
    ~ReceiveBatch()
    {
        for (kl_sk_buff*& skb : apskb) kl_kfree_skb(skb);
    }
};

/* Makes the buffers of the batch ready for frames of up to ulSlot bytes; how many are (from the first on). */
uint32_t prv_PrepareBatch(ReceiveBatch* pb, uint32_t ulSlot)
{
    uint32_t n = 0;
    for (; n < kulBatch; n++) {
        kl_sk_buff*& skb = pb->apskb[n];
        if (skb != nullptr && kl_skb_tailroom(skb) < ulSlot) {
            kl_kfree_skb(skb);
            skb = nullptr;
        }
        if (skb == nullptr) {
            skb = kl_alloc_skb(ulSlot + 2 * kulHeadroom, KL_GFP_ATOMIC);
            if (skb == nullptr) break;
            kl_skb_reserve(skb, kulHeadroom);
        }
        pb->aiov[n][0] = {skb->data, ulSlot};
        pb->aiov[n][1] = {pb->pucOverflow.get() + n * kulMaxFrame, kulMaxFrame - ulSlot};
        pb->amsg[n] = mmsghdr{};
        msghdr& h = pb->amsg[n].msg_hdr;
        h.msg_name = &pb->afrom[n];
        h.msg_namelen = sizeof(sockaddr_ll);
        h.msg_iov = pb->aiov[n];
        h.msg_iovlen = 2;
        h.msg_control = pb->aucCtl[n];
        h.msg_controllen = kulCtl;
    }
    return n;
}

/* The status word of a message's auxiliary data (0 when it has none). */
uint32_t prv_AuxStatus(msghdr* pmsg)
{
    uint32_t ulStatus = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(pmsg); c != nullptr; c = CMSG_NXTHDR(pmsg, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
            tpacket_auxdata aux{};
            std::memcpy(&aux, CMSG_DATA(c), sizeof(aux));
            ulStatus = aux.tp_status;
        }
    }
    return ulStatus;
}

/*
 * The socket buffer holding message i's frame of ulFrame bytes: the one made
 * ahead (taken from the batch), or for a frame longer than the slot a copy
 * of both parts into a buffer of its own; null when memory is short.
 */
kl_sk_buff* prv_TakeFrame(ReceiveBatch* pb, uint32_t i, uint32_t ulFrame, uint32_t ulSlot)
{
    if (ulFrame <= ulSlot) {
        kl_sk_buff* skb = pb->apskb[i];
        pb->apskb[i] = nullptr;
        kl_skb_put(skb, ulFrame);
        return skb;
    }
    kl_sk_buff* skb = kl_alloc_skb(ulFrame + 2 * kulHeadroom, KL_GFP_ATOMIC);
    if (skb == nullptr) return nullptr;
    kl_skb_reserve(skb, kulHeadroom);
    uint8_t* p = kl_skb_put(skb, ulFrame);
    std::memcpy(p, pb->apskb[i]->data, ulSlot);
    std::memcpy(p + ulSlot, pb->aiov[i][1].iov_base, ulFrame - ulSlot);
    return skb;
}

/* Hands message i of the batch, an IPv4 frame for this machine, to the handlers; skips any other. */
void prv_HandOn(ReceiveBatch* pb, uint32_t i, kl_net_device* dev, uint32_t ulSlot)
{
    uint32_t ulFrame = pb->amsg[i].msg_len;
    const sockaddr_ll& from = pb->afrom[i];
    if (ulFrame < KL_ETH_HLEN + 20 || ulFrame > kulMaxFrame) return;
    /* Our own sends echo back as outgoing; a bridge floods frames meant for other hosts. */
    if (from.sll_pkttype == PACKET_OUTGOING || from.sll_pkttype == PACKET_OTHERHOST) return;
    const uint8_t* peth = pb->apskb[i]->data;
    if (peth[12] != 0x08 || peth[13] != 0x00) return;
    uint32_t ulStatus = prv_AuxStatus(&pb->amsg[i].msg_hdr);
    if ((ulStatus & TP_STATUS_VLAN_VALID) != 0 || dev == nullptr) return;

    kl_sk_buff* skb = prv_TakeFrame(pb, i, ulFrame, ulSlot);
    if (skb == nullptr) return;
    skb->dev = dev;
    skb->mac_raw = skb->data;
    kl_skb_pull(skb, KL_ETH_HLEN);
    skb->nh_raw = skb->data;
    skb->h_raw = skb->data;
    skb->protocol = htons(KL_ETH_P_IP);
    skb->pkt_type = from.sll_pkttype == PACKET_BROADCAST   ? KL_PACKET_BROADCAST
                    : from.sll_pkttype == PACKET_MULTICAST ? KL_PACKET_MULTICAST
                                                           : KL_PACKET_HOST;
    if ((ulStatus & TP_STATUS_CSUMNOTREADY) != 0 && kl_live_complete_checksum(skb->data, skb->len)) g_ullChecksums++;
    skb->ip_summed = KL_CHECKSUM_NONE;
    g_ullReceived++;
    kl_netif_receive_skb(skb);
}

/*
 * Reads what a device's socket holds, up to one batch, and hands each IPv4
 * frame to the handlers in arrival order; the sends they make on a route
 * leave together at the end. With no buffer to read into, one frame is read
 * and dropped, as a full queue would.
 */
void prv_ReceiveBatch(const Managed& m, int iFd, ReceiveBatch* pb)
{
    kl_net_device* dev = kl_dev_by_index(m.ifindex);
    uint32_t ulMtu = dev != nullptr && dev->mtu != 0 ? dev->mtu : 1500;
    uint32_t ulSlot = KL_ETH_HLEN + std::max<uint32_t>(ulMtu, 1500);
    uint32_t ulReady = prv_PrepareBatch(pb, ulSlot);
    if (ulReady == 0) {
        recv(iFd, pb->pucOverflow.get(), kulMaxFrame, MSG_DONTWAIT);
        return;
    }
    int iGot = recvmmsg(iFd, pb->amsg, ulReady, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (iGot <= 0) return;
    t_psendq = &pb->sendq;
    for (uint32_t i = 0; i < static_cast<uint32_t>(iGot); i++) prv_HandOn(pb, i, dev, ulSlot);
    prv_FlushQueue(&pb->sendq);
    t_psendq = nullptr;
}

void prv_DrainNlEvents()
{
    uint8_t buf[8192];
    while (recv(g_plive->iNlEventFd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    kl_context_scope ctx(KL_CTX_PROCESS);
    if (!prv_SyncDevices()) kl_printk("reading the device list failed\n");
}

/*
 * Receive thread number ulThread: reads its own socket of each device. Only
 * the first applies device and address events (the others leave that fd
 * out: a negative fd is not polled). The wake-up is never read, so it wakes
 * every thread.
 */
void prv_ReceiveLoop(uint32_t ulThread)
{
    kl_context_scope ctx(KL_CTX_RECEIVE);
    auto pbatch = std::make_unique<ReceiveBatch>();
    std::vector<pollfd> fds;
    fds.push_back({g_plive->iWakeFd, POLLIN, 0});
    fds.push_back({ulThread == 0 ? g_plive->iNlEventFd : -1, POLLIN, 0});
    for (const Managed& m : g_plive->managed) fds.push_back({m.aiPacketFd[ulThread], POLLIN, 0});
    while (!g_plive->bStop) {
        if (poll(fds.data(), fds.size(), 1000) < 0) {
            if (errno == EINTR) continue;
            kl_printk("receive: poll failed: %s\n", std::strerror(errno));
            break;
        }
        if (fds[0].revents != 0) break;
        if (fds[1].revents != 0) prv_DrainNlEvents();
        for (size_t i = 2; i < fds.size(); i++) {
            if ((fds[i].revents & POLLIN) != 0) {
                prv_ReceiveBatch(g_plive->managed[i - 2], fds[i].fd, pbatch.get());
            } else if ((fds[i].revents & POLLERR) != 0) {
                /* A device going down leaves an error on its socket: reading it clears it. */
                int iErr = 0;
                socklen_t len = sizeof(iErr);
                getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &iErr, &len);
                kl_printk("receive: %s: %s\n", g_plive->managed[i - 2].name.c_str(), std::strerror(iErr));
            } else if ((fds[i].revents & (POLLHUP | POLLNVAL)) != 0) {
                kl_printk("receive: %s is no longer received\n", g_plive->managed[i - 2].name.c_str());
                fds[i].fd = -1;
            }
        }
    }
}

/* 100 ticks a second on the monotonic clock; after a long stall the schedule restarts from now. */
void prv_TickLoop()
{
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!g_plive->bStop) {
        next.tv_nsec += 1000000000L / KL_HZ;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec++;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec + 1) next = now;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        kl_timers_tick();
    }
}

/* ---------------------------------------------------------------- setup */

bool prv_OpenTun(LiveState* pls, std::string* perr)
{
    pls->iTunFd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (pls->iTunFd < 0) {
        *perr = prv_Errno("/dev/net/tun");
        return false;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, pls->tunName.c_str(), IFNAMSIZ - 1);
    if (ioctl(pls->iTunFd, TUNSETIFF, &ifr) != 0) {
        *perr = prv_Errno("making TUN device " + pls->tunName);
        return false;
    }
    pls->tunName = ifr.ifr_name;
    pls->iTunIndex = static_cast<int32_t>(if_nametoindex(ifr.ifr_name));
    const std::string conf = "/proc/sys/net/ipv4/conf/" + pls->tunName + "/";
    if (!prv_WriteProc(conf + "rp_filter", "0")) {
        *perr = prv_Errno("rp_filter of " + pls->tunName);
        return false;
    }
    prv_WriteProc("/proc/sys/net/ipv6/conf/" + pls->tunName + "/disable_ipv6", "1");
    int iAll = prv_ReadProcInt("/proc/sys/net/ipv4/conf/all/rp_filter");
    if (iAll > 0)
        kl_printk("warning: net.ipv4.conf.all.rp_filter is %d; packets handed to the stack may be dropped\n", iAll);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool bUp = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (bUp) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        bUp = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!bUp) *perr = prv_Errno("bringing up " + pls->tunName);
    if (fd >= 0) close(fd);
    return bUp;
}

/*
 * Keeps the frames the receive path skips from waking it: the kernel leaves
 * out our own sends and a filter everything but IPv4 for this machine (ARP
 * and the rest still reach the namespace's stack, which gets its own copy).
 * The receive path checks the same itself, so a kernel without either
 * option only costs time.
 */
void prv_QuietPacketSocket(const Managed& m, int iFd)
{
    int iOne = 1;
    if (setsockopt(iFd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &iOne, sizeof(iOne)) != 0)
        kl_printk("note: %s: own sends are skipped one by one (%s)\n", m.name.c_str(), std::strerror(errno));
    static sock_filter s_aCode[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12), /* link-level type */
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0800, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OTHERHOST, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0x40000), /* the whole frame */
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof(s_aCode) / sizeof(s_aCode[0])), s_aCode};
    if (setsockopt(iFd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) != 0)
        kl_printk("note: %s: every frame reaches the receive thread (%s)\n", m.name.c_str(), std::strerror(errno));
}

/* Leaves our own sends out of a whole fanout group; the option of a single socket does not reach a group. */
#ifndef PACKET_FANOUT_FLAG_IGNORE_OUTGOING
#define PACKET_FANOUT_FLAG_IGNORE_OUTGOING 0x4000
#endif

/* A device's fanout group: its number (0 until the first socket made it) and its mode with flags. */
struct FanoutGroup {
    bool bMade = false;
    uint32_t ulId = 0;
    uint32_t ulMode = PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_IGNORE_OUTGOING;
};

/*
 * Puts a device's packet socket into the device's fanout group, spreading
 * frames by flow hash. The first socket has the kernel pick a group number
 * unused in this namespace and leaves it in *pgroup; the others join that
 * group. A kernel that cannot leave out our own sends for a group gets a
 * group without that (the filter of each socket drops them). False and
 * *perr on failure.
 */
bool prv_JoinFanout(const Managed& m, int iFd, FanoutGroup* pgroup, std::string* perr)
{
    bool bFirst = !pgroup->bMade;
    int iArg = static_cast<int>(pgroup->ulId | (pgroup->ulMode | (bFirst ? PACKET_FANOUT_FLAG_UNIQUEID : 0)) << 16);
    int iRc = setsockopt(iFd, SOL_PACKET, PACKET_FANOUT, &iArg, sizeof(iArg));
    if (iRc != 0 && bFirst && errno == EINVAL) {
        kl_printk("note: %s: own sends reach the receive threads and are skipped there\n", m.name.c_str());
        pgroup->ulMode = PACKET_FANOUT_HASH;
        iArg = static_cast<int>((pgroup->ulMode | PACKET_FANOUT_FLAG_UNIQUEID) << 16);
        iRc = setsockopt(iFd, SOL_PACKET, PACKET_FANOUT, &iArg, sizeof(iArg));
    }
    if (iRc != 0) {
        *perr = prv_Errno("fanout group of the packet sockets of " + m.name);
        return false;
    }
    if (!bFirst) return true;
    socklen_t len = sizeof(iArg);
    if (getsockopt(iFd, SOL_PACKET, PACKET_FANOUT, &iArg, &len) != 0) {
        *perr = prv_Errno("reading the fanout group of " + m.name);
        return false;
    }
    pgroup->ulId = static_cast<uint32_t>(iArg) & 0xFFFF;
    pgroup->bMade = true;
    return true;
}

/* Opens one packet socket bound to the device, with auxiliary data and the quiet filter; -1 and *perr on failure. */
int prv_OpenPacketSocket(const Managed& m, std::string* perr)
{
    int iFd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (iFd < 0) {
        *perr = prv_Errno("packet socket for " + m.name);
        return -1;
    }
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = m.ifindex;
    int iOne = 1;
    int iBuf = 4 * 1024 * 1024;
    setsockopt(iFd, SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof(iBuf));
    if (bind(iFd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0 ||
        setsockopt(iFd, SOL_PACKET, PACKET_AUXDATA, &iOne, sizeof(iOne)) != 0) {
        *perr = prv_Errno("binding the packet socket to " + m.name);
        close(iFd);
        return -1;
    }
    prv_QuietPacketSocket(m, iFd);
    return iFd;
}

bool prv_SetupManaged(Managed* pm, std::string* perr)
{
    pm->ifindex = static_cast<int32_t>(if_nametoindex(pm->name.c_str()));
    if (pm->ifindex == 0) {
        *perr = "no device " + pm->name + " in this namespace";
        return false;
    }
    /* A device that cannot change an offload keeps it: partial checksums are completed anyway. */
    std::string offloadErr;
    if (!prv_OffloadsOff(pm->name, &pm->offloads, &offloadErr)) kl_printk("warning: %s\n", offloadErr.c_str());

    /* One socket per receive thread; with more than one, a fanout group shares the frames out. */
    FanoutGroup group;
    for (uint32_t t = 0; t < g_plive->ulRxThreads; t++) {
        int iFd = prv_OpenPacketSocket(*pm, perr);
        if (iFd < 0) return false;
        pm->aiPacketFd.push_back(iFd);
        if (g_plive->ulRxThreads > 1 && !prv_JoinFanout(*pm, iFd, &group, perr)) return false;
    }

    pm->iRawFd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (pm->iRawFd < 0 ||
        setsockopt(pm->iRawFd, SOL_SOCKET, SO_BINDTODEVICE, pm->name.c_str(),
                   static_cast<socklen_t>(pm->name.size())) != 0) {
        *perr = prv_Errno("raw socket on " + pm->name);
        return false;
    }

    /* A filter left by an earlier run that did not end cleanly goes first. */
    prv_Run({"tc", "qdisc", "del", "dev", pm->name, "clsact"}, true);
    if (prv_Run({"tc", "qdisc", "add", "dev", pm->name, "clsact"}, false) != 0) {
        *perr = "tc qdisc add dev " + pm->name + " clsact failed";
        return false;
    }
    pm->bFilter = true;
    if (prv_Run({"tc", "filter", "add", "dev", pm->name, "ingress", "protocol", "ip", "pref", "1", "bpf", "bytecode",
                 "1,6 0 0 2,", "da"},
                false) != 0) {
        *perr = "tc filter add dev " + pm->name + " failed";
        return false;
    }
    return true;
}

/*
 * ARP requests for the quiet addresses are dropped on arrival on every
 * managed device by one classic-BPF ingress filter for protocol arp
 * (direct action): operation 1 at offset 6 of the ARP header and a target
 * protocol address at 24 that is one of the set drop; everything else goes
 * on. A new set replaces the filter whole; an empty one removes it.
 */
std::string prv_ArpQuietProgram(const std::vector<uint32_t>& addrs)
{
    constexpr uint32_t kNet = 0xFFF00000u; /* loads relative to the network header */
    const uint32_t n = static_cast<uint32_t>(addrs.size());
    std::string prog = std::to_string(n + 5) + ",";
    auto ins = [&prog](uint32_t code, uint32_t jt, uint32_t jf, uint32_t k) {
        prog += std::to_string(code) + " " + std::to_string(jt) + " " + std::to_string(jf) + " " + std::to_string(k) + ",";
    };
    ins(0x28, 0, 0, kNet + 6);      /* ldh operation */
    ins(0x15, 0, n + 1, 1);         /* a request? else go on */
    ins(0x20, 0, 0, kNet + 24);     /* ld target address */
    for (uint32_t i = 0; i < n; i++) ins(0x15, n - i, 0, ntohl(addrs[i]));
    ins(0x06, 0, 0, 0xFFFFFFFFu);   /* go on */
    ins(0x06, 0, 0, 2);             /* drop */
    prog.pop_back();
    return prog;
}

void prv_ApplyArpQuiet(const std::vector<uint32_t>& addrs)
{
    LiveState* pls = g_plive;
    if (pls == nullptr) return;
    std::string prog = prv_ArpQuietProgram(addrs);
    for (const Managed& m : pls->managed) {
        prv_Run({"tc", "filter", "del", "dev", m.name, "ingress", "pref", "2", "protocol", "arp"}, true);
        if (addrs.empty()) continue;
        if (prv_Run({"tc", "filter", "add", "dev", m.name, "ingress", "protocol", "arp", "pref", "2", "bpf", "bytecode",
                     prog, "da"},
                    false) != 0)
            kl_printk("live backend: ARP filter on %s failed\n", m.name.c_str());
    }
}

void prv_Teardown(LiveState* pls)
{
    for (Managed& m : pls->managed) {
        if (m.bFilter) prv_Run({"tc", "qdisc", "del", "dev", m.name, "clsact"}, true);
        for (int fd : m.aiPacketFd) close(fd);
        if (m.iRawFd >= 0) close(m.iRawFd);
        if (m.ifindex != 0) prv_OffloadsRestore(m.name, m.offloads);
    }
    for (int fd : {pls->iTunFd, pls->iRawFd, pls->iFrameFd, pls->iNlEventFd, pls->iWakeFd})
        if (fd >= 0) close(fd);
}

}  // namespace

bool kl_live_fragment(const uint8_t* pip, uint32_t ulLen, uint32_t ulMtu, std::vector<std::vector<uint8_t>>* pfrags)
{
    pfrags->clear();
    if (ulLen < 20) return false;
    uint32_t ulHl = (pip[0] & 0x0F) * 4u;
    uint16_t usFrag = static_cast<uint16_t>(pip[6] << 8 | pip[7]);
    if ((usFrag & 0x4000) != 0 || ulHl < 20 || ulHl >= ulLen || ulMtu < ulHl + 8) return false;
    uint32_t ulChunk = (ulMtu - ulHl) & ~7u;
    uint32_t ulPayload = ulLen - ulHl;
    uint8_t aucId[2] = {pip[4], pip[5]};
    /* A raw send numbers an identification of 0 itself, per fragment: give them one number. */
    if (aucId[0] == 0 && aucId[1] == 0) {
        static std::atomic<uint16_t> s_usId{static_cast<uint16_t>(std::random_device{}() | 1)};
        uint16_t usId = s_usId.fetch_add(1);
        if (usId == 0) usId = 1;
        aucId[0] = static_cast<uint8_t>(usId >> 8);
        aucId[1] = static_cast<uint8_t>(usId);
    }
    for (uint32_t ulOff = 0; ulOff < ulPayload; ulOff += ulChunk) {
        uint32_t n = std::min(ulChunk, ulPayload - ulOff);
        bool bMore = ulOff + n < ulPayload || (usFrag & 0x2000) != 0;
        uint16_t usNew = static_cast<uint16_t>(((usFrag & 0x1FFF) + ulOff / 8) | (bMore ? 0x2000 : 0));
        uint16_t usTot = static_cast<uint16_t>(ulHl + n);
        std::vector<uint8_t> f(pip, pip + ulHl);
        f.insert(f.end(), pip + ulHl + ulOff, pip + ulHl + ulOff + n);
        f[2] = static_cast<uint8_t>(usTot >> 8);
        f[3] = static_cast<uint8_t>(usTot);
        f[4] = aucId[0];
        f[5] = aucId[1];
        f[6] = static_cast<uint8_t>(usNew >> 8);
        f[7] = static_cast<uint8_t>(usNew);
        f[10] = f[11] = 0;
        uint16_t usCk = kl_ip_checksum(f.data(), ulHl, 0);
        f[10] = static_cast<uint8_t>(usCk >> 8);
        f[11] = static_cast<uint8_t>(usCk);
        pfrags->push_back(std::move(f));
    }
    return true;
}

bool kl_live_offloads_off(const std::string& dev, std::string* perr) { return prv_OffloadsOff(dev, nullptr, perr); }

int kl_live_start(const KL_LiveOptions& opts, std::string* perr)
{
    if (g_plive != nullptr) {
        *perr = "the live backend runs already";
        return -1;
    }
    if (opts.rxThreads < 1 || opts.rxThreads > kulLiveMaxRxThreads) {
        *perr = "the receive threads must number 1 to " + std::to_string(kulLiveMaxRxThreads);
        return -1;
    }
    kl_core_reset();
    auto* pls = new LiveState;
    pls->tunName = opts.tunName;
    pls->ulRxThreads = opts.rxThreads;
    for (const std::string& d : opts.devices) pls->managed.push_back(Managed{d});
    g_plive = pls;
    bool bOk = prv_OpenTun(pls, perr);
    for (size_t i = 0; bOk && i < pls->managed.size(); i++) bOk = prv_SetupManaged(&pls->managed[i], perr);
    if (bOk) {
        pls->iRawFd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        pls->iFrameFd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        pls->iNlEventFd = prv_OpenNlEvents();
        pls->iWakeFd = eventfd(0, EFD_CLOEXEC);
        bOk = pls->iRawFd >= 0 && pls->iFrameFd >= 0 && pls->iNlEventFd >= 0 && pls->iWakeFd >= 0;
        if (!bOk) *perr = prv_Errno("sockets of the live backend");
    }
    if (bOk && !prv_SyncDevices()) {
        *perr = prv_Errno("reading the device list");
        bOk = false;
    }
    if (!bOk) {
        prv_Teardown(pls);
        g_plive = nullptr;
        delete pls;
        kl_core_reset();
        return -1;
    }
    kl_time_use_real();
    kl_set_backend(&g_liveBackend);
    for (uint32_t t = 0; t < pls->ulRxThreads; t++) pls->receivers.emplace_back(prv_ReceiveLoop, t);
    pls->ticker = std::thread(prv_TickLoop);
    kl_arp_quiet_start(prv_ApplyArpQuiet);
    return 0;
}

void kl_live_stop()
{
    LiveState* pls = g_plive;
    if (pls == nullptr) return;
    kl_arp_quiet_stop();
    pls->bStop = true;
    uint64_t ullOne = 1;
    if (write(pls->iWakeFd, &ullOne, sizeof(ullOne)) < 0) kl_printk("live backend: wake-up failed\n");
    for (std::thread& r : pls->receivers) r.join();
    pls->ticker.join();
    kl_set_backend(nullptr);
    prv_Teardown(pls);
    g_plive = nullptr;
    delete pls;
    kl_core_reset();
}

KL_LiveStats kl_live_stats()
{
    return KL_LiveStats{g_ullReceived.load(), g_ullToStack.load(),   g_ullRouted.load(),
                        g_ullFrames.load(),   g_ullSendErrors.load(), g_ullChecksums.load(),
                        g_ullLateSendErrors.load()};
}
