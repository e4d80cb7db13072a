/*
 * The command device as a socket: the server of the kernel layer in front of
 * the module (memory backend) and the client function every program uses.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "EXC_Commands.h"
#include "KL_CmdServer.h"
#include "kernel_test_support.h"
#include "oxazt_client.h"
#include "oxazt_host.h"

namespace {

class KernelClient : public kt::ModuleTest {
protected:
    void SetUp() override
    {
        kt::ModuleTest::SetUp();
        m_path = "/tmp/oxazt-unit-" + std::to_string(getpid()) + ".sock";
        std::string err;
        ASSERT_EQ(kl_cmdserver_start(m_path.c_str(), "oxazt", &err), 0) << err;
    }
    void TearDown() override
    {
        kl_cmdserver_stop();
        kt::ModuleTest::TearDown();
    }
    std::string m_path;
};

TEST_F(KernelClient, SocketIsPrivateAndRemovedAtStop)
{
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    kl_cmdserver_stop();
    EXPECT_NE(access(m_path.c_str(), F_OK), 0);
    errno = 0;
    EXPECT_EQ(oxazt_client_open(m_path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(KernelClient, ResultsAndErrnoAsAnIoctlGivesThem)
{
    struct Case {
        const char* name;
        size_t sent;
        int32_t cmd;
        int32_t length;
        int expectResult;
        int expectErrno;
    };
    const Case cases[] = {
        {"null argument", 0, 0, 0, -1, 31},
        {"length zero", HeaderOff::kSize, 1, 0, -1, 32},
        {"record shorter than its length", HeaderOff::kSize + 4, 1, ExecutorStatusOff::kSize, -1, 14},
        {"unknown command", HeaderOff::kSize, 38, HeaderOff::kSize, -1, 10},
        {"interface list", InterfaceListOff::kSize, EXC_COMMAND_GetInterfaceList, InterfaceListOff::kSize, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rec = kt::Record(c.sent, c.cmd, c.length, 77, 88);
        errno = 0;
        int r = oxazt_client_call(m_path.c_str(), 0, rec.empty() ? nullptr : rec.data(), rec.size());
        EXPECT_EQ(r, c.expectResult);
        if (c.expectErrno != 0) {
            EXPECT_EQ(errno, c.expectErrno);
        }
    }
}

/*
 * 64 clients that keep sending cannot keep a new one out: each newcomer takes
 * the place of the client whose last request lies furthest back and is
 * served at once. A client that lost its place finds its connection closed,
 * connects again and is served in the same turn.
 */
TEST_F(KernelClient, NewClientIsServedHoweverBusyAllPlacesAre)
{
    auto listRequest = [](int fd) {
        std::vector<uint8_t> rec = kt::InterfaceListRecord(0, 0);
        return oxazt_client_ioctl(fd, 0, rec.data(), rec.size());
    };
    std::vector<int> busy;
    for (int i = 0; i < 64; i++) {
        busy.push_back(oxazt_client_open(m_path.c_str()));
        ASSERT_GE(busy.back(), 0);
    }
    int iServedNewcomers = 0;
    int iReconnects = 0;
    for (int iTurn = 0; iTurn < 8; iTurn++) {
        for (int& fd : busy) {
            if (listRequest(fd) == 0) continue;
            oxazt_client_close(fd);
            fd = oxazt_client_open(m_path.c_str());
            iReconnects++;
            EXPECT_EQ(listRequest(fd), 0) << "turn " << iTurn;
        }
        const int fdNew = oxazt_client_open(m_path.c_str());
        if (listRequest(fdNew) == 0) iServedNewcomers++;
        oxazt_client_close(fdNew);
    }
    EXPECT_EQ(iServedNewcomers, 8);
    EXPECT_GE(iReconnects, 1);
    for (int fd : busy) oxazt_client_close(fd);
}

TEST_F(KernelClient, ReplyBytesLandInTheCallersRecord)
{
    std::vector<uint8_t> rec = kt::InterfaceListRecord(77, 88);
    int fd = oxazt_client_open(m_path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(oxazt_client_ioctl(fd, 0, rec.data(), rec.size()), 0);
    EXPECT_EQ(kt::GetLe32(rec, HeaderOff::kRc), 77);
    EXPECT_EQ(kt::GetLe32(rec, InterfaceListOff::kCount), 4);
    const uint32_t third = InterfaceListOff::kItems + InterfaceListOff::kItemSize * 2;
    EXPECT_STREQ(reinterpret_cast<const char*>(&rec[third + InterfaceEntryOff::kName]), "eth0:1");
    /* The same connection serves further requests. */
    std::vector<uint8_t> unknown = kt::Record(HeaderOff::kSize, 38, HeaderOff::kSize);
    EXPECT_EQ(oxazt_client_ioctl(fd, 0, unknown.data(), unknown.size()), -1);
    EXPECT_EQ(kt::GetLe32(unknown, HeaderOff::kRc), -1);
    EXPECT_EQ(kt::GetLe32(unknown, HeaderOff::kErrno), -10);
    oxazt_client_close(fd);
}

TEST_F(KernelClient, DevicePathFromTheEnvironment)
{
    unsetenv("OXAZT_DEVICE");
    EXPECT_STREQ(oxazt_client_device_path(), "/dev/oxazt");
    setenv("OXAZT_DEVICE", m_path.c_str(), 1);
    EXPECT_EQ(oxazt_client_device_path(), m_path);
    std::vector<uint8_t> rec = kt::InterfaceListRecord();
    EXPECT_EQ(oxazt_client_call(nullptr, 0, rec.data(), rec.size()), 0);
    unsetenv("OXAZT_DEVICE");
}

TEST_F(KernelClient, StaleSocketIsReplacedAndOneInUseIsNot)
{
    std::string err;
    kl_cmdserver_stop();
    /* A stale socket file (nobody serving it) is replaced. */
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, m_path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
    ASSERT_EQ(kl_cmdserver_start(m_path.c_str(), "oxazt", &err), 0) << err;
    /* A path that another server answers on is refused, and the running server keeps serving. */
    std::string other = m_path + "-other";
    int lfd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    std::strcpy(addr.sun_path, other.c_str());
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    EXPECT_EQ(kl_cmdserver_start(other.c_str(), "oxazt", &err), -1);
    close(lfd);
    unlink(other.c_str());
    std::vector<uint8_t> rec = kt::InterfaceListRecord();
    EXPECT_EQ(oxazt_client_call(m_path.c_str(), 0, rec.data(), rec.size()), 0);
}

/* A host that keeps request number 7 for itself: it answers with result 5 and the bytes "host". */
bool prv_HostKeepsSeven(uint32_t ulRequest, uint8_t* pucRec, uint32_t ulLen, int32_t* piResult, uint32_t* pulBack)
{
    if (ulRequest != 7) return false;
    std::memcpy(pucRec, "host", ulLen < 4 ? ulLen : 4);
    *piResult = 5;
    *pulBack = ulLen < 4 ? ulLen : 4;
    return true;
}

/*
 * The host answers the request numbers it keeps and nothing else: 0 and the
 * numbers it declines reach the device, which does not look at the number.
 * A host that keeps none passes its counters' request on, and the device
 * refuses the record (length 0) without running anything.
 */
TEST_F(KernelClient, HostAnswersOnlyTheRequestsItKeeps)
{
    std::string err;
    kl_cmdserver_stop();
    ASSERT_EQ(kl_cmdserver_start(m_path.c_str(), "oxazt", &err, prv_HostKeepsSeven), 0) << err;
    struct Case {
        const char* name;
        uint32_t request;
        int expectResult;
        bool expectHostBytes;
    };
    const Case cases[] = {
        {"the host's own number", 7, 5, true},
        {"number 0 reaches the device", 0, 0, false},
        {"a number the host declines reaches the device", 9, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rec = kt::InterfaceListRecord();
        EXPECT_EQ(oxazt_client_call(m_path.c_str(), c.request, rec.data(), rec.size()), c.expectResult);
        EXPECT_EQ(std::memcmp(rec.data(), "host", 4) == 0, c.expectHostBytes);
        if (!c.expectHostBytes) {
            EXPECT_EQ(kt::GetLe32(rec, InterfaceListOff::kCount), 4);
        }
    }

    kl_cmdserver_stop();
    ASSERT_EQ(kl_cmdserver_start(m_path.c_str(), "oxazt", &err), 0) << err;
    OxaztHostCounters counters{};
    errno = 0;
    EXPECT_EQ(oxazt_client_call(m_path.c_str(), OXAZT_HOST_REQUEST_COUNTERS, &counters, sizeof(counters)), -1);
    EXPECT_EQ(errno, 32);
}

}  // namespace
