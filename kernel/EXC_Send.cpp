/*
 * The module's send side: see EXC_Send.h.
 *
 * Storage is laid out as headroom pad, the link header rounded up to 16
 * bytes, then the IPv4 packet: the output can add its own header in front
 * without a copy.
 */
#include "EXC_Send.h"

#include "EXC_Counter.h"
#include "EXC_Executor.h"
#include "EXC_Linux.h"
#include "EXC_Log.h"
#include "EXC_PacketHeaders.h"

namespace {

constexpr uint32_t EXC_LINK_ROUND = 16;
constexpr uint32_t EXC_HEADROOM_PAD = 16;
constexpr uint32_t EXC_MAX_IP_LEN = 0xFFFF;
constexpr uint32_t EXC_NEXTHOP_BUCKETS = 256; /* a power of two */
constexpr uint32_t EXC_NEXTHOP_WAYS = 4;

uint32_t prv_RoundUp16(uint32_t ulLen) { return (ulLen + EXC_LINK_ROUND - 1) & ~(EXC_LINK_ROUND - 1); }

/*
 * A next hop as the send side needs it: the device on whose network it lies
 * (its link header) and the route toward it. prt carries one reference for
 * whoever holds the NextHop; it is null when a device reaches the next hop
 * but no route does.
 */
struct NextHop {
    kl_net_device* pdev;
    kl_rtable* prt;
};

/* A next hop as last resolved, good while the layer's devices, addresses and routes are as then (ulGenId). */
struct KeptNextHop {
    uint32_t ulNextHop;
    uint32_t ulGenId;
    NextHop nh; /* nh.pdev null: free; nh.prt holds the table's own reference */
};

/*
 * The kept next hops, four to a bucket under the bucket's lock: a dispatcher
 * has a few hundred servers and gateways at most, so a hash collision costs
 * nothing until five of them meet in one bucket. A new one takes a free or
 * stale place, else the bucket's places in turn.
 */
struct NextHopBucket {
    kl_spinlock_t lock;
    uint32_t ulNextVictim;
    KeptNextHop akept[EXC_NEXTHOP_WAYS];
};

NextHopBucket g_aNextHopBuckets[EXC_NEXTHOP_BUCKETS];

NextHopBucket* prv_BucketFor(uint32_t ulNextHop)
{
    return &g_aNextHopBuckets[(ulNextHop * 2654435761u) >> 24 & (EXC_NEXTHOP_BUCKETS - 1)];
}

/* The place of ulNextHop when current, else null; the caller holds the bucket's lock. */
KeptNextHop* prv_FindKept(NextHopBucket* pb, uint32_t ulNextHop, uint32_t ulGenId)
{
    for (KeptNextHop& k : pb->akept)
        if (k.nh.pdev != nullptr && k.ulNextHop == ulNextHop && k.ulGenId == ulGenId) return &k;
    return nullptr;
}

/* Where ulNextHop goes: its own place, a free or stale one, else the next in turn. Under the bucket's lock. */
KeptNextHop* prv_PlaceFor(NextHopBucket* pb, uint32_t ulNextHop, uint32_t ulGenId)
{
    for (KeptNextHop& k : pb->akept)
        if (k.nh.pdev != nullptr && k.ulNextHop == ulNextHop) return &k;
    for (KeptNextHop& k : pb->akept)
        if (k.nh.pdev == nullptr || k.ulGenId != ulGenId) return &k;
    return &pb->akept[pb->ulNextVictim++ % EXC_NEXTHOP_WAYS];
}

/* The full walk: the device list, then the layer's routes. No device: nothing. */
NextHop prv_Walk(uint32_t ulNextHop)
{
    NextHop nh{EXC_getDeviceForTarget(ulNextHop), nullptr};
    if (nh.pdev == nullptr) return nh;
    if (kl_ip_route_output(&nh.prt, ulNextHop, EXC_getAddressForDevice(nh.pdev), 0, 0) != 0) nh.prt = nullptr;
    return nh;
}

void prv_Keep(NextHopBucket* pb, uint32_t ulNextHop, uint32_t ulGenId, NextHop nh)
{
    if (nh.prt != nullptr) kl_dst_clone(&nh.prt->u_dst);
    kl_spin_lock(&pb->lock);
    KeptNextHop* pk = prv_PlaceFor(pb, ulNextHop, ulGenId);
    kl_rtable* prtOld = pk->nh.prt;
    *pk = KeptNextHop{ulNextHop, ulGenId, nh};
    kl_spin_unlock(&pb->lock);
    kl_ip_rt_put(prtOld);
}

/* The next hop as kept when still current, else walked once and kept. */
NextHop prv_Resolve(uint32_t ulNextHop)
{
    NextHopBucket* pb = prv_BucketFor(ulNextHop);
    const uint32_t ulGenId = kl_rt_genid();
    NextHop nh{nullptr, nullptr};
    kl_spin_lock(&pb->lock);
    const KeptNextHop* pk = prv_FindKept(pb, ulNextHop, ulGenId);
    if (pk != nullptr) {
        nh = pk->nh;
        if (nh.prt != nullptr) kl_dst_clone(&nh.prt->u_dst);
    }
    kl_spin_unlock(&pb->lock);
    if (pk != nullptr) return nh;
    nh = prv_Walk(ulNextHop);
    if (nh.pdev != nullptr) prv_Keep(pb, ulNextHop, ulGenId, nh);
    return nh;
}

/* The route the packet carries already leads to ulNextHop and is current (set when its storage was made). */
bool prv_CarriesRouteTo(const kl_sk_buff* skb, uint32_t ulNextHop)
{
    if (skb->dst == nullptr) return false;
    const auto* prt = reinterpret_cast<const kl_rtable*>(skb->dst);
    return prt->rt_dst == ulNextHop && prt->rt_genid == kl_rt_genid();
}

}  // namespace

EXC_SendStorage EXC_SendNewStorage(uint32_t ulTarget, uint32_t ulIpLen)
{
    if (peTheZTExecutor->NFA == 0) return {nullptr, EXC_SendFault::NoNfa, 0};
    NextHop nh = prv_Resolve(ulTarget);
    if (nh.pdev == nullptr) return {nullptr, EXC_SendFault::NoDevice, 0};
    kl_net_device* pdev = nh.pdev;
    uint32_t ulLinkRoom = prv_RoundUp16(pdev->hard_header_len);
    kl_sk_buff* skb = nullptr;
    if (ulIpLen <= EXC_MAX_IP_LEN) skb = kl_alloc_skb(EXC_HEADROOM_PAD + ulLinkRoom + ulIpLen, KL_GFP_ATOMIC);
    if (skb == nullptr) {
        kl_ip_rt_put(nh.prt);
        return {nullptr, ulIpLen > EXC_MAX_IP_LEN ? EXC_SendFault::TooLong : EXC_SendFault::NoMemory, ulLinkRoom};
    }
    kl_skb_reserve(skb, EXC_HEADROOM_PAD + ulLinkRoom);
    uint8_t* pucIp = skb->data;
    if (pdev->hard_header != nullptr) pdev->hard_header(skb, pdev, KL_ETH_P_IP, nullptr, pdev->dev_addr, ulIpLen);
    skb->mac_raw = skb->data;
    if (skb->data != pucIp) kl_skb_pull(skb, static_cast<uint32_t>(pucIp - skb->data));
    kl_skb_put(skb, ulIpLen);
    skb->dev = pdev;
    /* The packet goes toward ulTarget: the send takes this route without resolving again. */
    skb->dst = nh.prt != nullptr ? &nh.prt->u_dst : nullptr;
    return {skb, EXC_SendFault::None, ulLinkRoom};
}

int32_t EXC_send_packet(kl_sk_buff* skb, uint32_t ulNextHop)
{
    if (!prv_CarriesRouteTo(skb, ulNextHop)) {
        NextHop nh = prv_Resolve(ulNextHop);
        if (nh.pdev == nullptr) {
            EXC_TRACEM(9, EXC_LOGMASK_PACKET, "send_packet: Error, no output device for 0x%X\n", ulNextHop);
            return -1;
        }
        if (nh.prt == nullptr) {
            EXC_TRACEM(9, EXC_LOGMASK_PACKET, "send_packet: unable to find route for packet\n");
            return -1;
        }
        /* The packet holds the resolved reference from here on; the one it carried is dropped. */
        if (skb->dst != nullptr) kl_dst_release(skb->dst);
        skb->dst = &nh.prt->u_dst;
    }
    skb->dev = skb->dst->dev;
    if (skb->ip_summed == KL_CHECKSUM_HW) skb->ip_summed = KL_CHECKSUM_NONE;
    skb->dst->output(skb);
    return 0;
}

void EXC_SendForgetNextHops()
{
    for (NextHopBucket& b : g_aNextHopBuckets) {
        kl_spin_lock(&b.lock);
        kl_rtable* aprt[EXC_NEXTHOP_WAYS];
        for (uint32_t i = 0; i < EXC_NEXTHOP_WAYS; i++) {
            aprt[i] = b.akept[i].nh.prt;
            b.akept[i] = KeptNextHop{};
        }
        kl_spin_unlock(&b.lock);
        for (kl_rtable* prt : aprt) kl_ip_rt_put(prt);
    }
}

kl_sk_buff* EXC_OSGetNewNetworkPacketStorage(uint32_t ulTarget, uint16_t usIpTotLen, uint8_t** ppucIpHdr)
{
    EXC_TRACEM(9, EXC_LOGMASK_PACKET, "EXC_OSGetNewNetworkPacketStorage() entry.  addr=0x%X len=%d\n", ulTarget,
               usIpTotLen);
    if (usIpTotLen == 0) {
        EXC_TRACEM(9, EXC_LOGMASK_PACKET, "EXC_OSGetNewNetworkPacketStorage(): Error.  usIpTotLen=%d\n", usIpTotLen);
        return nullptr;
    }
    EXC_SendStorage st = EXC_SendNewStorage(ulTarget, usIpTotLen);
    if (st.eFault == EXC_SendFault::NoNfa) {
        EXC_TRACEM(9, EXC_LOGMASK_PACKET, "EXC_OSGetNewNetworkPacketStorage(): Error.  NFA not set yet.\n");
        return nullptr;
    }
    if (st.eFault == EXC_SendFault::NoDevice) {
        EXC_TRACEM(9, EXC_LOGMASK_PACKET, "EXC_OSGetNewNetworkPacketStorage(): Error. No device for target.\n");
        return nullptr;
    }
    EXC_TRACEM(9, EXC_LOGMASK_PACKET,
               "EXC_OSGetNewNetworkPacketStorage(): getting an sk_buff. iMacLength=%d usIpTotLen=%d\n", st.ulLinkRoom,
               usIpTotLen);
    kl_sk_buff* skb = st.skb;
    if (skb == nullptr) {
        EXC_TRACEM(0, EXC_LOGMASK_PACKET, "EXC_OSGetNewNetworkPacketStorage(): can't get an sk_buff\n");
        EXC_CountAtomic(&pdbgTheZTDebug->CntNoNPSAvail);
        return nullptr;
    }
    skb->h_raw = skb->data;
    skb->nh_raw = skb->data;
    skb->protocol = EXC_Htons(KL_ETH_P_IP);
    *ppucIpHdr = skb->data;
    EXC_TRACEM(9, EXC_LOGMASK_PACKET, "EXC_OSGetNewNetworkPacketStorage()() Exit success.  pskb=0x%X\n", skb);
    return skb;
}
