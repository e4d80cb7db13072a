/*
 * The connection, affinity and diagnostic commands of the command
 * interpreter: connection records made and removed by hand (34, 63), the
 * connection dump (39), the affinity report (52), server-directed affinity
 * (59), the debug sub-commands and counters (53), the network-interface
 * stubs (55, 62), bytes and bytes per second (65, 66), the half-open report
 * (67), the attacking-address report (68) and the eight-argument hook (69).
 *
 * Clusters are found with the wildcard fallback, ports with the cluster's
 * wildcard port. Every answer is written field by field at its offset, and
 * every list stops before the end of a UCB_SIZE record with its count equal
 * to the items written.
 *
 * Locks: 34 and 63 hold lockConfig and take lockConnectionTable inside it
 * around each table step; 39 takes lockConfig then lockConnectionTable for
 * one bucket at a time (records name servers and hold buffered chains that
 * change under lockConfig); 52 and 59 hold lockConfig and take lockAffinity
 * inside it, except where the affinity operation takes it itself; 65, 66
 * and 67 hold lockConfig; 68 lets the report take lockConnectionTable bucket
 * by bucket; 53, 55, 62 and 69 take none.
 */
#include <cstring>
#include <initializer_list>

#include "EXC_AffinityTable.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_CommandTable.h"
#include "EXC_Commands.h"
#include "EXC_ConnectionCommands.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_HaFsm.h"
#include "EXC_Host.h"
#include "EXC_Log.h"
#include "EXC_MemoryPool.h"
#include "EXC_PacketStorage.h"
#include "EXC_Port.h"
#include "EXC_ReturnAddressTable.h"
#include "EXC_SSLAffinity.h"
#include "EXC_Server.h"
#include "EXC_Types.h"

static_assert(EXC_AAR_OFF_CLUSTER_ADDR == offsetof(AttackingAddrsPayload, ulClusterAddr));
static_assert(EXC_AAR_OFF_PORT == offsetof(AttackingAddrsPayload, usPort));
static_assert(EXC_AAR_OFF_NUM_ADDRS == offsetof(AttackingAddrsPayload, ulNumAddrs));
static_assert(EXC_AAR_OFF_AVG_IDLE == offsetof(AttackingAddrsPayload, ulAvgIdle));
static_assert(EXC_AAR_OFF_NUM_RECORDS == offsetof(AttackingAddrsPayload, ulNumRecords));
static_assert(EXC_AAR_OFF_ENTRIES == offsetof(AttackingAddrsPayload, aItems));
static_assert(EXC_AAR_MAX_ENTRIES == EXC_ATTACKING_ADDRS_MAX);

namespace {

/* ---- lookups (cluster with wildcard, port with wildcard) ---- */

/* The port of a cluster: 0 with *ppport, else iNoCluster or iNoPort. */
int32_t prv_iFindPort(Executor* pexec, uint32_t ulCluster, uint16_t usPort, Port** ppport, int32_t iNoCluster,
                      int32_t iNoPort)
{
    Cluster* pclus = nullptr;
    *ppport = nullptr;
    if (EXC_CSSelectCluster(pexec->pClusterSet, ulCluster, &pclus) != 0 || pclus == nullptr) return iNoCluster;
    if (EXC_CSelectPort(pclus, usPort, ppport) != 0 || *ppport == nullptr) return iNoPort;
    return EXC_OK;
}

/* ---- connection records made and removed by hand (34, 63) ---- */

/*
 * The cluster, port and server of a key payload, with the command's codes: 0,
 * -42, -41 or -40. *ppport (when given) is the port found, even when the
 * server is not.
 */
int32_t prv_iFindKeyServer(Executor* pexec, const ConnectionKeyPayload* pp, Server** ppserver, Port** ppport = nullptr)
{
    Port* pport = nullptr;
    *ppserver = nullptr;
    int32_t iRc = prv_iFindPort(pexec, pp->ulClusterAddr, pp->usClusterPort, &pport, EXC_ERR_CMD_NO_CLUSTER,
                                EXC_ERR_CMD_NO_PORT);
    if (ppport != nullptr) *ppport = pport;
    if (iRc != 0) return iRc;
    if (EXC_PSelectServer(pport, pp->ulServerIdKey, ppserver) != 0 || *ppserver == nullptr)
        return EXC_ERR_CMD_NO_SERVER;
    return EXC_OK;
}

/* Whether a record holds counts of a live connection: counted by the packet path, started, not ended. */
bool prv_bCountedLive(const ConnectionRecord* pcr)
{
    return pcr->psrv != nullptr && (pcr->ucFlags & (EXC_CRF_ALLOCATED | EXC_CRF_ENDED)) == 0 &&
           pcr->ucCurrentTCPState != EXC_TCPS_CLOSD;
}

/* Whether the SYN-flood guard counted a client record half-open: it left LISTN and is not yet established. */
bool prv_bHoldsHalfOpen(const ConnectionRecord* pcr)
{
    return pcr->psrv != nullptr && EXC_CRHoldsHalfOpen(pcr, pcr->psrv->pport);
}

/*
 * The live connection of a record that command 34 takes over ends here as
 * it would by a reset: the half-open count, the start counts and the
 * affinity use go back, the other side of a NAT pair goes, and a server
 * side gives its ephemeral port back before it loses that flag. Without
 * this the counts stayed high for ever, and a revived record would get a
 * second partner. The caller holds lockConfig and not lockConnectionTable.
 */
void prv_EndLiveConnection(ConnectionRecord* pcr)
{
    ConnectionRecord* pcrPartner = pcr->pcrNAT;
    ConnectionRecord* pcrClient = (pcr->ucFlags & EXC_CRF_SERVER_SIDE) == 0 ? pcr : pcrPartner;
    if (pcrClient != nullptr && prv_bHoldsHalfOpen(pcrClient)) EXC_CRClearHalfOpen(pcrClient, pcrClient->psrv->pport);
    if (pcrClient != nullptr && prv_bCountedLive(pcrClient) && (pcrClient->ucFlags & EXC_CRF_STICKY) != 0 &&
        !EXC_CRIsClosingState(pcrClient->ucCurrentTCPState))
        EXC_CRReleaseAffinity(pcrClient);
    for (ConnectionRecord* p : {pcr, pcrPartner}) {
        if (p != nullptr && prv_bCountedLive(p))
            EXC_CRCountEnd(p, EXC_CRIsClosingState(p->ucCurrentTCPState),
                           EXC_CREndLabels{"UI34C", "UI34A", "UI34PA", "UI34F", "UI34FE"});
    }
    EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
    if (pcrPartner != nullptr) EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcrPartner);
    if ((pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0 && pratTheZTReturnAddressTable != nullptr)
        EXC_RATFreePort(pratTheZTReturnAddressTable, pcr->ulClusterAddr, EXC_Ntohs(pcr->ulClusterPort));
}

/*
 * Command 34: the client's next connection to the cluster port goes to the
 * named server. Refused, as on the FTP data port, where a record made by
 * hand cannot be served: on a content-routing port the request chooses the
 * server, and a record that names one in advance, never counted at its start,
 * would be counted down at its end (the counts wrapped below zero) and keep
 * its waiting place and buffered request.
 */
int32_t prv_iAllocateConnection(Executor* pexec, const ConnectionKeyPayload* pp)
{
    if (pp->usClusterPort == pexec->usFtpDataPort) return EXC_ERR_FTP_DATA_PORT;
    EXC_LockGuard config(&pexec->lockConfig);
    Server* pserver = nullptr;
    Port* pport = nullptr;
    int32_t iRc = prv_iFindKeyServer(pexec, pp, &pserver, &pport);
    if (iRc != 0) return iRc;
    if (pport->bCbrProxy != 0) return EXC_ERR_FTP_DATA_PORT;
    if (pserver->sWeight == -1) return EXC_ERR_SERVER_DOWN;

    ConnectionTable* pct = pctTheZTConnectionTable;
    ConnectionRecord* pcr = nullptr;
    {
        EXC_LockGuard table(&pexec->lockConnectionTable);
        EXC_CTFindRecord(pct, pp->ulClusterAddr, pp->ulClientAddr, pp->usClusterPort, pp->usClientPort, &pcr);
    }
    if (pcr != nullptr) {
        prv_EndLiveConnection(pcr);
    } else {
        EXC_LockGuard table(&pexec->lockConnectionTable);
        /* Insertion links the element and sets pmpe and iHTI, so that command 63 finds and removes it. */
        if (EXC_CTInsertRecord(pct, pp->ulClusterAddr, pp->ulClientAddr, pp->usClusterPort, pp->usClientPort,
                               &pcr) != 0)
            return EXC_ERR_CONN_NOT_MADE;
    }
    const uint32_t ulNow = EXC_HostTime();
    pcr->ucFlags = EXC_CRF_ENDED | EXC_CRF_ALLOCATED;
    pcr->ts = ulNow;
    pcr->tib = ulNow;
    pcr->psrv = pserver;
    return EXC_OK;
}

/* Command 63: removes a record that command 34 made, with its partner. */
int32_t prv_iDeallocateConnection(Executor* pexec, const ConnectionKeyPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Server* pserver = nullptr;
    int32_t iRc = prv_iFindKeyServer(pexec, pp, &pserver);
    if (iRc != 0) return iRc;
    ConnectionTable* pct = pctTheZTConnectionTable;
    EXC_LockGuard table(&pexec->lockConnectionTable);
    ConnectionRecord* pcr = nullptr;
    EXC_CTFindRecord(pct, pp->ulClusterAddr, pp->ulClientAddr, pp->usClusterPort, pp->usClientPort, &pcr);
    if (pcr == nullptr || (pcr->ucFlags & EXC_CRF_ALLOCATED) == 0) return EXC_ERR_NO_CONNECTION;
    /* A revived record that the SYN-flood guard counted half-open gives that count back. */
    if (prv_bHoldsHalfOpen(pcr)) EXC_CRClearHalfOpen(pcr, pcr->psrv->pport);
    ConnectionRecord* pcrPartner = pcr->pcrNAT;
    if (pcrPartner != nullptr) EXC_CTDeleteRecord(pct, &pcrPartner);
    EXC_CTDeleteRecord(pct, &pcr);
    return EXC_OK;
}

/* ---- connection dump (39) ---- */

bool prv_bRecordMatches(const ConnectionRecord* pcr, const ConnectionInfoQuery& q)
{
    if (q.ulClientAddr != 0 && q.ulClientAddr != pcr->clientAddr) return false;
    if (q.ulClientPort != 0 && q.ulClientPort != pcr->usClientPort) return false;
    if (q.ulClusterAddr != 0 && q.ulClusterAddr != pcr->ulClusterAddr) return false;
    if (q.ulClusterPort != 0 && q.ulClusterPort != pcr->ulClusterPort) return false;
    if (q.ulServerAddr != 0 && (pcr->psrv == nullptr || pcr->psrv->ulAddress != q.ulServerAddr)) return false;
    return true;
}

/* The record's fields one by one; the pool, buffered-chain and partner references go out as 0. */
void prv_WriteDumpRecord(ConnectionDumpRecord* pd, const ConnectionRecord* pcr)
{
    pd->ulClusterAddr = pcr->ulClusterAddr;
    pd->clientAddr = pcr->clientAddr;
    pd->ulClusterPort = pcr->ulClusterPort;
    pd->usClientPort = pcr->usClientPort;
    pd->ulPoolRef = 0;
    pd->iHTI = pcr->iHTI;
    pd->ts = pcr->ts;
    pd->tib = pcr->tib;
    pd->ulServerAddr = pcr->psrv != nullptr ? pcr->psrv->ulAddress : 0;
    pd->ulBufferedRef = 0;
    pd->ulPartnerRef = 0;
    pd->seq = pcr->seq;
    pd->ack = pcr->ack;
    pd->ulSeqToServer = pcr->ulSeqToServer;
    pd->ulSeqToClient = pcr->ulSeqToClient;
    pd->ucFlags = pcr->ucFlags;
    pd->ucPreviousTCPState = pcr->ucPreviousTCPState;
    pd->ucCurrentTCPState = pcr->ucCurrentTCPState;
    pd->bSendACK = pcr->bSendACK;
}

uint32_t prv_ulChainLength(NetworkPacketStorage* pnps)
{
    uint32_t n = 0;
    for (; pnps != nullptr; pnps = EXC_NPSGetNext(pnps)) n++;
    return n;
}

/* Command 39: counts the matching records and, with the detail flag, dumps as many as the record holds. */
int32_t prv_iGetConnectionInfo(Executor* pexec, UCB* pucb)
{
    const ConnectionInfoQuery q = *reinterpret_cast<const ConnectionInfoQuery*>(pucb);
    ConnectionInfoAnswer* pa = reinterpret_cast<ConnectionInfoAnswer*>(pucb);
    ConnectionTable* pct = pctTheZTConnectionTable;
    uint32_t ulCount = 0;
    uint32_t ulBuffered = 0;
    for (uint32_t ulBucket = 0; ulBucket < EXC_CT_NUM_BUCKETS; ulBucket++) {
        {
            EXC_LockGuard config(&pexec->lockConfig);
            EXC_LockGuard table(&pexec->lockConnectionTable);
            for (PoolElement* pmpe = pct->apmpeBuckets[ulBucket]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
                const ConnectionRecord* pcr = EXC_MPObject<ConnectionRecord>(pmpe);
                if (!prv_bRecordMatches(pcr, q)) continue;
                if (q.ulDetail == 0) {
                    ulCount++;
                } else if (ulCount < EXC_CONN_DUMP_MAX) {
                    prv_WriteDumpRecord(&pa->aItems[ulCount], pcr);
                    ulCount++;
                }
                ulBuffered += prv_ulChainLength(pcr->pnpsBufData);
            }
        }
        pa->ulCount = ulCount;
        pa->ulBufferedPackets = ulBuffered;
        pa->ulTimeNow = EXC_HostTime();
    }
    pa->h.iLength = static_cast<int32_t>(UCB_SIZE);
    return EXC_OK;
}

/* ---- affinity report (52) ---- */

void prv_WriteAffinityItem(AffinityDumpRecord* pd, const AffinityRecord* par)
{
    pd->ulClientAddr = par->cli;
    pd->ulServerAddr = par->srv != nullptr ? par->srv->ulAddress : 0;
    pd->ulServerIdKey = par->srv != nullptr ? par->srv->ulServerIdKey : 0;
    pd->num = par->num;
    pd->age = par->age;
    std::memset(pd->aucSslId, 0, sizeof(pd->aucSslId));
    pd->usSslIdLength = 0;
    if (par->pssl != nullptr) {
        const uint16_t usLen = par->pssl->usLength < EXC_SSL_ID_MAX ? par->pssl->usLength : EXC_SSL_ID_MAX;
        pd->usSslIdLength = usLen;
        std::memcpy(pd->aucSslId, par->pssl->aucId, usLen);
    }
}

/* The records of a table (lockAffinity held), dumped when bDetail; returns how many were counted. */
uint32_t prv_ulReportAffinity(AffinityTable* pat, bool bDetail, AffinityInfoPayload* pp)
{
    if (pat == nullptr || pat->pate == nullptr) return 0;
    uint32_t ulCount = 0;
    for (uint32_t i = 0; i < EXC_AT_NUM_BUCKETS; i++) {
        for (PoolElement* pmpe = pat->pate[i]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
            AffinityRecord* par = EXC_MPObject<AffinityRecord>(pmpe);
            if (!bDetail) {
                ulCount++;
                continue;
            }
            EXC_TRACE(5, "XA() par=0x%X i=%d\n", par, i);
            if (EXC_LogTraceLevel() > 4) EXC_ARLogDebug(par);
            if (ulCount < EXC_AFFINITY_DUMP_MAX) prv_WriteAffinityItem(&pp->aItems[ulCount++], par);
        }
    }
    return ulCount;
}

/* Command 52: the affinity records of a sticky port. */
int32_t prv_iGetAffinityInfo(Executor* pexec, AffinityInfoPayload* pp)
{
    const bool bDetail = pp->ulDetailOrCount != 0;
    uint32_t ulCount = 0;
    int32_t iRc;
    {
        EXC_LockGuard config(&pexec->lockConfig);
        Port* pport = nullptr;
        iRc = prv_iFindPort(pexec, pp->ulClusterAddr, pp->usPort, &pport, EXC_ERR_NO_CLUSTER, EXC_ERR_FAILED);
        if (iRc == 0 && pport->ulStickyTime == 0) iRc = EXC_ERR_NOT_STICKY;
        if (iRc == 0) {
            EXC_LockGuard affinity(&pexec->lockAffinity);
            EXC_TRACE(5, "XA() pat=0x%X pport=0x%X port=%d\n", pport->pat, pport, EXC_Ntohs(pport->usPort));
            pp->usAffinityType = pport->usAffinityType;
            ulCount = prv_ulReportAffinity(pport->pat, bDetail, pp);
            pp->ulStickyMask = pport->ulStickyClientAddrMask;
        }
    }
    pp->ulDetailOrCount = ulCount;
    pp->ulTimeNow = EXC_HostTime();
    pp->h.iLength = static_cast<int32_t>(UCB_SIZE);
    return iRc;
}

/* ---- server-directed affinity (59) ---- */

/* Sub-command 1: one record per item, pinned so that it is never collected. */
void prv_SdaInsert(Executor* pexec, Port* pport, ServerDirectedAffinityPayload* pp, uint32_t ulItems)
{
    for (uint32_t i = 0; i < ulItems; i++) {
        AffinityDumpRecord* pitem = &pp->aItems[i];
        EXC_LockGuard affinity(&pexec->lockAffinity);
        Server* pserver = nullptr;
        if (EXC_PSelectServerByAddr(pport, pitem->ulServerAddr, &pserver) != 0 || pserver == nullptr) {
            pitem->age = static_cast<uint32_t>(EXC_ERR_NO_SERVER);
            continue;
        }
        AffinityRecord* par = nullptr;
        int32_t iIndex = 0;
        const int32_t iRc = EXC_ATInsertRecord(pport->pat, pitem->ulClientAddr, pserver, &par, &iIndex, nullptr);
        if (iRc == 0 && par != nullptr) par->num += EXC_AT_SDA_PIN;
        pitem->age = static_cast<uint32_t>(iRc);
    }
}

/* Sub-command 2: the deletion takes lockAffinity itself. */
void prv_SdaDelete(Port* pport, ServerDirectedAffinityPayload* pp, uint32_t ulItems)
{
    for (uint32_t i = 0; i < ulItems; i++) {
        AffinityDumpRecord* pitem = &pp->aItems[i];
        pitem->age = static_cast<uint32_t>(EXC_ATDeleteSDARecord(pport->pat, pitem->ulClientAddr, nullptr, nullptr));
    }
}

/* Which records sub-command 4 lists: one client's, one server's, or all. */
struct prv_SdaFilter {
    uint32_t ulClient;
    uint32_t ulServer;
};

bool prv_bSdaListed(const AffinityRecord* par, const prv_SdaFilter& f)
{
    if (f.ulClient != 0 && par->cli != f.ulClient) return false;
    if (f.ulServer != 0 && (par->srv == nullptr || par->srv->ulAddress != f.ulServer)) return false;
    return true;
}

/* Lists the records that pass the filter (lockAffinity held); bAge writes their age, else 0. */
uint32_t prv_ulSdaList(AffinityTable* pat, const prv_SdaFilter& f, bool bAge, ServerDirectedAffinityPayload* pp)
{
    uint32_t ulCount = 0;
    /* One client's records are all in its bucket: the first octet of its masked address. */
    const uint32_t ulFirst = f.ulClient != 0 ? (f.ulClient & 0xFF) : 0;
    const uint32_t ulLast = f.ulClient != 0 ? ulFirst + 1 : EXC_AT_NUM_BUCKETS;
    for (uint32_t i = ulFirst; i < ulLast; i++) {
        for (PoolElement* pmpe = pat->pate[i]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
            const AffinityRecord* par = EXC_MPObject<AffinityRecord>(pmpe);
            if (!prv_bSdaListed(par, f)) continue;
            if (ulCount >= EXC_AFFINITY_DUMP_MAX) return ulCount;
            AffinityDumpRecord* pitem = &pp->aItems[ulCount++];
            pitem->ulClientAddr = par->cli;
            pitem->ulServerAddr = par->srv != nullptr ? par->srv->ulAddress : 0;
            pitem->num = par->num;
            pitem->age = bAge ? par->age : 0;
        }
    }
    return ulCount;
}

/* The filter of sub-command 4, read from item 0 before any item is written. */
prv_SdaFilter prv_SdaCollectFilter(const Port* pport, const ServerDirectedAffinityPayload* pp)
{
    prv_SdaFilter f{0, 0};
    if (pp->ulCount != 1) return f;
    const AffinityDumpRecord& item = pp->aItems[0];
    if (item.ulClientAddr != 0 && item.ulServerAddr == 0)
        f.ulClient = item.ulClientAddr & pport->ulStickyClientAddrMask;
    if (item.ulClientAddr == 0 && item.ulServerAddr != 0) f.ulServer = item.ulServerAddr;
    return f;
}

/* The sub-commands on a port that has a sticky time and an affinity table; the answer at 20. */
int32_t prv_iSdaRun(Executor* pexec, Port* pport, ServerDirectedAffinityPayload* pp)
{
    const uint32_t ulSub = pp->ulSubCommand;
    const bool bChanges = ulSub == EXC_SDA_INSERT || ulSub == EXC_SDA_DELETE || ulSub == EXC_SDA_DELETE_ALL;
    if (bChanges && pport->ulStickyTime != 1) return EXC_ERR_SDA_STICKY_TIME;
    const uint32_t ulItems = pp->ulCount < EXC_AFFINITY_DUMP_MAX ? pp->ulCount : EXC_AFFINITY_DUMP_MAX;
    switch (ulSub) {
    case EXC_SDA_INSERT:
        prv_SdaInsert(pexec, pport, pp, ulItems);
        return EXC_OK;
    case EXC_SDA_DELETE:
        prv_SdaDelete(pport, pp, ulItems);
        return EXC_OK;
    case EXC_SDA_DELETE_ALL:
        EXC_ATDeallocateHashtableContents(pport->pat);
        return EXC_OK;
    case EXC_SDA_COLLECT_LIST: {
        const prv_SdaFilter f = prv_SdaCollectFilter(pport, pp);
        EXC_LockGuard affinity(&pexec->lockAffinity);
        EXC_ATGarbageCollect(pport->pat);
        pp->ulCount = prv_ulSdaList(pport->pat, f, false, pp);
        return EXC_OK;
    }
    case EXC_SDA_LIST: {
        EXC_LockGuard affinity(&pexec->lockAffinity);
        pp->ulCount = prv_ulSdaList(pport->pat, prv_SdaFilter{0, 0}, true, pp);
        return EXC_OK;
    }
    default:
        return EXC_ERR_SDA_BAD_SUBCOMMAND;
    }
}

/* Command 59: the answer goes to 20; the header's result stays 0. */
int32_t prv_iServerDirectedAffinity(Executor* pexec, ServerDirectedAffinityPayload* pp)
{
    int32_t iAnswer;
    {
        EXC_LockGuard config(&pexec->lockConfig);
        Port* pport = nullptr;
        iAnswer = prv_iFindPort(pexec, pp->ulClusterAddr, pp->usPort, &pport, EXC_ERR_SDA_NO_CLUSTER,
                                EXC_ERR_SDA_NO_PORT);
        if (iAnswer == 0 && pport->ulStickyTime == 0) iAnswer = EXC_ERR_NOT_STICKY;
        if (iAnswer == 0 && (pport->pat == nullptr || pport->pat->pate == nullptr)) iAnswer = EXC_ERR_SDA_NO_TABLE;
        if (iAnswer == 0) iAnswer = prv_iSdaRun(pexec, pport, pp);
    }
    pp->iAnswer = iAnswer;
    pp->ulTimeNow = EXC_HostTime();
    pp->h.iLength = static_cast<int32_t>(UCB_SIZE);
    return EXC_OK;
}

/* ---- debug sub-commands and counters (53) ---- */

void prv_XMiscZeroCounters(Executor* pexec)
{
    EXC_HaZeroCounters(&pexec->fsmPrimary);
    EXC_HaZeroCounters(&pexec->fsmBackup);
    if (pdbgTheZTDebug != nullptr) std::memset(pdbgTheZTDebug, 0, sizeof(*pdbgTheZTDebug));
    ConnectionTable* pct = pctTheZTConnectionTable;
    if (pct != nullptr) {
        std::memset(&pct->statsClient, 0, sizeof(pct->statsClient));
        std::memset(&pct->statsServer, 0, sizeof(pct->statsServer));
    }
}

void prv_XMiscReport(Executor* pexec, XMiscReport* pr)
{
    EXC_HaCopyCounters(&pexec->fsmPrimary, pr->aulPrimary);
    EXC_HaCopyCounters(&pexec->fsmBackup, pr->aulBackup);
    static_assert(sizeof(DebugCounters) == sizeof(pr->aulDebug));
    if (pdbgTheZTDebug == nullptr) {
        std::memset(pr->aulDebug, 0, sizeof(pr->aulDebug));
        return;
    }
    const uint32_t* pulDebug = reinterpret_cast<const uint32_t*>(pdbgTheZTDebug);
    for (uint32_t i = 0; i < EXC_DEBUG_NUM_COUNTERS; i++) pr->aulDebug[i] = pulDebug[i];
}

/* The machines' timers: on fsmPrimary, then on fsmBackup when the first took it. */
int32_t prv_iXMiscSetTimer(Executor* pexec, uint32_t ulTimer, uint32_t ulSeconds)
{
    int32_t iRc = EXC_set_timer_value(&pexec->fsmPrimary, ulTimer, ulSeconds);
    if (iRc == 0) iRc = EXC_set_timer_value(&pexec->fsmBackup, ulTimer, ulSeconds);
    return iRc;
}

/* Command 53 (no lock: single words of the executor, or counters). */
int32_t prv_iXMisc(Executor* pexec, XMiscPayload* pp)
{
    const XMiscPayload in = *pp;
    switch (in.ulSubCommand) {
    case EXC_XMISC_Nop:
    case EXC_XMISC_Nop2:
        return EXC_OK;
    case EXC_XMISC_SetTimer:
        return prv_iXMiscSetTimer(pexec, in.ulArg1, in.ulArg2);
    case EXC_XMISC_SetBpsInterval:
        pexec->ulBpsInterval = in.ulArg1;
        return EXC_OK;
    case EXC_XMISC_SetProxyMss:
        pexec->usProxyMss = static_cast<uint16_t>(in.ulArg1);
        return EXC_OK;
    case EXC_XMISC_SetRstStray:
        pexec->bSendRstToStray = static_cast<uint8_t>(in.ulArg1);
        return EXC_OK;
    case EXC_XMISC_LogStateStats:
        if (pctTheZTConnectionTable != nullptr) {
            EXC_CTLogStateStats("ClientCRs:", &pctTheZTConnectionTable->statsClient, 0);
            EXC_CTLogStateStats("ServerCRs:", &pctTheZTConnectionTable->statsServer, 0);
        }
        return EXC_OK;
    case EXC_XMISC_ZeroCounters:
        prv_XMiscZeroCounters(pexec);
        break;
    default:
        break;
    }
    prv_XMiscReport(pexec, reinterpret_cast<XMiscReport*>(pp));
    return EXC_OK;
}

/* ---- network-interface stubs (55, 62) and the eight-argument hook (69) ---- */

int32_t prv_iNicInfo(Executor*, NicInfoPayload* pp)
{
    EXC_TRACE(3, "EXC_COMMAND_NicInfo: entry \n");
    pp->ulCount = 0;
    pp->h.iLength = EXC_NIC_INFO_ANSWER_LENGTH;
    return EXC_OK;
}

int32_t prv_iGetNicAddr(Executor*, NicAddrPayload* pp)
{
    EXC_TRACE(3, "EXC_COMMAND_GetNicAddr: entry \n");
    pp->ulAddress = 0;
    return EXC_OK;
}

int32_t prv_iDosAttack(Executor*, const DosAttackPayload* pp)
{
    EXC_TRACE(4, "EXC_COMMAND_XDOS_Attack entry\n");
    uint16_t aus[8];
    for (uint32_t i = 0; i < 8; i++) aus[i] = static_cast<uint16_t>(pp->aulArgs[i]);
    const int32_t iRc = EXC_DOS_Attack(aus[0], aus[1], aus[2], aus[3], aus[4], aus[5], aus[6], aus[7]);
    EXC_TRACE(4, "EXC_COMMAND_XDOS_Attack exit\n");
    return iRc;
}

/* ---- half-open report (67) ---- */

int32_t prv_iGetHalfOpenInfo(Executor* pexec, HalfOpenInfoPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    uint32_t n = 0;
    for (Cluster* pclus = pexec->pClusterSet->pclusHead; pclus != nullptr; pclus = pclus->pclusNext) {
        for (Port* pport = pclus->pportHead; pport != nullptr; pport = pport->pportNext) {
            if (pport->ulMaxHalfOpen == 0) continue;
            if (n >= EXC_HALF_OPEN_MAX) break;
            HalfOpenEntry* pe = &pp->aItems[n++];
            pe->ulClusterAddr = pclus->Address;
            pe->ulPort = pport->usPort;
            pe->bDiscardSYNs = pport->bDiscardSYNs;
        }
    }
    pp->ulCount = n;
    return EXC_OK;
}

/* ---- bytes and bytes per second (65, 66) ---- */

/* A cursor over the entries of a bytes report that never passes the end of the record. */
class prv_BtCursor {
public:
    explicit prv_BtCursor(uint8_t* pucRecord) : m_puc(pucRecord), m_ulOff(EXC_BT_ENTRIES) {}
    /* The next entry of type T, or null when it would not fit in the record. */
    template <typename T>
    T* Next()
    {
        if (m_ulOff + sizeof(T) > UCB_SIZE) return nullptr;
        T* p = reinterpret_cast<T*>(m_puc + m_ulOff);
        m_ulOff += sizeof(T);
        return p;
    }

private:
    uint8_t* m_puc;
    uint32_t m_ulOff;
};

/* The servers of a port, while they fit; returns how many were written. */
uint32_t prv_ulWriteServers(prv_BtCursor& cur, Port* pport)
{
    uint32_t n = 0;
    for (Server* ps = pport->pserverHead; ps != nullptr; ps = ps->pserverNext) {
        BytesTransferredServer* pe = cur.Next<BytesTransferredServer>();
        if (pe == nullptr) break;
        EXC_TRACE(5, "EXC_GBT:       Server 0x%X UBT=%d BT=%d  BPS=%d\n", ps->ulAddress, ps->ulUnreportedBytes,
                  ps->ulBytesTransferred, ps->ulBytesPerSecond);
        pe->ulServerAddr = ps->ulAddress;
        pe->ulUnreportedBytes = ps->ulUnreportedBytes;
        pe->ulBytesTransferred = ps->ulBytesTransferred;
        pe->ulBytesPerSecond = ps->ulBytesPerSecond;
        n++;
    }
    return n;
}

/* The ports of a cluster with their servers, while they fit; returns how many ports were written. */
uint32_t prv_ulWritePorts(prv_BtCursor& cur, Cluster* pclus, bool* pbFull)
{
    uint32_t n = 0;
    for (Port* pport = pclus->pportHead; pport != nullptr; pport = pport->pportNext) {
        BytesTransferredPort* pe = cur.Next<BytesTransferredPort>();
        if (pe == nullptr) {
            *pbFull = true;
            break;
        }
        EXC_TRACE(5, "EXC_GBT:     Port %d BT=%d BPS=%d\n", EXC_Ntohs(pport->usPort), pport->ulBytesTransferred,
                  pport->ulBytesPerSecond);
        pe->ulPort = pport->usPort;
        pe->ulBytesTransferred = pport->ulBytesTransferred;
        pe->ulBytesPerSecond = pport->ulBytesPerSecond;
        pe->ulNumServers = prv_ulWriteServers(cur, pport);
        n++;
    }
    return n;
}

/* ---- the rows ---- */

int32_t prv_iGetBytesTransferred(Executor* pexec, UCB* pucb)
{
    EXC_LockGuard config(&pexec->lockConfig);
    EXC_GetBytesTransferred(reinterpret_cast<uint8_t*>(pucb));
    return EXC_OK;
}

int32_t prv_iSetBytesPerSecond(Executor* pexec, UCB* pucb)
{
    EXC_LockGuard config(&pexec->lockConfig);
    EXC_SetBytesPerSecond(reinterpret_cast<uint8_t*>(pucb));
    return EXC_OK;
}

/* Command 68: the connection table's report takes lockConnectionTable bucket by bucket. */
int32_t prv_iGetAttackingAddrs(Executor*, AttackingAddrsPayload* pp)
{
    if (pctTheZTConnectionTable != nullptr)
        EXC_CTdoAttackingAddrReport(pctTheZTConnectionTable, reinterpret_cast<UCB*>(pp));
    return EXC_OK;
}

const EXC_CommandRow s_arowsConnection[] = {
    EXC_UIRow<prv_iAllocateConnection>(EXC_COMMAND_AllocateConnection),
    EXC_UIRow<prv_iDeallocateConnection>(EXC_COMMAND_DeallocateConnection),
    EXC_UIRow<prv_iGetConnectionInfo>(EXC_COMMAND_GetConnectionInfo),
    EXC_UIRow<prv_iGetAffinityInfo>(EXC_COMMAND_GetAffinityInfo),
    EXC_UIRow<prv_iServerDirectedAffinity>(EXC_COMMAND_ServerDirectedAffinity),
    EXC_UIRow<prv_iXMisc>(EXC_COMMAND_XMisc),
    EXC_UIRow<prv_iNicInfo>(EXC_COMMAND_NicInfo),
    EXC_UIRow<prv_iGetNicAddr>(EXC_COMMAND_GetNicAddr),
    EXC_UIRow<prv_iGetBytesTransferred>(EXC_COMMAND_GetBytesTransferred),
    EXC_UIRow<prv_iSetBytesPerSecond>(EXC_COMMAND_SetBytesPerSecond),
    EXC_UIRow<prv_iGetHalfOpenInfo>(EXC_COMMAND_GetHalfOpenInfo),
    EXC_UIRow<prv_iGetAttackingAddrs>(EXC_COMMAND_GetAttackingAddrs),
    EXC_UIRow<prv_iDosAttack>(EXC_COMMAND_XDOS_Attack),
};

}  // namespace

/* ---- bytes and bytes per second (65, 66) ---- */

/*
 * Command 65's body: the executor's bytes, then each cluster followed by its
 * ports, each followed by its servers, in list order. Each count is written
 * when its children are done. The walk stops at the first entry that would
 * not fit in the record, so every count is that of the entries written.
 */
void EXC_GetBytesTransferred(uint8_t* pucRecord)
{
    Executor* pexec = peTheZTExecutor;
    BytesTransferredHeader* ph = reinterpret_cast<BytesTransferredHeader*>(pucRecord);
    EXC_TRACE(5, "EXC_GBT: entry\n");
    EXC_TRACE(5, "EXC_GBT: Exc BT=%d BPS=%d\n", pexec->ulBytesTransferred, pexec->ulBytesPerSecond);
    ph->ulBytesTransferred = pexec->ulBytesTransferred;
    ph->ulBytesPerSecond = pexec->ulBytesPerSecond;
    prv_BtCursor cur(pucRecord);
    uint32_t n = 0;
    bool bFull = false;
    for (Cluster* pclus = pexec->pClusterSet->pclusHead; pclus != nullptr && !bFull; pclus = pclus->pclusNext) {
        BytesTransferredCluster* pe = cur.Next<BytesTransferredCluster>();
        if (pe == nullptr) break;
        EXC_TRACE(5, "EXC_GBT:   Clus 0x%X BT=%d BPS=%d\n", pclus->Address, pclus->ulBytesTransferred,
                  pclus->ulBytesPerSecond);
        pe->ulClusterAddr = pclus->Address;
        pe->ulBytesTransferred = pclus->ulBytesTransferred;
        pe->ulBytesPerSecond = pclus->ulBytesPerSecond;
        pe->ulNumPorts = prv_ulWritePorts(cur, pclus, &bFull);
        n++;
    }
    ph->ulNumClusters = n;
    EXC_TRACE(5, "EXC_GBT: exit\n");
}

/*
 * Command 66's body: writes the bytes-per-second values of a report laid
 * out as command 65 writes it back into the executor, its clusters, ports
 * and servers. An entry whose object is not found is skipped with its
 * children; the counts of the record are the sender's, so the walk also
 * stops at the end of the record.
 */
void EXC_SetBytesPerSecond(uint8_t* pucRecord)
{
    Executor* pexec = peTheZTExecutor;
    const BytesTransferredHeader* ph = reinterpret_cast<const BytesTransferredHeader*>(pucRecord);
    pexec->ulBytesPerSecond = ph->ulBytesPerSecond;
    prv_BtCursor cur(pucRecord);
    for (uint32_t c = 0; c < ph->ulNumClusters; c++) {
        const BytesTransferredCluster* pec = cur.Next<BytesTransferredCluster>();
        if (pec == nullptr) return;
        Cluster* pclus = nullptr;
        if (EXC_CSSelectCluster(pexec->pClusterSet, pec->ulClusterAddr, &pclus) != 0) pclus = nullptr;
        if (pclus != nullptr) pclus->ulBytesPerSecond = pec->ulBytesPerSecond;
        for (uint32_t p = 0; p < pec->ulNumPorts; p++) {
            const BytesTransferredPort* pep = cur.Next<BytesTransferredPort>();
            if (pep == nullptr) return;
            Port* pport = nullptr;
            if (pclus == nullptr || EXC_CSelectPort(pclus, static_cast<uint16_t>(pep->ulPort), &pport) != 0)
                pport = nullptr;
            if (pport != nullptr) pport->ulBytesPerSecond = pep->ulBytesPerSecond;
            for (uint32_t s = 0; s < pep->ulNumServers; s++) {
                const BytesTransferredServer* pes = cur.Next<BytesTransferredServer>();
                if (pes == nullptr) return;
                Server* pserver = nullptr;
                if (pport == nullptr || EXC_PSelectServer(pport, pes->ulServerIdKey, &pserver) != 0) continue;
                if (pserver != nullptr) pserver->ulBytesPerSecond = pes->ulBytesPerSecond;
            }
        }
    }
}

/* ---- the rows ---- */

extern const EXC_CommandTable g_excConnectionCommands = EXC_UITable(s_arowsConnection);
