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
#include "kernel_devices.h"

namespace {

void PutLe32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutAddr(std::vector<uint8_t>& b, size_t off, uint8_t a, uint8_t c, uint8_t d, uint8_t e)
{
    b[off] = a;
    b[off + 1] = c;
    b[off + 2] = d;
    b[off + 3] = e;
}
void PutPort(std::vector<uint8_t>& b, size_t off, uint16_t port)
{
    b[off] = static_cast<uint8_t>(port >> 8);
    b[off + 1] = static_cast<uint8_t>(port);
}

std::vector<uint8_t> Record(size_t size, uint32_t cmd)
{
    std::vector<uint8_t> b(size, 0);
    PutLe32(b, 0, cmd);
    PutLe32(b, 12, static_cast<uint32_t>(size));
    return b;
}

void Call(std::vector<uint8_t>& rec)
{
    uint32_t ulBack = 0;
    int iRC = kl_chrdev_ioctl("oxazt", 0, rec.data(), static_cast<uint32_t>(rec.size()), &ulBack);
    if (iRC != 0) {
        std::fprintf(stderr, "configuration command %u failed: %d\n", rec[0], iRC);
        std::abort();
    }
}

/* A port on the cluster 192.0.2.100: method 0 MAC forwarding, 1 NAT; type 1 TCP, 2 UDP, 3 both. */
void AddPort(uint16_t port, uint8_t method, uint8_t type)
{
    std::vector<uint8_t> p = Record(80, 10);
    PutAddr(p, 16, 192, 0, 2, 100);
    PutPort(p, 20, port);
    p[54] = type;
    p[56] = method;
    p[74] = 1;
    p[75] = 1;
    Call(p);
}

void AddServer(uint16_t port, uint32_t key, uint8_t a, uint8_t c, uint8_t d, uint8_t e, bool bRemote)
{
    std::vector<uint8_t> s = Record(812, 27);
    std::snprintf(reinterpret_cast<char*>(&s[16]), 68, "%u.%u.%u.%u", a, c, d, e);
    PutLe32(s, 84, key);
    PutAddr(s, 88, 192, 0, 2, 100);
    PutPort(s, 92, port);
    PutAddr(s, 116, a, c, d, e);
    s[126] = 1;
    s[152] = 1;
    if (bRemote) {
        s[131] = 1;
        s[155] = 1;
        PutAddr(s, 132, 198, 51, 100, 1);
        s[156] = 1;
    }
    Call(s);
}

void Setup()
{
    kl_mem_start();
    kt::AddStandardDevices();
    if (kl_module_init(init_module) != 0) std::abort();

    std::vector<uint8_t> set = Record(368, 2);
    PutAddr(set, 16, 192, 0, 2, 2);
    set[336] = 1;
    Call(set);
    std::vector<uint8_t> cluster = Record(88, 4);
    PutAddr(cluster, 16, 192, 0, 2, 100);
    Call(cluster);
    AddPort(80, 0, 3);
    AddServer(80, 21, 192, 0, 2, 21, false);
    AddServer(80, 22, 192, 0, 2, 22, false);
    AddPort(53, 0, 2);
    AddServer(53, 21, 192, 0, 2, 21, false);
    AddServer(53, 23, 203, 0, 113, 21, true);
    AddPort(8080, 1, 1);
    AddServer(8080, 24, 192, 0, 2, 24, false);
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
