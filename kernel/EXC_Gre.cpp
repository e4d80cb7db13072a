/*
 * GRE encapsulation: see EXC_Gre.h.
 *
 * A wide-area packet is copied once, into storage with room for the link
 * header, the 28 outer bytes and the packet; the original stays with the
 * receive hook, which releases it after the operations.
 */
#include "EXC_Gre.h"

#include <cstring>

#include "EXC_Checksum.h"
#include "EXC_Counter.h"
#include "EXC_Executor.h"
#include "EXC_Linux.h"
#include "EXC_Log.h"

namespace {

constexpr uint32_t EXC_LINK_ROUND = 16;
constexpr uint32_t EXC_HEADROOM_PAD = 16;

uint32_t prv_RoundUp16(uint32_t ulLen) { return (ulLen + EXC_LINK_ROUND - 1) & ~(EXC_LINK_ROUND - 1); }

}  // namespace

int32_t EXC_unipacket(kl_sk_buff* skb, uint32_t ulSrc, uint32_t ulDst, uint32_t /*ulNextHop*/, uint16_t usProtocol,
                      uint16_t usPayloadLen, uint32_t ulKey)
{
    uint8_t aucHdr[EXC_GRE_OUTER_LEN] = {};
    aucHdr[offsetof(IpHdr, ucVerHlen)] = 0x45;
    EXC_PHWrite16(aucHdr + offsetof(IpHdr, usTotLen), EXC_Htons(static_cast<uint16_t>(usPayloadLen + EXC_GRE_OUTER_LEN)));
    EXC_PHWrite16(aucHdr + offsetof(IpHdr, usId), EXC_Htons(EXC_GRE_IP_ID));
    aucHdr[offsetof(IpHdr, ucTtl)] = EXC_GRE_TTL;
    aucHdr[offsetof(IpHdr, ucProtocol)] = EXC_IPPROTO_GRE;
    EXC_PHWrite32(aucHdr + offsetof(IpHdr, ulSrcAddr), ulSrc);
    EXC_PHWrite32(aucHdr + offsetof(IpHdr, ulDstAddr), ulDst);
    EXC_PHWrite16(aucHdr + offsetof(GreOuterHdr, usGreFlags), EXC_Htons(EXC_GRE_FLAGS_KEY));
    EXC_PHWrite16(aucHdr + offsetof(GreOuterHdr, usGreProtocol), EXC_Htons(usProtocol));
    EXC_PHWrite32(aucHdr + offsetof(GreOuterHdr, ulGreKey), EXC_Htonl(ulKey));
    /* The layer's own steps move the tail, so a length past the buffer's end is caught there. */
    uint32_t ulLen = usPayloadLen + EXC_GRE_OUTER_LEN;
    if (skb->len < ulLen)
        kl_skb_put(skb, ulLen - skb->len);
    else
        kl_skb_trim(skb, ulLen);
    std::memcpy(skb->data, aucHdr, sizeof(aucHdr));
    EXC_set_ipcksum(skb->data);

    skb->nh_raw = skb->data;
    skb->protocol = EXC_Htons(KL_ETH_P_IP);
    return 0;
}

int32_t EXC_iEncapsulatePacket(kl_sk_buff** ppskb, uint32_t ulDst, uint32_t ulNextHop)
{
    Executor* pexec = peTheZTExecutor;
    if (pexec->NFA == 0) {
        EXC_TRACE(6, "Encaps: Returning; NFA has not yet been set.\n");
        return -1;
    }
    kl_net_device* pdev = EXC_getDeviceForTarget(ulNextHop);
    if (pdev == nullptr) return -1;

    kl_sk_buff* pskbOld = *ppskb;
    /* The outer total length is 16 bits: a packet it cannot count would be cut short. */
    if (pskbOld->len + EXC_GRE_OUTER_LEN > 0xFFFFu) return -1;
    uint16_t usLen = static_cast<uint16_t>(pskbOld->len);
    uint32_t ulLinkRoom = prv_RoundUp16(pdev->hard_header_len);
    kl_sk_buff* skb = kl_alloc_skb(usLen + ulLinkRoom + EXC_GRE_OUTER_LEN + EXC_HEADROOM_PAD, KL_GFP_ATOMIC);
    if (skb == nullptr) {
        EXC_TRACE(1, "Encaps: Could not get an sk_buff.\n");
        return -1;
    }
    kl_skb_reserve(skb, EXC_HEADROOM_PAD);
    kl_skb_reserve(skb, ulLinkRoom);
    uint8_t* pucIp = skb->data;
    if (pdev->hard_header != nullptr) pdev->hard_header(skb, pdev, KL_ETH_P_IP, nullptr, pdev->dev_addr, skb->len);
    skb->mac_raw = skb->data;
    if (skb->data != pucIp) kl_skb_pull(skb, static_cast<uint32_t>(pucIp - skb->data));
    kl_skb_put(skb, usLen + EXC_GRE_OUTER_LEN);

    std::memcpy(skb->data + EXC_GRE_OUTER_LEN, pskbOld->data, usLen);
    skb->h_raw = skb->data;
    skb->nh_raw = skb->data;
    skb->dev = pdev;
    EXC_unipacket(skb, pexec->NFA, ulDst, ulNextHop, EXC_GRE_PROTO_IP, usLen, EXC_GREKEY_WAZT);

    EXC_CountAtomic(&pdbgTheZTDebug->CntSndEncap);
    *ppskb = skb;
    return 0;
}

int32_t EXC_DOS_Attack(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t) { return -1; }
