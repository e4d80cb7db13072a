/* Foundation costs: a trace below the trace level, a pool get and free. */
#include <benchmark/benchmark.h>

#include "EXC_Executor.h"
#include "EXC_Log.h"
#include "EXC_MemoryPool.h"
#include "TH_Host.h"

// TraceLevel 3 with a message at level 9 leaves the trace below the level, so this times only the
// level check; DoNotOptimize on the incremented counter keeps the loop and its arguments from
// being removed.
static void BM_TraceBelowLevel(benchmark::State& state)
{
    TH_MakeExecutor();
    TH_Exec()->TraceLevel = 3;
    uint32_t ul = 0;
    for (auto _ : state) {
        EXC_TRACE(9, "bench %d %s %x\n", ul, "text", ul);
        benchmark::DoNotOptimize(++ul);
    }
    TH_DestroyExecutor();
}
BENCHMARK(BM_TraceBelowLevel);

static void BM_TraceWritten(benchmark::State& state)
{
    TH_MakeExecutor();
    // Here the set level equals the message's level 9, so every iteration formats and writes the
    // message.
    TH_Exec()->TraceLevel = 9;
    uint32_t ul = 0;
    for (auto _ : state) {
        EXC_TRACE(9, "bench %d %s %x\n", ul, "text", ul);
        ++ul;
    }
    TH_DestroyExecutor();
}
BENCHMARK(BM_TraceWritten);

static void BM_PoolGetFree(benchmark::State& state)
{
    TH_MakeExecutor();
    MemoryPool* pmp = &TH_Exec()->mpConnectionRecords;
    for (auto _ : state) {
        PoolElement* pmpe = nullptr;
        // Each iteration gets one element and frees it at once; the return code is not checked.
        EXC_iMPAllocateMemoryPoolElement(pmp, &pmpe);
        benchmark::DoNotOptimize(pmpe);
        EXC_MPFreeMemoryPoolElement(pmpe);
    }
    TH_DestroyExecutor();
}
BENCHMARK(BM_PoolGetFree);

/* A get from deep in the pool: the first 50 chunks are full. */
static void BM_PoolGetFreeAfterFullChunks(benchmark::State& state)
{
    TH_MakeExecutor();
    MemoryPool* pmp = &TH_Exec()->mpConnectionRecords;
    PoolElement* pmpe = nullptr;
    // 50 * 909 gets that are never freed until the executor is destroyed; 909 is the per-chunk
    // element count that the sizing elsewhere in these benchmarks (n / 909 + 2) assumes, so later
    // gets start past 50 full chunks.
    for (int i = 0; i < 50 * 909; i++) EXC_iMPAllocateMemoryPoolElement(pmp, &pmpe);
    for (auto _ : state) {
        EXC_iMPAllocateMemoryPoolElement(pmp, &pmpe);
        benchmark::DoNotOptimize(pmpe);
        EXC_MPFreeMemoryPoolElement(pmpe);
    }
    TH_DestroyExecutor();
}
BENCHMARK(BM_PoolGetFreeAfterFullChunks);
