/* Placeholder bodies: see EXC_Pending.h. */
#include "EXC_Pending.h"

/* --- The replication queue and the machines, for hosts without high availability. --- */
#include "EXC_HaFsm.h"
#include "EXC_HaQueue.h"
#include "EXC_PacketStorage.h"

/* Hosts without high availability (the user-space library, the unit tests): no machine serves any cluster. */
EXC_PENDING HaFsm* EXC_getFsm(uint32_t) { return nullptr; }
/* ... and the commands find the machines idle, with no list to change. */
EXC_PENDING void run_machine(HaFsm*, uint16_t, const uint8_t*, uint32_t) {}
EXC_PENDING int32_t EXC_setFsmAddresses(Executor*, uint32_t) { return EXC_ERR_NO_HB_PAIR; }
EXC_PENDING int32_t add_heartbeat(HaFsm*, uint32_t, uint32_t) { return -1; }
EXC_PENDING int32_t del_heartbeat(HaFsm*, uint32_t) { return -1; }
EXC_PENDING int32_t add_reach(HaFsm*, uint32_t, uint32_t, uint8_t) { return -1; }
EXC_PENDING int32_t del_reach(HaFsm*, uint32_t) { return -1; }
EXC_PENDING void HaChgReach(HaFsm*, uint32_t, uint8_t, uint8_t) {}
/* No queue package: no entry is free. */
EXC_PENDING void* f_putQ(int32_t, void*) { return nullptr; }

/* --- The kernel module's high-availability machine, for hosts that have none. --- */
#include <cstring>

#include "EXC_Executor.h"

/* No high-availability receipt: a message is dropped as if no machine knew its sender. */
EXC_PENDING void ZtrHaRcv(uint8_t*, uint32_t, uint32_t) {}
/* No pairing: the machine stays idle, alone, on the default HA port. */
EXC_PENDING int32_t EXC_hafsmInit(HaFsm* pfsm, Executor* pexec)
{
    std::memset(pfsm, 0, sizeof(*pfsm));
    pfsm->pexec = pexec;
    pfsm->mode = HA_MODE_SINGLE;
    pfsm->state = ZT_IDLE;
    pfsm->sub = ZT_NOT_SYNCHRONIZED;
    pfsm->port = HA_PORT_DEFAULT;
    pfsm->peer = HA_NO_PEER;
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
