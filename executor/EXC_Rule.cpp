/*
 * Rules: initialisation, flagged update (with the move to the rule's place
 * in the port's priority order), set membership, evaluation per new flow
 * and bytes per second.
 *
 * The port's list stays in ascending priority; a rule moved toward the head
 * stops after its equals, one moved toward the tail before them. A rule
 * whose set has servers none of which can be chosen is never satisfied, so
 * evaluation goes on with the next rule.
 *
 * Guarded by lockConfig; nothing here takes a lock.
 */
#include "EXC_Rule.h"

#include <cstring>

#include "EXC_ClientData.h"
#include "EXC_Cluster.h"
#include "EXC_Commands.h"
#include "EXC_Executor.h"
#include "EXC_FlaggedSetting.h"
#include "EXC_Host.h"
#include "EXC_IPDataPacket.h"
#include "EXC_Log.h"
#include "EXC_PatternNode.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"

namespace {

/* A terminated copy of a rule name for messages (the field may be full). */
struct prv_Name {
    char sz[EXC_RULE_NAME_SIZE + 1];
};
prv_Name prv_NameOf(const Rule* prule)
{
    prv_Name name;
    std::memcpy(name.sz, prule->szRuleName, EXC_RULE_NAME_SIZE);
    name.sz[EXC_RULE_NAME_SIZE] = '\0';
    return name;
}

/* Copies a text up to its end within the field and zeroes the rest. */
void prv_CopyField(char* pcDst, const char* pcSrc, uint32_t ulField)
{
    const size_t len = strnlen(pcSrc, ulField);
    std::memcpy(pcDst, pcSrc, len);
    std::memset(pcDst + len, 0, ulField - len);
}

/* Swaps a rule with its predecessor in the port's list. */
void prv_SwapWithPrev(Port* pport, Rule* prule)
{
    Rule* pprev = prule->prulePrev;
    Rule* pbefore = pprev->prulePrev;
    Rule* pafter = prule->pruleNext;
    if (pbefore != nullptr) pbefore->pruleNext = prule;
    else pport->pruleHead = prule;
    prule->prulePrev = pbefore;
    prule->pruleNext = pprev;
    pprev->prulePrev = prule;
    pprev->pruleNext = pafter;
    if (pafter != nullptr) pafter->prulePrev = pprev;
}

void prv_MoveToItsPlace(Rule* prule)
{
    Port* pport = prule->pport;
    while (prule->prulePrev != nullptr && prule->prulePrev->iPriority > prule->iPriority) prv_SwapWithPrev(pport, prule);
    while (prule->pruleNext != nullptr && prule->pruleNext->iPriority < prule->iPriority)
        prv_SwapWithPrev(pport, prule->pruleNext);
}

/* A new pattern text: its tree replaces the old one; -70 when it does not parse or overruns the field. */
int32_t prv_iSetPattern(Rule* prule, const char* pcText)
{
    /* A text that fills the field has no end: refused, the rule unchanged. */
    if (strnlen(pcText, EXC_RULE_PATTERN_SIZE) == EXC_RULE_PATTERN_SIZE) return EXC_ERR_PATTERN;
    prv_CopyField(prule->szPattern, pcText, EXC_RULE_PATTERN_SIZE);
    EXC_PNDestroyPatternNode(prule->ppnPattern);
    const char* pc = prule->szPattern;
    prule->ppnPattern = EXC_PNCreatePatternNode(&pc, 0);
    if (prule->ppnPattern == nullptr) return EXC_ERR_PATTERN;
    EXC_PNPrintPatternNode(prule->ppnPattern);
    return EXC_OK;
}

/* No server of a non-empty set can be chosen: down, all at weight 0, or no usable local one. */
bool prv_bSetUnavailable(const ServerSet* pss, int32_t bLocalOnly)
{
    if (pss->ulNumServers == 0) return false;
    return pss->ulNumNodesDown == pss->ulNumServers || pss->bAllZero != 0 ||
           (bLocalOnly == 1 && pss->bAllLocalsZero != 0) || (bLocalOnly == 1 && pss->ulNumNodesLocal == 0);
}

bool prv_bInRange(const Rule* prule, uint32_t ulValue)
{
    return ulValue >= prule->ulBeginRange && ulValue <= prule->ulEndRange;
}

uint32_t prv_ulHourOfDay()
{
    const int32_t iWest = peTheZTExecutor != nullptr ? peTheZTExecutor->SecondsWestOfGreenwich : 0;
    EXC_TRACE(1, "R -SWG  %8d", iWest);
    return ((EXC_HostTime() - static_cast<uint32_t>(iWest)) / 3600u) % 24u;
}

bool prv_bSharedBandwidthLeft(const Rule* prule)
{
    int32_t iShared = 0;
    uint32_t ulBps = 0;
    if (prule->iShareLevel == 0 && peTheZTExecutor != nullptr) {
        iShared = peTheZTExecutor->iSharedBytesPerSecond;
        ulBps = peTheZTExecutor->ulBytesPerSecond;
    } else if (prule->iShareLevel == 1 && prule->pport->pclus != nullptr) {
        iShared = prule->pport->pclus->iSharedBytesPerSecond;
        ulBps = prule->pport->pclus->ulBytesPerSecond;
    } else {
        return false;
    }
    return iShared != 0 && static_cast<int64_t>(ulBps) < static_cast<int64_t>(iShared);
}

bool prv_bConditionHolds(Rule* prule, const IPDataPacket* ppkt, const ClientData* pcd)
{
    const Port* pport = prule->pport;
    const bool bOwn = prule->bEvaluate != 0;
    switch (prule->ucRuleType) {
    case EXC_RULE_ALWAYS: return true;
    case EXC_RULE_CLIENT_ADDRESS: return prv_bInRange(prule, EXC_Ntohl(ppkt->sa));
    case EXC_RULE_CLIENT_PORT: return prv_bInRange(prule, EXC_Ntohs(ppkt->sp));
    case EXC_RULE_TIME: return prv_bInRange(prule, prv_ulHourOfDay());
    case EXC_RULE_CONNECTIONS_PER_SECOND:
        return prv_bInRange(prule, bOwn ? prule->ulConnectionsPerSecond : pport->ulConnectionsPerSecond);
    case EXC_RULE_ACTIVE_CONNECTIONS:
        return prv_bInRange(prule, bOwn ? prule->ulActiveConnections : pport->ulActiveConnections);
    case EXC_RULE_CONTENT: return prule->ppnPattern != nullptr && EXC_PNPatternMatch(prule->ppnPattern, pcd) == 1;
    case EXC_RULE_SERVICE_TOS:
        return (ppkt->tos & prule->ucTosMustSet) == prule->ucTosMustSet && (ppkt->tos & prule->ucTosMustClear) == 0;
    case EXC_RULE_BYTES_PER_SECOND:
        return prv_bInRange(prule, bOwn ? prule->ulBytesPerSecond : pport->ulBytesPerSecond);
    case EXC_RULE_SHARED_BANDWIDTH: return prv_bSharedBandwidthLeft(prule);
    default: return false;
    }
}

}  // namespace

int32_t EXC_RInit(Rule* prule, Port* pport, const char* pszName, int32_t iPriority, uint32_t ulId)
{
    std::memset(prule, 0, sizeof(*prule));
    prule->pport = pport;
    prv_CopyField(prule->szRuleName, pszName, EXC_RULE_NAME_SIZE);
    prule->iUniqueId = ulId;
    prule->ucRuleType = EXC_RULE_TYPE_NOT_SET;
    prule->iPriority = iPriority;
    prule->iWhatAffinity = EXC_RULE_AFFINITY_NONE;
    EXC_TRACEM(1, EXC_LOGMASK_RULES, "RInit(): port=%d name=%s priority=%d id=%d(0x%X)\n", pport->usPort,
               prv_NameOf(prule).sz, iPriority, ulId, ulId);
    EXC_SSInit(&prule->ss, prule);
    return EXC_OK;
}

int32_t EXC_RUpdateRule(Rule* prule, RulePayload* ppl)
{
    int32_t iRc = EXC_OK;
    EXC_ApplyFlagged(&ppl->SetRuleType, &prule->ucRuleType, ppl->RuleType);
    EXC_ApplyFlagged(&ppl->SetBeginRange, &prule->ulBeginRange, ppl->BeginRange);
    EXC_ApplyFlagged(&ppl->SetEndRange, &prule->ulEndRange, ppl->EndRange);
    if (ppl->SetPattern == 1) {
        iRc = prv_iSetPattern(prule, ppl->Pattern);
        if (iRc == EXC_OK) ppl->SetPattern = 0;
    }
    EXC_RunFlagged(&ppl->SetServiceTOS, [&] {
        prule->ucTosMustClear = ppl->ucTosMustClear;
        prule->ucTosMustSet = ppl->ucTosMustSet;
    });
    EXC_ApplyFlagged(&ppl->SetShareLevel, &prule->iShareLevel, ppl->iShareLevel);
    EXC_ApplyFlagged(&ppl->SetEvaluate, &prule->bEvaluate, ppl->bEvaluate);
    EXC_RunFlagged(&ppl->SetPriority, [&] {
        prule->iPriority = ppl->Priority;
        if (static_cast<uint32_t>(ppl->Priority) > static_cast<uint32_t>(prule->pport->iHighestRulePriority))
            prule->pport->iHighestRulePriority = ppl->Priority;
        prv_MoveToItsPlace(prule);
    });
    EXC_ApplyFlagged(&ppl->SetWhatAffinity, &prule->iWhatAffinity, ppl->WhatAffinity);
    EXC_ApplyFlagged(&ppl->SetStickyTime, &prule->ulStickyTime, ppl->StickyTime);
    EXC_RunFlagged(&ppl->SetCookieName,
                   [&] { prv_CopyField(prule->szCookieName, ppl->CookieName, EXC_RULE_COOKIE_NAME_SIZE); });
    return iRc;
}

int32_t EXC_RUseServer(Rule* prule, uint32_t ulServerIdKey, ServerLink** pplink)
{
    *pplink = nullptr;
    Server* pserver = nullptr;
    if (EXC_PSelectServer(prule->pport, ulServerIdKey, &pserver) != EXC_OK) return EXC_ERR_NO_SERVER;
    return EXC_SSInsertServerLink(&prule->ss, pserver, pplink);
}

int32_t EXC_RDropServer(Rule* prule, Server* pserver) { return EXC_SSDeleteServerLink(&prule->ss, pserver); }

void EXC_RMarkServerDown(Rule* prule, Server* pserver)
{
    ServerLink* plink = nullptr;
    EXC_SSSelectServerLink(&prule->ss, pserver, &plink);
}

void EXC_RMarkServerUp(Rule* prule, Server* pserver)
{
    ServerLink* plink = nullptr;
    EXC_SSSelectServerLink(&prule->ss, pserver, &plink);
}

int32_t EXC_RIsSatisfied(Rule* prule, IPDataPacket* ppkt, ServerSet** ppss, int32_t bLocalOnly, ClientData* pcd)
{
    *ppss = nullptr;
    if (prv_bSetUnavailable(&prule->ss, bLocalOnly)) return 0;
    if (!prv_bConditionHolds(prule, ppkt, pcd)) return 0;
    prule->ulTimesFired += 1;
    *ppss = &prule->ss;
    return 1;
}

int32_t EXC_RDelete(Rule* prule)
{
    EXC_PNDestroyPatternNode(prule->ppnPattern);
    prule->ppnPattern = nullptr;
    EXC_SSDelete(&prule->ss);
    return EXC_OK;
}

void EXC_RCalculateBPS(int32_t iTraceLevel, Rule* prule, uint32_t ulInterval)
{
    if (ulInterval == 0) return;
    uint32_t ulBytes = 0;
    for (ServerLink* plink = prule->ss.plinkHead; plink != nullptr; plink = plink->plinkNext)
        ulBytes += plink->pserver->ulBytesTransferred;
    prule->ulBytesTransferred = ulBytes;
    prule->ulBytesPerSecond = ulBytes / ulInterval;
    EXC_TRACE(iTraceLevel, "RCBPS: rule %s bt=%d bps=%d\n", prv_NameOf(prule).sz, prule->ulBytesTransferred,
              prule->ulBytesPerSecond);
}
