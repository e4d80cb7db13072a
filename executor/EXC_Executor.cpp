/*
 * The executor object: initialisation and teardown, the half-second
 * housekeeping, bytes per second and the stock of spare affinity bucket arrays.
 *
 * One executor (peTheZTExecutor) and four more global objects that the host
 * points at before EXC_EInit: the connection table, the return-address
 * table, the log header and the debug counters.
 *
 * Locks: settings change only by command under lockConfig. The housekeeping
 * grows the pools outside every lock (EXC_MPCheckSpace takes the pool's lock
 * to link a chunk), ages the fragment table and runs its periodic work under
 * lockConfig, and takes lockAffinity inside it per affinity table. pateTable
 * is guarded by lockPate; arrays are allocated outside it.
 *
 * The housekeeping's three tick counters are touched only by the
 * housekeeping, which never runs twice at once.
 */
#include "EXC_Executor.h"

#include <cstring>

#include "EXC_AffinityTable.h"
#include "EXC_CbrProxy.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"
#include "EXC_FragmentTable.h"
#include "EXC_IPDataPacket.h"
#include "EXC_PatternNode.h"
#include "EXC_Port.h"
#include "EXC_ReturnAddressTable.h"
#include "EXC_Rule.h"
#include "EXC_SSLAffinity.h"
#include "EXC_Server.h"
#include "EXC_ServerSet.h"
#include "EXC_Types.h"

Executor* peTheZTExecutor = nullptr;
ConnectionTable* pctTheZTConnectionTable = nullptr;
ReturnAddressTable* pratTheZTReturnAddressTable = nullptr;
DebugCounters* pdbgTheZTDebug = nullptr;

namespace {

constexpr uint32_t kPatternNodeSize = sizeof(PatternNode);

/* Elements per chunk of each pool, and the chunks that initialisation makes of the connection records. */
constexpr uint32_t kClusterSetsPerChunk = 2;
constexpr uint32_t kClustersPerChunk = 31;
constexpr uint32_t kPortsPerChunk = 23;
constexpr uint32_t kServersPerChunk = 4;
constexpr uint32_t kConnectionRecordsPerChunk = 909;
constexpr uint32_t kConnectionRecordChunks = 100;
constexpr uint32_t kAffinityRecordsPerChunk = 909;
constexpr uint32_t kPatternNodesPerChunk = 39;
constexpr uint32_t kRulesPerChunk = 11;
constexpr uint32_t kServerLinksPerChunk = 340;
constexpr uint32_t kSslSessionIdsPerChunk = 101;
constexpr uint32_t kProxySendsPerChunk = 341;
/* A sending state for every waiting place from the start: the housekeeping grows the pool beyond. */
constexpr uint32_t kProxySendChunks = (EXC_CBR_MAX_WAITING + kProxySendsPerChunk - 1) / kProxySendsPerChunk;
constexpr uint32_t kFragmentRecordsPerChunk = 59;
/*
 * The fragment pool's bound: 139 chunks, 8,201 records, about half the
 * slots of the fragment table's index.
 */
constexpr uint32_t kFragmentMaxChunks = 139;
static_assert(kFragmentMaxChunks * kFragmentRecordsPerChunk <= EXC_FT_INDEX_MAX_RECORDS,
              "the fragment index holds a pool at its bound");

/* Cluster-set limits and the defaults for new clusters. */
constexpr uint32_t kMaxClusters = 100;
constexpr uint32_t kDefaultMaxPorts = 8;
constexpr uint32_t kDefaultMaxServers = 32;
constexpr uint32_t kDefaultStaleTimeout = 300;
constexpr uint32_t kDefaultStickyTime = 0;
constexpr uint16_t kDefaultAffinityType = 1;
constexpr int16_t kDefaultWeightBound = 20;
constexpr uint8_t kDefaultProtocols = 3;
constexpr uint8_t kDefaultReplicate = 1;

constexpr uint16_t kFtpControlPort = 21;
constexpr uint16_t kFtpDataPort = 20;
constexpr uint16_t kDefaultProxyMss = 536;

/* Housekeeping: pools grown ahead of need, and when. */
constexpr int32_t kConnectionRecordSpareChunks = 4;
constexpr int32_t kSpareChunks = 1;
constexpr uint32_t kAffinityCollectTicks = 60;
constexpr uint32_t kClockJumpSeconds = 4;

/* The housekeeping's tick counters (half seconds). */
uint32_t s_ulHalfSeconds = 0;
uint32_t s_ulAffinityHalfSeconds = 0;
uint32_t s_ulBPSHalfSeconds = 0;

/* The eight locks in the order they are made (and removed). */
EXC_HostLock* prv_ELock(Executor* pexec, uint32_t ulWhich)
{
    switch (ulWhich) {
    case EXC_LOCK_CONNECTION_TABLE: return &pexec->lockConnectionTable;
    case EXC_LOCK_AFFINITY: return &pexec->lockAffinity;
    case EXC_LOCK_PATE: return &pexec->lockPate;
    case EXC_LOCK_CONFIG: return &pexec->lockConfig;
    case EXC_LOCK_CONFIG_UPDATE: return &pexec->rwlockConfigUpdate;
    case EXC_LOCK_SPARE: return &pexec->lockSpare;
    case EXC_LOCK_LOG: return &pexec->lockLog;
    default: return &pexec->lockHaQueue;
    }
}

constexpr uint32_t kNumPools = 12;

/* The twelve pools in teardown order. */
void prv_EPoolsInTeardownOrder(Executor* pexec, MemoryPool* (&apmp)[kNumPools])
{
    apmp[0] = &pexec->mpConnectionRecords;
    apmp[1] = &pexec->mpAffinityRecords;
    apmp[2] = &pexec->mpFragmentRecords;
    apmp[3] = &pexec->mpPatternNodes;
    apmp[4] = &pexec->mpClusterSets;
    apmp[5] = &pexec->mpClusters;
    apmp[6] = &pexec->mpPorts;
    apmp[7] = &pexec->mpRules;
    apmp[8] = &pexec->mpServerLinks;
    apmp[9] = &pexec->mpServers;
    apmp[10] = &pexec->mpSslSessionIds;
    apmp[11] = &pexec->mpProxySends;
}

void prv_EFreePools(Executor* pexec)
{
    MemoryPool* apmp[kNumPools];
    prv_EPoolsInTeardownOrder(pexec, apmp);
    for (MemoryPool* pmp : apmp) EXC_MPFree(pmp);
}

/*
 * Makes the pools, stopping at the first failure. Every pool header is
 * emptied first so that a failure can free whatever was made.
 */
int32_t prv_EMakePools(Executor* pexec)
{
    MemoryPool* apmp[kNumPools];
    prv_EPoolsInTeardownOrder(pexec, apmp);
    for (MemoryPool* pmp : apmp) std::memset(pmp, 0, sizeof(*pmp));

    struct PoolPlan {
        MemoryPool* pmp;
        uint32_t ulSize;
        uint32_t ulPerChunk;
    };
    const PoolPlan aplan[] = {
        {&pexec->mpAffinityRecords, sizeof(AffinityRecord), kAffinityRecordsPerChunk},
        {&pexec->mpFragmentRecords, sizeof(FragmentRecord), kFragmentRecordsPerChunk},
        {&pexec->mpPatternNodes, kPatternNodeSize, kPatternNodesPerChunk},
        {&pexec->mpClusterSets, sizeof(ClusterSet), kClusterSetsPerChunk},
        {&pexec->mpClusters, sizeof(Cluster), kClustersPerChunk},
        {&pexec->mpPorts, sizeof(Port), kPortsPerChunk},
        {&pexec->mpRules, sizeof(Rule), kRulesPerChunk},
        {&pexec->mpServerLinks, sizeof(ServerLink), kServerLinksPerChunk},
        {&pexec->mpServers, sizeof(Server), kServersPerChunk},
        {&pexec->mpSslSessionIds, sizeof(SslSessionId), kSslSessionIdsPerChunk},
    };

    int32_t iRC = EXC_iMPInitNew(&pexec->mpConnectionRecords, sizeof(ConnectionRecord), kConnectionRecordsPerChunk,
                                 kConnectionRecordChunks);
    if (iRC == 0) iRC = EXC_iMPInitNew(&pexec->mpProxySends, sizeof(ProxySend), kProxySendsPerChunk, kProxySendChunks);
    for (const PoolPlan& plan : aplan) {
        if (iRC != 0) break;
        iRC = EXC_iMPInit(plan.pmp, plan.ulSize, plan.ulPerChunk);
    }
    return iRC;
}

/* Step 7 of initialisation: the settings and counters of a new executor. */
void prv_ESetDefaults(Executor* pexec, uint32_t ulNow)
{
    pexec->ulGcPeriod = 3;
    pexec->ulBpsInterval = 60;
    pexec->ulFINTimeout = 60;
    pexec->ulFINCount = 4000;
    pexec->NFA = 0;
    pexec->iTimeStarted = static_cast<int32_t>(ulNow);
    pexec->ulFINConnections = 0;
    pexec->Pcktotal = 0;
    pexec->ulPktTcp = 0;
    pexec->ulPktOther = 0;
    pexec->Pcktoshort = 0;
    pexec->Pcknonforw = 0;
    pexec->PckVECdiscard = 0;
    pexec->PckVECerror = 0;
    pexec->PckVEClocal = 0;
    pexec->PckVECownaddr = 0;
    pexec->PckVECforward = 0;
    pexec->ulPktToClient = 0;
    pexec->Pckforwarderr = 0;
    pexec->PcknotVEC = 0;
    pexec->PckVECbroadcast = 0;
    pexec->ulPktNoPort = 0;
    pexec->InconnHashBkts = 0;
    pexec->TraceLevel = 0;
    pexec->ulLogMask = 0xFFFFFFFFu;
    pexec->WidePortNumber = 0;
    pexec->SecondsWestOfGreenwich = 0;
    pexec->iGotIcmpResp = 0;
    pexec->iIcmpRespAddr = 0;
    std::memset(pexec->ConfigFileName, 0, sizeof(pexec->ConfigFileName));
    pexec->ClientGateway = 0;
    pexec->ulBytesTransferred = 0;
    pexec->ulBytesPerSecond = 0;
    pexec->iSharedBytesPerSecond = 0;
    pexec->iConnectionsPerSecond = 0;
    pexec->bSendRstToStray = 1;
    std::memset(pexec->ucClientGatewayMac, 0, sizeof(pexec->ucClientGatewayMac));
    if (pdbgTheZTDebug != nullptr) std::memset(pdbgTheZTDebug, 0, sizeof(*pdbgTheZTDebug));
    /* A new executor starts its housekeeping from tick 0. */
    s_ulHalfSeconds = 0;
    s_ulAffinityHalfSeconds = 0;
    s_ulBPSHalfSeconds = 0;
}

/* The log buffer, had without waiting; without it the executor runs with no log. */
void prv_EMakeLog()
{
    ExecutorLog* plog = plogTheZTLog;
    if (plog == nullptr) return;
    plog->pucBuffer = static_cast<uint8_t*>(EXC_HostAlloc(EXC_LOG_SIZE, 0));
    if (plog->pucBuffer == nullptr) return;
    plog->ulMsgCount = 0;
    plog->ulSize = EXC_LOG_SIZE;
    plog->ulPosition = 0;
    plog->bWrapped = 0;
    std::memset(plog->pucBuffer, 0, EXC_LOG_SIZE);
}

/* Frees the bucket arrays that the ports' own affinity tables hold; their records go with the pools. */
void prv_EFreeAffinityBuckets(Executor* pexec)
{
    if (pexec->pClusterSet == nullptr) return;
    for (Cluster* pclus = pexec->pClusterSet->pclusHead; pclus != nullptr; pclus = pclus->pclusNext) {
        for (Port* pport = pclus->pportHead; pport != nullptr; pport = pport->pportNext) {
            EXC_HostFree(pport->myAT.pate);
            pport->myAT.pate = nullptr;
        }
    }
}

/* Collects the affinity table of every sticky port, each under lockAffinity. The caller holds lockConfig. */
void prv_ECollectAffinity(Executor* pexec)
{
    if (pexec->pClusterSet == nullptr) return;
    for (Cluster* pclus = pexec->pClusterSet->pclusHead; pclus != nullptr; pclus = pclus->pclusNext) {
        for (Port* pport = pclus->pportHead; pport != nullptr; pport = pport->pportNext) {
            if (pport->ulStickyTime == 0) continue;
            EXC_LockGuard guard(&pexec->lockAffinity);
            EXC_ATGarbageCollect(pport->pat);
        }
    }
}

/* The sending states' pool in chunks: one state for each connection record the record pool holds. */
uint32_t prv_EProxySendMaxChunks(Executor* pexec)
{
    uint32_t ulRecords = 0;
    {
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        for (const PoolChunk* pchunk = pexec->mpConnectionRecords.pchunkFirst; pchunk != nullptr;
             pchunk = pchunk->pchunkNext)
            ulRecords += pchunk->ulNumElements;
    }
    return ulRecords / kProxySendsPerChunk + 1;
}

/*
 * One tick of the content-routing proxy's timers: the answers are written
 * under lockConfig, a batch at a time, and sent after it is released.
 */
void prv_EProxyTick(Executor* pexec)
{
    constexpr uint32_t kBatch = 4;
    constexpr uint32_t kMaxBatches = 1024;
    HPRC ahprc[kBatch];
    {
        EXC_LockGuard guard(&pexec->lockConfig);
        pexec->proxyTimers.ulTicks++;
        EXC_CRProxyPlacesTick(&pexec->proxyWaiting);
    }
    for (uint32_t b = 0; b < kMaxBatches; b++) {
        uint32_t ulWritten;
        {
            EXC_LockGuard guard(&pexec->lockConfig);
            ulWritten = EXC_CRProxyTick(&pexec->proxyTimers, ahprc, kBatch);
        }
        for (uint32_t i = 0; i < ulWritten; i++) EXC_HostCarryOut(&ahprc[i]);
        if (ulWritten < kBatch) return;
    }
}

}  // namespace

/*
 * Initialises the executor in its fixed order. The host has set the global
 * pointers. Returns 0 or the first failure (-16 or -17 from a pool, -16 when
 * no cluster-set element can be had); on failure every pool is freed and the
 * locks removed, and only TimeLastSlowTimeout and usProxyMss are set after it.
 */
int32_t EXC_EInit(Executor* pexec)
{
    uint32_t ulNow = EXC_HostTime();

    pexec->usFtpControlPort = EXC_Htons(kFtpControlPort);
    pexec->usFtpDataPort = EXC_Htons(kFtpDataPort);

    for (uint32_t w = 0; w < EXC_NUM_LOCKS; w++) EXC_HostLockInit(prv_ELock(pexec, w), w);

    pexec->pClusterSet = nullptr;
    pexec->pFragmentTable = nullptr;
    pexec->fragUse = FragmentPoolUse{0, 0, 0};
    pexec->pateTable.ulCount = 0;
    int32_t iRC = prv_EMakePools(pexec);
    if (iRC == 0) {
        PoolElement* pmpe = nullptr;
        iRC = EXC_iMPAllocateMemoryPoolElement(&pexec->mpClusterSets, &pmpe);
        if (iRC == 0) {
            pexec->pClusterSet = EXC_MPObject<ClusterSet>(pmpe);
            EXC_iCSInit(pexec->pClusterSet, pexec, kMaxClusters, kDefaultMaxPorts, kDefaultMaxServers,
                        kDefaultStaleTimeout, kDefaultStickyTime, kDefaultAffinityType, kDefaultWeightBound,
                        kDefaultProtocols, kDefaultReplicate);
        }
    }
    if (iRC == 0) EXC_CTInit(pctTheZTConnectionTable, pexec);

    if (iRC != 0) {
        prv_EFreePools(pexec);
        pexec->pClusterSet = nullptr;
        for (uint32_t w = 0; w < EXC_NUM_LOCKS; w++) EXC_HostLockDestroy(prv_ELock(pexec, w));
    } else {
        prv_ESetDefaults(pexec, ulNow);
        EXC_hafsmInit(&pexec->fsmPrimary, pexec);
        EXC_hafsmInit(&pexec->fsmBackup, pexec);
        f_initQ();
        prv_EMakeLog();
        EXC_EFillPateTable();
    }

    if (pdbgTheZTDebug != nullptr) pdbgTheZTDebug->TimeLastSlowTimeout = ulNow;

    if (iRC == 0) {
        EXC_RATInit(pratTheZTReturnAddressTable);
        EXC_HostRandomBytes(&pexec->keyTcpSeq, sizeof(pexec->keyTcpSeq));
        pexec->usIpId = static_cast<uint16_t>(ulNow & 0xFFFFu);
        EXC_vPHInitTcpIpHdrDefault(pexec->ucTcpIpHdrTemplate);
        EXC_FTInit(&pexec->pFragmentTable);
    }

    pexec->usProxyMss = kDefaultProxyMss;
    EXC_PWInit(&pexec->proxyWaiting);
    pexec->proxyTimers = ProxyTimers{nullptr, 0};
    pexec->proxySendUse = ProxySendUse{0, 0, 0};
    return iRC;
}

/*
 * Gives back the packets that connection records still hold (requests being
 * collected on content-routing ports), then frees the bucket arrays of the
 * affinity tables, the twelve pools, the log buffer and the spare bucket
 * arrays still in stock, and removes the locks in the order they were made.
 */
void EXC_EDelete(Executor* pexec)
{
    if (pctTheZTConnectionTable != nullptr && pctTheZTConnectionTable->pexec == pexec)
        EXC_CTReleaseBufferedData(pctTheZTConnectionTable);
    prv_EFreeAffinityBuckets(pexec);
    prv_EFreePools(pexec);
    pexec->pClusterSet = nullptr;
    pexec->pFragmentTable = nullptr;

    ExecutorLog* plog = plogTheZTLog;
    if (plog != nullptr) {
        EXC_HostFree(plog->pucBuffer);
        plog->pucBuffer = nullptr;
    }

    while (pexec->pateTable.ulCount > 0 && pexec->pateTable.ulCount <= EXC_PATE_MAX)
        EXC_HostFree(pexec->pateTable.apate[--pexec->pateTable.ulCount]);
    pexec->pateTable.ulCount = 0;

    for (uint32_t w = 0; w < EXC_NUM_LOCKS; w++) EXC_HostLockDestroy(prv_ELock(pexec, w));
}

/*
 * One half-second housekeeping tick (timer context, never concurrent with
 * itself). Counts clock steps, runs the collection step every 2 x ulGcPeriod
 * ticks, grows the packet-path pools and ages the fragment table every tick,
 * refills the bucket-array stock, steps the high-availability timers, and
 * under lockConfig collects affinity tables every 62nd tick and recomputes
 * bytes per second every 2 x ulBpsInterval ticks.
 */
void EXC_slow_timeout()
{
    Executor* pexec = peTheZTExecutor;
    DebugCounters* pdbg = pdbgTheZTDebug;
    if (pexec == nullptr || pdbg == nullptr) return;

    uint32_t ulNow = EXC_HostTime();
    if (ulNow < pdbg->TimeLastSlowTimeout) pdbg->CntSloTimDec++;
    if (ulNow > pdbg->TimeLastSlowTimeout + kClockJumpSeconds) pdbg->CntSloTimInc++;

    if (++s_ulHalfSeconds == 2 * pexec->ulGcPeriod) {
        s_ulHalfSeconds = 0;
        EXC_CTGarbageCollect(pctTheZTConnectionTable);
        EXC_MPCheckSpace(&pexec->mpClusters, kSpareChunks, EXC_MP_LOCK_CONFIG);
        EXC_MPCheckSpace(&pexec->mpPatternNodes, kSpareChunks, EXC_MP_LOCK_CONFIG);
        EXC_MPCheckSpace(&pexec->mpPorts, kSpareChunks, EXC_MP_LOCK_CONFIG);
        EXC_MPCheckSpace(&pexec->mpRules, kSpareChunks, EXC_MP_LOCK_CONFIG);
        EXC_MPCheckSpace(&pexec->mpServers, kSpareChunks, EXC_MP_LOCK_CONFIG);
        EXC_MPCheckSpace(&pexec->mpServerLinks, kSpareChunks, EXC_MP_LOCK_CONFIG);
    }

    EXC_MPCheckSpace(&pexec->mpConnectionRecords, kConnectionRecordSpareChunks, EXC_MP_LOCK_CONNECTION_TABLE);
    EXC_MPCheckSpace(&pexec->mpSslSessionIds, kSpareChunks, EXC_MP_LOCK_CONNECTION_TABLE);
    EXC_MPCheckSpace(&pexec->mpAffinityRecords, kSpareChunks, EXC_MP_LOCK_CONNECTION_TABLE);
    EXC_MPCheckSpace(&pexec->mpProxySends, kSpareChunks, EXC_MP_LOCK_CONFIG);
    uint32_t ulFragmentsNeeded;
    uint32_t ulProxySendsNeeded;
    {
        EXC_LockGuard guard(&pexec->lockConfig);
        EXC_FTGarbageCollect(&pexec->pFragmentTable);
        ulFragmentsNeeded = EXC_MPUseTakeNeed(&pexec->fragUse);
        ulProxySendsNeeded = EXC_MPUseTakeNeed(&pexec->proxySendUse);
    }
    /*
     * A proxied connection holds its sending state for its records' whole
     * life, so the pool follows the connections as the fragment pool follows
     * its bursts: room for twice the last interval's peak, never more states
     * than there are connection records to hold them.
     */
    EXC_MPGrowTo(&pexec->mpProxySends, 2 * ulProxySendsNeeded, prv_EProxySendMaxChunks(pexec), EXC_MP_LOCK_CONFIG);
    EXC_MPCheckSpace(&pexec->mpFragmentRecords, kSpareChunks, EXC_MP_LOCK_CONNECTION_TABLE);
    /*
     * The ageing above has just emptied what the last second's bursts used, so
     * empty chunks alone say nothing of the next burst: room for twice the
     * last interval's peak (failed stores count as need) is made ahead.
     */
    EXC_MPGrowTo(&pexec->mpFragmentRecords, 2 * ulFragmentsNeeded, kFragmentMaxChunks, EXC_MP_LOCK_CONNECTION_TABLE);

    if (pexec->pateTable.ulCount < EXC_PATE_MAX) EXC_EFillPateTable();

    check_hafsm_timers(&pexec->fsmPrimary);
    check_hafsm_timers(&pexec->fsmBackup);
    prv_EProxyTick(pexec);

    {
        EXC_LockGuard guard(&pexec->lockConfig);
        if (s_ulAffinityHalfSeconds++ > kAffinityCollectTicks) {
            prv_ECollectAffinity(pexec);
            s_ulAffinityHalfSeconds = 0;
        }
        if (++s_ulBPSHalfSeconds >= 2 * pexec->ulBpsInterval) {
            EXC_ECalculateBPS(pexec, pexec->ulBpsInterval);
            s_ulBPSHalfSeconds = 0;
        }
    }

    pdbg->TimeLastSlowTimeout = EXC_HostTime();
}

/*
 * Recomputes bytes per second (thousands of bytes) of every cluster, port
 * and server and of the executor over ulInterval seconds. An interval of 0
 * is reported and changes nothing. Runs under lockConfig.
 */
void EXC_ECalculateBPS(Executor* pexec, uint32_t ulInterval)
{
    EXC_TRACE(6, "ECBPS: v3 ulDeltaTime=%d timeNow=%d\n", ulInterval, EXC_HostTime());
    if (ulInterval == 0) {
        EXC_TRACE(0, "ECBPS: caller error - delay time = ulDeltaTime %d\n", ulInterval);
        return;
    }
    pexec->ulBytesTransferred = 0;
    if (pexec->pClusterSet != nullptr) {
        for (Cluster* pclus = pexec->pClusterSet->pclusHead; pclus != nullptr; pclus = pclus->pclusNext) {
            EXC_CCalculateBPS(6, pclus, ulInterval);
            pexec->ulBytesTransferred += pclus->ulBytesTransferred;
        }
    }
    pexec->ulBytesPerSecond = pexec->ulBytesTransferred / ulInterval;
    EXC_TRACE(6, "ECBPS: exec bt=%d bps=%d\n", pexec->ulBytesTransferred, pexec->ulBytesPerSecond);
    EXC_TRACE(6, "ECBPS: exit\n");
}

/*
 * Takes one spare 1024-byte bucket array from the stock (last in, first out),
 * or none when there is no executor or the stock is empty.
 */
void* EXC_GetPate()
{
    Executor* pexec = peTheZTExecutor;
    if (pexec == nullptr) return nullptr;
    EXC_LockGuard guard(&pexec->lockPate);
    if (pexec->pateTable.ulCount == 0) return nullptr;
    return pexec->pateTable.apate[--pexec->pateTable.ulCount];
}

/*
 * Refills the stock from the count found at entry up to EXC_PATE_MAX, each
 * array allocated without waiting and outside lockPate; a failed allocation
 * ends the refill. Only one refill runs at a time (initialisation, then the
 * housekeeping).
 */
void EXC_EFillPateTable()
{
    Executor* pexec = peTheZTExecutor;
    if (pexec == nullptr) return;
    for (uint32_t i = pexec->pateTable.ulCount; i < EXC_PATE_MAX; i++) {
        void* pate = EXC_HostAlloc(EXC_PATE_BYTES, 0);
        if (pate == nullptr) return;
        bool bStored = false;
        {
            EXC_LockGuard guard(&pexec->lockPate);
            if (pexec->pateTable.ulCount < EXC_PATE_MAX) {
                pexec->pateTable.apate[pexec->pateTable.ulCount++] = pate;
                bStored = true;
            }
        }
        if (!bStored) EXC_HostFree(pate);
    }
}
