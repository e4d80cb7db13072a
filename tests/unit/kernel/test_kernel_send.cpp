/* The module's send side on the memory backend: the one builder of outgoing storage. */
#include <cstring>

#include "EXC_Executor.h"
#include "EXC_Send.h"
#include "kernel_packet_builder.h"
#include "kernel_test_support.h"

using namespace kpb;

namespace {

class SendSide : public kt::ModuleTest {
protected:
    void TearDown() override
    {
        kl_mem_fail_atomic_allocs(false);
        EXPECT_EQ(kl_skb_live_count(), 0) << "every socket buffer released";
        kt::ModuleTest::TearDown();
    }
};

TEST_F(SendSide, StorageFailsInOrderAndMakesNothing)
{
    struct Case {
        const char* name;
        uint32_t nfa, target, len;
        bool bFailAlloc;
        EXC_SendFault want;
    };
    const uint32_t nfa = Ip(192, 0, 2, 2);
    const Case cases[] = {
        {"NFA not set (checked before the device)", 0, Ip(203, 0, 113, 1), 40, false, EXC_SendFault::NoNfa},
        {"no device toward the target", nfa, Ip(203, 0, 113, 1), 0x10000, true, EXC_SendFault::NoDevice},
        {"longer than the 16-bit total length", nfa, Ip(198, 51, 100, 1), 0x10000, true, EXC_SendFault::TooLong},
        {"no memory", nfa, Ip(198, 51, 100, 1), 40, true, EXC_SendFault::NoMemory},
    };
    for (const Case& c : cases) {
        peTheZTExecutor->NFA = Wire(c.nfa);
        kl_mem_fail_atomic_allocs(c.bFailAlloc);
        EXC_SendStorage st = EXC_SendNewStorage(Wire(c.target), c.len);
        kl_mem_fail_atomic_allocs(false);
        EXPECT_EQ(st.eFault, c.want) << c.name;
        EXPECT_EQ(st.skb, nullptr) << c.name;
        EXPECT_EQ(kl_skb_live_count(), 0) << c.name;
    }
}

TEST_F(SendSide, StorageHasTheLinkHeaderInFrontOfTheIpPacket)
{
    peTheZTExecutor->NFA = Wire(Ip(192, 0, 2, 2));
    for (uint32_t len : {1u, 88u, 0xFFFFu}) {
        EXC_SendStorage st = EXC_SendNewStorage(Wire(Ip(198, 51, 100, 1)), len);
        ASSERT_EQ(st.eFault, EXC_SendFault::None) << len;
        kl_sk_buff* skb = st.skb;
        kl_net_device* pdev = kl_dev_get_by_name("eth1");
        EXPECT_EQ(skb->dev, pdev) << len;
        EXPECT_EQ(skb->len, len) << len;
        EXPECT_EQ(st.ulLinkRoom, 16u) << "14 link bytes rounded up to 16";
        EXPECT_EQ(skb->mac_raw + 14, skb->data) << len;
        EXPECT_GE(skb->mac_raw - skb->head, 16) << "headroom pad and the rounding stay free";
        EXPECT_EQ(std::memcmp(skb->mac_raw + 6, pdev->dev_addr, 6), 0) << "source link address";
        EXPECT_EQ(skb->mac_raw[12], 0x08) << len;
        EXPECT_EQ(skb->mac_raw[13], 0x00) << len;
        kl_kfree_skb(skb);
    }
}

}  // namespace
