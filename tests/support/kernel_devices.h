/*
 * The standard devices of the module's component tests and fuzz target on
 * the memory backend.
 */
#pragma once

#include <cstdint>

#include "KL_Internal.h"
#include "KL_Mem.h"

namespace kt {

inline const uint8_t kMacEth0[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline const uint8_t kMacEth1[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x02};
inline const uint8_t kMacLo[6] = {0, 0, 0, 0, 0, 0};

/* lo 127.0.0.1/8; eth0 192.0.2.2/24 with alias eth0:1 192.0.2.100 (secondary); eth1 198.51.100.2/24. */
inline void AddStandardDevices()
{
    kl_mem_add_device("lo", kMacLo, KL_IFF_UP | KL_IFF_LOOPBACK | KL_IFF_RUNNING);
    kl_mem_add_address("lo", "127.0.0.1", 8);
    kl_mem_add_device("eth0", kMacEth0);
    kl_mem_add_address("eth0", "192.0.2.2", 24);
    kl_mem_add_address("eth0", "192.0.2.100", 24, "eth0:1");
    kl_mem_add_device("eth1", kMacEth1);
    kl_mem_add_address("eth1", "198.51.100.2", 24);
}

} // namespace kt
