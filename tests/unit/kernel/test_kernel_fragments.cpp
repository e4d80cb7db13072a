/*
 * Fragmented datagrams through the receive hook and the real decision on
 * the memory backend: later fragments leave exactly as their first fragment
 * did, wrapped in GRE toward a remote server too, and never follow a server
 * that was deleted in between.
 */
#include <vector>

#include "EXC_Executor.h"
#include "kernel_config.h"
#include "kernel_packet_builder.h"
#include "kernel_test_support.h"

using namespace kpb;

namespace {

const uint32_t kRemote = Ip(203, 0, 113, 21);
const uint32_t kLocal = Ip(192, 0, 2, 21);

/* A UDP datagram to the cluster's port 53 with 24 bytes of data, as two fragments: 24 bytes at 0, then 8 at 24. */
std::vector<std::vector<uint8_t>> Fragments(uint16_t usId)
{
    IpFields ip;
    ip.id = usId;
    ip.frag = 0;
    const std::vector<uint8_t> whole = UdpPacket(ip, 5353, 53, std::vector<uint8_t>(24, 0x61));
    const std::vector<uint8_t> data(whole.begin() + 20, whole.end());
    ip.proto = 17;
    ip.frag = 0x2000; /* more fragments */
    std::vector<uint8_t> first = IpHeader(ip, 24);
    first.insert(first.end(), data.begin(), data.begin() + 24);
    ip.frag = 3; /* offset 24 bytes, the last */
    std::vector<uint8_t> second = IpHeader(ip, 8);
    second.insert(second.end(), data.begin() + 24, data.end());
    return {first, second};
}

/* Where one routed packet went: the inner datagram's identification and fragment field, and its GRE outer destination (0 if not wrapped). */
struct Sent {
    uint32_t ulId, ulFrag, ulOuterDst;
};

std::vector<Sent> SentPackets()
{
    std::vector<Sent> v;
    for (const KL_MemPacket& p : kl_mem_routed()) {
        const bool bGre = p.bytes[9] == 47;
        const size_t in = bGre ? 28 : 0;
        v.push_back({Get16(p.bytes, in + 4), Get16(p.bytes, in + 6), bGre ? Get32(p.bytes, 16) : 0});
    }
    return v;
}

class Fragments_ : public kt::ModuleTest {
protected:
    void SetUp() override
    {
        kt::ModuleTest::SetUp();
        ASSERT_TRUE(kcfg::Configure());
        kl_mem_clear_records();
    }
    void TearDown() override
    {
        kl_mem_clear_records();
        EXPECT_EQ(kl_skb_live_count(), 0) << "every socket buffer released exactly once";
        kt::ModuleTest::TearDown();
    }
    static void Send(const std::vector<uint8_t>& p) { kl_mem_inject_ip("eth0", p); }
};

}  // namespace

/* Two datagrams, one to each server of the port (local, then remote, in turns): every fragment leaves as its first did. */
TEST_F(Fragments_, LaterFragmentsLeaveLikeTheFirstAlsoInGre)
{
    for (uint16_t usId : {0x100, 0x101})
        for (const std::vector<uint8_t>& f : Fragments(usId)) Send(f);
    const std::vector<Sent> sent = SentPackets();
    ASSERT_EQ(sent.size(), 4u);
    for (uint16_t usId : {0x100, 0x101}) {
        SCOPED_TRACE(usId);
        std::vector<Sent> mine;
        for (const Sent& s : sent)
            if (s.ulId == usId) mine.push_back(s);
        ASSERT_EQ(mine.size(), 2u) << "both fragments left";
        EXPECT_EQ(mine[0].ulFrag, 0x2000u);
        EXPECT_EQ(mine[1].ulFrag, 3u);
        EXPECT_EQ(mine[1].ulOuterDst, mine[0].ulOuterDst) << "the later fragment is wrapped as the first";
    }
    size_t ulGre = 0;
    for (const Sent& s : sent) ulGre += s.ulOuterDst == kRemote ? 1 : 0;
    EXPECT_EQ(ulGre, 2u) << "one datagram went whole to the remote server";
    for (const KL_MemPacket& p : kl_mem_routed())
        EXPECT_EQ(p.ulNextHop, Wire(p.bytes[9] == 47 ? Ip(198, 51, 100, 1) : kLocal));
}

/* A server deleted between the fragments: the later fragment is dropped, not sent after it. */
TEST_F(Fragments_, LaterFragmentOfADeletedServerIsDropped)
{
    const std::vector<std::vector<uint8_t>> f = Fragments(0x200);
    Send(f[0]);
    std::vector<Sent> sent = SentPackets();
    ASSERT_EQ(sent.size(), 1u);
    const bool bRemote = sent[0].ulOuterDst == kRemote;
    std::vector<uint8_t> rm = kcfg::Record(ServerOff::kSize, 28);
    kcfg::PutLe32(rm, ServerOff::kIdKey, bRemote ? 23 : 21);
    kcfg::PutAddr(rm, ServerOff::kClusterAddress, 192, 0, 2, 100);
    kcfg::PutPort(rm, ServerOff::kPort, 53);
    if (bRemote)
        kcfg::PutAddr(rm, ServerOff::kAddress, 203, 0, 113, 21);
    else
        kcfg::PutAddr(rm, ServerOff::kAddress, 192, 0, 2, 21);
    ASSERT_TRUE(kcfg::Call(rm));
    kl_mem_clear_records();
    Send(f[1]);
    EXPECT_EQ(kl_mem_routed().size(), 0u);
}
