/*
 * The per-packet decision and the packet descriptor's helpers.
 *
 * EXC_EHandlePacket turns one parsed packet into an answer and up to three
 * send operations. It tests the packet's address for the local stack first,
 * without a lock; everything after that runs under lockConfig, which it
 * holds until it returns, whatever the outcome. lockConnectionTable is taken
 * only around the record lookup (and by the connection code), lockHaQueue
 * only around a replication enqueue, lockAffinity by the server choice.
 *
 * Fragments. Both TCP and UDP use the fragment table: a later fragment (offset
 * not 0) of either protocol is answered with the operation stored for its
 * datagram, and the first fragment of either protocol stores its operation 0
 * whenever its answer is EXC_PROCESS_PKT, so the later fragments go where the
 * first went (to a server, or to the local stack). A stray answered with a
 * reset stores nothing: its operation 0 discards the first fragment itself.
 *
 * The transient UDP and reset records live on this function's stack and
 * never enter the connection table. The decision never frees the received
 * packet; the hook carries out the answer.
 */
#include "EXC_IPDataPacket.h"

#include <cstring>

#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_Counter.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_FragmentTable.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"

namespace {

constexpr uint32_t kMaxSequenceAdvance = 65536;
constexpr uint32_t kMinCreditedBytes = 16;

/* Hands the packet to the local IP stack. */
int32_t prv_ToLocalStack(HPRC* phprc)
{
    SPRC* psprc = EXC_HPRCNextOperation(phprc);
    if (psprc != nullptr) {
        psprc->iMod = MOD_NONE;
        psprc->iDst = DST_COLOCATE;
    }
    return EXC_PROCESS_PKT;
}

/* The side letter and state names of a record, or of a missing partner. */
void prv_StateTexts(const ConnectionRecord* pcr, const char** ppszSide, const char** ppszPrev, const char** ppszCur)
{
    if (pcr == nullptr) {
        *ppszSide = "-";
        *ppszPrev = "-----";
        *ppszCur = "-----";
        return;
    }
    *ppszSide = (pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0 ? "S" : "C";
    *ppszPrev = EXC_TCPStateName(pcr->ucPreviousTCPState);
    *ppszCur = EXC_TCPStateName(pcr->ucCurrentTCPState);
}

/* The state trace of a record and its partner: pszFormat takes six texts. */
void prv_TraceStates(const char* pszFormat, const ConnectionRecord* pcr)
{
    if (!EXC_LogLevelPasses(EXC_LogTraceLevel(), 5)) return;
    const char *pszS1, *pszP1, *pszC1, *pszS2, *pszP2, *pszC2;
    prv_StateTexts(pcr, &pszS1, &pszP1, &pszC1);
    prv_StateTexts(pcr->pcrNAT, &pszS2, &pszP2, &pszC2);
    EXC_LogMessage(pszFormat, pszS1, pszP1, pszC1, pszS2, pszP2, pszC2);
}

/* One side's advance: counted only when both numbers are set, moving forward, and by at most 64 KiB. */
uint32_t prv_Advance(uint32_t ulPacket, uint32_t ulRecord)
{
    if (ulPacket == 0 || ulRecord == 0 || ulRecord >= ulPacket) return 0;
    uint32_t ulAdvance = ulPacket - ulRecord;
    return ulAdvance > kMaxSequenceAdvance ? 0 : ulAdvance;
}

/*
 * Credits a forwarded TCP packet's bytes to the record's server: the advance
 * of sequence and acknowledgement numbers since the last packet, when above
 * 16. The record then remembers the packet's numbers. RST packets change nothing.
 */
void prv_CalculateBytesTransferred(IPDataPacket* pipdp, ConnectionRecord* pcr)
{
    if ((pipdp->f & EXC_TCP_RST) != 0) {
        EXC_TRACE(9, "CBT: exit.  Ignoring RST.\n");
        return;
    }
    if ((pipdp->f & EXC_TCP_SYN) == 0) {
        uint32_t ulBytes = prv_Advance(pipdp->seq, pcr->seq) + prv_Advance(pipdp->ack, pcr->ack);
        if (ulBytes > kMinCreditedBytes) EXC_SIncrementBytesTransferred(pcr->psrv, ulBytes);
    }
    pcr->seq = pipdp->seq;
    pcr->ack = pipdp->ack;
}

/*
 * A UDP datagram on a port that serves UDP: choose its server and describe
 * the datagram by a transient record on the caller's stack. Returns
 * EXC_FORWARD_CONN with *pcr filled, or EXC_ERR_FAILED when no server can be chosen.
 */
int32_t prv_ChooseUdpServer(IPDataPacket* pipdp, Port* pport, uint8_t bArrivedInGre, ConnectionRecord* pcr)
{
    Server* pserver = nullptr;
    if (EXC_PChooseRightServer(pport, pipdp, &pserver, bArrivedInGre, nullptr) == 0 || pserver == nullptr)
        return EXC_ERR_FAILED;

    EXC_CRCountInc(&pserver->ulTotalConnections, "EX1.1T");
    EXC_CRCountInc(&pserver->ulTotalUDPConnections, "EX1.1TU");

    EXC_CRInit(pcr, pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp);
    EXC_TRACE(9, "Tov:EXC_EHandlePacket():Chosen Server and CR setup for UDP Cluster=%x Cport=%x Client=%x port=%x",
              pipdp->da, pipdp->dp, pipdp->sa, pipdp->sp);
    pcr->ucFlags = EXC_CRF_UDP;
    pcr->psrv = pserver;
    /* A sticky datagram's affinity is replicated to the standby. */
    if (pport->ulStickyTime != 0) {
        pcr->ucFlags |= EXC_CRF_STICKY;
        EXC_CRQueueHaRecord(pcr, HA_DB_CONNECTION);
    }
    return EXC_FORWARD_CONN;
}

/* The one send operation of a forwarded UDP datagram (a collocated server is any not 0). */
int32_t prv_ForwardUdp(ConnectionRecord* pcr, HPRC* phprc)
{
    if (pcr->pcrNAT != nullptr) {
        EXC_TRACE(5, " UDP with NAT ... not coded\n");
        return EXC_DISCARD_PKT;
    }
    const int32_t iMod = pcr->psrv->ucType == EXC_SERVER_REMOTE ? MOD_GRE_ENCAP : MOD_NONE;
    if (!EXC_CRFillToServerHPRC(phprc, pcr, iMod, EXC_COLLOCATED_NOT_ZERO)) return EXC_DISCARD_PKT;
    return EXC_PROCESS_PKT;
}

/* A stray answered with a reset: the received packet is discarded and an RST goes to the client. */
int32_t prv_ResetStray(IPDataPacket* pipdp, HPRC* phprc)
{
    SPRC* psprc = EXC_HPRCNextOperation(phprc);
    if (psprc != nullptr) {
        psprc->iMod = MOD_NONE;
        psprc->iDst = DST_DISCARD;
        psprc->pnpsBufData = pipdp->pnps;
    }
    ConnectionRecord crReset;
    EXC_CRInit(&crReset, pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp);
    crReset.ulSeqToServer = pipdp->seq;
    crReset.ulSeqToClient = pipdp->ack;
    EXC_CRFillToClientHPRC(phprc, &crReset, MOD_SENDRST);
    pdbgTheZTDebug->CntSndRstBadPkts++;
    return EXC_PROCESS_PKT;
}

/*
 * A TCP packet of a known or new connection: the connection code steps the
 * record and writes the operations. *ppcr is null on return when the record
 * was deleted; the caller must then return at once without touching it.
 */
int32_t prv_ForwardTcp(IPDataPacket* pipdp, ConnectionRecord** ppcr, Port* pport, HPRC* phprc, uint8_t bArrivedInGre)
{
    prv_TraceStates("ehp---before action state of CR: [%s,%s,%s]<->[%s,%s,%s]\n", *ppcr);
    int32_t iAnswer = EXC_CRGetPacketAction(ppcr, pipdp, pport, phprc, bArrivedInGre);
    ConnectionRecord* pcr = *ppcr;
    if (pcr == nullptr) return iAnswer;

    EXC_TRACE(9, "Tov:EXC_EHandlePacket(): EXC_FORWARD_CONN called GetPacketAction returning iRC=%d\n", iAnswer);
    prv_TraceStates("ehp---after action state of CR: [%s,%s,%s]<->[%s,%s,%s]\n", pcr);
    if (EXC_LogTraceLevel() >= 5) {
        EXC_CRLogDebug(pcr, 5);
        if (pcr->pcrNAT != nullptr) EXC_CRLogDebug(pcr->pcrNAT, 5);
    }
    if (iAnswer == EXC_PROCESS_PKT) {
        for (int32_t i = 0; i < phprc->iNumOperations && i < EXC_HPRC_MAX_OPERATIONS; i++) {
            const SPRC* psprc = &phprc->asprc[i];
            EXC_TRACE(9, "ehp---fwd 0x%X(%d)->0x%X(%d) by way of 0x%X\n", psprc->srca, psprc->srcp, psprc->dsta,
                      psprc->dstp, psprc->ulNextHopAddr);
        }
        if ((pcr->ucFlags & EXC_CRF_SERVER_SIDE) == 0 && pcr->psrv != nullptr)
            prv_CalculateBytesTransferred(pipdp, pcr);
    }
    EXC_TRACE(9, "Tov:EXC_EHandlePacket():EXC_FORWARD_CONN iRC=%d MoreFragment=%d IPFragOffset=%d \n", iAnswer,
              pipdp->ucMoreFragments, pipdp->usFragOffset);
    return iAnswer;
}

/* Stores operation 0 of a first fragment's answer so that the later fragments follow it. */
void prv_StoreFirstFragment(Executor* pexec, IPDataPacket* pipdp, Server* pserver, HPRC* phprc, int32_t iAnswer)
{
    if (iAnswer != EXC_PROCESS_PKT || pipdp->ucMoreFragments == 0 || pipdp->usFragOffset != 0) return;
    if (phprc->iNumOperations < 1) return;
    /* An operation on another packet than the datagram's own must not outlive this call. */
    if (phprc->asprc[0].pnpsBufData != nullptr) return;
    EXC_TRACE(9, "Tov:EXC_EHandlePacket():Before calling EXC_FTPutHSPRC() and iRC=%d MoreFragment=%d IPFragOffset=%d \n",
              iAnswer, pipdp->ucMoreFragments, pipdp->usFragOffset);
    int32_t iRC = EXC_FTPutHSPRC(&pexec->pFragmentTable, pipdp, pserver, &phprc->asprc[0]);
    EXC_TRACE(9, "Tov:EXC_EHandlePacket(): First Fragment  so called EXC_FTPutHSPRC which returns tovRC=%d\n", iRC);
}

/*
 * A later fragment follows the operation stored for its datagram, or is
 * dropped; it leaves toward the same server (a GRE wrapper needs its
 * address). A deleted server's records are gone with it.
 */
int32_t prv_LaterFragment(Executor* pexec, IPDataPacket* pipdp, HPRC* phprc, Server** ppserver)
{
    SPRC sprc;
    int32_t iRC = EXC_FTGetHSPRC(&pexec->pFragmentTable, pipdp, &sprc, ppserver);
    if (iRC != 0) {
        EXC_TRACE(9, "Tov:EXC_EHandlePacket():3:(DIS) IPFagOffset >0 and called EXC_FTGetHSPRC which return iRC= %d\n",
                  iRC);
        return EXC_DISCARD_PKT;
    }
    phprc->asprc[0] = sprc;
    phprc->iNumOperations = 1;
    EXC_TRACE(9, "Tov:EXC_EHandlePacket():2 return\n");
    return EXC_PROCESS_PKT;
}

/* The cluster and port of a packet whose record was found. 0, EXC_ERR_PKT_NO_CLUSTER or EXC_ERR_NO_PORT. */
int32_t prv_ClusterAndPortOfRecord(Executor* pexec, IPDataPacket* pipdp, ConnectionRecord* pcr, Cluster** ppclus,
                                   Port** ppport)
{
    if (pcr->psrv != nullptr) {
        *ppport = pcr->psrv->pport;
        *ppclus = *ppport != nullptr ? (*ppport)->pclus : nullptr;
        return 0;
    }
    if (EXC_CSSelectCluster(pexec->pClusterSet, pipdp->da, ppclus) != 0 || *ppclus == nullptr)
        return EXC_ERR_PKT_NO_CLUSTER;
    if (EXC_CSelectPort(*ppclus, pipdp->dp, ppport) != 0 || *ppport == nullptr) return EXC_ERR_NO_PORT;
    return 0;
}

} // namespace

const char* EXC_SPRCModName(int32_t iMod)
{
    static const char* const apszNames[] = {"NONE",       "GRE_ENCAP", "NAT",     "SENDSYNACK", "SENDDATA",
                                            "SENDRST",    "SENDSYN",   "SENDACK", "PROXY",      "SENDFIN"};
    return iMod >= MOD_NONE && iMod <= MOD_SENDFIN ? apszNames[iMod - MOD_NONE] : "unknown";
}

const char* EXC_SPRCDstName(int32_t iDst)
{
    static const char* const apszNames[] = {"NO ACTION", "COLOCATE", "FORWARD_LAN", "discard"};
    return iDst >= DST_NO_ACTION && iDst <= DST_DISCARD ? apszNames[iDst - DST_NO_ACTION] : "unknown";
}

/* Sets tcpe from the flags; the first test that holds decides. Returns 0. */
int32_t EXC_IPDPSetEvent(IPDataPacket* pipdp)
{
    uint8_t f = pipdp->f;
    if ((f & EXC_TCP_RST) != 0)
        pipdp->tcpe = EXC_TCPE_RST;
    else if ((f & EXC_TCP_SYN) != 0 && (f & EXC_TCP_ACK) != 0)
        pipdp->tcpe = EXC_TCPE_SYNACK;
    else if ((f & EXC_TCP_FIN) != 0 && (f & EXC_TCP_ACK) != 0)
        pipdp->tcpe = EXC_TCPE_FINACK;
    else if ((f & EXC_TCP_SYN) != 0)
        pipdp->tcpe = EXC_TCPE_SYN;
    else if ((f & EXC_TCP_FIN) != 0)
        pipdp->tcpe = EXC_TCPE_FIN;
    else if ((f & EXC_TCP_ACK) != 0)
        pipdp->tcpe = EXC_TCPE_ACK;
    else
        pipdp->tcpe = EXC_TCPE_UNSET;
    EXC_TRACE(5, "Arrived : %d %x(%d)->%x(%d)\n", pipdp->tcpe, pipdp->sa, pipdp->sp, pipdp->da, pipdp->dp);
    return 0;
}

/*
 * One trace line per packet, written only when TraceLevel is at least iLevel
 * (a negative trace level never writes it) and the protocol's mask bit is set.
 */
void EXC_IPDPSniff(IPDataPacket* pipdp, uint8_t ucDirection, int32_t iLevel)
{
    if (EXC_LogTraceLevel() < iLevel) return;
    const char* pszDir = ucDirection == 1 ? "RX:" : "TX:";
    uint32_t ulMask = EXC_LogMask();
    if (pipdp->iProtocol == EXC_IPDP_TCP) {
        if ((ulMask & EXC_LOGMASK_SNIFF_TCP) == 0) return;
        uint8_t f = pipdp->f;
        EXC_LogMessage("%s T %04X %08X->%08X %04X->%04X %08X->%08X %s%s%s%s%s%s %d\n", pszDir, pipdp->usIpId,
                       EXC_Ntohl(pipdp->sa), EXC_Ntohl(pipdp->da), EXC_Ntohs(pipdp->sp), EXC_Ntohs(pipdp->dp),
                       pipdp->seq, pipdp->ack, (f & EXC_TCP_PSH) ? "P" : "-", (f & EXC_TCP_RST) ? "R" : "-",
                       (f & EXC_TCP_SYN) ? "S" : "-", (f & EXC_TCP_FIN) ? "F" : "-", (f & EXC_TCP_ACK) ? "A" : "-",
                       (f & EXC_TCP_URG) ? "U" : "-", pipdp->dlen);
    } else {
        if ((ulMask & EXC_LOGMASK_SNIFF_OTHER) == 0) return;
        EXC_LogMessage("%s U %04X %08X->%08X %04X->%04X %d \n", pszDir, pipdp->usIpId, EXC_Ntohl(pipdp->sa),
                       EXC_Ntohl(pipdp->da), EXC_Ntohs(pipdp->sp), EXC_Ntohs(pipdp->dp), pipdp->dlen);
    }
}

/* Three-line dump of the descriptor (the event is not printed). */
void EXC_IPDPLogDebug(IPDataPacket* pipdp, int32_t iLevel)
{
    if (!EXC_LogLevelPasses(EXC_LogTraceLevel(), iLevel)) return;
    EXC_LogMessage("IPDP: %s sa=0x%X da=0x%X sp=%d dp=%d tos=0x%X\n", pipdp->iProtocol == EXC_IPDP_TCP ? "TCP" : "UDP",
                   pipdp->sa, pipdp->da, EXC_Ntohs(pipdp->sp), EXC_Ntohs(pipdp->dp), pipdp->tos);
    EXC_LogMessage("IPDP: f=0x%X seq=%d ack=%d dlen=%d\n", pipdp->f, pipdp->seq, pipdp->ack, pipdp->dlen);
    EXC_LogMessage("IPDP: tcpe=? pnps=0x%X\n", pipdp->pnps);
}

void EXC_HPRCLogDebug(int32_t iLevel, int32_t iRC, HPRC* phprc)
{
    if (!EXC_LogLevelPasses(EXC_LogTraceLevel(), iLevel)) return;
    EXC_LogMessage("EXC_HPRCLogDebug(): Entry. bBuffered=%d iNumOperations=%d\n", phprc->bBuffered,
                   phprc->iNumOperations);
    const char* pszRC = iRC == EXC_PROCESS_PKT ? "PROCESS" : iRC == EXC_DISCARD_PKT ? "DISCARD" : "unknown";
    EXC_LogMessage("HPRC: iRC=%s(%d)\n", pszRC, iRC);
    for (int32_t i = 0; i < phprc->iNumOperations && i < EXC_HPRC_MAX_OPERATIONS; i++)
        EXC_SPRCLogDebug(iLevel, &phprc->asprc[i]);
    EXC_LogMessage("EXC_HPRCLogDebug(): Exit.\n");
}

void EXC_SPRCLogDebug(int32_t iLevel, SPRC* psprc)
{
    if (!EXC_LogLevelPasses(EXC_LogTraceLevel(), iLevel)) return;
    EXC_LogMessage("EXC_SPRCLogDebug(): Entry. mod=%s(%d) dst=%s(%d)\n", EXC_SPRCModName(psprc->iMod), psprc->iMod,
                   EXC_SPRCDstName(psprc->iDst), psprc->iDst);
    EXC_LogMessage("SPRC: NextHopAddr=0x%X pnpsBufData=0x%X\n", psprc->ulNextHopAddr, psprc->pnpsBufData);
    EXC_LogMessage("SPRC: srca=0x%X dsta=0x%X\n", psprc->srca, psprc->dsta);
    EXC_LogMessage("SPRC: srcp=%d(0x%X) dstp=%d(0x%X)\n", psprc->srcp, psprc->srcp, psprc->dstp, psprc->dstp);
    EXC_LogMessage("SPRC: seq=%d(0x%X) ack=%d(0x%X)\n", psprc->seq, psprc->seq, psprc->ack, psprc->ack);
    EXC_LogMessage("SPRC: dstmac=%s\n", EXC_LogMacText(psprc->dstmac).sz);
    EXC_LogMessage("EXC_SPRCLogDebug(): Exit.\n");
}

/*
 * The per-packet decision (see EXC_IPDataPacket.h). Counts the packet, sends
 * packets for the dispatcher itself to the local stack without a lock, then
 * under lockConfig: later fragments, the record lookup (TCP), the start or
 * continuation of the connection or the UDP server choice, and the answer by
 * result. lockConfig is released on every way out.
 */
int32_t EXC_EHandlePacket(Executor* pexec, IPDataPacket* pipdp, uint8_t ucProtocol, uint8_t bArrivedInGre,
                          Cluster** ppcluster, Server** ppserver, HPRC* phprc)
{
    *ppcluster = nullptr;
    *ppserver = nullptr;
    /* Before lockConfig: receive threads count these at the same time. */
    EXC_CountAtomicUpTo(&pexec->Pcktotal, EXC_PCKTOTAL_MAX);
    if (ucProtocol == EXC_IPDP_TCP)
        EXC_CountAtomic(&pexec->ulPktTcp);
    else if (ucProtocol == EXC_IPDP_OTHER)
        EXC_CountAtomic(&pexec->ulPktOther);
    std::memset(phprc, 0, sizeof(*phprc));

    if (pipdp->da == pexec->NFA || pipdp->da == EXC_LOOPBACK_WIRE) {
        EXC_CountAtomic(&pexec->Pcknonforw);
        return prv_ToLocalStack(phprc);
    }

    EXC_LockGuard guardConfig(&pexec->lockConfig);

    if (pipdp->usFragOffset != 0) return prv_LaterFragment(pexec, pipdp, phprc, ppserver);

    EXC_IPDPSetEvent(pipdp);

    ConnectionRecord* pcr = nullptr;
    if (ucProtocol == EXC_IPDP_TCP) {
        EXC_LockGuard guardTable(&pexec->lockConnectionTable);
        EXC_CTFindRecord(pctTheZTConnectionTable, pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp, &pcr);
    }

    Cluster* pcluster = nullptr;
    Port* pport = nullptr;
    ConnectionRecord crUdp;
    int32_t iRC;
    if (pcr != nullptr) {
        iRC = prv_ClusterAndPortOfRecord(pexec, pipdp, pcr, &pcluster, &pport);
        if (iRC == 0) {
            *ppcluster = pcluster;
            iRC = EXC_CRContinueConnection(&pcr, pipdp, bArrivedInGre);
        }
    } else if (EXC_CSSelectCluster(pexec->pClusterSet, pipdp->da, &pcluster) != 0 || pcluster == nullptr) {
        iRC = EXC_ERR_PKT_NO_CLUSTER;
    } else if (EXC_CIsFsmForwardingForCluster(pcluster) != 1) {
        iRC = 0;
    } else {
        *ppcluster = pcluster;
        int32_t iPortRC = EXC_CSelectPort(pcluster, pipdp->dp, &pport);
        if (iPortRC != 0) pport = nullptr;
        EXC_TRACE(9, "Tov:EXC_EHandlePacket(): called EXC_CSelectPort which return iRC= %d\n", iPortRC);
        if (ucProtocol != EXC_IPDP_TCP && pipdp->ucMoreFragments != 0 && pport != nullptr &&
            pport->sMethod == EXC_METHOD_NAT) {
            EXC_TRACE(9, "Tov:EXC_EHandlePacket(): discard packet bcoz iRC= %d pport=%d MoreIPFragment=%d\n", iPortRC,
                      pport->sMethod, pipdp->ucMoreFragments);
            return EXC_DISCARD_PKT;
        }
        if (ucProtocol == EXC_IPDP_TCP)
            iRC = EXC_CRStartConnection(&pcr, pipdp, pcluster, pport, bArrivedInGre);
        else if (pport == nullptr || (pport->ucType & EXC_PROTO_UDP) == 0)
            iRC = EXC_ERR_NO_PORT;
        else if ((iRC = prv_ChooseUdpServer(pipdp, pport, bArrivedInGre, &crUdp)) == EXC_FORWARD_CONN)
            pcr = &crUdp;
    }

    if (pcr != nullptr) *ppserver = pcr->psrv;

    int32_t iAnswer;
    switch (iRC) {
    case EXC_ERR_PKT_NO_CLUSTER:
        pexec->PcknotVEC++;
        iAnswer = prv_ToLocalStack(phprc);
        break;
    case EXC_ERR_NO_PORT:
        pexec->ulPktNoPort++;
        iAnswer = prv_ToLocalStack(phprc);
        break;
    case 0:
        pexec->PckVEClocal++;
        iAnswer = prv_ToLocalStack(phprc);
        break;
    case EXC_ERR_FAILED:
        pexec->PckVECdiscard++;
        return EXC_DISCARD_PKT;
    case EXC_ERR_NO_CONN_RECORD:
        pexec->PckVECerror++;
        return EXC_DISCARD_PKT;
    case EXC_ERR_NO_LIVE_CONN:
    case EXC_DISCARD_PKT: /* the SYN-flood guard dropped the SYN before a server was chosen */
        return EXC_DISCARD_PKT;
    case EXC_RESET_CONN:
        return prv_ResetStray(pipdp, phprc);
    case EXC_FORWARD_CONN:
        if (pcr == nullptr) {
            /* The connection code answered forward without a record: nothing to forward by. */
            iAnswer = prv_ToLocalStack(phprc);
        } else if (ucProtocol != EXC_IPDP_TCP) {
            iAnswer = prv_ForwardUdp(pcr, phprc);
        } else {
            /* The connection's port: the one found for the packet, else its server's. */
            Port* pportOfRecord = pport != nullptr ? pport : (pcr->psrv != nullptr ? pcr->psrv->pport : nullptr);
            iAnswer = prv_ForwardTcp(pipdp, &pcr, pportOfRecord, phprc, bArrivedInGre);
            if (pcr == nullptr) return iAnswer;
        }
        break;
    default:
        iAnswer = prv_ToLocalStack(phprc);
        break;
    }

    prv_StoreFirstFragment(pexec, pipdp, *ppserver, phprc, iAnswer);
    return iAnswer;
}

bool EXC_EForwardsForAddress(Executor* pexec, uint32_t ulAddress)
{
    EXC_LockGuard guardConfig(&pexec->lockConfig);
    Cluster* pcluster = nullptr;
    if (EXC_CSSelectCluster(pexec->pClusterSet, ulAddress, &pcluster) != 0 || pcluster == nullptr) return false;
    return EXC_CIsFsmForwardingForCluster(pcluster) == 1;
}
