/*
 * The high-availability commands through the command device, records built
 * byte by byte from their offset tables.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EXC_Executor.h"
#include "EXC_HaFsm.h"
#include "kernel_test_support.h"

namespace {

using kt::GetLe32;
using kt::PutLe32;

// Turns dotted address text into the same value the machines store, so expected addresses compare
// directly with their fields.
uint32_t A(const char* psz) { return kl_mem_addr(psz); }

/* Where the fields sit; the numbers are written on their own, as in command_offsets.h. */
namespace HaCommandOff {
// Offsets within a command record; the reason text read after a failed command starts at kReason.
constexpr size_t kArg1 = 20, kArg2 = 24, kArg3 = 28, kReason = 32, kSize = 280;
}  // namespace HaCommandOff

/* Command 47: one machine, its heartbeat pairs and its reach targets. */
namespace HaInfoOff {
constexpr size_t kFsmMode = 16, kFsmAddress = 20, kRole = 24, kStrategy = 26, kState = 27, kPort = 30, kHbCount = 32,
                 kPairs = 36, kReachCount = 676, kTargets = 680, kSize = 1320;
}  // namespace HaInfoOff

namespace HaInfoPairOff {
constexpr size_t kLocalAddr = 0, kRemoteAddr = 4, kSize = 20;
}  // namespace HaInfoPairOff

namespace HaInfoTargetOff {
constexpr size_t kAddr = 0, kSize = 20;
}  // namespace HaInfoTargetOff

class HaCommands : public kt::ModuleTest {
protected:
    void SetUp() override
    {
        kt::ModuleTest::SetUp();
        // The executor's NFA address is the local end of the heartbeat pair added later, and
        // command 40 fails until a pair from it exists.
        peTheZTExecutor->NFA = A("198.51.100.2");
    }
    /* A record with three arguments; the answer. */
    int32_t Cmd(int32_t iCmd, uint32_t a1, uint32_t a2 = 0, uint32_t a3 = 0, std::vector<uint8_t>* pout = nullptr)
    {
        using namespace HaCommandOff;
        std::vector<uint8_t> r = kt::Record(kSize, iCmd, kSize);
        PutLe32(r, kArg1, static_cast<int32_t>(a1));
        PutLe32(r, kArg2, static_cast<int32_t>(a2));
        PutLe32(r, kArg3, static_cast<int32_t>(a3));
        kt::Ioctl(r);
        // Hands the finished record back so the caller can read the reason text beside the result
        // code.
        if (pout != nullptr) *pout = r;
        return GetLe32(r, HeaderOff::kRc);
    }
    std::vector<uint8_t> Status(uint32_t addr)
    {
        std::vector<uint8_t> r = kt::Record(HaInfoOff::kSize, 47, HaInfoOff::kSize);
        // The address is copied raw, in host order, as the status command compares it, not through
        // PutLe32.
        std::memcpy(&r[HaInfoOff::kFsmAddress], &addr, 4);
        kt::Ioctl(r);
        return r;
    }
    /* Command 53's timer sub-command: timer and value; the record's result. */
    int32_t SetTimer(uint32_t ulTimer, uint32_t ulValue)
    {
        std::vector<uint8_t> t = kt::Record(XMiscOff::kSize, 53, XMiscOff::kSize);
        PutLe32(t, XMiscOff::kSubCommand, 33);
        PutLe32(t, XMiscOff::kArg1, static_cast<int32_t>(ulTimer));
        PutLe32(t, XMiscOff::kArg2, static_cast<int32_t>(ulValue));
        kt::Ioctl(t);
        return GetLe32(t, HeaderOff::kRc);
    }
};

TEST_F(HaCommands, ConfigureListsAndPairing)
{
    HaFsm* pri = &peTheZTExecutor->fsmPrimary;
    HaFsm* bkp = &peTheZTExecutor->fsmBackup;
    std::vector<uint8_t> out;
    // With no heartbeat pair yet, command 40 fails and leaves a NUL-ended reason string in the
    // record.
    EXPECT_EQ(Cmd(40, 0, 1, 31415, &out), -1) << "no heartbeat pair from the NFA";
    const std::string reason(reinterpret_cast<char*>(&out[HaCommandOff::kReason]));
    EXPECT_NE(reason.find("heartbeat pair"), std::string::npos);
    // One pair gives each machine one heartbeat entry: the primary takes the first address as its
    // own and the backup the second.
    EXPECT_EQ(Cmd(45, A("198.51.100.2"), A("198.51.100.3")), 0);
    EXPECT_EQ(pri->hbCount, 1u);
    EXPECT_EQ(bkp->hbCount, 1u);
    // Adds one reach target, which the status record later lists as the only target.
    EXPECT_EQ(Cmd(43, A("203.0.113.1"), A("255.255.255.0"), 2), 0);
    // Each tuple has one bad field (role 3, strategy 2 or port 0); every one is refused and the
    // primary stays idle.
    for (auto [role, strat, port] : {std::tuple{3u, 1u, 31415u}, std::tuple{0u, 2u, 31415u}, std::tuple{0u, 1u, 0u}}) {
        EXPECT_EQ(Cmd(40, role, strat, port), -1) << role << " " << strat << " " << port;
        EXPECT_EQ(pri->state, ZT_IDLE) << "nothing changed";
    }
    // Valid arguments start both machines listening in mutual mode, one as primary and one as
    // backup, on port 4000.
    EXPECT_EQ(Cmd(40, 2, 1, 4000), 0);
    EXPECT_EQ(pri->mode, HA_MODE_MUTUAL);
    EXPECT_EQ(bkp->mode, HA_MODE_MUTUAL);
    EXPECT_EQ(pri->role, HA_ROLE_PRIMARY);
    EXPECT_EQ(bkp->role, HA_ROLE_BACKUP);
    EXPECT_EQ(pri->state, ZT_LISTEN);
    EXPECT_EQ(bkp->state, ZT_LISTEN);
    EXPECT_EQ(pri->port, 4000);
    EXPECT_EQ(pri->addr, A("198.51.100.2"));
    EXPECT_EQ(bkp->addr, A("198.51.100.3"));

    using namespace HaInfoOff;
    // All ones returns the primary's record; an address no machine has returns -1, but the length
    // is still set to the full record size.
    std::vector<uint8_t> st = Status(0xFFFFFFFFu);
    EXPECT_EQ(GetLe32(st, HeaderOff::kRc), 0);
    EXPECT_EQ(GetLe32(st, HeaderOff::kLength), static_cast<int32_t>(kSize));
    EXPECT_EQ(GetLe32(st, kFsmMode), 2) << "mode";
    EXPECT_EQ(st[kRole], HA_ROLE_PRIMARY);
    EXPECT_EQ(st[kStrategy], HA_STRATEGY_MANUAL);
    EXPECT_EQ(st[kState], ZT_LISTEN);
    // The port is two little-endian bytes: 4000 is 0xA0 plus 0x0F shifted left by 8.
    EXPECT_EQ(st[kPort] | st[kPort + 1] << 8, 4000);
    EXPECT_EQ(st[kHbCount], 1) << "one pair";
    uint32_t ul;
    std::memcpy(&ul, &st[kPairs + HaInfoPairOff::kRemoteAddr], 4);
    EXPECT_EQ(ul, A("198.51.100.3"));
    EXPECT_EQ(st[kReachCount], 1) << "one target";
    std::memcpy(&ul, &st[kTargets + HaInfoTargetOff::kAddr], 4);
    EXPECT_EQ(ul, A("203.0.113.1"));
    st = Status(A("192.0.2.77"));
    EXPECT_EQ(GetLe32(st, HeaderOff::kRc), -1);
    EXPECT_EQ(GetLe32(st, HeaderOff::kLength), static_cast<int32_t>(kSize));

    // Sets a target's status by its address on whichever machine holds it; an unknown target gives
    // -1.
    EXPECT_EQ(Cmd(48, A("203.0.113.1"), HA_REACH_REACHABLE, 2), 0);
    EXPECT_EQ(pri->targets[0].MyStat, HA_REACH_REACHABLE);
    EXPECT_EQ(Cmd(48, A("203.0.113.9"), HA_REACH_REACHABLE, 2), -1) << "no machine has that target";

    // Command 51 succeeds only when both the state and the previous state are standby and the
    // sub-state is synchronised; the fields are set directly here, and success moves the machine
    // to preempt.
    EXPECT_EQ(Cmd(51, A("198.51.100.2")), -1) << "only a synchronised manual standby";
    pri->state = ZT_STANDBY;
    pri->previous_state = ZT_STANDBY;
    pri->sub = ZT_NOT_SYNCHRONIZED;
    EXPECT_EQ(Cmd(51, A("198.51.100.2")), -1);
    pri->sub = ZT_SYNCHRONIZED;
    EXPECT_EQ(Cmd(51, A("198.51.100.2")), 0);
    EXPECT_EQ(pri->state, ZT_PREEMPT);

    // The timer is refused while the machines run; after command 41 returns them to idle and
    // single mode, it is taken, and a value of 3 is stored as 6 in both machines.
    EXPECT_EQ(SetTimer(4, 3), -1) << "timer sub-command while the machines run";
    EXPECT_EQ(Cmd(41, 0), 0);
    EXPECT_EQ(pri->state, ZT_IDLE);
    EXPECT_EQ(pri->mode, HA_MODE_SINGLE);
    EXPECT_EQ(SetTimer(4, 3), 0);
    EXPECT_EQ(pri->timers[HA_T4].val, 6u);
    EXPECT_EQ(bkp->timers[HA_T4].val, 6u);

    // Deleting the same pair or target twice fails the second time.
    EXPECT_EQ(Cmd(46, A("198.51.100.2")), 0) << "a pair deleted by its local address";
    EXPECT_EQ(Cmd(46, A("198.51.100.2")), -1);
    EXPECT_EQ(Cmd(44, A("203.0.113.1")), 0);
    EXPECT_EQ(Cmd(44, A("203.0.113.1")), -1);
}

}  // namespace
