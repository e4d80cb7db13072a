/* Placeholder bodies: see EXC_Pending.h. */
#include "EXC_Pending.h"

/* --- Placeholders for the configuration model (rules, server sets, requests, SSL). --- */
#include "EXC_ClientData.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Rule.h"
#include "EXC_SSLAffinity.h"
#include "EXC_ServerSet.h"
#include "EXC_Types.h"

/* No SSL hello tests yet: a client hello is never complete, a server hello binds nothing. */
EXC_PENDING int32_t EXC_SSLisClientHello(NetworkPacketStorage*) { return 0; }
EXC_PENDING int32_t EXC_SSLisServerHello(ConnectionRecord*) { return 0; }

EXC_PENDING int32_t EXC_bSSLChooseServer(Port*, Server** ppserver, int32_t, Cluster*)
{
    if (ppserver != nullptr) *ppserver = nullptr;
    return 0;
}


/* --- Placeholders for the proxy branch (not built yet). --- */
#include "EXC_CbrProxy.h"
#include "EXC_PacketStorage.h"

/* No proxy branch yet: a proxy port forwards nothing, the packet is dropped. */
EXC_PENDING int32_t EXC_CRGetProxyPacketAction(ConnectionRecord**, IPDataPacket*, Port*, HPRC*, uint8_t, uint32_t)
{
    return EXC_DISCARD_PKT;
}
