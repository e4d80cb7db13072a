/*
 * The receive hook and the execution of send operations: see EXC_ReceiveHook.h.
 *
 * Received packets are untrusted: before any header is read the hook checks
 * that the packet holds it. A packet whose IPv4 header is malformed, whose
 * total length exceeds what arrived, or that is shorter than the TCP, UDP or
 * GRE header it claims goes unchanged to the machine's own IPv4 input, which
 * drops what it cannot use. The IPv4 header-length field places the transport
 * header everywhere (parse, rewrites, checksums), so packets with options are
 * handled like any other. Later fragments carry no transport header: their
 * transport fields are neither read nor rewritten.
 *
 * Ownership: from the kernel's call the hook owns the packet (unless the
 * decision buffered it in a connection) and releases it exactly once; storage
 * an operation makes (GRE copy, built segment) is released by that operation's
 * destination step. The hook keeps nothing between packets and takes no lock;
 * the executor's state is reached only inside EXC_EHandlePacket.
 */
#include "EXC_ReceiveHook.h"

#include <cstring>

#include "EXC_Checksum.h"
#include "EXC_Counter.h"
#include "EXC_Executor.h"
#include "EXC_Gre.h"
#include "EXC_Host.h"
#include "EXC_Linux.h"
#include "EXC_Log.h"
#include "EXC_PacketHeaders.h"
#include "EXC_Send.h"
#include "EXC_Server.h"

namespace {

constexpr uint32_t EXC_HA_HEADER_LEN = 12;
constexpr uint8_t EXC_DIR_SENT = 2;

/* Frees a packet the hook owns. */
void prv_Free(kl_sk_buff* skb)
{
    EXC_CountAtomic(&pdbgTheZTDebug->CntNpsFree);
    kl_kfree_skb(skb);
}

/* Hands a packet to the machine's own IPv4 input; its result. */
int prv_ToKernel(kl_sk_buff* skb, kl_net_device* dev)
{
    kl_packet_type* psys = psysip_packet_type;
    if (psys == nullptr) {
        kl_kfree_skb(skb);
        return 0;
    }
    return psys->func(skb, dev, psys);
}

bool prv_IsFirstFragment(const uint8_t* pucIp)
{
    return (EXC_Ntohs(EXC_PHRead16(pucIp + offsetof(IpHdr, usFragOff))) & EXC_IP_OFFMASK) == 0;
}

/* Whether the packet holds the IPv4 header its header-length field gives (never reads past skb->len). */
bool prv_HoldsIpHeader(const kl_sk_buff* skb)
{
    if (skb->len < EXC_IP_HDR_LEN) return false;
    uint32_t ulIpHdrLen = EXC_PHGetIpHdrLen(skb->data);
    return (skb->data[0] >> 4) == 4 && ulIpHdrLen >= EXC_IP_HDR_LEN && ulIpHdrLen <= skb->len;
}

/*
 * Makes the packet's length its IP total length: a padded packet is cut to
 * it. false when the total length exceeds what arrived or is shorter than the
 * IP header (the packet is then left unchanged).
 */
bool prv_FixLength(kl_sk_buff* skb)
{
    uint32_t ulTotLen = EXC_PHGetIpTotLenHostOrd(skb->data);
    if (ulTotLen == skb->len && skb->tail == skb->data + ulTotLen) return true;
    if (ulTotLen >= EXC_PHGetIpHdrLen(skb->data) && ulTotLen <= skb->len) {
        kl_skb_trim(skb, ulTotLen);
        EXC_TRACEM(9, EXC_LOGMASK_PACKET, "ip_input: skb->len & ip->ip_len inconsistent, fixing skb.\n");
        return true;
    }
    EXC_TRACEM(9, EXC_LOGMASK_PACKET, "ip_input: skbuff or ip->length inconsistent.\n");
    return false;
}

/* Whether a first fragment holds its whole transport header (TCP: as long as its data offset says). */
bool prv_HoldsTransportHeader(const kl_sk_buff* skb)
{
    const uint8_t* pucIp = skb->data;
    if (!prv_IsFirstFragment(pucIp)) return true;
    uint32_t ulIpHdrLen = EXC_PHGetIpHdrLen(pucIp);
    uint32_t ulRoom = skb->len - ulIpHdrLen;
    if (pucIp[offsetof(IpHdr, ucProtocol)] != EXC_IPPROTO_TCP) return ulRoom >= EXC_UDP_HDR_LEN;
    if (ulRoom < EXC_TCP_HDR_LEN) return false;
    uint32_t ulTcpHdrLen = EXC_PHGetTcpHdrLen(pucIp + ulIpHdrLen);
    return ulTcpHdrLen >= EXC_TCP_HDR_LEN && ulTcpHdrLen <= ulRoom;
}

/* The checks every packet passes before the executor reads it: IPv4 header, total length, transport header. */
bool prv_IsWellFormed(kl_sk_buff* skb) { return prv_HoldsIpHeader(skb) && prv_FixLength(skb) && prv_HoldsTransportHeader(skb); }

bool prv_IsExecutorProtocol(uint8_t ucProtocol)
{
    return ucProtocol == EXC_IPPROTO_TCP || ucProtocol == EXC_IPPROTO_UDP || ucProtocol == EXC_IPPROTO_GRE;
}

/* Fills the parsed view of a checked packet. Fields of a header that is not there stay 0. */
void prv_Parse(kl_sk_buff* skb, IPDataPacket* pipdp)
{
    std::memset(pipdp, 0, sizeof(*pipdp));
    uint8_t* pucIp = skb->data;
    uint32_t ulIpHdrLen = EXC_PHGetIpHdrLen(pucIp);
    uint16_t usFrag = EXC_Ntohs(EXC_PHRead16(pucIp + offsetof(IpHdr, usFragOff)));
    uint8_t ucProtocol = pucIp[offsetof(IpHdr, ucProtocol)];
    pipdp->da = EXC_PHRead32(pucIp + offsetof(IpHdr, ulDstAddr));
    pipdp->sa = EXC_PHRead32(pucIp + offsetof(IpHdr, ulSrcAddr));
    pipdp->tos = pucIp[offsetof(IpHdr, ucTos)];
    pipdp->usIpId = EXC_PHRead16(pucIp + offsetof(IpHdr, usId));
    pipdp->usFragOffset = usFrag & EXC_IP_OFFMASK;
    pipdp->ucMoreFragments = (usFrag & EXC_IP_MF) != 0 ? 1 : 0;
    pipdp->pnps = EXC_NpsOf(skb);
    pipdp->iProtocol = ucProtocol == EXC_IPPROTO_TCP ? EXC_IPDP_TCP : EXC_IPDP_OTHER;
    if (pipdp->usFragOffset != 0) return;

    const uint8_t* pucL4 = pucIp + ulIpHdrLen;
    pipdp->sp = EXC_PHRead16(pucL4 + offsetof(TcpHdr, usSrcPort));
    pipdp->dp = EXC_PHRead16(pucL4 + offsetof(TcpHdr, usDstPort));
    if (ucProtocol == EXC_IPPROTO_TCP) {
        pipdp->f = pucL4[offsetof(TcpHdr, ucFlags)];
        pipdp->seq = EXC_Ntohl(EXC_PHRead32(pucL4 + offsetof(TcpHdr, ulSeq)));
        pipdp->ack = EXC_Ntohl(EXC_PHRead32(pucL4 + offsetof(TcpHdr, ulAck)));
        pipdp->dlen = EXC_PHGetTcpDataLen(EXC_NpsOf(skb));
    } else {
        /* Other protocols: no flags or numbers; the length is what follows an 8-byte header. */
        pipdp->dlen = static_cast<int32_t>(skb->len - ulIpHdrLen - EXC_UDP_HDR_LEN);
    }
}

/* ------------------------------------------------------ in-place rewrites */

/* Whether the packet carries a TCP header to rewrite: TCP, first fragment, header present. */
bool prv_CarriesTcpHeader(const kl_sk_buff* skb)
{
    const uint8_t* pucIp = skb->data;
    return skb->len >= EXC_IP_HDR_LEN && pucIp[offsetof(IpHdr, ucProtocol)] == EXC_IPPROTO_TCP &&
           prv_IsFirstFragment(pucIp) && skb->len >= EXC_PHGetIpHdrLen(pucIp) + EXC_TCP_HDR_LEN;
}

uint8_t* prv_TcpCkSumField(kl_sk_buff* skb) { return EXC_PHGetTcpHdrFromIpHdr(skb->data) + offsetof(TcpHdr, usCkSum); }

void prv_RewriteTcp16(kl_sk_buff* skb, size_t ulOff, uint16_t usNew)
{
    if (!prv_CarriesTcpHeader(skb)) return;
    uint8_t* pucField = EXC_PHGetTcpHdrFromIpHdr(skb->data) + ulOff;
    uint16_t usOld = EXC_PHRead16(pucField);
    EXC_PHWrite16(pucField, usNew);
    uint8_t* pucCk = prv_TcpCkSumField(skb);
    EXC_PHWrite16(pucCk, EXC_inc_cksum_short(usOld, usNew, EXC_PHRead16(pucCk)));
}

void prv_RewriteTcp32(kl_sk_buff* skb, size_t ulOff, uint32_t ulNew)
{
    if (!prv_CarriesTcpHeader(skb)) return;
    uint8_t* pucField = EXC_PHGetTcpHdrFromIpHdr(skb->data) + ulOff;
    uint32_t ulOld = EXC_PHRead32(pucField);
    EXC_PHWrite32(pucField, ulNew);
    uint8_t* pucCk = prv_TcpCkSumField(skb);
    EXC_PHWrite16(pucCk, EXC_inc_cksum_long(ulOld, ulNew, EXC_PHRead16(pucCk)));
}

/* An address is in the IP header and in the TCP pseudo-header: both checksums follow it. */
void prv_RewriteIpAddr(kl_sk_buff* skb, size_t ulOff, uint32_t ulNew)
{
    uint8_t* pucIp = skb->data;
    uint32_t ulOld = EXC_PHRead32(pucIp + ulOff);
    EXC_PHWrite32(pucIp + ulOff, ulNew);
    uint8_t* pucIpCk = pucIp + offsetof(IpHdr, usCkSum);
    EXC_PHWrite16(pucIpCk, EXC_inc_cksum_long(ulOld, ulNew, EXC_PHRead16(pucIpCk)));
    if (!prv_CarriesTcpHeader(skb)) return;
    uint8_t* pucCk = prv_TcpCkSumField(skb);
    EXC_PHWrite16(pucCk, EXC_inc_cksum_long(ulOld, ulNew, EXC_PHRead16(pucCk)));
}

int32_t prv_iPktModTcpSrcPortLx(kl_sk_buff* skb, SPRC* psprc)
{
    prv_RewriteTcp16(skb, offsetof(TcpHdr, usSrcPort), psprc->srcp);
    return 0;
}
int32_t prv_iPktModTcpDstPortLx(kl_sk_buff* skb, SPRC* psprc)
{
    prv_RewriteTcp16(skb, offsetof(TcpHdr, usDstPort), psprc->dstp);
    return 0;
}
int32_t prv_iPktModTcpSeqNumLx(kl_sk_buff* skb, SPRC* psprc)
{
    prv_RewriteTcp32(skb, offsetof(TcpHdr, ulSeq), EXC_Htonl(psprc->seq));
    return 0;
}
int32_t prv_iPktModTcpAckNumLx(kl_sk_buff* skb, SPRC* psprc)
{
    prv_RewriteTcp32(skb, offsetof(TcpHdr, ulAck), EXC_Htonl(psprc->ack));
    return 0;
}
/* The window only when the operation gives one (the executor's own sends of kept client packets). */
int32_t prv_iPktModTcpWindowLx(kl_sk_buff* skb, SPRC* psprc)
{
    if (psprc->bWindow != 0) prv_RewriteTcp16(skb, offsetof(TcpHdr, usWindow), EXC_Htons(psprc->usWindow));
    return 0;
}
int32_t prv_iPktModIpSrcAddrLx(kl_sk_buff* skb, SPRC* psprc)
{
    prv_RewriteIpAddr(skb, offsetof(IpHdr, ulSrcAddr), psprc->srca);
    return 0;
}
int32_t prv_iPktModIpDstAddrLx(kl_sk_buff* skb, SPRC* psprc)
{
    prv_RewriteIpAddr(skb, offsetof(IpHdr, ulDstAddr), psprc->dsta);
    return 0;
}

using RewriteFn = int32_t (*)(kl_sk_buff*, SPRC*);

int32_t prv_RunRewrites(kl_sk_buff* skb, SPRC* psprc, const RewriteFn* apfn, uint32_t ulCount)
{
    for (uint32_t i = 0; i < ulCount; i++) {
        int32_t iRC = apfn[i](skb, psprc);
        if (iRC != 0) return iRC;
    }
    return 0;
}

int32_t prv_iPktModNatLx(kl_sk_buff* skb, SPRC* psprc)
{
    static const RewriteFn apfn[] = {prv_iPktModTcpSrcPortLx, prv_iPktModTcpDstPortLx, prv_iPktModIpSrcAddrLx,
                                     prv_iPktModIpDstAddrLx};
    return prv_RunRewrites(skb, psprc, apfn, sizeof(apfn) / sizeof(apfn[0]));
}

/* ------------------------------------------------- carrying out the HPRC */

/* What one run of the operations knows about the received packet. */
struct HookRun {
    kl_sk_buff* pskbRcvd;
    kl_net_device* pdev;
    bool bHeld; /* the hook still owns the received packet */
    bool bMark; /* the received packet itself is not sent: free it after the operations */
};

bool prv_NeedsReleaseMark(const HPRC* phprc)
{
    if (phprc->bBuffered != 0) return false;
    for (int32_t i = 0; i < phprc->iNumOperations && i < EXC_HPRC_MAX_OPERATIONS; i++) {
        const SPRC& s = phprc->asprc[i];
        if (s.iMod == MOD_GRE_ENCAP) return true;
        if (s.iDst == DST_FORWARD_LAN && (s.iMod == MOD_SENDSYNACK || s.iMod == MOD_SENDDATA)) return true;
        if (s.iMod == MOD_NONE && s.iDst == DST_NO_ACTION) return true;
    }
    return false;
}

/* Releases a packet the run is done with: the received one only while held, others always. */
void prv_Release(HookRun* prun, kl_sk_buff* skb)
{
    if (skb == nullptr) return;
    if (skb == prun->pskbRcvd) {
        if (!prun->bHeld) return;
        prun->bHeld = false;
    }
    prv_Free(skb);
}

/* The modification step: *ppskbCur becomes the packet the destination step works on. 0 or -1. */
int32_t prv_Modify(SPRC* psprc, kl_sk_buff** ppskbCur)
{
    switch (psprc->iMod) {
    case MOD_NONE: return 0;
    case MOD_GRE_ENCAP:
        /* The server's address came with the operation: the server itself may be gone by now. */
        if (psprc->ulServerAddr == 0) return -1;
        return EXC_iEncapsulatePacket(ppskbCur, psprc->ulServerAddr, psprc->ulNextHopAddr);
    case MOD_NAT: return prv_iPktModNatLx(*ppskbCur, psprc);
    case MOD_SENDDATA:
        *ppskbCur = EXC_SkbOf(psprc->pnpsBufData);
        return EXC_PHSendBufferedData(psprc->pnpsBufData, psprc);
    case MOD_PROXY: return EXC_OSPktModProxy(*ppskbCur, psprc);
    case MOD_SENDSYNACK:
    case MOD_SENDRST:
    case MOD_SENDSYN:
    case MOD_SENDACK:
    case MOD_SENDFIN: {
        NetworkPacketStorage* pnps = nullptr;
        int32_t iRC = EXC_iPktModCbr(peTheZTExecutor, &pnps, psprc);
        if (iRC == 0) *ppskbCur = EXC_SkbOf(pnps);
        return iRC;
    }
    default: return -1;
    }
}

/* Sends each packet of the chain that starts at skb; the result of the last send. */
int32_t prv_ForwardChain(HookRun* prun, kl_sk_buff* skb, uint32_t ulNextHop)
{
    int32_t iRC = 0;
    while (skb != nullptr) {
        kl_sk_buff* pnext = skb->next;
        skb->next = nullptr;
        if (skb == prun->pskbRcvd) prun->bHeld = false;
        if (EXC_LogTraceLevel() > 4) EXC_vPHSniff(EXC_NpsOf(skb), EXC_DIR_SENT, 5);
        iRC = EXC_send_packet(skb, ulNextHop);
        if (iRC != 0) {
            EXC_CountAtomic(&peTheZTExecutor->Pckforwarderr);
            prv_Free(skb);
        }
        skb = pnext;
    }
    return iRC;
}

/* Frees the operation's pnpsBufData, unless it is the received packet and the mark keeps it for later. */
void prv_Discard(HookRun* prun, SPRC* psprc)
{
    kl_sk_buff* skb = EXC_SkbOf(psprc->pnpsBufData);
    if (skb == nullptr) return;
    if (skb == prun->pskbRcvd) {
        if (!prun->bMark) prv_Release(prun, skb);
        return;
    }
    EXC_PHFreeNetworkPacketStorage(psprc->pnpsBufData);
}

/* The chains handed to send operations from iFrom on, which will not run: the run owns them and frees them. */
void prv_FreeUnsentChains(HPRC* phprc, int32_t iFrom)
{
    for (int32_t i = iFrom; i < phprc->iNumOperations && i < EXC_HPRC_MAX_OPERATIONS; i++) {
        SPRC* psprc = &phprc->asprc[i];
        if (psprc->iMod != MOD_SENDDATA) continue;
        EXC_PHFreeNetworkPacketStorage(psprc->pnpsBufData);
        psprc->pnpsBufData = nullptr;
    }
}

/* Runs the operations of a PROCESS answer; the hook's result. */
int prv_CarryOut(HookRun* prun, HPRC* phprc)
{
    prun->bMark = prv_NeedsReleaseMark(phprc);
    for (int32_t i = 0; i < phprc->iNumOperations && i < EXC_HPRC_MAX_OPERATIONS; i++) {
        SPRC* psprc = &phprc->asprc[i];
        kl_sk_buff* pskbCur = prun->pskbRcvd;
        if (prv_Modify(psprc, &pskbCur) != 0) {
            prv_FreeUnsentChains(phprc, i);
            EXC_TRACEM(0, EXC_LOGMASK_PACKET, ">>> 410 iMOD ERROR. Testing pOriginalPnps=0x%X\n", prun->pskbRcvd);
            if (prun->bHeld) {
                EXC_TRACEM(5, EXC_LOGMASK_PACKET, ">>> 420 iMOD ERROR. FREEING pOriginalPnps=0x%X\n", prun->pskbRcvd);
                prv_Release(prun, prun->pskbRcvd);
            }
            EXC_TRACEM(5, EXC_LOGMASK_PACKET, ">>> 440 iMOD ERROR.  returning EXC_PACKET_HANDLED\n");
            return EXC_PACKET_HANDLED;
        }
        /* Storage the modification made, which only its destination step can release. */
        bool bMade = pskbCur != prun->pskbRcvd;
        int32_t iRC = 0;
        switch (psprc->iDst) {
        case DST_NO_ACTION:
            if (bMade) EXC_PHFreeNetworkPacketStorage(EXC_NpsOf(pskbCur));
            break;
        case DST_COLOCATE: {
            if (pskbCur != prun->pskbRcvd) prv_Release(prun, prun->pskbRcvd);
            if (pskbCur == nullptr) return EXC_PACKET_HANDLED;
            if (pskbCur == prun->pskbRcvd) prun->bHeld = false;
            return prv_ToKernel(pskbCur, prun->pdev);
        }
        case DST_FORWARD_LAN: iRC = prv_ForwardChain(prun, pskbCur, psprc->ulNextHopAddr); break;
        case DST_DISCARD:
            prv_Discard(prun, psprc);
            if (bMade && EXC_SkbOf(psprc->pnpsBufData) != pskbCur) EXC_PHFreeNetworkPacketStorage(EXC_NpsOf(pskbCur));
            break;
        default:
            EXC_TRACE(0, "EXC_ip_input: error unknown dst %d.\n", psprc->iDst);
            if (bMade) EXC_PHFreeNetworkPacketStorage(EXC_NpsOf(pskbCur));
            iRC = -1;
            break;
        }
        if (iRC != 0) {
            EXC_TRACE(0, "EXC_ip_input: error from pkt mods iRC=%d.\n", iRC);
            prv_FreeUnsentChains(phprc, i + 1);
            break;
        }
    }
    /* Whatever no operation took is released now, marked or not: nothing is left behind. */
    if (prun->bHeld) prv_Release(prun, prun->pskbRcvd);
    return EXC_PACKET_HANDLED;
}

/*
 * A GRE packet with the key flag: high-availability messages are consumed,
 * wide-area packets unwrapped (*pbWazt set, the packet now the inner one),
 * others go to the machine. -1 when the packet goes on to the decision, else
 * the hook's result (the packet is released).
 */
int prv_HandleGre(kl_sk_buff* skb, kl_net_device* dev, uint8_t* pbWazt)
{
    uint8_t* pucIp = skb->data;
    uint32_t ulIpHdrLen = EXC_PHGetIpHdrLen(pucIp);
    const uint8_t* pucGre = pucIp + ulIpHdrLen;
    if (!prv_IsFirstFragment(pucIp) || skb->len < ulIpHdrLen + 4 ||
        EXC_Ntohs(EXC_PHRead16(pucGre)) != EXC_GRE_FLAGS_KEY)
        return -1;
    EXC_TRACEM(9, EXC_LOGMASK_PACKET, "ip_input: GRE Flags correct\n");
    /* The key flag promises the 28-byte outer header; a packet without it is not ours to read. */
    if (skb->len < ulIpHdrLen + EXC_GRE_OUTER_LEN - EXC_IP_HDR_LEN) {
        prv_ToKernel(skb, dev);
        return 0;
    }
    uint32_t ulKey = EXC_Ntohl(EXC_PHRead32(pucGre + 4));
    uint16_t usProtocol = EXC_Ntohs(EXC_PHRead16(pucGre + 2));
    uint32_t ulOuterLen = ulIpHdrLen + EXC_GRE_OUTER_LEN - EXC_IP_HDR_LEN;
    if (ulKey == EXC_GREKEY_HA) {
        if (usProtocol != peTheZTExecutor->fsmPrimary.port) {
            prv_ToKernel(skb, dev);
            return 0;
        }
        EXC_TRACEM(9, EXC_LOGMASK_PACKET, "ip_input: received an HA packet\n");
        /* A message shorter than its own header is dropped here; the receipt reads within the length. */
        if (ulIpHdrLen == EXC_IP_HDR_LEN && skb->len >= ulOuterLen + EXC_HA_HEADER_LEN)
            ZtrHaRcv(pucIp + ulOuterLen, EXC_PHRead32(pucIp + offsetof(IpHdr, ulSrcAddr)), skb->len - ulOuterLen);
        kl_kfree_skb(skb);
        EXC_TRACEM(9, EXC_LOGMASK_PACKET, "ip_input: returning TRUE for HA packet\n");
        return EXC_PACKET_HANDLED;
    }
    if (ulKey == EXC_GREKEY_WAZT) {
        EXC_TRACEM(9, EXC_LOGMASK_PACKET, "ip_input: received WAZT packet\n");
        *pbWazt = 1;
        kl_skb_pull(skb, ulOuterLen);
        skb->nh_raw = skb->data;
        return -1;
    }
    EXC_TRACEM(9, EXC_LOGMASK_PACKET, "ip_input: received GRE packet, but with unkinown key\n");
    prv_ToKernel(skb, dev);
    return 0;
}

/*
 * A frame that was not sent to this machine's link address (broadcast,
 * multicast, another host's) is never forwarded, as a router would not: its
 * receivers have it already. One for a cluster this dispatcher serves is
 * dropped; any other goes to the machine's own input as before (broadcast
 * datagrams for the machine itself among them).
 */
int prv_NotSentToUs(kl_sk_buff* skb, kl_net_device* dev)
{
    if (EXC_EForwardsForAddress(peTheZTExecutor, EXC_PHRead32(skb->data + offsetof(IpHdr, ulDstAddr)))) {
        prv_Free(skb);
        return EXC_PACKET_HANDLED;
    }
    prv_ToKernel(skb, dev);
    return 0;
}

}  // namespace

/* ------------------------------------------------------------ the hook */

int EXC_ip_input(kl_sk_buff* skb, kl_net_device* dev, kl_packet_type* /*pt*/)
{
    if (!prv_HoldsIpHeader(skb) || !prv_IsExecutorProtocol(skb->data[offsetof(IpHdr, ucProtocol)])) {
        prv_ToKernel(skb, dev);
        return 0;
    }
    if (skb->pkt_type != KL_PACKET_HOST) return prv_NotSentToUs(skb, dev);
    if (!prv_FixLength(skb)) {
        prv_ToKernel(skb, dev);
        return 0;
    }
    uint8_t bWazt = 0;
    if (skb->data[offsetof(IpHdr, ucProtocol)] == EXC_IPPROTO_GRE) {
        int iRC = prv_HandleGre(skb, dev, &bWazt);
        if (iRC >= 0) return iRC;
    }
    /* The inner packet of a wide-area packet is checked like a received one. */
    if (!prv_IsWellFormed(skb)) {
        prv_ToKernel(skb, dev);
        return 0;
    }

    IPDataPacket ipdp;
    prv_Parse(skb, &ipdp);
    if (EXC_LogTraceLevel() > 4) EXC_IPDPSniff(&ipdp, 1, 5);

    Cluster* pcluster = nullptr;
    Server* pserver = nullptr;
    HPRC hprc;
    std::memset(&hprc, 0, sizeof(hprc));
    int32_t iRC = EXC_EHandlePacket(peTheZTExecutor, &ipdp, ipdp.iProtocol, bWazt, &pcluster, &pserver, &hprc);
    EXC_HPRCLogDebug(9, iRC, &hprc);
    if (iRC == EXC_DISCARD_PKT) {
        EXC_TRACEM(5, EXC_LOGMASK_PACKET, ">>> 120 EXC_DISCARD_PKT discarding pkt 0x%X\n", skb);
        prv_Free(skb);
        return EXC_PACKET_HANDLED;
    }
    if (iRC != EXC_PROCESS_PKT) {
        EXC_TRACEM(5, EXC_LOGMASK_PACKET, ">>> 140 error from eHandlePkt unknown iRC=%d skb=0x%X\n", iRC, skb);
        if (hprc.bBuffered == 0) prv_Free(skb);
        return EXC_PACKET_HANDLED;
    }
    HookRun run = {skb, dev, hprc.bBuffered == 0, false};
    return prv_CarryOut(&run, &hprc);
}

void EXC_HostCarryOut(HPRC* phprc)
{
    HookRun run = {nullptr, nullptr, false, false};
    prv_CarryOut(&run, phprc);
}

/* ---------------------------------------------------- rewrites */

int32_t EXC_OSPktModProxy(kl_sk_buff* skb, SPRC* psprc)
{
    static const RewriteFn apfn[] = {prv_iPktModTcpSrcPortLx, prv_iPktModTcpDstPortLx, prv_iPktModTcpSeqNumLx,
                                     prv_iPktModTcpAckNumLx,  prv_iPktModTcpWindowLx,  prv_iPktModIpSrcAddrLx,
                                     prv_iPktModIpDstAddrLx};
    return prv_RunRewrites(skb, psprc, apfn, sizeof(apfn) / sizeof(apfn[0]));
}
