/*
 * The command interpreter: one command record in, the answer in the same record.
 *
 * EXC_UserInput clears the header's result fields, looks the code up in the
 * command tables (EXC_CommandTable.h), grows the configuration pools ahead of
 * the commands whose row says they add objects (before any lock is taken),
 * runs the row's handler and writes the common tail: a failed command
 * answers iRC -1 with its negative code in iErrno, and a record that came
 * with iLength 0 goes back with 16.
 *
 * This file holds the dispatch and the executor-level commands (status,
 * report, connections per second, the ICMP-response setting and the three
 * log-ring commands) with their rows; the configuration commands are in
 * EXC_UserInputConfig.cpp, the connection, affinity and diagnostic commands
 * in EXC_UserInputConnection.cpp.
 *
 * Locks: each command takes the locks of its row in the lock table and
 * releases them on every path out; the log commands take lockLog alone, the
 * status set and connections-per-second set take lockConfig, the reports take
 * none. Nothing here keeps a pointer into the record after the call.
 *
 * Records are untrusted: the interpreter reads fixed offsets inside UCB_SIZE
 * only, clamps every count to what the record can hold, and bounds and
 * terminates every text it copies in.
 */
#include "EXC_CommandRecord.h"

#include <cstring>

#include "EXC_ClusterSet.h"
#include "EXC_CommandTable.h"
#include "EXC_Commands.h"
#include "EXC_Counter.h"
#include "EXC_Executor.h"
#include "EXC_FlaggedSetting.h"
#include "EXC_Host.h"
#include "EXC_Log.h"
#include "EXC_MemoryPool.h"
#include "EXC_Types.h"
#include "EXC_UserInputInternal.h"

void EXC_UICopyText(char* pszDst, uint32_t ulDstSize, const char* pszSrc, uint32_t ulSrcField)
{
    if (ulDstSize == 0) return;
    uint32_t ulMax = ulDstSize - 1 < ulSrcField ? ulDstSize - 1 : ulSrcField;
    uint32_t ulLen = 0;
    while (ulLen < ulMax && pszSrc[ulLen] != '\0') {
        pszDst[ulLen] = pszSrc[ulLen];
        ulLen++;
    }
    std::memset(pszDst + ulLen, 0, ulDstSize - ulLen);
}

namespace {

/* ---- pool growth ahead of the adding commands ---- */

/*
 * One spare chunk for each configuration pool, built outside every lock so
 * that the command itself never allocates under lockConfig. The results are
 * not looked at: an insertion that still finds no element reports its own code.
 */
void prv_GrowConfigPools(Executor* pexec)
{
    EXC_MPCheckSpace(&pexec->mpClusters, 1, EXC_MP_LOCK_CONFIG);
    EXC_MPCheckSpace(&pexec->mpPatternNodes, 1, EXC_MP_LOCK_CONFIG);
    EXC_MPCheckSpace(&pexec->mpPorts, 1, EXC_MP_LOCK_CONFIG);
    EXC_MPCheckSpace(&pexec->mpRules, 1, EXC_MP_LOCK_CONFIG);
    EXC_MPCheckSpace(&pexec->mpServers, 1, EXC_MP_LOCK_CONFIG);
    EXC_MPCheckSpace(&pexec->mpServerLinks, 1, EXC_MP_LOCK_CONFIG);
}

/* ---- executor status, report, connections per second (1, 2, 3, 71) ---- */

/* Command 1 (no lock): reports the settings; the set flags and 328 are left as they came. */
int32_t prv_iGetExecutorStatus(Executor* pexec, ExecutorStatusPayload* pp)
{
    ClusterSet* pcs = pexec->pClusterSet;
    pp->NFA = pexec->NFA;
    pp->TraceLevel = pexec->TraceLevel;
    pp->ulLogMask = pexec->ulLogMask;
    pp->FINCount = pexec->ulFINCount;
    pp->FINTimeout = pexec->ulFINTimeout;
    pp->WidePortNumber = pexec->WidePortNumber;
    pp->iSharedBytesPerSecond = pexec->iSharedBytesPerSecond;
    pp->ClientGateway = pexec->ClientGateway;
    std::memcpy(pp->ucClientGatewayMac, pexec->ucClientGatewayMac, sizeof(pp->ucClientGatewayMac));
    /* The one report that can carry it: an operator raising it needs to see what the segments carry. */
    pp->usProxyMss = pexec->usProxyMss;
    pp->DefaultClusterMaxPorts = pcs->DefaultClusterMaxPorts;
    pp->DefaultPortMaxServers = pcs->DefaultPortMaxServers;
    pp->DefaultPortStaleTimeout = pcs->DefaultPortStaleTimeout;
    pp->DefaultPortStickyTime = pcs->DefaultPortStickyTime;
    pp->DefaultPortAffinityType = pcs->DefaultPortAffinityType;
    pp->DefaultPortWeightBound = pcs->DefaultPortWeightBound;
    pp->DefaultPortType = pcs->DefaultPortType;
    pp->DefaultPortReplicate = pcs->DefaultPortReplicate;
    pp->MaxNumberOfClusters = pcs->MaxNumberOfClusters;
    pp->NumClusters = pcs->ulNumClusters;
    EXC_UICopyText(pp->ConfigFileName, sizeof(pp->ConfigFileName), pexec->ConfigFileName,
                   sizeof(pexec->ConfigFileName));
    return EXC_OK;
}

/*
 * Command 2, under lockConfig: applies the flagged settings in their fixed
 * order. An NFA that is a cluster's address is refused (-35, flag left at 1);
 * every other flagged setting is applied either way. Nothing is range-checked.
 */
int32_t prv_iSetExecutorStatus(Executor* pexec, ExecutorStatusPayload* pp)
{
    EXC_LockGuard guard(&pexec->lockConfig);
    ClusterSet* pcs = pexec->pClusterSet;
    int32_t iResult = EXC_OK;

    if (pp->SetNonForwardingAddress == 1) {
        Cluster* pclus = nullptr;
        if (EXC_CSFindCluster(pcs, pp->NFA, &pclus) != 0) {
            pexec->NFA = pp->NFA;
            pp->SetNonForwardingAddress = 0;
        } else {
            iResult = EXC_ERR_NFA_IS_CLUSTER;
        }
    }
    EXC_ApplyFlagged(&pp->SetDefaultClusterMaxPorts, &pcs->DefaultClusterMaxPorts, pp->DefaultClusterMaxPorts);
    EXC_ApplyFlagged(&pp->SetFINCount, &pexec->ulFINCount, pp->FINCount);
    EXC_ApplyFlagged(&pp->SetFINTimeout, &pexec->ulFINTimeout, pp->FINTimeout);
    EXC_ApplyFlagged(&pp->SetDefaultPortMaxServers, &pcs->DefaultPortMaxServers, pp->DefaultPortMaxServers);
    EXC_ApplyFlagged(&pp->SetDefaultPortStaleTimeout, &pcs->DefaultPortStaleTimeout, pp->DefaultPortStaleTimeout);
    EXC_ApplyFlagged(&pp->SetSharedBandwidth, &pexec->iSharedBytesPerSecond, pp->iSharedBytesPerSecond);
    EXC_ApplyFlagged(&pp->SetDefaultPortStickyTime, &pcs->DefaultPortStickyTime, pp->DefaultPortStickyTime);
    EXC_ApplyFlagged(&pp->SetDefaultPortAffinityType, &pcs->DefaultPortAffinityType, pp->DefaultPortAffinityType);
    EXC_ApplyFlagged(&pp->SetDefaultPortWeightBound, &pcs->DefaultPortWeightBound, pp->DefaultPortWeightBound);
    EXC_ApplyFlagged(&pp->SetDefaultPortType, &pcs->DefaultPortType, pp->DefaultPortType);
    EXC_ApplyFlagged(&pp->SetDefaultPortReplicate, &pcs->DefaultPortReplicate, pp->DefaultPortReplicate);
    EXC_ApplyFlagged(&pp->SetMaxNumberOfClusters, &pcs->MaxNumberOfClusters, pp->MaxNumberOfClusters);
    EXC_ApplyFlagged(&pp->SetWidePortNumber, &pexec->WidePortNumber, pp->WidePortNumber);
    EXC_ApplyFlagged(&pp->SetSecondsWestOfGreenwich, &pexec->SecondsWestOfGreenwich, pp->SecondsWestOfGreenwich);
    EXC_ApplyFlagged(&pp->SetTraceLevel, &pexec->TraceLevel, pp->TraceLevel);
    EXC_ApplyFlagged(&pp->SetLogMask, &pexec->ulLogMask, pp->ulLogMask);
    if (pp->SetConfigFileName == 1) {
        /* The field is 258 bytes, the executor keeps 256: at most 255 characters and a zero. */
        EXC_UICopyText(pexec->ConfigFileName, sizeof(pexec->ConfigFileName), pp->ConfigFileName,
                       sizeof(pp->ConfigFileName));
        pp->SetConfigFileName = 0;
    }
    if (pp->SetClientGateway == 1) {
        pexec->ClientGateway = pp->ClientGateway;
        std::memcpy(pexec->ucClientGatewayMac, pp->ucClientGatewayMac, sizeof(pexec->ucClientGatewayMac));
        pp->SetClientGateway = 0;
    }
    return iResult;
}

/* Command 3 (no lock): version, start time, the twelve packet counters, clusters, bytes, rates. */
int32_t prv_iGetExecutorReport(Executor* pexec, ExecutorReportPayload* pp)
{
    pp->NFA = pexec->NFA;
    EXC_UICopyText(pp->Version, sizeof(pp->Version), szZTVersion, sizeof(szZTVersion));
    pp->iTimeStarted = pexec->iTimeStarted;
    pp->Pcktotal = EXC_ReadAtomic(&pexec->Pcktotal);
    pp->Pcktoshort = pexec->Pcktoshort;
    pp->Pcknonforw = EXC_ReadAtomic(&pexec->Pcknonforw);
    pp->PckVECdiscard = pexec->PckVECdiscard;
    pp->PckVECerror = pexec->PckVECerror;
    pp->PckVEClocal = pexec->PckVEClocal;
    pp->PckVECownaddr = pexec->PckVECownaddr;
    pp->PckVECforward = pexec->PckVECforward;
    pp->Pckforwarderr = EXC_ReadAtomic(&pexec->Pckforwarderr);
    pp->PcknotVEC = pexec->PcknotVEC;
    pp->PckVECbroadcast = pexec->PckVECbroadcast;
    pp->InconnHashBkts = pexec->InconnHashBkts;
    pp->NumClusters = pexec->pClusterSet->ulNumClusters;
    pp->ulBytesTransferred = pexec->ulBytesTransferred;
    pp->iBytesPerSecond = pexec->ulBytesPerSecond;
    pp->iConnectionsPerSecond = pexec->iConnectionsPerSecond;
    return EXC_OK;
}

/* Command 71, under lockConfig: the management service's connections-per-second figure. */
int32_t prv_iSetExecutorCPS(Executor* pexec, const ExecutorReportPayload* pp)
{
    EXC_LockGuard guard(&pexec->lockConfig);
    pexec->iConnectionsPerSecond = pp->iConnectionsPerSecond;
    return EXC_OK;
}

/* ---- ICMP-response setting (57, 58; no lock: the executor only stores it) ---- */

int32_t prv_iGetIcmpInfo(Executor* pexec, IcmpInfoPayload* pp)
{
    pp->iGotIcmpResp = pexec->iGotIcmpResp;
    pp->iIcmpRespAddr = static_cast<int32_t>(pexec->iIcmpRespAddr);
    return EXC_OK;
}

int32_t prv_iSetIcmpInfo(Executor* pexec, const IcmpInfoPayload* pp)
{
    pexec->iGotIcmpResp = pp->iGotIcmpResp;
    pexec->iIcmpRespAddr = static_cast<uint32_t>(pp->iIcmpRespAddr);
    return EXC_OK;
}

/* ---- the log ring (35, 36, 37; under lockLog) ---- */

/* The ring when it has a buffer to read or clear; none when its allocation failed at start. */
ExecutorLog* prv_plogUsable()
{
    ExecutorLog* plog = plogTheZTLog;
    if (plog == nullptr || plog->pucBuffer == nullptr) return nullptr;
    return plog;
}

/* The ring's size as far as the buffer really reaches (the buffer is always EXC_LOG_SIZE bytes). */
uint32_t prv_ulRingSize(const ExecutorLog* plog)
{
    return plog->ulSize < EXC_LOG_SIZE ? plog->ulSize : EXC_LOG_SIZE;
}

/*
 * Command 35: count bytes of the buffer from an offset, in buffer order (after
 * a wrap, offset 0 is not the oldest text). The count is cut to what the
 * record holds and to the ring; an offset beyond the ring reads from 0, and
 * one too close to the end is moved back so that count bytes fit.
 * Answers iLength 64016. Without a buffer nothing is copied or changed.
 */
int32_t prv_iXLogHead(Executor* pexec, LogReadPayload* pp)
{
    EXC_LockGuard guard(&pexec->lockLog);
    ExecutorLog* plog = prv_plogUsable();
    if (plog == nullptr) return EXC_OK;

    uint32_t ulSize = prv_ulRingSize(plog);
    uint32_t ulLimit = EXC_LOG_READ_MAX < ulSize ? EXC_LOG_READ_MAX : ulSize;
    uint32_t ulCount = pp->ulCount > ulLimit ? ulLimit : pp->ulCount;
    uint32_t ulOffset = pp->ulOffset;
    if (ulOffset > ulSize) ulOffset = 0;
    if (ulCount + ulOffset > ulSize) ulOffset = ulSize - ulCount;

    std::memmove(reinterpret_cast<uint8_t*>(pp) + UCB_HEADER_SIZE, plog->pucBuffer + ulOffset, ulCount);
    pp->h.iLength = static_cast<int32_t>(UCB_SIZE);
    return EXC_OK;
}

/*
 * Command 36: the newest count bytes in the order they were written, with
 * p = the write position:
 *   not wrapped: the count bytes that end at p, or all p bytes when fewer;
 *   wrapped, count <= p: the count bytes that end at p;
 *   wrapped, count > p: the last count - p bytes of the buffer, then the p bytes from its start.
 * iLength is left as the sender set it. Without a buffer nothing is copied.
 */
int32_t prv_iXLogTail(Executor* pexec, LogReadPayload* pp)
{
    EXC_LockGuard guard(&pexec->lockLog);
    ExecutorLog* plog = prv_plogUsable();
    if (plog == nullptr) return EXC_OK;

    uint32_t ulSize = prv_ulRingSize(plog);
    uint32_t ulCount = pp->ulCount > EXC_LOG_READ_MAX ? EXC_LOG_READ_MAX : pp->ulCount;
    if (ulCount > ulSize) ulCount = ulSize;
    uint32_t ulPos = plog->ulPosition > ulSize ? ulSize : plog->ulPosition;
    uint8_t* pucOut = reinterpret_cast<uint8_t*>(pp) + UCB_HEADER_SIZE;

    if (!plog->bWrapped) {
        if (ulCount < ulPos)
            std::memmove(pucOut, plog->pucBuffer + (ulPos - ulCount), ulCount);
        else
            std::memmove(pucOut, plog->pucBuffer, ulPos);
    } else if (ulCount <= ulPos) {
        std::memmove(pucOut, plog->pucBuffer + (ulPos - ulCount), ulCount);
    } else {
        uint32_t ulOlder = ulCount - ulPos;
        std::memmove(pucOut, plog->pucBuffer + (ulSize - ulOlder), ulOlder);
        std::memmove(pucOut + ulOlder, plog->pucBuffer, ulPos);
    }
    return EXC_OK;
}

/* Command 37: empties the ring and zeroes its buffer. Without a buffer nothing changes. */
int32_t prv_iXLogClear(Executor* pexec)
{
    EXC_LockGuard guard(&pexec->lockLog);
    ExecutorLog* plog = prv_plogUsable();
    if (plog == nullptr) return EXC_OK;

    plog->ulMsgCount = 0;
    plog->ulSize = EXC_LOG_SIZE;
    plog->ulPosition = 0;
    plog->bWrapped = 0;
    std::memset(plog->pucBuffer, 0, EXC_LOG_SIZE);
    return EXC_OK;
}

/* ---- this file's rows ---- */

const EXC_CommandRow s_arowsExecutor[] = {
    EXC_UIRow<prv_iGetExecutorStatus>(EXC_COMMAND_GetExecutorStatus),
    EXC_UIRow<prv_iSetExecutorStatus>(EXC_COMMAND_SetExecutorStatus),
    EXC_UIRow<prv_iGetExecutorReport>(EXC_COMMAND_GetExecutorReport),
    EXC_UIRow<prv_iSetExecutorCPS>(EXC_COMMAND_SetExecutorCPS),
    EXC_UIRow<prv_iGetIcmpInfo>(EXC_COMMAND_GetIcmpInfo),
    EXC_UIRow<prv_iSetIcmpInfo>(EXC_COMMAND_SetIcmpInfo),
    EXC_UIRow<prv_iXLogHead>(EXC_COMMAND_XLogHead),
    EXC_UIRow<prv_iXLogTail>(EXC_COMMAND_XLogTail),
    EXC_UIRow<prv_iXLogClear>(EXC_COMMAND_XLogClear),
};

/* ---- dispatch ---- */

/*
 * Runs the command named by iCmd, growing the pools first for a command that
 * adds objects. Codes in no table answer -10: 0, 38, 42, 49, 50, 60, 61, 64,
 * 70, 73 to 79, negative codes and those above 82. Command 54 is answered by
 * the kernel's transport before it gets here, and 82 is in the table of the
 * host that knows it (the user-space library), -10 elsewhere.
 */
int32_t prv_iDispatch(Executor* pexec, UCB* pucb)
{
    const EXC_CommandRow* prow = EXC_UIFindCommand(pucb->h.iCmd);
    if (prow == nullptr) prow = EXC_HostFindCommand(pucb->h.iCmd);
    if (prow == nullptr) return EXC_ERR_UNKNOWN_COMMAND;
    if (prow->bAddsObjects) prv_GrowConfigPools(pexec);
    return prow->pfnHandler(pexec, pucb);
}

}  // namespace

/* ---- this file's rows ---- */

extern const EXC_CommandTable g_excExecutorCommands = EXC_UITable(s_arowsExecutor);

/* ---- dispatch ---- */

/*
 * Runs one command record against the executor and answers in it. Accepts a
 * record of UCB_SIZE bytes (the sender must supply at least its command's
 * layout). Returns 0 or the command's negative result (positive 16 for a
 * refused weight bound); leaves iRC, iErrno, possibly iLength and the
 * command's output fields written.
 */
int32_t EXC_UserInput(UCB* pucb)
{
    pucb->h.iRC = 0;
    pucb->h.iErrno = 0;

    int32_t iResult = EXC_ERR_FAILED;
    Executor* pexec = peTheZTExecutor;
    if (pexec != nullptr && pexec->pClusterSet != nullptr) {
        iResult = EXC_HostCommandBegin();
        if (iResult == EXC_OK) iResult = EXC_HostCommandEnd(prv_iDispatch(pexec, pucb));
    }

    if (iResult != 0) {
        pucb->h.iErrno = iResult;
        pucb->h.iRC = -1;
        if (pucb->h.iLength == 0) pucb->h.iLength = static_cast<int32_t>(UCB_HEADER_SIZE);
    }
    return iResult;
}
