/*
 * The live backend's sends and its calls from the layer (see KL_Live.h).
 *
 * A packet sent on a route leaves as a whole frame on the packet socket,
 * with the next hop's link address from the neighbour table (KL_LiveNeigh):
 * what the module wrote is what goes on the wire, identification, source and
 * checksums included. A packet over the device's MTU that may be fragmented
 * leaves as fragments made here. Only a device without link headers still
 * sends through a raw IPv4 socket.
 *
 * Each receive thread owns the queue of its routed sends (SendQueue, in its
 * ReceiveBatch); t_psendq points at that queue only while a batch is handed
 * on, so the timer thread and the command path always send at once. Every
 * batch ends with the queue empty. Each receive thread sends whole frames
 * on a packet socket of its own; the other sockets that send (TUN, raw
 * IPv4, the timer's and command path's frames) are shared by every thread: each write or send carries one
 * whole packet, which the kernel takes atomically, and one flow is sent by
 * one thread only.
 */
#include "KL_LiveInternal.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

/* ------------------------------------------------------------- checksums */

uint32_t prv_Sum(const uint8_t* p, uint32_t n)
{
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (i < n) sum += static_cast<uint32_t>(p[i] << 8);
    return sum;
}

uint64_t prv_NowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

/*
 * Waits for room after a refusal, ullUs at most. A full send buffer wakes
 * the socket when frames that were on their way are freed; a full queue
 * behind the device gives no wake-up, so a short pause lets it drain.
 */
void prv_WaitForRoom(int iFd, int iErr, uint64_t ullUs)
{
    constexpr uint64_t kullDrainPauseUs = 50;
    if (iErr != ENOBUFS) {
        const timespec ts{static_cast<time_t>(ullUs / 1000000u), static_cast<long>(ullUs % 1000000u * 1000u)};
        pollfd p{iFd, POLLOUT, 0};
        ppoll(&p, 1, &ts, nullptr);
        return;
    }
    const timespec ts{0, static_cast<long>(std::min(ullUs, kullDrainPauseUs) * 1000u)};
    nanosleep(&ts, nullptr);
}

inline bool prv_IsWantOfRoom(int iErr) { return iErr == EAGAIN || iErr == EWOULDBLOCK || iErr == ENOBUFS; }

}  // namespace

KL_SendResult kl_live_send_batch(int iFd, mmsghdr* pmsgs, uint32_t ulCount, uint32_t ulWaitUs)
{
    KL_SendResult r{0, 0, 0};
    uint64_t ullDeadline = 0; /* set at the first refusal for want of room */
    while (r.ulSent + r.ulRefused < ulCount) {
        const uint32_t ulDone = r.ulSent + r.ulRefused;
        const int iSent = sendmmsg(iFd, pmsgs + ulDone, ulCount - ulDone, MSG_DONTWAIT);
        if (iSent > 0) {
            r.ulSent += static_cast<uint32_t>(iSent);
            continue;
        }
        const int iErr = iSent < 0 ? errno : EIO;
        if (iErr == EINTR) continue;
        if (prv_IsWantOfRoom(iErr)) {
            const uint64_t ullNow = prv_NowUs();
            if (ullDeadline == 0) ullDeadline = ullNow + ulWaitUs;
            if (ullNow < ullDeadline) {
                r.ulWaits++;
                prv_WaitForRoom(iFd, iErr, ullDeadline - ullNow);
                continue;
            }
        }
        r.ulRefused++; /* the first message left is lost; the rest are tried again */
    }
    return r;
}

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

bool kl_live_fragment(const uint8_t* pip, uint32_t ulLen, uint32_t ulMtu, std::vector<std::vector<uint8_t>>* pfrags)
{
    pfrags->clear();
    if (ulLen < 20) return false;
    uint32_t ulHl = (pip[0] & 0x0F) * 4u;
    uint16_t usFrag = static_cast<uint16_t>(pip[6] << 8 | pip[7]);
    if ((usFrag & 0x4000) != 0 || ulHl < 20 || ulHl >= ulLen || ulMtu < ulHl + 8) return false;
    uint32_t ulChunk = (ulMtu - ulHl) & ~7u;
    uint32_t ulPayload = ulLen - ulHl;
    for (uint32_t ulOff = 0; ulOff < ulPayload; ulOff += ulChunk) {
        uint32_t n = std::min(ulChunk, ulPayload - ulOff);
        bool bMore = ulOff + n < ulPayload || (usFrag & 0x2000) != 0;
        uint16_t usNew = static_cast<uint16_t>(((usFrag & 0x1FFF) + ulOff / 8) | (bMore ? 0x2000 : 0));
        uint16_t usTot = static_cast<uint16_t>(ulHl + n);
        std::vector<uint8_t> f(pip, pip + ulHl);
        f.insert(f.end(), pip + ulHl + ulOff, pip + ulHl + ulOff + n);
        f[2] = static_cast<uint8_t>(usTot >> 8);
        f[3] = static_cast<uint8_t>(usTot);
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

namespace kl_live {

/* The backend's own helpers live in its namespace; the block above serves the global send functions. */
namespace {

thread_local SendQueue* t_psendq = nullptr;
thread_local int t_iFrameFd = -1;
/*
 * How long a receive thread's flush may wait for room in all. Once a wait
 * has run out (a device that takes nothing, such as one whose peer is down),
 * the thread's flushes drop again without waiting until one goes through
 * without a loss, so a dead link does not slow every batch.
 */
constexpr uint32_t kulRoomWaitUs = 10000;
thread_local bool t_bRoomWaitSpent = false;

/* The packet socket for whole frames of the calling thread. */
int prv_FrameFd() { return t_iFrameFd >= 0 ? t_iFrameFd : g_plive->iFrameFd; }

int prv_RawFdFor(const kl_net_device* dev)
{
    for (const Managed& m : g_plive->managed)
        if (m.ifindex == dev->ifindex) return m.iRawFd;
    return g_plive->iRawFd;
}

/* Sends everything queued, waiting a bounded time for room, and releases the buffers. */
void prv_FlushQueue(SendQueue* pq)
{
    const KL_SendResult r =
        kl_live_send_batch(prv_FrameFd(), pq->amsg, pq->ulCount, t_bRoomWaitSpent ? 0 : kulRoomWaitUs);
    t_bRoomWaitSpent = r.ulRefused != 0 && (r.ulWaits != 0 || t_bRoomWaitSpent);
    g_ullRouted += r.ulSent;
    g_ullRoomWaits += r.ulWaits;
    /* Each message lost is counted, as its own send would have been. */
    g_ullSendErrors += r.ulRefused;
    g_ullLateSendErrors += r.ulRefused;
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

/* The Ethernet header toward a next hop, and the packet socket's address of the device. */
void prv_LinkHeader(const kl_net_device* dev, const uint8_t* pmacTo, uint8_t* peth, sockaddr_ll* pto)
{
    std::memcpy(peth, pmacTo, KL_ETH_ALEN);
    std::memcpy(peth + KL_ETH_ALEN, dev->dev_addr, KL_ETH_ALEN);
    peth[12] = static_cast<uint8_t>(KL_ETH_P_IP >> 8);
    peth[13] = static_cast<uint8_t>(KL_ETH_P_IP & 0xFF);
    *pto = sockaddr_ll{};
    pto->sll_family = AF_PACKET;
    pto->sll_ifindex = dev->ifindex;
    pto->sll_halen = KL_ETH_ALEN;
    std::memcpy(pto->sll_addr, pmacTo, KL_ETH_ALEN);
}

/* Queues one frame; always 0 (a refusal is counted at the flush). */
int prv_QueueFrame(SendQueue* pq, kl_sk_buff* skb, const kl_net_device* dev, const uint8_t* pmacTo)
{
    if (pq->ulCount == kulBatch) prv_FlushQueue(pq);
    uint32_t i = pq->ulCount++;
    pq->apskb[i] = kl_skb_get(skb);
    prv_LinkHeader(dev, pmacTo, pq->aucEth[i], &pq->ato[i]);
    pq->aiov[i][0] = {pq->aucEth[i], KL_ETH_HLEN};
    pq->aiov[i][1] = {skb->data, skb->len};
    pq->amsg[i] = mmsghdr{};
    pq->amsg[i].msg_hdr.msg_name = &pq->ato[i];
    pq->amsg[i].msg_hdr.msg_namelen = sizeof(sockaddr_ll);
    pq->amsg[i].msg_hdr.msg_iov = pq->aiov[i];
    pq->amsg[i].msg_hdr.msg_iovlen = 2;
    return 0;
}

/* Sends one IPv4 packet at once as a frame toward a link address; 0 or -errno. */
int prv_SendFrame(const kl_net_device* dev, const uint8_t* pmacTo, const uint8_t* pip, uint32_t ulLen)
{
    uint8_t aucEth[KL_ETH_HLEN];
    sockaddr_ll to;
    prv_LinkHeader(dev, pmacTo, aucEth, &to);
    iovec aiov[2] = {{aucEth, KL_ETH_HLEN}, {const_cast<uint8_t*>(pip), ulLen}};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = aiov;
    msg.msg_iovlen = 2;
    if (sendmsg(prv_FrameFd(), &msg, MSG_DONTWAIT) != static_cast<ssize_t>(KL_ETH_HLEN + ulLen)) {
        g_ullSendErrors++;
        return -errno;
    }
    g_ullRouted++;
    return 0;
}

/* Sends each fragment of an over-MTU packet as a frame; the last send's result. */
int prv_SendFragmentFrames(const kl_net_device* dev, const uint8_t* pmacTo, const uint8_t* pip, uint32_t ulLen,
                           uint32_t ulMtu)
{
    std::vector<std::vector<uint8_t>> frags;
    if (!kl_live_fragment(pip, ulLen, ulMtu, &frags)) {
        g_ullSendErrors++;
        return -90;
    }
    int iResult = 0;
    for (const std::vector<uint8_t>& f : frags)
        iResult = prv_SendFrame(dev, pmacTo, f.data(), static_cast<uint32_t>(f.size()));
    return iResult;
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

/* A device without link headers: the raw IPv4 socket, fragments made here. */
int prv_RouteXmitRaw(kl_sk_buff* skb, kl_net_device* dev, uint32_t ulNextHop, uint32_t ulMtu)
{
    int fd = prv_RawFdFor(dev);
    if (skb->len <= ulMtu) return prv_SendRaw(fd, skb->data, skb->len, ulNextHop);
    std::vector<std::vector<uint8_t>> frags;
    if (!kl_live_fragment(skb->data, skb->len, ulMtu, &frags)) {
        g_ullSendErrors++;
        return -90;
    }
    /* A raw send numbers an identification of 0 itself, per fragment: give the pieces one number. */
    if (frags[0][4] == 0 && frags[0][5] == 0) {
        static std::atomic<uint16_t> s_usId{1};
        uint16_t usId = s_usId.fetch_add(1);
        if (usId == 0) usId = s_usId.fetch_add(1);
        for (std::vector<uint8_t>& f : frags) {
            const uint32_t ulHl = (f[0] & 0x0F) * 4u;
            f[4] = static_cast<uint8_t>(usId >> 8);
            f[5] = static_cast<uint8_t>(usId);
            f[10] = f[11] = 0;
            const uint16_t usCk = kl_ip_checksum(f.data(), ulHl, 0);
            f[10] = static_cast<uint8_t>(usCk >> 8);
            f[11] = static_cast<uint8_t>(usCk);
        }
    }
    int iResult = 0;
    for (const std::vector<uint8_t>& f : frags)
        iResult = prv_SendRaw(fd, f.data(), static_cast<uint32_t>(f.size()), ulNextHop);
    return iResult;
}

/* Sends a packet at once, after the queue, as one frame or as fragments over the MTU; the last send's result. */
int prv_SendFramesNow(const kl_sk_buff* skb, const kl_net_device* dev, const uint8_t* pmacTo, uint32_t ulMtu)
{
    prv_FlushQueued();
    if (skb->len > ulMtu) return prv_SendFragmentFrames(dev, pmacTo, skb->data, skb->len, ulMtu);
    return prv_SendFrame(dev, pmacTo, skb->data, skb->len);
}

inline bool prv_HasEthernetHeader(const kl_net_device* dev)
{
    return dev->hard_header_len == KL_ETH_HLEN && dev->addr_len == KL_ETH_ALEN;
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
 * holds is queued (0); anything else goes out at once, after the queue. A
 * next hop whose link address is not known yet gets the packet when it
 * answers the kernel's ARP request (0: the packet is taken).
 */
int prv_RouteXmitLinear(kl_sk_buff* skb, kl_net_device* dev, uint32_t ulNextHop)
{
    if (skb->len < 20) return -22;
    uint32_t ulMtu = dev->mtu != 0 ? dev->mtu : 1500;
    if (!prv_HasEthernetHeader(dev)) {
        prv_FlushQueued();
        return prv_RouteXmitRaw(skb, dev, ulNextHop, ulMtu);
    }
    uint8_t aucMac[KL_ETH_ALEN];
    if (!NeighLookup(dev->ifindex, ulNextHop, aucMac)) {
        NeighHold(skb, dev->ifindex, ulNextHop);
        return 0;
    }
    if (skb->len <= ulMtu && t_psendq != nullptr && skb->users.load() == 1)
        return prv_QueueFrame(t_psendq, skb, dev, aucMac);
    return prv_SendFramesNow(skb, dev, aucMac, ulMtu);
}

/*
 * The sockets behind the devices take one contiguous frame: a buffer whose
 * payload is shared is gathered into a linear copy first, as a kernel does
 * for a device without scatter-gather.
 */
int prv_RouteXmit(kl_sk_buff* skb, kl_net_device* dev, uint32_t ulNextHop)
{
    if (!kl_skb_is_nonlinear(skb)) return prv_RouteXmitLinear(skb, dev, ulNextHop);
    kl_sk_buff* plinear = kl_skb_copy(skb, KL_GFP_ATOMIC);
    if (plinear == nullptr) return -12;
    const int iResult = prv_RouteXmitLinear(plinear, dev, ulNextHop);
    kl_kfree_skb(plinear);
    return iResult;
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
        sendto(prv_FrameFd(), skb->data, skb->len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (lSent != static_cast<ssize_t>(skb->len)) {
        g_ullSendErrors++;
        return -errno;
    }
    g_ullFrames++;
    return 0;
}

}  // namespace

const KL_Backend g_liveBackend = {prv_DeliverLocal, prv_RouteXmit, prv_DevXmit};

int SendFrameTo(kl_sk_buff* skb, kl_net_device* dev, uint32_t ulNextHop)
{
    uint8_t aucMac[KL_ETH_ALEN];
    if (!NeighLookup(dev->ifindex, ulNextHop, aucMac)) return -113;
    return prv_SendFramesNow(skb, dev, aucMac, dev->mtu != 0 ? dev->mtu : 1500);
}

void BeginBatchSends(SendQueue* pq) { t_psendq = pq; }

void UseFrameSocket(int iFd) { t_iFrameFd = iFd; }

void EndBatchSends(SendQueue* pq)
{
    prv_FlushQueue(pq);
    t_psendq = nullptr;
}

}  // namespace kl_live
