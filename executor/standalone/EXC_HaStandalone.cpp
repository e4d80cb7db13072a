/*
 * The high-availability host operations (EXC_Host.h) of a host that runs no
 * machine: the user-space library and the unit tests' host compile this file
 * in; the kernel module runs the machine and supplies its own. Both machines
 * stay idle and alone, no replication record is queued, and the machine's
 * commands change nothing and answer 0, as an executor without a partner
 * does: the timers, the owner addresses, the heartbeat pairs and the reach
 * targets, and the denial-of-service command. Which machine serves an
 * address and the timer tick stay with each host.
 */
#include "EXC_HaFsm.h"
#include "EXC_Host.h"
#include "EXC_Types.h"

int32_t EXC_hafsmInit(HaFsm* pfsm, Executor* pexec)
{
    EXC_HaMakeIdle(pfsm, pexec);
    return 0;
}

void f_initQ() {}

/* No queue package: no entry is free (weak, so that a test may put a queue of its own in its place). */
__attribute__((weak)) void* f_putQ(int32_t, void*) { return nullptr; }

void run_machine(HaFsm*, uint16_t, const uint8_t*, uint32_t) {}
int32_t EXC_set_timer_value(HaFsm*, uint32_t, uint32_t) { return EXC_OK; }
int32_t EXC_setFsmAddresses(Executor*, uint32_t) { return EXC_OK; }
int32_t add_heartbeat(HaFsm*, uint32_t, uint32_t) { return EXC_OK; }
int32_t del_heartbeat(HaFsm*, uint32_t) { return EXC_OK; }
int32_t add_reach(HaFsm*, uint32_t, uint32_t, uint8_t) { return EXC_OK; }
int32_t del_reach(HaFsm*, uint32_t) { return EXC_OK; }
void HaChgReach(HaFsm*, uint32_t, uint8_t, uint8_t) {}

int32_t EXC_DOS_Attack(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t) { return 0; }
