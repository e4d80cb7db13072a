/*
 * The kernel host on real interfaces: two network namespaces joined by a
 * veth pair (client 192.0.2.10, dispatcher 192.0.2.2 with the alias eth0:1
 * 192.0.2.100). The host runs in the dispatcher's namespace; the test talks
 * to it through the command device, pings through it, stops it with SIGTERM
 * and checks that it left nothing behind. Namespaces and processes are
 * removed by the fixture even when a step fails; every wait is bounded.
 *
 * Needs root; skipped otherwise.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KL_Kernel.h"
#include "KL_Live.h"
#include "command_offsets.h"
#include "oxazt_client.h"

namespace {

using Clock = std::chrono::steady_clock;

/* Waits for a child up to a bound; its exit status, or -1 if it had to be killed. */
int WaitBounded(pid_t pid, std::chrono::milliseconds bound)
{
    auto until = Clock::now() + bound;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (Clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/* Runs a program (optionally inside a namespace) and returns its exit status; output is discarded. */
int RunProg(const std::vector<std::string>& args, const std::string& netns = "", bool quiet = true)
{
    std::vector<std::string> full;
    if (!netns.empty()) full = {"ip", "netns", "exec", netns};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, STDOUT_FILENO);
        if (quiet) dup2(fd, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid < 0 ? -1 : WaitBounded(pid, std::chrono::seconds(20));
}

/* Runs a program in a namespace and returns what it printed. */
std::string Output(const std::vector<std::string>& args, const std::string& netns)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::vector<std::string> full = {"ip", "netns", "exec", netns};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    WaitBounded(pid, std::chrono::seconds(20));
    return out;
}

void PutLe32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLe32(const std::vector<uint8_t>& b, size_t off)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(b[off + i]) << (8 * i);
    return v;
}
/* A record: the command, and the record's size as its iLength. */
std::vector<uint8_t> Record(size_t size, uint32_t cmd)
{
    std::vector<uint8_t> b(size, 0);
    PutLe32(b, HeaderOff::kCmd, cmd);
    PutLe32(b, HeaderOff::kLength, static_cast<uint32_t>(size));
    return b;
}

/* Where entry k of an interface list starts. */
size_t InterfaceEntry(uint32_t k) { return InterfaceListOff::kItems + InterfaceListOff::kItemSize * k; }
/* Wire-order address as it lies in memory: the dotted octets in order. */
void PutAddr(std::vector<uint8_t>& b, size_t off, uint8_t a, uint8_t c, uint8_t d, uint8_t e)
{
    b[off] = a;
    b[off + 1] = c;
    b[off + 2] = d;
    b[off + 3] = e;
}

class LiveHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "live tests need root";
        if (RunProg({"ip", "-V"}) != 0) GTEST_SKIP() << "no ip command";
        std::string tag = std::to_string(getpid());
        m_client = "oxlive-c-" + tag;
        m_disp = "oxlive-d-" + tag;
        m_sock = "/tmp/oxazt-live-" + tag + ".sock";
        m_log = "/tmp/oxazt-live-" + tag + ".log";
        ASSERT_EQ(RunProg({"ip", "netns", "add", m_client}), 0);
        m_bMadeClient = true;
        ASSERT_EQ(RunProg({"ip", "netns", "add", m_disp}), 0);
        m_bMadeDisp = true;
        ASSERT_EQ(RunProg({"ip", "link", "add", "eth0", "netns", m_client, "type", "veth", "peer", "name", "eth0",
                       "netns", m_disp}),
                  0);
        for (const std::string& ns : {m_client, m_disp}) {
            RunProg({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}, ns);
            ASSERT_EQ(RunProg({"ip", "link", "set", "lo", "up"}, ns), 0);
            ASSERT_EQ(RunProg({"ip", "link", "set", "eth0", "up"}, ns), 0);
            ASSERT_EQ(RunProg({OXAZT_HOST_PATH, "--offloads-off", "eth0"}, ns, false), 0);
        }
        ASSERT_EQ(RunProg({"ip", "addr", "add", "192.0.2.10/24", "brd", "+", "dev", "eth0"}, m_client), 0);
        ASSERT_EQ(RunProg({"ip", "addr", "add", "192.0.2.2/24", "brd", "+", "dev", "eth0"}, m_disp), 0);
        ASSERT_EQ(RunProg({"ifconfig", "eth0:1", "192.0.2.100", "netmask", "255.255.255.0", "up"}, m_disp), 0);
    }

    void TearDown() override
    {
        if (m_hostPid > 0) {
            kill(m_hostPid, SIGKILL);
            WaitBounded(m_hostPid, std::chrono::seconds(5));
        }
        if (m_bMadeClient) RunProg({"ip", "netns", "del", m_client});
        if (m_bMadeDisp) RunProg({"ip", "netns", "del", m_disp});
        if (!m_sock.empty()) unlink(m_sock.c_str());
        if (!m_log.empty()) unlink(m_log.c_str());
    }

    /* Starts the host in the dispatcher's namespace, the device path given by OXAZT_DEVICE. */
    void StartHost()
    {
        std::string nsPath = "/var/run/netns/" + m_disp;
        m_hostPid = fork();
        ASSERT_GE(m_hostPid, 0);
        if (m_hostPid == 0) {
            int fd = open(nsPath.c_str(), O_RDONLY);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
            setenv("OXAZT_DEVICE", m_sock.c_str(), 1);
            int log = open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (log >= 0) dup2(log, STDOUT_FILENO);
            execl(OXAZT_HOST_PATH, OXAZT_HOST_PATH, "-i", "eth0", "-m", OXAZT_MODULE_PATH, static_cast<char*>(nullptr));
            _exit(127);
        }
        auto until = Clock::now() + std::chrono::seconds(15);
        for (;;) {
            int fd = oxazt_client_open(m_sock.c_str());
            if (fd >= 0) {
                oxazt_client_close(fd);
                break;
            }
            int status = 0;
            ASSERT_EQ(waitpid(m_hostPid, &status, WNOHANG), 0) << "the host ended early";
            ASSERT_LT(Clock::now(), until) << "the command device did not appear";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    /* Stops the host with SIGTERM; its exit status. */
    int StopHost()
    {
        kill(m_hostPid, SIGTERM);
        int status = WaitBounded(m_hostPid, std::chrono::seconds(15));
        m_hostPid = -1;
        return status;
    }

    int Call(std::vector<uint8_t>& rec)
    {
        return oxazt_client_call(m_sock.c_str(), 0, rec.empty() ? nullptr : rec.data(), rec.size());
    }

    /* Runs fn in a child inside a namespace; the child's exit status is fn's result. */
    pid_t InNamespace(const std::string& ns, int (*fn)(void*), void* arg)
    {
        std::string nsPath = "/var/run/netns/" + ns;
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(nsPath.c_str(), O_RDONLY);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
            _exit(fn(arg));
        }
        return pid;
    }

    std::string HostLog()
    {
        std::string out;
        int fd = open(m_log.c_str(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
        if (fd >= 0) close(fd);
        return out;
    }

    std::string m_client, m_disp, m_sock, m_log;
    bool m_bMadeClient = false, m_bMadeDisp = false;
    pid_t m_hostPid = -1;
};

TEST_F(LiveHost, ServesCommandsAndTrafficAndLeavesNothingBehind)
{
    StartHost();

    /* The device socket is private to its owner. */
    struct stat st {};
    ASSERT_EQ(stat(m_sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    /* IPv4 to the dispatcher reaches the namespace's own stack through the hook and the TUN device. */
    EXPECT_EQ(RunProg({"ping", "-c", "2", "-W", "2", "192.0.2.2"}, m_client), 0);
    EXPECT_EQ(RunProg({"ping", "-c", "1", "-W", "2", "192.0.2.100"}, m_client), 0);

    /* Transport failures come back as a failed ioctl. */
    std::vector<uint8_t> none;
    errno = 0;
    EXPECT_EQ(Call(none), -1);
    EXPECT_EQ(errno, 31);
    std::vector<uint8_t> empty = Record(HeaderOff::kSize, 1);
    PutLe32(empty, HeaderOff::kLength, 0);
    EXPECT_EQ(Call(empty), -1);
    EXPECT_EQ(errno, 32);

    /* Command 54: the namespace's real addresses in device order, with the alias's label; no TUN. */
    std::vector<uint8_t> list = Record(InterfaceListOff::kSize, 54);
    ASSERT_EQ(Call(list), 0);
    uint32_t count = GetLe32(list, InterfaceListOff::kCount);
    std::vector<std::pair<std::string, uint32_t>> seen;
    for (uint32_t k = 0; k < count && k < 100; k++) {
        size_t at = InterfaceEntry(k);
        seen.emplace_back(reinterpret_cast<const char*>(&list[at + InterfaceEntryOff::kName]),
                          GetLe32(list, at + InterfaceEntryOff::kIp));
    }
    std::vector<std::pair<std::string, uint32_t>> want = {
        {"lo", 0x7F000001}, {"eth0", 0xC0000202}, {"eth0:1", 0xC0000264}};
    EXPECT_EQ(seen, want);

    /* An alias made while the host runs shows up too (the host follows the namespace's address events). */
    ASSERT_EQ(RunProg({"ifconfig", "eth0:2", "192.0.2.101", "netmask", "255.255.255.0", "up"}, m_disp), 0);
    bool bSeen = false;
    for (auto until = Clock::now() + std::chrono::seconds(5); !bSeen && Clock::now() < until;) {
        std::vector<uint8_t> again = Record(InterfaceListOff::kSize, 54);
        ASSERT_EQ(Call(again), 0);
        for (uint32_t k = 0; k < GetLe32(again, InterfaceListOff::kCount) && k < InterfaceListOff::kMaxItems; k++)
            if (std::string(reinterpret_cast<const char*>(&again[InterfaceEntry(k) + InterfaceEntryOff::kName])) ==
                "eth0:2")
                bSeen = true;
        if (!bSeen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(bSeen) << "eth0:2 did not appear in the interface list";

    /* The non-forwarding address and a cluster, set and read back. */
    std::vector<uint8_t> set = Record(ExecutorStatusOff::kSize, 2);
    PutAddr(set, ExecutorStatusOff::kNfa, 192, 0, 2, 2);
    set[ExecutorStatusOff::kSetNfa] = 1;
    EXPECT_EQ(Call(set), 0) << "errno " << errno;
    std::vector<uint8_t> get = Record(ExecutorStatusOff::kSize, 1);
    EXPECT_EQ(Call(get), 0);
    EXPECT_EQ(std::vector<uint8_t>(get.begin() + ExecutorStatusOff::kNfa, get.begin() + ExecutorStatusOff::kNfa + 4),
              (std::vector<uint8_t>{192, 0, 2, 2}));
    std::vector<uint8_t> add = Record(ClusterOff::kSize, 4);
    PutAddr(add, ClusterOff::kAddress, 192, 0, 2, 100);
    EXPECT_EQ(Call(add), 0) << "errno " << errno;
    std::vector<uint8_t> clusters = Record(kRecordSize, 6);
    PutLe32(clusters, ClusterListOff::kCount, 10); /* room for ten addresses */
    EXPECT_EQ(Call(clusters), 0);
    EXPECT_EQ(GetLe32(clusters, ClusterListOff::kCount), 1u);
    const auto firstItem = clusters.begin() + ClusterListOff::kItems;
    EXPECT_EQ(std::vector<uint8_t>(firstItem, firstItem + 4), (std::vector<uint8_t>{192, 0, 2, 100}));

    /* A clean stop: exit status 0, no socket, no filter, no TUN device; the stack answers on its own again. */
    EXPECT_EQ(StopHost(), 0);
    EXPECT_NE(access(m_sock.c_str(), F_OK), 0);
    EXPECT_EQ(Output({"tc", "qdisc", "show", "dev", "eth0"}, m_disp).find("clsact"), std::string::npos);
    EXPECT_NE(RunProg({"ip", "link", "show", "oxazt0"}, m_disp), 0);
    EXPECT_EQ(RunProg({"ping", "-c", "1", "-W", "2", "192.0.2.2"}, m_client), 0);
}

/* Client side: segmentation offloads off but checksum offload on, so frames carry partial checksums. */
int ChecksumOffloadOnly(void*)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const uint32_t cmds[4] = {ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO, ETHTOOL_STXCSUM};
    const uint32_t values[4] = {0, 0, 0, 1};
    for (int i = 0; i < 4; i++) {
        ethtool_value ev{};
        ev.cmd = cmds[i];
        ev.data = values[i];
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "eth0");
        ifr.ifr_data = reinterpret_cast<char*>(&ev);
        if (ioctl(fd, SIOCETHTOOL, &ifr) != 0) return 1;
    }
    return 0;
}

constexpr size_t kTransferBytes = 300000;

uint8_t PatternByte(size_t i) { return static_cast<uint8_t>(i * 31 + i / 253); }

sockaddr_in DispatcherPort()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    inet_pton(AF_INET, "192.0.2.2", &a.sin_addr);
    return a;
}

/* Dispatcher side: accepts one connection and checks that every byte of the pattern arrives. */
int ReceivePattern(void* ready)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = DispatcherPort();
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(ls, 1) != 0) return 2;
    if (write(*static_cast<int*>(ready), "r", 1) != 1) return 3;
    pollfd p = {ls, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return 4;
    int s = accept(ls, nullptr, nullptr);
    size_t got = 0;
    uint8_t buf[16384];
    for (;;) {
        p = {s, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return 5;
        ssize_t n = read(s, buf, sizeof(buf));
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++)
            if (buf[i] != PatternByte(got + static_cast<size_t>(i))) return 6;
        got += static_cast<size_t>(n);
    }
    return got == kTransferBytes ? 0 : 7;
}

int SendPattern(void*)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = DispatcherPort();
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 2;
    std::vector<uint8_t> data(kTransferBytes);
    for (size_t i = 0; i < data.size(); i++) data[i] = PatternByte(i);
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = write(s, data.data() + sent, data.size() - sent);
        if (n <= 0) return 3;
        sent += static_cast<size_t>(n);
    }
    shutdown(s, SHUT_WR);
    close(s);
    return 0;
}

/*
 * Frames longer than the receive ring's slots (the MTU raised after the host
 * started) are still read whole: big pings reach the dispatcher's own stack
 * and are answered.
 */
TEST_F(LiveHost, FramesLongerThanTheRingSlotsArriveWhole)
{
    StartHost();
    for (const std::string& ns : {m_client, m_disp}) ASSERT_EQ(RunProg({"ip", "link", "set", "eth0", "mtu", "9000"}, ns), 0);
    EXPECT_EQ(RunProg({"ping", "-c", "3", "-i", "0.2", "-W", "2", "-M", "do", "-s", "8000", "192.0.2.2"}, m_client), 0);
    EXPECT_EQ(RunProg({"ping", "-c", "1", "-W", "2", "-s", "100", "192.0.2.2"}, m_client), 0);
    EXPECT_EQ(StopHost(), 0);
}

/*
 * A client whose interface leaves TCP checksums to the hardware: the host
 * completes them before the dispatcher's own stack gets the segments.
 */
TEST_F(LiveHost, PartialChecksumsAreCompletedForTheOwnStack)
{
    pid_t pid = InNamespace(m_client, ChecksumOffloadOnly, nullptr);
    ASSERT_EQ(WaitBounded(pid, std::chrono::seconds(5)), 0);
    StartHost();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t server = InNamespace(m_disp, ReceivePattern, &ready[1]);
    char c = 0;
    pollfd p = {ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    pid_t client = InNamespace(m_client, SendPattern, nullptr);
    EXPECT_EQ(WaitBounded(client, std::chrono::seconds(15)), 0);
    EXPECT_EQ(WaitBounded(server, std::chrono::seconds(15)), 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(StopHost(), 0);
    std::string log = HostLog();
    size_t at = log.find("checksums completed ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GT(std::atoi(log.c_str() + at + 20), 0) << log;
}

/*
 * The layer's own live backend without the module: a gratuitous ARP sent
 * through it from the dispatcher moves the client's existing neighbour entry
 * for the alias to the dispatcher's hardware address.
 */
TEST_F(LiveHost, GratuitousArpMovesTheClientsEntry)
{
    ASSERT_EQ(RunProg({"ip", "neigh", "replace", "192.0.2.100", "lladdr", "02:00:00:00:00:99", "dev", "eth0", "nud",
                       "stale"},
                      m_client),
              0);
    std::string link = Output({"ip", "-o", "link", "show", "eth0"}, m_disp);
    size_t at = link.find("link/ether ");
    ASSERT_NE(at, std::string::npos);
    std::string mac = link.substr(at + 11, 17);

    std::string nsPath = "/var/run/netns/" + m_disp;
    m_hostPid = fork();
    ASSERT_GE(m_hostPid, 0);
    if (m_hostPid == 0) {
        int fd = open(nsPath.c_str(), O_RDONLY);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
        KL_LiveOptions opts;
        opts.devices = {"eth0"};
        std::string err;
        if (kl_live_start(opts, &err) != 0) _exit(1);
        const uint8_t alias[4] = {192, 0, 2, 100};
        uint32_t addr = 0;
        std::memcpy(&addr, alias, 4);
        kl_read_lock(&kl_dev_base_lock);
        kl_net_device* dev = kl_dev_get_by_name("eth0");
        kl_read_unlock(&kl_dev_base_lock);
        if (dev == nullptr) _exit(2);
        kl_arp_send(KL_ARPOP_REQUEST, KL_ETH_P_IP, addr, dev, addr, nullptr, nullptr, nullptr);
        kl_live_stop();
        _exit(0);
    }
    EXPECT_EQ(WaitBounded(m_hostPid, std::chrono::seconds(15)), 0);
    m_hostPid = -1;
    std::string neigh = Output({"ip", "neigh", "show", "192.0.2.100", "dev", "eth0"}, m_client);
    EXPECT_NE(neigh.find(mac), std::string::npos) << neigh << " (want " << mac << ")";
    EXPECT_EQ(Output({"tc", "qdisc", "show", "dev", "eth0"}, m_disp).find("clsact"), std::string::npos);
}

}  // namespace
