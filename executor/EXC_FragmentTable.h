/*
 * The fragment table: the send operation chosen for the first fragment of an
 * IP datagram, kept for about a second so that the later fragments, which
 * carry no TCP or UDP header, follow it.
 *
 * Records are mpFragmentRecords elements chained from the executor's
 * pFragmentTable through their elements' pmpeNext and pmpePrev, newest first.
 * Key: (client address, cluster address, IP identification); at most one
 * record per key. A record is made with ulNumGarbageCycles 1 and removed at
 * the second ageing tick after it was made.
 *
 * Beside the list, a keyed index finds a record by its key in constant time:
 * open addressing over FragmentIndex's slots, linear probing, slot chosen by
 * SipHash-1-3 of the key under a key drawn at start, so that a flood of first
 * fragments from chosen addresses and identifications cannot pile up on one
 * run of slots. The index holds exactly the records of the list; it never
 * allocates, and it is never more than three quarters full, so every probe
 * ends at an empty slot.
 *
 * Every operation runs with lockConfig held: store and lookup by the
 * per-packet decision, ageing by the housekeeping.
 */
#pragma once

#include <cstdint>

#include "EXC_IPDataPacket.h"
#include "EXC_MemoryPool.h"
#include "EXC_SipHash.h"

struct PoolElement;
struct Server;

struct FragmentRecord {
    PoolElement* pmpe;
    uint32_t ulClientAddress;
    uint32_t ulClusterAddress;
    uint16_t usIpId;
    uint32_t ulNumGarbageCycles;
    Server* pserver;
    SPRC hsprc;
};

/* Slots of the index: a power of two, twice the records of a pool at its bound. */
constexpr uint32_t EXC_FT_INDEX_SLOTS = 16384;
/* The index takes no more records than this; a store beyond it is refused like one without an element. */
constexpr uint32_t EXC_FT_INDEX_MAX_RECORDS = EXC_FT_INDEX_SLOTS / 4 * 3;

struct FragmentIndex {
    uint32_t ulRecords;
    EXC_SipKey keyHash;
    FragmentRecord* apftSlots[EXC_FT_INDEX_SLOTS];
};

/*
 * How much of the record pool the table used since the housekeeping last
 * looked (a store that finds the index full counts as a failed take too):
 * the housekeeping grows the pool from it before the next burst of first
 * fragments needs it.
 */
using FragmentPoolUse = PoolUse;

/* Empties the table and its index and draws the index's key (the records' elements are not returned: used at initialisation). */
void EXC_FTInit(FragmentRecord** ppftHead);

/*
 * Stores the operation for the packet's datagram. 0, EXC_ERR_FRAGMENT_EXISTS or
 * EXC_ERR_FRAGMENT_NO_ELEMENT (no pool element, or the index holds its most).
 */
int32_t EXC_FTPutHSPRC(FragmentRecord** ppftHead, IPDataPacket* pipdp, Server* pserver, SPRC* psprc);

/* Copies out the operation (and, given ppserver, the server) stored for the packet's datagram. 0 or EXC_ERR_NO_FRAGMENT. */
int32_t EXC_FTGetHSPRC(FragmentRecord** ppftHead, IPDataPacket* pipdp, SPRC* psprc, Server** ppserver = nullptr);

/* Removes the records of a server that is being deleted, so that no later fragment follows it. */
void EXC_FTDeleteServerRecords(FragmentRecord** ppftHead, const Server* pserver);

/* One ageing tick: records at 2 ticks are removed, the others grow one tick older. Returns 0. */
int32_t EXC_FTGarbageCollect(FragmentRecord** ppftHead);
