/*
 * Clusters: one service address and its ports.
 *
 * A cluster keeps its ports newest first in two lists that change together:
 * the pool elements (pmpePortHead) and the ports (pportHead). pportWildcard
 * is the port numbered 0 and pportFtpControl the port numbered as the
 * executor's FTP control port, when they exist; both are cleared under the
 * same lockConfig hold that unlinks the port, before its element goes back.
 *
 * Guarded by lockConfig: the packet path looks ports up under it; port
 * insertion and settings run inside the command's hold; port deletion takes
 * it only around unlinking, after the port's contents are gone.
 */
#pragma once

#include <cstdint>

struct Executor;
struct Port;
struct PoolElement;
struct ClusterPayload;

struct Cluster {
    Executor* pexec;
    uint32_t Address; /* wire; 0 = the wildcard cluster */
    uint32_t MaxNumberOfPorts;
    uint32_t DefaultPortMaxServers;
    uint32_t DefaultPortStickyTime;
    uint16_t DefaultPortAffinityType;
    int16_t DefaultPortWeightBound;
    uint8_t DefaultPortType;
    uint8_t DefaultPortReplicate;
    uint32_t DefaultPortStaleTimeout;
    int32_t iSharedBytesPerSecond;
    uint32_t sPrimaryHost; /* wire */
    uint32_t NumPorts;
    uint32_t SYNonActive;
    uint32_t SYNonFINNed;
    uint32_t FINs_Dropped;
    uint32_t ACKs_Dropped;
    uint32_t RSTs_Dropped;
    uint32_t PKTs_Dropped;
    uint32_t PKTnonExisting;
    uint32_t QuiescNew;
    PoolElement* pmpePortHead;
    Port* pportWildcard;
    Port* pportHead;
    Port* pportFtpControl;
    uint32_t ulBytesTransferred;
    uint32_t ulBytesPerSecond;
    int32_t iConnectionsPerSecond;
    int32_t iActiveConnsProp;
    int32_t iNewConnsProp;
    int32_t iPortSpecificProp;
    int32_t iSystemProp;
    Cluster* pclusNext;
    Cluster* pclusPrev;
};

/* Fills a cluster taken from the pool: no ports, zero counters, proportions 50/50/0/0, primary host the NFA. */
void EXC_CInit(Cluster* pclus, Executor* pexec, uint32_t ulAddress, uint32_t ulMaxPorts, uint32_t ulMaxServers,
               uint32_t ulStickyTime, uint16_t usAffinityType, int16_t sWeightBound, uint8_t ucType,
               uint8_t ucReplicate, uint32_t ulStaleTimeout, int32_t iSharedBytesPerSecond);

/* The port with that number (wire), else the wildcard port: 0, or -1 with *ppport null. */
int32_t EXC_CSelectPort(Cluster* pclus, uint16_t usPort, Port** ppport);

/* 0 when a port has exactly that number, else -1. */
int32_t EXC_CPortExist(Cluster* pclus, uint16_t usPort);

/* Adds a port with the cluster's defaults: 0, -4, -3 or -2 (*ppport null on failure). */
int32_t EXC_CInsertPort(Cluster* pclus, uint16_t usPort, Port** ppport);

/* Deletes a port and its contents (called without lockConfig): 0 or -1. */
int32_t EXC_CDeletePort(Cluster* pclus, uint16_t usPort);

/* Deletes every port of the cluster (called without lockConfig). */
void EXC_CDelete(Cluster* pclus);

/* Applies the flagged settings in their fixed order, clearing each flag. Returns 0. */
int32_t EXC_CUpdateCluster(Cluster* pclus, ClusterPayload* ppl);

/* Bytes per second of the cluster and its ports (ulInterval >= 1). */
void EXC_CCalculateBPS(int32_t iTraceLevel, Cluster* pclus, uint32_t ulInterval);

/* 1 when the machine that governs the cluster takes new flows, 0 when not, -1 when no machine governs it. */
int32_t EXC_CIsFsmForwardingForCluster(Cluster* pclus);
