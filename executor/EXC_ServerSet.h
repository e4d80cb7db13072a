/*
 * Server sets: the subset of a port's servers among which a rule chooses.
 *
 * A set lies inside its rule and keeps its links newest first in two lists
 * that change together: the pool elements (pmpeLinkHead) and the links
 * (plinkHead). A server is linked at most once. After every membership
 * change and every change of a linked server's weight or type, the summary
 * (ulNumNodesDown, ulNumNodesLocal, bAllZero, bAllLocalsZero, lMaxWeight)
 * describes exactly the linked servers.
 *
 * Guarded by lockConfig, like the rule and port that hold the set.
 */
#pragma once

#include <cstdint>

struct Rule;
struct Server;
struct PoolElement;
struct ClientData;

struct ServerLink {
    Server* pserver;
    ServerLink* plinkNext;
    ServerLink* plinkPrev;
};

struct ServerSet {
    uint32_t ulNumServers;
    Rule* prule;
    uint32_t ulNumNodesDown;
    uint32_t ulNumNodesLocal;
    uint8_t bAllZero;
    uint8_t bAllLocalsZero;
    int32_t lMaxWeight;
    ServerLink* pserverNextLoginNode;
    int32_t lLoopCount;
    PoolElement* pmpeLinkHead;
    ServerLink* plinkHead;
};

int32_t EXC_SSInit(ServerSet* pss, Rule* prule);
/* The link of a server: 0, or -48 with *pplink null. */
int32_t EXC_SSSelectServerLink(ServerSet* pss, Server* pserver, ServerLink** pplink);
/* Links a server: 0, -51 (already linked) or -49 (no link element); *pplink null on failure. */
int32_t EXC_SSInsertServerLink(ServerSet* pss, Server* pserver, ServerLink** pplink);
/* Unlinks a server: 0 or -48. */
int32_t EXC_SSDeleteServerLink(ServerSet* pss, Server* pserver);
/* Removes every link. Returns 0. */
int32_t EXC_SSDelete(ServerSet* pss);
/* Gives one link's element back to its pool. */
void EXC_SLDelete(ServerLink* plink);
/* Recomputes the set's weight summary. */
void EXC_SSSetMaxWeight(ServerSet* pss);

/* The set's choosers: 1 with *ppserver set, else 0 with it null. */
int32_t EXC_SSChooseServerRoundRobin(ServerSet* pss, Server** ppserver, int32_t bLocalOnly);
int32_t EXC_SSChooseServerURI(ServerSet* pss, Server** ppserver, ClientData* pcd);
int32_t EXC_SSChooseServerPassiveCookie(ServerSet* pss, Server** ppserver, const char* pszCookieName,
                                        ClientData* pcd);

/* The URI hash's pieces: the path of a request URI (scheme and authority dropped) and its hash. */
void EXC_SSFindURIPath(const uint8_t* puc, uint32_t ulLen, const uint8_t** ppucPath, uint32_t* pulPathLen);
uint32_t EXC_SSHashURI(const uint8_t* puc, uint32_t ulLen);
/* First index of the needle in the haystack, -1 when none, -2 for a null text or a length of 0 or below. */
int32_t EXC_SScontains(const uint8_t* pucNeedle, const uint8_t* pucHay, int32_t iNeedleLen, int32_t iHayLen);
/* 1 when a Cookie header's value holds the named cookie with the value inside its own, else 0. */
int32_t EXC_SScookiemuncher(const uint8_t* pucText, const uint8_t* pucName, const uint8_t* pucValue, int32_t iTextLen,
                            int32_t iNameLen, int32_t iValueLen);

/* The set's view of the shared weighted round robin (EXC_RoundRobin.h): its links, in list order, are the nodes. */
struct EXC_ServerSetRRTraits {
    static ServerLink* Head(ServerSet* pss) { return pss->plinkHead; }
    static ServerLink* Next(ServerLink* plink) { return plink->plinkNext; }
    static Server* ServerOf(ServerLink* plink) { return plink->pserver; }
};
