/*
 * Load and unload of the kernel module on the memory backend: what load
 * installs (device, timer, hook at the head of the IPv4 chain), what unload
 * leaves (nothing armed, nothing installed, memory given back), a load that
 * fails in the executor's initialisation, and unloads while packets,
 * commands and ticks keep arriving.
 */
#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "EXC_Executor.h"
#include "EXC_ReceiveHook.h"
#include "kernel_test_support.h"

namespace {

/* A 28-byte ICMP echo from 192.0.2.10 to 192.0.2.2. */
std::vector<uint8_t> EchoPacket()
{
    std::vector<uint8_t> p = {0x45, 0, 0, 28, 0x12, 0x34, 0, 0, 64, 1, 0, 0, 192, 0, 2, 10, 192, 0, 2, 2,
                              8,    0, 0, 0,  0,    1,    0, 1};
    return p;
}

uint16_t IpType() { return htons(KL_ETH_P_IP); }

class KernelModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        kl_debug_violations_clear();
        kl_mem_start();
        kt::AddStandardDevices();
        m_llBaseAllocs = kl_mem_live_allocations();
    }
    void TearDown() override
    {
        kl_mem_stop();
        for (const std::string& s : kl_debug_violation_texts()) ADD_FAILURE() << "layer rule broken: " << s;
    }
    /* Nothing of the module is left in the layer. */
    void ExpectNothingLeft()
    {
        EXPECT_EQ(kl_ptype_head(IpType()), &kl_ip_packet_type);
        EXPECT_EQ(kl_ip_packet_type.next, nullptr);
        EXPECT_EQ(kl_timers_armed(), 0u);
        EXPECT_FALSE(kl_chrdev_registered("oxazt"));
        EXPECT_EQ(kl_mem_live_allocations(), m_llBaseAllocs);
        EXPECT_EQ(kl_skb_live_count(), 0);
    }
    int64_t m_llBaseAllocs = 0;
};

TEST_F(KernelModule, LoadInstallsDeviceTimerAndHook)
{
    ASSERT_EQ(kl_module_init(init_module), 0);
    EXPECT_TRUE(kl_chrdev_registered("oxazt"));
    EXPECT_GT(iOxaztMajor, 0);
    EXPECT_EQ(peTheZTExecutor != nullptr && pctTheZTConnectionTable != nullptr &&
                  pratTheZTReturnAddressTable != nullptr && plogTheZTLog != nullptr && pdbgTheZTDebug != nullptr,
              true);
    EXPECT_EQ(kl_timers_armed(), 1u);
    EXPECT_EQ(zt_linux_timer.expires, kl_jiffies + 50);
    /* The hook heads the IPv4 chain alone; the machine's own input is kept behind it. */
    EXPECT_EQ(kl_ptype_head(IpType()), &ztip_packet_type);
    EXPECT_EQ(ztip_packet_type.type, IpType());
    EXPECT_EQ(ztip_packet_type.dev, nullptr);
    EXPECT_EQ(ztip_packet_type.func, EXC_ip_input);
    EXPECT_EQ(ztip_packet_type.next, nullptr);
    EXPECT_EQ(psysip_packet_type, &kl_ip_packet_type);
    kl_module_cleanup(cleanup_module);
    ExpectNothingLeft();
}

TEST_F(KernelModule, HookHandsPacketsToTheMachinesInputUnchanged)
{
    ASSERT_EQ(kl_module_init(init_module), 0);
    kl_mem_inject_ip("eth0", EchoPacket());
    std::vector<KL_MemPacket> local = kl_mem_local_input();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].dev, "eth0");
    EXPECT_EQ(local[0].bytes, EchoPacket());
    EXPECT_EQ(kl_skb_live_count(), 0);
    kl_module_cleanup(cleanup_module);
    ExpectNothingLeft();
}

TEST_F(KernelModule, TimerRunsEveryHalfSecond)
{
    ASSERT_EQ(kl_module_init(init_module), 0);
    uint32_t ulAtLoad = pdbgTheZTDebug->TimeLastSlowTimeout;
    kl_mem_set_time(2000000);
    kl_mem_advance_ticks(49);
    EXPECT_EQ(pdbgTheZTDebug->TimeLastSlowTimeout, ulAtLoad);
    kl_mem_advance_ticks(1);
    EXPECT_EQ(pdbgTheZTDebug->TimeLastSlowTimeout, getZtTime());
    EXPECT_EQ(zt_linux_timer.expires, kl_jiffies + 50);
    kl_mem_advance_ticks(500);
    EXPECT_EQ(kl_timers_armed(), 1u);
    EXPECT_EQ(pdbgTheZTDebug->TimeLastSlowTimeout, getZtTime());
    kl_module_cleanup(cleanup_module);
    ExpectNothingLeft();
}

TEST_F(KernelModule, TimeIsWholeSecondsOfTheTimeOfDay)
{
    kl_mem_set_time(1234567, 999999);
    EXPECT_EQ(getZtTime(), 1234567u);
    kl_mem_advance_ticks(1);
    EXPECT_EQ(getZtTime(), 1234568u);
}

TEST_F(KernelModule, LoadFailingInInitialisationUnregistersTheDevice)
{
    kl_mem_fail_allocs_from(1);
    int iRC = kl_module_init(init_module);
    kl_mem_fail_allocs_from(0);
    EXPECT_LT(iRC, 0);
    ExpectNothingLeft();
    kl_mem_inject_ip("eth0", EchoPacket());
    EXPECT_EQ(kl_mem_local_input().size(), 1u);
    /* The next load starts afresh. */
    ASSERT_EQ(kl_module_init(init_module), 0);
    kl_module_cleanup(cleanup_module);
    ExpectNothingLeft();
}

TEST_F(KernelModule, LoadFailsWhenTheDeviceIsTaken)
{
    static const kl_file_operations fops = {nullptr};
    int iMajor = kl_register_chrdev(0, "other", &fops);
    ASSERT_GT(iMajor, 0);
    /* Take every other major so that none is left for the module. */
    std::vector<int> taken;
    for (int m = 1; m <= 254; m++)
        if (m != iMajor && kl_register_chrdev(static_cast<unsigned>(m), "filler", &fops) == m) taken.push_back(m);
    EXPECT_EQ(kl_module_init(init_module), -16);
    for (int m : taken) kl_unregister_chrdev(static_cast<unsigned>(m), "filler");
    kl_unregister_chrdev(static_cast<unsigned>(iMajor), "other");
    ExpectNothingLeft();
}

TEST_F(KernelModule, UnloadWhilePacketsCommandsAndTicksArrive)
{
    std::atomic<bool> stop{false};
    std::thread packets([&] {
        while (!stop) kl_mem_inject_ip("eth0", EchoPacket());
    });
    std::thread ticks([&] {
        while (!stop) kl_mem_advance_ticks(5);
    });
    std::thread commands([&] {
        while (!stop) {
            std::vector<uint8_t> user = kt::InterfaceListRecord();
            kt::Ioctl(user);
            std::vector<uint8_t> status = kt::Record(ExecutorStatusOff::kSize, 1, ExecutorStatusOff::kSize);
            kt::Ioctl(status);
        }
    });
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(kl_module_init(init_module), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        kl_module_cleanup(cleanup_module);
        EXPECT_EQ(kl_ptype_head(IpType()), &kl_ip_packet_type);
        EXPECT_EQ(kl_timers_armed(), 0u);
        EXPECT_FALSE(kl_chrdev_registered("oxazt"));
    }
    stop = true;
    packets.join();
    ticks.join();
    commands.join();
    ExpectNothingLeft();
    EXPECT_GT(kl_mem_local_input().size(), 0u);
}

}  // namespace
