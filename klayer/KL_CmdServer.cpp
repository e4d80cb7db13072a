/*
 * The command device's server: see KL_CmdServer.h.
 *
 * One thread polls the listening socket, the connections and a wake-up
 * descriptor. A request is read whole (a message longer than the buffer
 * keeps only its start: the device never reads past its record limit),
 * handed to kl_chrdev_ioctl with the received record bytes as the caller's
 * memory (or to the host's own handler, for a request number it keeps), and
 * answered with the result and the bytes written back.
 *
 * A request is one message, read and answered without waiting, so no client
 * holds the thread between its bytes, and each poll round serves at most one
 * request of each connection. Connections are limited; when the limit is
 * reached, a new client always takes the place of the connection whose last
 * request (or arrival) lies furthest back, however recent that is: so a new
 * client is served in the next round whatever the others do, clients that
 * connect and never send cannot lock others out, and a descriptor kept open
 * between calls (as a character device's would be) stays open as long as
 * nobody needs its place. A client that lost its place sees its connection
 * closed and connects again.
 */
#include "KL_CmdServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "KL_Chrdev.h"
#include "KL_Internal.h"

namespace {

constexpr size_t KL_CMD_MSG_MAX = 4 + 256 * 1024;
constexpr size_t KL_CMD_MAX_CLIENTS = 64;

using Clock = std::chrono::steady_clock;

struct Client {
    int fd;
    Clock::time_point tLastRequest;
};

int g_iListenFd = -1;
int g_iWakeFd = -1;
std::string g_path;
std::string g_devName;
std::thread g_thread;
KL_HostRequestFn g_pfnHost = nullptr;

void prv_PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

/* Serves one request; false when the connection is to be closed. */
bool prv_Serve(int fd, std::vector<uint8_t>& buf)
{
    ssize_t lGot = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (lGot < 0) return errno == EAGAIN || errno == EINTR;
    if (lGot == 0) return false;
    int32_t iResult = 0;
    uint32_t ulBack = 0;
    if (lGot < 4) {
        iResult = -22;
    } else {
        uint32_t ulReq = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
                         static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
        uint8_t* pucRec = buf.data() + 4;
        const uint32_t ulLen = static_cast<uint32_t>(lGot - 4);
        const bool bHost = ulReq != 0 && g_pfnHost != nullptr && g_pfnHost(ulReq, pucRec, ulLen, &iResult, &ulBack);
        if (!bHost) iResult = kl_chrdev_ioctl(g_devName.c_str(), ulReq, pucRec, ulLen, &ulBack);
    }
    /* The reply reuses the buffer: the result goes over the request number. */
    prv_PutLe32(buf.data(), static_cast<uint32_t>(iResult));
    ssize_t lSent = send(fd, buf.data(), 4 + ulBack, MSG_NOSIGNAL | MSG_DONTWAIT);
    return lSent == static_cast<ssize_t>(4 + ulBack);
}

/* The index of the client whose last request (or arrival) lies furthest back; the list is not empty. */
size_t prv_IdlestClient(const std::vector<Client>& clients)
{
    size_t ulOldest = 0;
    for (size_t i = 1; i < clients.size(); i++)
        if (clients[i].tLastRequest < clients[ulOldest].tLastRequest) ulOldest = i;
    return ulOldest;
}

/* A new connection: kept while there is room, else in the place of the idlest client, busy or not. */
void prv_Admit(std::vector<Client>& clients, int fd, Clock::time_point tNow)
{
    if (clients.size() >= KL_CMD_MAX_CLIENTS) {
        const size_t ulEvict = prv_IdlestClient(clients);
        close(clients[ulEvict].fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(ulEvict));
    }
    clients.push_back({fd, tNow});
}

void prv_Loop()
{
    std::vector<uint8_t> buf(KL_CMD_MSG_MAX);
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({g_iWakeFd, POLLIN, 0});
        fds.push_back({g_iListenFd, POLLIN, 0});
        for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        const Clock::time_point tNow = Clock::now();
        std::vector<Client> keep;
        for (size_t i = 2; i < fds.size(); i++) {
            Client c = clients[i - 2];
            bool bKeep = true;
            if ((fds[i].revents & POLLIN) != 0) {
                bKeep = prv_Serve(c.fd, buf);
                c.tLastRequest = tNow;
            } else if ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                bKeep = false;
            }
            if (bKeep)
                keep.push_back(c);
            else
                close(c.fd);
        }
        clients.swap(keep);
        if ((fds[1].revents & POLLIN) != 0) {
            int fd = accept4(g_iListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) prv_Admit(clients, fd, tNow);
        }
    }
    for (const Client& c : clients) close(c.fd);
}

/* True when something accepts connections at the path. */
bool prv_InUse(const sockaddr_un& addr)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool bInUse = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return bInUse;
}

int prv_Fail(std::string* perr, const std::string& what, int iListenFd = -1)
{
    *perr = what + ": " + std::strerror(errno);
    if (iListenFd >= 0) close(iListenFd);
    return -1;
}

}  // namespace

int kl_cmdserver_start(const char* pszPath, const char* pszDevName, std::string* perr, KL_HostRequestFn pfnHost)
{
    if (g_thread.joinable()) {
        errno = EBUSY;
        return prv_Fail(perr, "the command device is served already");
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(pszPath) >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return prv_Fail(perr, std::string("device path ") + pszPath);
    }
    std::strcpy(addr.sun_path, pszPath);
    struct stat st{};
    if (lstat(pszPath, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return prv_Fail(perr, std::string(pszPath) + " exists and is not a socket");
        }
        if (prv_InUse(addr)) {
            errno = EADDRINUSE;
            return prv_Fail(perr, std::string(pszPath) + " is served by another host");
        }
        unlink(pszPath);
    }
    int iListenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (iListenFd < 0) return prv_Fail(perr, "command socket");
    /* The socket is made with mode 0600 from the start: no moment in which others may connect. */
    mode_t old = umask(0177);
    int iBound = bind(iListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    umask(old);
    if (iBound != 0) return prv_Fail(perr, std::string("bind ") + pszPath, iListenFd);
    if (listen(iListenFd, 16) != 0) {
        unlink(pszPath);
        return prv_Fail(perr, "listen", iListenFd);
    }
    int iWakeFd = eventfd(0, EFD_CLOEXEC);
    if (iWakeFd < 0) {
        unlink(pszPath);
        return prv_Fail(perr, "eventfd", iListenFd);
    }
    g_iListenFd = iListenFd;
    g_iWakeFd = iWakeFd;
    g_path = pszPath;
    g_devName = pszDevName;
    g_pfnHost = pfnHost;
    g_thread = std::thread(prv_Loop);
    return 0;
}

void kl_cmdserver_stop()
{
    if (!g_thread.joinable()) return;
    uint64_t ullOne = 1;
    if (write(g_iWakeFd, &ullOne, sizeof(ullOne)) < 0) kl_printk("command server: wake-up failed\n");
    g_thread.join();
    close(g_iListenFd);
    close(g_iWakeFd);
    g_iListenFd = g_iWakeFd = -1;
    unlink(g_path.c_str());
}
