/*
 * The calls between the caching proxy and its content-based-routing plug-in.
 *
 * The proxy loads the plug-in and calls its four entry points by name; the
 * plug-in calls back into the proxy through the four functions below, which
 * the proxy program supplies (exported from its executable). The handle is
 * whatever the proxy passes to every entry point; the plug-in only hands it
 * back. Lengths and codes travel by pointer.
 */
#pragma once

#include <cstdint>

extern "C" {

/* HTXTRACT return codes that the plug-in relies on. */
constexpr int32_t HT_OK = 0;
constexpr int32_t HT_BUFFER_TOO_SMALL = 6; /* *plBufferLen then holds the size needed */

/*
 * Reads a request or proxy variable. *plBufferLen is the room in pcBuffer on
 * entry; on return code 0 it is the value's length (the value is not
 * terminated), on 6 the size needed. Any other code: the variable is not there.
 */
void HTXTRACT(void* pvHandle, const char* pszName, int32_t* plNameLen, char* pcBuffer, int32_t* plBufferLen,
              int32_t* plReturnCode);
/* Sets a variable: 0 when set, anything else on failure. *piUnused is not used. */
int32_t htsetvar(void* pvHandle, const char* pszName, const char* pszValue, int32_t* piUnused);
/* 1 when the proxy's cache holds the URL (pcUrl, *plUrlLen bytes), else 0. */
int32_t HTCAPEEK(void* pvHandle, const char* pcUrl, int32_t* plUrlLen, int32_t* plPeekCode);
/* Writes a text to the proxy's log. */
void HTLOGT(void* pvHandle, const char* pcText, int32_t* plLen, int32_t* plReturnCode);

/* The plug-in's entry points; each reports through *plReturnCode (0 success). */
void ztServerInit(void* pvHandle, int32_t* piUnused1, int32_t* piUnused2, int32_t* plReturnCode);
void ztPreExit(void* pvHandle, int32_t* plReturnCode);
void ztPostExit(void* pvHandle, int32_t* plReturnCode);
void ztServerTerm(void* pvHandle, int32_t* plReturnCode);
}

/* Return codes of the entry points. */
constexpr int32_t CBR_RC_OK = 0;
constexpr int32_t CBR_RC_ERROR = 1;
constexpr int32_t CBR_RC_VARIABLE = 503;
