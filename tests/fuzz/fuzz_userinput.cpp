/*
 * Fuzz target of the command interpreter: arbitrary command records of up to
 * 64,016 bytes, each in a 64,016-byte heap block (so AddressSanitizer sees any
 * access past the record), run against an executor with a small
 * configuration.
 *
 * The executor is made once. Before every input the configuration is put back
 * to the same small state (every cluster removed, the executor settings
 * restored, the log cleared, then two clusters with ports, servers,
 * affinity records and connection records made by command added),
 * so that a crash reproduces from its input alone. After every input no lock
 * may be held and the lock order must have been kept.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "EXC_ClusterSet.h"
#include "EXC_Cluster.h"
#include "EXC_Executor.h"
#include "EXC_Types.h"
#include "EXC_CommandRecord.h"
#include "TH_Host.h"

namespace {

constexpr uint32_t kRecordSize = 64016;

/* A zeroed record for building the baseline commands. */
struct Record {
    alignas(8) uint8_t a[kRecordSize];
};
Record g_build;

void Put32(uint32_t off, uint32_t v) { std::memcpy(g_build.a + off, &v, 4); }
void Put16(uint32_t off, uint16_t v) { std::memcpy(g_build.a + off, &v, 2); }
void Put8(uint32_t off, uint8_t v) { g_build.a[off] = v; }
void PutText(uint32_t off, const char* psz) { std::memcpy(g_build.a + off, psz, std::strlen(psz) + 1); }

int32_t Send(int32_t iCmd)
{
    Put32(0, static_cast<uint32_t>(iCmd));
    Put32(12, 0);
    int32_t iRc = EXC_UserInput(reinterpret_cast<UCB*>(g_build.a));
    std::memset(g_build.a, 0, sizeof(g_build.a));
    return iRc;
}

const uint32_t kCluster = EXC_WireAddr(192, 0, 2, 10);
const uint32_t kNfa = EXC_WireAddr(192, 0, 2, 1);

/* The executor settings every input starts from (all flags set, logging on). */
void RestoreSettings()
{
    Put32(16, kNfa);
    Put32(20, 9);          /* trace level: every message, so texts reach the formatter */
    Put32(24, 0xFFFFFFFF); /* log mask */
    Put32(28, 8);
    Put32(32, 4000);
    Put32(36, 60);
    Put32(40, 32);
    Put32(44, 300);
    Put32(48, 0);
    Put16(52, 1);
    Put16(54, 20);
    Put8(56, 3);
    Put8(57, 1);
    Put32(316, 0);
    Put32(320, 100);
    Put32(324, 0);
    Put32(328, 0);
    Put32(332, 0);
    std::memset(g_build.a + 336, 1, 19);
    Send(2);
    Send(37);
    Send(58);
    Send(71);
}

void RemoveAllClusters()
{
    ClusterSet* pcs = TH_Exec()->pClusterSet;
    while (pcs->pclusHead != nullptr) {
        uint32_t ulAddress = pcs->pclusHead->Address;
        Put32(16, ulAddress);
        if (Send(5) != 0) std::abort(); /* a cluster that cannot be removed is a fault */
    }
}

void AddPort(uint32_t ulCluster, uint16_t usPortHost, uint32_t ulSticky, uint16_t usMethod)
{
    Put32(16, ulCluster);
    Put16(20, EXC_Htons(usPortHost));
    Put32(36, ulSticky);
    Put8(69, ulSticky != 0 ? 1 : 0);
    Put16(56, usMethod);
    Put8(75, 1);
    Send(10);
}

void AddServer(uint32_t ulCluster, uint16_t usPortHost, uint32_t ulKey, const char* pszName)
{
    PutText(16, pszName);
    Put32(84, ulKey);
    Put32(88, ulCluster);
    Put16(92, EXC_Htons(usPortHost));
    Put32(116, EXC_WireAddr(198, 51, 100, static_cast<uint8_t>(ulKey)));
    Put16(128, EXC_Htons(8080));
    PutText(711, "c1");
    Put8(710, 1);
    Send(27);
}

void AddRule(uint32_t ulCluster, uint16_t usPortHost, const char* pszName)
{
    Put32(16, ulCluster);
    Put16(20, EXC_Htons(usPortHost));
    PutText(22, pszName);
    Put8(42, 0);
    Put8(174, 1);
    Send(18);
}

/* A connection record made by command (34) for a client port, on port 80 of the cluster. */
void AllocateConnection(uint16_t usClientPortHost, uint32_t ulKey)
{
    Put16(16, EXC_Htons(usClientPortHost));
    Put32(20, EXC_WireAddr(203, 0, 113, 7));
    Put16(24, EXC_Htons(80));
    Put32(32, ulKey);
    Put32(36, kCluster);
    Send(34);
}

/* Server-directed affinity records (59, sub-command 1) on the port whose sticky time is 1 second. */
void PlaceAffinity(uint16_t usPortHost)
{
    Put32(16, 1);
    Put32(28, kCluster);
    Put16(36, EXC_Htons(usPortHost));
    Put32(40, 2);
    Put32(44, EXC_WireAddr(203, 0, 113, 8));
    Put32(48, EXC_WireAddr(198, 51, 100, 1));
    Put32(100, EXC_WireAddr(203, 0, 113, 9));
    Put32(104, EXC_WireAddr(198, 51, 100, 1));
    Send(59);
}

/* The executor words that command 53 sets, as the executor starts with them. */
struct XMiscWords {
    uint32_t ulBpsInterval;
    uint16_t usProxyMss;
    uint8_t bSendRstToStray;
};
XMiscWords g_xmiscWords;

/*
 * Two clusters (one the wildcard), sticky, NAT and proxy ports, servers and a
 * rule; a port with a sticky time of 1 second holding server-directed
 * affinity records, and two connection records made by command.
 */
void BuildConfiguration()
{
    Put32(16, kCluster);
    Send(4);
    Put32(16, 0);
    Send(4);
    AddPort(kCluster, 80, 60, 0);
    AddPort(kCluster, 443, 0, 1);
    AddPort(kCluster, 8080, 30, 2);
    AddPort(0, 0, 0, 0);
    AddPort(kCluster, 8443, 1, 0);
    AddServer(kCluster, 80, 1, "one");
    AddServer(kCluster, 80, 2, "two");
    AddServer(kCluster, 443, 1, "one");
    AddServer(kCluster, 8080, 3, "three");
    AddServer(0, 0, 4, "four");
    AddServer(kCluster, 8443, 1, "one");
    PlaceAffinity(8443);
    AllocateConnection(40000, 1);
    AllocateConnection(40001, 2);
    AddRule(kCluster, 80, "r1");
    Put32(16, kCluster);
    Put16(20, EXC_Htons(80));
    PutText(22, "r1");
    Put32(84, 1);
    Put32(88, kCluster);
    Put16(92, EXC_Htons(80));
    PutText(94, "r1");
    Send(24);
}

uint8_t* g_pucRecord = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (TH_MakeExecutor() != 0) std::abort();
    g_xmiscWords = {TH_Exec()->ulBpsInterval, TH_Exec()->usProxyMss, TH_Exec()->bSendRstToStray};
    g_pucRecord = static_cast<uint8_t*>(std::malloc(kRecordSize));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kRecordSize) return -1;
    RemoveAllClusters();
    RestoreSettings();
    TH_Exec()->ulBpsInterval = g_xmiscWords.ulBpsInterval;
    TH_Exec()->usProxyMss = g_xmiscWords.usProxyMss;
    TH_Exec()->bSendRstToStray = g_xmiscWords.bSendRstToStray;
    EXC_EFillPateTable();
    BuildConfiguration();
    TH_ResetLocks();

    std::memcpy(g_pucRecord, data, size);
    std::memset(g_pucRecord + size, 0, kRecordSize - size);
    EXC_UserInput(reinterpret_cast<UCB*>(g_pucRecord));

    if (TH_LocksHeld() != 0 || TH_LockViolations() != 0) std::abort();
    return 0;
}
