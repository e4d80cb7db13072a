/*
 * The executor's host operations in the kernel module.
 *
 * Every executor lock is a spin lock taken with the caller's interrupt flag
 * saved and interrupts disabled, rwlockConfigUpdate a reader-writer lock
 * taken for writing the same way (nothing reads it). The lock word lives at
 * the start of the lock's state, the saved flag in the next word, written
 * only by the holder. Allocation that may wait asks for KL_GFP_KERNEL, the
 * rest for KL_GFP_ATOMIC. The time is getZtTime.
 *
 * Each thread also keeps the executor locks it holds, to report any take
 * that breaks the executor's nesting order (EXC_LockNestingFault). A failed
 * assertion is reported as a broken rule of the layer.
 */
#include <cstdio>
#include <cstring>
#include <new>

#include "EXC_Host.h"
#include "EXC_Linux.h"

namespace {

constexpr uint32_t EXC_MAX_NESTED = 16;

thread_local uint32_t t_aulHeld[EXC_MAX_NESTED];
thread_local uint32_t t_ulNumHeld = 0;

static_assert(sizeof(kl_spinlock_t) <= sizeof(uint64_t), "spin lock fits one state word");
static_assert(sizeof(kl_rwlock_t) <= sizeof(uint64_t), "reader-writer lock fits one state word");

kl_spinlock_t* prv_Spin(EXC_HostLock* plock) { return reinterpret_cast<kl_spinlock_t*>(&plock->aullState[0]); }
kl_rwlock_t* prv_Rw(EXC_HostLock* plock) { return reinterpret_cast<kl_rwlock_t*>(&plock->aullState[0]); }


void prv_Report(const char* pszWhat, uint32_t ulWhich, uint32_t ulInside)
{
    char text[128];
    std::snprintf(text, sizeof(text), "executor lock %u %s (inside lock %u)", ulWhich, pszWhat, ulInside);
    kl_debug_violation(text);
}

/* Checks a take against the locks this thread holds (the core's nesting rule), then records it. */
void prv_NoteTake(uint32_t ulWhich)
{
    uint32_t ulInside = ulWhich;
    EXC_LockNesting fault = EXC_LockNestingFault(ulWhich, t_aulHeld, t_ulNumHeld, &ulInside);
    if (fault != EXC_LOCK_NESTING_OK) prv_Report(EXC_LockNestingText(fault), ulWhich, ulInside);
    if (t_ulNumHeld < EXC_MAX_NESTED) t_aulHeld[t_ulNumHeld++] = ulWhich;
}

void prv_NoteRelease(uint32_t ulWhich)
{
    for (uint32_t i = t_ulNumHeld; i > 0; i--) {
        if (t_aulHeld[i - 1] == ulWhich) {
            std::memmove(&t_aulHeld[i - 1], &t_aulHeld[i], (t_ulNumHeld - i) * sizeof(uint32_t));
            t_ulNumHeld--;
            return;
        }
    }
    prv_Report("released but not held", ulWhich, ulWhich);
}

}  // namespace

void EXC_HostLockInit(EXC_HostLock* plock, uint32_t ulWhich)
{
    plock->ulWhich = ulWhich;
    plock->iHandle = 0;
    std::memset(plock->aullState, 0, sizeof(plock->aullState));
    if (ulWhich == EXC_LOCK_CONFIG_UPDATE)
        kl_rwlock_init(new (&plock->aullState[0]) kl_rwlock_t);
    else
        kl_spin_lock_init(new (&plock->aullState[0]) kl_spinlock_t);
}

void EXC_HostLockDestroy(EXC_HostLock* plock) { std::memset(plock->aullState, 0, sizeof(plock->aullState)); }

void EXC_HostLockTake(EXC_HostLock* plock)
{
    prv_NoteTake(plock->ulWhich);
    kl_irqflags_t flags;
    if (plock->ulWhich == EXC_LOCK_CONFIG_UPDATE)
        kl_write_lock_irqsave(prv_Rw(plock), &flags);
    else
        kl_spin_lock_irqsave(prv_Spin(plock), &flags);
    plock->aullState[1] = flags;
}

void EXC_HostLockRelease(EXC_HostLock* plock)
{
    kl_irqflags_t flags = plock->aullState[1];
    if (plock->ulWhich == EXC_LOCK_CONFIG_UPDATE)
        kl_write_unlock_irqrestore(prv_Rw(plock), flags);
    else
        kl_spin_unlock_irqrestore(prv_Spin(plock), flags);
    prv_NoteRelease(plock->ulWhich);
}

uint32_t EXC_HostTime() { return getZtTime(); }

void* EXC_HostAlloc(uint32_t ulSize, int32_t bMayWait)
{
    return kl_kmalloc(ulSize, bMayWait != 0 ? KL_GFP_KERNEL : KL_GFP_ATOMIC);
}

void EXC_HostFree(void* p) { kl_kfree(p); }

void EXC_HostRandomBytes(void* p, uint32_t ulLen) { kl_get_random_bytes(p, ulLen); }

/* The module has no denial-of-service guard to configure: the command always fails here. */
int32_t EXC_DOS_Attack(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t) { return -1; }

void EXC_HostLogOverflow() { kl_printk("<1>EXC_Log: buffer overflow!\n"); }

void EXC_HostAssertFailed(const char* pszExpr, const char* pszFile, int32_t iLine)
{
    char text[256];
    std::snprintf(text, sizeof(text), "executor assertion %s failed at %s:%d", pszExpr, pszFile, iLine);
    kl_printk("<1>%s\n", text);
    kl_debug_violation(text);
}
