/*
 * SSL session-ID affinity on real packet chains (memory backend): the
 * client-hello reader over segments of every kind of hello, binding by the
 * server's hello, and the choice by the offered session ID.
 */
#include <cstring>

#include "EXC_AffinityTable.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConfigCommands.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_Executor.h"
#include "EXC_Log.h"
#include "EXC_PacketHeaders.h"
#include "EXC_Port.h"
#include "EXC_SSLAffinity.h"
#include "EXC_Server.h"
#include "kernel_packet_builder.h"
#include "kernel_test_support.h"

using namespace kpb;

namespace {

using Bytes = std::vector<uint8_t>;

/* A TLS-style hello: record header, handshake header, hello version, 32 random bytes, the ID, then a tail. */
Bytes HelloV3(uint8_t ucType, uint8_t ucRecordMinor, uint8_t ucHelloMinor, const Bytes& id, size_t tail = 20)
{
    // Bytes 0 to 4 are the record header and 5 to 8 the handshake header, both with zero length
    // fields; 9 and 10 carry the hello version, 11 to 42 the random, 43 the ID length and the ID
    // starts at 44, so a 32-byte ID ends before offset 76.
    Bytes b = {22, 3, ucRecordMinor, 0, 0, ucType, 0, 0, 0, 3, ucHelloMinor};
    b.resize(43, 0x5A);
    b.push_back(static_cast<uint8_t>(id.size()));
    b.insert(b.end(), id.begin(), id.end());
    b.resize(b.size() + tail, 0x11);
    return b;
}

/* An SSL 2.0 client hello with cipher specs of the given length (big-endian fields). */
Bytes HelloV2(size_t specs, const Bytes& id)
{
    // Bytes 5 and 6 hold the cipher-spec length, 7 and 8 the ID length, 9 and 10 a challenge
    // length of 16; specs start at 11, so with 300 specs (0x01, 0x2C) the ID begins at 311 and 16
    // challenge bytes follow it.
    Bytes b = {128, 0, 1, 0, 2, static_cast<uint8_t>(specs >> 8), static_cast<uint8_t>(specs),
               static_cast<uint8_t>(id.size() >> 8), static_cast<uint8_t>(id.size()), 0, 16};
    b.resize(11 + specs, 0x07);
    b.insert(b.end(), id.begin(), id.end());
    b.resize(b.size() + 16, 0x33);
    return b;
}

Bytes Id(size_t n, uint8_t ucFirst = 0xC0)
{
    Bytes id(n);
    // Bytes count up from ucFirst and wrap past 255, so Id(8, 0x10) and Id(8, 0x11) differ in
    // every byte.
    for (size_t i = 0; i < n; i++) id[i] = static_cast<uint8_t>(ucFirst + i);
    return id;
}

kl_sk_buff* Segment(const Bytes& payload, uint32_t ulSeq)
{
    IpFields ip;
    TcpFields t;
    t.seq = ulSeq;
    // Flags 0x18 are PSH and ACK.
    t.flags = 0x18;
    Bytes p = TcpPacket(ip, t, payload);
    kl_sk_buff* skb = kl_alloc_skb(static_cast<uint32_t>(p.size()) + 64, KL_GFP_ATOMIC);
    // 64 spare bytes are allocated and 32 reserved in front, leaving headroom before the packet.
    kl_skb_reserve(skb, 32);
    std::memcpy(kl_skb_put(skb, static_cast<uint32_t>(p.size())), p.data(), p.size());
    return skb;
}

/* The payload cut at the given offsets into a chain of segments (freed with the returned head). */
NetworkPacketStorage* Chain(const Bytes& payload, std::vector<size_t> cuts)
{
    // The payload's size is appended as a final cut, so the last segment takes the rest; with no
    // cuts the whole payload is one segment.
    cuts.push_back(payload.size());
    NetworkPacketStorage* head = nullptr;
    NetworkPacketStorage* last = nullptr;
    size_t from = 0;
    for (size_t to : cuts) {
        // Sequence numbers follow the byte offsets: cuts {60} give segments [0,60) at 1000 and
        // [60,end) at 1060.
        NetworkPacketStorage* p = EXC_NpsOf(Segment(Bytes(payload.begin() + from, payload.begin() + to), 1000 + from));
        if (head == nullptr) head = p;
        else EXC_NPSSetNext(last, p);
        last = p;
        from = to;
    }
    return head;
}

class SslAffinity : public kt::ModuleTest {
protected:
    void SetUp() override
    {
        kt::ModuleTest::SetUp();
        pexec = peTheZTExecutor;
        pexec->NFA = Wire(Ip(192, 0, 2, 2));
        ASSERT_EQ(EXC_CSInsertCluster(pexec->pClusterSet, Wire(Ip(192, 0, 2, 100)), &pclus), EXC_OK);
        ASSERT_EQ(EXC_CInsertPort(pclus, Wire16(443), &pport), EXC_OK);
        // Space for two servers is reserved before AddServer inserts them.
        EXC_MPCheckSpace(&pexec->mpServers, 2, EXC_MP_LOCK_CONFIG);
        PortPayload pl;
        std::memset(&pl, 0, sizeof(pl));
        pl.SetMethod = 1;
        pl.iMethod = 2;
        pl.SetStickyTime = 1;
        pl.StickyTime = 60;
        pl.SetAffinityType = 1;
        pl.AffinityType = EXC_AFFINITY_SSL;
        ASSERT_EQ(EXC_PUpdatePort(pport, &pl), EXC_OK);
        ps1 = AddServer(21);
        ps2 = AddServer(22);
    }
    void TearDown() override
    {
        EXPECT_EQ(kl_skb_live_count(), 0) << "every socket buffer released";
        kt::ModuleTest::TearDown();
    }
    Server* AddServer(uint8_t ucLast)
    {
        Server* ps = nullptr;
        const uint8_t mac[6] = {2, 0, 0, 0, 0, ucLast};
        EXPECT_EQ(EXC_PInsertServer(pport, "srv", ucLast, Wire(Ip(192, 0, 2, ucLast)), 0, mac, "", "", &ps), EXC_OK);
        SetServer(ps, 1, 1, 0, 0);
        return ps;
    }
    void SetServer(Server* ps, uint8_t bWeight, int16_t sWeight, uint8_t bQuiesce, uint32_t ulQuiesced)
    {
        ServerPayload pl;
        std::memset(&pl, 0, sizeof(pl));
        pl.SetWeight = bWeight;
        pl._iWeight = sWeight;
        pl.SetQuiesced = bQuiesce;
        pl._iQuiesced = ulQuiesced;
        EXPECT_EQ(EXC_SUpdateServer(ps, &pl), EXC_OK);
    }
    int32_t ClientHello(const Bytes& payload, std::vector<size_t> cuts = {})
    {
        // The chain is freed right after reading, so the result is read afterwards from the
        // offered ID kept in GlobalData.
        NetworkPacketStorage* chain = Chain(payload, cuts);
        const int32_t iRC = EXC_SSLisClientHello(chain);
        EXC_PHFreeNetworkPacketStorage(chain);
        return iRC;
    }
    // Copies the ID that the last client-hello read left in GlobalData.
    Bytes Offered() { return Bytes(GlobalData.aucId, GlobalData.aucId + GlobalData.usLength); }
    int32_t ServerHello(Server* ps, const Bytes& payload)
    {
        // A zeroed record carrying only the server and the buffered hello is all the server-hello
        // reader is given here.
        ConnectionRecord cr;
        std::memset(&cr, 0, sizeof(cr));
        cr.psrv = ps;
        cr.pnpsBufData = Chain(payload, {});
        const int32_t iRC = EXC_SSLisServerHello(&cr);
        EXC_PHFreeNetworkPacketStorage(cr.pnpsBufData);
        return iRC;
    }
    Server* ChooseFor(const Bytes& id)
    {
        // A TLS 1.0 client hello is read first, so the choice below uses the ID it left in
        // GlobalData.
        EXPECT_EQ(ClientHello(HelloV3(1, 1, 1, id)), 1);
        Server* ps = nullptr;
        // The guard holds the configuration lock until the function returns, covering the choice.
        EXC_LockGuard guard(&pexec->lockConfig);
        const int32_t b = EXC_bSSLChooseServer(pport, &ps, 0, pclus);
        // A return of 1 must come with a server and any other return without one.
        EXPECT_EQ(b == 1, ps != nullptr);
        return ps;
    }
    // Counts only the pool's first chunk.
    uint32_t IdsInUse() { return pexec->mpSslSessionIds.pchunkFirst->ulNumInUse; }

    Executor* pexec = nullptr;
    Cluster* pclus = nullptr;
    Port* pport = nullptr;
    Server* ps1 = nullptr;
    Server* ps2 = nullptr;
};

TEST_F(SslAffinity, ClientHelloReader)
{
    const Bytes id32 = Id(32);
    const Bytes tls10 = HelloV3(1, 1, 1, id32);
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<size_t> cuts;
        int32_t iRC;
        Bytes id;
    };
    // A return of 0 means the hello ended before the whole ID; 1 with an empty ID means reading
    // finished but nothing was offered, as for unknown versions, over-long IDs, a server type or
    // non-hello data. "One byte short" stops at 75 bytes, while a 32-byte ID needs 76.
    const Case cases[] = {
        {"TLS 1.0 hello in one segment", tls10, {}, 1, id32},
        {"TLS 1.0 hello split in the session ID", tls10, {60}, 1, id32},
        {"TLS 1.0 hello split in every field", tls10, {1, 5, 10, 43, 44, 70}, 1, id32},
        {"SSL 3.0 hello", HelloV3(1, 0, 0, Id(16)), {}, 1, Id(16)},
        {"one byte short of the ID's end", Bytes(tls10.begin(), tls10.begin() + 44 + 31), {}, 0, {}},
        {"only the ID's length", Bytes(tls10.begin(), tls10.begin() + 44), {}, 0, {}},
        {"42 bytes of a hello", Bytes(tls10.begin(), tls10.begin() + 42), {}, 0, {}},
        {"ten bytes", Bytes(tls10.begin(), tls10.begin() + 10), {}, 0, {}},
        {"empty session ID", HelloV3(1, 1, 1, {}), {}, 1, {}},
        {"session ID longer than 32", HelloV3(1, 1, 1, Id(33)), {}, 1, {}},
        {"TLS 1.2 hello in a TLS 1.0 record", HelloV3(1, 1, 3, id32), {}, 1, id32},
        {"TLS 1.2 hello in a TLS 1.2 record", HelloV3(1, 3, 3, Id(8)), {30}, 1, Id(8)},
        {"TLS 1.1 hello", HelloV3(1, 2, 2, Id(20)), {}, 1, Id(20)},
        {"hello version 3.4", HelloV3(1, 1, 4, id32), {}, 1, {}},
        {"record version 3.4", HelloV3(1, 4, 1, id32), {}, 1, {}},
        {"hello major version 2", [] { Bytes b = HelloV3(1, 1, 1, Id(8)); b[9] = 2; return b; }(), {}, 1, {}},
        {"a server hello from a client", HelloV3(2, 1, 1, id32), {}, 1, {}},
        {"SSL 2.0 hello, 300 bytes of cipher specs", HelloV2(300, Id(16, 0x40)), {100, 200}, 1, Id(16, 0x40)},
        {"SSL 2.0 hello short of its ID", [] { Bytes b = HelloV2(300, Id(16)); b.resize(11 + 300 + 15); return b; }(),
         {}, 0, {}},
        {"SSL 2.0 hello without an ID", HelloV2(9, {}), {}, 1, {}},
        {"SSL 2.0 hello with a 33-byte ID", HelloV2(9, Id(33)), {}, 1, {}},
        {"HTTP request", Bytes{'G', 'E', 'T', ' ', '/', 'a', ' ', 'H', 'T', 'T', 'P'}, {}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClientHello(c.payload, c.cuts), c.iRC);
        EXPECT_EQ(Offered(), c.id);
    }
}

TEST_F(SslAffinity, ClientHelloNeedsTheWholeIdAcrossSegments)
{
    const Bytes hello = HelloV3(1, 1, 1, Id(32));
    // 60 bytes reach 16 bytes into the ID, so nothing is offered until the rest of the segment is
    // chained after the same head.
    NetworkPacketStorage* first = Chain(Bytes(hello.begin(), hello.begin() + 60), {});
    EXPECT_EQ(EXC_SSLisClientHello(first), 0);
    EXPECT_EQ(GlobalData.usLength, 0);
    EXC_NPSSetNext(first, Chain(Bytes(hello.begin() + 60, hello.end()), {}));
    EXPECT_EQ(EXC_SSLisClientHello(first), 1);
    EXPECT_EQ(Offered(), Id(32));
    EXC_PHFreeNetworkPacketStorage(first);
}

TEST_F(SslAffinity, ServerHelloBindsAndClientsReturn)
{
    /* A short ID bound in a pool element that held other bytes before must still be found. */
    PoolElement* pmpe = nullptr;
    ASSERT_EQ(EXC_iMPAllocateMemoryPoolElement(&pexec->mpSslSessionIds, &pmpe), EXC_OK);
    std::memset(EXC_MPObject<SslSessionId>(pmpe), 0xAB, sizeof(SslSessionId));
    // The dirtied element goes back to the pool, where the next ID allocation may take it.
    EXC_MPFreeMemoryPoolElement(pmpe);

    const Bytes idShort = Id(8, 0x10);
    const Bytes idLong = Id(32, 0x80);
    EXPECT_EQ(ServerHello(ps2, HelloV3(2, 1, 1, idShort)), 1);
    EXPECT_EQ(ServerHello(ps1, HelloV3(2, 3, 3, idLong)), 1) << "a TLS 1.2 server hello binds too";
    EXPECT_EQ(IdsInUse(), 2u);
    // Binding an ID that is already bound still returns 1, but ps2 keeps it, as the choices below
    // show.
    EXPECT_EQ(ServerHello(ps1, HelloV3(2, 1, 1, idShort)), 1) << "already bound";
    EXPECT_EQ(IdsInUse(), 2u) << "the second ID went back to its pool";

    // Repeated choices must keep finding the same servers, so choosing does not use up a binding.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ChooseFor(idShort), ps2);
        EXPECT_EQ(ChooseFor(idLong), ps1);
    }
    EXPECT_EQ(ChooseFor(Id(8, 0x11)), nullptr) << "an unknown ID";
    EXPECT_EQ(ChooseFor({}), nullptr) << "no ID offered";

    struct Refused {
        const char* name;
        Bytes payload;
    };
    // Each refusal returns 0 and binds nothing. "43 bytes" stops before the ID length byte, and
    // the cut case drops the ID's last byte because it has no tail.
    const Refused refused[] = {
        {"server hello without ID", HelloV3(2, 1, 1, {})},
        {"hello version 3.4", HelloV3(2, 1, 4, Id(8, 0x20))},
        {"cut before the ID's end", [] { Bytes b = HelloV3(2, 1, 1, Id(8, 0x20), 0); b.pop_back(); return b; }()},
        {"client hello", HelloV3(1, 1, 1, Id(8, 0x20))},
        {"43 bytes", Bytes(43, 22)},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ServerHello(ps1, r.payload), 0);
        EXPECT_EQ(IdsInUse(), 2u);
    }
}

TEST_F(SslAffinity, BindingsExpireAndFollowTheServersState)
{
    const Bytes id = Id(16);
    ASSERT_EQ(ServerHello(ps1, HelloV3(2, 1, 1, id)), 1);
    // With weight 0 and the keep-affinity quiesce, a bound client still returns to ps1; a full
    // quiesce refuses it.
    SetServer(ps1, 1, 0, 1, EXC_QUIESCE_KEEP_AFFINITY);
    EXPECT_EQ(ChooseFor(id), ps1) << "weight 0, quiesced for new clients only";
    SetServer(ps1, 0, 0, 1, EXC_QUIESCE_FULL);
    EXPECT_EQ(ChooseFor(id), nullptr) << "quiesced for everything";
    SetServer(ps1, 1, 3, 1, EXC_QUIESCE_NONE);
    // At exactly the 60-second sticky time the binding holds; one second later it has expired and
    // its ID is back in the pool.
    kl_mem_set_time(1000000 + 60);
    EXPECT_EQ(ChooseFor(id), ps1) << "60 seconds old";
    kl_mem_set_time(1000000 + 61);
    EXPECT_EQ(ChooseFor(id), nullptr) << "older than the sticky time";
    EXPECT_EQ(IdsInUse(), 0u) << "the expired binding went with its ID";
}

}  // namespace
