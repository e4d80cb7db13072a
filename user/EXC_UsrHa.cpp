/*
 * The user-space host's high-availability operations, its denial-of-service
 * hook and its failed-assertion report (EXC_Host.h). The library runs no
 * high-availability machine: both machines stay idle and alone, none serves
 * a cluster, no replication record is queued, the commands change nothing. A failed assertion (debug builds) is written to standard error
 * and the library goes on.
 */
#include <cstdio>

#include "EXC_HaFsm.h"
#include "EXC_Host.h"
#include "EXC_Types.h"

int32_t EXC_hafsmInit(HaFsm* pfsm, Executor* pexec)
{
    EXC_HaMakeIdle(pfsm, pexec);
    return 0;
}

void f_initQ() {}

void check_hafsm_timers(HaFsm*) {}

HaFsm* EXC_getFsm(uint32_t) { return nullptr; }

void* f_putQ(int32_t, void*) { return nullptr; }

/* The commands find the machines idle, with no list to change and no timer to set. */
void run_machine(HaFsm*, uint16_t, const uint8_t*, uint32_t) {}
int32_t EXC_set_timer_value(HaFsm*, uint32_t, uint32_t) { return EXC_ERR_FAILED; }
int32_t EXC_setFsmAddresses(Executor*, uint32_t) { return EXC_ERR_NO_HB_PAIR; }
int32_t add_heartbeat(HaFsm*, uint32_t, uint32_t) { return -1; }
int32_t del_heartbeat(HaFsm*, uint32_t) { return -1; }
int32_t add_reach(HaFsm*, uint32_t, uint32_t, uint8_t) { return -1; }
int32_t del_reach(HaFsm*, uint32_t) { return -1; }
void HaChgReach(HaFsm*, uint32_t, uint8_t, uint8_t) {}

/* The library's answer to the denial-of-service command. */
int32_t EXC_DOS_Attack(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t) { return 0; }

void EXC_HostAssertFailed(const char* pszExpr, const char* pszFile, int32_t iLine)
{
    std::fprintf(stderr, "kavu: executor assertion %s failed at %s:%d\n", pszExpr, pszFile, iLine);
}
