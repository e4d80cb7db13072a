/*
 * The host layer: everything the executor core asks of the program it lives in.
 *
 * The core is compiled once and linked into three hosts: the kernel module
 * (on our kernel layer), the user-space shared-memory library and the unit
 * tests' recording host. Each supplies every function declared here.
 *
 * Locks nest in this order, outermost first: rwlockConfigUpdate, lockConfig,
 * lockConnectionTable, lockAffinity, lockPate; lockLog is innermost.
 * lockHaQueue is taken only while lockConfig is held, on either side of
 * lockConnectionTable. lockSpare is made and removed but never taken.
 */
#pragma once

#include <cstdint>

/* Which of the eight executor locks; the values are the order of making. */
enum EXC_LockWhich : uint32_t {
    EXC_LOCK_CONNECTION_TABLE = 0,
    EXC_LOCK_AFFINITY = 1,
    EXC_LOCK_PATE = 2,
    EXC_LOCK_CONFIG = 3,
    EXC_LOCK_CONFIG_UPDATE = 4,
    EXC_LOCK_SPARE = 5,
    EXC_LOCK_LOG = 6,
    EXC_LOCK_HA_QUEUE = 7,
    EXC_NUM_LOCKS = 8
};

/*
 * Rank of a lock in the nesting order, outermost first: a lock may be taken
 * only inside locks of lower rank. -1 for lockHaQueue and lockSpare, which
 * have rules of their own (see above). Hosts that check nesting use this.
 */
constexpr int32_t EXC_LockRank(uint32_t ulWhich)
{
    switch (ulWhich) {
    case EXC_LOCK_CONFIG_UPDATE: return 0;
    case EXC_LOCK_CONFIG: return 1;
    case EXC_LOCK_CONNECTION_TABLE: return 2;
    case EXC_LOCK_AFFINITY: return 3;
    case EXC_LOCK_PATE: return 4;
    case EXC_LOCK_LOG: return 6;
    default: return -1;
    }
}

/*
 * A lock as the executor stores it. The host owns the contents: the kernel
 * layer keeps a spin lock word in aullState, the user-space library a
 * semaphore id in iHandle. Fixed size so that one compiled core serves all.
 */
struct EXC_HostLock {
    uint32_t ulWhich;
    int32_t iHandle;
    uint64_t aullState[4];
};

/* Locks. Init makes the lock unlocked; Destroy removes what the host made. */
void EXC_HostLockInit(EXC_HostLock* plock, uint32_t ulWhich);
void EXC_HostLockDestroy(EXC_HostLock* plock);
void EXC_HostLockTake(EXC_HostLock* plock);
void EXC_HostLockRelease(EXC_HostLock* plock);

/* Whole seconds of the host clock: getZtTime in the kernel, EXC_SystemTime in user space. */
uint32_t EXC_HostTime();

/*
 * Memory for chunks, the log buffer and bucket arrays. An allocation that must
 * not wait (bMayWait 0) fails rather than sleeps. Free accepts null.
 */
void* EXC_HostAlloc(uint32_t ulSize, int32_t bMayWait);
void EXC_HostFree(void* p);

/* Fills ulLen bytes with unpredictable values (the connection table's hash key). */
void EXC_HostRandomBytes(void* p, uint32_t ulLen);

/* A log message did not fit the formatter's buffer: the host reports it its own way. */
void EXC_HostLogOverflow();

/*
 * Fills the 40-byte default IPv4 and TCP header of the segments the executor
 * builds itself (the kernel module; the user-space library does nothing).
 */
void EXC_vPHInitTcpIpHdrDefault(uint8_t* pucHdr);

/*
 * The command entry asks its host before and after each command. Begin: 0 to
 * run it, or a negative code to refuse it (nothing runs, nothing is locked).
 * End: the command's result as the host lets it stand; a host that could not
 * take a lock the command asked for answers a failure there.
 */
int32_t EXC_HostCommandBegin();
int32_t EXC_HostCommandEnd(int32_t iResult);

/*
 * Commands that only one build's interpreter knows (82, the content-based-
 * routing request of the user-space library) come from the host's own
 * table: the row of a code, or null when the host has none.
 */
struct EXC_CommandRow;
const EXC_CommandRow* EXC_HostFindCommand(int32_t iCmd);

/*
 * The active cookie of a rule's server set (user-space build): the choose
 * answers 1 with the cookie's server or 0 with none; the create writes a
 * fresh cookie for the chosen server into the request's cookie buffer. The
 * other hosts choose nothing and write nothing, so there the rule falls back
 * to its round robin.
 */
struct ServerSet;
struct Server;
struct IPDataPacket;
struct ClientData;
int32_t EXC_SSChooseServerActiveCookie(ServerSet* pss, Server** ppserver, IPDataPacket* ppkt, ClientData* pcd,
                                       uint32_t ulLifetime);
void EXC_SCreateCBRCookie(Server* pserver, IPDataPacket* ppkt, uint32_t ulLifetime);

/* Holds a lock to the end of a scope. */
class EXC_LockGuard {
public:
    explicit EXC_LockGuard(EXC_HostLock* plock) : m_plock(plock) { EXC_HostLockTake(m_plock); }
    ~EXC_LockGuard() { EXC_HostLockRelease(m_plock); }
    EXC_LockGuard(const EXC_LockGuard&) = delete;
    EXC_LockGuard& operator=(const EXC_LockGuard&) = delete;

private:
    EXC_HostLock* m_plock;
};

/* The denial-of-service hook of command 69: -1 in the kernel module, 0 in the user-space library. */
int32_t EXC_DOS_Attack(uint16_t us1, uint16_t us2, uint16_t us3, uint16_t us4, uint16_t us5, uint16_t us6,
                       uint16_t us7, uint16_t us8);
