/*
 * The tick count, timers and the time of day.
 *
 * Armed timers sit on one circular list (sentinel g_head) under g_timerMutex,
 * the layer's own lock that no module code ever sees. kl_timers_tick runs
 * each expired timer outside that lock, in timer context, and marks it as
 * running, so that kl_del_timer_sync can wait for a handler that another
 * thread is running and disarm it again if the handler re-armed it.
 */
#include <sys/random.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "KL_Internal.h"

// The tick count, advanced only by kl_timers_tick. It wraps at 2^32, and expiries are compared by
// signed difference so that the wrap is handled.
std::atomic<uint32_t> kl_jiffies{0};

namespace {

std::mutex g_timerMutex;
std::condition_variable g_timerDone;
// The list's sentinel. While no timer is armed, both of its links point back to the sentinel
// itself.
kl_timer_list g_head = {&g_head, &g_head, 0, 0, nullptr};
// The timer whose handler is running now, and the thread running it. Both are written only under
// g_timerMutex, and kl_del_timer_sync waits on them.
kl_timer_list* g_prunning = nullptr;
std::thread::id g_runningThread;

std::mutex g_clockMutex;
// Time of day comes from the real clock until kl_time_set fixes it to a stored value.
bool g_bRealClock = true;
int64_t g_llFixedUsec = 0;

// A null next link marks a disarmed timer. kl_init_timer and prv_Unlink both set it.
bool prv_Pending(const kl_timer_list* ptimer) { return ptimer->next != nullptr; }

// Timers are appended at the tail. Since prv_FirstExpired scans from the head, expired timers run
// in the order they were armed.
void prv_Link(kl_timer_list* ptimer)
{
    ptimer->prev = g_head.prev;
    ptimer->next = &g_head;
    g_head.prev->next = ptimer;
    g_head.prev = ptimer;
}

/* 1 when the timer was armed. */
int prv_Unlink(kl_timer_list* ptimer)
{
    if (!prv_Pending(ptimer)) return 0;
    ptimer->prev->next = ptimer->next;
    ptimer->next->prev = ptimer->prev;
    ptimer->next = nullptr;
    ptimer->prev = nullptr;
    return 1;
}

kl_timer_list* prv_FirstExpired(uint32_t ulNow)
{
    for (kl_timer_list* p = g_head.next; p != &g_head; p = p->next)
        if (static_cast<int32_t>(ulNow - p->expires) >= 0) return p;
    return nullptr;
}

}  // namespace

void kl_init_timer(kl_timer_list* ptimer)
{
    // This must run before the first add, because prv_Pending reads the links.
    ptimer->next = nullptr;
    ptimer->prev = nullptr;
}

void kl_add_timer(kl_timer_list* ptimer)
{
    std::lock_guard<std::mutex> guard(g_timerMutex);
    if (prv_Pending(ptimer)) {
        kl_debug_violation("a timer added while armed");
        prv_Unlink(ptimer);
    }
    prv_Link(ptimer);
}

int kl_mod_timer(kl_timer_list* ptimer, uint32_t ulExpires)
{
    std::lock_guard<std::mutex> guard(g_timerMutex);
    // The return value reports whether the timer was armed; it is re-armed with the new expiry
    // either way.
    int iWas = prv_Unlink(ptimer);
    ptimer->expires = ulExpires;
    prv_Link(ptimer);
    return iWas;
}

int kl_del_timer_sync(kl_timer_list* ptimer)
{
    std::unique_lock<std::mutex> guard(g_timerMutex);
    int iWas = 0;
    for (;;) {
        // Unlinking on every pass catches a handler that re-armed the timer while this thread
        // waited.
        iWas |= prv_Unlink(ptimer);
        // Waiting from inside the timer's own handler would never end, so that case gives up after
        // the unlink.
        if (g_prunning == ptimer && g_runningThread == std::this_thread::get_id()) {
            kl_debug_violation("kl_del_timer_sync called from the timer's own handler");
            break;
        }
        if (g_prunning != ptimer) break;
        // kl_timers_tick notifies after each handler. The predicate guards against spurious
        // wakeups.
        g_timerDone.wait(guard, [ptimer] { return g_prunning != ptimer; });
    }
    return iWas;
}

uint32_t kl_timers_armed()
{
    std::lock_guard<std::mutex> guard(g_timerMutex);
    uint32_t n = 0;
    for (kl_timer_list* p = g_head.next; p != &g_head; p = p->next) n++;
    return n;
}

void kl_timers_tick()
{
    kl_context_scope ctx(KL_CTX_TIMER);
    // fetch_add returns the old count, so adding 1 gives the tick being processed.
    uint32_t ulNow = kl_jiffies.fetch_add(1) + 1;
    std::unique_lock<std::mutex> guard(g_timerMutex);
    // The scan restarts from the head each time, because the list may change while the lock is
    // dropped.
    while (kl_timer_list* ptimer = prv_FirstExpired(ulNow)) {
        prv_Unlink(ptimer);
        g_prunning = ptimer;
        g_runningThread = std::this_thread::get_id();
        // The function and data are copied under the lock, because the timer may be re-armed or
        // changed once the lock is dropped.
        void (*pfn)(unsigned long) = ptimer->function;
        unsigned long ulData = ptimer->data;
        // The handler runs without the lock, so it may add, modify or delete timers itself.
        guard.unlock();
        if (pfn != nullptr) pfn(ulData);
        guard.lock();
        g_prunning = nullptr;
        g_timerDone.notify_all();
    }
}

void kl_core_reset_timers()
{
    std::lock_guard<std::mutex> guard(g_timerMutex);
    while (g_head.next != &g_head) prv_Unlink(g_head.next);
    kl_jiffies = 0;
}

/* ------------------------------------------------------------ time of day */

void kl_do_gettimeofday(kl_timeval* ptv)
{
    std::lock_guard<std::mutex> guard(g_clockMutex);
    if (g_bRealClock) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        ptv->tv_sec = ts.tv_sec;
        ptv->tv_usec = ts.tv_nsec / 1000;
        return;
    }
    // The fixed clock splits its stored microseconds. 1500000 gives 1 second and 500000
    // microseconds.
    ptv->tv_sec = g_llFixedUsec / 1000000;
    ptv->tv_usec = g_llFixedUsec % 1000000;
}

void kl_time_use_real()
{
    std::lock_guard<std::mutex> guard(g_clockMutex);
    g_bRealClock = true;
}

void kl_time_set(int64_t llSec, int64_t llUsec)
{
    std::lock_guard<std::mutex> guard(g_clockMutex);
    g_bRealClock = false;
    // From here on, the fixed value is what kl_do_gettimeofday reports, until kl_time_use_real is
    // called.
    g_llFixedUsec = llSec * 1000000 + llUsec;
}

void kl_time_advance_usec(int64_t llUsec)
{
    std::lock_guard<std::mutex> guard(g_clockMutex);
    // This only shows in the fixed mode. While the real clock is in use the sum is stored but not
    // reported, and kl_time_set later overwrites it.
    g_llFixedUsec += llUsec;
}

void kl_get_random_bytes(void* p, uint32_t ulLen)
{
    auto* puc = static_cast<uint8_t*>(p);
    while (ulLen > 0) {
        // getrandom may return fewer bytes than asked for, so the loop continues from where it
        // stopped.
        const ssize_t n = getrandom(puc, ulLen, 0);
        if (n <= 0) continue; /* interrupted before the first byte: ask again */
        puc += n;
        ulLen -= static_cast<uint32_t>(n);
    }
}
