/* What the tests of several binaries read of a pool. */
#pragma once

#include <cstdint>

#include "EXC_MemoryPool.h"

/* The elements of the pool in use, over all its chunks. */
inline uint32_t PoolElementsInUse(const MemoryPool& mp)
{
    uint32_t ul = 0;
    for (const PoolChunk* pc = mp.pchunkFirst; pc != nullptr; pc = pc->pchunkNext) ul += pc->ulNumInUse;
    return ul;
}
