/*
 * Places of connections waiting for their request: the total, an
 * open-addressing table of counts per client address and the holders in the
 * order they took their places (see the header).
 */
#include "EXC_ProxyWaiting.h"

#include <cstring>

#include "EXC_ConnectionRecord.h"
#include "EXC_Host.h"

namespace {

constexpr uint32_t kMask = EXC_PW_SLOTS - 1;

/* The address's slot, or the empty slot where it would go. */
uint32_t prv_Find(const ProxyWaiting* ppw, uint32_t clientAddr)
{
    uint32_t i = EXC_PWHome(ppw, clientAddr);
    while (ppw->ausHeld[i] != 0 && ppw->aulClient[i] != clientAddr) i = (i + 1) & kMask;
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
        if (ppw->ausHeld[j] == 0) break;
        if (!prv_MayMoveBack(i, j, EXC_PWHome(ppw, ppw->aulClient[j]))) continue;
        ppw->aulClient[i] = ppw->aulClient[j];
        ppw->ausCount[i] = ppw->ausCount[j];
        ppw->ausHeld[i] = ppw->ausHeld[j];
        ppw->ausFirst[i] = ppw->ausFirst[j];
        ppw->ausLast[i] = ppw->ausLast[j];
        i = j;
    }
    ppw->aulClient[i] = 0;
    ppw->ausCount[i] = 0;
    ppw->ausHeld[i] = 0;
    ppw->ausFirst[i] = 0;
    ppw->ausLast[i] = 0;
}

/* Place q was taken after place p. */
inline bool prv_TakenAfter(const ProxyWaiting* ppw, uint16_t q, uint16_t p)
{
    return static_cast<int32_t>(ppw->aulTakenAt[q] - ppw->aulTakenAt[p]) > 0;
}

/*
 * Place p joins its address's list (slot i) behind the places taken before
 * it, and counts there. A new place goes last at once; one that comes back
 * to its share walks back past the newer ones, at most the address's count.
 */
void prv_JoinAddressList(ProxyWaiting* ppw, uint32_t i, uint16_t p, uint32_t clientAddr)
{
    uint16_t usOlder = ppw->ausCount[i] == 0 ? 0 : ppw->ausLast[i];
    while (usOlder != 0 && prv_TakenAfter(ppw, usOlder, p)) usOlder = ppw->ausOlder[usOlder];
    const uint16_t usNewer = usOlder != 0 ? ppw->ausNewer[usOlder] : ppw->ausCount[i] == 0 ? 0 : ppw->ausFirst[i];
    ppw->ausOlder[p] = usOlder;
    ppw->ausNewer[p] = usNewer;
    if (usOlder != 0)
        ppw->ausNewer[usOlder] = p;
    else
        ppw->ausFirst[i] = p;
    if (usNewer != 0)
        ppw->ausOlder[usNewer] = p;
    else
        ppw->ausLast[i] = p;
    ppw->aulClient[i] = clientAddr;
    ppw->ausCount[i]++;
}

/* Gives the record a free place as the newest of its address's slot i, taken at the clock ulNow. */
void prv_TakeNumber(ProxyWaiting* ppw, uint32_t i, ConnectionRecord* pcr, uint32_t ulNow)
{
    const uint16_t p = ppw->usFree;
    ppw->usFree = ppw->ausNewer[p];
    ppw->apcrHolder[p] = pcr;
    pcr->usWaitPlace = p;
    ppw->aulTakenAt[p] = ++ppw->ulTakes;
    ppw->aulTakenTick[p] = ulNow;
    prv_JoinAddressList(ppw, i, p, pcr->clientAddr);
    ppw->ausHeld[i]++;
}

/* Place p's older neighbour when the place has left its address's share. */
constexpr uint16_t kOutOfShare = 0xFFFF;

bool prv_InShare(const ProxyWaiting* ppw, uint16_t p) { return ppw->ausOlder[p] != kOutOfShare; }

/* Takes place p out of its address's list (slot i); the place itself stays taken. */
void prv_LeaveAddressList(ProxyWaiting* ppw, uint32_t i, uint16_t p)
{
    const uint16_t usOlder = ppw->ausOlder[p];
    const uint16_t usNewer = ppw->ausNewer[p];
    if (usOlder != 0)
        ppw->ausNewer[usOlder] = usNewer;
    else
        ppw->ausFirst[i] = usNewer;
    if (usNewer != 0)
        ppw->ausOlder[usNewer] = usOlder;
    else
        ppw->ausLast[i] = usOlder;
    ppw->ausOlder[p] = 0;
    ppw->ausNewer[p] = 0;
}

/* Frees the record's place number, out of any address's list. */
void prv_ReleaseNumber(ProxyWaiting* ppw, ConnectionRecord* pcr)
{
    const uint16_t p = pcr->usWaitPlace;
    ppw->apcrHolder[p] = nullptr;
    ppw->ausOlder[p] = 0;
    ppw->ausNewer[p] = ppw->usFree;
    ppw->usFree = p;
    pcr->usWaitPlace = 0;
}

/* Takes the record's place out of its address's list (slot i) and frees it. */
void prv_FreeNumber(ProxyWaiting* ppw, uint32_t i, ConnectionRecord* pcr)
{
    prv_LeaveAddressList(ppw, i, pcr->usWaitPlace);
    prv_ReleaseNumber(ppw, pcr);
}

void prv_LinkNewest(ProxyWaiting* ppw, ConnectionRecord* pcr)
{
    pcr->pcrWaitOlder = ppw->pcrNewest;
    pcr->pcrWaitNewer = nullptr;
    if (ppw->pcrNewest != nullptr)
        ppw->pcrNewest->pcrWaitNewer = pcr;
    else
        ppw->pcrOldest = pcr;
    ppw->pcrNewest = pcr;
}

void prv_Unlink(ProxyWaiting* ppw, ConnectionRecord* pcr)
{
    if (pcr->pcrWaitOlder != nullptr)
        pcr->pcrWaitOlder->pcrWaitNewer = pcr->pcrWaitNewer;
    else
        ppw->pcrOldest = pcr->pcrWaitNewer;
    if (pcr->pcrWaitNewer != nullptr)
        pcr->pcrWaitNewer->pcrWaitOlder = pcr->pcrWaitOlder;
    else
        ppw->pcrNewest = pcr->pcrWaitOlder;
    pcr->pcrWaitOlder = nullptr;
    pcr->pcrWaitNewer = nullptr;
}

}  // namespace

void EXC_PWInit(ProxyWaiting* ppw)
{
    std::memset(ppw, 0, sizeof(*ppw));
    EXC_HostRandomBytes(&ppw->keyHome, sizeof(ppw->keyHome));
    for (uint32_t p = 1; p < EXC_CBR_MAX_WAITING; p++) ppw->ausNewer[p] = static_cast<uint16_t>(p + 1);
    ppw->usFree = 1;
}

uint32_t EXC_PWHome(const ProxyWaiting* ppw, uint32_t clientAddr)
{
    uint8_t aucAddr[sizeof(clientAddr)];
    std::memcpy(aucAddr, &clientAddr, sizeof(aucAddr));
    return static_cast<uint32_t>(EXC_SipHash<1, 3>(ppw->keyHome, aucAddr, sizeof(aucAddr))) & kMask;
}

EXC_PWTake EXC_PWTakePlace(ProxyWaiting* ppw, ConnectionRecord* pcr, uint32_t ulNow, bool bOutOfShare)
{
    EXC_ASSERT(!EXC_PWHolds(ppw, pcr));
    const uint32_t i = prv_Find(ppw, pcr->clientAddr);
    const bool bShort = ppw->ulTotal >= EXC_CBR_PLACES_SHORT;
    if (!bOutOfShare && bShort && ppw->ausCount[i] >= EXC_CBR_MAX_WAITING_PER_CLIENT) return EXC_PWTake::ClientFull;
    /* Places out of the share count here: one address never takes more than its share from the others. */
    if (ppw->ulTotal >= EXC_CBR_MAX_WAITING)
        return ppw->ausHeld[i] >= EXC_CBR_MAX_WAITING_PER_CLIENT ? EXC_PWTake::ClientFull : EXC_PWTake::AllTaken;
    EXC_ASSERT(ppw->usFree != 0);
    if (ppw->usFree == 0) return EXC_PWTake::AllTaken;
    prv_TakeNumber(ppw, i, pcr, ulNow);
    ppw->ulTotal++;
    prv_LinkNewest(ppw, pcr);
    if (bOutOfShare) EXC_PWLeaveShare(ppw, pcr);
    return EXC_PWTake::Taken;
}

void EXC_PWLeaveShare(ProxyWaiting* ppw, ConnectionRecord* pcr)
{
    if (!EXC_PWHolds(ppw, pcr) || !prv_InShare(ppw, pcr->usWaitPlace)) return;
    const uint32_t i = prv_Find(ppw, pcr->clientAddr);
    EXC_ASSERT(ppw->ausCount[i] != 0);
    if (ppw->ausCount[i] == 0) return;
    prv_LeaveAddressList(ppw, i, pcr->usWaitPlace);
    ppw->ausOlder[pcr->usWaitPlace] = kOutOfShare;
    ppw->ausCount[i]--;
}

void EXC_PWJoinShare(ProxyWaiting* ppw, ConnectionRecord* pcr)
{
    if (!EXC_PWHolds(ppw, pcr) || prv_InShare(ppw, pcr->usWaitPlace)) return;
    prv_JoinAddressList(ppw, prv_Find(ppw, pcr->clientAddr), pcr->usWaitPlace, pcr->clientAddr);
}

void EXC_PWGiveBack(ProxyWaiting* ppw, ConnectionRecord* pcr)
{
    if (!EXC_PWHolds(ppw, pcr)) return;
    prv_Unlink(ppw, pcr);
    const uint32_t i = prv_Find(ppw, pcr->clientAddr);
    const bool bInShare = prv_InShare(ppw, pcr->usWaitPlace);
    EXC_ASSERT(ppw->ausHeld[i] != 0 && ppw->ulTotal != 0 && (!bInShare || ppw->ausCount[i] != 0));
    if (bInShare && ppw->ausCount[i] != 0) {
        prv_FreeNumber(ppw, i, pcr);
        ppw->ausCount[i]--;
    } else {
        prv_ReleaseNumber(ppw, pcr);
    }
    if (ppw->ulTotal > 0) ppw->ulTotal--;
    if (ppw->ausHeld[i] != 0 && --ppw->ausHeld[i] == 0) prv_Empty(ppw, i);
}

bool EXC_PWHolds(const ProxyWaiting* ppw, const ConnectionRecord* pcr)
{
    const uint16_t p = pcr->usWaitPlace;
    return p != 0 && p <= EXC_CBR_MAX_WAITING && ppw->apcrHolder[p] == pcr;
}

ConnectionRecord* EXC_PWOldest(const ProxyWaiting* ppw) { return ppw->pcrOldest; }

ConnectionRecord* EXC_PWOldestOf(const ProxyWaiting* ppw, uint32_t clientAddr)
{
    const uint32_t i = prv_Find(ppw, clientAddr);
    return ppw->ausCount[i] == 0 ? nullptr : ppw->apcrHolder[ppw->ausFirst[i]];
}

uint32_t EXC_PWClientCount(const ProxyWaiting* ppw, uint32_t clientAddr)
{
    return ppw->ausCount[prv_Find(ppw, clientAddr)];
}

uint32_t EXC_PWClientHeld(const ProxyWaiting* ppw, uint32_t clientAddr)
{
    return ppw->ausHeld[prv_Find(ppw, clientAddr)];
}

bool EXC_PWOutOfShare(const ProxyWaiting* ppw, const ConnectionRecord* pcr)
{
    return EXC_PWHolds(ppw, pcr) && !prv_InShare(ppw, pcr->usWaitPlace);
}

bool EXC_PWMayGiveWay(const ProxyWaiting* ppw, const ConnectionRecord* pcr, uint32_t ulNow)
{
    return EXC_PWHolds(ppw, pcr) && ulNow - ppw->aulTakenTick[pcr->usWaitPlace] >= EXC_CBR_PLACE_HOLD_TICKS;
}
