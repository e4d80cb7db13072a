/*
 * Command 82, the content-based-routing request of the caching proxy's
 * plug-in.
 *
 * The request record is a UCB: the 16-byte header (iCmd 82, iLength
 * EXC_CBR_RECORD_SIZE) and the SSI. The SSI crosses from the plug-in into
 * the library by pointer and keeps its fields in their fixed order; on this
 * 64-bit build its seven pointers are 8 bytes each, so the record is 680
 * bytes (648 on the 32-bit target): every field after the pointers lies 28
 * bytes further on, and 4 bytes at the end pad the record to 8 bytes.
 * The executor reads only the numbers, iCommand, pucHTTPRequest and
 * pucCookie; the text buffers are the plug-in's working space.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "EXC_CommandRecord.h"

constexpr int32_t EXC_CBR_SELECT = 1;  /* iCommand: choose and count (any other value releases) */
constexpr int32_t EXC_CBR_RELEASE = 2; /* what the plug-in sends after the request */
constexpr uint32_t EXC_CBR_TEXT_SIZE = 128;
constexpr uint32_t EXC_CBR_KEY_TEXT_SIZE = 64;
/* iErrno of a successful command 82. */
constexpr int32_t EXC_CBR_SUCCESS_ERRNO = 888;

struct SSI {
    uint8_t* pucUrl;
    uint8_t* pucCookie;
    uint8_t* pucClientAddr;
    uint8_t* pucClusterAddr;
    uint8_t* pucServerAddr;
    uint8_t* pucServerIdKey;
    uint8_t* pucHTTPRequest;
    uint32_t ulClientAddr;  /* wire */
    uint32_t ulClusterAddr; /* wire; out: the chosen cluster's address */
    uint16_t usServerPort;  /* wire */
    uint16_t usMapPort;     /* out, wire */
    uint32_t ulServerAddr;  /* out */
    uint32_t ulServerIdKey; /* in for a release, out after a select */
    uint32_t ulHeaderSize;
    int32_t iCommand;
    uint8_t aucCookie[EXC_CBR_TEXT_SIZE];
    uint8_t aucClientAddr[EXC_CBR_TEXT_SIZE];
    uint8_t aucClusterAddr[EXC_CBR_TEXT_SIZE];
    uint8_t aucServerAddr[EXC_CBR_TEXT_SIZE];
    uint8_t aucServerIdKey[EXC_CBR_KEY_TEXT_SIZE];
    uint8_t aucPad[4];
};
static_assert(sizeof(void*) == 8, "the record's layout is that of a 64-bit build");
static_assert(sizeof(SSI) == 664);
static_assert(offsetof(SSI, pucUrl) == 0);
static_assert(offsetof(SSI, pucCookie) == 8);
static_assert(offsetof(SSI, pucClientAddr) == 16);
static_assert(offsetof(SSI, pucClusterAddr) == 24);
static_assert(offsetof(SSI, pucServerAddr) == 32);
static_assert(offsetof(SSI, pucServerIdKey) == 40);
static_assert(offsetof(SSI, pucHTTPRequest) == 48);
static_assert(offsetof(SSI, ulClientAddr) == 56);
static_assert(offsetof(SSI, ulClusterAddr) == 60);
static_assert(offsetof(SSI, usServerPort) == 64);
static_assert(offsetof(SSI, usMapPort) == 66);
static_assert(offsetof(SSI, ulServerAddr) == 68);
static_assert(offsetof(SSI, ulServerIdKey) == 72);
static_assert(offsetof(SSI, ulHeaderSize) == 76);
static_assert(offsetof(SSI, iCommand) == 80);
static_assert(offsetof(SSI, aucCookie) == 84);
static_assert(offsetof(SSI, aucClientAddr) == 212);
static_assert(offsetof(SSI, aucClusterAddr) == 340);
static_assert(offsetof(SSI, aucServerAddr) == 468);
static_assert(offsetof(SSI, aucServerIdKey) == 596);

struct CbrRequestRecord {
    UCBHeader h;
    SSI ssi;
};
constexpr uint32_t EXC_CBR_RECORD_SIZE = 680;
static_assert(sizeof(CbrRequestRecord) == EXC_CBR_RECORD_SIZE);
static_assert(offsetof(CbrRequestRecord, ssi) == UCB_HEADER_SIZE);
