/* Placeholder bodies: see EXC_Pending.h. */
#include "EXC_Pending.h"

/* --- Placeholders for the statistics and timer commands of the machine and the attack hook (not built yet). --- */
#include <cstring>

#include "EXC_HaFsm.h"
#include "EXC_Types.h"

/* No machine counters yet: the statistics command reports them as 0 and has nothing to clear. */
EXC_PENDING void EXC_HaCopyCounters(const HaFsm*, uint32_t* paulCounters16)
{
    std::memset(paulCounters16, 0, 16 * sizeof(uint32_t));
}
EXC_PENDING void EXC_HaZeroCounters(HaFsm*) {}
/* No machine timers yet: nothing to set. */
EXC_PENDING int32_t EXC_set_timer_value(HaFsm*, uint32_t, uint32_t) { return EXC_ERR_FAILED; }
/* The user-space build's answer to the denial-of-service hook; the kernel module answers -1. */
EXC_PENDING int32_t EXC_DOS_Attack(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t)
{
    return 0;
}
