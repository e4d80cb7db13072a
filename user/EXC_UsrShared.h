/*
 * The user-space host: the shared segment's layout, its locks, its pool,
 * the library log and the time.
 *
 * The segment holds, in this order, the header (started flag, the owner's
 * attach address, the header lock, the generated-lock-id counter), the five
 * objects of the core (executor, connection table, return-address table,
 * log header, debug counters), the pool header and the pool, which runs to
 * 3 bytes before the segment's end. Every process maps the segment at the
 * owner's address, because the objects inside point at one another.
 *
 * A UsrLock names a set of one SysV semaphore by its project id (with the
 * key path, through ftok): 0 free, 1 held. Ids: 2 the header lock, 3 the pool
 * lock, 4 to 11 the executor's locks in the order the executor makes them.
 *
 * Per process: the attachment and the core's object pointers, set on every
 * attach and cleared on every detach, so that a detached process runs no
 * command.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_Log.h"
#include "EXC_ReturnAddressTable.h"

constexpr const char* EXC_USR_DEFAULT_KEY_PATH = "/opt/zt";
constexpr size_t EXC_USR_SEGMENT_SIZE = 14555931;
/* Bytes at the segment's end that the pool leaves unused. */
constexpr size_t EXC_USR_SEGMENT_TAIL = 3;
constexpr int32_t EXC_USR_HEADER_LOCK_ID = 2;
constexpr int32_t EXC_USR_POOL_LOCK_ID = 3;
/* Generated ids start after the pool lock; ftok keeps only 8 bits of an id. */
constexpr int32_t EXC_USR_FIRST_GENERATED_ID = 4;
constexpr int32_t EXC_USR_MAX_LOCK_ID = 255;
constexpr size_t EXC_USR_ALIGN = 16;

/* Log categories. */
constexpr uint16_t EXC_USR_LOG_LIFE = 1;
constexpr uint16_t EXC_USR_LOG_LOCKS = 2;
constexpr uint16_t EXC_USR_LOG_POOL = 4;

struct UsrLock {
    int32_t iLockId; /* project id of the semaphore set; 0 not assigned */
};

struct UsrMem {
    UsrLock lock;
    UsrLock* pLock;
    uint8_t* pcNextFree;
};

struct SharedData {
    int32_t iStarted;
    void* pvAttachAddress;
    UsrLock lock;
    int32_t iSemIDCt;
    Executor exec;
    ConnectionTable ct;
    ReturnAddressTable rat;
    ExecutorLog log;
    DebugCounters dbg;
    alignas(EXC_USR_ALIGN) UsrMem um;
    alignas(EXC_USR_ALIGN) uint8_t aucPool[1];
};
static_assert(sizeof(SharedData) < EXC_USR_SEGMENT_SIZE / 4, "the objects leave most of the segment to the pool");

/* ---- per-process state ---- */

extern SharedData* psdSharedData; /* this process's attachment; null when not attached */
extern UsrMem* pumUsrMem;
extern int32_t* pSemIDCt;

/* The key path: OXAZT_KEY_PATH when set and not empty, else "/opt/zt". */
const char* EXC_UsrKeyPath();
/* The last byte the pool may hand out (the segment's end less its unused tail). */
uint8_t* EXC_UsrPoolLimit();
/* Points the core's object pointers into the attached segment, or clears them (null). */
void EXC_UsrSetProcessPointers(SharedData* psd);

/* ---- locks ---- */

/* Creates the lock's semaphore set (generating an id when it has none): 0 or -1. */
int32_t EXC_UsrLockInit(UsrLock* plock);
/* The system id of the lock's set, or -1 (also when the set is not owned by this user). */
int32_t EXC_UsrLockGetId(UsrLock* plock);
/* Takes the lock, waiting as long as needed: 0 or -1. */
int32_t EXC_UsrLockLock(UsrLock* plock);
/* Releases the lock without waiting: 0, or -1 (also when the lock is not held). */
int32_t EXC_UsrLockUnlock(UsrLock* plock);
/* Removes the lock's set; failures are only logged. */
void EXC_UsrLockFree(UsrLock* plock);
/* Executor-lock takes and releases that failed in this process since the last call; resets the count. */
uint32_t EXC_UsrLockTakeFailures();
/* Keeps each set's system id after its first lookup (re-looked up when the set is gone); off by default. */
void EXC_UsrLockCacheIds(bool bCache);
/* Nanoseconds this process spent in lock and unlock calls, and how many calls. */
uint64_t EXC_UsrLockNanos();
uint64_t EXC_UsrLockCalls();

/* ---- pool ---- */

int32_t EXC_UsrMemInit();
int32_t EXC_UsrMemInitLock();
/* n bytes of the pool, aligned to 16 bytes, or null. */
void* EXC_UsrMemAlloc(int32_t iBytes);
void EXC_UsrMemFree(void* p);
void EXC_UsrMemLockFree();

/* ---- log and time ---- */

/* One line to the library log when the category is enabled (OXAZT_KAVU_LOG_MASK; 0 by default). */
void EXC_UsrLog(uint16_t usMask, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
#define EXC_USRLOG(mask, fmt, ...) EXC_UsrLog((mask), "%s:  %d:  " fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
/* The log file: <key path>/servers/logs/cbr/kavu.log. */
const char* EXC_UsrLogPath(char* pszBuf, size_t ulSize);

uint32_t EXC_SystemTime();
uint32_t EXC_RealSystemTime();
