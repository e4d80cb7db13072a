/*
 * Clusters: their ports, settings, bytes per second and which
 * high-availability machine governs them.
 *
 * Ports are kept newest first twice (pool elements and ports). The wildcard
 * and FTP-control pointers name ports of the list; deletion clears them
 * under the same lockConfig hold that unlinks the port and before the
 * element goes back to its pool, so the packet path never reaches a freed
 * port.
 *
 * Locks: lookups and insertion run under the caller's lockConfig; deletion
 * is called without it and takes it around the unlinking.
 */
#include "EXC_Cluster.h"

#include <cstring>

#include "EXC_ConfigCommands.h"
#include "EXC_Executor.h"
#include "EXC_FlaggedSetting.h"
#include "EXC_HaFsm.h"
#include "EXC_List.h"
#include "EXC_Log.h"
#include "EXC_MemoryPool.h"
#include "EXC_Port.h"
#include "EXC_Types.h"

// Zeroes the whole cluster and then stores the defaults. EXC_CInsertPort gives these defaults to
// each new port, and EXC_CUpdateCluster can change them later; ports that already exist keep the
// values they were given.
void EXC_CInit(Cluster* pclus, Executor* pexec, uint32_t ulAddress, uint32_t ulMaxPorts, uint32_t ulMaxServers,
               uint32_t ulStickyTime, uint16_t usAffinityType, int16_t sWeightBound, uint8_t ucType,
               uint8_t ucReplicate, uint32_t ulStaleTimeout, int32_t iSharedBytesPerSecond)
{
    // The clear leaves both port lists empty, NumPorts at zero, no wildcard or FTP-control port,
    // and the byte counters at zero. The port-specific and system proportions also stay zero.
    memset(pclus, 0, sizeof(*pclus));
    pclus->pexec = pexec;
    pclus->Address = ulAddress;
    pclus->MaxNumberOfPorts = ulMaxPorts;
    pclus->DefaultPortMaxServers = ulMaxServers;
    pclus->DefaultPortStickyTime = ulStickyTime;
    pclus->DefaultPortAffinityType = usAffinityType;
    pclus->DefaultPortWeightBound = sWeightBound;
    pclus->DefaultPortType = ucType;
    pclus->DefaultPortReplicate = ucReplicate;
    pclus->DefaultPortStaleTimeout = ulStaleTimeout;
    pclus->iSharedBytesPerSecond = iSharedBytesPerSecond;
    // The primary host starts as the executor's NFA. EXC_CIsFsmForwardingForCluster compares this
    // value with each machine's address.
    pclus->sPrimaryHost = pexec->NFA;
    pclus->iActiveConnsProp = 50;
    pclus->iNewConnsProp = 50;
}

// An exact port match wins. Failing that, the wildcard port (port 0) answers for any port, and the
// call fails only when the cluster has neither.
int32_t EXC_CSelectPort(Cluster* pclus, uint16_t usPort, Port** ppport)
{
    for (Port* pport = pclus->pportHead; pport != nullptr; pport = pport->pportNext) {
        if (pport->usPort == usPort) {
            *ppport = pport;
            return EXC_OK;
        }
    }
    *ppport = pclus->pportWildcard;
    // On failure *ppport is left null, because the wildcard pointer is null.
    return (*ppport != nullptr) ? EXC_OK : EXC_ERR_FAILED;
}

int32_t EXC_CPortExist(Cluster* pclus, uint16_t usPort)
{
    for (Port* pport = pclus->pportHead; pport != nullptr; pport = pport->pportNext)
        if (pport->usPort == usPort) return EXC_OK;
    return EXC_ERR_FAILED;
}

// Checks run in order: the port limit, then a duplicate port, then a free pool element. Every
// failure leaves *ppport null and changes nothing.
int32_t EXC_CInsertPort(Cluster* pclus, uint16_t usPort, Port** ppport)
{
    *ppport = nullptr;
    // If an update lowers MaxNumberOfPorts below NumPorts, the existing ports stay. No new port
    // can be inserted until enough ports are deleted.
    if (pclus->NumPorts >= pclus->MaxNumberOfPorts) return EXC_ERR_TOO_MANY_PORTS;
    if (EXC_CPortExist(pclus, usPort) == EXC_OK) return EXC_ERR_PORT_EXISTS;
    Executor* pexec = pclus->pexec;
    PoolElement* pmpe = nullptr;
    if (EXC_iMPAllocateMemoryPoolElement(&pexec->mpPorts, &pmpe) != EXC_OK) return EXC_ERR_PORT_NO_ELEMENT;
    // The element and its port are pushed to the front of their own lists, so both lists stay
    // newest first and in the same order.
    EXC_ListPushFront<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(&pclus->pmpePortHead, pmpe);

    Port* pport = EXC_MPObject<Port>(pmpe);
    EXC_PInit(pport, usPort, pclus, pclus->DefaultPortMaxServers, pclus->DefaultPortStaleTimeout,
              pclus->DefaultPortStickyTime, pclus->DefaultPortAffinityType, pclus->DefaultPortWeightBound,
              pclus->DefaultPortType, 0, pclus->DefaultPortReplicate);
    EXC_ListPushFront<&Port::pportNext, &Port::pportPrev>(&pclus->pportHead, pport);
    pclus->NumPorts += 1;
    // A port whose number equals the executor's FTP control port becomes the cluster's FTP-control
    // port.
    if (usPort == pexec->usFtpControlPort) pclus->pportFtpControl = pport;
    if (usPort == 0) pclus->pportWildcard = pport;
    *ppport = pport;
    return EXC_OK;
}

// The port is found through the pool-element list before lockConfig is taken. EXC_PDelete also
// runs without that lock; only the unlinking and the freeing run under it.
int32_t EXC_CDeletePort(Cluster* pclus, uint16_t usPort)
{
    PoolElement* pmpe = pclus->pmpePortHead;
    while (pmpe != nullptr && EXC_MPObject<Port>(pmpe)->usPort != usPort) pmpe = pmpe->pmpeNext;
    if (pmpe == nullptr) return EXC_ERR_FAILED;
    Port* pport = EXC_MPObject<Port>(pmpe);
    EXC_PDelete(pport);

    // The guard holds lockConfig until return, so the element is freed while the lock is still
    // held.
    EXC_LockGuard guard(&pclus->pexec->lockConfig);
    EXC_ListUnlink<&Port::pportNext, &Port::pportPrev>(&pclus->pportHead, pport);
    EXC_ListUnlink<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(&pclus->pmpePortHead, pmpe);
    pclus->NumPorts -= 1;
    if (pclus->pportFtpControl == pport) pclus->pportFtpControl = nullptr;
    if (pclus->pportWildcard == pport) pclus->pportWildcard = nullptr;
    EXC_MPFreeMemoryPoolElement(pmpe);
    return EXC_OK;
}

// Deletes the head port until none are left. Each deletion takes lockConfig itself, so the caller
// must not hold it. The break stops the loop from retrying the same head port forever if a
// deletion fails.
void EXC_CDelete(Cluster* pclus)
{
    while (pclus->pportHead != nullptr) {
        if (EXC_CDeletePort(pclus, pclus->pportHead->usPort) != EXC_OK) break;
    }
}

// Only the settings whose flag is set are changed. The four proportions change together under one
// flag. The result is always EXC_OK.
int32_t EXC_CUpdateCluster(Cluster* pclus, ClusterPayload* ppl)
{
    EXC_ApplyFlagged(&ppl->SetMaxNumberOfPorts, &pclus->MaxNumberOfPorts, ppl->MaxNumberOfPorts);
    EXC_ApplyFlagged(&ppl->SetDefaultPortMaxServers, &pclus->DefaultPortMaxServers, ppl->DefaultPortMaxServers);
    EXC_ApplyFlagged(&ppl->SetDefaultPortStickyTime, &pclus->DefaultPortStickyTime, ppl->DefaultPortStickyTime);
    EXC_ApplyFlagged(&ppl->SetDefaultPortAffinityType, &pclus->DefaultPortAffinityType, ppl->DefaultPortAffinityType);
    EXC_ApplyFlagged(&ppl->SetDefaultPortWeightBound, &pclus->DefaultPortWeightBound, ppl->DefaultPortWeightBound);
    EXC_ApplyFlagged(&ppl->SetDefaultPortType, &pclus->DefaultPortType, ppl->DefaultPortType);
    EXC_ApplyFlagged(&ppl->SetDefaultPortReplicate, &pclus->DefaultPortReplicate, ppl->DefaultPortReplicate);
    EXC_ApplyFlagged(&ppl->SetDefaultPortStaleTimeout, &pclus->DefaultPortStaleTimeout, ppl->DefaultPortStaleTimeout);
    EXC_RunFlagged(&ppl->SetClusterProportions, [&] {
        pclus->iActiveConnsProp = ppl->iActiveConnsProp;
        pclus->iNewConnsProp = ppl->iNewConnsProp;
        pclus->iPortSpecificProp = ppl->iPortSpecificProp;
        pclus->iSystemProp = ppl->iSystemProp;
    });
    EXC_ApplyFlagged(&ppl->SetSharedBandwidth, &pclus->iSharedBytesPerSecond, ppl->iSharedBytesPerSecond);
    EXC_ApplyFlagged(&ppl->SetPrimaryHost, &pclus->sPrimaryHost, ppl->sPrimaryHost);
    return EXC_OK;
}

void EXC_CCalculateBPS(int32_t iTraceLevel, Cluster* pclus, uint32_t ulInterval)
{
    // With a zero interval the cluster's earlier totals stay, and no port is recalculated.
    if (ulInterval == 0) return;
    // Each port recalculates its own figures first, and then its bytes are added to the cluster's
    // total.
    pclus->ulBytesTransferred = 0;
    for (Port* pport = pclus->pportHead; pport != nullptr; pport = pport->pportNext) {
        EXC_PCalculateBPS(iTraceLevel, pport, ulInterval);
        pclus->ulBytesTransferred += pport->ulBytesTransferred;
    }
    // Integer division: ports totalling 3000 bytes over an interval of 2 give 1500.
    pclus->ulBytesPerSecond = pclus->ulBytesTransferred / ulInterval;
    EXC_TRACE(iTraceLevel, "CCBPS: clus 0x%X bt=%d bps=%d\n", pclus->Address, pclus->ulBytesTransferred,
              pclus->ulBytesPerSecond);
}

// Returns -1 when no machine governs the cluster. A primary in single mode governs every cluster,
// whatever its primary host; otherwise the machine whose address equals sPrimaryHost governs it,
// the primary checked first.
int32_t EXC_CIsFsmForwardingForCluster(Cluster* pclus)
{
    Executor* pexec = pclus->pexec;
    const HaFsm* pfsm = nullptr;
    if (pexec->fsmPrimary.mode == HA_MODE_SINGLE || pexec->fsmPrimary.addr == pclus->sPrimaryHost)
        pfsm = &pexec->fsmPrimary;
    else if (pexec->fsmBackup.addr == pclus->sPrimaryHost)
        pfsm = &pexec->fsmBackup;
    if (pfsm == nullptr) return -1;
    // A state ordered before ZT_STANDBY gives 1; ZT_STANDBY and any later state give 0.
    return (pfsm->state < ZT_STANDBY) ? 1 : 0;
}
