/*
 * The library log, the time and random bytes of the user-space host.
 *
 * A line is written when its category shares a bit with the enable mask:
 * the number in OXAZT_KAVU_LOG_MASK, 0 (off) when unset. Each line is
 * formatted into a bounded buffer (a long one is cut) and appended to
 * <key path>/servers/logs/cbr/kavu.log, opened for each line without
 * following a symbolic link, so that nobody who can write the directory can
 * make the library append to a file of their choice.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "EXC_Host.h"
#include "EXC_UsrShared.h"

namespace {

constexpr size_t EXC_USR_LOG_LINE = 1024;

uint16_t prv_EnableMask()
{
    static const uint16_t s_usMask = [] {
        const char* psz = std::getenv("OXAZT_KAVU_LOG_MASK");
        return static_cast<uint16_t>(psz != nullptr ? std::strtoul(psz, nullptr, 0) : 0);
    }();
    return s_usMask;
}

}  // namespace

const char* EXC_UsrKeyPath()
{
    const char* psz = std::getenv("OXAZT_KEY_PATH");
    return psz != nullptr && psz[0] != '\0' ? psz : EXC_USR_DEFAULT_KEY_PATH;
}

const char* EXC_UsrLogPath(char* pszBuf, size_t ulSize)
{
    std::snprintf(pszBuf, ulSize, "%s/servers/logs/cbr/kavu.log", EXC_UsrKeyPath());
    return pszBuf;
}

void EXC_UsrLog(uint16_t usMask, const char* pszFormat, ...)
{
    if ((usMask & prv_EnableMask()) == 0) return;
    char szLine[EXC_USR_LOG_LINE];
    va_list ap;
    va_start(ap, pszFormat);
    int n = std::vsnprintf(szLine, sizeof(szLine), pszFormat, ap);
    va_end(ap);
    if (n < 0) return;
    size_t ulLen = static_cast<size_t>(n);
    if (ulLen >= sizeof(szLine)) {
        /* Cut, and still one line. */
        ulLen = sizeof(szLine) - 1;
        szLine[ulLen - 1] = '\n';
    }

    char szPath[512];
    EXC_UsrLogPath(szPath, sizeof(szPath));
    int fd = open(szPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        std::printf("Unable to open kavu log:  %s\n", szPath);
        return;
    }
    ssize_t w = write(fd, szLine, ulLen);
    (void)w;
    close(fd);
}

/* The message was cut to the formatter's buffer; the process goes on. */
void EXC_HostLogOverflow() { EXC_USRLOG(EXC_USR_LOG_LIFE, "Exc_Log:  buffer overflow!\n"); }

uint32_t EXC_SystemTime()
{
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return static_cast<uint32_t>(ts.tv_sec);
}

uint32_t EXC_RealSystemTime() { return EXC_SystemTime(); }

uint32_t EXC_HostTime() { return EXC_SystemTime(); }

/* The connection table's hash key: from the system's generator (the key lives in the segment). */
void EXC_HostRandomBytes(void* p, uint32_t ulLen)
{
    auto* puc = static_cast<uint8_t*>(p);
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        const ssize_t n = getrandom(puc + ulDone, ulLen - ulDone, 0);
        if (n > 0) {
            ulDone += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            return;
        }
    }
}
