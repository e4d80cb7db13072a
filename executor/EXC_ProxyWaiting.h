/*
 * The connections of content-routing ports that hold a buffered request,
 * counted in all and per client address, and kept in the order they took
 * their places.
 *
 * A connection takes a place when the first byte of its request arrives and
 * gives it back when its request goes to a server or its record goes. There
 * are at most EXC_CBR_MAX_WAITING places in all and
 * EXC_CBR_MAX_WAITING_PER_CLIENT per client address, so idle or trickling
 * connections from one address cannot shut out everybody else. When every
 * place is taken, the proxy makes the connection that has held its place
 * longest give it up (EXC_PWOldest), so connections that never finish their
 * request, or wait for a server that does not answer, cannot shut out a
 * newcomer either; when an address holds its share, its own oldest holder
 * gives way (EXC_PWOldestOf), so that one address's idle connections cannot
 * shut out its next one.
 *
 * The share bounds an address only once places run short (at least
 * EXC_CBR_PLACES_SHORT taken): a busy address whose clients are simply
 * sending their requests (a NAT, a load client) may hold more while most
 * places are free, and nobody gives way then. When every place is taken, an
 * address that holds its share in all, in its share or out of it, makes no
 * other address give way, only its own oldest holder. A holder gives way
 * only once it has held its place for EXC_CBR_PLACE_HOLD_TICKS: an honest
 * client sends its request within that; a younger holder keeps its place and
 * the newcomer waits, unacknowledged, as when nobody may give way.
 *
 * The share bounds the requests an address is still sending: a request
 * that came whole takes its place out of it, and a complete request that
 * waits only for its server's answer to the executor's SYN leaves it
 * (EXC_PWLeaveShare) and keeps its place among all, so a busy client's
 * requests waiting for lost SYNs never make its next ones give way; once
 * the server answers, a place that still holds client bytes behind the
 * request counts in the share again (EXC_PWJoinShare), until those bytes
 * make a whole request that waits only for the answers owed before it,
 * which leaves the share again while those answers move: a client that
 * pipelines on many connections holds no trickle.
 *
 * The per-address counts live in an open-addressing table with twice as
 * many slots as there are places (linear probing). An address's home slot
 * comes from SipHash-1-3 under a key drawn at init, as the connection
 * table's buckets do, so nobody outside can pick addresses that crowd on a
 * few slots. A slot with ausHeld 0 is empty; emptying a slot moves the later
 * entries of its run back, so a lookup ends at the first empty slot it
 * meets. The holders form a list through their records (pcrWaitOlder,
 * pcrWaitNewer), oldest first.
 *
 * Each holder has a place number (1 to EXC_CBR_MAX_WAITING, in its record's
 * usWaitPlace; 0 none). An address's holders in its share also form a list
 * of place numbers, oldest first, from its slot's ausFirst to ausLast
 * through ausNewer and ausOlder, so its oldest holder is found and any
 * holder leaves in constant time; a place out of its address's share has
 * ausOlder 0xFFFF. A slot counts the address's places in its share
 * (ausCount) and in all (ausHeld, which is never less): the slot is empty
 * when the address holds none at all.
 * Free places are chained through ausNewer from usFree.
 * The packet path holds lockConfig, which guards the whole object.
 */
#pragma once

#include <cstdint>

#include "EXC_SipHash.h"

struct ConnectionRecord;

constexpr uint32_t EXC_CBR_MAX_WAITING = 4096;
constexpr uint32_t EXC_CBR_MAX_WAITING_PER_CLIENT = 64;
constexpr uint32_t EXC_PW_SLOTS = 2 * EXC_CBR_MAX_WAITING;
static_assert((EXC_PW_SLOTS & (EXC_PW_SLOTS - 1)) == 0, "the slot count is a power of two");
/*
 * Places run short once half of them are taken. Below that an address may
 * hold more than its share: one address alone then holds at most half the
 * places and its share, and the other half stays for everybody else, which
 * is where a flood of one address starts to displace its own holders.
 */
constexpr uint32_t EXC_CBR_PLACES_SHORT = EXC_CBR_MAX_WAITING / 2;
/*
 * How long a holder keeps its place against any newcomer, in the proxy's
 * half-second ticks: 3 ticks are at least a second, longer than an honest
 * client takes to send a request (a few round trips), so only one that
 * trickles or stalls gives way.
 */
constexpr uint32_t EXC_CBR_PLACE_HOLD_TICKS = 3;

struct ProxyWaiting {
    uint32_t ulTotal;                  /* places taken in all */
    EXC_SipKey keyHome;                /* the home slots' hash key */
    ConnectionRecord* pcrOldest;       /* the holders in the order they took their places */
    ConnectionRecord* pcrNewest;
    uint32_t aulClient[EXC_PW_SLOTS];  /* client address of the slot, wire order */
    uint16_t ausCount[EXC_PW_SLOTS];   /* places that address holds in its share */
    uint16_t ausHeld[EXC_PW_SLOTS];    /* places it holds in all; 0: the slot is empty */
    uint16_t ausFirst[EXC_PW_SLOTS];   /* the address's oldest place */
    uint16_t ausLast[EXC_PW_SLOTS];    /* its newest place */
    uint16_t usFree;                   /* the first free place, 0 none */
    ConnectionRecord* apcrHolder[EXC_CBR_MAX_WAITING + 1]; /* by place number; [0] unused */
    uint16_t ausNewer[EXC_CBR_MAX_WAITING + 1]; /* the next place of the same address, or the next free one */
    uint16_t ausOlder[EXC_CBR_MAX_WAITING + 1]; /* the place before it of the same address */
    uint32_t ulTakes;                             /* places taken so far (wraps) */
    uint32_t aulTakenAt[EXC_CBR_MAX_WAITING + 1]; /* ulTakes when the place was taken: its age among all */
    uint32_t aulTakenTick[EXC_CBR_MAX_WAITING + 1]; /* the clock (proxy ticks) when the place was taken */
};
static_assert(EXC_CBR_MAX_WAITING < 0xFFFFu, "place numbers fit a uint16_t");

/* Why a place was not taken. */
enum class EXC_PWTake : uint8_t {
    Taken,
    ClientFull, /* the client's address holds its share, places run short: its own oldest may give way */
    AllTaken,   /* every place is taken: the oldest of all may give way */
};

/* Empties the object (no place is taken) and draws its hash key. */
void EXC_PWInit(ProxyWaiting* ppw);

/*
 * Takes a place for the record's connection (its client is pcr->clientAddr)
 * as the newest holder, at the clock ulNow. The record must not hold one
 * already. ClientFull when places run short and the address holds its share,
 * or every place is taken and it holds its share in all. bOutOfShare: the
 * place is taken out of the address's share at once (its bytes make a whole
 * request, which waits only for a server), and only the bound in all applies.
 */
EXC_PWTake EXC_PWTakePlace(ProxyWaiting* ppw, ConnectionRecord* pcr, uint32_t ulNow, bool bOutOfShare);

/* Whether the record has held its place long enough to give way at the clock ulNow. */
bool EXC_PWMayGiveWay(const ProxyWaiting* ppw, const ConnectionRecord* pcr, uint32_t ulNow);

/*
 * The record keeps its place among all but leaves its address's share: its
 * request is complete and waits only for its server's answer to the SYN,
 * which the SYN's tries bound, or for the answers owed before it. A record outside its share is no longer its
 * address's holder (EXC_PWOldestOf, EXC_PWClientCount). A record that holds
 * no place, or is out of its share already, is left alone.
 */
void EXC_PWLeaveShare(ProxyWaiting* ppw, ConnectionRecord* pcr);

/*
 * The record, out of its share, counts in its address's share again, among
 * the address's holders by the age of its place: its server answered, and
 * the place now holds client bytes behind the request, or the answers it
 * waits for no longer move. The count may pass
 * the share then; the address's next newcomers make its oldest holders give
 * way. A record that holds no place, or is in its share, is left alone.
 */
void EXC_PWJoinShare(ProxyWaiting* ppw, ConnectionRecord* pcr);

/* Gives back the record's place; a record that holds none is left alone. */
void EXC_PWGiveBack(ProxyWaiting* ppw, ConnectionRecord* pcr);

/* Whether the record holds a place. */
bool EXC_PWHolds(const ProxyWaiting* ppw, const ConnectionRecord* pcr);

/* The record that has held its place longest, or null. */
ConnectionRecord* EXC_PWOldest(const ProxyWaiting* ppw);

/* The holder from the client address that has held its place longest, or null. */
ConnectionRecord* EXC_PWOldestOf(const ProxyWaiting* ppw, uint32_t clientAddr);

/* The places the client holds in its share. */
uint32_t EXC_PWClientCount(const ProxyWaiting* ppw, uint32_t clientAddr);

/* The places the client holds in all, in its share and out of it. */
uint32_t EXC_PWClientHeld(const ProxyWaiting* ppw, uint32_t clientAddr);

/* Whether the record's place is out of its address's share. */
bool EXC_PWOutOfShare(const ProxyWaiting* ppw, const ConnectionRecord* pcr);

/* The slot where the address's probe starts. */
uint32_t EXC_PWHome(const ProxyWaiting* ppw, uint32_t clientAddr);
