/*
 * Chunked pools of fixed-size objects.
 *
 * A pool keeps its chunks in order of creation (pchunkFirst .. pchunkLast).
 * Each chunk owns one zeroed block of ulNumElements elements of ulStride bytes
 * (a PoolElement header, then the object) and a free list of its own, kept as
 * a stack: a fresh chunk hands its elements out in address order, and the
 * element freed last is the next one taken.
 *
 * Invariants: an element belongs to one chunk for its whole life and always
 * returns to that chunk's free list; a chunk stays in its pool until
 * EXC_MPFree; pools never shrink. Every chunk before pchunkFree is full:
 * taking an element moves it up to the chunk that gave one, and an element
 * returned to an earlier chunk moves it back there (compared by ulOrdinal).
 *
 * Locking: a pool's free lists are used under the lock that guards its
 * objects; the callers hold it. EXC_MPCheckSpace builds a new chunk without
 * any lock and links it in under the lock of the given kind, so a walker of
 * the chunk list sees either the old end or the whole new chunk.
 */
#include "EXC_MemoryPool.h"

#include <cstring>

#include "EXC_Executor.h"
#include "EXC_Host.h"
#include "EXC_Types.h"

namespace {

/* Chains every element of a fresh block into the free list, first element at the head. */
void prv_MPChainElements(PoolChunk* pchunk)
{
    PoolElement* pmpePrev = nullptr;
    pchunk->pmpeFree = nullptr;
    for (uint32_t i = 0; i < pchunk->ulNumElements; i++) {
        PoolElement* pmpe = reinterpret_cast<PoolElement*>(pchunk->pucElements + i * pchunk->ulStride);
        pmpe->pchunk = pchunk;
        pmpe->pmpeNext = nullptr;
        pmpe->pmpePrev = pmpePrev;
        if (pmpePrev == nullptr)
            pchunk->pmpeFree = pmpe;
        else
            pmpePrev->pmpeNext = pmpe;
        pmpePrev = pmpe;
    }
}

/* Links a finished chunk at the end of its pool. */
void prv_MPAppendChunk(MemoryPool* pmp, PoolChunk* pchunk)
{
    pchunk->pmp = pmp;
    pchunk->ulOrdinal = pmp->pchunkLast == nullptr ? 0 : pmp->pchunkLast->ulOrdinal + 1;
    pchunk->pchunkNext = nullptr;
    pchunk->pchunkPrev = pmp->pchunkLast;
    if (pmp->pchunkLast == nullptr)
        pmp->pchunkFirst = pchunk;
    else
        pmp->pchunkLast->pchunkNext = pchunk;
    pmp->pchunkLast = pchunk;
}

EXC_HostLock* prv_MPLockOfKind(int32_t iLockKind)
{
    Executor* pexec = peTheZTExecutor;
    if (pexec == nullptr) return nullptr;
    if (iLockKind == EXC_MP_LOCK_CONNECTION_TABLE) return &pexec->lockConnectionTable;
    if (iLockKind == EXC_MP_LOCK_CONFIG) return &pexec->lockConfig;
    return nullptr;
}

}  // namespace

/*
 * Makes one chunk of up to ulElementsWanted elements. When the element block
 * cannot be had, asks for half as many, down to one element.
 * Returns 0 with *ppchunk set (pmp and the links are the caller's to set),
 * EXC_ERR_NO_CHUNK without a header or EXC_ERR_NO_POOL_ELEMENT without a block;
 * *ppchunk is null on failure.
 */
int32_t EXC_iMPChunkNew(PoolChunk** ppchunk, uint32_t ulElementSize, uint32_t ulElementsWanted, int32_t bMayWait)
{
    *ppchunk = nullptr;
    PoolChunk* pchunk = static_cast<PoolChunk*>(EXC_HostAlloc(sizeof(PoolChunk), bMayWait));
    if (pchunk == nullptr) return EXC_ERR_NO_CHUNK;

    pchunk->pmp = nullptr;
    pchunk->ulOrdinal = 0;
    pchunk->ulStride = ulElementSize + static_cast<uint32_t>(sizeof(PoolElement));
    pchunk->ulNumElements = ulElementsWanted;
    pchunk->ulNumInUse = 0;
    pchunk->pchunkPrev = nullptr;
    pchunk->pchunkNext = nullptr;
    pchunk->pmpeFree = nullptr;
    pchunk->pucElements = nullptr;

    while (pchunk->ulNumElements > 0) {
        uint64_t ullBytes = static_cast<uint64_t>(pchunk->ulNumElements) * pchunk->ulStride;
        if (ullBytes <= 0xFFFFFFFFu) {
            pchunk->pucElements = static_cast<uint8_t*>(EXC_HostAlloc(static_cast<uint32_t>(ullBytes), bMayWait));
            if (pchunk->pucElements != nullptr) break;
        }
        pchunk->ulNumElements /= 2;
    }
    if (pchunk->pucElements == nullptr) {
        EXC_HostFree(pchunk);
        return EXC_ERR_NO_POOL_ELEMENT;
    }

    std::memset(pchunk->pucElements, 0, static_cast<size_t>(pchunk->ulNumElements) * pchunk->ulStride);
    prv_MPChainElements(pchunk);
    *ppchunk = pchunk;
    return 0;
}

/*
 * Makes a pool of two chunks (both allocations may wait).
 * Returns 0 or the failure of the chunk that could not be made; whatever was
 * made stays linked, so EXC_MPFree releases it.
 */
int32_t EXC_iMPInit(MemoryPool* pmp, uint32_t ulElementSize, uint32_t ulElementsPerChunk)
{
    pmp->ulElementsPerChunk = ulElementsPerChunk;
    pmp->ulElementSize = ulElementSize;
    pmp->pchunkFirst = nullptr;
    pmp->pchunkLast = nullptr;
    pmp->pchunkFree = nullptr;

    for (int i = 0; i < 2; i++) {
        PoolChunk* pchunk = nullptr;
        int32_t iRC = EXC_iMPChunkNew(&pchunk, ulElementSize, ulElementsPerChunk, 1);
        if (iRC != 0) return iRC;
        prv_MPAppendChunk(pmp, pchunk);
    }
    return 0;
}

/*
 * EXC_iMPInit, then chunks 3 to ulNumChunks appended. A chunk that cannot be
 * made is skipped; the result is that of the last chunk attempted.
 */
int32_t EXC_iMPInitNew(MemoryPool* pmp, uint32_t ulElementSize, uint32_t ulElementsPerChunk, uint32_t ulNumChunks)
{
    int32_t iRC = EXC_iMPInit(pmp, ulElementSize, ulElementsPerChunk);
    if (iRC != 0) return iRC;
    for (uint32_t i = 3; i <= ulNumChunks; i++) {
        PoolChunk* pchunk = nullptr;
        iRC = EXC_iMPChunkNew(&pchunk, ulElementSize, ulElementsPerChunk, 1);
        if (iRC == 0) prv_MPAppendChunk(pmp, pchunk);
    }
    return iRC;
}

/*
 * Takes the head element of the first chunk that has a free one, looking from
 * pchunkFree on (the chunks before it are full). The element is not cleared.
 * Returns 0 with *ppmpe set, or EXC_ERR_NO_POOL_ELEMENT.
 */
int32_t EXC_iMPAllocateMemoryPoolElement(MemoryPool* pmp, PoolElement** ppmpe)
{
    PoolChunk* pchunkSeen = nullptr;
    for (PoolChunk* pchunk = pmp->pchunkFree != nullptr ? pmp->pchunkFree : pmp->pchunkFirst; pchunk != nullptr;
         pchunk = pchunk->pchunkNext) {
        pchunkSeen = pchunk;
        PoolElement* pmpe = pchunk->pmpeFree;
        if (pmpe == nullptr) continue;
        pchunk->pmpeFree = pmpe->pmpeNext;
        pchunk->ulNumInUse++;
        pmp->pchunkFree = pchunk;
        *ppmpe = pmpe;
        return 0;
    }
    /* Every chunk is full: a chunk appended later is met after the last one seen. */
    if (pchunkSeen != nullptr) pmp->pchunkFree = pchunkSeen;
    *ppmpe = nullptr;
    return EXC_ERR_NO_POOL_ELEMENT;
}

int32_t EXC_MPUseTake(PoolUse* puse, MemoryPool* pmp, PoolElement** ppmpe)
{
    const int32_t iRC = EXC_iMPAllocateMemoryPoolElement(pmp, ppmpe);
    if (iRC != EXC_OK) {
        puse->ulFailedTakes++;
        return iRC;
    }
    if (++puse->ulInUse > puse->ulPeak) puse->ulPeak = puse->ulInUse;
    return iRC;
}

void EXC_MPUseGiveBack(PoolUse* puse, PoolElement* pmpe)
{
    EXC_MPFreeMemoryPoolElement(pmpe);
    if (puse->ulInUse > 0) puse->ulInUse--;
}

uint32_t EXC_MPUseTakeNeed(PoolUse* puse)
{
    const uint32_t ulNeed = puse->ulPeak + puse->ulFailedTakes;
    puse->ulPeak = puse->ulInUse;
    puse->ulFailedTakes = 0;
    return ulNeed;
}

/* Returns an element to the head of its own chunk's free list. */
void EXC_MPFreeMemoryPoolElement(PoolElement* pmpe)
{
    PoolChunk* pchunk = pmpe->pchunk;
    pmpe->pmpePrev = nullptr;
    pmpe->pmpeNext = pchunk->pmpeFree;
    pchunk->pmpeFree = pmpe;
    pchunk->ulNumInUse--;
    MemoryPool* pmp = pchunk->pmp;
    if (pmp != nullptr && pmp->pchunkFree != nullptr && pchunk->ulOrdinal < pmp->pchunkFree->ulOrdinal)
        pmp->pchunkFree = pchunk;
}

/*
 * Grows the pool ahead of need until more than n empty chunks follow the first
 * chunk. Each new chunk is built without waiting and outside any lock, then
 * linked in under the lock of the kind given (1 lockConnectionTable, 2
 * lockConfig, else none). A chunk that cannot be made still counts, which
 * bounds the loop when memory is short; the next call tries again.
 * The caller holds neither lockConfig nor lockConnectionTable.
 * Returns the count reached.
 */
int32_t EXC_MPCheckSpace(MemoryPool* pmp, int32_t n, int32_t iLockKind)
{
    int32_t iCount = 0;
    if (pmp->pchunkFirst != nullptr)
        for (PoolChunk* pchunk = pmp->pchunkFirst->pchunkNext; pchunk != nullptr; pchunk = pchunk->pchunkNext)
            if (pchunk->ulNumInUse == 0) iCount++;

    while (iCount <= n) {
        PoolChunk* pchunk = nullptr;
        if (EXC_iMPChunkNew(&pchunk, pmp->ulElementSize, pmp->ulElementsPerChunk, 0) == 0) {
            EXC_HostLock* plock = prv_MPLockOfKind(iLockKind);
            if (plock != nullptr) EXC_HostLockTake(plock);
            prv_MPAppendChunk(pmp, pchunk);
            if (plock != nullptr) EXC_HostLockRelease(plock);
        }
        iCount++;
    }
    return iCount;
}

/*
 * Grows the pool until it holds at least ulElementsWanted elements or
 * ulMaxChunks chunks, whichever comes first; chunks are made and linked as
 * EXC_MPCheckSpace makes them (no waiting, linked under the lock of the kind
 * given). Stops at the first chunk that cannot be made. The caller holds
 * neither lockConfig nor lockConnectionTable. Returns the elements the pool holds.
 */
uint32_t EXC_MPGrowTo(MemoryPool* pmp, uint32_t ulElementsWanted, uint32_t ulMaxChunks, int32_t iLockKind)
{
    uint32_t ulElements = 0, ulChunks = 0;
    for (PoolChunk* pchunk = pmp->pchunkFirst; pchunk != nullptr; pchunk = pchunk->pchunkNext) {
        ulElements += pchunk->ulNumElements;
        ulChunks++;
    }
    while (ulElements < ulElementsWanted && ulChunks < ulMaxChunks) {
        PoolChunk* pchunk = nullptr;
        if (EXC_iMPChunkNew(&pchunk, pmp->ulElementSize, pmp->ulElementsPerChunk, 0) != 0) break;
        EXC_HostLock* plock = prv_MPLockOfKind(iLockKind);
        if (plock != nullptr) EXC_HostLockTake(plock);
        prv_MPAppendChunk(pmp, pchunk);
        if (plock != nullptr) EXC_HostLockRelease(plock);
        ulElements += pchunk->ulNumElements;
        ulChunks++;
    }
    return ulElements;
}

/* Frees every chunk's element block and header; the pool is empty afterwards. */
void EXC_MPFree(MemoryPool* pmp)
{
    PoolChunk* pchunk = pmp->pchunkFirst;
    while (pchunk != nullptr) {
        PoolChunk* pchunkNext = pchunk->pchunkNext;
        EXC_HostFree(pchunk->pucElements);
        EXC_HostFree(pchunk);
        pchunk = pchunkNext;
    }
    pmp->pchunkFirst = nullptr;
    pmp->pchunkLast = nullptr;
    pmp->pchunkFree = nullptr;
}
