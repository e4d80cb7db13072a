/*
 * The content-routing proxy's fixtures on the memory backend: a cluster port
 * with two servers, segments injected from the client's and the servers'
 * side and read back field by field, the handshake and a whole proxied
 * connection in one call, the waiting places filled by trickling clients,
 * and a server's receiving side. Shared by the proxy's test files.
 */
#pragma once

#include <cstring>
#include <map>
#include <string>

#include "EXC_AffinityTable.h"
#include "EXC_CbrProxy.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConfigCommands.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_PacketHeaders.h"
#include "EXC_ProxyWaiting.h"
#include "EXC_ReturnAddressTable.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "kernel_packet_builder.h"
#include "kernel_test_support.h"
#include "pool_use.h"


namespace cbrfix {

using namespace kpb;

using Bytes = std::vector<uint8_t>;

inline const uint32_t kClient = Ip(203, 0, 113, 10);
inline const uint32_t kCluster = Ip(192, 0, 2, 100);
inline const uint32_t kGateway = Ip(192, 0, 2, 1);
inline const uint32_t kReturn = Ip(192, 0, 2, 3);
inline const uint32_t kS1 = Ip(192, 0, 2, 21);
inline const uint32_t kS2 = Ip(192, 0, 2, 22);
inline const uint16_t kClientPort = 40000;
inline const uint16_t kMapPort = 8080;

inline constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

/* What one routed packet says, read from its bytes by the header offsets. */
struct Seen {
    uint32_t nextHop, src, dst;
    uint16_t sp, dp;
    uint32_t seq, ack;
    uint8_t flags;
    uint16_t window;
    Bytes payload;
    Bytes options; /* the TCP header's options, as they went */
    bool checksumsOk;
    bool lengthOk; /* the IP total length is the frame's */
};

inline Seen Read(const KL_MemPacket& p)
{
    const Bytes& b = p.bytes;
    const TcpView v = ReadTcp(b);
    Seen s{};
    s.nextHop = p.ulNextHop;
    s.src = v.src;
    s.dst = v.dst;
    s.sp = v.sp;
    s.dp = v.dp;
    s.seq = v.seq;
    s.ack = v.ack;
    s.flags = v.flags;
    s.window = static_cast<uint16_t>(b[v.ihl + 14] << 8 | b[v.ihl + 15]);
    s.payload = Bytes(b.begin() + v.ihl + v.thl, b.begin() + v.tot);
    s.options = Bytes(b.begin() + v.ihl + 20, b.begin() + v.ihl + v.thl);
    s.checksumsOk = TcpChecksumsRight(b, v.ihl, v.tot);
    s.lengthOk = v.tot == b.size();
    return s;
}

class CbrProxy : public kt::ModuleTest {
public:
    /* Public: the tables of sequences below drive the fixture from their own functions. */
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
    /* Injects one segment (advertising window) and returns what left, in order. */
    std::vector<Seen> Send(uint32_t src, uint32_t dst, uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack,
                           uint8_t flags, const Bytes& payload = {}, uint16_t window = TcpFields{}.window)
    {
        kl_mem_clear_records();
        kl_mem_inject_ip("eth0", TcpSegment(src, dst, sp, dp, seq, ack, flags, payload, 0x1234, window));
        std::vector<Seen> out;
        for (const KL_MemPacket& p : kl_mem_routed()) {
            out.push_back(Read(p));
            EXPECT_TRUE(out.back().checksumsOk) << "packet " << out.size();
        }
        return out;
    }
    std::vector<Seen> FromClient(uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& payload = {},
                                 uint16_t window = TcpFields{}.window)
    {
        return Send(kClient, kCluster, kClientPort, 80, seq, ack, flags, payload, window);
    }
    std::vector<Seen> FromServer(uint32_t server, uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& payload = {},
                                 uint16_t window = TcpFields{}.window)
    {
        return Send(server, kReturn, kMapPort, ephemeral, seq, ack, flags, payload, window);
    }
    uint32_t Records() { return PoolElementsInUse(pexec->mpConnectionRecords); }

    /* The client's handshake with the executor from one address and port; the executor's initial number. */
    uint32_t Handshake(uint32_t c, uint32_t src = kClient, uint16_t sp = kClientPort)
    {
        std::vector<Seen> out = Send(src, kCluster, sp, 80, c, 0, SYN);
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1) return 0;
        const uint32_t ulIsn = out[0].seq;
        EXPECT_TRUE(Send(src, kCluster, sp, 80, c + 1, ulIsn + 1, ACK).empty());
        return ulIsn;
    }
    /* The client's affinity uses on the port (-1 without a record). */
    int64_t Uses()
    {
        EXC_LockGuard guard(&pexec->lockAffinity);
        AffinityRecord* par = nullptr;
        int32_t i = -1;
        if (EXC_ATSelectRecord(pport->pat, Wire(kClient), 0, &par, &i, nullptr) != EXC_OK) return -1;
        return par->num;
    }
    void MakeSticky()
    {
        PortPayload pl;
        std::memset(&pl, 0, sizeof(pl));
        pl.SetStickyTime = 1;
        pl.StickyTime = 60;
        ASSERT_EQ(EXC_PUpdatePort(pport, &pl), EXC_OK);
    }
    /*
     * Connections of other addresses (198.51.100.150 on, 64 each) send a
     * request's first bytes until ulUpTo places are taken.
     */
    void FillPlacesFromOthers(uint32_t ulUpTo)
    {
        for (uint32_t k = 0; pexec->proxyWaiting.ulTotal < ulUpTo; k++) {
            const uint32_t src = Ip(198, 51, 100, static_cast<uint8_t>(150 + k / 64));
            const uint16_t sp = static_cast<uint16_t>(30000 + k % 64);
            const uint32_t ulIsn = Handshake(1, src, sp);
            ASSERT_EQ(Send(src, kCluster, sp, 80, 2, ulIsn + 1, ACK | PSH, Text("GET /")).size(), 1u);
        }
    }
    /* Makes the waiting places run short, so that an address's share bounds it. */
    void MakePlacesShort() { FillPlacesFromOthers(EXC_CBR_PLACES_SHORT); }
    /*
     * The places taken so far are held for the hold time, after which a
     * holder may give way: the module's clock runs on (what its timers send
     * meanwhile is not looked at).
     */
    void AgePlaces()
    {
        kl_mem_advance_ticks(50 * EXC_CBR_PLACE_HOLD_TICKS);
        kl_mem_clear_records();
    }
    /* Ephemeral ports of the return address still handed out. */
    uint32_t EphemeralPortsInUse()
    {
        ReturnAddressRecord* prar = nullptr;
        if (EXC_RATSelectRecord(pratTheZTReturnAddressTable, Wire(kReturn), &prar) != 0) return 0;
        uint32_t ulUsed = 0;
        for (uint8_t uc : prar->ept.aucPortBits) ulUsed += static_cast<uint32_t>(__builtin_popcount(uc));
        return ulUsed;
    }
    /* A connection count that went below 0 reads as a huge number. */
    bool NoCountWrapped()
    {
        const uint32_t kWrapped = 1u << 31;
        bool bOk = pexec->ulFINConnections < kWrapped && pport->ulActiveConnections < kWrapped &&
                   pport->ulNumHalfOpen < kWrapped && pexec->proxyWaiting.ulTotal < kWrapped;
        for (Server* ps : {ps1, ps2})
            bOk = bOk && ps->ulActiveConnections < kWrapped && ps->ulFINishedConnections < kWrapped &&
                  ps->ulNumHalfOpen < kWrapped;
        return bOk;
    }
    /* Lets the collection age every record out. */
    void CollectAll()
    {
        kl_mem_set_time(EXC_HostTime() + 100000);
        pexec->ulFINCount = 0;
        EXC_CTGarbageCollect(pctTheZTConnectionTable);
        EXC_CTGarbageCollect(pctTheZTConnectionTable);
    }
    /* Everything a connection took has been given back exactly once. */
    void ExpectAllGivenBack()
    {
        EXPECT_EQ(Records(), 0u);
        EXPECT_TRUE(NoCountWrapped());
        EXPECT_EQ(pport->ulActiveConnections, 0u);
        EXPECT_EQ(pport->ulNumHalfOpen, 0u);
        for (Server* ps : {ps1, ps2}) {
            EXPECT_EQ(ps->ulActiveConnections, 0u);
            EXPECT_EQ(ps->ulFINishedConnections, 0u);
            EXPECT_EQ(ps->ulNumHalfOpen, 0u);
        }
        EXPECT_EQ(pexec->ulFINConnections, 0u);
        EXPECT_EQ(pexec->proxyWaiting.ulTotal, 0u);
        EXPECT_EQ(pdbgTheZTDebug->CntCountFallback, 0u) << "no closing count fell back to an active one";
        EXPECT_EQ(EphemeralPortsInUse(), 0u);
        EXPECT_LE(Uses(), 0);
    }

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

inline const std::string kGet = "GET /a/x HTTP/1.0\r\nHost: x\r\n\r\n";

/*
 * Moves the clock forward (by less than 4.8 hours) until the executor's
 * initial number for the client's next SYN is ulIsn: the number moves by one
 * every 4 microseconds.
 */
inline void NextInitialNumberIs(uint32_t ulIsn)
{
    IPDataPacket syn{};
    syn.da = Wire(kCluster);
    syn.dp = Wire16(80);
    syn.sa = Wire(kClient);
    syn.sp = Wire16(kClientPort);
    const uint32_t ulNow = EXC_ulPHGetNextTcpSeqNum(&peTheZTExecutor->keyTcpSeq, &syn);
    kl_timeval tv{};
    kl_do_gettimeofday(&tv);
    const int64_t llUsec = tv.tv_sec * 1000000 + tv.tv_usec + 4 * static_cast<int64_t>(ulIsn - ulNow);
    kl_mem_set_time(llUsec / 1000000, llUsec % 1000000);
}

/*
 * An answer of exactly ulLen bytes (37 or more) that says where it ends: the
 * proxy routes a kept-alive connection's next request anew only after
 * answers whose end it can read (raw bytes would keep it on its server).
 */
inline Bytes FramedAnswer(size_t ulLen)
{
    const std::string head = "HTTP/1.1 200 ", tail = "\r\nContent-Length: 0\r\n\r\n";
    return Text(head + std::string(ulLen - head.size() - tail.size(), 'r') + tail);
}

/* Concatenated payloads of the packets that went to one address. */
inline std::string PayloadTo(const std::vector<Seen>& out, uint32_t dst)
{
    std::string all;
    for (const Seen& s : out)
        if (s.dst == dst) all += std::string(s.payload.begin(), s.payload.end());
    return all;
}

inline size_t CountTo(const std::vector<Seen>& out, uint32_t dst)
{
    size_t n = 0;
    for (const Seen& s : out) n += s.dst == dst ? 1 : 0;
    return n;
}

/*
 * The right edge (acknowledgement + window) the executor advertised to one
 * address, its own segments and translated ones alike: it never moves left
 * (RFC 9293 3.8.6.2.2). A segment whose acknowledgement is older than one
 * sent before sets no window at its peer, and is not judged.
 */
struct EdgeWatch {
    uint32_t to = 0;
    bool set = false;
    uint32_t ack = 0, edge = 0;

    void Watch(const std::vector<Seen>& out)
    {
        for (const Seen& s : out) {
            if (s.dst != to || (s.flags & ACK) == 0 || (s.flags & RST) != 0) continue;
            if (set && static_cast<int32_t>(s.ack - ack) < 0) continue;
            const uint32_t ulEdge = s.ack + s.window;
            EXPECT_FALSE(set && static_cast<int32_t>(ulEdge - edge) < 0)
                << "the right edge moved left by " << edge - ulEdge << ": ack " << s.ack << " window " << s.window;
            ack = s.ack;
            if (!set || static_cast<int32_t>(ulEdge - edge) > 0) edge = ulEdge;
            set = true;
        }
    }
};

/* Connections that each send a handshake and a request's first bytes, and nothing more. */
class CbrProxyPlaces : public CbrProxy {
public:
    static uint32_t Trickler(uint32_t a) { return Ip(203, 0, 113, static_cast<uint8_t>(100 + a)); }
    /* Connection i of address a; the executor's initial number toward it is kept. */
    void Trickle(uint32_t a, uint16_t i)
    {
        const uint16_t sp = static_cast<uint16_t>(10000 + i);
        const uint32_t ulIsn = Handshake(1, Trickler(a), sp);
        trickleIsn[a][i] = ulIsn;
        EXPECT_EQ(Send(Trickler(a), kCluster, sp, 80, 2, ulIsn + 1, ACK | PSH, Text("GET /")).size(), 1u)
            << "acknowledged by the executor";
    }
    /*
     * From the client's port sp, the handshake, then a request and the start
     * of the next in one segment: the executor's SYN for the request; *pulIsn
     * is its initial number toward the client.
     */
    Seen RequestAndNextStart(uint16_t sp, uint32_t* pulIsn)
    {
        *pulIsn = Handshake(1, kClient, sp);
        std::vector<Seen> out = Send(kClient, kCluster, sp, 80, 2, *pulIsn + 1, ACK | PSH, Text(kGet + "GET /"));
        EXPECT_EQ(out.size(), 1u) << "port " << sp;
        if (out.empty()) return Seen{};
        EXPECT_EQ(out[0].flags, SYN) << "port " << sp;
        return out[0];
    }
    /* Fills the places left from addresses 0, 1, ... each up to its share. */
    void FillWithTricklers()
    {
        const uint32_t ulLeft = EXC_CBR_MAX_WAITING - pexec->proxyWaiting.ulTotal;
        for (uint32_t k = 0; k < ulLeft; k++)
            Trickle(k / EXC_CBR_MAX_WAITING_PER_CLIENT, static_cast<uint16_t>(k % EXC_CBR_MAX_WAITING_PER_CLIENT));
        ASSERT_EQ(pexec->proxyWaiting.ulTotal, EXC_CBR_MAX_WAITING);
    }
    uint32_t trickleIsn[EXC_CBR_MAX_WAITING / EXC_CBR_MAX_WAITING_PER_CLIENT][EXC_CBR_MAX_WAITING_PER_CLIENT] = {};
};

/*
 * A server's receiving side: the request's bytes from its first number on,
 * out-of-order ones held until the gap before them fills, every byte taken
 * once; a byte that arrives again with another value is a fault.
 */
struct ServerModel {
    uint32_t first = 0;
    std::string got;
    std::map<uint32_t, uint8_t> held;
    bool consistent = true;

    void Take(uint32_t seq, const Bytes& payload)
    {
        for (size_t i = 0; i < payload.size(); i++) {
            const uint32_t off = seq + static_cast<uint32_t>(i) - first;
            if (off < got.size()) {
                consistent = consistent && static_cast<uint8_t>(got[off]) == payload[i];
                continue;
            }
            auto it = held.find(off);
            if (it != held.end()) consistent = consistent && it->second == payload[i];
            held[off] = payload[i];
        }
        for (auto it = held.find(static_cast<uint32_t>(got.size())); it != held.end();
             it = held.find(static_cast<uint32_t>(got.size()))) {
            got.push_back(static_cast<char>(it->second));
            held.erase(it);
        }
    }
    uint32_t Next() const { return first + static_cast<uint32_t>(got.size()); }
};

class CbrProxyKept : public CbrProxy {
public:
    /* Lets the module's timer run for that many half seconds; what left meanwhile. */
    std::vector<Seen> Tick(uint32_t ulHalfSeconds)
    {
        kl_mem_clear_records();
        kl_mem_advance_ticks(50 * ulHalfSeconds);
        std::vector<Seen> out;
        for (const KL_MemPacket& p : kl_mem_routed()) out.push_back(Read(p));
        return out;
    }
    /* A server segment with the window it advertises. */
    std::vector<Seen> FromServerWindow(uint32_t server, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window)
    {
        return FromServer(server, seq, ack, flags, {}, window);
    }
    /* Feeds the segments to the server's model; how many went to it. */
    size_t Deliver(ServerModel& m, const std::vector<Seen>& out, uint32_t server)
    {
        size_t ulTo = 0;
        for (const Seen& s : out) {
            if (s.dst != server) continue;
            ulTo++;
            EXPECT_TRUE(s.checksumsOk);
            m.Take(s.seq, s.payload);
        }
        return ulTo;
    }
    /* The client's handshake and request in pieces, up to the executor's SYN to a server: that server. */
    uint32_t UpToTheSyn(const std::vector<std::string>& pieces)
    {
        n = Handshake(1);
        uint32_t q = 2;
        std::vector<Seen> out;
        for (const std::string& piece : pieces) {
            out = FromClient(q, n + 1, ACK | PSH, Text(piece));
            q += static_cast<uint32_t>(piece.size());
        }
        clientNext = q;
        if (out.size() != 1 || out[0].flags != SYN) {
            ADD_FAILURE() << "no SYN to a server";
            return 0;
        }
        ephemeral = out[0].sp;
        s0 = out[0].seq;
        return out[0].dst;
    }
};

inline const std::vector<std::string> kTwoPieces = {"GET /a/x HTTP/1.0\r\nHo", "st: x\r\n\r\n"};

}  // namespace cbrfix
