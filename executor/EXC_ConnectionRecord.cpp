/*
 * Connection records: initialisation, the TCP state machine, the debug dump,
 * the three counting rules, the replication rule, the half-open counts and
 * the attacking-address report's per-record step.
 *
 * The counting rules keep, for every connection, one start (server total,
 * total TCP and active, port active), at most one finishing (active moves to
 * finishing and the executor's closing count) and one end (complete, and
 * active or finishing taken back). Records made by command are never
 * counted.
 *
 * Everything here runs with lockConfig held by the caller, which makes the
 * plain counter updates safe; the replication enqueue takes lockHaQueue.
 */
#include "EXC_ConnectionRecord.h"

#include <cstring>

#include "EXC_AffinityTable.h"
#include "EXC_Cluster.h"
#include "EXC_Executor.h"
#include "EXC_HaFsm.h"
#include "EXC_HaQueue.h"
#include "EXC_Host.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"

namespace {

// Builds one cell so the table below reads as next-state and operation pairs, seven per row.
constexpr EXC_TCPFsmCell prv_C(EXC_TCPState s, EXC_TCPOperation o) { return EXC_TCPFsmCell{s, o}; }

} // namespace

/* Rows CLOSD to TIMWT; columns SYN, ACK, FIN, SYNACK, FINACK, RST, UNSET. */
const EXC_TCPFsmCell pvt_tcppsFSM[EXC_FSM_STATES * EXC_FSM_EVENTS] = {
    /* CLOSD */
    prv_C(EXC_TCPS_SNSNT, EXC_TCPO_NOTHING), prv_C(EXC_TCPS_CLOSD, EXC_TCPO_DESTROY),
    prv_C(EXC_TCPS_CLOSD, EXC_TCPO_DESTROY), prv_C(EXC_TCPS_SNSNT, EXC_TCPO_NOTHING),
    prv_C(EXC_TCPS_CLOSD, EXC_TCPO_DESTROY), prv_C(EXC_TCPS_ABORT, EXC_TCPO_DESTROY),
    prv_C(EXC_TCPS_CLOSD, EXC_TCPO_DESTROY),
    /* LISTN */
    prv_C(EXC_TCPS_SNRCV, EXC_TCPO_SYNACK), prv_C(EXC_TCPS_LISTN, EXC_TCPO_DESTROY),
    prv_C(EXC_TCPS_LISTN, EXC_TCPO_DESTROY), prv_C(EXC_TCPS_LISTN, EXC_TCPO_DESTROY),
    prv_C(EXC_TCPS_LISTN, EXC_TCPO_DESTROY), prv_C(EXC_TCPS_ABORT, EXC_TCPO_DESTROY),
    prv_C(EXC_TCPS_LISTN, EXC_TCPO_DESTROY),
    /* SNSNT */
    prv_C(EXC_TCPS_SNSNT, EXC_TCPO_DISCARD), prv_C(EXC_TCPS_SNSNT, EXC_TCPO_DISCARD),
    prv_C(EXC_TCPS_SNSNT, EXC_TCPO_DISCARD), prv_C(EXC_TCPS_ESTBD, EXC_TCPO_BGNPRXY),
    prv_C(EXC_TCPS_TIMWT, EXC_TCPO_RCVDATA), prv_C(EXC_TCPS_ABORT, EXC_TCPO_DESTROY),
    prv_C(EXC_TCPS_SNSNT, EXC_TCPO_DISCARD),
    /* SNRCV */
    prv_C(EXC_TCPS_SNRCV, EXC_TCPO_SYNACK), prv_C(EXC_TCPS_ESTBD, EXC_TCPO_RCVDATA),
    prv_C(EXC_TCPS_SNRCV, EXC_TCPO_DISCARD), prv_C(EXC_TCPS_SNRCV, EXC_TCPO_DISCARD),
    prv_C(EXC_TCPS_SNRCV, EXC_TCPO_DISCARD), prv_C(EXC_TCPS_ABORT, EXC_TCPO_DESTROY),
    prv_C(EXC_TCPS_SNRCV, EXC_TCPO_DISCARD),
    /* ESTBD */
    prv_C(EXC_TCPS_ESTBD, EXC_TCPO_DISCARD), prv_C(EXC_TCPS_ESTBD, EXC_TCPO_RCVDATA),
    prv_C(EXC_TCPS_LSTAK, EXC_TCPO_ACKFIN), prv_C(EXC_TCPS_ESTBD, EXC_TCPO_BGNPRXY),
    prv_C(EXC_TCPS_TIMWT, EXC_TCPO_ACKFIN), prv_C(EXC_TCPS_ABORT, EXC_TCPO_DESTROY),
    prv_C(EXC_TCPS_ESTBD, EXC_TCPO_RCVDATA),
    /* LSTAK */
    prv_C(EXC_TCPS_LSTAK, EXC_TCPO_DISCARD), prv_C(EXC_TCPS_LSTAK, EXC_TCPO_DESTROY),
    prv_C(EXC_TCPS_LSTAK, EXC_TCPO_ACKFIN), prv_C(EXC_TCPS_LSTAK, EXC_TCPO_DISCARD),
    prv_C(EXC_TCPS_LSTAK, EXC_TCPO_ACKFIN), prv_C(EXC_TCPS_ABORT, EXC_TCPO_DESTROY),
    prv_C(EXC_TCPS_LSTAK, EXC_TCPO_DISCARD),
    /* TIMWT */
    prv_C(EXC_TCPS_TIMWT, EXC_TCPO_DISCARD), prv_C(EXC_TCPS_TIMWT, EXC_TCPO_RCVDATA),
    prv_C(EXC_TCPS_TIMWT, EXC_TCPO_ACK), prv_C(EXC_TCPS_TIMWT, EXC_TCPO_DISCARD), prv_C(EXC_TCPS_TIMWT, EXC_TCPO_ACK),
    prv_C(EXC_TCPS_ABORT, EXC_TCPO_DESTROY), prv_C(EXC_TCPS_TIMWT, EXC_TCPO_DISCARD),
};

// The cell sits at state * 7 + event: ESTBD (4) with FIN (column 2) reads cell 30 and moves to
// LSTAK with AckFin.
uint32_t EXC_CRStep(ConnectionRecord* pcr, int32_t iEvent)
{
    const uint8_t ucState = pcr->ucCurrentTCPState;
    // The previous state is written before any check, so even a record sent to ABORT keeps the
    // state it left.
    pcr->ucPreviousTCPState = ucState;
    /* States and events that come from outside (commands, the partner) may lie outside the table. */
    if (ucState >= EXC_FSM_STATES) {
        pcr->ucCurrentTCPState = EXC_TCPS_ABORT;
        return EXC_TCPO_DESTROY;
    }
    // An event below 0 or from 7 up reads the UNSET column: in SNRCV any such event keeps the
    // state with Discard.
    const uint32_t ulEvent = iEvent >= 0 && iEvent < static_cast<int32_t>(EXC_FSM_EVENTS)
                                 ? static_cast<uint32_t>(iEvent)
                                 : static_cast<uint32_t>(EXC_TCPE_UNSET);
    const EXC_TCPFsmCell& cell = pvt_tcppsFSM[ucState * EXC_FSM_EVENTS + ulEvent];
    pcr->ucCurrentTCPState = static_cast<uint8_t>(cell.ulNextState);
    return cell.ulOperation;
}

int32_t EXC_CRInit(ConnectionRecord* pcr, uint32_t ulClusterAddr, uint32_t clientAddr, uint16_t ulClusterPort,
                   uint16_t usClientPort)
{
    // Every field of the record is written, the key from the arguments and the rest to fixed
    // values, so a reused pool element keeps nothing it held before.
    pcr->ulClusterAddr = ulClusterAddr;
    pcr->clientAddr = clientAddr;
    pcr->ulClusterPort = ulClusterPort;
    pcr->usClientPort = usClientPort;
    pcr->pmpe = nullptr;
    pcr->iHTI = -1;
    pcr->ts = EXC_HostTime();
    pcr->tib = pcr->ts;
    pcr->psrv = nullptr;
    pcr->pnpsBufData = nullptr;
    pcr->pcrWaitOlder = nullptr;
    pcr->pcrWaitNewer = nullptr;
    pcr->pcrNAT = nullptr;
    pcr->seq = 0;
    pcr->ack = 0;
    pcr->ulSeqToServer = 0;
    pcr->ulSeqToClient = 0;
    pcr->ucSeenAheadKiB = 0;
    pcr->usWaitPlace = 0;
    pcr->ucFlags = 0;
    pcr->ucPreviousTCPState = EXC_TCPS_CLOSD;
    pcr->ucCurrentTCPState = EXC_TCPS_CLOSD;
    pcr->bSendACK = 0;
    pcr->pps = nullptr;
    return 0;
}

void EXC_CRLogDebug(ConnectionRecord* pcr, int32_t iLevel)
{
    // The level check comes first, so a dump below the trace level costs no formatting.
    if (!EXC_LogLevelPasses(EXC_LogTraceLevel(), iLevel)) return;
    EXC_LogMessage("CR 0x%X-> cli=0x%X 0x%X clus=0x%X 0x%X state=0x%X \n", pcr, pcr->clientAddr, pcr->usClientPort,
                   pcr->ulClusterAddr, pcr->ulClusterPort, pcr->ucFlags);
    EXC_LogMessage("  psrv=0x%X pcrNAT=0x%X ts=%d tib=%d seq=0x%X ack=0x%X\n", pcr->psrv, pcr->pcrNAT, pcr->ts, pcr->tib,
                   pcr->seq, pcr->ack);
    EXC_LogMessage("  pmpe=0x%X CTix=%d pnpsBufData=0x%X\n", pcr->pmpe, pcr->iHTI, pcr->pnpsBufData);
    // The same two sequence fields are labelled by side: toward and from the server on a
    // server-side record, from and toward the client on a client-side one.
    if ((pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0)
        EXC_LogMessage("  ZT_TO_SRV=0x%X SRV_TO_ZT=0x%X\n", pcr->ulSeqToServer, pcr->ulSeqToClient);
    else
        EXC_LogMessage("  CLI_TO_ZT=0x%X ZT_TO_CLI=0x%X\n", pcr->ulSeqToServer, pcr->ulSeqToClient);
    EXC_LogMessage("  prev=%s cur=%s bSendACK=%d\n", EXC_TCPStateName(pcr->ucPreviousTCPState),
                   EXC_TCPStateName(pcr->ucCurrentTCPState), pcr->bSendACK);
    if (pcr->psrv != nullptr) EXC_LogMessage("  psrv->addr=0x%X\n", pcr->psrv->ulAddress);
}

HaFsm* EXC_CRGetFsmForPcr(ConnectionRecord* pcr)
{
    // Needs psrv, its port and that port's cluster to be set; when no machine answers for the
    // cluster's primary host, the executor's fsmPrimary stands in.
    HaFsm* pfsm = EXC_getFsmForCluster(pcr->psrv->pport->pclus->sPrimaryHost);
    return pfsm != nullptr ? pfsm : &peTheZTExecutor->fsmPrimary;
}

void EXC_CRCountDecWithFallback(uint32_t* pulCounter, uint32_t* pulAlternate, const char* pszLabel)
{
    if (*pulCounter > 0) {
        EXC_CRCountDec(pulCounter, pszLabel);
        return;
    }
    /* With sound counting nothing gets here: the debug counter makes it seen. */
    pdbgTheZTDebug->CntCountFallback++;
    EXC_TRACEM(9, EXC_LOGMASK_COUNTERS, "%s dec from 0 ... dec alternate counter instead", pszLabel);
    // Counter 0 and alternate 3: the alternate drops to 2 and CntCountFallback rises by 1; with
    // both at 0 nothing is decremented and only the two traces remain.
    if (*pulAlternate > 0)
        (*pulAlternate)--;
    else
        EXC_TRACEM(9, EXC_LOGMASK_COUNTERS, "%s no dec as alternate counter is also zero", pszLabel);
}

void EXC_CRCountStart(ConnectionRecord* pcr, const EXC_CRStartLabels& labels)
{
    // All four counters hang off psrv, so the record's server and its port must be set before the
    // start is counted.
    Server* ps = pcr->psrv;
    EXC_CRCountInc(&ps->ulTotalConnections, labels.pszT);
    EXC_CRCountInc(&ps->ulTotalTCPConnections, labels.pszTT);
    EXC_CRCountInc(&ps->ulActiveConnections, labels.pszA);
    EXC_CRCountInc(&ps->pport->ulActiveConnections, labels.pszPA);
}

void EXC_CRCountFinishing(ConnectionRecord* pcr, const EXC_CRFinishingLabels& labels)
{
    Server* ps = pcr->psrv;
    // The executor's closing count is reached through the port's cluster, so pclus and its pexec
    // must be set too; a second call for one connection takes active down again.
    Port* pp = ps->pport;
    EXC_CRCountDec(&ps->ulActiveConnections, labels.pszA);
    EXC_CRCountDec(&pp->ulActiveConnections, labels.pszPA);
    EXC_CRCountInc(&ps->ulFINishedConnections, labels.pszF);
    EXC_CRCountInc(&pp->pclus->pexec->ulFINConnections, labels.pszFE);
}

void EXC_CRCountEnd(ConnectionRecord* pcr, bool bWasClosing, const EXC_CREndLabels& labels)
{
    Server* ps = pcr->psrv;
    Port* pp = ps->pport;
    EXC_CRCountInc(&ps->ulCompleteConnections, labels.pszC);
    // bWasClosing must say whether the finishing step ran: it picks the counters the connection
    // still sits in, active when it did not, finishing and closing when it did.
    if (!bWasClosing) {
        EXC_CRCountDec(&ps->ulActiveConnections, labels.pszA);
        EXC_CRCountDec(&pp->ulActiveConnections, labels.pszPA);
        return;
    }
    if (labels.pszClosingTrace != nullptr) EXC_TRACE(5, "%s", labels.pszClosingTrace);
    // Each closing count falls back to a different one: the server's finishing to the server's
    // active, the executor's closing to the port's active.
    EXC_CRCountDecWithFallback(&ps->ulFINishedConnections, &ps->ulActiveConnections, labels.pszF);
    EXC_CRCountDecWithFallback(&pp->pclus->pexec->ulFINConnections, &pp->ulActiveConnections, labels.pszFE);
}

void EXC_CRFillHaRecord(HaDbRecord* phr, int32_t iKind, const ConnectionRecord* pcr)
{
    const ConnectionRecord* pcrNat = pcr->pcrNAT;
    // A plain connection record with a partner goes out as the NAT kind, so one entry carries both
    // halves' fields.
    if (iKind == HA_DB_CONNECTION && pcrNat != nullptr) iKind = HA_DB_CONNECTION_NAT;
    EXC_ASSERT(iKind != HA_DB_CONNECTION_NAT || pcrNat != nullptr);
    phr->cmd = static_cast<uint8_t>(iKind);
    phr->tcpflgmsk = pcr->ucFlags;
    phr->l_port = pcr->ulClusterPort;
    phr->r_port = pcr->usClientPort;
    phr->l_addr = pcr->ulClusterAddr;
    phr->r_addr = pcr->clientAddr;
    phr->node = pcr->psrv->ulAddress;
    phr->ulServerIdKey = pcr->psrv->ulServerIdKey;
    phr->ucPreviousTCPState = pcr->ucPreviousTCPState;
    phr->ucCurrentTCPState = pcr->ucCurrentTCPState;
    // Partner fields are written only for the NAT kind with a partner; otherwise they keep
    // whatever the entry held.
    if (iKind == HA_DB_CONNECTION_NAT && pcrNat != nullptr) {
        phr->nat_l_port = pcrNat->ulClusterPort;
        phr->nat_r_port = pcrNat->usClientPort;
        phr->nat_l_addr = pcrNat->ulClusterAddr;
        phr->nat_r_addr = pcrNat->clientAddr;
        phr->nat_tcpf = pcrNat->ucFlags;
        phr->nat_ucPreviousTCPState = pcrNat->ucPreviousTCPState;
        phr->nat_ucCurrentTCPState = pcrNat->ucCurrentTCPState;
    }
}

void EXC_CRPutHaRecord(HaFsm* pfsm, ConnectionRecord* pcr, int32_t iKind)
{
    // Nothing is queued unless a machine exists, is active and is synchronised; the null test also
    // covers a lookup that found no machine.
    if (pfsm == nullptr || pfsm->state != ZT_ACTIVE || pfsm->sub == ZT_NOT_SYNCHRONIZED) return;
    // Proxy-port connections and allocated records are never replicated; the port test reads psrv,
    // so a server must be set.
    if (pcr->psrv->pport->bCbrProxy != 0 || (pcr->ucFlags & EXC_CRF_ALLOCATED) != 0) return;
    void* pvEntry;
    {
        // The queue lock covers only taking the slot; the entry is filled after release, so
        // lockHaQueue is not held while the record is copied.
        EXC_LockGuard guard(&peTheZTExecutor->lockHaQueue);
        pvEntry = f_putQ(pfsm->ha_qh, nullptr);
    }
    if (pvEntry == nullptr) return;
    EXC_CRFillHaRecord(static_cast<HaDbRecord*>(pvEntry), iKind, pcr);
}

void EXC_CRQueueHaRecord(ConnectionRecord* pcr, int32_t iKind)
{
    Server* ps = pcr->psrv;
    // A record without a server is skipped; the machine looked up may be null, which
    // EXC_CRPutHaRecord turns into nothing queued.
    if (ps == nullptr) return;
    EXC_CRPutHaRecord(EXC_getFsmForCluster(ps->pport->pclus->sPrimaryHost), pcr, iKind);
}

void EXC_CRReleaseAffinity(ConnectionRecord* pcr)
{
    Server* ps = pcr->psrv;
    if (ps == nullptr || ps->pport == nullptr) return;
    EXC_ATDisconnectClient(ps->pport->pat, pcr->clientAddr, ps->ulAddress);
}

void EXC_CRIncrementHalfOpen(ConnectionRecord* pcr, Port* pport)
{
    // The counter is chosen by psrv at the moment of the call, so an increment and its clear only
    // balance when psrv is the same at both.
    if (pcr->psrv != nullptr) {
        EXC_TRACE(3, "EXC_CRIncrementHalfOpen calling EXC_SIncrementHalfOpen\n");
        EXC_SIncrementHalfOpen(pcr->psrv);
    } else {
        EXC_TRACE(3, "EXC_CRIncrementHalfOpen calling EXC_PIncrementHalfOpen\n");
        EXC_PIncrementHalfOpen(pport);
    }
}

void EXC_CRClearHalfOpen(ConnectionRecord* pcr, Port* pport)
{
    if (pcr->psrv != nullptr) {
        EXC_TRACE(3, "EXC_CRClearHalfOpen calling EXC_SClearHalfOpen\n");
        EXC_SClearHalfOpen(pcr->psrv);
    } else {
        EXC_TRACE(3, "EXC_CRClearHalfOpen calling EXC_PClearHalfOpen\n");
        EXC_PClearHalfOpen(pport);
    }
}

bool EXC_CRHoldsHalfOpen(const ConnectionRecord* pcr, const Port* pport)
{
    // True only for a client-side, not ended record in SNSNT or SNRCV on a port whose half-open
    // limit is not 0: SNRCV on a port limited to 100 is true, LISTN false.
    return (pcr->ucFlags & (EXC_CRF_SERVER_SIDE | EXC_CRF_ENDED)) == 0 && pcr->ucCurrentTCPState > EXC_TCPS_LISTN &&
           EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState) && pport != nullptr && pport->ulMaxHalfOpen != 0;
}

int32_t EXC_CRinsertInAAR(ConnectionRecord* pcr, uint8_t* pucReport, int32_t iCount, const uint8_t* pucEnd)
{
    // Entries are 8 bytes, a 4-byte address then a 4-byte count, copied with memcpy so no entry
    // needs alignment; a half-open record adds 1, any other 0.
    const uint32_t ulHalfOpen = EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState) ? 1 : 0;
    uint8_t* puc = pucReport;
    for (int32_t i = 0; i < iCount; i++, puc += 8) {
        uint32_t ulAddr;
        std::memcpy(&ulAddr, puc, 4);
        // An entry for the client grows in place and the entry count stays: {A, 2} with a
        // half-open record from A becomes {A, 3}.
        if (ulAddr != pcr->clientAddr) continue;
        uint32_t ulN;
        std::memcpy(&ulN, puc + 4, 4);
        ulN += ulHalfOpen;
        std::memcpy(puc + 4, &ulN, 4);
        return iCount;
    }
    /* A new entry only while it ends before the end of the report. */
    if (puc + 8 > pucEnd) return iCount;
    std::memcpy(puc, &pcr->clientAddr, 4);
    std::memcpy(puc + 4, &ulHalfOpen, 4);
    return iCount + 1;
}
