/*
 * Packet storage, header template and built segments: see EXC_PacketHeaders.h.
 *
 * Headers may sit at any alignment in a socket buffer, so every field is
 * read and written byte-wise at its offset. Lengths taken from a storage are
 * checked against the bytes it holds before a header is read.
 */
#include "EXC_PacketHeaders.h"

#include <cstring>

#include "EXC_Checksum.h"
#include "EXC_Counter.h"
#include "EXC_Executor.h"
#include "EXC_Log.h"
#include "EXC_ReceiveHook.h"
#include "EXC_SipHash.h"

namespace {

/* Microseconds per tick of the initial-number clock (RFC 6528 asks for 4). */
constexpr uint64_t EXC_ISN_TICK_USEC = 4;

bool prv_Admits(int32_t iLevel, uint32_t ulMask)
{
    return EXC_LogLevelPasses(EXC_LogTraceLevel(), iLevel) && (EXC_LogMask() & ulMask) != 0;
}

uint16_t prv_usGetNextIpId(uint16_t* pusIpId)
{
    return EXC_NextAtomic16(pusIpId);
}

void prv_vInitIpHdrDefault(uint8_t* pucIp)
{
    std::memset(pucIp, 0, sizeof(IpHdr));
    pucIp[offsetof(IpHdr, ucVerHlen)] = 0x45;
    EXC_PHWrite16(pucIp + offsetof(IpHdr, usTotLen), EXC_Htons(sizeof(TcpIpHdrTemplate)));
    pucIp[offsetof(IpHdr, ucTtl)] = EXC_TEMPLATE_TTL;
    pucIp[offsetof(IpHdr, ucProtocol)] = EXC_IPPROTO_TCP;
}

void prv_vInitTcpHdrDefault(uint8_t* pucTcp)
{
    std::memset(pucTcp, 0, sizeof(TcpHdr));
    pucTcp[offsetof(TcpHdr, ucDataOff)] = 5 << 4;
    EXC_PHWrite16(pucTcp + offsetof(TcpHdr, usWindow), EXC_Htons(EXC_TEMPLATE_WINDOW));
}

/* The TCP flags of a built segment, or 0 for an iMod that is not a segment kind. */
uint8_t prv_SegmentFlags(int32_t iMod)
{
    switch (iMod) {
    case MOD_SENDSYNACK: return EXC_TCP_SYN | EXC_TCP_ACK;
    case MOD_SENDRST: return EXC_TCP_RST;
    case MOD_SENDSYN: return EXC_TCP_SYN;
    case MOD_SENDACK: return EXC_TCP_ACK;
    /* A segment without ACK is dropped by a peer on an open connection. */
    case MOD_SENDFIN: return EXC_TCP_FIN | EXC_TCP_ACK;
    default: return 0;
    }
}

/* The length on the wire of a built segment of that iMod (a segment kind): only a SYN carries the option. */
uint16_t prv_BuiltLen(int32_t iMod)
{
    return (prv_SegmentFlags(iMod) & EXC_TCP_SYN) != 0 ? EXC_CBR_SEGMENT_LEN : EXC_CBR_BARE_SEGMENT_LEN;
}

/* Whether the storage holds an IPv4 header and the TCP header that its header-length field places. */
bool prv_HoldsTcpIpHeaders(kl_sk_buff* skb)
{
    if (skb == nullptr || skb->len < EXC_IP_HDR_LEN) return false;
    uint32_t ulIpHdrLen = EXC_PHGetIpHdrLen(skb->data);
    return ulIpHdrLen >= EXC_IP_HDR_LEN && skb->len >= ulIpHdrLen + EXC_TCP_HDR_LEN;
}

const char* prv_Flag(uint8_t ucFlags, uint8_t ucBit, const char* pszSet) { return (ucFlags & ucBit) != 0 ? pszSet : "-"; }
const char* prv_Word(uint8_t ucFlags, uint8_t ucBit, const char* pszSet) { return (ucFlags & ucBit) != 0 ? pszSet : ""; }

}  // namespace

/* ------------------------------------------------------------ storage */

uint8_t* EXC_NPSGetData(NetworkPacketStorage* pnps) { return EXC_SkbOf(pnps)->data; }
uint32_t EXC_NPSGetLength(NetworkPacketStorage* pnps) { return EXC_SkbOf(pnps)->len; }
NetworkPacketStorage* EXC_NPSGetNext(NetworkPacketStorage* pnps) { return EXC_NpsOf(EXC_SkbOf(pnps)->next); }
void EXC_NPSSetNext(NetworkPacketStorage* pnps, NetworkPacketStorage* pnpsNext) { EXC_SkbOf(pnps)->next = EXC_SkbOf(pnpsNext); }

int32_t EXC_PHGetTcpDataLen(NetworkPacketStorage* pnps)
{
    kl_sk_buff* skb = EXC_SkbOf(pnps);
    if (!prv_HoldsTcpIpHeaders(skb)) return 0;
    const uint8_t* pucIp = skb->data;
    return static_cast<int32_t>(EXC_PHGetIpTotLenHostOrd(pucIp)) - static_cast<int32_t>(EXC_PHGetIpHdrLen(pucIp)) -
           static_cast<int32_t>(EXC_PHGetTcpHdrLen(pucIp + EXC_PHGetIpHdrLen(pucIp)));
}

uint32_t EXC_PHGetTcpIpHeaderLength(NetworkPacketStorage* pnps)
{
    kl_sk_buff* skb = EXC_SkbOf(pnps);
    uint32_t ulLen = 0;
    if (prv_HoldsTcpIpHeaders(skb))
        ulLen = EXC_PHGetIpHdrLen(skb->data) + EXC_PHGetTcpHdrLen(skb->data + EXC_PHGetIpHdrLen(skb->data));
    EXC_TRACEM(5, EXC_LOGMASK_PACKET, "EXC_PHGetTcpIpHeaderLength() Exit. len=%d\n", ulLen);
    return ulLen;
}

uint32_t EXC_PHGetChainedTcpDataLen(NetworkPacketStorage* pnpsFirst)
{
    uint32_t ulLen = 0;
    for (kl_sk_buff* skb = EXC_SkbOf(pnpsFirst); skb != nullptr; skb = skb->next)
        ulLen += static_cast<uint32_t>(EXC_PHGetTcpDataLen(EXC_NpsOf(skb)));
    return ulLen;
}

/*
 * RFC 6528: ISN = M + F(local address and port, remote address and port,
 * key). M counts 4-microsecond ticks of the time of day, so that a new
 * incarnation of one connection starts above the old one's numbers; F is
 * SipHash-2-4 under the key drawn at start, so that the number of one
 * connection (a probe's) says nothing about another's. Nothing is kept
 * between calls: a SYN never moves anything that the next SYN sees.
 */
uint32_t EXC_ulPHGetNextTcpSeqNum(const EXC_SipKey* pkey, const IPDataPacket* pipdp)
{
    uint8_t aucTuple[12];
    std::memcpy(aucTuple, &pipdp->da, 4);
    std::memcpy(aucTuple + 4, &pipdp->sa, 4);
    std::memcpy(aucTuple + 8, &pipdp->dp, 2);
    std::memcpy(aucTuple + 10, &pipdp->sp, 2);
    const uint32_t ulHash = static_cast<uint32_t>(EXC_SipHash<2, 4>(*pkey, aucTuple, sizeof(aucTuple)));

    kl_timeval tv{};
    kl_do_gettimeofday(&tv);
    const uint64_t ullUsec = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    return static_cast<uint32_t>(ullUsec / EXC_ISN_TICK_USEC) + ulHash;
}

int32_t EXC_PHFreeNetworkPacketStorage(NetworkPacketStorage* pnpsFirst)
{
    EXC_TRACEM(9, EXC_LOGMASK_PACKET, "EXC_PHFreeNetworkPacketStorage() entry.  pnps=0x%X\n", pnpsFirst);
    kl_sk_buff* skb = EXC_SkbOf(pnpsFirst);
    while (skb != nullptr) {
        EXC_CountAtomic(&pdbgTheZTDebug->CntNpsFree);
        kl_sk_buff* pnext = skb->next;
        skb->next = nullptr;
        kl_kfree_skb(skb);
        skb = pnext;
    }
    EXC_TRACEM(9, EXC_LOGMASK_PACKET, "EXC_PHFreeNetworkPacketStorage()() Exit success.\n");
    return 0;
}

/* ------------------------------------------------- template and segments */

void EXC_vPHInitTcpIpHdrDefault(uint8_t* pucHdr)
{
    prv_vInitIpHdrDefault(pucHdr);
    prv_vInitTcpHdrDefault(pucHdr + offsetof(TcpIpHdrTemplate, tcp));
    /* The host-order TCP checksum wants the total length in host order for the call. */
    uint8_t* pucTotLen = pucHdr + offsetof(IpHdr, usTotLen);
    EXC_PHWrite16(pucTotLen, EXC_Ntohs(EXC_PHRead16(pucTotLen)));
    EXC_set_tcpcksum(pucHdr, nullptr);
    EXC_PHWrite16(pucTotLen, EXC_Htons(EXC_PHRead16(pucTotLen)));
    EXC_set_ipcksum(pucHdr);
    if (EXC_LogTraceLevel() >= 5) {
        EXC_vPHIpHdrLogDebug(5, pucHdr);
        EXC_vPHTcpHdrLogDebug(5, pucHdr + offsetof(TcpIpHdrTemplate, tcp));
    }
}

int32_t EXC_iPHGenNewCbrHdrs(const uint8_t* pucTemplate, uint8_t* pucHdr, uint8_t* pucOpt, uint16_t* pusIpId,
                             SPRC* psprc)
{
    int32_t iRC = 0;
    std::memcpy(pucHdr, pucTemplate, sizeof(TcpIpHdrTemplate));
    uint8_t* pucTcp = pucHdr + offsetof(TcpIpHdrTemplate, tcp);
    EXC_PHWrite16(pucHdr + offsetof(IpHdr, usId), EXC_Htons(prv_usGetNextIpId(pusIpId)));
    EXC_PHWrite32(pucHdr + offsetof(IpHdr, ulSrcAddr), psprc->srca);
    EXC_PHWrite32(pucHdr + offsetof(IpHdr, ulDstAddr), psprc->dsta);
    EXC_PHWrite16(pucTcp + offsetof(TcpHdr, usSrcPort), psprc->srcp);
    EXC_PHWrite16(pucTcp + offsetof(TcpHdr, usDstPort), psprc->dstp);
    EXC_PHWrite32(pucTcp + offsetof(TcpHdr, ulSeq), EXC_Htonl(psprc->seq));
    EXC_PHWrite32(pucTcp + offsetof(TcpHdr, ulAck), EXC_Htonl(psprc->ack));
    if (psprc->bWindow != 0) EXC_PHWrite16(pucTcp + offsetof(TcpHdr, usWindow), EXC_Htons(psprc->usWindow));

    uint8_t ucFlags = prv_SegmentFlags(psprc->iMod);
    if (ucFlags == 0) {
        EXC_TRACEM(0, EXC_LOGMASK_PACKET, "Error: unknown iMod %d in EXC_iPHGenNewCbrHdrs().\n", psprc->iMod);
        iRC = -1;
    } else {
        pucTcp[offsetof(TcpHdr, ucFlags)] = ucFlags;
        /* Only a segment with SYN may carry the MSS option (RFC 9293 3.7.1); the others go as the template is. */
        if ((ucFlags & EXC_TCP_SYN) != 0) {
            pucOpt[0] = EXC_TCPOPT_MSS;
            pucOpt[1] = EXC_TCPOLEN_MSS;
            EXC_PHWrite16(pucOpt + 2, EXC_Htons(peTheZTExecutor->usProxyMss));
            uint8_t* pucTotLen = pucHdr + offsetof(IpHdr, usTotLen);
            EXC_PHWrite16(pucTotLen, EXC_Htons(static_cast<uint16_t>(EXC_Ntohs(EXC_PHRead16(pucTotLen)) + 4)));
            pucTcp[offsetof(TcpHdr, ucDataOff)] =
                static_cast<uint8_t>(((pucTcp[offsetof(TcpHdr, ucDataOff)] >> 4) + 1) << 4);
        }
    }

    EXC_PHWrite16(pucTcp + offsetof(TcpHdr, usCkSum), 0);
    EXC_CKCalculateTcpCkSum(pucHdr, nullptr);
    EXC_set_ipcksum(pucHdr);
    return iRC;
}

int32_t EXC_iPktModCbr(Executor* pexec, NetworkPacketStorage** ppnps, SPRC* psprc)
{
    *ppnps = nullptr;
    if (prv_SegmentFlags(psprc->iMod) == 0) {
        EXC_TRACEM(0, EXC_LOGMASK_PACKET, "EXC_iPktModCbr() Error: unknown iMod %d.\n", psprc->iMod);
        return -1;
    }
    uint8_t* pucIp = nullptr;
    const uint16_t usLen = prv_BuiltLen(psprc->iMod);
    kl_sk_buff* skb = EXC_OSGetNewNetworkPacketStorage(psprc->ulNextHopAddr, usLen, &pucIp);
    if (skb == nullptr) {
        EXC_TRACEM(0, EXC_LOGMASK_PACKET, "EXC_iPktModCbr() Error: unable to get new packet buffer.\n");
        return -1;
    }
    uint8_t aucSeg[EXC_CBR_SEGMENT_LEN];
    int32_t iRC = EXC_iPHGenNewCbrHdrs(pexec->ucTcpIpHdrTemplate, aucSeg, aucSeg + offsetof(CbrSegment, aucMssOption),
                                       &pexec->usIpId, psprc);
    if (iRC != 0) {
        EXC_TRACEM(0, EXC_LOGMASK_PACKET, "EXC_iPktModCbr() Error calling GenNewCbrHdrs %d.\n", iRC);
        kl_kfree_skb(skb);
        return -1;
    }
    std::memcpy(pucIp, aucSeg, usLen);
    *ppnps = EXC_NpsOf(skb);
    return 0;
}

int32_t EXC_PHSendBufferedData(NetworkPacketStorage* pnpsFirst, SPRC* psprc)
{
    SPRC sprc = *psprc;
    for (kl_sk_buff* skb = EXC_SkbOf(pnpsFirst); skb != nullptr; skb = skb->next) {
        int32_t iRC = EXC_OSPktModProxy(skb, &sprc);
        if (iRC != 0) return iRC;
        sprc.seq += static_cast<uint32_t>(EXC_PHGetTcpDataLen(EXC_NpsOf(skb)));
    }
    return 0;
}

NetworkPacketStorage* EXC_NPSClonePayload(NetworkPacketStorage* pnps)
{
    const uint32_t ulHeaders = EXC_PHGetTcpIpHeaderLength(pnps);
    if (ulHeaders == 0) return nullptr;
    kl_sk_buff* skb = kl_skb_clone_payload(EXC_SkbOf(pnps), ulHeaders, KL_GFP_ATOMIC);
    if (skb == nullptr) {
        EXC_CountAtomic(&pdbgTheZTDebug->CntNoNPSAvail);
        return nullptr;
    }
    skb->next = nullptr;
    return EXC_NpsOf(skb);
}

/*
 * A stored TCP packet's lengths changed: its total length, and both
 * checksums summed anew over what it now holds (pucPayload, the payload
 * that follows its TCP header).
 */
void prv_SetTcpLengths(uint8_t* pucIp, uint32_t ulTotLen, const uint8_t* pucPayload)
{
    EXC_PHWrite16(pucIp + offsetof(IpHdr, usTotLen), EXC_Htons(static_cast<uint16_t>(ulTotLen)));
    EXC_set_ipcksum(pucIp);
    EXC_PHWrite16(EXC_PHGetTcpHdrFromIpHdr(pucIp) + offsetof(TcpHdr, usCkSum), 0);
    EXC_CKCalculateTcpCkSum(pucIp, pucPayload);
}

/* The header length of a linear stored TCP packet whose payload has at least ulLen bytes; 0 for any other. */
uint32_t prv_CuttableHeaders(NetworkPacketStorage* pnps, uint32_t ulLen)
{
    const uint32_t ulHeaders = EXC_PHGetTcpIpHeaderLength(pnps);
    const int32_t iPayload = EXC_PHGetTcpDataLen(pnps);
    if (ulHeaders == 0 || kl_skb_is_nonlinear(EXC_SkbOf(pnps)) || iPayload < 0 ||
        ulLen > static_cast<uint32_t>(iPayload))
        return 0;
    return ulHeaders;
}

bool EXC_NPSDropPayloadFront(NetworkPacketStorage* pnps, uint32_t ulLen)
{
    kl_sk_buff* skb = EXC_SkbOf(pnps);
    const uint32_t ulHeaders = prv_CuttableHeaders(pnps, ulLen);
    if (ulHeaders == 0) return false;
    if (ulLen == 0) return true;
    const uint32_t ulTotLen = EXC_PHGetIpTotLenHostOrd(skb->data);
    /* The headers move forward over the bytes that go: the payload itself stays where it is. */
    std::memmove(skb->data + ulLen, skb->data, ulHeaders);
    kl_skb_pull(skb, ulLen);
    skb->nh_raw = skb->data;
    skb->h_raw = skb->data;
    uint8_t* pucTcp = EXC_PHGetTcpHdrFromIpHdr(skb->data);
    const uint32_t ulSeq = EXC_Ntohl(EXC_PHRead32(pucTcp + offsetof(TcpHdr, ulSeq)));
    EXC_PHWrite32(pucTcp + offsetof(TcpHdr, ulSeq), EXC_Htonl(ulSeq + ulLen));
    prv_SetTcpLengths(skb->data, ulTotLen - ulLen, skb->data + ulHeaders);
    return true;
}

bool EXC_NPSKeepPayloadHead(NetworkPacketStorage* pnps, uint32_t ulLen)
{
    kl_sk_buff* skb = EXC_SkbOf(pnps);
    const uint32_t ulHeaders = prv_CuttableHeaders(pnps, ulLen);
    if (ulHeaders == 0) return false;
    kl_skb_trim(skb, ulHeaders + ulLen);
    /* A FIN and a push belong to the bytes past the cut. */
    uint8_t* pucFlags = EXC_PHGetTcpHdrFromIpHdr(skb->data) + offsetof(TcpHdr, ucFlags);
    *pucFlags = static_cast<uint8_t>(*pucFlags & ~(EXC_TCP_FIN | EXC_TCP_PSH));
    prv_SetTcpLengths(skb->data, ulHeaders + ulLen, skb->data + ulHeaders);
    return true;
}

NetworkPacketStorage* EXC_NPSCopyHead(NetworkPacketStorage* pnps, uint32_t ulLen)
{
    if (prv_CuttableHeaders(pnps, ulLen) == 0) return nullptr;
    kl_sk_buff* pcopy = kl_skb_copy(EXC_SkbOf(pnps), KL_GFP_ATOMIC);
    if (pcopy == nullptr) {
        EXC_CountAtomic(&pdbgTheZTDebug->CntNoNPSAvail);
        return nullptr;
    }
    pcopy->next = nullptr;
    NetworkPacketStorage* pnpsCopy = EXC_NpsOf(pcopy);
    EXC_NPSKeepPayloadHead(pnpsCopy, ulLen);
    return pnpsCopy;
}

/* ------------------------------------------------------------- traces */

void EXC_vPHSniff(NetworkPacketStorage* pnps, uint8_t ucDirection, int32_t iLevel)
{
    /* Only a trace level at least the line's own writes it; a negative one never does. */
    if (EXC_LogTraceLevel() < iLevel || !EXC_LogLevelPasses(EXC_LogTraceLevel(), iLevel)) return;
    kl_sk_buff* skb = EXC_SkbOf(pnps);
    if (skb == nullptr || skb->len < EXC_IP_HDR_LEN) return;
    const uint8_t* pucIp = skb->data;
    uint32_t ulIpHdrLen = EXC_PHGetIpHdrLen(pucIp);
    const char* pszDir = ucDirection == 1 ? "RX:" : "TX:";
    uint16_t usId = EXC_PHGetIpIdHostOrd(pucIp);
    uint32_t ulSrc = EXC_Ntohl(EXC_PHRead32(pucIp + offsetof(IpHdr, ulSrcAddr)));
    uint32_t ulDst = EXC_Ntohl(EXC_PHRead32(pucIp + offsetof(IpHdr, ulDstAddr)));
    const uint8_t* pucL4 = pucIp + ulIpHdrLen;
    if (pucIp[offsetof(IpHdr, ucProtocol)] == EXC_IPPROTO_TCP) {
        if ((EXC_LogMask() & EXC_LOGMASK_SNIFF_TCP) == 0 || !prv_HoldsTcpIpHeaders(skb)) return;
        uint8_t f = pucL4[offsetof(TcpHdr, ucFlags)];
        EXC_LogMessage("%s T %04X %08X->%08X %04X->%04X %08X->%08X %s%s%s%s%s%s %d\n", pszDir, usId, ulSrc, ulDst,
                       EXC_PHGetTcpSrcPortHostOrd(pucL4), EXC_PHGetTcpDstPortHostOrd(pucL4),
                       EXC_Ntohl(EXC_PHRead32(pucL4 + offsetof(TcpHdr, ulSeq))),
                       EXC_Ntohl(EXC_PHRead32(pucL4 + offsetof(TcpHdr, ulAck))), prv_Flag(f, EXC_TCP_PSH, "P"),
                       prv_Flag(f, EXC_TCP_RST, "R"), prv_Flag(f, EXC_TCP_SYN, "S"), prv_Flag(f, EXC_TCP_FIN, "F"),
                       prv_Flag(f, EXC_TCP_ACK, "A"), prv_Flag(f, EXC_TCP_URG, "U"), EXC_PHGetTcpDataLen(pnps));
    } else {
        if ((EXC_LogMask() & EXC_LOGMASK_SNIFF_OTHER) == 0 || skb->len < ulIpHdrLen + 4) return;
        EXC_LogMessage("%s U %04X %08X->%08X %04X->%04X %d\n", pszDir, usId, ulSrc, ulDst,
                       EXC_PHGetUdpSrcPortHostOrd(pucL4), EXC_PHGetUdpDstPortHostOrd(pucL4), 0);
    }
}

void EXC_vPHIpHdrLogDebug(int32_t iLevel, const uint8_t* pucIp)
{
    if (!prv_Admits(iLevel, EXC_LOGMASK_PACKET)) return;
    uint16_t usFrag = EXC_Ntohs(EXC_PHRead16(pucIp + offsetof(IpHdr, usFragOff)));
    EXC_LogMessage("IP header at 0x%X\n", pucIp);
    EXC_LogMessage("  ver=%d hlen=%d tos=0x%X totlen=%d(%d)\n", pucIp[0] >> 4, pucIp[0] & 0x0F,
                   pucIp[offsetof(IpHdr, ucTos)], EXC_PHGetIpTotLenHostOrd(pucIp),
                   EXC_PHRead16(pucIp + offsetof(IpHdr, usTotLen)));
    EXC_LogMessage("  id=0x%X df=%d mf=%d fragoff=%d\n", EXC_PHGetIpIdHostOrd(pucIp), (usFrag & EXC_IP_DF) != 0,
                   (usFrag & EXC_IP_MF) != 0, usFrag & EXC_IP_OFFMASK);
    EXC_LogMessage("  ttl=%d proto=%d cksum=0x%X\n", pucIp[offsetof(IpHdr, ucTtl)], pucIp[offsetof(IpHdr, ucProtocol)],
                   EXC_Ntohs(EXC_PHRead16(pucIp + offsetof(IpHdr, usCkSum))));
    EXC_LogMessage("  srcaddr=0x%X dstaddr=0x%X\n", EXC_Ntohl(EXC_PHRead32(pucIp + offsetof(IpHdr, ulSrcAddr))),
                   EXC_Ntohl(EXC_PHRead32(pucIp + offsetof(IpHdr, ulDstAddr))));
}

void EXC_vPHTcpHdrLogDebug(int32_t iLevel, const uint8_t* pucTcp)
{
    if (!prv_Admits(iLevel, EXC_LOGMASK_PACKET)) return;
    uint8_t f = pucTcp[offsetof(TcpHdr, ucFlags)];
    EXC_LogMessage("TCP header at 0x%X\n", pucTcp);
    EXC_LogMessage("  srcport=%d dstport=%d\n", EXC_PHGetTcpSrcPortHostOrd(pucTcp), EXC_PHGetTcpDstPortHostOrd(pucTcp));
    EXC_LogMessage("  seqnum=%d acknum=%d\n", EXC_Ntohl(EXC_PHRead32(pucTcp + offsetof(TcpHdr, ulSeq))),
                   EXC_Ntohl(EXC_PHRead32(pucTcp + offsetof(TcpHdr, ulAck))));
    EXC_LogMessage("  hlen=%d flags=%s%s%s%s%s%s win=%d\n", EXC_PHGetTcpHdrLen(pucTcp), prv_Word(f, EXC_TCP_URG, "URG "),
                   prv_Word(f, EXC_TCP_ACK, "ACK "), prv_Word(f, EXC_TCP_PSH, "PSH "), prv_Word(f, EXC_TCP_RST, "RST "),
                   prv_Word(f, EXC_TCP_SYN, "SYN "), prv_Word(f, EXC_TCP_FIN, "FIN"), EXC_PHGetTcpWindowHostOrd(pucTcp));
    EXC_LogMessage("  cksum=0x%X urp=%d\n", EXC_Ntohs(EXC_PHRead16(pucTcp + offsetof(TcpHdr, usCkSum))),
                   EXC_PHGetTcpUrp(pucTcp));
}
