/*
 * The fragment table at its fullest: 8,201 first-fragment records (the pool
 * at its bound), as a flood of first fragments leaves it. Measured through the
 * whole decision, as the receive path calls it:
 *
 * - a later fragment of a stored datagram (the records are met in a spread
 *   order, not the order they were stored);
 * - a first fragment of a new datagram from the flood: the server choice, then
 *   a store that finds no free element (the table stays full).
 *
 * The test host's locks record every take and release; that record is kept
 * short as in the connection benchmarks.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_Executor.h"
#include "EXC_FragmentTable.h"
#include "EXC_IPDataPacket.h"
#include "EXC_MemoryPool.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "TH_Host.h"

namespace {

constexpr uint32_t kCluster = EXC_WireAddr(192, 0, 2, 10);
constexpr uint16_t kUdpPort = EXC_Htons(53);
constexpr uint32_t kFullTable = 8201;

/* The i-th datagram of the flood: spread over 256 clients and their identifications. */
IPDataPacket prv_Fragment(uint32_t i, uint16_t usFragOffset)
{
    IPDataPacket pkt;
    std::memset(&pkt, 0, sizeof(pkt));
    pkt.da = kCluster;
    pkt.sa = EXC_WireAddr(203, 0, 113, static_cast<uint8_t>(i));
    pkt.usIpId = EXC_Htons(static_cast<uint16_t>(i >> 8));
    pkt.iProtocol = EXC_IPDP_OTHER;
    if (usFragOffset == 0) {
        pkt.dp = kUdpPort;
        pkt.sp = EXC_Htons(40000);
        pkt.ucMoreFragments = 1;
    }
    pkt.usFragOffset = usFragOffset;
    return pkt;
}

int32_t prv_Decide(IPDataPacket* ppkt)
{
    HPRC hprc;
    Cluster* pc = nullptr;
    Server* ps = nullptr;
    return EXC_EHandlePacket(TH_Exec(), ppkt, EXC_IPDP_OTHER, 0, &pc, &ps, &hprc);
}

/* An executor with a UDP port and one server, its fragment table filled by n first fragments. */
void prv_MakeFullTable(uint32_t n)
{
    TH_MakeExecutor();
    Executor* pexec = TH_Exec();
    pexec->NFA = EXC_WireAddr(192, 0, 2, 250);
    Cluster* pclus = nullptr;
    Port* pport = nullptr;
    Server* pserver = nullptr;
    EXC_CSInsertCluster(pexec->pClusterSet, kCluster, &pclus);
    EXC_CInsertPort(pclus, kUdpPort, &pport);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    EXC_PInsertServer(pport, "srv", 1, EXC_WireAddr(198, 51, 100, 1), kUdpPort, mac, "", "", &pserver);
    EXC_MPGrowTo(&pexec->mpFragmentRecords, n, 139, 0);
    for (uint32_t i = 0; i < n; i++) {
        IPDataPacket pkt = prv_Fragment(i, 0);
        prv_Decide(&pkt);
        if ((i & 0x3FF) == 0) TH_ResetLocks();
    }
    TH_ResetLocks();
}

void BM_LaterFragmentAtFullTable(benchmark::State& state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    prv_MakeFullTable(n);
    std::vector<IPDataPacket> probes;
    for (uint32_t k = 0; k < 4096; k++) probes.push_back(prv_Fragment((k * 2654435761u) % n, 185));
    uint32_t k = 0;
    int64_t found = 0;
    for (auto _ : state) {
        IPDataPacket pkt = probes[k & 4095];
        found += prv_Decide(&pkt) == EXC_PROCESS_PKT;
        if ((++k & 0x3FF) == 0) TH_ResetLocks();
    }
    state.counters["records"] = n;
    state.counters["found"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
    TH_DestroyExecutor();
}
BENCHMARK(BM_LaterFragmentAtFullTable)->Arg(kFullTable);

void BM_FirstFragmentFloodAtFullTable(benchmark::State& state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    prv_MakeFullTable(n);
    uint32_t i = n;
    for (auto _ : state) {
        /* A datagram the table has not seen: identifications beyond the stored ones. */
        IPDataPacket pkt = prv_Fragment(i++ % (1u << 24) | (1u << 23), 0);
        benchmark::DoNotOptimize(prv_Decide(&pkt));
        if ((i & 0x3FF) == 0) TH_ResetLocks();
    }
    state.counters["records"] = n;
    TH_DestroyExecutor();
}
BENCHMARK(BM_FirstFragmentFloodAtFullTable)->Arg(kFullTable);

} // namespace
