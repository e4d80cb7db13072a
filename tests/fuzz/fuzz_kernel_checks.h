/* What every fuzz target of the module checks after an input. */
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "KL_Internal.h"
#include "KL_Mem.h"

namespace kfz {

/* Aborts when a socket buffer outlived the input's handling or a rule of the kernel layer was broken. */
inline void CheckAfterInput(int64_t llLiveBefore, uint32_t ulViolationsBefore)
{
    kl_mem_clear_records();
    if (kl_skb_live_count() != llLiveBefore) {
        std::fprintf(stderr, "a socket buffer outlived its packet: %lld live\n",
                     static_cast<long long>(kl_skb_live_count()));
        std::abort();
    }
    if (kl_debug_violation_count() != ulViolationsBefore) {
        std::fprintf(stderr, "a rule of the kernel layer was broken\n");
        std::abort();
    }
}

}  // namespace kfz
