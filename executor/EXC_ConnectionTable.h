/*
 * The connection table: every ConnectionRecord of the executor in 16,384
 * hash buckets (pctTheZTConnectionTable).
 *
 * Each bucket is a chain of connection-record pool elements through the
 * elements' pmpeNext and pmpePrev, newest first. A record in the table
 * remembers its element (pmpe) and bucket (iHTI); -1 means not linked.
 * A record's bucket is the keyed hash of its key masked to 14 bits (see
 * EXC_CTHashIndex); every connection of one client to the FTP control port
 * hashes with client port 0, so the client's control connections share one
 * bucket.
 *
 * lockConnectionTable guards the buckets, the records' links and the
 * connection-record pool. The collection holds lockConfig and then
 * lockConnectionTable for its whole walk; the half-open purge and the
 * attacking-address report take lockConnectionTable bucket by bucket.
 */
#pragma once

#include <cstdint>

#include "EXC_SipHash.h"

struct Executor;
struct PoolElement;
struct ConnectionRecord;
struct Server;
struct Port;
struct UCB;

constexpr uint32_t EXC_CT_NUM_BUCKETS = 16384;
constexpr uint32_t EXC_CT_HASH_MASK = 0x3FFF;
constexpr uint32_t EXC_CT_STATS_ROWS = 8;    /* CLOSD .. TIMWT, then Other */
constexpr uint32_t EXC_CT_STATS_COLUMNS = 9; /* SYN .. SYNFIN, then Unknown */

/* Event statistics per record state (rows) and packet event (columns). */
struct ConnectionStateStats {
    uint32_t ulUnused;
    uint32_t aulCount[EXC_CT_STATS_ROWS][EXC_CT_STATS_COLUMNS];
};

struct ConnectionTable {
    Executor* pexec;
    uint32_t ulLastGcTime;
    uint32_t ulGcBucketsVisited;
    PoolElement* apmpeBuckets[EXC_CT_NUM_BUCKETS];
    ConnectionStateStats statsClient;
    ConnectionStateStats statsServer;
    /* Key of the bucket index, drawn when the table is made; shared by every user of the table. */
    EXC_SipKey keyHash;
};

/* Layout of the attacking-address report (command 68), offsets from the start of the command record. */
constexpr uint32_t EXC_AAR_OFF_CLUSTER_ADDR = 16;
constexpr uint32_t EXC_AAR_OFF_PORT = 20;
constexpr uint32_t EXC_AAR_OFF_NUM_ADDRS = 24;
constexpr uint32_t EXC_AAR_OFF_AVG_IDLE = 28;
constexpr uint32_t EXC_AAR_OFF_NUM_RECORDS = 32;
constexpr uint32_t EXC_AAR_OFF_ENTRIES = 36;
constexpr uint32_t EXC_AAR_ENTRY_SIZE = 8;
/* Entries end before this offset: at most 7,996 of them. */
constexpr uint32_t EXC_AAR_END = 64008;
constexpr uint32_t EXC_AAR_MAX_ENTRIES = (EXC_AAR_END - EXC_AAR_OFF_ENTRIES) / EXC_AAR_ENTRY_SIZE;
static_assert(EXC_AAR_MAX_ENTRIES == 7996, "the report holds 7,996 addresses");

/* Empties all buckets, zeroes both statistics, draws the hash key and sets ulLastGcTime to now. Returns 0. */
int32_t EXC_CTInit(ConnectionTable* pct, Executor* pexec);

/*
 * Bucket of a key (all fields in wire order): the keyed hash (SipHash-1-3
 * under the table's key) of cluster address, cluster port, client address
 * and client port (0 in its place on the FTP control port), masked with
 * 0x3FFF. Outside clients cannot choose keys that share a bucket.
 */
uint32_t EXC_CTHashIndex(uint32_t ulClusterAddr, uint32_t clientAddr, uint16_t usClusterPort, uint16_t usClientPort);

/*
 * Finds the record that matches the key (newest first in its bucket). The
 * match rule, kept here only (the insertion's uniqueness check runs through
 * this lookup): a record matches a key when addresses and cluster port are
 * equal and the client port is equal, or the key's client port is 0 on the
 * FTP control port.
 * 0 with *ppcr set, or EXC_ERR_NO_CONNECTION with *ppcr null. The caller
 * holds lockConnectionTable.
 */
int32_t EXC_CTFindRecord(ConnectionTable* pct, uint32_t ulClusterAddr, uint32_t clientAddr, uint16_t usClusterPort,
                         uint16_t usClientPort, ConnectionRecord** ppcr);

/*
 * A client's records on the FTP control port of one cluster (they share one
 * bucket, whatever their client port): how many there are and how many of
 * them are half-open, counting stops once either reaches its bound. The
 * caller holds lockConnectionTable.
 */
void EXC_CTCountFtpControlRecords(const ConnectionTable* pct, uint32_t ulClusterAddr, uint32_t clientAddr,
                                  uint32_t ulAllBound, uint32_t ulHalfOpenBound, uint32_t* pulAll,
                                  uint32_t* pulHalfOpen);

/*
 * Record insertion: refuses a key that already matches (EXC_ERR_RECORD_EXISTS),
 * takes an element of mpConnectionRecords without growing the pool
 * (EXC_ERR_RECORD_NO_ELEMENT), links it at the head of its bucket and
 * initialises the record with the key. 0 with *ppcr set; *ppcr null on
 * failure. The caller holds lockConnectionTable.
 */
int32_t EXC_CTInsertRecord(ConnectionTable* pct, uint32_t ulClusterAddr, uint32_t clientAddr, uint16_t usClusterPort,
                           uint16_t usClientPort, ConnectionRecord** ppcr);

/*
 * Removes one record: unlinks it, cuts its partner's link to it, gives a
 * server-side record's ephemeral port back, frees its buffered packets and
 * returns its element; *ppcr becomes null. A record that is not linked
 * (iHTI -1, or its element not in its bucket) is left unchanged. Counts
 * nothing. The caller holds lockConnectionTable.
 */
void EXC_CTDeleteRecord(ConnectionTable* pct, ConnectionRecord** ppcr);

/*
 * A record made by command whose connection is over goes back to ended: it
 * stays, flagged ended and allocated, in LISTN after CLOSD, and waits for the
 * next SYN; its partner is deleted. The caller holds lockConnectionTable.
 */
void EXC_CTSetEnded(ConnectionTable* pct, ConnectionRecord* pcr);

/* The periodic collection; takes lockConfig and lockConnectionTable itself. */
void EXC_CTGarbageCollect(ConnectionTable* pct);

/* The port a record counts against: its server's, else the port of its cluster address and port (or null). */
Port* EXC_CTPortOfRecord(ConnectionRecord* pcr);

/*
 * Frees the packets every record holds (its buffered request), so that no
 * packet outlives the records when the executor goes. Takes lockConfig and
 * lockConnectionTable.
 */
void EXC_CTReleaseBufferedData(ConnectionTable* pct);

/*
 * Removes every record of a server that is being marked down or deleted:
 * counts each one complete and out of the active or finishing counts,
 * clears the half-open counts it held, and deletes it with its partner's
 * link cut. Records made by command are deleted too, uncounted, so that no
 * record points at the server afterwards. Takes lockConnectionTable; the
 * caller holds lockConfig.
 */
void EXC_CTRemoveServer(ConnectionTable* pct, Server* pserver);

/*
 * Deletes the half-open records (state up to SNRCV) of the key record's
 * cluster address and port, with their NAT partners, counting each started
 * record complete and out of the active counts and giving back its
 * half-open count and affinity use. Records made by command are set back to
 * ended instead. Takes lockConnectionTable bucket by bucket; the caller
 * holds lockConfig. The key record may be among those deleted: the caller
 * must not use it afterwards.
 */
void EXC_CTDeleteHalfOpenConns(ConnectionTable* pct, ConnectionRecord* pcrKey);

/* Fills the attacking-address report of command 68 in the command record. */
void EXC_CTdoAttackingAddrReport(ConnectionTable* pct, UCB* pucb);

/* Writes one statistics table to the log at the given level. */
void EXC_CTLogStateStats(const char* pszTitle, ConnectionStateStats* pstats, int32_t iLevel);
