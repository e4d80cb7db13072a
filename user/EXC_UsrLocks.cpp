/*
 * Locks of the user-space host: one SysV semaphore set per lock, shared by
 * every process attached to the segment.
 *
 * A take waits for the value 0 and adds 1 in one atomic semop (how it
 * waits: prv_Take); a release subtracts 1 without waiting, so releasing a
 * free lock fails at once instead of blocking. Both carry SEM_UNDO: the
 * system gives back every lock a process holds when it ends, also when it
 * is killed. A process that takes a lock it already holds waits for ever,
 * as with a spin lock.
 *
 * Sets are made with mode 0600; a set found existing is used only when it
 * belongs to this user (another local user could otherwise hold or release
 * the executor's locks). The set's system id is looked up anew for every
 * operation (ftok, semget), so processes that attach later always find the
 * current sets; the benchmark can switch on a per-process id cache.
 *
 * The executor's locks (EXC_Host.h) keep their UsrLock in the lock's handle.
 * A take or release that fails is counted; the command entry then answers
 * the command as failed (EXC_UsrCommand.cpp).
 */
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "EXC_Host.h"
#include "EXC_UsrShared.h"

namespace {

uint32_t s_ulTakeFailures = 0;
bool s_bCacheIds = false;
/* Cached system ids plus one: 0 means not looked up. */
int32_t s_aiCachedIdPlus1[EXC_USR_MAX_LOCK_ID + 1];
uint64_t s_ullLockNanos = 0;
uint64_t s_ullLockCalls = 0;

key_t prv_Key(int32_t iLockId) { return ftok(EXC_UsrKeyPath(), iLockId); }

/* The set belongs to this user; a set with wider rights is narrowed to 0600. */
bool prv_bOwned(int32_t iSemId)
{
    semid_ds ds{};
    if (semctl(iSemId, 0, IPC_STAT, &ds) != 0) return false;
    if (ds.sem_perm.uid != geteuid() || ds.sem_perm.cuid != geteuid()) return false;
    if ((ds.sem_perm.mode & 0777) != 0600) {
        ds.sem_perm.mode = 0600;
        if (semctl(iSemId, 0, IPC_SET, &ds) != 0) return false;
    }
    return true;
}

bool prv_bValidId(int32_t iLockId) { return iLockId > 0 && iLockId <= EXC_USR_MAX_LOCK_ID; }

int32_t prv_LookUp(int32_t iLockId)
{
    if (!prv_bValidId(iLockId)) return -1;
    key_t key = prv_Key(iLockId);
    if (key == -1) return -1;
    return semget(key, 1, 0600);
}

/*
 * A take first tries a few times without waiting, a short pause apart: a
 * command holds lockConfig for a few microseconds, so a waiter whose holder
 * is running gets the lock without sleeping. Only then does it sleep, and it
 * sleeps until the lock is free rather than queueing the take itself: a
 * queued take is completed by the releasing process on the sleeper's behalf,
 * so the lock would stay held until the sleeper is scheduled, and under
 * contention every command would wait for a wake-up. Woken, it tries again.
 */
constexpr int kTakeTries = 5;
constexpr int kPausesBetweenTries = 50;

int prv_Semop(int32_t iSemId, sembuf* aops, size_t n)
{
    int rc;
    do rc = semop(iSemId, aops, n);
    while (rc != 0 && errno == EINTR);
    return rc;
}

void prv_Pause()
{
    for (int i = 0; i < kPausesBetweenTries; i++) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        __asm__ __volatile__("" ::: "memory");
#endif
    }
}

/* Waits until the value is 0 and adds 1, in one semop, with undo: 0 or -1. */
int prv_Take(int32_t iSemId)
{
    sembuf aopsTake[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO | IPC_NOWAIT}};
    sembuf opWaitFree = {0, 0, 0};
    for (;;) {
        for (int iTry = 0; iTry < kTakeTries; iTry++) {
            if (prv_Semop(iSemId, aopsTake, 2) == 0) return 0;
            if (errno != EAGAIN) return -1;
            prv_Pause();
        }
        if (prv_Semop(iSemId, &opWaitFree, 1) != 0) return -1;
    }
}

/* Subtracts 1 with undo, without waiting: fails at once on a free lock. */
int prv_Release(int32_t iSemId)
{
    sembuf opRelease = {0, -1, SEM_UNDO | IPC_NOWAIT};
    return prv_Semop(iSemId, &opRelease, 1);
}

/* A take or release on the lock's set; when a cached id went stale, once more with a fresh one. */
int32_t prv_Op(UsrLock* plock, bool bTake)
{
    for (int iTry = 0; iTry < 2; iTry++) {
        int32_t iSemId = EXC_UsrLockGetId(plock);
        if (iSemId < 0) return -1;
        if ((bTake ? prv_Take(iSemId) : prv_Release(iSemId)) == 0) return 0;
        if (!s_bCacheIds || (errno != EINVAL && errno != EIDRM)) break;
        s_aiCachedIdPlus1[plock->iLockId] = 0;
    }
    EXC_USRLOG(EXC_USR_LOG_LOCKS, "semop %s for semaphore %x failed.\nErrno:  %d\n", bTake ? "lock" : "unlock",
               plock->iLockId, errno);
    return -1;
}

/* Times a lock call for the benchmark's share of time in the semaphores. */
class prv_Timed {
public:
    prv_Timed() : m_t0(std::chrono::steady_clock::now()) {}
    ~prv_Timed()
    {
        s_ullLockNanos += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_t0).count());
        s_ullLockCalls++;
    }

private:
    std::chrono::steady_clock::time_point m_t0;
};

UsrLock* prv_UsrLockOf(EXC_HostLock* plock)
{
    static_assert(sizeof(UsrLock) == sizeof(plock->iHandle));
    return reinterpret_cast<UsrLock*>(&plock->iHandle);
}

}  // namespace

int32_t EXC_UsrLockInit(UsrLock* plock)
{
    if (plock->iLockId == 0) {
        if (pSemIDCt == nullptr) return -1;
        *pSemIDCt += 1;
        plock->iLockId = *pSemIDCt + 3;
        EXC_USRLOG(EXC_USR_LOG_LOCKS, "Generated lock id:  %d\n", plock->iLockId);
    }
    /* ftok keeps only the low 8 bits of the id: a larger one would name another lock's set. */
    if (!prv_bValidId(plock->iLockId)) return -1;
    key_t key = prv_Key(plock->iLockId);
    if (key == -1) return -1;
    int32_t iSemId = semget(key, 1, IPC_CREAT | 0600);
    if (iSemId < 0 || !prv_bOwned(iSemId)) {
        EXC_USRLOG(EXC_USR_LOG_LOCKS, "semget for lock id %d failed or not owned.\nErrno:  %d\n", plock->iLockId,
                   errno);
        return -1;
    }
    if (s_bCacheIds) s_aiCachedIdPlus1[plock->iLockId] = iSemId + 1;
    return 0;
}

int32_t EXC_UsrLockGetId(UsrLock* plock)
{
    if (!prv_bValidId(plock->iLockId)) return -1;
    if (!s_bCacheIds) return prv_LookUp(plock->iLockId);
    int32_t& iCached = s_aiCachedIdPlus1[plock->iLockId];
    if (iCached == 0) {
        int32_t iSemId = prv_LookUp(plock->iLockId);
        if (iSemId < 0) return -1;
        iCached = iSemId + 1;
    }
    return iCached - 1;
}

int32_t EXC_UsrLockLock(UsrLock* plock)
{
    prv_Timed t;
    return prv_Op(plock, true);
}

int32_t EXC_UsrLockUnlock(UsrLock* plock)
{
    prv_Timed t;
    return prv_Op(plock, false);
}

void EXC_UsrLockFree(UsrLock* plock)
{
    int32_t iSemId = prv_LookUp(plock->iLockId);
    if (prv_bValidId(plock->iLockId)) s_aiCachedIdPlus1[plock->iLockId] = 0;
    if (iSemId < 0 || semctl(iSemId, 0, IPC_RMID) != 0)
        EXC_USRLOG(EXC_USR_LOG_LOCKS, "removing the set of lock id %d failed.\nErrno:  %d\n", plock->iLockId, errno);
}

uint32_t EXC_UsrLockTakeFailures()
{
    uint32_t ul = s_ulTakeFailures;
    s_ulTakeFailures = 0;
    return ul;
}

void EXC_UsrLockCacheIds(bool bCache)
{
    s_bCacheIds = bCache;
    for (int32_t& i : s_aiCachedIdPlus1) i = 0;
}

uint64_t EXC_UsrLockNanos() { return s_ullLockNanos; }
uint64_t EXC_UsrLockCalls() { return s_ullLockCalls; }

/* ---- the executor's locks (host operations) ---- */

void EXC_HostLockInit(EXC_HostLock* plock, uint32_t ulWhich)
{
    plock->ulWhich = ulWhich;
    plock->iHandle = 0;
    std::memset(plock->aullState, 0, sizeof(plock->aullState));
    if (EXC_UsrLockInit(prv_UsrLockOf(plock)) != 0) s_ulTakeFailures++;
}

void EXC_HostLockDestroy(EXC_HostLock* plock) { EXC_UsrLockFree(prv_UsrLockOf(plock)); }

void EXC_HostLockTake(EXC_HostLock* plock)
{
    if (EXC_UsrLockLock(prv_UsrLockOf(plock)) != 0) s_ulTakeFailures++;
}

void EXC_HostLockRelease(EXC_HostLock* plock)
{
    if (EXC_UsrLockUnlock(prv_UsrLockOf(plock)) != 0) s_ulTakeFailures++;
}
