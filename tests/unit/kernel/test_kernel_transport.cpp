/*
 * The command device of the kernel module: the ioctl's transport of command
 * records between the caller and the interpreter, and the interface list
 * that the device answers itself (command 54).
 */
#include <atomic>
#include <functional>
#include <thread>

#include "EXC_Commands.h"
#include "EXC_CommandRecord.h"
#include "kernel_test_support.h"

/* The interpreter as the module calls it; a test may stand in for it (linked with --wrap). */
extern "C" int32_t __real_EXC_UserInput(UCB* pucb);
static std::function<int32_t(UCB*)> g_fnInterpreter;
extern "C" int32_t __wrap_EXC_UserInput(UCB* pucb)
{
    return g_fnInterpreter ? g_fnInterpreter(pucb) : __real_EXC_UserInput(pucb);
}

namespace {

using kt::GetLe32;
using kt::Record;

class KernelTransport : public kt::ModuleTest {
protected:
    void TearDown() override
    {
        g_fnInterpreter = nullptr;
        kt::ModuleTest::TearDown();
    }
};

/* The transport's answers by the shape of the record sent. */
TEST_F(KernelTransport, AnswersByTheRecordSent)
{
    // One ioctl call. sent is how many bytes the caller's buffer really holds, length is what the
    // header claims, and expectBack is how many bytes come back. With 100 bytes sent under a
    // longer claimed length, the call fails with -14 and copies nothing.
    struct Case {
        const char* name;
        size_t sent;     /* bytes the caller sends */
        int32_t cmd;
        int32_t length;  /* header iLength */
        int expectResult;
        uint32_t expectBack;
    };
    const Case cases[] = {
        {"null argument", 0, 0, 0, -31, 0},
        {"header not readable", 8, EXC_COMMAND_GetExecutorStatus, 0, -14, 0},
        {"length zero", HeaderOff::kSize, EXC_COMMAND_GetExecutorStatus, 0, -32, 0},
        {"record shorter than its length", 100, EXC_COMMAND_GetExecutorStatus, ExecutorStatusOff::kSize, -14, 0},
        {"record longer than the buffer", HeaderOff::kSize, EXC_COMMAND_XLogHead, static_cast<int32_t>(kRecordSize) + 1,
         -22, 0},
        {"record longer than the buffer, all sent", kRecordSize + 1, EXC_COMMAND_XLogHead,
         static_cast<int32_t>(kRecordSize) + 1, -22, 0},
        {"negative length", HeaderOff::kSize, EXC_COMMAND_XLogHead, -5, -22, 0},
        {"reply longer than the record is cut", 40, EXC_COMMAND_XLogHead, 40, 0, 40},
        {"a record of the whole buffer", kRecordSize, EXC_COMMAND_XLogHead, static_cast<int32_t>(kRecordSize), 0,
         kRecordSize},
        {"unknown command answers in the header", HeaderOff::kSize, 38, HeaderOff::kSize, -10, HeaderOff::kSize},
        {"the eight-argument hook answers -1 in the module", DosAttackOff::kSize, EXC_COMMAND_XDOS_Attack,
         DosAttackOff::kSize, -1, DosAttackOff::kSize},
        {"interface list", InterfaceListOff::kSize, EXC_COMMAND_GetInterfaceList, InterfaceListOff::kSize, 0,
         InterfaceListOff::kSize},
        {"interface list in a short record", 100, EXC_COMMAND_GetInterfaceList, 100, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh buffer, so no reply from one case carries into the next.
        std::vector<uint8_t> user = Record(c.sent, c.cmd, c.length, 77, 88);
        kt::CallResult r = kt::Ioctl(user);
        EXPECT_EQ(r.iResult, c.expectResult);
        EXPECT_EQ(r.ulBack, c.expectBack);
    }
}

TEST_F(KernelTransport, UnknownCommandSetsResultFields)
{
    std::vector<uint8_t> user = Record(HeaderOff::kSize, 38, HeaderOff::kSize, 5, 6);
    kt::CallResult r = kt::Ioctl(user);
    EXPECT_EQ(r.iResult, -10);
    // For an unknown command the header carries the failure too: rc -1, errno equal to the result,
    // and a length left at the header size.
    EXPECT_EQ(GetLe32(user, HeaderOff::kRc), -1);
    EXPECT_EQ(GetLe32(user, HeaderOff::kErrno), -10);
    EXPECT_EQ(GetLe32(user, HeaderOff::kLength), static_cast<int32_t>(HeaderOff::kSize));
}

TEST_F(KernelTransport, InterfaceListLeavesTheHeaderAsSent)
{
    std::vector<uint8_t> user = kt::InterfaceListRecord(77, 88);
    kt::CallResult r = kt::Ioctl(user);
    // The device answers this command without the interpreter, so the rc and errno the caller put
    // in come back unchanged.
    ASSERT_EQ(r.iResult, 0);
    EXPECT_EQ(GetLe32(user, HeaderOff::kCmd), EXC_COMMAND_GetInterfaceList);
    EXPECT_EQ(GetLe32(user, HeaderOff::kRc), 77);
    EXPECT_EQ(GetLe32(user, HeaderOff::kErrno), 88);
    EXPECT_EQ(GetLe32(user, HeaderOff::kLength), static_cast<int32_t>(InterfaceListOff::kSize));
    EXPECT_EQ(GetLe32(user, InterfaceListOff::kCount), 4); /* lo, eth0, eth0:1, eth1 */
}

TEST_F(KernelTransport, ReplyOfLengthZeroCopiesNothingBack)
{
    g_fnInterpreter = [](UCB* pucb) {
        pucb->h.iLength = 0;
        pucb->h.iRC = 99;
        return 7;
    };
    std::vector<uint8_t> user = Record(64, EXC_COMMAND_GetExecutorStatus, 64);
    kt::CallResult r = kt::Ioctl(user);
    EXPECT_EQ(r.iResult, 7);
    EXPECT_EQ(r.ulBack, 0u);
    EXPECT_EQ(GetLe32(user, HeaderOff::kRc), 0);
}

TEST_F(KernelTransport, ReplyNeverGrowsTheRecordNorGoesNegative)
{
    /* A reply length past the record, or below zero, is never the size of the copy back: the record's is. */
    for (int32_t iReply : {5000, -8}) {
        SCOPED_TRACE(iReply);
        g_fnInterpreter = [iReply](UCB* pucb) {
            pucb->h.iLength = iReply;
            std::memset(pucb->aucPayload, 0xAB, 5000);
            return 0;
        };
        std::vector<uint8_t> user = Record(100, EXC_COMMAND_GetExecutorStatus, 100);
        kt::CallResult r = kt::Ioctl(user);
        EXPECT_EQ(r.iResult, 0);
        EXPECT_EQ(r.ulBack, 100u);
        EXPECT_EQ(GetLe32(user, HeaderOff::kLength), 100);
        EXPECT_EQ(user[99], 0xAB);
    }
}

TEST_F(KernelTransport, InterpreterSeesTheWholeRecord)
{
    std::vector<uint8_t> seen;
    // Copies as many bytes from the start of the record as its header length says, header
    // included. The bytes after the header hold their own index, so a shifted or truncated copy
    // would not compare equal.
    g_fnInterpreter = [&seen](UCB* pucb) {
        const auto* p = reinterpret_cast<const uint8_t*>(pucb);
        seen.assign(p, p + pucb->h.iLength);
        return 0;
    };
    std::vector<uint8_t> user = Record(48, 12345, 48);
    for (size_t i = HeaderOff::kSize; i < 48; i++) user[i] = static_cast<uint8_t>(i);
    kt::Ioctl(user);
    EXPECT_EQ(seen, user);
}

TEST_F(KernelTransport, CommandsRunOneAtATime)
{
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    // inside counts the callers in the interpreter right now and most keeps the peak. The
    // compare-exchange loop reloads prev on each failure and stops once a peak at least as high is
    // stored. The yield widens the window in which a second caller could enter.
    g_fnInterpreter = [&](UCB* pucb) {
        int now = ++inside;
        int prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::yield();
        --inside;
        return pucb->h.iCmd == 0 ? 0 : 1;
    };
    std::vector<std::thread> threads;
    // Four threads of 200 calls each; a peak of 1 means every call ran alone.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([] {
            for (int i = 0; i < 200; i++) {
                std::vector<uint8_t> user = Record(32, 1, 32);
                kt::Ioctl(user);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
}

TEST_F(KernelTransport, NoDeviceAfterUnload)
{
    // After unload the ioctl fails with -19 and no device named oxazt is registered.
    Unload();
    std::vector<uint8_t> user = Record(HeaderOff::kSize, 1, HeaderOff::kSize);
    EXPECT_EQ(kt::Ioctl(user).iResult, -19);
    EXPECT_FALSE(kl_chrdev_registered("oxazt"));
}

}  // namespace
