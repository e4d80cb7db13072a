/*
 * A parsed HTTP request: pointers into the buffered packets or the scratch
 * area, with lengths; no text is zero-terminated. Filled on the packet path
 * under lockConfig.
 */
#pragma once

#include <cstdint>

struct NetworkPacketStorage;

constexpr uint32_t EXC_CD_MAX_HEADERS = 200;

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

/* Parses the request in a chain of buffered packets: 0, or -69 when absent or incomplete. */
int32_t EXC_CDparseHTTP(ClientData* pcd, NetworkPacketStorage* pnpsChain, int32_t bStopAtHost);
