/*
 * The cluster set: clusters by address in 256 buckets (first octet of the
 * wire-order address), one list of all clusters, the wildcard cluster and
 * the defaults that new clusters copy.
 *
 * Locks: lookups and insertion run under the caller's lockConfig; deletion
 * is called without it, deletes the cluster's ports first and takes it
 * around the unlinking of the cluster itself.
 */
#include "EXC_ClusterSet.h"

#include <cstring>

#include "EXC_Cluster.h"
#include "EXC_Executor.h"
#include "EXC_List.h"
#include "EXC_MemoryPool.h"
#include "EXC_Types.h"

namespace {

// The low eight bits of the stored address pick one of the 256 chains: 0x0A01A8C0 & 0xFF = 0xC0,
// and the wildcard address 0 lands in chain 0.
uint32_t prv_CSBucket(uint32_t ulAddress) { return ulAddress & 0xFF; }

// Walks only the chain the address falls in and compares whole addresses, since many share a
// chain; returns the element so deletion can unlink it from that chain.
PoolElement* prv_CSFindElement(ClusterSet* pcs, uint32_t ulAddress)
{
    for (PoolElement* pmpe = pcs->apmpeBuckets[prv_CSBucket(ulAddress)]; pmpe != nullptr; pmpe = pmpe->pmpeNext)
        if (EXC_MPObject<Cluster>(pmpe)->Address == ulAddress) return pmpe;
    return nullptr;
}

}  // namespace

int32_t EXC_iCSInit(ClusterSet* pcs, Executor* pexec, uint32_t ulMaxClusters, uint32_t ulMaxPorts,
                    uint32_t ulMaxServers, uint32_t ulStaleTimeout, uint32_t ulStickyTime, uint16_t usAffinityType,
                    int16_t sWeightBound, uint8_t ucType, uint8_t ucReplicate)
{
    // Zeroing leaves the count at 0, the wildcard and list heads null and all 256 chains empty;
    // ulDefaultSharedBandwidth is no parameter and stays 0 here.
    memset(pcs, 0, sizeof(*pcs));
    pcs->pexec = pexec;
    pcs->MaxNumberOfClusters = ulMaxClusters;
    pcs->DefaultClusterMaxPorts = ulMaxPorts;
    pcs->DefaultPortMaxServers = ulMaxServers;
    pcs->DefaultPortStaleTimeout = ulStaleTimeout;
    pcs->DefaultPortStickyTime = ulStickyTime;
    pcs->DefaultPortAffinityType = usAffinityType;
    pcs->DefaultPortWeightBound = sWeightBound;
    pcs->DefaultPortType = ucType;
    pcs->DefaultPortReplicate = ucReplicate;
    return EXC_OK;
}

int32_t EXC_CSFindCluster(ClusterSet* pcs, uint32_t ulAddress, Cluster** ppclus)
{
    PoolElement* pmpe = prv_CSFindElement(pcs, ulAddress);
    *ppclus = (pmpe != nullptr) ? EXC_MPObject<Cluster>(pmpe) : nullptr;
    return (*ppclus != nullptr) ? EXC_OK : EXC_ERR_NO_CLUSTER;
}

int32_t EXC_CSSelectCluster(ClusterSet* pcs, uint32_t ulAddress, Cluster** ppclus)
{
    // The wildcard serves only after an exact miss: with clusters 0 and X, address X gets X and
    // any other address gets cluster 0; -5 only when neither exists.
    if (EXC_CSFindCluster(pcs, ulAddress, ppclus) == EXC_OK) return EXC_OK;
    *ppclus = pcs->pclusWildcard;
    return (*ppclus != nullptr) ? EXC_OK : EXC_ERR_NO_CLUSTER;
}

int32_t EXC_CSInsertCluster(ClusterSet* pcs, uint32_t ulAddress, Cluster** ppclus)
{
    *ppclus = nullptr;
    Executor* pexec = pcs->pexec;
    // Checks run in this order, so the NFA is refused even when the set is full, and a full set is
    // reported before a duplicate.
    if (ulAddress == pexec->NFA) return EXC_ERR_CLUSTER_IS_NFA;
    if (pcs->ulNumClusters >= pcs->MaxNumberOfClusters) return EXC_ERR_TOO_MANY_CLUSTERS;
    Cluster* pclusFound = nullptr;
    if (EXC_CSFindCluster(pcs, ulAddress, &pclusFound) == EXC_OK) return EXC_ERR_CLUSTER_EXISTS;
    PoolElement* pmpe = nullptr;
    // The element is taken only after every check has passed, so a refused insert leaves the pool
    // as it was.
    if (EXC_iMPAllocateMemoryPoolElement(&pexec->mpClusters, &pmpe) != EXC_OK) return EXC_ERR_CLUSTER_NO_ELEMENT;
    PoolElement** ppmpeBucket = &pcs->apmpeBuckets[prv_CSBucket(ulAddress)];
    EXC_ListPushFront<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(ppmpeBucket, pmpe);

    Cluster* pclus = EXC_MPObject<Cluster>(pmpe);
    EXC_CInit(pclus, pexec, ulAddress, pcs->DefaultClusterMaxPorts, pcs->DefaultPortMaxServers,
              pcs->DefaultPortStickyTime, pcs->DefaultPortAffinityType, pcs->DefaultPortWeightBound,
              pcs->DefaultPortType, pcs->DefaultPortReplicate, pcs->DefaultPortStaleTimeout,
              static_cast<int32_t>(pcs->ulDefaultSharedBandwidth));
    EXC_ListPushFront<&Cluster::pclusNext, &Cluster::pclusPrev>(&pcs->pclusHead, pclus);
    pcs->ulNumClusters += 1;
    if (ulAddress == 0) pcs->pclusWildcard = pclus;
    *ppclus = pclus;
    return EXC_OK;
}

int32_t EXC_CSDeleteCluster(ClusterSet* pcs, uint32_t ulAddress)
{
    PoolElement* pmpe = prv_CSFindElement(pcs, ulAddress);
    if (pmpe == nullptr) return EXC_ERR_NO_CLUSTER;
    Cluster* pclus = EXC_MPObject<Cluster>(pmpe);
    // The ports go first, outside lockConfig, while the cluster is still linked and findable; only
    // then is the lock taken for the cluster itself.
    EXC_CDelete(pclus);

    // One hold covers both unlinks, the count, the wildcard pointer and the free, so a lookup
    // under lockConfig sees the cluster whole or not at all.
    EXC_LockGuard guard(&pcs->pexec->lockConfig);
    EXC_ListUnlink<&Cluster::pclusNext, &Cluster::pclusPrev>(&pcs->pclusHead, pclus);
    EXC_ListUnlink<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(&pcs->apmpeBuckets[prv_CSBucket(ulAddress)], pmpe);
    pcs->ulNumClusters -= 1;
    if (pcs->pclusWildcard == pclus) pcs->pclusWildcard = nullptr;
    // The element goes back to the pool last, once no list or pointer of the set reaches it.
    EXC_MPFreeMemoryPoolElement(pmpe);
    return EXC_OK;
}
