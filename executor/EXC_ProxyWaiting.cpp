/*
 * Places of connections waiting for their request: the total and an
 * open-addressing table of counts per client address (see the header).
 */
#include "EXC_ProxyWaiting.h"

#include <cstring>

namespace {

constexpr uint32_t kMask = EXC_PW_SLOTS - 1;

/* The slot where an address's probe starts (Fibonacci hashing spreads consecutive addresses). */
inline uint32_t prv_Home(uint32_t clientAddr) { return (clientAddr * 2654435761u) >> 19; }
static_assert((1u << (32 - 19)) == EXC_PW_SLOTS, "the hash gives a slot index");

/* The address's slot, or the empty slot where it would go. */
uint32_t prv_Find(const ProxyWaiting* ppw, uint32_t clientAddr)
{
    uint32_t i = prv_Home(clientAddr);
    while (ppw->ausCount[i] != 0 && ppw->aulClient[i] != clientAddr) i = (i + 1) & kMask;
    return i;
}

/* Whether slot k, the home of the entry at j, lies cyclically outside (i, j]: then that entry may move to i. */
inline bool prv_MayMoveBack(uint32_t i, uint32_t j, uint32_t k)
{
    return i <= j ? (k <= i || k > j) : (k <= i && k > j);
}

/* Empties slot i and moves the later entries of its run back, so no lookup stops short of its entry. */
void prv_Empty(ProxyWaiting* ppw, uint32_t i)
{
    uint32_t j = i;
    for (;;) {
        j = (j + 1) & kMask;
        if (ppw->ausCount[j] == 0) break;
        if (!prv_MayMoveBack(i, j, prv_Home(ppw->aulClient[j]))) continue;
        ppw->aulClient[i] = ppw->aulClient[j];
        ppw->ausCount[i] = ppw->ausCount[j];
        i = j;
    }
    ppw->aulClient[i] = 0;
    ppw->ausCount[i] = 0;
}

}  // namespace

void EXC_PWInit(ProxyWaiting* ppw) { std::memset(ppw, 0, sizeof(*ppw)); }

bool EXC_PWTake(ProxyWaiting* ppw, uint32_t clientAddr)
{
    if (ppw->ulTotal >= EXC_CBR_MAX_WAITING) return false;
    const uint32_t i = prv_Find(ppw, clientAddr);
    if (ppw->ausCount[i] >= EXC_CBR_MAX_WAITING_PER_CLIENT) return false;
    ppw->aulClient[i] = clientAddr;
    ppw->ausCount[i]++;
    ppw->ulTotal++;
    return true;
}

void EXC_PWGiveBack(ProxyWaiting* ppw, uint32_t clientAddr)
{
    const uint32_t i = prv_Find(ppw, clientAddr);
    if (ppw->ausCount[i] == 0) return;
    if (ppw->ulTotal > 0) ppw->ulTotal--;
    if (--ppw->ausCount[i] == 0) prv_Empty(ppw, i);
}

uint32_t EXC_PWClientCount(const ProxyWaiting* ppw, uint32_t clientAddr)
{
    return ppw->ausCount[prv_Find(ppw, clientAddr)];
}
