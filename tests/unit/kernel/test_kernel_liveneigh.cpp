/*
 * The live backend's neighbour table, driven by the kernel's neighbour
 * messages as its event socket brings them, without a network: a LAN of
 * thousands of senders whose entries come and go, and a next hop the
 * executor needs arriving after them.
 */
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

#include "KL_LiveInternal.h"
#include "kernel_test_support.h"

namespace {

/* One entry of the table: a device and an address (wire order). */
struct Hop {
    int32_t ifindex;
    uint32_t ulAddr;
};

/* The i-th sender of a large LAN, spread over devices so that every key differs. */
Hop Sender(uint32_t i) { return Hop{static_cast<int32_t>(100 + i / 250), htonl(0xCB007100u + 1 + i % 250)}; }

const Hop kServer1{7, htonl(0xC6336415u)}; /* 198.51.100.21 */
const Hop kServer2{7, htonl(0xC6336416u)}; /* 198.51.100.22 */

class LiveNeighbours : public ::testing::Test {
protected:
    void SetUp() override
    {
        kl_mem_start();
        kl_live::NeighReset();
    }
    void TearDown() override
    {
        kl_live::NeighReset();
        EXPECT_EQ(kl_skb_live_count(), 0);
        kl_mem_stop();
    }

    /* The kernel's message for an entry: new in a state, or gone. */
    static void Event(uint16_t usType, const Hop& hop, uint16_t usState)
    {
        struct {
            nlmsghdr nh;
            ndmsg ndm;
            uint8_t aucAttr[RTA_SPACE(4) + RTA_SPACE(6)];
        } msg{};
        msg.nh.nlmsg_len = sizeof(msg);
        msg.nh.nlmsg_type = usType;
        msg.ndm.ndm_family = AF_INET;
        msg.ndm.ndm_ifindex = hop.ifindex;
        msg.ndm.ndm_state = usState;
        auto* dst = reinterpret_cast<rtattr*>(msg.aucAttr);
        dst->rta_type = NDA_DST;
        dst->rta_len = RTA_LENGTH(4);
        std::memcpy(RTA_DATA(dst), &hop.ulAddr, 4);
        auto* ll = reinterpret_cast<rtattr*>(msg.aucAttr + RTA_SPACE(4));
        ll->rta_type = NDA_LLADDR;
        ll->rta_len = RTA_LENGTH(6);
        const uint8_t aucMac[6] = {0x02, 0, 0, static_cast<uint8_t>(hop.ifindex), static_cast<uint8_t>(hop.ulAddr >> 16),
                                   static_cast<uint8_t>(hop.ulAddr >> 24)};
        std::memcpy(RTA_DATA(ll), aucMac, 6);
        kl_live::NeighEvent(&msg.nh);
    }
    static bool Known(const Hop& hop)
    {
        uint8_t aucMac[6];
        return kl_live::NeighLookup(hop.ifindex, hop.ulAddr, aucMac);
    }
};

/* ARP requests from 4,500 senders, the kernel letting all but the last thousand go: a server added later is found. */
TEST_F(LiveNeighbours, EntriesTheKernelLetsGoGiveTheirSlotsBack)
{
    for (uint32_t i = 0; i < 4500; i++) {
        Event(RTM_NEWNEIGH, Sender(i), NUD_STALE);
        if (i >= 1000) Event(RTM_DELNEIGH, Sender(i - 1000), NUD_STALE);
    }
    Event(RTM_NEWNEIGH, kServer1, NUD_REACHABLE);
    EXPECT_TRUE(Known(kServer1));
    EXPECT_TRUE(Known(Sender(4499)));
    EXPECT_TRUE(Known(Sender(3500)));
    EXPECT_FALSE(Known(Sender(3499)));
    /* Entries that went are gone from the probes too: each of the thousand kept is still reached. */
    uint32_t ulFound = 0;
    for (uint32_t i = 3500; i < 4500; i++) ulFound += Known(Sender(i)) ? 1 : 0;
    EXPECT_EQ(ulFound, 1000u);
}

/*
 * All 4,500 senders' entries stay (a kernel told to keep that many): the
 * server the executor already sends to keeps its entry, and a server added
 * later, asked for by its first packet, gets one when the kernel answers.
 */
TEST_F(LiveNeighbours, NextHopsTheExecutorNeedsAreNotStarvedBySendersItDoesNot)
{
    Event(RTM_NEWNEIGH, kServer1, NUD_REACHABLE);
    ASSERT_TRUE(Known(kServer1));
    for (uint32_t i = 0; i < 4500; i++) Event(RTM_NEWNEIGH, Sender(i), NUD_STALE);
    EXPECT_TRUE(Known(kServer1));

    ASSERT_FALSE(Known(kServer2));
    kl_sk_buff* skb = kl_alloc_skb(64, KL_GFP_ATOMIC);
    ASSERT_NE(skb, nullptr);
    kl_skb_put(skb, 40);
    const uint64_t ullDropsBefore = kl_live::g_ullNeighDrops.load();
    kl_live::NeighHold(skb, kServer2.ifindex, kServer2.ulAddr); /* held by reference: no copy */
    EXPECT_EQ(skb->users.load(), 2);
    kl_kfree_skb(skb);
    Event(RTM_NEWNEIGH, kServer2, NUD_REACHABLE);
    EXPECT_TRUE(Known(kServer2));
    EXPECT_TRUE(Known(kServer1));
    /* The held packet left the list when the answer came (its device is not in this test: counted as dropped). */
    EXPECT_GT(kl_live::g_ullNeighDrops.load(), ullDropsBefore);
    EXPECT_EQ(kl_skb_live_count(), 0);
}

}  // namespace
