/*
 * The user-space host's high-availability operations and its failed-assertion
 * report (EXC_Host.h). The library runs no high-availability machine: both
 * machines stay idle and alone, none serves a cluster, no replication record
 * is queued. A failed assertion (debug builds) is written to standard error
 * and the library goes on.
 */
#include <cstdio>

#include "EXC_HaFsm.h"
#include "EXC_Host.h"

int32_t EXC_hafsmInit(HaFsm* pfsm, Executor* pexec)
{
    EXC_HaMakeIdle(pfsm, pexec);
    return 0;
}

void f_initQ() {}

void check_hafsm_timers(HaFsm*) {}

HaFsm* EXC_getFsm(uint32_t) { return nullptr; }

void* f_putQ(int32_t, void*) { return nullptr; }

void EXC_HostAssertFailed(const char* pszExpr, const char* pszFile, int32_t iLine)
{
    std::fprintf(stderr, "kavu: executor assertion %s failed at %s:%d\n", pszExpr, pszFile, iLine);
}
