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
#include "command_offsets.h"
#include "command_record.h"

namespace {

const char* const kCluster = "192.0.2.10";
const char* const kClient = "203.0.113.7";
const char* const kServer1 = "198.51.100.1";
const char* const kServer2 = "198.51.100.2";

/* The layouts only these tests use; the numbers are written on their own, as in command_offsets.h. */
namespace NicInfoOff {
// The count field of command 55 and the size its record is sent with; the answer is shorter,
// kAnswerLength bytes.
constexpr uint32_t kCount = 16, kSize = 2132; /* as sent */
constexpr int32_t kAnswerLength = 68;
}  // namespace NicInfoOff

namespace NicAddrOff {
// Command 62: the one address field the answer rewrites.
constexpr uint32_t kAddress = 24, kSize = 280;
}  // namespace NicAddrOff

/* Commands 65 and 66: a header, then each cluster's entry followed by its ports', each by its servers'. */
namespace BytesTransferredOff {
// Header fields of commands 65 and 66; entries start at byte 80.
constexpr uint32_t kBytesTransferred = 16, kBytesPerSecond = 20, kNumClusters = 24, kEntries = 80;
}  // namespace BytesTransferredOff

namespace BytesClusterOff {
// A cluster entry of 52 bytes; kNumPorts says how many port entries follow it.
constexpr uint32_t kClusterAddr = 0, kBytesTransferred = 4, kBytesPerSecond = 8, kNumPorts = 12, kSize = 52;
}  // namespace BytesClusterOff

namespace BytesPortOff {
// A port entry of 36 bytes; kNumServers says how many server entries follow it.
constexpr uint32_t kPort = 0, kBytesTransferred = 4, kBytesPerSecond = 8, kNumServers = 12, kSize = 36;
}  // namespace BytesPortOff

namespace BytesServerOff {
// A server entry of 20 bytes; 66 reads kServerIdKey to find the server, while 65 leaves it
// unwritten.
constexpr uint32_t kServerAddr = 0, kServerIdKey = 4, kUnreportedBytes = 8, kBytesTransferred = 12,
                   kBytesPerSecond = 16, kSize = 20;
}  // namespace BytesServerOff

/* Command 67. */
namespace HalfOpenInfoOff {
// Command 67: a count, then 12-byte entries naming a cluster, a port and whether that port
// discards SYNs.
constexpr uint32_t kCount = 16, kItems = 20;
}  // namespace HalfOpenInfoOff

namespace HalfOpenEntryOff {
constexpr uint32_t kClusterAddr = 0, kPort = 4, kDiscardSyns = 8, kSize = 12;
}  // namespace HalfOpenEntryOff

class ConnectionCommandsTest : public ::testing::Test {
protected:
    // The lock bookkeeping is reset so that the teardown checks see only what the test itself
    // takes.
    void SetUp() override
    {
        ASSERT_EQ(0, TH_MakeExecutor());
        TH_ResetLocks();
        pexec = TH_Exec();
        ASSERT_EQ(0, AddCluster(kCluster));
        ASSERT_EQ(0, AddPort(kCluster, 80));
        ASSERT_EQ(0, AddServer(kCluster, 80, 1, kServer1));
        ASSERT_EQ(0, AddServer(kCluster, 80, 2, kServer2));
        // Grows the connection-record pool before records are inserted under the table lock.
        EXC_MPCheckSpace(&pexec->mpConnectionRecords, 3, EXC_MP_LOCK_CONNECTION_TABLE);
    }
    void TearDown() override
    {
        // Removing the clusters takes their servers' records with them; the table must then be
        // empty.
        ASSERT_EQ(0, RemoveEveryCluster());
        EXPECT_EQ(0u, TableSize());
        // A lock still held or taken out of order fails the test, showing the first violation's
        // text.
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
    // Looks up a server of port usPort in kCluster by key; the result stays null when the key is
    // unknown.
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
        using namespace ConnectionKeyOff;
        // The fields a key command reads: client port and address, cluster port and address, and
        // the server key; kUnread gets an address no test expects back.
        r.Net16(kClientPort, usClientPort).Addr(kClientAddr, pszClient).Net16(kClusterPort, usClusterPort);
        r.Addr(kUnread, "192.0.2.99").U32(kServerIdKey, ulKey).Addr(kClusterAddr, pszCluster);
        return r.Run(iCmd, kSize);
    }

    /* A record as the packet path makes it, under lockConnectionTable. */
    ConnectionRecord* Insert(uint32_t ulCluster, uint32_t ulClient, uint16_t usClusterPort, uint16_t usClientPort,
                             Server* ps, uint8_t ucState = EXC_TCPS_ESTBD)
    {
        ConnectionRecord* pcr = nullptr;
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        // Inserted and stamped under lockConnectionTable as the packet path does: previous state
        // SNRCV, current state established unless given.
        EXPECT_EQ(0, EXC_CTInsertRecord(pctTheZTConnectionTable, ulCluster, ulClient, usClusterPort, usClientPort,
                                        &pcr));
        // A failed insertion has already failed the EXPECT above; null goes back to the caller.
        if (pcr == nullptr) return nullptr;
        pcr->psrv = ps;
        pcr->ucPreviousTCPState = EXC_TCPS_SNRCV;
        pcr->ucCurrentTCPState = ucState;
        return pcr;
    }
    // Looks a record up by its four-part key, converting text addresses and host-order ports to
    // wire form.
    ConnectionRecord* Find(const char* pszClient, uint16_t usClientPort, uint16_t usClusterPort = 80)
    {
        ConnectionRecord* pcr = nullptr;
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        EXC_CTFindRecord(pctTheZTConnectionTable, Wire(kCluster), Wire(pszClient), EXC_Htons(usClusterPort),
                         EXC_Htons(usClientPort), &pcr);
        return pcr;
    }
    // Counts records by walking each bucket's element chain in the connection table.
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
    // With server 2 marked down on port 80, allocation to it is refused, and none of the refused
    // commands left a record.
    EXC_PMarkServerDown(FindPort(kCluster, 80), FindServer(2));
    EXPECT_EQ(EXC_ERR_SERVER_DOWN, KeyCommand(34, kClient, 40000, 80, 2));
    EXPECT_EQ(0u, TableSize());
}

/*
 * A content-routing port chooses the server by the request: a record placed by
 * hand there was never counted at its start, so its request drove the
 * server's and the port's active counts below zero. The port is refused as
 * the FTP data port is, and nothing is placed; its plain neighbour still
 * takes the record.
 */
TEST_F(ConnectionCommandsTest, AllocateConnectionRefusesAContentRoutingPort)
{
    {
        // Command 10 with only the method flag set adds port 81 with method CBR, which the check
        // below confirms by bCbrProxy.
        Rec r;
        using namespace PortOff;
        r.Addr(kClusterAddress, kCluster).Net16(kPortNumber, 81).U16(kMethod, EXC_PAYLOAD_METHOD_CBR);
        r.U8(kSetMethod, 1);
        ASSERT_EQ(0, r.Run(10, kSize));
    }
    ASSERT_EQ(0, AddServer(kCluster, 81, 1, kServer1));
    ASSERT_NE(0, FindPort(kCluster, 81)->bCbrProxy);

    // 34 on that port answers EXC_ERR_FTP_DATA_PORT and places nothing, so 63 then finds no
    // record.
    EXPECT_EQ(EXC_ERR_FTP_DATA_PORT, KeyCommand(34, kClient, 40000, 81, 1));
    EXPECT_EQ(nullptr, Find(kClient, 40000, 81));
    EXPECT_EQ(EXC_ERR_NO_CONNECTION, KeyCommand(63, kClient, 40000, 81, 1));
    EXPECT_EQ(0u, TableSize());

    EXPECT_EQ(0, KeyCommand(34, kClient, 40000, 80, 1)) << "the plain port beside it";
    EXPECT_EQ(1u, TableSize());
    EXPECT_EQ(0, KeyCommand(63, kClient, 40000, 80, 1));
}

TEST_F(ConnectionCommandsTest, AllocatedRecordIsLinkedAndRemovedByDeallocate)
{
    // The clock is fixed so that the record's ts and tib can be checked against it.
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
    // iHTI must equal the table's hash of the same four fields, so that deletion looks in the
    // bucket the record sits in.
    EXPECT_EQ(static_cast<int32_t>(EXC_CTHashIndex(Wire(kCluster), Wire(kClient), EXC_Htons(80), EXC_Htons(40000))),
              pcr->iHTI);

    /* Again on the same key: the record is reused. */
    ASSERT_EQ(0, KeyCommand(34, kClient, 40000, 80, 1));
    // Reallocating the same key reuses the one record and moves it to server 1.
    EXPECT_EQ(1u, TableSize());
    EXPECT_EQ(FindServer(1), Find(kClient, 40000)->psrv);

    /* 63 names any server of the port; the record goes. */
    ASSERT_EQ(0, KeyCommand(63, kClient, 40000, 80, 2));
    EXPECT_EQ(0u, TableSize());
    // A second deallocation finds nothing to remove.
    EXPECT_EQ(EXC_ERR_NO_CONNECTION, KeyCommand(63, kClient, 40000, 80, 2));
}

TEST_F(ConnectionCommandsTest, DeallocateGivesBackTheHalfOpenCountOfARevivedRecord)
{
    Port* pport = FindPort(kCluster, 80);
    // A nonzero ulMaxHalfOpen makes the port count half-open records.
    pport->ulMaxHalfOpen = 10;
    ASSERT_EQ(0, KeyCommand(34, kClient, 40000, 80, 2));
    /* The client's SYN revived it and the guard counted it half-open. */
    ConnectionRecord* pcr = Find(kClient, 40000);
    // Stamped by hand as a revived record: allocated flag only, LISTEN to SYN-received, then
    // counted half-open once, which leaves the port at 1.
    pcr->ucFlags = EXC_CRF_ALLOCATED;
    pcr->ucPreviousTCPState = EXC_TCPS_LISTN;
    pcr->ucCurrentTCPState = EXC_TCPS_SNRCV;
    EXC_CRIncrementHalfOpen(pcr, pport);
    ASSERT_EQ(1u, pport->ulNumHalfOpen);
    // Deallocation must give that count back on the port and on server 2, to 0, as well as delete
    // the record.
    ASSERT_EQ(0, KeyCommand(63, kClient, 40000, 80, 2));
    EXPECT_EQ(0u, pport->ulNumHalfOpen);
    EXPECT_EQ(0u, FindServer(2)->ulNumHalfOpen);
    EXPECT_EQ(0u, TableSize());
}

TEST_F(ConnectionCommandsTest, DeallocateLeavesRecordsOfThePacketPath)
{
    // A record placed as the packet path places it is not one 63 removes: it answers
    // EXC_ERR_NO_CONNECTION and the record stays.
    Insert(Wire(kCluster), Wire(kClient), EXC_Htons(80), EXC_Htons(40000), FindServer(1));
    EXPECT_EQ(EXC_ERR_NO_CONNECTION, KeyCommand(63, kClient, 40000, 80, 1));
    EXPECT_EQ(1u, TableSize());
}

TEST_F(ConnectionCommandsTest, AllocateOverLiveConnectionEndsItsCountsAndPartner)
{
    // Server 1's and the port's counts are checked after each case.
    Server* ps1 = FindServer(1);
    Port* pport = FindPort(kCluster, 80);
    pport->ulMaxHalfOpen = 10;
    struct Case {
        const char* name;
        uint8_t state;
    } cases[] = {{"established", EXC_TCPS_ESTBD}, {"half-open", EXC_TCPS_SNRCV}, {"closing", EXC_TCPS_LSTAK}};
    for (const Case& c : cases) {
        // Per case: a client record on server 1 and a server-side partner linked both ways through
        // pcrNAT, both counted as started, also counted finishing in a closing state, and counted
        // half-open on the port in SNRCV.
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

        // Allocating the client's key to server 2 must undo every count the two records held,
        // delete the partner and reuse the client record, now unlinked and on server 2.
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
        // Reset so that each case starts from the same server counts.
        ps1->ulCompleteConnections = 0;
    }
}

/* ---- 39 ---- */

TEST_F(ConnectionCommandsTest, ConnectionInfoCountsDumpsAndStopsInsideTheRecord)
{
    // 2000 established records on server 1, spread over 200 client addresses with distinct client
    // ports.
    Server* ps1 = FindServer(1);
    for (uint32_t i = 0; i < 2000; i++)
        Insert(Wire(kCluster), EXC_WireAddr(203, 0, 113, static_cast<uint8_t>(i % 200)), EXC_Htons(80),
               EXC_Htons(static_cast<uint16_t>(30000 + i)), ps1);
    TH_SetTime(1000777);

    // With detail on, only 1066 items fit the record: the count says 1066 and the answer's length
    // is the whole record.
    Rec detail(true);
    detail.U32(ConnectionInfoOff::kDetail, 1);
    ASSERT_EQ(0, detail.Run(39, kRecordSize));
    EXPECT_EQ(1066u, detail.u32(ConnectionInfoOff::kCount));
    EXPECT_EQ(0u, detail.u32(ConnectionInfoOff::kBufferedPackets));
    EXPECT_EQ(1000777u, detail.u32(ConnectionInfoOff::kTimeNow));
    EXPECT_EQ(static_cast<int32_t>(kRecordSize), detail.len());
    using namespace ConnectionDumpOff;
    for (uint32_t i = 0; i < 1066; i++) {
        const uint32_t off = ConnectionInfoOff::kItems + kSize * i;
        ASSERT_EQ(kCluster, detail.addr(off + kClusterAddr)) << i;
        ASSERT_EQ("203.0.113.", detail.addr(off + kClientAddr).substr(0, 10)) << i;
        ASSERT_EQ(80, detail.net16(off + kClusterPort)) << i;
        ASSERT_EQ(kServer1, detail.addr(off + kServerAddr)) << i;
        ASSERT_EQ(0u, detail.u32(off + kPoolRef)) << i; /* references go out as 0 */
        ASSERT_EQ(EXC_TCPS_ESTBD, detail.u8(off + kCurrentTcpState)) << i;
    }
    /* Nothing past the last item. */
    for (uint32_t off = ConnectionInfoOff::kItems + kSize * 1066; off < kRecordSize; off++)
        ASSERT_EQ(0, detail.u8(off)) << off;

    // Without detail the count covers every record, 2000, not just what would fit.
    Rec count(true);
    ASSERT_EQ(0, count.Run(39, kRecordSize));
    EXPECT_EQ(2000u, count.u32(ConnectionInfoOff::kCount));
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
    // Each case fills only the filters it names, plus the cluster; kBufferedPackets counts the
    // packets of matching records, and only the port 443 record has one.
    for (const Case& c : cases) {
        using namespace ConnectionInfoOff;
        Rec r;
        if (c.client != nullptr) r.Addr(kClientAddr, c.client);
        if (c.clientPort != 0) r.Net16(kClientPort, c.clientPort);
        r.Addr(kClusterAddr, kCluster);
        if (c.clusterPort != 0) r.Net16(kClusterPort, c.clusterPort);
        if (c.server != nullptr) r.Addr(kServerAddr, c.server);
        r.U32(kDetail, 1);
        ASSERT_EQ(0, r.Run(39, kRecordSize)) << c.name;
        EXPECT_EQ(c.expected, r.u32(kCount)) << c.name;
        EXPECT_EQ(c.buffered, r.u32(kBufferedPackets)) << c.name;
        // Every listed item must be on the server the case filters by.
        for (uint32_t i = 0; c.server != nullptr && i < c.expected; i++) {
            EXPECT_EQ(c.server, r.addr(kItems + ConnectionDumpOff::kSize * i + ConnectionDumpOff::kServerAddr))
                << c.name;
        }
    }
    // Cleared before the records are deleted.
    pcrBuffering->pnpsBufData = nullptr;
    /* No server owns it, so removing the clusters would leave it. */
    EXC_LockGuard guard(&pexec->lockConnectionTable);
    // Deleted by hand under the guard's table lock, before TearDown checks that the table is
    // empty.
    EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcrServerless);
}

TEST_F(ConnectionCommandsTest, ConnectionInfoTakesConfigBeforeTheTable)
{
    Insert(Wire(kCluster), Wire(kClient), EXC_Htons(80), EXC_Htons(40001), FindServer(1));
    // Resets the lock counts so that only command 39's takes are seen.
    TH_ResetLocks();
    Rec r;
    ASSERT_EQ(0, r.Run(39, kRecordSize));
    // Each lock is taken once per bucket, EXC_CT_NUM_BUCKETS times, config before table, with no
    // violation recorded.
    EXPECT_EQ(EXC_CT_NUM_BUCKETS, TH_LockTakes(EXC_LOCK_CONFIG));
    EXPECT_EQ(EXC_CT_NUM_BUCKETS, TH_LockTakes(EXC_LOCK_CONNECTION_TABLE));
    EXPECT_EQ(0u, TH_LockViolations());
}

/* ---- 52 and 59 ---- */

class AffinityCommandsTest : public ConnectionCommandsTest {
protected:
    // Port 443 gets sticky time 1 and both servers, port 8443 sticky time 300 and no servers; port
    // 80 stays non-sticky.
    void SetUp() override
    {
        ConnectionCommandsTest::SetUp();
        ASSERT_EQ(0, AddPort(kCluster, 443, 1));
        ASSERT_EQ(0, AddServer(kCluster, 443, 1, kServer1));
        ASSERT_EQ(0, AddServer(kCluster, 443, 2, kServer2));
        ASSERT_EQ(0, AddPort(kCluster, 8443, 300));
        // Grows the affinity-record pool before records are placed.
        EXC_MPCheckSpace(&pexec->mpAffinityRecords, 3, EXC_MP_LOCK_CONFIG);
    }
    /* Command 59 on a port; items are (client, server) pairs. Returns the command's answer. */
    int32_t Sda(Rec& r, uint32_t ulSub, uint16_t usPort, const std::vector<std::pair<uint32_t, uint32_t>>& items = {})
    {
        using namespace ServerDirectedAffinityOff;
        // Fills sub-command, cluster, port, item count and (client, server) pairs at kItems; Run
        // and rc must be 0 and the length the whole record, while the sub-command's own answer is
        // read from kAnswer.
        r.U32(kSubCommand, ulSub).Addr(kClusterAddr, kCluster).Net16(kPort, usPort);
        r.U32(kCount, static_cast<uint32_t>(items.size()));
        for (size_t i = 0; i < items.size(); i++) {
            const uint32_t off = kItems + AffinityDumpOff::kSize * static_cast<uint32_t>(i);
            r.U32(off + AffinityDumpOff::kClientAddr, items[i].first);
            r.U32(off + AffinityDumpOff::kServerAddr, items[i].second);
        }
        EXPECT_EQ(0, r.Run(59, kRecordSize));
        EXPECT_EQ(0, r.rc());
        EXPECT_EQ(static_cast<int32_t>(kRecordSize), r.len());
        return r.i32(kAnswer);
    }
    /* The result of a placed or removed item. */
    static int32_t ItemResult(const Rec& r, uint32_t i)
    {
        // Item i's result sits in its entry at kItems + i * AffinityDumpOff::kSize.
        return r.i32(ServerDirectedAffinityOff::kItems + AffinityDumpOff::kSize * i + AffinityDumpOff::kResult);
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
    using namespace ServerDirectedAffinityOff;
    // Only sub-command, cluster and port are filled; kTimeNow carries the host clock, 1000000
    // here. Sticky time 300 refuses sub-commands 1, 2 and 3, while 4 and 173 still answer 0.
    for (const Case& c : cases) {
        Rec r;
        r.U32(kSubCommand, c.sub).Addr(kClusterAddr, c.cluster).Net16(kPort, c.port);
        ASSERT_EQ(0, r.Run(59, kRecordSize)) << c.name;
        EXPECT_EQ(0, r.rc()) << c.name;
        EXPECT_EQ(c.expected, r.i32(kAnswer)) << c.name;
        EXPECT_EQ(1000000u, r.u32(kTimeNow)) << c.name;
    }
}

TEST_F(AffinityCommandsTest, PlaceListCollectAndRemove)
{
    const uint32_t a = Wire("203.0.113.5"), b = Wire("203.0.113.6"), c = Wire("198.51.100.77");
    Rec ins;
    // Five items: a to server 1, b and c to server 2, a again to server 2, and a client paired
    // with an address that is no server.
    ASSERT_EQ(0, Sda(ins, 1, 443, {{a, Wire(kServer1)}, {b, Wire(kServer2)}, {c, Wire(kServer2)}, {a, Wire(kServer2)},
                                   {Wire("203.0.113.9"), Wire("198.51.100.99")}}));
    EXPECT_EQ(0, ItemResult(ins, 0));
    EXPECT_EQ(0, ItemResult(ins, 1));
    EXPECT_EQ(0, ItemResult(ins, 2));
    EXPECT_EQ(EXC_ERR_AFFINITY_EXISTS, ItemResult(ins, 3));
    EXPECT_EQ(EXC_ERR_NO_SERVER, ItemResult(ins, 4));

    /* 52 with detail: every record with its server's key and the pinned use count. */
    Rec info(true);
    // With detail on, command 52 turns the count field into the number of records listed, 3.
    info.Addr(AffinityInfoOff::kClusterAddr, kCluster).Net16(AffinityInfoOff::kPort, 443);
    info.U32(AffinityInfoOff::kDetailOrCount, 1);
    ASSERT_EQ(0, info.Run(52, kRecordSize));
    EXPECT_EQ(3u, info.u32(AffinityInfoOff::kDetailOrCount));
    // Port 443 reports an all-ones sticky mask and address affinity.
    EXPECT_EQ(0xFFFFFFFFu, info.u32(AffinityInfoOff::kStickyMask));
    EXPECT_EQ(EXC_AFFINITY_ADDRESS, info.u16(AffinityInfoOff::kAffinityType));
    for (uint32_t i = 0; i < 3; i++) {
        const uint32_t off = AffinityInfoOff::kItems + AffinityDumpOff::kSize * i;
        // Each record's use count is 1 plus EXC_AT_SDA_PIN, and its key matches its server: 1 for
        // server 1, 2 for server 2.
        EXPECT_EQ(1u + EXC_AT_SDA_PIN, info.u32(off + AffinityDumpOff::kNum));
        EXPECT_EQ(info.u32(off + AffinityDumpOff::kServerAddr) == Wire(kServer1) ? 1u : 2u,
                  info.u32(off + AffinityDumpOff::kServerIdKey));
        EXPECT_EQ(0, info.u16(off + AffinityDumpOff::kSslIdLength));
    }

    /* 4 with a client filter: that client's records only, age 0; with a server filter: its records. */
    using namespace ServerDirectedAffinityOff;
    TH_SetTime(1000100);
    Rec byClient;
    // A filter on client a finds its one record, to server 1.
    ASSERT_EQ(0, Sda(byClient, 4, 443, {{a, 0}}));
    ASSERT_EQ(1u, byClient.u32(kCount));
    EXPECT_EQ(a, byClient.u32(kItems + AffinityDumpOff::kClientAddr));
    EXPECT_EQ(Wire(kServer1), byClient.u32(kItems + AffinityDumpOff::kServerAddr));
    EXPECT_EQ(0u, byClient.u32(kItems + AffinityDumpOff::kAge));
    Rec byServer;
    // A filter on server 2 finds b's and c's records.
    ASSERT_EQ(0, Sda(byServer, 4, 443, {{0, Wire(kServer2)}}));
    EXPECT_EQ(2u, byServer.u32(kCount));
    Rec all;
    ASSERT_EQ(0, Sda(all, 173, 443));
    EXPECT_EQ(3u, all.u32(kCount));

    Rec del;
    // Deleting a twice: the first removes its record, the second answers
    // EXC_ERR_NO_AFFINITY_RECORD.
    ASSERT_EQ(0, Sda(del, 2, 443, {{a, 0}, {a, 0}}));
    EXPECT_EQ(0, ItemResult(del, 0));
    EXPECT_EQ(EXC_ERR_NO_AFFINITY_RECORD, ItemResult(del, 1));
    // Sub-command 3 removes the rest, so the list that follows is empty.
    ASSERT_EQ(0, Sda(3, 443));
    Rec empty;
    ASSERT_EQ(0, Sda(empty, 173, 443));
    EXPECT_EQ(0u, empty.u32(kCount));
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
    using namespace AffinityInfoOff;
    for (const Case& c : cases) {
        Rec r;
        // The count field is preset to 1 and the mask to 0x77777777.
        r.Addr(kClusterAddr, c.cluster).Net16(kPort, c.port).U32(kDetailOrCount, 1).U32(kStickyMask, 0x77777777);
        EXPECT_EQ(c.expected, r.Run(52, kRecordSize)) << c.name;
        // On refusal the count is zeroed and the time written, but the mask keeps the value sent
        // and the length is still the whole record.
        EXPECT_EQ(0u, r.u32(kDetailOrCount)) << c.name;
        EXPECT_EQ(1000000u, r.u32(kTimeNow)) << c.name;
        EXPECT_EQ(0x77777777u, r.u32(kStickyMask)) << c.name << ": the mask only on success";
        EXPECT_EQ(static_cast<int32_t>(kRecordSize), r.len()) << c.name;
    }
}

TEST_F(AffinityCommandsTest, AffinityListsStopInsideTheRecord)
{
    EXC_MPCheckSpace(&pexec->mpAffinityRecords, 3, EXC_MP_LOCK_CONFIG);
    // Two batches of 700 client addresses under 10.batch, all on server 1: 1400 records in all.
    for (uint32_t batch = 0; batch < 2; batch++) {
        Rec ins;
        std::vector<std::pair<uint32_t, uint32_t>> items;
        for (uint32_t i = 0; i < 700; i++)
            items.push_back({EXC_WireAddr(10, static_cast<uint8_t>(batch), static_cast<uint8_t>(i >> 8),
                                          static_cast<uint8_t>(i)),
                             Wire(kServer1)});
        ASSERT_EQ(0, Sda(ins, 1, 443, items));
        for (uint32_t i = 0; i < 700; i++) ASSERT_EQ(0, ItemResult(ins, i)) << i;
    }
    Rec info(true);
    info.Addr(AffinityInfoOff::kClusterAddr, kCluster).Net16(AffinityInfoOff::kPort, 443);
    info.U32(AffinityInfoOff::kDetailOrCount, 1);
    ASSERT_EQ(0, info.Run(52, kRecordSize));
    // Detailed, command 52 lists the 1142 items that fit; the plain count below still reports all
    // 1400.
    EXPECT_EQ(1142u, info.u32(AffinityInfoOff::kDetailOrCount));
    Rec count(true);
    count.Addr(AffinityInfoOff::kClusterAddr, kCluster).Net16(AffinityInfoOff::kPort, 443);
    ASSERT_EQ(0, count.Run(52, kRecordSize));
    EXPECT_EQ(1400u, count.u32(AffinityInfoOff::kDetailOrCount));
    using namespace ServerDirectedAffinityOff;
    // Sub-commands 4 and 173 stop at the same 1142.
    for (uint32_t sub : {4u, 173u}) {
        Rec list(true);
        ASSERT_EQ(0, Sda(list, sub, 443, {}));
        EXPECT_EQ(1142u, list.u32(kCount)) << sub;
    }
    /* A count beyond the record is cut to what it holds. */
    Rec del(true);
    // A delete with count 0xFFFFFFFF is cut to the items the record holds, and Run still answers
    // 0.
    del.U32(kSubCommand, 2).Addr(kClusterAddr, kCluster).Net16(kPort, 443).U32(kCount, 0xFFFFFFFF);
    ASSERT_EQ(0, del.Run(59, kRecordSize));
    // Sub-command 3 removes every record before teardown.
    ASSERT_EQ(0, Sda(3, 443));
}

/* ---- 53, 55, 62, 69 ---- */

TEST_F(ConnectionCommandsTest, XMiscReportsZeroesAndSets)
{
    // Seeds a debug counter, a reserved debug word and a client statistic to see where the report
    // puts them and whether zeroing resets them.
    pdbgTheZTDebug->CntSndEncap = 7;
    pdbgTheZTDebug->aulReserved[3] = 9;
    pctTheZTConnectionTable->statsClient.aulCount[4][1] = 5;
    using namespace XMiscReportOff;
    Rec report;
    // Sub-command 1 reports; the arguments are filled with 0xEE so that any byte the report does
    // not write keeps that value.
    report.U32(XMiscOff::kSubCommand, 1).Fill(XMiscOff::kArg1, XMiscOff::kSize - XMiscOff::kArg1, 0xEE);
    ASSERT_EQ(0, report.Run(53, XMiscOff::kSize));
    // Words from kPrimary up to kDebug are 0; CntSndEncap is the first debug word and
    // aulReserved[3] the word at kDebug + 31 * 4.
    for (uint32_t off = kPrimary; off < kDebug; off += 4) EXPECT_EQ(0u, report.u32(off)) << off;
    EXPECT_EQ(7u, report.u32(kDebug));
    EXPECT_EQ(9u, report.u32(kDebug + 31 * 4));
    EXPECT_EQ(0xEE, report.u8(kEnd)) << "the report ends at 271";

    Rec zero;
    // A zeroed record, sub-command 0, answers zeros from kPrimary to kEnd and resets the debug
    // word and statistic seeded above.
    ASSERT_EQ(0, zero.Run(53, XMiscOff::kSize));
    for (uint32_t off = kPrimary; off < kEnd; off += 4) EXPECT_EQ(0u, zero.u32(off)) << off;
    EXPECT_EQ(0u, pdbgTheZTDebug->aulReserved[3]);
    EXPECT_EQ(0u, pctTheZTConnectionTable->statsClient.aulCount[4][1]);

    struct Case {
        uint32_t sub;
        uint32_t arg;
    } sets[] = {{34, 120}, {36, 0x10578}, {44, 0x100}};
    for (const Case& c : sets) {
        Rec r;
        r.U32(XMiscOff::kSubCommand, c.sub).U32(XMiscOff::kArg1, c.arg);
        EXPECT_EQ(0, r.Run(53, XMiscOff::kSize)) << c.sub;
        EXPECT_EQ(c.sub, r.u32(XMiscOff::kSubCommand)) << "sets do not report";
    }
    EXPECT_EQ(120u, pexec->ulBpsInterval);
    EXPECT_EQ(0x0578, pexec->usProxyMss);
    EXPECT_EQ(0, pexec->bSendRstToStray);

    // With trace level 1, sub-command 45 logs the client and server record statistics.
    pexec->TraceLevel = 1;
    Rec stats;
    stats.U32(XMiscOff::kSubCommand, 45);
    ASSERT_EQ(0, stats.Run(53, XMiscOff::kSize));
    EXPECT_NE(std::string::npos, TH_LogText().find("ClientCRs:"));
    EXPECT_NE(std::string::npos, TH_LogText().find("ServerCRs:"));
}

TEST_F(ConnectionCommandsTest, InterfaceStubsAndTheEightArgumentHook)
{
    Rec nic;
    // Command 55 resets a count of 5 to 0 and answers 68 bytes of the 2132 sent.
    nic.U32(NicInfoOff::kCount, 5);
    ASSERT_EQ(0, nic.Run(55, NicInfoOff::kSize));
    EXPECT_EQ(0u, nic.u32(NicInfoOff::kCount));
    EXPECT_EQ(NicInfoOff::kAnswerLength, nic.len());
    Rec addr;
    // Command 62 zeroes a preset address and keeps the full record length.
    addr.U32(NicAddrOff::kAddress, 0xFFFFFFFF);
    ASSERT_EQ(0, addr.Run(62, NicAddrOff::kSize));
    EXPECT_EQ(0u, addr.u32(NicAddrOff::kAddress));
    EXPECT_EQ(static_cast<int32_t>(NicAddrOff::kSize), addr.len());
    /* The test host answers as the user-space library; the kernel module answers -1 (its own tests). */
    Rec dos;
    EXPECT_EQ(0, dos.Run(69, DosAttackOff::kSize));
}

/* ---- 65 and 66 ---- */

TEST_F(ConnectionCommandsTest, BytesReportLayoutAndSetRoundTrip)
{
    /* One cluster with two ports of one server each (port 80 drops its second server). */
    Rec rm;
    // Command 28 with server 2's id and key removes it from port 80, so each port ends with one
    // server.
    rm.Text(ServerOff::kServerId, ServerOff::kServerIdWidth, "srv2").U32(ServerOff::kIdKey, 2);
    rm.Addr(ServerOff::kClusterAddress, kCluster).Net16(ServerOff::kPort, 80);
    ASSERT_EQ(0, rm.Run(28, ServerOff::kSize));
    ASSERT_EQ(0, AddPort(kCluster, 443));
    ASSERT_EQ(0, AddServer(kCluster, 443, 7, kServer2));
    Cluster* pclus = FindPort(kCluster, 80)->pclus;
    // A distinct value at each level, so each can be found in the report.
    pexec->ulBytesTransferred = 900;
    pexec->ulBytesPerSecond = 15;
    pclus->ulBytesTransferred = 800;
    FindServer(7, 443)->ulUnreportedBytes = 321;
    FindServer(7, 443)->ulBytesTransferred = 40;
    FindPort(kCluster, 80)->ulBytesTransferred = 60;

    /* Cluster first, ports in list order (newest first), each followed by its server. */
    const uint32_t atCluster = BytesTransferredOff::kEntries;
    // From the entry sizes: cluster at 80, port 443 at 132, server 7 at 168, port 80 at 188,
    // server 1 at 224, end at 244.
    const uint32_t atPort443 = atCluster + BytesClusterOff::kSize;
    const uint32_t atServer7 = atPort443 + BytesPortOff::kSize;
    const uint32_t atPort80 = atServer7 + BytesServerOff::kSize;
    const uint32_t atServer1 = atPort80 + BytesPortOff::kSize;
    const uint32_t atEnd = atServer1 + BytesServerOff::kSize;

    Rec get(true);
    ASSERT_EQ(0, get.Run(65, kRecordSize));
    EXPECT_EQ(900u, get.u32(BytesTransferredOff::kBytesTransferred));
    EXPECT_EQ(15u, get.u32(BytesTransferredOff::kBytesPerSecond));
    ASSERT_EQ(1u, get.u32(BytesTransferredOff::kNumClusters));
    EXPECT_EQ(kCluster, get.addr(atCluster + BytesClusterOff::kClusterAddr));
    EXPECT_EQ(800u, get.u32(atCluster + BytesClusterOff::kBytesTransferred));
    EXPECT_EQ(2u, get.u32(atCluster + BytesClusterOff::kNumPorts));
    EXPECT_EQ(443, get.net16(atPort443 + BytesPortOff::kPort));
    EXPECT_EQ(1u, get.u32(atPort443 + BytesPortOff::kNumServers));
    EXPECT_EQ(kServer2, get.addr(atServer7 + BytesServerOff::kServerAddr));
    EXPECT_EQ(0u, get.u32(atServer7 + BytesServerOff::kServerIdKey)) << "65 does not write the key";
    EXPECT_EQ(321u, get.u32(atServer7 + BytesServerOff::kUnreportedBytes));
    EXPECT_EQ(40u, get.u32(atServer7 + BytesServerOff::kBytesTransferred));
    EXPECT_EQ(80, get.net16(atPort80 + BytesPortOff::kPort));
    EXPECT_EQ(60u, get.u32(atPort80 + BytesPortOff::kBytesTransferred));
    EXPECT_EQ(kServer1, get.addr(atServer1 + BytesServerOff::kServerAddr));

    /* 66 over the same layout: new rates, server keys in their entries. */
    Rec set(true);
    // Copies the answer after the header into a fresh record so that 66 walks the same counts;
    // then only rates and server keys are written, the keys because 65 left them 0.
    std::memcpy(const_cast<uint8_t*>(set.bytes(0)) + HeaderOff::kSize, get.bytes(HeaderOff::kSize),
                atEnd - HeaderOff::kSize);
    set.U32(BytesTransferredOff::kBytesPerSecond, 1111).U32(atCluster + BytesClusterOff::kBytesPerSecond, 2222);
    set.U32(atPort443 + BytesPortOff::kBytesPerSecond, 3333).U32(atServer7 + BytesServerOff::kServerIdKey, 7);
    set.U32(atServer7 + BytesServerOff::kBytesPerSecond, 4444).U32(atPort80 + BytesPortOff::kBytesPerSecond, 5555);
    set.U32(atServer1 + BytesServerOff::kServerIdKey, 1).U32(atServer1 + BytesServerOff::kBytesPerSecond, 6666);
    ASSERT_EQ(0, set.Run(66, kRecordSize));
    EXPECT_EQ(1111u, pexec->ulBytesPerSecond);
    EXPECT_EQ(2222u, pclus->ulBytesPerSecond);
    EXPECT_EQ(3333u, FindPort(kCluster, 443)->ulBytesPerSecond);
    EXPECT_EQ(4444u, FindServer(7, 443)->ulBytesPerSecond);
    EXPECT_EQ(5555u, FindPort(kCluster, 80)->ulBytesPerSecond);
    EXPECT_EQ(6666u, FindServer(1)->ulBytesPerSecond);

    Rec again;
    ASSERT_EQ(0, again.Run(65, kRecordSize));
    EXPECT_EQ(1111u, again.u32(BytesTransferredOff::kBytesPerSecond));
    EXPECT_EQ(4444u, again.u32(atServer7 + BytesServerOff::kBytesPerSecond));
    EXPECT_EQ(6666u, again.u32(atServer1 + BytesServerOff::kBytesPerSecond));

    /* An unknown cluster is skipped with its children; the walk steps over them by the counts. */
    const uint32_t atSkippedPort = atCluster + BytesClusterOff::kSize;
    const uint32_t atSkippedServer = atSkippedPort + BytesPortOff::kSize;
    const uint32_t atSecondCluster = atSkippedServer + BytesServerOff::kSize;
    Rec skip(true);
    skip.U32(BytesTransferredOff::kNumClusters, 2).Addr(atCluster + BytesClusterOff::kClusterAddr, "192.0.2.99");
    skip.U32(atCluster + BytesClusterOff::kNumPorts, 1).Net16(atSkippedPort + BytesPortOff::kPort, 80);
    skip.U32(atSkippedPort + BytesPortOff::kBytesPerSecond, 1).U32(atSkippedPort + BytesPortOff::kNumServers, 1);
    skip.U32(atSkippedServer + BytesServerOff::kServerIdKey, 1);
    skip.U32(atSkippedServer + BytesServerOff::kBytesPerSecond, 7777);
    skip.Addr(atSecondCluster + BytesClusterOff::kClusterAddr, kCluster);
    skip.U32(atSecondCluster + BytesClusterOff::kBytesPerSecond, 8888);
    skip.U32(atSecondCluster + BytesClusterOff::kNumPorts, 0);
    ASSERT_EQ(0, skip.Run(66, kRecordSize));
    EXPECT_EQ(6666u, FindServer(1)->ulBytesPerSecond);
    EXPECT_EQ(8888u, pclus->ulBytesPerSecond);

    /* Counts far beyond the record: the walk ends at its end. */
    Rec huge(true);
    // Counts of 0xFFFFFFFF in the header and in every cluster entry that fits; the walk must stop
    // at the record's end and still answer 0.
    huge.U32(BytesTransferredOff::kNumClusters, 0xFFFFFFFF);
    for (uint32_t off = BytesTransferredOff::kEntries; off + BytesClusterOff::kSize <= kRecordSize;
         off += BytesClusterOff::kSize)
        huge.U32(off + BytesClusterOff::kNumPorts, 0xFFFFFFFF);
    ASSERT_EQ(0, huge.Run(66, kRecordSize));
}

/* Many clusters and ports: the reports fill the record and their counts match what they wrote. */
TEST_F(ConnectionCommandsTest, ReportsOfManyPortsStopInsideTheRecord)
{
    ClusterSet* pcs = pexec->pClusterSet;
    // The limits are raised and the pools grown for six clusters of 900 ports each.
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
            // Every port gets a half-open limit of 3; only port 1007 of each cluster discards
            // SYNs, six in all.
            pport->bDiscardSYNs = p == 7 ? 1 : 0;
        }
    }

    Rec half(true);
    ASSERT_EQ(0, half.Run(67, kRecordSize));
    // 5333 entries fit, and 5 of the six discarding ports are among them, so one cluster's entries
    // are cut off before its port 1007.
    ASSERT_EQ(5333u, half.u32(HalfOpenInfoOff::kCount));
    uint32_t ulDiscarding = 0;
    for (uint32_t i = 0; i < 5333; i++)
        ulDiscarding += half.u8(HalfOpenInfoOff::kItems + HalfOpenEntryOff::kSize * i + HalfOpenEntryOff::kDiscardSyns);
    EXPECT_EQ(5u, ulDiscarding);

    Rec bytes(true);
    ASSERT_EQ(0, bytes.Run(65, kRecordSize));
    /* Walk the answer by its own counts: it must end inside the record. */
    uint32_t off = BytesTransferredOff::kEntries;
    // Two clusters' entries fit, and none of these ports has a server.
    const uint32_t ulClusters = bytes.u32(BytesTransferredOff::kNumClusters);
    EXPECT_EQ(2u, ulClusters);
    for (uint32_t c = 0; c < ulClusters; c++) {
        const uint32_t ulPorts = bytes.u32(off + BytesClusterOff::kNumPorts);
        off += BytesClusterOff::kSize;
        for (uint32_t p = 0; p < ulPorts; p++) {
            EXPECT_EQ(0u, bytes.u32(off + BytesPortOff::kNumServers));
            off += BytesPortOff::kSize;
        }
    }
    // The walk ends inside the record, and one more port entry would not have fit.
    EXPECT_LE(off, kRecordSize);
    EXPECT_GT(off + BytesPortOff::kSize, kRecordSize) << "the record is filled";
}

TEST_F(ConnectionCommandsTest, HalfOpenAndAttackingAddresses)
{
    // Port 443 gets a half-open limit of 2 and discards SYNs; port 80, with limit 0, is not
    // listed, so the count is 1.
    ASSERT_EQ(0, AddPort(kCluster, 443, 0, 2));
    FindPort(kCluster, 443)->bDiscardSYNs = 1;
    Rec half;
    ASSERT_EQ(0, half.Run(67, kRecordSize));
    ASSERT_EQ(1u, half.u32(HalfOpenInfoOff::kCount));
    EXPECT_EQ(kCluster, half.addr(HalfOpenInfoOff::kItems + HalfOpenEntryOff::kClusterAddr));
    EXPECT_EQ(443, half.net16(HalfOpenInfoOff::kItems + HalfOpenEntryOff::kPort));
    EXPECT_EQ(1, half.u8(HalfOpenInfoOff::kItems + HalfOpenEntryOff::kDiscardSyns));

    TH_SetTime(1000000);
    Insert(Wire(kCluster), Wire(kClient), EXC_Htons(443), EXC_Htons(40001), FindServer(1), EXC_TCPS_SNRCV);
    Insert(Wire(kCluster), Wire(kClient), EXC_Htons(443), EXC_Htons(40002), FindServer(1), EXC_TCPS_SNSNT);
    Insert(Wire(kCluster), Wire("203.0.113.8"), EXC_Htons(443), EXC_Htons(40001), FindServer(1), EXC_TCPS_SNRCV);
    Insert(Wire(kCluster), Wire("203.0.113.9"), EXC_Htons(443), EXC_Htons(40001), FindServer(1), EXC_TCPS_ESTBD);
    TH_SetTime(1000010);
    using namespace AttackingAddrsOff;
    Rec att(true);
    // Command 68 at 1000010 finds two addresses with three half-open records and an average idle
    // of 10 (1000010 - 1000000); the established record is left out.
    att.Addr(kClusterAddr, kCluster).Net16(kPort, 443);
    ASSERT_EQ(0, att.Run(68, kRecordSize));
    EXPECT_EQ(2u, att.u32(kNumAddrs));
    EXPECT_EQ(10u, att.u32(kAvgIdle));
    EXPECT_EQ(3u, att.u32(kNumRecords));
    uint32_t ulSum = 0;
    // The per-address half-open counts add up to the three records.
    for (uint32_t i = 0; i < 2; i++)
        ulSum += att.u32(kItems + AttackingAddrEntryOff::kSize * i + AttackingAddrEntryOff::kHalfOpen);
    EXPECT_EQ(3u, ulSum);
}

} // namespace
