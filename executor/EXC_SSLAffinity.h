/*
 * SSL session-ID affinity: session IDs kept in affinity records of SSL
 * ports. A stored ID owns its pool element (pmpe), through which it goes
 * back to the executor's pool together with its record.
 */
#pragma once

#include <cstdint>

struct Port;
struct Server;
struct Cluster;
struct PoolElement;
struct NetworkPacketStorage;
struct ConnectionRecord;

constexpr uint32_t EXC_SSL_ID_MAX = 32;

struct SslSessionId {
    uint16_t usLength;
    uint8_t aucId[EXC_SSL_ID_MAX];
    PoolElement* pmpe;
};

/* 1 with the server of the client's usable binding, else 0. Takes lockAffinity. */
int32_t EXC_bSSLChooseServer(Port* pport, Server** ppserver, int32_t bLocalOnly, Cluster* pclus);
/* 1 when the buffered chain holds a whole client hello (its session ID, if any, noted), 0 for more data. */
int32_t EXC_SSLisClientHello(NetworkPacketStorage* pnpsChain);
/* 1 when the server-side record's buffered packet is a server hello with a session ID, now bound. */
int32_t EXC_SSLisServerHello(ConnectionRecord* pcrServer);
