/* Placeholder bodies: see EXC_Pending.h. */
#include "EXC_Pending.h"

/* --- Placeholders for the configuration model (rules, server sets, requests, SSL). --- */
#include "EXC_ClientData.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Rule.h"
#include "EXC_SSLAffinity.h"
#include "EXC_ServerSet.h"
#include "EXC_Types.h"

/* No rule module yet: no rule is made. */
EXC_PENDING int32_t EXC_RInit(Rule*, Port*, const char*, int32_t, uint32_t) { return EXC_ERR_FAILED; }
EXC_PENDING int32_t EXC_RDropServer(Rule*, Server*) { return EXC_ERR_NO_SERVER_LINK; }
EXC_PENDING void EXC_RMarkServerDown(Rule*, Server*) {}
EXC_PENDING void EXC_RMarkServerUp(Rule*, Server*) {}
EXC_PENDING int32_t EXC_RIsSatisfied(Rule*, IPDataPacket*, ServerSet** ppss, int32_t, ClientData*)
{
    if (ppss != nullptr) *ppss = nullptr;
    return 0;
}
EXC_PENDING int32_t EXC_RDelete(Rule*) { return 0; }
EXC_PENDING void EXC_RCalculateBPS(int32_t, Rule*, uint32_t) {}

EXC_PENDING int32_t EXC_SSSelectServerLink(ServerSet*, Server*, ServerLink** pplink)
{
    if (pplink != nullptr) *pplink = nullptr;
    return EXC_ERR_NO_SERVER_LINK;
}
EXC_PENDING void EXC_SSSetMaxWeight(ServerSet*) {}
EXC_PENDING int32_t EXC_SSChooseServerRoundRobin(ServerSet*, Server** ppserver, int32_t)
{
    if (ppserver != nullptr) *ppserver = nullptr;
    return 0;
}
EXC_PENDING int32_t EXC_SSChooseServerURI(ServerSet*, Server** ppserver, ClientData*)
{
    if (ppserver != nullptr) *ppserver = nullptr;
    return 0;
}
EXC_PENDING int32_t EXC_SSChooseServerPassiveCookie(ServerSet*, Server** ppserver, const char*, ClientData*)
{
    if (ppserver != nullptr) *ppserver = nullptr;
    return 0;
}

EXC_PENDING int32_t EXC_CDparseHTTP(ClientData*, NetworkPacketStorage*, int32_t) { return EXC_ERR_HTTP_INCOMPLETE; }

EXC_PENDING int32_t EXC_bSSLChooseServer(Port*, Server** ppserver, int32_t, Cluster*)
{
    if (ppserver != nullptr) *ppserver = nullptr;
    return 0;
}


/* --- Placeholders for the rule commands (no rule module yet: no rule exists to change or fill). --- */
#include "EXC_Commands.h"

EXC_PENDING int32_t EXC_RUpdateRule(Rule*, RulePayload*) { return EXC_ERR_NO_RULE; }
EXC_PENDING int32_t EXC_RUseServer(Rule*, uint32_t, ServerLink** pplink)
{
    if (pplink != nullptr) *pplink = nullptr;
    return EXC_ERR_NO_SERVER;
}

/* --- Placeholders for the proxy branch (not built yet). --- */
#include "EXC_CbrProxy.h"
#include "EXC_PacketStorage.h"

/* No proxy branch yet: a proxy port forwards nothing, the packet is dropped. */
EXC_PENDING int32_t EXC_CRGetProxyPacketAction(ConnectionRecord**, IPDataPacket*, Port*, HPRC*, uint8_t, uint32_t)
{
    return EXC_DISCARD_PKT;
}
