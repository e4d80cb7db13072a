/*
 * The proxy's cache: a fixed table of answers in one shared anonymous
 * mapping made before the workers are forked, so that every worker sees
 * what any of them stored. A process-shared mutex guards the table; an
 * entry is replaced whole under it. The oldest entry gives way to a new one.
 */
#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "WP_Proxy.h"

namespace {

constexpr size_t kSlots = 64;
constexpr size_t kUrlMax = 1024;
constexpr size_t kAnswerMax = 32768;

struct CacheSlot {
    uint32_t ulUrlLen;
    uint32_t ulAnswerLen;
    char acUrl[kUrlMax];
    char acAnswer[kAnswerMax];
};

struct CacheTable {
    pthread_mutex_t mtx;
    uint32_t ulNext; /* the slot that the next new entry takes */
    CacheSlot aSlots[kSlots];
};

CacheTable* g_pTable = nullptr;

/* The slot holding url, or nullptr; called with the mutex held. */
CacheSlot* prv_Find(const std::string& url)
{
    for (CacheSlot& s : g_pTable->aSlots)
        if (s.ulUrlLen == url.size() && url.size() != 0 && std::memcmp(s.acUrl, url.data(), url.size()) == 0) return &s;
    return nullptr;
}

struct Held {
    /* A worker that died holding the lock left at most one half-written entry: drop it and go on. */
    Held()
    {
        if (pthread_mutex_lock(&g_pTable->mtx) == EOWNERDEAD) {
            for (CacheSlot& s : g_pTable->aSlots) s.ulUrlLen = 0;
            pthread_mutex_consistent(&g_pTable->mtx);
        }
    }
    ~Held() { pthread_mutex_unlock(&g_pTable->mtx); }
};

}  // namespace

bool WP_CacheInit()
{
    void* pv = mmap(nullptr, sizeof(CacheTable), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (pv == MAP_FAILED) return false;
    g_pTable = static_cast<CacheTable*>(pv);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const bool bOk = pthread_mutex_init(&g_pTable->mtx, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return bOk;
}

bool WP_CacheHas(const std::string& url)
{
    if (g_pTable == nullptr) return false;
    Held h;
    return prv_Find(url) != nullptr;
}

bool WP_CacheGet(const std::string& url, std::string* pout)
{
    if (g_pTable == nullptr) return false;
    Held h;
    const CacheSlot* ps = prv_Find(url);
    if (ps == nullptr) return false;
    pout->assign(ps->acAnswer, ps->ulAnswerLen);
    return true;
}

void WP_CachePut(const std::string& url, const std::string& answer)
{
    if (g_pTable == nullptr || url.empty() || url.size() > kUrlMax || answer.size() > kAnswerMax) return;
    Held h;
    CacheSlot* ps = prv_Find(url);
    if (ps == nullptr) {
        ps = &g_pTable->aSlots[g_pTable->ulNext];
        g_pTable->ulNext = (g_pTable->ulNext + 1) % kSlots;
    }
    std::memcpy(ps->acUrl, url.data(), url.size());
    ps->ulUrlLen = static_cast<uint32_t>(url.size());
    std::memcpy(ps->acAnswer, answer.data(), answer.size());
    ps->ulAnswerLen = static_cast<uint32_t>(answer.size());
}
