/* Placeholder bodies: see EXC_Pending.h. */
#include "EXC_Pending.h"

#include <cstring>

#include "EXC_HaFsm.h"
#include "EXC_Types.h"

/* --- The machines as the commands see them, for hosts without high availability. --- */
/* The commands find the machines idle, with no list to change. */
EXC_PENDING void run_machine(HaFsm*, uint16_t, const uint8_t*, uint32_t) {}
EXC_PENDING int32_t EXC_setFsmAddresses(Executor*, uint32_t) { return EXC_ERR_NO_HB_PAIR; }
EXC_PENDING int32_t add_heartbeat(HaFsm*, uint32_t, uint32_t) { return -1; }
EXC_PENDING int32_t del_heartbeat(HaFsm*, uint32_t) { return -1; }
EXC_PENDING int32_t add_reach(HaFsm*, uint32_t, uint32_t, uint8_t) { return -1; }
EXC_PENDING int32_t del_reach(HaFsm*, uint32_t) { return -1; }
EXC_PENDING void HaChgReach(HaFsm*, uint32_t, uint8_t, uint8_t) {}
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
