/* What the tests of several binaries read of a pool, and how they leave it without a free element. */
#pragma once

#include <cstdint>
#include <vector>

#include "EXC_MemoryPool.h"

/* The elements of the pool in use, over all its chunks. */
inline uint32_t PoolElementsInUse(const MemoryPool& mp)
{
    uint32_t ul = 0;
    for (const PoolChunk* pc = mp.pchunkFirst; pc != nullptr; pc = pc->pchunkNext) ul += pc->ulNumInUse;
    return ul;
}

/*
 * Takes every free element of the pool, as a test's way to leave the pool's
 * users none (the proxy's sending states, for example); the elements go back
 * through GiveBackElements. A tick of the housekeeping may grow the pool
 * again: take what it added with another call.
 */
inline std::vector<PoolElement*> TakeAllFreeElements(MemoryPool& mp)
{
    std::vector<PoolElement*> held;
    PoolElement* pmpe = nullptr;
    while (EXC_iMPAllocateMemoryPoolElement(&mp, &pmpe) == 0) held.push_back(pmpe);
    return held;
}

inline void GiveBackElements(std::vector<PoolElement*>& held)
{
    for (PoolElement* pmpe : held) EXC_MPFreeMemoryPoolElement(pmpe);
    held.clear();
}
