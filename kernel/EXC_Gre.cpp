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
#include "EXC_Send.h"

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
    kl_sk_buff* pskbOld = *ppskb;
    /* The outer total length is 16 bits: a packet it cannot count would be cut short. */
    EXC_SendStorage st = EXC_SendNewStorage(ulNextHop, pskbOld->len + EXC_GRE_OUTER_LEN);
    if (st.eFault == EXC_SendFault::NoNfa) EXC_TRACE(6, "Encaps: Returning; NFA has not yet been set.\n");
    if (st.eFault == EXC_SendFault::NoMemory) EXC_TRACE(1, "Encaps: Could not get an sk_buff.\n");
    if (st.skb == nullptr) return -1;
    kl_sk_buff* skb = st.skb;
    uint16_t usLen = static_cast<uint16_t>(pskbOld->len);
    std::memcpy(skb->data + EXC_GRE_OUTER_LEN, pskbOld->data, usLen);
    skb->h_raw = skb->data;
    skb->nh_raw = skb->data;
    EXC_unipacket(skb, pexec->NFA, ulDst, ulNextHop, EXC_GRE_PROTO_IP, usLen, EXC_GREKEY_WAZT);

    EXC_CountAtomic(&pdbgTheZTDebug->CntSndEncap);
    *ppskb = skb;
    return 0;
}
