/*
 * Which machine queues a cluster's replicated records. In a plain pairing
 * one machine (fsmPrimary) serves every cluster, on the primary and on a
 * backup that has taken over alike; in a mutual pairing the machine named
 * by the cluster's primary host. The core's only view of the machines: the
 * host supplies EXC_getFsm (none in the user-space build, whose machines
 * stay idle).
 */
#include "EXC_Executor.h"
#include "EXC_HaFsm.h"

HaFsm* EXC_getFsmForCluster(uint32_t ulPrimaryHost)
{
    Executor* pexec = peTheZTExecutor;
    if (pexec == nullptr) return nullptr;
    if (pexec->fsmPrimary.mode != HA_MODE_MUTUAL) return &pexec->fsmPrimary;
    return EXC_getFsm(ulPrimaryHost);
}

HaFsm* EXC_HaFsmForAddress(Executor* pexec, uint32_t ulAddr)
{
    if (pexec == nullptr) return nullptr;
    if (ulAddr == 0xFFFFFFFFu || ulAddr == pexec->fsmPrimary.addr) return &pexec->fsmPrimary;
    if (ulAddr == 0 || ulAddr == pexec->fsmBackup.addr) return &pexec->fsmBackup;
    return nullptr;
}
