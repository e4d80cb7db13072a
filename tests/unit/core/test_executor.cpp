/* The executor object: initialisation and its failures, teardown, housekeeping ticks, bucket-array stock. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "EXC_AffinityTable.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_Executor.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_Types.h"
#include "TH_Host.h"

namespace {

// The fixed start time. The IP id and start-time checks are derived from it.
constexpr uint32_t kNow = 1000000;
/*
 * Allocations of the pools at initialisation, a header and a block a chunk: 100 chunks of
 * records, 13 of the proxy's sending states, 2 of each of the other ten pools.
 */
constexpr uint32_t kPoolAllocs = 2u * 100 + 2u * 13 + 10u * 2 * 2;

// Walks the pool's chunk list and counts its links.
uint32_t ChunkCount(const MemoryPool& mp)
{
    uint32_t n = 0;
    for (PoolChunk* p = mp.pchunkFirst; p != nullptr; p = p->pchunkNext) n++;
    return n;
}

/* Marks every chunk after the first as used, so that the next growth must make two. */
void StarvePool(MemoryPool* pmp)
{
    // The first chunk is skipped, and only chunks with no element in use get one fake use. Their
    // free lists are untouched, so they no longer look like empty spares.
    for (PoolChunk* p = pmp->pchunkFirst->pchunkNext; p != nullptr; p = p->pchunkNext)
        if (p->ulNumInUse == 0) p->ulNumInUse = 1;
}

// Undoes StarvePool by setting each chunk's in-use count to its element count minus its free-list
// length, so teardown sees true counts.
void UnstarvePool(MemoryPool* pmp)
{
    for (PoolChunk* p = pmp->pchunkFirst; p != nullptr; p = p->pchunkNext) {
        uint32_t n = 0;
        for (PoolElement* pmpe = p->pmpeFree; pmpe != nullptr; pmpe = pmpe->pmpeNext) n++;
        p->ulNumInUse = p->ulNumElements - n;
    }
}

class ExecutorTest : public ::testing::Test {
protected:
    // Each test starts from a fresh executor made at kNow.
    void SetUp() override { ASSERT_EQ(TH_MakeExecutor(kNow), 0); }
    void TearDown() override
    {
        // Teardown requires no lock still held and no lock-order violation, and each violation
        // text is reported. After the executor is destroyed, no allocation may remain.
        EXPECT_EQ(TH_LocksHeld(), 0u);
        EXPECT_EQ(TH_LockViolations(), 0u);
        for (const std::string& s : TH_LockViolationTexts()) ADD_FAILURE() << s;
        TH_DestroyExecutor();
        EXPECT_EQ(TH_LiveAllocations(), 0u);
    }
    /* One tick, one second after the last. */
    void Tick()
    {
        // m_ulNow tracks the clock, so successive ticks stay exactly one second apart.
        m_ulNow++;
        TH_SetTime(m_ulNow);
        EXC_slow_timeout();
    }
    uint32_t m_ulNow = kNow;
};

TEST_F(ExecutorTest, InitialisationSetsTheSettingsPoolsLogAndStock)
{
    Executor* pexec = TH_Exec();
    EXPECT_EQ(pexec->usFtpControlPort, EXC_Htons(21));
    EXPECT_EQ(pexec->usFtpDataPort, EXC_Htons(20));
    EXPECT_EQ(pexec->ulGcPeriod, 3u);
    EXPECT_EQ(pexec->ulBpsInterval, 60u);
    EXPECT_EQ(pexec->ulFINTimeout, 60u);
    EXPECT_EQ(pexec->ulFINCount, 4000u);
    EXPECT_EQ(pexec->NFA, 0u);
    EXPECT_EQ(pexec->iTimeStarted, static_cast<int32_t>(kNow));
    EXPECT_EQ(pexec->TraceLevel, 0);
    EXPECT_EQ(pexec->ulLogMask, 0xFFFFFFFFu);
    EXPECT_EQ(pexec->bSendRstToStray, 1);
    EXPECT_EQ(pexec->usProxyMss, 536);
    // The IP id starts at the low 16 bits of the start time: 1,000,000 & 0xFFFF = 16,960.
    EXPECT_EQ(pexec->usIpId, kNow & 0xFFFF);
    EXPECT_TRUE(pexec->keyTcpSeq.ullK0 != 0 || pexec->keyTcpSeq.ullK1 != 0) << "the initial numbers' key is drawn";
    EXPECT_EQ(pexec->pFragmentTable, nullptr);
    EXPECT_NE(pexec->pClusterSet, nullptr);
    EXPECT_EQ(TH_HdrTemplateInits(), 1u);
    EXPECT_EQ(pexec->ucTcpIpHdrTemplate[0], 0x45);

    // Elements per chunk and chunks per pool after initialisation. The chunk counts match
    // kPoolAllocs: 100 for records, 13 for proxy sends, and 2 for each other pool.
    struct PoolCase {
        const char* name;
        const MemoryPool* pmp;
        uint32_t ulPerChunk;
        uint32_t ulChunks;
    } const apools[] = {
        {"cluster sets", &pexec->mpClusterSets, 2, 2},   {"clusters", &pexec->mpClusters, 31, 2},
        {"ports", &pexec->mpPorts, 23, 2},               {"servers", &pexec->mpServers, 4, 2},
        {"records", &pexec->mpConnectionRecords, 909, 100}, {"affinity", &pexec->mpAffinityRecords, 909, 2},
        {"patterns", &pexec->mpPatternNodes, 39, 2},     {"rules", &pexec->mpRules, 11, 2},
        {"links", &pexec->mpServerLinks, 340, 2},        {"ssl ids", &pexec->mpSslSessionIds, 101, 2},
        {"fragments", &pexec->mpFragmentRecords, 59, 2}, {"proxy sends", &pexec->mpProxySends, 341, 13},
    };
    for (const PoolCase& c : apools) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.pmp->ulElementsPerChunk, c.ulPerChunk);
        EXPECT_EQ(ChunkCount(*c.pmp), c.ulChunks);
    }
    /* The cluster set is the first element of its pool. */
    EXPECT_EQ(pexec->mpClusterSets.pchunkFirst->ulNumInUse, 1u);

    EXPECT_EQ(plogTheZTLog->ulSize, EXC_LOG_SIZE);
    EXPECT_EQ(plogTheZTLog->ulPosition, 0u);
    EXPECT_EQ(plogTheZTLog->bWrapped, 0u);
    EXPECT_NE(plogTheZTLog->pucBuffer, nullptr);
    EXPECT_EQ(pexec->pateTable.ulCount, EXC_PATE_MAX);
    EXPECT_EQ(pdbgTheZTDebug->TimeLastSlowTimeout, kNow);
    /* The pools may wait for memory; the log buffer and the stock must not. */
    EXPECT_EQ(TH_AllocWaitCalls(), kPoolAllocs);
    // Allocations that must not wait: one for the log buffer, plus one per stock entry.
    EXPECT_EQ(TH_AllocNoWaitCalls(), 1u + EXC_PATE_MAX);
}

TEST_F(ExecutorTest, InitialisationFailingAtEachAllocationFreesEverything)
{
    // The pool allocations come first, then the log buffer, then one per stock entry. k counts
    // through all of them.
    uint32_t ulCalls = kPoolAllocs + 1 + EXC_PATE_MAX;
    // The fixture's executor is destroyed so initialisation can rerun on the same memory.
    TH_DestroyExecutor();
    Executor* pexec = TH_Exec();
    for (uint32_t k = 1; k <= ulCalls; k++) {
        SCOPED_TRACE(k);
        // Executor and debug counters are zeroed each round, so nothing from the last attempt
        // carries over.
        std::memset(pexec, 0, sizeof(*pexec));
        std::memset(pdbgTheZTDebug, 0, sizeof(*pdbgTheZTDebug));
        TH_ResetAlloc();
        TH_SetTime(kNow + k);
        // Allocation number k and every one after it fail.
        TH_FailAllocFrom(k);
        int32_t iRC = EXC_EInit(pexec);
        // The MSS and the last tick time are set even when the very first allocation fails.
        EXPECT_EQ(pexec->usProxyMss, 536);
        EXPECT_EQ(pdbgTheZTDebug->TimeLastSlowTimeout, kNow + k);
        // Any pool allocation failing fails initialisation, and everything allocated so far is
        // freed.
        if (k <= kPoolAllocs) {
            EXPECT_TRUE(iRC == EXC_ERR_NO_POOL_ELEMENT || iRC == EXC_ERR_NO_CHUNK) << iRC;
            EXPECT_EQ(TH_LiveAllocations(), 0u);
            EXPECT_EQ(pexec->pClusterSet, nullptr);
            EXPECT_EQ(pexec->mpConnectionRecords.pchunkFirst, nullptr);
        } else {
            /* Only the log buffer and the stock were short: the executor runs. */
            EXPECT_EQ(iRC, 0);
            // With k = kPoolAllocs + 1 the log buffer is refused. Later k fail stock entry k −
            // (kPoolAllocs + 2), and filling stops there: k = kPoolAllocs + 4 leaves 2 entries.
            EXPECT_EQ(plogTheZTLog->pucBuffer == nullptr, k == kPoolAllocs + 1);
            EXPECT_EQ(pexec->pateTable.ulCount, k >= kPoolAllocs + 2 ? k - (kPoolAllocs + 2) : 0u);
            EXC_EDelete(pexec);
            EXPECT_EQ(TH_LiveAllocations(), 0u);
        }
    }
    // Restores a normal executor so TearDown has one to destroy.
    TH_ResetAlloc();
    ASSERT_EQ(TH_MakeExecutor(kNow), 0);
}

TEST_F(ExecutorTest, WithoutALogBufferNothingIsWritten)
{
    TH_DestroyExecutor();
    Executor* pexec = TH_Exec();
    std::memset(pexec, 0, sizeof(*pexec));
    TH_ResetAlloc();
    // Fails only the log buffer's allocation.
    TH_FailAllocOnly(kPoolAllocs + 1);
    ASSERT_EQ(EXC_EInit(pexec), 0);
    ASSERT_EQ(plogTheZTLog->pucBuffer, nullptr);
    pexec->TraceLevel = 9;
    // Trace level 9 admits this line, yet with no buffer the position stays 0.
    EXC_TRACE(1, "nowhere %d\n", 1);
    EXPECT_EQ(plogTheZTLog->ulPosition, 0u);
    EXC_EDelete(pexec);
    EXPECT_EQ(TH_LiveAllocations(), 0u);
    TH_ResetAlloc();
    ASSERT_EQ(TH_MakeExecutor(kNow), 0);
}

TEST_F(ExecutorTest, CollectionStepRunsEverySixthTick)
{
    MemoryPool* pmp = &TH_Exec()->mpClusters;
    // Thirteen ticks cover two collection steps, at ticks 6 and 12.
    for (uint32_t ulTick = 1; ulTick <= 13; ulTick++) {
        SCOPED_TRACE(ulTick);
        // The pool is starved again before every tick, so any growth shows up as new chunks.
        StarvePool(pmp);
        uint32_t ulBefore = ChunkCount(*pmp);
        Tick();
        /* Growth to two spare chunks after the first happens only in the collection step. */
        EXPECT_EQ(ChunkCount(*pmp) - ulBefore, ulTick % 6 == 0 ? 2u : 0u);
    }
    UnstarvePool(pmp);
}

TEST_F(ExecutorTest, EveryTickGrowsThePacketPathPools)
{
    Executor* pexec = TH_Exec();
    Tick();
    /* Records: more than 4 empty chunks after the first (there were 99). */
    EXPECT_EQ(ChunkCount(pexec->mpConnectionRecords), 100u);
    /* The others get one more empty chunk: two after the first. */
    EXPECT_EQ(ChunkCount(pexec->mpAffinityRecords), 3u);
    EXPECT_EQ(ChunkCount(pexec->mpSslSessionIds), 3u);
    EXPECT_EQ(ChunkCount(pexec->mpFragmentRecords), 3u);
    EXPECT_EQ(ChunkCount(pexec->mpClusters), 2u);
    // One tick calls the HA timer twice.
    EXPECT_EQ(TH_HaTimerTicks(), 2u);
    /* A failing allocation only delays the growth to a later tick. */
    StarvePool(&pexec->mpFragmentRecords);
    TH_FailNoWaitAllocs(true);
    Tick();
    EXPECT_EQ(ChunkCount(pexec->mpFragmentRecords), 3u);
    TH_FailNoWaitAllocs(false);
    Tick();
    // Once allocation works again, the next tick adds both chunks: 3 + 2 = 5.
    EXPECT_EQ(ChunkCount(pexec->mpFragmentRecords), 5u);
    UnstarvePool(&pexec->mpFragmentRecords);
}

TEST_F(ExecutorTest, AffinityTablesOfStickyPortsAreCollectedEvery62ndTick)
{
    Executor* pexec = TH_Exec();
    pexec->NFA = EXC_WireAddr(192, 0, 2, 1);
    Cluster* pclus = nullptr;
    Port *pportSticky = nullptr, *pportPlain = nullptr;
    ASSERT_EQ(EXC_CSInsertCluster(pexec->pClusterSet, EXC_WireAddr(192, 0, 2, 10), &pclus), 0);
    ASSERT_EQ(EXC_CInsertPort(pclus, EXC_Htons(80), &pportSticky), 0);
    ASSERT_EQ(EXC_CInsertPort(pclus, EXC_Htons(81), &pportPlain), 0);
    // Only port 80 gets a sticky time and its own affinity table. Port 81 has none.
    pportSticky->ulStickyTime = 60;
    ASSERT_EQ(EXC_ATInit(&pportSticky->myAT, pportSticky), 0);
    pportSticky->pat = &pportSticky->myAT;
    // Lock counters restart here, so only takes made during the ticks are counted.
    TH_ResetLocks();
    for (uint32_t ulTick = 1; ulTick <= 124; ulTick++) {
        uint32_t ulTakes = TH_LockTakes(EXC_LOCK_AFFINITY);
        Tick();
        /* One table (the sticky port's), collected under lockAffinity inside lockConfig. */
        ASSERT_EQ(TH_LockTakes(EXC_LOCK_AFFINITY) - ulTakes, ulTick % 62 == 0 ? 1u : 0u) << "tick " << ulTick;
    }
    /* Teardown gives the table's bucket array back (the fixture checks that nothing is left). */
}

TEST_F(ExecutorTest, BytesPerSecondEvery120thTickAndAfterTheIntervalIsLowered)
{
    Executor* pexec = TH_Exec();
    // At this trace level, the only log writes during these ticks are the rate report's.
    pexec->TraceLevel = -6;
    for (uint32_t ulTick = 1; ulTick <= 240; ulTick++) {
        uint32_t ulPos = plogTheZTLog->ulPosition;
        Tick();
        bool bRan = plogTheZTLog->ulPosition != ulPos;
        // With ulBpsInterval at 60, the report runs on every 120th tick: 120 and 240.
        ASSERT_EQ(bRan, ulTick % 120 == 0) << "tick " << ulTick;
    }
    // No traffic passed, so the report shows 0 bytes and a 0 rate.
    EXPECT_NE(TH_LogText().find("ECBPS: v3 ulDeltaTime=60 timeNow="), std::string::npos);
    EXPECT_NE(TH_LogText().find("ECBPS: exec bt=0 bps=0\n"), std::string::npos);
    for (int i = 0; i < 50; i++) Tick();
    // At tick 290, 50 ticks after the last report, a lower interval makes the next tick report at
    // once.
    pexec->ulBpsInterval = 10;
    uint32_t ulPos = plogTheZTLog->ulPosition;
    Tick();
    EXPECT_NE(plogTheZTLog->ulPosition, ulPos);
    ulPos = plogTheZTLog->ulPosition;
    // After that, 19 silent ticks and a report on the 20th: 20 ticks at an interval of 10, just as
    // 120 ticks at 60.
    for (int i = 0; i < 19; i++) Tick();
    EXPECT_EQ(plogTheZTLog->ulPosition, ulPos);
    Tick();
    EXPECT_NE(plogTheZTLog->ulPosition, ulPos);
}

TEST_F(ExecutorTest, ClockStepsAreCounted)
{
    struct Case {
        const char* name;
        int32_t iStep;
        uint32_t ulDec, ulInc;
    } const acases[] = {
        {"half a second", 0, 0, 0}, {"four seconds", 4, 0, 0}, {"five seconds", 5, 0, 1},
        {"back one second", -1, 1, 0}, {"forward an hour", 3600, 0, 1},
    };
    DebugCounters* pdbg = pdbgTheZTDebug;
    // A backward step counts as a decrease, and a forward step of 5 seconds or more counts as an
    // increase. Steps of 0 to 4 count neither. Every call records its time as the last tick.
    for (const Case& c : acases) {
        SCOPED_TRACE(c.name);
        uint32_t ulDec = pdbg->CntSloTimDec, ulInc = pdbg->CntSloTimInc;
        // A negative step wraps in the unsigned cast, so the addition acts as a subtraction modulo
        // 2^32.
        uint32_t ulNow = pdbg->TimeLastSlowTimeout + static_cast<uint32_t>(c.iStep);
        TH_SetTime(ulNow);
        EXC_slow_timeout();
        EXPECT_EQ(pdbg->CntSloTimDec - ulDec, c.ulDec);
        EXPECT_EQ(pdbg->CntSloTimInc - ulInc, c.ulInc);
        EXPECT_EQ(pdbg->TimeLastSlowTimeout, ulNow);
    }
}

TEST_F(ExecutorTest, BucketArrayStockIsRefilledByTheNextTick)
{
    Executor* pexec = TH_Exec();
    void* apate[EXC_PATE_MAX];
    // Three arrays come from the stock, each distinct, and the stock drops by three.
    for (int i = 0; i < 3; i++) ASSERT_NE(apate[i] = EXC_GetPate(), nullptr);
    EXPECT_NE(apate[0], apate[1]);
    EXPECT_EQ(pexec->pateTable.ulCount, EXC_PATE_MAX - 3);
    // One tick refills the stock to EXC_PATE_MAX.
    Tick();
    EXPECT_EQ(pexec->pateTable.ulCount, EXC_PATE_MAX);
    // Arrays taken from the stock belong to the caller, who frees them.
    for (int i = 0; i < 3; i++) EXC_HostFree(apate[i]);

    /* With allocation failing the stock stays short; an empty stock answers none. */
    TH_FailNoWaitAllocs(true);
    // With no-wait allocation failing, the whole stock is taken and the tick cannot refill any of
    // it.
    for (uint32_t i = 0; i < EXC_PATE_MAX; i++) ASSERT_NE(apate[i] = EXC_GetPate(), nullptr);
    Tick();
    EXPECT_EQ(pexec->pateTable.ulCount, 0u);
    // An empty stock returns null.
    EXPECT_EQ(EXC_GetPate(), nullptr);
    TH_FailNoWaitAllocs(false);
    for (void* p : apate) EXC_HostFree(p);
    /* Last in, first out. */
    Tick();
    // After a refill, the next take returns the entry in the top slot.
    void* pateTop = pexec->pateTable.apate[EXC_PATE_MAX - 1];
    EXPECT_EQ(EXC_GetPate(), pateTop);
    EXC_HostFree(pateTop);
}

TEST_F(ExecutorTest, BytesPerSecondWithIntervalZeroIsACallerError)
{
    Executor* pexec = TH_Exec();
    pexec->TraceLevel = 1;
    pexec->ulBytesPerSecond = 77;
    pexec->ulBytesTransferred = 7;
    // An interval of 0 is refused with one log line. Neither the rate nor the byte count changes.
    EXC_ECalculateBPS(pexec, 0);
    EXPECT_EQ(TH_LogText(), "[0]ECBPS: caller error - delay time = ulDeltaTime 0\n");
    EXPECT_EQ(pexec->ulBytesPerSecond, 77u);
    EXPECT_EQ(pexec->ulBytesTransferred, 7u);
}

} // namespace
