/*
 * Connection records: the state machine's 49 cells, bounds on states from
 * outside, initialisation, the end count's fall-backs, the replication rule
 * and the replicated record's layout.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "EXC_ConnectionRecord.h"
#include "EXC_HaQueue.h"
#include "config_fixture.h"

namespace {

/* A queue that takes one record when a test opens it (the package itself lives with the machine). */
bool g_bQueueOpen = false;
// Counts every entry f_putQ hands out; tests compare it before and after a call instead of
// resetting it.
uint32_t g_ulQueued = 0;
// The single entry every put returns, aligned to 8 and sized EXC_Q_INLINE_SIZE; each replication
// case zeroes it first so bytes left by an earlier case cannot pass a check.
alignas(8) uint8_t g_aucEntry[EXC_Q_INLINE_SIZE];

} // namespace

// Returns the shared entry only while g_bQueueOpen is set, and nullptr otherwise; both arguments
// are ignored, so every successful call reuses the same bytes and only g_ulQueued tells the calls
// apart.
void* f_putQ(int32_t, void*)
{
    if (!g_bQueueOpen) return nullptr;
    g_ulQueued++;
    return g_aucEntry;
}

namespace {

// Two-letter state names keep each row of kTable on one line; AB is only ever reached through the
// RST column or the bounds checks.
constexpr uint8_t CL = EXC_TCPS_CLOSD, LI = EXC_TCPS_LISTN, SS = EXC_TCPS_SNSNT, SR = EXC_TCPS_SNRCV,
                  ES = EXC_TCPS_ESTBD, LA = EXC_TCPS_LSTAK, TW = EXC_TCPS_TIMWT, AB = EXC_TCPS_ABORT;
// Two-letter operation names used for the second member of each Cell.
constexpr uint32_t Sy = EXC_TCPO_SYNACK, Rd = EXC_TCPO_RCVDATA, Bp = EXC_TCPO_BGNPRXY, Ak = EXC_TCPO_ACK,
                   Af = EXC_TCPO_ACKFIN, Di = EXC_TCPO_DISCARD, De = EXC_TCPO_DESTROY, No = EXC_TCPO_NOTHING;

// The expected result of one state and event pair: the state the record moves to and the operation
// EXC_CRStep returns.
struct Cell {
    uint8_t ucNext;
    uint32_t ulOp;
};

/* Rows CLOSD..TIMWT, columns SYN, ACK, FIN, SYNACK, FINACK, RST, UNSET. */
const Cell kTable[7][7] = {
    /* CLOSD */ {{SS, No}, {CL, De}, {CL, De}, {SS, No}, {CL, De}, {AB, De}, {CL, De}},
    /* LISTN */ {{SR, Sy}, {LI, De}, {LI, De}, {LI, De}, {LI, De}, {AB, De}, {LI, De}},
    /* SNSNT */ {{SS, Di}, {SS, Di}, {SS, Di}, {ES, Bp}, {TW, Rd}, {AB, De}, {SS, Di}},
    /* SNRCV */ {{SR, Sy}, {ES, Rd}, {SR, Di}, {SR, Di}, {SR, Di}, {AB, De}, {SR, Di}},
    /* ESTBD */ {{ES, Di}, {ES, Rd}, {LA, Af}, {ES, Bp}, {TW, Af}, {AB, De}, {ES, Rd}},
    /* LSTAK */ {{LA, Di}, {LA, De}, {LA, Af}, {LA, Di}, {LA, Af}, {AB, De}, {LA, Di}},
    /* TIMWT */ {{TW, Di}, {TW, Rd}, {TW, Ak}, {TW, Di}, {TW, Ak}, {AB, De}, {TW, Di}},
};

} // namespace

TEST(ConnectionRecordTest, StateMachineHasTheFortyNineCells)
{
    for (uint8_t s = 0; s < 7; s++) {
        for (int32_t e = 0; e < 7; e++) {
            SCOPED_TRACE(std::string(EXC_TCPStates[s]) + " " + EXC_TCPEventNames[e]);
            ConnectionRecord cr{};
            cr.ucCurrentTCPState = s;
            // EXC_CRStep both returns the operation and rewrites the record's previous and current
            // state in place.
            const uint32_t ulOp = EXC_CRStep(&cr, e);
            EXPECT_EQ(cr.ucPreviousTCPState, s);
            EXPECT_EQ(cr.ucCurrentTCPState, kTable[s][e].ucNext);
            // The operation's name is streamed only when the check fails, to make a wrong cell
            // readable.
            EXPECT_EQ(ulOp, kTable[s][e].ulOp) << EXC_TCPOperations[ulOp];
        }
    }
}

/* States and events that come from outside the executor never index past the table. */
TEST(ConnectionRecordTest, StepBoundsChecksStateAndEvent)
{
    struct Case {
        const char* pszName;
        uint8_t ucState;
        int32_t iEvent;
        uint8_t ucNext;
        uint32_t ulOp;
    } cases[] = {
        {"CLSWT is never stepped", EXC_TCPS_CLSWT, EXC_TCPE_ACK, AB, De},
        {"ABORT is never stepped", AB, EXC_TCPE_SYN, AB, De},
        {"a state byte of 200", 200, EXC_TCPE_ACK, AB, De},
        {"SYNFIN steps as UNSET", ES, EXC_TCPE_SYNFIN, ES, Rd},
        {"a negative event steps as UNSET", LI, -1, LI, De},
        {"an event of 99 steps as UNSET", SR, 99, SR, Di},
    };
    // The expected cells follow the fall-backs, for example an event of 99 in SNRCV uses the UNSET
    // column and gives {SR, Di}, -1 in LISTN gives {LI, De}, and a state byte of 200 gives ABORT
    // with DESTROY.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ConnectionRecord cr{};
        cr.ucCurrentTCPState = c.ucState;
        EXPECT_EQ(EXC_CRStep(&cr, c.iEvent), c.ulOp);
        EXPECT_EQ(cr.ucCurrentTCPState, c.ucNext);
        // The previous state is the raw byte that was passed in, even 200, not a value clamped
        // into the table.
        EXPECT_EQ(cr.ucPreviousTCPState, c.ucState);
    }
    // The name lookup also stays in bounds and gives a fixed placeholder for an unknown state.
    EXPECT_STREQ(EXC_TCPStateName(200), "?????");
}

TEST(ConnectionRecordTest, InitWritesKeyAndClearsTheRest)
{
    // Init stamps ts and tib from the executor made here, so both are expected to be 5000.
    ASSERT_EQ(TH_MakeExecutor(5000), 0);
    ConnectionRecord cr;
    // Filling with 0xA5 makes any field Init leaves untouched show up as non-zero.
    std::memset(&cr, 0xA5, sizeof(cr));
    EXPECT_EQ(EXC_CRInit(&cr, 1, 2, 3, 4), 0);
    EXPECT_EQ(cr.ulClusterAddr, 1u);
    EXPECT_EQ(cr.clientAddr, 2u);
    EXPECT_EQ(cr.ulClusterPort, 3);
    EXPECT_EQ(cr.usClientPort, 4);
    // The only cleared field whose empty value is -1 rather than zero.
    EXPECT_EQ(cr.iHTI, -1);
    EXPECT_EQ(cr.ts, 5000u);
    EXPECT_EQ(cr.tib, 5000u);
    EXPECT_EQ(cr.pmpe, nullptr);
    EXPECT_EQ(cr.psrv, nullptr);
    EXPECT_EQ(cr.pcrNAT, nullptr);
    EXPECT_EQ(cr.pnpsBufData, nullptr);
    // OR-ing the fields checks that all of them are zero in one expectation.
    EXPECT_EQ(cr.seq | cr.ack | cr.ulSeqToServer | cr.ulSeqToClient, 0u);
    EXPECT_EQ(cr.ucFlags | cr.ucPreviousTCPState | cr.ucCurrentTCPState | cr.bSendACK, 0);
    TH_DestroyExecutor();
}

// Each test gets one server from AddServer and a record pointing at it, with tracing raised to 9
// so log checks have text to find.
class ConnectionRecordCountTest : public ConfigFixture {
protected:
    void SetUp() override
    {
        ConfigFixture::SetUp();
        ps = AddServer(1, 10);
        EXC_CRInit(&cr, kClusterAddr, EXC_WireAddr(203, 0, 113, 1), EXC_Htons(80), EXC_Htons(40000));
        cr.psrv = ps;
        pexec->TraceLevel = 9;
    }
    void TearDown() override
    {
        // Closes the queue again so a later test's puts get nullptr.
        g_bQueueOpen = false;
        ConfigFixture::TearDown();
    }
    Server* ps = nullptr;
    ConnectionRecord cr{};
};

/* The end count of a closing record falls back to the active counts, and to nothing below them. */
TEST_F(ConnectionRecordCountTest, EndCountFallsBack)
{
    // The labels appear in the log text; "T.F" is the prefix of every message the cases search
    // for.
    const EXC_CREndLabels labels{"T.C", "T.A", "T.PA", "T.F", "T.FE"};
    struct Case {
        const char* pszName;
        uint32_t ulFin, ulActive, ulExecFin, ulPortActive;
        uint32_t ulFinAfter, ulActiveAfter, ulExecFinAfter, ulPortActiveAfter;
        const char* pszLog;
        const char* pszLogNext; /* a message that must follow pszLog, or none */
    } cases[] = {
        {"finishing counts present", 1, 5, 1, 5, 0, 5, 0, 5, "T.F dec to 0", nullptr},
        {"server finishing at 0", 0, 5, 1, 5, 0, 4, 0, 5, "T.F dec from 0 ... dec alternate counter instead", nullptr},
        {"both at 0", 0, 0, 0, 0, 0, 0, 0, 0, "T.F dec from 0 ... dec alternate counter instead",
         "T.F no dec as alternate counter is also zero"},
    };
    // Traced cases: with finishing counts 1, server FIN and executor FIN drop to 0 and the active
    // counts stay at 5; with server FIN at 0, server active goes 5 to 4 instead; with all at 0,
    // nothing goes below zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ps->ulFINishedConnections = c.ulFin;
        ps->ulActiveConnections = c.ulActive;
        pexec->ulFINConnections = c.ulExecFin;
        pport->ulActiveConnections = c.ulPortActive;
        // Whatever the fall-back, the complete count goes up by exactly one.
        const uint32_t ulComplete = ps->ulCompleteConnections;
        // Searches start at this offset so messages from earlier cases cannot match.
        const size_t ulLogStart = TH_LogText().size();
        EXC_CRCountEnd(&cr, true, labels);
        EXPECT_EQ(ps->ulCompleteConnections, ulComplete + 1);
        EXPECT_EQ(ps->ulFINishedConnections, c.ulFinAfter);
        EXPECT_EQ(ps->ulActiveConnections, c.ulActiveAfter);
        EXPECT_EQ(pexec->ulFINConnections, c.ulExecFinAfter);
        EXPECT_EQ(pport->ulActiveConnections, c.ulPortActiveAfter);
        const std::string text = TH_LogText();
        const size_t pos = text.find(c.pszLog, ulLogStart);
        EXPECT_NE(pos, std::string::npos);
        // The second message is searched from the first one's position, which checks that it
        // follows.
        if (c.pszLogNext != nullptr && pos != std::string::npos) {
            EXPECT_NE(text.find(c.pszLogNext, pos), std::string::npos);
        }
    }
}

/* The replication rule: only an active, synchronised machine, never a proxy port or a record made by command. */
TEST_F(ConnectionRecordCountTest, ReplicationRule)
{
    // The partner points back at the same server and carries EXC_CRF_SERVER_SIDE, which the NAT
    // layout copies to byte 40.
    ConnectionRecord crPartner;
    EXC_CRInit(&crPartner, EXC_WireAddr(192, 0, 2, 251), ps->ulAddress, EXC_Htons(2000), EXC_Htons(80));
    crPartner.psrv = ps;
    crPartner.ucFlags = EXC_CRF_SERVER_SIDE;
    struct Case {
        const char* pszName;
        uint8_t ucState, ucSub, bProxy, ucFlags;
        bool bPartner;
        bool bQueued;
        uint8_t ucKind;
    } cases[] = {
        {"idle machine", ZT_IDLE, ZT_SYNCHRONIZED, 0, 0, false, false, 0},
        {"active, not synchronised", ZT_ACTIVE, ZT_NOT_SYNCHRONIZED, 0, 0, false, false, 0},
        {"active, synchronised", ZT_ACTIVE, ZT_SYNCHRONIZED, 0, 0, false, true, HA_DB_CONNECTION},
        {"active, synchronising out", ZT_ACTIVE, ZT_SYNC_OUT, 0, 0, false, true, HA_DB_CONNECTION},
        {"with a partner", ZT_ACTIVE, ZT_SYNCHRONIZED, 0, 0, true, true, HA_DB_CONNECTION_NAT},
        {"proxy port", ZT_ACTIVE, ZT_SYNCHRONIZED, 1, 0, false, false, 0},
        {"made by command", ZT_ACTIVE, ZT_SYNCHRONIZED, 0, EXC_CRF_ALLOCATED, false, false, 0},
    };
    g_bQueueOpen = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Pointing fsmPrimary at the cluster's primary host lets EXC_getFsm return the machine
        // whose state and sub each case sets.
        pexec->fsmPrimary.addr = pclus->sPrimaryHost;
        HaFsm* pfsm = EXC_getFsm(pclus->sPrimaryHost);
        ASSERT_NE(pfsm, nullptr);
        pfsm->state = c.ucState;
        pfsm->sub = c.ucSub;
        pport->bCbrProxy = c.bProxy;
        cr.ucFlags = c.ucFlags;
        cr.pcrNAT = c.bPartner ? &crPartner : nullptr;
        // These two states are the ones expected back at bytes 24 and 25.
        cr.ucPreviousTCPState = EXC_TCPS_SNRCV;
        cr.ucCurrentTCPState = EXC_TCPS_ESTBD;
        std::memset(g_aucEntry, 0, sizeof(g_aucEntry));
        const uint32_t ulBefore = g_ulQueued;
        {
            // The record is queued with lockConfig held for the guard's scope.
            EXC_LockGuard guard(&pexec->lockConfig);
            // HA_DB_CONNECTION is passed in every case, yet the partner case expects
            // HA_DB_CONNECTION_NAT at byte 0.
            EXC_CRQueueHaRecord(&cr, HA_DB_CONNECTION);
        }
        EXPECT_EQ(g_ulQueued - ulBefore, c.bQueued ? 1u : 0u);
        if (!c.bQueued) continue;
        /* Read back byte by byte at the record's offsets. */
        uint32_t ul;
        uint16_t us;
        EXPECT_EQ(g_aucEntry[0], c.ucKind);
        EXPECT_EQ(g_aucEntry[1], c.ucFlags);
        std::memcpy(&us, g_aucEntry + 2, 2);
        EXPECT_EQ(us, cr.ulClusterPort);
        std::memcpy(&us, g_aucEntry + 4, 2);
        EXPECT_EQ(us, cr.usClientPort);
        std::memcpy(&ul, g_aucEntry + 8, 4);
        EXPECT_EQ(ul, cr.ulClusterAddr);
        std::memcpy(&ul, g_aucEntry + 12, 4);
        EXPECT_EQ(ul, cr.clientAddr);
        std::memcpy(&ul, g_aucEntry + 16, 4);
        EXPECT_EQ(ul, ps->ulAddress);
        std::memcpy(&ul, g_aucEntry + 20, 4);
        EXPECT_EQ(ul, ps->ulServerIdKey);
        EXPECT_EQ(g_aucEntry[24], EXC_TCPS_SNRCV);
        EXPECT_EQ(g_aucEntry[25], EXC_TCPS_ESTBD);
        // Partner ports and addresses follow at 26 to 39, with the partner's flags at byte 40.
        if (c.bPartner) {
            std::memcpy(&us, g_aucEntry + 26, 2);
            EXPECT_EQ(us, crPartner.ulClusterPort);
            std::memcpy(&us, g_aucEntry + 28, 2);
            EXPECT_EQ(us, crPartner.usClientPort);
            std::memcpy(&ul, g_aucEntry + 32, 4);
            EXPECT_EQ(ul, crPartner.ulClusterAddr);
            std::memcpy(&ul, g_aucEntry + 36, 4);
            EXPECT_EQ(ul, crPartner.clientAddr);
            EXPECT_EQ(g_aucEntry[40], EXC_CRF_SERVER_SIDE);
        }
    }
}

// A level 5 message is written at trace level 5 and at -5, but not at 4.
TEST_F(ConnectionRecordCountTest, LogDebugFollowsTheTraceRule)
{
    struct Case {
        int32_t iTraceLevel;
        bool bWritten;
    } cases[] = {{-5, true}, {4, false}, {5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iTraceLevel);
        // Tracing stays at 9 outside the call, so only EXC_CRLogDebug runs at the case's level.
        pexec->TraceLevel = 9;
        const std::string before = TH_LogText();
        pexec->TraceLevel = c.iTraceLevel;
        EXC_CRLogDebug(&cr, 5);
        pexec->TraceLevel = 9;
        const std::string after = TH_LogText();
        EXPECT_EQ(after.size() > before.size(), c.bWritten);
        if (c.bWritten) {
            // A freshly initialised record has zero states, which are logged as CLOSD, and zero
            // sequence offsets.
            EXPECT_NE(after.find("  CLI_TO_ZT=0x0 ZT_TO_CLI=0x0\n"), std::string::npos);
            EXPECT_NE(after.find("  prev=CLOSD cur=CLOSD bSendACK=0\n"), std::string::npos);
        }
    }
}
