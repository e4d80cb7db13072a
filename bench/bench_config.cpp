/* Configuration costs: a server choice among 32 servers, an affinity lookup among 100,000 records. */
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "EXC_AffinityTable.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConfigCommands.h"
#include "EXC_Executor.h"
#include "EXC_IPDataPacket.h"
#include "EXC_MemoryPool.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "TH_Host.h"
#include "bench_support.h"

static void BM_ChooseAmong32MixedWeights(benchmark::State& state)
{
    Port* pport = BenchMakePort();
    PortPayload ppl;
    memset(&ppl, 0, sizeof(ppl));
    ppl.SetMaxNumberOfServers = 1;
    ppl.MaxNumberOfServers = 32;
    EXC_PUpdatePort(pport, &ppl);
    BenchAddServers(pport, 32, [](uint32_t i) { return (i * 7) % 20 + 1; });
    BenchChooseNewFlows(state, pport);
}
BENCHMARK(BM_ChooseAmong32MixedWeights);

/*
 * 100,000 address records linked straight into their buckets (inserting
 * through the lookup would cost a bucket walk per record), then lookups of
 * random stored clients. range(0): 0 = clients over the whole address
 * space, 1 = all within one /8, so all in one bucket.
 */
static void BM_AffinitySelect100k(benchmark::State& state)
{
    constexpr uint32_t kRecords = 100000;
    Port* pport = BenchMakePort();
    Executor* pexec = TH_Exec();
    PortPayload ppl;
    memset(&ppl, 0, sizeof(ppl));
    ppl.SetStickyTime = 1;
    ppl.StickyTime = 3600;
    EXC_PUpdatePort(pport, &ppl);
    Server* ps = nullptr;
    EXC_PInsertServer(pport, "s", 1, EXC_WireAddr(198, 51, 100, 1), 0, nullptr, "", "", &ps);
    EXC_MPCheckSpace(&pexec->mpAffinityRecords, kRecords / 909 + 2, 0);

    const bool bOneSlash8 = state.range(0) == 1;
    std::mt19937 rng(42);
    std::vector<uint32_t> clients;
    clients.reserve(kRecords);
    AffinityTable* pat = pport->pat;
    for (uint32_t i = 0; i < kRecords; ++i) {
        /* Distinct addresses: the index in the low 24 bits, the first octet random or fixed. */
        const uint32_t ulFirst = bOneSlash8 ? 10 : rng() & 0xFF;
        const uint32_t ulHost = (i * 2654435761u) & 0xFFFFFF;
        const uint32_t ulWire = ulFirst | (EXC_Htonl(ulHost) & 0xFFFFFF00u);
        PoolElement* pmpe = nullptr;
        if (EXC_iMPAllocateMemoryPoolElement(&pexec->mpAffinityRecords, &pmpe) != EXC_OK) break;
        AffinityRecord* par = EXC_MPObject<AffinityRecord>(pmpe);
        par->cli = ulWire;
        par->srv = ps;
        par->num = 1;
        par->age = 0;
        par->pssl = nullptr;
        pmpe->pmpePrev = nullptr;
        pmpe->pmpeNext = pat->pate[ulWire & 0xFF];
        if (pmpe->pmpeNext != nullptr) pmpe->pmpeNext->pmpePrev = pmpe;
        pat->pate[ulWire & 0xFF] = pmpe;
        clients.push_back(ulWire);
    }
    size_t k = 0;
    for (auto _ : state) {
        AffinityRecord* par = nullptr;
        int32_t i = 0;
        benchmark::DoNotOptimize(EXC_ATSelectRecord(pat, clients[k], 0, &par, &i, nullptr));
        benchmark::DoNotOptimize(par);
        k = (k + 7919) % clients.size();
    }
    state.counters["records"] = static_cast<double>(clients.size());
    TH_DestroyExecutor();
}
BENCHMARK(BM_AffinitySelect100k)->Arg(0)->Arg(1);
