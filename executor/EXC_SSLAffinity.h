/*
 * SSL session-ID affinity: session IDs kept in affinity records of SSL
 * ports. A stored ID owns its pool element (pmpe), through which it goes
 * back to the executor's pool together with its record.
 *
 * The hello readers look only at the first bytes of a chain's payload: the
 * record header, the hello's version and its session-ID field. Records of
 * versions 3.0 to 3.3 (SSL 3.0, TLS 1.0 to 1.2) carry the same layout; an
 * SSL 2.0 client hello has a two-byte header of its own. TLS 1.3 resumes
 * without a session ID, so its clients get no binding here.
 *
 * GlobalData is the session ID offered by the client hello examined last;
 * it is written and read within one packet's handling under lockConfig.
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

/* The session ID offered by the client hello examined last (length 0: none). */
extern SslSessionId GlobalData;

/*
 * The client-hello test over a chain of buffered client packets: 0 when more
 * data is needed, 1 when done (GlobalData then holds the offered session ID,
 * or length 0 when there is none or the data is not a client hello).
 */
int32_t EXC_SSLisClientHello(NetworkPacketStorage* pnpsChain);

/*
 * The server-hello test on a server-side record whose buffered chain is the
 * server's packet and whose psrv is the server: 1 when it is a server hello
 * with a session ID, now bound to that server in the port's table, else 0.
 */
int32_t EXC_SSLisServerHello(ConnectionRecord* pcr);

/* 1 with the server of the client's usable binding, else 0. Takes lockAffinity. */
int32_t EXC_bSSLChooseServer(Port* pport, Server** ppserver, int32_t bLocalOnly, Cluster* pclus);
