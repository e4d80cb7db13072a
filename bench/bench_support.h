/* What the configuration benchmarks share: a port to fill, its servers, and the choice for a new flow. */
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>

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

/* A fresh executor with one cluster and its port 80. */
inline Port* BenchMakePort()
{
    TH_MakeExecutor();
    Executor* pexec = TH_Exec();
    pexec->NFA = EXC_WireAddr(192, 0, 2, 250);
    Cluster* pclus = nullptr;
    Port* pport = nullptr;
    EXC_CSInsertCluster(pexec->pClusterSet, EXC_WireAddr(192, 0, 2, 10), &pclus);
    EXC_CInsertPort(pclus, EXC_Htons(80), &pport);
    return pport;
}

/* Servers with keys 1 to n, the weight of server i from weightOf(i). */
template <typename WeightOf>
inline void BenchAddServers(Port* pport, uint32_t n, WeightOf weightOf)
{
    EXC_MPCheckSpace(&TH_Exec()->mpServers, 10, EXC_MP_LOCK_CONFIG);
    for (uint32_t i = 0; i < n; ++i) {
        Server* ps = nullptr;
        EXC_PInsertServer(pport, "s", i + 1, EXC_WireAddr(198, 51, 100, static_cast<uint8_t>(i + 1)), 0, nullptr,
                          "", "", &ps);
        ServerPayload pl;
        memset(&pl, 0, sizeof(pl));
        pl.SetWeight = 1;
        pl._iWeight = static_cast<int16_t>(weightOf(i));
        EXC_SUpdateServer(ps, &pl);
    }
}

/* Times the choice for one new TCP flow from a client, then frees the executor. */
inline void BenchChooseNewFlows(benchmark::State& state, Port* pport)
{
    IPDataPacket pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.sa = EXC_WireAddr(203, 0, 113, 7);
    pkt.sp = EXC_Htons(40000);
    pkt.iProtocol = EXC_IPDP_TCP;
    for (auto _ : state) {
        Server* ps = nullptr;
        benchmark::DoNotOptimize(EXC_PChooseRightServer(pport, &pkt, &ps, 0, nullptr));
        benchmark::DoNotOptimize(ps);
    }
    TH_DestroyExecutor();
}
