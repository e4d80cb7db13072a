/*
 * Tests of the connection, affinity and diagnostic commands (34, 39, 52, 53,
 * 55, 59, 62, 63, 65 to 69). Records are built and read byte by byte at the
 * offsets of the command tables; list answers run in a record followed by a
 * canary (and under AddressSanitizer in the sanitizer run).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EXC_AffinityTable.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_Host.h"
#include "EXC_Log.h"
#include "EXC_MemoryPool.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "EXC_CommandRecord.h"
#include "TH_Host.h"
#include "command_record.h"

namespace {

const char* const kCluster = "192.0.2.10";
const char* const kClient = "203.0.113.7";
const char* const kServer1 = "198.51.100.1";
const char* const kServer2 = "198.51.100.2";

class ConnectionCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, TH_MakeExecutor());
        TH_ResetLocks();
        pexec = TH_Exec();
        ASSERT_EQ(0, AddCluster(kCluster));
        ASSERT_EQ(0, AddPort(kCluster, 80));
        ASSERT_EQ(0, AddServer(kCluster, 80, 1, kServer1));
        ASSERT_EQ(0, AddServer(kCluster, 80, 2, kServer2));
        EXC_MPCheckSpace(&pexec->mpConnectionRecords, 3, EXC_MP_LOCK_CONNECTION_TABLE);
    }
    void TearDown() override
    {
        ASSERT_EQ(0, RemoveEveryCluster());
        EXPECT_EQ(0u, TableSize());
        EXPECT_EQ(0u, TH_LocksHeld());
        EXPECT_EQ(0u, TH_LockViolations()) << (TH_LockViolations() ? TH_LockViolationTexts()[0] : "");
        TH_DestroyExecutor();
    }

    int32_t AddCluster(const char* pszAddr) { return RunAddCluster(pszAddr); }
    int32_t AddPort(const char* pszCluster, uint16_t usPort, uint32_t ulSticky = 0, uint32_t ulMaxHalfOpen = 0)
    {
        return RunAddPort(pszCluster, usPort, ulSticky, ulMaxHalfOpen);
    }
    int32_t AddServer(const char* pszCluster, uint16_t usPort, uint32_t ulKey, const char* pszAddr)
    {
        return RunAddServer(pszCluster, usPort, ulKey, pszAddr);
    }
    Port* FindPort(const char* pszCluster, uint16_t usPort) { return FindClusterPort(pszCluster, usPort); }
    Server* FindServer(uint32_t ulKey, uint16_t usPort = 80)
    {
        Server* ps = nullptr;
        EXC_PSelectServer(FindPort(kCluster, usPort), ulKey, &ps);
        return ps;
    }

    /* Command 34 or 63 for a key, the ConnectionKeyPayload built from its table. */
    int32_t KeyCommand(int32_t iCmd, const char* pszClient, uint16_t usClientPort, uint16_t usClusterPort,
                       uint32_t ulKey, const char* pszCluster = kCluster)
    {
        Rec r;
        r.Net16(16, usClientPort).Addr(20, pszClient).Net16(24, usClusterPort).Addr(28, "192.0.2.99");
        r.U32(32, ulKey).Addr(36, pszCluster);
        return r.Run(iCmd, 40);
    }

    /* A record as the packet path makes it, under lockConnectionTable. */
    ConnectionRecord* Insert(uint32_t ulCluster, uint32_t ulClient, uint16_t usClusterPort, uint16_t usClientPort,
                             Server* ps, uint8_t ucState = EXC_TCPS_ESTBD)
    {
        ConnectionRecord* pcr = nullptr;
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        EXPECT_EQ(0, EXC_CTInsertRecord(pctTheZTConnectionTable, ulCluster, ulClient, usClusterPort, usClientPort,
                                        &pcr));
        if (pcr == nullptr) return nullptr;
        pcr->psrv = ps;
        pcr->ucPreviousTCPState = EXC_TCPS_SNRCV;
        pcr->ucCurrentTCPState = ucState;
        return pcr;
    }
    ConnectionRecord* Find(const char* pszClient, uint16_t usClientPort, uint16_t usClusterPort = 80)
    {
        ConnectionRecord* pcr = nullptr;
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        EXC_CTFindRecord(pctTheZTConnectionTable, Wire(kCluster), Wire(pszClient), EXC_Htons(usClusterPort),
                         EXC_Htons(usClientPort), &pcr);
        return pcr;
    }
    uint32_t TableSize()
    {
        uint32_t n = 0;
        for (PoolElement* pmpe : pctTheZTConnectionTable->apmpeBuckets)
            for (; pmpe != nullptr; pmpe = pmpe->pmpeNext) n++;
        return n;
    }

    Executor* pexec = nullptr;
};

/* ---- 34 and 63 ---- */

TEST_F(ConnectionCommandsTest, AllocateConnectionRefusals)
{
    struct Case {
        const char* name;
        const char* cluster;
        uint16_t clusterPort;
        uint32_t key;
        int32_t expected;
    } cases[] = {
        {"FTP data port, even without a cluster", "192.0.2.99", 20, 1, EXC_ERR_FTP_DATA_PORT},
        {"no cluster", "192.0.2.99", 80, 1, EXC_ERR_CMD_NO_CLUSTER},
        {"no port", kCluster, 81, 1, EXC_ERR_CMD_NO_PORT},
        {"no server", kCluster, 80, 9, EXC_ERR_CMD_NO_SERVER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, KeyCommand(34, kClient, 40000, c.clusterPort, c.key, c.cluster)) << c.name;
        if (c.expected != EXC_ERR_FTP_DATA_PORT) {
            EXPECT_EQ(c.expected, KeyCommand(63, kClient, 40000, c.clusterPort, c.key, c.cluster)) << c.name;
        }
    }
    EXC_PMarkServerDown(FindPort(kCluster, 80), FindServer(2));
    EXPECT_EQ(EXC_ERR_SERVER_DOWN, KeyCommand(34, kClient, 40000, 80, 2));
    EXPECT_EQ(0u, TableSize());
}

TEST_F(ConnectionCommandsTest, AllocatedRecordIsLinkedAndRemovedByDeallocate)
{
    TH_SetTime(1000500);
    ASSERT_EQ(0, KeyCommand(34, kClient, 40000, 80, 2));
    ConnectionRecord* pcr = Find(kClient, 40000);
    ASSERT_NE(nullptr, pcr);
    EXPECT_EQ(0x0C, pcr->ucFlags);
    EXPECT_EQ(FindServer(2), pcr->psrv);
    EXPECT_EQ(1000500u, pcr->ts);
    EXPECT_EQ(1000500u, pcr->tib);
    /* Linked as the packet path links: element and bucket set, so that deletion finds it. */
    EXPECT_NE(nullptr, pcr->pmpe);
    EXPECT_EQ(static_cast<int32_t>(EXC_CTHashIndex(Wire(kCluster), Wire(kClient), EXC_Htons(80), EXC_Htons(40000))),
              pcr->iHTI);

    /* Again on the same key: the record is reused. */
    ASSERT_EQ(0, KeyCommand(34, kClient, 40000, 80, 1));
    EXPECT_EQ(1u, TableSize());
    EXPECT_EQ(FindServer(1), Find(kClient, 40000)->psrv);

    /* 63 names any server of the port; the record goes. */
    ASSERT_EQ(0, KeyCommand(63, kClient, 40000, 80, 2));
    EXPECT_EQ(0u, TableSize());
    EXPECT_EQ(EXC_ERR_NO_CONNECTION, KeyCommand(63, kClient, 40000, 80, 2));
}

TEST_F(ConnectionCommandsTest, DeallocateGivesBackTheHalfOpenCountOfARevivedRecord)
{
    Port* pport = FindPort(kCluster, 80);
    pport->ulMaxHalfOpen = 10;
    ASSERT_EQ(0, KeyCommand(34, kClient, 40000, 80, 2));
    /* The client's SYN revived it and the guard counted it half-open. */
    ConnectionRecord* pcr = Find(kClient, 40000);
    pcr->ucFlags = EXC_CRF_ALLOCATED;
    pcr->ucPreviousTCPState = EXC_TCPS_LISTN;
    pcr->ucCurrentTCPState = EXC_TCPS_SNRCV;
    EXC_CRIncrementHalfOpen(pcr, pport);
    ASSERT_EQ(1u, pport->ulNumHalfOpen);
    ASSERT_EQ(0, KeyCommand(63, kClient, 40000, 80, 2));
    EXPECT_EQ(0u, pport->ulNumHalfOpen);
    EXPECT_EQ(0u, FindServer(2)->ulNumHalfOpen);
    EXPECT_EQ(0u, TableSize());
}

TEST_F(ConnectionCommandsTest, DeallocateLeavesRecordsOfThePacketPath)
{
    Insert(Wire(kCluster), Wire(kClient), EXC_Htons(80), EXC_Htons(40000), FindServer(1));
    EXPECT_EQ(EXC_ERR_NO_CONNECTION, KeyCommand(63, kClient, 40000, 80, 1));
    EXPECT_EQ(1u, TableSize());
}

TEST_F(ConnectionCommandsTest, AllocateOverLiveConnectionEndsItsCountsAndPartner)
{
    Server* ps1 = FindServer(1);
    Port* pport = FindPort(kCluster, 80);
    pport->ulMaxHalfOpen = 10;
    struct Case {
        const char* name;
        uint8_t state;
    } cases[] = {{"established", EXC_TCPS_ESTBD}, {"half-open", EXC_TCPS_SNRCV}, {"closing", EXC_TCPS_LSTAK}};
    for (const Case& c : cases) {
        ConnectionRecord* pcr = Insert(Wire(kCluster), Wire(kClient), EXC_Htons(80), EXC_Htons(40000), ps1, c.state);
        ASSERT_NE(nullptr, pcr);
        ConnectionRecord* pcrPartner =
            Insert(Wire("192.0.2.250"), Wire(kServer1), EXC_Htons(1030), EXC_Htons(8080), ps1, c.state);
        pcrPartner->ucFlags = EXC_CRF_SERVER_SIDE;
        pcr->pcrNAT = pcrPartner;
        pcrPartner->pcrNAT = pcr;
        EXC_CRCountStart(pcr, EXC_CRStartLabels{"t", "t", "t", "t"});
        EXC_CRCountStart(pcrPartner, EXC_CRStartLabels{"t", "t", "t", "t"});
        if (EXC_CRIsClosingState(c.state)) {
            EXC_CRCountFinishing(pcr, EXC_CRFinishingLabels{"t", "t", "t", "t"});
            EXC_CRCountFinishing(pcrPartner, EXC_CRFinishingLabels{"t", "t", "t", "t"});
        }
        if (c.state == EXC_TCPS_SNRCV) EXC_CRIncrementHalfOpen(pcr, pport);

        ASSERT_EQ(0, KeyCommand(34, kClient, 40000, 80, 2)) << c.name;
        EXPECT_EQ(0u, ps1->ulActiveConnections) << c.name;
        EXPECT_EQ(0u, ps1->ulFINishedConnections) << c.name;
        EXPECT_EQ(0u, pport->ulActiveConnections) << c.name;
        EXPECT_EQ(0u, pexec->ulFINConnections) << c.name;
        EXPECT_EQ(0u, pport->ulNumHalfOpen) << c.name;
        EXPECT_EQ(0u, ps1->ulNumHalfOpen) << c.name;
        EXPECT_EQ(1u, TableSize()) << c.name << ": the partner goes";
        ConnectionRecord* pcrNow = Find(kClient, 40000);
        ASSERT_EQ(pcr, pcrNow) << c.name;
        EXPECT_EQ(0x0C, pcrNow->ucFlags) << c.name;
        EXPECT_EQ(FindServer(2), pcrNow->psrv) << c.name;
        EXPECT_EQ(nullptr, pcrNow->pcrNAT) << c.name;

        ASSERT_EQ(0, KeyCommand(63, kClient, 40000, 80, 2)) << c.name;
        EXPECT_EQ(0u, TableSize()) << c.name;
        ps1->ulCompleteConnections = 0;
    }
}

/* ---- 39 ---- */

TEST_F(ConnectionCommandsTest, ConnectionInfoCountsDumpsAndStopsInsideTheRecord)
{
    Server* ps1 = FindServer(1);
    for (uint32_t i = 0; i < 2000; i++)
        Insert(Wire(kCluster), EXC_WireAddr(203, 0, 113, static_cast<uint8_t>(i % 200)), EXC_Htons(80),
               EXC_Htons(static_cast<uint16_t>(30000 + i)), ps1);
    TH_SetTime(1000777);

    Rec detail(true);
    detail.U32(40, 1);
    ASSERT_EQ(0, detail.Run(39, 64016));
    EXPECT_EQ(1066u, detail.u32(16));
    EXPECT_EQ(0u, detail.u32(20));
    EXPECT_EQ(1000777u, detail.u32(24));
    EXPECT_EQ(64016, detail.len());
    for (uint32_t i = 0; i < 1066; i++) {
        const uint32_t off = 28 + 60 * i;
        ASSERT_EQ(kCluster, detail.addr(off)) << i;
        ASSERT_EQ("203.0.113.", detail.addr(off + 4).substr(0, 10)) << i;
        ASSERT_EQ(80, detail.net16(off + 8)) << i;
        ASSERT_EQ(kServer1, detail.addr(off + 28)) << i;
        ASSERT_EQ(0u, detail.u32(off + 12)) << i; /* references go out as 0 */
        ASSERT_EQ(EXC_TCPS_ESTBD, detail.u8(off + 58)) << i;
    }
    /* Nothing past the last item. */
    for (uint32_t off = 28 + 60 * 1066; off < 64016; off++) ASSERT_EQ(0, detail.u8(off)) << off;

    Rec count(true);
    ASSERT_EQ(0, count.Run(39, 64016));
    EXPECT_EQ(2000u, count.u32(16));
}

TEST_F(ConnectionCommandsTest, ConnectionInfoFilters)
{
    Server* ps1 = FindServer(1);
    Server* ps2 = FindServer(2);
    Insert(Wire(kCluster), Wire(kClient), EXC_Htons(80), EXC_Htons(40001), ps1);
    Insert(Wire(kCluster), Wire(kClient), EXC_Htons(80), EXC_Htons(40002), ps2);
    ConnectionRecord* pcrBuffering = Insert(Wire(kCluster), Wire("203.0.113.8"), EXC_Htons(443), EXC_Htons(40001), ps2);
    /* A chain of one packet (the test host's storage links no further). */
    alignas(8) static uint8_t s_aucPacket[64];
    pcrBuffering->pnpsBufData = reinterpret_cast<NetworkPacketStorage*>(s_aucPacket);
    ConnectionRecord* pcrServerless =
        Insert(Wire(kCluster), Wire("203.0.113.9"), EXC_Htons(80), EXC_Htons(40003), nullptr);
    struct Case {
        const char* name;
        const char* client;
        uint16_t clientPort;
        uint16_t clusterPort;
        const char* server;
        uint32_t expected;
        uint32_t buffered;
    } cases[] = {
        {"all", nullptr, 0, 0, nullptr, 4, 1},
        {"client", kClient, 0, 0, nullptr, 2, 0},
        {"client port", nullptr, 40001, 0, nullptr, 2, 1},
        {"cluster port", nullptr, 0, 443, nullptr, 1, 1},
        {"server (never a serverless record)", nullptr, 0, 0, kServer2, 2, 1},
        {"client and server", kClient, 0, 0, kServer1, 1, 0},
    };
    for (const Case& c : cases) {
        Rec r;
        if (c.client != nullptr) r.Addr(16, c.client);
        if (c.clientPort != 0) r.Net16(20, c.clientPort);
        r.Addr(24, kCluster);
        if (c.clusterPort != 0) r.Net16(28, c.clusterPort);
        if (c.server != nullptr) r.Addr(32, c.server);
        r.U32(40, 1);
        ASSERT_EQ(0, r.Run(39, 64016)) << c.name;
        EXPECT_EQ(c.expected, r.u32(16)) << c.name;
        EXPECT_EQ(c.buffered, r.u32(20)) << c.name;
        for (uint32_t i = 0; c.server != nullptr && i < c.expected; i++) {
            EXPECT_EQ(c.server, r.addr(28 + 60 * i + 28)) << c.name;
        }
    }
    pcrBuffering->pnpsBufData = nullptr;
    /* No server owns it, so removing the clusters would leave it. */
    EXC_LockGuard guard(&pexec->lockConnectionTable);
    EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcrServerless);
}

TEST_F(ConnectionCommandsTest, ConnectionInfoTakesConfigBeforeTheTable)
{
    Insert(Wire(kCluster), Wire(kClient), EXC_Htons(80), EXC_Htons(40001), FindServer(1));
    TH_ResetLocks();
    Rec r;
    ASSERT_EQ(0, r.Run(39, 64016));
    EXPECT_EQ(EXC_CT_NUM_BUCKETS, TH_LockTakes(EXC_LOCK_CONFIG));
    EXPECT_EQ(EXC_CT_NUM_BUCKETS, TH_LockTakes(EXC_LOCK_CONNECTION_TABLE));
    EXPECT_EQ(0u, TH_LockViolations());
}

/* ---- 52 and 59 ---- */

class AffinityCommandsTest : public ConnectionCommandsTest {
protected:
    void SetUp() override
    {
        ConnectionCommandsTest::SetUp();
        ASSERT_EQ(0, AddPort(kCluster, 443, 1));
        ASSERT_EQ(0, AddServer(kCluster, 443, 1, kServer1));
        ASSERT_EQ(0, AddServer(kCluster, 443, 2, kServer2));
        ASSERT_EQ(0, AddPort(kCluster, 8443, 300));
        EXC_MPCheckSpace(&pexec->mpAffinityRecords, 3, EXC_MP_LOCK_CONFIG);
    }
    /* Command 59 on a port; items are (client, server) pairs. Returns the answer at 20. */
    int32_t Sda(Rec& r, uint32_t ulSub, uint16_t usPort, const std::vector<std::pair<uint32_t, uint32_t>>& items = {})
    {
        r.U32(16, ulSub).Addr(28, kCluster).Net16(36, usPort).U32(40, static_cast<uint32_t>(items.size()));
        for (size_t i = 0; i < items.size(); i++) r.U32(44 + 56 * i, items[i].first).U32(48 + 56 * i, items[i].second);
        EXPECT_EQ(0, r.Run(59, 64016));
        EXPECT_EQ(0, r.rc());
        EXPECT_EQ(64016, r.len());
        return r.i32(20);
    }
    int32_t Sda(uint32_t ulSub, uint16_t usPort, const std::vector<std::pair<uint32_t, uint32_t>>& items = {})
    {
        Rec r;
        return Sda(r, ulSub, usPort, items);
    }
};

TEST_F(AffinityCommandsTest, ServerDirectedAffinitySubCommandTable)
{
    /* Answers that do not depend on the table's contents. */
    struct Case {
        const char* name;
        uint32_t sub;
        const char* cluster;
        uint16_t port;
        int32_t expected;
    } cases[] = {
        {"unknown sub-command", 7, kCluster, 443, EXC_ERR_SDA_BAD_SUBCOMMAND},
        {"no cluster", 173, "192.0.2.99", 443, EXC_ERR_SDA_NO_CLUSTER},
        {"no port", 173, kCluster, 444, EXC_ERR_SDA_NO_PORT},
        {"not sticky", 173, kCluster, 80, EXC_ERR_NOT_STICKY},
        {"insert on sticky time 300", 1, kCluster, 8443, EXC_ERR_SDA_STICKY_TIME},
        {"delete on sticky time 300", 2, kCluster, 8443, EXC_ERR_SDA_STICKY_TIME},
        {"delete all on sticky time 300", 3, kCluster, 8443, EXC_ERR_SDA_STICKY_TIME},
        {"collect and list on sticky time 300", 4, kCluster, 8443, 0},
        {"list on sticky time 300", 173, kCluster, 8443, 0},
    };
    for (const Case& c : cases) {
        Rec r;
        r.U32(16, c.sub).Addr(28, c.cluster).Net16(36, c.port);
        ASSERT_EQ(0, r.Run(59, 64016)) << c.name;
        EXPECT_EQ(0, r.rc()) << c.name;
        EXPECT_EQ(c.expected, r.i32(20)) << c.name;
        EXPECT_EQ(1000000u, r.u32(24)) << c.name;
    }
}

TEST_F(AffinityCommandsTest, PlaceListCollectAndRemove)
{
    const uint32_t a = Wire("203.0.113.5"), b = Wire("203.0.113.6"), c = Wire("198.51.100.77");
    Rec ins;
    ASSERT_EQ(0, Sda(ins, 1, 443, {{a, Wire(kServer1)}, {b, Wire(kServer2)}, {c, Wire(kServer2)}, {a, Wire(kServer2)},
                                   {Wire("203.0.113.9"), Wire("198.51.100.99")}}));
    EXPECT_EQ(0, ins.i32(44 + 16));
    EXPECT_EQ(0, ins.i32(44 + 56 + 16));
    EXPECT_EQ(0, ins.i32(44 + 112 + 16));
    EXPECT_EQ(EXC_ERR_AFFINITY_EXISTS, ins.i32(44 + 168 + 16));
    EXPECT_EQ(EXC_ERR_NO_SERVER, ins.i32(44 + 224 + 16));

    /* 52 with detail: every record with its server's key and the pinned use count. */
    Rec info(true);
    info.Addr(28, kCluster).Net16(36, 443).U32(40, 1);
    ASSERT_EQ(0, info.Run(52, 64016));
    EXPECT_EQ(3u, info.u32(40));
    EXPECT_EQ(0xFFFFFFFFu, info.u32(32));
    EXPECT_EQ(EXC_AFFINITY_ADDRESS, info.u16(38));
    for (uint32_t i = 0; i < 3; i++) {
        const uint32_t off = 44 + 56 * i;
        EXPECT_EQ(1u + EXC_AT_SDA_PIN, info.u32(off + 12));
        EXPECT_EQ(info.u32(off + 4) == Wire(kServer1) ? 1u : 2u, info.u32(off + 8));
        EXPECT_EQ(0, info.u16(off + 20));
    }

    /* 4 with a client filter: that client's records only, age 0; with a server filter: its records. */
    TH_SetTime(1000100);
    Rec byClient;
    ASSERT_EQ(0, Sda(byClient, 4, 443, {{a, 0}}));
    ASSERT_EQ(1u, byClient.u32(40));
    EXPECT_EQ(a, byClient.u32(44));
    EXPECT_EQ(Wire(kServer1), byClient.u32(48));
    EXPECT_EQ(0u, byClient.u32(60));
    Rec byServer;
    ASSERT_EQ(0, Sda(byServer, 4, 443, {{0, Wire(kServer2)}}));
    EXPECT_EQ(2u, byServer.u32(40));
    Rec all;
    ASSERT_EQ(0, Sda(all, 173, 443));
    EXPECT_EQ(3u, all.u32(40));

    Rec del;
    ASSERT_EQ(0, Sda(del, 2, 443, {{a, 0}, {a, 0}}));
    EXPECT_EQ(0, del.i32(44 + 16));
    EXPECT_EQ(EXC_ERR_NO_AFFINITY_RECORD, del.i32(44 + 56 + 16));
    ASSERT_EQ(0, Sda(3, 443));
    Rec empty;
    ASSERT_EQ(0, Sda(empty, 173, 443));
    EXPECT_EQ(0u, empty.u32(40));
}

TEST_F(AffinityCommandsTest, AffinityInfoRefusals)
{
    struct Case {
        const char* name;
        const char* cluster;
        uint16_t port;
        int32_t expected;
    } cases[] = {
        {"no cluster", "192.0.2.99", 443, EXC_ERR_NO_CLUSTER},
        {"no port", kCluster, 444, EXC_ERR_FAILED},
        {"not sticky", kCluster, 80, EXC_ERR_NOT_STICKY},
    };
    for (const Case& c : cases) {
        Rec r;
        r.Addr(28, c.cluster).Net16(36, c.port).U32(40, 1).U32(32, 0x77777777);
        EXPECT_EQ(c.expected, r.Run(52, 64016)) << c.name;
        EXPECT_EQ(0u, r.u32(40)) << c.name;
        EXPECT_EQ(1000000u, r.u32(24)) << c.name;
        EXPECT_EQ(0x77777777u, r.u32(32)) << c.name << ": the mask only on success";
        EXPECT_EQ(64016, r.len()) << c.name;
    }
}

TEST_F(AffinityCommandsTest, AffinityListsStopInsideTheRecord)
{
    EXC_MPCheckSpace(&pexec->mpAffinityRecords, 3, EXC_MP_LOCK_CONFIG);
    for (uint32_t batch = 0; batch < 2; batch++) {
        Rec ins;
        std::vector<std::pair<uint32_t, uint32_t>> items;
        for (uint32_t i = 0; i < 700; i++)
            items.push_back({EXC_WireAddr(10, static_cast<uint8_t>(batch), static_cast<uint8_t>(i >> 8),
                                          static_cast<uint8_t>(i)),
                             Wire(kServer1)});
        ASSERT_EQ(0, Sda(ins, 1, 443, items));
        for (uint32_t i = 0; i < 700; i++) ASSERT_EQ(0, ins.i32(44 + 56 * i + 16)) << i;
    }
    Rec info(true);
    info.Addr(28, kCluster).Net16(36, 443).U32(40, 1);
    ASSERT_EQ(0, info.Run(52, 64016));
    EXPECT_EQ(1142u, info.u32(40));
    Rec count(true);
    count.Addr(28, kCluster).Net16(36, 443);
    ASSERT_EQ(0, count.Run(52, 64016));
    EXPECT_EQ(1400u, count.u32(40));
    for (uint32_t sub : {4u, 173u}) {
        Rec list(true);
        ASSERT_EQ(0, Sda(list, sub, 443, {}));
        EXPECT_EQ(1142u, list.u32(40)) << sub;
    }
    /* A count beyond the record is cut to what it holds. */
    Rec del(true);
    del.U32(16, 2).Addr(28, kCluster).Net16(36, 443).U32(40, 0xFFFFFFFF);
    ASSERT_EQ(0, del.Run(59, 64016));
    ASSERT_EQ(0, Sda(3, 443));
}

/* ---- 53, 55, 62, 69 ---- */

TEST_F(ConnectionCommandsTest, XMiscReportsZeroesAndSets)
{
    pdbgTheZTDebug->CntSndEncap = 7;
    pdbgTheZTDebug->aulReserved[4] = 9;
    pctTheZTConnectionTable->statsClient.aulCount[4][1] = 5;
    Rec report;
    report.U32(16, 1).Fill(20, 260, 0xEE);
    ASSERT_EQ(0, report.Run(53, 280));
    for (uint32_t off = 16; off < 144; off += 4) EXPECT_EQ(0u, report.u32(off)) << off;
    EXPECT_EQ(7u, report.u32(144));
    EXPECT_EQ(9u, report.u32(144 + 31 * 4));
    EXPECT_EQ(0xEE, report.u8(272)) << "the report ends at 271";

    Rec zero;
    ASSERT_EQ(0, zero.Run(53, 280));
    for (uint32_t off = 16; off < 272; off += 4) EXPECT_EQ(0u, zero.u32(off)) << off;
    EXPECT_EQ(0u, pdbgTheZTDebug->aulReserved[4]);
    EXPECT_EQ(0u, pctTheZTConnectionTable->statsClient.aulCount[4][1]);

    struct Case {
        uint32_t sub;
        uint32_t arg;
    } sets[] = {{34, 120}, {36, 0x10578}, {44, 0x100}};
    for (const Case& c : sets) {
        Rec r;
        r.U32(16, c.sub).U32(20, c.arg);
        EXPECT_EQ(0, r.Run(53, 280)) << c.sub;
        EXPECT_EQ(c.sub, r.u32(16)) << "sets do not report";
    }
    EXPECT_EQ(120u, pexec->ulBpsInterval);
    EXPECT_EQ(0x0578, pexec->usProxyMss);
    EXPECT_EQ(0, pexec->bSendRstToStray);

    pexec->TraceLevel = 1;
    Rec stats;
    stats.U32(16, 45);
    ASSERT_EQ(0, stats.Run(53, 280));
    EXPECT_NE(std::string::npos, TH_LogText().find("ClientCRs:"));
    EXPECT_NE(std::string::npos, TH_LogText().find("ServerCRs:"));
}

TEST_F(ConnectionCommandsTest, InterfaceStubsAndTheEightArgumentHook)
{
    Rec nic;
    nic.U32(16, 5);
    ASSERT_EQ(0, nic.Run(55, 2132));
    EXPECT_EQ(0u, nic.u32(16));
    EXPECT_EQ(68, nic.len());
    Rec addr;
    addr.U32(24, 0xFFFFFFFF);
    ASSERT_EQ(0, addr.Run(62, 280));
    EXPECT_EQ(0u, addr.u32(24));
    EXPECT_EQ(280, addr.len());
    /* The test host answers as the user-space library; the kernel module answers -1 (its own tests). */
    Rec dos;
    EXPECT_EQ(0, dos.Run(69, 280));
}

/* ---- 65 and 66 ---- */

TEST_F(ConnectionCommandsTest, BytesReportLayoutAndSetRoundTrip)
{
    /* One cluster with two ports of one server each (port 80 drops its second server). */
    Rec rm;
    rm.Text(16, 68, "srv2").U32(84, 2).Addr(88, kCluster).Net16(92, 80);
    ASSERT_EQ(0, rm.Run(28, 812));
    ASSERT_EQ(0, AddPort(kCluster, 443));
    ASSERT_EQ(0, AddServer(kCluster, 443, 7, kServer2));
    Cluster* pclus = FindPort(kCluster, 80)->pclus;
    pexec->ulBytesTransferred = 900;
    pexec->ulBytesPerSecond = 15;
    pclus->ulBytesTransferred = 800;
    FindServer(7, 443)->ulUnreportedBytes = 321;
    FindServer(7, 443)->ulBytesTransferred = 40;
    FindPort(kCluster, 80)->ulBytesTransferred = 60;

    Rec get(true);
    ASSERT_EQ(0, get.Run(65, 64016));
    EXPECT_EQ(900u, get.u32(16));
    EXPECT_EQ(15u, get.u32(20));
    ASSERT_EQ(1u, get.u32(24));
    /* Cluster at 80, ports in list order (newest first), each followed by its server. */
    EXPECT_EQ(kCluster, get.addr(80));
    EXPECT_EQ(800u, get.u32(84));
    EXPECT_EQ(2u, get.u32(92));
    EXPECT_EQ(443, get.net16(132));
    EXPECT_EQ(1u, get.u32(132 + 12));
    EXPECT_EQ(kServer2, get.addr(168));
    EXPECT_EQ(0u, get.u32(172)) << "65 does not write the key";
    EXPECT_EQ(321u, get.u32(176));
    EXPECT_EQ(40u, get.u32(180));
    EXPECT_EQ(80, get.net16(188));
    EXPECT_EQ(60u, get.u32(192));
    EXPECT_EQ(kServer1, get.addr(224));

    /* 66 over the same layout: new rates, server keys at 4 of their entries. */
    Rec set(true);
    std::memcpy(const_cast<uint8_t*>(set.bytes(0)) + 16, get.bytes(16), 244 - 16);
    set.U32(20, 1111).U32(88, 2222).U32(140, 3333).U32(168 + 4, 7).U32(184, 4444);
    set.U32(196, 5555).U32(224 + 4, 1).U32(240, 6666);
    ASSERT_EQ(0, set.Run(66, 64016));
    EXPECT_EQ(1111u, pexec->ulBytesPerSecond);
    EXPECT_EQ(2222u, pclus->ulBytesPerSecond);
    EXPECT_EQ(3333u, FindPort(kCluster, 443)->ulBytesPerSecond);
    EXPECT_EQ(4444u, FindServer(7, 443)->ulBytesPerSecond);
    EXPECT_EQ(5555u, FindPort(kCluster, 80)->ulBytesPerSecond);
    EXPECT_EQ(6666u, FindServer(1)->ulBytesPerSecond);

    Rec again;
    ASSERT_EQ(0, again.Run(65, 64016));
    EXPECT_EQ(1111u, again.u32(20));
    EXPECT_EQ(4444u, again.u32(184));
    EXPECT_EQ(6666u, again.u32(240));

    /* An unknown cluster is skipped with its children; the walk steps over them by the counts. */
    Rec skip(true);
    skip.U32(24, 2).Addr(80, "192.0.2.99").U32(92, 1).Net16(132, 80).U32(140, 1).U32(144, 1);
    skip.U32(168 + 4, 1).U32(184, 7777);
    skip.Addr(188, kCluster).U32(196, 8888).U32(200, 0);
    ASSERT_EQ(0, skip.Run(66, 64016));
    EXPECT_EQ(6666u, FindServer(1)->ulBytesPerSecond);
    EXPECT_EQ(8888u, pclus->ulBytesPerSecond);

    /* Counts far beyond the record: the walk ends at its end. */
    Rec huge(true);
    huge.U32(24, 0xFFFFFFFF);
    for (uint32_t off = 80; off + 52 <= 64016; off += 52) huge.U32(off + 12, 0xFFFFFFFF);
    ASSERT_EQ(0, huge.Run(66, 64016));
}

/* Many clusters and ports: the reports fill the record and their counts match what they wrote. */
TEST_F(ConnectionCommandsTest, ReportsOfManyPortsStopInsideTheRecord)
{
    ClusterSet* pcs = pexec->pClusterSet;
    pcs->MaxNumberOfClusters = 100;
    EXC_MPCheckSpace(&pexec->mpClusters, 1, EXC_MP_LOCK_CONFIG);
    EXC_MPCheckSpace(&pexec->mpPorts, 240, EXC_MP_LOCK_CONFIG);
    for (uint32_t c = 0; c < 6; c++) {
        Cluster* pclus = nullptr;
        ASSERT_EQ(0, EXC_CSInsertCluster(pcs, EXC_WireAddr(192, 0, 2, static_cast<uint8_t>(100 + c)), &pclus));
        pclus->MaxNumberOfPorts = 1000;
        for (uint32_t p = 0; p < 900; p++) {
            Port* pport = nullptr;
            ASSERT_EQ(0, EXC_CInsertPort(pclus, EXC_Htons(static_cast<uint16_t>(1000 + p)), &pport));
            pport->ulMaxHalfOpen = 3;
            pport->bDiscardSYNs = p == 7 ? 1 : 0;
        }
    }

    Rec half(true);
    ASSERT_EQ(0, half.Run(67, 64016));
    ASSERT_EQ(5333u, half.u32(16));
    uint32_t ulDiscarding = 0;
    for (uint32_t i = 0; i < 5333; i++) ulDiscarding += half.u8(20 + 12 * i + 8);
    EXPECT_EQ(5u, ulDiscarding);

    Rec bytes(true);
    ASSERT_EQ(0, bytes.Run(65, 64016));
    /* Walk the answer by its own counts: it must end inside the record. */
    uint32_t off = 80;
    const uint32_t ulClusters = bytes.u32(24);
    EXPECT_EQ(2u, ulClusters);
    for (uint32_t c = 0; c < ulClusters; c++) {
        const uint32_t ulPorts = bytes.u32(off + 12);
        off += 52;
        for (uint32_t p = 0; p < ulPorts; p++) {
            EXPECT_EQ(0u, bytes.u32(off + 12));
            off += 36;
        }
    }
    EXPECT_LE(off, 64016u);
    EXPECT_GT(off + 36, 64016u) << "the record is filled";
}

TEST_F(ConnectionCommandsTest, HalfOpenAndAttackingAddresses)
{
    ASSERT_EQ(0, AddPort(kCluster, 443, 0, 2));
    FindPort(kCluster, 443)->bDiscardSYNs = 1;
    Rec half;
    ASSERT_EQ(0, half.Run(67, 64016));
    ASSERT_EQ(1u, half.u32(16));
    EXPECT_EQ(kCluster, half.addr(20));
    EXPECT_EQ(443, half.net16(24));
    EXPECT_EQ(1, half.u8(28));

    TH_SetTime(1000000);
    Insert(Wire(kCluster), Wire(kClient), EXC_Htons(443), EXC_Htons(40001), FindServer(1), EXC_TCPS_SNRCV);
    Insert(Wire(kCluster), Wire(kClient), EXC_Htons(443), EXC_Htons(40002), FindServer(1), EXC_TCPS_SNSNT);
    Insert(Wire(kCluster), Wire("203.0.113.8"), EXC_Htons(443), EXC_Htons(40001), FindServer(1), EXC_TCPS_SNRCV);
    Insert(Wire(kCluster), Wire("203.0.113.9"), EXC_Htons(443), EXC_Htons(40001), FindServer(1), EXC_TCPS_ESTBD);
    TH_SetTime(1000010);
    Rec att(true);
    att.Addr(16, kCluster).Net16(20, 443);
    ASSERT_EQ(0, att.Run(68, 64016));
    EXPECT_EQ(2u, att.u32(24));
    EXPECT_EQ(10u, att.u32(28));
    EXPECT_EQ(3u, att.u32(32));
    uint32_t ulSum = 0;
    for (uint32_t i = 0; i < 2; i++) ulSum += att.u32(36 + 8 * i + 4);
    EXPECT_EQ(3u, ulSum);
}

} // namespace
