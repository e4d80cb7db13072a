/*
 * The index-linked queue package: see EXC_HaQueue.h.
 *
 * a_ptr holds every entry; a_q the descriptors. Invariants: every entry is in
 * exactly one queue (the free list, descriptor 0, included); a queue's count
 * is the length of its chain; the first entry's prev and the last entry's
 * next are -1; an empty queue has head and tail -1. Entries are taken from
 * the free list's head and given back at its tail, so freed entries are
 * reused in the order they were freed. No lock here: callers hold lockConfig.
 */
#include <cstring>

#include "EXC_HaFsm.h"
#include "EXC_HaQueue.h"
#include "EXC_HaQueueOps.h"

namespace {

// Every queue entry lives in this one array, and queues link entries by index. An entry carries a
// data pointer and inline bytes; when data is null, the inline bytes are the record.
QueueEntry a_ptr[EXC_Q_NUM_ENTRIES];
// Slot 0 is the free list, and handles 1 and up are the queues that f_createQ hands out. A slot
// counts as used while the first byte of its name is not zero.
QueueDescriptor a_q[EXC_Q_NUM_QUEUES];

constexpr int32_t FREE_Q = 0;

// Descriptor 0 also passes this test, because f_initQ gives it a name.
bool prv_InUse(int32_t h) { return h >= 0 && h < EXC_Q_NUM_QUEUES && a_q[h].name[0] != 0; }

void prv_Unlink(QueueDescriptor* pq, int32_t i)
{
    QueueEntry* pe = &a_ptr[i];
    if (pe->prev == EXC_Q_NONE)
        pq->head = pe->next;
    else
        a_ptr[pe->prev].next = pe->next;
    if (pe->next == EXC_Q_NONE)
        pq->tail = pe->prev;
    else
        a_ptr[pe->next].prev = pe->prev;
    // Clearing the cursor here means a later mode 2 or 3 call to f_queryQ returns null instead of
    // stepping from an unlinked entry.
    if (pq->cursor == i) pq->cursor = EXC_Q_NONE;
    pe->prev = pe->next = EXC_Q_NONE;
    pq->count--;
}

void prv_Append(QueueDescriptor* pq, int32_t i)
{
    QueueEntry* pe = &a_ptr[i];
    pe->prev = pq->tail;
    pe->next = EXC_Q_NONE;
    if (pq->tail == EXC_Q_NONE)
        pq->head = i;
    else
        a_ptr[pq->tail].next = i;
    pq->tail = i;
    pq->count++;
}

/* Links entry i in front of entry iBefore of the queue. */
void prv_InsertBefore(QueueDescriptor* pq, int32_t i, int32_t iBefore)
{
    QueueEntry* pe = &a_ptr[i];
    QueueEntry* pb = &a_ptr[iBefore];
    pe->next = iBefore;
    pe->prev = pb->prev;
    if (pb->prev == EXC_Q_NONE)
        pq->head = i;
    else
        a_ptr[pb->prev].next = i;
    pb->prev = i;
    pq->count++;
}

/* Takes the free list's head entry holding pData; -1 when none is free. */
int32_t prv_TakeFree(void* pData)
{
    int32_t i = a_q[FREE_Q].head;
    if (i == EXC_Q_NONE) return EXC_Q_NONE;
    prv_Unlink(&a_q[FREE_Q], i);
    // The inline bytes are not cleared, so a reused entry still holds whatever the last user wrote
    // there. f_putQ callers that use the inline bytes overwrite them, as HaChgReach does with
    // memset.
    a_ptr[i].data = pData;
    return i;
}

void prv_GiveBack(int32_t i)
{
    a_ptr[i].data = nullptr;
    prv_Append(&a_q[FREE_Q], i);
}

int32_t prv_FindPtr(const QueueDescriptor* pq, const void* pData)
{
    for (int32_t i = pq->head; i != EXC_Q_NONE; i = a_ptr[i].next)
        if (a_ptr[i].data == pData) return i;
    return EXC_Q_NONE;
}

int prv_CompareKey(const QueueDescriptor* pq, int32_t i, const void* pKey)
{
    const uint8_t* pucEntry = static_cast<const uint8_t*>(a_ptr[i].data) + pq->keyOffset;
    // Keys compare bytewise with memcmp over keyLength bytes at keyOffset. Multi-byte integers
    // therefore sort by byte order, not by numeric value.
    return std::memcmp(pucEntry, pKey, static_cast<size_t>(pq->keyLength));
}

/* The entry where a keyed walk stops: first key not below (ordered) or equal (unordered); -1 at the end. */
int32_t prv_KeyWalk(const QueueDescriptor* pq, const void* pKey)
{
    for (int32_t i = pq->head; i != EXC_Q_NONE; i = a_ptr[i].next) {
        // An inline entry has no data pointer to read a key through, so keyed walks never stop on
        // it.
        if (a_ptr[i].data == nullptr) continue;
        int iCmp = prv_CompareKey(pq, i, pKey);
        // In an ordered queue with keys 3, 5, 5, 8, a walk for key 5 stops at the first 5. A walk
        // for key 4 also stops at that 5, which is why callers recheck equality.
        if (pq->ordered ? iCmp >= 0 : iCmp == 0) return i;
    }
    return EXC_Q_NONE;
}

void prv_MarkUnused(QueueDescriptor* pq)
{
    std::memset(pq->name, 0, sizeof(pq->name));
    pq->head = pq->tail = EXC_Q_NONE;
    pq->count = 0;
    pq->cursor = EXC_Q_NONE;
}

}  // namespace

void f_initQ()
{
    for (int32_t i = 0; i < EXC_Q_NUM_ENTRIES; i++) {
        // For entry 0, i - 1 gives -1, the no-entry value. Every entry starts linked on the free
        // list in index order.
        a_ptr[i].prev = i - 1;
        a_ptr[i].next = i + 1 < EXC_Q_NUM_ENTRIES ? i + 1 : EXC_Q_NONE;
        a_ptr[i].data = nullptr;
    }
    for (int32_t h = 1; h < EXC_Q_NUM_QUEUES; h++) prv_MarkUnused(&a_q[h]);
    QueueDescriptor* pfree = &a_q[FREE_Q];
    std::memset(pfree, 0, sizeof(*pfree));
    std::memcpy(pfree->name, "FREE_POINTERS   ", EXC_Q_NAME_LEN);
    pfree->head = 0;
    pfree->tail = EXC_Q_NUM_ENTRIES - 1;
    pfree->count = EXC_Q_NUM_ENTRIES;
    pfree->cursor = EXC_Q_NONE;
}

int32_t f_createQ(const char* pszName, int32_t iKeyOffset, int32_t iKeyLength, int32_t iOrdered)
{
    // Returns 0, not a handle, when the key length is zero or the ordered flag is above 1. Handle
    // 0 is the free list, so 0 never names a new queue.
    if (iKeyLength == 0 || iOrdered > 1) return 0;
    for (int32_t h = 1; h < EXC_Q_NUM_QUEUES; h++) {
        QueueDescriptor* pq = &a_q[h];
        if (pq->name[0] != 0) continue;
        // Names are padded with spaces to EXC_Q_NAME_LEN and cut off if longer. A null or empty
        // name becomes the default, so name[0] is nonzero and the slot reads as used.
        const char* pszUse = (pszName == nullptr || pszName[0] == 0) ? "Q00001" : pszName;
        std::memset(pq->name, ' ', EXC_Q_NAME_LEN);
        for (uint32_t k = 0; k < EXC_Q_NAME_LEN && pszUse[k] != 0; k++) pq->name[k] = pszUse[k];
        pq->keyOffset = iKeyOffset;
        pq->keyLength = iKeyLength;
        pq->ordered = iOrdered;
        pq->head = pq->tail = EXC_Q_NONE;
        pq->count = 0;
        pq->cursor = EXC_Q_NONE;
        return h;
    }
    return -5;
}

int32_t f_deleteQ(int32_t iHandle)
{
    if (iHandle < 0 || iHandle >= EXC_Q_NUM_QUEUES) return -1;
    QueueDescriptor* pq = &a_q[iHandle];
    if (pq->name[0] == 0) return -8;
    // A queue that still holds entries cannot be deleted (-3), because its entries would never go
    // back to the free list.
    if (pq->count != 0) return -3;
    prv_MarkUnused(pq);
    return 0;
}

void* f_putQ(int32_t iHandle, void* pData)
{
    if (!prv_InUse(iHandle)) return nullptr;
    int32_t i = prv_TakeFree(pData);
    if (i == EXC_Q_NONE) return nullptr;
    prv_Append(&a_q[iHandle], i);
    // The returned pointer is the entry's inline storage, whether or not pData was given. Callers
    // that pass null write their record there.
    return a_ptr[i].aucInline;
}

void* f_getQ(int32_t iHandle)
{
    if (!prv_InUse(iHandle)) return nullptr;
    QueueDescriptor* pq = &a_q[iHandle];
    int32_t i = pq->head;
    if (i == EXC_Q_NONE) return nullptr;
    prv_Unlink(pq, i);
    // The entry goes back to the free list, but its inline bytes stay in place until f_putQ or an
    // insert takes that entry again. Because freed entries go to the free list's tail, that
    // happens only after every entry ahead of it is taken.
    void* pResult = a_ptr[i].data != nullptr ? a_ptr[i].data : a_ptr[i].aucInline;
    prv_GiveBack(i);
    return pResult;
}

int32_t f_countQ(int32_t iHandle)
{
    if (!prv_InUse(iHandle)) return 1;
    return a_q[iHandle].count;
}

void* f_queryQ(int32_t iHandle, void* pData, int32_t iMode)
{
    if (!prv_InUse(iHandle)) return nullptr;
    QueueDescriptor* pq = &a_q[iHandle];
    if (pq->head == EXC_Q_NONE) return nullptr;
    int32_t iReached = EXC_Q_NONE;
    // Mode 0 sets the cursor to the head and mode 1 to the tail. Modes 2 and 3 search from the
    // cursor for the entry holding pData, then move one entry forward (2) or back (3). Any other
    // mode returns null.
    if (iMode == 0) {
        iReached = pq->head;
    } else if (iMode == 1) {
        iReached = pq->tail;
    } else if (iMode == 2 || iMode == 3) {
        if (pData == nullptr || pq->cursor == EXC_Q_NONE) return nullptr;
        for (int32_t i = pq->cursor; i != EXC_Q_NONE; i = iMode == 2 ? a_ptr[i].next : a_ptr[i].prev) {
            if (a_ptr[i].data != pData) continue;
            iReached = iMode == 2 ? a_ptr[i].next : a_ptr[i].prev;
            break;
        }
    }
    if (iReached == EXC_Q_NONE) return nullptr;
    pq->cursor = iReached;
    // The result can be null while a valid entry was reached, if that entry holds inline data.
    return a_ptr[iReached].data;
}

void* f_insertQptr(int32_t iHandle, void* pNew, void* pExisting)
{
    if (!prv_InUse(iHandle) || pNew == nullptr) return nullptr;
    QueueDescriptor* pq = &a_q[iHandle];
    // With no pExisting, the new entry is appended. Otherwise it goes in front of the entry whose
    // data pointer equals pExisting.
    if (pExisting == nullptr) return f_putQ(iHandle, pNew) != nullptr ? pNew : nullptr;
    int32_t iAt = prv_FindPtr(pq, pExisting);
    if (iAt == EXC_Q_NONE) return nullptr;
    int32_t i = prv_TakeFree(pNew);
    if (i == EXC_Q_NONE) return nullptr;
    prv_InsertBefore(pq, i, iAt);
    return pNew;
}

void* f_removeQptr(int32_t iHandle, void* pData)
{
    if (!prv_InUse(iHandle) || pData == nullptr) return nullptr;
    QueueDescriptor* pq = &a_q[iHandle];
    int32_t i = prv_FindPtr(pq, pData);
    if (i == EXC_Q_NONE) return nullptr;
    prv_Unlink(pq, i);
    prv_GiveBack(i);
    return pData;
}

void* f_replaceQptr(int32_t iHandle, void* pNew, void* pOld)
{
    if (!prv_InUse(iHandle) || pNew == nullptr || pOld == nullptr) return nullptr;
    int32_t i = prv_FindPtr(&a_q[iHandle], pOld);
    if (i == EXC_Q_NONE) return nullptr;
    // Only the pointer changes; the entry keeps its place in the chain.
    a_ptr[i].data = pNew;
    return pNew;
}

void* f_searchQ(int32_t iHandle, const void* pKey)
{
    if (!prv_InUse(iHandle) || pKey == nullptr) return nullptr;
    const QueueDescriptor* pq = &a_q[iHandle];
    int32_t i = prv_KeyWalk(pq, pKey);
    if (i == EXC_Q_NONE || prv_CompareKey(pq, i, pKey) != 0) return nullptr;
    return a_ptr[i].data;
}

void* f_insertQ(int32_t iHandle, void* pData)
{
    if (!prv_InUse(iHandle) || pData == nullptr) return nullptr;
    QueueDescriptor* pq = &a_q[iHandle];
    if (!pq->ordered) return f_putQ(iHandle, pData);
    // The new entry goes before the first entry with an equal or greater key. Among equal keys,
    // the newest therefore comes first.
    int32_t iAt = prv_KeyWalk(pq, static_cast<uint8_t*>(pData) + pq->keyOffset);
    int32_t i = prv_TakeFree(pData);
    if (i == EXC_Q_NONE) return nullptr;
    if (iAt == EXC_Q_NONE)
        prv_Append(pq, i);
    else
        prv_InsertBefore(pq, i, iAt);
    return pData;
}

void* f_removeQ(int32_t iHandle, void* pRecord)
{
    if (!prv_InUse(iHandle) || pRecord == nullptr) return nullptr;
    QueueDescriptor* pq = &a_q[iHandle];
    const uint8_t* pucKey = static_cast<uint8_t*>(pRecord) + pq->keyOffset;
    int32_t i = prv_KeyWalk(pq, pucKey);
    if (i == EXC_Q_NONE || prv_CompareKey(pq, i, pucKey) != 0) return nullptr;
    void* pResult = a_ptr[i].data;
    prv_Unlink(pq, i);
    prv_GiveBack(i);
    return pResult;
}

int32_t f_printQ(int32_t iHandle) { return prv_InUse(iHandle) ? 0 : -1; }

void f_dumpQ() {}

void* EXC_QPeek(int32_t iHandle, int32_t n)
{
    if (!prv_InUse(iHandle) || n < 0) return nullptr;
    int32_t i = a_q[iHandle].head;
    // n counts from 0 at the head. Peeking takes nothing out of the queue, so the HA builders can
    // read ahead and drop entries only after a send succeeds.
    for (int32_t k = 0; k < n && i != EXC_Q_NONE; k++) i = a_ptr[i].next;
    if (i == EXC_Q_NONE) return nullptr;
    return a_ptr[i].data != nullptr ? a_ptr[i].data : a_ptr[i].aucInline;
}
