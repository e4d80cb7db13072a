/*
 * The life cycle of the shared-memory executor: create, attach, test,
 * detach, remove.
 *
 * The owner (EXC_UsrExecutorInit) creates the segment exclusively with mode
 * 0600, attaches it at a fixed address, clears it, makes the header lock and
 * starts the executor inside it under that lock; the others attach at the
 * owner's address, read from the segment. The header lock serialises
 * creation, removal and every reading of iStarted.
 *
 * Made safe: a segment found existing is used only when it belongs to this
 * user and has mode 0600 (its pointers are followed by every attached
 * process). A segment whose creator is gone (the owner ended without
 * EXC_UsrExecutorTerm) is removed by the next EXC_UsrExecutorInit, and a
 * process still attached to it moves to the new one at its next
 * EXC_UsrExecutorStarted. EXC_UsrExecutorTerm also detaches the caller;
 * a detached process runs no command (the core's pointers are cleared).
 */
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "EXC_Executor.h"
#include "EXC_UsrShared.h"
#include "kavu.h"

SharedData* psdSharedData = nullptr;
int32_t* pSemIDCt = nullptr;

namespace {

key_t ktShmMemKey = -1;
int32_t iShmMemId = -1;

#if defined(__SANITIZE_ADDRESS__)
/* The sanitizer's shadow memory starts just below 2 GiB: its builds use an address it leaves free. */
void* const kpvOwnerAddress = reinterpret_cast<void*>(0x500000000000ull);
#else
/* Just below 2 GiB, as on the 32-bit target; the system rounds it down to its attach granularity. */
void* const kpvOwnerAddress = reinterpret_cast<void*>((1ull << 31) - 1 - EXC_USR_SEGMENT_SIZE);
#endif

key_t prv_Key()
{
    key_t key = ftok(EXC_UsrKeyPath(), 1);
    EXC_USRLOG(EXC_USR_LOG_LIFE, "ftok(%s, 1) = %x, errno %d\n", EXC_UsrKeyPath(), static_cast<unsigned>(key),
               key == -1 ? errno : 0);
    return key;
}

/* The segment belongs to this user and only this user may use it. */
bool prv_bOwned(int32_t iId, shmid_ds* pds)
{
    if (shmctl(iId, IPC_STAT, pds) != 0) return false;
    const bool bOk = pds->shm_perm.uid == geteuid() && pds->shm_perm.cuid == geteuid() &&
                     (pds->shm_perm.mode & 0777) == 0600;
    if (!bOk) EXC_USRLOG(EXC_USR_LOG_LIFE, "segment %d is not owned by this user or is open to others\n", iId);
    return bOk;
}

bool prv_bProcessGone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

/*
 * A segment under the key whose creator has ended is left from a crash: it
 * is marked for removal (gone after its last detach) and the key is free.
 */
bool prv_bRemoveStale(key_t key)
{
    int32_t iOld = shmget(key, 0, 0600);
    shmid_ds ds{};
    if (iOld < 0 || !prv_bOwned(iOld, &ds) || !prv_bProcessGone(ds.shm_cpid)) return false;
    const bool bRemoved = shmctl(iOld, IPC_RMID, nullptr) == 0;
    EXC_USRLOG(EXC_USR_LOG_LIFE, "segment %d left by ended process %d removed: %d\n", iOld,
               static_cast<int>(ds.shm_cpid), bRemoved ? 1 : 0);
    return bRemoved;
}

SharedData* prv_Attach(int32_t iId, void* pvAt)
{
    void* pv = shmat(iId, pvAt, pvAt != nullptr ? SHM_RND : 0);
    EXC_USRLOG(EXC_USR_LOG_LIFE, "shmat(%d, %p) = %p, errno %d\n", iId, pvAt, pv, pv == reinterpret_cast<void*>(-1) ? errno : 0);
    if (pv == reinterpret_cast<void*>(-1)) return nullptr;
    /* Attaching at the owner's address must give exactly that address. */
    if (pvAt != nullptr && pv != pvAt && (reinterpret_cast<uintptr_t>(pvAt) & (SHMLBA - 1)) == 0) {
        shmdt(pv);
        return nullptr;
    }
    return static_cast<SharedData*>(pv);
}

int32_t prv_Detach()
{
    SharedData* psd = psdSharedData;
    EXC_UsrSetProcessPointers(nullptr);
    iShmMemId = -1;
    if (psd == nullptr) return 0;
    int rc = shmdt(psd);
    EXC_USRLOG(EXC_USR_LOG_LIFE, "shmdt(%p) = %d, errno %d\n", static_cast<void*>(psd), rc, rc != 0 ? errno : 0);
    return rc == 0 ? 0 : -1;
}

void prv_UndoInit(int32_t iId, SharedData* psd, bool bHeaderLock)
{
    if (bHeaderLock) EXC_UsrLockFree(&psd->lock);
    EXC_UsrSetProcessPointers(nullptr);
    shmdt(psd);
    shmctl(iId, IPC_RMID, nullptr);
}

/* Runs the executor's start inside the new segment, the header lock held. 0 or -1. */
int32_t prv_StartExecutor(SharedData* psd)
{
    EXC_UsrSetProcessPointers(psd);
    if (EXC_UsrMemInit() != 0) return -1;
    EXC_UsrLockTakeFailures();
    if (EXC_EInit(&psd->exec) != 0) return -1;
    if (EXC_UsrLockTakeFailures() != 0) {
        /* A lock of the executor could not be made: it would run unlocked. */
        EXC_EDelete(&psd->exec);
        return -1;
    }
    return 0;
}

int prv_Exit(const char* pszWhat, int iRC)
{
    EXC_USRLOG(EXC_USR_LOG_LIFE, "Exiting %s with %d\n", pszWhat, iRC);
    return iRC;
}

}  // namespace

void EXC_UsrSetProcessPointers(SharedData* psd)
{
    psdSharedData = psd;
    peTheZTExecutor = psd != nullptr ? &psd->exec : nullptr;
    pctTheZTConnectionTable = psd != nullptr ? &psd->ct : nullptr;
    pratTheZTReturnAddressTable = psd != nullptr ? &psd->rat : nullptr;
    plogTheZTLog = psd != nullptr ? &psd->log : nullptr;
    pdbgTheZTDebug = psd != nullptr ? &psd->dbg : nullptr;
    pumUsrMem = psd != nullptr ? &psd->um : nullptr;
    pSemIDCt = psd != nullptr ? &psd->iSemIDCt : nullptr;
}

uint8_t* EXC_UsrPoolLimit()
{
    return reinterpret_cast<uint8_t*>(psdSharedData) + EXC_USR_SEGMENT_SIZE - EXC_USR_SEGMENT_TAIL - 1;
}

/* The attached segment, when this process is attached and the executor in it is started; else null. */
SharedData* EXC_UsrStartedSegment()
{
    SharedData* psd = psdSharedData;
    if (psd == nullptr || __atomic_load_n(&psd->iStarted, __ATOMIC_ACQUIRE) != 1) return nullptr;
    return psd;
}

extern "C" int EXC_UsrExecutorInit()
{
    EXC_USRLOG(EXC_USR_LOG_LIFE, "Entering EXC_UsrExecutorInit\n");
    key_t key = prv_Key();
    if (key == -1) return prv_Exit("EXC_UsrExecutorInit", -1);
    int32_t iId = shmget(key, EXC_USR_SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    if (iId < 0 && errno == EEXIST && prv_bRemoveStale(key))
        iId = shmget(key, EXC_USR_SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    EXC_USRLOG(EXC_USR_LOG_LIFE, "shmget(%x) = %d, errno %d\n", static_cast<unsigned>(key), iId, iId < 0 ? errno : 0);
    if (iId < 0) return prv_Exit("EXC_UsrExecutorInit", -1);

    /* An attachment to an earlier segment would sit where the new one must go. */
    prv_Detach();
    SharedData* psd = prv_Attach(iId, kpvOwnerAddress);
    if (psd == nullptr) {
        shmctl(iId, IPC_RMID, nullptr);
        return prv_Exit("EXC_UsrExecutorInit", -1);
    }
    std::memset(static_cast<void*>(psd), 0, EXC_USR_SEGMENT_SIZE);
    psd->pvAttachAddress = psd;
    psd->lock.iLockId = EXC_USR_HEADER_LOCK_ID;
    pSemIDCt = &psd->iSemIDCt;
    if (EXC_UsrLockInit(&psd->lock) != 0) {
        prv_UndoInit(iId, psd, false);
        return prv_Exit("EXC_UsrExecutorInit", -1);
    }
    if (EXC_UsrLockLock(&psd->lock) != 0) {
        prv_UndoInit(iId, psd, true);
        return prv_Exit("EXC_UsrExecutorInit", -1);
    }
    if (prv_StartExecutor(psd) != 0) {
        EXC_UsrLockUnlock(&psd->lock);
        prv_UndoInit(iId, psd, true);
        return prv_Exit("EXC_UsrExecutorInit", -1);
    }
    ktShmMemKey = key;
    iShmMemId = iId;
    __atomic_store_n(&psd->iStarted, 1, __ATOMIC_RELEASE);
    if (EXC_UsrLockUnlock(&psd->lock) != 0) EXC_USRLOG(EXC_USR_LOG_LIFE, "releasing the header lock failed\n");
    return prv_Exit("EXC_UsrExecutorInit", 0);
}

extern "C" int EXC_UsrExecutorProcessInit()
{
    EXC_USRLOG(EXC_USR_LOG_LIFE, "Entering EXC_UsrExecutorProcessInit\n");
    prv_Detach();
    key_t key = prv_Key();
    if (key == -1) return prv_Exit("EXC_UsrExecutorProcessInit", -1);
    int32_t iId = shmget(key, EXC_USR_SEGMENT_SIZE, 0600);
    shmid_ds ds{};
    if (iId < 0 || !prv_bOwned(iId, &ds)) return prv_Exit("EXC_UsrExecutorProcessInit", -1);

    SharedData* psdPeek = prv_Attach(iId, nullptr);
    if (psdPeek == nullptr) return prv_Exit("EXC_UsrExecutorProcessInit", -1);
    void* pvAt = psdPeek->pvAttachAddress;
    shmdt(psdPeek);
    SharedData* psd = pvAt != nullptr ? prv_Attach(iId, pvAt) : nullptr;
    if (psd == nullptr || psd != pvAt) {
        if (psd != nullptr) shmdt(psd);
        return prv_Exit("EXC_UsrExecutorProcessInit", -1);
    }

    UsrLock lockHeader{EXC_USR_HEADER_LOCK_ID};
    if (EXC_UsrLockLock(&lockHeader) != 0) {
        shmdt(psd);
        return prv_Exit("EXC_UsrExecutorProcessInit", -1);
    }
    if (psd->iStarted != 1) {
        EXC_USRLOG(EXC_USR_LOG_LIFE, "Executor has not completed start.\n");
        EXC_UsrLockUnlock(&lockHeader);
        shmdt(psd);
        return prv_Exit("EXC_UsrExecutorProcessInit", -1);
    }
    EXC_UsrSetProcessPointers(psd);
    ktShmMemKey = key;
    iShmMemId = iId;
    if (EXC_UsrLockUnlock(&lockHeader) != 0) EXC_USRLOG(EXC_USR_LOG_LIFE, "releasing the header lock failed\n");
    return prv_Exit("EXC_UsrExecutorProcessInit", 0);
}

extern "C" int EXC_UsrExecutorStarted()
{
    key_t key = prv_Key();
    if (key == -1) return 0;
    int32_t iId = shmget(key, 4, 0600);
    if (iId < 0) return 0;

    SharedData* psd = psdSharedData;
    if (psd != nullptr && iId != iShmMemId) {
        /* The executor was started again since this process attached: move to the new segment. */
        return EXC_UsrExecutorProcessInit() == 0 ? 1 : 0;
    }
    bool bTemporary = false;
    if (psd == nullptr) {
        shmid_ds ds{};
        if (!prv_bOwned(iId, &ds)) return 0;
        psd = prv_Attach(iId, nullptr);
        if (psd == nullptr) return 0;
        bTemporary = true;
    }
    UsrLock lockHeader{EXC_USR_HEADER_LOCK_ID};
    int iStarted = 0;
    if (EXC_UsrLockLock(&lockHeader) == 0) {
        iStarted = psd->iStarted == 1 ? 1 : 0;
        EXC_UsrLockUnlock(&lockHeader);
    }
    if (bTemporary) shmdt(psd);
    return iStarted;
}

extern "C" int EXC_UsrExecutorProcessTerm()
{
    EXC_USRLOG(EXC_USR_LOG_LIFE, "Entering EXC_UsrExecutorProcessTerm\n");
    return prv_Exit("EXC_UsrExecutorProcessTerm", prv_Detach());
}

extern "C" int EXC_UsrExecutorTerm()
{
    EXC_USRLOG(EXC_USR_LOG_LIFE, "Entering EXC_UsrExecutorTerm\n");
    SharedData* psd = psdSharedData;
    if (psd == nullptr) return prv_Exit("EXC_UsrExecutorTerm", 0);
    if (EXC_UsrLockLock(&psd->lock) != 0) return prv_Exit("EXC_UsrExecutorTerm", -1);
    __atomic_store_n(&psd->iStarted, 0, __ATOMIC_RELEASE);
    EXC_UsrLockUnlock(&psd->lock);

    if (EXC_UsrLockLock(&psd->lock) != 0) return prv_Exit("EXC_UsrExecutorTerm", -1);
    EXC_EDelete(&psd->exec);
    EXC_UsrMemLockFree();
    EXC_UsrLockUnlock(&psd->lock);
    EXC_UsrLockFree(&psd->lock);

    if (shmctl(iShmMemId, IPC_RMID, nullptr) != 0)
        EXC_USRLOG(EXC_USR_LOG_LIFE, "marking segment %d for removal failed, errno %d\n", iShmMemId, errno);
    prv_Detach();
    return prv_Exit("EXC_UsrExecutorTerm", 0);
}
