/*
 * The configuration commands of the command interpreter: clusters, ports,
 * servers, server weights, rules and the servers of rules, added, changed,
 * removed, listed and reported.
 *
 * Each command finds its objects by the keys of its payload, calls the
 * object's own operation and copies settings or counters between the object
 * and the record. Clusters are found by exact address, except by the cluster
 * status, report and connections-per-second commands (7, 8, 9, 72), which
 * fall back to the wildcard cluster; ports always fall back to the cluster's
 * wildcard port. A failed lookup leaves every output field as it came.
 *
 * Locks: the commands that change the shape of the configuration (add or
 * remove clusters, ports, servers, rules and rule members, mark servers down
 * or up) hold rwlockConfigUpdate for writing; inside it they take lockConfig
 * for the change, except the deletions of clusters, ports and servers, which
 * take lockConfig themselves, and the rule removal, which takes it only
 * around the deletion. Every other command holds lockConfig throughout.
 * Nothing here holds lockAffinity: the port update takes it itself.
 *
 * Records are untrusted: list counts are clamped to the items the record can
 * hold; every text that goes into the executor is copied within its field
 * and terminated (the object operations get terminated copies, never the
 * record's own bytes), and the set flags that those operations clear or
 * leave are copied back to the record.
 */
#include <cstring>

#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_CommandTable.h"
#include "EXC_Commands.h"
#include "EXC_ConfigCommands.h"
#include "EXC_Executor.h"
#include "EXC_Host.h"
#include "EXC_Port.h"
#include "EXC_Rule.h"
#include "EXC_Server.h"
#include "EXC_ServerSet.h"
#include "EXC_Types.h"
#include "EXC_UserInputInternal.h"

namespace {

/* ---- lookups ---- */

/* The cluster at that address (wire order); with bWildcard the wildcard cluster when none has it. 0 or -5. */
int32_t prv_iFindCluster(Executor* pexec, uint32_t ulAddress, bool bWildcard, Cluster** ppclus)
{
    if (bWildcard) return EXC_CSSelectCluster(pexec->pClusterSet, ulAddress, ppclus);
    return EXC_CSFindCluster(pexec->pClusterSet, ulAddress, ppclus);
}

/* The port of an exactly addressed cluster, else its wildcard port: 0, -5 or -1. */
int32_t prv_iFindPort(Executor* pexec, uint32_t ulCluster, uint16_t usPort, Port** ppport)
{
    Cluster* pclus = nullptr;
    *ppport = nullptr;
    int32_t iRc = prv_iFindCluster(pexec, ulCluster, false, &pclus);
    if (iRc != 0) return iRc;
    return EXC_CSelectPort(pclus, usPort, ppport);
}

/* A server of that port by key: 0, -5, -1 or -11. */
int32_t prv_iFindServer(Executor* pexec, uint32_t ulCluster, uint16_t usPort, uint32_t ulKey,
                        Server** ppserver)
{
    Port* pport = nullptr;
    *ppserver = nullptr;
    int32_t iRc = prv_iFindPort(pexec, ulCluster, usPort, &pport);
    if (iRc != 0) return iRc;
    return EXC_PSelectServer(pport, ulKey, ppserver);
}

/* A rule name as the rule operations take it: at most 20 bytes, always terminated. */
struct prv_RuleName {
    char sz[EXC_RULE_NAME_FIELD + 1];
};

prv_RuleName prv_MakeRuleName(const char* pcField)
{
    prv_RuleName name;
    EXC_UICopyText(name.sz, sizeof(name.sz), pcField, EXC_RULE_NAME_FIELD);
    return name;
}

/* A rule of that port by name: 0, -5, -1 or -44; the port too when asked. */
int32_t prv_iFindRule(Executor* pexec, uint32_t ulCluster, uint16_t usPort, const char* pcNameField,
                      Rule** pprule, Port** ppport = nullptr)
{
    Port* pport = nullptr;
    *pprule = nullptr;
    int32_t iRc = prv_iFindPort(pexec, ulCluster, usPort, &pport);
    if (ppport != nullptr) *ppport = pport;
    if (iRc != 0) return iRc;
    prv_RuleName name = prv_MakeRuleName(pcNameField);
    return EXC_PSelectRule(pport, name.sz, pprule);
}

/* ---- terminated copies of the payloads whose texts go into the executor ---- */

/* A server payload whose texts are cut to what the server keeps and terminated. */
void prv_SanitizeServerPayload(const ServerPayload* pp, ServerPayload* pclean)
{
    std::memcpy(pclean, pp, sizeof(*pclean));
    EXC_UICopyText(pclean->sServerID, EXC_SERVER_ID_SIZE, pp->sServerID, sizeof(pp->sServerID));
    EXC_UICopyText(pclean->_sAdvisorRequest, EXC_ADVISOR_TEXT_SIZE, pp->_sAdvisorRequest,
                   sizeof(pp->_sAdvisorRequest));
    EXC_UICopyText(pclean->_sAdvisorResponse, EXC_ADVISOR_TEXT_SIZE, pp->_sAdvisorResponse,
                   sizeof(pp->_sAdvisorResponse));
    EXC_UICopyText(pclean->ActiveCookieID, EXC_ACTIVE_COOKIE_ID_SIZE, pp->ActiveCookieID,
                   sizeof(pp->ActiveCookieID));
    EXC_UICopyText(pclean->CookieValue, EXC_COOKIE_VALUE_SIZE, pp->CookieValue, sizeof(pp->CookieValue));
}

/* The set flags the server update left, back into the sender's record. */
void prv_ServerFlagsBack(const ServerPayload* pclean, ServerPayload* pp)
{
    pp->SetWeight = pclean->SetWeight;
    pp->SetFixedWeight = pclean->SetFixedWeight;
    pp->SetServerType = pclean->SetServerType;
    pp->SetRouterAddress = pclean->SetRouterAddress;
    pp->SetReturnAddress = pclean->SetReturnAddress;
    pp->SetCollocated = pclean->SetCollocated;
    pp->SetSticky = pclean->SetSticky;
    pp->SetQuiesced = pclean->SetQuiesced;
    pp->SetAdvisorRequest = pclean->SetAdvisorRequest;
    pp->SetAdvisorResponse = pclean->SetAdvisorResponse;
    pp->SetCookieValue = pclean->SetCookieValue;
}

/* EXC_SUpdateServer on a terminated copy of the payload; the flags go back to the record. */
int32_t prv_iUpdateServer(Server* pserver, ServerPayload* pp)
{
    ServerPayload clean;
    prv_SanitizeServerPayload(pp, &clean);
    int32_t iRc = EXC_SUpdateServer(pserver, &clean);
    prv_ServerFlagsBack(&clean, pp);
    return iRc;
}

/*
 * EXC_RUpdateRule on a copy whose cookie name is terminated; the flags go back.
 * The pattern goes as it came: the update refuses one that fills its field.
 */
int32_t prv_iUpdateRule(Rule* prule, RulePayload* pp)
{
    RulePayload clean;
    std::memcpy(&clean, pp, sizeof(clean));
    EXC_UICopyText(clean.CookieName, sizeof(clean.CookieName), pp->CookieName, sizeof(pp->CookieName));
    int32_t iRc = EXC_RUpdateRule(prule, &clean);
    std::memcpy(&pp->SetRuleType, &clean.SetRuleType,
                offsetof(RulePayload, SetCookieName) + 1 - offsetof(RulePayload, SetRuleType));
    return iRc;
}

/* A count from the record, cut to the items the record can hold. */
uint32_t prv_ulClamp(uint32_t ulCount, uint32_t ulMax)
{
    return ulCount > ulMax ? ulMax : ulCount;
}

/* ---- clusters (4 to 9, 72) ---- */

int32_t prv_iAddCluster(Executor* pexec, ClusterPayload* pp)
{
    EXC_LockGuard write(&pexec->rwlockConfigUpdate);
    EXC_LockGuard config(&pexec->lockConfig);
    Cluster* pclus = nullptr;
    int32_t iRc = EXC_CSInsertCluster(pexec->pClusterSet, pp->Address, &pclus);
    if (iRc != 0) return iRc;
    EXC_CUpdateCluster(pclus, pp);
    return EXC_OK;
}

int32_t prv_iRemoveCluster(Executor* pexec, const ClusterPayload* pp)
{
    EXC_LockGuard write(&pexec->rwlockConfigUpdate);
    return EXC_CSDeleteCluster(pexec->pClusterSet, pp->Address);
}

/* Command 6: cluster addresses from the head of the list, at most the count (and the record) allows. */
int32_t prv_iGetClustersList(Executor* pexec, ClusterListPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    uint32_t ulRoom = prv_ulClamp(pp->ulCount, EXC_CLUSTER_LIST_MAX);
    uint32_t n = 0;
    for (Cluster* pclus = pexec->pClusterSet->pclusHead; pclus != nullptr && n < ulRoom; pclus = pclus->pclusNext)
        pp->aItems[n++].ulAddress = pclus->Address;
    pp->ulCount = n;
    return EXC_OK;
}

int32_t prv_iGetClusterStatus(Executor* pexec, ClusterPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Cluster* pclus = nullptr;
    int32_t iRc = prv_iFindCluster(pexec, pp->Address, true, &pclus);
    if (iRc != 0) return iRc;
    pp->MaxNumberOfPorts = pclus->MaxNumberOfPorts;
    pp->DefaultPortMaxServers = pclus->DefaultPortMaxServers;
    pp->DefaultPortStickyTime = pclus->DefaultPortStickyTime;
    pp->DefaultPortAffinityType = pclus->DefaultPortAffinityType;
    pp->DefaultPortWeightBound = pclus->DefaultPortWeightBound;
    pp->DefaultPortType = pclus->DefaultPortType;
    pp->DefaultPortReplicate = pclus->DefaultPortReplicate;
    pp->DefaultPortStaleTimeout = pclus->DefaultPortStaleTimeout;
    pp->iSharedBytesPerSecond = pclus->iSharedBytesPerSecond;
    pp->iActiveConnsProp = pclus->iActiveConnsProp;
    pp->iNewConnsProp = pclus->iNewConnsProp;
    pp->iPortSpecificProp = pclus->iPortSpecificProp;
    pp->iSystemProp = pclus->iSystemProp;
    pp->sPrimaryHost = pclus->sPrimaryHost;
    pp->NumPorts = pclus->NumPorts;
    return EXC_OK;
}

int32_t prv_iSetClusterStatus(Executor* pexec, ClusterPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Cluster* pclus = nullptr;
    int32_t iRc = prv_iFindCluster(pexec, pp->Address, true, &pclus);
    if (iRc != 0) return iRc;
    return EXC_CUpdateCluster(pclus, pp);
}

int32_t prv_iGetClusterReport(Executor* pexec, ClusterReportPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Cluster* pclus = nullptr;
    int32_t iRc = prv_iFindCluster(pexec, pp->Address, true, &pclus);
    if (iRc != 0) return iRc;
    pp->NumPorts = pclus->NumPorts;
    pp->SYNonActive = pclus->SYNonActive;
    pp->SYNonFINNed = pclus->SYNonFINNed;
    pp->FINs_Dropped = pclus->FINs_Dropped;
    pp->ACKs_Dropped = pclus->ACKs_Dropped;
    pp->RSTs_Dropped = pclus->RSTs_Dropped;
    pp->PKTs_Dropped = pclus->PKTs_Dropped;
    pp->PKTnonExisting = pclus->PKTnonExisting;
    pp->QuiescNew = pclus->QuiescNew;
    pp->ulBytesTransferred = pclus->ulBytesTransferred;
    pp->iBytesPerSecond = pclus->ulBytesPerSecond;
    pp->iConnectionsPerSecond = pclus->iConnectionsPerSecond;
    return EXC_OK;
}

int32_t prv_iSetClusterCPS(Executor* pexec, const ClusterReportPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Cluster* pclus = nullptr;
    int32_t iRc = prv_iFindCluster(pexec, pp->Address, true, &pclus);
    if (iRc != 0) return iRc;
    pclus->iConnectionsPerSecond = pp->iConnectionsPerSecond;
    return EXC_OK;
}

/* ---- ports (10 to 15, 80) ---- */

/* Command 10: the insertion's code, else the update's (a port whose update refused something stays). */
int32_t prv_iAddPort(Executor* pexec, PortPayload* pp)
{
    EXC_LockGuard write(&pexec->rwlockConfigUpdate);
    EXC_LockGuard config(&pexec->lockConfig);
    Cluster* pclus = nullptr;
    int32_t iRc = prv_iFindCluster(pexec, pp->ClusterAddress, false, &pclus);
    if (iRc != 0) return iRc;
    Port* pport = nullptr;
    iRc = EXC_CInsertPort(pclus, pp->PortNumber, &pport);
    if (iRc != 0) return iRc;
    return EXC_PUpdatePort(pport, pp);
}

int32_t prv_iRemovePort(Executor* pexec, const PortPayload* pp)
{
    EXC_LockGuard write(&pexec->rwlockConfigUpdate);
    Cluster* pclus = nullptr;
    int32_t iRc = prv_iFindCluster(pexec, pp->ClusterAddress, false, &pclus);
    if (iRc != 0) return iRc;
    return EXC_CDeletePort(pclus, pp->PortNumber);
}

/* Command 12: the cluster's port numbers in list order; an unknown cluster leaves the count alone. */
int32_t prv_iGetPortsList(Executor* pexec, PortListPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Cluster* pclus = nullptr;
    int32_t iRc = prv_iFindCluster(pexec, pp->ulClusterAddress, false, &pclus);
    if (iRc != 0) return iRc;
    uint32_t ulRoom = prv_ulClamp(pp->ulCount, EXC_PORT_LIST_MAX);
    uint32_t n = 0;
    for (Port* pport = pclus->pportHead; pport != nullptr && n < ulRoom; pport = pport->pportNext)
        pp->aItems[n++].usPort = pport->usPort;
    pp->ulCount = n;
    return EXC_OK;
}

/*
 * Command 13: the port's settings. The stored method maps back to the
 * command's count (MAC 0, NAT 1, NAT with the proxy 2; anything else leaves
 * the field). A sticky mask that is not a prefix mask reports 0 bits and
 * fails the command after every other field is written.
 */
int32_t prv_iGetPortStatus(Executor* pexec, PortPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Port* pport = nullptr;
    int32_t iRc = prv_iFindPort(pexec, pp->ClusterAddress, pp->PortNumber, &pport);
    if (iRc != 0) return iRc;
    pp->NumServers = pport->ulNumServers;
    pp->MaxNumberOfServers = pport->ulMaxNumberOfServers;
    pp->StickyTime = pport->ulStickyTime;
    pp->AffinityType = pport->usAffinityType;
    pp->StaleTimeout = pport->ulStaleTimeout;
    pp->WeightBound = pport->sWeightBound;
    pp->Type = pport->ucType;
    pp->Replicate = pport->ucReplicate;
    pp->iMaxHalfOpen = pport->ulMaxHalfOpen;
    if (pport->sMethod == EXC_METHOD_MAC)
        pp->iMethod = EXC_PAYLOAD_METHOD_MAC;
    else if (pport->sMethod == EXC_METHOD_NAT)
        pp->iMethod = pport->bCbrProxy ? EXC_PAYLOAD_METHOD_CBR : EXC_PAYLOAD_METHOD_NAT;
    pp->iCrossPort = pport->pportCPAMaster != nullptr ? pport->pportCPAMaster->usPort : pport->usPort;
    pp->iStickyBits = EXC_PMaskToStickyBits(pport->ulStickyClientAddrMask);
    return pp->iStickyBits == 0 ? EXC_ERR_FAILED : EXC_OK;
}

int32_t prv_iSetPortStatus(Executor* pexec, PortPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Port* pport = nullptr;
    int32_t iRc = prv_iFindPort(pexec, pp->ClusterAddress, pp->PortNumber, &pport);
    if (iRc != 0) return iRc;
    return EXC_PUpdatePort(pport, pp);
}

/* Command 15: the port's counters. */
int32_t prv_iGetPortReport(Executor* pexec, PortReportPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Port* pport = nullptr;
    int32_t iRc = prv_iFindPort(pexec, pp->ClusterAddress, pp->PortNumber, &pport);
    if (iRc != 0) return iRc;
    pp->iConnectionsPerSecond = static_cast<int32_t>(pport->ulConnectionsPerSecond);
    pp->ActiveConnections = pport->ulActiveConnections;
    pp->iNumHalfOpen = pport->ulNumHalfOpen;
    pp->NumServers = pport->ulNumServers;
    pp->NumRules = pport->ulNumRules;
    pp->NumNodesDown = pport->ulNumNodesDown;
    pp->MaxWeight = pport->lMaxWeight;
    pp->NumNodesLocal = pport->ulNumNodesLocal;
    pp->ulBytesTransferred = pport->ulBytesTransferred;
    pp->iBytesPerSecond = pport->ulBytesPerSecond;
    return EXC_OK;
}

int32_t prv_iSetPortCPS(Executor* pexec, const PortReportPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Port* pport = nullptr;
    int32_t iRc = prv_iFindPort(pexec, pp->ClusterAddress, pp->PortNumber, &pport);
    if (iRc != 0) return iRc;
    pport->ulConnectionsPerSecond = static_cast<uint32_t>(pp->iConnectionsPerSecond);
    return EXC_OK;
}

/* ---- server weights (16, 17) ---- */

/*
 * Command 16: each item in turn. A missing server answers -11 in its item and
 * fails the command; a weight outside 0..the port's bound answers -36 in its
 * item and fails the command unless the weight is -1. A down server keeps the
 * new weight as its saved weight. The port's summary is recomputed at the end.
 */
int32_t prv_iSetServerWeights(Executor* pexec, ServerWeightsPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Port* pport = nullptr;
    int32_t iRc = prv_iFindPort(pexec, pp->sClusterAddress, pp->iPortNumber, &pport);
    if (iRc != 0) return iRc;

    int32_t iResult = EXC_OK;
    uint32_t ulItems = prv_ulClamp(pp->ulCount, EXC_SERVER_WEIGHTS_MAX);
    for (uint32_t i = 0; i < ulItems; i++) {
        ServerWeightEntry* pitem = &pp->aItems[i];
        Server* pserver = nullptr;
        pitem->iRC = EXC_PSelectServer(pport, pitem->iServerIdKey, &pserver);
        if (pitem->iRC != 0) {
            iResult = EXC_ERR_FAILED;
            continue;
        }
        if (pitem->iWeight >= 0 && pitem->iWeight <= pport->sWeightBound) {
            if (pserver->sWeight == -1)
                pserver->sSavedWeight = pitem->iWeight;
            else
                pserver->sWeight = pitem->iWeight;
            pserver->ucFixedWeight = pitem->bFixedWeight;
        } else {
            pitem->iRC = EXC_ERR_WEIGHT_BOUND;
            if (pitem->iWeight != -1) iResult = EXC_ERR_FAILED;
        }
    }
    EXC_PSetMaxWeight(pport);
    return iResult;
}

/* Command 17: the port's servers in list order, then every rule's active count refreshed from its set. */
int32_t prv_iGetServerWeights(Executor* pexec, ServerWeightsPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Port* pport = nullptr;
    int32_t iRc = prv_iFindPort(pexec, pp->sClusterAddress, pp->iPortNumber, &pport);
    if (iRc != 0) return iRc;

    uint32_t ulRoom = prv_ulClamp(pp->ulCount, EXC_SERVER_WEIGHTS_MAX);
    uint32_t n = 0;
    for (Server* pserver = pport->pserverHead; pserver != nullptr && n < ulRoom; pserver = pserver->pserverNext) {
        ServerWeightEntry* pitem = &pp->aItems[n++];
        EXC_UICopyText(pitem->szServerName, sizeof(pitem->szServerName), pserver->szServerID,
                       sizeof(pserver->szServerID));
        pitem->iAddress = pserver->ulAddress;
        pitem->iWeight = pserver->sWeight;
        pitem->iTotalConns = pserver->ulTotalConnections;
        pitem->iActiveConns = pserver->ulActiveConnections;
        pitem->bFixedWeight = pserver->ucFixedWeight;
    }
    pp->ulCount = n;

    for (Rule* prule = pport->pruleHead; prule != nullptr; prule = prule->pruleNext) {
        uint32_t ulActive = 0;
        for (ServerLink* plink = prule->ss.plinkHead; plink != nullptr; plink = plink->plinkNext)
            ulActive += plink->pserver->ulActiveConnections;
        prule->ulActiveConnections = ulActive;
    }
    return EXC_OK;
}

/* ---- servers (27 to 33, 56) ---- */

/*
 * Command 27: a server may not forward to a cluster's address (-43). The
 * name, cookie value and active-cookie id are handed over terminated within
 * what the server keeps. The update's result is the command's; a server whose
 * update refused something stays.
 */
int32_t prv_iAddServer(Executor* pexec, ServerPayload* pp)
{
    EXC_LockGuard write(&pexec->rwlockConfigUpdate);
    EXC_LockGuard config(&pexec->lockConfig);
    Port* pport = nullptr;
    int32_t iRc = prv_iFindPort(pexec, pp->ClusterAddress, pp->Port, &pport);
    if (iRc != 0) return iRc;
    Cluster* pclusSame = nullptr;
    if (EXC_CSFindCluster(pexec->pClusterSet, pp->Address, &pclusSame) == 0) return EXC_ERR_SERVER_IS_CLUSTER;

    ServerPayload clean;
    prv_SanitizeServerPayload(pp, &clean);
    Server* pserver = nullptr;
    iRc = EXC_PInsertServer(pport, clean.sServerID, clean.iServerIdKey, clean.Address, clean._iMapPort,
                            clean.ucPhysicalAddress, clean.CookieValue, clean.ActiveCookieID, &pserver);
    if (iRc != 0) return iRc;
    iRc = EXC_SUpdateServer(pserver, &clean);
    prv_ServerFlagsBack(&clean, pp);
    return iRc;
}

/* Command 28: the deletion takes lockConfig itself. */
int32_t prv_iRemoveServer(Executor* pexec, const ServerPayload* pp)
{
    EXC_LockGuard write(&pexec->rwlockConfigUpdate);
    Port* pport = nullptr;
    int32_t iRc = prv_iFindPort(pexec, pp->ClusterAddress, pp->Port, &pport);
    if (iRc != 0) return iRc;
    Server* pserver = nullptr;
    iRc = EXC_PSelectServer(pport, pp->iServerIdKey, &pserver);
    if (iRc != 0) return iRc;
    return EXC_PDeleteServer(pport, pserver);
}

/* Commands 29 and 30: every item is tried; each answers its lookup's or marking's code. */
int32_t prv_iMarkServers(Executor* pexec, ServerListPayload* pp, bool bDown)
{
    EXC_LockGuard write(&pexec->rwlockConfigUpdate);
    EXC_LockGuard config(&pexec->lockConfig);
    Port* pport = nullptr;
    int32_t iRc = prv_iFindPort(pexec, pp->ulClusterAddress, pp->usPort, &pport);
    if (iRc != 0) return iRc;

    int32_t iResult = EXC_OK;
    uint32_t ulItems = prv_ulClamp(pp->ulCount, EXC_SERVER_LIST_MAX);
    for (uint32_t i = 0; i < ulItems; i++) {
        ServerListEntry* pitem = &pp->aItems[i];
        Server* pserver = nullptr;
        pitem->iRC = EXC_PSelectServer(pport, pitem->ulServerIdKey, &pserver);
        if (pitem->iRC == 0)
            pitem->iRC = bDown ? EXC_PMarkServerDown(pport, pserver) : EXC_PMarkServerUp(pport, pserver);
        if (pitem->iRC != 0) iResult = EXC_ERR_FAILED;
    }
    return iResult;
}

/* Command 31: keys and names of the port's servers in list order. */
int32_t prv_iGetServersList(Executor* pexec, ServerListPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Port* pport = nullptr;
    int32_t iRc = prv_iFindPort(pexec, pp->ulClusterAddress, pp->usPort, &pport);
    if (iRc != 0) return iRc;
    uint32_t ulRoom = prv_ulClamp(pp->ulCount, EXC_SERVER_LIST_MAX);
    uint32_t n = 0;
    for (Server* pserver = pport->pserverHead; pserver != nullptr && n < ulRoom; pserver = pserver->pserverNext) {
        ServerListEntry* pitem = &pp->aItems[n++];
        pitem->ulServerIdKey = pserver->ulServerIdKey;
        EXC_UICopyText(pitem->szServerName, sizeof(pitem->szServerName), pserver->szServerID,
                       sizeof(pserver->szServerID));
    }
    pp->ulCount = n;
    return EXC_OK;
}

int32_t prv_iSetServerStatus(Executor* pexec, ServerPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Server* pserver = nullptr;
    int32_t iRc = prv_iFindServer(pexec, pp->ClusterAddress, pp->Port, pp->iServerIdKey, &pserver);
    if (iRc != 0) return iRc;
    return prv_iUpdateServer(pserver, pp);
}

/* Command 33: the server's counters; the complete count never above the total. */
int32_t prv_iGetServerReport(Executor* pexec, ServerReportPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Server* pserver = nullptr;
    int32_t iRc = prv_iFindServer(pexec, pp->ulClusterAddress, pp->usPort, pp->iServerIdKey, &pserver);
    if (iRc != 0) return iRc;
    pp->TotalConnections = pserver->ulTotalConnections;
    pp->TotalTCPConnections = pserver->ulTotalTCPConnections;
    pp->TotalUDPConnections = pserver->ulTotalUDPConnections;
    pp->ActiveConnections = pserver->ulActiveConnections;
    pp->FINishedConnections = pserver->ulFINishedConnections;
    pp->CompleteConnections = pserver->ulCompleteConnections > pserver->ulTotalConnections
                                  ? pserver->ulTotalConnections
                                  : pserver->ulCompleteConnections;
    pp->_iSavedWeight = pserver->sSavedWeight;
    pp->ulBytesTransferred = pserver->ulBytesTransferred;
    pp->iBytesPerSecond = pserver->ulBytesPerSecond;
    return EXC_OK;
}

/* Command 56: the server's settings; the name, active-cookie id and set flags are left as they came. */
int32_t prv_iGetServerStatus(Executor* pexec, ServerPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Server* pserver = nullptr;
    int32_t iRc = prv_iFindServer(pexec, pp->ClusterAddress, pp->Port, pp->iServerIdKey, &pserver);
    if (iRc != 0) return iRc;
    pp->Address = pserver->ulAddress;
    std::memcpy(pp->ucPhysicalAddress, pserver->ucPhysicalAddress, sizeof(pp->ucPhysicalAddress));
    pp->_iWeight = pserver->sWeight;
    pp->_iMapPort = pserver->usMapPort;
    pp->_bFixedWeight = pserver->ucFixedWeight;
    pp->ucServerType = pserver->ucType;
    pp->_sRouterAddress = pserver->ulRouterAddress;
    pp->_sReturnAddress = pserver->ulReturnAddress;
    pp->bCollocated = pserver->ulCollocated;
    pp->bSticky = pserver->ulSticky;
    pp->_iQuiesced = pserver->ulQuiesced;
    EXC_UICopyText(pp->_sAdvisorRequest, sizeof(pp->_sAdvisorRequest), pserver->szAdvisorRequest,
                   sizeof(pserver->szAdvisorRequest));
    EXC_UICopyText(pp->_sAdvisorResponse, sizeof(pp->_sAdvisorResponse), pserver->szAdvisorResponse,
                   sizeof(pserver->szAdvisorResponse));
    /* 100 bytes: the 101st byte of the field is the sender's. */
    EXC_UICopyText(pp->CookieValue, EXC_COOKIE_VALUE_SIZE, pserver->szCookieValue, sizeof(pserver->szCookieValue));
    return EXC_OK;
}

/* ---- rules (18 to 26, 81) ---- */

/* Command 18: a rule whose settings do not take (a pattern that does not parse) is removed again. */
int32_t prv_iAddRule(Executor* pexec, RulePayload* pp)
{
    EXC_LockGuard write(&pexec->rwlockConfigUpdate);
    EXC_LockGuard config(&pexec->lockConfig);
    Port* pport = nullptr;
    int32_t iRc = prv_iFindPort(pexec, pp->ClusterAddress, pp->PortNumber, &pport);
    if (iRc != 0) return iRc;
    prv_RuleName name = prv_MakeRuleName(pp->RuleName);
    Rule* prule = nullptr;
    iRc = EXC_PInsertRule(pport, name.sz, &prule);
    if (iRc != 0) return iRc;
    iRc = prv_iUpdateRule(prule, pp);
    if (iRc != 0) EXC_PDeleteRule(pport, prule);
    return iRc;
}

/* Command 19: lookups under the write lock alone, lockConfig only around the deletion. */
int32_t prv_iRemoveRule(Executor* pexec, const RulePayload* pp)
{
    EXC_LockGuard write(&pexec->rwlockConfigUpdate);
    Port* pport = nullptr;
    Rule* prule = nullptr;
    int32_t iRc = prv_iFindRule(pexec, pp->ClusterAddress, pp->PortNumber, pp->RuleName, &prule, &pport);
    if (iRc != 0) return iRc;
    EXC_LockGuard config(&pexec->lockConfig);
    return EXC_PDeleteRule(pport, prule);
}

/* Command 20: the port's rule names in evaluation order, each within its 24-byte item. */
int32_t prv_iGetRulesList(Executor* pexec, RuleListPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Port* pport = nullptr;
    int32_t iRc = prv_iFindPort(pexec, pp->ulClusterAddress, pp->usPort, &pport);
    if (iRc != 0) return iRc;
    uint32_t ulRoom = prv_ulClamp(pp->ulCount, EXC_RULE_LIST_MAX);
    uint32_t n = 0;
    for (Rule* prule = pport->pruleHead; prule != nullptr && n < ulRoom; prule = prule->pruleNext) {
        RuleListItem* pitem = &pp->aItems[n++];
        EXC_UICopyText(pitem->szRuleName, sizeof(pitem->szRuleName), prule->szRuleName, sizeof(prule->szRuleName));
    }
    pp->ulCount = n;
    return EXC_OK;
}

/* Copies a 100-byte text of the rule out: at most 100 bytes, padded with zeros (no terminator at 100). */
void prv_CopyRuleTextOut(char* pcField, const char* pcRule)
{
    uint32_t ulLen = 0;
    while (ulLen < EXC_RULE_TEXT_FIELD && pcRule[ulLen] != '\0') ulLen++;
    std::memcpy(pcField, pcRule, ulLen);
    std::memset(pcField + ulLen, 0, EXC_RULE_TEXT_FIELD - ulLen);
}

int32_t prv_iGetRuleStatus(Executor* pexec, RulePayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Rule* prule = nullptr;
    int32_t iRc = prv_iFindRule(pexec, pp->ClusterAddress, pp->PortNumber, pp->RuleName, &prule);
    if (iRc != 0) return iRc;
    pp->RuleType = prule->ucRuleType;
    pp->BeginRange = prule->ulBeginRange;
    pp->EndRange = prule->ulEndRange;
    pp->bEvaluate = prule->bEvaluate;
    pp->Priority = prule->iPriority;
    pp->ucTosMustClear = prule->ucTosMustClear;
    pp->ucTosMustSet = prule->ucTosMustSet;
    pp->iShareLevel = prule->iShareLevel;
    pp->NumServers = prule->ss.ulNumServers;
    pp->WhatAffinity = static_cast<uint32_t>(prule->iWhatAffinity);
    pp->StickyTime = prule->ulStickyTime;
    prv_CopyRuleTextOut(pp->Pattern, prule->szPattern);
    prv_CopyRuleTextOut(pp->CookieName, prule->szCookieName);
    return EXC_OK;
}

int32_t prv_iSetRuleStatus(Executor* pexec, RulePayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Rule* prule = nullptr;
    int32_t iRc = prv_iFindRule(pexec, pp->ClusterAddress, pp->PortNumber, pp->RuleName, &prule);
    if (iRc != 0) return iRc;
    return prv_iUpdateRule(prule, pp);
}

int32_t prv_iGetRuleReport(Executor* pexec, RuleReportPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Rule* prule = nullptr;
    int32_t iRc = prv_iFindRule(pexec, pp->ulClusterAddress, pp->usPort, pp->RuleName, &prule);
    if (iRc != 0) return iRc;
    pp->iConnectionsPerSecond = prule->ulConnectionsPerSecond;
    pp->ActiveConnections = prule->ulActiveConnections;
    pp->iUniqueId = prule->iUniqueId;
    pp->TimesFired = prule->ulTimesFired;
    pp->NumServers = prule->ss.ulNumServers;
    pp->NumNodesDown = prule->ss.ulNumNodesDown;
    pp->MaxWeight = prule->ss.lMaxWeight;
    pp->NumNodesLocal = prule->ss.ulNumNodesLocal;
    pp->ulBytesTransferred = prule->ulBytesTransferred;
    pp->iBytesPerSecond = prule->ulBytesPerSecond;
    return EXC_OK;
}

int32_t prv_iSetRuleCPS(Executor* pexec, const RuleReportPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Rule* prule = nullptr;
    int32_t iRc = prv_iFindRule(pexec, pp->ulClusterAddress, pp->usPort, pp->RuleName, &prule);
    if (iRc != 0) return iRc;
    prule->ulConnectionsPerSecond = pp->iConnectionsPerSecond;
    return EXC_OK;
}

/* Command 24: the port's server with the key at 84 joins the rule named at 94. */
int32_t prv_iAddServerToRule(Executor* pexec, const ServerPayload* pp)
{
    EXC_LockGuard write(&pexec->rwlockConfigUpdate);
    EXC_LockGuard config(&pexec->lockConfig);
    Rule* prule = nullptr;
    int32_t iRc = prv_iFindRule(pexec, pp->ClusterAddress, pp->Port, pp->RuleName, &prule);
    if (iRc != 0) return iRc;
    ServerLink* plink = nullptr;
    return EXC_RUseServer(prule, pp->iServerIdKey, &plink);
}

/* Command 25: the server with the key at 84 leaves the rule named at 94. */
int32_t prv_iRemoveServerFromRule(Executor* pexec, const ServerPayload* pp)
{
    EXC_LockGuard write(&pexec->rwlockConfigUpdate);
    EXC_LockGuard config(&pexec->lockConfig);
    Port* pport = nullptr;
    Rule* prule = nullptr;
    int32_t iRc = prv_iFindRule(pexec, pp->ClusterAddress, pp->Port, pp->RuleName, &prule, &pport);
    if (iRc != 0) return iRc;
    Server* pserver = nullptr;
    iRc = EXC_PSelectServer(pport, pp->iServerIdKey, &pserver);
    if (iRc != 0) return iRc;
    return EXC_RDropServer(prule, pserver);
}

/* Command 26: the names of the rule's servers in set order; the keys are not written. */
int32_t prv_iGetRuleServersList(Executor* pexec, ServerListPayload* pp)
{
    EXC_LockGuard config(&pexec->lockConfig);
    Rule* prule = nullptr;
    int32_t iRc = prv_iFindRule(pexec, pp->ulClusterAddress, pp->usPort, pp->RuleName, &prule);
    if (iRc != 0) return iRc;
    uint32_t ulRoom = prv_ulClamp(pp->ulCount, EXC_SERVER_LIST_MAX);
    uint32_t n = 0;
    for (ServerLink* plink = prule->ss.plinkHead; plink != nullptr && n < ulRoom; plink = plink->plinkNext) {
        ServerListEntry* pitem = &pp->aItems[n++];
        EXC_UICopyText(pitem->szServerName, sizeof(pitem->szServerName), plink->pserver->szServerID,
                       sizeof(plink->pserver->szServerID));
    }
    pp->ulCount = n;
    return EXC_OK;
}

/* ---- this family's rows ---- */

int32_t prv_iSetServerDown(Executor* pexec, ServerListPayload* pp)
{
    return prv_iMarkServers(pexec, pp, true);
}

int32_t prv_iSetServerUp(Executor* pexec, ServerListPayload* pp)
{
    return prv_iMarkServers(pexec, pp, false);
}

const EXC_CommandRow s_arowsConfig[] = {
    EXC_UIRow<prv_iAddCluster>(EXC_COMMAND_AddCluster, EXC_ADDS_OBJECTS),
    EXC_UIRow<prv_iRemoveCluster>(EXC_COMMAND_RemoveCluster),
    EXC_UIRow<prv_iGetClustersList>(EXC_COMMAND_GetClustersList),
    EXC_UIRow<prv_iGetClusterStatus>(EXC_COMMAND_GetClusterStatus),
    EXC_UIRow<prv_iSetClusterStatus>(EXC_COMMAND_SetClusterStatus),
    EXC_UIRow<prv_iGetClusterReport>(EXC_COMMAND_GetClusterReport),
    EXC_UIRow<prv_iSetClusterCPS>(EXC_COMMAND_SetClusterCPS),
    EXC_UIRow<prv_iAddPort>(EXC_COMMAND_AddPort, EXC_ADDS_OBJECTS),
    EXC_UIRow<prv_iRemovePort>(EXC_COMMAND_RemovePort),
    EXC_UIRow<prv_iGetPortsList>(EXC_COMMAND_GetPortsList),
    EXC_UIRow<prv_iGetPortStatus>(EXC_COMMAND_GetPortStatus),
    EXC_UIRow<prv_iSetPortStatus>(EXC_COMMAND_SetPortStatus),
    EXC_UIRow<prv_iGetPortReport>(EXC_COMMAND_GetPortReport),
    EXC_UIRow<prv_iSetPortCPS>(EXC_COMMAND_SetPortCPS),
    EXC_UIRow<prv_iSetServerWeights>(EXC_COMMAND_SetServerWeights),
    EXC_UIRow<prv_iGetServerWeights>(EXC_COMMAND_GetServerWeights),
    EXC_UIRow<prv_iAddRule>(EXC_COMMAND_AddRule, EXC_ADDS_OBJECTS),
    EXC_UIRow<prv_iRemoveRule>(EXC_COMMAND_RemoveRule),
    EXC_UIRow<prv_iGetRulesList>(EXC_COMMAND_GetRulesList),
    EXC_UIRow<prv_iGetRuleStatus>(EXC_COMMAND_GetRuleStatus),
    EXC_UIRow<prv_iSetRuleStatus>(EXC_COMMAND_SetRuleStatus),
    EXC_UIRow<prv_iGetRuleReport>(EXC_COMMAND_GetRuleReport),
    EXC_UIRow<prv_iSetRuleCPS>(EXC_COMMAND_SetRuleCPS),
    EXC_UIRow<prv_iAddServerToRule>(EXC_COMMAND_AddServerToRule, EXC_ADDS_OBJECTS),
    EXC_UIRow<prv_iRemoveServerFromRule>(EXC_COMMAND_RemoveServerFromRule),
    EXC_UIRow<prv_iGetRuleServersList>(EXC_COMMAND_GetRuleServersList),
    EXC_UIRow<prv_iAddServer>(EXC_COMMAND_AddServer, EXC_ADDS_OBJECTS),
    EXC_UIRow<prv_iRemoveServer>(EXC_COMMAND_RemoveServer),
    EXC_UIRow<prv_iSetServerDown>(EXC_COMMAND_SetServerDown),
    EXC_UIRow<prv_iSetServerUp>(EXC_COMMAND_SetServerUp),
    EXC_UIRow<prv_iGetServersList>(EXC_COMMAND_GetServersList),
    EXC_UIRow<prv_iSetServerStatus>(EXC_COMMAND_SetServerStatus),
    EXC_UIRow<prv_iGetServerReport>(EXC_COMMAND_GetServerReport),
    EXC_UIRow<prv_iGetServerStatus>(EXC_COMMAND_GetServerStatus),
};

}  // namespace

/* ---- this family's rows ---- */

extern const EXC_CommandTable g_excConfigCommands = EXC_UITable(s_arowsConfig);
