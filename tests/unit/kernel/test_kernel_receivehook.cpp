/*
 * The receive hook on the memory backend: which packets reach the decision
 * and with what, which leave (with their next hop), which go to the
 * machine's own input, and that every socket buffer is released exactly once.
 *
 * The decision's answer is scripted where a test needs one the configuration
 * alone would not give (the real decision runs when no script is set).
 */
#include <cstring>
#include <functional>
#include <thread>

#include "EXC_Commands.h"
#include "EXC_Executor.h"
#include "EXC_PacketHeaders.h"
#include "EXC_Server.h"
#include "EXC_ReceiveHook.h"
#include "kernel_config.h"
#include "kernel_packet_builder.h"
#include "kernel_test_support.h"

using namespace kpb;

namespace {

/* Stands for "the received packet" in a scripted pnpsBufData. */
NetworkPacketStorage* const RCVD = reinterpret_cast<NetworkPacketStorage*>(1);

// A scripted answer for the decision wrapper. With bActive false the real decision runs; otherwise
// iRC, hprc and pserver are handed back as the decision's result.
struct Script {
    bool bActive = false;
    int32_t iRC = EXC_PROCESS_PKT;
    HPRC hprc{};
    Server* pserver = nullptr;
    bool bKeepReceived = false; /* the "connection" buffers the received packet */
};

// Shared by all threads of a test; SetUp and TearDown reset it so no script carries into the next
// test.
Script g_script;
/* Per thread: the hook may run on several threads of a test at once. */
thread_local int g_iDecisions = 0;
thread_local IPDataPacket g_ipdpSeen{};
thread_local uint8_t g_bWaztSeen = 0;
// Not thread-local: the test that keeps a received packet reads it after the hook returns and
// frees it itself.
kl_sk_buff* g_pskbKept = nullptr;
/* Runs after the real decision returned (lockConfig released), before the hook carries its answer out. */
std::function<void()> g_afterDecision;
// Counters for the high-availability receive wrapper, reset in SetUp.
int g_iHaReceipts = 0;
uint32_t g_ulHaLen = 0, g_ulHaSrc = 0;

}  // namespace

extern "C" {
// This follows the GNU linker's --wrap convention: calls to EXC_EHandlePacket reach the __wrap_
// function, and __real_ names the original.
int32_t __real_EXC_EHandlePacket(Executor*, IPDataPacket*, uint8_t, uint8_t, Cluster**, Server**, HPRC*);
// Every call is counted and the parsed packet and GRE flag are recorded before anything else. Then
// it either runs the real decision, followed by g_afterDecision, or writes the scripted answer.
int32_t __wrap_EXC_EHandlePacket(
    Executor* pexec, IPDataPacket* pipdp, uint8_t ucProtocol, uint8_t bGre, Cluster** ppcluster, Server** ppserver,
    HPRC* phprc)
{
    g_iDecisions++;
    g_ipdpSeen = *pipdp;
    g_bWaztSeen = bGre;
    if (!g_script.bActive) {
        const int32_t iRC = __real_EXC_EHandlePacket(pexec, pipdp, ucProtocol, bGre, ppcluster, ppserver, phprc);
        if (g_afterDecision) g_afterDecision();
        return iRC;
    }
    *ppcluster = nullptr;
    *ppserver = g_script.pserver;
    *phprc = g_script.hprc;
    // Scripts are written before the packet exists, so RCVD is swapped here for the storage of the
    // packet just received.
    for (SPRC& s : phprc->asprc) {
        if (s.pnpsBufData == RCVD) s.pnpsBufData = pipdp->pnps;
        /* As the real decision does, the operation carries its server's address. */
        if (s.iMod == MOD_GRE_ENCAP && g_script.pserver != nullptr) s.ulServerAddr = g_script.pserver->ulAddress;
    }
    // bBuffered tells the hook that the connection now owns the received packet; its buffer is
    // remembered so the test can free it as that connection would.
    if (g_script.bKeepReceived) {
        phprc->bBuffered = 1;
        g_pskbKept = EXC_SkbOf(pipdp->pnps);
    }
    return g_script.iRC;
}

void __real_ZtrHaRcv(uint8_t*, uint32_t, uint32_t);
// Only counts and records the arguments, then passes the message to the real handler so its
// effects still happen.
void __wrap_ZtrHaRcv(uint8_t* pucMsg, uint32_t ulSrc, uint32_t ulLen)
{
    g_iHaReceipts++;
    g_ulHaLen = ulLen;
    g_ulHaSrc = ulSrc;
    __real_ZtrHaRcv(pucMsg, ulSrc, ulLen);
}
}

namespace {

const uint32_t kClient = Ip(203, 0, 113, 10);
const uint32_t kCluster = Ip(192, 0, 2, 100);
const uint32_t kGateway = Ip(192, 0, 2, 1);
const uint32_t kServer = Ip(192, 0, 2, 21);
const uint32_t kRouter = Ip(198, 51, 100, 1);
const uint32_t kRemote = Ip(203, 0, 113, 21);

// Every operation shares one connection, cluster:80 to client:40000 with seq 5000 and ack 1001;
// tests override only what they check.
SPRC Op(int32_t iMod, int32_t iDst, uint32_t ulNextHop = kServer, NetworkPacketStorage* pnps = nullptr)
{
    SPRC s{};
    s.iMod = iMod;
    s.iDst = iDst;
    s.ulNextHopAddr = Wire(ulNextHop);
    s.pnpsBufData = pnps;
    s.srca = Wire(kCluster);
    s.dsta = Wire(kClient);
    s.srcp = Wire16(80);
    s.dstp = Wire16(40000);
    s.seq = 5000;
    s.ack = 1001;
    return s;
}

// A TCP segment from the client to the cluster with default TcpFields. The forwarded-unchanged
// case shows its flag byte is 0x02, a SYN.
std::vector<uint8_t> ClientSyn()
{
    IpFields ip;
    ip.src = kClient;
    ip.dst = kCluster;
    return TcpPacket(ip, TcpFields{});
}

/* A GRE packet with the key flag: outer header by the table, then the payload. */
std::vector<uint8_t> GrePacket(uint32_t proto, uint32_t key, const std::vector<uint8_t>& payload)
{
    IpFields ip;
    ip.src = Ip(198, 51, 100, 3);
    ip.dst = Ip(192, 0, 2, 2);
    ip.proto = 47;
    std::vector<uint8_t> b = IpHeader(ip, 8 + payload.size());
    // 28 bytes of headers: a 20-byte IP header plus 8 GRE bytes (4 base, 4 key).
    b.resize(28 + payload.size(), 0);
    // 0x2000 is the GRE key-present bit; the flags word is otherwise zero.
    Put16(b, 20, 0x2000);
    Put16(b, 22, proto);
    Put32(b, 24, key);
    for (size_t i = 0; i < payload.size(); i++) b[28 + i] = payload[i];
    return b;
}

// SetUp clears every global the wrappers write, so nothing scripted or counted by one test reaches
// the next. m_server is a zeroed Server at kRemote that scripts can name as the chosen server.
class ReceiveHook : public kt::ModuleTest {
protected:
    void SetUp() override
    {
        kt::ModuleTest::SetUp();
        peTheZTExecutor->NFA = Wire(Ip(192, 0, 2, 2));
        g_script = Script{};
        g_afterDecision = nullptr;
        g_iDecisions = 0;
        g_pskbKept = nullptr;
        g_iHaReceipts = 0;
        std::memset(&m_server, 0, sizeof(m_server));
        m_server.ulAddress = Wire(kRemote);
        kl_mem_clear_records();
    }
    void TearDown() override
    {
        // The script is cleared before the leak check, so packets released during module teardown
        // never go through a leftover script.
        g_script = Script{};
        EXPECT_EQ(kl_skb_live_count(), 0) << "every socket buffer released exactly once";
        kt::ModuleTest::TearDown();
    }
    /* Injects on eth0 and returns the hook's result as the receive path saw it. */
    void Inject(const std::vector<uint8_t>& p) { kl_mem_inject_ip("eth0", p); }
    Server m_server;
};

/* ------------------------------------------------------ carrying out HPRCs */

TEST_F(ReceiveHook, OperationsReleaseEveryPacketOnce)
{
    struct Case {
        const char* name;
        int32_t iRC;
        std::vector<SPRC> ops;
        bool bBuffered;
        bool bWithServer;
        // routed is how many packets left and nextHops and flags are given per routed packet.
        // local counts deliveries to the machine's own input and forwardErrors is the rise in
        // Pckforwarderr.
        size_t routed;
        std::vector<uint32_t> nextHops;
        std::vector<uint8_t> flags; /* TCP flags of each routed packet (0: not checked) */
        size_t local;
        uint32_t forwardErrors;
    };
    // Besides the counts, each case shows where the received packet ends up. "Colocate first"
    // delivers it and skips the forward, and an unknown operation or destination stops the
    // remaining operations. The discard answer, the unknown answer and "no operations" release it
    // without sending anything.
    const Case cases[] = {
        {"syn-ack built, received freed", EXC_PROCESS_PKT, {Op(MOD_SENDSYNACK, DST_FORWARD_LAN, kGateway)}, false,
         false, 1, {kGateway}, {0x12}, 0, 0},
        {"syn-ack built, received kept by its connection", EXC_PROCESS_PKT,
         {Op(MOD_SENDSYNACK, DST_FORWARD_LAN, kGateway)}, true, false, 1, {kGateway}, {0x12}, 0, 0},
        {"gre copy toward the router", EXC_PROCESS_PKT, {Op(MOD_GRE_ENCAP, DST_FORWARD_LAN, kRouter)}, false, true, 1,
         {kRouter}, {0}, 0, 0},
        {"gre copy without a server fails", EXC_PROCESS_PKT, {Op(MOD_GRE_ENCAP, DST_FORWARD_LAN, kRouter)}, false,
         false, 0, {}, {}, 0, 0},
        {"built segment to the machine, received freed", EXC_PROCESS_PKT, {Op(MOD_SENDACK, DST_COLOCATE, kGateway)},
         false, false, 0, {}, {}, 1, 0},
        {"colocate first ignores the rest", EXC_PROCESS_PKT,
         {Op(MOD_NONE, DST_COLOCATE), Op(MOD_NONE, DST_FORWARD_LAN)}, false, false, 0, {}, {}, 1, 0},
        {"forwarded unchanged (MAC forwarding)", EXC_PROCESS_PKT, {Op(MOD_NONE, DST_FORWARD_LAN)}, false, false, 1,
         {kServer}, {0x02}, 0, 0},
        {"nat then forwarded", EXC_PROCESS_PKT, {Op(MOD_NAT, DST_FORWARD_LAN, kGateway)}, false, false, 1, {kGateway},
         {0x02}, 0, 0},
        {"received discarded, reset sent", EXC_PROCESS_PKT,
         {Op(MOD_NONE, DST_DISCARD, kServer, RCVD), Op(MOD_SENDRST, DST_FORWARD_LAN, kGateway)}, false, false, 1,
         {kGateway}, {0x04}, 0, 0},
        {"unknown operation frees the received packet", EXC_PROCESS_PKT,
         {Op(99, DST_FORWARD_LAN), Op(MOD_NONE, DST_FORWARD_LAN)}, false, false, 0, {}, {}, 0, 0},
        {"unknown destination stops the rest", EXC_PROCESS_PKT,
         {Op(MOD_NONE, 9), Op(MOD_SENDRST, DST_FORWARD_LAN, kGateway)}, false, false, 0, {}, {}, 0, 0},
        {"no device toward the next hop counts a forward error", EXC_PROCESS_PKT,
         {Op(MOD_NONE, DST_FORWARD_LAN, Ip(198, 18, 0, 1))}, false, false, 0, {}, {}, 0, 1},
        {"built segment with no action is not leaked", EXC_PROCESS_PKT, {Op(MOD_SENDACK, DST_NO_ACTION)}, false,
         false, 0, {}, {}, 0, 0},
        {"no operations", EXC_PROCESS_PKT, {}, false, false, 0, {}, {}, 0, 0},
        {"discard answer", EXC_DISCARD_PKT, {Op(MOD_NONE, DST_FORWARD_LAN)}, false, false, 0, {}, {}, 0, 0},
        {"unknown answer", EXC_ERR_FAILED, {Op(MOD_NONE, DST_FORWARD_LAN)}, false, false, 0, {}, {}, 0, 0},
        {"segment, then the received packet to the machine", EXC_PROCESS_PKT,
         {Op(MOD_SENDACK, DST_FORWARD_LAN, kGateway), Op(MOD_NONE, DST_COLOCATE)}, false, false, 1, {kGateway},
         {0x10}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Records are cleared on every pass so each case's counts start from zero.
        kl_mem_clear_records();
        g_script = Script{};
        g_script.bActive = true;
        g_script.iRC = c.iRC;
        g_script.hprc.iNumOperations = static_cast<int32_t>(c.ops.size());
        // The HPRC gets exactly the case's operations, with iNumOperations set to match.
        for (size_t i = 0; i < c.ops.size(); i++) g_script.hprc.asprc[i] = c.ops[i];
        g_script.bKeepReceived = c.bBuffered;
        g_script.pserver = c.bWithServer ? &m_server : nullptr;
        g_pskbKept = nullptr;
        uint32_t ulErrs = peTheZTExecutor->Pckforwarderr;

        Inject(ClientSyn());

        std::vector<KL_MemPacket> routed = kl_mem_routed();
        ASSERT_EQ(routed.size(), c.routed);
        for (size_t i = 0; i < routed.size(); i++) {
            // The routed order follows the operations' order, so nextHops[i] matches the i-th
            // packet sent.
            EXPECT_EQ(routed[i].ulNextHop, Wire(c.nextHops[i])) << i;
            const std::vector<uint8_t>& b = routed[i].bytes;
            ASSERT_GE(b.size(), 40u);
            EXPECT_EQ(RefCkSum(b, 0, 20), 0u) << i << ": IP checksum verifies";
            // A flag byte of 0 skips the TCP checks; for the GRE copy, offset 33 lies inside the
            // inner packet, not a TCP header.
            if (c.flags[i] != 0) {
                EXPECT_EQ(b[33], c.flags[i]) << i;
                EXPECT_EQ(Get16(b, 36), TcpCkSumOf(b)) << i << ": TCP checksum verifies";
            }
        }
        EXPECT_EQ(kl_mem_local_input().size(), c.local);
        EXPECT_EQ(peTheZTExecutor->Pckforwarderr - ulErrs, c.forwardErrors);
        // When the connection kept the received packet, that buffer is the only one still live;
        // freeing it here plays the connection's part.
        if (c.bBuffered) {
            ASSERT_NE(g_pskbKept, nullptr);
            EXPECT_EQ(kl_skb_live_count(), 1) << "only the connection's packet is left";
            kl_kfree_skb(g_pskbKept);
        }
        EXPECT_EQ(kl_skb_live_count(), 0);
    }
}

/* The hook's error lines are level-0 messages: a trace level of 0 or below writes none. */
TEST_F(ReceiveHook, ErrorLinesNeedAPositiveTraceLevel)
{
    struct Case {
        const char* name;
        int32_t iTraceLevel;
        uint32_t lines; /* "error unknown dst" and "error from pkt mods" */
    };
    const Case cases[] = {
        {"trace level 0", 0, 0},
        {"trace level -1", -1, 0},
        {"trace level 1", 1, 2},
    };
    for (const Case& c : cases) {
        g_script = Script{};
        g_script.bActive = true;
        g_script.hprc.iNumOperations = 1;
        // Destination 9 is unknown, which gives both an "unknown dst" line and a "pkt mods" error
        // line.
        g_script.hprc.asprc[0] = Op(MOD_NONE, 9);
        peTheZTExecutor->TraceLevel = c.iTraceLevel;
        // A log mask of 0 means only these level-0 error lines are counted.
        peTheZTExecutor->ulLogMask = 0;
        uint32_t ulBefore = plogTheZTLog->ulMsgCount;
        Inject(ClientSyn());
        EXPECT_EQ(plogTheZTLog->ulMsgCount - ulBefore, c.lines) << c.name;
    }
    // Tracing goes back to level 0 so later tests write no lines.
    peTheZTExecutor->TraceLevel = 0;
}

/*
 * The remote server the decision chose is removed the moment the decision
 * lets go of lockConfig, and a new remote server at another address is
 * added (from a second thread, as the command device would): the GRE packet
 * still goes to the server the decision chose, not to whatever took its
 * place.
 */
TEST_F(ReceiveHook, AServerRemovedAfterTheDecisionDoesNotRedirectItsGrePacket)
{
    ASSERT_TRUE(kcfg::Configure());
    /* Only the remote server 203.0.113.21 (key 23) stays on UDP port 53. */
    auto remove = [](uint32_t key, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        std::vector<uint8_t> rm = kcfg::Record(ServerOff::kSize, EXC_COMMAND_RemoveServer);
        kcfg::PutLe32(rm, ServerOff::kIdKey, key);
        kcfg::PutAddr(rm, ServerOff::kClusterAddress, 192, 0, 2, 100);
        kcfg::PutPort(rm, ServerOff::kPort, 53);
        kcfg::PutAddr(rm, ServerOff::kAddress, a, b, c, d);
        return kcfg::Call(rm);
    };
    ASSERT_TRUE(remove(21, 192, 0, 2, 21));
    bool bReplaced = false;
    // The callback clears itself first so it runs only once. The command thread is joined before
    // the hook goes on, so the remove and the add fall between the decision and carrying out its
    // answer.
    g_afterDecision = [&] {
        g_afterDecision = nullptr;
        std::thread command([&] { bReplaced = remove(23, 203, 0, 113, 21) && kcfg::AddServer(53, 25, 203, 0, 113, 99, true); });
        command.join();
    };
    IpFields ip;
    ip.src = kClient;
    ip.dst = kCluster;
    // A UDP datagram to port 53 of the cluster, decided by the real decision since no script is
    // active.
    Inject(UdpPacket(ip, 40000, 53, std::vector<uint8_t>(8, 0x55)));
    ASSERT_TRUE(bReplaced);
    std::vector<KL_MemPacket> routed = kl_mem_routed();
    ASSERT_EQ(routed.size(), 1u);
    ASSERT_GE(routed[0].bytes.size(), 28u);
    EXPECT_EQ(routed[0].bytes[9], 47) << "a GRE packet";
    // The outer destination is still kRemote even though that server was removed and another added
    // at 203.0.113.99.
    EXPECT_EQ(Get32(routed[0].bytes, 16), kRemote) << "the outer destination is the server the decision chose";
    EXPECT_EQ(routed[0].ulNextHop, Wire(kRouter));
}

TEST_F(ReceiveHook, GreCopyAndNatRewriteOnTheWire)
{
    g_script.bActive = true;
    g_script.pserver = &m_server;
    g_script.hprc.iNumOperations = 1;
    g_script.hprc.asprc[0] = Op(MOD_GRE_ENCAP, DST_FORWARD_LAN, kRouter);
    std::vector<uint8_t> syn = ClientSyn();
    Inject(syn);
    std::vector<KL_MemPacket> routed = kl_mem_routed();
    ASSERT_EQ(routed.size(), 1u);
    // The GRE copy leaves through eth1 toward the router, not through eth0 where it arrived.
    EXPECT_EQ(routed[0].dev, "eth1");
    const std::vector<uint8_t>& g = routed[0].bytes;
    // The GRE copy is the original SYN plus 28 bytes: the new outer IP header and 8 GRE bytes with
    // the key.
    ASSERT_EQ(g.size(), syn.size() + 28);
    // The outer source is the NFA and the outer destination is the chosen server's address.
    EXPECT_EQ(Get32(g, 12), Ip(192, 0, 2, 2));
    EXPECT_EQ(Get32(g, 16), kRemote);
    EXPECT_EQ(Get32(g, 24), 0xDEADBEEFu);
    // The inner packet is copied byte for byte, checksums included.
    EXPECT_EQ(std::vector<uint8_t>(g.begin() + 28, g.end()), syn);

    kl_mem_clear_records();
    SPRC nat = Op(MOD_NAT, DST_FORWARD_LAN, kServer);
    nat.srca = Wire(Ip(192, 0, 2, 2));
    nat.dsta = Wire(kServer);
    nat.srcp = Wire16(61000);
    nat.dstp = Wire16(8080);
    g_script.hprc.asprc[0] = nat;
    Inject(syn);
    routed = kl_mem_routed();
    ASSERT_EQ(routed.size(), 1u);
    const std::vector<uint8_t>& n = routed[0].bytes;
    EXPECT_EQ(Get32(n, 12), Ip(192, 0, 2, 2));
    EXPECT_EQ(Get32(n, 16), kServer);
    EXPECT_EQ(Get16(n, 20), 61000u);
    EXPECT_EQ(Get16(n, 22), 8080u);
    // Op gave the SPRC seq 5000, but NAT rewrites only addresses and ports and keeps the client's
    // own sequence number.
    EXPECT_EQ(Get32(n, 24), Get32(syn, 24)) << "NAT leaves the sequence number";
    EXPECT_EQ(RefCkSum(n, 0, 20), 0u);
    EXPECT_EQ(Get16(n, 36), TcpCkSumOf(n));
}

TEST_F(ReceiveHook, BufferedChainIsSentSegmentBySegment)
{
    kl_sk_buff* apskb[3];
    const size_t sizes[] = {100, 200, 50};
    for (int i = 0; i < 3; i++) {
        std::vector<uint8_t> p = TcpPacket(IpFields{}, TcpFields{}, std::vector<uint8_t>(sizes[i], 0x30));
        // Each segment gets 16 bytes of headroom and spare room, the way a stored buffer might
        // sit. The hook, not the test, must free these, or TearDown's count fails.
        apskb[i] = kl_alloc_skb(static_cast<uint32_t>(p.size()) + 32, KL_GFP_ATOMIC);
        kl_skb_reserve(apskb[i], 16);
        std::memcpy(kl_skb_put(apskb[i], static_cast<uint32_t>(p.size())), p.data(), p.size());
        if (i > 0) apskb[i - 1]->next = apskb[i];
    }
    g_script.bActive = true;
    g_script.hprc.iNumOperations = 1;
    // The only operation sends the buffered chain, so the received SYN itself is released, not
    // sent.
    g_script.hprc.asprc[0] = Op(MOD_SENDDATA, DST_FORWARD_LAN, kServer, EXC_NpsOf(apskb[0]));
    g_script.hprc.asprc[0].seq = 9000;
    Inject(ClientSyn());
    std::vector<KL_MemPacket> routed = kl_mem_routed();
    ASSERT_EQ(routed.size(), 3u);
    // Each segment's number follows from the sizes before it: 9000, 9000+100, 9000+100+200.
    const uint32_t seqs[] = {9000, 9100, 9300};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(Get32(routed[i].bytes, 24), seqs[i]) << i;
        EXPECT_EQ(Get16(routed[i].bytes, 36), TcpCkSumOf(routed[i].bytes)) << i;
    }
}

/* ----------------------------------------------------- what reaches the decision */

TEST_F(ReceiveHook, MalformedPacketsGoToTheMachineUnread)
{
    std::vector<uint8_t> syn = ClientSyn();
    // Takes its own copy of the packet, applies the change and returns the copy, so every case
    // starts from the same clean SYN.
    auto with = [&](std::vector<uint8_t> p, auto fn) {
        fn(p);
        return p;
    };
    IpFields udpIp;
    udpIp.src = kClient;
    udpIp.dst = kCluster;
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
    };
    const Case cases[] = {
        {"icmp", with(IpHeader(IpFields{}, 8), [](std::vector<uint8_t>& p) {
             p[9] = 1;
             p.resize(28, 0);
         })},
        {"shorter than an IP header", std::vector<uint8_t>(syn.begin(), syn.begin() + 19)},
        {"header length below five words", with(syn, [](std::vector<uint8_t>& p) { p[0] = 0x44; })},
        {"header length beyond the packet", with(IpHeader(IpFields{}, 0), [](std::vector<uint8_t>& p) { p[0] = 0x4F; })},
        {"total length beyond what arrived", with(syn, [](std::vector<uint8_t>& p) { Put16(p, 2, 400); })},
        {"total length shorter than the IP header", with(syn, [](std::vector<uint8_t>& p) { Put16(p, 2, 12); })},
        {"tcp shorter than its header", with(syn, [](std::vector<uint8_t>& p) {
             // The total length agrees with the 30 bytes, but only 10 of the 20 TCP header bytes
             // are there.
             p.resize(30);
             Put16(p, 2, 30);
         })},
        {"tcp data offset beyond the packet", with(syn, [](std::vector<uint8_t>& p) { p[32] = 0xF0; })},
        {"tcp data offset below five words", with(syn, [](std::vector<uint8_t>& p) { p[32] = 0x40; })},
        {"udp shorter than its header", with(UdpPacket(udpIp, 1, 2), [](std::vector<uint8_t>& p) {
             // Only 4 of the 8 UDP header bytes are present.
             p.resize(24);
             Put16(p, 2, 24);
         })},
        {"gre key flag without the whole outer header",
         with(GrePacket(0x0800, 0xDEADBEEF, {}), [](std::vector<uint8_t>& p) {
             // The key flag needs 28 bytes of outer headers, but only 24 arrived.
             p.resize(24);
             Put16(p, 2, 24);
         })},
        {"gre high-availability key on another protocol type", GrePacket(0x0800, 0xBEEFFEED, std::vector<uint8_t>(12))},
        {"gre with an unknown key", GrePacket(0x0800, 0x12345678, std::vector<uint8_t>(40))},
        {"wide-area packet whose inner packet is cut", GrePacket(0x0800, 0xDEADBEEF, std::vector<uint8_t>(syn.begin(), syn.begin() + 30))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kl_mem_clear_records();
        g_iDecisions = 0;
        Inject(c.packet);
        // No case reaches the decision. Each goes once to the machine's own input and is neither
        // routed nor leaked.
        EXPECT_EQ(g_iDecisions, 0);
        EXPECT_EQ(kl_mem_local_input().size(), 1u);
        EXPECT_EQ(kl_mem_routed().size(), 0u);
        EXPECT_EQ(kl_skb_live_count(), 0);
    }
}

TEST_F(ReceiveHook, HighAvailabilityMessagesAreConsumed)
{
    std::vector<uint8_t> msg(56, 0);
    // Protocol type 31415 together with this key is what marks a high-availability message here.
    Inject(GrePacket(31415, 0xBEEFFEED, msg));
    EXPECT_EQ(g_iHaReceipts, 1);
    EXPECT_EQ(g_ulHaLen, 56u);
    // The source is reported in wire order, as the outer header carries it.
    EXPECT_EQ(g_ulHaSrc, Wire(Ip(198, 51, 100, 3)));
    EXPECT_EQ(kl_mem_local_input().size(), 0u);
    EXPECT_EQ(g_iDecisions, 0);
    /* A message shorter than its own header is dropped without a receipt. */
    Inject(GrePacket(31415, 0xBEEFFEED, std::vector<uint8_t>(4)));
    EXPECT_EQ(g_iHaReceipts, 1);
    EXPECT_EQ(kl_mem_local_input().size(), 0u);
}

TEST_F(ReceiveHook, DecisionSeesTheParsedPacket)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        uint8_t bWazt;
        uint8_t iProtocol;
        uint32_t sa, da;
        uint16_t sp, dp;
        uint8_t f;
        uint32_t seq, ack;
        // dlen is the transport payload length. fragOffset is the raw offset field (8-byte units)
        // and more is the more-fragments bit.
        int32_t dlen;
        uint16_t fragOffset;
        uint8_t more;
    };
    IpFields ip;
    ip.src = kClient;
    ip.dst = kCluster;
    TcpFields t;
    t.seq = 0x01020304;
    t.ack = 0x0A0B0C0D;
    t.flags = 0x18;
    IpFields opt = ip;
    opt.optionWords = 2;
    IpFields frag = ip;
    frag.frag = 0x2000 | 100; /* more fragments, offset 800 bytes */
    IpFields first = ip;
    // More-fragments set at offset 0: the first fragment still carries the TCP header, so its
    // fields are read.
    first.frag = 0x2000;
    IpFields last = ip;
    // Offset 37 with no more-fragments bit: the last fragment.
    last.frag = 37;
    std::vector<uint8_t> inner = TcpPacket(ip, t, std::vector<uint8_t>(5, 1));
    std::vector<uint8_t> padded = TcpPacket(ip, t, std::vector<uint8_t>(3, 1));
    // Six padding bytes follow the total length; the decision must see a payload of 3, not 9.
    padded.resize(padded.size() + 6, 0xEE);
    std::vector<uint8_t> tail = IpHeader(last, 4);
    // A 24-byte fragment has only 4 bytes after the IP header, too few for any transport header.
    tail.resize(24, 0xAB);
    const Case cases[] = {
        {"tcp with don't-fragment", TcpPacket(ip, t, std::vector<uint8_t>(10, 1)), 0, 1, kClient, kCluster, 40000, 80,
         0x18, 0x01020304, 0x0A0B0C0D, 10, 0, 0},
        {"tcp with ip options", TcpPacket(opt, t, std::vector<uint8_t>(7, 1)), 0, 1, kClient, kCluster, 40000, 80, 0x18,
         0x01020304, 0x0A0B0C0D, 7, 0, 0},
        {"padded packet is trimmed to its total length", padded, 0, 1, kClient, kCluster, 40000, 80, 0x18, 0x01020304,
         0x0A0B0C0D, 3, 0, 0},
        {"udp datagram", UdpPacket(ip, 5353, 53, std::vector<uint8_t>(12, 2)), 0, 2, kClient, kCluster, 5353, 53, 0, 0,
         0, 12, 0, 0},
        {"first fragment", TcpPacket(first, t, std::vector<uint8_t>(16, 1)), 0, 1, kClient, kCluster, 40000, 80, 0x18,
         0x01020304, 0x0A0B0C0D, 16, 0, 1},
        {"middle fragment: no transport header read", TcpPacket(frag, t), 0, 1, kClient, kCluster, 0, 0,
         0, 0, 0, 0, 100, 1},
        {"last fragment shorter than any header", tail, 0, 1, kClient, kCluster, 0, 0, 0, 0, 0, 0, 37, 0},
        {"wide-area packet parsed from its inner header", GrePacket(0x0800, 0xDEADBEEF, inner), 1, 1, kClient,
         kCluster, 40000, 80, 0x18, 0x01020304, 0x0A0B0C0D, 5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_iDecisions = 0;
        g_script = Script{};
        g_script.bActive = true;
        // The decision discards the packet, so nothing is routed and the buffer must be released
        // right after the decision.
        g_script.iRC = EXC_DISCARD_PKT;
        Inject(c.packet);
        ASSERT_EQ(g_iDecisions, 1);
        const IPDataPacket& d = g_ipdpSeen;
        EXPECT_EQ(g_bWaztSeen, c.bWazt);
        // iProtocol uses the decision's own codes: 1 for TCP, 2 for UDP.
        EXPECT_EQ(d.iProtocol, c.iProtocol);
        EXPECT_EQ(d.sa, Wire(c.sa));
        EXPECT_EQ(d.da, Wire(c.da));
        EXPECT_EQ(d.sp, Wire16(c.sp));
        EXPECT_EQ(d.dp, Wire16(c.dp));
        EXPECT_EQ(d.f, c.f);
        EXPECT_EQ(d.seq, c.seq);
        EXPECT_EQ(d.ack, c.ack);
        EXPECT_EQ(d.dlen, c.dlen);
        // 0x1234 is the IP ID every packet gets from the builder's IpFields defaults.
        EXPECT_EQ(d.usIpId, Wire16(0x1234));
        EXPECT_EQ(d.usFragOffset, c.fragOffset);
        EXPECT_EQ(d.ucMoreFragments, c.more);
        EXPECT_EQ(kl_skb_live_count(), 0);
    }
}

/* ------------------------------------------------------------ rewrites */

TEST_F(ReceiveHook, RewritesKeepChecksumsRight)
{
    IpFields ip;
    ip.src = kClient;
    ip.dst = kCluster;
    TcpFields t;
    t.seq = 77;
    t.ack = 88;
    struct Case {
        const char* name;
        IpFields ip;
        bool bSame;
    };
    IpFields opt = ip;
    opt.optionWords = 1;
    const Case cases[] = {{"same values leave both checksums", ip, true},
                          {"new values", ip, false},
                          {"new values with ip options", opt, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = TcpPacket(c.ip, t, std::vector<uint8_t>(9, 0x44));
        // hl is where the TCP header starts: 20 + 4 bytes per IP option word.
        size_t hl = 20 + 4 * c.ip.optionWords;
        kl_sk_buff* skb = kl_alloc_skb(static_cast<uint32_t>(p.size()) + 32, KL_GFP_ATOMIC);
        // Reserving 17 bytes puts the packet at an odd offset from the start of the buffer.
        kl_skb_reserve(skb, 17);
        std::memcpy(kl_skb_put(skb, static_cast<uint32_t>(p.size())), p.data(), p.size());
        SPRC s{};
        if (c.bSame) {
            s.srca = Wire(kClient);
            s.dsta = Wire(kCluster);
            s.srcp = Wire16(40000);
            s.dstp = Wire16(80);
            s.seq = 77;
            s.ack = 88;
        } else {
            s.srca = Wire(Ip(198, 51, 100, 2));
            s.dsta = Wire(Ip(198, 51, 100, 22));
            s.srcp = Wire16(61001);
            s.dstp = Wire16(8443);
            s.seq = 0xFEDCBA98;
            s.ack = 0x10;
        }
        // Rewrites addresses, ports and sequence numbers in place and updates both checksums.
        EXPECT_EQ(EXC_OSPktModProxy(skb, &s), 0);
        std::vector<uint8_t> b(skb->data, skb->data + skb->len);
        if (c.bSame) {
            // Writing back the values already there must leave the packet byte for byte as it was,
            // checksums included.
            EXPECT_EQ(b, p);
        } else {
            EXPECT_EQ(Get32(b, 12), Ip(198, 51, 100, 2));
            EXPECT_EQ(Get32(b, 16), Ip(198, 51, 100, 22));
            EXPECT_EQ(Get16(b, hl), 61001u);
            EXPECT_EQ(Get16(b, hl + 2), 8443u);
            EXPECT_EQ(Get32(b, hl + 4), 0xFEDCBA98u);
            EXPECT_EQ(Get32(b, hl + 8), 0x10u);
            EXPECT_EQ(RefCkSum(b, 0, hl), 0u);
            EXPECT_EQ(Get16(b, hl + 16), TcpCkSumOf(b));
        }
        kl_kfree_skb(skb);
    }
}

TEST_F(ReceiveHook, LaterFragmentKeepsItsPayloadUnderNat)
{
    IpFields frag;
    frag.src = kClient;
    frag.dst = kCluster;
    // Offset 50 (400 bytes) with no more-fragments bit: a later fragment that carries no TCP
    // header.
    frag.frag = 50;
    frag.proto = 6;
    std::vector<uint8_t> p = IpHeader(frag, 24);
    // The 24 bytes after the IP header are payload; under NAT they must not be read as TCP ports
    // or sequence numbers.
    p.resize(44, 0x5A);
    g_script.bActive = true;
    g_script.hprc.iNumOperations = 1;
    SPRC nat = Op(MOD_NAT, DST_FORWARD_LAN, kServer);
    nat.dsta = Wire(kServer);
    g_script.hprc.asprc[0] = nat;
    Inject(p);
    std::vector<KL_MemPacket> routed = kl_mem_routed();
    ASSERT_EQ(routed.size(), 1u);
    const std::vector<uint8_t>& b = routed[0].bytes;
    EXPECT_EQ(Get32(b, 16), kServer);
    EXPECT_EQ(RefCkSum(b, 0, 20), 0u);
    // Only the IP header changed; every payload byte is still 0x5A.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 20, b.end()), std::vector<uint8_t>(24, 0x5A));
}

/* ------------------------------------------------ with the real decision */

void PutWire(std::vector<uint8_t>& b, size_t off, uint32_t ulHost) { Put32(b, off, ulHost); }

/* Configures NFA .2, cluster .100 with UDP port 53 and servers .21 (weight w1) and .22 (weight w2), by command. */
void ConfigureUdpCluster(int16_t w1, int16_t w2)
{
    // Command 2 sets the NFA only because kSetNfa is 1; the other fields of the record are not
    // applied.
    std::vector<uint8_t> set = kt::Record(ExecutorStatusOff::kSize, 2, ExecutorStatusOff::kSize);
    PutWire(set, ExecutorStatusOff::kNfa, Ip(192, 0, 2, 2));
    set[ExecutorStatusOff::kSetNfa] = 1;
    ASSERT_EQ(kt::Ioctl(set).iResult, 0);
    std::vector<uint8_t> cluster = kt::Record(ClusterOff::kSize, 4, ClusterOff::kSize);
    PutWire(cluster, ClusterOff::kAddress, kCluster);
    ASSERT_EQ(kt::Ioctl(cluster).iResult, 0);
    std::vector<uint8_t> port = kt::Record(PortOff::kSize, 10, PortOff::kSize);
    PutWire(port, PortOff::kClusterAddress, kCluster);
    Put16(port, PortOff::kPortNumber, 53);
    // The type is applied only because kSetType is set as well.
    port[PortOff::kType] = 2; /* UDP */
    port[PortOff::kSetType] = 1;
    ASSERT_EQ(kt::Ioctl(port).iResult, 0);
    const uint32_t servers[] = {kServer, Ip(192, 0, 2, 22)};
    const int16_t weights[] = {w1, w2};
    for (int i = 0; i < 2; i++) {
        std::vector<uint8_t> srv = kt::Record(ServerOff::kSize, 27, ServerOff::kSize);
        const char* apszId[] = {"192.0.2.21", "192.0.2.22"};
        // The server id is copied without a terminator.
        std::memcpy(&srv[ServerOff::kServerId], apszId[i], std::strlen(apszId[i]));
        kt::PutLe32(srv, ServerOff::kIdKey, 21 + i);
        PutWire(srv, ServerOff::kClusterAddress, kCluster);
        Put16(srv, ServerOff::kPort, 53);
        PutWire(srv, ServerOff::kAddress, servers[i]);
        // The weight goes in little-endian, and kSetWeight makes the command apply it.
        srv[ServerOff::kWeight] = static_cast<uint8_t>(weights[i]);
        srv[ServerOff::kWeight + 1] = static_cast<uint8_t>(weights[i] >> 8);
        srv[ServerOff::kSetWeight] = 1;
        ASSERT_EQ(kt::Ioctl(srv).iResult, 0) << i;
    }
}

TEST_F(ReceiveHook, UdpDatagramsAreBalancedOneByOne)
{
    struct Case {
        const char* name;
        int16_t w1, w2;
        size_t n21, n22; /* of 12 datagrams */
    };
    // Over 12 datagrams, weights 1:1 give 6 each and weights 2:1 give 8 and 4.
    const Case cases[] = {{"equal weights alternate", 1, 1, 6, 6}, {"weights two to one", 2, 1, 8, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new memory backend, standard devices and a fresh module load, so
        // neither configuration nor counters carry over from the last case.
        Unload();
        kl_mem_stop();
        kl_mem_start();
        kt::AddStandardDevices();
        ASSERT_EQ(kl_module_init(init_module), 0);
        m_bLoaded = true;
        ConfigureUdpCluster(c.w1, c.w2);
        kl_mem_clear_records();
        IpFields ip;
        ip.src = kClient;
        ip.dst = kCluster;
        std::vector<uint8_t> d = UdpPacket(ip, 5353, 53, std::vector<uint8_t>(30, 7));
        for (int i = 0; i < 12; i++) Inject(d);
        std::vector<KL_MemPacket> routed = kl_mem_routed();
        ASSERT_EQ(routed.size(), 12u);
        size_t n21 = 0, n22 = 0;
        for (size_t i = 0; i < routed.size(); i++) {
            // Balancing changes only the next hop; the datagram itself leaves unchanged.
            EXPECT_EQ(routed[i].bytes, d) << i << ": MAC forwarding leaves the datagram unchanged";
            if (routed[i].ulNextHop == Wire(kServer)) n21++;
            if (routed[i].ulNextHop == Wire(Ip(192, 0, 2, 22))) n22++;
            // With equal weights no two datagrams in a row go to the same server.
            if (c.w1 == c.w2 && i > 0) {
                EXPECT_NE(routed[i].ulNextHop, routed[i - 1].ulNextHop) << i;
            }
        }
        EXPECT_EQ(n21, c.n21);
        EXPECT_EQ(n22, c.n22);
        EXPECT_EQ(kl_mem_local_input().size(), 0u);
        // Every datagram counts as forwarded, and the counter starts from zero after the reload at
        // 1163.
        EXPECT_EQ(peTheZTExecutor->PckVECforward, 12u);
        /* Traffic for the machine itself still reaches it. */
        IpFields own = ip;
        own.dst = Ip(192, 0, 2, 2);
        Inject(UdpPacket(own, 5353, 53));
        EXPECT_EQ(kl_mem_local_input().size(), 1u);
    }
}

}  // namespace

/*
 * A frame that was not sent to the dispatcher's own link address is never
 * forwarded (its receivers have it already) and leaves no connection behind;
 * a broadcast datagram for the machine itself still reaches its own input.
 */
TEST_F(ReceiveHook, FramesNotSentToOurLinkAddressAreNotForwarded)
{
    ASSERT_TRUE(kcfg::Configure());
    const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // 01:00:5E is the IPv4 multicast prefix; kOtherHost is a unicast address that is not eth0's.
    const uint8_t kMulticast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const uint8_t kOtherHost[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    IpFields toCluster;
    toCluster.src = kClient;
    toCluster.dst = kCluster;
    IpFields toSubnet = toCluster;
    toSubnet.dst = Ip(192, 0, 2, 255);
    IpFields toMachine = toCluster;
    toMachine.dst = Ip(192, 0, 2, 2);
    const std::vector<uint8_t> datagram = UdpPacket(toCluster, 5353, 80, std::vector<uint8_t>(20, 1));
    const std::vector<uint8_t> syn = TcpPacket(toCluster, TcpFields{});
    struct Case {
        const char* name;
        const uint8_t* mac;
        std::vector<uint8_t> packet;
        size_t routed, local;
    };
    const Case cases[] = {
        {"datagram to the cluster, sent to us", kt::kMacEth0, datagram, 1, 0},
        {"datagram to the cluster, link broadcast", kBroadcast, datagram, 0, 0},
        {"datagram to the cluster, link multicast", kMulticast, datagram, 0, 0},
        {"datagram to the cluster, another host's frame", kOtherHost, datagram, 0, 0},
        {"SYN to the cluster, link broadcast", kBroadcast, syn, 0, 0},
        {"subnet broadcast datagram for the machine", kBroadcast, UdpPacket(toSubnet, 5353, 9), 0, 1},
        {"datagram to the machine's address, link broadcast", kBroadcast, UdpPacket(toMachine, 5353, 9), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kl_mem_clear_records();
        // A 14-byte Ethernet header: the case's link destination, source 02:00:00:00:00:10 and
        // type 0x0800 in bytes 12–13.
        std::vector<uint8_t> frame(14 + c.packet.size(), 0);
        std::memcpy(frame.data(), c.mac, 6);
        frame[6] = 0x02; /* from 02:00:00:00:00:10 */
        frame[11] = 0x10;
        frame[12] = 0x08;
        std::memcpy(frame.data() + 14, c.packet.data(), c.packet.size());
        // Injected as a whole frame, so the hook can see which link address it was sent to.
        kl_mem_inject_frame("eth0", frame);
        EXPECT_EQ(kl_mem_routed().size(), c.routed);
        EXPECT_EQ(kl_mem_local_input().size(), c.local);
    }
    /* The broadcast SYN made no record: the client's own SYN starts the connection afresh. */
    kl_mem_clear_records();
    // Injected as a packet to our link address, this SYN is forwarded even though the broadcast
    // SYN with the same fields went before it.
    Inject(syn);
    ASSERT_EQ(kl_mem_routed().size(), 1u);
    // The counter has risen twice: once for the first case's datagram and once for this SYN.
    EXPECT_EQ(peTheZTExecutor->PckVECforward, 2u);
}
