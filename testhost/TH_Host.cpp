/*
 * Test host for the executor core: see TH_Host.h.
 *
 * Single-threaded tests are the norm; the benchmarks take locks from one
 * thread too. Each lock is a real mutex so that a test that does run threads
 * still gets mutual exclusion, and a recursive take is reported and skipped
 * rather than deadlocking.
 */
#include "TH_Host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_Host.h"
#include "EXC_ReturnAddressTable.h"

namespace {


// The whole lock record of the test host. There is one mutex per lock index, so every EXC_HostLock
// carrying the same ulWhich shares one mutex.
struct LockState {
    std::mutex mutexes[EXC_NUM_LOCKS];
    std::vector<uint32_t> held; /* in order of taking */
    std::vector<TH_LockEvent> events;
    std::vector<std::string> violations;
    uint32_t takes[EXC_NUM_LOCKS] = {};
};

/* Off only in benchmarks: locks are then plain mutexes, with nothing recorded. */
bool g_bCheckLocks = true;

// A function-local static, so it is built on first use, whichever host call comes first.
LockState& prv_Locks()
{
    static LockState s;
    return s;
}

bool prv_IsHeld(uint32_t ulWhich)
{
    for (uint32_t w : prv_Locks().held)
        if (w == ulWhich) return true;
    return false;
}

void prv_Violation(const std::string& text)
{
    prv_Locks().violations.push_back(text);
}

/* The executor's nesting rule (the core's copy), each broken take recorded once. */
void prv_CheckOrder(uint32_t ulWhich)
{
    // ulInside starts as ulWhich, so the " inside" part of the text appears only when the nesting
    // check names another lock. The text then reads "<lock> <fault text> inside <other lock>".
    LockState& s = prv_Locks();
    uint32_t ulInside = ulWhich;
    EXC_LockNesting fault =
        EXC_LockNestingFault(ulWhich, s.held.data(), static_cast<uint32_t>(s.held.size()), &ulInside);
    if (fault == EXC_LOCK_NESTING_OK) return;
    std::string text = std::string(EXC_LockName(ulWhich)) + " " + EXC_LockNestingText(fault);
    if (ulInside != ulWhich) text += std::string(" inside ") + EXC_LockName(ulInside);
    prv_Violation(text);
}

// The host clock. It moves only through TH_SetTime, never by itself.
uint32_t g_ulNow = 1000000;
uint64_t g_ullRandomSeed = 0x6F78617A74ull;

struct AllocState {
    uint32_t calls = 0;
    uint32_t waitCalls = 0;
    uint32_t noWaitCalls = 0;
    // TH_FailAllocFrom, TH_FailAllocOnly and TH_FailAllocRange store absolute call numbers here. A
    // zero start means that rule is off.
    uint32_t failFrom = 0; /* absolute call number, 0 = off */
    uint32_t failOnly = 0;
    uint32_t failRangeFrom = 0;
    uint32_t failRangeCount = 0;
    bool failNoWait = false;
    // Maps each block that has been handed out to its requested size. TH_ResetAlloc leaves it
    // alone, so a leak stays counted across resets.
    std::unordered_map<void*, uint32_t> live;
    uint64_t liveBytes = 0;
};

AllocState& prv_Alloc()
{
    static AllocState s;
    return s;
}

uint32_t g_ulLogOverflows = 0;
uint32_t g_ulHdrTemplateInits = 0;
uint32_t g_ulHaTicks = 0;

/* The five objects a test executor lives in. */
Executor g_exec;
DebugCounters g_dbg;
ExecutorLog g_log;
ConnectionTable g_ct;
ReturnAddressTable g_rat;
bool g_bExecutorMade = false;

} // namespace

/* ---- host layer ---- */

void EXC_HostLockInit(EXC_HostLock* plock, uint32_t ulWhich)
{
    // Only the index is kept here. The mutex itself lives in LockState.
    std::memset(plock, 0, sizeof(*plock));
    plock->ulWhich = ulWhich;
}

void EXC_HostLockDestroy(EXC_HostLock* plock)
{
    // Only reports the problem. It neither drops the lock from the held list nor unlocks it.
    if (prv_IsHeld(plock->ulWhich)) prv_Violation(std::string(EXC_LockName(plock->ulWhich)) + " destroyed while held");
}

void EXC_HostLockTake(EXC_HostLock* plock)
{
    LockState& s = prv_Locks();
    uint32_t w = plock->ulWhich;
    // An index out of range is rejected before it can index mutexes or takes.
    if (w >= EXC_NUM_LOCKS) {
        prv_Violation("take of an unknown lock");
        return;
    }
    // With checking off there is no event, count or double-take check, and a second take goes
    // straight to the mutex. Switch checking only while no lock is held: a lock taken unchecked
    // and released checked is reported as not held, and its mutex stays locked.
    if (!g_bCheckLocks) {
        s.mutexes[w].lock();
        return;
    }
    s.events.push_back({w, true});
    s.takes[w]++;
    // A second take is recorded in held but does not lock the mutex again. Each release removes
    // one entry, and the mutex is unlocked only when the last entry goes.
    if (prv_IsHeld(w)) {
        prv_Violation(std::string(EXC_LockName(w)) + " taken twice");
        s.held.push_back(w);
        return;
    }
    prv_CheckOrder(w);
    s.mutexes[w].lock();
    s.held.push_back(w);
}

void EXC_HostLockRelease(EXC_HostLock* plock)
{
    LockState& s = prv_Locks();
    uint32_t w = plock->ulWhich;
    if (w >= EXC_NUM_LOCKS) {
        prv_Violation("release of an unknown lock");
        return;
    }
    if (!g_bCheckLocks) {
        s.mutexes[w].unlock();
        return;
    }
    s.events.push_back({w, false});
    // Searches from the newest take. Releases out of taking order are allowed and not reported.
    for (size_t i = s.held.size(); i-- > 0;) {
        if (s.held[i] != w) continue;
        s.held.erase(s.held.begin() + static_cast<std::ptrdiff_t>(i));
        if (!prv_IsHeld(w)) s.mutexes[w].unlock();
        return;
    }
    prv_Violation(std::string(EXC_LockName(w)) + " released while not held");
}

uint32_t EXC_HostTime() { return g_ulNow; }


void* EXC_HostAlloc(uint32_t ulSize, int32_t bMayWait)
{
    AllocState& a = prv_Alloc();
    uint32_t n = ++a.calls;
    if (bMayWait) {
        a.waitCalls++;
        // The allocation is reported but still served.
        if (!prv_Locks().held.empty()) prv_Violation("allocation that may wait under a lock");
    } else {
        a.noWaitCalls++;
    }
    // Failed calls still count in calls and in the wait and no-wait tallies. For example,
    // TH_FailAllocRange(2, 3) made when calls is 5 gives failRangeFrom 7, so calls 7, 8 and 9
    // return null.
    if ((a.failFrom != 0 && n >= a.failFrom) || (a.failOnly != 0 && n == a.failOnly) ||
        (a.failRangeFrom != 0 && n >= a.failRangeFrom && n - a.failRangeFrom < a.failRangeCount) ||
        (a.failNoWait && !bMayWait))
        return nullptr;
    // A size of 0 asks malloc for 1 byte so that it gets a distinct pointer, but 0 is added to
    // liveBytes.
    void* p = std::malloc(ulSize == 0 ? 1 : ulSize);
    if (p != nullptr) {
        a.live[p] = ulSize;
        a.liveBytes += ulSize;
    }
    return p;
}

void EXC_HostFree(void* p)
{
    // An unknown pointer, including one freed twice, is reported and never reaches std::free.
    if (p == nullptr) return;
    AllocState& a = prv_Alloc();
    auto it = a.live.find(p);
    if (it == a.live.end()) {
        prv_Violation("free of memory the host did not give");
        return;
    }
    a.liveBytes -= it->second;
    a.live.erase(it);
    std::free(p);
}

/*
 * Not random at all: the same bytes on every call for one seed, so that bucket
 * order (and so the order of walks and reports) is the same in every run.
 */
void EXC_HostRandomBytes(void* p, uint32_t ulLen)
{
    // x restarts from the seed on every call, so a shorter request returns a prefix of a longer
    // one.
    auto* puc = static_cast<uint8_t*>(p);
    uint64_t x = g_ullRandomSeed;
    for (uint32_t i = 0; i < ulLen; i++) {
        // Every 8 bytes draw one new splitmix64 value, and its bytes are used low byte first.
        if (i % 8 == 0) {
            x += 0x9E3779B97F4A7C15ull;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            x = z ^ (z >> 31);
        }
        puc[i] = static_cast<uint8_t>(x >> (8 * (i % 8)));
    }
}

void TH_SetRandomSeed(uint64_t ullSeed) { g_ullRandomSeed = ullSeed; }

void EXC_HostLogOverflow() { g_ulLogOverflows++; }

/* The header template: a recognisable fill, so a test can see it was written. */
void EXC_vPHInitTcpIpHdrDefault(uint8_t* pucHdr)
{
    g_ulHdrTemplateInits++;
    // Each call is counted, so a test can tell how often the template was built.
    std::memset(pucHdr, 0x45, EXC_TCPIP_HDR_TEMPLATE_SIZE);
}

/* ---- high-availability host calls: machines idle, no queues (the rest in executor/standalone/) ---- */

void check_hafsm_timers(HaFsm*) { g_ulHaTicks++; }

// Goes through peTheZTExecutor, so it works only after TH_MakeExecutor has set that pointer.
HaFsm* EXC_getFsm(uint32_t ulAddr) { return EXC_HaFsmForAddress(peTheZTExecutor, ulAddr); }

/* ---- failed assertion: the test stops at once, where the impossible state was found ---- */

void EXC_HostAssertFailed(const char* pszExpr, const char* pszFile, int32_t iLine)
{
    std::fprintf(stderr, "executor assertion %s failed at %s:%d\n", pszExpr, pszFile, iLine);
    // abort rather than an exception: nothing unwinds, so the state stays as it was when found.
    std::abort();
}

/* ---- test controls ---- */

void TH_ResetLocks()
{
    LockState& s = prv_Locks();
    // Unlocks the mutexes of the locks still recorded as held, so the next test does not start
    // with one already locked.
    for (uint32_t w : s.held) s.mutexes[w].unlock();
    s.held.clear();
    s.events.clear();
    s.violations.clear();
    std::memset(s.takes, 0, sizeof(s.takes));
}
void TH_SetLockChecking(bool bCheck) { g_bCheckLocks = bCheck; }
uint32_t TH_LocksHeld() { return static_cast<uint32_t>(prv_Locks().held.size()); }
uint32_t TH_LockViolations() { return static_cast<uint32_t>(prv_Locks().violations.size()); }
const std::vector<std::string>& TH_LockViolationTexts() { return prv_Locks().violations; }
const std::vector<TH_LockEvent>& TH_LockEvents() { return prv_Locks().events; }
uint32_t TH_LockTakes(uint32_t ulWhich) { return ulWhich < EXC_NUM_LOCKS ? prv_Locks().takes[ulWhich] : 0; }

void TH_SetTime(uint32_t ulSeconds) { g_ulNow = ulSeconds; }
uint32_t TH_Time() { return g_ulNow; }

void TH_ResetAlloc()
{
    AllocState& a = prv_Alloc();
    // Counters and failure rules only; live blocks and liveBytes are kept.
    a.calls = a.waitCalls = a.noWaitCalls = 0;
    a.failFrom = a.failOnly = 0;
    a.failRangeFrom = a.failRangeCount = 0;
    a.failNoWait = false;
}
// k counts from the next call: k = 1 fails the very next allocation and every one after it.
void TH_FailAllocFrom(uint32_t k) { prv_Alloc().failFrom = k == 0 ? 0 : prv_Alloc().calls + k; }
void TH_FailAllocOnly(uint32_t k) { prv_Alloc().failOnly = k == 0 ? 0 : prv_Alloc().calls + k; }
void TH_FailAllocRange(uint32_t k, uint32_t n)
{
    prv_Alloc().failRangeFrom = k == 0 ? 0 : prv_Alloc().calls + k;
    prv_Alloc().failRangeCount = n;
}
void TH_FailNoWaitAllocs(bool bFail) { prv_Alloc().failNoWait = bFail; }
uint32_t TH_AllocCalls() { return prv_Alloc().calls; }
uint32_t TH_AllocWaitCalls() { return prv_Alloc().waitCalls; }
uint32_t TH_AllocNoWaitCalls() { return prv_Alloc().noWaitCalls; }
uint64_t TH_LiveAllocations() { return prv_Alloc().live.size(); }
uint64_t TH_LiveBytes() { return prv_Alloc().liveBytes; }

uint32_t TH_LogOverflows() { return g_ulLogOverflows; }
uint32_t TH_HdrTemplateInits() { return g_ulHdrTemplateInits; }
uint32_t TH_HaTimerTicks() { return g_ulHaTicks; }

int32_t TH_MakeExecutor(uint32_t ulNow)
{
    // The old executor is deleted first, while the globals still point at it and before the
    // allocation record is reset, so its frees match its own blocks.
    if (g_bExecutorMade) TH_DestroyExecutor();
    TH_ResetLocks();
    TH_ResetAlloc();
    TH_SetTime(ulNow);
    g_ulLogOverflows = 0;
    g_ulHdrTemplateInits = 0;
    g_ulHaTicks = 0;
    // EXC_EInit starts from all-zero objects, with the core's globals already pointing at them.
    std::memset(&g_exec, 0, sizeof(g_exec));
    std::memset(&g_dbg, 0, sizeof(g_dbg));
    std::memset(&g_log, 0, sizeof(g_log));
    std::memset(&g_ct, 0, sizeof(g_ct));
    std::memset(&g_rat, 0, sizeof(g_rat));
    peTheZTExecutor = &g_exec;
    pdbgTheZTDebug = &g_dbg;
    plogTheZTLog = &g_log;
    pctTheZTConnectionTable = &g_ct;
    pratTheZTReturnAddressTable = &g_rat;
    // Set even when EXC_EInit fails, so a later destroy still calls EXC_EDelete.
    g_bExecutorMade = true;
    return EXC_EInit(&g_exec);
}

void TH_DestroyExecutor()
{
    if (!g_bExecutorMade) return;
    EXC_EDelete(&g_exec);
    g_bExecutorMade = false;
}

Executor* TH_Exec() { return &g_exec; }

std::string TH_LogText()
{
    const ExecutorLog* plog = plogTheZTLog;
    if (plog == nullptr || plog->pucBuffer == nullptr) return {};
    const char* p = reinterpret_cast<const char*>(plog->pucBuffer);
    if (!plog->bWrapped) return std::string(p, plog->ulPosition);
    // The log is a ring. Once wrapped, the oldest text starts at ulPosition: with ulSize 8 and
    // ulPosition 3, bytes 3 to 7 come first, then bytes 0 to 2.
    return std::string(p + plog->ulPosition, plog->ulSize - plog->ulPosition) + std::string(p, plog->ulPosition);
}
