/* The fragment table: store, lookup, uniqueness, pool exhaustion, ageing over two ticks and its keyed index. */
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "EXC_Executor.h"
#include "EXC_FragmentTable.h"
#include "EXC_MemoryPool.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "TH_Host.h"
#include "xorshift.h"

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

/*
 * The index against a model of the list's contents: thousands of records in
 * a pool at its bound, so that probe runs form and records leave from their
 * middles, through stores of new and repeated keys, ageing ticks and a
 * server's removal. After every step each live key is found with its own
 * operation, each record gone is not found, and the list and the index hold
 * the same records.
 */
TEST_F(FragmentTableTest, IndexFindsExactlyTheListsRecordsThroughStoresAgeingAndServerRemoval)
{
    Executor* pexec = TH_Exec();
    EXC_MPGrowTo(&pexec->mpFragmentRecords, 8201, 139, 0);
    static Server aserver[2];
    using Key = std::tuple<uint32_t, uint32_t, uint16_t>;
    struct Held {
        uint32_t ulNextHop;
        Server* pserver;
        uint32_t ulAge;
    };
    std::map<Key, Held> model, gone;
    XorShift32 next{88172645u};
    auto check = [&](const char* pszStep) {
        SCOPED_TRACE(pszStep);
        uint32_t ulListed = 0;
        for (FragmentRecord* pft = *m_pphead; pft != nullptr;
             pft = pft->pmpe->pmpeNext == nullptr ? nullptr : EXC_MPObject<FragmentRecord>(pft->pmpe->pmpeNext))
            ulListed++;
        ASSERT_EQ(ulListed, model.size());
        ASSERT_EQ(pexec->fragIndex.ulRecords, model.size());
        for (const auto& [key, held] : model) {
            IPDataPacket ipdp = Packet(std::get<0>(key), std::get<1>(key), std::get<2>(key));
            SPRC sprc{};
            Server* pserver = nullptr;
            ASSERT_EQ(EXC_FTGetHSPRC(m_pphead, &ipdp, &sprc, &pserver), 0);
            ASSERT_EQ(sprc.ulNextHopAddr, held.ulNextHop);
            ASSERT_EQ(pserver, held.pserver);
        }
        for (const auto& [key, held] : gone) {
            if (model.count(key) != 0) continue;
            IPDataPacket ipdp = Packet(std::get<0>(key), std::get<1>(key), std::get<2>(key));
            SPRC sprc{};
            ASSERT_EQ(EXC_FTGetHSPRC(m_pphead, &ipdp, &sprc), EXC_ERR_NO_FRAGMENT);
        }
    };
    auto age = [&] {
        EXC_FTGarbageCollect(m_pphead);
        for (auto it = model.begin(); it != model.end();) {
            if (it->second.ulAge < 2) {
                (it++)->second.ulAge++;
            } else {
                gone.insert(*it);
                it = model.erase(it);
            }
        }
    };
    for (uint32_t ulRound = 0; ulRound < 6; ulRound++) {
        for (uint32_t i = 0; i < 3000; i++) {
            /* Few clients and identifications: repeated keys come up often. */
            const uint32_t r = next();
            const Key key{kClient + (r & 7), kCluster + ((r >> 3) & 1), static_cast<uint16_t>((r >> 4) & 0x7FF)};
            IPDataPacket ipdp = Packet(std::get<0>(key), std::get<1>(key), std::get<2>(key));
            SPRC sprc = Operation(next());
            Server* pserver = &aserver[(r >> 20) & 1];
            const int32_t iRC = EXC_FTPutHSPRC(m_pphead, &ipdp, pserver, &sprc);
            if (model.count(key) != 0) {
                ASSERT_EQ(iRC, EXC_ERR_FRAGMENT_EXISTS);
            } else {
                ASSERT_EQ(iRC, 0);
                model[key] = Held{sprc.ulNextHopAddr, pserver, 1};
            }
        }
        check("stores");
        age();
        check("ageing");
        if (ulRound == 3) {
            EXC_FTDeleteServerRecords(m_pphead, &aserver[0]);
            for (auto it = model.begin(); it != model.end();) {
                if (it->second.pserver == &aserver[0]) {
                    gone.insert(*it);
                    it = model.erase(it);
                } else {
                    ++it;
                }
            }
            check("server removal");
        }
    }
    age();
    age();
    check("all aged out");
    EXPECT_EQ(*m_pphead, nullptr);
}

/*
 * A pool grown past the index's bound (the spare chunks of the housekeeping
 * can do that) still never fills the index: a store beyond its most is refused
 * like one without an element and counted as a failed take; a lookup of a
 * key that is not there still ends.
 */
TEST_F(FragmentTableTest, StoresBeyondTheIndexsMostAreRefused)
{
    Executor* pexec = TH_Exec();
    EXC_MPGrowTo(&pexec->mpFragmentRecords, EXC_FT_INDEX_MAX_RECORDS + 200, 1000, 0);
    SPRC sprc = Operation(3);
    for (uint32_t i = 0; i < EXC_FT_INDEX_MAX_RECORDS; i++) {
        IPDataPacket ipdp = Packet(kClient + (i >> 16), kCluster, static_cast<uint16_t>(i));
        ASSERT_EQ(EXC_FTPutHSPRC(m_pphead, &ipdp, nullptr, &sprc), 0);
    }
    pexec->fragUse.ulFailedTakes = 0;
    IPDataPacket ipdp = Packet(kClient + 9, kCluster, 1);
    EXPECT_EQ(EXC_FTPutHSPRC(m_pphead, &ipdp, nullptr, &sprc), EXC_ERR_FRAGMENT_NO_ELEMENT);
    EXPECT_EQ(pexec->fragUse.ulFailedTakes, 1u);
    EXPECT_EQ(EXC_FTGetHSPRC(m_pphead, &ipdp, &sprc), EXC_ERR_NO_FRAGMENT);
}

} // namespace
