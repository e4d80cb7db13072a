/*
 * The command tool oxazt_cmd against a stand-in device: a Unix SEQPACKET
 * socket that records the one request the tool sends and answers with a
 * reply made by the test. The request bytes are checked at the record
 * offsets of the command tables (not through the payload structures); the
 * replies check what the tool prints and how it ends on a refusal.
 *
 * The tool's path comes from the build (OXAZT_CMD_PATH); the tests fail
 * when it is not there.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "command_offsets.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* The tool this build made (its path comes from the build). */
std::string ToolPath() { return OXAZT_CMD_PATH; }

// Stores v little-endian in the four bytes at off, which must already exist in b: 1460 becomes B4
// 05 00 00 and -1 cast to unsigned becomes FF FF FF FF.
void PutLe32(Bytes& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

/* The device's request number ahead of the record, and its result ahead of the record sent back. */
constexpr size_t kPrefix = 4;

/* The length the tool sends with a command that has no payload. */
constexpr uint32_t kNoPayloadLength = 280;

/*
 * A device that answers every request with MakeReply's answer until the tool
 * has ended, and keeps the bytes of the first (request number first).
 */
class FakeDevice {
public:
    // Binds a listening SEQPACKET socket at a fresh path and starts the serving thread only when
    // socket, bind and listen all worked; Ready reports which, and a device that is not ready
    // serves nothing.
    explicit FakeDevice(std::function<Bytes(const Bytes&)> makeReply) : m_makeReply(std::move(makeReply))
    {
        // The process id plus a per-run counter keeps the paths of devices in one run and of
        // concurrent runs apart.
        m_path = "/tmp/oxazt-cmd-test-" + std::to_string(getpid()) + "-" + std::to_string(s_next++) + ".sock";
        // Removing the path first lets bind succeed even when an earlier run left the socket file
        // behind.
        unlink(m_path.c_str());
        m_fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying at most size - 1 bytes into the zeroed address keeps sun_path terminated; a
        // longer path would be cut.
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
        m_bReady = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                   listen(m_fd, 1) == 0;
        // The thread reads the members through this; the destructor joins it before they are
        // destroyed.
        if (m_bReady) m_thread = std::thread([this] { Serve(); });
    }
    ~FakeDevice()
    {
        // Joining before closing m_fd keeps Serve from polling or accepting on a closed
        // descriptor.
        Stop();
        if (m_fd >= 0) close(m_fd);
        unlink(m_path.c_str());
    }
    bool Ready() const { return m_bReady; }
    const std::string& Path() const { return m_path; }
    /* The request as received; valid after the tool has ended. */
    const Bytes& Request()
    {
        // Stopping first joins the serving thread, so the recorded bytes are complete and no
        // longer written; called before the tool ends, later requests would go unrecorded.
        Stop();
        return m_request;
    }
    /* Every request as received, in order; valid after the tool has ended. */
    const std::vector<Bytes>& Requests()
    {
        Stop();
        return m_requests;
    }
    /* How many requests were answered; valid after the tool has ended. */
    int Served()
    {
        Stop();
        return m_iServed;
    }

private:
    void Stop()
    {
        // Serve sees the flag within one 20 ms poll of an idle round.
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    /* Bounded: at most 10 s, polled every 20 ms for the end. */
    void Serve()
    {
        // Each round takes at most one connection, reads one packet from it, sends one reply and
        // closes it, so each of the tool's requests must come on its own connection. Idle rounds
        // wait 20 ms each, 500 of them making the 10 s bound.
        for (int iRound = 0; iRound < 500 && !m_bStop; iRound++) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            int c = accept(m_fd, nullptr, nullptr);
            // An accept failure ends serving for good; later requests get no answer.
            if (c < 0) return;
            // One recv on a SEQPACKET socket yields one whole record; a record longer than these
            // 70000 bytes would be cut to the buffer.
            Bytes buf(70000);
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 10000) == 1) {
                ssize_t n = recv(c, buf.data(), buf.size(), 0);
                if (n > 0) {
                    Bytes req(buf.begin(), buf.begin() + n);
                    // Only the first request is kept in m_request; m_iServed counts every one
                    // answered, and each goes to m_requests in arrival order.
                    if (m_iServed++ == 0) m_request = req;
                    m_requests.push_back(req);
                    Bytes reply = m_makeReply(req);
                    // MSG_NOSIGNAL keeps a tool that already closed its end from raising SIGPIPE
                    // in the test process; the send result is not checked.
                    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
            close(c);
        }
    }

    // Shared by every FakeDevice of the process to number their socket paths.
    static inline int s_next = 0;
    std::function<Bytes(const Bytes&)> m_makeReply;
    std::string m_path;
    int m_fd = -1;
    bool m_bReady = false;
    std::thread m_thread;
    // Atomic because the test thread sets it while Serve reads it.
    std::atomic<bool> m_bStop{false};
    int m_iServed = 0;
    Bytes m_request;
    std::vector<Bytes> m_requests;
};

/* Result 0 and the record sent back unchanged. */
Bytes EchoReply(const Bytes& req)
{
    // Copies the whole request, prefix included, and overwrites the prefix with result 0, so the
    // record goes back unchanged at its own length.
    Bytes r(req);
    PutLe32(r, 0, 0);
    return r;
}

/* A refusal: the given result, and the record sent back with iRC -1 and that result as its iErrno. */
Bytes RefusalReply(const Bytes& req, int32_t iResult)
{
    Bytes r = EchoReply(req);
    PutLe32(r, 0, static_cast<uint32_t>(iResult));
    // Header offsets count from the record, so kPrefix is added to skip the 4-byte result ahead of
    // it.
    PutLe32(r, kPrefix + HeaderOff::kRc, static_cast<uint32_t>(-1));
    PutLe32(r, kPrefix + HeaderOff::kErrno, static_cast<uint32_t>(iResult));
    return r;
}

struct RunResult {
    // Stays -1 unless the tool exited normally; a pipe failure also leaves it -1.
    int iExit = -1;
    std::string out;
};

/* Runs the tool with --dev PATH and ARGS; stdout and stderr together; bounded to 10 s. */
RunResult RunTool(const std::string& dev, std::vector<std::string> args)
{
    RunResult res;
    std::string tool = ToolPath();
    // argv[0] is the tool's path, then --dev and the device path, then the command's own
    // arguments.
    args.insert(args.begin(), {tool, "--dev", dev});
    std::vector<char*> argv;
    // args is a by-value copy, so the pointers into its strings stay valid through execv.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return res;
    pid_t pid = fork();
    if (pid == 0) {
        // Both standard streams share the pipe, so a message on either ends up in out.
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the test process's exit handlers in the
        // child, and 127 fails any test expecting 0.
        _exit(127);
    }
    // The parent drops the write end so read returns 0 once the tool closes its ends.
    close(fds[1]);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        // Polling every 100 ms lets the deadline be checked while the tool is silent.
        if (poll(&p, 1, 100) == 1) {
            ssize_t n = read(fds[0], buf, sizeof(buf));
            // End of file or a read error ends collection.
            if (n <= 0) break;
            res.out.append(buf, static_cast<size_t>(n));
        }
        if (std::chrono::steady_clock::now() > until) {
            // The tool gets SIGKILL at 10 s; waitpid below still reaps it, and its status is not
            // an exit, so iExit stays -1.
            kill(pid, SIGKILL);
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    res.iExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return res;
}

class OxaztCmd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test fails at once, naming the path, when the tool is missing or not executable.
        ASSERT_EQ(access(ToolPath().c_str(), X_OK), 0) << "oxazt_cmd not built at " << ToolPath();
    }
};

/* Bytes expected at one offset of the record (offsets count from the record's start, after the request number). */
struct At {
    size_t off;
    Bytes bytes;
};

// One tool invocation and the record it must send: cmd is the command number, length the whole
// record length, expect the byte runs to match, zeroFlags the flag bytes that must stay 0 because
// their option was not given.
struct RequestCase {
    const char* name;
    std::vector<std::string> args;
    uint32_t cmd;
    uint32_t length;
    std::vector<At> expect;
    std::vector<size_t> zeroFlags; /* set flags that must stay 0 */
};

/* Runs the tool for one case and checks the record it sent, byte by byte at the table's offsets. */
void CheckRequest(const RequestCase& c)
{
    SCOPED_TRACE(c.name);
    // EchoReply answers with result 0, so the tool should exit 0 for every valid case.
    FakeDevice dev(EchoReply);
    ASSERT_TRUE(dev.Ready());
    RunResult r = RunTool(dev.Path(), c.args);
    EXPECT_EQ(r.iExit, 0) << r.out;
    const Bytes& req = dev.Request();
    // The request is the 4-byte request number and then exactly c.length bytes of record.
    ASSERT_EQ(req.size(), kPrefix + c.length);
    const uint8_t* rec = req.data() + kPrefix;
    // The tool's own command records go out with request number 0.
    EXPECT_EQ(Bytes(req.begin(), req.begin() + kPrefix), (Bytes{0, 0, 0, 0})) << "request number";
    // The command field is compared as four bytes with cmd in the first and zeros after, so the
    // check holds for cmd below 256, as every case is.
    EXPECT_EQ(Bytes(rec + HeaderOff::kCmd, rec + HeaderOff::kRc), (Bytes{static_cast<uint8_t>(c.cmd), 0, 0, 0}))
        << "command";
    // Everything from kRc up to kLength, eight bytes, must be zero in a request.
    EXPECT_EQ(Bytes(rec + HeaderOff::kRc, rec + HeaderOff::kLength), Bytes(8, 0)) << "result fields";
    Bytes len(4);
    PutLe32(len, 0, c.length);
    // The length field is little-endian: log-clear's 280 is 0x118, checked as 18 01 00 00.
    EXPECT_EQ(Bytes(rec + HeaderOff::kLength, rec + HeaderOff::kSize), len) << "record length";
    for (const At& at : c.expect)
        EXPECT_EQ(Bytes(rec + at.off, rec + at.off + at.bytes.size()), at.bytes) << "offset " << at.off;
    // Only the first byte at each flag offset is checked.
    for (size_t off : c.zeroFlags) EXPECT_EQ(rec[off], 0) << "flag at " << off;
}

// Each case names only the options it gives; zeroFlags lists the set flags of options left out, so
// the tool must not mark them for change.
TEST_F(OxaztCmd, BuildsEachRecordAtItsOffsets)
{
    namespace Status = ExecutorStatusOff;
    namespace Weight = ServerWeightEntryOff;
    namespace Sda = ServerDirectedAffinityOff;
    // Addresses go in as their four octets in order and ports as two bytes high first: 443 is
    // 0x01BB, giving 01 BB, and 8080 is 0x1F90. Counts, keys and times are four little-endian
    // bytes, and --trace -3 becomes FD FF FF FF. The clusters count 0x1F3F is 7999, matching the
    // 7999 items in its length. Client port 40000 is 0x9C40, written 9C 40 even in the four-byte
    // field of the connections record.
    const RequestCase cases[] = {
        {"nfa",
         {"nfa", "192.0.2.2"},
         2,
         Status::kSize,
         {{Status::kNfa, {192, 0, 2, 2}}, {Status::kSetNfa, {1}}},
         {Status::kSetTraceLevel, Status::kSetLogMask, Status::kSetClientGateway, Status::kSetConfigFileName}},
        {"client gateway",
         {"set", "--client-gateway", "192.0.2.1", "--client-gateway-mac", "02:00:00:00:00:01", "--trace", "-3"},
         2,
         Status::kSize,
         {{Status::kClientGateway, {192, 0, 2, 1}},
          {Status::kSetClientGateway, {1}},
          {Status::kClientGatewayMac, {2, 0, 0, 0, 0, 1}},
          {Status::kTraceLevel, {0xFD, 0xFF, 0xFF, 0xFF}},
          {Status::kSetTraceLevel, {1}}},
         {Status::kSetNfa, Status::kSetLogMask}},
        {"report", {"report"}, 3, ExecutorReportOff::kSize, {}, {}},
        {"cluster add",
         {"cluster-add", "192.0.2.100", "--primary", "192.0.2.2", "--max-ports", "5"},
         4,
         ClusterOff::kSize,
         {{ClusterOff::kAddress, {192, 0, 2, 100}},
          {ClusterOff::kPrimaryHost, {192, 0, 2, 2}},
          {ClusterOff::kSetPrimaryHost, {1}},
          {ClusterOff::kMaxPorts, {5, 0, 0, 0}},
          {ClusterOff::kSetMaxPorts, {1}}},
         {ClusterOff::kSetMaxServers, ClusterOff::kSetStickyTime, ClusterOff::kSetClusterProportions}},
        {"clusters",
         {"clusters"},
         6,
         ClusterListOff::kItems + 7999 * ClusterListOff::kItemSize,
         {{ClusterListOff::kCount, {0x3F, 0x1F, 0, 0}}},
         {}},
        {"port add",
         {"port-add", "192.0.2.100", "80", "--method", "nat", "--proto", "udp", "--sticky", "30"},
         10,
         PortOff::kSize,
         {{PortOff::kClusterAddress, {192, 0, 2, 100}},
          {PortOff::kPortNumber, {0, 80}},
          {PortOff::kStickyTime, {30, 0, 0, 0}},
          {PortOff::kType, {2}},
          {PortOff::kMethod, {1, 0}},
          {PortOff::kSetStickyTime, {1}},
          {PortOff::kSetType, {1}},
          {PortOff::kSetMethod, {1}}},
         {PortOff::kSetMaxServers, PortOff::kSetAffinityType, PortOff::kSetStickyBits, PortOff::kSetStaleTimeout,
          PortOff::kSetWeightBound, PortOff::kSetReplicate, PortOff::kSetCrossPort, PortOff::kSetMaxHalfOpen}},
        {"port get",
         {"port-get", "192.0.2.100", "443"},
         13,
         PortOff::kSize,
         {{PortOff::kPortNumber, {0x01, 0xBB}}},
         {}},
        {"server add",
         {"server-add", "192.0.2.100", "80", "192.0.2.21", "--weight", "3", "--mac", "02:00:00:00:00:21", "--key",
          "77", "--return", "192.0.2.3", "--map-port", "8080"},
         27,
         ServerOff::kSize,
         {{ServerOff::kServerId, {'1', '9', '2', '.', '0', '.', '2', '.', '2', '1', 0}},
          {ServerOff::kIdKey, {77, 0, 0, 0}},
          {ServerOff::kClusterAddress, {192, 0, 2, 100}},
          {ServerOff::kPort, {0, 80}},
          {ServerOff::kAddress, {192, 0, 2, 21}},
          {ServerOff::kMac, {2, 0, 0, 0, 0, 0x21}},
          {ServerOff::kWeight, {3, 0}},
          {ServerOff::kMapPort, {0x1F, 0x90}},
          {ServerOff::kReturnAddress, {192, 0, 2, 3}},
          {ServerOff::kSetWeight, {1}},
          {ServerOff::kSetReturnAddress, {1}}},
         {ServerOff::kSetFixedWeight, ServerOff::kSetServerType, ServerOff::kSetRouterAddress,
          ServerOff::kSetCollocated, ServerOff::kSetSticky, ServerOff::kSetQuiesced, ServerOff::kSetAdvisorRequest,
          ServerOff::kSetAdvisorResponse, ServerOff::kSetCookieValue}},
        {"server report",
         {"server-report", "192.0.2.100", "80", "192.0.2.21", "--key", "9"},
         33,
         ServerReportOff::kSize,
         {{ServerReportOff::kClusterAddress, {192, 0, 2, 100}},
          {ServerReportOff::kPort, {0, 80}},
          {ServerReportOff::kKey, {9, 0, 0, 0}}},
         {}},
        {"weight",
         {"weight", "192.0.2.100", "80", "192.0.2.22", "2", "--key", "5"},
         16,
         ServerWeightsOff::kItems + Weight::kSize,
         {{ServerWeightsOff::kClusterAddress, {192, 0, 2, 100}},
          {ServerWeightsOff::kPort, {0, 80}},
          {ServerWeightsOff::kCount, {1, 0, 0, 0}},
          {ServerWeightsOff::kItems + Weight::kKey, {5, 0, 0, 0}},
          {ServerWeightsOff::kItems + Weight::kWeight, {2, 0}}},
         {ServerWeightsOff::kItems + Weight::kFixedWeight}},
        {"server down",
         {"server-down", "192.0.2.100", "80", "192.0.2.22", "--key", "5"},
         29,
         ServerListOff::kItems + ServerListEntryOff::kSize,
         {{ServerListOff::kClusterAddress, {192, 0, 2, 100}},
          {ServerListOff::kPort, {0, 80}},
          {ServerListOff::kCount, {1, 0, 0, 0}},
          {ServerListOff::kItems + ServerListEntryOff::kKey, {5, 0, 0, 0}}},
         {}},
        {"log", {"log", "--bytes", "100"}, 36, kRecordSize, {{LogReadOff::kCount, {100, 0, 0, 0}}}, {}},
        {"log clear", {"log-clear"}, 37, kNoPayloadLength, {}, {}},
        {"connections",
         {"connections", "--client", "203.0.113.7", "--client-port", "40000", "--cluster", "192.0.2.100", "--port",
          "80", "--server", "192.0.2.21"},
         39,
         kRecordSize,
         {{ConnectionInfoOff::kClientAddr, {203, 0, 113, 7}},
          {ConnectionInfoOff::kClientPort, {0x9C, 0x40, 0, 0}},
          {ConnectionInfoOff::kClusterAddr, {192, 0, 2, 100}},
          {ConnectionInfoOff::kClusterPort, {0, 80, 0, 0}},
          {ConnectionInfoOff::kServerAddr, {192, 0, 2, 21}},
          {ConnectionInfoOff::kDetail, {1, 0, 0, 0}}},
         {}},
        {"connection add",
         {"connection-add", "192.0.2.100", "80", "203.0.113.7", "40000", "192.0.2.21", "--key", "9"},
         34,
         ConnectionKeyOff::kSize,
         {{ConnectionKeyOff::kClientPort, {0x9C, 0x40}},
          {ConnectionKeyOff::kClientAddr, {203, 0, 113, 7}},
          {ConnectionKeyOff::kClusterPort, {0, 80}},
          {ConnectionKeyOff::kServerIdKey, {9, 0, 0, 0}},
          {ConnectionKeyOff::kClusterAddr, {192, 0, 2, 100}}},
         {}},
        {"affinity",
         {"affinity", "192.0.2.100", "443"},
         52,
         kRecordSize,
         {{AffinityInfoOff::kClusterAddr, {192, 0, 2, 100}},
          {AffinityInfoOff::kPort, {0x01, 0xBB}},
          {AffinityInfoOff::kDetailOrCount, {1, 0, 0, 0}}},
         {}},
        {"sda place",
         {"sda-place", "192.0.2.100", "443", "203.0.113.7", "192.0.2.22"},
         59,
         kRecordSize,
         {{Sda::kSubCommand, {1, 0, 0, 0}},
          {Sda::kClusterAddr, {192, 0, 2, 100}},
          {Sda::kPort, {0x01, 0xBB}},
          {Sda::kCount, {1, 0, 0, 0}},
          {Sda::kItems + AffinityDumpOff::kClientAddr, {203, 0, 113, 7}},
          {Sda::kItems + AffinityDumpOff::kServerAddr, {192, 0, 2, 22}}},
         {}},
        {"sda list by server",
         {"sda-list", "192.0.2.100", "443", "--server", "192.0.2.22"},
         59,
         kRecordSize,
         {{Sda::kSubCommand, {4, 0, 0, 0}},
          {Sda::kCount, {1, 0, 0, 0}},
          {Sda::kItems + AffinityDumpOff::kClientAddr, {0, 0, 0, 0}},
          {Sda::kItems + AffinityDumpOff::kServerAddr, {192, 0, 2, 22}}},
         {}},
        {"attackers",
         {"attackers", "192.0.2.100", "80"},
         68,
         kRecordSize,
         {{AttackingAddrsOff::kClusterAddr, {192, 0, 2, 100}}, {AttackingAddrsOff::kPort, {0, 80}}},
         {}},
        {"half-open", {"half-open"}, 67, kRecordSize, {}, {}},
        {"bytes", {"bytes"}, 65, kRecordSize, {}, {}},
        {"counters", {"counters"}, 53, XMiscOff::kSize, {{XMiscOff::kSubCommand, {1, 0, 0, 0}}}, {}},
        {"proxy mss",
         {"set", "--proxy-mss", "1460"},
         53,
         XMiscOff::kSize,
         {{XMiscOff::kSubCommand, {36, 0, 0, 0}}, {XMiscOff::kArg1, {0xB4, 0x05, 0, 0}}},
         {}},
    };
    for (const RequestCase& c : cases) CheckRequest(c);
}

TEST_F(OxaztCmd, BuildsTheRuleRecords)
{
    const RequestCase cases[] = {
        {"rule add",
         {"rule-add", "192.0.2.100", "80", "net", "--type", "client-address", "--begin", "198.51.100.0", "--end",
          "198.51.100.127", "--priority", "3", "--tos-set", "16", "--affinity", "uri"},
         18,
         RuleOff::kSize,
         {{RuleOff::kClusterAddress, {192, 0, 2, 100}},
          {RuleOff::kPort, {0, 80}},
          {RuleOff::kName, {'n', 'e', 't', 0}},
          {RuleOff::kType, {1}},
          {RuleOff::kBeginRange, {0, 100, 51, 198}},
          {RuleOff::kEndRange, {127, 100, 51, 198}},
          {RuleOff::kWhatAffinity, {2, 0, 0, 0}},
          {RuleOff::kPriority, {3, 0, 0, 0}},
          {RuleOff::kTosMustSet, {16}},
          {RuleOff::kSetRuleType, {1, 1, 1, 1, 0, 1, 0, 0, 1}}}, /* the set flags, from the rule type's on */
         {RuleOff::kSetStickyTime, RuleOff::kSetCookieName}},
        {"rule set pattern",
         {"rule-set", "192.0.2.100", "80", "c", "--pattern", "Method=GET", "--cookie", "sid", "--type", "content"},
         22,
         RuleOff::kSize,
         {{RuleOff::kType, {6}},
          {RuleOff::kPattern, {'M', 'e', 't', 'h', 'o', 'd', '=', 'G', 'E', 'T', 0}},
          {RuleOff::kSetPattern, {1}},
          {RuleOff::kSetCookieName, {1}},
          {RuleOff::kCookieName, {'s', 'i', 'd', 0}}},
         {RuleOff::kSetBeginRange, RuleOff::kSetEndRange, RuleOff::kSetPriority, RuleOff::kSetServiceTos}},
        {"rule remove",
         {"rule-remove", "192.0.2.100", "80", "r"},
         19,
         RuleOff::kSize,
         {{RuleOff::kName, {'r', 0}}},
         {RuleOff::kSetRuleType}},
        {"rules",
         {"rules", "192.0.2.100", "80"},
         20,
         RuleListOff::kItems + RuleListOff::kItemSize * 64,
         {{RuleListOff::kCount, {64, 0, 0, 0}}},
         {}},
        {"rule report",
         {"rule-report", "192.0.2.100", "80", "r"},
         23,
         RuleReportOff::kSize,
         {{RuleReportOff::kName, {'r', 0}}},
         {}},
        {"rule cps",
         {"rule-cps", "192.0.2.100", "80", "r", "0"},
         81,
         RuleReportOff::kSize,
         {{RuleReportOff::kConnectionsPerSecond, {0, 0, 0, 0}}, {RuleReportOff::kName, {'r', 0}}},
         {}},
        {"rule server add",
         {"rule-server-add", "192.0.2.100", "80", "r", "192.0.2.21", "--key", "7"},
         24,
         ServerOff::kSize,
         {{ServerOff::kIdKey, {7, 0, 0, 0}},
          {ServerOff::kClusterAddress, {192, 0, 2, 100}},
          {ServerOff::kPort, {0, 80}},
          {ServerOff::kRuleName, {'r', 0}}},
         {}},
        {"rule server remove",
         {"rule-server-remove", "192.0.2.100", "80", "r", "192.0.2.21", "--key", "7"},
         25,
         ServerOff::kSize,
         {{ServerOff::kIdKey, {7, 0, 0, 0}}, {ServerOff::kRuleName, {'r', 0}}},
         {}},
        {"rule servers",
         {"rule-servers", "192.0.2.100", "80", "r"},
         26,
         ServerListOff::kItems + ServerListEntryOff::kSize * 64,
         {{ServerListOff::kRuleName, {'r', 0}}, {ServerListOff::kCount, {64, 0, 0, 0}}},
         {}},
    };
    for (const RequestCase& c : cases) CheckRequest(c);
}

TEST_F(OxaztCmd, PrintsTheAnswers)
{
    {
        // The report is answered with totals 41 and 40, one cluster and version text V1; any
        // request shorter than a report record is refused with -32, and the command must still
        // exit 0.
        FakeDevice dev([](const Bytes& req) {
            /* The host's own request that follows the report (40 bytes) is refused, as a host that passes it on does. */
            if (req.size() < kPrefix + ExecutorReportOff::kSize) return RefusalReply(req, -32);
            Bytes r = EchoReply(req);
            PutLe32(r, kPrefix + ExecutorReportOff::kPckTotal, 41);
            PutLe32(r, kPrefix + ExecutorReportOff::kPckForward, 40);
            PutLe32(r, kPrefix + ExecutorReportOff::kNumClusters, 1);
            // Three bytes copy V1 with its terminating zero.
            std::memcpy(&r[kPrefix + ExecutorReportOff::kVersion], "V1", 3);
            return r;
        });
        RunResult r = RunTool(dev.Path(), {"report"});
        EXPECT_EQ(r.iExit, 0);
        EXPECT_NE(r.out.find("executor V1"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("total 41"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("forwarded 40,"), std::string::npos) << r.out;
    }
    {
        /* Two servers of a port: name, address, weight and total connections of each. */
        FakeDevice dev([](const Bytes& req) {
            namespace Entry = ServerWeightEntryOff;
            Bytes r = EchoReply(req);
            PutLe32(r, kPrefix + ServerWeightsOff::kCount, 2);
            for (int i = 0; i < 2; i++) {
                // Entry i starts at kItems + i * kSize behind the result; entry 0 is s2 at .22
                // with weight 1 and 10 connections, entry 1 is s1 at .21 with weight 3 and 30.
                size_t item = kPrefix + ServerWeightsOff::kItems + Entry::kSize * static_cast<size_t>(i);
                std::memcpy(&r[item + Entry::kName], i == 0 ? "s2" : "s1", 3);
                Bytes addr = {192, 0, 2, static_cast<uint8_t>(i == 0 ? 22 : 21)};
                std::copy(addr.begin(), addr.end(), r.begin() + static_cast<long>(item + Entry::kAddress));
                // Only the low byte of the weight is written.
                r[item + Entry::kWeight] = static_cast<uint8_t>(i == 0 ? 1 : 3);
                PutLe32(r, item + Entry::kTotalConns, i == 0 ? 10u : 30u);
            }
            return r;
        });
        RunResult r = RunTool(dev.Path(), {"servers", "192.0.2.100", "80"});
        EXPECT_EQ(r.iExit, 0);
        EXPECT_NE(r.out.find("2 server(s)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("192.0.2.22      weight   1  connections 10"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("192.0.2.21      weight   3  connections 30"), std::string::npos) << r.out;
    }
    {
        /* One connection record of the dump: client, cluster, server, state and flags at their offsets. */
        FakeDevice dev([](const Bytes& req) {
            namespace Dump = ConnectionDumpOff;
            Bytes r = EchoReply(req);
            PutLe32(r, kPrefix + ConnectionInfoOff::kCount, 1);
            // Time now 1000 and the item's time stamp 990 give the idle 10s in the expected line.
            PutLe32(r, kPrefix + ConnectionInfoOff::kTimeNow, 1000);
            const size_t item = kPrefix + ConnectionInfoOff::kItems;
            // Cluster and client addresses as octets, cluster port 80 and client port 40000 as two
            // bytes high first, each placed by the matching offset below.
            const Bytes fields[] = {{192, 0, 2, 100}, {203, 0, 113, 7}, {0, 80}, {0x9C, 0x40}};
            const size_t offs[] = {Dump::kClusterAddr, Dump::kClientAddr, Dump::kClusterPort, Dump::kClientPort};
            for (int i = 0; i < 4; i++)
                std::copy(fields[i].begin(), fields[i].end(), r.begin() + static_cast<long>(item + offs[i]));
            PutLe32(r, item + Dump::kTs, 990);
            const Bytes server = {192, 0, 2, 21};
            std::copy(server.begin(), server.end(), r.begin() + static_cast<long>(item + Dump::kServerAddr));
            // Flags and TCP state are single bytes; the expected line shows how the tool prints
            // these two values.
            r[item + Dump::kFlags] = 0x0C;
            r[item + Dump::kCurrentTcpState] = 4;
            return r;
        });
        RunResult r = RunTool(dev.Path(), {"connections"});
        EXPECT_EQ(r.iExit, 0);
        EXPECT_NE(r.out.find("203.0.113.7:40000 -> 192.0.2.100:80 server 192.0.2.21 ESTBD idle 10s by-command ended"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("1 connection records shown"), std::string::npos) << r.out;
    }
    {
        /* The log answer has no length: the text ends at its first zero byte. */
        FakeDevice dev([](const Bytes& req) {
            Bytes r = EchoReply(req);
            // Eighteen bytes with no terminator: the exact output check depends on the next byte
            // of the echoed record being zero.
            std::memcpy(&r[kPrefix + LogReadOff::kText], "[1]hello\n[2]world\n", 18);
            return r;
        });
        RunResult r = RunTool(dev.Path(), {"log"});
        EXPECT_EQ(r.iExit, 0);
        // The whole output is compared, so the tool prints the text and nothing more.
        EXPECT_EQ(r.out, "[1]hello\n[2]world\n");
    }
}

/*
 * The MSS of the executor's own segments: set with command 53 (sub-command
 * 36) beside, not inside, the settings record, checked before anything is
 * sent (the executor would keep only the low 16 bits), and shown by status.
 */
TEST_F(OxaztCmd, SetsChecksAndShowsTheProxyMss)
{
    {
        FakeDevice dev(EchoReply);
        // Two options, two requests: the settings record (command 2) with its fin-timeout flag,
        // then command 53 carrying sub-command 36 and 9000, which is 0x2328 and so reads 28 23 00
        // 00.
        RunResult r = RunTool(dev.Path(), {"set", "--fin-timeout", "3", "--proxy-mss", "9000"});
        EXPECT_EQ(r.iExit, 0) << r.out;
        const std::vector<Bytes>& reqs = dev.Requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0][kPrefix + HeaderOff::kCmd], 2);
        EXPECT_EQ(reqs[0][kPrefix + ExecutorStatusOff::kSetFinTimeout], 1);
        EXPECT_EQ(reqs[1][kPrefix + HeaderOff::kCmd], 53);
        EXPECT_EQ(Bytes(reqs[1].begin() + kPrefix + XMiscOff::kSubCommand, reqs[1].begin() + kPrefix + XMiscOff::kArg2),
                  (Bytes{36, 0, 0, 0, 0x28, 0x23, 0, 0}));
    }
    // Each refused value ends the tool with exit 2, its message, and no request sent: 535 and
    // 65496 lie just outside 536 to 65495, and with --trace given before it the settings record is
    // not sent either.
    struct Refused {
        std::vector<std::string> args;
        const char* pszSaid;
    } refused[] = {
        {{"set", "--proxy-mss", "535"}, "--proxy-mss is from 536 (the default) to 65495"},
        {{"set", "--proxy-mss", "0"}, "--proxy-mss is from 536"},
        {{"set", "--proxy-mss", "65496"}, "--proxy-mss is from 536"},
        {{"set", "--proxy-mss", "67000"}, "--proxy-mss is from 536"}, /* would reach the executor as 1464 */
        {{"set", "--trace", "3", "--proxy-mss", "-1460"}, "--proxy-mss is from 536"},
        {{"set", "--proxy-mss", "1460x"}, "bad number: 1460x"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.args.back());
        FakeDevice dev(EchoReply);
        RunResult r = RunTool(dev.Path(), c.args);
        EXPECT_EQ(r.iExit, 2);
        EXPECT_NE(r.out.find(c.pszSaid), std::string::npos) << r.out;
        // Served stops the device, so a zero count means no request reached it at all.
        EXPECT_EQ(dev.Served(), 0) << "nothing sent";
    }
    {
        FakeDevice dev([](const Bytes& req) {
            Bytes r = EchoReply(req);
            // ProxyMss is two little-endian bytes: B4 05 is 0x05B4, which is 1460.
            r[kPrefix + ExecutorStatusOff::kProxyMss] = 0xB4;
            r[kPrefix + ExecutorStatusOff::kProxyMss + 1] = 0x05;
            return r;
        });
        RunResult r = RunTool(dev.Path(), {"status"});
        EXPECT_EQ(r.iExit, 0);
        EXPECT_NE(r.out.find("proxy MSS 1460"), std::string::npos) << r.out;
    }
}

/*
 * A server of a NAT port on the non-forwarding address (the default return
 * address) gets no connection: where the tool adds or reports such a server
 * it asks the port's method, the non-forwarding address and the servers'
 * return addresses, and warns; the command itself succeeded.
 */
TEST_F(OxaztCmd, WarnsOfANatServerWithoutReturnAddress)
{
    // kNfa is both the non-forwarding address answered and the return address that draws the
    // warning; kUsable is a return address that differs from it.
    static constexpr uint8_t kNfa[4] = {192, 0, 2, 2};
    static constexpr uint8_t kUsable[4] = {192, 0, 2, 251};
    static constexpr uint8_t kServer[4] = {198, 51, 100, 1};
    struct Case {
        const char* pszName;
        std::vector<std::string> args;
        uint8_t ucMethod;
        const uint8_t* pucReturn;
        bool bWarned;
    } cases[] = {
        {"added to a NAT port", {"server-add", "192.0.2.100", "8080", "198.51.100.1"}, 1, kNfa, true},
        {"added to a MAC port", {"server-add", "192.0.2.100", "80", "198.51.100.1"}, 0, kNfa, false},
        {"port report, content-based routing", {"port-report", "192.0.2.100", "80"}, 2, kNfa, true},
        {"port report, the FTP control port", {"port-report", "192.0.2.100", "21"}, 1, kNfa, false},
        {"server report", {"server-report", "192.0.2.100", "8080", "198.51.100.1"}, 1, kNfa, true},
        {"server report, usable address", {"server-report", "192.0.2.100", "8080", "198.51.100.1"}, 1, kUsable,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        /* The reply is the record (behind the 4-byte result) with what each question asks. */
        FakeDevice dev([&c](const Bytes& req) {
            // Each command the tool asks is answered by its number in the request header; any
            // other command is echoed unchanged with result 0.
            Bytes r = EchoReply(req);
            uint8_t* rec = r.data() + kPrefix;
            switch (req[kPrefix + HeaderOff::kCmd]) {
            case 13: /* port status: method */
                // The method is two little-endian bytes; the cases set 0, 1 or 2.
                rec[PortOff::kMethod] = c.ucMethod, rec[PortOff::kMethod + 1] = 0;
                break;
            case 1: /* executor status: NFA */
                std::copy(kNfa, kNfa + 4, rec + ExecutorStatusOff::kNfa);
                break;
            case 31: /* servers list: key 7 */
                // The list holds one server, with key 7.
                PutLe32(r, kPrefix + ServerListOff::kCount, 1);
                PutLe32(r, kPrefix + ServerListOff::kItems + ServerListEntryOff::kKey, 7);
                break;
            case 56: /* server status */
                // The server's return address comes from the case; its address is always
                // 198.51.100.1.
                std::copy(c.pucReturn, c.pucReturn + 4, rec + ServerOff::kReturnAddress);
                std::copy(kServer, kServer + 4, rec + ServerOff::kAddress);
                break;
            }
            return r;
        });
        RunResult r = RunTool(dev.Path(), c.args);
        EXPECT_EQ(r.iExit, 0) << r.out;
        // Compared with bWarned, so cases that must not warn are checked too: port 80 with method
        // 0, port 21 with method 1, and a return address other than the NFA.
        EXPECT_EQ(r.out.find("warning: server 198.51.100.1 has no usable return address (192.0.2.2") !=
                      std::string::npos,
                  c.bWarned)
            << r.out;
    }
}

/* A result of -1 means what its command family makes it mean; the HA machines' -1 is no missing port. */
TEST_F(OxaztCmd, MinusOneIsSaidByFamily)
{
    struct Case {
        std::vector<std::string> args;
        const char* pszSaid;
    } cases[] = {
        {{"port-report", "192.0.2.100", "8080"}, "port-report refused: -1 failed (no such port)"},
        {{"rule-report", "192.0.2.100", "80", "r"}, "rule-report refused: -1 failed (no such port)"},
        {{"affinity", "192.0.2.100", "443"}, "affinity refused: -1 failed (no such port)"},
        {{"ha-hb-add", "192.0.2.2", "192.0.2.3"}, "ha-hb-add refused: -1 not done (a list full or without the entry"},
        {{"ha-timer", "4", "3"}, "ha-timer refused: -1 not done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Every request is refused with -1 and iRC -1; the tool must exit 1, its code for a
        // refusal.
        FakeDevice dev([](const Bytes& req) { return RefusalReply(req, -1); });
        RunResult r = RunTool(dev.Path(), c.args);
        EXPECT_EQ(r.iExit, 1);
        EXPECT_NE(r.out.find(c.pszSaid), std::string::npos) << r.out;
        // rfind with position 0 is a prefix test: for ha- commands the port wording must be
        // absent.
        if (c.args[0].rfind("ha-", 0) == 0) {
            EXPECT_EQ(r.out.find("no such port"), std::string::npos) << r.out;
        }
    }
}

/*
 * A kernel host's own counters: after the executor's report and counters the
 * tool asks with the host's request number (0x4843) and a 40-byte record of
 * zeros, and prints the host's frames (received at 16, taken by its sockets
 * at 24, lost at 32, 64 bits each). A device that refuses that request (a
 * host that passes it on: -32) adds nothing, and the command still succeeds.
 */
TEST_F(OxaztCmd, ShowsTheFramesTheHostLost)
{
    // Little-endian 64-bit store, for counters that exceed 32 bits: 5000000000 is above 2^32,
    // 4294967296.
    auto putLe64 = [](Bytes& b, size_t off, uint64_t v) {
        for (int i = 0; i < 8; i++) b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    const Bytes kHostRequest = {0x43, 0x48, 0, 0};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool bHostAnswers;
        const char* pszShown; /* null: no line of the host's */
    };
    const Case cases[] = {
        {"report", {"report"}, true, "host: received 5000000000, lost in receive rings 100 of 5000000100\n"},
        {"counters", {"counters"}, true, "RxFramesLost         100\n"},
        {"report, the request refused", {"report"}, false, nullptr},
        {"counters, the request refused", {"counters"}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice dev([&](const Bytes& req) {
            // Requests whose first four bytes are not the host's number are echoed; the host's is
            // refused with a bare 4-byte -32 when bHostAnswers is false, else echoed with three
            // 64-bit counters at record offsets 16, 24 and 32.
            if (Bytes(req.begin(), req.begin() + kPrefix) != kHostRequest) return EchoReply(req);
            Bytes r(kPrefix);
            PutLe32(r, 0, static_cast<uint32_t>(-32));
            if (!c.bHostAnswers) return r;
            r = EchoReply(req);
            putLe64(r, kPrefix + 16, 5000000000ull);
            putLe64(r, kPrefix + 24, 5000000100ull);
            putLe64(r, kPrefix + 32, 100);
            return r;
        });
        RunResult r = RunTool(dev.Path(), c.args);
        EXPECT_EQ(r.iExit, 0) << r.out;
        const std::vector<Bytes>& reqs = dev.Requests();
        // Exactly two requests: the command's own, then the host's.
        ASSERT_EQ(reqs.size(), 2u);
        // The host's request must be its number followed by 40 zero bytes; the lambda is called at
        // once to build that.
        EXPECT_EQ(reqs[1], [&] {
            Bytes want(kPrefix + 40, 0);
            std::copy(kHostRequest.begin(), kHostRequest.end(), want.begin());
            return want;
        }());
        if (c.pszShown != nullptr) {
            EXPECT_NE(r.out.find(c.pszShown), std::string::npos) << r.out;
        } else {
            // On a refusal neither the report line nor the counters line of the host may appear.
            EXPECT_EQ(r.out.find("host:"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("RxFrames"), std::string::npos) << r.out;
        }
    }
}

// Exit codes throughout: 0 done, 1 refused by the device, 2 for a transport or argument failure.
TEST_F(OxaztCmd, ReportsARefusalAndATransportFailure)
{
    {
        /* The executor's refusal: result -14, the record back with iRC -1 and iErrno -14. */
        FakeDevice dev([](const Bytes& req) { return RefusalReply(req, -14); });
        // Result -14 is printed with its own text, server exists.
        RunResult r = RunTool(dev.Path(), {"server-add", "192.0.2.100", "80", "192.0.2.21"});
        EXPECT_EQ(r.iExit, 1);
        EXPECT_NE(r.out.find("refused: -14 server exists"), std::string::npos) << r.out;
    }
    {
        /* A transport failure (the record too long for the device) copies nothing back. */
        FakeDevice dev([](const Bytes&) {
            // Only the 4-byte result -7 comes back, with no record; the tool must print Argument
            // list too long and exit 2.
            Bytes r(4);
            PutLe32(r, 0, static_cast<uint32_t>(-7));
            return r;
        });
        RunResult r = RunTool(dev.Path(), {"status"});
        EXPECT_EQ(r.iExit, 2);
        EXPECT_NE(r.out.find("Argument list too long"), std::string::npos) << r.out;
    }
    {
        // No socket exists at this path, so connecting fails before any request.
        RunResult r = RunTool("/tmp/oxazt-cmd-test-no-such-device.sock", {"status"});
        EXPECT_EQ(r.iExit, 2);
        EXPECT_NE(r.out.find("No such file or directory"), std::string::npos) << r.out;
    }
    {
        RunResult r = RunTool("/tmp/unused.sock", {"cluster-add", "192.0.2.300"});
        EXPECT_EQ(r.iExit, 2);
        EXPECT_NE(r.out.find("not an IPv4 address: 192.0.2.300"), std::string::npos) << r.out;
    }
}

}  // namespace
