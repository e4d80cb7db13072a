/*
 * Applying replicated connection records on the standby (ec_ha_sync).
 *
 * Each HaDbRecord brings the local connection table, affinity tables and
 * connection counters in step with the active partner, so that the standby
 * can carry the connections on when it takes over. A connection is counted
 * once: when its record is new here (not again when a refresh repeats it),
 * moved when its server changed, turned to finishing once, and ended once
 * when its record goes. Runs inside a machine step (lockConfig,
 * lockHaQueue held); takes lockConnectionTable, and lockAffinity inside it.
 */
#include <cstring>

#include "EXC_AffinityTable.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"
#include "EXC_EphemeralPortTable.h"
#include "EXC_Executor.h"
#include "EXC_HaFsm.h"
#include "EXC_HaQueue.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_ReturnAddressTable.h"
#include "EXC_Server.h"
#include "EXC_Types.h"

namespace {

struct ApplyCtx {
    HaFsm* pfsm;
    Executor* pexec;
    Port* pport;
    const HaDbRecord* phr;
};

bool prv_StatesValid(uint8_t ucPrev, uint8_t ucCur) { return ucPrev < EXC_NUM_TCP_STATES && ucCur < EXC_NUM_TCP_STATES; }

/*
 * A record new here: an open one counts as a connection starting does; one
 * that arrives already closing counts its totals and goes straight to finishing.
 */
void prv_CountNew(ConnectionRecord* pcr, const char* const apszLabels[6])
{
    if (!EXC_CRIsClosingState(pcr->ucCurrentTCPState)) {
        EXC_CRCountStart(pcr, EXC_CRStartLabels{apszLabels[0], apszLabels[1], apszLabels[4], apszLabels[5]});
        return;
    }
    Server* ps = pcr->psrv;
    EXC_CRCountInc(&ps->ulTotalConnections, apszLabels[0]);
    EXC_CRCountInc(&ps->ulTotalTCPConnections, apszLabels[1]);
    EXC_CRCountInc(&ps->ulFINishedConnections, apszLabels[2]);
    EXC_CRCountInc(&ps->pport->pclus->pexec->ulFINConnections, apszLabels[3]);
}

/* Takes the connection off a server's live counts (active or finishing by its state), as a move does. */
void prv_Uncount(Server* ps, bool bClosing)
{
    if (bClosing) {
        EXC_CRCountDecWithFallback(&ps->ulFINishedConnections, &ps->ulActiveConnections, "HAM.1F");
        EXC_CRCountDecWithFallback(&ps->pport->pclus->pexec->ulFINConnections, &ps->pport->ulActiveConnections,
                                   "HAM.2FE");
    } else {
        EXC_CRCountDecWithFallback(&ps->ulActiveConnections, &ps->ulFINishedConnections, "HAM.3A");
        EXC_CRCountDecWithFallback(&ps->pport->ulActiveConnections, &ps->pport->pclus->pexec->ulFINConnections,
                                   "HAM.4PA");
    }
}

void prv_TakeAffinity(const ApplyCtx& c, Server* ps)
{
    if ((c.phr->tcpflgmsk & EXC_CRF_STICKY) == 0 || c.pport->ulStickyTime == 0 || ps->ulSticky != 1) return;
    EXC_LockGuard guard(&c.pexec->lockAffinity);
    if (c.pport->usAffinityType != EXC_AFFINITY_ADDRESS) return;
    AffinityRecord* par = nullptr;
    int32_t iIndex = 0;
    if (EXC_ATSelectRecord(c.pport->pat, c.phr->r_addr, 0, &par, &iIndex, nullptr) == 0 && par != nullptr) {
        par->num++;
        par->srv = ps;
    } else {
        EXC_ATInsertRecord(c.pport->pat, c.phr->r_addr, ps, &par, &iIndex, nullptr);
    }
}

/* A replicated NAT partner holds its ephemeral port here too, so this side never hands it out again. */
void prv_MarkEphemeral(uint32_t ulReturnAddr, uint16_t usPortWire)
{
    if (pratTheZTReturnAddressTable == nullptr) return;
    ReturnAddressRecord* prar = nullptr;
    if (EXC_RATSelectRecord(pratTheZTReturnAddressTable, ulReturnAddr, &prar) != 0 || prar == nullptr) return;
    EXC_EPTMarkPort(&prar->ept, EXC_Ntohs(usPortWire));
}

void prv_ApplyNatPartner(const ApplyCtx& c, ConnectionRecord* pcr, Server* ps)
{
    const HaDbRecord* phr = c.phr;
    if (!prv_StatesValid(phr->nat_ucPreviousTCPState, phr->nat_ucCurrentTCPState)) return;
    ConnectionRecord* pcrPartner = nullptr;
    if (EXC_CTFindRecord(pctTheZTConnectionTable, phr->nat_l_addr, phr->nat_r_addr, phr->nat_l_port,
                         phr->nat_r_port, &pcrPartner) == 0) {
        /* The pair exists already: keep the two linked rather than leave them apart. */
        if (pcrPartner->pcrNAT == nullptr || pcrPartner->pcrNAT == pcr) {
            pcr->pcrNAT = pcrPartner;
            pcrPartner->pcrNAT = pcr;
        }
        return;
    }
    if (EXC_CTInsertRecord(pctTheZTConnectionTable, phr->nat_l_addr, phr->nat_r_addr, phr->nat_l_port,
                           phr->nat_r_port, &pcrPartner) != 0)
        return;
    pcr->pcrNAT = pcrPartner;
    pcrPartner->pcrNAT = pcr;
    pcrPartner->psrv = ps;
    pcrPartner->ucFlags = phr->nat_tcpf;
    pcrPartner->ts = pcrPartner->tib = EXC_HostTime();
    pcrPartner->ucPreviousTCPState = phr->nat_ucPreviousTCPState;
    pcrPartner->ucCurrentTCPState = phr->nat_ucCurrentTCPState;
    if ((pcrPartner->ucFlags & EXC_CRF_SERVER_SIDE) != 0) prv_MarkEphemeral(phr->nat_l_addr, phr->nat_l_port);
    static const char* const kapsz[6] = {"HAF2.1T", "HAF2.2TT", "HAF2.3F", "HAF2.4FE", "HAF2.5A", "HAF2.6PA"};
    prv_CountNew(pcrPartner, kapsz);
}

void prv_ApplyConnection(const ApplyCtx& c, ConnectionRecord* pcr)
{
    const HaDbRecord* phr = c.phr;
    ConnectionTable* pct = pctTheZTConnectionTable;
    /* A server-side half only refreshes what its client-side record made. */
    if ((phr->tcpflgmsk & EXC_CRF_SERVER_SIDE) != 0) {
        if (pcr == nullptr) return;
        pcr->ucFlags = phr->tcpflgmsk;
        pcr->ts = pcr->tib = EXC_HostTime();
        pcr->ucPreviousTCPState = phr->ucPreviousTCPState;
        pcr->ucCurrentTCPState = phr->ucCurrentTCPState;
        return;
    }
    bool bNew = pcr == nullptr;
    bool bWasClosing = !bNew && EXC_CRIsClosingState(pcr->ucCurrentTCPState);
    if (bNew) {
        if ((phr->tcpflgmsk & EXC_CRF_KEEPALIVE) != 0) c.pfsm->cnt.ulCntNoCRKeepAlive++;
        if (EXC_CTInsertRecord(pct, phr->l_addr, phr->r_addr, phr->l_port, phr->r_port, &pcr) != 0) return;
    }
    pcr->ucFlags = phr->tcpflgmsk;
    pcr->ts = pcr->tib = EXC_HostTime();
    pcr->ucPreviousTCPState = phr->ucPreviousTCPState;
    pcr->ucCurrentTCPState = phr->ucCurrentTCPState;
    if (!bNew && (phr->tcpflgmsk & EXC_CRF_KEEPALIVE) != 0) return;

    Server* ps = nullptr;
    if (EXC_PSelectServer(c.pport, phr->ulServerIdKey, &ps) != 0 || ps == nullptr) {
        if (!bNew && pcr->psrv != nullptr) prv_Uncount(pcr->psrv, bWasClosing);
        EXC_CTDeleteRecord(pct, &pcr);
        return;
    }
    bool bClosing = EXC_CRIsClosingState(pcr->ucCurrentTCPState);
    if (bNew || pcr->psrv == nullptr) {
        pcr->psrv = ps;
        static const char* const kapsz[6] = {"HAF1.1T", "HAF1.2TT", "HAF1.3F", "HAF1.4FE", "HAF1.5A", "HAF1.6PA"};
        prv_CountNew(pcr, kapsz);
        prv_TakeAffinity(c, ps);
    } else if (pcr->psrv != ps || bClosing != bWasClosing) {
        /* Moved to another server, or into or out of its closing states: the live counts follow. */
        prv_Uncount(pcr->psrv, bWasClosing);
        pcr->psrv = ps;
        if (bClosing) {
            EXC_CRCountInc(&ps->ulFINishedConnections, "HAF1.3F");
            EXC_CRCountInc(&c.pexec->ulFINConnections, "HAF1.4FE");
        } else {
            EXC_CRCountInc(&ps->ulActiveConnections, "HAF1.5A");
            EXC_CRCountInc(&ps->pport->ulActiveConnections, "HAF1.6PA");
        }
    }
    if (phr->cmd != HA_DB_CONNECTION_NAT) {
        if (pcr->pcrNAT != nullptr) pcr->pcrNAT->pcrNAT = nullptr;
        pcr->pcrNAT = nullptr;
        return;
    }
    prv_ApplyNatPartner(c, pcr, ps);
}

/*
 * The common start of kinds 2 to 5: a record this side lacks is a miss; the
 * record takes the sender's flags. True when it has a server to count on.
 */
bool prv_BreakTarget(const ApplyCtx& c, ConnectionRecord* pcr)
{
    if (pcr == nullptr) {
        c.pfsm->cnt.ulCntNoCRBreak++;
        return false;
    }
    pcr->ucFlags = c.phr->tcpflgmsk;
    if (pcr->psrv != nullptr) return true;
    c.pfsm->cnt.ulCntNoServerInCR++;
    return false;
}

/* Kinds 2, 4 and 5: the connection ended on the active side; its record goes, counted down once. */
void prv_ApplyEnd(const ApplyCtx& c, ConnectionRecord* pcr, const EXC_CREndLabels& labels)
{
    if (!prv_BreakTarget(c, pcr)) {
        if (pcr != nullptr) EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcr);
        return;
    }
    EXC_CRCountEnd(pcr, EXC_CRIsClosingState(pcr->ucCurrentTCPState), labels);
    if (c.pport->ulStickyTime != 0) EXC_ATDisconnectClient(c.pport->pat, c.phr->r_addr, pcr->psrv->ulAddress);
    EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcr);
}

/* Kind 3: the connection started closing; the record stays and turns finishing once. */
void prv_ApplyFinishing(const ApplyCtx& c, ConnectionRecord* pcr)
{
    if (!prv_BreakTarget(c, pcr)) {
        if (pcr != nullptr) EXC_CRCountInc(&c.pexec->ulFINConnections, "HAF8.1FE");
        return;
    }
    if (EXC_CRIsClosingState(pcr->ucCurrentTCPState)) return;
    EXC_CRCountFinishing(pcr, EXC_CRFinishingLabels{"HAF7.2A", "HAF7.3PA", "HAF6.2F", "HAF8.1FE"});
    pcr->ucPreviousTCPState = pcr->ucCurrentTCPState;
    pcr->ucCurrentTCPState = EXC_CRIsClosingState(c.phr->ucCurrentTCPState) ? c.phr->ucCurrentTCPState
                                                                             : static_cast<uint8_t>(EXC_TCPS_FNWT1);
}

/* A sticky UDP flow: only its affinity record is kept in step. */
void prv_ApplyUdp(const ApplyCtx& c)
{
    const HaDbRecord* phr = c.phr;
    if ((phr->tcpflgmsk & EXC_CRF_STICKY) == 0 || phr->cmd != HA_DB_CONNECTION) return;
    Server* ps = nullptr;
    if (EXC_PSelectServer(c.pport, phr->ulServerIdKey, &ps) != 0 || ps == nullptr) return;
    if (c.pport->ulStickyTime == 0 || ps->ulSticky != 1) return;
    EXC_LockGuard guard(&c.pexec->lockAffinity);
    AffinityRecord* par = nullptr;
    int32_t iIndex = 0;
    if (EXC_ATSelectRecord(c.pport->pat, phr->r_addr, 0, &par, &iIndex, nullptr) == 0 && par != nullptr) {
        par->age = EXC_HostTime();
    } else if (c.pport->usAffinityType == EXC_AFFINITY_ADDRESS &&
               EXC_ATInsertRecord(c.pport->pat, phr->r_addr, ps, &par, &iIndex, nullptr) == 0 && par != nullptr) {
        par->age = EXC_HostTime();
        par->num = 0;
    }
}

}  // namespace

int32_t ec_ha_sync(HaFsm* pfsm, const HaDbRecord* phr)
{
    EXC_TRACE(5, "ec_ha_sync GOT cmd:%d l_port:%d r_port:%d l_addr:%8.8X r_addr:%8.8X\r\n", phr->cmd, phr->l_port,
              phr->r_port, phr->l_addr, phr->r_addr);
    if ((phr->tcpflgmsk & EXC_CRF_ALLOCATED) != 0) return 0;
    /* A state beyond the table would index past it wherever the record is judged later. */
    if (!prv_StatesValid(phr->ucPreviousTCPState, phr->ucCurrentTCPState)) return 0;
    Executor* pexec = pfsm->pexec;
    if (pexec->pClusterSet == nullptr || pctTheZTConnectionTable == nullptr) return 0;
    EXC_LockGuard guard(&pexec->lockConnectionTable);
    Cluster* pclus = nullptr;
    Port* pport = nullptr;
    if (EXC_CSSelectCluster(pexec->pClusterSet, phr->l_addr, &pclus) != 0 || pclus == nullptr) return 0;
    if (EXC_CSelectPort(pclus, phr->l_port, &pport) != 0 || pport == nullptr) return 0;
    ApplyCtx c{pfsm, pexec, pport, phr};
    if ((phr->tcpflgmsk & EXC_CRF_UDP) != 0) {
        prv_ApplyUdp(c);
        return 0;
    }
    ConnectionRecord* pcr = nullptr;
    EXC_CTFindRecord(pctTheZTConnectionTable, phr->l_addr, phr->r_addr, phr->l_port, phr->r_port, &pcr);
    switch (phr->cmd) {
    case HA_DB_CONNECTION:
    case HA_DB_CONNECTION_NAT:
        prv_ApplyConnection(c, pcr);
        break;
    case HA_DB_RESTART:
        prv_ApplyEnd(c, pcr, EXC_CREndLabels{"HAF3.1C", "HAF1.1A", "HAF1.2PA", "HAF2.1F", "HAF2.2FE"});
        break;
    case HA_DB_RESTART_CLOSING:
        prv_ApplyEnd(c, pcr, EXC_CREndLabels{"HAF4.1C", "HAF4.2A", "HAF4.3PA", "HAF5.2F", "HAF5.3FE"});
        break;
    case HA_DB_EXPIRED:
        prv_ApplyEnd(c, pcr, EXC_CREndLabels{"HAF32.1C", "HAF32.2A", "HAF32.3PA", "HAF29.2F", "HAF29.3FE"});
        break;
    case HA_DB_FINISHING:
        prv_ApplyFinishing(c, pcr);
        break;
    case HA_DB_CHECK:
        if (pcr == nullptr) pfsm->cnt.ulCntNoCRBreak++;
        break;
    default:
        break;
    }
    return 0;
}
