/*
 * The unit tests' host for the executor core.
 *
 * Locks record every take and release, check the executor's nesting order and
 * balance, and count violations instead of deadlocking. The clock is whatever
 * the test sets. Allocations can be made to fail from the k-th call on, and
 * "may wait" allocations are told apart from "must not wait" ones; a waiting
 * allocation under a lock is a violation. Memory is tracked so a test can see
 * that everything was given back.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Executor;

struct TH_LockEvent {
    uint32_t ulWhich;
    bool bTake;
};

/* Locks. */
void TH_ResetLocks();
/* Benchmarks switch checking off: locks become plain mutexes and nothing is recorded. */
void TH_SetLockChecking(bool bCheck);
uint32_t TH_LocksHeld();
uint32_t TH_LockViolations();
const std::vector<std::string>& TH_LockViolationTexts();
const std::vector<TH_LockEvent>& TH_LockEvents();
uint32_t TH_LockTakes(uint32_t ulWhich);

/* Clock. */
void TH_SetTime(uint32_t ulSeconds);
/* The bytes EXC_HostRandomBytes gives: a fixed stream per seed (a default seed until set). */
void TH_SetRandomSeed(uint64_t ullSeed);
uint32_t TH_Time();

/* Allocation. k counts from the next call, 1 = the next one; 0 switches failing off. */
void TH_ResetAlloc();
void TH_FailAllocFrom(uint32_t k);          /* the k-th call and every one after it fail */
void TH_FailAllocOnly(uint32_t k);          /* only the k-th call fails */
void TH_FailAllocRange(uint32_t k, uint32_t n); /* the k-th call and the n-1 after it fail */
void TH_FailNoWaitAllocs(bool bFail);       /* every must-not-wait allocation fails */
uint32_t TH_AllocCalls();
uint32_t TH_AllocWaitCalls();
uint32_t TH_AllocNoWaitCalls();
uint64_t TH_LiveAllocations();
uint64_t TH_LiveBytes();

/* Log overflow reports. */
uint32_t TH_LogOverflows();

/* Calls of the header-template fill. */
uint32_t TH_HdrTemplateInits();

/* High-availability host calls. */
uint32_t TH_HaTimerTicks();

/*
 * A whole test executor: sets the five global pointers at objects of its own,
 * resets the host, sets the clock and runs EXC_EInit. Destroy runs EXC_EDelete.
 */
struct TH_ExecutorHolder;
int32_t TH_MakeExecutor(uint32_t ulNow = 1000000);
void TH_DestroyExecutor();
Executor* TH_Exec();

/* The log ring's text as a string, oldest first. */
std::string TH_LogText();
