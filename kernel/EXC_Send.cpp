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

uint32_t prv_RoundUp16(uint32_t ulLen) { return (ulLen + EXC_LINK_ROUND - 1) & ~(EXC_LINK_ROUND - 1); }

}  // namespace

EXC_SendStorage EXC_SendNewStorage(uint32_t ulTarget, uint32_t ulIpLen)
{
    if (peTheZTExecutor->NFA == 0) return {nullptr, EXC_SendFault::NoNfa, 0};
    kl_net_device* pdev = EXC_getDeviceForTarget(ulTarget);
    if (pdev == nullptr) return {nullptr, EXC_SendFault::NoDevice, 0};
    uint32_t ulLinkRoom = prv_RoundUp16(pdev->hard_header_len);
    if (ulIpLen > EXC_MAX_IP_LEN) return {nullptr, EXC_SendFault::TooLong, ulLinkRoom};
    kl_sk_buff* skb = kl_alloc_skb(EXC_HEADROOM_PAD + ulLinkRoom + ulIpLen, KL_GFP_ATOMIC);
    if (skb == nullptr) return {nullptr, EXC_SendFault::NoMemory, ulLinkRoom};
    kl_skb_reserve(skb, EXC_HEADROOM_PAD + ulLinkRoom);
    uint8_t* pucIp = skb->data;
    if (pdev->hard_header != nullptr) pdev->hard_header(skb, pdev, KL_ETH_P_IP, nullptr, pdev->dev_addr, ulIpLen);
    skb->mac_raw = skb->data;
    if (skb->data != pucIp) kl_skb_pull(skb, static_cast<uint32_t>(pucIp - skb->data));
    kl_skb_put(skb, ulIpLen);
    skb->dev = pdev;
    return {skb, EXC_SendFault::None, ulLinkRoom};
}

int32_t EXC_send_packet(kl_sk_buff* skb, uint32_t ulNextHop)
{
    kl_net_device* pdev = EXC_getDeviceForTarget(ulNextHop);
    if (pdev == nullptr) {
        EXC_TRACEM(9, EXC_LOGMASK_PACKET, "send_packet: Error, no output device for 0x%X\n", ulNextHop);
        return -1;
    }
    kl_rtable* prt = nullptr;
    if (kl_ip_route_output(&prt, ulNextHop, EXC_getAddressForDevice(pdev), 0, 0) != 0) {
        EXC_TRACEM(9, EXC_LOGMASK_PACKET, "send_packet: unable to find route for packet\n");
        return -1;
    }
    /* The packet holds the lookup's reference from here on; the one it carried is dropped. */
    if (skb->dst != nullptr) kl_dst_release(skb->dst);
    skb->dst = &prt->u_dst;
    skb->dev = prt->u_dst.dev;
    if (skb->ip_summed == KL_CHECKSUM_HW) skb->ip_summed = KL_CHECKSUM_NONE;
    prt->u_dst.output(skb);
    return 0;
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
