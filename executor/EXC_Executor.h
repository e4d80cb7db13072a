/*
 * The executor: root of the core's state.
 *
 * One executor (reached through peTheZTExecutor) holds the settings, the
 * packet counters, the cluster set, the twelve pools every object comes from,
 * the two high-availability machines, the eight locks, the stock of spare
 * affinity bucket arrays, the default header of executor-built segments and
 * the fragment table's head. Four more global objects sit beside it, each set
 * by the host before EXC_EInit: the connection table, the return-address
 * table, the log header and the debug counters.
 *
 * Settings change only by command, under lockConfig. The packet counters are
 * plain increments under lockConfig or on the receive path.
 */
#pragma once

#include <cstdint>

#include "EXC_FragmentTable.h"
#include "EXC_HaFsm.h"
#include "EXC_Host.h"
#include "EXC_Log.h"
#include "EXC_MemoryPool.h"
#include "EXC_ProxyWaiting.h"
#include "EXC_SipHash.h"

struct ClusterSet;
struct ConnectionRecord;
struct ConnectionTable;
struct ReturnAddressTable;
struct FragmentRecord;

constexpr uint32_t EXC_PATE_MAX = 20;
/* 256 bucket heads of an affinity table: 1024 bytes on the 32-bit target, twice that on 64-bit builds. */
constexpr uint32_t EXC_PATE_BYTES = 256 * sizeof(void*);
constexpr uint32_t EXC_PCKTOTAL_MAX = 0x0FFFFFFF;
constexpr uint32_t EXC_CONFIG_FILE_NAME_SIZE = 256;
constexpr uint32_t EXC_TCPIP_HDR_TEMPLATE_SIZE = 40;

/* The spare bucket-array stock, last in, first out. */
/*
 * The content-routing proxy's server connections that have a timer armed,
 * linked through their sending states, and the proxy's clock in half-second
 * ticks. Under lockConfig.
 */
struct ProxySend;
struct ProxyTimers {
    ProxySend* ppsFirst;
    uint32_t ulTicks;
};

/* The proxy's use of its sending states' pool (under lockConfig). */
using ProxySendUse = PoolUse;

struct PateTable {
    uint32_t ulCount;
    void* apate[EXC_PATE_MAX];
};

struct Executor {
    uint32_t ulGcPeriod;
    uint32_t ulBpsInterval;
    uint32_t ulFINTimeout;
    uint32_t ulFINCount;
    uint32_t NFA;
    int32_t iTimeStarted;
    uint32_t ulFINConnections;
    uint32_t Pcktotal;
    uint32_t ulPktTcp;
    uint32_t ulPktOther;
    uint32_t Pcktoshort;
    uint32_t Pcknonforw;
    uint32_t PckVECdiscard;
    uint32_t PckVECerror;
    uint32_t PckVEClocal;
    uint32_t PckVECownaddr;
    uint32_t PckVECforward;
    uint32_t ulPktToClient;
    uint32_t Pckforwarderr;
    uint32_t PcknotVEC;
    uint32_t PckVECbroadcast;
    uint32_t ulPktNoPort;
    uint32_t InconnHashBkts;
    int32_t TraceLevel;
    uint32_t ulLogMask;
    uint32_t WidePortNumber;
    int32_t SecondsWestOfGreenwich;
    int32_t iGotIcmpResp;
    uint32_t iIcmpRespAddr;
    ClusterSet* pClusterSet;

    MemoryPool mpClusterSets;
    MemoryPool mpClusters;
    MemoryPool mpPorts;
    MemoryPool mpServers;
    MemoryPool mpConnectionRecords;
    MemoryPool mpAffinityRecords;
    MemoryPool mpPatternNodes;
    MemoryPool mpRules;
    MemoryPool mpServerLinks;
    MemoryPool mpSslSessionIds;
    MemoryPool mpProxySends; /* the content-routing proxy's sending states of server connections */
    MemoryPool mpFragmentRecords;

    HaFsm fsmPrimary;
    HaFsm fsmBackup;
    char ConfigFileName[EXC_CONFIG_FILE_NAME_SIZE];
    uint32_t ClientGateway;
    uint32_t ulBytesTransferred;
    uint32_t ulBytesPerSecond;
    int32_t iSharedBytesPerSecond;
    int32_t iConnectionsPerSecond;
    uint8_t bSendRstToStray;
    PateTable pateTable;

    EXC_HostLock lockConnectionTable;
    EXC_HostLock lockAffinity;
    EXC_HostLock lockPate;
    EXC_HostLock lockConfig;
    EXC_HostLock rwlockConfigUpdate;
    EXC_HostLock lockSpare;
    EXC_HostLock lockLog;
    EXC_HostLock lockHaQueue;

    uint16_t usFtpControlPort;
    uint16_t usFtpDataPort;
    uint8_t ucClientGatewayMac[6];
    uint16_t usIpId;
    EXC_SipKey keyTcpSeq; /* key of the hash in the initial sequence numbers, drawn at start */
    uint8_t ucTcpIpHdrTemplate[EXC_TCPIP_HDR_TEMPLATE_SIZE];
    FragmentRecord* pFragmentTable;
    FragmentPoolUse fragUse;
    FragmentIndex fragIndex;
    uint16_t usProxyMss;
    ProxyWaiting proxyWaiting; /* proxy connections holding a buffered request, in all and per client */
    ProxyTimers proxyTimers;   /* proxy server connections with a retransmission timer armed */
    ProxySendUse proxySendUse; /* the proxy's use of mpProxySends */
};

/* The 32 counters of unusual events, in report order. */
struct DebugCounters {
    uint32_t CntSndEncap;
    uint32_t CntRcvExcap;
    uint32_t CntNtStarTrue;
    uint32_t CntNtStarFalse;
    uint32_t CntSloTimDec;
    uint32_t CntSloTimInc;
    uint32_t CntCPASrvMismatch;
    uint32_t TimeLastSlowTimeout;
    uint32_t CntNoEphPortAvail;
    uint32_t CntNoNPSAvail;
    uint32_t CntNoCRAvail;
    uint32_t CntCRsIntactInCT;
    uint32_t CntCRsFreedFromCT;
    uint32_t CntSndRstBadPkts;
    uint32_t CntNpsRcv;
    uint32_t CntNpsGet;
    uint32_t CntNpsFwd;
    uint32_t CntNpsColoc;
    uint32_t CntNpsFree;
    uint32_t Arg19, Arg20, Arg21, Arg22, Arg23, Arg24, Arg25, Arg26;
    /* A closing count found 0 and fell back to the active count: a count was given back twice somewhere. */
    uint32_t CntCountFallback;
    uint32_t aulReserved[4];
};
static_assert(sizeof(DebugCounters) == 32 * 4, "32 counters");

extern Executor* peTheZTExecutor;
extern ConnectionTable* pctTheZTConnectionTable;
extern ReturnAddressTable* pratTheZTReturnAddressTable;
extern DebugCounters* pdbgTheZTDebug;

int32_t EXC_EInit(Executor* pexec);
void EXC_EDelete(Executor* pexec);
void EXC_slow_timeout();
void EXC_ECalculateBPS(Executor* pexec, uint32_t ulInterval);
void* EXC_GetPate();
/* Refills the executor's spare affinity bucket arrays up to EXC_PATE_MAX (see EXC_Executor.cpp). */
void EXC_EFillPateTable();
