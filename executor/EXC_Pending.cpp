/* Placeholder bodies: see EXC_Pending.h. */
#include "EXC_Pending.h"

/* --- Placeholders for the replication queue and packet storage (not built yet). --- */
#include "EXC_HaFsm.h"
#include "EXC_HaQueue.h"
#include "EXC_PacketStorage.h"

/* No high-availability machine yet: no machine serves any cluster. */
EXC_PENDING HaFsm* EXC_getFsm(uint32_t) { return nullptr; }
/* No queue package: no entry is free. */
EXC_PENDING void* f_putQ(int32_t, void*) { return nullptr; }

/* --- Placeholders for the kernel module's high-availability machine (not built yet). --- */
#include <cstring>

#include "EXC_Executor.h"

/* No high-availability receipt yet: a message is dropped as if no machine knew its sender. */
EXC_PENDING void ZtrHaRcv(uint8_t*, uint32_t, uint32_t) {}
/* No pairing: the machine stays idle, alone, on the default HA port. */
EXC_PENDING int32_t EXC_hafsmInit(HaFsm* pfsm, Executor* pexec)
{
    std::memset(pfsm, 0, sizeof(*pfsm));
    pfsm->pexec = pexec;
    pfsm->mode = HA_MODE_SINGLE;
    pfsm->state = ZT_IDLE;
    pfsm->sub = ZT_NOT_SYNCHRONIZED;
    pfsm->port = 31415;
    return 0;
}
EXC_PENDING void f_initQ() {}
EXC_PENDING void check_hafsm_timers(HaFsm*) {}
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
