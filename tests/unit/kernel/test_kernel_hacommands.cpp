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

uint32_t A(const char* psz) { return kl_mem_addr(psz); }

class HaCommands : public kt::ModuleTest {
protected:
    void SetUp() override
    {
        kt::ModuleTest::SetUp();
        peTheZTExecutor->NFA = A("198.51.100.2");
    }
    /* A 280-byte record with arguments at 20, 24 and 28; the answer. */
    int32_t Cmd(int32_t iCmd, uint32_t a1, uint32_t a2 = 0, uint32_t a3 = 0, std::vector<uint8_t>* pout = nullptr)
    {
        std::vector<uint8_t> r = kt::Record(280, iCmd, 280);
        PutLe32(r, 20, static_cast<int32_t>(a1));
        PutLe32(r, 24, static_cast<int32_t>(a2));
        PutLe32(r, 28, static_cast<int32_t>(a3));
        kt::Ioctl(r);
        if (pout != nullptr) *pout = r;
        return GetLe32(r, 4);
    }
    std::vector<uint8_t> Status(uint32_t addr)
    {
        std::vector<uint8_t> r = kt::Record(1320, 47, 1320);
        std::memcpy(&r[20], &addr, 4);
        kt::Ioctl(r);
        return r;
    }
};

TEST_F(HaCommands, ConfigureListsAndPairing)
{
    HaFsm* pri = &peTheZTExecutor->fsmPrimary;
    HaFsm* bkp = &peTheZTExecutor->fsmBackup;
    std::vector<uint8_t> out;
    EXPECT_EQ(Cmd(40, 0, 1, 31415, &out), -1) << "no heartbeat pair from the NFA";
    EXPECT_NE(std::string(reinterpret_cast<char*>(&out[32])).find("heartbeat pair"), std::string::npos);
    EXPECT_EQ(Cmd(45, A("198.51.100.2"), A("198.51.100.3")), 0);
    EXPECT_EQ(pri->hbCount, 1u);
    EXPECT_EQ(bkp->hbCount, 1u);
    EXPECT_EQ(Cmd(43, A("203.0.113.1"), A("255.255.255.0"), 2), 0);
    for (auto [role, strat, port] : {std::tuple{3u, 1u, 31415u}, std::tuple{0u, 2u, 31415u}, std::tuple{0u, 1u, 0u}}) {
        EXPECT_EQ(Cmd(40, role, strat, port), -1) << role << " " << strat << " " << port;
        EXPECT_EQ(pri->state, ZT_IDLE) << "nothing changed";
    }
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

    std::vector<uint8_t> st = Status(0xFFFFFFFFu);
    EXPECT_EQ(GetLe32(st, 4), 0);
    EXPECT_EQ(GetLe32(st, 12), 1320);
    EXPECT_EQ(GetLe32(st, 16), 2) << "mode";
    EXPECT_EQ(st[24], HA_ROLE_PRIMARY);
    EXPECT_EQ(st[26], HA_STRATEGY_MANUAL);
    EXPECT_EQ(st[27], ZT_LISTEN);
    EXPECT_EQ(st[30] | st[31] << 8, 4000);
    EXPECT_EQ(st[32], 1) << "one pair";
    uint32_t ul;
    std::memcpy(&ul, &st[36 + 4], 4);
    EXPECT_EQ(ul, A("198.51.100.3"));
    EXPECT_EQ(st[676], 1) << "one target";
    std::memcpy(&ul, &st[680], 4);
    EXPECT_EQ(ul, A("203.0.113.1"));
    st = Status(A("192.0.2.77"));
    EXPECT_EQ(GetLe32(st, 4), -1);
    EXPECT_EQ(GetLe32(st, 12), 1320);

    EXPECT_EQ(Cmd(48, A("203.0.113.1"), HA_REACH_REACHABLE, 2), 0);
    EXPECT_EQ(pri->targets[0].MyStat, HA_REACH_REACHABLE);
    EXPECT_EQ(Cmd(48, A("203.0.113.9"), HA_REACH_REACHABLE, 2), -1) << "no machine has that target";

    EXPECT_EQ(Cmd(51, A("198.51.100.2")), -1) << "only a synchronised manual standby";
    pri->state = ZT_STANDBY;
    pri->previous_state = ZT_STANDBY;
    pri->sub = ZT_NOT_SYNCHRONIZED;
    EXPECT_EQ(Cmd(51, A("198.51.100.2")), -1);
    pri->sub = ZT_SYNCHRONIZED;
    EXPECT_EQ(Cmd(51, A("198.51.100.2")), 0);
    EXPECT_EQ(pri->state, ZT_PREEMPT);

    {
        std::vector<uint8_t> t = kt::Record(280, 53, 280);
        PutLe32(t, 16, 33);
        PutLe32(t, 20, 4);
        PutLe32(t, 24, 3);
        kt::Ioctl(t);
        EXPECT_EQ(GetLe32(t, 4), -1) << "timer sub-command while the machines run";
    }
    EXPECT_EQ(Cmd(41, 0), 0);
    EXPECT_EQ(pri->state, ZT_IDLE);
    EXPECT_EQ(pri->mode, HA_MODE_SINGLE);
    std::vector<uint8_t> r = kt::Record(280, 53, 280);
    PutLe32(r, 16, 33);
    PutLe32(r, 20, 4);
    PutLe32(r, 24, 3);
    kt::Ioctl(r);
    EXPECT_EQ(GetLe32(r, 4), 0);
    EXPECT_EQ(pri->timers[HA_T4].val, 6u);
    EXPECT_EQ(bkp->timers[HA_T4].val, 6u);

    EXPECT_EQ(Cmd(46, A("198.51.100.2")), 0) << "a pair deleted by its local address";
    EXPECT_EQ(Cmd(46, A("198.51.100.2")), -1);
    EXPECT_EQ(Cmd(44, A("203.0.113.1")), 0);
    EXPECT_EQ(Cmd(44, A("203.0.113.1")), -1);
}

}  // namespace
