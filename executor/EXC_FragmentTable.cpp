/*
 * The fragment table (see EXC_FragmentTable.h).
 *
 * Records are chained newest first through their pool elements; the head is
 * the executor's pFragmentTable. The list is short (records live at most a
 * second), so it is searched linearly. Every function runs under lockConfig.
 */
#include "EXC_FragmentTable.h"

#include "EXC_Executor.h"
#include "EXC_MemoryPool.h"
#include "EXC_Types.h"

/* The record of the element that follows it in the list, or none. */
static FragmentRecord* prv_FTNext(FragmentRecord* pft)
{
    PoolElement* pmpe = pft->pmpe->pmpeNext;
    return pmpe == nullptr ? nullptr : EXC_MPObject<FragmentRecord>(pmpe);
}

static FragmentRecord* prv_FTFind(FragmentRecord* pftHead, const IPDataPacket* pipdp)
{
    for (FragmentRecord* pft = pftHead; pft != nullptr; pft = prv_FTNext(pft))
        if (pft->ulClientAddress == pipdp->sa && pft->ulClusterAddress == pipdp->da && pft->usIpId == pipdp->usIpId)
            return pft;
    return nullptr;
}

void EXC_FTInit(FragmentRecord** ppftHead) { *ppftHead = nullptr; }

uint32_t EXC_FTTakeNeed(FragmentPoolUse* puse)
{
    const uint32_t ulNeed = puse->ulPeak + puse->ulFailedTakes;
    puse->ulPeak = puse->ulInUse;
    puse->ulFailedTakes = 0;
    return ulNeed;
}

/*
 * Stores a copy of *psprc for the datagram of the packet (sa, da, usIpId),
 * with the server of the record that handled it, at the head of the list.
 * Returns 0, EXC_ERR_FRAGMENT_EXISTS (the first record stays) or
 * EXC_ERR_FRAGMENT_NO_ELEMENT.
 */
int32_t EXC_FTPutHSPRC(FragmentRecord** ppftHead, IPDataPacket* pipdp, Server* pserver, SPRC* psprc)
{
    if (prv_FTFind(*ppftHead, pipdp) != nullptr) return EXC_ERR_FRAGMENT_EXISTS;

    FragmentPoolUse* puse = &peTheZTExecutor->fragUse;
    PoolElement* pmpe = nullptr;
    if (EXC_iMPAllocateMemoryPoolElement(&peTheZTExecutor->mpFragmentRecords, &pmpe) != 0) {
        puse->ulFailedTakes++;
        return EXC_ERR_FRAGMENT_NO_ELEMENT;
    }
    if (++puse->ulInUse > puse->ulPeak) puse->ulPeak = puse->ulInUse;

    FragmentRecord* pft = EXC_MPObject<FragmentRecord>(pmpe);
    pft->pmpe = pmpe;
    pft->ulClientAddress = pipdp->sa;
    pft->ulClusterAddress = pipdp->da;
    pft->usIpId = pipdp->usIpId;
    pft->ulNumGarbageCycles = 1;
    pft->pserver = pserver;
    pft->hsprc = *psprc;

    pmpe->pmpePrev = nullptr;
    pmpe->pmpeNext = *ppftHead == nullptr ? nullptr : (*ppftHead)->pmpe;
    if (*ppftHead != nullptr) (*ppftHead)->pmpe->pmpePrev = pmpe;
    *ppftHead = pft;
    return 0;
}

/* Copies out the operation stored for the packet's datagram; the record stays. 0 or EXC_ERR_NO_FRAGMENT. */
int32_t EXC_FTGetHSPRC(FragmentRecord** ppftHead, IPDataPacket* pipdp, SPRC* psprc, Server** ppserver)
{
    FragmentRecord* pft = prv_FTFind(*ppftHead, pipdp);
    if (pft == nullptr) return EXC_ERR_NO_FRAGMENT;
    *psprc = pft->hsprc;
    if (ppserver != nullptr) *ppserver = pft->pserver;
    return 0;
}

/* Unlinks a record and returns its element to its pool. */
static void prv_FTRemove(FragmentRecord** ppftHead, FragmentRecord* pft)
{
    PoolElement* pmpe = pft->pmpe;
    if (pmpe->pmpePrev != nullptr)
        pmpe->pmpePrev->pmpeNext = pmpe->pmpeNext;
    else
        *ppftHead = pmpe->pmpeNext == nullptr ? nullptr : EXC_MPObject<FragmentRecord>(pmpe->pmpeNext);
    if (pmpe->pmpeNext != nullptr) pmpe->pmpeNext->pmpePrev = pmpe->pmpePrev;
    EXC_MPFreeMemoryPoolElement(pmpe);
    FragmentPoolUse* puse = &peTheZTExecutor->fragUse;
    if (puse->ulInUse > 0) puse->ulInUse--;
}

void EXC_FTDeleteServerRecords(FragmentRecord** ppftHead, const Server* pserver)
{
    FragmentRecord* pft = *ppftHead;
    while (pft != nullptr) {
        FragmentRecord* pftNext = prv_FTNext(pft);
        if (pft->pserver == pserver) prv_FTRemove(ppftHead, pft);
        pft = pftNext;
    }
}

/*
 * One ageing tick: a record below 2 grows one tick older, a record at 2 is
 * removed; so a record lives through one tick and goes at the second.
 */
int32_t EXC_FTGarbageCollect(FragmentRecord** ppftHead)
{
    FragmentRecord* pft = *ppftHead;
    while (pft != nullptr) {
        FragmentRecord* pftNext = prv_FTNext(pft);
        if (pft->ulNumGarbageCycles < 2)
            pft->ulNumGarbageCycles++;
        else
            prv_FTRemove(ppftHead, pft);
        pft = pftNext;
    }
    return 0;
}
