/*
 * Fuzz target of the high-availability receipt: arbitrary bytes arrive as a
 * message from the configured partner (inside a well-formed outer header),
 * or, with the first byte's low bit set, as a whole IPv4 packet on the
 * heartbeat link. The first byte also sets the machine's state and
 * substate, so that updates, full copies and reach reports reach the
 * machine in every state and replicated records reach the connection table.
 * Nothing may be read or written outside the packet, no socket buffer may
 * outlive it and no rule of the kernel layer may be broken.
 *
 * Build with clang: -DEXC_FUZZ=ON and CMAKE_CXX_FLAGS containing
 * -fsanitize=fuzzer-no-link,address,undefined.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_Executor.h"
#include "EXC_HaMsg.h"
#include "EXC_Linux.h"
#include "EXC_MemoryPool.h"
#include "EXC_Port.h"
#include "EXC_Types.h"
#include "KL_Chrdev.h"
#include "KL_Mem.h"
#include "fuzz_kernel_checks.h"
#include "kernel_devices.h"

namespace {

uint32_t g_ulOwn = 0;
uint32_t g_ulPartner = 0;

void Setup()
{
    kl_mem_start();
    kt::AddStandardDevices();
    if (kl_module_init(init_module) != 0) std::abort();
    Executor* pexec = peTheZTExecutor;
    g_ulOwn = kl_mem_addr("198.51.100.2");
    g_ulPartner = kl_mem_addr("198.51.100.3");
    pexec->NFA = g_ulOwn;
    EXC_LockGuard g(&pexec->lockConfig);
    Cluster* pclus = nullptr;
    Port* pport = nullptr;
    Server* ps = nullptr;
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 0x21};
    if (EXC_CSInsertCluster(pexec->pClusterSet, kl_mem_addr("192.0.2.100"), &pclus) != 0 ||
        EXC_CInsertPort(pclus, EXC_Htons(80), &pport) != 0 ||
        EXC_PInsertServer(pport, "s1", 7, kl_mem_addr("192.0.2.21"), 0, mac, "", "", &ps) != 0 ||
        EXC_PInsertServer(pport, "s2", 8, kl_mem_addr("192.0.2.22"), 0, mac, "", "", &ps) != 0)
        std::abort();
    pport->ulStickyTime = 60;
    HaFsm* pfsm = &pexec->fsmPrimary;
    if (add_heartbeat(pfsm, g_ulOwn, g_ulPartner) != 0 || EXC_setFsmAddresses(pexec, HA_ROLE_PRIMARY) != 0) std::abort();
    run_machine(pfsm, ZT_CREATE_BKP, nullptr, 0);
    add_reach(pfsm, kl_mem_addr("203.0.113.1"), 0xFFFFFFFFu, 1);
}

std::vector<uint8_t> Wrap(const uint8_t* pucMsg, size_t ulLen)
{
    std::vector<uint8_t> p(28 + ulLen, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 32;
    p[9] = 47;
    std::memcpy(&p[12], &g_ulPartner, 4);
    std::memcpy(&p[16], &g_ulOwn, 4);
    p[20] = 0x20;
    p[22] = static_cast<uint8_t>(HA_PORT_DEFAULT >> 8);
    p[23] = static_cast<uint8_t>(HA_PORT_DEFAULT);
    p[24] = 0xBE, p[25] = 0xEF, p[26] = 0xFE, p[27] = 0xED;
    if (ulLen != 0) std::memcpy(&p[28], pucMsg, ulLen);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize)
{
    if (ulSize < 1 || ulSize > 4096) return 0;
    int64_t llBefore = kl_skb_live_count();
    uint32_t ulViolations = kl_debug_violation_count();
    HaFsm* pfsm = &peTheZTExecutor->fsmPrimary;
    static const uint8_t kaucStates[4] = {ZT_LISTEN, ZT_ACTIVE, ZT_STANDBY, ZT_PREEMPT};
    pfsm->state = kaucStates[(pucData[0] >> 1) & 3];
    pfsm->sub = static_cast<uint8_t>((pucData[0] >> 3) & 3);
    if ((pucData[0] & 1) != 0)
        kl_mem_inject_ip("eth1", std::vector<uint8_t>(pucData + 1, pucData + ulSize));
    else
        kl_mem_inject_ip("eth1", Wrap(pucData + 1, ulSize - 1));
    kfz::CheckAfterInput(llBefore, ulViolations);
    return 0;
}
