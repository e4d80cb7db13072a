/*
 * Ports: creation, settings, servers, rules, weight bookkeeping, sticky
 * masks, cross-port affinity, half-open counts and bytes per second.
 *
 * Servers and rules are each kept twice, newest first: the pool elements
 * (to find and free them) and the objects' own lists (for everything else).
 * After every change of a server's weight, type or membership the weight
 * summary is recomputed (EXC_PSetMaxWeight), so the round robin always sees
 * a summary that describes exactly the port's servers.
 *
 * Cross-port groups: a slave uses its master's table and leaves its own
 * myAT empty; the master's slaves are chained through pportCPASlaves.
 *
 * Locks: EXC_PDeleteServer takes lockConfig for the whole removal; EXC_PDelete
 * takes it for rules, group links and the table. The rest runs under the
 * command's lockConfig. Affinity tables are emptied under lockAffinity.
 */
#include "EXC_Port.h"

#include <cstring>

#include "EXC_Cluster.h"
#include "EXC_ConfigCommands.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_FlaggedSetting.h"
#include "EXC_FragmentTable.h"
#include "EXC_List.h"
#include "EXC_Log.h"
#include "EXC_MemoryPool.h"
#include "EXC_PortRoundRobin.h"
#include "EXC_Rule.h"
#include "EXC_Server.h"
#include "EXC_Types.h"

namespace {

/* Byte-order swap of the sticky masks. */
uint32_t htonltmp(uint32_t ul) { return EXC_Htonl(ul); }

// Holds the bound inside [EXC_WEIGHT_BOUND_MIN, EXC_WEIGHT_BOUND_MAX]: a value below the range
// gives the minimum, one above gives the maximum, and a value inside comes back unchanged.
int16_t prv_PClampBound(int16_t sBound)
{
    if (sBound < EXC_WEIGHT_BOUND_MIN) return EXC_WEIGHT_BOUND_MIN;
    if (sBound > EXC_WEIGHT_BOUND_MAX) return EXC_WEIGHT_BOUND_MAX;
    return sBound;
}

// Half the bound, rounded toward zero, but never below 1. For example, 20 gives 10, 3 gives 1, and
// 1 gives 0, which is raised to 1. EXC_PInit uses it for the starting lMaxWeight and loop count.
int32_t prv_PHalfBound(int16_t sBound)
{
    const int32_t l = sBound / 2;
    return l < 1 ? 1 : l;
}

/* Pushes an element at the head of a list of elements. */
void prv_PPushElement(PoolElement** ppmpeHead, PoolElement* pmpe)
{
    EXC_ListPushFront<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(ppmpeHead, pmpe);
}

// The links are cleared after unlinking, so an element going back to the pool keeps no pointers
// into this port's list.
void prv_PUnlinkElement(PoolElement** ppmpeHead, PoolElement* pmpe)
{
    EXC_ListUnlink<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(&*ppmpeHead, pmpe);
    pmpe->pmpeNext = nullptr;
    pmpe->pmpePrev = nullptr;
}

// Linear scan that compares the object each element holds with pobj. Null means the object is not
// one of this port's elements, and the delete calls use that to refuse a server or rule of another
// port.
template <typename T>
PoolElement* prv_PFindElement(PoolElement* pmpeHead, T* pobj)
{
    for (PoolElement* pmpe = pmpeHead; pmpe != nullptr; pmpe = pmpe->pmpeNext)
        if (EXC_MPObject<T>(pmpe) == pobj) return pmpe;
    return nullptr;
}

/* Drops the server's connections and affinity records. */
void prv_PRemoveServerTraffic(Port* pport, Server* pserver)
{
    // Either table may be absent: the global connection table may not exist, and the port has no
    // affinity table until a sticky time is first set.
    if (pctTheZTConnectionTable != nullptr) EXC_CTRemoveServer(pctTheZTConnectionTable, pserver);
    if (pport->pat != nullptr) EXC_ATRemoveServer(pport->pat, pserver);
}

/* Rule names match when their lengths (within the field) and bytes are equal. */
bool prv_PSameRuleName(const char* pszRuleName, const char* pszName)
{
    // When both names fill the whole field, only the first EXC_RULE_NAME_SIZE bytes are compared.
    const size_t len = strnlen(pszRuleName, EXC_RULE_NAME_SIZE);
    return len == strnlen(pszName, EXC_RULE_NAME_SIZE) && memcmp(pszRuleName, pszName, len) == 0;
}

/* ---- Cross-port affinity ---- */

/* The leading port of the group: exact number, else the cluster's wildcard port. */
int32_t prv_PFindMaster(Port* pport, uint16_t usMaster, Port** ppmaster)
{
    // Fails when the port has no cluster or the cluster finds no port for the number.
    Port* pmaster = nullptr;
    if (pport->pclus == nullptr || EXC_CSelectPort(pport->pclus, usMaster, &pmaster) != EXC_OK)
        return EXC_ERR_CPA_NO_PORT;
    /* The wildcard port answering for an unknown number must not lead itself. */
    if (pmaster == pport) return EXC_ERR_CPA_NO_PORT;
    *ppmaster = pmaster;
    return EXC_OK;
}

// True when every server of pother has a server with the same id key in pport. An empty pother
// gives true. Only keys are compared; addresses and weights are not.
bool prv_PHasAllKeysOf(Port* pport, Port* pother)
{
    for (Server* pserver = pother->pserverHead; pserver != nullptr; pserver = pserver->pserverNext) {
        Server* pfound = nullptr;
        if (EXC_PSelectServer(pport, pserver->ulServerIdKey, &pfound) != EXC_OK) return false;
    }
    return true;
}

int32_t prv_iCompareAllServers(Port* pport, uint16_t usMaster)
{
    Port* pmaster = nullptr;
    const int32_t iRC = prv_PFindMaster(pport, usMaster, &pmaster);
    if (iRC != EXC_OK) return iRC;
    // The check runs in both directions, so the two ports must hold exactly the same set of server
    // keys.
    if (!prv_PHasAllKeysOf(pmaster, pport) || !prv_PHasAllKeysOf(pport, pmaster)) return EXC_ERR_CPA_SERVERS_DIFFER;
    return EXC_OK;
}

int32_t prv_iAddPortToMaster(Port* pport, uint16_t usMaster)
{
    Port* pmaster = nullptr;
    const int32_t iRC = prv_PFindMaster(pport, usMaster, &pmaster);
    if (iRC != EXC_OK) return iRC;
    // Joining needs both ports sticky, with equal sticky time and mask. For example, times 0 and 0
    // give EXC_ERR_CPA_NOT_STICKY; times 0 and 300, or equal times with different masks, give
    // EXC_ERR_CPA_STICKY_DIFFERS.
    const bool bSameSticky = pport->ulStickyTime != 0 && pport->ulStickyTime == pmaster->ulStickyTime &&
                             pport->ulStickyClientAddrMask == pmaster->ulStickyClientAddrMask;
    if (!bSameSticky) {
        if (pport->ulStickyTime == 0 && pmaster->ulStickyTime == 0) return EXC_ERR_CPA_NOT_STICKY;
        return EXC_ERR_CPA_STICKY_DIFFERS;
    }
    // A master that is itself a slave is refused, so a group is never more than one level deep.
    if (pmaster->pportCPAMaster != nullptr) return EXC_ERR_CPA_MASTER_IS_SLAVE;

    pport->pportCPAMaster = pmaster;
    // The port is pushed at the head of the master's slave chain.
    pport->pportCPASlaves = pmaster->pportCPASlaves;
    pmaster->pportCPASlaves = pport;
    // The port's own records are dropped, since from here on it looks only at the master's table
    // through pat.
    EXC_ATDeallocateHashtableContents(&pport->myAT);
    pport->pat = pmaster->pat;
    return EXC_OK;
}

// Walks the master's chain and keeps the predecessor, so the port can be unlinked from the middle
// of the chain. A port missing from the chain is refused with nothing changed.
int32_t prv_iRemovePortFromMaster(Port* pport)
{
    Port* pmaster = pport->pportCPAMaster;
    if (pmaster == nullptr) return EXC_ERR_CPA_NOT_SLAVE;
    Port* pprev = nullptr;
    Port* pslave = pmaster->pportCPASlaves;
    while (pslave != nullptr && pslave != pport) {
        pprev = pslave;
        pslave = pslave->pportCPASlaves;
    }
    if (pslave == nullptr) return EXC_ERR_CPA_NOT_SLAVE;
    /* Records made through this port name its servers; they must not outlive them in the master's table. */
    for (Server* pserver = pport->pserverHead; pserver != nullptr; pserver = pserver->pserverNext)
        EXC_ATRemoveServer(pport->pat, pserver);
    if (pprev == nullptr)
        pmaster->pportCPASlaves = pport->pportCPASlaves;
    else
        pprev->pportCPASlaves = pport->pportCPASlaves;
    pport->pportCPAMaster = nullptr;
    pport->pportCPASlaves = nullptr;
    // The port goes back to its own table, which is emptied so it starts without records.
    pport->pat = &pport->myAT;
    EXC_ATDeallocateHashtableContents(&pport->myAT);
    return EXC_OK;
}

int32_t prv_iRemoveSlavesFromPort(Port* pport)
{
    // Each successful removal unlinks the current head slave, so the loop advances. It stops at
    // the first error and leaves the remaining slaves linked.
    while (pport->pportCPASlaves != nullptr) {
        const int32_t iRC = prv_iRemovePortFromMaster(pport->pportCPASlaves);
        if (iRC != EXC_OK) return iRC;
    }
    return EXC_OK;
}

int32_t prv_iSetAffinityTableCPA(Port* pport, uint16_t usMaster)
{
    // A master number equal to the port's own number is a request to leave the group; only a slave
    // can do so.
    if (usMaster == pport->usPort) {
        if (pport->pportCPAMaster != nullptr && pport->pat != &pport->myAT) return prv_iRemovePortFromMaster(pport);
        return EXC_ERR_CPA_NOT_SLAVE;
    }
    // A port already in a group, on either side, cannot join another. The error names it a master
    // while it still uses its own table, otherwise a slave.
    if (pport->pportCPAMaster != nullptr || pport->pat != &pport->myAT || pport->pportCPASlaves != nullptr)
        return (pport->pat == &pport->myAT) ? EXC_ERR_CPA_IS_MASTER : EXC_ERR_CPA_IS_SLAVE;
    // Servers are compared before the sticky settings are checked in prv_iAddPortToMaster, so
    // differing servers are reported first.
    const int32_t iRC = prv_iCompareAllServers(pport, usMaster);
    if (iRC != EXC_OK) return iRC;
    return prv_iAddPortToMaster(pport, usMaster);
}

/* ---- Settings ---- */

void prv_PSetMethod(Port* pport, uint16_t usMethod)
{
    // Maps the command's method code to the port's method. CBR is stored as NAT with the proxy
    // flag set, which the affinity-type setting later requires. Any other code is stored as it is.
    switch (usMethod) {
    case EXC_PAYLOAD_METHOD_MAC:
        pport->sMethod = EXC_METHOD_MAC;
        pport->bCbrProxy = 0;
        break;
    case EXC_PAYLOAD_METHOD_NAT:
        pport->sMethod = EXC_METHOD_NAT;
        pport->bCbrProxy = 0;
        break;
    case EXC_PAYLOAD_METHOD_CBR:
        pport->sMethod = EXC_METHOD_NAT;
        pport->bCbrProxy = 1;
        break;
    default:
        pport->sMethod = static_cast<int16_t>(usMethod);
        break;
    }
}

/* Sticky time: makes the own table the first time. 0, or -27 with nothing changed. */
int32_t prv_PSetStickyTime(Port* pport, uint32_t ulStickyTime, int32_t* piRC)
{
    // With no table yet, the own table is made first. If that fails, its code goes back through
    // piRC and the sticky time stays unchanged. A table is made even when the new time is 0.
    if (pport->pat == nullptr) {
        const int32_t iRC = EXC_ATInit(&pport->myAT, pport);
        *piRC = iRC;
        if (iRC != EXC_OK) return iRC;
        pport->pat = &pport->myAT;
    } else if (pport->ulStickyTime != 0 && ulStickyTime == 0) {
        EXC_ATDeallocateHashtableContents(pport->pat);
    }
    pport->ulStickyTime = ulStickyTime;
    return EXC_OK;
}

void prv_PSetMaxHalfOpen(Port* pport, uint32_t ulMaxHalfOpen)
{
    // A maximum of 0 also resets the half-open counts of the port and of every server to 0. A
    // non-zero maximum leaves the counts as they are.
    pport->ulMaxHalfOpen = ulMaxHalfOpen;
    if (ulMaxHalfOpen != 0) return;
    pport->ulNumHalfOpen = 0;
    for (Server* pserver = pport->pserverHead; pserver != nullptr; pserver = pserver->pserverNext)
        pserver->ulNumHalfOpen = 0;
}

}  // namespace

int32_t EXC_PInit(Port* pport, uint16_t usPort, Cluster* pclus, uint32_t ulMaxNumberOfServers, uint32_t ulStaleTimeout,
                  uint32_t ulStickyTime, uint16_t usAffinityType, int16_t sWeightBound, uint8_t ucType, int16_t sMethod,
                  uint8_t ucReplicate)
{
    // Zeroing first leaves every field not set below at 0 or null, including pat, the list heads,
    // the counters and the group links.
    memset(pport, 0, sizeof(*pport));
    pport->ulMaxNumberOfServers = ulMaxNumberOfServers;
    pport->ulMaxNumberOfRules = EXC_PORT_MAX_RULES;
    pport->ulStickyTime = ulStickyTime;
    pport->usAffinityType = usAffinityType;
    pport->ulStaleTimeout = ulStaleTimeout;
    /* The cluster's default is not checked when it is set; hold it to the range here. */
    pport->sWeightBound = prv_PClampBound(sWeightBound);
    pport->usPort = usPort;
    pport->ucType = ucType;
    pport->sMethod = sMethod;
    pport->ucReplicate = ucReplicate;
    // All ones: stickiness looks at the whole client address until sticky bits are set.
    pport->ulStickyClientAddrMask = 0xFFFFFFFFu;
    pport->bAllZero = 1;
    // The first rule is initialised with priority -1, and the counter rises by one for each rule
    // inserted.
    pport->iHighestRulePriority = -1;
    // For example, a bound of 20 gives lMaxWeight 10 and lLoopCount 10.
    pport->lMaxWeight = prv_PHalfBound(pport->sWeightBound);
    pport->lLoopCount = pport->lMaxWeight;
    pport->pclus = pclus;
    return EXC_OK;
}

void EXC_PSetMaxWeight(Port* pport)
{
    // The port's summary is recomputed first, then each rule's server set summary.
    EXC_RRSummarise<EXC_PortRRTraits>(pport, pport->sWeightBound);
    for (Rule* prule = pport->pruleHead; prule != nullptr; prule = prule->pruleNext) EXC_SSSetMaxWeight(&prule->ss);
}

int32_t EXC_PSetWeightBound(Port* pport, int16_t sWeightBound)
{
    // An out-of-range bound is refused with nothing changed.
    if (sWeightBound < EXC_WEIGHT_BOUND_MIN || sWeightBound > EXC_WEIGHT_BOUND_MAX) return EXC_PORT_BAD_WEIGHT_BOUND;
    pport->sWeightBound = sWeightBound;
    // Only when the new bound falls below lMaxWeight are servers above it lowered to it. For
    // example, with bound 10, weights 15 and 8 become 10 and 8. A down server's weight of -1 is
    // untouched; its saved weight is capped when it is marked up.
    if (sWeightBound < pport->lMaxWeight) {
        for (Server* pserver = pport->pserverHead; pserver != nullptr; pserver = pserver->pserverNext)
            if (pserver->sWeight > sWeightBound) pserver->sWeight = sWeightBound;
    }
    EXC_PSetMaxWeight(pport);
    return EXC_OK;
}

int32_t EXC_PSelectServer(Port* pport, uint32_t ulServerIdKey, Server** ppserver)
{
    // The list is newest first, so the newest server with the key is found. Insertion refuses
    // duplicate keys.
    for (Server* pserver = pport->pserverHead; pserver != nullptr; pserver = pserver->pserverNext) {
        if (pserver->ulServerIdKey == ulServerIdKey) {
            *ppserver = pserver;
            return EXC_OK;
        }
    }
    *ppserver = nullptr;
    return EXC_ERR_NO_SERVER;
}

int32_t EXC_PSelectServerByAddr(Port* pport, uint32_t ulAddress, Server** ppserver)
{
    // Insertion checks only keys, so several servers may share an address; the newest one wins
    // here.
    for (Server* pserver = pport->pserverHead; pserver != nullptr; pserver = pserver->pserverNext) {
        if (pserver->ulAddress == ulAddress) {
            *ppserver = pserver;
            return EXC_OK;
        }
    }
    *ppserver = nullptr;
    return EXC_ERR_NO_SERVER;
}

int32_t EXC_PInsertServer(Port* pport, const char* pszName, uint32_t ulServerIdKey, uint32_t ulAddress,
                          uint16_t usMapPort, const uint8_t* pucMac, const char* pszCookieValue,
                          const char* pszActiveCookieID, Server** ppserver)
{
    *ppserver = nullptr;
    // The checks run in this order: capacity, then duplicate key, then a free pool element. Each
    // failure returns before anything has changed.
    if (pport->ulNumServers >= pport->ulMaxNumberOfServers) return EXC_ERR_TOO_MANY_SERVERS;
    Server* pserverFound = nullptr;
    if (EXC_PSelectServer(pport, ulServerIdKey, &pserverFound) == EXC_OK) return EXC_ERR_SERVER_EXISTS;
    PoolElement* pmpe = nullptr;
    if (EXC_iMPAllocateMemoryPoolElement(&peTheZTExecutor->mpServers, &pmpe) != EXC_OK)
        return EXC_ERR_SERVER_NO_ELEMENT;

    prv_PPushElement(&pport->pmpeServerHead, pmpe);
    Server* pserver = EXC_MPObject<Server>(pmpe);
    // The new server's weight starts at the port's current lMaxWeight.
    EXC_SInit(pserver, pport, pszName, ulServerIdKey, pucMac, ulAddress, usMapPort,
              static_cast<int16_t>(pport->lMaxWeight), pszCookieValue, pszActiveCookieID);
    const bool bWasEmpty = pport->pserverHead == nullptr;
    EXC_ListPushFront<&Server::pserverNext, &Server::pserverPrev>(&pport->pserverHead, pserver);
    // The first server in an empty port also becomes the next login node.
    if (bWasEmpty) pport->pserverNextLoginNode = pserver;
    pport->ulNumServers += 1;
    pport->bAllZero = 0;
    /* A new server is local and starts at the current top level. */
    pport->bAllLocalsZero = 0;
    pport->ulNumNodesLocal += 1;
    *ppserver = pserver;
    return EXC_OK;
}

int32_t EXC_PMarkServerDown(Port* pport, Server* pserver)
{
    // Marking a server down that is already down (weight -1) does nothing. The current weight is
    // saved so that mark-up can restore it.
    if (pserver->sWeight == -1) return EXC_OK;
    for (Rule* prule = pport->pruleHead; prule != nullptr; prule = prule->pruleNext)
        EXC_RMarkServerDown(prule, pserver);
    pserver->sSavedWeight = pserver->sWeight;
    pserver->sWeight = -1;
    EXC_PSetMaxWeight(pport);
    prv_PRemoveServerTraffic(pport, pserver);
    return EXC_OK;
}

int32_t EXC_PMarkServerUp(Port* pport, Server* pserver)
{
    if (pserver->sWeight != -1) return EXC_OK;
    // The saved weight comes back capped at the current bound. For example, saved 15 with bound 10
    // gives 10.
    pserver->sWeight = (pserver->sSavedWeight < pport->sWeightBound) ? pserver->sSavedWeight : pport->sWeightBound;
    pserver->sSavedWeight = -1;
    for (Rule* prule = pport->pruleHead; prule != nullptr; prule = prule->pruleNext) EXC_RMarkServerUp(prule, pserver);
    EXC_PSetMaxWeight(pport);
    return EXC_OK;
}

int32_t EXC_PDeleteServer(Port* pport, Server* pserver)
{
    // The element is looked up before locking, so a server of another port is refused without
    // taking lockConfig.
    PoolElement* pmpe = prv_PFindElement(pport->pmpeServerHead, pserver);
    if (pmpe == nullptr) return EXC_ERR_NO_SERVER;

    EXC_LockGuard guard(&peTheZTExecutor->lockConfig);
    for (Rule* prule = pport->pruleHead; prule != nullptr; prule = prule->pruleNext) EXC_RDropServer(prule, pserver);
    /*
     * The port's half-open count is not lowered here by the server's count:
     * removing the server's records below clears each half-open record from
     * both the server and the port, and doing both would count them twice.
     */
    EXC_SDelete(pserver);
    /*
     * Nothing may point at the server once its element is back in the pool.
     * A server already down may hold records made since its mark-down (by
     * command or by replication), so its traffic goes here as well.
     */
    if (pserver->sWeight != -1)
        EXC_PMarkServerDown(pport, pserver);
    else
        prv_PRemoveServerTraffic(pport, pserver);
    // Fragment records naming the server go as well, before its element returns to the pool.
    EXC_FTDeleteServerRecords(&peTheZTExecutor->pFragmentTable, pserver);

    // The login cursor moves to the server's successor. If the server was the last one, the cursor
    // wraps to the head after the unlink, or becomes null when no server is left.
    if (pport->pserverNextLoginNode == pserver) pport->pserverNextLoginNode = pserver->pserverNext;
    EXC_ListUnlink<&Server::pserverNext, &Server::pserverPrev>(&pport->pserverHead, pserver);
    if (pport->pserverNextLoginNode == nullptr) pport->pserverNextLoginNode = pport->pserverHead;
    pport->ulNumServers -= 1;
    if (pserver->ucType == EXC_SERVER_LOCAL && pport->ulNumNodesLocal > 0) pport->ulNumNodesLocal -= 1;
    EXC_PSetMaxWeight(pport);

    // The element is freed last, after every list, count and summary has stopped referring to the
    // server.
    prv_PUnlinkElement(&pport->pmpeServerHead, pmpe);
    EXC_MPFreeMemoryPoolElement(pmpe);
    return EXC_OK;
}

int32_t EXC_PSelectRule(Port* pport, const char* pszName, Rule** pprule)
{
    for (Rule* prule = pport->pruleHead; prule != nullptr; prule = prule->pruleNext) {
        if (prv_PSameRuleName(prule->szRuleName, pszName)) {
            *pprule = prule;
            return EXC_OK;
        }
    }
    *pprule = nullptr;
    return EXC_ERR_NO_RULE;
}

int32_t EXC_PInsertRule(Port* pport, const char* pszName, Rule** pprule)
{
    *pprule = nullptr;
    if (pport->ulNumRules >= pport->ulMaxNumberOfRules) return EXC_ERR_TOO_MANY_RULES;
    Rule* pruleFound = nullptr;
    if (EXC_PSelectRule(pport, pszName, &pruleFound) == EXC_OK) return EXC_ERR_RULE_EXISTS;
    PoolElement* pmpe = nullptr;
    if (EXC_iMPAllocateMemoryPoolElement(&peTheZTExecutor->mpRules, &pmpe) != EXC_OK) return EXC_ERR_RULE_NO_ELEMENT;
    prv_PPushElement(&pport->pmpeRuleHead, pmpe);
    Rule* prule = EXC_MPObject<Rule>(pmpe);
    // The rule is zeroed before EXC_RInit, so fields the init does not set start at 0.
    memset(prule, 0, sizeof(*prule));
    const int32_t iRC = EXC_RInit(prule, pport, pszName, pport->iHighestRulePriority, pport->ulNextRuleId);
    // On failure the element is taken back and freed, and the priority and id counters are not
    // advanced.
    if (iRC != EXC_OK) {
        prv_PUnlinkElement(&pport->pmpeRuleHead, pmpe);
        EXC_MPFreeMemoryPoolElement(pmpe);
        return iRC;
    }
    pport->iHighestRulePriority += 1;
    pport->ulNextRuleId += 1;
    EXC_ListPushFront<&Rule::pruleNext, &Rule::prulePrev>(&pport->pruleHead, prule);
    pport->ulNumRules += 1;
    *pprule = prule;
    return EXC_OK;
}

int32_t EXC_PDeleteRule(Port* pport, Rule* prule)
{
    PoolElement* pmpe = prv_PFindElement(pport->pmpeRuleHead, prule);
    if (pmpe == nullptr) return EXC_ERR_NO_RULE;
    // The rule's own teardown runs while it is still linked; only then is it unlinked and its
    // element freed.
    EXC_RDelete(prule);
    EXC_ListUnlink<&Rule::pruleNext, &Rule::prulePrev>(&pport->pruleHead, prule);
    prv_PUnlinkElement(&pport->pmpeRuleHead, pmpe);
    pport->ulNumRules -= 1;
    EXC_MPFreeMemoryPoolElement(pmpe);
    return EXC_OK;
}

uint32_t EXC_PStickyBitsToMask(uint32_t ulBits)
{
    // Bits 1 to 32 give a prefix mask in network order, and any other value gives 0, which callers
    // treat as invalid. For example, 24 gives host 0xFFFFFF00 before the swap.
    if (ulBits < 1 || ulBits > 32) return 0;
    const uint32_t ulHostMask = (ulBits == 32) ? 0xFFFFFFFFu : ~((1u << (32 - ulBits)) - 1);
    return htonltmp(ulHostMask);
}

uint32_t EXC_PMaskToStickyBits(uint32_t ulMask)
{
    // Counts the leading one bits of the host-order mask, then accepts the count only if it
    // rebuilds the same mask. For example, 0xFFFFFF00 gives 24, 0xFF00FF00 gives 8 but fails the
    // rebuild and returns 0, and a zero mask gives 0.
    const uint32_t ulHostMask = htonltmp(ulMask);
    uint32_t ulBits = 0;
    while (ulBits < 32 && (ulHostMask & (0x80000000u >> ulBits)) != 0) ulBits += 1;
    if (ulBits == 0) return 0;
    return (EXC_PStickyBitsToMask(ulBits) == ulMask) ? ulBits : 0;
}

// A null port is ignored, as in EXC_PClearHalfOpen.
void EXC_PIncrementHalfOpen(Port* pport)
{
    if (pport == nullptr) return;
    pport->ulNumHalfOpen += 1;
}

void EXC_PClearHalfOpen(Port* pport)
{
    if (pport == nullptr) return;
    // The count never goes below 0; a clear at 0 is only traced.
    if (pport->ulNumHalfOpen == 0)
        EXC_TRACE(3, "EXC_PClearHalfOpen pport->numHalfOpen already == 0, not decrementing\n");
    else
        pport->ulNumHalfOpen -= 1;
    EXC_TRACE(3, "EXC_PClearHalfOpen pport->numHalfOpen=%d\n", pport->ulNumHalfOpen);
}

void EXC_PCalculateBPS(int32_t iTraceLevel, Port* pport, uint32_t ulInterval)
{
    // A zero interval returns with nothing changed, which also keeps the division below away from
    // zero.
    if (ulInterval == 0) return;
    for (Rule* prule = pport->pruleHead; prule != nullptr; prule = prule->pruleNext)
        EXC_RCalculateBPS(iTraceLevel, prule, ulInterval);
    pport->ulBytesTransferred = 0;
    for (Server* pserver = pport->pserverHead; pserver != nullptr; pserver = pserver->pserverNext) {
        // Each server's bytes are added before its own calculation runs. For example, 3000 and
        // 2000 bytes over an interval of 10 give 500 bytes per second.
        pport->ulBytesTransferred += pserver->ulBytesTransferred;
        EXC_SCalculateBPS(iTraceLevel, pserver, ulInterval);
    }
    pport->ulBytesPerSecond = pport->ulBytesTransferred / ulInterval;
}

/* ---- Settings ---- */

int32_t EXC_PUpdatePort(Port* pport, PortPayload* ppl)
{
    // iRC takes the code of each checked setting as it is applied, so the value returned is the
    // code of the last checked setting that ran. A setting applied successfully has its flag
    // cleared; a failed one keeps its flag set.
    int32_t iRC = EXC_OK;
    EXC_ApplyFlagged(&ppl->SetMaxNumberOfServers, &pport->ulMaxNumberOfServers, ppl->MaxNumberOfServers);
    EXC_ApplyFlagged(&ppl->SetType, &pport->ucType, ppl->Type);
    EXC_RunFlagged(&ppl->SetMethod, [&] { prv_PSetMethod(pport, ppl->iMethod); });
    EXC_ApplyFlagged(&ppl->SetReplicate, &pport->ucReplicate, ppl->Replicate);
    EXC_ApplyFlagged(&ppl->SetStaleTimeout, &pport->ulStaleTimeout, ppl->StaleTimeout);
    if (ppl->SetStickyTime == 1) {
        if (prv_PSetStickyTime(pport, ppl->StickyTime, &iRC) == EXC_OK) ppl->SetStickyTime = 0;
    }
    if (ppl->SetAffinityType == 1) {
        // An affinity type is accepted only for a CBR port, which is NAT with the proxy flag.
        // Changing the type empties the existing records.
        if (pport->sMethod == EXC_METHOD_NAT && pport->bCbrProxy == 1) {
            if (pport->pat != nullptr && pport->usAffinityType != ppl->AffinityType)
                EXC_ATDeallocateHashtableContents(pport->pat);
            pport->usAffinityType = ppl->AffinityType;
            ppl->SetAffinityType = 0;
        } else {
            iRC = EXC_ERR_AFFINITY_KIND;
        }
    }
    if (ppl->SetWeightBound == 1) {
        iRC = EXC_PSetWeightBound(pport, ppl->WeightBound);
        if (iRC == EXC_OK) ppl->SetWeightBound = 0;
    }
    if (ppl->SetStickyBits == 1) {
        // A mask of 0 means the bit count was outside 1 to 32.
        const uint32_t ulMask = EXC_PStickyBitsToMask(ppl->iStickyBits);
        if (ulMask != 0) {
            pport->ulStickyClientAddrMask = ulMask;
            ppl->SetStickyBits = 0;
        } else {
            iRC = EXC_ERR_STICKY_BITS;
        }
    }
    if (ppl->SetCrossPort == 1) {
        iRC = prv_iSetAffinityTableCPA(pport, ppl->iCrossPort);
        if (iRC == EXC_OK) ppl->SetCrossPort = 0;
    }
    EXC_RunFlagged(&ppl->SetMaxHalfOpen, [&] { prv_PSetMaxHalfOpen(pport, ppl->iMaxHalfOpen); });
    return iRC;
}

// Servers are removed head first. The loop stops at the first failure, and the heads and login
// cursor are then cleared whether or not every server went.
int32_t EXC_PDelete(Port* pport)
{
    /* Newest first; each removal takes lockConfig itself. */
    while (pport->pserverHead != nullptr) {
        if (EXC_PDeleteServer(pport, pport->pserverHead) != EXC_OK) break;
    }
    pport->pserverHead = nullptr;
    pport->pmpeServerHead = nullptr;
    pport->pserverNextLoginNode = nullptr;

    // Rules, group links and the table are handled under one lockConfig, taken after the server
    // removals, each of which takes it itself.
    EXC_LockGuard guard(&peTheZTExecutor->lockConfig);
    while (pport->pruleHead != nullptr) {
        if (EXC_PDeleteRule(pport, pport->pruleHead) != EXC_OK) break;
    }
    pport->pruleHead = nullptr;
    pport->pmpeRuleHead = nullptr;
    // A slave leaves its master first; a master then releases all of its slaves.
    if (pport->pportCPAMaster != nullptr) prv_iRemovePortFromMaster(pport);
    if (pport->pportCPASlaves != nullptr && pport->pat == &pport->myAT) prv_iRemoveSlavesFromPort(pport);
    /* Only the port's own table is freed, never a master's. */
    if (pport->pat == &pport->myAT) EXC_ATDelete(&pport->myAT);
    // pat is left null, whichever table it pointed at.
    pport->pat = nullptr;
    return EXC_OK;
}

void EXC_LogPortObject(Port* pport)
{
    if (pport == nullptr) return;
    EXC_TRACE(5, "EXC_LogPortObject:\n");
    EXC_TRACE(5, "ulMaxNumberOfServers. . . %d  \n", pport->ulMaxNumberOfServers);
    EXC_TRACE(5, "ulMaxNumberOfRules. . . . %d  \n", pport->ulMaxNumberOfRules);
    EXC_TRACE(5, "ulStickyTime. . . . . . . %d  \n", pport->ulStickyTime);
    EXC_TRACE(5, "ulStaleTimeout. . . . . . %d  \n", pport->ulStaleTimeout);
    EXC_TRACE(5, "sWeightBound. . . . . . . %d  \n", pport->sWeightBound);
    // The port number is stored in network order, so it is converted for the log.
    EXC_TRACE(5, "usPort. . . . . . . . . . %d  \n", EXC_Ntohs(pport->usPort));
    EXC_TRACE(5, "ucType. . . . . . . . .   0x%X\n", pport->ucType);
    EXC_TRACE(5, "sMethod . . . . . . . . . %d  \n", pport->sMethod);
    EXC_TRACE(5, "ucReplicate . . . . . .   0x%X\n", pport->ucReplicate);
    EXC_TRACE(5, "ulConnectionsPerSecond. . %d  \n", pport->ulConnectionsPerSecond);
    EXC_TRACE(5, "ulActiveConnections . . . %d  \n", pport->ulActiveConnections);
    EXC_TRACE(5, "ulNumHalfOpen . . . . . . %d  \n", pport->ulNumHalfOpen);
    EXC_TRACE(5, "ulMaxHalfOpen . . . . . . %d  \n", pport->ulMaxHalfOpen);
    EXC_TRACE(5, "ulNumServers. . . . . . . %d  \n", pport->ulNumServers);
    EXC_TRACE(5, "ulNumNodesDown. . . . . . %d  \n", pport->ulNumNodesDown);
    EXC_TRACE(5, "bAllZero. . . . . . . . . %d  \n", pport->bAllZero);
    EXC_TRACE(5, "ulNumRules. . . . . . . . %d  \n", pport->ulNumRules);
    EXC_TRACE(5, "ulNextRuleId. . . . . . . %d  \n", pport->ulNextRuleId);
    EXC_TRACE(5, "iHighestRulePriority. . . %d  \n", pport->iHighestRulePriority);
    EXC_TRACE(5, "lMaxWeight. . . . . . . . %d  \n", pport->lMaxWeight);
    EXC_TRACE(5, "pserverNextLoginNode. . . 0x%X\n", pport->pserverNextLoginNode);
    EXC_TRACE(5, "lLoopCount. . . . . . . . %d  \n", pport->lLoopCount);
    EXC_TRACE(5, "pat . . . . . . . . . . . 0x%X\n", pport->pat);
    EXC_TRACE(5, "&(myAT) . . . . . . . . . 0x%X\n", &pport->myAT);
    EXC_TRACE(5, "pportCPAMaster. . . . . . 0x%X\n", pport->pportCPAMaster);
    EXC_TRACE(5, "pportCPASlaves. . . . . . 0x%X\n", pport->pportCPASlaves);
    EXC_TRACE(5, "pclus . . . . . . . . . . 0x%X\n", pport->pclus);
    EXC_TRACE(5, "pmpeServerHead. . . . . . 0x%X\n", pport->pmpeServerHead);
    EXC_TRACE(5, "pmpeRuleHead. . . . . . . 0x%X\n", pport->pmpeRuleHead);
    EXC_TRACE(5, "pserverHead . . . . . . . 0x%X\n", pport->pserverHead);
    EXC_TRACE(5, "pruleHead . . . . . . . . 0x%X\n", pport->pruleHead);
    EXC_TRACE(5, "pportNext . . . . . . . . 0x%X\n", pport->pportNext);
    EXC_TRACE(5, "pportPrev . . . . . . . . 0x%X\n", pport->pportPrev);
    EXC_TRACE(5, "ulNumNodesLocal . . . . . %d  \n", pport->ulNumNodesLocal);
    EXC_TRACE(5, "bAllLocalsZero. . . . . . %d  \n", pport->bAllLocalsZero);
    EXC_TRACE(5, "ulStickyClientAddrMask. . 0x%X\n", pport->ulStickyClientAddrMask);
    EXC_TRACE(5, "ulBytesTransferred. . . . %d  \n", pport->ulBytesTransferred);
    EXC_TRACE(5, "ulBytesPerSecond ........ %d  \n", pport->ulBytesPerSecond);
}
