/*
 * The user-space host's own high-availability operations and its
 * failed-assertion report (EXC_Host.h); the rest of a host without a machine
 * is executor/standalone/EXC_HaStandalone.cpp. No machine serves a cluster.
 * A failed assertion (debug builds) is written to standard error and the
 * library goes on.
 */
#include <cstdio>

#include "EXC_HaFsm.h"
#include "EXC_Host.h"

void check_hafsm_timers(HaFsm*) {}

HaFsm* EXC_getFsm(uint32_t) { return nullptr; }

void EXC_HostAssertFailed(const char* pszExpr, const char* pszFile, int32_t iLine)
{
    std::fprintf(stderr, "kavu: executor assertion %s failed at %s:%d\n", pszExpr, pszFile, iLine);
}
