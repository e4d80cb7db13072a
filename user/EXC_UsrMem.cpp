/*
 * The pool of the user-space host: a bump allocator inside the shared
 * segment, from the byte after its header to 3 bytes before the segment's
 * end. Blocks start on 16-byte boundaries (the core keeps 64-bit fields and
 * pointers in them); there is no block header and nothing is given back
 * before the segment is removed. The pool lock (id 3) is innermost and is
 * held only for the pointer bump.
 */
#include <cstdint>

#include "EXC_Host.h"
#include "EXC_UsrShared.h"

UsrMem* pumUsrMem = nullptr;

int32_t EXC_UsrMemInitLock()
{
    pumUsrMem->lock.iLockId = EXC_USR_POOL_LOCK_ID;
    pumUsrMem->pLock = &pumUsrMem->lock;
    return EXC_UsrLockInit(pumUsrMem->pLock);
}

int32_t EXC_UsrMemInit()
{
    if (pumUsrMem == nullptr) return -1;
    int32_t iRC = EXC_UsrMemInitLock();
    if (iRC != 0) return iRC;
    pumUsrMem->pcNextFree = reinterpret_cast<uint8_t*>(pumUsrMem) + sizeof(UsrMem);
    return 0;
}

namespace {

uint8_t* prv_Aligned(uint8_t* p)
{
    uintptr_t u = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<uint8_t*>((u + EXC_USR_ALIGN - 1) & ~static_cast<uintptr_t>(EXC_USR_ALIGN - 1));
}

}  // namespace

void* EXC_UsrMemAlloc(int32_t iBytes)
{
    if (pumUsrMem == nullptr) {
        EXC_USRLOG(EXC_USR_LOG_POOL, "Pointer to shared memory pool, pumUsrMem is NULL\n");
        return nullptr;
    }
    if (iBytes <= 0) {
        EXC_USRLOG(EXC_USR_LOG_POOL, "Bytes requested:  %d, is <= 0\n", iBytes);
        return nullptr;
    }
    /* Without the pool lock two processes could be handed the same bytes. */
    if (EXC_UsrLockLock(pumUsrMem->pLock) != 0) return nullptr;
    uint8_t* pucLast = EXC_UsrPoolLimit();
    uint8_t* pucStart = prv_Aligned(pumUsrMem->pcNextFree);
    if (pucStart > pucLast || static_cast<uintptr_t>(pucLast - pucStart) < static_cast<uintptr_t>(iBytes) - 1) {
        EXC_UsrLockUnlock(pumUsrMem->pLock);
        EXC_USRLOG(EXC_USR_LOG_POOL, "Bytes requested:  %d, exceeded memory available\n", iBytes);
        return nullptr;
    }
    pumUsrMem->pcNextFree = pucStart + iBytes;
    EXC_UsrLockUnlock(pumUsrMem->pLock);
    EXC_USRLOG(EXC_USR_LOG_POOL, "Exiting EXC_UsrMemAlloc with memory pointer:  %p\nNext free byte:  %p\n",
               static_cast<void*>(pucStart), static_cast<void*>(pucStart + iBytes));
    return pucStart;
}

void EXC_UsrMemFree(void*) {}

void EXC_UsrMemLockFree()
{
    if (pumUsrMem != nullptr) EXC_UsrLockFree(&pumUsrMem->lock);
}

/* ---- host operations ---- */

void* EXC_HostAlloc(uint32_t ulSize, int32_t)
{
    if (ulSize > static_cast<uint32_t>(INT32_MAX)) return nullptr;
    return EXC_UsrMemAlloc(static_cast<int32_t>(ulSize));
}

void EXC_HostFree(void* p) { EXC_UsrMemFree(p); }
