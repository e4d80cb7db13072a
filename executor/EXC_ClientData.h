/*
 * A parsed HTTP request: pointers into the buffered packets or the scratch
 * area, with lengths; no text is zero-terminated. Filled on the packet path
 * under lockConfig.
 *
 * The parser reads the request as a run of segments: the payloads of a
 * chain of buffered packets, or one text in the user-space build. A token
 * that lies inside one segment is pointed at in place; one that crosses
 * segments is copied once into the scratch area. Both the header table and
 * the scratch area are bounded: a request that would need more is refused.
 */
#pragma once

#include <cstdint>

struct NetworkPacketStorage;
struct Port;
struct ConnectionRecord;

constexpr uint32_t EXC_CD_MAX_HEADERS = 200;
/* The scratch area (acBigBufferSingleton): spanning tokens, or a chain's payload made contiguous. */
constexpr uint32_t EXC_CD_SCRATCH_SIZE = 65536;

struct ClientData {
    uint8_t* pucMethod;
    uint32_t ulMethodLen;
    uint8_t* pucURI;
    uint32_t ulURILen;
    uint8_t* pucVersion;
    uint32_t ulVersionLen;
    uint8_t* pucHost;
    uint32_t ulHostLen;
    uint32_t ulNumHeaders;
    uint8_t* apucHeaderName[EXC_CD_MAX_HEADERS];
    uint32_t aulHeaderNameLen[EXC_CD_MAX_HEADERS];
    uint8_t* apucHeaderValue[EXC_CD_MAX_HEADERS];
    uint32_t aulHeaderValueLen[EXC_CD_MAX_HEADERS];
};

/* A request's bytes, segment after segment. pfnNext gives the next one: 1 with its bytes, 0 at the end. */
struct EXC_CDSegments {
    int32_t (*pfnNext)(void* pvCtx, uint8_t** ppuc, uint32_t* pulLen);
    void* pvCtx;
};

/*
 * Parses the request in a chain of buffered packets (after the empty lines
 * a client may send before it; its lines end in CRLF or a bare LF): 0; -69
 * (EXC_ERR_HTTP_INCOMPLETE) when absent, incomplete, or needing the whole
 * scratch area; EXC_ERR_HTTP_TOO_MANY_HEADERS when it has more than 200
 * header lines before its end, which no further byte mends. With
 * bStopAtHost parsing ends successfully at the first Host header.
 */
int32_t EXC_CDparseHTTP(ClientData* pcd, NetworkPacketStorage* pnpsChain, int32_t bStopAtHost);
/* The same over one zero-terminated text (the user-space build's request). */
int32_t EXC_CDparseHTTPText(ClientData* pcd, const char* pszRequest, int32_t bStopAtHost);
/* The same over any segments. */
int32_t EXC_CDparseSegments(ClientData* pcd, EXC_CDSegments* psegs, int32_t bStopAtHost);

/* How a header's name is compared with the name looked for. */
enum class EXC_CDNameMatch : uint8_t {
    Exact,          /* same bytes, same length */
    ExactAnyCase,   /* same letters in any case, same length */
    StartsWith,     /* the header's name begins with the bytes looked for */
};

/*
 * The index of the first parsed header from ulFrom on whose name matches
 * (pcName, ulNameLen) as eMatch says, or -1. Callers that want every match
 * start again one past the last.
 */
int32_t EXC_CDFindHeader(const ClientData* pcd, uint32_t ulFrom, const char* pcName, uint32_t ulNameLen,
                         EXC_CDNameMatch eMatch);

/*
 * Concatenates a chain's payload into the scratch area: *ppuc = its start and
 * *pusLen grows by the bytes copied, or, when the total would reach 65,536
 * bytes, "2big4buff" is logged and *ppuc is left as it was.
 */
void EXC_CDgetPayLoad(NetworkPacketStorage* pnpsChain, uint8_t** ppuc, uint16_t* pusLen);
/* The same for one zero-terminated text. */
void EXC_CDgetPayLoadText(const char* pszRequest, uint8_t** ppuc, uint16_t* pusLen);

/*
 * 1 when the buffered request (the current packet already appended) is
 * complete, else 0: it begins with any method (after empty lines, if any)
 * and the end of its headers, with CRLF or bare LF line ends, is looked for
 * over the whole chain, which must follow on without a gap.
 */
int32_t EXC_PisDataComplete(Port* pport, ConnectionRecord* pcr, NetworkPacketStorage* pnpsChain,
                            NetworkPacketStorage* pnpsCurrent);
/*
 * 1 when the packet's data (with the packets chained after it) begins a
 * request by one of the seven methods GET, PUT, HEAD, POST, TRACE, DELETE and
 * OPTIONS, else 0. The proxy tells a kept-alive request by
 * EXC_PRequestStart, which takes any method.
 */
int32_t EXC_PisNewRequest(Port* pport, NetworkPacketStorage* pnps);

/*
 * What the first bytes of a chain say about a new request on a kept-alive
 * connection, at a request boundary. A request may have any method, as a
 * connection's first request may: the rules judge it whatever it is. Empty
 * lines (CRLF or a bare LF) before it are passed over.
 */
constexpr int32_t EXC_REQ_NOT = 0;       /* they begin no request (or the port is sticky) */
constexpr int32_t EXC_REQ_BEGINS = 1;    /* a method (a token of any length) and its space */
constexpr int32_t EXC_REQ_UNDECIDED = 2; /* too few bytes yet: they may still begin a request */
constexpr int32_t EXC_REQ_EMPTY = 3;     /* empty lines, nothing else: they begin no request, and end none */
int32_t EXC_PRequestStart(Port* pport, NetworkPacketStorage* pnpsChain);
/* Shows the server's first data to the SSL affinity code on SSL-sticky ports. */
void EXC_PhandleServerData(Port* pport, NetworkPacketStorage* pnps, ConnectionRecord* pcrServer,
                           ConnectionRecord* pcrPartner);
