/*
 * A test executor with one cluster and one port, and small helpers to add
 * servers and apply settings through the command payloads.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConfigCommands.h"
#include "EXC_Executor.h"
#include "EXC_IPDataPacket.h"
#include "EXC_MemoryPool.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "TH_Host.h"

constexpr uint32_t kNfa = EXC_WireAddr(192, 0, 2, 250);
constexpr uint32_t kClusterAddr = EXC_WireAddr(192, 0, 2, 10);

class ConfigFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(TH_MakeExecutor(1000000), 0);
        pexec = TH_Exec();
        pexec->NFA = kNfa;
        pcs = pexec->pClusterSet;
        ASSERT_NE(pcs, nullptr);
        ASSERT_EQ(EXC_CSInsertCluster(pcs, kClusterAddr, &pclus), EXC_OK);
        ASSERT_EQ(EXC_CInsertPort(pclus, EXC_Htons(80), &pport), EXC_OK);
        /* Room for a few dozen servers, as the adding commands grow the pool. */
        EXC_MPCheckSpace(&pexec->mpServers, 10, EXC_MP_LOCK_CONFIG);
    }

    void TearDown() override
    {
        EXPECT_EQ(TH_LocksHeld(), 0u);
        EXPECT_EQ(TH_LockViolations(), 0u);
        TH_DestroyExecutor();
    }

    static ServerPayload ServerPl()
    {
        ServerPayload pl;
        memset(&pl, 0, sizeof(pl));
        return pl;
    }

    static PortPayload PortPl()
    {
        PortPayload pl;
        memset(&pl, 0, sizeof(pl));
        return pl;
    }

    /* A server of the port with key, weight (-1 = marked down, -2 = as inserted) and type. */
    Server* AddServer(Port* pp, uint32_t ulKey, int16_t sWeight, uint8_t ucType = EXC_SERVER_LOCAL)
    {
        Server* ps = nullptr;
        const uint8_t mac[6] = {2, 0, 0, 0, 0, static_cast<uint8_t>(ulKey)};
        EXPECT_EQ(EXC_PInsertServer(pp, "srv", ulKey, EXC_WireAddr(198, 51, 100, static_cast<uint8_t>(ulKey)), 0,
                                    mac, "", "", &ps),
                  EXC_OK);
        if (ps == nullptr) return nullptr;
        ServerPayload pl = ServerPl();
        if (ucType != EXC_SERVER_LOCAL) {
            pl.SetServerType = 1;
            pl.ucServerType = ucType;
        }
        if (sWeight >= 0) {
            pl.SetWeight = 1;
            pl._iWeight = sWeight;
        }
        EXPECT_EQ(EXC_SUpdateServer(ps, &pl), EXC_OK);
        if (sWeight == -1) EXC_PMarkServerDown(pp, ps);
        return ps;
    }
    Server* AddServer(uint32_t ulKey, int16_t sWeight, uint8_t ucType = EXC_SERVER_LOCAL)
    {
        return AddServer(pport, ulKey, sWeight, ucType);
    }

    void SetWeight(Server* ps, int16_t sWeight)
    {
        ServerPayload pl = ServerPl();
        pl.SetWeight = 1;
        pl._iWeight = sWeight;
        EXPECT_EQ(EXC_SUpdateServer(ps, &pl), EXC_OK);
    }

    int32_t UpdatePort(Port* pp, PortPayload pl) { return EXC_PUpdatePort(pp, &pl); }

    /* Elements of a pool in use, over all its chunks. */
    static uint32_t InUse(const MemoryPool& mp)
    {
        uint32_t n = 0;
        for (const PoolChunk* pc = mp.pchunkFirst; pc != nullptr; pc = pc->pchunkNext) n += pc->ulNumInUse;
        return n;
    }
    /* Takes every free element of a pool (give them back with EXC_MPFreeMemoryPoolElement). */
    static std::vector<PoolElement*> TakeAll(MemoryPool* pmp)
    {
        std::vector<PoolElement*> taken;
        PoolElement* pmpe = nullptr;
        while (EXC_iMPAllocateMemoryPoolElement(pmp, &pmpe) == 0) taken.push_back(pmpe);
        return taken;
    }

    void MakeSticky(Port* pp, uint32_t ulSeconds)
    {
        PortPayload pl = PortPl();
        pl.SetStickyTime = 1;
        pl.StickyTime = ulSeconds;
        ASSERT_EQ(EXC_PUpdatePort(pp, &pl), EXC_OK);
    }

    /* A packet from a client to the port; iProtocol 1 = TCP. */
    static IPDataPacket Packet(uint32_t ulClient, uint8_t ucProtocol = EXC_IPDP_TCP)
    {
        IPDataPacket pkt;
        memset(&pkt, 0, sizeof(pkt));
        pkt.da = kClusterAddr;
        pkt.dp = EXC_Htons(80);
        pkt.sa = ulClient;
        pkt.sp = EXC_Htons(40000);
        pkt.f = EXC_TCP_SYN;
        pkt.iProtocol = ucProtocol;
        return pkt;
    }

    /* One choice under lockConfig, as the packet path makes it. */
    Server* Choose(Port* pp, uint32_t ulClient, int32_t bLocalOnly = 0, uint8_t ucProtocol = EXC_IPDP_TCP)
    {
        IPDataPacket pkt = Packet(ulClient, ucProtocol);
        Server* ps = nullptr;
        EXC_LockGuard guard(&pexec->lockConfig);
        const int32_t b = EXC_PChooseRightServer(pp, &pkt, &ps, bLocalOnly, nullptr);
        EXPECT_EQ(b == 1, ps != nullptr);
        return ps;
    }
    Server* Choose(uint32_t ulClient = EXC_WireAddr(203, 0, 113, 7)) { return Choose(pport, ulClient); }

    Executor* pexec = nullptr;
    ClusterSet* pcs = nullptr;
    Cluster* pclus = nullptr;
    Port* pport = nullptr;
};
