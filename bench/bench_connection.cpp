/*
 * Connection tracking costs on the test host: a packet of an established
 * connection on a MAC-forwarding port with 1,000, 100,000 and 1,000,000
 * records in the table (the whole decision, and the table lookup alone), a
 * new connection from its SYN to the decision, and the memory one
 * connection costs.
 *
 * The test host's locks record every take and release; their cost is part
 * of the decision's figure. The packets of the established case cycle over
 * 4,096 connections spread across the table, so chains are met cold as in
 * a busy dispatcher rather than one hot chain.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_IPDataPacket.h"
#include "EXC_MemoryPool.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "TH_Host.h"

namespace {

constexpr uint32_t kCluster = EXC_WireAddr(192, 0, 2, 10);
constexpr uint32_t kProbeConnections = 4096;

struct Bench {
    Executor* pexec = nullptr;
    Port* pport = nullptr;
    Server* pserver = nullptr;
};

Bench prv_Make()
{
    Bench b;
    TH_MakeExecutor(1000000);
    b.pexec = TH_Exec();
    b.pexec->NFA = EXC_WireAddr(192, 0, 2, 250);
    Cluster* pclus = nullptr;
    EXC_CSInsertCluster(b.pexec->pClusterSet, kCluster, &pclus);
    EXC_CInsertPort(pclus, EXC_Htons(80), &b.pport);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    EXC_PInsertServer(b.pport, "srv", 1, EXC_WireAddr(198, 51, 100, 1), EXC_Htons(80), mac, "", "", &b.pserver);
    b.pserver->sWeight = 10;
    EXC_PSetMaxWeight(b.pport);
    return b;
}

/* The i-th client: addresses from 10.x.y.z with varying ports, all distinct keys. */
inline uint32_t prv_Client(uint32_t i) { return EXC_Htonl(0x0A000000u | (i >> 4)); }
inline uint16_t prv_ClientPort(uint32_t i) { return EXC_Htons(static_cast<uint16_t>(20000 + (i & 15))); }

/* Fills the table with n established connections on the server, growing the pool first. */
void prv_Fill(Bench& b, uint32_t n)
{
    EXC_MPCheckSpace(&b.pexec->mpConnectionRecords, static_cast<int32_t>(n / 909 + 2), EXC_MP_LOCK_CONNECTION_TABLE);
    EXC_LockGuard guard(&b.pexec->lockConnectionTable);
    for (uint32_t i = 0; i < n; i++) {
        ConnectionRecord* pcr = nullptr;
        if (EXC_CTInsertRecord(pctTheZTConnectionTable, kCluster, prv_Client(i), EXC_Htons(80), prv_ClientPort(i),
                               &pcr) != 0)
            break;
        pcr->psrv = b.pserver;
        pcr->ucPreviousTCPState = EXC_TCPS_SNRCV;
        pcr->ucCurrentTCPState = EXC_TCPS_ESTBD;
    }
    TH_ResetLocks();
}

IPDataPacket prv_Packet(uint32_t i, uint8_t f)
{
    IPDataPacket pkt;
    std::memset(&pkt, 0, sizeof(pkt));
    pkt.da = kCluster;
    pkt.dp = EXC_Htons(80);
    pkt.sa = prv_Client(i);
    pkt.sp = prv_ClientPort(i);
    pkt.f = f;
    pkt.seq = 1000;
    pkt.ack = 2000;
    pkt.iProtocol = EXC_IPDP_TCP;
    return pkt;
}

/* Probe connections spread over the whole population. */
std::vector<IPDataPacket> prv_Probes(uint32_t n)
{
    std::vector<IPDataPacket> v;
    uint32_t x = 2463534242u;
    for (uint32_t k = 0; k < kProbeConnections; k++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v.push_back(prv_Packet(x % n, EXC_TCP_ACK));
    }
    return v;
}

void BM_EstablishedPacket(benchmark::State& state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    Bench b = prv_Make();
    prv_Fill(b, n);
    std::vector<IPDataPacket> probes = prv_Probes(n);
    /* Second argument 1: one connection only (its chain stays in cache). */
    if (state.range(1) == 1) probes.assign(kProbeConnections, probes[0]);
    HPRC hprc;
    Cluster* pc = nullptr;
    Server* ps = nullptr;
    uint32_t k = 0;
    for (auto _ : state) {
        IPDataPacket pkt = probes[k & (kProbeConnections - 1)];
        benchmark::DoNotOptimize(EXC_EHandlePacket(b.pexec, &pkt, EXC_IPDP_TCP, 0, &pc, &ps, &hprc));
        /* The test host records every lock event: keep that record small so it does not crowd the cache. */
        if ((++k & 0x3FF) == 0) TH_ResetLocks();
    }
    state.counters["records"] = n;
    TH_DestroyExecutor();
}
BENCHMARK(BM_EstablishedPacket)->ArgsProduct({{1000, 100000, 1000000}, {kProbeConnections, 1}});

/* The table lookup alone, under the table lock as the decision takes it. */
void BM_TableLookup(benchmark::State& state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    Bench b = prv_Make();
    prv_Fill(b, n);
    std::vector<IPDataPacket> probes = prv_Probes(n);
    if (state.range(1) == 1) probes.assign(kProbeConnections, probes[0]);
    uint32_t k = 0;
    for (auto _ : state) {
        const IPDataPacket& pkt = probes[k & (kProbeConnections - 1)];
        ConnectionRecord* pcr = nullptr;
        EXC_CTFindRecord(pctTheZTConnectionTable, pkt.da, pkt.sa, pkt.dp, pkt.sp, &pcr);
        benchmark::DoNotOptimize(pcr);
        ++k;
    }
    state.counters["records"] = n;
    TH_DestroyExecutor();
}
BENCHMARK(BM_TableLookup)->ArgsProduct({{1000, 100000, 1000000}, {kProbeConnections, 1}});

/*
 * A new connection: the SYN from the decision's entry to its answer (server
 * choice, record insertion, first state step, counts), with 100,000 records
 * already in the table. The records made are removed outside the timing.
 */
void BM_NewConnectionSyn(benchmark::State& state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    Bench b = prv_Make();
    prv_Fill(b, n);
    EXC_MPCheckSpace(&b.pexec->mpConnectionRecords, static_cast<int32_t>((n + 70000) / 909 + 2),
                     EXC_MP_LOCK_CONNECTION_TABLE);
    HPRC hprc;
    Cluster* pc = nullptr;
    Server* ps = nullptr;
    uint32_t i = n;
    for (auto _ : state) {
        IPDataPacket pkt = prv_Packet(i++, EXC_TCP_SYN);
        benchmark::DoNotOptimize(EXC_EHandlePacket(b.pexec, &pkt, EXC_IPDP_TCP, 0, &pc, &ps, &hprc));
        if (((i - n) & 0x3FF) == 0) TH_ResetLocks();
        if (i - n == 65536) {
            state.PauseTiming();
            for (uint32_t j = n; j < i; j++) {
                IPDataPacket rst = prv_Packet(j, EXC_TCP_RST);
                EXC_EHandlePacket(b.pexec, &rst, EXC_IPDP_TCP, 0, &pc, &ps, &hprc);
            }
            i = n;
            TH_ResetLocks();
            state.ResumeTiming();
        }
    }
    TH_DestroyExecutor();
}
BENCHMARK(BM_NewConnectionSyn)->Arg(100000);

/* Memory of one connection: the pooled record with its element header (a NAT connection holds two). */
void BM_ConnectionMemory(benchmark::State& state)
{
    Bench b = prv_Make();
    const uint32_t ulStride = b.pexec->mpConnectionRecords.pchunkFirst->ulStride;
    for (auto _ : state) benchmark::DoNotOptimize(ulStride);
    state.counters["bytes_per_record"] = ulStride;
    state.counters["record_bytes"] = sizeof(ConnectionRecord);
    state.counters["element_header_bytes"] = sizeof(PoolElement);
    state.counters["bucket_bytes_per_1M"] =
        static_cast<double>(sizeof(PoolElement*)) * EXC_CT_NUM_BUCKETS / 1000000.0;
    TH_DestroyExecutor();
}
BENCHMARK(BM_ConnectionMemory)->Iterations(1);

} // namespace
