/*
 * Command 82 inside the user-space executor: the choice for one request
 * (its record is EXC_CbrCommand.h) and the active affinity cookie "OXACBR".
 */
#pragma once

#include <cstdint>

#include "EXC_CbrCommand.h"

struct Cluster;
struct Server;
struct IPDataPacket;

/* Chooses and counts (iCommand 1) or releases (any other) one request: 0 or -1. */
int32_t EXC_EHandleEaCbrPacket(int32_t iCommand, IPDataPacket* ppkt, uint32_t ulServerIdKey, Cluster** ppclus,
                               Server** ppserver, int32_t bLocalOnly);

/* ---- the active cookie's parts (EXC_UsrCookie.cpp) ---- */

constexpr uint32_t EXC_CBR_COOKIE_ID_MAX = 95; /* longer IDs name no server (stored ones have at most 34) */
constexpr uint32_t EXC_CBR_STAMP_MAX = 11;

/* The active cookie among a Cookie header's pairs: 0 with its start and length (inside the value), or -1. */
int32_t prv_extractCBRCookie(const uint8_t* pucValue, uint32_t ulValueLen, const uint8_t** ppucCookie,
                             uint32_t* pulCookieLen);
/* The cookie's time stamp (plain digits only): 0, or -1. */
int32_t prv_extractCBRTimeStamp(const uint8_t* pucCookie, uint32_t ulLen, uint32_t* pulStamp);
/* "%a, %d %b %Y %H:%M:%S GMT" of a time in UTC, with English names whatever the locale. */
void EXC_CBRFormatExpiry(uint32_t ulTime, char* pszOut, uint32_t ulOutSize);
