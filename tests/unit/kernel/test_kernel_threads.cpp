/*
 * The receive hook driven from several threads at once, as a kernel runs it
 * on every processor: every counter the packet path keeps comes out exact,
 * and the IP identifications of built segments stay unique. Run under
 * ThreadSanitizer too (scripts/test.sh tsan).
 */
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_Executor.h"
#include "EXC_PacketHeaders.h"
#include "EXC_ReceiveHook.h"
#include "kernel_config.h"
#include "kernel_packet_builder.h"
#include "kernel_test_support.h"

using namespace kpb;

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 5000; /* per thread; each round is two of every packet kind */

struct Counter {
    const char* pszName;
    uint32_t* pul;
};

class HookThreads : public kt::ModuleTest {
protected:
    void SetUp() override
    {
        kt::ModuleTest::SetUp();
        ASSERT_TRUE(kcfg::Configure());
        /* A UDP port whose only server has no device toward it: every datagram is a forwarding error. */
        ASSERT_TRUE(kcfg::AddPort(81, 0, 2));
        ASSERT_TRUE(kcfg::AddServer(81, 25, 203, 0, 113, 50, false));
        Cluster* pclus = nullptr;
        ASSERT_EQ(EXC_CSSelectCluster(peTheZTExecutor->pClusterSet, Wire(Ip(192, 0, 2, 100)), &pclus), 0);
        Executor* pe = peTheZTExecutor;
        DebugCounters* pd = pdbgTheZTDebug;
        m_counters = {{"Pcktotal", &pe->Pcktotal},           {"ulPktTcp", &pe->ulPktTcp},
                      {"ulPktOther", &pe->ulPktOther},       {"Pcknonforw", &pe->Pcknonforw},
                      {"Pckforwarderr", &pe->Pckforwarderr}, {"PckVECforward", &pe->PckVECforward},
                      {"CntNpsFree", &pd->CntNpsFree},       {"CntSndEncap", &pd->CntSndEncap},
                      {"ACKs_Dropped", &pclus->ACKs_Dropped}};
    }

    /* Two of each: a stray ACK, TCP to the machine itself, UDP balanced over a local and a remote (GRE) server, UDP that cannot be sent. */
    static void Round(uint16_t usClientPort)
    {
        IpFields toCluster;
        IpFields toMachine;
        toMachine.dst = Ip(192, 0, 2, 2);
        TcpFields ack;
        ack.sp = usClientPort;
        ack.flags = 0x10;
        for (int i = 0; i < 2; i++) {
            kl_mem_inject_ip("eth0", TcpPacket(toCluster, ack));
            kl_mem_inject_ip("eth0", TcpPacket(toMachine, ack));
            kl_mem_inject_ip("eth0", UdpPacket(toCluster, usClientPort, 53, std::vector<uint8_t>(8, 0x55)));
            kl_mem_inject_ip("eth0", UdpPacket(toCluster, usClientPort, 81, std::vector<uint8_t>(8, 0x55)));
        }
    }

    std::vector<uint32_t> Values() const
    {
        std::vector<uint32_t> v;
        for (const Counter& c : m_counters) v.push_back(*c.pul);
        return v;
    }

    std::vector<Counter> m_counters;
};

size_t GreSent()
{
    size_t n = 0;
    for (const KL_MemPacket& p : kl_mem_routed())
        if (p.bytes.size() > 9 && p.bytes[9] == 47) n++;
    return n;
}

}  // namespace

/* One round alone gives each counter's step; the threads' rounds must add up to exactly that many steps. */
TEST_F(HookThreads, EveryCounterIsExactWithSeveralReceiveThreads)
{
    std::vector<uint32_t> v0 = Values();
    Round(1024);
    std::vector<uint32_t> vStep = Values();
    for (size_t i = 0; i < vStep.size(); i++) vStep[i] -= v0[i];
    for (size_t i = 0; i < m_counters.size(); i++) EXPECT_GT(vStep[i], 0u) << m_counters[i].pszName << " is exercised";
    EXPECT_EQ(vStep[7], GreSent()) << "one encapsulation counted per GRE packet sent";
    kl_mem_clear_records();

    const std::vector<uint32_t> vBefore = Values();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int r = 0; r < kRounds; r++) Round(static_cast<uint16_t>(2000 + t * kRounds + r));
        });
    for (std::thread& th : threads) th.join();

    const std::vector<uint32_t> vAfter = Values();
    for (size_t i = 0; i < m_counters.size(); i++)
        EXPECT_EQ(vAfter[i] - vBefore[i], vStep[i] * kThreads * kRounds) << m_counters[i].pszName;
    EXPECT_EQ(vAfter[7] - vBefore[7], GreSent());
    EXPECT_EQ(kl_skb_live_count(), 0);
    kl_mem_clear_records();
}

/* Segments built by the executor on several threads at once never share an IP identification. */
TEST_F(HookThreads, BuiltSegmentsHaveUniqueIdentifications)
{
    constexpr int kPerThread = 10000; /* 40,000 in all: below the 65,536 identifications */
    std::vector<std::vector<uint16_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &ids] {
            SPRC sprc{};
            sprc.iMod = MOD_SENDRST;
            sprc.iDst = DST_FORWARD_LAN;
            sprc.ulNextHopAddr = Wire(Ip(192, 0, 2, 1));
            sprc.srca = Wire(Ip(192, 0, 2, 100));
            sprc.dsta = Wire(Ip(203, 0, 113, 10));
            sprc.srcp = Wire16(80);
            sprc.dstp = Wire16(40000);
            for (int i = 0; i < kPerThread; i++) {
                NetworkPacketStorage* pnps = nullptr;
                ASSERT_EQ(EXC_iPktModCbr(peTheZTExecutor, &pnps, &sprc), 0);
                kl_sk_buff* skb = EXC_SkbOf(pnps);
                ids[t].push_back(static_cast<uint16_t>(skb->data[4] << 8 | skb->data[5]));
                kl_kfree_skb(skb);
            }
        });
    for (std::thread& th : threads) th.join();
    std::set<uint16_t> unique;
    for (const std::vector<uint16_t>& v : ids) unique.insert(v.begin(), v.end());
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
}
