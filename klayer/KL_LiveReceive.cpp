/*
 * The live backend's receive threads: each owns its batch buffers
 * (ReceiveBatch), the queue of routed sends and one packet socket per device
 * (read from its memory-mapped ring, or by recvmmsg where the kernel gives
 * no ring), and hands each IPv4 frame for this machine to the layer's
 * handlers. What the layer below keeps per thread (context, interrupt flag,
 * locks held) is thread-local there.
 */
#include "KL_LiveInternal.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kl_live {

namespace {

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

/* Whether a frame is one the handlers take: IPv4 for this machine, not tagged, on a known device. */
bool prv_Wanted(const uint8_t* peth, uint32_t ulFrame, uint8_t ucPktType, uint32_t ulStatus, const kl_net_device* dev)
{
    if (ulFrame < KL_ETH_HLEN + 20 || ulFrame > kulMaxFrame) return false;
    /* Our own sends echo back as outgoing; a bridge floods frames meant for other hosts. */
    if (ucPktType == PACKET_OUTGOING || ucPktType == PACKET_OTHERHOST) return false;
    if (peth[12] != 0x08 || peth[13] != 0x00) return false;
    return (ulStatus & TP_STATUS_VLAN_VALID) == 0 && dev != nullptr;
}

/* Hands a socket buffer holding a wanted frame from its link header on to the handlers. */
void prv_Deliver(kl_sk_buff* skb, kl_net_device* dev, uint8_t ucPktType, uint32_t ulStatus)
{
    skb->dev = dev;
    skb->mac_raw = skb->data;
    kl_skb_pull(skb, KL_ETH_HLEN);
    skb->nh_raw = skb->data;
    skb->h_raw = skb->data;
    skb->protocol = htons(KL_ETH_P_IP);
    skb->pkt_type = ucPktType == PACKET_BROADCAST   ? KL_PACKET_BROADCAST
                    : ucPktType == PACKET_MULTICAST ? KL_PACKET_MULTICAST
                                                    : KL_PACKET_HOST;
    if ((ulStatus & TP_STATUS_CSUMNOTREADY) != 0 && kl_live_complete_checksum(skb->data, skb->len)) g_ullChecksums++;
    skb->ip_summed = KL_CHECKSUM_NONE;
    g_ullReceived++;
    kl_netif_receive_skb(skb);
}

/* Hands message i of the batch, an IPv4 frame for this machine, to the handlers; skips any other. */
void prv_HandOn(ReceiveBatch* pb, uint32_t i, kl_net_device* dev, uint32_t ulSlot)
{
    uint32_t ulFrame = pb->amsg[i].msg_len;
    uint32_t ulStatus = prv_AuxStatus(&pb->amsg[i].msg_hdr);
    if (!prv_Wanted(pb->apskb[i]->data, ulFrame, pb->afrom[i].sll_pkttype, ulStatus, dev)) return;
    kl_sk_buff* skb = prv_TakeFrame(pb, i, ulFrame, ulSlot);
    if (skb != nullptr) prv_Deliver(skb, dev, pb->afrom[i].sll_pkttype, ulStatus);
}

/* Copies a frame (from the ring or a read of the socket) into a buffer of its own and hands it on when wanted. */
void prv_HandOnCopy(const uint8_t* peth, uint32_t ulFrame, uint8_t ucPktType, uint32_t ulStatus, kl_net_device* dev)
{
    if (!prv_Wanted(peth, ulFrame, ucPktType, ulStatus, dev)) return;
    kl_sk_buff* skb = kl_alloc_skb(ulFrame + 2 * kulHeadroom, KL_GFP_ATOMIC);
    if (skb == nullptr) return;
    kl_skb_reserve(skb, kulHeadroom);
    std::memcpy(kl_skb_put(skb, ulFrame), peth, ulFrame);
    prv_Deliver(skb, dev, ucPktType, ulStatus);
}

/* A frame longer than its ring slot: its whole copy is the next one in the socket's queue. */
void prv_ReadQueued(int iFd, ReceiveBatch* pb, kl_net_device* dev)
{
    sockaddr_ll from{};
    iovec iov{pb->pucOverflow.get(), kulMaxFrame};
    msghdr h{};
    h.msg_name = &from;
    h.msg_namelen = sizeof(from);
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = pb->aucCtl[0];
    h.msg_controllen = kulCtl;
    ssize_t lGot = recvmsg(iFd, &h, MSG_DONTWAIT | MSG_TRUNC);
    if (lGot <= 0 || static_cast<size_t>(lGot) > kulMaxFrame) return;
    prv_HandOnCopy(pb->pucOverflow.get(), static_cast<uint32_t>(lGot), from.sll_pkttype, prv_AuxStatus(&h), dev);
}

/*
 * Reads up to one batch of frames from a socket's ring, in arrival order,
 * each copied out and its slot given back before the next; the sends the
 * handlers make on a route leave together at the end. A frame cut to its
 * slot without a whole copy queued is dropped, as a full queue would.
 */
void prv_ReceiveRing(const Managed& m, int iFd, RxRing* pring, ReceiveBatch* pb)
{
    kl_net_device* dev = kl_dev_by_index(m.ifindex);
    BeginBatchSends(&pb->sendq);
    for (uint32_t n = 0; n < kulBatch; n++) {
        tpacket2_hdr* ph = RingSlotReady(pring);
        if (ph == nullptr) break;
        const uint8_t* pslot = reinterpret_cast<const uint8_t*>(ph);
        const auto* pfrom = reinterpret_cast<const sockaddr_ll*>(pslot + TPACKET_ALIGN(sizeof(tpacket2_hdr)));
        if ((ph->tp_status & TP_STATUS_COPY) != 0)
            prv_ReadQueued(iFd, pb, dev);
        else if (ph->tp_snaplen == ph->tp_len)
            prv_HandOnCopy(pslot + ph->tp_mac, ph->tp_snaplen, pfrom->sll_pkttype, ph->tp_status, dev);
        RingSlotDone(pring, ph);
    }
    EndBatchSends(&pb->sendq);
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
    BeginBatchSends(&pb->sendq);
    for (uint32_t i = 0; i < static_cast<uint32_t>(iGot); i++) prv_HandOn(pb, i, dev, ulSlot);
    EndBatchSends(&pb->sendq);
}

}  // namespace

void PollReceiveDrops()
{
    uint64_t ullFrames = 0, ullDrops = 0;
    for (const Managed& m : g_plive->managed) {
        for (int iFd : m.aiPacketFd) {
            /* The kernel counts a lost frame in both figures (tp_packets holds them all). */
            tpacket_stats st{};
            socklen_t len = sizeof(st);
            if (getsockopt(iFd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) continue;
            ullFrames += st.tp_packets;
            ullDrops += st.tp_drops;
        }
    }
    /* Taken before lost: kl_live_stats reads them the other way round. */
    g_ullSocketFrames += ullFrames;
    g_ullSocketDrops += ullDrops;
}

/*
 * Receive thread number ulThread: reads its own socket of each device. Only
 * the first applies device and address events (the others leave that fd
 * out: a negative fd is not polled). The wake-up is never read, so it wakes
 * every thread.
 */
void ReceiveLoop(uint32_t ulThread)
{
    kl_context_scope ctx(KL_CTX_RECEIVE);
    UseFrameSocket(g_plive->aiThreadFrameFd[ulThread]);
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
        if (fds[1].revents != 0) DrainNlEvents();
        for (size_t i = 2; i < fds.size(); i++) {
            if ((fds[i].revents & POLLIN) != 0) {
                Managed& m = g_plive->managed[i - 2];
                RxRing& ring = m.arings[ulThread];
                if (ring.pucMap != nullptr)
                    prv_ReceiveRing(m, fds[i].fd, &ring, pbatch.get());
                else
                    prv_ReceiveBatch(m, fds[i].fd, pbatch.get());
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

}  // namespace kl_live
