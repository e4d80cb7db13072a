/*
 * The socket natives of the management service (libcmnsocket): TCP
 * sockets, a readiness wait, ICMP echo on a raw socket, whether an address
 * is this machine's, and a shell command. They keep no state; descriptors
 * are the Java side's plain integers.
 *
 * Waits are bounded: a receive of an echo reply gives up after
 * CMN_PING_WAIT_MS, and the readiness wait uses poll, which has no limit on
 * descriptor numbers to overrun.
 */
#include "CMNSocketInterfaceImp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CMNImpUtils.h"

// Appends the given name to the class's JNI prefix and exports it with C linkage, so the virtual
// machine finds each native by name.
#define CMN_SOCKET_NATIVE(ret, name) \
    extern "C" JNIEXPORT ret JNICALL Java_com_oxa_internet_zt_common_CMNSocketInterface_##name

namespace {

// At most 4095 bytes per receive, so the 4096-byte buffer in recv always keeps room for the
// terminating zero.
constexpr size_t CMN_RECV_MAX = 4095;
constexpr size_t CMN_PING_RECV_MAX = 256;
constexpr int CMN_SELECT_FD_LIMIT = 1024;
// The answer buffer that CMN_systemCommand fills; a caller must supply at least this many bytes.
constexpr size_t CMN_ANSWER_SIZE = 1000;
constexpr int CMN_PING_TRIES = 100;

// Milliseconds of the monotonic clock, so a change of the wall clock moves no deadline: tv_sec 5
// and tv_nsec 250000000 give 5250.
int64_t prv_NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Waits for the descriptor to be readable until the deadline: 1 ready, 0 time-out, -1 error. */
int prv_WaitReadable(int fd, int64_t llDeadlineMs)
{
    for (;;) {
        int64_t llLeft = llDeadlineMs - prv_NowMs();
        // A deadline already passed becomes a zero wait, one poll that only checks readiness.
        if (llLeft < 0) llLeft = 0;
        pollfd pfd{fd, POLLIN | POLLPRI, 0};
        int iRc = poll(&pfd, 1, static_cast<int>(llLeft));
        if (iRc < 0 && errno == EINTR) continue;
        // POLLNVAL means the descriptor is not open; that is reported as an error, not as
        // readiness.
        if (iRc > 0 && (pfd.revents & POLLNVAL) != 0) return -1;
        return iRc > 0 ? 1 : iRc;
    }
}

/*
 * One echo reply with this id (and sequence, when >= 0) before the
 * deadline: its source; 0 for another message; -1 for an error or time-out.
 */
int32_t prv_RecvPing(int fd, uint16_t usId, int32_t iSequence, int64_t llDeadlineMs)
{
    if (prv_WaitReadable(fd, llDeadlineMs) != 1) return -1;
    uint8_t aucPacket[CMN_PING_RECV_MAX];
    ssize_t lGot = recv(fd, aucPacket, sizeof(aucPacket), 0);
    // recv giving 0 returns 0, like another message, so callers keep waiting; -1 passes through.
    if (lGot <= 0) return static_cast<int32_t>(lGot);
    uint32_t ulSource = 0;
    // Raw ICMP sockets deliver the IP header too, which CMN_IsEchoReply skips before reading the
    // echo fields.
    if (!CMN_IsEchoReply(aucPacket, static_cast<size_t>(lGot), usId, iSequence, &ulSource)) return 0;
    return static_cast<int32_t>(ulSource);
}

int prv_SendPing(int fd, uint32_t ulDestination, uint16_t usId, uint16_t usSequence)
{
    uint8_t aucPacket[CMN_PING_SIZE];
    CMN_BuildPing(aucPacket, usId, usSequence);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // The destination goes in unchanged, so the Java value must already be in network order,
    // unlike bind and connect, which apply htonl.
    sin.sin_addr.s_addr = ulDestination;
    ssize_t lSent = sendto(fd, aucPacket, sizeof(aucPacket), 0, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    return lSent == static_cast<ssize_t>(sizeof(aucPacket)) ? 0 : -1;
}

/* The exit status of a wait status (128 + signal for a killed command); -1 when nothing ran. */
int prv_ExitStatus(int iStatus)
{
    // -1 from pclose or system means no command could be started.
    if (iStatus == -1) return -1;
    if (WIFEXITED(iStatus)) return WEXITSTATUS(iStatus);
    // A command killed by signal 9 gives 137.
    if (WIFSIGNALED(iStatus)) return 128 + WTERMSIG(iStatus);
    return -1;
}

}  // namespace

uint16_t EXC_naive_cksum(const void* pBuffer, size_t ulLength, uint32_t* pulSum)
{
    const auto* puc = static_cast<const uint8_t*>(pBuffer);
    uint32_t ulSum = 0;
    size_t i = 0;
    // Sums 16-bit words in memory order; the ones'-complement sum does not depend on byte order,
    // so storing the result back in memory order gives the wire checksum on either host order.
    for (; i + 1 < ulLength; i += 2) {
        uint16_t usWord;
        std::memcpy(&usWord, puc + i, 2);
        ulSum += usWord;
    }
    if (pulSum != nullptr) *pulSum = ulSum;
    if (i < ulLength) ulSum += puc[i];
    while ((ulSum >> 16) != 0) ulSum = (ulSum & 0xFFFF) + (ulSum >> 16);
    return static_cast<uint16_t>(~ulSum);
}

void CMN_BuildPing(uint8_t* pucPacket, uint16_t usId, uint16_t usSequence)
{
    // Zeroes the whole packet, so the checksum field is 0 while the sum is taken and the 36 bytes
    // after the 8-byte header are zero payload.
    std::memset(pucPacket, 0, CMN_PING_SIZE);
    pucPacket[0] = 8;
    uint16_t usNet = htons(usId);
    std::memcpy(pucPacket + 4, &usNet, 2);
    usNet = htons(usSequence);
    std::memcpy(pucPacket + 6, &usNet, 2);
    uint16_t usSum = EXC_naive_cksum(pucPacket, CMN_PING_SIZE, nullptr);
    std::memcpy(pucPacket + 2, &usSum, 2);
}

bool CMN_IsEchoReply(const uint8_t* pucPacket, size_t ulLength, uint16_t usId, int32_t iSequence,
                     uint32_t* pulSource)
{
    // The first byte holds the IP version in its high nibble and the header length in 32-bit words
    // in its low nibble: 0x45 gives version 4 and a 20-byte header, so the ICMP part starts at
    // byte 20 and at least 28 bytes must have arrived.
    if (ulLength < 20 || (pucPacket[0] >> 4) != 4) return false;
    size_t ulHeader = static_cast<size_t>(pucPacket[0] & 0x0F) * 4;
    if (ulHeader < 20 || ulHeader + 8 > ulLength) return false;
    const uint8_t* pucIcmp = pucPacket + ulHeader;
    // Type 0 with code 0 is an echo reply; every other ICMP message is rejected.
    if (pucIcmp[0] != 0 || pucIcmp[1] != 0) return false;
    uint16_t usField;
    std::memcpy(&usField, pucIcmp + 4, 2);
    if (ntohs(usField) != usId) return false;
    std::memcpy(&usField, pucIcmp + 6, 2);
    if (iSequence >= 0 && ntohs(usField) != static_cast<uint16_t>(iSequence)) return false;
    // Bytes 12-15 of the IP header are the source address, copied in network order.
    std::memcpy(pulSource, pucPacket + 12, 4);
    return true;
}

int CMN_systemCommand(const char* pszCommand, char* pszAnswer)
{
    pszAnswer[0] = '\0';
    FILE* pf = popen(pszCommand, "r");
    if (pf == nullptr) return -1;
    size_t ulUsed = 0;
    char szWord[32];
    // %31s reads one whitespace-separated word of at most 31 bytes; a longer word arrives in
    // several pieces, each followed by a space.
    while (std::fscanf(pf, "%31s", szWord) == 1) {
        size_t ulWord = std::strlen(szWord);
        // Example: at 990 bytes used, a 9-byte word needs 990 + 9 + 1 = 1000, which does not fit,
        // so it is dropped, while a later 8-byte word still fits.
        if (ulUsed + ulWord + 1 >= CMN_ANSWER_SIZE) continue; /* keep reading so the command is not cut off */
        std::memcpy(pszAnswer + ulUsed, szWord, ulWord);
        pszAnswer[ulUsed + ulWord] = ' ';
        ulUsed += ulWord + 1;
        pszAnswer[ulUsed] = '\0';
    }
    return prv_ExitStatus(pclose(pf));
}

int isAddressConfiguredLinux(const char* pszAddress)
{
    ifaddrs* pifa = nullptr;
    if (getifaddrs(&pifa) != 0) return -1;
    int iRc = -1;
    // The loop stops at the first match, and the list is freed on every path after getifaddrs
    // succeeded.
    for (ifaddrs* p = pifa; p != nullptr && iRc != 0; p = p->ifa_next) {
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
        char szText[INET_ADDRSTRLEN];
        const auto* psin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
        if (inet_ntop(AF_INET, &psin->sin_addr, szText, sizeof(szText)) != nullptr &&
            std::strcmp(szText, pszAddress) == 0)
            iRc = 0;
    }
    freeifaddrs(pifa);
    return iRc;
}

/* ---- the natives ---- */

CMN_SOCKET_NATIVE(jint, systemCall)(JNIEnv* env, jobject, jstring jsCommand)
{
    if (jsCommand == nullptr) return -1;
    // One byte per Java char plus the terminating zero, so CMN_GetLatin1Chars always has room.
    std::vector<char> command(static_cast<size_t>(env->GetStringLength(jsCommand)) + 1);
    if (CMN_GetLatin1Chars(env, jsCommand, command.data(), command.size()) < 0) return -1;
    /* Running the management service's own command is this native's job: it goes to the shell. */
    return prv_ExitStatus(std::system(command.data()));
}

CMN_SOCKET_NATIVE(jint, getSocket)(JNIEnv*, jobject) { return socket(AF_INET, SOCK_STREAM, 0); }

CMN_SOCKET_NATIVE(jint, bind)(JNIEnv*, jobject, jint iSocket, jint iAddress)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(static_cast<uint32_t>(iAddress));
    if (::bind(iSocket, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        ::close(iSocket);
        return -1;
    }
    socklen_t len = sizeof(sin);
    // Reads back the port the system chose; it is returned as stored, in network byte order.
    if (getsockname(iSocket, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return -1;
    return static_cast<jint>(sin.sin_port);
}

/* One close: Linux releases the descriptor even when close fails, so a second call could close another's. */
CMN_SOCKET_NATIVE(void, close)(JNIEnv*, jobject, jint iFd) { ::close(iFd); }

CMN_SOCKET_NATIVE(jint, connect)(JNIEnv*, jobject, jint iAddress, jint iSocket, jint iPort)
{
    if (iAddress == -1) return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(static_cast<uint32_t>(iAddress));
    sin.sin_port = htons(static_cast<uint16_t>(iPort));
    return ::connect(iSocket, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
}

CMN_SOCKET_NATIVE(jint, send)(JNIEnv* env, jobject, jint iSocket, jstring jsText)
{
    if (jsText == nullptr) return -1;
    std::vector<char> text(static_cast<size_t>(env->GetStringLength(jsText)) + 1);
    int32_t iLength = CMN_GetLatin1Chars(env, jsText, text.data(), text.size());
    if (iLength < 0) return -1;
    // The terminating zero is not sent; MSG_NOSIGNAL makes a closed peer an EPIPE error instead of
    // a SIGPIPE that ends the process.
    return static_cast<jint>(::send(iSocket, text.data(), static_cast<size_t>(iLength), MSG_NOSIGNAL));
}

CMN_SOCKET_NATIVE(jint, sendBytes)(JNIEnv* env, jobject, jint iSocket, jobject obj)
{
    int32_t iCount = 0;
    // -999 when the count field is missing or not positive, -998 without memory, -1 when the array
    // is too short or the send fails.
    if (GetJavaIntField(env, obj, "iNumBytes", &iCount) != 0 || iCount <= 0) return -999;
    auto* puc = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(iCount)));
    if (puc == nullptr) return -998;
    jint iRc = -1; /* an array shorter than the count: nothing is sent */
    if (GetJavaByteArrayField(env, obj, "abBytes", 0, iCount, puc) == 0)
        iRc = static_cast<jint>(::send(iSocket, puc, static_cast<size_t>(iCount), MSG_NOSIGNAL));
    std::free(puc);
    return iRc;
}

CMN_SOCKET_NATIVE(jstring, recv)(JNIEnv* env, jobject, jint iSocket)
{
    char szBuffer[CMN_RECV_MAX + 1];
    // CMN_NewLatin1String stops at the first zero byte, so received data after a zero is not
    // returned.
    ssize_t lGot = ::recv(iSocket, szBuffer, CMN_RECV_MAX, 0);
    szBuffer[lGot > 0 ? lGot : 0] = '\0'; /* a failed receive gives the empty text */
    return CMN_NewLatin1String(env, szBuffer);
}

CMN_SOCKET_NATIVE(jint, select)(JNIEnv*, jobject, jint iFd, jint iMilliseconds)
{
    // Descriptors outside 0-1023 and negative waits are refused with -1.
    if (iFd < 0 || iFd >= CMN_SELECT_FD_LIMIT || iMilliseconds < 0) return -1;
    return prv_WaitReadable(iFd, prv_NowMs() + iMilliseconds);
}

CMN_SOCKET_NATIVE(jint, getIcmpSocket)(JNIEnv*, jobject, jint iLocal)
{
    protoent* pproto = getprotobyname("icmp");
    if (pproto == nullptr) return -1;
    int fd = socket(AF_INET, SOCK_RAW, pproto->p_proto);
    if (fd < 0) return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(static_cast<uint32_t>(iLocal));
    // Binding to the local address makes it the source address of the requests.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

CMN_SOCKET_NATIVE(jint, sendPing)(JNIEnv*, jobject, jint iSocket, jint iDestination, jint iId, jint iSequence)
{
    return prv_SendPing(iSocket, static_cast<uint32_t>(iDestination), static_cast<uint16_t>(iId),
                        static_cast<uint16_t>(iSequence));
}

CMN_SOCKET_NATIVE(jint, recvPing)(JNIEnv*, jobject, jint iSocket, jint iId)
{
    return prv_RecvPing(iSocket, static_cast<uint16_t>(iId), -1, prv_NowMs() + CMN_PING_WAIT_MS);
}

CMN_SOCKET_NATIVE(jint, sendrecvPing)(JNIEnv*, jobject, jint iSocket, jint iDestination, jint iAlternate, jint iId,
                                      jint iSequence)
{
    // A failed send returns 0 with no receive attempted.
    if (prv_SendPing(iSocket, static_cast<uint32_t>(iDestination), static_cast<uint16_t>(iId),
                     static_cast<uint16_t>(iSequence)) != 0)
        return 0;
    /* Replies of other exchanges (or other messages) are passed over until ours comes or the wait ends. */
    int64_t llDeadline = prv_NowMs() + CMN_PING_WAIT_MS;
    int32_t iReply = -1;
    // At most 100 receives share one deadline, so foreign replies cannot stretch the wait beyond
    // CMN_PING_WAIT_MS.
    for (int i = 0; i < CMN_PING_TRIES; i++) {
        iReply = prv_RecvPing(iSocket, static_cast<uint16_t>(iId), static_cast<uint16_t>(iSequence), llDeadline);
        if (iReply == iDestination || iReply == iAlternate || iReply < 0) return iReply;
    }
    // After 100 non-matching results the last one is returned: another source address or 0.
    return iReply;
}

CMN_SOCKET_NATIVE(jint, isAddressConfigured)(JNIEnv* env, jobject, jstring jsAddress)
{
    char szAddress[64];
    // 64 bytes hold any dotted IPv4 text; a longer text fails the copy and gives -1.
    if (jsAddress == nullptr || CMN_GetLatin1Chars(env, jsAddress, szAddress, sizeof(szAddress)) < 0) return -1;
    return isAddressConfiguredLinux(szAddress);
}
