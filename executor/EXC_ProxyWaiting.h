/*
 * The connections of content-routing ports that hold a buffered request,
 * counted in all and per client address.
 *
 * A connection takes a place when the first byte of its request arrives and
 * gives it back when its request goes to a server or its record goes. There
 * are at most EXC_CBR_MAX_WAITING places in all and
 * EXC_CBR_MAX_WAITING_PER_CLIENT per client address, so idle or trickling
 * connections from one address cannot shut out everybody else.
 *
 * The per-address counts live in an open-addressing table with twice as
 * many slots as there are places (linear probing). A slot with count 0 is
 * empty; emptying a slot moves the later entries of its run back, so a
 * lookup ends at the first empty slot it meets. The packet path holds
 * lockConfig, which guards the whole object.
 */
#pragma once

#include <cstdint>

constexpr uint32_t EXC_CBR_MAX_WAITING = 4096;
constexpr uint32_t EXC_CBR_MAX_WAITING_PER_CLIENT = 64;
constexpr uint32_t EXC_PW_SLOTS = 2 * EXC_CBR_MAX_WAITING;
static_assert((EXC_PW_SLOTS & (EXC_PW_SLOTS - 1)) == 0, "the slot count is a power of two");

struct ProxyWaiting {
    uint32_t ulTotal;                  /* places taken in all */
    uint32_t aulClient[EXC_PW_SLOTS];  /* client address of the slot, wire order */
    uint16_t ausCount[EXC_PW_SLOTS];   /* places that address holds; 0: the slot is empty */
};

/* Empties the object: no place is taken. */
void EXC_PWInit(ProxyWaiting* ppw);

/* Takes a place for a connection of the client: true, or false when the bound in all or the client's is reached. */
bool EXC_PWTake(ProxyWaiting* ppw, uint32_t clientAddr);

/* Gives back a place the client's connection took; a place that was never taken is ignored. */
void EXC_PWGiveBack(ProxyWaiting* ppw, uint32_t clientAddr);

/* The places the client holds. */
uint32_t EXC_PWClientCount(const ProxyWaiting* ppw, uint32_t clientAddr);
