/*
 * A short life of the executor on the test host: its start and settings, 130
 * half-second housekeeping ticks (collection steps, affinity collection and
 * bytes per second among them, with traces on), and its log ring.
 */
#include <cstdio>
#include <string>

#include "EXC_AffinityTable.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_Executor.h"
#include "EXC_IPDataPacket.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "TH_Host.h"

namespace {

// Start time of the test host's clock; each tick moves it forward from here.
constexpr uint32_t kStart = 1000000;
constexpr uint32_t kTicks = 130;

// Counts a pool's chunks by walking its singly linked chunk list, giving 0 for an empty pool.
uint32_t ChunkCount(const MemoryPool& mp)
{
    uint32_t n = 0;
    for (const PoolChunk* p = mp.pchunkFirst; p != nullptr; p = p->pchunkNext) n++;
    return n;
}

void PrintPools(const char* pszWhen, const Executor* pexec)
{
    std::printf("pools %s: records %u chunks, affinity %u, ssl ids %u, fragments %u, clusters %u, ports %u, "
                "servers %u, rules %u, links %u, patterns %u, cluster sets %u\n",
                pszWhen, ChunkCount(pexec->mpConnectionRecords), ChunkCount(pexec->mpAffinityRecords),
                ChunkCount(pexec->mpSslSessionIds), ChunkCount(pexec->mpFragmentRecords),
                ChunkCount(pexec->mpClusters), ChunkCount(pexec->mpPorts), ChunkCount(pexec->mpServers),
                ChunkCount(pexec->mpRules), ChunkCount(pexec->mpServerLinks), ChunkCount(pexec->mpPatternNodes),
                ChunkCount(pexec->mpClusterSets));
}

/* A client's SYN through the per-packet decision, with its answer dumped to the log. */
void SendSyn(Executor* pexec)
{
    // Zero-initialised, so every field not set below reads as 0.
    IPDataPacket ipdp{};
    // Addresses come from EXC_WireAddr and ports go through EXC_Htons, so the packet carries both
    // in wire order.
    ipdp.da = EXC_WireAddr(192, 0, 2, 10);
    ipdp.dp = EXC_Htons(80);
    ipdp.sa = EXC_WireAddr(198, 51, 100, 7);
    ipdp.sp = EXC_Htons(40000);
    ipdp.f = EXC_TCP_SYN;
    ipdp.seq = 1000;
    ipdp.iProtocol = EXC_IPDP_TCP;
    Cluster* pclus = nullptr;
    Server* pserver = nullptr;
    HPRC hprc;
    // The cluster and server that the decision picked come back through pclus and pserver; web1 is
    // the only server configured, so any non-null server is printed as web1.
    int32_t iRC = EXC_EHandlePacket(pexec, &ipdp, EXC_IPDP_TCP, 0, &pclus, &pserver, &hprc);
    EXC_HPRCLogDebug(5, iRC, &hprc);
    std::printf("SYN 198.51.100.7:40000 -> 192.0.2.10:80: answer %d, %d operation(s), server %s\n", iRC,
                hprc.iNumOperations, pserver != nullptr ? "web1" : "none");
}

/* One cluster with a sticky port and a server that has carried some traffic. */
bool Configure(Executor* pexec)
{
    // The executor's non-forwarding address is set before any cluster exists.
    pexec->NFA = EXC_WireAddr(192, 0, 2, 1);
    Cluster* pclus = nullptr;
    Port* pport = nullptr;
    Server* pserver = nullptr;
    const uint8_t aucMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x14};
    if (EXC_CSInsertCluster(pexec->pClusterSet, EXC_WireAddr(192, 0, 2, 10), &pclus) != 0) return false;
    if (EXC_CInsertPort(pclus, EXC_Htons(80), &pport) != 0) return false;
    if (EXC_PInsertServer(pport, "web1", 1, EXC_WireAddr(192, 0, 2, 20), EXC_Htons(80), aucMac, "", "", &pserver) != 0)
        return false;
    // The port's settings are in place before EXC_ATInit runs, and pat then points at the table
    // embedded in the port.
    pport->ulStickyTime = 30;
    pport->sMethod = EXC_METHOD_MAC;
    pport->ulStaleTimeout = 20; /* so the collection within the run removes the demo's connection */
    if (EXC_ATInit(&pport->myAT, pport) != 0) return false;
    pport->pat = &pport->myAT;
    // 600000 bytes give the bytes-per-second step something to report.
    EXC_SIncrementBytesTransferred(pserver, 600000);
    return true;
}

} // namespace

int main()
{
    int32_t iRC = TH_MakeExecutor(kStart);
    std::printf("EXC_EInit: %d\n", iRC);
    // There is nothing to tear down when the executor failed to start.
    if (iRC != 0) return 1;
    Executor* pexec = TH_Exec();
    std::printf("settings: gc period %u s, bps interval %u s, FIN timeout %u s, FIN count %u, log mask 0x%X, "
                "ftp ports %u/%u, proxy mss %u, stray reset %u\n",
                pexec->ulGcPeriod, pexec->ulBpsInterval, pexec->ulFINTimeout, pexec->ulFINCount, pexec->ulLogMask,
                EXC_Ntohs(pexec->usFtpControlPort), EXC_Ntohs(pexec->usFtpDataPort), pexec->usProxyMss,
                pexec->bSendRstToStray);
    std::printf("log ring %u bytes, bucket-array stock %u\n", plogTheZTLog->ulSize, pexec->pateTable.ulCount);
    PrintPools("at start", pexec);

    if (!Configure(pexec)) {
        std::printf("configuration failed\n");
        TH_DestroyExecutor();
        return 1;
    }

    // Traces are turned on before the SYN so that its handling shows up in the log ring.
    pexec->TraceLevel = 6;
    SendSyn(pexec);
    EXC_LogPrint("demo: %d housekeeping ticks from %d\n", kTicks, kStart);
    for (uint32_t ulTick = 1; ulTick <= kTicks; ulTick++) {
        // Integer halving gives two ticks per second: tick 1 is kStart, tick 2 kStart+1 and tick
        // 130 kStart+65, past the 20 s stale timeout and the 30 s sticky time.
        TH_SetTime(kStart + ulTick / 2);
        EXC_slow_timeout();
    }

    std::printf("after %u ticks: bytes transferred %u (thousands), bytes per second %u, clock steps back %u / "
                "gaps %u, last tick at %u, HA timer calls %u\n",
                kTicks, pexec->ulBytesTransferred, pexec->ulBytesPerSecond, pdbgTheZTDebug->CntSloTimDec,
                pdbgTheZTDebug->CntSloTimInc, pdbgTheZTDebug->TimeLastSlowTimeout, TH_HaTimerTicks());
    PrintPools("after", pexec);
    std::printf("lock takes: config %u, connection table %u, affinity %u, log %u; violations %u\n",
                TH_LockTakes(EXC_LOCK_CONFIG), TH_LockTakes(EXC_LOCK_CONNECTION_TABLE), TH_LockTakes(EXC_LOCK_AFFINITY),
                TH_LockTakes(EXC_LOCK_LOG), TH_LockViolations());

    std::string sLog = TH_LogText();
    std::printf("---- log ring (%zu characters) ----\n%s---- end of log ring ----\n", sLog.size(), sLog.c_str());

    TH_DestroyExecutor();
    // Exits with 1 when any lock violation was counted.
    return TH_LockViolations() == 0 ? 0 : 1;
}
