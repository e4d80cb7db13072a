/*
 * Fuzz target of the receive hook: arbitrary bytes arrive as an IPv4 packet
 * (or, with the first byte's low bit set, as a whole Ethernet frame) on the
 * memory backend, with the module loaded and a configuration that sends
 * TCP and UDP to two local servers (MAC forwarding), to a NAT port and to a
 * remote server through GRE. Whatever arrives, the hook must not read or
 * write outside the packet, and no socket buffer may outlive the packet's
 * handling.
 *
 * Build with clang: -DEXC_FUZZ=ON and CMAKE_CXX_FLAGS containing
 * -fsanitize=fuzzer-no-link,address,undefined.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "EXC_Linux.h"
#include "KL_Chrdev.h"
#include "KL_Mem.h"
#include "fuzz_kernel_checks.h"
#include "kernel_config.h"
#include "kernel_devices.h"

namespace {

void Setup()
{
    kl_mem_start();
    kt::AddStandardDevices();
    if (kl_module_init(init_module) != 0 || !kcfg::Configure()) std::abort();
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
    std::vector<uint8_t> bytes(pucData + 1, pucData + ulSize);
    const char* pszDev = (pucData[0] & 2) != 0 ? "eth1" : "eth0";
    if ((pucData[0] & 1) != 0)
        kl_mem_inject_frame(pszDev, bytes);
    else
        kl_mem_inject_ip(pszDev, bytes);
    kfz::CheckAfterInput(llBefore, ulViolations);
    return 0;
}
