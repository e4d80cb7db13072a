/* The per-packet decision's own steps: local stack, counters, UDP forwarding, fragments, traces, locks. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_Executor.h"
#include "EXC_FragmentTable.h"
#include "EXC_IPDataPacket.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "TH_Host.h"

namespace {

// The addresses are built with EXC_WireAddr and the ports with EXC_Htons, so they can be compared
// directly with descriptor and operation fields and need no conversion in the checks.
const uint32_t kNfa = EXC_WireAddr(192, 0, 2, 1);
const uint32_t kCluster = EXC_WireAddr(192, 0, 2, 10);
const uint32_t kServer = EXC_WireAddr(192, 0, 2, 20);
const uint32_t kRouter = EXC_WireAddr(203, 0, 113, 1);
const uint32_t kClient = EXC_WireAddr(198, 51, 100, 7);
const uint16_t kUdpPort = EXC_Htons(53);
const uint16_t kClientPort = EXC_Htons(40000);
// The server is given this MAC, and forwarded operations must copy it into dstmac byte for byte.
const uint8_t kMac[6] = {0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0xFE};

// Builds a client-to-da descriptor with the client as source and a 100-byte payload;
// EXC_IPDP_OTHER is the protocol the UDP cases use.
IPDataPacket Udp(uint32_t da, uint16_t dp)
{
    IPDataPacket ipdp{};
    ipdp.da = da;
    ipdp.dp = dp;
    ipdp.sa = kClient;
    ipdp.sp = kClientPort;
    ipdp.usIpId = EXC_Htons(0x4242);
    ipdp.iProtocol = EXC_IPDP_OTHER;
    ipdp.dlen = 100;
    return ipdp;
}

// Builds on Udp and starts the sequence number at 1000 with ack 0, so a following ACK with seq
// 1001 is one byte ahead.
IPDataPacket Tcp(uint32_t da, uint16_t dp, uint8_t f)
{
    IPDataPacket ipdp = Udp(da, dp);
    ipdp.iProtocol = EXC_IPDP_TCP;
    ipdp.f = f;
    ipdp.seq = 1000;
    ipdp.ack = 0;
    return ipdp;
}

class PacketDecisionTest : public ::testing::Test {
protected:
    // Every test gets a new executor with one cluster holding one port and one server, all
    // reachable through the fixture members. The lock record is cleared last, so set-up locking
    // never counts against a test.
    void SetUp() override
    {
        ASSERT_EQ(TH_MakeExecutor(), 0);
        m_pexec = TH_Exec();
        m_pexec->NFA = kNfa;
        ASSERT_EQ(EXC_CSInsertCluster(m_pexec->pClusterSet, kCluster, &m_pclus), 0);
        ASSERT_EQ(EXC_CInsertPort(m_pclus, kUdpPort, &m_pport), 0);
        ASSERT_EQ(EXC_PInsertServer(m_pport, "s1", 1, kServer, kUdpPort, kMac, "", "", &m_pserver), 0);
        TH_ResetLocks();
    }
    void TearDown() override { TH_DestroyExecutor(); }

    /* One decision; every outcome must leave the locks balanced and in order. */
    int32_t Decide(IPDataPacket* pipdp)
    {
        // The protocol is passed separately from the descriptor. The chosen cluster, server and
        // operations come back through the out-parameters that the tests then inspect.
        int32_t iAnswer = EXC_EHandlePacket(m_pexec, pipdp, pipdp->iProtocol, 0, &m_pclusOut, &m_pserverOut, &m_hprc);
        EXPECT_EQ(TH_LocksHeld(), 0u);
        EXPECT_EQ(TH_LockViolations(), 0u);
        // Each violation text becomes its own failure, so the message shows which lock rule was
        // broken.
        for (const std::string& s : TH_LockViolationTexts()) ADD_FAILURE() << s;
        return iAnswer;
    }
    // A single unmodified operation with destination DST_COLOCATE is how a local-stack answer
    // looks.
    void ExpectLocalStack()
    {
        ASSERT_EQ(m_hprc.iNumOperations, 1);
        EXPECT_EQ(m_hprc.asprc[0].iMod, MOD_NONE);
        EXPECT_EQ(m_hprc.asprc[0].iDst, DST_COLOCATE);
    }

    Executor* m_pexec = nullptr;
    Cluster* m_pclus = nullptr;
    Port* m_pport = nullptr;
    Server* m_pserver = nullptr;
    Cluster* m_pclusOut = nullptr;
    Server* m_pserverOut = nullptr;
    // Value-initialised, so a decision that writes no operation leaves iNumOperations at 0.
    HPRC m_hprc{};
};

TEST_F(PacketDecisionTest, PacketsForTheDispatcherGoToTheLocalStackWithoutALock)
{
    struct Case {
        const char* name;
        uint32_t da;
        // Which counter the case must raise: Pcknonforw for traffic to the NFA or loopback,
        // PcknotVEC for other addresses.
        uint32_t ulNonForw;
        uint32_t ulNotVec;
    } const acases[] = {
        {"NFA", kNfa, 1, 0},
        {"loopback", EXC_LOOPBACK_WIRE, 1, 0},
        {"1.0.0.127 is any other address", EXC_WireAddr(1, 0, 0, 127), 0, 1},
    };
    for (const Case& c : acases) {
        SCOPED_TRACE(c.name);
        // Both counters are zeroed on every pass so each case counts from nothing.
        m_pexec->Pcknonforw = m_pexec->PcknotVEC = 0;
        TH_ResetLocks();
        IPDataPacket ipdp = Tcp(c.da, EXC_Htons(22), EXC_TCP_SYN);
        EXPECT_EQ(Decide(&ipdp), EXC_PROCESS_PKT);
        ExpectLocalStack();
        EXPECT_EQ(m_pexec->Pcknonforw, c.ulNonForw);
        EXPECT_EQ(m_pexec->PcknotVEC, c.ulNotVec);
        // Only the NFA and loopback cases must decide with no lock events at all; the third
        // address reaches the cluster lookup, and that lookup does record lock events.
        EXPECT_EQ(TH_LockEvents().empty(), c.ulNonForw == 1);
        EXPECT_EQ(m_pclusOut, nullptr);
    }
}

TEST_F(PacketDecisionTest, LocalStackOutcomesAndTheirCounters)
{
    struct Case {
        const char* name;
        uint32_t da;
        uint16_t dp;
        uint8_t iProtocol;
        uint8_t ucFsmState;
        // A pointer to a member lets each case name the counter it expects to rise by exactly one.
        uint32_t Executor::*pulCounter;
        bool bClusterOut;
    } const acases[] = {
        {"no cluster", EXC_WireAddr(192, 0, 2, 99), kUdpPort, EXC_IPDP_OTHER, ZT_IDLE, &Executor::PcknotVEC, false},
        {"TCP no cluster", EXC_WireAddr(192, 0, 2, 99), kUdpPort, EXC_IPDP_TCP, ZT_IDLE, &Executor::PcknotVEC, false},
        {"cluster on a standby machine", kCluster, kUdpPort, EXC_IPDP_TCP, ZT_STANDBY, &Executor::PckVEClocal, false},
        {"UDP to no port", kCluster, EXC_Htons(54), EXC_IPDP_OTHER, ZT_IDLE, &Executor::ulPktNoPort, true},
        {"TCP to no port", kCluster, EXC_Htons(54), EXC_IPDP_TCP, ZT_IDLE, &Executor::ulPktNoPort, true},
    };
    for (const Case& c : acases) {
        SCOPED_TRACE(c.name);
        // ZT_STANDBY makes even a known cluster go to the local stack and count in PckVEClocal;
        // the other cases use ZT_IDLE.
        m_pexec->fsmPrimary.state = c.ucFsmState;
        uint32_t ulBefore = m_pexec->*c.pulCounter;
        IPDataPacket ipdp = c.iProtocol == EXC_IPDP_TCP ? Tcp(c.da, c.dp, EXC_TCP_SYN) : Udp(c.da, c.dp);
        EXPECT_EQ(Decide(&ipdp), EXC_PROCESS_PKT);
        ExpectLocalStack();
        EXPECT_EQ(m_pexec->*c.pulCounter - ulBefore, 1u);
        // Only the no-port cases found a cluster, so only they report it.
        EXPECT_EQ(m_pclusOut, c.bClusterOut ? m_pclus : nullptr);
        EXPECT_EQ(m_pserverOut, nullptr);
    }
    m_pexec->fsmPrimary.state = ZT_IDLE;
}

TEST_F(PacketDecisionTest, UdpToAPortWithoutTheUdpBitGoesToTheLocalStack)
{
    // The port now accepts TCP only, so a UDP datagram finds no port and counts in ulPktNoPort.
    m_pport->ucType = EXC_PROTO_TCP;
    IPDataPacket ipdp = Udp(kCluster, kUdpPort);
    EXPECT_EQ(Decide(&ipdp), EXC_PROCESS_PKT);
    ExpectLocalStack();
    EXPECT_EQ(m_pexec->ulPktNoPort, 1u);
}

TEST_F(PacketDecisionTest, UdpDatagramIsForwardedToItsServer)
{
    struct Case {
        const char* name;
        uint8_t ucType;
        // A nonzero ulCollocated, or a server address equal to the NFA, turns forwarding into
        // DST_COLOCATE and counts in PckVECownaddr instead of PckVECforward.
        uint32_t ulCollocated;
        uint32_t ulServerAddr;
        int32_t iMod;
        int32_t iDst;
        uint32_t ulNextHop;
        uint32_t Executor::*pulCounter;
    } const acases[] = {
        {"local server", EXC_SERVER_LOCAL, 0, kServer, MOD_NONE, DST_FORWARD_LAN, kServer, &Executor::PckVECforward},
        {"remote server", EXC_SERVER_REMOTE, 0, kServer, MOD_GRE_ENCAP, DST_FORWARD_LAN, kRouter,
         &Executor::PckVECforward},
        {"collocated server", EXC_SERVER_LOCAL, 1, kServer, MOD_NONE, DST_COLOCATE, kServer,
         &Executor::PckVECownaddr},
        {"server at the NFA", EXC_SERVER_LOCAL, 0, kNfa, MOD_NONE, DST_COLOCATE, kNfa, &Executor::PckVECownaddr},
    };
    for (const Case& c : acases) {
        SCOPED_TRACE(c.name);
        m_pserver->ucType = c.ucType;
        m_pserver->ulCollocated = c.ulCollocated;
        m_pserver->ulAddress = c.ulServerAddr;
        // Only the remote case uses the router: it is GRE-encapsulated with the router as next
        // hop, while local servers are reached directly.
        m_pserver->ulRouterAddress = kRouter;
        uint32_t ulCounter = m_pexec->*c.pulCounter;
        uint32_t ulTotal = m_pexec->Pcktotal, ulOther = m_pexec->ulPktOther;
        uint32_t ulConns = m_pserver->ulTotalConnections, ulUdp = m_pserver->ulTotalUDPConnections;
        IPDataPacket ipdp = Udp(kCluster, kUdpPort);
        ASSERT_EQ(Decide(&ipdp), EXC_PROCESS_PKT);
        ASSERT_EQ(m_hprc.iNumOperations, 1);
        const SPRC& op = m_hprc.asprc[0];
        EXPECT_EQ(op.iMod, c.iMod);
        EXPECT_EQ(op.iDst, c.iDst);
        EXPECT_EQ(op.ulNextHopAddr, c.ulNextHop);
        EXPECT_EQ(0, std::memcmp(op.dstmac, kMac, 6));
        // The operation's source is the cluster and its destination the client, which is the
        // packet's own pair turned round.
        EXPECT_EQ(op.srca, kCluster);
        EXPECT_EQ(op.srcp, kUdpPort);
        EXPECT_EQ(op.dsta, kClient);
        EXPECT_EQ(op.dstp, kClientPort);
        EXPECT_EQ(m_pexec->*c.pulCounter - ulCounter, 1u);
        EXPECT_EQ(m_pexec->Pcktotal - ulTotal, 1u);
        // UDP is counted in ulPktOther as well as in the total, and each datagram also counts as a
        // UDP connection on the server.
        EXPECT_EQ(m_pexec->ulPktOther - ulOther, 1u);
        EXPECT_EQ(m_pserver->ulTotalConnections - ulConns, 1u);
        EXPECT_EQ(m_pserver->ulTotalUDPConnections - ulUdp, 1u);
        EXPECT_EQ(m_pclusOut, m_pclus);
        EXPECT_EQ(m_pserverOut, m_pserver);
    }
}

TEST_F(PacketDecisionTest, UdpWithoutAUsableServerIsDropped)
{
    // With the only server at weight 0 and the port's maximum recomputed from it, no server can be
    // chosen, so the datagram is dropped and counted in PckVECdiscard.
    m_pserver->sWeight = 0;
    EXC_PSetMaxWeight(m_pport);
    IPDataPacket ipdp = Udp(kCluster, kUdpPort);
    EXPECT_EQ(Decide(&ipdp), EXC_DISCARD_PKT);
    EXPECT_EQ(m_pexec->PckVECdiscard, 1u);
    EXPECT_EQ(m_pserverOut, nullptr);
}

TEST_F(PacketDecisionTest, FirstUdpFragmentOnANatPortIsDropped)
{
    // On a NAT port a first fragment is dropped before anything is stored: no fragment table is
    // created and the server gains no connection.
    m_pport->sMethod = EXC_METHOD_NAT;
    IPDataPacket ipdp = Udp(kCluster, kUdpPort);
    // A set more-fragments flag with offset 0 marks this datagram as a first fragment.
    ipdp.ucMoreFragments = 1;
    EXPECT_EQ(Decide(&ipdp), EXC_DISCARD_PKT);
    EXPECT_EQ(m_pexec->pFragmentTable, nullptr);
    EXPECT_EQ(m_pserver->ulTotalConnections, 0u);
}

TEST_F(PacketDecisionTest, LaterFragmentsFollowTheFirstForTwoTicks)
{
    IPDataPacket ipdpFirst = Udp(kCluster, kUdpPort);
    ipdpFirst.ucMoreFragments = 1;
    ASSERT_EQ(Decide(&ipdpFirst), EXC_PROCESS_PKT);
    // Forwarding the first fragment creates a table entry that records its server and operation.
    ASSERT_NE(m_pexec->pFragmentTable, nullptr);
    EXPECT_EQ(m_pexec->pFragmentTable->pserver, m_pserver);

    /* A later fragment carries no ports: it follows the stored operation. */
    IPDataPacket ipdpLater = Udp(kCluster, 0);
    // With both ports zero and a nonzero offset, the fragment can only be matched through the
    // table.
    ipdpLater.sp = 0;
    ipdpLater.usFragOffset = 185;
    uint32_t ulForward = m_pexec->PckVECforward;
    ASSERT_EQ(Decide(&ipdpLater), EXC_PROCESS_PKT);
    ASSERT_EQ(m_hprc.iNumOperations, 1);
    EXPECT_EQ(m_hprc.asprc[0].iDst, DST_FORWARD_LAN);
    EXPECT_EQ(m_hprc.asprc[0].ulNextHopAddr, kServer);
    // Later fragments reuse the stored operation without counting again in PckVECforward.
    EXPECT_EQ(m_pexec->PckVECforward, ulForward);

    /* TCP fragments use the table too. */
    IPDataPacket ipdpTcpLater = Tcp(kCluster, 0, 0);
    ipdpTcpLater.usFragOffset = 185;
    EXPECT_EQ(Decide(&ipdpTcpLater), EXC_PROCESS_PKT);

    // After one tick and one slow timeout the entry still answers; the second timeout removes it,
    // so the next fragment finds nothing and is dropped with no operation.
    TH_SetTime(TH_Time() + 1);
    EXC_slow_timeout();
    EXPECT_EQ(Decide(&ipdpLater), EXC_PROCESS_PKT);
    EXC_slow_timeout();
    // Starts a fresh lock record before the last decision.
    TH_ResetLocks();
    EXPECT_EQ(Decide(&ipdpLater), EXC_DISCARD_PKT);
    EXPECT_EQ(m_hprc.iNumOperations, 0);
}

TEST_F(PacketDecisionTest, FirstFragmentToTheLocalStackTakesItsLaterFragmentsThere)
{
    IPDataPacket ipdpFirst = Udp(EXC_WireAddr(192, 0, 2, 99), kUdpPort);
    ipdpFirst.ucMoreFragments = 1;
    ASSERT_EQ(Decide(&ipdpFirst), EXC_PROCESS_PKT);
    // A copy keeps the source, destination and IP id of the first fragment; only the offset and
    // the flag change.
    IPDataPacket ipdpLater = ipdpFirst;
    ipdpLater.ucMoreFragments = 0;
    ipdpLater.usFragOffset = 10;
    ASSERT_EQ(Decide(&ipdpLater), EXC_PROCESS_PKT);
    ExpectLocalStack();
}

TEST_F(PacketDecisionTest, ForwardedTcpCreditsItsServerWithTheAdvance)
{
    // This and the next test run the port with EXC_METHOD_MAC.
    m_pport->sMethod = EXC_METHOD_MAC;
    IPDataPacket ipdpSyn = Tcp(kCluster, kUdpPort, EXC_TCP_SYN);
    ASSERT_EQ(Decide(&ipdpSyn), EXC_PROCESS_PKT);
    ASSERT_EQ(m_pserverOut, m_pserver);
    struct Case {
        const char* name;
        uint32_t seq, ack;
        uint32_t ulCredited; /* bytes added to the server's unreported count */
    } const acases[] = {
        {"first ACK: no acknowledgement before", 1001, 5000, 0},
        {"ack advanced by 10 is not above 16", 1001, 5010, 0},
        {"seq advanced by 100", 1101, 5010, 100},
        {"advance above 64 KiB counts as 0", 101101, 5010, 0},
        {"going back counts as 0", 100, 5010, 0},
        {"both advanced", 117, 5020, 27},
    };
    for (const Case& c : acases) {
        SCOPED_TRACE(c.name);
        IPDataPacket ipdp = Tcp(kCluster, kUdpPort, EXC_TCP_ACK);
        ipdp.seq = c.seq;
        ipdp.ack = c.ack;
        // Adding 1000 times ulBytesTransferred keeps the difference right even if unreported bytes
        // are moved into the transferred total in thousands.
        uint32_t ulBefore = m_pserver->ulUnreportedBytes + 1000 * m_pserver->ulBytesTransferred;
        ASSERT_EQ(Decide(&ipdp), EXC_PROCESS_PKT);
        EXPECT_EQ(m_pserver->ulUnreportedBytes + 1000 * m_pserver->ulBytesTransferred - ulBefore, c.ulCredited);
    }
}

TEST_F(PacketDecisionTest, RecordDeletedByTheConnectionCodeEndsTheDecisionWithLocksReleased)
{
    m_pport->sMethod = EXC_METHOD_MAC;
    // Trace level 9 makes the decision write its "ehp---" state lines, which the checks below
    // search for.
    m_pexec->TraceLevel = 9;
    IPDataPacket ipdpSyn = Tcp(kCluster, kUdpPort, EXC_TCP_SYN);
    ipdpSyn.ucMoreFragments = 1;
    ASSERT_EQ(Decide(&ipdpSyn), EXC_PROCESS_PKT);
    // Two garbage-collect passes remove the SYN's fragment entry, so any entry seen later must
    // come from the reset.
    EXC_FTGarbageCollect(&m_pexec->pFragmentTable);
    EXC_FTGarbageCollect(&m_pexec->pFragmentTable);
    ASSERT_EQ(m_pexec->pFragmentTable, nullptr);
    uint32_t ulPos = plogTheZTLog->ulPosition;
    /* A reset ends the connection: the record is deleted inside the decision. */
    IPDataPacket ipdpRst = Tcp(kCluster, kUdpPort, EXC_TCP_RST);
    // The fragment flag means that, had the decision gone on past the deletion, EXC_FTPutHSPRC
    // would have stored an operation and traced it.
    ipdpRst.ucMoreFragments = 1;
    Decide(&ipdpRst);
    EXPECT_EQ(m_pserverOut, m_pserver);
    // Keeps only the log text written since ulPos, that is, the trace of the reset.
    std::string sAfter = TH_LogText().substr(TH_LogText().size() - (plogTheZTLog->ulPosition - ulPos));
    EXPECT_NE(sAfter.find("ehp---before action state of CR: [C,LISTN,SNRCV]<->[-,-----,-----]"), std::string::npos) << sAfter;
    EXPECT_EQ(sAfter.find("ehp---after action state"), std::string::npos);
    EXPECT_EQ(sAfter.find("EXC_FTPutHSPRC"), std::string::npos);
    EXPECT_EQ(m_pexec->pFragmentTable, nullptr);
    /* The connection is gone: a later ACK is a stray. */
    IPDataPacket ipdpAck = Tcp(kCluster, kUdpPort, EXC_TCP_ACK);
    EXPECT_EQ(Decide(&ipdpAck), EXC_DISCARD_PKT);
}

TEST_F(PacketDecisionTest, PacketTotalStopsAtItsLimit)
{
    // Starting one below the limit, the total stops at EXC_PCKTOTAL_MAX while ulPktTcp still
    // counts all three packets.
    m_pexec->Pcktotal = EXC_PCKTOTAL_MAX - 1;
    for (int i = 0; i < 3; i++) {
        IPDataPacket ipdp = Tcp(kNfa, EXC_Htons(22), EXC_TCP_ACK);
        Decide(&ipdp);
    }
    EXPECT_EQ(m_pexec->Pcktotal, EXC_PCKTOTAL_MAX);
    EXPECT_EQ(m_pexec->ulPktTcp, 3u);
}

TEST(PacketEvent, FirstMatchingTestDecides)
{
    struct Case {
        const char* name;
        uint8_t f;
        int32_t tcpe;
    } const acases[] = {
        {"RST and SYN", EXC_TCP_RST | EXC_TCP_SYN, EXC_TCPE_RST},
        {"FIN SYN ACK", EXC_TCP_FIN | EXC_TCP_SYN | EXC_TCP_ACK, EXC_TCPE_SYNACK},
        {"FIN ACK", EXC_TCP_FIN | EXC_TCP_ACK, EXC_TCPE_FINACK},
        {"SYN FIN", EXC_TCP_SYN | EXC_TCP_FIN, EXC_TCPE_SYN},
        {"FIN", EXC_TCP_FIN, EXC_TCPE_FIN},
        {"ACK PSH", EXC_TCP_ACK | EXC_TCP_PSH, EXC_TCPE_ACK},
        {"PSH alone", EXC_TCP_PSH, EXC_TCPE_UNSET},
        {"nothing", 0, EXC_TCPE_UNSET},
    };
    for (const Case& c : acases) {
        SCOPED_TRACE(c.name);
        IPDataPacket ipdp = Tcp(kCluster, kUdpPort, c.f);
        // Starting from -1 shows that the call writes tcpe even when the result is EXC_TCPE_UNSET.
        ipdp.tcpe = -1;
        EXPECT_EQ(EXC_IPDPSetEvent(&ipdp), 0);
        EXPECT_EQ(ipdp.tcpe, c.tcpe);
    }
}

class PacketTraceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(TH_MakeExecutor(), 0); }
    void TearDown() override { TH_DestroyExecutor(); }
};

TEST_F(PacketTraceTest, SniffLine)
{
    struct Case {
        const char* name;
        int32_t iTraceLevel;
        uint32_t ulMask;
        uint8_t iProtocol;
        const char* pszExpected;
    } const acases[] = {
        {"TCP SYN received", 5, 0x8000, EXC_IPDP_TCP,
         "[0]RX: T 4242 C6336407->C000020A 9C40->0035 000003E8->00000000 --S--- 100\n"},
        {"negative level never writes", -5, 0x8000, EXC_IPDP_TCP, ""},
        {"below the level", 4, 0x8000, EXC_IPDP_TCP, ""},
        {"TCP needs its mask bit", 9, 0x10000, EXC_IPDP_TCP, ""},
        {"UDP line", 5, 0x10000, EXC_IPDP_OTHER, "[0]RX: U 4242 C6336407->C000020A 9C40->0035 100 \n"},
    };
    for (const Case& c : acases) {
        SCOPED_TRACE(c.name);
        // A new executor on each pass gives every case an empty log.
        ASSERT_EQ(TH_MakeExecutor(), 0);
        TH_Exec()->TraceLevel = c.iTraceLevel;
        TH_Exec()->ulLogMask = c.ulMask;
        IPDataPacket ipdp = Tcp(kCluster, kUdpPort, EXC_TCP_SYN);
        ipdp.iProtocol = c.iProtocol;
        ipdp.usIpId = 0x4242;
        EXC_IPDPSniff(&ipdp, 1, 5);
        EXPECT_EQ(TH_LogText(), c.pszExpected);
    }
}

TEST_F(PacketTraceTest, AnswerDump)
{
    TH_Exec()->TraceLevel = 5;
    HPRC hprc{};
    hprc.iNumOperations = 1;
    hprc.asprc[0].iMod = MOD_GRE_ENCAP;
    // 99 is no known destination, so the dump prints it as unknown(99).
    hprc.asprc[0].iDst = 99;
    std::memcpy(hprc.asprc[0].dstmac, kMac, 6);
    hprc.asprc[0].srcp = 80;
    EXC_HPRCLogDebug(5, EXC_PROCESS_PKT, &hprc);
    std::string s = TH_LogText();
    EXPECT_NE(s.find("EXC_HPRCLogDebug(): Entry. bBuffered=0 iNumOperations=1\n"), std::string::npos);
    EXPECT_NE(s.find("HPRC: iRC=PROCESS(-64)\n"), std::string::npos);
    EXPECT_NE(s.find("EXC_SPRCLogDebug(): Entry. mod=GRE_ENCAP(2) dst=unknown(99)\n"), std::string::npos);
    EXPECT_NE(s.find("SPRC: srcp=80(0x50) dstp=0(0x0)\n"), std::string::npos);
    EXPECT_NE(s.find("SPRC: dstmac=00:0A:1B:2C:3D:FE\n"), std::string::npos);
    EXPECT_NE(s.find("EXC_HPRCLogDebug(): Exit.\n"), std::string::npos);
    /* Below the level nothing is formatted or locked. */
    TH_Exec()->TraceLevel = 4;
    // Counting EXC_LOCK_LOG takes shows that a dump below the trace level never locks the log.
    uint32_t ulTakes = TH_LockTakes(EXC_LOCK_LOG);
    EXC_HPRCLogDebug(5, EXC_DISCARD_PKT, &hprc);
    EXPECT_EQ(TH_LockTakes(EXC_LOCK_LOG), ulTakes);
}

TEST_F(PacketTraceTest, DescriptorDump)
{
    TH_Exec()->TraceLevel = 10;
    IPDataPacket ipdp = Udp(kCluster, kUdpPort);
    // A nonzero tos makes sure the field reaches the first dump line as it is.
    ipdp.tos = 0x10;
    EXC_IPDPLogDebug(&ipdp, 10);
    EXPECT_EQ(TH_LogText(), "[0]IPDP: UDP sa=0x76433C6 da=0xA0200C0 sp=40000 dp=53 tos=0x10\n"
                            "[1]IPDP: f=0x0 seq=0 ack=0 dlen=100\n"
                            "[2]IPDP: tcpe=? pnps=0x0\n");
}

} // namespace
