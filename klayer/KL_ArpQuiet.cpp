/*
 * The addresses whose ARP requests this machine leaves unanswered.
 *
 * The module hands over the whole set whenever it changes (in any context:
 * the call only copies and signals). A backend that can act on it (the live
 * one) registers an applier, which runs on a thread of its own and may wait;
 * the memory backend only keeps the set for the tests to read.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include "KL_Internal.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<uint32_t> g_quiet;
uint64_t g_ullGeneration = 0;
uint64_t g_ullApplied = 0;
bool g_bStop = false;
KL_ArpQuietApplier g_applier = nullptr;
std::thread g_thread;

void prv_Loop()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    for (;;) {
        g_cv.wait(lock, [] { return g_bStop || g_ullApplied != g_ullGeneration; });
        if (g_bStop) return;
        std::vector<uint32_t> addrs = g_quiet;
        g_ullApplied = g_ullGeneration;
        lock.unlock();
        g_applier(addrs);
        lock.lock();
    }
}

}  // namespace

void kl_arp_quiet_set(const uint32_t* paulAddrs, uint32_t ulCount)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<uint32_t> next(paulAddrs, paulAddrs + ulCount);
    if (next == g_quiet) return;
    g_quiet = std::move(next);
    g_ullGeneration++;
    g_cv.notify_all();
}

std::vector<uint32_t> kl_arp_quiet_get()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_quiet;
}

void kl_arp_quiet_start(KL_ArpQuietApplier applier)
{
    kl_arp_quiet_stop();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_applier = applier;
    g_bStop = false;
    g_ullApplied = g_ullGeneration;
    if (!g_quiet.empty()) g_ullApplied--;
    g_thread = std::thread(prv_Loop);
}

void kl_arp_quiet_stop()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_applier == nullptr) {
            g_quiet.clear();
            return;
        }
        g_bStop = true;
        g_cv.notify_all();
    }
    g_thread.join();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_applier = nullptr;
    g_quiet.clear();
}
