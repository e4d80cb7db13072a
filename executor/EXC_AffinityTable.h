/*
 * Affinity tables: which server each client of a sticky port was sent to.
 *
 * A table is 256 bucket heads (a spare array from the executor's stock) of
 * AffinityRecord pool elements, chained newest first through the elements'
 * own links. Address records are keyed by the client address under the
 * port's sticky mask and hashed by its first octet; SSL records by session
 * ID, hashed by (byte 3 + byte 7) mod 256.
 *
 * A record counts the connections that use it (num); when the last one ends
 * it starts to age (age = now) and goes once idle longer than the port's
 * sticky time. Server-directed records carry EXC_AT_SDA_PIN extra uses and
 * never age out.
 *
 * Every table is guarded by lockAffinity (taken after lockConfig). Select,
 * insert and collection expect the caller to hold it; release, server
 * removal, the server-directed delete and emptying take it themselves.
 */
#pragma once

#include <cstdint>

struct Port;
struct Server;
struct PoolElement;
struct SslSessionId;

/* Affinity kinds (the port's usAffinityType). */
constexpr uint16_t EXC_AFFINITY_ADDRESS = 1;
constexpr uint16_t EXC_AFFINITY_SSL = 2;

constexpr uint32_t EXC_AT_NUM_BUCKETS = 256;
/* Extra uses that pin a server-directed record. */
constexpr uint32_t EXC_AT_SDA_PIN = 0x4000;
/* The age of an SSL record that is about to be deleted. */
constexpr uint32_t EXC_AT_AGE_DELETING = 0xFFFFFFFFu;

struct AffinityTable {
    Port* pport;
    PoolElement** pate; /* EXC_AT_NUM_BUCKETS heads, or null */
};

struct AffinityRecord {
    uint32_t cli; /* masked client address, wire order; 0 in SSL records */
    Server* srv;
    uint32_t num;
    uint32_t age;
    SslSessionId* pssl;
};

/* Takes a spare bucket array for pport. 0, -1 (null table or port) or -27 (no spare array; pate stays null). */
int32_t EXC_ATInit(AffinityTable* pat, Port* pport);

/* Returns every record (and its session ID) to its pool; the table stays usable. Takes lockAffinity. */
void EXC_ATDeallocateHashtableContents(AffinityTable* pat);

/* Empties the table, frees its bucket array and clears both fields. Takes lockAffinity to empty it. */
void EXC_ATDelete(AffinityTable* pat);

/*
 * Finds the record of a client (address kind: masked address and, when
 * ulServerAddr is not 0, that server's address; SSL kind: the session ID).
 * Idle-expired records met on the way are deleted, never the one that
 * matches an address lookup. 0 with *ppar set, -26 or -1. *piIndex gets the
 * bucket. Caller holds lockAffinity.
 */
int32_t EXC_ATSelectRecord(AffinityTable* pat, uint32_t ulClientAddr, uint32_t ulServerAddr, AffinityRecord** ppar,
                           int32_t* piIndex, SslSessionId* pssl);

/*
 * Inserts a record for the client and server with num 1 (SSL: age now, and
 * the record takes ownership of pssl). 0, -28 (exists), -27 (no element) or
 * -1. Caller holds lockAffinity.
 */
int32_t EXC_ATInsertRecord(AffinityTable* pat, uint32_t ulClientAddr, Server* pserver, AffinityRecord** ppar,
                           int32_t* piIndex, SslSessionId* pssl);

/* Deletes the first record of the masked client, whatever its server. 0, -26 or -1. Takes lockAffinity. */
int32_t EXC_ATDeleteSDARecord(AffinityTable* pat, uint32_t ulClientAddr, AffinityRecord** ppar, int32_t* piIndex);

/* Releases one use of the client's record bound to that server; at 0 it starts to age. Takes lockAffinity. */
void EXC_ATDisconnectClient(AffinityTable* pat, uint32_t ulClientAddr, uint32_t ulServerAddr);

/* Deletes every record of the server, taking lockAffinity bucket by bucket. */
void EXC_ATRemoveServer(AffinityTable* pat, Server* pserver);

/* Deletes every idle-expired record. 0 or -1. Caller holds lockAffinity. */
int32_t EXC_ATGarbageCollect(AffinityTable* pat);

/* Level-5 dumps of a table and of one record. */
void EXC_ATLogDebug(AffinityTable* pat);
void EXC_ARLogDebug(AffinityRecord* par);
