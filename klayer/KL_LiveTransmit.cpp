/*
 * The live backend's sends and its calls from the layer (see KL_Live.h).
 *
 * Each receive thread owns the queue of its routed sends (SendQueue, in its
 * ReceiveBatch); t_psendq points at that queue only while a batch is handed
 * on, so the timer thread and the command path always send at once. Every
 * batch ends with the queue empty. The sockets that send (TUN, raw IPv4,
 * whole frames) are shared by every thread: each write or send carries one
 * whole packet, which the kernel takes atomically, and one flow is sent by
 * one thread only.
 */
#include "KL_LiveInternal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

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

namespace kl_live {

namespace {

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

}  // namespace

const KL_Backend g_liveBackend = {prv_DeliverLocal, prv_RouteXmit, prv_DevXmit};

void BeginBatchSends(SendQueue* pq) { t_psendq = pq; }

void EndBatchSends(SendQueue* pq)
{
    prv_FlushQueue(pq);
    t_psendq = nullptr;
}

}  // namespace kl_live
