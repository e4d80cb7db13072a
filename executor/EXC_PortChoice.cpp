/*
 * Server choice for a new flow on a port.
 *
 * Order: an affinity record of the client (address or SSL session), then
 * the first rule the flow satisfies (its server set chooses), then the
 * port's weighted round robin. A kept affinity record wins even over a rule.
 *
 * Datagrams keep no connection that would later release a use, so a UDP
 * flow never counts a use on a record: it refreshes the record's age, and a
 * record made for it starts unused and ageing.
 *
 * Runs under lockConfig, which serialises the round-robin state; the
 * address-affinity path holds lockAffinity for its whole run.
 */
#include <cstring>

#include "EXC_ClientData.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_Executor.h"
#include "EXC_Host.h"
#include "EXC_IPDataPacket.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_PortRoundRobin.h"
#include "EXC_Rule.h"
#include "EXC_SSLAffinity.h"
#include "EXC_Server.h"
#include "EXC_Types.h"

namespace {

/*
 * Active cookie (a host without one chooses nothing and writes nothing): the
 * cookie's server, else the set's round robin; a chosen server gets a fresh
 * cookie, so every answer moves the client's stamp forward.
 */
int32_t prv_bChooseByActiveCookie(Rule* prule, ServerSet* pss, Server** ppserver, int32_t bLocalOnly,
                                  IPDataPacket* ppkt, ClientData* pcd)
{
    if (EXC_SSChooseServerActiveCookie(pss, ppserver, ppkt, pcd, prule->ulStickyTime) != 1)
        EXC_SSChooseServerRoundRobin(pss, ppserver, bLocalOnly);
    if (*ppserver == nullptr) return 0;
    EXC_SCreateCBRCookie(*ppserver, ppkt, prule->ulStickyTime);
    return 1;
}

/* The set of the first satisfied rule chooses; no later rule and no port round robin is tried. */
int32_t prv_bChooseFromRuleSet(Rule* prule, ServerSet* pss, Server** ppserver, int32_t bLocalOnly,
                               IPDataPacket* ppkt, ClientData* pcd)
{
    *ppserver = nullptr;
    if (pss == nullptr || pss->ulNumServers == 0 || pss->plinkHead == nullptr) return 0;
    switch (prule->iWhatAffinity) {
    case EXC_RULE_AFFINITY_ACTIVE_COOKIE:
        return prv_bChooseByActiveCookie(prule, pss, ppserver, bLocalOnly, ppkt, pcd);
    case EXC_RULE_AFFINITY_PASSIVE_COOKIE:
        if (EXC_SSChooseServerPassiveCookie(pss, ppserver, prule->szCookieName, pcd) == 1) return 1;
        break;
    case EXC_RULE_AFFINITY_URI:
        if (EXC_SSChooseServerURI(pss, ppserver, pcd) == 1) return 1;
        break;
    default:
        break;
    }
    return EXC_SSChooseServerRoundRobin(pss, ppserver, bLocalOnly);
}

int32_t prv_bChooseServerRoundRobin(Port* pport, IPDataPacket* ppkt, Server** ppserver, int32_t bLocalOnly,
                                    ClientData* pcd)
{
    for (Rule* prule = pport->pruleHead; prule != nullptr; prule = prule->pruleNext) {
        ServerSet* pss = nullptr;
        if (EXC_RIsSatisfied(prule, ppkt, &pss, bLocalOnly, pcd) == 1)
            return prv_bChooseFromRuleSet(prule, pss, ppserver, bLocalOnly, ppkt, pcd);
    }
    return EXC_RRChoose<EXC_PortRRTraits>(pport, ppserver, bLocalOnly);
}

bool prv_bIsDatagram(const IPDataPacket* ppkt) { return ppkt->iProtocol != EXC_IPDP_TCP; }

/* Counts one more use of a record, or for a datagram only refreshes its age. */
void prv_UseRecord(AffinityRecord* par, const IPDataPacket* ppkt)
{
    if (prv_bIsDatagram(ppkt))
        par->age = EXC_HostTime();
    else
        par->num += 1;
}

/* Binds a record to a server as its first use, or for a datagram unused and ageing from now. */
void prv_BindRecord(AffinityRecord* par, Server* pserver, const IPDataPacket* ppkt)
{
    par->srv = pserver;
    if (prv_bIsDatagram(ppkt)) {
        par->num = 0;
        par->age = EXC_HostTime();
    } else {
        par->num = 1;
    }
}

/* The record's server as a server of this port (records may come from another port of the group). */
Server* prv_RecordServerHere(Port* pport, Server* pserverRecord)
{
    if (pserverRecord->pport != nullptr && pserverRecord->pport->usPort == pport->usPort) return pserverRecord;
    Server* pserver = nullptr;
    if (EXC_PSelectServer(pport, pserverRecord->ulServerIdKey, &pserver) == EXC_OK) return pserver;
    if (pdbgTheZTDebug != nullptr) pdbgTheZTDebug->CntCPASrvMismatch += 1;
    return pserverRecord;
}

/* A record keeps its client while live, and while its server is up, has a weight or keeps its clients when quiesced. */
bool prv_bKeepRecord(const Port* pport, const AffinityRecord* par, const Server* pserver)
{
    const bool bLive = par->num > 0 || EXC_HostTime() - par->age <= pport->ulStickyTime;
    if (!bLive || pserver->ulQuiesced == EXC_QUIESCE_FULL) return false;
    /* A down server (-1) never keeps a client, quiesced or not. */
    return pserver->sWeight > 0 || (pserver->ulQuiesced == EXC_QUIESCE_KEEP_AFFINITY && pserver->sWeight == 0);
}

int32_t prv_bChooseServerWithAffinity(Port* pport, IPDataPacket* ppkt, Server** ppserver, int32_t bLocalOnly,
                                      ClientData* pcd)
{
    EXC_LockGuard guard(&peTheZTExecutor->lockAffinity);
    *ppserver = nullptr;
    AffinityRecord* par = nullptr;
    int32_t iIndex = 0;
    if (EXC_ATSelectRecord(pport->pat, ppkt->sa, 0, &par, &iIndex, nullptr) != EXC_OK) {
        if (prv_bChooseServerRoundRobin(pport, ppkt, ppserver, bLocalOnly, pcd) == 0) return 0;
        if ((*ppserver)->ulSticky != 1) return 1;
        if (EXC_ATInsertRecord(pport->pat, ppkt->sa, *ppserver, &par, &iIndex, nullptr) != EXC_OK) {
            /* The binding cannot be kept: the choice is not used. */
            *ppserver = nullptr;
            return 0;
        }
        prv_BindRecord(par, *ppserver, ppkt);
        return 1;
    }

    Server* pserver = prv_RecordServerHere(pport, par->srv);
    if (prv_bKeepRecord(pport, par, pserver)) {
        prv_UseRecord(par, ppkt);
        *ppserver = pserver;
        return 1;
    }
    const int32_t bChosen = prv_bChooseServerRoundRobin(pport, ppkt, ppserver, bLocalOnly, pcd);
    if (bChosen == 1 && (*ppserver)->ulSticky == 1) prv_BindRecord(par, *ppserver, ppkt);
    return bChosen;
}

/* A content-based-routing port: SSL affinity, or the parsed request for rules and address affinity. */
int32_t prv_bChooseOnProxyPort(Port* pport, IPDataPacket* ppkt, Server** ppserver, int32_t bLocalOnly,
                               ConnectionRecord* pcr)
{
    if (pport->ulStickyTime != 0 && pport->usAffinityType == EXC_AFFINITY_SSL) {
        if (EXC_bSSLChooseServer(pport, ppserver, bLocalOnly, pport->pclus) == 1) return 1;
        return prv_bChooseServerRoundRobin(pport, ppkt, ppserver, bLocalOnly, nullptr);
    }
    /* A request that does not parse still gets the port's address affinity, with no request for the rules. */
    ClientData cd;
    const int32_t iParsed = EXC_CDparseHTTP(&cd, pcr != nullptr ? pcr->pnpsBufData : nullptr, 0);
    /* One whose headers the table cannot hold would pass its rules unread: no server takes it. */
    if (iParsed == EXC_ERR_HTTP_TOO_MANY_HEADERS) return iParsed;
    ClientData* pcd = iParsed == EXC_OK ? &cd : nullptr;
    if (pport->ulStickyTime != 0 && pport->usAffinityType == EXC_AFFINITY_ADDRESS)
        return prv_bChooseServerWithAffinity(pport, ppkt, ppserver, bLocalOnly, pcd);
    return prv_bChooseServerRoundRobin(pport, ppkt, ppserver, bLocalOnly, pcd);
}

}  // namespace

int32_t EXC_PChooseRightServer(Port* pport, IPDataPacket* ppkt, Server** ppserver, int32_t bLocalOnly,
                               ConnectionRecord* pcr)
{
    *ppserver = nullptr;
    if (pport->pserverHead == nullptr) return 0;
    if (pport->sMethod == EXC_METHOD_NAT && pport->bCbrProxy == 1)
        return prv_bChooseOnProxyPort(pport, ppkt, ppserver, bLocalOnly, pcr);
    if (pport->ulStickyTime != 0 && pport->usAffinityType == EXC_AFFINITY_ADDRESS)
        return prv_bChooseServerWithAffinity(pport, ppkt, ppserver, bLocalOnly, nullptr);
    return prv_bChooseServerRoundRobin(pport, ppkt, ppserver, bLocalOnly, nullptr);
}
