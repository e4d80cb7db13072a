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

#include "EXC_Commands.h"
#include "KL_CmdServer.h"
#include "kernel_test_support.h"
#include "oxazt_client.h"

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
        {"length zero", 16, 1, 0, -1, 32},
        {"record shorter than its length", 20, 1, 368, -1, 14},
        {"unknown command", 16, 38, 16, -1, 10},
        {"interface list", 3220, EXC_COMMAND_GetInterfaceList, 3220, 0, 0},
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
 * 64 clients that connect and never send cannot lock the device: once they
 * have been idle a moment, a new client takes the place of the idlest, and
 * a client that keeps sending keeps its place.
 */
TEST_F(KernelClient, IdleClientsGiveWayToNewOnesWhenAllPlacesAreTaken)
{
    kl_cmdserver_set_idle_evict_ms(1000);
    auto listRequest = [](int fd) {
        std::vector<uint8_t> rec = kt::Record(3220, EXC_COMMAND_GetInterfaceList, 3220, 0, 0);
        return oxazt_client_ioctl(fd, 0, rec.data(), rec.size());
    };
    const int fdBusy = oxazt_client_open(m_path.c_str());
    ASSERT_GE(fdBusy, 0);
    std::vector<int> idle;
    for (int i = 0; i < 63; i++) {
        idle.push_back(oxazt_client_open(m_path.c_str()));
        ASSERT_GE(idle.back(), 0);
    }
    /* All places taken, nobody idle long enough: a newcomer is refused. */
    usleep(50 * 1000);
    EXPECT_EQ(listRequest(fdBusy), 0);
    const int fdEarly = oxazt_client_open(m_path.c_str());
    EXPECT_NE(listRequest(fdEarly), 0);
    oxazt_client_close(fdEarly);

    usleep(1200 * 1000);
    EXPECT_EQ(listRequest(fdBusy), 0);
    for (int i = 0; i < 20; i++) {
        const int fd = oxazt_client_open(m_path.c_str());
        EXPECT_EQ(listRequest(fd), 0) << i;
        oxazt_client_close(fd);
    }
    EXPECT_EQ(listRequest(fdBusy), 0);
    for (int fd : idle) oxazt_client_close(fd);
    oxazt_client_close(fdBusy);
    kl_cmdserver_set_idle_evict_ms(1000);
}

TEST_F(KernelClient, ReplyBytesLandInTheCallersRecord)
{
    std::vector<uint8_t> rec = kt::Record(3220, EXC_COMMAND_GetInterfaceList, 3220, 77, 88);
    int fd = oxazt_client_open(m_path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(oxazt_client_ioctl(fd, 0, rec.data(), rec.size()), 0);
    EXPECT_EQ(kt::GetLe32(rec, 4), 77);
    EXPECT_EQ(kt::GetLe32(rec, 16), 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(&rec[16 + 4 + 32 * 2 + 22]), "eth0:1");
    /* The same connection serves further requests. */
    std::vector<uint8_t> unknown = kt::Record(16, 38, 16);
    EXPECT_EQ(oxazt_client_ioctl(fd, 0, unknown.data(), unknown.size()), -1);
    EXPECT_EQ(kt::GetLe32(unknown, 4), -1);
    EXPECT_EQ(kt::GetLe32(unknown, 8), -10);
    oxazt_client_close(fd);
}

TEST_F(KernelClient, DevicePathFromTheEnvironment)
{
    unsetenv("OXAZT_DEVICE");
    EXPECT_STREQ(oxazt_client_device_path(), "/dev/oxazt");
    setenv("OXAZT_DEVICE", m_path.c_str(), 1);
    EXPECT_EQ(oxazt_client_device_path(), m_path);
    std::vector<uint8_t> rec = kt::Record(3220, EXC_COMMAND_GetInterfaceList, 3220);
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
    std::vector<uint8_t> rec = kt::Record(3220, EXC_COMMAND_GetInterfaceList, 3220);
    EXPECT_EQ(oxazt_client_call(m_path.c_str(), 0, rec.data(), rec.size()), 0);
}

}  // namespace
