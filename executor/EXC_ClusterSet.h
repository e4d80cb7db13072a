/*
 * The cluster set: root of the configuration tree.
 *
 * Clusters are kept in 256 bucket chains of pool elements by the first
 * octet of their address (wire order), and in one list, newest first. The
 * wildcard cluster (address 0) takes every destination without a cluster of
 * its own. The defaults are copied into each new cluster.
 *
 * Guarded by lockConfig: the packet path looks clusters up under it;
 * insertion runs inside the command's hold; deletion takes it around
 * unlinking, after the cluster's ports are gone.
 */
#pragma once

#include <cstdint>

struct Executor;
struct Cluster;
struct PoolElement;

constexpr uint32_t EXC_CS_NUM_BUCKETS = 256;

struct ClusterSet {
    Executor* pexec;
    uint32_t ulNumClusters;
    uint32_t MaxNumberOfClusters;
    uint32_t DefaultClusterMaxPorts;
    uint32_t DefaultPortMaxServers;
    uint32_t DefaultPortStaleTimeout;
    uint32_t ulDefaultSharedBandwidth;
    uint32_t DefaultPortStickyTime;
    uint16_t DefaultPortAffinityType;
    int16_t DefaultPortWeightBound;
    uint8_t DefaultPortType;
    uint8_t DefaultPortReplicate;
    Cluster* pclusWildcard;
    Cluster* pclusHead;
    PoolElement* apmpeBuckets[EXC_CS_NUM_BUCKETS];
};

/* Initialises an empty set with its limit and the defaults for new clusters. Returns 0. */
int32_t EXC_iCSInit(ClusterSet* pcs, Executor* pexec, uint32_t ulMaxClusters, uint32_t ulMaxPorts,
                    uint32_t ulMaxServers, uint32_t ulStaleTimeout, uint32_t ulStickyTime, uint16_t usAffinityType,
                    int16_t sWeightBound, uint8_t ucType, uint8_t ucReplicate);

/* The cluster of that address, else the wildcard cluster: 0, or -5 with *ppclus null. The packet path's lookup. */
int32_t EXC_CSSelectCluster(ClusterSet* pcs, uint32_t ulAddress, Cluster** ppclus);

/* Exact address only: 0, or -5 with *ppclus null. */
int32_t EXC_CSFindCluster(ClusterSet* pcs, uint32_t ulAddress, Cluster** ppclus);

/* Adds a cluster with the set's defaults: 0, -33, -9, -8 or -7 (*ppclus null on failure). */
int32_t EXC_CSInsertCluster(ClusterSet* pcs, uint32_t ulAddress, Cluster** ppclus);

/* Deletes a cluster with all its ports (called without lockConfig): 0 or -5. */
int32_t EXC_CSDeleteCluster(ClusterSet* pcs, uint32_t ulAddress);
