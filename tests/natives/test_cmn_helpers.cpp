/*
 * The natives' helpers without a virtual machine: numbers and list texts,
 * server keys, address texts, the time zone's offset, and the command
 * channel against a stand-in device (a SEQPACKET socket answering as the
 * executor's device does) and a stand-in command entry (proxy mode); where
 * libkavu is loaded from, and the socket close.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CMNExecutorInterfaceImp.h"
#include "CMNImpUtils.h"
#include "EXC_ServerKey.h"
#include "command_offsets.h"

extern uint16_t prv_ausCRCTable[256];

extern "C" jint Java_com_oxa_internet_zt_common_CMNExecutorInterface_loadUserExecutorNative(JNIEnv*, jobject);
extern "C" void Java_com_oxa_internet_zt_common_CMNSocketInterface_close(JNIEnv*, jobject, jint);

/*
 * close as linked into this binary (--wrap): the closes of one watched
 * descriptor are counted, and the first is interrupted after Linux has
 * released the descriptor, whose number is then free for anyone.
 */
extern "C" int __real_close(int fd);
static std::atomic<int> g_iWatchedFd{-1};
static std::atomic<int> g_iWatchedCloses{0};
extern "C" int __wrap_close(int fd)
{
    if (fd == -1 || fd != g_iWatchedFd.load()) return __real_close(fd);
    if (++g_iWatchedCloses > 1) return __real_close(fd);
    __real_close(fd);
    errno = EINTR;
    return -1;
}

namespace {

TEST(CmnGetNumber, Table)
{
    const struct {
        const char* pszText;
        int iWant;
    } aCases[] = {
        {"", 0},           {"007", 7},         {"12a", -1},         {"-1", -1},
        {" 1", -1},        {"1 ", -1},         {"2147483647", INT_MAX}, {"2147483648", -1},
        {"99999999999999999999999", -1},
    };
    for (const auto& c : aCases) EXPECT_EQ(get_number(c.pszText), c.iWant) << '"' << c.pszText << '"';
}

TEST(CmnAppendBuffer, GrowsByTenThousandBeyondTheNeed)
{
    for (size_t ulPiece : {size_t{9}, size_t{10}}) {
        int iSize = 10000;
        auto* psz = static_cast<char*>(std::malloc(static_cast<size_t>(iSize)));
        std::memset(psz, 'a', 9990);
        psz[9990] = '\0';
        std::string piece(ulPiece, 'b');
        ASSERT_EQ(appendbuffer(&psz, piece.c_str(), &iSize), 0);
        EXPECT_EQ(iSize, ulPiece == 9 ? 10000 : 20001);
        EXPECT_EQ(std::strlen(psz), 9990 + ulPiece);
        EXPECT_EQ(std::string(psz + 9990), piece);
        std::free(psz);
    }
}

TEST(CmnServerKey, KnownKeysAndHalves)
{
    int32_t iKey = 0;
    EXPECT_EQ(makeHashResult("abc", &iKey), 11101u);
    EXPECT_EQ(iKey, 11101);
    EXPECT_EQ(makeHashResult("10.0.0.1", &iKey), 1331u);
    EXPECT_EQ(prv_ausCRCTable[1], 0xC0C1);
    EXPECT_EQ(prv_ausCRCTable[128], 0xA001);

    std::string s32(32, 'k');
    EXPECT_EQ(makeHashResult(s32.c_str(), &iKey) >> 16, 0u) << "32 characters: no high half";
    uint32_t ulA = makeHashResult((s32 + "a").c_str(), &iKey);
    uint32_t ulB = makeHashResult((s32 + "b").c_str(), &iKey);
    EXPECT_EQ(ulA & 0xFFFF, ulB & 0xFFFF) << "the 33rd character changes only the high half";
    EXPECT_NE(ulA >> 16, ulB >> 16);
    EXPECT_EQ(ulA & 0xC000C000u, 0u) << "bits 14, 15, 30 and 31 are always clear";
}

/* The keys every client computes for a server's ID text: the natives here, the command tool through EXC_ServerKey. */
TEST(CmnServerKey, OneKeyTableForTheToolAndTheNatives)
{
    const struct {
        std::string text;
        uint32_t ulWant;
    } aCases[] = {
        {"abc", 11101},
        {"192.0.2.21", 0x3218},
        {"server-name-of-exactly-32-chars!", 11260},
        {"server-name-of-exactly-33-chars!!", 0x2C12273D},
    };
    for (const auto& c : aCases) {
        int32_t iKey = 0;
        EXPECT_EQ(makeHashResult(c.text.c_str(), &iKey), c.ulWant) << c.text;
        EXPECT_EQ(EXC_ServerKey(c.text.data(), c.text.size()), c.ulWant) << c.text;
    }
}

TEST(CmnServerKey, Crc16ArcCheckValue)
{
    const char* psz = "123456789";
    EXPECT_EQ(EXC_Crc16Arc(reinterpret_cast<const uint8_t*>(psz), 9), 0xBB3D);
    const uint8_t aucZero[12] = {};
    EXPECT_EQ(EXC_Crc16Arc(aucZero, 12), 0);
}

TEST(CmnAddress, NumericSyntax)
{
    const struct {
        const char* pszText;
        int iWant;
    } aCases[] = {
        {"10.1.2.3", 1},   {"0x0A.1.2.3", 1}, {"012.1.2.3", 1},  {"167772161", 1},  {"", 1},
        {"10.1.65535", 1}, {"10.1.65536", 0}, {"10..1.2", 0},    {".10.1.2", 0},    {"10.1.2.", 0},
        {"256.1.2.3", 0},  {"1.2.3.4.5", 0},  {"10.1.2.3x", 0},  {"localhost", 0},  {"1.16777215", 1},
        {"1.16777216", 0}, {"0xg.1.2.3", 0},  {"99999999999999999999", 1},
    };
    for (const auto& c : aCases) EXPECT_EQ(isinet_addr(c.pszText), c.iWant) << '"' << c.pszText << '"';
}

TEST(CmnAddress, ConversionAndText)
{
    uint32_t ulAddr = 0;
    ASSERT_EQ(ip_stol("10.1.2.3", &ulAddr), 0);
    EXPECT_EQ(ulAddr, inet_addr("10.1.2.3"));
    char szText[16];
    getAddress(ulAddr, szText);
    EXPECT_STREQ(szText, "10.1.2.3");

    errno = 0;
    ulAddr = 7;
    EXPECT_EQ(ip_stol("255.255.255.255", &ulAddr), 1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ulAddr, 7u);
    EXPECT_EQ(ip_stol("", &ulAddr), 1);

    ASSERT_EQ(ip_stol("localhost", &ulAddr), 0);
    EXPECT_EQ(ulAddr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ip_stol("no.such.host.invalid", &ulAddr), 1);
}

/* Runs a check under a time zone, then restores the one before. */
template <typename F>
void WithZone(const char* pszZone, F check)
{
    const char* pszOld = std::getenv("TZ");
    std::string old = pszOld != nullptr ? pszOld : "";
    setenv("TZ", pszZone, 1);
    tzset();
    check();
    if (pszOld != nullptr)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(CmnSecondsWest, FromTheZonesRealOffset)
{
    const struct {
        const char* pszZone;
        int32_t iWant;
    } aCases[] = {
        {"UTC0", 0},
        {"IST-5:30", -19800},  /* five and a half hours ahead */
        {"EST5", 18000},       /* five hours behind */
        {"LINT-14", -50400},   /* beyond twelve hours ahead */
        {"NZST-12NZDT,J1/0,J365/25", -46800}, /* summer time all year: its offset counts */
    };
    for (const auto& c : aCases) WithZone(c.pszZone, [&] { EXPECT_EQ(CMN_SecondsWest(), c.iWant) << c.pszZone; });
}

/* ---- the channel ---- */

/* A device that answers every request with a fixed result, writing iRC and iErrno into the record. */
class StandInDevice {
public:
    StandInDevice(int32_t iResult, int32_t iRC, int32_t iErrno) : m_iResult(iResult), m_iRC(iRC), m_iErrno(iErrno)
    {
        m_path = "/tmp/cmn-standin-" + std::to_string(getpid()) + ".sock";
        unlink(m_path.c_str());
        m_fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, m_path.c_str());
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(m_fd, 4), 0);
        m_thread = std::thread([this] { Serve(); });
    }
    ~StandInDevice()
    {
        EXC_close_handle(); /* the channel keeps its connection open: end it first */
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
        unlink(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }
    int Requests() const { return m_iRequests; }
    /* Ends the connection after answering the request with this number (from 1). */
    void DropAfter(int iRequest) { m_iDropAt = iRequest; }

private:
    void Serve()
    {
        for (;;) {
            int fd = accept(m_fd, nullptr, nullptr);
            if (fd < 0) return;
            std::vector<uint8_t> buf(DeviceMessageOff::kRecord + kRecordSize);
            ssize_t lGot;
            while ((lGot = recv(fd, buf.data(), buf.size(), 0)) >= DeviceMessageOff::kRecord + HeaderOff::kSize) {
                int iThis = ++m_iRequests;
                std::memcpy(buf.data() + DeviceMessageOff::kWord, &m_iResult, 4);
                std::memcpy(buf.data() + DeviceMessageOff::kRecord + HeaderOff::kRc, &m_iRC, 4);
                std::memcpy(buf.data() + DeviceMessageOff::kRecord + HeaderOff::kErrno, &m_iErrno, 4);
                send(fd, buf.data(), static_cast<size_t>(lGot), MSG_NOSIGNAL);
                if (iThis == m_iDropAt) break;
            }
            close(fd);
        }
    }
    int32_t m_iResult, m_iRC, m_iErrno;
    std::string m_path;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<int> m_iRequests{0};
    std::atomic<int> m_iDropAt{0};
};

class CmnChannel : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXC_close_handle();
        unsetenv("OXAZT_DEVICE");
        prv_giHVXServerModality = 0;
        pfEXC_UserInput = nullptr;
    }
    static void Point(const std::string& path)
    {
        EXC_close_handle();
        setenv("OXAZT_DEVICE", path.c_str(), 1);
    }
    static UCB* Record()
    {
        static UCB rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.h.iCmd = 5;
        rec.h.iLength = ClusterOff::kSize;
        rec.h.iErrno = 99; /* cleared before delivery */
        return &rec;
    }
};

TEST_F(CmnChannel, NothingToSendOrNowhereToSendIt)
{
    EXPECT_EQ(prv_EXC_Command(nullptr), -1);
    Point("/nonexistent/cmn.sock");
    UCB* prec = Record();
    EXPECT_EQ(prv_EXC_Command(prec), -1);
    EXPECT_EQ(prec->h.iErrno, 0) << "not delivered: reason 0";
    EXPECT_EQ(EXC_is_loaded(), 0);
}

TEST_F(CmnChannel, RefusalsInDeviceMode)
{
    {
        /* A negative reason: the device call fails with its magnitude. */
        StandInDevice dev(-5, -1, -5);
        Point(dev.Path());
        UCB* prec = Record();
        EXPECT_EQ(prv_EXC_Command(prec), 5);
        EXPECT_EQ(prec->h.iErrno, -5);
        EXPECT_EQ(CMN_Map(prec, {CMN_ReasonMap{-5, -5}}), -5);
    }
    {
        /* A positive reason: the call succeeds, iRC is -1, errno carries the reason. */
        StandInDevice dev(0, -1, 16);
        Point(dev.Path());
        errno = 0;
        EXPECT_EQ(prv_EXC_Command(Record()), -1);
        EXPECT_EQ(errno, 16);
    }
}

TEST_F(CmnChannel, DeviceStaysOpenAndReopensAfterALostConnection)
{
    StandInDevice dev(0, 0, 0);
    dev.DropAfter(3);
    Point(dev.Path());
    EXPECT_EQ(prv_EXC_Command(Record()), 0);
    int fd = hOxaPd;
    EXPECT_EQ(prv_EXC_Command(Record()), 0);
    EXPECT_EQ(hOxaPd, fd) << "the device stays open between commands";
    EXPECT_EQ(prv_EXC_Command(Record()), 0);
    EXPECT_NE(prv_EXC_Command(Record()), 0) << "the host went away";
    EXPECT_EQ(hOxaPd, -1);
    EXPECT_EQ(prv_EXC_Command(Record()), 0) << "the next command opens the device again";
    EXPECT_EQ(dev.Requests(), 4);
}

int32_t StandInUserInput(UCB* pucb)
{
    pucb->h.iRC = -1;
    pucb->h.iErrno = -5;
    return -5;
}

TEST_F(CmnChannel, ProxyModeUsesTheCommandEntry)
{
    prv_giHVXServerModality = 1;
    EXPECT_EQ(prv_EXC_Command(Record()), -1) << "no entry loaded";
    pfEXC_UserInput = StandInUserInput;
    UCB* prec = Record();
    EXPECT_EQ(prv_EXC_Command(prec), -5);
    EXPECT_EQ(prec->h.iErrno, -5);
    EXPECT_EQ(hOxaPd, -1) << "proxy mode never opens the device";
}

/* ---- loading libkavu and closing a socket ---- */

TEST(CmnUserExecutor, LoadedOnlyFromTheNativesOwnDirectory)
{
    /* The test's environment offers a libkavu on the search path; none lies beside this binary. */
    const char* pszSearch = std::getenv("LD_LIBRARY_PATH");
    if (pszSearch == nullptr) GTEST_SKIP() << "no libkavu built";
    ASSERT_TRUE(std::filesystem::exists(std::string(pszSearch) + "/libkavu.so")) << pszSearch;
    EXPECT_EQ(Java_com_oxa_internet_zt_common_CMNExecutorInterface_loadUserExecutorNative(nullptr, nullptr), -1);
    EXPECT_EQ(pfEXC_UserInput, nullptr);
}

TEST(CmnSocket, CloseIsCalledOnceAlsoWhenInterrupted)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    g_iWatchedCloses = 0;
    g_iWatchedFd = fd;
    Java_com_oxa_internet_zt_common_CMNSocketInterface_close(nullptr, nullptr, fd);
    g_iWatchedFd = -1;
    EXPECT_EQ(g_iWatchedCloses.load(), 1) << "a second close could end a descriptor another thread just opened";
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
