/*
 * Servers: one back-end server of a port.
 *
 * A server is up (sWeight >= 0, sSavedWeight -1) or down (sWeight -1, the
 * weight kept in sSavedWeight); only the port's mark-down and mark-up move
 * it between the two. Weight 0 keeps it up but out of every round robin.
 *
 * A server holds at most one reference in the return-address table: on the
 * address in ulRefReturnAddress while bHoldsReturnRef is 1. A changed return
 * address releases that reference before taking the new one, and deletion
 * releases only a reference that was taken.
 *
 * Guarded by lockConfig: commands change servers under it, the packet path
 * counts half-open connections and bytes under it. Nothing here locks.
 */
#pragma once

#include <cstdint>

struct Port;
struct ServerPayload;

constexpr uint8_t EXC_SERVER_LOCAL = 0;
constexpr uint8_t EXC_SERVER_REMOTE = 1;

constexpr uint32_t EXC_SERVER_ID_SIZE = 65;
constexpr uint32_t EXC_ADVISOR_TEXT_SIZE = 256;
constexpr uint32_t EXC_COOKIE_VALUE_SIZE = 100;
constexpr uint32_t EXC_ACTIVE_COOKIE_ID_SIZE = 35;

/* Quiesce states. */
constexpr uint32_t EXC_QUIESCE_NONE = 0;
constexpr uint32_t EXC_QUIESCE_KEEP_AFFINITY = 1;
constexpr uint32_t EXC_QUIESCE_FULL = 2;

struct Server {
    uint32_t ulAddress;
    char szServerID[EXC_SERVER_ID_SIZE];
    uint32_t ulServerIdKey;
    uint8_t ucPhysicalAddress[6];
    uint32_t ulTotalConnections;
    uint32_t ulTotalTCPConnections;
    uint32_t ulTotalUDPConnections;
    uint32_t ulActiveConnections;
    uint32_t ulNumHalfOpen;
    uint32_t ulFINishedConnections;
    uint32_t ulCompleteConnections;
    uint32_t ulCollocated;
    int16_t sWeight;
    uint16_t usMapPort;
    uint8_t ucFixedWeight;
    int16_t sSavedWeight;
    uint8_t ucType;
    uint32_t ulRouterAddress;
    uint32_t ulReturnAddress;
    uint32_t ulSticky;
    uint32_t ulUnreportedBytes;
    uint32_t ulBytesTransferred;
    uint32_t ulBytesPerSecond;
    uint32_t ulQuiesced;
    char szAdvisorRequest[EXC_ADVISOR_TEXT_SIZE];
    char szAdvisorResponse[EXC_ADVISOR_TEXT_SIZE];
    char szCookieValue[EXC_COOKIE_VALUE_SIZE];
    char szActiveCookieID[EXC_ACTIVE_COOKIE_ID_SIZE];
    Port* pport;
    Server* pserverNext;
    Server* pserverPrev;
    /* The return-address reference this server holds, if any. */
    uint32_t ulRefReturnAddress;
    uint8_t bHoldsReturnRef;
    /* Set once a SYN dropped for want of a return address was logged; a new return address clears it. */
    uint8_t bNoReturnAddressLogged;
};

/*
 * Initialises a server taken from the pool: pszName is copied within 64
 * characters and zero-filled; the MAC (6 bytes), cookie value (100) and
 * active cookie id (35) are copied whole. The return address is the NFA,
 * with no reference taken. Returns 0.
 */
int32_t EXC_SInit(Server* pserver, Port* pport, const char* pszName, uint32_t ulServerIdKey, const uint8_t* pucMac,
                  uint32_t ulAddress, uint16_t usMapPort, int16_t sWeight, const char* pszCookieValue,
                  const char* pszActiveCookieID);

/*
 * Applies the flagged settings of a server payload in their fixed order,
 * clearing each applied flag. Returns -36 when the weight was refused
 * (nothing after it is applied), else the result of the last step that
 * writes one (0 when none ran).
 */
int32_t EXC_SUpdateServer(Server* pserver, ServerPayload* ppl);

/* Releases the server's return-address reference, if it holds one. Returns 0. */
int32_t EXC_SDelete(Server* pserver);

/* Half-open counts of the server and its port (a null server only logs). */
void EXC_SIncrementHalfOpen(Server* pserver);
void EXC_SClearHalfOpen(Server* pserver);

/* Adds a packet's bytes; each full 1000 goes into ulBytesTransferred. */
void EXC_SIncrementBytesTransferred(Server* pserver, uint32_t ulBytes);

/* Bytes per second of the last interval (ulInterval >= 1); restarts the counts. */
void EXC_SCalculateBPS(int32_t iTraceLevel, Server* pserver, uint32_t ulInterval);

/* Level-5 dump of the server's fields. */
void EXC_LogServerObject(Server* pserver);

