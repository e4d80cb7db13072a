/*
 * The command device's client: see oxazt_client.h.
 *
 * A request goes out with sendmsg as two pieces (request number and record)
 * in one message, so the record is never copied. The reply is read into a
 * buffer of the record's length plus the result word; a reply longer than
 * the record is cut at the record's end.
 */
#include "oxazt_client.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void prv_PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t prv_GetLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" {

const char* oxazt_client_device_path()
{
    const char* psz = std::getenv("OXAZT_DEVICE");
    return psz != nullptr && *psz != '\0' ? psz : "/dev/oxazt";
}

int oxazt_client_open(const char* pszPath)
{
    if (pszPath == nullptr) pszPath = oxazt_client_device_path();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(pszPath) >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, pszPath);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int iErr = errno;
        close(fd);
        errno = iErr;
        return -1;
    }
    return fd;
}

int oxazt_client_ioctl(int fd, unsigned long ulRequest, void* pArg, size_t ulLen)
{
    if (pArg == nullptr) ulLen = 0;
    uint8_t aucReq[4];
    prv_PutLe32(aucReq, static_cast<uint32_t>(ulRequest));
    iovec aiov[2] = {{aucReq, 4}, {pArg, ulLen}};
    msghdr msg{};
    msg.msg_iov = aiov;
    msg.msg_iovlen = ulLen != 0 ? 2 : 1;
    ssize_t lSent;
    do {
        lSent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (lSent < 0 && errno == EINTR);
    if (lSent < 0) return -1;

    std::vector<uint8_t> reply(4 + ulLen);
    ssize_t lGot;
    do {
        lGot = recv(fd, reply.data(), reply.size(), 0);
    } while (lGot < 0 && errno == EINTR);
    if (lGot < 0) return -1;
    if (lGot < 4) {
        errno = lGot == 0 ? ECONNRESET : EPROTO;
        return -1;
    }
    if (lGot > 4) std::memcpy(pArg, reply.data() + 4, static_cast<size_t>(lGot - 4));
    auto iResult = static_cast<int32_t>(prv_GetLe32(reply.data()));
    if (iResult < 0) {
        errno = -iResult;
        return -1;
    }
    return iResult;
}

int oxazt_client_call(const char* pszPath, unsigned long ulRequest, void* pArg, size_t ulLen)
{
    int fd = oxazt_client_open(pszPath);
    if (fd < 0) return -1;
    int iResult = oxazt_client_ioctl(fd, ulRequest, pArg, ulLen);
    int iErr = errno;
    close(fd);
    errno = iErr;
    return iResult;
}

void oxazt_client_close(int fd)
{
    if (fd >= 0) close(fd);
}
}
