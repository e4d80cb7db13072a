/*
 * Contexts, rule checks, kernel messages, interrupt flag, locks and allocation.
 *
 * Each thread keeps its own context, interrupt flag and count of locks held
 * (thread-local), which is all the checks need: a call that may wait is
 * wrong when the count is not zero or the context is not process context.
 * Spin locks spin on one atomic word and yield after a while, since the
 * holder's thread can be preempted here, unlike on a processor with
 * interrupts off.
 */
#include <sched.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "KL_Internal.h"

namespace {

// Each thread starts in process context; kl_context_scope saves the old value and puts it back on
// exit, so nested scopes unwind in order.
thread_local kl_context t_ctx = KL_CTX_PROCESS;
thread_local bool t_bIrqOff = false;
// Counts the spin and reader-writer locks this thread holds. Each lock function adds one only
// after it has the lock, and each unlock takes one off but never goes below zero.
thread_local uint32_t t_ulLocksHeld = 0;

std::mutex g_violationMutex;
std::vector<std::string> g_violations;
// Counts every violation, including those past the 1000 texts kept, so the count can be larger
// than the list.
std::atomic<uint32_t> g_ulViolations{0};

std::atomic<int64_t> g_llLiveAllocs{0};
std::atomic<uint32_t> g_ulAllocCalls{0};
// Failure settings as absolute call numbers of kl_kmalloc: from this call on, every allocation
// fails (0: off).
std::atomic<uint32_t> g_ulFailFrom{0};
// Only the allocation with exactly this call number fails (0: off).
std::atomic<uint32_t> g_ulFailOnly{0};
std::atomic<bool> g_bFailAtomic{false};

const char* prv_ContextName(kl_context ctx)
{
    switch (ctx) {
    case KL_CTX_RECEIVE: return "receive";
    case KL_CTX_TIMER: return "timer";
    default: return "process";
    }
}

/* Spins, then yields: the holder may be a preempted thread. */
void prv_Relax(uint32_t* pulSpins)
{
    // Every 64th wait gives up the processor and starts counting again, so a preempted holder gets
    // a chance to run.
    if (++*pulSpins >= 64) {
        *pulSpins = 0;
        sched_yield();
    }
}

}  // namespace

/* ---------------------------------------------------------------- contexts */

kl_context_scope::kl_context_scope(kl_context ctx) : m_prev(t_ctx) { t_ctx = ctx; }
kl_context_scope::~kl_context_scope() { t_ctx = m_prev; }

void kl_debug_violation(const char* pszText)
{
    g_ulViolations++;
    std::lock_guard<std::mutex> guard(g_violationMutex);
    if (g_violations.size() < 1000) g_violations.emplace_back(pszText);
    std::fprintf(stderr, "oxazt kernel layer: rule broken: %s\n", pszText);
}

uint32_t kl_debug_violation_count() { return g_ulViolations.load(); }

std::vector<std::string> kl_debug_violation_texts()
{
    std::lock_guard<std::mutex> guard(g_violationMutex);
    return g_violations;
}

void kl_debug_violations_clear()
{
    std::lock_guard<std::mutex> guard(g_violationMutex);
    g_violations.clear();
    g_ulViolations = 0;
}

void kl_might_sleep(const char* pszWhat)
{
    char text[160];
    // The lock check comes first: when a lock is held outside process context, only the lock
    // message is reported.
    if (t_ulLocksHeld != 0) {
        std::snprintf(text, sizeof(text), "%s may wait but %u lock(s) are held", pszWhat,
                      static_cast<unsigned>(t_ulLocksHeld));
        kl_debug_violation(text);
    } else if (t_ctx != KL_CTX_PROCESS) {
        std::snprintf(text, sizeof(text), "%s may wait but runs in %s context", pszWhat, prv_ContextName(t_ctx));
        kl_debug_violation(text);
    }
}

void kl_panic(const char* pszText)
{
    std::fprintf(stderr, "oxazt kernel layer: panic: %s\n", pszText);
    std::abort();
}

void kl_printk(const char* pszFormat, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, pszFormat);
    std::vsnprintf(line, sizeof(line), pszFormat, ap);
    va_end(ap);
    std::fprintf(stderr, "oxazt: %s", line);
}

/* ----------------------------------------------------- interrupts and locks */

void kl_local_irq_save(kl_irqflags_t* pflags)
{
    *pflags = t_bIrqOff ? 1 : 0;
    // The old flag is saved before it is set, so nested saves unwind. For example, the outer save
    // stores 0 and the inner stores 1; the inner restore keeps interrupts off, and the outer
    // restore turns them on.
    t_bIrqOff = true;
}

void kl_local_irq_restore(kl_irqflags_t flags) { t_bIrqOff = flags != 0; }

bool kl_irqs_disabled() { return t_bIrqOff; }

uint32_t kl_locks_held() { return t_ulLocksHeld; }

void kl_spin_lock_init(kl_spinlock_t* plock) { plock->uiLocked.store(0, std::memory_order_relaxed); }

void kl_spin_lock(kl_spinlock_t* plock)
{
    uint32_t ulSpins = 0;
    // The exchange writes only when the word looked free; otherwise the inner loop waits with
    // plain loads until the holder stores 0, then tries again.
    while (plock->uiLocked.exchange(1, std::memory_order_acquire) != 0) {
        while (plock->uiLocked.load(std::memory_order_relaxed) != 0) prv_Relax(&ulSpins);
    }
    t_ulLocksHeld++;
}

void kl_spin_unlock(kl_spinlock_t* plock)
{
    // This checks only that the word is set, not which thread set it.
    if (plock->uiLocked.load(std::memory_order_relaxed) == 0) kl_debug_violation("unlock of a spin lock not held");
    plock->uiLocked.store(0, std::memory_order_release);
    if (t_ulLocksHeld > 0) t_ulLocksHeld--;
}

void kl_spin_lock_irqsave(kl_spinlock_t* plock, kl_irqflags_t* pflags)
{
    kl_local_irq_save(pflags);
    // The interrupt flag is saved before spinning; the unlock releases the lock first and restores
    // the flag last, the reverse order.
    kl_spin_lock(plock);
}

void kl_spin_unlock_irqrestore(kl_spinlock_t* plock, kl_irqflags_t flags)
{
    kl_spin_unlock(plock);
    kl_local_irq_restore(flags);
}

void kl_rwlock_init(kl_rwlock_t* plock) { plock->iState.store(0, std::memory_order_relaxed); }

void kl_read_lock(kl_rwlock_t* plock)
{
    uint32_t ulSpins = 0;
    for (;;) {
        int32_t i = plock->iState.load(std::memory_order_relaxed);
        // A reader joins only while no writer holds the lock (state not negative).
        // compare_exchange_weak may fail without cause; the loop simply tries again.
        if (i >= 0 && plock->iState.compare_exchange_weak(i, i + 1, std::memory_order_acquire)) break;
        prv_Relax(&ulSpins);
    }
    t_ulLocksHeld++;
}

void kl_read_unlock(kl_rwlock_t* plock)
{
    // fetch_sub returns the earlier state; a report is made when that was 0 or less, meaning no
    // reader held it.
    if (plock->iState.fetch_sub(1, std::memory_order_release) <= 0) kl_debug_violation("read unlock not held");
    if (t_ulLocksHeld > 0) t_ulLocksHeld--;
}

void kl_write_lock(kl_rwlock_t* plock)
{
    uint32_t ulSpins = 0;
    for (;;) {
        // This is reset on each pass because a failed compare_exchange writes the current state
        // into it; the writer waits for exactly 0.
        int32_t i = 0;
        if (plock->iState.compare_exchange_weak(i, -1, std::memory_order_acquire)) break;
        prv_Relax(&ulSpins);
    }
    t_ulLocksHeld++;
}

void kl_write_unlock(kl_rwlock_t* plock)
{
    if (plock->iState.load(std::memory_order_relaxed) != -1) kl_debug_violation("write unlock not held");
    plock->iState.store(0, std::memory_order_release);
    if (t_ulLocksHeld > 0) t_ulLocksHeld--;
}

void kl_write_lock_irqsave(kl_rwlock_t* plock, kl_irqflags_t* pflags)
{
    kl_local_irq_save(pflags);
    kl_write_lock(plock);
}

void kl_write_unlock_irqrestore(kl_rwlock_t* plock, kl_irqflags_t flags)
{
    kl_write_unlock(plock);
    kl_local_irq_restore(flags);
}

/* ------------------------------------------------------------- allocation */

void* kl_kmalloc(size_t ulSize, uint32_t uiGfp)
{
    if ((uiGfp & KL_GFP_WAIT) != 0) kl_might_sleep("an allocation");
    // Every call gets a number, including calls that then fail.
    uint32_t n = ++g_ulAllocCalls;
    uint32_t ulFrom = g_ulFailFrom.load();
    uint32_t ulOnly = g_ulFailOnly.load();
    // For example, kl_alloc_fail_from(3) with the counter at 10 sets 13: calls 11 and 12 succeed
    // and 13 onward fail. kl_alloc_fail_only(3) fails call 13 only.
    if ((ulFrom != 0 && n >= ulFrom) || (ulOnly != 0 && n == ulOnly) ||
        (g_bFailAtomic.load() && (uiGfp & KL_GFP_WAIT) == 0))
        return nullptr;
    // A size of 0 still asks for one byte. Only successful allocations count as live.
    void* p = std::malloc(ulSize == 0 ? 1 : ulSize);
    if (p != nullptr) g_llLiveAllocs++;
    return p;
}

void kl_kfree(const void* p)
{
    if (p == nullptr) return;
    g_llLiveAllocs--;
    std::free(const_cast<void*>(p));
}

void kl_alloc_reset()
{
    g_ulFailFrom = 0;
    g_ulFailOnly = 0;
    g_bFailAtomic = false;
}

// k counts from the calls made so far; 0 switches this off.
void kl_alloc_fail_from(uint32_t k) { g_ulFailFrom = k == 0 ? 0 : g_ulAllocCalls.load() + k; }
void kl_alloc_fail_only(uint32_t k) { g_ulFailOnly = k == 0 ? 0 : g_ulAllocCalls.load() + k; }
void kl_alloc_fail_atomic(bool bFail) { g_bFailAtomic = bFail; }
int64_t kl_alloc_live_count() { return g_llLiveAllocs.load(); }

/* --------------------------------------------------------------- checksum */

uint16_t kl_ip_checksum(const uint8_t* puc, uint32_t ulLen, uint32_t ulSeed)
{
    uint64_t sum = ulSeed;
    uint32_t i = 0;
    // The sum reads big-endian 16-bit words: bytes 0x45 0x00 add 0x4500.
    for (; i + 1 < ulLen; i += 2) sum += static_cast<uint32_t>(puc[i] << 8 | puc[i + 1]);
    // A trailing odd byte is the high half of a word whose low half is zero.
    if (i < ulLen) sum += static_cast<uint32_t>(puc[i] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Folding carries first, for example 0x1FFFE becomes 0xFFFF, whose complement is 0.
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

/* ------------------------------------------------------------- the start */

void kl_core_reset()
{
    // Violation texts, the allocation call count and the live count are not reset here.
    kl_core_reset_timers();
    kl_core_reset_chrdevs();
    kl_core_reset_net();
    kl_alloc_reset();
    kl_time_use_real();
}
