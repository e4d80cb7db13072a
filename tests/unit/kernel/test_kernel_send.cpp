/* The module's send side on the memory backend: the one builder of outgoing storage. */
#include <cstring>

#include "EXC_Executor.h"
#include "EXC_Send.h"
#include "kernel_packet_builder.h"
#include "kernel_test_support.h"

using namespace kpb;

namespace {

// Each test ends by switching forced allocation failure off and requiring that no socket buffer is
// still live, so a leak in any case fails that test.
class SendSide : public kt::ModuleTest {
protected:
    void TearDown() override
    {
        // Cleared before the base teardown, so a test that returned early from an assertion while
        // failures were forced cannot make the next test's allocations fail.
        kl_mem_fail_atomic_allocs(false);
        EXPECT_EQ(kl_skb_live_count(), 0) << "every socket buffer released";
        kt::ModuleTest::TearDown();
    }
};

TEST_F(SendSide, StorageFailsInOrderAndMakesNothing)
{
    // Each case passes every earlier check and trips only the next one, which pins the order NFA,
    // device, length, memory: case two would fail on length and memory too, yet must report
    // NoDevice.
    struct Case {
        const char* name;
        uint32_t nfa, target, len;
        bool bFailAlloc;
        EXC_SendFault want;
    };
    const uint32_t nfa = Ip(192, 0, 2, 2);
    // 0x10000 is 65536, one more than the 65535 a 16-bit total length can hold.
    const Case cases[] = {
        {"NFA not set (checked before the device)", 0, Ip(203, 0, 113, 1), 40, false, EXC_SendFault::NoNfa},
        {"no device toward the target", nfa, Ip(203, 0, 113, 1), 0x10000, true, EXC_SendFault::NoDevice},
        {"longer than the 16-bit total length", nfa, Ip(198, 51, 100, 1), 0x10000, true, EXC_SendFault::TooLong},
        {"no memory", nfa, Ip(198, 51, 100, 1), 40, true, EXC_SendFault::NoMemory},
    };
    for (const Case& c : cases) {
        peTheZTExecutor->NFA = Wire(c.nfa);
        // Failure is forced only around the storage call and lifted before the checks, so the
        // checks themselves never see failing allocations.
        kl_mem_fail_atomic_allocs(c.bFailAlloc);
        EXC_SendStorage st = EXC_SendNewStorage(Wire(c.target), c.len);
        kl_mem_fail_atomic_allocs(false);
        // Whatever the fault, a failed build returns a null buffer and leaves no buffer allocated.
        EXPECT_EQ(st.eFault, c.want) << c.name;
        EXPECT_EQ(st.skb, nullptr) << c.name;
        EXPECT_EQ(kl_skb_live_count(), 0) << c.name;
    }
}

TEST_F(SendSide, StorageHasTheLinkHeaderInFrontOfTheIpPacket)
{
    peTheZTExecutor->NFA = Wire(Ip(192, 0, 2, 2));
    // 0xFFFF is the largest length that must still succeed, one below the TooLong case above.
    for (uint32_t len : {1u, 88u, 0xFFFFu}) {
        EXC_SendStorage st = EXC_SendNewStorage(Wire(Ip(198, 51, 100, 1)), len);
        ASSERT_EQ(st.eFault, EXC_SendFault::None) << len;
        kl_sk_buff* skb = st.skb;
        kl_net_device* pdev = kl_dev_get_by_name("eth1");
        EXPECT_EQ(skb->dev, pdev) << len;
        EXPECT_EQ(skb->len, len) << len;
        EXPECT_EQ(st.ulLinkRoom, 16u) << "14 link bytes rounded up to 16";
        // The 14-byte link header is the destination (bytes 0 to 5), the source (6 to 11, the
        // device's address) and the type 0x0800 in bytes 12 and 13; the IP packet starts right
        // after it.
        EXPECT_EQ(skb->mac_raw + 14, skb->data) << len;
        EXPECT_GE(skb->mac_raw - skb->head, 16) << "headroom pad and the rounding stay free";
        EXPECT_EQ(std::memcmp(skb->mac_raw + 6, pdev->dev_addr, 6), 0) << "source link address";
        EXPECT_EQ(skb->mac_raw[12], 0x08) << len;
        EXPECT_EQ(skb->mac_raw[13], 0x00) << len;
        kl_kfree_skb(skb);
    }
}

/* A packet of storage with a UDP datagram toward dst, not yet on any route. */
kl_sk_buff* NewPacketTo(uint32_t dst)
{
    // Only the destination is set; every other IP field keeps the builder's default, and the
    // datagram runs from port 5000 to port 53.
    IpFields ip;
    ip.dst = dst;
    return kt::MakeSkb(UdpPacket(ip, 5000, 53));
}

/*
 * A next hop is walked once: later packets toward it take the kept route
 * without allocating (atomic allocations fail meanwhile), and a change of
 * routes or devices is seen by the very next packet.
 */
TEST_F(SendSide, NextHopIsKeptUntilRoutesOrDevicesChange)
{
    const uint32_t hop = Wire(Ip(198, 51, 100, 7));
    kl_sk_buff* apskb[8];
    for (kl_sk_buff*& skb : apskb) skb = NewPacketTo(hop);

    // Only this first send may allocate; forcing atomic allocations to fail for packets 1 to 4
    // proves they reuse the kept route.
    ASSERT_EQ(EXC_send_packet(apskb[0], hop), 0) << "the first packet walks and keeps the route";
    kl_mem_fail_atomic_allocs(true);
    for (int i = 1; i < 5; i++) EXPECT_EQ(EXC_send_packet(apskb[i], hop), 0) << "packet " << i;
    kl_mem_fail_atomic_allocs(false);
    std::vector<KL_MemPacket> sent = kl_mem_routed();
    // All five packets are recorded as routed through eth1 to the hop itself.
    ASSERT_EQ(sent.size(), 5u);
    for (const KL_MemPacket& p : sent) {
        EXPECT_EQ(p.dev, "eth1");
        EXPECT_EQ(p.ulNextHop, hop);
    }

    kl_mem_clear_records();
    kl_mem_add_route("198.51.100.7", 32, "198.51.100.1", "eth1");
    ASSERT_EQ(EXC_send_packet(apskb[5], hop), 0);
    sent = kl_mem_routed();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ulNextHop, Wire(Ip(198, 51, 100, 1))) << "a new route is taken at once";

    kl_mem_remove_device("eth1");
    // A return of -1 leaves the packet with the caller, so this test frees it, together with the
    // unsent eighth packet.
    EXPECT_EQ(EXC_send_packet(apskb[6], hop), -1) << "the device is gone: the caller keeps the packet";
    kl_kfree_skb(apskb[6]);
    kl_kfree_skb(apskb[7]);

    Unload();
    EXPECT_EQ(kl_mem_live_allocations(), 0) << "the unload gives back every kept route";
}

/* Hundreds of next hops, more than share a bucket of the kept table: each packet still takes its own route. */
TEST_F(SendSide, ManyNextHopsEachGoTheirOwnWay)
{
    struct Hop {
        uint32_t addr;
        const char* dev;
    };
    std::vector<Hop> hops;
    // i runs from 3 to 249, giving 247 hops on each of two subnets, 494 in all.
    for (uint32_t i = 3; i < 250; i++) {
        hops.push_back({Wire(Ip(192, 0, 2, i)), "eth0"});
        hops.push_back({Wire(Ip(198, 51, 100, i)), "eth1"});
    }
    // The first round fills the kept table and the second sends through the kept routes; both must
    // give each hop its own device and next hop.
    for (int round = 0; round < 2; round++) {
        kl_mem_clear_records();
        for (const Hop& h : hops) ASSERT_EQ(EXC_send_packet(NewPacketTo(h.addr), h.addr), 0);
        std::vector<KL_MemPacket> sent = kl_mem_routed();
        ASSERT_EQ(sent.size(), hops.size());
        for (size_t i = 0; i < hops.size(); i++) {
            // Records come back in send order, so index i of the sent list matches hops[i].
            ASSERT_EQ(sent[i].ulNextHop, hops[i].addr) << "round " << round << " hop " << i;
            ASSERT_EQ(sent[i].dev, hops[i].dev) << "round " << round << " hop " << i;
        }
    }
}

/* Storage made for a next hop carries its route, and a send toward another next hop takes the other route. */
TEST_F(SendSide, StorageCarriesTheRouteOfItsTarget)
{
    peTheZTExecutor->NFA = Wire(Ip(192, 0, 2, 2));
    const uint32_t hop = Wire(Ip(198, 51, 100, 7));
    EXC_SendStorage st = EXC_SendNewStorage(hop, 28);
    ASSERT_EQ(st.eFault, EXC_SendFault::None);
    ASSERT_NE(st.skb->dst, nullptr);
    // The buffer's route is read as a routing-table entry whose destination must be the target
    // hop.
    EXPECT_EQ(reinterpret_cast<kl_rtable*>(st.skb->dst)->rt_dst, hop);
    EXC_SendStorage other = EXC_SendNewStorage(hop, 28);
    ASSERT_EQ(other.eFault, EXC_SendFault::None);
    // A second storage for the same hop gets the identical route pointer.
    EXPECT_EQ(other.skb->dst, st.skb->dst) << "one kept route for one next hop";

    const uint32_t elsewhere = Wire(Ip(192, 0, 2, 21));
    // This storage was built for hop, but sending it toward another address must route it out
    // through eth0 to that address.
    ASSERT_EQ(EXC_send_packet(other.skb, elsewhere), 0);
    ASSERT_EQ(EXC_send_packet(st.skb, hop), 0);
    std::vector<KL_MemPacket> sent = kl_mem_routed();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].dev, "eth0");
    EXPECT_EQ(sent[0].ulNextHop, elsewhere);
    EXPECT_EQ(sent[1].dev, "eth1");
    EXPECT_EQ(sent[1].ulNextHop, hop);
}

}  // namespace
