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
#include "command_offsets.h"
#include "command_record.h"

namespace {

// kCluster is the address most tests add and find. kCluster2 is an address with no cluster in most
// lookups; ClusterListAndRemove is the one test that adds it. kServerAddr is the server address
// AddServer uses unless given another.
const char* const kCluster = "192.0.2.10";
const char* const kCluster2 = "192.0.2.20";
const char* const kServerAddr = "198.51.100.10";

/* A record length that the commands run with it do not depend on. */
constexpr int32_t kAnyLength = 280;

/* The layouts only these tests use; the numbers are written on their own, as in command_offsets.h. */
namespace IcmpInfoOff {
// Layout of commands 58 (set) and 57 (get): a received-flag word at 16, an address at 20, and 24
// bytes in all.
constexpr uint32_t kGotIcmpResp = 16, kIcmpRespAddr = 20, kSize = 24;
}  // namespace IcmpInfoOff

/* Commands 9 and 72. */
namespace ClusterReportOff {
// Command 72 writes the connections-per-second word and command 9 reads it back, both finding the
// cluster by the address at 16.
constexpr uint32_t kAddress = 16, kConnectionsPerSecond = 64, kSize = 68;
}  // namespace ClusterReportOff

/* Command 12: port numbers in items of 8 bytes. */
namespace PortListOff {
// kCount carries the number of items the sender has room for and comes back as the number written.
// PortAddThenGet shows the port number, in network order, at the start of each 8-byte item.
constexpr uint32_t kClusterAddress = 16, kCount = 20, kItems = 24, kItemSize = 8;
}  // namespace PortListOff

/* Commands 15 and 80. */
namespace PortReportOff {
// The report fields follow the cluster address and port number that pick the port.
// PortReportAndConnectionsPerSecond writes kConnectionsPerSecond with command 80 and reads every
// field back with command 15.
constexpr uint32_t kClusterAddress = 16, kPortNumber = 20, kConnectionsPerSecond = 24, kNumServers = 36,
                   kNumRules = 40, kNumNodesDown = 44, kMaxWeight = 48, kNumNodesLocal = 52, kSize = 64;
}  // namespace PortReportOff

// Each test gets a fresh executor with lock counters at zero. Afterwards the fixture removes all
// clusters and checks that no lock is still held and that no lock-order violation was recorded.
class UserInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ASSERT here stops the test before any command runs against an executor that could not be
        // built.
        ASSERT_EQ(0, TH_MakeExecutor());
        // Clears lock takes and violations left by building the executor, so the counts a test
        // sees start from its own commands.
        TH_ResetLocks();
    }
    void TearDown() override
    {
        /* Removing every cluster gives back what their ports hold (affinity bucket arrays among them). */
        ASSERT_EQ(0, RemoveEveryCluster());
        // Runs after the cluster removal, so the locking done by the removal itself is checked as
        // well.
        EXPECT_EQ(0u, TH_LocksHeld());
        // The message reads the first violation text only when there is one, so an empty list is
        // never indexed.
        EXPECT_EQ(0u, TH_LockViolations()) << (TH_LockViolations() ? TH_LockViolationTexts()[0] : "");
        // Destroyed last, after the checks, because the lock counters are read first.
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
    // Gives nullptr when the cluster or port is missing; FindServer depends on that.
    Port* FindPort(const char* pszCluster, uint16_t usPort) { return FindClusterPort(pszCluster, usPort); }
    // Goes through the port, so a missing cluster or port gives nullptr without calling the
    // selector. RefusedServerWeightStopsTheUpdate relies on nullptr for an unknown key as well.
    Server* FindServer(const char* pszCluster, uint16_t usPort, uint32_t ulKey)
    {
        Port* pport = FindPort(pszCluster, usPort);
        Server* pserver = nullptr;
        // pserver starts as nullptr, so it stays so unless EXC_PSelectServer writes a server into
        // it.
        if (pport != nullptr) EXC_PSelectServer(pport, ulKey, &pserver);
        return pserver;
    }
};

/* ---- header rules and the code table ---- */

TEST_F(UserInputTest, UnhandledCodesAnswerMinusTenWithTheHeaderRules)
{
    // Codes with no handler, including 0 and -1, together with codes scattered across the handled
    // range. Each must give the unknown-command answer.
    const int32_t codes[] = {0, 38, 42, 49, 50, 54, 60, 61, 64, 70, 73, 74, 75, 76, 77, 78, 79, 82, 83, 99, -1};
    for (int32_t code : codes) {
        // Both lengths are tried, because a header length of 0 is answered with the header size
        // while any other length is handed back as sent.
        for (int32_t sentLength : {0, kAnyLength}) {
            // A fresh record each round, so no field from the previous code's answer is seen.
            Rec r;
            // The return value is checked against EXC_ERR_UNKNOWN_COMMAND, and the header's own
            // fields against the literal rc of -1 and error of -10.
            EXPECT_EQ(EXC_ERR_UNKNOWN_COMMAND, r.Run(code, sentLength)) << "code " << code;
            EXPECT_EQ(-1, r.rc()) << "code " << code;
            EXPECT_EQ(-10, r.err()) << "code " << code;
            EXPECT_EQ(sentLength == 0 ? static_cast<int32_t>(HeaderOff::kSize) : sentLength, r.len())
                << "code " << code;
        }
    }
}

// Unlike an unknown code, a handled command sent with length 0 keeps 0: the header-size rule
// applies only to the error answer.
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
    using namespace ExecutorStatusOff;
    Rec set;
    // Every setting of command 2 is written here, and the Fill below raises every flag, so each
    // value is applied.
    set.Addr(kNfa, "192.0.2.1").U32(kTraceLevel, 3).U32(kLogMask, 0x40).U32(kDefaultClusterMaxPorts, 12);
    set.U32(kFinCount, 5000).U32(kFinTimeout, 90).U32(kDefaultPortMaxServers, 64);
    set.U32(kDefaultPortStaleTimeout, 200).U32(kDefaultPortStickyTime, 30).U16(kDefaultPortAffinityType, 2);
    set.U16(kDefaultPortWeightBound, 40).U8(kDefaultPortType, 1).U8(kDefaultPortReplicate, 0);
    set.Text(kConfigFileName, kConfigFileNameWidth, "/etc/oxazt.cfg").Addr(kClientGateway, "192.0.2.254");
    set.U32(kMaxClusters, 50).U32(kWidePortNumber, 7).U32(kSecondsWest, 3600);
    // Covers every byte from kFirstFlag to kLastFlag inclusive, which is kLastFlag - kFirstFlag +
    // 1 bytes.
    set.U32(kSharedBytes, 1234).Fill(kFirstFlag, kLastFlag - kFirstFlag + 1, 1);
    const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    // The gateway MAC is written one byte at a time, because Rec has no six-byte setter.
    for (uint32_t i = 0; i < 6; i++) set.U8(kClientGatewayMac + i, mac[i]);
    ASSERT_EQ(0, set.Run(2, kSize));
    // Command 2 clears the flag of each setting it takes, so every flag byte must read 0 after a
    // full success.
    for (uint32_t off = kFirstFlag; off <= kLastFlag; off++) EXPECT_EQ(0, set.u8(off)) << "flag at " << off;

    Executor* pexec = TH_Exec();
    // SecondsWestOfGreenwich and WidePortNumber are read straight from the executor. The get below
    // reports WidePortNumber but not the time-zone offset.
    EXPECT_EQ(3600, pexec->SecondsWestOfGreenwich);
    EXPECT_EQ(7u, pexec->WidePortNumber);
    // Written straight into the executor, because command 2 has no field for it; the get below
    // must still report it at kProxyMss.
    pexec->usProxyMss = 1460; /* set by command 53 only */

    Rec get;
    // A marker in kSecondsWest and a raised flag show which bytes the get writes: the marker
    // survives because the offset is not reported, and the flag survives because get leaves flags
    // alone.
    get.U32(kSecondsWest, 0xDEADBEEF).U8(kSetFinCount, 1);
    // Command 1 reads the executor status back into the same layout.
    ASSERT_EQ(0, get.Run(1, kSize));
    EXPECT_EQ("192.0.2.1", get.addr(kNfa));
    EXPECT_EQ(3, get.i32(kTraceLevel));
    EXPECT_EQ(0x40u, get.u32(kLogMask));
    EXPECT_EQ(12u, get.u32(kDefaultClusterMaxPorts));
    EXPECT_EQ(5000u, get.u32(kFinCount));
    EXPECT_EQ(90u, get.u32(kFinTimeout));
    EXPECT_EQ(64u, get.u32(kDefaultPortMaxServers));
    EXPECT_EQ(200u, get.u32(kDefaultPortStaleTimeout));
    EXPECT_EQ(30u, get.u32(kDefaultPortStickyTime));
    EXPECT_EQ(2, get.u16(kDefaultPortAffinityType));
    EXPECT_EQ(40, get.i16(kDefaultPortWeightBound));
    EXPECT_EQ(1, get.u8(kDefaultPortType));
    EXPECT_EQ(0, get.u8(kDefaultPortReplicate));
    EXPECT_EQ("/etc/oxazt.cfg", get.text(kConfigFileName, kConfigFileNameWidth));
    EXPECT_EQ("192.0.2.254", get.addr(kClientGateway));
    EXPECT_EQ(50u, get.u32(kMaxClusters));
    EXPECT_EQ(7u, get.u32(kWidePortNumber));
    EXPECT_EQ(0xDEADBEEFu, get.u32(kSecondsWest)); /* the time-zone offset is not reported */
    EXPECT_EQ(1234, get.i32(kSharedBytes));
    EXPECT_EQ(1, get.u8(kSetFinCount)); /* flags are left as they came */
    // No cluster exists in this test, so the reported count is 0.
    EXPECT_EQ(0u, get.u32(kNumClusters));
    EXPECT_EQ(0, std::memcmp(get.bytes(kClientGatewayMac), mac, 6));
    EXPECT_EQ(1460, get.u16(kProxyMss));
}

// A refused NFA does not stop the other settings of the same record: the FIN count is applied and
// its flag cleared, while the NFA flag stays raised and NFA keeps its old value of 0.
TEST_F(UserInputTest, ExecutorStatusRefusesAClusterAddressAsNfaAndAppliesTheRest)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    using namespace ExecutorStatusOff;
    Rec set;
    set.Addr(kNfa, kCluster).U8(kSetNfa, 1).U32(kFinCount, 777).U8(kSetFinCount, 1);
    // The return is the named code, and the header carries rc -1 and error -35.
    EXPECT_EQ(EXC_ERR_NFA_IS_CLUSTER, set.Run(2, kSize));
    EXPECT_EQ(-1, set.rc());
    EXPECT_EQ(-35, set.err());
    EXPECT_EQ(1, set.u8(kSetNfa));
    EXPECT_EQ(0, set.u8(kSetFinCount));
    EXPECT_EQ(0u, TH_Exec()->NFA);
    EXPECT_EQ(777u, TH_Exec()->ulFINCount);
}

TEST_F(UserInputTest, ConfigFileNameIsBoundedAndTerminated)
{
    using namespace ExecutorStatusOff;
    Rec set;
    // A name that fills the whole field leaves no room for a terminator. The stored copy is cut to
    // 255 characters and terminated.
    set.Text(kConfigFileName, kConfigFileNameWidth, std::string(kConfigFileNameWidth, 'f')).U8(kSetConfigFileName, 1);
    ASSERT_EQ(0, set.Run(2, kSize));
    // The stored name is read straight from the executor to show the cut happens on input.
    EXPECT_EQ(std::string(255, 'f'), std::string(TH_Exec()->ConfigFileName));

    Rec get;
    // The field is first filled with 'x', so a get that left part of it unwritten, or gave no
    // terminator, would read back as a different string.
    get.Fill(kConfigFileName, kConfigFileNameWidth, 'x');
    ASSERT_EQ(0, get.Run(1, kSize));
    EXPECT_EQ(std::string(255, 'f'), get.text(kConfigFileName, kConfigFileNameWidth));
}

// The counters are set directly on the executor, while connections per second goes through command
// 71. Command 3 then reports all of them.
TEST_F(UserInputTest, ExecutorReportAndConnectionsPerSecond)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    Executor* pexec = TH_Exec();
    pexec->Pcktotal = 11;
    pexec->Pcknonforw = 13;
    pexec->InconnHashBkts = 22;
    pexec->ulBytesTransferred = 900;
    pexec->ulBytesPerSecond = 15;

    using namespace ExecutorReportOff;
    Rec cps;
    // -5 is sent as an unsigned word and comes back through i32 as -5, so the field is carried as
    // raw 32 bits.
    cps.U32(kConnectionsPerSecond, static_cast<uint32_t>(-5));
    ASSERT_EQ(0, cps.Run(71, kSize));

    Rec rep;
    ASSERT_EQ(0, rep.Run(3, kSize));
    // The version text is compared byte for byte with the text the executor reports.
    EXPECT_EQ("04.00.02.00 - 20020215-061754", rep.text(kVersion, kVersionWidth));
    // The start time is whatever the executor recorded, cast to the unsigned width of the field.
    EXPECT_EQ(static_cast<uint32_t>(pexec->iTimeStarted), rep.u32(kTimeStarted));
    EXPECT_EQ(11u, rep.u32(kPckTotal));
    EXPECT_EQ(13u, rep.u32(kPckNonForw));
    EXPECT_EQ(22u, rep.u32(kInconnHashBkts));
    // The one cluster added at the top of the test.
    EXPECT_EQ(1u, rep.u32(kNumClusters));
    EXPECT_EQ(900u, rep.u32(kBytesTransferred));
    EXPECT_EQ(15u, rep.u32(kBytesPerSecond));
    EXPECT_EQ(-5, rep.i32(kConnectionsPerSecond));
}

TEST_F(UserInputTest, IcmpResponseSetThenGet)
{
    using namespace IcmpInfoOff;
    Rec set;
    set.U32(kGotIcmpResp, 1).Addr(kIcmpRespAddr, "192.0.2.77");
    // Command 58 stores the flag and the address, and command 57 reports both back.
    ASSERT_EQ(0, set.Run(58, kSize));
    Rec get;
    ASSERT_EQ(0, get.Run(57, kSize));
    EXPECT_EQ(1, get.i32(kGotIcmpResp));
    EXPECT_EQ("192.0.2.77", get.addr(kIcmpRespAddr));
}

/* ---- the log ring ---- */

class UserInputLogTest : public UserInputTest {
protected:
    /* A ring whose byte i holds (i * 7 + 1) & 0xFF, with the given write position and wrap flag. */
    void SetRing(uint32_t ulPosition, uint32_t bWrapped)
    {
        // plogTheZTLog is the executor's log ring, and this helper writes straight into its
        // buffer.
        ExecutorLog* plog = plogTheZTLog;
        // Each byte's value comes from its index, so any byte copied out shows where in the ring
        // it came from. RingByte gives the value expected at an index.
        for (uint32_t i = 0; i < EXC_LOG_SIZE; i++) plog->pucBuffer[i] = static_cast<uint8_t>(i * 7 + 1);
        plog->ulPosition = ulPosition;
        plog->bWrapped = bWrapped;
        // The size is reset too, because command 37 must keep it and the tail cases depend on it.
        plog->ulSize = EXC_LOG_SIZE;
    }
    static uint8_t RingByte(uint32_t i) { return static_cast<uint8_t>(i * 7 + 1); }
};

// One log read: the command (35 head, 36 tail), the count and offset sent, and the ring state set
// before the run.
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
    // Worked cases, with a ring of 102400 bytes. Head with offset 100000 and count 10000 would run
    // past the end, so the start moves back to 102400 - 10000 = 92400. Tail unwrapped at position
    // 500 with count 100 starts at 500 - 100 = 400. Tail wrapped at position 300 with count 1000
    // copies the last 700 bytes (from 101700), then 300 bytes from 0. A position of 102450 is
    // clamped to 102400, giving 102300 for count 100.
    const LogCase cases[] = {
        {"head count past the record", 35, 100000, 0, 5, 0, 0, LogReadOff::kMaxRead, 0, 0},
        {"head offset past the ring reads from 0", 35, 10, 200000, 5, 0, 0, 10, 0, 0},
        {"head near the end moves back", 35, 10000, 100000, 5, 0, 92400, 10000, 0, 0},
        {"head plain", 35, 50, 1000, 5, 0, 1000, 50, 0, 0},
        {"tail unwrapped short ring copies all", 36, 10000, 0, 500, 0, 0, 500, 0, 0},
        {"tail unwrapped ends at position", 36, 100, 0, 500, 0, 400, 100, 0, 0},
        {"tail wrapped within position", 36, 1000, 0, 5000, 1, 4000, 1000, 0, 0},
        {"tail wrapped across the end", 36, 1000, 0, 300, 1, 101700, 700, 0, 300},
        {"tail count past the record", 36, 100000, 0, 0, 1, 102400 - LogReadOff::kMaxRead, LogReadOff::kMaxRead, 0,
         0},
        {"tail with a position past the ring ends at the ring's end", 36, 100, 0, 102400 + 50, 0, 102300, 100, 0, 0},
    };
    for (const LogCase& c : cases) {
        using namespace LogReadOff;
        // The ring is rebuilt for each case, so every case starts from the same bytes.
        SetRing(c.position, c.wrapped);
        Rec r;
        // The text area is filled with 0xEE before the count and offset are written. Bytes past
        // the copy can then be told from copied ones, and the inputs are not overwritten by the
        // fill.
        r.Fill(kText, kRecordSize - kText, 0xEE).U32(kCount, c.count).U32(kOffset, c.offset);
        ASSERT_EQ(0, r.Run(c.cmd, kAnyLength)) << c.name;
        uint32_t at = kText;
        // ASSERT stops at the first wrong byte, so one bad case does not print thousands of
        // failures.
        for (uint32_t i = 0; i < c.len1; i++, at++) ASSERT_EQ(RingByte(c.from1 + i), r.u8(at)) << c.name << " at " << at;
        for (uint32_t i = 0; i < c.len2; i++, at++) ASSERT_EQ(RingByte(c.from2 + i), r.u8(at)) << c.name << " at " << at;
        // The byte after the copy is checked only when it lies inside the record and past the
        // input fields, where a leftover 0xEE is meaningful.
        if (at >= kInputsEnd && at < kRecordSize) {
            EXPECT_EQ(0xEE, r.u8(at)) << c.name << ": the byte after the copy is left";
        }
        // Head sets the length to the whole record, while tail leaves the sender's length.
        EXPECT_EQ(c.cmd == 35 ? static_cast<int32_t>(kRecordSize) : kAnyLength, r.len()) << c.name;
    }
}

TEST_F(UserInputLogTest, ClearThenTailCopiesNothing)
{
    // A wrapped ring with messages counted, so the clear has something to reset.
    SetRing(5000, 1);
    plogTheZTLog->ulMsgCount = 9;
    Rec clear;
    // Command 37 zeroes the count, position, wrap flag and every buffer byte, but keeps ulSize.
    ASSERT_EQ(0, clear.Run(37, kAnyLength));
    EXPECT_EQ(0u, plogTheZTLog->ulMsgCount);
    EXPECT_EQ(0u, plogTheZTLog->ulPosition);
    EXPECT_EQ(0u, plogTheZTLog->bWrapped);
    EXPECT_EQ(EXC_LOG_SIZE, plogTheZTLog->ulSize);
    for (uint32_t i = 0; i < EXC_LOG_SIZE; i++) ASSERT_EQ(0, plogTheZTLog->pucBuffer[i]);

    using namespace LogReadOff;
    Rec tail;
    // After a clear the ring is empty and unwrapped at position 0, so a tail of 1000 must copy
    // nothing over the 0xEE fill.
    tail.Fill(kText, 2000, 0xEE).U32(kCount, 1000);
    ASSERT_EQ(0, tail.Run(36, kAnyLength));
    for (uint32_t off = kText; off < kText + 2000; off++) {
        // kCount lies inside the filled stretch and holds the count written above, so its four
        // bytes are skipped.
        if (off >= kCount && off < kCount + 4) continue; /* the count */
        ASSERT_EQ(0xEE, tail.u8(off)) << off;
    }
}

TEST_F(UserInputLogTest, WithoutALogBufferNothingIsCopiedOrChanged)
{
    // A wrapped ring at position 300, whose position and flag must come through untouched.
    SetRing(300, 1);
    uint8_t* pucSaved = plogTheZTLog->pucBuffer;
    // With the buffer pointer null, all three log commands still return 0 but copy nothing, keep
    // the sender's length, and command 37 resets nothing.
    plogTheZTLog->pucBuffer = nullptr;
    for (int32_t cmd : {35, 36, 37}) {
        Rec r;
        r.Fill(LogReadOff::kText, 200, 0xEE).U32(LogReadOff::kCount, 100).U32(LogReadOff::kOffset, 0);
        EXPECT_EQ(0, r.Run(cmd, kAnyLength)) << cmd;
        EXPECT_EQ(0xEE, r.u8(LogReadOff::kText)) << cmd;
        EXPECT_EQ(kAnyLength, r.len()) << cmd;
    }
    EXPECT_EQ(300u, plogTheZTLog->ulPosition);
    EXPECT_EQ(1u, plogTheZTLog->bWrapped);
    // The buffer is put back so the executor is destroyed with the pointer it owns.
    plogTheZTLog->pucBuffer = pucSaved;
}

/* ---- pool growth and locks ---- */

/* Chunks after the first with no element in use. */
uint32_t SpareChunks(const MemoryPool& mp)
{
    // Counts chunks after the first that hold no element in use. An empty pool gives 0.
    uint32_t n = 0;
    if (mp.pchunkFirst == nullptr) return 0;
    for (PoolChunk* p = mp.pchunkFirst->pchunkNext; p != nullptr; p = p->pchunkNext)
        if (p->ulNumInUse == 0) n++;
    return n;
}

// Each adding command grows all six configuration pools before it does its own checks, so the
// spare chunks are there even when the command fails.
TEST_F(UserInputTest, AddingCommandsGrowTheConfigurationPoolsEvenWhenTheyFail)
{
    const int32_t addingCodes[] = {4, 10, 18, 24, 27};
    for (int32_t code : addingCodes) {
        // Each code gets a new executor, so growth left by one code cannot count for the next.
        ASSERT_EQ(0, TH_MakeExecutor());
        Executor* pexec = TH_Exec();
        MemoryPool* pools[] = {&pexec->mpClusters, &pexec->mpPatternNodes, &pexec->mpPorts,
                               &pexec->mpRules, &pexec->mpServers, &pexec->mpServerLinks};
        Rec r; /* names no cluster: every one of these fails after the growth, except 4 which adds 0.0.0.0 */
        // The return is ignored, because only the pool growth is checked.
        r.Run(code, ServerOff::kSize);
        // At least two free chunks past the first in each pool after any one of these commands.
        for (MemoryPool* pmp : pools) EXPECT_GE(SpareChunks(*pmp), 2u) << "command " << code;
    }
    ASSERT_EQ(0, TH_MakeExecutor());
    uint32_t ulBefore = SpareChunks(TH_Exec()->mpClusters);
    Rec r;
    // Cluster status is a reading command and must leave the cluster pool's spare chunks as they
    // were.
    r.Run(7, ClusterOff::kSize);
    EXPECT_EQ(ulBefore, SpareChunks(TH_Exec()->mpClusters)) << "a reading command grows nothing";
}

// writeTakes is the exact count of config-update lock takes. logTakes is checked only when it is
// nonzero. bConfig says whether the config lock is taken at all.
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
    // The loop runs on one cluster, port and server. Down and up must come before the port
    // removal, and the port removal before the cluster removal, because each removal takes away
    // what the later commands find.
    const LockCase cases[] = {
        {"status get", 1, 0, 0, false},     {"status set", 2, 0, 0, true},   {"report", 3, 0, 0, false},
        {"cluster list", 6, 0, 0, true},    {"icmp get", 57, 0, 0, false},   {"icmp set", 58, 0, 0, false},
        {"log head", 35, 0, 1, false},      {"log tail", 36, 0, 1, false},   {"log clear", 37, 0, 1, false},
        {"server down", 29, 1, 0, true},    {"server up", 30, 1, 0, true},   {"weights", 16, 0, 0, true},
        {"remove port", 11, 1, 0, true},    {"remove cluster", 5, 1, 0, true},
    };
    for (const LockCase& c : cases) {
        /* Cluster and port where the configuration commands read them, and one server key for 29 and 30. */
        Rec r;
        r.Addr(PortOff::kClusterAddress, kCluster).Net16(PortOff::kPortNumber, 80).U32(ServerListOff::kCount, 1);
        r.U32(ServerListOff::kItems + ServerListEntryOff::kKey, 1);
        // Reset after the setup commands and before each run, so only this command's takes are
        // counted.
        TH_ResetLocks();
        // The result is ignored, because only lock use is checked.
        r.Run(c.cmd, kAnyLength);
        EXPECT_EQ(c.writeTakes, TH_LockTakes(EXC_LOCK_CONFIG_UPDATE)) << c.name;
        if (c.logTakes != 0) {
            EXPECT_EQ(c.logTakes, TH_LockTakes(EXC_LOCK_LOG)) << c.name;
        }
        // Only whether the config lock was taken is compared, not how many times.
        EXPECT_EQ(c.bConfig, TH_LockTakes(EXC_LOCK_CONFIG) > 0) << c.name;
        EXPECT_EQ(0u, TH_LocksHeld()) << c.name;
        EXPECT_EQ(0u, TH_LockViolations()) << c.name;
    }
}

/* ---- clusters ---- */

TEST_F(UserInputTest, ClusterAddThenGet)
{
    using namespace ClusterOff;
    Rec add;
    // Every cluster setting is written, and the Fill below raises every flag, so each one is
    // applied and cleared.
    add.Addr(kAddress, kCluster).U32(kMaxPorts, 12).U32(kMaxServers, 16).U32(kStickyTime, 60);
    add.U16(kAffinityType, 1).U16(kWeightBound, 30).U8(kType, 1).U8(kReplicate, 0).U32(kStaleTimeout, 120);
    add.U32(kSharedBytes, 5000).U32(kActiveProp, 40).U32(kNewProp, 30).U32(kPortProp, 20).U32(kSystemProp, 10);
    add.Addr(kPrimaryHost, "192.0.2.2").Fill(kFirstFlag, kLastFlag - kFirstFlag + 1, 1);
    ASSERT_EQ(0, add.Run(4, kSize));
    for (uint32_t off = kFirstFlag; off <= kLastFlag; off++) EXPECT_EQ(0, add.u8(off)) << "flag at " << off;
    // One port, so the status below can report a port count of 1.
    ASSERT_EQ(0, AddPort(kCluster, 80));

    Rec get;
    // Raises a flag on the get, which must come back still raised.
    get.Addr(kAddress, kCluster).U8(kSetMaxPorts, 1);
    ASSERT_EQ(0, get.Run(7, kSize));
    EXPECT_EQ(12u, get.u32(kMaxPorts));
    EXPECT_EQ(16u, get.u32(kMaxServers));
    EXPECT_EQ(60u, get.u32(kStickyTime));
    EXPECT_EQ(1, get.u16(kAffinityType));
    EXPECT_EQ(30, get.i16(kWeightBound));
    EXPECT_EQ(1, get.u8(kType));
    EXPECT_EQ(0, get.u8(kReplicate));
    EXPECT_EQ(120u, get.u32(kStaleTimeout));
    EXPECT_EQ(5000, get.i32(kSharedBytes));
    EXPECT_EQ(40, get.i32(kActiveProp));
    EXPECT_EQ(30, get.i32(kNewProp));
    EXPECT_EQ(20, get.i32(kPortProp));
    EXPECT_EQ(10, get.i32(kSystemProp));
    EXPECT_EQ("192.0.2.2", get.addr(kPrimaryHost));
    EXPECT_EQ(1, get.u8(kSetMaxPorts)); /* flags left as they came */
    EXPECT_EQ(1u, get.u32(kNumPorts));

    // The same record is sent again with every flag raised. The add is refused because the cluster
    // exists, and no setting is applied, so the flags stay raised.
    EXPECT_EQ(EXC_ERR_CLUSTER_EXISTS, add.Fill(kFirstFlag, kLastFlag - kFirstFlag + 1, 1).Run(4, kSize));
    EXPECT_EQ(1, add.u8(kSetMaxPorts)) << "an existing cluster applies nothing";
}

TEST_F(UserInputTest, ClusterLookupsUseTheWildcardOnlyWhereTheyShould)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    Rec miss;
    miss.Addr(ClusterOff::kAddress, kCluster2);
    // Without a wildcard cluster, status for an unknown address fails.
    EXPECT_EQ(EXC_ERR_NO_CLUSTER, miss.Run(7, ClusterOff::kSize));
    Rec nfa; /* the wildcard cluster's address 0 may not be the NFA */
    // The NFA is moved off the executor's default of 0 first, because the wildcard cluster's
    // address 0 may not equal the NFA.
    nfa.Addr(ExecutorStatusOff::kNfa, "192.0.2.1").U8(ExecutorStatusOff::kSetNfa, 1);
    ASSERT_EQ(0, nfa.Run(2, ExecutorStatusOff::kSize));
    ASSERT_EQ(0, AddCluster("0.0.0.0"));
    Rec hit;
    hit.Addr(ClusterOff::kAddress, kCluster2);
    EXPECT_EQ(0, hit.Run(7, ClusterOff::kSize)) << "status falls back to the wildcard cluster";
    Rec port;
    port.Addr(PortOff::kClusterAddress, kCluster2).Net16(PortOff::kPortNumber, 80);
    // Port add does not fall back: the exact cluster must exist.
    EXPECT_EQ(EXC_ERR_NO_CLUSTER, port.Run(10, PortOff::kSize)) << "port add uses the exact cluster";

    Rec cps;
    cps.Addr(ClusterReportOff::kAddress, kCluster2).U32(ClusterReportOff::kConnectionsPerSecond, 42);
    ASSERT_EQ(0, cps.Run(72, ClusterReportOff::kSize));
    Rec rep;
    rep.Addr(ClusterReportOff::kAddress, "0.0.0.0");
    ASSERT_EQ(0, rep.Run(9, ClusterReportOff::kSize));
    EXPECT_EQ(42, rep.i32(ClusterReportOff::kConnectionsPerSecond));
}

TEST_F(UserInputTest, ClusterListAndRemove)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddCluster(kCluster2));
    using namespace ClusterListOff;
    Rec list;
    list.U32(kCount, 1);
    // The record has room for exactly one item, with the count saying so. Only the newest cluster
    // is listed.
    ASSERT_EQ(0, list.Run(6, kItems + 1 * kItemSize));
    EXPECT_EQ(1u, list.u32(kCount));
    EXPECT_EQ(kCluster2, list.addr(kItems)) << "newest first";
    Rec rm;
    rm.Addr(ClusterOff::kAddress, kCluster2);
    ASSERT_EQ(0, rm.Run(5, ClusterOff::kSize));
    // A second removal of the same address finds no cluster.
    EXPECT_EQ(EXC_ERR_NO_CLUSTER, rm.Run(5, ClusterOff::kSize));
    Rec all;
    all.U32(kCount, 10);
    // The count of 10 is room offered. One cluster is left, so the count comes back as 1.
    ASSERT_EQ(0, all.Run(6, kItems + 10 * kItemSize));
    EXPECT_EQ(1u, all.u32(kCount));
    EXPECT_EQ(kCluster, all.addr(kItems));
}

/* ---- ports ---- */

TEST_F(UserInputTest, PortAddThenGet)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    using namespace PortOff;
    Rec add;
    // Each port setting is sent with its flag. The Fill check below also covers flags never raised
    // here, which must read 0 as well.
    add.Addr(kClusterAddress, kCluster).Net16(kPortNumber, 80).U32(kMaxServers, 40).U32(kStickyTime, 30);
    add.U32(kStickyBits, 24).U32(kStaleTimeout, 600).U16(kWeightBound, 50).U8(kType, 1).U16(kMethod, 1);
    add.U8(kReplicate, 0).U32(kMaxHalfOpen, 100);
    for (uint32_t off : {kSetMaxServers, kSetStickyTime, kSetStickyBits, kSetStaleTimeout, kSetWeightBound, kSetType,
                         kSetMethod, kSetReplicate, kSetMaxHalfOpen})
        add.U8(off, 1);
    ASSERT_EQ(0, add.Run(10, kSize));
    for (uint32_t off = kFirstFlag; off <= kLastFlag; off++) EXPECT_EQ(0, add.u8(off)) << "flag at " << off;
    // One server, so the status reports a server count of 1.
    ASSERT_EQ(0, AddServer(kCluster, 80, 7));

    Rec get;
    get.Addr(kClusterAddress, kCluster).Net16(kPortNumber, 80);
    ASSERT_EQ(0, get.Run(13, kSize));
    EXPECT_EQ(1u, get.u32(kNumServers));
    EXPECT_EQ(40u, get.u32(kMaxServers));
    EXPECT_EQ(30u, get.u32(kStickyTime));
    // Affinity type reads 1 although the add raised no affinity flag.
    EXPECT_EQ(1, get.u16(kAffinityType));
    EXPECT_EQ(24u, get.u32(kStickyBits));
    EXPECT_EQ(600u, get.u32(kStaleTimeout));
    EXPECT_EQ(50, get.i16(kWeightBound));
    EXPECT_EQ(1, get.u8(kType));
    EXPECT_EQ(1, get.u16(kMethod));
    EXPECT_EQ(0, get.u8(kReplicate));
    // With no cross port set, a port reports its own number.
    EXPECT_EQ(80, get.net16(kCrossPort));
    EXPECT_EQ(100u, get.u32(kMaxHalfOpen));

    Rec list;
    list.Addr(PortListOff::kClusterAddress, kCluster).U32(PortListOff::kCount, 5);
    // Room for five ports, of which one exists. The count comes back as 1, and the first item
    // holds 80 in network order.
    ASSERT_EQ(0, list.Run(12, PortListOff::kItems + 5 * PortListOff::kItemSize));
    EXPECT_EQ(1u, list.u32(PortListOff::kCount));
    EXPECT_EQ(80, list.net16(PortListOff::kItems));
}

// A refused port setting: its flag, the value's offset and width in bytes (2 or 4), the value
// sent, and the code expected.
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
        {"weight bound 0", PortOff::kSetWeightBound, PortOff::kWeightBound, 0, 2, EXC_PORT_BAD_WEIGHT_BOUND},
        {"weight bound 101", PortOff::kSetWeightBound, PortOff::kWeightBound, 101, 2, 16},
        {"affinity kind on a forwarding port", PortOff::kSetAffinityType, PortOff::kAffinityType, 2, 2,
         EXC_ERR_AFFINITY_KIND},
        {"sticky bits 33", PortOff::kSetStickyBits, PortOff::kStickyBits, 33, 4, EXC_ERR_STICKY_BITS},
    };
    using namespace PortOff;
    // Each case adds a new port number, starting at 1001. A port created by one refused add then
    // cannot make the next add fail as existing.
    uint16_t usPort = 1000;
    for (const RefusedPortCase& c : cases) {
        usPort++;
        Rec add;
        // A good setting (type) goes with each refused one. Its cleared flag shows that settings
        // are still taken, even though the add reports the refusal.
        add.Addr(kClusterAddress, kCluster).Net16(kPortNumber, usPort).U8(c.flagOff, 1).U8(kSetType, 1).U8(kType, 1);
        if (c.valueWidth == 2)
            add.U16(c.valueOff, static_cast<uint16_t>(c.value));
        else
            add.U32(c.valueOff, c.value);
        EXPECT_EQ(c.expected, add.Run(10, kSize)) << c.name;
        EXPECT_EQ(-1, add.rc()) << c.name;
        EXPECT_EQ(c.expected, add.err()) << c.name;
        EXPECT_EQ(1, add.u8(c.flagOff)) << c.name;
        EXPECT_EQ(0, add.u8(kSetType)) << c.name << ": the accepted setting's flag is cleared";
        // The refusal does not undo the port's creation.
        EXPECT_NE(nullptr, FindPort(kCluster, usPort)) << c.name << ": the port stays";
    }
    Rec set;
    // Command 14 on the last port gets the same code as a weight bound of 101 at add, and also
    // leaves the flag raised.
    set.Addr(kClusterAddress, kCluster).Net16(kPortNumber, usPort).U16(kWeightBound, 200).U8(kSetWeightBound, 1);
    EXPECT_EQ(16, set.Run(14, kSize));
    EXPECT_EQ(1, set.u8(kSetWeightBound));
}

TEST_F(UserInputTest, PortStatusReportsMethodAndCrossPort)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    using namespace PortOff;
    struct {
        uint16_t port;
        uint16_t method;
    } const ports[] = {{80, 0}, {81, 1}, {82, 2}};
    for (auto& p : ports) {
        Rec add;
        add.Addr(kClusterAddress, kCluster).Net16(kPortNumber, p.port).U16(kMethod, p.method).U8(kSetMethod, 1);
        ASSERT_EQ(0, add.Run(10, kSize));
        Rec get;
        get.Addr(kClusterAddress, kCluster).Net16(kPortNumber, p.port);
        ASSERT_EQ(0, get.Run(13, kSize));
        EXPECT_EQ(p.method, get.u16(kMethod)) << p.port;
        EXPECT_EQ(p.port, get.net16(kCrossPort)) << p.port;
    }
    /* Port 90 follows port 91's affinity table. */
    for (uint16_t port : {90, 91}) {
        Rec add;
        // Both ports get the same sticky time before the join.
        add.Addr(kClusterAddress, kCluster).Net16(kPortNumber, port).U32(kStickyTime, 60).U8(kSetStickyTime, 1);
        ASSERT_EQ(0, add.Run(10, kSize));
    }
    Rec join;
    // Command 14 with the cross-port flag makes port 90 report port 91.
    join.Addr(kClusterAddress, kCluster).Net16(kPortNumber, 90).Net16(kCrossPort, 91).U8(kSetCrossPort, 1);
    ASSERT_EQ(0, join.Run(14, kSize));
    Rec get;
    get.Addr(kClusterAddress, kCluster).Net16(kPortNumber, 90);
    ASSERT_EQ(0, get.Run(13, kSize));
    EXPECT_EQ(91, get.net16(kCrossPort));
}

TEST_F(UserInputTest, PortReportAndConnectionsPerSecond)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    ASSERT_EQ(0, AddServer(kCluster, 80, 1));
    using namespace PortReportOff;
    Rec cps;
    cps.Addr(kClusterAddress, kCluster).Net16(kPortNumber, 80).U32(kConnectionsPerSecond, 33);
    // Command 80 writes the port's connections per second, and command 15 reads it back with the
    // counters.
    ASSERT_EQ(0, cps.Run(80, kSize));
    Rec rep;
    rep.Addr(kClusterAddress, kCluster).Net16(kPortNumber, 80);
    ASSERT_EQ(0, rep.Run(15, kSize));
    EXPECT_EQ(33u, rep.u32(kConnectionsPerSecond));
    EXPECT_EQ(1u, rep.u32(kNumServers));
    EXPECT_EQ(0u, rep.u32(kNumRules));
    EXPECT_EQ(0u, rep.u32(kNumNodesDown));
    // 10 is the weight of the port's one server as AddServer creates it.
    EXPECT_EQ(10, rep.i32(kMaxWeight));
    EXPECT_EQ(1u, rep.u32(kNumNodesLocal));
    Rec rm;
    rm.Addr(PortOff::kClusterAddress, kCluster).Net16(PortOff::kPortNumber, 80);
    ASSERT_EQ(0, rm.Run(11, PortOff::kSize));
    // A second removal of the port gives EXC_ERR_FAILED, not a no-cluster code.
    EXPECT_EQ(EXC_ERR_FAILED, rm.Run(11, PortOff::kSize));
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
    // The NFA is set before anything else, so the NAT server below is left on the non-forwarding
    // address.
    nfa.Addr(ExecutorStatusOff::kNfa, "192.0.2.1").U8(ExecutorStatusOff::kSetNfa, 1);
    ASSERT_EQ(0, nfa.Run(2, ExecutorStatusOff::kSize));
    ASSERT_EQ(0, AddCluster(kCluster));
    Rec nat;
    nat.Addr(PortOff::kClusterAddress, kCluster).Net16(PortOff::kPortNumber, 8080);
    // kSetMethod is raised so the method byte is applied at add.
    nat.U8(PortOff::kMethod, 1).U8(PortOff::kSetMethod, 1);
    ASSERT_EQ(0, nat.Run(10, PortOff::kSize));
    ASSERT_EQ(0, AddServer(kCluster, 8080, 1));
    Rec rep;
    rep.Addr(PortReportOff::kClusterAddress, kCluster).Net16(PortReportOff::kPortNumber, 8080);
    // The report succeeds with error 0 and counts the one server, despite the unusable return
    // address.
    EXPECT_EQ(0, rep.Run(15, PortReportOff::kSize));
    EXPECT_EQ(0, rep.err());
    EXPECT_EQ(1u, rep.u32(PortReportOff::kNumServers)) << "the port's one server";

    Rec toNfa;
    toNfa.U32(ServerOff::kIdKey, 1).Addr(ServerOff::kClusterAddress, kCluster).Net16(ServerOff::kPort, 8080);
    toNfa.Addr(ServerOff::kAddress, kServerAddr).Addr(ServerOff::kReturnAddress, "192.0.2.1");
    toNfa.U8(ServerOff::kSetReturnAddress, 1);
    // Command 32 with the set-return-address flag refuses the non-forwarding address with the
    // named code, and the header carries error -76.
    EXPECT_EQ(EXC_ERR_BAD_RETURN_ADDRESS, toNfa.Run(32, ServerOff::kSize));
    EXPECT_EQ(-76, toNfa.err());
    Rec rep2;
    rep2.Addr(PortReportOff::kClusterAddress, kCluster).Net16(PortReportOff::kPortNumber, 8080);
    // The refused update does not harm the port: the report still succeeds.
    EXPECT_EQ(0, rep2.Run(15, PortReportOff::kSize));
}

/* ---- servers ---- */

TEST_F(UserInputTest, ServerAddThenGet)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    using namespace ServerOff;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    Rec add;
    add.Text(kServerId, kServerIdWidth, "web-1").U32(kIdKey, 0x1234).Addr(kClusterAddress, kCluster);
    add.Net16(kPort, 80).Addr(kAddress, kServerAddr);
    for (uint32_t i = 0; i < 6; i++) add.U8(kMac + i, mac[i]);
    // Sticky 0 next to quiesced 1 shows that each is stored on its own. Both are sent with their
    // flags raised below.
    add.U16(kWeight, 7).Net16(kMapPort, 8080).U8(kFixedWeight, 1).U32(kSticky, 0).U32(kQuiesced, 1);
    add.Text(kAdvisorRequest, kAdvisorWidth, "GET /health HTTP/1.0").Text(kAdvisorResponse, kAdvisorWidth, "200 OK");
    // The active cookie id has no flag in this list, yet it is stored, as the check on the server
    // at the end shows.
    add.Text(kActiveCookieId, kActiveCookieIdWidth, "A1").Text(kCookieValue, kCookieValueWidth, "srv-cookie");
    const uint32_t flags[] = {kSetWeight,         kSetFixedWeight,     kSetSticky,     kSetQuiesced,
                              kSetAdvisorRequest, kSetAdvisorResponse, kSetCookieValue};
    for (uint32_t off : flags) add.U8(off, 1);
    ASSERT_EQ(0, add.Run(27, kSize));
    // Only the flags raised here are checked; each must be cleared once its setting is taken.
    for (uint32_t off : flags) EXPECT_EQ(0, add.u8(off)) << "flag at " << off;

    Rec get;
    // A different name and a raised flag go on the get. Command 56 must write neither, so both
    // come back as sent.
    get.Text(kServerId, kServerIdWidth, "keep-name").U32(kIdKey, 0x1234).Addr(kClusterAddress, kCluster);
    get.Net16(kPort, 80).U8(kSetWeight, 1);
    ASSERT_EQ(0, get.Run(56, kSize));
    EXPECT_EQ(kServerAddr, get.addr(kAddress));
    EXPECT_EQ(0, std::memcmp(get.bytes(kMac), mac, 6));
    EXPECT_EQ(7, get.i16(kWeight));
    EXPECT_EQ(8080, get.net16(kMapPort));
    EXPECT_EQ(1, get.u8(kFixedWeight));
    EXPECT_EQ(0, get.u8(kServerType));
    EXPECT_EQ(0u, get.u32(kSticky));
    EXPECT_EQ(1u, get.u32(kQuiesced));
    EXPECT_EQ("GET /health HTTP/1.0", get.text(kAdvisorRequest, kAdvisorWidth));
    EXPECT_EQ("200 OK", get.text(kAdvisorResponse, kAdvisorWidth));
    EXPECT_EQ("srv-cookie", get.text(kCookieValue, kCookieValueWidth));
    // The server id is not reported, so the sender's text stays.
    EXPECT_EQ("keep-name", get.text(kServerId, kServerIdWidth));
    EXPECT_EQ(1, get.u8(kSetWeight));

    Server* pserver = FindServer(kCluster, 80, 0x1234);
    ASSERT_NE(nullptr, pserver);
    // The name and active cookie id are read from the stored server, because the get does not
    // report them.
    EXPECT_EQ(std::string("web-1"), pserver->szServerID);
    EXPECT_EQ(std::string("A1"), pserver->szActiveCookieID);
}

TEST_F(UserInputTest, ServerTextsAreBoundedAndTerminated)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    using namespace ServerOff;
    Rec add;
    // Every text is sent at its full width with no terminator.
    add.Text(kServerId, kServerIdWidth, std::string(kServerIdWidth, 'n')).U32(kIdKey, 9);
    add.Addr(kClusterAddress, kCluster).Net16(kPort, 80).Addr(kAddress, kServerAddr);
    add.Text(kAdvisorRequest, kAdvisorWidth, std::string(kAdvisorWidth, 'q'));
    add.Text(kAdvisorResponse, kAdvisorWidth, std::string(kAdvisorWidth, 'r'));
    add.Text(kActiveCookieId, kActiveCookieIdWidth, std::string(kActiveCookieIdWidth, 'a'));
    add.Text(kCookieValue, kCookieValueWidth, std::string(kCookieValueWidth, 'c'));
    for (uint32_t off : {kSetAdvisorRequest, kSetAdvisorResponse, kSetCookieValue}) add.U8(off, 1);
    ASSERT_EQ(0, add.Run(27, kSize));
    Server* pserver = FindServer(kCluster, 80, 9);
    ASSERT_NE(nullptr, pserver);
    // Each stored text is cut one short of its buffer and terminated: 64 for the id, 255 for each
    // advisor text, 34 for the active cookie id and 99 for the cookie value.
    EXPECT_EQ(std::string(64, 'n'), std::string(pserver->szServerID));
    // strnlen is bounded by the buffer size, so the length is found without reading past the
    // buffer.
    EXPECT_EQ(std::string(255, 'q'), std::string(pserver->szAdvisorRequest, strnlen(pserver->szAdvisorRequest, 256)));
    EXPECT_EQ(std::string(255, 'r'), std::string(pserver->szAdvisorResponse, strnlen(pserver->szAdvisorResponse, 256)));
    EXPECT_EQ(std::string(34, 'a'), std::string(pserver->szActiveCookieID, strnlen(pserver->szActiveCookieID, 35)));
    EXPECT_EQ(std::string(99, 'c'), std::string(pserver->szCookieValue, strnlen(pserver->szCookieValue, 100)));
    /* The record itself is left as the sender wrote it, apart from the flags. */
    EXPECT_EQ(std::string(kAdvisorWidth, 'q'), add.text(kAdvisorRequest, kAdvisorWidth));
}

TEST_F(UserInputTest, RefusedServerWeightStopsTheUpdate)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    using namespace ServerOff;
    Rec add;
    add.Text(kServerId, kServerIdWidth, "s").U32(kIdKey, 5).Addr(kClusterAddress, kCluster).Net16(kPort, 80);
    // A weight of 21 is refused. Quiesced comes after it in the same record and is not applied
    // either, so both flags stay raised, though the server itself is created.
    add.Addr(kAddress, kServerAddr).U16(kWeight, 21).U8(kSetWeight, 1).U32(kQuiesced, 2).U8(kSetQuiesced, 1);
    EXPECT_EQ(EXC_ERR_WEIGHT_BOUND, add.Run(27, kSize));
    EXPECT_EQ(1, add.u8(kSetWeight));
    EXPECT_EQ(1, add.u8(kSetQuiesced));
    Server* pserver = FindServer(kCluster, 80, 5);
    ASSERT_NE(nullptr, pserver) << "the server stays";
    EXPECT_EQ(0u, pserver->ulQuiesced);

    Rec dup;
    dup.Text(kServerId, kServerIdWidth, "s").U32(kIdKey, 5).Addr(kClusterAddress, kCluster).Net16(kPort, 80);
    dup.Addr(kAddress, kServerAddr);
    // A second add with the same key on the same port is refused as existing.
    EXPECT_EQ(EXC_ERR_SERVER_EXISTS, dup.Run(27, kSize));
    Rec clusterAddr;
    clusterAddr.U32(kIdKey, 6).Addr(kClusterAddress, kCluster).Net16(kPort, 80).Addr(kAddress, kCluster);
    // A server address equal to the cluster's own is refused, and no server with key 6 is created.
    EXPECT_EQ(EXC_ERR_SERVER_IS_CLUSTER, clusterAddr.Run(27, kSize));
    EXPECT_EQ(nullptr, FindServer(kCluster, 80, 6));
}

TEST_F(UserInputTest, ServerWeightsPerItemResults)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    ASSERT_EQ(0, AddServer(kCluster, 80, 1));
    ASSERT_EQ(0, AddServer(kCluster, 80, 3));
    using namespace ServerWeightsOff;
    namespace Entry = ServerWeightEntryOff;
    // Offsets of the first three items, each Entry::kSize bytes after the last.
    const uint32_t item0 = kItems, item1 = kItems + Entry::kSize, item2 = kItems + 2 * Entry::kSize;
    Rec w;
    w.Addr(kClusterAddress, kCluster).Net16(kPort, 80).U32(kCount, 3);
    w.U32(item0 + Entry::kKey, 1).U16(item0 + Entry::kWeight, 4).U8(item0 + Entry::kFixedWeight, 1);
    w.U32(item1 + Entry::kKey, 2).U16(item1 + Entry::kWeight, 5);
    // -1 as a weight is out of bounds for this command, so item 2 gets EXC_ERR_WEIGHT_BOUND.
    w.U32(item2 + Entry::kKey, 3).U16(item2 + Entry::kWeight, static_cast<uint16_t>(-1));
    // One failing item makes the whole command answer EXC_ERR_FAILED, while each item carries its
    // own result.
    EXPECT_EQ(EXC_ERR_FAILED, w.Run(16, kItems + 3 * Entry::kSize));
    EXPECT_EQ(0, w.i32(item0 + Entry::kRc));
    EXPECT_EQ(EXC_ERR_NO_SERVER, w.i32(item1 + Entry::kRc));
    EXPECT_EQ(EXC_ERR_WEIGHT_BOUND, w.i32(item2 + Entry::kRc));
    Server* p1 = FindServer(kCluster, 80, 1);
    ASSERT_NE(nullptr, p1);
    // Item 0 is applied even though later items fail.
    EXPECT_EQ(4, p1->sWeight);
    EXPECT_EQ(1, p1->ucFixedWeight);
    // Server 1 drops to 4 and server 3 keeps 10, so the port's maximum weight stays 10.
    EXPECT_EQ(10, FindPort(kCluster, 80)->lMaxWeight) << "server 3 keeps 10";

    /* A down server keeps the new weight as its saved weight. */
    Rec down;
    down.Addr(ServerListOff::kClusterAddress, kCluster).Net16(ServerListOff::kPort, 80);
    down.U32(ServerListOff::kCount, 1).U32(ServerListOff::kItems + ServerListEntryOff::kKey, 3);
    // Command 29 marks server 3 down.
    ASSERT_EQ(0, down.Run(29, ServerListOff::kItems + ServerListEntryOff::kSize));
    Rec w2;
    w2.Addr(kClusterAddress, kCluster).Net16(kPort, 80).U32(kCount, 1);
    w2.U32(item0 + Entry::kKey, 3).U16(item0 + Entry::kWeight, 6);
    // Setting a weight on a down server succeeds. The server keeps weight -1, and the new weight
    // goes to its saved weight.
    ASSERT_EQ(0, w2.Run(16, kItems + Entry::kSize));
    Server* p3 = FindServer(kCluster, 80, 3);
    EXPECT_EQ(-1, p3->sWeight);
    EXPECT_EQ(6, p3->sSavedWeight);

    Rec get;
    get.Addr(kClusterAddress, kCluster).Net16(kPort, 80).U32(kCount, 1);
    // Command 17 with room for one item reports the newest server, which AddServer named after its
    // key.
    ASSERT_EQ(0, get.Run(17, kItems + Entry::kSize));
    EXPECT_EQ(1u, get.u32(kCount));
    EXPECT_EQ("srv3", get.text(item0 + Entry::kName, Entry::kNameWidth)) << "newest first";
    EXPECT_EQ(kServerAddr, get.addr(item0 + Entry::kAddress));
    // The down server's weight is reported as -1.
    EXPECT_EQ(-1, get.i16(item0 + Entry::kWeight));
}

TEST_F(UserInputTest, ServerDownUpListReportAndRemove)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    ASSERT_EQ(0, AddServer(kCluster, 80, 1));
    ASSERT_EQ(0, AddServer(kCluster, 80, 2));

    using namespace ServerListOff;
    namespace Entry = ServerListEntryOff;
    const uint32_t item0 = kItems, item1 = kItems + Entry::kSize;
    Rec down;
    down.Addr(kClusterAddress, kCluster).Net16(kPort, 80).U32(kCount, 2);
    // Key 99 names no server.
    down.U32(item0 + Entry::kKey, 1).U32(item1 + Entry::kKey, 99);
    // Key 1 goes down and key 99 is answered EXC_ERR_NO_SERVER in its own item. The command as a
    // whole answers EXC_ERR_FAILED.
    EXPECT_EQ(EXC_ERR_FAILED, down.Run(29, kItems + 2 * Entry::kSize));
    EXPECT_EQ(0, down.i32(item0 + Entry::kRc));
    EXPECT_EQ(EXC_ERR_NO_SERVER, down.i32(item1 + Entry::kRc));
    EXPECT_EQ(-1, FindServer(kCluster, 80, 1)->sWeight);
    Rec up;
    up.Addr(kClusterAddress, kCluster).Net16(kPort, 80).U32(kCount, 1).U32(item0 + Entry::kKey, 1);
    // Command 30 brings server 1 back to weight 10.
    EXPECT_EQ(0, up.Run(30, kItems + Entry::kSize));
    EXPECT_EQ(10, FindServer(kCluster, 80, 1)->sWeight);

    Rec list;
    list.Addr(kClusterAddress, kCluster).Net16(kPort, 80).U32(kCount, 5);
    // Room for five items with two servers on the port. The count comes back as 2, newest first.
    ASSERT_EQ(0, list.Run(31, kItems + 5 * Entry::kSize));
    EXPECT_EQ(2u, list.u32(kCount));
    EXPECT_EQ(2u, list.u32(item0 + Entry::kKey));
    EXPECT_EQ("srv2", list.text(item0 + Entry::kName, Entry::kNameWidth));
    EXPECT_EQ(1u, list.u32(item1 + Entry::kKey));

    Server* pserver = FindServer(kCluster, 80, 2);
    pserver->ulTotalConnections = 5;
    // The complete count is set above the total, so the report can show that it is capped.
    pserver->ulCompleteConnections = 9;
    pserver->ulActiveConnections = 2;
    Rec rep;
    rep.Addr(ServerReportOff::kClusterAddress, kCluster).Net16(ServerReportOff::kPort, 80);
    rep.U32(ServerReportOff::kKey, 2);
    ASSERT_EQ(0, rep.Run(33, ServerReportOff::kSize));
    EXPECT_EQ(5u, rep.u32(ServerReportOff::kTotalConnections));
    EXPECT_EQ(2u, rep.u32(ServerReportOff::kActiveConnections));
    // 9 complete connections against 5 total are reported as 5.
    EXPECT_EQ(5u, rep.u32(ServerReportOff::kCompleteConnections)) << "complete never above total";
    // Server 2 was never down and reports a saved weight of -1.
    EXPECT_EQ(-1, rep.i16(ServerReportOff::kSavedWeight));

    Rec rm;
    rm.U32(ServerOff::kIdKey, 2).Addr(ServerOff::kClusterAddress, kCluster).Net16(ServerOff::kPort, 80);
    ASSERT_EQ(0, rm.Run(28, ServerOff::kSize));
    // A second removal finds no server with key 2.
    EXPECT_EQ(EXC_ERR_NO_SERVER, rm.Run(28, ServerOff::kSize));
}

/* ---- rules ---- */

TEST_F(UserInputTest, RuleAddThenGet)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    ASSERT_EQ(0, AddServer(kCluster, 80, 1));
    using namespace RuleOff;
    // The rule name fills its field to the full width.
    const std::string name20(kNameWidth, 'R');
    Rec add;
    add.Addr(kClusterAddress, kCluster).Net16(kPort, 80).Text(kName, kNameWidth, name20).U8(kType, 2);
    add.U32(kBeginRange, 1000).U32(kEndRange, 2000).U32(kEvaluate, 1).U32(kWhatAffinity, 0).U32(kStickyTime, 30);
    add.U32(kPriority, 5).U32(kShareLevel, 1).U8(kTosMustClear, 0x0F).U8(kTosMustSet, 0x10);
    add.Text(kCookieName, kTextWidth, "session");
    for (uint32_t off = kFirstFlag; off <= kLastFlag; off++)
        if (off != kSetPattern) add.U8(off, 1);
    ASSERT_EQ(0, add.Run(18, kSize));

    Rec get;
    get.Addr(kClusterAddress, kCluster).Net16(kPort, 80).Text(kName, kNameWidth, name20);
    ASSERT_EQ(0, get.Run(21, kSize));
    EXPECT_EQ(2, get.u8(kType));
    EXPECT_EQ(1000u, get.u32(kBeginRange));
    EXPECT_EQ(2000u, get.u32(kEndRange));
    EXPECT_EQ(1u, get.u32(kEvaluate));
    EXPECT_EQ(30u, get.u32(kStickyTime));
    EXPECT_EQ(5, get.i32(kPriority));
    EXPECT_EQ(1, get.i32(kShareLevel));
    EXPECT_EQ(0x0F, get.u8(kTosMustClear));
    EXPECT_EQ(0x10, get.u8(kTosMustSet));
    EXPECT_EQ("session", get.text(kCookieName, kTextWidth));

    Rec use;
    use.U32(ServerOff::kIdKey, 1).Addr(ServerOff::kClusterAddress, kCluster).Net16(ServerOff::kPort, 80);
    use.Text(ServerOff::kRuleName, ServerOff::kRuleNameWidth, name20);
    // Command 24 makes server 1 a member of the rule named in the server layout.
    ASSERT_EQ(0, use.Run(24, ServerOff::kSize));
    Rec members;
    members.Addr(ServerListOff::kClusterAddress, kCluster).Net16(ServerListOff::kPort, 80);
    members.Text(ServerListOff::kRuleName, kNameWidth, name20).U32(ServerListOff::kCount, 4);
    // Command 26 lists the rule's members: one, named srv1.
    ASSERT_EQ(0, members.Run(26, ServerListOff::kItems + 4 * ServerListEntryOff::kSize));
    EXPECT_EQ(1u, members.u32(ServerListOff::kCount));
    EXPECT_EQ("srv1", members.text(ServerListOff::kItems + ServerListEntryOff::kName, ServerListEntryOff::kNameWidth));

    Rec list;
    list.Addr(RuleListOff::kClusterAddress, kCluster).Net16(RuleListOff::kPort, 80).U32(RuleListOff::kCount, 3);
    // Command 20 lists the port's rules, each item holding a name of kItemSize bytes.
    ASSERT_EQ(0, list.Run(20, RuleListOff::kItems + 3 * RuleListOff::kItemSize));
    EXPECT_EQ(1u, list.u32(RuleListOff::kCount));
    EXPECT_EQ(name20, list.text(RuleListOff::kItems, RuleListOff::kItemSize));

    Rec bad;
    bad.Addr(kClusterAddress, kCluster).Net16(kPort, 80).Text(kName, kNameWidth, "broken");
    bad.Text(kPattern, kTextWidth, "((((").U8(kSetPattern, 1);
    // An unbalanced pattern is refused, and the rule is not created, as the get below shows.
    EXPECT_EQ(EXC_ERR_PATTERN, bad.Run(18, kSize));
    Rec gone;
    gone.Addr(kClusterAddress, kCluster).Net16(kPort, 80).Text(kName, kNameWidth, "broken");
    EXPECT_EQ(EXC_ERR_NO_RULE, gone.Run(21, kSize));

    Rec rm;
    rm.Addr(kClusterAddress, kCluster).Net16(kPort, 80).Text(kName, kNameWidth, name20);
    ASSERT_EQ(0, rm.Run(19, kSize));
    // A second removal finds no rule.
    EXPECT_EQ(EXC_ERR_NO_RULE, rm.Run(19, kSize));
}

TEST_F(UserInputTest, RuleCommandsWithoutARuleAnswerNoRule)
{
    ASSERT_EQ(0, AddCluster(kCluster));
    ASSERT_EQ(0, AddPort(kCluster, 80));
    // Commands 19, 21 and 22 use the rule layout, and each answers EXC_ERR_NO_RULE for a name that
    // is not there.
    for (int32_t code : {19, 21, 22}) {
        Rec r;
        r.Addr(RuleOff::kClusterAddress, kCluster).Net16(RuleOff::kPort, 80);
        r.Text(RuleOff::kName, RuleOff::kNameWidth, "none");
        EXPECT_EQ(EXC_ERR_NO_RULE, r.Run(code, RuleOff::kSize)) << code;
    }
    // Commands 23 and 81 use the rule report layout and answer the same way.
    for (int32_t code : {23, 81}) {
        Rec r;
        r.Addr(RuleReportOff::kClusterAddress, kCluster).Net16(RuleReportOff::kPort, 80);
        r.Text(RuleReportOff::kName, RuleOff::kNameWidth, "none");
        EXPECT_EQ(EXC_ERR_NO_RULE, r.Run(code, RuleReportOff::kSize)) << code;
    }
    Rec member;
    member.U32(ServerOff::kIdKey, 1).Addr(ServerOff::kClusterAddress, kCluster).Net16(ServerOff::kPort, 80);
    member.Text(ServerOff::kRuleName, ServerOff::kRuleNameWidth, "none");
    EXPECT_EQ(EXC_ERR_NO_RULE, member.Run(24, ServerOff::kSize));
    Rec list;
    list.Addr(RuleListOff::kClusterAddress, kCluster).Net16(RuleListOff::kPort, 80).U32(RuleListOff::kCount, 3);
    ASSERT_EQ(0, list.Run(20, RuleListOff::kItems + 3 * RuleListOff::kItemSize));
    // Listing rules on a port with none writes a count of 0 and succeeds.
    EXPECT_EQ(0u, list.u32(RuleListOff::kCount));
}

/* ---- lookups that fail leave the output alone ---- */

struct LookupCase {
    // A lookup that must fail: the command, where its layout puts the cluster address and port,
    // and the code expected.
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
        {"port status, no cluster", 13, PortOff::kClusterAddress, PortOff::kPortNumber, EXC_ERR_NO_CLUSTER},
        {"port report, no cluster", 15, PortReportOff::kClusterAddress, PortReportOff::kPortNumber,
         EXC_ERR_NO_CLUSTER},
        {"server weights, no cluster", 17, ServerWeightsOff::kClusterAddress, ServerWeightsOff::kPort,
         EXC_ERR_NO_CLUSTER},
        {"server status, no cluster", 56, ServerOff::kClusterAddress, ServerOff::kPort, EXC_ERR_NO_CLUSTER},
        {"servers list, no port", 31, ServerListOff::kClusterAddress, ServerListOff::kPort, EXC_ERR_FAILED},
        {"server report, no port", 33, ServerReportOff::kClusterAddress, ServerReportOff::kPort, EXC_ERR_FAILED},
        {"server status, no port", 32, ServerOff::kClusterAddress, ServerOff::kPort, EXC_ERR_FAILED},
        {"server status, no server", 56, ServerOff::kClusterAddress, ServerOff::kPort, EXC_ERR_NO_SERVER},
    };
    // Byte 200 lies in the 0xEE fill, and no field these cases set touches it. A failed lookup
    // must leave it as filled.
    const uint32_t kUntouched = 200; /* a byte of the filled stretch that none of these writes */
    for (const LookupCase& c : cases) {
        Rec r;
        // The 1000 bytes after the header are filled first, so the fields written next sit on top
        // of the fill.
        r.Fill(HeaderOff::kSize, 1000, 0xEE);
        // EXC_ERR_NO_CLUSTER cases name the cluster that was never added. EXC_ERR_FAILED cases
        // name a port that does not exist. The rest hit cluster and port but ask for key 77, which
        // no server has.
        r.Addr(c.clusterOff, c.expected == EXC_ERR_NO_CLUSTER ? kCluster2 : kCluster);
        r.Net16(c.portOff, c.expected == EXC_ERR_FAILED ? 81 : 80);
        r.U32(ServerReportOff::kKey, 77).U32(ServerOff::kIdKey, 77); /* the server key of 33, and of 32 and 56 */
        // Every case is sent with the length of the server layout.
        EXPECT_EQ(c.expected, r.Run(c.cmd, ServerOff::kSize)) << c.name;
        EXPECT_EQ(c.expected, r.err()) << c.name;
        EXPECT_EQ(0xEE, r.u8(kUntouched)) << c.name;
    }
    Rec ports;
    ports.Addr(PortListOff::kClusterAddress, kCluster2).U32(PortListOff::kCount, 5);
    EXPECT_EQ(EXC_ERR_NO_CLUSTER, ports.Run(12, PortListOff::kItems + 5 * PortListOff::kItemSize));
    // A port list on a missing cluster leaves the count as sent.
    EXPECT_EQ(5u, ports.u32(PortListOff::kCount)) << "the count is left unchanged";
}

/* ---- count clamps: nothing is read or written past a 64,016-byte record ---- */

TEST_F(UserInputTest, ListCountsAreClampedToTheRecord)
{
    Rec limits;
    // The cluster limit is raised first, so 8000 more clusters can be added.
    limits.U32(ExecutorStatusOff::kMaxClusters, 9000).U8(ExecutorStatusOff::kSetMaxClusters, 1);
    ASSERT_EQ(0, limits.Run(2, ExecutorStatusOff::kSize));
    for (uint32_t i = 0; i < 8000; i++) {
        // i >> 8 and i & 0xFF give the last two parts of the address, so each i up to 7999 gives a
        // distinct address; 300, for example, gives 1 and 44.
        std::string addr = "198.18." + std::to_string(i >> 8) + "." + std::to_string(i & 0xFF);
        ASSERT_EQ(0, AddCluster(addr.c_str())) << i;
    }
    Rec big;
    big.Addr(ClusterOff::kAddress, kCluster).U32(ClusterOff::kMaxPorts, 9000).U8(ClusterOff::kSetMaxPorts, 1);
    // kCluster is added with room for 9000 ports, making 8001 clusters in all.
    ASSERT_EQ(0, big.Run(4, ClusterOff::kSize));
    for (uint16_t p = 1; p <= 8000; p++) ASSERT_EQ(0, AddPort(kCluster, p)) << p;
    Rec srv;
    srv.Addr(PortOff::kClusterAddress, kCluster).Net16(PortOff::kPortNumber, 1);
    // Port 1 is given room for 1000 servers before 730 are added.
    srv.U32(PortOff::kMaxServers, 1000).U8(PortOff::kSetMaxServers, 1);
    ASSERT_EQ(0, srv.Run(14, PortOff::kSize));
    for (uint32_t k = 1; k <= 730; k++) ASSERT_EQ(0, AddServer(kCluster, 1, k)) << k;

    struct {
        int32_t cmd;
        uint32_t countOff;
        // The counts expected when the sender asks for 0xFFFFFFFF items. For the port list, (64016
        // - 24) / 8 = 7999 items of 8 bytes fit after kItems, and 8000 ports exist, so 7999 are
        // written. The 7999 clusters listed are also fewer than the 8001 that exist, and the 726
        // servers listed fewer than the 730 on the port.
        uint32_t expected; /* 0 = the count is not written back */
    } const lists[] = {{6, ClusterListOff::kCount, 7999},   {12, PortListOff::kCount, 7999},
                       {16, ServerWeightsOff::kCount, 0},    {17, ServerWeightsOff::kCount, 666},
                       {29, ServerListOff::kCount, 0},       {30, ServerListOff::kCount, 0},
                       {31, ServerListOff::kCount, 726}};
    for (auto& l : lists) {
        // Each command runs once with each value of Rec's constructor argument.
        for (bool bCanary : {false, true}) {
            /* Cluster and port where the server lists and weights read them. */
            Rec r(bCanary);
            r.Addr(ServerListOff::kClusterAddress, kCluster).Net16(ServerListOff::kPort, 1);
            // The largest count possible, so only the record's size can limit it.
            r.U32(l.countOff, 0xFFFFFFFFu);
            // The return is ignored. What matters is that the count written back, and any item
            // read, stays within kRecordSize.
            r.Run(l.cmd, static_cast<int32_t>(kRecordSize));
            if (l.expected != 0) {
                EXPECT_EQ(l.expected, r.u32(l.countOff)) << "command " << l.cmd;
            }
        }
    }
    // The clamped item runs of commands 16, 29 and 30 named no existing server, so server 1 keeps
    // the weight of 10 it was created with.
    EXPECT_EQ(10, FindServer(kCluster, 1, 1)->sWeight) << "items with unknown keys change nothing";
}

} // namespace
