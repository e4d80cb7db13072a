/* Memory pools: chunk halving, allocation order, reuse, growth ahead of need. */
#include <gtest/gtest.h>

#include <vector>

#include "EXC_Executor.h"
#include "EXC_MemoryPool.h"
#include "EXC_Types.h"
#include "TH_Host.h"
#include "xorshift.h"

namespace {

class MemoryPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TH_ResetAlloc();
        TH_ResetLocks();
        m_ulLiveBefore = TH_LiveAllocations();
    }
    void TearDown() override
    {
        EXC_MPFree(&m_mp);
        EXPECT_EQ(TH_LiveAllocations(), m_ulLiveBefore);
        EXPECT_EQ(TH_LocksHeld(), 0u);
        EXPECT_EQ(TH_LockViolations(), 0u);
        TH_ResetAlloc();
    }
    uint32_t ChunkCount() const
    {
        uint32_t n = 0;
        for (PoolChunk* p = m_mp.pchunkFirst; p != nullptr; p = p->pchunkNext) n++;
        return n;
    }
    MemoryPool m_mp{};
    uint64_t m_ulLiveBefore = 0;
};

TEST_F(MemoryPoolTest, ChunkHalvesItsElementsWhenTheBlockCannotBeHad)
{
    struct Case {
        const char* name;
        uint32_t ulFailOnly; /* which allocation call fails (1 = header) */
        uint32_t ulFailFrom;
        int32_t iRC;
        uint32_t ulElements;
    } const acases[] = {
        {"all allocations work", 0, 0, 0, 909},
        {"first block fails: half", 2, 0, 0, 454},
        {"header fails", 1, 0, EXC_ERR_NO_CHUNK, 0},
        {"every block fails down to one element", 0, 2, EXC_ERR_NO_POOL_ELEMENT, 0},
    };
    for (const Case& c : acases) {
        SCOPED_TRACE(c.name);
        TH_ResetAlloc();
        if (c.ulFailOnly != 0) TH_FailAllocOnly(c.ulFailOnly);
        if (c.ulFailFrom != 0) TH_FailAllocFrom(c.ulFailFrom);
        PoolChunk* pchunk = reinterpret_cast<PoolChunk*>(1);
        EXPECT_EQ(EXC_iMPChunkNew(&pchunk, 40, 909, 1), c.iRC);
        if (c.iRC != 0) {
            EXPECT_EQ(pchunk, nullptr);
            /* 909 halves to 0 after 10 halvings: header + 10 blocks + the last try at 1 */
            if (c.ulFailFrom != 0) {
                EXPECT_EQ(TH_AllocCalls(), 11u);
            }
            EXPECT_EQ(TH_LiveAllocations(), m_ulLiveBefore);
            continue;
        }
        ASSERT_NE(pchunk, nullptr);
        EXPECT_EQ(pchunk->ulNumElements, c.ulElements);
        EXPECT_EQ(pchunk->ulNumInUse, 0u);
        EXPECT_EQ(pchunk->ulStride, 40u + sizeof(PoolElement));
        EXC_HostFree(pchunk->pucElements);
        EXC_HostFree(pchunk);
    }
}

TEST_F(MemoryPoolTest, BlockHalvingGoesOnUntilABlockIsHad)
{
    /* Blocks of 909 and 454 elements fail: the chunk holds 227. */
    TH_FailAllocRange(2, 2);
    PoolChunk* pchunk = nullptr;
    ASSERT_EQ(EXC_iMPChunkNew(&pchunk, 8, 909, 0), 0);
    EXPECT_EQ(pchunk->ulNumElements, 227u);
    /* The block is zeroed and chained in address order, the last with no successor. */
    uint32_t n = 0;
    for (PoolElement* pmpe = pchunk->pmpeFree; pmpe != nullptr; pmpe = pmpe->pmpeNext, n++)
        ASSERT_EQ(reinterpret_cast<uint8_t*>(pmpe), pchunk->pucElements + n * pchunk->ulStride);
    EXPECT_EQ(n, 227u);
    EXC_HostFree(pchunk->pucElements);
    EXC_HostFree(pchunk);
}

TEST_F(MemoryPoolTest, ElementsComeInAddressOrderAndTheLastFreedComesFirst)
{
    ASSERT_EQ(EXC_iMPInit(&m_mp, 16, 4), 0);
    EXPECT_EQ(ChunkCount(), 2u);
    PoolElement* apmpe[5];
    for (PoolElement*& pmpe : apmpe) ASSERT_EQ(EXC_iMPAllocateMemoryPoolElement(&m_mp, &pmpe), 0);
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(reinterpret_cast<uint8_t*>(apmpe[i]) - reinterpret_cast<uint8_t*>(apmpe[i - 1]),
                  static_cast<ptrdiff_t>(16 + sizeof(PoolElement)));
    EXPECT_EQ(apmpe[0]->pchunk, m_mp.pchunkFirst);
    EXPECT_EQ(apmpe[4]->pchunk, m_mp.pchunkLast); /* the fifth comes from the second chunk */
    EXPECT_EQ(m_mp.pchunkFirst->ulNumInUse, 4u);

    EXC_MPFreeMemoryPoolElement(apmpe[2]);
    EXC_MPFreeMemoryPoolElement(apmpe[1]);
    EXPECT_EQ(m_mp.pchunkFirst->ulNumInUse, 2u);
    PoolElement* pmpe = nullptr;
    ASSERT_EQ(EXC_iMPAllocateMemoryPoolElement(&m_mp, &pmpe), 0);
    EXPECT_EQ(pmpe, apmpe[1]);
    ASSERT_EQ(EXC_iMPAllocateMemoryPoolElement(&m_mp, &pmpe), 0);
    EXPECT_EQ(pmpe, apmpe[2]);
    /* An element freed into the second chunk goes back there, not to the first. */
    EXC_MPFreeMemoryPoolElement(apmpe[4]);
    EXPECT_EQ(m_mp.pchunkLast->ulNumInUse, 0u);
}

TEST_F(MemoryPoolTest, EmptyPoolAnswersNoElement)
{
    ASSERT_EQ(EXC_iMPInit(&m_mp, 8, 1), 0);
    PoolElement* pmpe = nullptr;
    ASSERT_EQ(EXC_iMPAllocateMemoryPoolElement(&m_mp, &pmpe), 0);
    ASSERT_EQ(EXC_iMPAllocateMemoryPoolElement(&m_mp, &pmpe), 0);
    EXPECT_EQ(EXC_iMPAllocateMemoryPoolElement(&m_mp, &pmpe), EXC_ERR_NO_POOL_ELEMENT);
    EXPECT_EQ(pmpe, nullptr);
}

TEST_F(MemoryPoolTest, InitNewSkipsChunksThatCannotBeMade)
{
    /* Calls: chunk 1 (2 allocations), chunk 2 (2), chunk 3 header fails, chunk 4 (2). */
    TH_FailAllocOnly(5);
    EXPECT_EQ(EXC_iMPInitNew(&m_mp, 8, 3, 4), 0);
    EXPECT_EQ(ChunkCount(), 3u);
    EXC_MPFree(&m_mp);
    TH_ResetAlloc();
    /* The last chunk failing gives its failure. */
    TH_FailAllocOnly(7);
    EXPECT_EQ(EXC_iMPInitNew(&m_mp, 8, 3, 4), EXC_ERR_NO_CHUNK);
    EXPECT_EQ(ChunkCount(), 3u);
}

TEST_F(MemoryPoolTest, CheckSpaceKeepsMoreThanNEmptyChunksAfterTheFirst)
{
    ASSERT_EQ(TH_MakeExecutor(), 0);
    ASSERT_EQ(EXC_iMPInit(&m_mp, 8, 2), 0);
    /* One empty chunk after the first: one more is made. */
    EXPECT_EQ(EXC_MPCheckSpace(&m_mp, 1, EXC_MP_LOCK_CONFIG), 2);
    EXPECT_EQ(ChunkCount(), 3u);
    EXPECT_EQ(TH_LockTakes(EXC_LOCK_CONFIG), 1u);
    /* Enough now: nothing made. */
    EXPECT_EQ(EXC_MPCheckSpace(&m_mp, 1, EXC_MP_LOCK_CONFIG), 2);
    EXPECT_EQ(ChunkCount(), 3u);
    /* Elements in use in the first chunk change nothing. */
    PoolElement* pmpe = nullptr;
    ASSERT_EQ(EXC_iMPAllocateMemoryPoolElement(&m_mp, &pmpe), 0);
    EXPECT_EQ(EXC_MPCheckSpace(&m_mp, 1, EXC_MP_LOCK_CONNECTION_TABLE), 2);
    EXPECT_EQ(ChunkCount(), 3u);
    /* Once the second chunk is used, one more is made, linked under lockConnectionTable. */
    ASSERT_EQ(EXC_iMPAllocateMemoryPoolElement(&m_mp, &pmpe), 0);
    ASSERT_EQ(EXC_iMPAllocateMemoryPoolElement(&m_mp, &pmpe), 0);
    EXPECT_EQ(pmpe->pchunk, m_mp.pchunkFirst->pchunkNext);
    EXPECT_EQ(EXC_MPCheckSpace(&m_mp, 1, EXC_MP_LOCK_CONNECTION_TABLE), 2);
    EXPECT_EQ(ChunkCount(), 4u);
    EXPECT_EQ(TH_LockTakes(EXC_LOCK_CONNECTION_TABLE), 1u);
    EXPECT_EQ(m_mp.pchunkLast->pmp, &m_mp);
    EXPECT_EQ(m_mp.pchunkLast->pchunkPrev->pchunkNext, m_mp.pchunkLast);
    /* Growth never waits for memory; a failure is counted and tried again next time. */
    TH_FailNoWaitAllocs(true);
    EXPECT_EQ(EXC_MPCheckSpace(&m_mp, 3, 0), 4);
    EXPECT_EQ(ChunkCount(), 4u);
    TH_FailNoWaitAllocs(false);
    EXC_MPFree(&m_mp);
    TH_DestroyExecutor();
}

/*
 * Elements always come from the first chunk that has a free one, however
 * takes and returns interleave: returns to an early chunk after the later
 * ones filled, a pool that ran full, and a chunk appended to a full pool.
 * Each take is checked against a walk of the chunks from the first.
 */
TEST_F(MemoryPoolTest, TakesComeFromTheFirstChunkWithAFreeElement)
{
    ASSERT_EQ(EXC_iMPInitNew(&m_mp, 16, 5, 4), 0);
    auto firstWithRoom = [this]() -> PoolChunk* {
        for (PoolChunk* p = m_mp.pchunkFirst; p != nullptr; p = p->pchunkNext)
            if (p->pmpeFree != nullptr) return p;
        return nullptr;
    };
    std::vector<PoolElement*> held;
    bool bGrown = false;
    XorShift32 next{2463534242u};
    for (uint32_t ulStep = 0; ulStep < 4000; ulStep++) {
        SCOPED_TRACE(ulStep);
        /* Mostly takes until the pool runs full, then mostly returns, and again. */
        const bool bTake = held.empty() || (next() % 8) < ((ulStep / 60) % 2 == 0 ? 6u : 2u);
        if (bTake) {
            PoolChunk* pchunkExpected = firstWithRoom();
            PoolElement* pmpe = nullptr;
            if (pchunkExpected == nullptr) {
                ASSERT_EQ(EXC_iMPAllocateMemoryPoolElement(&m_mp, &pmpe), EXC_ERR_NO_POOL_ELEMENT);
                /* The first time the pool is full, a chunk is appended to it. */
                if (!bGrown) EXC_MPCheckSpace(&m_mp, 0, 0);
                bGrown = true;
                continue;
            }
            PoolElement* pmpeExpected = pchunkExpected->pmpeFree;
            ASSERT_EQ(EXC_iMPAllocateMemoryPoolElement(&m_mp, &pmpe), 0);
            ASSERT_EQ(pmpe, pmpeExpected);
            held.push_back(pmpe);
        } else {
            const size_t i = next() % held.size();
            EXC_MPFreeMemoryPoolElement(held[i]);
            held[i] = held.back();
            held.pop_back();
        }
    }
}

} // namespace
