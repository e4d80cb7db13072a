/*
 * Chunked pools of fixed-size objects.
 *
 * A pool is a list of chunks in order of creation; each chunk has one block of
 * elements and its own free list. Every element carries a PoolElement header
 * and returns to the chunk it came from. An element is taken from the first
 * chunk with a free one, which the pool remembers, so taking one does not walk
 * the full chunks before it. Pools only grow (EXC_MPCheckSpace
 * builds a chunk outside any lock and links it in under the lock of the
 * pool's objects) and are freed whole by EXC_MPFree.
 */
#pragma once

#include <cstdint>

struct MemoryPool;
struct PoolChunk;

/* The header in front of every pooled object. The owner may use the links while it holds the element. */
struct PoolElement {
    PoolChunk* pchunk;
    PoolElement* pmpeNext;
    PoolElement* pmpePrev;
};

struct PoolChunk {
    MemoryPool* pmp;
    /* Place in the pool's chunk list, 0 for the first: tells which of two chunks comes first. */
    uint32_t ulOrdinal;
    uint32_t ulNumElements;
    uint32_t ulNumInUse;
    uint32_t ulStride;
    PoolChunk* pchunkPrev;
    PoolChunk* pchunkNext;
    uint8_t* pucElements;
    PoolElement* pmpeFree;
};

struct MemoryPool {
    uint32_t ulElementsPerChunk;
    uint32_t ulElementSize;
    PoolChunk* pchunkFirst;
    PoolChunk* pchunkLast;
    /* Allocation starts here: no chunk before it has a free element (none: start at pchunkFirst). */
    PoolChunk* pchunkFree;
};

/* Lock kinds of EXC_MPCheckSpace. */
constexpr int32_t EXC_MP_LOCK_CONNECTION_TABLE = 1;
constexpr int32_t EXC_MP_LOCK_CONFIG = 2;

int32_t EXC_iMPChunkNew(PoolChunk** ppchunk, uint32_t ulElementSize, uint32_t ulElementsWanted, int32_t bMayWait);
int32_t EXC_iMPInit(MemoryPool* pmp, uint32_t ulElementSize, uint32_t ulElementsPerChunk);
int32_t EXC_iMPInitNew(MemoryPool* pmp, uint32_t ulElementSize, uint32_t ulElementsPerChunk, uint32_t ulNumChunks);
int32_t EXC_iMPAllocateMemoryPoolElement(MemoryPool* pmp, PoolElement** ppmpe);

/*
 * How much of a pool one user took since the housekeeping last looked: the
 * elements held now, the most held at once and the takes that found none
 * free. The housekeeping grows the pool from these before the next burst
 * needs it. Guarded by the lock of the pool's objects.
 */
struct PoolUse {
    uint32_t ulInUse;
    uint32_t ulPeak;
    uint32_t ulFailedTakes;
};

/* An element, as EXC_iMPAllocateMemoryPoolElement gives it, counted in *puse. */
int32_t EXC_MPUseTake(PoolUse* puse, MemoryPool* pmp, PoolElement** ppmpe);
/* Frees an element taken with EXC_MPUseTake. */
void EXC_MPUseGiveBack(PoolUse* puse, PoolElement* pmpe);
/* The elements the last interval needed (its peak plus the failed takes); starts a new interval. */
uint32_t EXC_MPUseTakeNeed(PoolUse* puse);
void EXC_MPFreeMemoryPoolElement(PoolElement* pmpe);
int32_t EXC_MPCheckSpace(MemoryPool* pmp, int32_t n, int32_t iLockKind);
uint32_t EXC_MPGrowTo(MemoryPool* pmp, uint32_t ulElementsWanted, uint32_t ulMaxChunks, int32_t iLockKind);
void EXC_MPFree(MemoryPool* pmp);

/* The object that follows an element's header, and the header in front of an object. */
template <typename T>
inline T* EXC_MPObject(PoolElement* pmpe)
{
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(pmpe) + sizeof(PoolElement));
}
inline PoolElement* EXC_MPElementOf(void* pobj)
{
    return reinterpret_cast<PoolElement*>(static_cast<uint8_t*>(pobj) - sizeof(PoolElement));
}
