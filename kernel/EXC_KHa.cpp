/*
 * The kernel module's high-availability host operations (EXC_Host.h), as
 * placeholders until the machine is built: each answers as a module with no
 * partner would (no machine serves a cluster, no queue entry is free, a
 * message is dropped). They are weak, so the machine's own definitions
 * replace them at link time.
 */
#include "EXC_Executor.h"
#include "EXC_HaFsm.h"
#include "EXC_Host.h"
#include "EXC_Pending.h"

/* No high-availability receipt yet: a message is dropped as if no machine knew its sender. */
extern "C" EXC_PENDING void ZtrHaRcv(uint8_t*, uint32_t, uint32_t) {}

/* No pairing: the machine stays idle, alone, on the default HA port. */
EXC_PENDING int32_t EXC_hafsmInit(HaFsm* pfsm, Executor* pexec)
{
    EXC_HaMakeIdle(pfsm, pexec);
    return 0;
}
EXC_PENDING void f_initQ() {}
EXC_PENDING void check_hafsm_timers(HaFsm*) {}
/* No machine serves any cluster. */
EXC_PENDING HaFsm* EXC_getFsm(uint32_t) { return nullptr; }
/* No queue package: no entry is free. */
EXC_PENDING void* f_putQ(int32_t, void*) { return nullptr; }
