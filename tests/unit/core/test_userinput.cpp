/*
 * Tests of the command interpreter. Every record is built byte by byte from
 * the offset tables of the commands (never through the production
 * structures), so these tests check the layouts as much as the behaviour.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_Executor.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "EXC_CommandRecord.h"
#include "TH_Host.h"
#include "command_record.h"

namespace {

const char* const kCluster = "192.0.2.10";
const char* const kCluster2 = "192.0.2.20";
const char* const kServerAddr = "198.51.100.10";

class UserInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, TH_MakeExecutor());
        TH_ResetLocks();
    }
    void TearDown() override
    {
        /* Removing every cluster gives back what their ports hold (affinity bucket arrays among them). */
        ASSERT_EQ(0, RemoveEveryCluster());
        EXPECT_EQ(0u, TH_LocksHeld());
        EXPECT_EQ(0u, TH_LockViolations()) << (TH_LockViolations() ? TH_LockViolationTexts()[0] : "");
        TH_DestroyExecutor();
    }

    /* Command 4 with no settings. */
    int32_t AddCluster(const char* pszAddr) { return RunAddCluster(pszAddr); }
    /* Command 10 with no settings. */
    int32_t AddPort(const char* pszCluster, uint16_t usPort) { return RunAddPort(pszCluster, usPort); }
    /* Command 27 with a name and key and no settings. */
    int32_t AddServer(const char* pszCluster, uint16_t usPort, uint32_t ulKey, const char* pszAddr = kServerAddr)
    {
        return RunAddServer(pszCluster, usPort, ulKey, pszAddr);
    }
    Port* FindPort(const char* pszCluster, uint16_t usPort) { return FindClusterPort(pszCluster, usPort); }
    Server* FindServer(const char* pszCluster, uint16_t usPort, uint32_t ulKey)
    {
        Port* pport = FindPort(pszCluster, usPort);
        Server* pserver = nullptr;
        if (pport != nullptr) EXC_PSelectServer(pport, ulKey, &pserver);
        return pserver;
    }
};

/* ---- header rules and the code table ---- */

TEST_F(UserInputTest, UnhandledCodesAnswerMinusTenWithTheHeaderRules)
{
    const int32_t codes[] = {0, 38, 42, 49, 50, 54, 60, 61, 64, 70, 73, 74, 75, 76, 77, 78, 79, 82, 83, 99, -1};
    for (int32_t code : codes) {
        for (int32_t sentLength : {0, 280}) {
            Rec r;
            EXPECT_EQ(EXC_ERR_UNKNOWN_COMMAND, r.Run(code, sentLength)) << "code " << code;
            EXPECT_EQ(-1, r.rc()) << "code " << code;
            EXPECT_EQ(-10, r.err()) << "code " << code;
            EXPECT_EQ(sentLength == 0 ? 16 : sentLength, r.len()) << "code " << code;
        }
    }
}

TEST_F(UserInputTest, SuccessClearsResultFieldsAndKeepsTheLength)
{
    Rec r;
    EXPECT_EQ(0, r.Run(1, 0));
    EXPECT_EQ(0, r.rc());
    EXPECT_EQ(0, r.err());
    EXPECT_EQ(0, r.len()); /* a command that sets no length leaves the sender's, even 0 */
}

/* ---- executor status, report, connections per second, ICMP ---- */

TEST_F(UserInputTest, ExecutorStatusSetThenGet)
{
    Rec set;
    set.Addr(16, "192.0.2.1").U32(20, 3).U32(24, 0x40).U32(28, 12).U32(32, 5000).U32(36, 90).U32(40, 64);
    set.U32(44, 200).U32(48, 30).U16(52, 2).U16(54, 40).U8(56, 1).U8(57, 0);
    set.Text(58, 258, "/etc/oxazt.cfg").Addr(316, "192.0.2.254").U32(320, 50).U32(324, 7).U32(328, 3600);
    set.U32(332, 1234).Fill(336, 19, 1);
    const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    for (int i = 0; i < 6; i++) set.U8(360 + i, mac[i]);
    ASSERT_EQ(0, set.Run(2, 368));
    for (uint32_t off = 336; off <= 354; off++) EXPECT_EQ(0, set.u8(off)) << "flag at " << off;

    Executor* pexec = TH_Exec();
    EXPECT_EQ(3600, pexec->SecondsWestOfGreenwich);
    EXPECT_EQ(7u, pexec->WidePortNumber);

    Rec get;
    get.U32(328, 0xDEADBEEF).U8(340, 1);
    ASSERT_EQ(0, get.Run(1, 368));
    EXPECT_EQ("192.0.2.1", get.addr(16));
    EXPECT_EQ(3, get.i32(20));
    EXPECT_EQ(0x40u, get.u32(24));
    EXPECT_EQ(12u, get.u32(28));
    EXPECT_EQ(5000u, get.u32(32));
    EXPECT_EQ(90u, get.u32(36));
    EXPECT_EQ(64u, get.u32(40));
    EXPECT_EQ(200u, get.u32(44));
    EXPECT_EQ(30u, get.u32(48));
    EXPECT_EQ(2, get.u16(52));
    EXPECT_EQ(40, get.i16(54));
    EXPECT_EQ(1, get.u8(56));
    EXPECT_EQ(0, get.u8(57));
    EXPECT_EQ("/etc/oxazt.cfg", get.text(58, 258));
    EXPECT_EQ("192.0.2.254", get.addr(316));
    EXPECT_EQ(50u, get.u32(320));
    EXPECT_EQ(7u, get.u32(324));
    EXPECT_EQ(0xDEADBEEFu, get.u32(328)); /* the time-zone offset is not reported */
    EXPECT_EQ(1234, get.i32(332));
    EXPECT_EQ(1, get.u8(340)); /* flags are left as they came */
    EXPECT_EQ(0u, get.u32(356));
    EXPECT_EQ(0, std::memcmp(get.bytes(360), mac, 6));
}

TEST_F(UserInputTest, ExecutorStatusRefusesAClusterAddressAsNfaAndAppliesTheRest)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    Rec set;
    set.Addr(16, kCluster).U8(336, 1).U32(32, 777).U8(340, 1);
    EXPECT_EQ(EXC_ERR_NFA_IS_CLUSTER, set.Run(2, 368));
    EXPECT_EQ(-1, set.rc());
    EXPECT_EQ(-35, set.err());
    EXPECT_EQ(1, set.u8(336));
    EXPECT_EQ(0, set.u8(340));
    EXPECT_EQ(0u, TH_Exec()->NFA);
    EXPECT_EQ(777u, TH_Exec()->ulFINCount);
}

TEST_F(UserInputTest, ConfigFileNameIsBoundedAndTerminated)
{
    Rec set;
    set.Text(58, 258, std::string(258, 'f')).U8(353, 1);
    ASSERT_EQ(0, set.Run(2, 368));
    EXPECT_EQ(std::string(255, 'f'), std::string(TH_Exec()->ConfigFileName));

    Rec get;
    get.Fill(58, 258, 'x');
    ASSERT_EQ(0, get.Run(1, 368));
    EXPECT_EQ(std::string(255, 'f'), get.text(58, 258));
}

TEST_F(UserInputTest, ExecutorReportAndConnectionsPerSecond)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    Executor* pexec = TH_Exec();
    pexec->Pcktotal = 11;
    pexec->Pcknonforw = 13;
    pexec->InconnHashBkts = 22;
    pexec->ulBytesTransferred = 900;
    pexec->ulBytesPerSecond = 15;

    Rec cps;
    cps.U32(184, static_cast<uint32_t>(-5));
    ASSERT_EQ(0, cps.Run(71, 188));

    Rec rep;
    ASSERT_EQ(0, rep.Run(3, 188));
    EXPECT_EQ("04.00.02.00 - 20020215-061754", rep.text(20, 100));
    EXPECT_EQ(static_cast<uint32_t>(pexec->iTimeStarted), rep.u32(120));
    EXPECT_EQ(11u, rep.u32(124));
    EXPECT_EQ(13u, rep.u32(132));
    EXPECT_EQ(22u, rep.u32(168));
    EXPECT_EQ(1u, rep.u32(172));
    EXPECT_EQ(900u, rep.u32(176));
    EXPECT_EQ(15u, rep.u32(180));
    EXPECT_EQ(-5, rep.i32(184));
}

TEST_F(UserInputTest, IcmpResponseSetThenGet)
{
    Rec set;
    set.U32(16, 1).Addr(20, "192.0.2.77");
    ASSERT_EQ(0, set.Run(58, 24));
    Rec get;
    ASSERT_EQ(0, get.Run(57, 24));
    EXPECT_EQ(1, get.i32(16));
    EXPECT_EQ("192.0.2.77", get.addr(20));
}

/* ---- the log ring ---- */

class UserInputLogTest : public UserInputTest {
protected:
    /* A ring whose byte i holds (i * 7 + 1) & 0xFF, with the given write position and wrap flag. */
    void SetRing(uint32_t ulPosition, uint32_t bWrapped)
    {
        ExecutorLog* plog = plogTheZTLog;
        for (uint32_t i = 0; i < EXC_LOG_SIZE; i++) plog->pucBuffer[i] = static_cast<uint8_t>(i * 7 + 1);
        plog->ulPosition = ulPosition;
        plog->bWrapped = bWrapped;
        plog->ulSize = EXC_LOG_SIZE;
    }
    static uint8_t RingByte(uint32_t i) { return static_cast<uint8_t>(i * 7 + 1); }
};

struct LogCase {
    const char* name;
    int32_t cmd;
    uint32_t count;
    uint32_t offset;
    uint32_t position;
    uint32_t wrapped;
    /* The copy is these two stretches of the buffer, back to back. */
    uint32_t from1, len1, from2, len2;
};

TEST_F(UserInputLogTest, HeadAndTailCopyTheRightStretches)
{
    const LogCase cases[] = {
        {"head count past the record", 35, 100000, 0, 5, 0, 0, 63984, 0, 0},
        {"head offset past the ring reads from 0", 35, 10, 200000, 5, 0, 0, 10, 0, 0},
        {"head near the end moves back", 35, 10000, 100000, 5, 0, 92400, 10000, 0, 0},
        {"head plain", 35, 50, 1000, 5, 0, 1000, 50, 0, 0},
        {"tail unwrapped short ring copies all", 36, 10000, 0, 500, 0, 0, 500, 0, 0},
        {"tail unwrapped ends at position", 36, 100, 0, 500, 0, 400, 100, 0, 0},
        {"tail wrapped within position", 36, 1000, 0, 5000, 1, 4000, 1000, 0, 0},
        {"tail wrapped across the end", 36, 1000, 0, 300, 1, 101700, 700, 0, 300},
        {"tail count past the record", 36, 100000, 0, 0, 1, 102400 - 63984, 63984, 0, 0},
        {"tail with a position past the ring ends at the ring's end", 36, 100, 0, 102400 + 50, 0, 102300, 100, 0, 0},
    };
    for (const LogCase& c : cases) {
        SetRing(c.position, c.wrapped);
        Rec r;
        r.Fill(16, kRecordSize - 16, 0xEE).U32(24, c.count).U32(28, c.offset);
        ASSERT_EQ(0, r.Run(c.cmd, 280)) << c.name;
        uint32_t at = 16;
        for (uint32_t i = 0; i < c.len1; i++, at++) ASSERT_EQ(RingByte(c.from1 + i), r.u8(at)) << c.name << " at " << at;
        for (uint32_t i = 0; i < c.len2; i++, at++) ASSERT_EQ(RingByte(c.from2 + i), r.u8(at)) << c.name << " at " << at;
        if (at >= 32 && at < kRecordSize) {
            EXPECT_EQ(0xEE, r.u8(at)) << c.name << ": the byte after the copy is left";
        }
        EXPECT_EQ(c.cmd == 35 ? 64016 : 280, r.len()) << c.name;
    }
}

TEST_F(UserInputLogTest, ClearThenTailCopiesNothing)
{
    SetRing(5000, 1);
    plogTheZTLog->ulMsgCount = 9;
    Rec clear;
    ASSERT_EQ(0, clear.Run(37, 280));
    EXPECT_EQ(0u, plogTheZTLog->ulMsgCount);
    EXPECT_EQ(0u, plogTheZTLog->ulPosition);
    EXPECT_EQ(0u, plogTheZTLog->bWrapped);
    EXPECT_EQ(EXC_LOG_SIZE, plogTheZTLog->ulSize);
    for (uint32_t i = 0; i < EXC_LOG_SIZE; i++) ASSERT_EQ(0, plogTheZTLog->pucBuffer[i]);

    Rec tail;
    tail.Fill(16, 2000, 0xEE).U32(24, 1000);
    ASSERT_EQ(0, tail.Run(36, 280));
    for (uint32_t off = 16; off < 2016; off++) {
        if (off >= 24 && off < 28) continue; /* the count */
        ASSERT_EQ(0xEE, tail.u8(off)) << off;
    }
}

TEST_F(UserInputLogTest, WithoutALogBufferNothingIsCopiedOrChanged)
{
    SetRing(300, 1);
    uint8_t* pucSaved = plogTheZTLog->pucBuffer;
    plogTheZTLog->pucBuffer = nullptr;
    for (int32_t cmd : {35, 36, 37}) {
        Rec r;
        r.Fill(16, 200, 0xEE).U32(24, 100).U32(28, 0);
        EXPECT_EQ(0, r.Run(cmd, 280)) << cmd;
        EXPECT_EQ(0xEE, r.u8(16)) << cmd;
        EXPECT_EQ(280, r.len()) << cmd;
    }
    EXPECT_EQ(300u, plogTheZTLog->ulPosition);
    EXPECT_EQ(1u, plogTheZTLog->bWrapped);
    plogTheZTLog->pucBuffer = pucSaved;
}

/* ---- pool growth and locks ---- */

/* Chunks after the first with no element in use. */
uint32_t SpareChunks(const MemoryPool& mp)
{
    uint32_t n = 0;
    if (mp.pchunkFirst == nullptr) return 0;
    for (PoolChunk* p = mp.pchunkFirst->pchunkNext; p != nullptr; p = p->pchunkNext)
        if (p->ulNumInUse == 0) n++;
    return n;
}

TEST_F(UserInputTest, AddingCommandsGrowTheConfigurationPoolsEvenWhenTheyFail)
{
    const int32_t addingCodes[] = {4, 10, 18, 24, 27};
    for (int32_t code : addingCodes) {
        ASSERT_EQ(0, TH_MakeExecutor());
        Executor* pexec = TH_Exec();
        MemoryPool* pools[] = {&pexec->mpClusters, &pexec->mpPatternNodes, &pexec->mpPorts,
                               &pexec->mpRules, &pexec->mpServers, &pexec->mpServerLinks};
        Rec r; /* names no cluster: every one of these fails after the growth, except 4 which adds 0.0.0.0 */
        r.Run(code, 812);
        for (MemoryPool* pmp : pools) EXPECT_GE(SpareChunks(*pmp), 2u) << "command " << code;
    }
    ASSERT_EQ(0, TH_MakeExecutor());
    uint32_t ulBefore = SpareChunks(TH_Exec()->mpClusters);
    Rec r;
    r.Run(7, 88);
    EXPECT_EQ(ulBefore, SpareChunks(TH_Exec()->mpClusters)) << "a reading command grows nothing";
}

struct LockCase {
    const char* name;
    int32_t cmd;
    uint32_t writeTakes;
    uint32_t logTakes;
    bool bConfig;
};

TEST_F(UserInputTest, EachCommandTakesItsLocks)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    ASSERT_EQ(0, AddServer(kCluster, 80, 1));
    const LockCase cases[] = {
        {"status get", 1, 0, 0, false},     {"status set", 2, 0, 0, true},   {"report", 3, 0, 0, false},
        {"cluster list", 6, 0, 0, true},    {"icmp get", 57, 0, 0, false},   {"icmp set", 58, 0, 0, false},
        {"log head", 35, 0, 1, false},      {"log tail", 36, 0, 1, false},   {"log clear", 37, 0, 1, false},
        {"server down", 29, 1, 0, true},    {"server up", 30, 1, 0, true},   {"weights", 16, 0, 0, true},
        {"remove port", 11, 1, 0, true},    {"remove cluster", 5, 1, 0, true},
    };
    for (const LockCase& c : cases) {
        Rec r;
        r.Addr(16, kCluster).Net16(20, 80).U32(44, 1).U32(48, 1);
        TH_ResetLocks();
        r.Run(c.cmd, 280);
        EXPECT_EQ(c.writeTakes, TH_LockTakes(EXC_LOCK_CONFIG_UPDATE)) << c.name;
        if (c.logTakes != 0) {
            EXPECT_EQ(c.logTakes, TH_LockTakes(EXC_LOCK_LOG)) << c.name;
        }
        EXPECT_EQ(c.bConfig, TH_LockTakes(EXC_LOCK_CONFIG) > 0) << c.name;
        EXPECT_EQ(0u, TH_LocksHeld()) << c.name;
        EXPECT_EQ(0u, TH_LockViolations()) << c.name;
    }
}

/* ---- clusters ---- */

TEST_F(UserInputTest, ClusterAddThenGet)
{
    Rec add;
    add.Addr(16, kCluster).U32(20, 12).U32(24, 16).U32(28, 60).U16(32, 1).U16(34, 30).U8(36, 1).U8(37, 0);
    add.U32(40, 120).U32(44, 5000).U32(52, 40).U32(56, 30).U32(60, 20).U32(64, 10).Addr(68, "192.0.2.2");
    add.Fill(72, 11, 1);
    ASSERT_EQ(0, add.Run(4, 88));
    for (uint32_t off = 72; off <= 82; off++) EXPECT_EQ(0, add.u8(off)) << "flag at " << off;
    ASSERT_EQ(0, AddPort(kCluster, 80));

    Rec get;
    get.Addr(16, kCluster).U8(72, 1);
    ASSERT_EQ(0, get.Run(7, 88));
    EXPECT_EQ(12u, get.u32(20));
    EXPECT_EQ(16u, get.u32(24));
    EXPECT_EQ(60u, get.u32(28));
    EXPECT_EQ(1, get.u16(32));
    EXPECT_EQ(30, get.i16(34));
    EXPECT_EQ(1, get.u8(36));
    EXPECT_EQ(0, get.u8(37));
    EXPECT_EQ(120u, get.u32(40));
    EXPECT_EQ(5000, get.i32(44));
    EXPECT_EQ(40, get.i32(52));
    EXPECT_EQ(30, get.i32(56));
    EXPECT_EQ(20, get.i32(60));
    EXPECT_EQ(10, get.i32(64));
    EXPECT_EQ("192.0.2.2", get.addr(68));
    EXPECT_EQ(1, get.u8(72)); /* flags left as they came */
    EXPECT_EQ(1u, get.u32(84));

    EXPECT_EQ(EXC_ERR_CLUSTER_EXISTS, add.Fill(72, 11, 1).Run(4, 88));
    EXPECT_EQ(1, add.u8(72)) << "an existing cluster applies nothing";
}

TEST_F(UserInputTest, ClusterLookupsUseTheWildcardOnlyWhereTheyShould)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    Rec miss;
    miss.Addr(16, kCluster2);
    EXPECT_EQ(EXC_ERR_NO_CLUSTER, miss.Run(7, 88));
    Rec nfa; /* the wildcard cluster's address 0 may not be the NFA */
    nfa.Addr(16, "192.0.2.1").U8(336, 1);
    ASSERT_EQ(0, nfa.Run(2, 368));
    ASSERT_EQ(0, AddCluster("0.0.0.0"));
    Rec hit;
    hit.Addr(16, kCluster2);
    EXPECT_EQ(0, hit.Run(7, 88)) << "status falls back to the wildcard cluster";
    Rec port;
    port.Addr(16, kCluster2).Net16(20, 80);
    EXPECT_EQ(EXC_ERR_NO_CLUSTER, port.Run(10, 80)) << "port add uses the exact cluster";

    Rec cps;
    cps.Addr(16, kCluster2).U32(64, 42);
    ASSERT_EQ(0, cps.Run(72, 68));
    Rec rep;
    rep.Addr(16, "0.0.0.0");
    ASSERT_EQ(0, rep.Run(9, 68));
    EXPECT_EQ(42, rep.i32(64));
}

TEST_F(UserInputTest, ClusterListAndRemove)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddCluster(kCluster2));
    Rec list;
    list.U32(16, 1);
    ASSERT_EQ(0, list.Run(6, 28));
    EXPECT_EQ(1u, list.u32(16));
    EXPECT_EQ(kCluster2, list.addr(20)) << "newest first";
    Rec rm;
    rm.Addr(16, kCluster2);
    ASSERT_EQ(0, rm.Run(5, 88));
    EXPECT_EQ(EXC_ERR_NO_CLUSTER, rm.Run(5, 88));
    Rec all;
    all.U32(16, 10);
    ASSERT_EQ(0, all.Run(6, 100));
    EXPECT_EQ(1u, all.u32(16));
    EXPECT_EQ(kCluster, all.addr(20));
}

/* ---- ports ---- */

TEST_F(UserInputTest, PortAddThenGet)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    Rec add;
    add.Addr(16, kCluster).Net16(20, 80).U32(32, 40).U32(36, 30).U32(44, 24).U32(48, 600).U16(52, 50);
    add.U8(54, 1).U16(56, 1).U8(58, 0).U32(64, 100);
    for (uint32_t off : {68, 69, 71, 72, 73, 74, 75, 76, 78}) add.U8(off, 1);
    ASSERT_EQ(0, add.Run(10, 80));
    for (uint32_t off = 68; off <= 78; off++) EXPECT_EQ(0, add.u8(off)) << "flag at " << off;
    ASSERT_EQ(0, AddServer(kCluster, 80, 7));

    Rec get;
    get.Addr(16, kCluster).Net16(20, 80);
    ASSERT_EQ(0, get.Run(13, 80));
    EXPECT_EQ(1u, get.u32(28));
    EXPECT_EQ(40u, get.u32(32));
    EXPECT_EQ(30u, get.u32(36));
    EXPECT_EQ(1, get.u16(40));
    EXPECT_EQ(24u, get.u32(44));
    EXPECT_EQ(600u, get.u32(48));
    EXPECT_EQ(50, get.i16(52));
    EXPECT_EQ(1, get.u8(54));
    EXPECT_EQ(1, get.u16(56));
    EXPECT_EQ(0, get.u8(58));
    EXPECT_EQ(80, get.net16(60));
    EXPECT_EQ(100u, get.u32(64));

    Rec list;
    list.Addr(16, kCluster).U32(20, 5);
    ASSERT_EQ(0, list.Run(12, 64));
    EXPECT_EQ(1u, list.u32(20));
    EXPECT_EQ(80, list.net16(24));
}

struct RefusedPortCase {
    const char* name;
    uint32_t flagOff;
    uint32_t valueOff;
    uint32_t value;
    uint32_t valueWidth;
    int32_t expected;
};

TEST_F(UserInputTest, RefusedPortSettingsKeepTheirFlags)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    const RefusedPortCase cases[] = {
        {"weight bound 0", 73, 52, 0, 2, EXC_PORT_BAD_WEIGHT_BOUND},
        {"weight bound 101", 73, 52, 101, 2, 16},
        {"affinity kind on a forwarding port", 70, 40, 2, 2, EXC_ERR_AFFINITY_KIND},
        {"sticky bits 33", 71, 44, 33, 4, EXC_ERR_STICKY_BITS},
    };
    uint16_t usPort = 1000;
    for (const RefusedPortCase& c : cases) {
        usPort++;
        Rec add;
        add.Addr(16, kCluster).Net16(20, usPort).U8(c.flagOff, 1).U8(74, 1).U8(54, 1);
        if (c.valueWidth == 2)
            add.U16(c.valueOff, static_cast<uint16_t>(c.value));
        else
            add.U32(c.valueOff, c.value);
        EXPECT_EQ(c.expected, add.Run(10, 80)) << c.name;
        EXPECT_EQ(-1, add.rc()) << c.name;
        EXPECT_EQ(c.expected, add.err()) << c.name;
        EXPECT_EQ(1, add.u8(c.flagOff)) << c.name;
        EXPECT_EQ(0, add.u8(74)) << c.name << ": the accepted setting's flag is cleared";
        EXPECT_NE(nullptr, FindPort(kCluster, usPort)) << c.name << ": the port stays";
    }
    Rec set;
    set.Addr(16, kCluster).Net16(20, usPort).U16(52, 200).U8(73, 1);
    EXPECT_EQ(16, set.Run(14, 80));
    EXPECT_EQ(1, set.u8(73));
}

TEST_F(UserInputTest, PortStatusReportsMethodAndCrossPort)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    struct {
        uint16_t port;
        uint16_t method;
    } const ports[] = {{80, 0}, {81, 1}, {82, 2}};
    for (auto& p : ports) {
        Rec add;
        add.Addr(16, kCluster).Net16(20, p.port).U16(56, p.method).U8(75, 1);
        ASSERT_EQ(0, add.Run(10, 80));
        Rec get;
        get.Addr(16, kCluster).Net16(20, p.port);
        ASSERT_EQ(0, get.Run(13, 80));
        EXPECT_EQ(p.method, get.u16(56)) << p.port;
        EXPECT_EQ(p.port, get.net16(60)) << p.port;
    }
    /* Port 90 follows port 91's affinity table. */
    for (uint16_t port : {90, 91}) {
        Rec add;
        add.Addr(16, kCluster).Net16(20, port).U32(36, 60).U8(69, 1);
        ASSERT_EQ(0, add.Run(10, 80));
    }
    Rec join;
    join.Addr(16, kCluster).Net16(20, 90).Net16(60, 91).U8(77, 1);
    ASSERT_EQ(0, join.Run(14, 80));
    Rec get;
    get.Addr(16, kCluster).Net16(20, 90);
    ASSERT_EQ(0, get.Run(13, 80));
    EXPECT_EQ(91, get.net16(60));
}

TEST_F(UserInputTest, PortReportAndConnectionsPerSecond)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    ASSERT_EQ(0, AddServer(kCluster, 80, 1));
    Rec cps;
    cps.Addr(16, kCluster).Net16(20, 80).U32(24, 33);
    ASSERT_EQ(0, cps.Run(80, 64));
    Rec rep;
    rep.Addr(16, kCluster).Net16(20, 80);
    ASSERT_EQ(0, rep.Run(15, 64));
    EXPECT_EQ(33u, rep.u32(24));
    EXPECT_EQ(1u, rep.u32(36));
    EXPECT_EQ(0u, rep.u32(40));
    EXPECT_EQ(0u, rep.u32(44));
    EXPECT_EQ(10, rep.i32(48));
    EXPECT_EQ(1u, rep.u32(52));
    Rec rm;
    rm.Addr(16, kCluster).Net16(20, 80);
    ASSERT_EQ(0, rm.Run(11, 80));
    EXPECT_EQ(EXC_ERR_FAILED, rm.Run(11, 80));
}

/*
 * A NAT server left on the non-forwarding address (the default) cannot take
 * connections, yet the port report answers with its counters as for any
 * port (the tool and the log say what is wrong); setting the non-forwarding
 * address as return address is refused with -76.
 */
TEST_F(UserInputTest, NatServerWithoutUsableReturnAddressKeepsThePortReport)
{
    Rec nfa;
    nfa.Addr(16, "192.0.2.1").U8(336, 1);
    ASSERT_EQ(0, nfa.Run(2, 368));
    ASSERT_EQ(0, AddCluster(kCluster));
    Rec nat;
    nat.Addr(16, kCluster).Net16(20, 8080).U8(56, 1).U8(75, 1);
    ASSERT_EQ(0, nat.Run(10, 80));
    ASSERT_EQ(0, AddServer(kCluster, 8080, 1));
    Rec rep;
    rep.Addr(16, kCluster).Net16(20, 8080);
    EXPECT_EQ(0, rep.Run(15, 64));
    EXPECT_EQ(0, rep.err());
    EXPECT_EQ(1u, rep.u32(36)) << "the port's one server";

    Rec toNfa;
    toNfa.U32(84, 1).Addr(88, kCluster).Net16(92, 8080).Addr(116, kServerAddr).Addr(136, "192.0.2.1").U8(157, 1);
    EXPECT_EQ(EXC_ERR_BAD_RETURN_ADDRESS, toNfa.Run(32, 812));
    EXPECT_EQ(-76, toNfa.err());
    Rec rep2;
    rep2.Addr(16, kCluster).Net16(20, 8080);
    EXPECT_EQ(0, rep2.Run(15, 64));
}

/* ---- servers ---- */

TEST_F(UserInputTest, ServerAddThenGet)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    Rec add;
    add.Text(16, 68, "web-1").U32(84, 0x1234).Addr(88, kCluster).Net16(92, 80).Addr(116, kServerAddr);
    for (int i = 0; i < 6; i++) add.U8(120 + i, mac[i]);
    add.U16(126, 7).Net16(128, 8080).U8(130, 1).U32(144, 0).U32(148, 1);
    add.Text(163, 256, "GET /health HTTP/1.0").Text(419, 256, "200 OK").Text(675, 35, "A1");
    add.Text(711, 101, "srv-cookie");
    for (uint32_t off : {152, 153, 159, 160, 161, 162, 710}) add.U8(off, 1);
    ASSERT_EQ(0, add.Run(27, 812));
    for (uint32_t off : {152, 153, 159, 160, 161, 162, 710}) EXPECT_EQ(0, add.u8(off)) << "flag at " << off;

    Rec get;
    get.Text(16, 68, "keep-name").U32(84, 0x1234).Addr(88, kCluster).Net16(92, 80).U8(152, 1);
    ASSERT_EQ(0, get.Run(56, 812));
    EXPECT_EQ(kServerAddr, get.addr(116));
    EXPECT_EQ(0, std::memcmp(get.bytes(120), mac, 6));
    EXPECT_EQ(7, get.i16(126));
    EXPECT_EQ(8080, get.net16(128));
    EXPECT_EQ(1, get.u8(130));
    EXPECT_EQ(0, get.u8(131));
    EXPECT_EQ(0u, get.u32(144));
    EXPECT_EQ(1u, get.u32(148));
    EXPECT_EQ("GET /health HTTP/1.0", get.text(163, 256));
    EXPECT_EQ("200 OK", get.text(419, 256));
    EXPECT_EQ("srv-cookie", get.text(711, 101));
    EXPECT_EQ("keep-name", get.text(16, 68));
    EXPECT_EQ(1, get.u8(152));

    Server* pserver = FindServer(kCluster, 80, 0x1234);
    ASSERT_NE(nullptr, pserver);
    EXPECT_EQ(std::string("web-1"), pserver->szServerID);
    EXPECT_EQ(std::string("A1"), pserver->szActiveCookieID);
}

TEST_F(UserInputTest, ServerTextsAreBoundedAndTerminated)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    Rec add;
    add.Text(16, 68, std::string(68, 'n')).U32(84, 9).Addr(88, kCluster).Net16(92, 80).Addr(116, kServerAddr);
    add.Text(163, 256, std::string(256, 'q')).Text(419, 256, std::string(256, 'r'));
    add.Text(675, 35, std::string(35, 'a')).Text(711, 101, std::string(101, 'c'));
    for (uint32_t off : {161, 162, 710}) add.U8(off, 1);
    ASSERT_EQ(0, add.Run(27, 812));
    Server* pserver = FindServer(kCluster, 80, 9);
    ASSERT_NE(nullptr, pserver);
    EXPECT_EQ(std::string(64, 'n'), std::string(pserver->szServerID));
    EXPECT_EQ(std::string(255, 'q'), std::string(pserver->szAdvisorRequest, strnlen(pserver->szAdvisorRequest, 256)));
    EXPECT_EQ(std::string(255, 'r'), std::string(pserver->szAdvisorResponse, strnlen(pserver->szAdvisorResponse, 256)));
    EXPECT_EQ(std::string(34, 'a'), std::string(pserver->szActiveCookieID, strnlen(pserver->szActiveCookieID, 35)));
    EXPECT_EQ(std::string(99, 'c'), std::string(pserver->szCookieValue, strnlen(pserver->szCookieValue, 100)));
    /* The record itself is left as the sender wrote it, apart from the flags. */
    EXPECT_EQ(std::string(256, 'q'), add.text(163, 256));
}

TEST_F(UserInputTest, RefusedServerWeightStopsTheUpdate)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    Rec add;
    add.Text(16, 68, "s").U32(84, 5).Addr(88, kCluster).Net16(92, 80).Addr(116, kServerAddr);
    add.U16(126, 21).U8(152, 1).U32(148, 2).U8(160, 1);
    EXPECT_EQ(EXC_ERR_WEIGHT_BOUND, add.Run(27, 812));
    EXPECT_EQ(1, add.u8(152));
    EXPECT_EQ(1, add.u8(160));
    Server* pserver = FindServer(kCluster, 80, 5);
    ASSERT_NE(nullptr, pserver) << "the server stays";
    EXPECT_EQ(0u, pserver->ulQuiesced);

    Rec dup;
    dup.Text(16, 68, "s").U32(84, 5).Addr(88, kCluster).Net16(92, 80).Addr(116, kServerAddr);
    EXPECT_EQ(EXC_ERR_SERVER_EXISTS, dup.Run(27, 812));
    Rec clusterAddr;
    clusterAddr.U32(84, 6).Addr(88, kCluster).Net16(92, 80).Addr(116, kCluster);
    EXPECT_EQ(EXC_ERR_SERVER_IS_CLUSTER, clusterAddr.Run(27, 812));
    EXPECT_EQ(nullptr, FindServer(kCluster, 80, 6));
}

TEST_F(UserInputTest, ServerWeightsPerItemResults)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    ASSERT_EQ(0, AddServer(kCluster, 80, 1));
    ASSERT_EQ(0, AddServer(kCluster, 80, 3));
    Rec w;
    w.Addr(16, kCluster).Net16(20, 80).U32(24, 3);
    w.U32(28 + 0, 1).U16(28 + 78, 4).U8(28 + 92, 1);
    w.U32(28 + 96, 2).U16(28 + 96 + 78, 5);
    w.U32(28 + 192, 3).U16(28 + 192 + 78, static_cast<uint16_t>(-1));
    EXPECT_EQ(EXC_ERR_FAILED, w.Run(16, 28 + 3 * 96));
    EXPECT_EQ(0, w.i32(28 + 88));
    EXPECT_EQ(EXC_ERR_NO_SERVER, w.i32(28 + 96 + 88));
    EXPECT_EQ(EXC_ERR_WEIGHT_BOUND, w.i32(28 + 192 + 88));
    Server* p1 = FindServer(kCluster, 80, 1);
    ASSERT_NE(nullptr, p1);
    EXPECT_EQ(4, p1->sWeight);
    EXPECT_EQ(1, p1->ucFixedWeight);
    EXPECT_EQ(10, FindPort(kCluster, 80)->lMaxWeight) << "server 3 keeps 10";

    /* A down server keeps the new weight as its saved weight. */
    Rec down;
    down.Addr(16, kCluster).Net16(20, 80).U32(44, 1).U32(48, 3);
    ASSERT_EQ(0, down.Run(29, 136));
    Rec w2;
    w2.Addr(16, kCluster).Net16(20, 80).U32(24, 1).U32(28, 3).U16(28 + 78, 6);
    ASSERT_EQ(0, w2.Run(16, 124));
    Server* p3 = FindServer(kCluster, 80, 3);
    EXPECT_EQ(-1, p3->sWeight);
    EXPECT_EQ(6, p3->sSavedWeight);

    Rec get;
    get.Addr(16, kCluster).Net16(20, 80).U32(24, 1);
    ASSERT_EQ(0, get.Run(17, 124));
    EXPECT_EQ(1u, get.u32(24));
    EXPECT_EQ("srv3", get.text(28 + 4, 68)) << "newest first";
    EXPECT_EQ(kServerAddr, get.addr(28 + 72));
    EXPECT_EQ(-1, get.i16(28 + 78));
}

TEST_F(UserInputTest, ServerDownUpListReportAndRemove)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    ASSERT_EQ(0, AddServer(kCluster, 80, 1));
    ASSERT_EQ(0, AddServer(kCluster, 80, 2));

    Rec down;
    down.Addr(16, kCluster).Net16(20, 80).U32(44, 2).U32(48, 1).U32(48 + 88, 99);
    EXPECT_EQ(EXC_ERR_FAILED, down.Run(29, 48 + 2 * 88));
    EXPECT_EQ(0, down.i32(48 + 84));
    EXPECT_EQ(EXC_ERR_NO_SERVER, down.i32(48 + 88 + 84));
    EXPECT_EQ(-1, FindServer(kCluster, 80, 1)->sWeight);
    Rec up;
    up.Addr(16, kCluster).Net16(20, 80).U32(44, 1).U32(48, 1);
    EXPECT_EQ(0, up.Run(30, 136));
    EXPECT_EQ(10, FindServer(kCluster, 80, 1)->sWeight);

    Rec list;
    list.Addr(16, kCluster).Net16(20, 80).U32(44, 5);
    ASSERT_EQ(0, list.Run(31, 48 + 5 * 88));
    EXPECT_EQ(2u, list.u32(44));
    EXPECT_EQ(2u, list.u32(48));
    EXPECT_EQ("srv2", list.text(48 + 8, 68));
    EXPECT_EQ(1u, list.u32(48 + 88));

    Server* pserver = FindServer(kCluster, 80, 2);
    pserver->ulTotalConnections = 5;
    pserver->ulCompleteConnections = 9;
    pserver->ulActiveConnections = 2;
    Rec rep;
    rep.Addr(16, kCluster).Net16(20, 80).U32(44, 2);
    ASSERT_EQ(0, rep.Run(33, 92));
    EXPECT_EQ(5u, rep.u32(56));
    EXPECT_EQ(2u, rep.u32(68));
    EXPECT_EQ(5u, rep.u32(76)) << "complete never above total";
    EXPECT_EQ(-1, rep.i16(80));

    Rec rm;
    rm.U32(84, 2).Addr(88, kCluster).Net16(92, 80);
    ASSERT_EQ(0, rm.Run(28, 812));
    EXPECT_EQ(EXC_ERR_NO_SERVER, rm.Run(28, 812));
}

/* ---- rules ---- */

TEST_F(UserInputTest, RuleAddThenGet)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    ASSERT_EQ(0, AddServer(kCluster, 80, 1));
    const std::string name20(20, 'R');
    Rec add;
    add.Addr(16, kCluster).Net16(20, 80).Text(22, 20, name20).U8(42, 2).U32(44, 1000).U32(48, 2000);
    add.U32(52, 1).U32(56, 0).U32(60, 30).U32(64, 5).U32(68, 1).U8(172, 0x0F).U8(173, 0x10);
    add.Text(192, 100, "session");
    for (uint32_t off = 174; off <= 184; off++)
        if (off != 178) add.U8(off, 1);
    ASSERT_EQ(0, add.Run(18, 292));

    Rec get;
    get.Addr(16, kCluster).Net16(20, 80).Text(22, 20, name20);
    ASSERT_EQ(0, get.Run(21, 292));
    EXPECT_EQ(2, get.u8(42));
    EXPECT_EQ(1000u, get.u32(44));
    EXPECT_EQ(2000u, get.u32(48));
    EXPECT_EQ(1u, get.u32(52));
    EXPECT_EQ(30u, get.u32(60));
    EXPECT_EQ(5, get.i32(64));
    EXPECT_EQ(1, get.i32(68));
    EXPECT_EQ(0x0F, get.u8(172));
    EXPECT_EQ(0x10, get.u8(173));
    EXPECT_EQ("session", get.text(192, 100));

    Rec use;
    use.U32(84, 1).Addr(88, kCluster).Net16(92, 80).Text(94, 20, name20);
    ASSERT_EQ(0, use.Run(24, 812));
    Rec members;
    members.Addr(16, kCluster).Net16(20, 80).Text(22, 20, name20).U32(44, 4);
    ASSERT_EQ(0, members.Run(26, 48 + 4 * 88));
    EXPECT_EQ(1u, members.u32(44));
    EXPECT_EQ("srv1", members.text(48 + 8, 68));

    Rec list;
    list.Addr(16, kCluster).Net16(20, 80).U32(24, 3);
    ASSERT_EQ(0, list.Run(20, 28 + 3 * 24));
    EXPECT_EQ(1u, list.u32(24));
    EXPECT_EQ(name20, list.text(28, 24));

    Rec bad;
    bad.Addr(16, kCluster).Net16(20, 80).Text(22, 20, "broken").Text(72, 100, "((((").U8(178, 1);
    EXPECT_EQ(EXC_ERR_PATTERN, bad.Run(18, 292));
    Rec gone;
    gone.Addr(16, kCluster).Net16(20, 80).Text(22, 20, "broken");
    EXPECT_EQ(EXC_ERR_NO_RULE, gone.Run(21, 292));

    Rec rm;
    rm.Addr(16, kCluster).Net16(20, 80).Text(22, 20, name20);
    ASSERT_EQ(0, rm.Run(19, 292));
    EXPECT_EQ(EXC_ERR_NO_RULE, rm.Run(19, 292));
}

TEST_F(UserInputTest, RuleCommandsWithoutARuleAnswerNoRule)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    for (int32_t code : {19, 21, 22}) {
        Rec r;
        r.Addr(16, kCluster).Net16(20, 80).Text(22, 20, "none");
        EXPECT_EQ(EXC_ERR_NO_RULE, r.Run(code, 292)) << code;
    }
    for (int32_t code : {23, 81}) {
        Rec r;
        r.Addr(16, kCluster).Net16(20, 80).Text(32, 20, "none");
        EXPECT_EQ(EXC_ERR_NO_RULE, r.Run(code, 184)) << code;
    }
    Rec member;
    member.U32(84, 1).Addr(88, kCluster).Net16(92, 80).Text(94, 20, "none");
    EXPECT_EQ(EXC_ERR_NO_RULE, member.Run(24, 812));
    Rec list;
    list.Addr(16, kCluster).Net16(20, 80).U32(24, 3);
    ASSERT_EQ(0, list.Run(20, 100));
    EXPECT_EQ(0u, list.u32(24));
}

/* ---- lookups that fail leave the output alone ---- */

struct LookupCase {
    const char* name;
    int32_t cmd;
    uint32_t clusterOff;
    uint32_t portOff;
    int32_t expected;
};

TEST_F(UserInputTest, FailedLookupsAnswerTheirCodes)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    const LookupCase cases[] = {
        {"port status, no cluster", 13, 16, 20, EXC_ERR_NO_CLUSTER},
        {"port report, no cluster", 15, 16, 20, EXC_ERR_NO_CLUSTER},
        {"server weights, no cluster", 17, 16, 20, EXC_ERR_NO_CLUSTER},
        {"server status, no cluster", 56, 88, 92, EXC_ERR_NO_CLUSTER},
        {"servers list, no port", 31, 16, 20, EXC_ERR_FAILED},
        {"server report, no port", 33, 16, 20, EXC_ERR_FAILED},
        {"server status, no port", 32, 88, 92, EXC_ERR_FAILED},
        {"server status, no server", 56, 88, 92, EXC_ERR_NO_SERVER},
    };
    for (const LookupCase& c : cases) {
        Rec r;
        r.Fill(16, 1000, 0xEE);
        r.Addr(c.clusterOff, c.expected == EXC_ERR_NO_CLUSTER ? kCluster2 : kCluster);
        r.Net16(c.portOff, c.expected == EXC_ERR_FAILED ? 81 : 80).U32(44, 77).U32(84, 77);
        EXPECT_EQ(c.expected, r.Run(c.cmd, 812)) << c.name;
        EXPECT_EQ(c.expected, r.err()) << c.name;
        EXPECT_EQ(0xEE, r.u8(200)) << c.name;
    }
    Rec ports;
    ports.Addr(16, kCluster2).U32(20, 5);
    EXPECT_EQ(EXC_ERR_NO_CLUSTER, ports.Run(12, 64));
    EXPECT_EQ(5u, ports.u32(20)) << "the count is left unchanged";
}

/* ---- count clamps: nothing is read or written past a 64,016-byte record ---- */

TEST_F(UserInputTest, ListCountsAreClampedToTheRecord)
{
    Rec limits;
    limits.U32(320, 9000).U8(350, 1);
    ASSERT_EQ(0, limits.Run(2, 368));
    for (uint32_t i = 0; i < 8000; i++) {
        std::string addr = "198.18." + std::to_string(i >> 8) + "." + std::to_string(i & 0xFF);
        ASSERT_EQ(0, AddCluster(addr.c_str())) << i;
    }
    Rec big;
    big.Addr(16, kCluster).U32(20, 9000).U8(72, 1);
    ASSERT_EQ(0, big.Run(4, 88));
    for (uint16_t p = 1; p <= 8000; p++) ASSERT_EQ(0, AddPort(kCluster, p)) << p;
    Rec srv;
    srv.Addr(16, kCluster).Net16(20, 1).U32(32, 1000).U8(68, 1);
    ASSERT_EQ(0, srv.Run(14, 80));
    for (uint32_t k = 1; k <= 730; k++) ASSERT_EQ(0, AddServer(kCluster, 1, k)) << k;

    struct {
        int32_t cmd;
        uint32_t countOff;
        uint32_t expected; /* 0 = the count is not written back */
    } const lists[] = {{6, 16, 7999}, {12, 20, 7999}, {16, 24, 0}, {17, 24, 666},
                       {29, 44, 0},   {30, 44, 0},    {31, 44, 726}};
    for (auto& l : lists) {
        for (bool bCanary : {false, true}) {
            Rec r(bCanary);
            r.Addr(16, kCluster).Net16(20, 1).U32(l.countOff, 0xFFFFFFFFu);
            r.Run(l.cmd, static_cast<int32_t>(kRecordSize));
            if (l.expected != 0) {
                EXPECT_EQ(l.expected, r.u32(l.countOff)) << "command " << l.cmd;
            }
        }
    }
    EXPECT_EQ(10, FindServer(kCluster, 1, 1)->sWeight) << "items with unknown keys change nothing";
}

} // namespace
