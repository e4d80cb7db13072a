/*
 * High availability in the module on the memory backend: message bytes as
 * they leave (built here byte by byte from the layout tables), the state
 * table as one table of cases with the backend as the partner's wire, the
 * receive checks through the hook, the full-copy walk and the application
 * of replicated records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EXC_AffinityTable.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConfigCommands.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"
#include "EXC_EphemeralPortTable.h"
#include "EXC_Executor.h"
#include "EXC_HaMachine.h"
#include "EXC_HaMsg.h"
#include "EXC_HaQueueOps.h"
#include "EXC_MemoryPool.h"
#include "EXC_Port.h"
#include "EXC_ReturnAddressTable.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "kernel_test_support.h"

namespace {

// A is short for kl_mem_addr and returns the address in wire order.
uint32_t A(const char* psz) { return kl_mem_addr(psz); }

void PutLe16(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}
/* A value already in wire order is laid down as it sits in memory. */
void PutMem32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }
void PutMem16(std::vector<uint8_t>& b, size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); }

// The 12-byte message header holds little-endian 1 at byte 0 and 0x0300 at byte 2, the machine
// address as stored at byte 4, the command at byte 8 and the record count at byte 10. Setting byte
// 2 to 1 makes 0x0301, a case the receive checks reject.
std::vector<uint8_t> Header(uint32_t fsmAddr, uint16_t cmd, uint16_t recnb)
{
    std::vector<uint8_t> b(12, 0);
    PutLe16(b, 0, 1);
    PutLe16(b, 2, 0x0300);
    PutMem32(b, 4, fsmAddr);
    PutLe16(b, 8, cmd);
    PutLe16(b, 10, recnb);
    return b;
}

// Sent is one HA message taken from a routed packet; cmd and recnb read header bytes 8 to 11 as
// little-endian.
struct Sent {
    uint32_t src, dst;
    uint16_t proto;
    std::vector<uint8_t> msg;
    uint16_t cmd() const { return static_cast<uint16_t>(msg[8] | msg[9] << 8); }
    uint16_t recnb() const { return static_cast<uint16_t>(msg[10] | msg[11] << 8); }
};

std::vector<Sent> SentMessages()
{
    std::vector<Sent> out;
    for (const KL_MemPacket& p : kl_mem_routed()) {
        const std::vector<uint8_t>& b = p.bytes;
        // Only GRE packets of at least 40 bytes (28 outer bytes plus a 12-byte header) are taken;
        // all other routed packets are skipped.
        if (b.size() < 40 || b[9] != 47) continue;
        Sent s{};
        std::memcpy(&s.src, &b[12], 4);
        std::memcpy(&s.dst, &b[16], 4);
        // The GRE protocol is big-endian in bytes 22 and 23, and every HA message must carry the
        // key 0xBEEFFEED in bytes 24 to 27.
        s.proto = static_cast<uint16_t>(b[22] << 8 | b[23]);
        EXPECT_EQ((b[24] << 24 | b[25] << 16 | b[26] << 8 | b[27]) & 0xFFFFFFFFu, 0xBEEFFEEDu);
        s.msg.assign(b.begin() + 28, b.end());
        out.push_back(s);
    }
    return out;
}

std::vector<uint16_t> SentCommands()
{
    std::vector<uint16_t> v;
    for (const Sent& s : SentMessages()) v.push_back(s.cmd());
    return v;
}

/* The partner's message as it arrives: 20-byte IPv4 header, GRE with the HA key, the message. */
std::vector<uint8_t> HaPacket(uint32_t src, uint32_t dst, uint16_t port, const std::vector<uint8_t>& msg)
{
    // The inbound packet mirrors the outer header, but identification and checksum are left zero.
    // The total length is big-endian in bytes 2 and 3, so a header-only message gives 40.
    std::vector<uint8_t> p(28 + msg.size(), 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 32;
    p[9] = 47;
    PutMem32(p, 12, src);
    PutMem32(p, 16, dst);
    // 0x20 in byte 20 is the key-present flag in the high byte of the GRE flags.
    p[20] = 0x20;
    p[22] = static_cast<uint8_t>(port >> 8);
    p[23] = static_cast<uint8_t>(port);
    p[24] = 0xBE, p[25] = 0xEF, p[26] = 0xFE, p[27] = 0xED;
    std::memcpy(&p[28], msg.data(), msg.size());
    return p;
}

class Ha : public kt::ModuleTest {
protected:
    void SetUp() override
    {
        kt::ModuleTest::SetUp();
        // SetUp makes the local address the NFA and adds one heartbeat pair toward kPartner. It
        // then sets the addresses as primary and creates the backup under the config lock. The
        // machine must then be in LISTEN, and records are cleared so that each test sees only its
        // own packets.
        pexec = peTheZTExecutor;
        pexec->NFA = A("198.51.100.2");
        pfsm = &pexec->fsmPrimary;
        ASSERT_EQ(add_heartbeat(pfsm, A("198.51.100.2"), kPartner), 0);
        ASSERT_EQ(EXC_setFsmAddresses(pexec, HA_ROLE_PRIMARY), 0);
        pfsm->mode = HA_MODE_SINGLE;
        {
            EXC_LockGuard g(&pexec->lockConfig);
            run_machine(pfsm, ZT_CREATE_BKP, nullptr, 0);
        }
        ASSERT_EQ(pfsm->state, ZT_LISTEN);
        kl_mem_clear_records();
    }

    /* A cluster 192.0.2.100 with port p (wire) and one server 192.0.2.21 of key 7. */
    Port* AddPort(uint16_t usPortHost, uint32_t ulSticky = 0)
    {
        EXC_LockGuard g(&pexec->lockConfig);
        Cluster* pclus = nullptr;
        // An existing cluster is reused, so only the first call inserts it.
        if (EXC_CSFindCluster(pexec->pClusterSet, kCluster, &pclus) != 0) {
            EXPECT_EQ(EXC_CSInsertCluster(pexec->pClusterSet, kCluster, &pclus), 0);
        }
        Port* pport = nullptr;
        EXPECT_EQ(EXC_CInsertPort(pclus, EXC_Htons(usPortHost), &pport), 0);
        pport->ulStickyTime = ulSticky;
        Server* ps = nullptr;
        uint8_t mac[6] = {2, 0, 0, 0, 0, 0x21};
        // AddPort inserts two servers on the port, keys 7 and 8, which ServerOf later finds by
        // key.
        EXPECT_EQ(EXC_PInsertServer(pport, "s1", 7, A("192.0.2.21"), 0, mac, "", "", &ps), 0);
        EXPECT_EQ(EXC_PInsertServer(pport, "s2", 8, A("192.0.2.22"), 0, mac, "", "", &ps), 0);
        return pport;
    }

    void Grow(uint32_t n)
    {
        MemoryPool* pmp = &pexec->mpConnectionRecords;
        // The +2 adds chunks beyond what n / ulElementsPerChunk gives, since that integer division
        // rounds down.
        EXC_MPCheckSpace(pmp, static_cast<int32_t>(n / pmp->ulElementsPerChunk + 2), EXC_MP_LOCK_CONNECTION_TABLE);
    }

    Server* ServerOf(Port* pport, uint32_t key)
    {
        Server* ps = nullptr;
        // The result of the selection is ignored; ps stays null if no server has the key.
        EXC_PSelectServer(pport, key, &ps);
        return ps;
    }

    /* A replicated record of client 203.0.113.10 to the cluster's port 80, from SNRCV to state ucCur. */
    HaDbRecord ClientRecord(uint8_t ucKind, uint8_t ucFlags, uint32_t ulKey, uint8_t ucCur,
                            uint16_t usClientPort = 40000)
    {
        // The record is zero-initialised so every field that is not set here is zero.
        HaDbRecord r{};
        r.cmd = ucKind;
        r.tcpflgmsk = ucFlags;
        r.l_port = EXC_Htons(80);
        r.r_port = EXC_Htons(usClientPort);
        r.l_addr = kCluster;
        r.r_addr = A("203.0.113.10");
        r.ulServerIdKey = ulKey;
        r.ucPreviousTCPState = EXC_TCPS_SNRCV;
        r.ucCurrentTCPState = ucCur;
        return r;
    }

    void Deliver(const std::vector<uint8_t>& msg, uint32_t src = 0, uint32_t dst = 0)
    {
        // Deliver uses kPartner as the default source and the local address as the default
        // destination. The GRE protocol is the machine's port.
        kl_mem_inject_ip("eth1", HaPacket(src ? src : kPartner, dst ? dst : A("198.51.100.2"), pfsm->port, msg));
    }

    void Tick(uint32_t n = 1)
    {
        for (uint32_t i = 0; i < n; i++) check_hafsm_timers(pfsm);
    }

    void Step(uint16_t ev, const uint8_t* msg = nullptr, uint32_t src = 0)
    {
        EXC_LockGuard g(&pexec->lockConfig);
        // Step runs run_machine under the config lock, as SetUp does.
        run_machine(pfsm, ev, msg, src);
    }

    Executor* pexec = nullptr;
    HaFsm* pfsm = nullptr;
    const uint32_t kPartner = A("198.51.100.3");
    const uint32_t kCluster = A("192.0.2.100");
};

/* ---- wire layouts ---- */

TEST_F(Ha, HeaderOnlyMessagesAreTheirGoldenBytes)
{
    pfsm->peer = 0;
    // Each of the six header-only commands must give one message of just the header, with record
    // count 0.
    for (uint16_t cmd : {ZT_HEARTBEATQ, ZT_HEARTBEATR, ZT_DB_SYNC_REQ, ZT_DB_SYNC_DONE, ZT_GET_ACTIVE, ZT_LET_ACTIVE}) {
        kl_mem_clear_records();
        ZtrHaSnd(pfsm, kPartner, cmd);
        std::vector<Sent> s = SentMessages();
        ASSERT_EQ(s.size(), 1u) << cmd;
        EXPECT_EQ(s[0].msg, Header(A("198.51.100.2"), cmd, 0)) << cmd;
        EXPECT_EQ(s[0].src, A("198.51.100.2")) << "the pair's local address";
        EXPECT_EQ(s[0].dst, kPartner);
        EXPECT_EQ(s[0].proto, 31415);
    }
    // The six sends are counted; the send to destination 0 is counted in neither ulCntSndMisc nor
    // ulCntSnd.
    EXPECT_EQ(pfsm->cnt.ulCntSndMisc, 6u);
    kl_mem_clear_records();
    ZtrHaSnd(pfsm, 0, ZT_HEARTBEATQ);
    EXPECT_TRUE(SentMessages().empty()) << "destination 0 sends nothing";
    EXPECT_EQ(pfsm->cnt.ulCntSnd, 6u);
}

TEST_F(Ha, UpdateMessageCarriesQueuedRecordsByteForByte)
{
    // The queue slot is filled with 0xEE first, so the reserved bytes have a known value.
    auto* phr = static_cast<HaDbRecord*>(f_putQ(pfsm->ha_qh, nullptr));
    std::memset(phr, 0xEE, sizeof(*phr));
    phr->cmd = HA_DB_CONNECTION_NAT;
    phr->tcpflgmsk = 0x10;
    phr->l_port = EXC_Htons(80);
    phr->r_port = EXC_Htons(40000);
    phr->l_addr = kCluster;
    phr->r_addr = A("203.0.113.10");
    phr->node = A("192.0.2.21");
    phr->ulServerIdKey = 7;
    phr->ucPreviousTCPState = 3;
    phr->ucCurrentTCPState = 4;
    phr->nat_l_port = EXC_Htons(1025);
    phr->nat_r_port = EXC_Htons(80);
    phr->nat_l_addr = A("192.0.2.50");
    phr->nat_r_addr = A("192.0.2.21");
    phr->nat_tcpf = 0x80;
    phr->nat_ucPreviousTCPState = 3;
    phr->nat_ucCurrentTCPState = 4;

    // The expected 44-byte record has command 6 and flags at bytes 0 and 1, then ports at 2 to 5,
    // addresses at 8 to 19, and the key as little-endian 32 bits at 20. States sit at 24 and 25,
    // NAT ports at 26 to 29, NAT addresses at 32 to 39, and the NAT flags and states at 40 to 42.
    std::vector<uint8_t> rec(44, 0xEE);
    rec[0] = 6;
    rec[1] = 0x10;
    PutMem16(rec, 2, EXC_Htons(80));
    PutMem16(rec, 4, EXC_Htons(40000));
    PutMem32(rec, 8, kCluster);
    PutMem32(rec, 12, A("203.0.113.10"));
    PutMem32(rec, 16, A("192.0.2.21"));
    rec[20] = 7, rec[21] = rec[22] = rec[23] = 0;
    rec[24] = 3;
    rec[25] = 4;
    PutMem16(rec, 26, EXC_Htons(1025));
    PutMem16(rec, 28, EXC_Htons(80));
    PutMem32(rec, 32, A("192.0.2.50"));
    PutMem32(rec, 36, A("192.0.2.21"));
    rec[40] = 0x80;
    rec[41] = 3;
    rec[42] = 4;
    std::vector<uint8_t> want = Header(A("198.51.100.2"), ZT_DB_UPDATE, 1);
    std::vector<uint8_t> got;
    ZtrHaSnd(pfsm, kPartner, ZT_DB_UPDATE);
    std::vector<Sent> s = SentMessages();
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s[0].msg.size(), 12u + 44u);
    /* Reserved bytes carry no meaning: compare everything else. */
    for (size_t off : {6u, 7u, 30u, 31u, 43u}) s[0].msg[12 + off] = rec[off];
    want.insert(want.end(), rec.begin(), rec.end());
    EXPECT_EQ(s[0].msg, want);
    // A successful update send empties the queue.
    EXPECT_EQ(f_countQ(pfsm->ha_qh), 0);
}

TEST_F(Ha, UpdatesGoOutTwentySixAtATimeAndStayQueuedWhileUnsendable)
{
    for (int i = 0; i < 30; i++) {
        auto* phr = static_cast<HaDbRecord*>(f_putQ(pfsm->ha_qh, nullptr));
        std::memset(phr, 0, sizeof(*phr));
        phr->cmd = HA_DB_CONNECTION;
    }
    // With NFA 0 the message cannot go out, so all 30 records must stay queued.
    pexec->NFA = 0;
    ZtrHaSnd(pfsm, kPartner, ZT_DB_UPDATE);
    EXPECT_EQ(f_countQ(pfsm->ha_qh), 30) << "nothing leaves the queue when the message cannot go";
    pexec->NFA = A("198.51.100.2");
    ZtrHaSnd(pfsm, A("203.0.113.99"), ZT_DB_UPDATE);
    EXPECT_EQ(f_countQ(pfsm->ha_qh), 30) << "no device toward the destination";
    // Two sends drain 30 records as 26 and then 4; the first message is 12 + 26 × 44 = 1156 bytes.
    ZtrHaSnd(pfsm, kPartner, ZT_DB_UPDATE);
    ZtrHaSnd(pfsm, kPartner, ZT_DB_UPDATE);
    std::vector<Sent> s = SentMessages();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].recnb(), 26u);
    EXPECT_EQ(s[0].msg.size(), 12u + 26 * 44);
    EXPECT_EQ(s[1].recnb(), 4u);
    EXPECT_EQ(f_countQ(pfsm->ha_qh), 0);
}

TEST_F(Ha, ReachMessagesListOrChangesOneQueuedChangePerTarget)
{
    ASSERT_EQ(add_reach(pfsm, A("203.0.113.1"), A("255.255.255.0"), 2), 0);
    ASSERT_EQ(add_reach(pfsm, A("203.0.113.2"), A("255.255.255.255"), 3), 0);
    // Two changes to one target collapse into one queued entry that holds the newest status, and
    // the change to a target that was never added is ignored.
    HaChgReach(pfsm, A("203.0.113.1"), HA_REACH_UNREACHABLE, 2);
    HaChgReach(pfsm, A("203.0.113.1"), HA_REACH_REACHABLE, 2);
    HaChgReach(pfsm, A("203.0.113.9"), HA_REACH_REACHABLE, 2);
    EXPECT_EQ(f_countQ(pfsm->re_qh), 1) << "one change per target, the newest; unknown targets change nothing";

    // In SYNC_OUT the whole list of two targets goes out and the queued change stays. In
    // SYNCHRONIZED the single queued change goes out and the queue drains.
    pfsm->sub = ZT_SYNC_OUT;
    ZtrHaSnd(pfsm, kPartner, ZT_DB_REACH);
    pfsm->sub = ZT_SYNCHRONIZED;
    ZtrHaSnd(pfsm, kPartner, ZT_DB_REACH);
    std::vector<Sent> s = SentMessages();
    ASSERT_EQ(s.size(), 2u);
    std::vector<uint8_t> list = Header(A("198.51.100.2"), ZT_DB_REACH, 2);
    for (auto [addr, mask, type, stat] : {std::tuple{"203.0.113.1", "255.255.255.0", 2, 1},
                                          std::tuple{"203.0.113.2", "255.255.255.255", 3, 0}}) {
        // A reach record is 20 bytes: address at 0, mask at 4, type at 8 and status at 9.
        std::vector<uint8_t> r(20, 0);
        PutMem32(r, 0, A(addr));
        PutMem32(r, 4, A(mask));
        r[8] = static_cast<uint8_t>(type);
        r[9] = static_cast<uint8_t>(stat);
        list.insert(list.end(), r.begin(), r.end());
    }
    // Bytes 10 to 19 of each sent reach record are zeroed before the comparison.
    for (size_t i = 12; i < s[0].msg.size(); i++)
        if ((i - 12) % 20 >= 10) s[0].msg[i] = 0;
    EXPECT_EQ(s[0].msg, list) << "a full copy sends the whole list and leaves the change queued";
    EXPECT_EQ(s[1].recnb(), 1u);
    EXPECT_EQ(s[1].msg[12 + 9], HA_REACH_REACHABLE);
    EXPECT_EQ(f_countQ(pfsm->re_qh), 0);
}

/* ---- the state table ---- */

TEST_F(Ha, StateTable)
{
    // hbq is the message passed to run_machine; byte 8 is set to each case's event before the
    // step.
    uint8_t hbq[12];
    std::vector<uint8_t> h = Header(A("198.51.100.2"), 0, 0);
    std::memcpy(hbq, h.data(), 12);
    // Each case sets the starting state, sub-state, role and strategy, then the event and whether
    // a message comes with it. It lists the expected state and sub-state, the commands sent in
    // order, the number of gratuitous ARPs and the timers running after the step.
    struct Case {
        const char* name;
        uint8_t state, sub, role, strat;
        uint16_t event;
        bool bMsg;
        uint8_t wantState, wantSub;
        std::vector<uint16_t> wantSent;
        uint32_t wantArps;
        std::vector<uint32_t> wantTimers; /* running after the step */
    };
    const uint8_t P = HA_ROLE_PRIMARY, B = HA_ROLE_BACKUP, AU = HA_STRATEGY_AUTO, MA = HA_STRATEGY_MANUAL;
    const uint8_t NS = ZT_NOT_SYNCHRONIZED, SY = ZT_SYNCHRONIZED, SI = ZT_SYNC_IN, SO = ZT_SYNC_OUT;
    const std::vector<Case> cases = {
        {"listen hears a heartbeat: standby, asks for a copy", ZT_LISTEN, NS, P, MA, ZT_HEARTBEATQ, true, ZT_STANDBY,
         SI, {ZT_HEARTBEATR, ZT_DB_SYNC_REQ}, 0, {HA_T2, HA_T5}},
        {"listen times out: active, announces, first heartbeat", ZT_LISTEN, NS, P, MA, ZT_T1_FIRED, false, ZT_ACTIVE,
         NS, {}, 1, {HA_T4}},
        {"listen let active", ZT_LISTEN, NS, B, MA, ZT_LET_ACTIVE, true, ZT_ACTIVE, NS, {}, 1, {HA_T4}},
        {"active sync request: copy out", ZT_ACTIVE, SY, P, MA, ZT_DB_SYNC_REQ, true, ZT_ACTIVE, SO, {ZT_DB_REACH}, 0,
         {HA_T4}},
        {"active tick while copying: empty table copies at once", ZT_ACTIVE, SO, P, MA, ZT_T4_FIRED, false,
         ZT_ACTIVE, SY, {ZT_HEARTBEATQ, ZT_DB_SYNC_RSP, ZT_DB_SYNC_DONE, ZT_DB_REACH}, 1, {HA_T4}},
        {"active backup hears another active: standby", ZT_ACTIVE, SY, B, MA, ZT_HEARTBEATQ, true, ZT_STANDBY, SI,
         {ZT_DB_SYNC_REQ}, 0, {HA_T5}},
        {"active primary hears another active: answers, standby", ZT_ACTIVE, SY, P, MA, ZT_HEARTBEATQ, true,
         ZT_STANDBY, SI, {ZT_HEARTBEATR, ZT_DB_SYNC_REQ}, 0, {HA_T2, HA_T5}},
        {"active gives up on request", ZT_ACTIVE, SY, P, MA, ZT_GET_ACTIVE, true, ZT_STANDBY, SY, {ZT_LET_ACTIVE}, 0,
         {HA_T2}},
        {"heartbeat reply syncs a primary", ZT_ACTIVE, NS, P, MA, ZT_HEARTBEATR, true, ZT_ACTIVE, SY, {}, 0, {}},
        {"standby partner silent: takes over", ZT_STANDBY, SY, B, MA, ZT_T2_FIRED, false, ZT_ACTIVE, SY, {}, 1,
         {HA_T4}},
        {"standby copy done, manual: stays", ZT_STANDBY, SI, B, MA, ZT_DB_SYNC_DONE, true, ZT_STANDBY, SY, {}, 0, {}},
        {"standby copy done, auto primary: preempts", ZT_STANDBY, SI, P, AU, ZT_DB_SYNC_DONE, true, ZT_PREEMPT, SY,
         {ZT_GET_ACTIVE}, 0, {HA_T3}},
        {"standby copy stalled: asks again", ZT_STANDBY, SI, B, MA, ZT_T5_FIRED, false, ZT_STANDBY, SI,
         {ZT_DB_SYNC_REQ}, 0, {HA_T5}},
        {"operator switch on a synchronised standby", ZT_STANDBY, SY, B, MA, ZT_OPERATOR_SWITCH, false, ZT_PREEMPT,
         SY, {ZT_GET_ACTIVE}, 0, {HA_T2, HA_T3}},
        {"preempt answered", ZT_PREEMPT, SY, B, MA, ZT_LET_ACTIVE, true, ZT_ACTIVE, SY, {}, 1, {HA_T4}},
        {"preempt unanswered", ZT_PREEMPT, SY, B, MA, ZT_T3_FIRED, false, ZT_ACTIVE, SY, {}, 1, {HA_T4}},
        {"active tick: beats to every pair", ZT_ACTIVE, SY, P, MA, ZT_T4_FIRED, false, ZT_ACTIVE, SY,
         {ZT_HEARTBEATQ}, 0, {HA_T4}},
        {"both preempt", ZT_PREEMPT, SY, B, MA, ZT_GET_ACTIVE, true, ZT_LISTEN, SY, {ZT_LET_ACTIVE}, 0, {HA_T1}},
        {"delete", ZT_ACTIVE, SY, P, MA, ZT_DELETE_BKP, false, ZT_IDLE, NS, {}, 0, {}},
        {"unexpected message dropped", ZT_ACTIVE, SY, P, MA, ZT_DB_SYNC_RSP, true, ZT_ACTIVE, SY, {}, 0, {}},
    };
    // The port is added once, before all cases, so the cluster exists in every case.
    AddPort(80);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            EXC_LockGuard g(&pexec->lockConfig);
            // Deleting and recreating the backup resets the machine. The fields are then
            // overwritten and every timer is stopped, so only timers started by the step are
            // counted.
            run_machine(pfsm, ZT_DELETE_BKP, nullptr, 0);
            run_machine(pfsm, ZT_CREATE_BKP, nullptr, 0);
        }
        pfsm->state = c.state;
        pfsm->previous_state = c.state;
        pfsm->sub = c.sub;
        pfsm->role = c.role;
        pfsm->strat = c.strat;
        for (uint32_t t = 0; t < HA_NUM_TIMERS; t++) zt_stop_timer(pfsm, t);
        kl_mem_clear_records();
        uint32_t ulArps = pfsm->cnt.ulCntGratArp;
        h[8] = static_cast<uint8_t>(c.event);
        std::memcpy(hbq, h.data(), 12);
        // A message and its source are passed only when bMsg is set; otherwise the step gets null
        // and 0.
        Step(c.event, c.bMsg ? hbq : nullptr, c.bMsg ? kPartner : 0);
        EXPECT_EQ(pfsm->state, c.wantState);
        EXPECT_EQ(pfsm->sub, c.wantSub);
        EXPECT_EQ(SentCommands(), c.wantSent);
        EXPECT_EQ(pfsm->cnt.ulCntGratArp - ulArps, c.wantArps);
        std::vector<uint32_t> running;
        for (uint32_t t = 0; t < HA_NUM_TIMERS; t++)
            if (timer_is_active(pfsm, t)) running.push_back(t);
        EXPECT_EQ(running, c.wantTimers);
    }
}

TEST_F(Ha, TimersAndSilentPartner)
{
    AddPort(80);
    // T1 started by SetUp fires on the 15th tick; at that point LISTEN becomes ACTIVE, announces
    // once and sends its first heartbeat.
    Tick(14);
    EXPECT_EQ(pfsm->state, ZT_LISTEN);
    Tick(1);
    EXPECT_EQ(pfsm->state, ZT_ACTIVE) << "15th tick";
    EXPECT_EQ(kl_mem_arp_frames().size(), 1u) << "announces the cluster";
    EXPECT_EQ(SentCommands(), std::vector<uint16_t>{ZT_HEARTBEATQ}) << "and beats in the same tick";
    /* The partner heard once, then silent: up for 8 more ticks, down in the first step after the 9th. */
    Step(ZT_HEARTBEATR, Header(A("198.51.100.2"), ZT_HEARTBEATR, 0).data(), kPartner);
    EXPECT_EQ(pfsm->peer, 0);
    EXPECT_EQ(pfsm->sub, ZT_SYNCHRONIZED);
    // After the reply, nine silent ticks leave the pair's status at 1; the tenth sets it to 0 and
    // drops the sub-state to NOT_SYNCHRONIZED.
    Tick(9);
    EXPECT_EQ(pfsm->pairs[0].stat, 1) << "nine ticks missed, no step since";
    Tick(1);
    EXPECT_EQ(pfsm->pairs[0].stat, 0);
    EXPECT_EQ(pfsm->sub, ZT_NOT_SYNCHRONIZED);

    // Timer values can be set only while the machine is idle. A value of 3 is stored as 6, 999999
    // is capped at 7200, and timer 8 and value 0 are refused.
    EXPECT_EQ(EXC_set_timer_value(pfsm, 4, 3), -1) << "only while idle";
    Step(ZT_DELETE_BKP);
    EXPECT_EQ(EXC_set_timer_value(pfsm, 4, 3), 0);
    EXPECT_EQ(pfsm->timers[HA_T4].val, 6u);
    EXPECT_EQ(EXC_set_timer_value(pfsm, 4, 999999), 0);
    EXPECT_EQ(pfsm->timers[HA_T4].val, 7200u) << "an hour at most";
    EXPECT_EQ(EXC_set_timer_value(pfsm, 8, 3), -1);
    EXPECT_EQ(EXC_set_timer_value(pfsm, 1, 0), -1);
    /* A timer whose count already passed its value fires on the next tick. */
    pfsm->state = ZT_LISTEN;
    zt_start_timer(pfsm, HA_T1);
    pfsm->timers[HA_T1].cur = 40;
    pfsm->timers[HA_T1].val = 2;
    Tick(1);
    EXPECT_EQ(pfsm->state, ZT_ACTIVE);
}

TEST_F(Ha, StandbyLeavesArpForTheClusterUnanswered)
{
    AddPort(80);
    Deliver(Header(A("198.51.100.2"), ZT_HEARTBEATQ, 0));
    ASSERT_EQ(pfsm->state, ZT_STANDBY);
    // While standby, the cluster address is on the ARP quiet list. When T2 fires four ticks later
    // the machine goes active and the list is emptied.
    EXPECT_EQ(kl_arp_quiet_get(), std::vector<uint32_t>{kCluster});
    Tick(4);
    ASSERT_EQ(pfsm->state, ZT_ACTIVE);
    EXPECT_TRUE(kl_arp_quiet_get().empty());
}

/* ---- receipt ---- */

TEST_F(Ha, ReceiveChecks)
{
    // hb builds a header addressed to the local machine, and with returns a copy that has one byte
    // changed.
    auto hb = [&](uint16_t cmd) { return Header(A("198.51.100.2"), cmd, 0); };
    auto with = [](std::vector<uint8_t> m, size_t off, uint8_t v) {
        m[off] = v;
        return m;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        bool bCounted;
    };
    const uint32_t me = A("198.51.100.2");
    // This update declares 2 records but carries bytes for only one 44-byte record.
    std::vector<uint8_t> longUpdate = Header(me, ZT_DB_UPDATE, 2);
    longUpdate.resize(12 + 44, 0);
    // 27 records is one more than the 26 an update message carries.
    std::vector<uint8_t> tooMany = Header(me, ZT_DB_UPDATE, 27);
    tooMany.resize(12 + 27 * 44, 0);
    // The reach record is 19 bytes, one short of 20.
    std::vector<uint8_t> bigReach = Header(me, ZT_DB_REACH, 1);
    bigReach.resize(12 + 19, 0);
    std::vector<uint8_t> cut = hb(ZT_HEARTBEATQ);
    cut.resize(10);
    std::vector<uint8_t> frag = HaPacket(kPartner, me, 31415, hb(ZT_HEARTBEATQ));
    // 0x20 in byte 6 sets the more-fragments flag.
    frag[6] = 0x20;
    std::vector<uint8_t> shortTot = HaPacket(kPartner, me, 31415, hb(ZT_HEARTBEATQ));
    shortTot.push_back(0); /* padding beyond the total length is trimmed by the hook */
    const std::vector<Case> cases = {
        {"version 0x0301", HaPacket(kPartner, me, 31415, with(hb(ZT_HEARTBEATQ), 2, 1)), false},
        {"command 1", HaPacket(kPartner, me, 31415, hb(1)), false},
        {"command 11", HaPacket(kPartner, me, 31415, hb(11)), false},
        {"unknown machine", HaPacket(kPartner, me, 31415, Header(A("198.51.100.9"), ZT_HEARTBEATQ, 0)), false},
        {"no pair has that source", HaPacket(A("198.51.100.7"), me, 31415, hb(ZT_HEARTBEATQ)), false},
        {"not to the pair's local address", HaPacket(kPartner, A("192.0.2.2"), 31415, hb(ZT_HEARTBEATQ)), false},
        {"from our own address", HaPacket(me, me, 31415, hb(ZT_HEARTBEATQ)), false},
        {"records beyond the message", HaPacket(kPartner, me, 31415, longUpdate), false},
        {"more records than a message holds", HaPacket(kPartner, me, 31415, tooMany), false},
        {"reach record cut short", HaPacket(kPartner, me, 31415, bigReach), false},
        {"fragment", frag, false},
        {"shorter than its header", HaPacket(kPartner, me, 31415, cut), false},
        {"valid heartbeat", HaPacket(kPartner, me, 31415, hb(ZT_HEARTBEATQ)), true},
        {"valid heartbeat with link padding", shortTot, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Acceptance is seen only as a rise of 1 in ulCntRcv.
        uint32_t before = pfsm->cnt.ulCntRcv;
        kl_mem_inject_ip("eth1", c.packet);
        EXPECT_EQ(pfsm->cnt.ulCntRcv - before, c.bCounted ? 1u : 0u);
    }
    EXPECT_EQ(kl_skb_live_count(), 0);
    // After the delete the machine is idle and must ignore a valid heartbeat.
    Step(ZT_DELETE_BKP);
    uint32_t before = pfsm->cnt.ulCntRcv;
    Deliver(hb(ZT_HEARTBEATQ));
    EXPECT_EQ(pfsm->cnt.ulCntRcv, before) << "an idle machine hears nothing";
}

/* ---- the full copy ---- */

class HaCopy : public Ha {
protected:
    /* n records in the table; with bOneBucket all on the FTP control port of one client (one bucket). */
    void Fill(uint32_t n, bool bOneBucket)
    {
        // With bOneBucket all records use port 21 and one client, so they share a bucket; the hash
        // index at 1001 takes 0 in place of the client port. Otherwise client i uses 0xCB000000 +
        // i / 50000 and port 1024 + i % 50000, so 100000 records span two clients.
        Port* pport = AddPort(bOneBucket ? 21 : 80);
        Server* ps = ServerOf(pport, 7);
        Grow(n);
        EXC_LockGuard g(&pexec->lockConnectionTable);
        for (uint32_t i = 0; i < n; i++) {
            ConnectionRecord* pcr = nullptr;
            uint32_t client = bOneBucket ? A("203.0.113.10") : EXC_Htonl(0xCB000000u + i / 50000);
            ASSERT_EQ(EXC_CTInsertRecord(pctTheZTConnectionTable, kCluster, client, EXC_Htons(bOneBucket ? 21 : 80),
                                         EXC_Htons(static_cast<uint16_t>(1024 + i % 50000)), &pcr),
                      0);
            pcr->psrv = ps;
            // Each record gets server s1 and state ESTBD.
            pcr->ucCurrentTCPState = EXC_TCPS_ESTBD;
        }
    }
    void ExpectAllCopied(uint32_t n)
    {
        uint32_t steps;
        uint32_t total = 0;
        for (uint16_t s : Copy(&steps)) {
            // No copy message may hold more than 28 records, and the whole walk must take at most
            // 16384 steps.
            EXPECT_LE(s, 28u);
            total += s;
        }
        EXPECT_EQ(total, n);
        EXPECT_LE(steps, 16384u);
    }
    /* Runs copy steps until done; the message sizes sent. */
    std::vector<uint16_t> Copy(uint32_t* pulSteps)
    {
        // The walk begins at counter 0, and each SYNC_RSP send is one step. The loop stops once
        // sync_counter passes EXC_CT_HASH_MASK.
        pfsm->sync_counter = 0;
        std::vector<uint16_t> sizes;
        *pulSteps = 0;
        while (pfsm->sync_counter <= EXC_CT_HASH_MASK) {
            kl_mem_clear_records();
            ZtrHaSnd(pfsm, kPartner, ZT_DB_SYNC_RSP);
            for (const Sent& s : SentMessages()) sizes.push_back(s.recnb());
            (*pulSteps)++;
        }
        return sizes;
    }
};

TEST_F(HaCopy, EmptyTableIsOneEmptyMessage)
{
    uint32_t steps;
    // An empty table still takes one step and sends one message with 0 records.
    EXPECT_EQ(Copy(&steps), std::vector<uint16_t>{0});
    EXPECT_EQ(steps, 1u);
}

TEST_F(HaCopy, OneBucketOfThirtyIsTwentyEightThenTwo)
{
    Fill(30, true);
    uint32_t steps;
    std::vector<uint16_t> sizes = Copy(&steps);
    ASSERT_GE(sizes.size(), 2u);
    // A 30-record bucket goes out as 28 records and then 2, and the second step ends where the
    // bucket ends.
    EXPECT_EQ(sizes[0], 28u);
    EXPECT_EQ(sizes[1], 2u) << "the step ends with its bucket";
    uint32_t total = 0;
    for (uint16_t s : sizes) total += s;
    EXPECT_EQ(total, 30u);
}

TEST_F(HaCopy, SkipsOnlyTheRecordsThatMayNotGo)
{
    Fill(30, true);
    {
        EXC_LockGuard g(&pexec->lockConnectionTable);
        int k = 0;
        // The bucket's chain is walked, and the first three records get port 99, ALLOCATED and
        // SERVER_SIDE; each of them is left out, so 27 of 30 go.
        for (PoolElement* p = pctTheZTConnectionTable->apmpeBuckets[EXC_CTHashIndex(
                 kCluster, A("203.0.113.10"), EXC_Htons(21), 0)];
             p != nullptr; p = p->pmpeNext, k++) {
            ConnectionRecord* pcr = EXC_MPObject<ConnectionRecord>(p);
            if (k == 0) pcr->ulClusterPort = EXC_Htons(99); /* no such port */
            if (k == 1) pcr->ucFlags |= EXC_CRF_ALLOCATED;
            if (k == 2) pcr->ucFlags |= EXC_CRF_SERVER_SIDE;
        }
    }
    uint32_t steps;
    uint32_t total = 0;
    for (uint16_t s : Copy(&steps)) total += s;
    EXPECT_EQ(total, 27u) << "the rest of the bucket still goes";
}

TEST_F(HaCopy, ThreeHundredFinish)
{
    Fill(300, false);
    ExpectAllCopied(300);
}

TEST_F(HaCopy, AHundredThousandFinish)
{
    Fill(100000, false);
    ExpectAllCopied(100000);
}

/* ---- applying replicated records ---- */

TEST_F(Ha, ApplyingRecords)
{
    Port* pport = AddPort(80);
    Server* s1 = ServerOf(pport, 7);
    Server* s2 = ServerOf(pport, 8);
    Grow(4);
    auto rec = [&](uint8_t kind, uint8_t flags, uint32_t key, uint8_t cur) {
        return ClientRecord(kind, flags, key, cur);
    };
    auto find = [&]() {
        ConnectionRecord* pcr = nullptr;
        EXC_CTFindRecord(pctTheZTConnectionTable, kCluster, A("203.0.113.10"), EXC_Htons(80), EXC_Htons(40000), &pcr);
        return pcr;
    };
    struct Case {
        const char* name;
        HaDbRecord r;
        bool bExists;
        uint32_t s1Total, s1Active, s2Active, s1Fin, s1Complete, portActive, finConn;
    };
    const uint8_t ES = EXC_TCPS_ESTBD, FW = EXC_TCPS_FNWT1;
    // The cases run in order on the same table, so each expectation includes the effects of every
    // case before it.
    const std::vector<Case> cases = {
        {"new connection counts once", rec(1, 0, 7, ES), true, 1, 1, 0, 0, 0, 1, 0},
        {"repeated: counted once", rec(1, 0, 7, ES), true, 1, 1, 0, 0, 0, 1, 0},
        {"keep-alive refresh changes no count", rec(1, EXC_CRF_KEEPALIVE, 7, ES), true, 1, 1, 0, 0, 0, 1, 0},
        {"server changed: counts move", rec(1, 0, 8, ES), true, 1, 0, 1, 0, 0, 1, 0},
        {"back again", rec(1, 0, 7, ES), true, 1, 1, 0, 0, 0, 1, 0},
        {"state beyond the table refused", rec(1, 0, 8, 12), true, 1, 1, 0, 0, 0, 1, 0},
        {"server-side half only refreshes", rec(1, EXC_CRF_SERVER_SIDE, 8, ES), true, 1, 1, 0, 0, 0, 1, 0},
        {"finishing", rec(3, 0, 7, FW), true, 1, 0, 0, 1, 0, 0, 1},
        {"finishing again: once", rec(3, 0, 7, FW), true, 1, 0, 0, 1, 0, 0, 1},
        {"ended", rec(2, 0, 7, FW), false, 1, 0, 0, 0, 1, 0, 0},
        {"ended again: a miss", rec(4, 0, 7, FW), false, 1, 0, 0, 0, 1, 0, 0},
        {"made by command: ignored", rec(1, EXC_CRF_ALLOCATED, 7, ES), false, 1, 0, 0, 0, 1, 0, 0},
        {"unknown server key: nothing kept", rec(1, 0, 99, ES), false, 1, 0, 0, 0, 1, 0, 0},
        {"new again", rec(1, 0, 7, ES), true, 2, 1, 0, 0, 1, 1, 0},
        {"expired", rec(5, 0, 7, ES), false, 2, 0, 0, 0, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            EXC_LockGuard g(&pexec->lockConfig);
            ec_ha_sync(pfsm, &c.r);
        }
        EXPECT_EQ(find() != nullptr, c.bExists);
        EXPECT_EQ(s1->ulTotalConnections, c.s1Total);
        EXPECT_EQ(s1->ulActiveConnections, c.s1Active);
        EXPECT_EQ(s2->ulActiveConnections, c.s2Active);
        EXPECT_EQ(s1->ulFINishedConnections, c.s1Fin);
        EXPECT_EQ(s1->ulCompleteConnections, c.s1Complete);
        EXPECT_EQ(pport->ulActiveConnections, c.portActive);
        EXPECT_EQ(pexec->ulFINConnections, c.finConn);
    }
    // Exactly one of the cases above raises ulCntNoCRBreak.
    EXPECT_EQ(pfsm->cnt.ulCntNoCRBreak, 1u);
    HaDbRecord foreign = rec(1, 0, 7, ES);
    // Port 81 does not exist on this side, so the record must leave the counts alone.
    foreign.l_port = EXC_Htons(81);
    ec_ha_sync(pfsm, &foreign);
    EXPECT_EQ(s1->ulTotalConnections, 2u) << "a port this side lacks changes nothing";
}

TEST_F(Ha, ApplyingNatAndStickyRecords)
{
    Port* pport = AddPort(80);
    PortPayload pl{};
    // SetStickyTime turns on the change of sticky time to 60 through EXC_PUpdatePort.
    pl.SetStickyTime = 1;
    pl.StickyTime = 60;
    {
        EXC_LockGuard g(&pexec->lockConfig);
        ASSERT_EQ(EXC_PUpdatePort(pport, &pl), 0);
    }
    Grow(8);
    const uint32_t kReturn = A("192.0.2.3");
    const uint32_t kClient = A("203.0.113.10");
    {
        EXC_LockGuard g(&pexec->lockConfig);
        // The return address is registered so that the server-side half can use its ephemeral
        // ports.
        ASSERT_EQ(EXC_RATInsertReturnAddress(pratTheZTReturnAddressTable, kReturn), 0);
    }
    /* A sticky client record with its server-side partner on ephemeral port usEphemeral of the return address. */
    auto rec = [&](uint16_t usClientPort, uint16_t usEphemeral) {
        HaDbRecord r = ClientRecord(HA_DB_CONNECTION_NAT, EXC_CRF_STICKY, 7, EXC_TCPS_ESTBD, usClientPort);
        r.nat_l_port = EXC_Htons(usEphemeral);
        r.nat_r_port = EXC_Htons(80);
        r.nat_l_addr = kReturn;
        r.nat_r_addr = A("192.0.2.21");
        r.nat_tcpf = EXC_CRF_SERVER_SIDE;
        r.nat_ucPreviousTCPState = EXC_TCPS_SNRCV;
        r.nat_ucCurrentTCPState = EXC_TCPS_ESTBD;
        return r;
    };
    // uses returns the affinity record's num for the client, or -1 if there is none.
    auto uses = [&]() -> int64_t {
        EXC_LockGuard g(&pexec->lockAffinity);
        AffinityRecord* par = nullptr;
        int32_t i = 0;
        if (EXC_ATSelectRecord(pport->pat, kClient, 0, &par, &i, nullptr) != 0 || par == nullptr) return -1;
        return par->num;
    };
    struct Case {
        const char* name;
        uint16_t usClientPort, usEphemeral;
        int64_t llUses;
    };
    const Case cases[] = {
        {"a new record takes an affinity use", 40000, EXC_EPT_FIRST_PORT, 1},
        {"its repetition takes none", 40000, EXC_EPT_FIRST_PORT, 1},
        {"a second connection of the client takes its own", 40001, EXC_EPT_FIRST_PORT + 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXC_LockGuard g(&pexec->lockConfig);
        HaDbRecord r = rec(c.usClientPort, c.usEphemeral);
        ec_ha_sync(pfsm, &r);
        ConnectionRecord* pcr = nullptr;
        // The server-side record is looked up by the return address, the server address, the
        // ephemeral port and port 80, and it must be linked through pcrNAT.
        ASSERT_EQ(EXC_CTFindRecord(pctTheZTConnectionTable, kReturn, A("192.0.2.21"), EXC_Htons(c.usEphemeral),
                                   EXC_Htons(80), &pcr),
                  0);
        EXPECT_NE(pcr->pcrNAT, nullptr);
        EXPECT_EQ(uses(), c.llUses);
    }
    /* After a takeover this side never hands out the partners' ports again. */
    EXC_LockGuard g(&pexec->lockConfig);
    uint16_t usPort = 0;
    // Ports first and first + 1 came from the partner's records, so the next port handed out is
    // first + 2.
    ASSERT_EQ(EXC_RATGetPort(pratTheZTReturnAddressTable, kReturn, &usPort), 0);
    EXPECT_EQ(usPort, EXC_EPT_FIRST_PORT + 2);
}

}  // namespace

namespace {

/* A backup of a plain pairing owns fsmPrimary under its partner's address; after a takeover it must replicate. */
TEST_F(Ha, PlainBackupQueuesItsClustersRecordsOnItsOnlyMachine)
{
    // With addr set to the partner's, the lookup of address 0 gives fsmBackup. In single mode
    // every cluster maps to fsmPrimary, and in mutual mode a cluster matching fsmBackup's addr
    // maps to fsmBackup.
    pfsm->addr = kPartner; /* as on the backup */
    EXPECT_EQ(EXC_getFsm(0), &pexec->fsmBackup) << "the lookup by address names the idle machine";
    EXPECT_EQ(EXC_getFsmForCluster(0), pfsm);
    EXPECT_EQ(EXC_getFsmForCluster(A("192.0.2.77")), pfsm);
    pfsm->mode = HA_MODE_MUTUAL;
    pexec->fsmBackup.addr = A("198.51.100.9");
    EXPECT_EQ(EXC_getFsmForCluster(A("198.51.100.9")), &pexec->fsmBackup) << "a mutual pairing goes by primary host";
}

}  // namespace
