/*
 * Character devices and the copies to and from their callers.
 *
 * A small table of registered devices under g_devMutex. kl_chrdev_ioctl holds
 * g_callMutex around the whole ioctl, so calls run one at a time; the
 * caller's memory range lives in thread-local state for the call, and the
 * copies check every range against it.
 */
#include <cstring>
#include <mutex>
#include <string>

#include "KL_Chrdev.h"
#include "KL_Internal.h"

namespace {

// A registered device: its major, the name kl_chrdev_ioctl and kl_chrdev_registered look it up by,
// and its operations, which the table points to without copying.
struct ChrDev {
    unsigned int uiMajor;
    std::string name;
    const kl_file_operations* pfops;
};

std::mutex g_devMutex;
std::vector<ChrDev> g_devices;
std::mutex g_callMutex;

// Majors run from 1 to 254; asking for 0 lets kl_register_chrdev pick a free one.
constexpr unsigned int KL_MAX_MAJOR = 254;

/* The caller's memory during an ioctl on this thread. */
thread_local uint8_t* t_pucUser = nullptr;
thread_local uint32_t t_ulUserLen = 0;
// The highest end offset any kl_copy_to_user has written in the current call, reported back as the
// bytes copied back.
thread_local uint32_t t_ulCopiedBack = 0;

/* Whether [p, p + n) lies inside the caller's memory. */
bool prv_InUser(const void* p, unsigned long n)
{
    if (t_pucUser == nullptr || p == nullptr) return false;
    auto ulStart = reinterpret_cast<uintptr_t>(t_pucUser);
    auto ulAt = reinterpret_cast<uintptr_t>(p);
    // Compares offsets rather than forming p + n, so a large n cannot wrap. With 16 bytes of
    // caller memory, p at offset 12 passes for n = 4 and fails for n = 5.
    return ulAt >= ulStart && ulAt - ulStart <= t_ulUserLen && n <= t_ulUserLen - (ulAt - ulStart);
}

}  // namespace

int kl_register_chrdev(unsigned int uiMajor, const char* pszName, const kl_file_operations* pfops)
{
    // Returns -22 for a missing name or operations or a major above 254.
    if (pszName == nullptr || pfops == nullptr || uiMajor > KL_MAX_MAJOR) return -22;
    std::lock_guard<std::mutex> guard(g_devMutex);
    auto taken = [](unsigned int m) {
        for (const ChrDev& d : g_devices)
            if (d.uiMajor == m) return true;
        return false;
    };
    if (uiMajor == 0) {
        // Searches downward from 254 and stops at the first free major; -16 when none is free or
        // the asked-for major is taken.
        for (unsigned int m = KL_MAX_MAJOR; m > 0 && uiMajor == 0; m--)
            if (!taken(m)) uiMajor = m;
        if (uiMajor == 0) return -16;
    } else if (taken(uiMajor)) {
        return -16;
    }
    g_devices.push_back(ChrDev{uiMajor, pszName, pfops});
    return static_cast<int>(uiMajor);
}

int kl_unregister_chrdev(unsigned int uiMajor, const char* pszName)
{
    std::lock_guard<std::mutex> guard(g_devMutex);
    for (auto it = g_devices.begin(); it != g_devices.end(); ++it) {
        // Both the major and the name must match; otherwise -22.
        if (it->uiMajor == uiMajor && pszName != nullptr && it->name == pszName) {
            g_devices.erase(it);
            return 0;
        }
    }
    return -22;
}

bool kl_chrdev_registered(const char* pszName)
{
    std::lock_guard<std::mutex> guard(g_devMutex);
    for (const ChrDev& d : g_devices)
        if (d.name == pszName) return true;
    return false;
}

int kl_chrdev_ioctl(const char* pszName, unsigned int uiCmd, uint8_t* pucUser, uint32_t ulLen,
                    uint32_t* pulCopiedBack)
{
    *pulCopiedBack = 0;
    // Held for the whole call, and also by kl_module_init and kl_module_cleanup, so no ioctl
    // overlaps another or the module's init or cleanup.
    std::lock_guard<std::mutex> call(g_callMutex);
    const kl_file_operations* pfops = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_devMutex);
        for (const ChrDev& d : g_devices)
            if (d.name == pszName) pfops = d.pfops;
    }
    // -19 when no device has that name or it has no ioctl.
    if (pfops == nullptr || pfops->ioctl == nullptr) return -19;

    kl_context_scope ctx(KL_CTX_PROCESS);
    // With ulLen 0 the caller's memory is null, so every non-empty copy during the call fails.
    t_pucUser = ulLen != 0 ? pucUser : nullptr;
    t_ulUserLen = ulLen;
    t_ulCopiedBack = 0;
    int iResult = pfops->ioctl(nullptr, nullptr, uiCmd, reinterpret_cast<unsigned long>(t_pucUser));
    *pulCopiedBack = t_ulCopiedBack;
    t_pucUser = nullptr;
    t_ulUserLen = 0;
    return iResult;
}

unsigned long kl_copy_from_user(void* pTo, const void* pFromUser, unsigned long ulLen)
{
    kl_might_sleep("a copy from the caller");
    if (ulLen == 0) return 0;
    // Returns the full length uncopied when the range is not wholly inside the caller's memory;
    // nothing is copied partly.
    if (!prv_InUser(pFromUser, ulLen)) return ulLen;
    std::memcpy(pTo, pFromUser, ulLen);
    return 0;
}

unsigned long kl_copy_to_user(void* pToUser, const void* pFrom, unsigned long ulLen)
{
    kl_might_sleep("a copy to the caller");
    if (ulLen == 0) return 0;
    if (!prv_InUser(pToUser, ulLen)) return ulLen;
    std::memcpy(pToUser, pFrom, ulLen);
    // Copying 4 bytes to offset 8 gives an end of 12.
    auto ulEnd = static_cast<uint32_t>(static_cast<uint8_t*>(pToUser) - t_pucUser + ulLen);
    if (ulEnd > t_ulCopiedBack) t_ulCopiedBack = ulEnd;
    return 0;
}

void kl_core_reset_chrdevs()
{
    std::lock_guard<std::mutex> guard(g_devMutex);
    g_devices.clear();
}

int kl_module_init(int (*pfnInit)())
{
    std::lock_guard<std::mutex> call(g_callMutex);
    kl_context_scope ctx(KL_CTX_PROCESS);
    return pfnInit();
}

void kl_module_cleanup(void (*pfnCleanup)())
{
    std::lock_guard<std::mutex> call(g_callMutex);
    kl_context_scope ctx(KL_CTX_PROCESS);
    pfnCleanup();
}
