/* GRE encapsulation on the memory backend: the outer header byte by byte and wide-area copies. */
#include <cstring>

#include "EXC_Executor.h"
#include "EXC_Gre.h"
#include "kernel_packet_builder.h"
#include "kernel_test_support.h"

using namespace kpb;

namespace {

// The fixture fails any test that leaves a socket buffer alive when it ends.
class Gre : public kt::ModuleTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(kl_skb_live_count(), 0) << "every socket buffer released";
        kt::ModuleTest::TearDown();
    }
};

/* The 28 outer bytes as the table gives them. */
std::vector<uint8_t> OuterHeader(uint32_t src, uint32_t dst, uint32_t proto, uint32_t key, size_t payload)
{
    // The expected outer header is a 20-byte IPv4 header followed by an 8-byte GRE header with a
    // key. It sets version/IHL 0x45, total length payload + 28, identification 0xDEAD, TTL 32 and
    // protocol 47, then GRE flags 0x2000 (key present), the GRE protocol and the key.
    std::vector<uint8_t> h(28, 0);
    Put8(h, 0, 0x45);
    Put16(h, 2, static_cast<uint32_t>(payload + 28));
    Put16(h, 4, 0xDEAD);
    Put8(h, 8, 32);
    Put8(h, 9, 47);
    Put32(h, 12, src);
    Put32(h, 16, dst);
    Put16(h, 20, 0x2000);
    Put16(h, 22, proto);
    Put32(h, 24, key);
    // The checksum is computed last, over the first 20 bytes while the checksum field is still
    // zero.
    Put16(h, 10, RefCkSum(h, 0, 20));
    return h;
}

TEST_F(Gre, OuterHeaderBytes)
{
    struct Case {
        const char* name;
        uint16_t proto;
        uint32_t key;
        uint16_t payload;
    };
    const Case cases[] = {{"high-availability message", 31415, 0xBEEFFEED, 100},
                          {"wide-area packet", 0x0800, 0xDEADBEEF, 60},
                          {"empty payload", 31415, 0xBEEFFEED, 0}};
    for (const Case& c : cases) {
        kl_sk_buff* skb = kl_alloc_skb(256, KL_GFP_ATOMIC);
        // 31 bytes of headroom leave room for the 28 header bytes. The 0x77 fill lets the byte at
        // offset 28 show that the payload was not touched.
        kl_skb_reserve(skb, 31);
        std::memset(skb->data, 0x77, 200);
        EXPECT_EQ(EXC_unipacket(skb, Wire(Ip(192, 0, 2, 2)), Wire(Ip(198, 51, 100, 3)), Wire(Ip(192, 0, 2, 1)), c.proto,
                                c.payload, c.key),
                  0);
        EXPECT_EQ(skb->len, c.payload + 28u) << c.name;
        EXPECT_EQ(skb->nh_raw, skb->data) << c.name;
        EXPECT_EQ(skb->protocol, Wire16(0x0800)) << c.name;
        std::vector<uint8_t> got(skb->data, skb->data + 28);
        EXPECT_EQ(got, OuterHeader(Ip(192, 0, 2, 2), Ip(198, 51, 100, 3), c.proto, c.key, c.payload)) << c.name;
        EXPECT_EQ(skb->data[28], 0x77) << c.name << ": payload untouched";
        kl_kfree_skb(skb);
    }
}

TEST_F(Gre, WideAreaCopyCarriesTheWholePacket)
{
    peTheZTExecutor->NFA = Wire(Ip(192, 0, 2, 2));
    std::vector<uint8_t> client = TcpPacket(IpFields{}, TcpFields{}, std::vector<uint8_t>(20, 0x41));
    // The client packet has 20 IPv4 bytes, 20 TCP bytes and 20 data bytes, 60 in total, and
    // wrapped it becomes 60 + 28 = 88.
    ASSERT_EQ(client.size(), 60u);
    kl_sk_buff* orig = kl_alloc_skb(128, KL_GFP_ATOMIC);
    kl_skb_reserve(orig, 16);
    std::memcpy(kl_skb_put(orig, 60), client.data(), 60);
    kl_sk_buff* cur = orig;
    // CntSndEncap is read first so that the test can check that one call raises it by exactly 1.
    uint32_t ulEncap = pdbgTheZTDebug->CntSndEncap;
    // On success cur is swapped for a new buffer holding the wrapped copy; orig stays unchanged
    // and both must be freed.
    ASSERT_EQ(EXC_iEncapsulatePacket(&cur, Wire(Ip(203, 0, 113, 21)), Wire(Ip(198, 51, 100, 1))), 0);
    ASSERT_NE(cur, orig);
    EXPECT_EQ(pdbgTheZTDebug->CntSndEncap - ulEncap, 1u);
    std::vector<uint8_t> b(cur->data, cur->data + cur->len);
    ASSERT_EQ(b.size(), 88u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 28),
              OuterHeader(Ip(192, 0, 2, 2), Ip(203, 0, 113, 21), 0x0800, 0xDEADBEEF, 60));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 28, b.end()), client);
    EXPECT_EQ(cur->dev, kl_dev_get_by_name("eth1"));
    // mac_raw sits 14 bytes before data, the length of an Ethernet header.
    EXPECT_EQ(cur->mac_raw + 14, cur->data);
    EXPECT_EQ(std::vector<uint8_t>(orig->data, orig->data + orig->len), client) << "the original is left as it was";
    kl_kfree_skb(cur);
    kl_kfree_skb(orig);
}

TEST_F(Gre, EncapsulationFailuresKeepTheCurrentPacket)
{
    struct Case {
        const char* name;
        uint32_t nfa, nextHop;
        bool bFailAlloc;
        uint32_t len;
    };
    // The last case fails on length: 65,508 + 28 = 65,536, one more than a 16-bit total length can
    // hold.
    const Case cases[] = {{"NFA not set", 0, Ip(198, 51, 100, 1), false, 40},
                          {"no device toward the next hop", Ip(192, 0, 2, 2), Ip(203, 0, 113, 1), false, 40},
                          {"no memory", Ip(192, 0, 2, 2), Ip(198, 51, 100, 1), true, 40},
                          /* The outer 16-bit total length cannot count it. */
                          {"longer than 65,507 bytes", Ip(192, 0, 2, 2), Ip(198, 51, 100, 1), false, 65508}};
    for (const Case& c : cases) {
        peTheZTExecutor->NFA = Wire(c.nfa);
        kl_sk_buff* orig = kl_alloc_skb(c.len + 24, KL_GFP_ATOMIC);
        kl_skb_put(orig, c.len);
        kl_sk_buff* cur = orig;
        // Atomic allocations are made to fail only around the call, so that the alloc and free of
        // the test itself still work.
        kl_mem_fail_atomic_allocs(c.bFailAlloc);
        EXPECT_EQ(EXC_iEncapsulatePacket(&cur, Wire(Ip(203, 0, 113, 21)), Wire(c.nextHop)), -1) << c.name;
        kl_mem_fail_atomic_allocs(false);
        EXPECT_EQ(cur, orig) << c.name;
        // After each failure exactly one buffer, the original, is alive.
        EXPECT_EQ(kl_skb_live_count(), 1) << c.name;
        kl_kfree_skb(orig);
    }
}

TEST_F(Gre, DenialOfServiceCommandAlwaysFails) { EXPECT_EQ(EXC_DOS_Attack(1, 2, 3, 4, 5, 6, 7, 8), -1); }

}  // namespace
