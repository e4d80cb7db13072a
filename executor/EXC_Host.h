/*
 * The host layer: everything the executor core asks of the program it lives
 * in, in one list. A new host learns what it owes from this header.
 *
 * The core is compiled once and linked into three hosts: the kernel module
 * (kernel/EXC_KHost.cpp and the kernel's packet storage, on our kernel
 * layer), the user-space shared-memory library and the unit tests' recording
 * host (testhost/). Each supplies every function declared here, in groups:
 *   locks, time, memory, randomness, log overflow, packet storage, commands,
 *   the active cookie, the high-availability machine and its queue, the
 *   denial-of-service hook, a failed assertion.
 * What the core supplies to its hosts in turn (the lock-nesting rule every
 * checking host applies, the assertion macro) is at the end.
 *
 * Locks nest in this order, outermost first: rwlockConfigUpdate, lockConfig,
 * lockConnectionTable, lockAffinity, lockPate; lockLog is innermost.
 * lockHaQueue is taken only while lockConfig is held, on either side of
 * lockConnectionTable. lockSpare is made and removed but never taken.
 * EXC_LockNestingFault states the rule as code.
 */
#pragma once

#include <cstdint>

struct Executor;
struct HaFsm;
struct EXC_SipKey;
struct IPDataPacket;
struct NetworkPacketStorage;

/* ================================================================ locks */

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
 * have rules of their own (see above); EXC_LockNestingFault applies them all.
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

/* ================================================================= time */

/* Whole seconds of the host clock: getZtTime in the kernel, EXC_SystemTime in user space. */
uint32_t EXC_HostTime();

/* =============================================================== memory */

/*
 * Memory for chunks, the log buffer and bucket arrays. An allocation that must
 * not wait (bMayWait 0) fails rather than sleeps. Free accepts null.
 */
void* EXC_HostAlloc(uint32_t ulSize, int32_t bMayWait);
void EXC_HostFree(void* p);

/* ========================================================== randomness */

/* Fills ulLen bytes with unpredictable values (hash keys: connection table, initial sequence numbers). */
void EXC_HostRandomBytes(void* p, uint32_t ulLen);

/* ========================================================= log overflow */

/* A log message did not fit the formatter's buffer: the host reports it its own way. */
void EXC_HostLogOverflow();

/* ======================================================= packet storage */

/*
 * A NetworkPacketStorage is one received or built IPv4 packet, whatever the
 * host makes of it (a socket buffer in the kernel module; the user-space
 * library has no packet path and answers with empty versions). The wire
 * headers and their accessors, which need no host, are in EXC_PacketStorage.h.
 */

/* The storage's data (its IPv4 header), its length in bytes, and its chain link. */
uint8_t* EXC_NPSGetData(NetworkPacketStorage* pnps);
uint32_t EXC_NPSGetLength(NetworkPacketStorage* pnps);
NetworkPacketStorage* EXC_NPSGetNext(NetworkPacketStorage* pnps);
void EXC_NPSSetNext(NetworkPacketStorage* pnps, NetworkPacketStorage* pnpsNext);

/* IP total length - 4 x IP header length - 4 x TCP data offset; 0 for a storage too short to hold both headers. */
int32_t EXC_PHGetTcpDataLen(NetworkPacketStorage* pnps);
/* 4 x IP header length + 4 x TCP data offset; 0 when the storage has no data. */
uint32_t EXC_PHGetTcpIpHeaderLength(NetworkPacketStorage* pnps);
/* The sum of the TCP data lengths of a chain; 0 for none. */
uint32_t EXC_PHGetChainedTcpDataLen(NetworkPacketStorage* pnpsFirst);
/*
 * The initial sequence number of a connection the executor answers itself,
 * for the SYN pipdp: a clock of 4-microsecond ticks plus a hash, under the
 * key, of the connection's two addresses and ports (RFC 6528).
 */
uint32_t EXC_ulPHGetNextTcpSeqNum(const EXC_SipKey* pkey, const IPDataPacket* pipdp);
/* Frees every storage of a chain (counting CntNpsFree for each); returns 0. Accepts null. */
int32_t EXC_PHFreeNetworkPacketStorage(NetworkPacketStorage* pnpsFirst);
/*
 * A storage of its own for a stored TCP packet that shares the packet's
 * payload without copying it: its IPv4 and TCP headers are a private copy,
 * which a send may rewrite while the original stays as it is. No next link;
 * null when memory is short (it never waits) or where there is no storage.
 */
NetworkPacketStorage* EXC_NPSClonePayload(NetworkPacketStorage* pnps);
/*
 * Cuts a stored TCP packet (one received, not a clone): its first ulLen
 * payload bytes go, its headers move forward over them, its sequence number
 * grows by ulLen, and its lengths and checksums are set anew. False, and
 * nothing changes, where it cannot (ulLen past the payload, no storage).
 */
bool EXC_NPSDropPayloadFront(NetworkPacketStorage* pnps, uint32_t ulLen);
/*
 * Cuts a stored TCP packet (one received, not a clone) after its first ulLen
 * payload bytes: the rest goes, and with it its FIN and push; lengths and
 * checksums are set anew. False, and nothing changes, where it cannot.
 */
bool EXC_NPSKeepPayloadHead(NetworkPacketStorage* pnps, uint32_t ulLen);
/*
 * A storage of its own holding a copy of a stored TCP packet's headers and
 * its first ulLen payload bytes, without its FIN and push (they belong to the
 * bytes after the cut), lengths and checksums set; no next link. Null when
 * memory is short (it never waits) or where there is no storage.
 */
NetworkPacketStorage* EXC_NPSCopyHead(NetworkPacketStorage* pnps, uint32_t ulLen);

/*
 * Carries out send operations written outside the receive path (the
 * proxy's timer), where there is no received packet; every storage the
 * operations hold is sent or freed. Called without executor locks.
 */
struct HPRC;
void EXC_HostCarryOut(HPRC* phprc);

/*
 * Fills the 40-byte default IPv4 and TCP header of the segments the executor
 * builds itself (the kernel module; the user-space library does nothing).
 */
void EXC_vPHInitTcpIpHdrDefault(uint8_t* pucHdr);

/* ============================================================ commands */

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

/* ====================================================== active cookie */

/*
 * The active cookie of a rule's server set (user-space build): the choose
 * answers 1 with the cookie's server or 0 with none; the create writes a
 * fresh cookie for the chosen server into the request's cookie buffer. The
 * other hosts choose nothing and write nothing, so there the rule falls back
 * to its round robin.
 */
struct ServerSet;
struct Server;
struct ClientData;
int32_t EXC_SSChooseServerActiveCookie(ServerSet* pss, Server** ppserver, IPDataPacket* ppkt, ClientData* pcd,
                                       uint32_t ulLifetime);
void EXC_SCreateCBRCookie(Server* pserver, IPDataPacket* ppkt, uint32_t ulLifetime);

/* ====================================== the high-availability machine */

/*
 * The machine's behaviour and its queue package live with the host (the
 * kernel module; the user-space library and the tests have empty versions).
 * The machine's fields and the replicated record are in EXC_HaFsm.h and
 * EXC_HaQueue.h (with the kernel module's queue package).
 */

/* Makes a machine idle and alone for the executor; 0 or negative. */
int32_t EXC_hafsmInit(HaFsm* pfsm, Executor* pexec);
/* Makes the queue package's entries free. */
void f_initQ();
/* One tick of the machine's timers (each timer pass of the executor). */
void check_hafsm_timers(HaFsm* pfsm);
/* The machine serving the cluster address (wire order), or none. */
HaFsm* EXC_getFsm(uint32_t ulAddr);
/*
 * Appends an entry to the queue and returns its inline area (pData stored in
 * the entry when given); none for an invalid handle or when no entry is free.
 */
void* f_putQ(int32_t iHandle, void* pData);

/* The machine step: the only way an event enters a machine (caller holds lockConfig). */
void run_machine(HaFsm* pfsm, uint16_t usEvent, const uint8_t* pucMsg, uint32_t ulSrc);
/*
 * Sets timer ulIndex (1 to 7) to ulSeconds: 0, or -1 while the machine is not
 * idle, for an index outside 1..7 or 0 seconds (EXC_ERR_FAILED where no
 * machine runs).
 */
int32_t EXC_set_timer_value(HaFsm* pfsm, uint32_t ulIndex, uint32_t ulSeconds);
/* Gives the machines of a role their addresses: 0, -57 (no pair whose local address is the NFA) or -1 (bad role). */
int32_t EXC_setFsmAddresses(Executor* pexec, uint32_t ulRole);
/*
 * The partner lists (callers hold lockConfig): heartbeat pairs and reach
 * targets added and deleted (0, or -1 where no machine runs), and a reach
 * target's status changed.
 */
int32_t add_heartbeat(HaFsm* pfsm, uint32_t ulLocal, uint32_t ulRemote);
int32_t del_heartbeat(HaFsm* pfsm, uint32_t ulAddr);
int32_t add_reach(HaFsm* pfsm, uint32_t ulAddr, uint32_t ulMask, uint8_t ucType);
int32_t del_reach(HaFsm* pfsm, uint32_t ulAddr);
void HaChgReach(HaFsm* pfsm, uint32_t ulAddr, uint8_t ucStatus, uint8_t ucType);

/*
 * A message for the machine arrived (the receive hook calls it with the
 * message after its outer headers, its sender in wire order and its length).
 * C linkage: found by name by the hosts and the tests that stand in for it.
 */
extern "C" void ZtrHaRcv(uint8_t* pucMsg, uint32_t ulSrcAddr, uint32_t ulMsgLen);

/* ============================================== denial-of-service hook */

/* The hook of command 69: -1 in the kernel module, 0 in the user-space library and the tests' host. */
int32_t EXC_DOS_Attack(uint16_t us1, uint16_t us2, uint16_t us3, uint16_t us4, uint16_t us5, uint16_t us6,
                       uint16_t us7, uint16_t us8);

/* ===================================================== failed assertion */

/*
 * A state the core holds impossible was found (debug builds only, through
 * EXC_ASSERT): the host reports it its own way; it may return, and the core
 * then goes on as a release build would.
 */
void EXC_HostAssertFailed(const char* pszExpr, const char* pszFile, int32_t iLine);

/* =================================== what the core gives the hosts */

/* Why a lock may not be taken now; EXC_LOCK_NESTING_OK when it may. */
enum EXC_LockNesting : uint32_t {
    EXC_LOCK_NESTING_OK = 0,
    EXC_LOCK_NESTING_TWICE,           /* this thread holds it already */
    EXC_LOCK_NESTING_NEVER_TAKEN,     /* lockSpare */
    EXC_LOCK_NESTING_WITHOUT_CONFIG,  /* lockHaQueue without lockConfig */
    EXC_LOCK_NESTING_OUT_OF_ORDER,    /* inside a lock that must come later */
    EXC_LOCK_NESTING_UNKNOWN          /* not one of the eight */
};

/*
 * The nesting rule, the one copy every host that checks locks calls: may
 * ulWhich be taken by a thread that holds the locks paulHeld[0..ulHeld) (in
 * order of taking)? On a fault, *pulInside (when given) is the held lock it
 * clashes with (ulWhich itself for a fault of its own).
 */
EXC_LockNesting EXC_LockNestingFault(uint32_t ulWhich, const uint32_t* paulHeld, uint32_t ulHeld,
                                     uint32_t* pulInside);

/* The lock's name as the executor's lock table spells it ("lockConfig"); "unknown" otherwise. */
const char* EXC_LockName(uint32_t ulWhich);
/* A fault's words, as a host reports it ("taken out of order"). */
const char* EXC_LockNestingText(EXC_LockNesting fault);

/* Asserts a state the core holds impossible, in debug builds; nothing in release builds. */
#ifdef NDEBUG
#define EXC_ASSERT(expr) ((void)0)
#else
#define EXC_ASSERT(expr) ((expr) ? (void)0 : EXC_HostAssertFailed(#expr, __FILE__, __LINE__))
#endif

/* Holds a lock to the end of a scope (the core's guard over the host's lock calls). */
class EXC_LockGuard {
public:
    explicit EXC_LockGuard(EXC_HostLock* plock) : m_plock(plock) { EXC_HostLockTake(m_plock); }
    ~EXC_LockGuard() { EXC_HostLockRelease(m_plock); }
    EXC_LockGuard(const EXC_LockGuard&) = delete;
    EXC_LockGuard& operator=(const EXC_LockGuard&) = delete;

private:
    EXC_HostLock* m_plock;
};
