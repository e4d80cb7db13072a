/* The fragment table: store, lookup, uniqueness, pool exhaustion and ageing over two ticks. */
#include <gtest/gtest.h>

#include "EXC_Executor.h"
#include "EXC_FragmentTable.h"
#include "EXC_Types.h"
#include "TH_Host.h"

namespace {

IPDataPacket Packet(uint32_t sa, uint32_t da, uint16_t usIpId)
{
    IPDataPacket ipdp{};
    ipdp.sa = sa;
    ipdp.da = da;
    ipdp.usIpId = usIpId;
    return ipdp;
}

SPRC Operation(uint32_t ulNextHop)
{
    SPRC sprc{};
    sprc.iMod = MOD_NONE;
    sprc.iDst = DST_FORWARD_LAN;
    sprc.ulNextHopAddr = ulNextHop;
    return sprc;
}

class FragmentTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(TH_MakeExecutor(), 0);
        m_pphead = &TH_Exec()->pFragmentTable;
    }
    void TearDown() override { TH_DestroyExecutor(); }
    FragmentRecord** m_pphead = nullptr;
    const uint32_t kClient = EXC_WireAddr(198, 51, 100, 7);
    const uint32_t kCluster = EXC_WireAddr(192, 0, 2, 10);
};

TEST_F(FragmentTableTest, LookupByClientClusterAndIdentification)
{
    IPDataPacket ipdp = Packet(kClient, kCluster, 0x1234);
    SPRC sprc = Operation(EXC_WireAddr(192, 0, 2, 20));
    ASSERT_EQ(EXC_FTPutHSPRC(m_pphead, &ipdp, nullptr, &sprc), 0);
    EXPECT_EQ((*m_pphead)->ulNumGarbageCycles, 1u);

    struct Case {
        const char* name;
        IPDataPacket ipdp;
        int32_t iRC;
    } const acases[] = {
        {"same datagram", Packet(kClient, kCluster, 0x1234), 0},
        {"other identification", Packet(kClient, kCluster, 0x1235), EXC_ERR_NO_FRAGMENT},
        {"other client", Packet(kClient + 1, kCluster, 0x1234), EXC_ERR_NO_FRAGMENT},
        {"other cluster", Packet(kClient, kCluster + 1, 0x1234), EXC_ERR_NO_FRAGMENT},
    };
    for (Case c : acases) {
        SCOPED_TRACE(c.name);
        SPRC sprcOut{};
        EXPECT_EQ(EXC_FTGetHSPRC(m_pphead, &c.ipdp, &sprcOut), c.iRC);
        if (c.iRC == 0) {
            EXPECT_EQ(sprcOut.ulNextHopAddr, sprc.ulNextHopAddr);
            EXPECT_EQ(sprcOut.iDst, DST_FORWARD_LAN);
        }
    }
}

TEST_F(FragmentTableTest, SecondStoreForTheSameDatagramKeepsTheFirst)
{
    IPDataPacket ipdp = Packet(kClient, kCluster, 7);
    SPRC sprc1 = Operation(1), sprc2 = Operation(2), sprcOut{};
    ASSERT_EQ(EXC_FTPutHSPRC(m_pphead, &ipdp, nullptr, &sprc1), 0);
    EXPECT_EQ(EXC_FTPutHSPRC(m_pphead, &ipdp, nullptr, &sprc2), EXC_ERR_FRAGMENT_EXISTS);
    ASSERT_EQ(EXC_FTGetHSPRC(m_pphead, &ipdp, &sprcOut), 0);
    EXPECT_EQ(sprcOut.ulNextHopAddr, 1u);
}

TEST_F(FragmentTableTest, RecordsLiveAcrossExactlyTwoTicks)
{
    IPDataPacket ipdpOld = Packet(kClient, kCluster, 1), ipdpNew = Packet(kClient, kCluster, 2);
    SPRC sprc = Operation(9), sprcOut{};
    ASSERT_EQ(EXC_FTPutHSPRC(m_pphead, &ipdpOld, nullptr, &sprc), 0);
    EXC_FTGarbageCollect(m_pphead);
    ASSERT_EQ(EXC_FTPutHSPRC(m_pphead, &ipdpNew, nullptr, &sprc), 0);
    /* After one tick the old record is still found. */
    EXPECT_EQ(EXC_FTGetHSPRC(m_pphead, &ipdpOld, &sprcOut), 0);
    EXC_FTGarbageCollect(m_pphead);
    EXPECT_EQ(EXC_FTGetHSPRC(m_pphead, &ipdpOld, &sprcOut), EXC_ERR_NO_FRAGMENT);
    EXPECT_EQ(EXC_FTGetHSPRC(m_pphead, &ipdpNew, &sprcOut), 0);
    EXC_FTGarbageCollect(m_pphead);
    EXPECT_EQ(*m_pphead, nullptr);
    /* Every element went back to its pool. */
    for (PoolChunk* p = TH_Exec()->mpFragmentRecords.pchunkFirst; p != nullptr; p = p->pchunkNext)
        EXPECT_EQ(p->ulNumInUse, 0u);
}

TEST_F(FragmentTableTest, RemovingFromTheMiddleKeepsTheList)
{
    SPRC sprc = Operation(3), sprcOut{};
    IPDataPacket aipdp[3] = {Packet(kClient, kCluster, 1), Packet(kClient, kCluster, 2), Packet(kClient, kCluster, 3)};
    ASSERT_EQ(EXC_FTPutHSPRC(m_pphead, &aipdp[0], nullptr, &sprc), 0);
    ASSERT_EQ(EXC_FTPutHSPRC(m_pphead, &aipdp[1], nullptr, &sprc), 0);
    EXC_FTGarbageCollect(m_pphead);
    ASSERT_EQ(EXC_FTPutHSPRC(m_pphead, &aipdp[2], nullptr, &sprc), 0);
    /* Newest first: 3 (age 1), 2 (age 2), 1 (age 2); the two older go at the next tick. */
    EXC_FTGarbageCollect(m_pphead);
    EXPECT_EQ(EXC_FTGetHSPRC(m_pphead, &aipdp[2], &sprcOut), 0);
    EXPECT_EQ(EXC_FTGetHSPRC(m_pphead, &aipdp[1], &sprcOut), EXC_ERR_NO_FRAGMENT);
    EXPECT_EQ(EXC_FTGetHSPRC(m_pphead, &aipdp[0], &sprcOut), EXC_ERR_NO_FRAGMENT);
    EXPECT_EQ((*m_pphead)->pmpe->pmpeNext, nullptr);
    EXPECT_EQ((*m_pphead)->pmpe->pmpePrev, nullptr);
}

TEST_F(FragmentTableTest, FullPoolRefusesTheStore)
{
    SPRC sprc = Operation(3);
    uint32_t ulCapacity = 0;
    for (PoolChunk* p = TH_Exec()->mpFragmentRecords.pchunkFirst; p != nullptr; p = p->pchunkNext)
        ulCapacity += p->ulNumElements;
    for (uint32_t i = 0; i < ulCapacity; i++) {
        IPDataPacket ipdp = Packet(kClient, kCluster, static_cast<uint16_t>(i));
        ASSERT_EQ(EXC_FTPutHSPRC(m_pphead, &ipdp, nullptr, &sprc), 0);
    }
    IPDataPacket ipdp = Packet(kClient, kCluster, static_cast<uint16_t>(ulCapacity));
    EXPECT_EQ(EXC_FTPutHSPRC(m_pphead, &ipdp, nullptr, &sprc), EXC_ERR_FRAGMENT_NO_ELEMENT);
}

/*
 * A steady burst of first fragments larger than the pool: the housekeeping
 * grows the pool from what the last interval needed, so after a few ticks
 * every store succeeds (the ageing empties chunks just before the pool is
 * looked at, so spare empty chunks alone never showed the need). A flood far
 * beyond any need stops at the pool's bound.
 */
TEST_F(FragmentTableTest, HousekeepingGrowsThePoolForTheLastIntervalsPeak)
{
    SPRC sprc = Operation(3);
    auto chunks = [] {
        uint32_t ul = 0;
        for (PoolChunk* p = TH_Exec()->mpFragmentRecords.pchunkFirst; p != nullptr; p = p->pchunkNext) ul++;
        return ul;
    };
    uint16_t usId = 0;
    auto burst = [&](uint32_t ulCount) {
        uint32_t ulFailed = 0;
        for (uint32_t i = 0; i < ulCount; i++) {
            IPDataPacket ipdp = Packet(kClient, kCluster, usId++);
            EXC_LockGuard guard(&TH_Exec()->lockConfig);
            if (EXC_FTPutHSPRC(m_pphead, &ipdp, nullptr, &sprc) != 0) ulFailed++;
        }
        return ulFailed;
    };
    uint32_t aulFailed[8];
    for (uint32_t& ul : aulFailed) {
        ul = burst(600);
        EXC_slow_timeout();
    }
    EXPECT_GT(aulFailed[0], 0u);
    for (uint32_t i = 3; i < 8; i++) EXPECT_EQ(aulFailed[i], 0u) << "tick " << i;

    for (int i = 0; i < 4; i++) {
        burst(30000);
        EXC_slow_timeout();
    }
    EXPECT_LE(chunks(), 139u);
    EXPECT_GE(chunks(), 100u);
}

} // namespace
