/*
 * The fragment table (see EXC_FragmentTable.h).
 *
 * Records are chained newest first through their pool elements; the head is
 * the executor's pFragmentTable. The list keeps the order the ageing walks;
 * the executor's fragIndex finds a record by its key. A record enters and
 * leaves both together. Every function runs under lockConfig.
 */
#include "EXC_FragmentTable.h"

#include <cstring>

#include "EXC_Executor.h"
#include "EXC_Host.h"
#include "EXC_List.h"
#include "EXC_MemoryPool.h"
#include "EXC_Types.h"

static_assert((EXC_FT_INDEX_SLOTS & (EXC_FT_INDEX_SLOTS - 1)) == 0, "the slot mask needs a power of two");
static_assert(EXC_FT_INDEX_MAX_RECORDS < EXC_FT_INDEX_SLOTS, "a probe must always meet an empty slot");

namespace {

constexpr uint32_t kSlotMask = EXC_FT_INDEX_SLOTS - 1;

FragmentIndex* prv_FTIndex() { return &peTheZTExecutor->fragIndex; }

/* The record of the element that follows it in the list, or none. */
FragmentRecord* prv_FTNext(FragmentRecord* pft)
{
    PoolElement* pmpe = pft->pmpe->pmpeNext;
    return pmpe == nullptr ? nullptr : EXC_MPObject<FragmentRecord>(pmpe);
}

/* The slot a key's probe starts at: the keyed hash of client address, cluster address and identification. */
uint32_t prv_FTHome(const FragmentIndex* pidx, uint32_t ulClient, uint32_t ulCluster, uint16_t usIpId)
{
    const uint64_t ullAddrs = static_cast<uint64_t>(ulClient) | (static_cast<uint64_t>(ulCluster) << 32);
    return static_cast<uint32_t>(EXC_SipHash13Of12(pidx->keyHash, ullAddrs, usIpId)) & kSlotMask;
}

uint32_t prv_FTHomeOf(const FragmentIndex* pidx, const FragmentRecord* pft)
{
    return prv_FTHome(pidx, pft->ulClientAddress, pft->ulClusterAddress, pft->usIpId);
}

/* The slot that holds the key's record, or the empty slot where its probe ends. */
uint32_t prv_FTProbe(const FragmentIndex* pidx, uint32_t ulClient, uint32_t ulCluster, uint16_t usIpId)
{
    uint32_t ulSlot = prv_FTHome(pidx, ulClient, ulCluster, usIpId);
    for (;;) {
        const FragmentRecord* pft = pidx->apftSlots[ulSlot];
        if (pft == nullptr ||
            (pft->ulClientAddress == ulClient && pft->ulClusterAddress == ulCluster && pft->usIpId == usIpId))
            return ulSlot;
        ulSlot = (ulSlot + 1) & kSlotMask;
    }
}

FragmentRecord* prv_FTFind(const IPDataPacket* pipdp)
{
    const FragmentIndex* pidx = prv_FTIndex();
    return pidx->apftSlots[prv_FTProbe(pidx, pipdp->sa, pipdp->da, pipdp->usIpId)];
}

/*
 * Takes a record out of the index. Linear probing needs no tombstones: each
 * record after the hole, up to the next empty slot, moves back into the hole
 * when the hole lies on its way from its home slot, and the hole moves on to
 * where it was.
 */
void prv_FTUnindex(FragmentRecord* pft)
{
    FragmentIndex* pidx = prv_FTIndex();
    uint32_t ulHole = prv_FTHomeOf(pidx, pft);
    while (pidx->apftSlots[ulHole] != pft) ulHole = (ulHole + 1) & kSlotMask;
    for (uint32_t ulSlot = (ulHole + 1) & kSlotMask; pidx->apftSlots[ulSlot] != nullptr;
         ulSlot = (ulSlot + 1) & kSlotMask) {
        const uint32_t ulHome = prv_FTHomeOf(pidx, pidx->apftSlots[ulSlot]);
        if (((ulSlot - ulHome) & kSlotMask) >= ((ulSlot - ulHole) & kSlotMask)) {
            pidx->apftSlots[ulHole] = pidx->apftSlots[ulSlot];
            ulHole = ulSlot;
        }
    }
    pidx->apftSlots[ulHole] = nullptr;
    pidx->ulRecords--;
}

/* Takes a record out of the index, unlinks it and returns its element to its pool. */
void prv_FTRemove(FragmentRecord** ppftHead, FragmentRecord* pft)
{
    prv_FTUnindex(pft);
    PoolElement* pmpe = pft->pmpe;
    PoolElement* pmpeHead = (*ppftHead)->pmpe;
    EXC_ListUnlink<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(&pmpeHead, pmpe);
    *ppftHead = pmpeHead == nullptr ? nullptr : EXC_MPObject<FragmentRecord>(pmpeHead);
    EXC_MPUseGiveBack(&peTheZTExecutor->fragUse, pmpe);
}

}  // namespace

void EXC_FTInit(FragmentRecord** ppftHead)
{
    *ppftHead = nullptr;
    FragmentIndex* pidx = prv_FTIndex();
    std::memset(pidx->apftSlots, 0, sizeof(pidx->apftSlots));
    pidx->ulRecords = 0;
    EXC_HostRandomBytes(&pidx->keyHash, sizeof(pidx->keyHash));
}

/*
 * Stores a copy of *psprc for the datagram of the packet (sa, da, usIpId),
 * with the server of the record that handled it, at the head of the list.
 * Returns 0, EXC_ERR_FRAGMENT_EXISTS (the first record stays) or
 * EXC_ERR_FRAGMENT_NO_ELEMENT.
 */
int32_t EXC_FTPutHSPRC(FragmentRecord** ppftHead, IPDataPacket* pipdp, Server* pserver, SPRC* psprc)
{
    FragmentIndex* pidx = prv_FTIndex();
    const uint32_t ulSlot = prv_FTProbe(pidx, pipdp->sa, pipdp->da, pipdp->usIpId);
    if (pidx->apftSlots[ulSlot] != nullptr) return EXC_ERR_FRAGMENT_EXISTS;

    FragmentPoolUse* puse = &peTheZTExecutor->fragUse;
    PoolElement* pmpe = nullptr;
    if (pidx->ulRecords >= EXC_FT_INDEX_MAX_RECORDS) {
        puse->ulFailedTakes++;
        return EXC_ERR_FRAGMENT_NO_ELEMENT;
    }
    if (EXC_MPUseTake(puse, &peTheZTExecutor->mpFragmentRecords, &pmpe) != 0) return EXC_ERR_FRAGMENT_NO_ELEMENT;

    FragmentRecord* pft = EXC_MPObject<FragmentRecord>(pmpe);
    pft->pmpe = pmpe;
    pft->ulClientAddress = pipdp->sa;
    pft->ulClusterAddress = pipdp->da;
    pft->usIpId = pipdp->usIpId;
    pft->ulNumGarbageCycles = 1;
    pft->pserver = pserver;
    pft->hsprc = *psprc;

    /* The list threads through the records' pool elements; its head names the first record. */
    PoolElement* pmpeHead = *ppftHead == nullptr ? nullptr : (*ppftHead)->pmpe;
    EXC_ListPushFront<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(&pmpeHead, pmpe);
    *ppftHead = pft;
    pidx->apftSlots[ulSlot] = pft;
    pidx->ulRecords++;
    return 0;
}

/* Copies out the operation stored for the packet's datagram; the record stays. 0 or EXC_ERR_NO_FRAGMENT. */
int32_t EXC_FTGetHSPRC(FragmentRecord**, IPDataPacket* pipdp, SPRC* psprc, Server** ppserver)
{
    FragmentRecord* pft = prv_FTFind(pipdp);
    if (pft == nullptr) return EXC_ERR_NO_FRAGMENT;
    *psprc = pft->hsprc;
    if (ppserver != nullptr) *ppserver = pft->pserver;
    return 0;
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
