/*
 * Server sets: membership, the weight summary and the three choosers.
 *
 * The round robin and the summary are the port's own (EXC_RoundRobin.h)
 * over the set's links. The cursor names the link to test next; when its
 * link leaves, it moves to the link's successor, or to the head when there
 * is none. Joining, going down and coming up leave it where it is: a level
 * above the new top only runs empty passes down to it.
 *
 * Guarded by lockConfig. Nothing here takes a lock or allocates except the
 * link element taken from its pool.
 */
#include "EXC_ServerSet.h"

#include <cstring>

#include "EXC_ClientData.h"
#include "EXC_Executor.h"
#include "EXC_List.h"
#include "EXC_Log.h"
#include "EXC_MemoryPool.h"
#include "EXC_Port.h"
#include "EXC_RoundRobin.h"
#include "EXC_Rule.h"
#include "EXC_Server.h"
#include "EXC_Types.h"

namespace {

// Without a rule or a port, a bound of 2 is used, which makes the initial top weight 1.
int16_t prv_sWeightBound(const ServerSet* pss)
{
    // The bound is read through the owning rule's port on every call, so a bound changed on the
    // port applies to the next summary.
    return (pss->prule != nullptr && pss->prule->pport != nullptr) ? pss->prule->pport->sWeightBound : 2;
}

/* ---- URI hash ---- */

uint32_t prv_ulRotateLeft(uint32_t ul, uint32_t ulBits) { return (ul << ulBits) | (ul >> (32 - ulBits)); }

/* ---- passive cookie ---- */

/* Characters before the first NUL, CR or LF, within the field. */
int32_t prv_strlen(const char* psz, uint32_t ulField)
{
    // The field size bounds the scan, so an unterminated field is never read past its end.
    uint32_t i = 0;
    while (i < ulField && psz[i] != '\0' && psz[i] != '\r' && psz[i] != '\n') i++;
    return static_cast<int32_t>(i);
}

int32_t prv_iscookiepresent(const ClientData* pcd, const char* pszCookieName, const Server* pserver)
{
    // Names and values end at the first NUL, CR or LF within their fields. An empty server value
    // never matches, because EXC_SScontains rejects an empty needle.
    const int32_t iNameLen = prv_strlen(pszCookieName, EXC_RULE_COOKIE_NAME_SIZE);
    const int32_t iValueLen = prv_strlen(pserver->szCookieValue, EXC_COOKIE_VALUE_SIZE);
    /* Every header named exactly "Cookie" (case as written; the active cookie of libkavu takes any case). */
    for (int32_t i = EXC_CDFindHeader(pcd, 0, "Cookie", 6, EXC_CDNameMatch::Exact); i >= 0;
         i = EXC_CDFindHeader(pcd, static_cast<uint32_t>(i) + 1, "Cookie", 6, EXC_CDNameMatch::Exact)) {
        if (EXC_SScookiemuncher(pcd->apucHeaderValue[i], reinterpret_cast<const uint8_t*>(pszCookieName),
                                reinterpret_cast<const uint8_t*>(pserver->szCookieValue),
                                static_cast<int32_t>(pcd->aulHeaderValueLen[i]), iNameLen, iValueLen) == 1)
            return 1;
    }
    return 0;
}

}  // namespace

int32_t EXC_SSInit(ServerSet* pss, Rule* prule)
{
    pss->ulNumServers = 0;
    pss->prule = prule;
    pss->ulNumNodesDown = 0;
    pss->ulNumNodesLocal = 0;
    pss->bAllZero = 1;
    pss->bAllLocalsZero = 0;
    // The top weight starts at half the bound and never below 1: a bound of 20 gives 10, and a
    // bound of 1 gives 0, raised to 1.
    pss->lMaxWeight = prv_sWeightBound(pss) / 2;
    if (pss->lMaxWeight < 1) pss->lMaxWeight = 1;
    pss->pserverNextLoginNode = nullptr;
    // The loop count starts at the top weight, so the first round-robin pass tests the highest
    // level.
    pss->lLoopCount = pss->lMaxWeight;
    pss->pmpeLinkHead = nullptr;
    pss->plinkHead = nullptr;
    return EXC_OK;
}

void EXC_SSSetMaxWeight(ServerSet* pss)
{
    EXC_RRSummarise<EXC_ServerSetRRTraits>(pss, prv_sWeightBound(pss));
    if (pss->bAllZero != 0)
        EXC_TRACE(1, "EXC_SSSetMaxWeight(): bAllZero=TRUE. ulNumNodesDown=%d\n", pss->ulNumNodesDown);
    else
        EXC_TRACE(1, "EXC_SSSetMaxWeight(): bAllZero=FALSE. ulNumNodesDown=%d\n", pss->ulNumNodesDown);
}

// Links are matched by server pointer in list order; on a miss, *pplink is set to null as well as
// an error returned.
int32_t EXC_SSSelectServerLink(ServerSet* pss, Server* pserver, ServerLink** pplink)
{
    for (ServerLink* plink = pss->plinkHead; plink != nullptr; plink = plink->plinkNext) {
        if (plink->pserver == pserver) {
            *pplink = plink;
            return EXC_OK;
        }
    }
    *pplink = nullptr;
    return EXC_ERR_NO_SERVER_LINK;
}

int32_t EXC_SSInsertServerLink(ServerSet* pss, Server* pserver, ServerLink** pplink)
{
    *pplink = nullptr;
    ServerLink* plinkFound = nullptr;
    // A duplicate is refused before any element is taken, and a failed allocation leaves the set
    // unchanged.
    if (EXC_SSSelectServerLink(pss, pserver, &plinkFound) == EXC_OK) return EXC_ERR_LINK_EXISTS;
    PoolElement* pmpe = nullptr;
    if (peTheZTExecutor == nullptr || EXC_iMPAllocateMemoryPoolElement(&peTheZTExecutor->mpServerLinks, &pmpe) != 0)
        return EXC_ERR_LINK_NO_ELEMENT;
    // The pool element and its link are each pushed to the front of their own list, so the head is
    // always the most recently added server.
    EXC_ListPushFront<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(&pss->pmpeLinkHead, pmpe);

    ServerLink* plink = EXC_MPObject<ServerLink>(pmpe);
    plink->pserver = pserver;
    EXC_ListPushFront<&ServerLink::plinkNext, &ServerLink::plinkPrev>(&pss->plinkHead, plink);
    // The first link of an empty set becomes the cursor; later joins leave the cursor where it is.
    if (pss->ulNumServers == 0) pss->pserverNextLoginNode = plink;
    pss->ulNumServers += 1;
    if (pserver->ucType == EXC_SERVER_LOCAL) pss->ulNumNodesLocal += 1;
    EXC_SSSetMaxWeight(pss);
    *pplink = plink;
    return EXC_OK;
}

int32_t EXC_SSDeleteServerLink(ServerSet* pss, Server* pserver)
{
    // The link is found through the pool-element list, whose elements carry the links as their
    // objects.
    PoolElement* pmpe = pss->pmpeLinkHead;
    while (pmpe != nullptr && EXC_MPObject<ServerLink>(pmpe)->pserver != pserver) pmpe = pmpe->pmpeNext;
    if (pmpe == nullptr) return EXC_ERR_NO_SERVER_LINK;
    ServerLink* plink = EXC_MPObject<ServerLink>(pmpe);

    // The cursor moves to the successor before the unlink rewrites the neighbours. If the link was
    // the last one, the cursor falls back to the head, which is null once the set is empty.
    if (pss->pserverNextLoginNode == plink) pss->pserverNextLoginNode = plink->plinkNext;
    EXC_ListUnlink<&ServerLink::plinkNext, &ServerLink::plinkPrev>(&pss->plinkHead, plink);
    if (pss->pserverNextLoginNode == nullptr) pss->pserverNextLoginNode = pss->plinkHead;

    pss->ulNumServers -= 1;
    if (pserver->ucType == EXC_SERVER_LOCAL && pss->ulNumNodesLocal > 0) pss->ulNumNodesLocal -= 1;
    EXC_SSSetMaxWeight(pss);

    // The element is released only after both lists no longer reach it.
    EXC_ListUnlink<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(&pss->pmpeLinkHead, pmpe);
    EXC_MPFreeMemoryPoolElement(pmpe);
    return EXC_OK;
}

// Only the pool element is freed; the link is not unlinked from any list.
void EXC_SLDelete(ServerLink* plink) { EXC_MPFreeMemoryPoolElement(EXC_MPElementOf(plink)); }

int32_t EXC_SSDelete(ServerSet* pss)
{
    PoolElement* pmpe = pss->pmpeLinkHead;
    while (pmpe != nullptr) {
        // The successor is read before the free, since the freed element's fields may be reused.
        PoolElement* pmpeNext = pmpe->pmpeNext;
        EXC_SLDelete(EXC_MPObject<ServerLink>(pmpe));
        pmpe = pmpeNext;
    }
    // The heads and cursor are cleared, but the counts and weight summary keep their old values.
    pss->pmpeLinkHead = nullptr;
    pss->plinkHead = nullptr;
    pss->pserverNextLoginNode = nullptr;
    return EXC_OK;
}

int32_t EXC_SSChooseServerRoundRobin(ServerSet* pss, Server** ppserver, int32_t bLocalOnly)
{
    return EXC_RRChoose<EXC_ServerSetRRTraits>(pss, ppserver, bLocalOnly);
}

/* ---- URI hash ---- */

uint32_t EXC_SSHashURI(const uint8_t* puc, uint32_t ulLen)
{
    uint32_t h = 0;
    /* A 32-bit index: the path may be as long as its buffer. */
    for (uint32_t i = 0; i < ulLen; i++) h = h + prv_ulRotateLeft(h, 19) + puc[i];
    return prv_ulRotateLeft(h * 0x62531966u, 21);
}

void EXC_SSFindURIPath(const uint8_t* puc, uint32_t ulLen, const uint8_t** ppucPath, uint32_t* pulPathLen)
{
    static const uint8_t aucRoot[] = {'/'};
    *ppucPath = puc;
    *pulPathLen = ulLen;
    // A URI that is empty or already starts with '/' is used whole.
    if (ulLen == 0 || puc[0] == '/') return;
    for (uint32_t i = 0; i < ulLen && puc[i] != '/'; i++) {
        /* A colon with fewer than three characters after it is passed over. */
        if (puc[i] != ':' || ulLen - i - 1 < 3) continue;
        // Only a colon followed by "//" starts an authority. Otherwise the whole URI is used, so
        // "host:80/x" hashes whole.
        if (puc[i + 1] != '/' || puc[i + 2] != '/') return;
        for (uint32_t j = i + 3; j < ulLen; j++) {
            if (puc[j] == '/') {
                *ppucPath = puc + j;
                *pulPathLen = ulLen - j;
                return;
            }
        }
        *ppucPath = aucRoot;
        *pulPathLen = 1;
        return;
    }
}

int32_t EXC_SSChooseServerURI(ServerSet* pss, Server** ppserver, ClientData* pcd)
{
    *ppserver = nullptr;
    // n counts servers that are not down; for example, 3 servers with 1 down give n = 2 and an
    // index of hash % 2.
    const uint32_t n = pss->ulNumServers - pss->ulNumNodesDown;
    if (n == 0 || pcd == nullptr) return 0;
    const uint8_t* pucPath = nullptr;
    uint32_t ulPathLen = 0;
    EXC_SSFindURIPath(pcd->pucURI, pcd->ulURILen, &pucPath, &ulPathLen);
    const uint32_t ulIndex = EXC_SSHashURI(pucPath, ulPathLen) % n;
    uint32_t ulCount = 0;
    for (ServerLink* plink = pss->plinkHead; plink != nullptr; plink = plink->plinkNext) {
        // Servers of weight 0 are counted in n but skipped here. An index at or past the number of
        // servers with positive weight therefore finds none, and 0 is returned.
        if (plink->pserver->sWeight <= 0) continue;
        if (ulCount++ == ulIndex) {
            *ppserver = plink->pserver;
            return 1;
        }
    }
    return 0;
}

/* ---- passive cookie ---- */

int32_t EXC_SScontains(const uint8_t* pucNeedle, const uint8_t* pucHay, int32_t iNeedleLen, int32_t iHayLen)
{
    // -2 marks bad arguments, including an empty needle or an empty haystack; -1 means not found,
    // and anything else is the first offset.
    if (pucNeedle == nullptr || pucHay == nullptr || iNeedleLen <= 0 || iHayLen <= 0) return -2;
    for (int32_t i = 0; i + iNeedleLen <= iHayLen; i++) {
        if (std::memcmp(pucHay + i, pucNeedle, static_cast<size_t>(iNeedleLen)) == 0) return i;
    }
    return -1;
}

int32_t EXC_SScookiemuncher(const uint8_t* pucText, const uint8_t* pucName, const uint8_t* pucValue, int32_t iTextLen,
                            int32_t iNameLen, int32_t iValueLen)
{
    static const uint8_t ucEquals = '=';
    static const uint8_t ucSemicolon = ';';
    int32_t p = 0;
    // Pairs are read as name=value. For example, "a=1; SID=xyz9" reads "a" with value "1", skips
    // two characters to offset 5, then reads "SID" with value "xyz9".
    while (p < iTextLen) {
        const int32_t iEq = EXC_SScontains(&ucEquals, pucText + p, 1, iTextLen - p);
        if (iEq < 0) return 0;
        const uint8_t* pucCookieName = pucText + p;
        const int32_t iCookieNameLen = iEq;
        const int32_t iValueStart = p + iEq + 1;
        // A value that ends the text gives an empty haystack here, which returns -2 and so is
        // treated as running to the end.
        const int32_t iSemi = EXC_SScontains(&ucSemicolon, pucText + iValueStart, 1, iTextLen - iValueStart);
        int32_t iCookieValueLen = 0;
        if (iSemi < 0) {
            iCookieValueLen = iTextLen - iValueStart;
            p = iTextLen;
        } else {
            iCookieValueLen = iSemi;
            p = iValueStart + iSemi + 2; /* the separator is taken to be "; " */
        }
        // The name must match exactly, but the server's value only needs to occur inside the
        // cookie's value: "xyz" matches "xyz9".
        if (iCookieNameLen == iNameLen && std::memcmp(pucCookieName, pucName, static_cast<size_t>(iNameLen)) == 0 &&
            EXC_SScontains(pucValue, pucText + iValueStart, iValueLen, iCookieValueLen) >= 0)
            return 1;
    }
    return 0;
}

int32_t EXC_SSChooseServerPassiveCookie(ServerSet* pss, Server** ppserver, const char* pszCookieName, ClientData* pcd)
{
    *ppserver = nullptr;
    if (pcd == nullptr || pszCookieName == nullptr) return 0;
    // Links are tested from the head, so the most recently added server that has positive weight
    // and a matching cookie wins.
    for (ServerLink* plink = pss->plinkHead; plink != nullptr; plink = plink->plinkNext) {
        if (plink->pserver->sWeight > 0 && prv_iscookiepresent(pcd, pszCookieName, plink->pserver) == 1) {
            *ppserver = plink->pserver;
            return 1;
        }
    }
    return 0;
}
