/*
 * Connection start, continuation and forwarding: what the per-packet
 * decision does with a TCP packet once it knows whether a record matches.
 *
 * EXC_CRStartConnection makes the record of a new connection (server
 * choice, the FTP rule, the NAT partner with its ephemeral port, or a
 * proxy's listening record); EXC_CRContinueConnection refreshes a record and
 * handles a SYN for an ended, half-open or closing connection;
 * EXC_CRGetPacketAction steps the state machine, runs the SYN-flood guard,
 * keeps the half-open, active and finishing counts and writes the send
 * operation of a forwarding port (MAC forwarding, GRE, NAT both ways).
 *
 * Counting. A connection is start-counted once, when it leaves LISTN (an FTP
 * data connection when it is made; a record purged by the guard that starts
 * the purge, just before it), counted finishing when it enters a closing
 * state and end-counted when it goes, by its previous or current state as
 * each place says. A NAT partner is counted with its client record: it
 * leaves CLOSD exactly when it is start-counted. Records made by command
 * (EXC_CRF_ALLOCATED) are never counted. A sticky client record gives its
 * affinity use back exactly once: when it starts closing, or when it ends
 * without having closed.
 *
 * A client address holds a bounded number of records on the FTP control
 * port (see kFtpControlMaxPerClient): a SYN beyond the bound is dropped.
 *
 * Every function here runs with lockConfig held by the caller; record
 * insertion and deletion take lockConnectionTable, the replication enqueue
 * lockHaQueue (never inside lockConnectionTable here) and the affinity
 * release lockAffinity.
 */
#include <cstring>

#include "EXC_AffinityTable.h"
#include "EXC_CbrProxy.h"
#include "EXC_Cluster.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_Host.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_ReturnAddressTable.h"
#include "EXC_Server.h"
#include "EXC_Types.h"

namespace {

constexpr uint32_t kDiscardSYNsSeconds = 60;
constexpr uint16_t kHighestReservedPort = 1023;

/*
 * One client address's records on a cluster's FTP control port share one
 * bucket (they hash without the client port), so every packet of that
 * client to the port walks all of them under the table lock. Bounding what
 * one address may hold there keeps the walk short whatever it sends: a
 * normal client has a few control connections and is half-open only for a
 * round trip; spoofed SYNs, with or without a blind ACK, stop at the bound.
 */
constexpr uint32_t kFtpControlMaxHalfOpenPerClient = 64;
constexpr uint32_t kFtpControlMaxPerClient = 1024;

inline bool prv_IsSyn(const IPDataPacket* pipdp) { return pipdp->tcpe == EXC_TCPE_SYN; }

/* A NAT partner is start-counted exactly when it has left CLOSD. */
inline bool prv_PartnerStarted(const ConnectionRecord* pcrPartner)
{
    return pcrPartner->psrv != nullptr && pcrPartner->ucCurrentTCPState != EXC_TCPS_CLOSD;
}

/* Counts a stray or refused packet's flags on the cluster. */
void prv_CountDroppedFlags(Cluster* pclus, uint8_t f)
{
    if ((f & EXC_TCP_FIN) != 0) pclus->FINs_Dropped++;
    if ((f & EXC_TCP_ACK) != 0) pclus->ACKs_Dropped++;
    if ((f & EXC_TCP_RST) != 0) pclus->RSTs_Dropped++;
}

/* The record's port on a NAT port other than the FTP control port gets a partner. */
inline bool prv_NeedsPartner(const Port* pport)
{
    return pport->sMethod == EXC_METHOD_NAT && pport->usPort != peTheZTExecutor->usFtpControlPort;
}

/*
 * A new client record in LISTN for a connection to pport (sticky when the
 * port is), without a server yet: 0, or EXC_ERR_NO_CONN_RECORD (counted)
 * when the table has no room. Takes lockConnectionTable for the insertion.
 */
int32_t prv_InsertListening(uint32_t ulClusterAddr, uint32_t clientAddr, uint16_t usClusterPort,
                            uint16_t usClientPort, const Port* pport, ConnectionRecord** ppcr)
{
    int32_t iRC;
    {
        EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
        iRC = EXC_CTInsertRecord(pctTheZTConnectionTable, ulClusterAddr, clientAddr, usClusterPort, usClientPort,
                                 ppcr);
    }
    if (iRC != 0) {
        pdbgTheZTDebug->CntNoCRAvail++;
        return EXC_ERR_NO_CONN_RECORD;
    }
    (*ppcr)->ucCurrentTCPState = EXC_TCPS_LISTN;
    if (pport->ulStickyTime != 0) (*ppcr)->ucFlags |= EXC_CRF_STICKY;
    return 0;
}

/* Deletes a record and its partner; the caller holds lockConnectionTable. */
void prv_DeletePair(ConnectionRecord* pcr)
{
    ConnectionRecord* pcrPartner = pcr->pcrNAT;
    if (pcrPartner != nullptr) EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcrPartner);
    EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcr);
}

/* A record made by command whose connection is over goes back to ended (EXC_CTSetEnded), under the table's lock. */
void prv_SetEnded(ConnectionRecord* pcr)
{
    EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
    EXC_CTSetEnded(pctTheZTConnectionTable, pcr);
}

/*
 * A client record that goes with its pair because the server side ended it
 * (the server refused the SYN) gives back the half-open count the guard
 * took when it left LISTN; nobody else would.
 */
void prv_GiveBackPartnerHalfOpen(ConnectionRecord* pcrClient)
{
    if (pcrClient == nullptr || pcrClient->psrv == nullptr) return;
    Port* pp = pcrClient->psrv->pport;
    if (EXC_CRHoldsHalfOpen(pcrClient, pp)) EXC_CRClearHalfOpen(pcrClient, pp);
}

/* Ends a connection made by command from either of its records: the client record waits as ended. */
void prv_EndAllocated(ConnectionRecord* pcr)
{
    if ((pcr->ucFlags & EXC_CRF_SERVER_SIDE) == 0) {
        prv_SetEnded(pcr);
        return;
    }
    ConnectionRecord* pcrClient = pcr->pcrNAT;
    prv_GiveBackPartnerHalfOpen(pcrClient);
    {
        EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
        EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcr);
    }
    if (pcrClient != nullptr) prv_SetEnded(pcrClient);
}

/*
 * A restarted record's partner goes: end-counted when it was started, then
 * deleted. Accepts null. The caller holds lockConnectionTable.
 */
void prv_EndPartner(ConnectionRecord* pcrPartner, const EXC_CREndLabels& labels)
{
    if (pcrPartner == nullptr) return;
    if (prv_PartnerStarted(pcrPartner))
        EXC_CRCountEnd(pcrPartner, EXC_CRIsClosingState(pcrPartner->ucCurrentTCPState), labels);
    EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcrPartner);
}

/*
 * The restart of steps 4 and 5 of the continuation: the partner and the
 * record are end-counted and deleted; the caller then starts anew.
 */
void prv_EndForRestart(ConnectionRecord* pcr, bool bClosing)
{
    Port* pport = pcr->psrv->pport;
    if (!bClosing) {
        EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
        prv_EndPartner(pcr->pcrNAT, EXC_CREndLabels{"CR2.1C", "CR1.1A", "CR1.2PA", "CR2.1F", "CR2.2FE"});
        EXC_CRCountEnd(pcr, false, EXC_CREndLabels{"CR2.2C", "CR3.1A", "CR3.2PA", "", ""});
        if (pport->ulMaxHalfOpen != 0) EXC_CRClearHalfOpen(pcr, pport);
        if ((pcr->ucFlags & EXC_CRF_STICKY) != 0) EXC_CRReleaseAffinity(pcr);
        EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcr);
        return;
    }
    EXC_CRCountEnd(pcr, true, EXC_CREndLabels{"CR3.1C", "", "", "CR4.1F", "CR4.2FE"});
    EXC_CRQueueHaRecord(pcr, HA_DB_RESTART_CLOSING);
    ConnectionRecord* pcrPartner = pcr->pcrNAT;
    /* The record gave its use back when it started closing; a client-side partner still open holds its own. */
    if (pcrPartner != nullptr && (pcrPartner->ucFlags & (EXC_CRF_SERVER_SIDE | EXC_CRF_STICKY)) == EXC_CRF_STICKY &&
        !EXC_CRIsClosingState(pcrPartner->ucCurrentTCPState))
        EXC_CRReleaseAffinity(pcrPartner);
    EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
    prv_EndPartner(pcrPartner, EXC_CREndLabels{"CR4.1C", "CR5.1A", "CR5.2PA", "CR6.1F", "CR6.2FE"});
    EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcr);
}

/*
 * The FTP rule: a client's new connection to the FTP data or control port,
 * or to a port above 1023 that the cluster does not define, follows the
 * server of its FTP control connection. 1 with the record made, a failure
 * code of the record's making, or 0 when the rule does not apply.
 */
int32_t prv_FollowFtpControl(ConnectionRecord** ppcr, IPDataPacket* pipdp, Cluster* pclus, Port* pport)
{
    Executor* pexec = peTheZTExecutor;
    Port* pportFtp = pclus->pportFtpControl;
    if (pportFtp == nullptr || pportFtp->ulNumServers == 0) return 0;
    const bool bDataPort = pipdp->dp == pexec->usFtpDataPort;
    const bool bUndefinedHighPort =
        EXC_Ntohs(pipdp->dp) > kHighestReservedPort && (pport == nullptr || pport == pclus->pportWildcard);
    if (!bDataPort && pipdp->dp != pexec->usFtpControlPort && !bUndefinedHighPort) return 0;

    ConnectionRecord* pcrControl = nullptr;
    {
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        EXC_CTFindRecord(pctTheZTConnectionTable, pipdp->da, pipdp->sa, pexec->usFtpControlPort, 0, &pcrControl);
    }
    if (pcrControl == nullptr || pcrControl->psrv == nullptr || pcrControl->psrv->ulQuiesced == EXC_QUIESCE_FULL)
        return 0;
    Server* pserver = pcrControl->psrv;
    int32_t iRC = EXC_CRMakeNewConnection(pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp, ppcr, pserver);
    if (iRC != 1) return iRC;
    ConnectionRecord* pcr = *ppcr;
    /* Its server was not chosen by affinity: it holds no affinity use. */
    pcr->ucFlags &= static_cast<uint8_t>(~EXC_CRF_STICKY);
    if (bDataPort) {
        pcr->ucCurrentTCPState = EXC_TCPS_SNSNT;
        EXC_CRCountStart(pcr, EXC_CRStartLabels{"CR1.1T", "CR1.2TT", "CR1.3A", "CR1.4PA"});
        if (pserver->pport->ulMaxHalfOpen != 0) EXC_CRIncrementHalfOpen(pcr, pserver->pport);
    }
    return 1;
}

/*
 * Whether a new control connection of the packet's client would take it
 * past its bound of half-open or of all records on the FTP control port.
 * Walks the client's control bucket once, under lockConnectionTable.
 */
bool prv_FtpControlBoundReached(const IPDataPacket* pipdp)
{
    uint32_t ulAll = 0;
    uint32_t ulHalfOpen = 0;
    EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
    EXC_CTCountFtpControlRecords(pctTheZTConnectionTable, pipdp->da, pipdp->sa, kFtpControlMaxPerClient,
                                 kFtpControlMaxHalfOpenPerClient, &ulAll, &ulHalfOpen);
    return ulAll >= kFtpControlMaxPerClient || ulHalfOpen >= kFtpControlMaxHalfOpenPerClient;
}

/* The stray: no record and no start. */
int32_t prv_Stray(IPDataPacket* pipdp, Cluster* pclus, Port* pport)
{
    if (pport == nullptr) return EXC_ERR_NO_PORT;
    prv_CountDroppedFlags(pclus, pipdp->f);
    if (peTheZTExecutor->bSendRstToStray == 1 && pport->sMethod == EXC_METHOD_NAT && pport->bCbrProxy != 0 &&
        (pipdp->f & EXC_TCP_RST) == 0)
        return EXC_RESET_CONN;
    return EXC_ERR_NO_LIVE_CONN;
}

/*
 * The SYN-flood guard's drop of every second SYN while it is on: the new
 * record goes. No record that gets here holds an affinity use: a SYN that
 * would have chosen by affinity was dropped before the choice, and the FTP
 * rule's records and the proxy's serverless ones take none.
 */
int32_t prv_GuardDrop(ConnectionRecord** ppcr, Port* pport)
{
    ConnectionRecord* pcr = *ppcr;
    pport->bDropNextSYN = 0;
    pport->ulNumSYNsDiscarded++;
    *ppcr = nullptr;
    if ((pcr->ucFlags & EXC_CRF_ALLOCATED) != 0) {
        prv_EndAllocated(pcr);
        return EXC_DISCARD_PKT;
    }
    EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
    prv_DeletePair(pcr);
    return EXC_DISCARD_PKT;
}

/* Counts one packet in the event statistics of one side, by the state before the step. */
inline void prv_CountEventInState(ConnectionStateStats* pstats, uint8_t ucState, int32_t iEvent)
{
    const uint32_t ulRow = ucState < EXC_CT_STATS_ROWS - 1 ? ucState : EXC_CT_STATS_ROWS - 1;
    const uint32_t ulColumn = iEvent >= 0 && iEvent < static_cast<int32_t>(EXC_CT_STATS_COLUMNS - 1)
                                  ? static_cast<uint32_t>(iEvent)
                                  : EXC_CT_STATS_COLUMNS - 1;
    pstats->aulCount[ulRow][ulColumn]++;
}

/* Counts one packet in the event statistics, by the record's state before the step. */
inline void prv_CountEvent(const ConnectionRecord* pcr, int32_t iEvent)
{
    ConnectionTable* pct = pctTheZTConnectionTable;
    ConnectionStateStats* pstats = (pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0 ? &pct->statsServer : &pct->statsClient;
    prv_CountEventInState(pstats, pcr->ucCurrentTCPState, iEvent);
}

/* The guard goes off a minute after it went on. */
void prv_GuardExpire(Port* pport, uint32_t ulNow, uint32_t ulClusterAddr, uint16_t usClusterPort)
{
    if (pport->bDiscardSYNs == 0 || ulNow <= pport->ulDiscardSYNsTime + kDiscardSYNsSeconds) return;
    EXC_TRACE(2,
              "EXC_CRGetPacketAction: turning bDiscardSYNs off, %d SYNs discarded on cluster=0x[%x], "
              "port=0x[%x]\n",
              pport->ulNumSYNsDiscarded, ulClusterAddr, usClusterPort);
    pport->bDiscardSYNs = 0;
    pport->ulNumSYNsDiscarded = 0;
}

/*
 * A SYN for a new connection that the guard will drop is dropped before a
 * server is chosen: choosing first would advance the round robin for a
 * connection that never comes, and the dropped turns (every second one)
 * would always be the same servers'. Counts the SYN as the record's step
 * would have. True when the SYN was dropped.
 */
bool prv_GuardDropsBeforeChoice(Port* pport, const IPDataPacket* pipdp)
{
    if (pport->ulMaxHalfOpen == 0 || pport->bDiscardSYNs == 0) return false;
    prv_GuardExpire(pport, EXC_HostTime(), pipdp->da, pipdp->dp);
    if (pport->bDiscardSYNs == 0 || pport->bDropNextSYN == 0) return false;
    prv_CountEventInState(&pctTheZTConnectionTable->statsClient, EXC_TCPS_LISTN, pipdp->tcpe);
    pport->bDropNextSYN = 0;
    pport->ulNumSYNsDiscarded++;
    return true;
}

/*
 * The SYN-flood guard for a SYN that leaves LISTN. 0 to go on, or
 * EXC_DISCARD_PKT with *ppcr null when the record was dropped or purged.
 */
int32_t prv_SynFloodGuard(ConnectionRecord** ppcr, Port* pport)
{
    ConnectionRecord* pcr = *ppcr;
    const uint32_t ulNow = EXC_HostTime();
    prv_GuardExpire(pport, ulNow, pcr->ulClusterAddr, pcr->ulClusterPort);
    if (pport->bDiscardSYNs != 0) {
        if (pport->bDropNextSYN != 0) return prv_GuardDrop(ppcr, pport);
        pport->bDropNextSYN = 1;
    }
    EXC_CRIncrementHalfOpen(pcr, pport);
    EXC_TRACE(4, "EXC_CRGetPacketAction: got a syn and counting halfopens, ulNumHalfOpen=%d, maxxhalfopen=%d\n",
              pport->ulNumHalfOpen, pport->ulMaxHalfOpen);
    if (pport->ulNumHalfOpen <= pport->ulMaxHalfOpen) return 0;

    EXC_TRACE(2, "EXC_CRGetPacketAction: turning bDiscardSYNs ON, on cluster=0x[%x] port=0x[%x]\n",
              pcr->ulClusterAddr, pcr->ulClusterPort);
    pport->bDiscardSYNs = 1;
    pport->ulDiscardSYNsTime = ulNow;
    /* The purge counts every record it removes as ended, this one included. */
    if (pcr->psrv != nullptr && (pcr->ucFlags & EXC_CRF_ALLOCATED) == 0)
        EXC_CRCountStart(pcr, EXC_CRStartLabels{"CR5.1T", "CR5.2TT", "CR5.3A", "CR5.4PA"});
    EXC_CTDeleteHalfOpenConns(pctTheZTConnectionTable, pcr);
    *ppcr = nullptr;
    return EXC_DISCARD_PKT;
}

/* Destroy on a forwarding port: the connection ends here. */
void prv_Destroy(ConnectionRecord** ppcr)
{
    ConnectionRecord* pcr = *ppcr;
    EXC_TRACEM(5, EXC_LOGMASK_COUNTERS, "Connection aborted\n");
    *ppcr = nullptr;
    if ((pcr->ucFlags & EXC_CRF_ALLOCATED) != 0) {
        prv_EndAllocated(pcr);
        return;
    }
    const bool bClosing = EXC_CRIsClosingState(pcr->ucPreviousTCPState);
    EXC_CRCountEnd(pcr, bClosing, EXC_CREndLabels{"CR10.1C", "CR8.1A", "CR8.2PA", "CR9.1F", "CR9.2FE"});
    EXC_CRQueueHaRecord(pcr, bClosing ? HA_DB_RESTART_CLOSING : HA_DB_RESTART);
    ConnectionRecord* pcrPartner = pcr->pcrNAT;
    if (pcrPartner != nullptr && prv_PartnerStarted(pcrPartner)) {
        const bool bPartnerClosing = EXC_CRIsClosingState(pcrPartner->ucCurrentTCPState);
        EXC_CRCountEnd(pcrPartner, bPartnerClosing,
                       EXC_CREndLabels{"CR11.1C", "CR10.1A", "CR10.2PA", "CR11.1F", "CR11.2FE"});
        EXC_CRQueueHaRecord(pcrPartner, bPartnerClosing ? HA_DB_RESTART_CLOSING : HA_DB_RESTART);
    }
    /* The client side holds the affinity use until it starts closing. */
    if ((pcr->ucFlags & EXC_CRF_SERVER_SIDE) == 0) {
        if ((pcr->ucFlags & EXC_CRF_STICKY) != 0 && !bClosing) EXC_CRReleaseAffinity(pcr);
    } else if (pcrPartner != nullptr && (pcrPartner->ucFlags & EXC_CRF_STICKY) != 0 &&
               !EXC_CRIsClosingState(pcrPartner->ucCurrentTCPState)) {
        EXC_CRReleaseAffinity(pcrPartner);
    }
    if ((pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0) prv_GiveBackPartnerHalfOpen(pcrPartner);
    EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
    prv_DeletePair(pcr);
}

/*
 * On a proxy port a client's segment in SYN-received whose ACK acknowledges
 * the executor's SYN-ACK (the proxy admits no other) completes the
 * handshake before its FIN is handled, as if its lost handshake ACK had
 * come first. The state table's own cell keeps a FIN there unanswered.
 */
void prv_CompleteProxyHandshake(ConnectionRecord* pcr, const IPDataPacket* pipdp, Port* pp)
{
    if ((pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0 || pcr->ucCurrentTCPState != EXC_TCPS_SNRCV ||
        pipdp->tcpe != EXC_TCPE_FINACK)
        return;
    EXC_CRStep(pcr, EXC_TCPE_ACK);
    if (pp->ulMaxHalfOpen != 0) EXC_CRClearHalfOpen(pcr, pp);
}

/* The forwarding-port part of EXC_CRGetPacketAction, after the common steps. */
int32_t prv_ForwardingAction(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pp, HPRC* phprc,
                             uint32_t ulOperation)
{
    ConnectionRecord* pcr = *ppcr;
    ConnectionRecord* pcrPartner = pcr->pcrNAT;
    const bool bAllocated = (pcr->ucFlags & EXC_CRF_ALLOCATED) != 0;
    const bool bSynFin = (pipdp->f & (EXC_TCP_SYN | EXC_TCP_FIN)) == (EXC_TCP_SYN | EXC_TCP_FIN);

    if (pcr->ucPreviousTCPState == EXC_TCPS_LISTN && !bAllocated) {
        EXC_CRCountStart(pcr, EXC_CRStartLabels{"CR6.1T", "CR6.2TT", "CR6.3A", "CR6.4PA"});
        if (pcrPartner != nullptr) {
            pcrPartner->ucPreviousTCPState = pcrPartner->ucCurrentTCPState;
            pcrPartner->ucCurrentTCPState = EXC_TCPS_SNSNT;
            EXC_CRCountStart(pcrPartner, EXC_CRStartLabels{"CR7.1T", "CR7.2TT", "CR7.3A", "CR7.4PA"});
        }
        if ((pipdp->f & EXC_TCP_FIN) != 0) {
            /* It leaves the half-open states here, after the half-open end was judged on SNRCV. */
            if (pp->ulMaxHalfOpen != 0 && EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState)) EXC_CRClearHalfOpen(pcr, pp);
            pcr->ucPreviousTCPState = pcr->ucCurrentTCPState;
            pcr->ucCurrentTCPState = EXC_TCPS_TIMWT;
            if (pcrPartner != nullptr) {
                pcrPartner->ucPreviousTCPState = EXC_TCPS_TIMWT;
                pcrPartner->ucCurrentTCPState = EXC_TCPS_TIMWT;
            }
        }
    }
    if (EXC_CRIsHalfOpenState(pcr->ucPreviousTCPState) && pcr->ucCurrentTCPState == EXC_TCPS_ESTBD)
        EXC_CRQueueHaRecord(pcr, HA_DB_CONNECTION);
    if (pcr->ucPreviousTCPState <= EXC_TCPS_ESTBD && EXC_CRIsClosingState(pcr->ucCurrentTCPState) && !bAllocated) {
        EXC_CRCountFinishing(pcr, EXC_CRFinishingLabels{"CR7.1A", "CR7.2PA", "CR8.1F", "CR8.2FE"});
        EXC_CRQueueHaRecord(pcr, HA_DB_FINISHING);
        if ((pcr->ucFlags & EXC_CRF_STICKY) != 0) EXC_CRReleaseAffinity(pcr);
        if (pcrPartner != nullptr && bSynFin) {
            EXC_CRCountFinishing(pcrPartner, EXC_CRFinishingLabels{"CR7.2A", "CR7.3PA", "CR9.1F", "CR9.2FE"});
            EXC_CRQueueHaRecord(pcrPartner, HA_DB_FINISHING);
        }
    }

    if ((pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0)
        EXC_CRFillToClientHPRC(phprc, pcrPartner, MOD_NAT);
    else if (pcrPartner != nullptr)
        EXC_CRFillToServerHPRC(phprc, pcrPartner, MOD_NAT);
    else if (pcr->psrv->ucType == EXC_SERVER_REMOTE)
        EXC_CRFillToServerHPRC(phprc, pcr, MOD_GRE_ENCAP);
    else
        EXC_CRFillToServerHPRC(phprc, pcr, MOD_NONE);

    if (ulOperation == EXC_TCPO_DESTROY) prv_Destroy(ppcr);
    return EXC_PROCESS_PKT;
}

/*
 * A NAT server whose return address is not registered (the default one, the
 * non-forwarding address, never is) fails every SYN: said once per server in
 * the log, so that the cause is found without flooding the ring. Not counted
 * as said while the trace level keeps it out of the log, so that raising the
 * level shows it. The caller holds lockConfig, which guards the flag.
 */
void prv_LogNoReturnAddressOnce(Server* ps)
{
    if (ps->bNoReturnAddressLogged != 0 || !EXC_LogLevelPasses(EXC_LogTraceLevel(), 1)) return;
    ps->bNoReturnAddressLogged = 1;
    EXC_LogMessage("NAT server 0x%X of port %d has no usable return address: its SYNs are dropped\n", ps->ulAddress,
                   EXC_Ntohs(ps->pport->usPort));
}

/*
 * On a proxy port the executor is the client's endpoint: a SYN on a closing
 * record opens a new connection only when its number lies past everything
 * the old one received (RFC 1122, 4.2.2.13). One at or below that is a
 * duplicate of the old connection's own SYN: the state machine passes it to
 * the proxy, which answers it with an ACK at the record's numbers.
 */
bool prv_ProxySynOpensAnew(const ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    return static_cast<int32_t>(pipdp->seq - pcr->ulSeqToServer) >= 0;
}

/*
 * A proxy record without a server (listening, collecting its request, or
 * closed by the executor before any request): the state machine handles its
 * packets, except a client's SYN on a closing one, which starts the
 * connection anew as on any closing record. Nothing of it was counted but
 * its partner of a kept-alive connection, which is end-counted as the
 * restart of a record with a server counts it.
 */
int32_t prv_ContinueWithoutServer(ConnectionRecord** ppcr, IPDataPacket* pipdp, uint8_t bArrivedInGre)
{
    ConnectionRecord* pcr = *ppcr;
    if (!prv_IsSyn(pipdp) || !EXC_CRIsClosingState(pcr->ucCurrentTCPState) ||
        pcr->ucCurrentTCPState == EXC_TCPS_ABORT || !prv_ProxySynOpensAnew(pcr, pipdp))
        return EXC_FORWARD_CONN;
    Port* pport = EXC_CTPortOfRecord(pcr);
    if (pport == nullptr) return EXC_FORWARD_CONN;
    Cluster* pclus = pport->pclus;
    pclus->SYNonFINNed++;
    {
        EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
        prv_EndPartner(pcr->pcrNAT, EXC_CREndLabels{"CR4.1C", "CR5.1A", "CR5.2PA", "CR6.1F", "CR6.2FE"});
        EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcr);
    }
    *ppcr = nullptr;
    return EXC_CRStartConnection(ppcr, pipdp, pclus, pport, bArrivedInGre);
}

}  // namespace

bool EXC_CRFillToServerHPRC(HPRC* phprc, const ConnectionRecord* pcr, int32_t iMod, EXC_Collocation collocation)
{
    SPRC* psprc = EXC_HPRCFreeOperation(phprc);
    if (psprc == nullptr) return false;
    Executor* pexec = peTheZTExecutor;
    const Server* ps = pcr->psrv;
    psprc->srca = pcr->ulClusterAddr;
    psprc->srcp = pcr->ulClusterPort;
    psprc->dsta = pcr->clientAddr;
    psprc->dstp = pcr->usClientPort;
    psprc->seq = pcr->ulSeqToServer;
    psprc->ack = pcr->ulSeqToClient;
    psprc->iMod = iMod;
    const bool bCollocated =
        collocation == EXC_COLLOCATED_NOT_ZERO ? ps->ulCollocated != 0 : ps->ulCollocated == 1;
    if (ps->ulAddress == pexec->NFA || bCollocated) {
        psprc->iDst = DST_COLOCATE;
        pexec->PckVECownaddr++;
    } else {
        psprc->iDst = DST_FORWARD_LAN;
        pexec->PckVECforward++;
    }
    if (iMod == MOD_NONE)
        psprc->ulNextHopAddr = ps->ulAddress;
    else if (iMod == MOD_GRE_ENCAP)
        psprc->ulNextHopAddr = ps->ulRouterAddress;
    else
        psprc->ulNextHopAddr = ps->ulRouterAddress != 0 ? ps->ulRouterAddress : ps->ulAddress;
    std::memcpy(psprc->dstmac, ps->ucPhysicalAddress, sizeof(psprc->dstmac));
    psprc->ulServerAddr = ps->ulAddress;
    phprc->iNumOperations++;
    return true;
}

void EXC_CRFillToClientHPRC(HPRC* phprc, ConnectionRecord* pcr, int32_t iMod)
{
    SPRC* psprc = EXC_HPRCFreeOperation(phprc);
    if (psprc == nullptr) return;
    Executor* pexec = peTheZTExecutor;
    psprc->srca = pcr->ulClusterAddr;
    psprc->srcp = pcr->ulClusterPort;
    psprc->dsta = pcr->clientAddr;
    psprc->dstp = pcr->usClientPort;
    psprc->seq = pcr->ulSeqToClient;
    psprc->ack = pcr->ulSeqToServer;
    psprc->iMod = iMod;
    psprc->iDst = DST_FORWARD_LAN;
    psprc->ulNextHopAddr = pexec->ClientGateway;
    std::memcpy(psprc->dstmac, pexec->ucClientGatewayMac, sizeof(psprc->dstmac));
    pexec->ulPktToClient++;
    EXC_TRACEM(5, EXC_LOGMASK_COUNTERS, "EXC_CRFillToClientHPRC(): Exit. iNumOperations=%d\n", phprc->iNumOperations);
    phprc->iNumOperations++;
}

int32_t EXC_CRMakeNATConnection(ConnectionRecord* pcr)
{
    Server* ps = pcr->psrv;
    uint16_t usEphemeral = 0;
    int32_t iRC = EXC_RATGetPort(pratTheZTReturnAddressTable, ps->ulReturnAddress, &usEphemeral);
    if (iRC != 0) {
        pdbgTheZTDebug->CntNoEphPortAvail++;
        if (iRC == EXC_ERR_NO_RETURN_ADDRESS) prv_LogNoReturnAddressOnce(ps);
        return iRC;
    }
    /* The table hands out port numbers; the record keeps the port as the server's replies carry it. */
    const uint16_t usEphemeralWire = EXC_Htons(usEphemeral);
    ConnectionRecord* pcrPartner = nullptr;
    {
        EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
        iRC = EXC_CTInsertRecord(pctTheZTConnectionTable, ps->ulReturnAddress, ps->ulAddress, usEphemeralWire,
                                 ps->usMapPort, &pcrPartner);
    }
    if (iRC != 0) {
        pdbgTheZTDebug->CntNoCRAvail++;
        EXC_RATFreePort(pratTheZTReturnAddressTable, ps->ulReturnAddress, usEphemeral);
        return iRC;
    }
    pcr->pcrNAT = pcrPartner;
    pcrPartner->pcrNAT = pcr;
    pcrPartner->ucFlags |= EXC_CRF_SERVER_SIDE;
    pcrPartner->psrv = ps;
    return 0;
}

int32_t EXC_CRMakeNewConnection(uint32_t ulClusterAddr, uint32_t clientAddr, uint16_t usClusterPort,
                                uint16_t usClientPort, ConnectionRecord** ppcr, Server* pserver)
{
    Port* pport = pserver->pport;
    ConnectionRecord* pcr = nullptr;
    if (prv_InsertListening(ulClusterAddr, clientAddr, usClusterPort, usClientPort, pport, &pcr) != 0)
        return EXC_ERR_NO_CONN_RECORD;
    pcr->psrv = pserver;
    if (prv_NeedsPartner(pport)) {
        if (EXC_CRMakeNATConnection(pcr) != 0) {
            EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
            EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcr);
            return EXC_ERR_NO_CONN_RECORD;
        }
        pcr->pcrNAT->ucCurrentTCPState = EXC_TCPS_CLOSD;
    }
    *ppcr = pcr;
    return 1;
}

int32_t EXC_CRStartConnection(ConnectionRecord** ppcr, IPDataPacket* pipdp, Cluster* pcluster, Port* pport,
                              uint8_t bArrivedInGre)
{
    Executor* pexec = peTheZTExecutor;
    *ppcr = nullptr;
    const bool bStarts = prv_IsSyn(pipdp) ||
                         (pipdp->tcpe == EXC_TCPE_SYNACK &&
                          (pipdp->dp == pexec->usFtpDataPort || pport == pcluster->pportWildcard));
    if (!bStarts) return prv_Stray(pipdp, pcluster, pport);
    if (pipdp->dp == pexec->usFtpControlPort && prv_FtpControlBoundReached(pipdp)) {
        EXC_TRACE(4, "EXC_CRStartConnection: client 0x%X holds its most FTP control records, SYN dropped\n",
                  pipdp->sa);
        return EXC_DISCARD_PKT;
    }

    const int32_t iFtpRC = prv_FollowFtpControl(ppcr, pipdp, pcluster, pport);
    if (iFtpRC != 0) return iFtpRC;

    if (pport == nullptr) return EXC_ERR_NO_PORT;

    if (pport->bCbrProxy != 0) {
        /* The executor is the client's endpoint here, and a SYN that also carries a FIN opens nothing. */
        if ((pipdp->f & EXC_TCP_FIN) != 0) return EXC_DISCARD_PKT;
        /* The proxy chooses the server later: a listening record without one. */
        ConnectionRecord* pcr = nullptr;
        if (prv_InsertListening(pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp, pport, &pcr) != 0)
            return EXC_ERR_NO_CONN_RECORD;
        *ppcr = pcr;
        return EXC_FORWARD_CONN;
    }

    if (prv_IsSyn(pipdp) && prv_GuardDropsBeforeChoice(pport, pipdp)) return EXC_DISCARD_PKT;

    Server* pserver = nullptr;
    if (EXC_PChooseRightServer(pport, pipdp, &pserver, bArrivedInGre, nullptr) != 1 || pserver == nullptr)
        return EXC_ERR_FAILED;
    const int32_t iRC = EXC_CRMakeNewConnection(pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp, ppcr, pserver);
    /* The choice took an affinity use that no record will give back. */
    if (iRC != 1 && pport->ulStickyTime != 0) EXC_ATDisconnectClient(pport->pat, pipdp->sa, pserver->ulAddress);
    return iRC;
}

int32_t EXC_CRContinueConnection(ConnectionRecord** ppcr, IPDataPacket* pipdp, uint8_t bArrivedInGre)
{
    ConnectionRecord* pcr = *ppcr;
    const bool bSyn = prv_IsSyn(pipdp);
    /* A SYN to the return address is a server's or a forger's: the server side never starts a connection. */
    if (bSyn && (pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0) return EXC_DISCARD_PKT;
    Server* ps = pcr->psrv;
    /* A proxy record's idle clock moves only for the segments the proxy admits (EXC_CRGetPacketAction). */
    if (ps == nullptr) return prv_ContinueWithoutServer(ppcr, pipdp, bArrivedInGre);
    Port* pport = ps->pport;
    Cluster* pclus = pport->pclus;
    if (pport->bCbrProxy == 0) pcr->ts = EXC_HostTime();

    if ((pcr->ucFlags & EXC_CRF_ENDED) != 0) {
        if (!bSyn) {
            pclus->PKTs_Dropped++;
            prv_CountDroppedFlags(pclus, pipdp->f);
            return EXC_ERR_NO_LIVE_CONN;
        }
        pcr->ucFlags = EXC_CRF_ALLOCATED;
        pcr->ucCurrentTCPState = EXC_TCPS_LISTN;
        if (prv_NeedsPartner(pport) && (pcr->ucFlags & EXC_CRF_SERVER_SIDE) == 0) {
            if (EXC_CRMakeNATConnection(pcr) != 0) {
                pcr->ucFlags = EXC_CRF_ENDED | EXC_CRF_ALLOCATED;
                pcr->ucCurrentTCPState = EXC_TCPS_CLOSD;
                return EXC_ERR_NO_CONN_RECORD;
            }
            /* The revived partner is made by command too, and still tells the server's packets apart. */
            pcr->pcrNAT->ucFlags = EXC_CRF_SERVER_SIDE | EXC_CRF_ALLOCATED;
            pcr->pcrNAT->ucCurrentTCPState = EXC_TCPS_CLOSD;
        }
        return EXC_FORWARD_CONN;
    }
    if (!bSyn) return EXC_FORWARD_CONN;

    const bool bAllocated = (pcr->ucFlags & EXC_CRF_ALLOCATED) != 0;
    if (pcr->ucCurrentTCPState == EXC_TCPS_SNRCV && ps->sWeight == 0 && !bAllocated) {
        pclus->SYNonActive++;
        pclus->QuiescNew++;
        EXC_CRQueueHaRecord(pcr, HA_DB_RESTART);
        prv_EndForRestart(pcr, false);
        *ppcr = nullptr;
        return EXC_CRStartConnection(ppcr, pipdp, pclus, pport, bArrivedInGre);
    }
    if (EXC_CRIsClosingState(pcr->ucCurrentTCPState) && pcr->ucCurrentTCPState != EXC_TCPS_ABORT) {
        if (pport->bCbrProxy != 0 && !bAllocated && !prv_ProxySynOpensAnew(pcr, pipdp)) return EXC_FORWARD_CONN;
        pclus->SYNonFINNed++;
        if (bAllocated) {
            pcr->ucFlags = EXC_CRF_ALLOCATED;
            pcr->ucCurrentTCPState = EXC_TCPS_LISTN;
            if (pport->sMethod == EXC_METHOD_NAT && pcr->pcrNAT != nullptr)
                pcr->pcrNAT->ucCurrentTCPState = EXC_TCPS_CLOSD;
            return EXC_FORWARD_CONN;
        }
        prv_EndForRestart(pcr, true);
        *ppcr = nullptr;
        return EXC_CRStartConnection(ppcr, pipdp, pclus, pport, bArrivedInGre);
    }
    return EXC_FORWARD_CONN;
}

int32_t EXC_CRGetPacketAction(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc,
                              uint8_t bArrivedInGre)
{
    ConnectionRecord* pcr = *ppcr;
    prv_CountEvent(pcr, pipdp->tcpe);
    /* A server's reply whose client record is gone has nowhere to go: a stray. */
    if ((pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0 && pcr->pcrNAT == nullptr) return EXC_DISCARD_PKT;
    /* A connection counts against its server's port (an FTP connection follows its control port's server). */
    Port* pp = pcr->psrv != nullptr ? pcr->psrv->pport : pport;

    /* On a proxy port the executor is a TCP endpoint: a forged or stray segment moves nothing. */
    const bool bProxy = pp != nullptr && pp->bCbrProxy != 0;
    if (bProxy) {
        if (!EXC_CRProxyAdmits(pcr, pipdp)) return EXC_CRProxyRefuse(pcr, pipdp, phprc);
        /* A SYN on a synchronized connection (RFC 5961) keeps nothing alive. */
        if (pipdp->tcpe != EXC_TCPE_SYN || EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState)) pcr->ts = EXC_HostTime();
        prv_CompleteProxyHandshake(pcr, pipdp, pp);
    }

    const uint32_t ulOperation = EXC_CRStep(pcr, pipdp->tcpe);
    const uint8_t ucPrev = pcr->ucPreviousTCPState;

    if (ucPrev == EXC_TCPS_LISTN && pp != nullptr && pp->ulMaxHalfOpen != 0) {
        if (prv_SynFloodGuard(ppcr, pp) != 0) return EXC_DISCARD_PKT;
    }
    if (EXC_CRIsHalfOpenState(ucPrev) && (pcr->ucFlags & EXC_CRF_SERVER_SIDE) == 0 &&
        (ulOperation == EXC_TCPO_DESTROY || pcr->ucCurrentTCPState > EXC_TCPS_SNRCV) && pp != nullptr &&
        pp->ulMaxHalfOpen != 0)
        EXC_CRClearHalfOpen(pcr, pp);

    if (pp != nullptr && pp->bCbrProxy != 0)
        return EXC_CRGetProxyPacketAction(ppcr, pipdp, pp, phprc, bArrivedInGre, ulOperation);
    if (pcr->psrv == nullptr) return EXC_DISCARD_PKT;
    return prv_ForwardingAction(ppcr, pipdp, pp, phprc, ulOperation);
}
