/*
 * The content-based-routing proxy on the memory backend, packet by packet:
 * the executor's own handshake with the client, the buffered request, its
 * own SYN to the chosen server, the replay of the request, the splice in
 * both directions with translated numbers (also across 2^32), kept-alive
 * requests, resets and the bounds on what a client can make it hold.
 */
#include <cstring>
#include <string>

#include "EXC_AffinityTable.h"
#include "EXC_CbrProxy.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConfigCommands.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_PacketHeaders.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "kernel_packet_builder.h"
#include "kernel_test_support.h"
#include "pool_use.h"

using namespace kpb;

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kClient = Ip(203, 0, 113, 10);
const uint32_t kCluster = Ip(192, 0, 2, 100);
const uint32_t kGateway = Ip(192, 0, 2, 1);
const uint32_t kReturn = Ip(192, 0, 2, 3);
const uint32_t kS1 = Ip(192, 0, 2, 21);
const uint32_t kS2 = Ip(192, 0, 2, 22);
const uint16_t kClientPort = 40000;
const uint16_t kMapPort = 8080;

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

/* What one routed packet says, read from its bytes by the header offsets. */
struct Seen {
    uint32_t nextHop, src, dst;
    uint16_t sp, dp;
    uint32_t seq, ack;
    uint8_t flags;
    Bytes payload;
    bool checksumsOk;
};

Seen Read(const KL_MemPacket& p)
{
    const Bytes& b = p.bytes;
    Seen s{};
    s.nextHop = p.ulNextHop;
    size_t ihl = (b[0] & 0x0F) * 4u;
    size_t thl = (b[ihl + 12] >> 4) * 4u;
    size_t tot = Get16(b, 2);
    s.src = Get32(b, 12);
    s.dst = Get32(b, 16);
    s.sp = static_cast<uint16_t>(Get16(b, ihl));
    s.dp = static_cast<uint16_t>(Get16(b, ihl + 2));
    s.seq = Get32(b, ihl + 4);
    s.ack = Get32(b, ihl + 8);
    s.flags = b[ihl + 13];
    s.payload = Bytes(b.begin() + ihl + thl, b.begin() + tot);
    Bytes ph(12, 0);
    Put32(ph, 0, s.src);
    Put32(ph, 4, s.dst);
    Put8(ph, 9, 6);
    Put16(ph, 10, static_cast<uint32_t>(tot - ihl));
    uint32_t sum = 0;
    for (size_t i = 0; i < 12; i += 2) sum += Get16(ph, i);
    s.checksumsOk = RefCkSum(b, 0, ihl) == 0 && RefCkSum(b, ihl, tot - ihl, sum) == 0;
    return s;
}

class CbrProxy : public kt::ModuleTest {
protected:
    void SetUp() override
    {
        kt::ModuleTest::SetUp();
        pexec = peTheZTExecutor;
        pexec->NFA = Wire(Ip(192, 0, 2, 2));
        pexec->ClientGateway = Wire(kGateway);
        ASSERT_EQ(EXC_CSInsertCluster(pexec->pClusterSet, Wire(kCluster), &pclus), EXC_OK);
        ASSERT_EQ(EXC_CInsertPort(pclus, Wire16(80), &pport), EXC_OK);
        PortPayload pl;
        std::memset(&pl, 0, sizeof(pl));
        pl.SetMethod = 1;
        pl.iMethod = 2;
        ASSERT_EQ(EXC_PUpdatePort(pport, &pl), EXC_OK);
        EXC_MPCheckSpace(&pexec->mpServers, 2, EXC_MP_LOCK_CONFIG);
        ps2 = AddServer(kS2, 22);
        ps1 = AddServer(kS1, 21);
        kl_mem_clear_records();
    }
    void TearDown() override
    {
        EXPECT_EQ(kl_skb_live_count(), 0) << "every socket buffer released exactly once";
        kt::ModuleTest::TearDown();
    }
    Server* AddServer(uint32_t ulAddr, uint8_t ucKey)
    {
        Server* ps = nullptr;
        const uint8_t mac[6] = {2, 0, 0, 0, 0, ucKey};
        EXPECT_EQ(EXC_PInsertServer(pport, "srv", ucKey, Wire(ulAddr), Wire16(kMapPort), mac, "", "", &ps), EXC_OK);
        ServerPayload sl;
        std::memset(&sl, 0, sizeof(sl));
        sl.SetWeight = 1;
        sl._iWeight = 1;
        sl.SetReturnAddress = 1;
        sl._sReturnAddress = Wire(kReturn);
        EXPECT_EQ(EXC_SUpdateServer(ps, &sl), EXC_OK);
        return ps;
    }
    /* Injects one segment and returns what left, in order. */
    std::vector<Seen> Send(uint32_t src, uint32_t dst, uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack,
                           uint8_t flags, const Bytes& payload = {})
    {
        kl_mem_clear_records();
        IpFields ip;
        ip.src = src;
        ip.dst = dst;
        TcpFields t;
        t.sp = sp;
        t.dp = dp;
        t.seq = seq;
        t.ack = ack;
        t.flags = flags;
        kl_mem_inject_ip("eth0", TcpPacket(ip, t, payload));
        std::vector<Seen> out;
        for (const KL_MemPacket& p : kl_mem_routed()) {
            out.push_back(Read(p));
            EXPECT_TRUE(out.back().checksumsOk) << "packet " << out.size();
        }
        return out;
    }
    std::vector<Seen> FromClient(uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& payload = {})
    {
        return Send(kClient, kCluster, kClientPort, 80, seq, ack, flags, payload);
    }
    std::vector<Seen> FromServer(uint32_t server, uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& payload = {})
    {
        return Send(server, kReturn, kMapPort, ephemeral, seq, ack, flags, payload);
    }
    uint32_t Records() { return PoolElementsInUse(pexec->mpConnectionRecords); }

    /*
     * Opens a proxied connection: handshake with the executor, the request in
     * the given pieces, the executor's SYN to the server and its SYN-ACK.
     * Returns the server that got the request.
     */
    uint32_t Open(uint32_t c, uint32_t sIsn, const std::vector<std::string>& pieces)
    {
        std::vector<Seen> out = FromClient(c, 0, SYN);
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1) return 0;
        EXPECT_EQ(out[0].flags, SYN | ACK);
        EXPECT_EQ(out[0].ack, c + 1);
        EXPECT_EQ(out[0].nextHop, Wire(kGateway));
        EXPECT_EQ(out[0].src, kCluster);
        EXPECT_EQ(out[0].dst, kClient);
        n = out[0].seq;
        EXPECT_TRUE(FromClient(c + 1, n + 1, ACK).empty()) << "the handshake's ACK is swallowed";
        uint32_t q = c + 1;
        std::string all;
        for (size_t i = 0; i < pieces.size(); i++) {
            out = FromClient(q, n + 1, ACK | PSH, Text(pieces[i]));
            q += static_cast<uint32_t>(pieces[i].size());
            all += pieces[i];
            if (i + 1 < pieces.size()) {
                EXPECT_EQ(out.size(), 1u) << "piece " << i << " is acknowledged by the executor";
                if (!out.empty()) {
                    EXPECT_EQ(out[0].ack, q);
                }
            }
        }
        EXPECT_EQ(out.size(), 1u) << "the executor's SYN to the server";
        if (out.size() != 1) return 0;
        EXPECT_EQ(out[0].flags, SYN);
        EXPECT_EQ(out[0].seq, c + 1 + all.size() - pieces.back().size() - 1);
        EXPECT_EQ(out[0].src, kReturn);
        EXPECT_EQ(out[0].dp, kMapPort);
        const uint32_t server = out[0].dst;
        ephemeral = out[0].sp;
        s0 = out[0].seq;
        out = FromServer(server, sIsn, s0 + 1, SYN | ACK);
        std::string sent;
        for (const Seen& s : out) {
            EXPECT_EQ(s.dst, server);
            EXPECT_EQ(s.ack, sIsn + 1);
            EXPECT_EQ(s.seq, s0 + 1 + static_cast<uint32_t>(sent.size())) << "consecutive numbers from the SYN's on";
            sent += std::string(s.payload.begin(), s.payload.end());
        }
        EXPECT_EQ(sent, all) << "the request reaches the server whole";
        clientNext = q;
        serverNext = sIsn + 1;
        toServerOffset = s0 + 1 + static_cast<uint32_t>(all.size()) - q;
        return server;
    }

    Executor* pexec = nullptr;
    Cluster* pclus = nullptr;
    Port* pport = nullptr;
    Server* ps1 = nullptr;
    Server* ps2 = nullptr;
    uint16_t ephemeral = 0;
    uint32_t n = 0;              /* the executor's initial number toward the client */
    uint32_t s0 = 0;             /* its initial number toward the server */
    uint32_t clientNext = 0;     /* next sequence the client sends */
    uint32_t serverNext = 0;     /* next sequence the server sends */
    uint32_t toServerOffset = 0; /* server space minus client space */
};

const std::string kGet = "GET /a/x HTTP/1.0\r\nHost: x\r\n\r\n";

TEST_F(CbrProxy, SpliceTranslatesBothWaysAlsoAcrossTwoToThe32)
{
    struct Case {
        const char* name;
        uint32_t seed, clientIsn, serverIsn;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"one segment, low numbers", 1000, 5000, 90000, {kGet}},
        {"two segments", 1000, 5000, 90000, {"GET /a/x HTTP/1.0\r\nHo", "st: x\r\n\r\n"}},
        {"every number crosses 2^32, the request too",
         0xFFFFFF00u,
         0xFFFFFFF0u,
         0xFFFFFF00u,
         {"GET /a/x HT", "TP/1", ".0\r\n\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pexec->ulTcpSeqSeed = c.seed;
        const uint32_t server = Open(c.clientIsn, c.serverIsn, c.pieces);
        ASSERT_NE(server, 0u);
        EXPECT_EQ(Records(), 2u);

        /* Answers of 100 bytes each pass to the client counted from n + 1, across the wrap. */
        for (int i = 0; i < 3; i++) {
            std::vector<Seen> out =
                FromServer(server, serverNext, clientNext + toServerOffset, ACK | PSH, Bytes(100, 'a' + i));
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].seq, n + 1 + 100u * i);
            EXPECT_EQ(out[0].ack, clientNext);
            EXPECT_EQ(out[0].src, kCluster);
            EXPECT_EQ(out[0].sp, 80);
            EXPECT_EQ(out[0].dst, kClient);
            EXPECT_EQ(out[0].payload, Bytes(100, 'a' + i));
            serverNext += 100;
        }
        /* A retransmitted answer keeps its place. */
        std::vector<Seen> out = FromServer(server, serverNext - 100, clientNext + toServerOffset, ACK, Bytes(100, 'c'));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].seq, n + 1 + 200);
        /* The client's data and acknowledgements reach the server in its space. */
        const Bytes more = Text("more data, 16 b.");
        out = FromClient(clientNext, n + 1 + 300, ACK | PSH, more);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].seq, clientNext + toServerOffset);
        EXPECT_EQ(out[0].ack, serverNext);
        EXPECT_EQ(out[0].dst, server);
        EXPECT_EQ(out[0].dp, kMapPort);
        out = FromClient(clientNext, n + 1 + 300, ACK | PSH, more);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].seq, clientNext + toServerOffset) << "a retransmission keeps its place";
        clientNext += 16;
        /* The server closes with data: both cursors end one past the data. */
        out = FromServer(server, serverNext, clientNext + toServerOffset, FIN | ACK, Bytes(10, 'z'));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].seq, n + 1 + 300);
        EXPECT_EQ(out[0].flags & FIN, FIN);
        out = FromClient(clientNext, n + 1 + 311, FIN | ACK);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, serverNext + 11);
        EXPECT_EQ(out[0].seq, clientNext + toServerOffset);
        out = FromServer(server, serverNext + 11, clientNext + toServerOffset + 1, ACK);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, clientNext + 1);
        /* Both sides closed: the records wait for the collection, counted as finishing. */
        out = FromClient(clientNext + 1, n + 1 + 311, ACK);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(Records(), 2u);
        EXPECT_EQ(pexec->ulFINConnections, 2u);
        /* A late reset ends them at once. */
        FromClient(clientNext + 1, n + 1 + 311, RST);
        EXPECT_EQ(Records(), 0u) << "both records gone";
        EXPECT_EQ(pexec->ulFINConnections, 0u);
        EXPECT_EQ(ps1->ulActiveConnections + ps2->ulActiveConnections, 0u);
        EXPECT_EQ(pport->ulActiveConnections, 0u);
        EXPECT_EQ(pexec->ulProxyWaiting, 0u);
    }
}

TEST_F(CbrProxy, RepeatedSynGetsTheSameInitialNumber)
{
    std::vector<Seen> first = FromClient(7000, 0, SYN);
    std::vector<Seen> again = FromClient(7000, 0, SYN);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].seq, first[0].seq);
    EXPECT_EQ(Records(), 1u);
    /* An RST before the server is chosen: the record goes, nothing is sent. */
    EXPECT_TRUE(FromClient(7001, 0, RST).empty());
    EXPECT_EQ(Records(), 0u);
}

TEST_F(CbrProxy, RepeatedServerSynAckIsAnsweredByAnAck)
{
    /* The request went with our ACK; the server repeats its SYN-ACK because that ACK was lost. */
    const uint32_t server = Open(1, 100, {kGet});
    ASSERT_NE(server, 0u);
    std::vector<Seen> out = FromServer(server, 100, s0 + 1, SYN | ACK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, ACK);
    EXPECT_TRUE(out[0].payload.empty()) << "nothing buffered is sent again";
    EXPECT_EQ(out[0].dst, server);
    EXPECT_EQ(out[0].ack, 101u);
    EXPECT_EQ(out[0].seq, s0 + 1 + kGet.size());
    FromClient(clientNext, n + 1, RST);
    EXPECT_EQ(Records(), 0u);
}

TEST_F(CbrProxy, SegmentsArriveOutOfOrderAndTwice)
{
    const uint32_t c = 100;
    std::vector<Seen> out = FromClient(c, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    n = out[0].seq;
    FromClient(c + 1, n + 1, ACK);
    const std::string a = "GET /a/x HTTP/1.0\r\n", b = "Host: x\r\n", d = "\r\n";
    out = FromClient(c + 1 + a.size(), n + 1, ACK, Text(b));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, c + 1) << "nothing past the gap is acknowledged";
    out = FromClient(c + 1 + a.size(), n + 1, ACK, Text(b));
    EXPECT_TRUE(out.empty()) << "an exact duplicate is dropped";
    out = FromClient(c + 1, n + 1, ACK, Text(a));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, c + 1 + a.size() + b.size()) << "the gap is filled";
    out = FromClient(c + 1 + a.size() + b.size(), n + 1, ACK, Text(d));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, SYN);
    const uint32_t server = out[0].dst;
    ephemeral = out[0].sp;
    out = FromServer(server, 500, out[0].seq + 1, SYN | ACK);
    std::string sent;
    for (const Seen& s : out) sent += std::string(s.payload.begin(), s.payload.end());
    EXPECT_EQ(sent, a + b + d) << "in sequence order";
    FromClient(c + 1 + a.size() + b.size() + d.size(), n + 1, RST);
    EXPECT_EQ(Records(), 0u);
}

TEST_F(CbrProxy, KeptAliveRequestsAreRoutedAnew)
{
    const uint32_t first = Open(1, 100, {kGet});
    ASSERT_NE(first, 0u);
    /* The first answer, acknowledged. */
    FromServer(first, serverNext, clientNext + toServerOffset, ACK | PSH, Bytes(50, 'r'));
    serverNext += 50;
    /* The second request: the round robin now names the other server. */
    std::vector<Seen> out = FromClient(clientNext, n + 51, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags, RST) << "the old server connection is reset";
    EXPECT_EQ(out[0].dst, first);
    EXPECT_EQ(out[1].flags, SYN);
    const uint32_t second = out[1].dst;
    EXPECT_NE(second, first);
    Server* psOld = first == kS1 ? ps1 : ps2;
    EXPECT_EQ(psOld->ulCompleteConnections, 2u) << "both records of the old pair completed";
    EXPECT_EQ(psOld->ulActiveConnections, 0u);
    ephemeral = out[1].sp;
    const uint32_t s1 = out[1].seq;
    out = FromServer(second, 9000, s1 + 1, SYN | ACK);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags, ACK) << "an extra ACK after a switch";
    EXPECT_EQ(std::string(out[1].payload.begin(), out[1].payload.end()), kGet);
    /* Its answer continues the client's stream. */
    out = FromServer(second, 9001, s1 + 1 + kGet.size(), ACK, Bytes(20, 'q'));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, n + 51);
    EXPECT_EQ(out[0].ack, clientNext + kGet.size());
    /* The client's reset reaches the new server; everything is counted out. */
    out = FromClient(clientNext + static_cast<uint32_t>(kGet.size()), n + 71, RST | ACK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, second);
    EXPECT_EQ(Records(), 0u);
    EXPECT_EQ(ps1->ulActiveConnections + ps2->ulActiveConnections, 0u);
    EXPECT_EQ(pport->ulActiveConnections, 0u);
}

TEST_F(CbrProxy, EveryAffinityUseIsGivenBackOnce)
{
    PortPayload pl;
    std::memset(&pl, 0, sizeof(pl));
    pl.SetStickyTime = 1;
    pl.StickyTime = 60;
    ASSERT_EQ(EXC_PUpdatePort(pport, &pl), EXC_OK);
    auto uses = [&]() -> int64_t {
        EXC_LockGuard guard(&pexec->lockAffinity);
        AffinityRecord* par = nullptr;
        int32_t i = -1;
        if (EXC_ATSelectRecord(pport->pat, Wire(kClient), 0, &par, &i, nullptr) != EXC_OK) return -1;
        return par->num;
    };
    /* Three requests on one kept-alive connection, each chosen anew (affinity keeps the server). */
    const uint32_t server = Open(1, 100, {kGet});
    ASSERT_NE(server, 0u);
    EXPECT_EQ(uses(), 1);
    for (int i = 0; i < 2; i++) {
        std::vector<Seen> out = FromClient(clientNext, n + 1, ACK | PSH, Text(kGet));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].dst, server) << "the same server, over the open connection";
        clientNext += static_cast<uint32_t>(kGet.size());
        EXPECT_EQ(uses(), 1) << "request " << i + 2 << " took the use the last one gave back";
    }
    FromClient(clientNext, n + 1, RST);
    EXPECT_EQ(Records(), 0u);
    EXPECT_EQ(uses(), 0) << "the reset gave the connection's use back once";

    /* A choice whose server connection cannot be opened gives its use back at once. */
    ps1->ulReturnAddress = Wire(Ip(192, 0, 2, 99));
    ps2->ulReturnAddress = Wire(Ip(192, 0, 2, 99));
    std::vector<Seen> out = FromClient(1000, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    n = out[0].seq;
    FromClient(1001, n + 1, ACK);
    EXPECT_TRUE(FromClient(1001, n + 1, ACK | PSH, Text(kGet)).empty()) << "no return address: nothing sent";
    EXPECT_EQ(uses(), 0);
    FromClient(1001 + static_cast<uint32_t>(kGet.size()), n + 1, RST);
    EXPECT_EQ(uses(), 0);
    EXPECT_EQ(Records(), 0u);
}

TEST_F(CbrProxy, ClientFinBeforeTheServerIsAnsweredAndTheLastAckEndsTheConnection)
{
    struct Case {
        const char* name;
        uint8_t fin;
        std::string data;     /* carried with the FIN */
        size_t repeatAnswers; /* segments answering the FIN's repetition */
    };
    const Case cases[] = {
        {"fin with ack", FIN | ACK, "", 1},
        {"fin without ack", FIN, "", 2},
        {"fin with the start of a request", FIN | ACK | PSH, "GET /", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Seen> out = FromClient(300, 0, SYN);
        ASSERT_EQ(out.size(), 1u);
        n = out[0].seq;
        FromClient(301, n + 1, ACK);
        const uint32_t afterFin = 301 + static_cast<uint32_t>(c.data.size()) + 1;

        out = FromClient(301, n + 1, c.fin, Text(c.data));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].flags, ACK);
        EXPECT_EQ(out[1].flags, FIN | ACK) << "a FIN without ACK is dropped by the client";
        for (const Seen& s : out) {
            EXPECT_EQ(s.seq, n + 1);
            EXPECT_EQ(s.ack, afterFin) << "the client's FIN takes a number";
            EXPECT_EQ(s.dst, kClient);
        }

        /* The FIN again, as if our answer was lost: the same numbers, past our own FIN once it was sent. */
        out = FromClient(301, n + 1, c.fin, Text(c.data));
        ASSERT_EQ(out.size(), c.repeatAnswers);
        for (const Seen& s : out) EXPECT_EQ(s.ack, afterFin);
        if (c.repeatAnswers == 2) {
            EXPECT_EQ(out[1].flags, FIN | ACK);
            EXPECT_EQ(out[1].seq, n + 1) << "our FIN keeps its number";
        } else {
            EXPECT_EQ(out[0].flags, ACK);
            EXPECT_EQ(out[0].seq, n + 2);
        }
        EXPECT_EQ(Records(), 1u);

        /* The client's ACK of our FIN ends the connection, unanswered. */
        EXPECT_TRUE(FromClient(afterFin, n + 2, ACK).empty());
        EXPECT_EQ(Records(), 0u);
        EXPECT_EQ(pexec->ulProxyWaiting, 0u);
    }

    /* After our FIN, a segment that does not acknowledge it is dropped without an answer. */
    std::vector<Seen> out = FromClient(300, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    n = out[0].seq;
    FromClient(301, n + 1, ACK);
    ASSERT_EQ(FromClient(301, n + 1, FIN | ACK).size(), 2u);
    EXPECT_TRUE(FromClient(302, n + 1, ACK).empty());
    EXPECT_TRUE(FromClient(302, n + 2, ACK | PSH, Text(kGet)).empty());
    EXPECT_EQ(Records(), 1u);
    EXPECT_TRUE(FromClient(302, n + 2, ACK).empty());
    EXPECT_EQ(Records(), 0u);
}

TEST_F(CbrProxy, ServerFinWhileTheClientHasNoServerIsAnsweredByTheExecutor)
{
    const uint32_t server = Open(1, 100, {kGet});
    ASSERT_NE(server, 0u);
    /* The next request on the kept-alive connection finds no server: the client side has none. */
    for (Server* ps : {ps1, ps2}) {
        ServerPayload sl;
        std::memset(&sl, 0, sizeof(sl));
        sl.SetWeight = 1;
        sl._iWeight = 0;
        ASSERT_EQ(EXC_SUpdateServer(ps, &sl), EXC_OK);
    }
    EXPECT_TRUE(FromClient(clientNext, n + 1, ACK | PSH, Text(kGet)).empty());
    const uint32_t ourNext = clientNext + toServerOffset;

    std::vector<Seen> out = FromServer(server, serverNext, ourNext, FIN | ACK);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags, ACK);
    EXPECT_EQ(out[1].flags, FIN | ACK);
    for (const Seen& s : out) {
        EXPECT_EQ(s.dst, server);
        EXPECT_EQ(s.seq, ourNext);
        EXPECT_EQ(s.ack, serverNext + 1) << "the server's FIN takes a number";
    }
    /* The server's ACK of our FIN is not answered; the client's connection stays. */
    EXPECT_TRUE(FromServer(server, serverNext + 1, ourNext + 1, ACK).empty());
    EXPECT_EQ(Records(), 2u);
    FromClient(clientNext + static_cast<uint32_t>(kGet.size()), n + 1, RST);
    EXPECT_EQ(Records(), 0u);
}

TEST_F(CbrProxy, RequestsAreBounded)
{
    /* A request longer than its bound: the client is reset and the connection goes. */
    std::vector<Seen> out = FromClient(1, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    n = out[0].seq;
    FromClient(2, n + 1, ACK);
    uint32_t q = 2;
    bool bReset = false;
    for (uint32_t i = 0; i < EXC_CBR_MAX_REQUEST_SEGMENTS + 2 && !bReset; i++) {
        out = FromClient(q, n + 1, ACK, Text(i == 0 ? "GET /" : "aaaa"));
        q += i == 0 ? 5 : 4;
        bReset = !out.empty() && out[0].flags == RST;
    }
    EXPECT_TRUE(bReset);
    EXPECT_EQ(Records(), 0u);
    EXPECT_EQ(pexec->ulProxyWaiting, 0u);

    /* While the most connections wait, a newcomer's request segment is dropped unacknowledged. */
    pexec->ulProxyWaiting = EXC_CBR_MAX_WAITING;
    out = FromClient(50, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    n = out[0].seq;
    EXPECT_TRUE(FromClient(51, n + 1, ACK).empty());
    EXPECT_TRUE(FromClient(51, n + 1, ACK, Text("GET /a")).empty());
    pexec->ulProxyWaiting = 0;
    FromClient(51, n + 1, RST);
    EXPECT_EQ(Records(), 0u);
}

}  // namespace
