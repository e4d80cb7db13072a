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
 * Every operation runs with lockConfig held: store and lookup by the
 * per-packet decision, ageing by the housekeeping.
 */
#pragma once

#include <cstdint>

#include "EXC_IPDataPacket.h"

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

/*
 * How much of the record pool the table used since the housekeeping last
 * looked: the records held now, the most held at once and the stores that
 * found no free element. The housekeeping grows the pool from these before
 * the next burst of first fragments needs it.
 */
struct FragmentPoolUse {
    uint32_t ulInUse;
    uint32_t ulPeak;
    uint32_t ulFailedTakes;
};

/* The records the last interval needed (its peak plus the stores that failed); starts a new interval. */
uint32_t EXC_FTTakeNeed(FragmentPoolUse* puse);

/* Empties the table (the records' elements are not returned: used at initialisation). */
void EXC_FTInit(FragmentRecord** ppftHead);

/* Stores the operation for the packet's datagram. 0, EXC_ERR_FRAGMENT_EXISTS or EXC_ERR_FRAGMENT_NO_ELEMENT. */
int32_t EXC_FTPutHSPRC(FragmentRecord** ppftHead, IPDataPacket* pipdp, Server* pserver, SPRC* psprc);

/* Copies out the operation (and, given ppserver, the server) stored for the packet's datagram. 0 or EXC_ERR_NO_FRAGMENT. */
int32_t EXC_FTGetHSPRC(FragmentRecord** ppftHead, IPDataPacket* pipdp, SPRC* psprc, Server** ppserver = nullptr);

/* Removes the records of a server that is being deleted, so that no later fragment follows it. */
void EXC_FTDeleteServerRecords(FragmentRecord** ppftHead, const Server* pserver);

/* One ageing tick: records at 2 ticks are removed, the others grow one tick older. Returns 0. */
int32_t EXC_FTGarbageCollect(FragmentRecord** ppftHead);
