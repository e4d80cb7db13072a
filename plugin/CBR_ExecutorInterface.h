/*
 * The plug-in's work for each request: read the request's variables from the
 * proxy, ask the user-space executor for a server (command 82) before the
 * request and release it after, and tell the proxy the choice.
 *
 * A request's state travels only in the proxy's variables: the pre-exit
 * writes "ZT_Cached", "ZT_Cluster", "ZT_Server" and "ZT_ServerIdKey"; the
 * post-exit reads them back to release exactly the server it counted.
 */
#pragma once

#include <cstdint>

/* Verbose logging; on from process start until the init string says otherwise. */
extern int32_t iDebug;
/* The init string (4,096 bytes, always terminated). */
extern char szReturnBuffer[4096];

/* Writes a text through the proxy's log and returns its code; DEBUG_LOG only in debug mode. */
int32_t LOG(void* pvHandle, const char* pszText);
int32_t DEBUG_LOG(void* pvHandle, const char* pszText);
/* printf-style forms of the two (a line is cut at 1,024 bytes). */
void CBR_LogF(void* pvHandle, bool bDebugOnly, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));

/* Reads the init string and sets the debug mode: 0, or the failed read's code. */
int32_t CBR_lEiParseParms(void* pvHandle);
/* Before a request: chooses a server and sets the proxy's variables. */
void CBR_vEiPreExit(void* pvHandle, int32_t* plRC);
/* After a request: releases the server that the pre-exit chose. */
void CBR_vEiPostExit(void* pvHandle, int32_t* plRC);

/* A dotted IPv4 address (numbers only, never resolved) into wire order: 0, or -1. */
int32_t prv_iEiIpStol(const char* pszText, uint32_t* pulAddr);
/* The decimal port 1 to 65535 (digits only) into wire order: 0, -1 empty, -2 not a port. */
int32_t prv_iEiParsePort(const char* pszText, uint16_t* pusPort);
