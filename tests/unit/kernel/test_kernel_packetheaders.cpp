/*
 * Packet storage and the executor's own segments on the memory backend: the
 * header template and built segments byte by byte, data lengths with and
 * without options, replay of a buffered chain and freeing a chain.
 */
#include <algorithm>
#include <cstring>

#include "EXC_Checksum.h"
#include "EXC_Executor.h"
#include "EXC_PacketHeaders.h"
#include "kernel_packet_builder.h"
#include "kernel_test_support.h"

using namespace kpb;

namespace {

// Copies only the bytes from data to data+len, so headroom and tailroom never take part in a
// comparison and each vector holds the packet exactly as it would leave.
std::vector<uint8_t> BytesOf(const kl_sk_buff* skb) { return std::vector<uint8_t>(skb->data, skb->data + skb->len); }

// Each test starts with the module loaded by kt::ModuleTest::SetUp and the NFA set. TearDown then
// requires that the test released every socket buffer it made or received.
class PacketHeaders : public kt::ModuleTest {
protected:
    void SetUp() override
    {
        kt::ModuleTest::SetUp();
        // The NFA goes in wire order. SegmentFailuresLeaveNothingBehind shows that building a
        // segment fails while the NFA is zero, so every test that builds segments depends on this
        // line.
        peTheZTExecutor->NFA = Wire(Ip(192, 0, 2, 2));
    }
    void TearDown() override
    {
        // This runs before the base TearDown, so the count covers only what the test body left
        // live and not what module teardown might release.
        EXPECT_EQ(kl_skb_live_count(), 0) << "every socket buffer released";
        kt::ModuleTest::TearDown();
    }
};

TEST_F(PacketHeaders, TemplateBytesFollowTheTable)
{
    uint8_t t[40];
    // Filling with 0xEE first means any byte the init function leaves unwritten differs from the
    // zero it is expected to hold.
    std::memset(t, 0xEE, sizeof(t));
    EXC_vPHInitTcpIpHdrDefault(t);
    std::vector<uint8_t> got(t, t + 40);
    // The expected template starts as 40 zero bytes and gets only these fields: 0x45 (IPv4,
    // five-word header), total length 40, TTL 64, protocol 6 (TCP), data offset 0x50 (five words)
    // and window 1024.
    std::vector<uint8_t> want(40, 0);
    Put8(want, 0, 0x45);
    Put16(want, 2, 40);
    Put8(want, 8, 64);
    Put8(want, 9, 6);
    Put8(want, 32, 0x50);
    Put16(want, 34, 1024);
    // The IP checksum is taken while bytes 10–11 are still zero and only then stored; taking it
    // after storing would fold the checksum into itself.
    Put16(want, 10, RefCkSum(want, 0, 20));
    // The TCP checksum comes last because it depends on every other byte already being in place.
    Put16(want, 36, TcpCkSumOf(want));
    EXPECT_EQ(got, want);
    // The executor's own copy must equal a freshly built template, which shows that loading the
    // module filled it.
    EXPECT_EQ(std::memcmp(peTheZTExecutor->ucTcpIpHdrTemplate, t, 40), 0) << "filled at load";
}

/*
 * Only a segment with SYN carries the MSS option (RFC 9293 3.7.1): a SYN or
 * SYN-ACK is 44 bytes, data offset 6; an ACK, FIN or reset is the
 * template's 40 bytes, data offset 5, no option.
 */
TEST_F(PacketHeaders, BuiltSegmentsCarryTheirFlagsTheMssOnlyWithSynAndValidChecksums)
{
    // flags is the TCP flag byte expected at offset 33, and bMss says whether the four-byte MSS
    // option follows the 20-byte TCP header.
    struct Case {
        const char* name;
        int32_t iMod;
        uint8_t flags;
        bool bMss;
    };
    // The flag bytes are standard TCP bits: 0x12 SYN|ACK, 0x04 RST, 0x02 SYN, 0x10 ACK, 0x11
    // FIN|ACK.
    const Case cases[] = {{"syn-ack", MOD_SENDSYNACK, 0x12, true}, {"rst alone", MOD_SENDRST, 0x04, false},
                          {"syn", MOD_SENDSYN, 0x02, true},        {"ack", MOD_SENDACK, 0x10, false},
                          {"fin with ack", MOD_SENDFIN, 0x11, false}};
    for (const Case& c : cases) {
        // Value-initialised, so every SPRC field not set below is zero for the builder.
        SPRC s{};
        s.iMod = c.iMod;
        s.ulNextHopAddr = Wire(Ip(192, 0, 2, 10));
        s.srca = Wire(Ip(192, 0, 2, 100));
        s.dsta = Wire(Ip(192, 0, 2, 10));
        s.srcp = Wire16(80);
        s.dstp = Wire16(40000);
        s.seq = 0x11223344;
        s.ack = 0x55667788;
        // The IP ID is read before the build because each built segment must carry the counter
        // plus one. The uint16_t cast at the check lets 0xFFFF wrap to 0.
        uint16_t usIdBefore = peTheZTExecutor->usIpId;
        NetworkPacketStorage* pnps = nullptr;
        // On success the builder returns 0 and hands back new storage through pnps, which the test
        // then owns.
        ASSERT_EQ(EXC_iPktModCbr(peTheZTExecutor, &pnps, &s), 0) << c.name;
        kl_sk_buff* skb = EXC_SkbOf(pnps);
        std::vector<uint8_t> b = BytesOf(skb);
        // 44 = 20-byte IP header + 20-byte TCP header + 4-byte MSS option; without the option the
        // segment is the template's 40.
        const size_t ulLen = c.bMss ? 44u : 40u;
        ASSERT_EQ(b.size(), ulLen) << c.name;
        EXPECT_EQ(b[0], 0x45) << c.name;
        EXPECT_EQ(b[1], 0) << c.name;
        EXPECT_EQ(Get16(b, 2), ulLen) << c.name;
        EXPECT_EQ(Get16(b, 4), static_cast<uint16_t>(usIdBefore + 1)) << c.name;
        // Flags and fragment offset are both zero: no don't-fragment bit and not a fragment.
        EXPECT_EQ(Get16(b, 6), 0u) << c.name;
        EXPECT_EQ(b[8], 64) << c.name;
        EXPECT_EQ(b[9], 6) << c.name;
        EXPECT_EQ(Get32(b, 12), Ip(192, 0, 2, 100)) << c.name;
        EXPECT_EQ(Get32(b, 16), Ip(192, 0, 2, 10)) << c.name;
        EXPECT_EQ(Get16(b, 20), 80u) << c.name;
        EXPECT_EQ(Get16(b, 22), 40000u) << c.name;
        EXPECT_EQ(Get32(b, 24), 0x11223344u) << c.name;
        EXPECT_EQ(Get32(b, 28), 0x55667788u) << c.name;
        // 0x60 is a data offset of six words (24 bytes, the option included) and 0x50 is five
        // words.
        EXPECT_EQ(b[32], c.bMss ? 0x60 : 0x50) << c.name;
        EXPECT_EQ(b[33], c.flags) << c.name;
        EXPECT_EQ(Get16(b, 34), 1024u) << c.name;
        EXPECT_EQ(Get16(b, 38), 0u) << c.name;
        // Option kind 2, length 4, then the MSS big-endian as 0x02 0x18, i.e. 536 unless a command
        // has raised it.
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.end()),
                  c.bMss ? (std::vector<uint8_t>{2, 4, 0x02, 0x18}) : std::vector<uint8_t>{})
            << c.name;
        // Summing the whole 20-byte header with its stored checksum gives 0 only when that
        // checksum is right.
        EXPECT_EQ(RefCkSum(b, 0, 20), 0u) << c.name << ": IP checksum verifies";
        EXPECT_EQ(Get16(b, 36), TcpCkSumOf(b)) << c.name << ": TCP checksum verifies";
        /* Room for the link header in front, which the device built from its own address. */
        EXPECT_GE(kl_skb_headroom(skb), 14u) << c.name;
        EXPECT_EQ(skb->dev, kl_dev_get_by_name("eth0")) << c.name;
        // mac_raw sits exactly 14 bytes before data, so the link header and the IP packet are
        // contiguous.
        EXPECT_EQ(skb->mac_raw + 14, skb->data) << c.name;
        // Bytes 6–11 of the link header are its source address and must be eth0's own.
        EXPECT_EQ(std::memcmp(skb->mac_raw + 6, kt::kMacEth0, 6), 0) << c.name;
        // The builder leaves freeing to whoever takes the storage; freeing here keeps TearDown's
        // live count at zero.
        kl_kfree_skb(skb);
    }
}

/*
 * The executor's own segments advertise the window their operation gives,
 * any value, a closed window too. An operation that gives none (zeroed):
 * a built segment has the template's, a kept client packet sent again keeps
 * the one it came with.
 */
TEST_F(PacketHeaders, OwnSegmentsAdvertiseTheOperationsWindowWhenItGivesOne)
{
    // bGiven decides whether EXC_SPRCSetWindow is called. usBuilt is the window expected in the
    // built ACK and usReplayed the one expected in the replayed client packet.
    struct Case {
        const char* name;
        bool bGiven;
        uint16_t usWindow;
        uint16_t usBuilt, usReplayed;
    };
    // Only the first case leaves the window unset; "a closed window" sets 0 explicitly, and 0 must
    // still be written rather than read as "none given".
    const Case cases[] = {{"none given", false, 0, 1024, 8192},
                          {"an open window", true, 60000, 60000, 60000},
                          {"a closed window", true, 0, 0, 0},
                          {"the largest", true, 65535, 65535, 65535}};
    for (const Case& c : cases) {
        SPRC s{};
        s.iMod = MOD_SENDACK;
        s.ulNextHopAddr = Wire(Ip(192, 0, 2, 10));
        if (c.bGiven) EXC_SPRCSetWindow(&s, c.usWindow);
        NetworkPacketStorage* pnps = nullptr;
        ASSERT_EQ(EXC_iPktModCbr(peTheZTExecutor, &pnps, &s), 0) << c.name;
        std::vector<uint8_t> b = BytesOf(EXC_SkbOf(pnps));
        EXPECT_EQ(Get16(b, 34), c.usBuilt) << c.name << ": built";
        EXPECT_EQ(Get16(b, 36), TcpCkSumOf(b)) << c.name << ": built, TCP checksum verifies";
        // The built ACK is freed before the replay is set up, so only one buffer is live at a
        // time.
        kl_kfree_skb(EXC_SkbOf(pnps));

        TcpFields t;
        t.flags = 0x18;
        // This pins the builder's default window, because the "none given" replay expects exactly
        // this 8192 to survive.
        ASSERT_EQ(t.window, 8192);
        kl_sk_buff* skb = kt::MakeSkb(TcpPacket(IpFields{}, t, std::vector<uint8_t>(100, 0x61)));
        // The same SPRC is reused and only iMod changes, so any window set at 141 also applies to
        // the replay.
        s.iMod = MOD_SENDDATA;
        // The replay rewrites the client's buffer in place; ownership stays with the test, which
        // frees it at 158.
        EXPECT_EQ(EXC_PHSendBufferedData(EXC_NpsOf(skb), &s), 0) << c.name;
        b = BytesOf(skb);
        EXPECT_EQ(Get16(b, 34), c.usReplayed) << c.name << ": replayed";
        EXPECT_EQ(Get16(b, 36), TcpCkSumOf(b)) << c.name << ": replayed, TCP checksum verifies";
        kl_kfree_skb(skb);
    }
}

/*
 * The operator raises the MSS through the command device (command 53,
 * sub-command 36); every built SYN and SYN-ACK then carries it (no other
 * segment carries the option), and the settings report (command 1) shows
 * it. The executor keeps the low 16 bits.
 */
TEST_F(PacketHeaders, TheMssSetByCommandReachesEverySynAndTheReport)
{
    struct Case {
        const char* name;
        // ulArg is the 32-bit value sent by command; usMss is what should appear in SYNs and in
        // the report.
        uint32_t ulArg;
        uint16_t usMss;
    };
    // 0x105B4 keeps only its low 16 bits, 0x05B4, which is 1460, the same as the first case.
    const Case cases[] = {{"Ethernet", 1460, 1460}, {"jumbo frames", 8960, 8960}, {"low 16 bits", 0x105B4, 1460}};
    for (const Case& c : cases) {
        std::vector<uint8_t> set = kt::Record(XMiscOff::kSize, 53, XMiscOff::kSize);
        kt::PutLe32(set, XMiscOff::kSubCommand, 36);
        // The cast only changes the type PutLe32 takes; the 32 bits written are the same.
        kt::PutLe32(set, XMiscOff::kArg1, static_cast<int32_t>(c.ulArg));
        ASSERT_EQ(kt::Ioctl(set).iResult, 0) << c.name;
        // Both kinds that carry the option are checked after each setting.
        for (int32_t iMod : {MOD_SENDSYNACK, MOD_SENDSYN}) {
            SPRC s{};
            s.iMod = iMod;
            s.ulNextHopAddr = Wire(Ip(192, 0, 2, 10));
            NetworkPacketStorage* pnps = nullptr;
            ASSERT_EQ(EXC_iPktModCbr(peTheZTExecutor, &pnps, &s), 0) << c.name;
            std::vector<uint8_t> b = BytesOf(EXC_SkbOf(pnps));
            EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.end()),
                      (std::vector<uint8_t>{2, 4, static_cast<uint8_t>(c.usMss >> 8), static_cast<uint8_t>(c.usMss)}))
                << c.name << ", iMod " << iMod;
            EXPECT_EQ(Get16(b, 36), TcpCkSumOf(b)) << c.name << ": TCP checksum verifies";
            kl_kfree_skb(EXC_SkbOf(pnps));
        }
        std::vector<uint8_t> status = kt::Record(ExecutorStatusOff::kSize, 1, ExecutorStatusOff::kSize);
        ASSERT_EQ(kt::Ioctl(status).iResult, 0) << c.name;
        // The report stores the MSS little-endian; << binds tighter than |, so this reads low |
        // high << 8.
        EXPECT_EQ(status[ExecutorStatusOff::kProxyMss] | status[ExecutorStatusOff::kProxyMss + 1] << 8, c.usMss)
            << c.name << ": the settings report shows it";
    }
}

TEST_F(PacketHeaders, SegmentFailuresLeaveNothingBehind)
{
    struct Case {
        const char* name;
        int32_t iMod;
        uint32_t nfa, nextHop;
        bool bFailAlloc;
        // noNpsCounted is how far CntNoNPSAvail should rise; only the allocation failure case
        // counts.
        uint32_t noNpsCounted;
    };
    const Case cases[] = {
        {"not a segment kind", MOD_NAT, Ip(192, 0, 2, 2), Ip(192, 0, 2, 10), false, 0},
        {"NFA not set", MOD_SENDSYN, 0, Ip(192, 0, 2, 10), false, 0},
        {"no device toward the next hop", MOD_SENDSYN, Ip(192, 0, 2, 2), Ip(203, 0, 113, 9), false, 0},
        {"no memory", MOD_SENDSYN, Ip(192, 0, 2, 2), Ip(192, 0, 2, 10), true, 1},
    };
    for (const Case& c : cases) {
        // The NFA is set on every pass, because the "NFA not set" case zeroes it.
        peTheZTExecutor->NFA = Wire(c.nfa);
        uint32_t ulNoNps = pdbgTheZTDebug->CntNoNPSAvail;
        kl_mem_fail_atomic_allocs(c.bFailAlloc);
        SPRC s{};
        s.iMod = c.iMod;
        s.ulNextHopAddr = Wire(c.nextHop);
        NetworkPacketStorage* pnps = reinterpret_cast<NetworkPacketStorage*>(&s);
        EXPECT_EQ(EXC_iPktModCbr(peTheZTExecutor, &pnps, &s), -1) << c.name;
        kl_mem_fail_atomic_allocs(false);
        EXPECT_EQ(pnps, nullptr) << c.name;
        // Even when allocation fails part way, no socket buffer may stay live.
        EXPECT_EQ(kl_skb_live_count(), 0) << c.name;
        EXPECT_EQ(pdbgTheZTDebug->CntNoNPSAvail - ulNoNps, c.noNpsCounted) << c.name;
    }
}

TEST_F(PacketHeaders, LengthsUseTheHeaderLengthFields)
{
    // ipOpt and tcpOpt count 4-byte option words; payload is the byte count after both headers.
    struct Case {
        const char* name;
        uint32_t ipOpt, tcpOpt;
        size_t payload;
        int32_t dataLen;
        uint32_t hdrLen;
    };
    // Header length = 40 + 4·(ipOpt + tcpOpt): 2 IP words give 48, 3 TCP words give 52, and one of
    // each gives 48.
    const Case cases[] = {{"plain", 0, 0, 10, 10, 40},
                          {"no payload", 0, 0, 0, 0, 40},
                          {"ip options", 2, 0, 7, 7, 48},
                          {"tcp options", 0, 3, 100, 100, 52},
                          {"both", 1, 1, 1, 1, 48}};
    for (const Case& c : cases) {
        IpFields ip;
        ip.optionWords = c.ipOpt;
        TcpFields t;
        t.optionWords = c.tcpOpt;
        kl_sk_buff* skb = kt::MakeSkb(TcpPacket(ip, t, std::vector<uint8_t>(c.payload, 0x61)));
        EXPECT_EQ(EXC_PHGetTcpDataLen(EXC_NpsOf(skb)), c.dataLen) << c.name;
        EXPECT_EQ(EXC_PHGetTcpIpHeaderLength(EXC_NpsOf(skb)), c.hdrLen) << c.name;
        // The TCP header is found from the IP header length field alone: 20 + 4·ipOpt bytes in.
        EXPECT_EQ(EXC_PHGetTcpHdrFromIpHdr(skb->data), skb->data + 20 + 4 * c.ipOpt) << c.name;
        kl_kfree_skb(skb);
    }
    /* Storage too short for its headers, and no storage at all. */
    std::vector<uint8_t> p = TcpPacket(IpFields{}, TcpFields{});
    // Thirty bytes hold the whole IP header but only 10 of the 20 TCP header bytes, so both length
    // functions must give 0 instead of reading past the end.
    p.resize(30);
    kl_sk_buff* skb = kt::MakeSkb(p);
    EXPECT_EQ(EXC_PHGetTcpDataLen(EXC_NpsOf(skb)), 0);
    EXPECT_EQ(EXC_PHGetTcpIpHeaderLength(EXC_NpsOf(skb)), 0u);
    kl_kfree_skb(skb);
    // A null chain has no data, so its length is 0.
    EXPECT_EQ(EXC_PHGetChainedTcpDataLen(nullptr), 0u);
}

TEST_F(PacketHeaders, ReplayedChainCarriesConsecutiveSequenceNumbers)
{
    // The payloads add up to 350 bytes, which is also the chained data length checked at 279.
    const size_t sizes[] = {100, 200, 50};
    kl_sk_buff* apskb[3];
    for (int i = 0; i < 3; i++) {
        TcpFields t;
        t.flags = 0x18;
        // Each segment starts with its own sequence number 777+i, which the replay must overwrite.
        t.seq = 777 + static_cast<uint32_t>(i);
        apskb[i] = kt::MakeSkb(TcpPacket(IpFields{}, t, std::vector<uint8_t>(sizes[i], static_cast<uint8_t>(i))));
        // The buffers are linked through next, so the first one's storage stands for the whole
        // chain.
        if (i > 0) apskb[i - 1]->next = apskb[i];
    }
    NetworkPacketStorage* pnps = EXC_NpsOf(apskb[0]);
    EXPECT_EQ(EXC_PHGetChainedTcpDataLen(pnps), 350u);
    SPRC s{};
    s.iMod = MOD_SENDDATA;
    s.srca = Wire(Ip(198, 51, 100, 2));
    s.dsta = Wire(Ip(198, 51, 100, 21));
    s.srcp = Wire16(61000);
    s.dstp = Wire16(8080);
    // 0xFFFFFF00 + 100 = 0xFFFFFF64; adding another 200 gives 0x1_0000002C, which wraps to 0x2C in
    // 32 bits.
    s.seq = 0xFFFFFF00; /* wraps within the chain */
    s.ack = 42;
    SPRC sBefore = s;
    EXPECT_EQ(EXC_PHSendBufferedData(pnps, &s), 0);
    // The replay works out each segment's number from its own running offset and does not move
    // s.seq forward.
    EXPECT_EQ(std::memcmp(&s, &sBefore, sizeof(s)), 0) << "the SPRC is unchanged";
    const uint32_t expectSeq[] = {0xFFFFFF00, 0xFFFFFF64, 0x0000002C};
    for (int i = 0; i < 3; i++) {
        std::vector<uint8_t> b = BytesOf(apskb[i]);
        EXPECT_EQ(Get32(b, 24), expectSeq[i]) << i;
        EXPECT_EQ(Get32(b, 28), 42u) << i;
        EXPECT_EQ(Get32(b, 12), Ip(198, 51, 100, 2)) << i;
        EXPECT_EQ(Get32(b, 16), Ip(198, 51, 100, 21)) << i;
        EXPECT_EQ(Get16(b, 20), 61000u) << i;
        EXPECT_EQ(Get16(b, 22), 8080u) << i;
        EXPECT_EQ(RefCkSum(b, 0, 20), 0u) << i;
        EXPECT_EQ(Get16(b, 36), TcpCkSumOf(b)) << i;
    }
    uint32_t ulFreed = pdbgTheZTDebug->CntNpsFree;
    // Freeing the head releases all three linked buffers, as the freed counter rising by 3 shows.
    // The test frees none of them on its own.
    EXPECT_EQ(EXC_PHFreeNetworkPacketStorage(pnps), 0);
    EXPECT_EQ(pdbgTheZTDebug->CntNpsFree - ulFreed, 3u);
    // Null storage is accepted and still returns 0.
    EXPECT_EQ(EXC_PHFreeNetworkPacketStorage(nullptr), 0);
}

TEST_F(PacketHeaders, StorageAccessorsSeeTheSocketBuffer)
{
    kl_sk_buff* a = kt::MakeSkb(TcpPacket(IpFields{}, TcpFields{}));
    kl_sk_buff* b = kt::MakeSkb(TcpPacket(IpFields{}, TcpFields{}));
    EXC_NPSSetNext(EXC_NpsOf(a), EXC_NpsOf(b));
    EXPECT_EQ(EXC_NPSGetNext(EXC_NpsOf(a)), EXC_NpsOf(b));
    EXPECT_EQ(EXC_NPSGetNext(EXC_NpsOf(b)), nullptr);
    EXPECT_EQ(EXC_NPSGetData(EXC_NpsOf(a)), a->data);
    EXPECT_EQ(EXC_NPSGetLength(EXC_NpsOf(a)), 40u);
    // Only a is freed, so b is released only by following the link set at 313, or TearDown's zero
    // count fails.
    EXC_PHFreeNetworkPacketStorage(EXC_NpsOf(a));
}

}  // namespace

/*
 * Error traces of the segment builder need a positive trace level (level 0
 * messages: a trace level of 0 writes nothing, a negative one never writes
 * them); a sniff line needs a trace level at least its own level.
 */
TEST_F(PacketHeaders, ErrorTracesAndSniffLinesFollowTheTraceLevel)
{
    struct Case {
        const char* name;
        int32_t iTraceLevel;
        uint32_t errorLines; /* a refused segment kind: one error line */
        uint32_t sniffLines; /* a TCP packet sniffed at level 5 */
    };
    const Case cases[] = {
        {"trace level 0 writes nothing", 0, 0, 0},
        {"trace level 1 writes the error only", 1, 1, 0},
        {"trace level 5 writes both", 5, 1, 1},
        {"trace level -5 writes neither", -5, 0, 0},
        {"trace level -1 writes neither", -1, 0, 0},
    };
    // One buffer serves every case and is freed only after the loop.
    kl_sk_buff* skb = kt::MakeSkb(TcpPacket(IpFields{}, TcpFields{}));
    for (const Case& c : cases) {
        peTheZTExecutor->TraceLevel = c.iTraceLevel;
        // The same log mask is set on each pass, so only the trace level differs between cases.
        peTheZTExecutor->ulLogMask = 0x40 | 0x8000;
        uint32_t ulBefore = plogTheZTLog->ulMsgCount;
        SPRC s{};
        s.iMod = MOD_NAT;
        NetworkPacketStorage* pnps = nullptr;
        // MOD_NAT is not a segment kind, so the builder refuses it and tries to write one error
        // line.
        EXPECT_EQ(EXC_iPktModCbr(peTheZTExecutor, &pnps, &s), -1) << c.name;
        EXPECT_EQ(plogTheZTLog->ulMsgCount - ulBefore, c.errorLines) << c.name;
        ulBefore = plogTheZTLog->ulMsgCount;
        // The sniff call comes after the error count is taken again, so each count covers exactly
        // one source.
        EXC_vPHSniff(EXC_NpsOf(skb), 1, 5);
        EXPECT_EQ(plogTheZTLog->ulMsgCount - ulBefore, c.sniffLines) << c.name;
    }
    // Tracing goes back to level 0 so it writes nothing in later tests.
    peTheZTExecutor->TraceLevel = 0;
    kl_kfree_skb(skb);
}

/* ---- initial sequence numbers ---- */

namespace {

// A fixed key makes these numbers the same on every run, unlike the key drawn at module load.
const EXC_SipKey kIsnKey = {0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
const uint32_t kIsnCluster = Ip(192, 0, 2, 10);
const uint32_t kIsnClient = Ip(203, 0, 113, 7);
// The address the probing SYNs come from in ProbeSynsTellNothingOfAnotherConnectionsNumber.
const uint32_t kProbe = Ip(198, 51, 100, 66);
/* Far: about a million numbers, as many guesses as it would take to hit one (the old numbers were within 4,096). */
constexpr uint32_t kFar = 1u << 20;

/* A client's SYN to a cluster port, as the packet decision hands it on. */
IPDataPacket IsnSyn(uint32_t ulClient, uint16_t usClientPort, uint32_t ulCluster = kIsnCluster,
                    uint16_t usClusterPort = 80, uint32_t ulSeq = 1000)
{
    // Value-initialised: every field not set below is zero, and 382 marks the packet as a bare
    // SYN.
    IPDataPacket p{};
    p.da = Wire(ulCluster);
    p.dp = Wire16(usClusterPort);
    p.sa = Wire(ulClient);
    p.sp = Wire16(usClientPort);
    p.seq = ulSeq;
    p.f = 0x02;
    return p;
}

// Uses kIsnKey unless a test passes another key, so results depend only on the packet, the key and
// the clock.
uint32_t Isn(const IPDataPacket& p, const EXC_SipKey& key = kIsnKey) { return EXC_ulPHGetNextTcpSeqNum(&key, &p); }

/* How far apart two numbers lie on the 2^32 circle. */
uint32_t Apart(uint32_t a, uint32_t b) { return std::min(a - b, b - a); }

/* The clock at 1,000,000 s and llUsec microseconds. */
void SetClockUsec(int64_t llUsec) { kl_mem_set_time(1000000 + llUsec / 1000000, llUsec % 1000000); }

}  // namespace

TEST_F(PacketHeaders, InitialNumbersOfOneConnectionMoveOnEveryFourMicroseconds)
{
    const IPDataPacket syn = IsnSyn(kIsnClient, 40000);
    SetClockUsec(0);
    // All later numbers of this connection are measured against this base, taken at 0 µs.
    const uint32_t ulBase = Isn(syn);
    // Two calls with no time between them agree, so a call keeps no counter that moves the next
    // result.
    EXPECT_EQ(Isn(syn), ulBase) << "a SYN moves nothing that the next one sees";
    // The client's own sequence number (0xABCDEF) does not feed into the result.
    EXPECT_EQ(Isn(IsnSyn(kIsnClient, 40000, kIsnCluster, 80, 0xABCDEF)), ulBase)
        << "another initial number of the client's changes nothing";
    struct Case {
        const char* name;
        int64_t llUsec;
        uint32_t ulTicks;
    };
    // Ticks = µs / 4 rounded down: 7 µs → 1, 1,000,000 µs → 250,000. 4·2^32 µs is 2^32 ticks,
    // which is 0 modulo 2^32.
    const Case cases[] = {
        {"3 us later: the same tick", 3, 0},
        {"4 us later: one tick", 4, 1},
        {"7 us later: still one", 7, 1},
        {"8 us later: two", 8, 2},
        {"one second later", 1000000, 250000},
        {"one minute later", 60000000, 15000000},
        {"2^32 ticks later the clock has come round", 4ll << 32, 0},
        {"and one tick beyond", (4ll << 32) + 4, 1},
    };
    for (const Case& c : cases) {
        SetClockUsec(c.llUsec);
        // The subtraction is unsigned, so a count that came round gives 0, and one tick past it
        // gives 1.
        EXPECT_EQ(Isn(syn) - ulBase, c.ulTicks) << c.name;
    }
}

TEST_F(PacketHeaders, InitialNumbersOfOtherConnectionsOrKeysLieFarApart)
{
    SetClockUsec(0);
    const uint32_t ulBase = Isn(IsnSyn(kIsnClient, 40000));
    struct Case {
        const char* name;
        IPDataPacket syn;
        EXC_SipKey key;
    };
    // Each case changes one thing: a port, an address, the swapped direction or a single key bit.
    // Every result must lie at least 2^20 from the base on the circle.
    const Case cases[] = {
        {"the next client port", IsnSyn(kIsnClient, 40001), kIsnKey},
        {"the next client address", IsnSyn(kIsnClient + 1, 40000), kIsnKey},
        {"another cluster port", IsnSyn(kIsnClient, 40000, kIsnCluster, 443), kIsnKey},
        {"another cluster address", IsnSyn(kIsnClient, 40000, kIsnCluster + 1), kIsnKey},
        {"the addresses swapped", IsnSyn(kIsnCluster, 40000, kIsnClient), kIsnKey},
        {"the ports swapped", IsnSyn(kIsnClient, 80, kIsnCluster, 40000), kIsnKey},
        {"one bit of the key's first half", IsnSyn(kIsnClient, 40000), {kIsnKey.ullK0 ^ 1, kIsnKey.ullK1}},
        {"one bit of the key's second half", IsnSyn(kIsnClient, 40000), {kIsnKey.ullK0, kIsnKey.ullK1 ^ (1ull << 63)}},
    };
    for (const Case& c : cases) EXPECT_GE(Apart(Isn(c.syn, c.key), ulBase), kFar) << c.name;
}

/*
 * What an attacker learns from its own SYNs' answers does not bring it near
 * the number of a connection it forges: not even from many probes, taken
 * just before, from the next port of the same address.
 */
TEST_F(PacketHeaders, ProbeSynsTellNothingOfAnotherConnectionsNumber)
{
    // All probes are taken at 0 µs; llUsecLater is when the victim's number is drawn.
    struct Case {
        const char* name;
        uint32_t ulProbe;      /* the attacker's address */
        uint32_t ulProbes;     /* its SYNs, from ports 50000 on, all at the start */
        int64_t llUsecLater;   /* when the forged SYN comes */
        uint32_t ulVictim;     /* its source */
        uint16_t usVictimPort;
    };
    const Case cases[] = {
        {"at once, the probe's next port", kProbe, 1, 0, kProbe, 50001},
        {"4 us later, the legitimate client", kProbe, 1, 4, kIsnClient, 40000},
        {"1 ms later, the next address", kProbe, 1, 1000, kProbe + 1, 50000},
        {"after 64 probes, the legitimate client", kProbe, 64, 0, kIsnClient, 40000},
        {"after 64 probes, the port after them", kProbe, 64, 0, kProbe, 50064},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetClockUsec(0);
        std::vector<uint32_t> probes;
        // Probe ports are 50000, 50001, …, so "the port after them" in the last case is 50064.
        for (uint32_t i = 0; i < c.ulProbes; i++)
            probes.push_back(Isn(IsnSyn(c.ulProbe, static_cast<uint16_t>(50000 + i))));
        SetClockUsec(c.llUsecLater);
        const uint32_t ulVictim = Isn(IsnSyn(c.ulVictim, c.usVictimPort));
        /* The best guess from a probe is its number moved on by the clock. */
        const uint32_t ulTicks = static_cast<uint32_t>(c.llUsecLater / 4);
        // Every probe's number moved on by that clock shift must still be at least 2^20 from the
        // victim's.
        for (uint32_t ulProbeIsn : probes) EXPECT_GE(Apart(ulVictim, ulProbeIsn + ulTicks), kFar);
    }
}

TEST_F(PacketHeaders, EveryLoadDrawsAnotherKey)
{
    // The key drawn at the fixture's load is saved for comparison after a reload.
    const EXC_SipKey first = peTheZTExecutor->keyTcpSeq;
    EXPECT_TRUE(first.ullK0 != 0 || first.ullK1 != 0);
    // The module is unloaded and loaded again, and m_bLoaded is set, so the fixture still unloads
    // it at the end.
    Unload();
    ASSERT_EQ(kl_module_init(init_module), 0);
    m_bLoaded = true;
    const EXC_SipKey second = peTheZTExecutor->keyTcpSeq;
    // The two loads must have drawn different keys, differing in at least one half.
    EXPECT_TRUE(first.ullK0 != second.ullK0 || first.ullK1 != second.ullK1);
    SetClockUsec(0);
    const IPDataPacket syn = IsnSyn(kIsnClient, 40000);
    // At the same clock, the same SYN under the two keys gives numbers at least 2^20 apart.
    EXPECT_GE(Apart(Isn(syn, first), Isn(syn, second)), kFar) << "the numbers of the last load are no guide";
}
