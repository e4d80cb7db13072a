/*
 * The kernel layer on its memory backend: socket buffers, packet-type
 * chains, routes and transmission, ARP frames, timers, the copies to and
 * from an ioctl's caller and the rule checks.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "KL_Live.h"
#include "kernel_test_support.h"

namespace {

class KernelLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        kl_debug_violations_clear();
        kl_mem_start();
        kt::AddStandardDevices();
    }
    void TearDown() override
    {
        EXPECT_EQ(kl_skb_live_count(), 0);
        kl_mem_stop();
        kl_debug_violations_clear();
    }
    static kl_net_device* Dev(const char* name)
    {
        kl_read_lock(&kl_dev_base_lock);
        kl_net_device* p = kl_dev_get_by_name(name);
        kl_read_unlock(&kl_dev_base_lock);
        return p;
    }
};

TEST_F(KernelLayer, SocketBufferPositions)
{
    kl_sk_buff* skb = kl_alloc_skb(100, KL_GFP_ATOMIC);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(kl_skb_tailroom(skb), 100u);
    kl_skb_reserve(skb, 30);
    EXPECT_EQ(kl_skb_headroom(skb), 30u);
    uint8_t* p = kl_skb_put(skb, 40);
    EXPECT_EQ(p, skb->data);
    EXPECT_EQ(skb->len, 40u);
    EXPECT_EQ(kl_skb_push(skb, 14), skb->head + 16);
    EXPECT_EQ(skb->len, 54u);
    EXPECT_EQ(kl_skb_pull(skb, 14), skb->head + 30);
    EXPECT_EQ(kl_skb_pull(skb, 41), nullptr);
    kl_skb_trim(skb, 20);
    EXPECT_EQ(skb->tail, skb->data + 20);
    kl_skb_get(skb);
    kl_kfree_skb(skb);
    EXPECT_EQ(kl_skb_live_count(), 1);
    kl_kfree_skb(skb);
}

/* A payload clone: own headers, the original's payload; the memory lives while either holds it. */
TEST_F(KernelLayer, PayloadCloneSharesThePayloadAndOwnsItsHeaders)
{
    kl_sk_buff* skb = kl_alloc_skb(100, KL_GFP_ATOMIC);
    kl_skb_reserve(skb, 30);
    uint8_t* p = kl_skb_put(skb, 50);
    for (uint32_t i = 0; i < 50; i++) p[i] = static_cast<uint8_t>(i);
    kl_sk_buff* pclone = kl_skb_clone_payload(skb, 20, KL_GFP_ATOMIC);
    ASSERT_NE(pclone, nullptr);
    EXPECT_EQ(pclone->len, 50u);
    EXPECT_EQ(kl_skb_headroom(pclone), 30u) << "room for a link header as the original has";
    EXPECT_TRUE(kl_skb_is_nonlinear(pclone));
    EXPECT_EQ(pclone->frag, skb->data + 20) << "the payload is not copied";
    EXPECT_NE(pclone->data, skb->data);
    pclone->data[0] = 0xEE;
    EXPECT_EQ(skb->data[0], 0) << "rewriting the clone's headers leaves the original as it was";
    EXPECT_EQ(kl_skb_clone_payload(skb, 51, KL_GFP_ATOMIC), nullptr);

    /* The original's holder lets go first: the clone still sends every byte, gathered. */
    kl_kfree_skb(skb);
    EXPECT_EQ(kl_skb_live_count(), 2) << "the memory stays while the clone holds it";
    kl_rtable* prt = nullptr;
    ASSERT_EQ(kl_ip_route_output(&prt, kl_mem_addr("192.0.2.21"), 0, 0, 0), 0);
    pclone->dst = &prt->u_dst;
    kl_sk_buff* pcopy = kl_skb_copy(pclone, KL_GFP_ATOMIC);
    ASSERT_NE(pcopy, nullptr);
    EXPECT_FALSE(kl_skb_is_nonlinear(pcopy)) << "a copy is linear";
    kl_mem_clear_records();
    EXPECT_EQ(pclone->dst->output(pclone), 0);
    std::vector<uint8_t> expected(50);
    for (uint32_t i = 0; i < 50; i++) expected[i] = static_cast<uint8_t>(i);
    expected[0] = 0xEE;
    ASSERT_EQ(kl_mem_routed().size(), 1u);
    EXPECT_EQ(kl_mem_routed()[0].bytes, expected);
    EXPECT_EQ(std::vector<uint8_t>(pcopy->data, pcopy->data + pcopy->len), expected);
    kl_kfree_skb(pcopy);
}

TEST_F(KernelLayer, AllocationsFailOnDemand)
{
    kl_mem_fail_alloc_only(2);
    void* a = kl_kmalloc(8, KL_GFP_KERNEL);
    void* b = kl_kmalloc(8, KL_GFP_KERNEL);
    void* c = kl_kmalloc(8, KL_GFP_KERNEL);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    kl_mem_fail_atomic_allocs(true);
    EXPECT_EQ(kl_alloc_skb(10, KL_GFP_ATOMIC), nullptr);
    void* d = kl_kmalloc(8, KL_GFP_KERNEL);
    EXPECT_NE(d, nullptr);
    kl_mem_fail_atomic_allocs(false);
    for (void* p : {a, c, d}) kl_kfree(p);
}

TEST_F(KernelLayer, WaitingWhereItMustNotIsReported)
{
    struct Case {
        const char* name;
        void (*run)();
        bool expectViolation;
    };
    static kl_spinlock_t lock{{0}};
    const Case cases[] = {
        {"waiting allocation in process context", [] { kl_kfree(kl_kmalloc(8, KL_GFP_KERNEL)); }, false},
        {"atomic allocation under a spin lock",
         [] {
             kl_irqflags_t f;
             kl_spin_lock_irqsave(&lock, &f);
             kl_kfree(kl_kmalloc(8, KL_GFP_ATOMIC));
             kl_spin_unlock_irqrestore(&lock, f);
         },
         false},
        {"waiting allocation under a spin lock",
         [] {
             kl_irqflags_t f;
             kl_spin_lock_irqsave(&lock, &f);
             kl_kfree(kl_kmalloc(8, KL_GFP_KERNEL));
             kl_spin_unlock_irqrestore(&lock, f);
         },
         true},
        {"waiting allocation in receive context",
         [] {
             kl_context_scope ctx(KL_CTX_RECEIVE);
             kl_kfree(kl_kmalloc(8, KL_GFP_KERNEL));
         },
         true},
        {"copy from the caller in timer context",
         [] {
             kl_context_scope ctx(KL_CTX_TIMER);
             uint8_t b[4];
             kl_copy_from_user(b, nullptr, 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kl_debug_violations_clear();
        c.run();
        EXPECT_EQ(kl_debug_violation_count() != 0, c.expectViolation);
        EXPECT_EQ(kl_locks_held(), 0u);
        EXPECT_FALSE(kl_irqs_disabled());
    }
}

int g_iFirstCalls = 0;
int g_iSecondCalls = 0;
int prv_First(kl_sk_buff* skb, kl_net_device*, kl_packet_type*)
{
    g_iFirstCalls++;
    kl_kfree_skb(skb);
    return 0;
}
int prv_Second(kl_sk_buff* skb, kl_net_device*, kl_packet_type*)
{
    g_iSecondCalls++;
    kl_kfree_skb(skb);
    return 0;
}

TEST_F(KernelLayer, PacketTypeChainDeliversToEachHandlerUntilALinkIsCut)
{
    std::vector<uint8_t> packet(28, 0);
    packet[0] = 0x45;
    g_iFirstCalls = g_iSecondCalls = 0;
    kl_packet_type second = {htons(KL_ETH_P_IP), nullptr, prv_Second, nullptr, nullptr};
    kl_packet_type first = {htons(KL_ETH_P_IP), nullptr, prv_First, nullptr, nullptr};
    kl_dev_add_pack(&second);
    kl_dev_add_pack(&first);
    EXPECT_EQ(kl_ptype_head(htons(KL_ETH_P_IP)), &first);
    EXPECT_EQ(first.next, &second);
    kl_mem_inject_ip("eth0", packet);
    EXPECT_EQ(g_iFirstCalls, 1);
    EXPECT_EQ(g_iSecondCalls, 1);
    EXPECT_EQ(kl_mem_local_input().size(), 1u);
    first.next = nullptr;
    kl_mem_inject_ip("eth0", packet);
    EXPECT_EQ(g_iFirstCalls, 2);
    EXPECT_EQ(g_iSecondCalls, 1);
    first.next = &second;
    kl_dev_remove_pack(&first);
    kl_dev_remove_pack(&second);
    EXPECT_EQ(kl_ptype_head(htons(KL_ETH_P_IP)), &kl_ip_packet_type);
}

TEST_F(KernelLayer, RouteLookupAndOutput)
{
    kl_mem_add_route("203.0.113.0", 24, "198.51.100.1", "eth1");
    struct Case {
        const char* name;
        const char* dst;
        int expectRc;
        const char* expectDev;
        const char* expectHop;
    };
    const Case cases[] = {
        {"attached network", "192.0.2.21", 0, "eth0", "192.0.2.21"},
        {"through a gateway", "203.0.113.5", 0, "eth1", "198.51.100.1"},
        {"nowhere", "10.9.9.9", -101, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kl_mem_clear_records();
        kl_rtable* prt = nullptr;
        int rc = kl_ip_route_output(&prt, kl_mem_addr(c.dst), 0, 0, 0);
        ASSERT_EQ(rc, c.expectRc);
        if (rc != 0) {
            EXPECT_EQ(prt, nullptr);
            continue;
        }
        kl_sk_buff* skb = kl_alloc_skb(64, KL_GFP_ATOMIC);
        kl_skb_reserve(skb, 16);
        std::memset(kl_skb_put(skb, 20), 0x45, 20);
        skb->dst = &prt->u_dst;
        EXPECT_EQ(skb->dst->output(skb), 0);
        std::vector<KL_MemPacket> sent = kl_mem_routed();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].dev, c.expectDev);
        EXPECT_EQ(sent[0].ulNextHop, kl_mem_addr(c.expectHop));
        EXPECT_EQ(sent[0].bytes, std::vector<uint8_t>(20, 0x45));
    }
}

TEST_F(KernelLayer, GratuitousArpFrame)
{
    uint32_t addr = kl_mem_addr("192.0.2.100");
    kl_arp_send(KL_ARPOP_REQUEST, KL_ETH_P_IP, addr, Dev("eth0"), addr, nullptr, nullptr,
                nullptr);
    std::vector<KL_MemPacket> arp = kl_mem_arp_frames();
    ASSERT_EQ(arp.size(), 1u);
    EXPECT_EQ(arp[0].dev, "eth0");
    const std::vector<uint8_t> want = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, /* Ethernet */
        0x00, 0x01, 0x08, 0x00, 6,    4,    0x00, 0x01,                                     /* request */
        0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 192,  0,    2,    100,                          /* sender */
        0,    0,    0,    0,    0,    0,    192,  0,    2,    100};                         /* target */
    EXPECT_EQ(arp[0].bytes, want);
}

TEST_F(KernelLayer, DeviceHeaderWithoutDestination)
{
    kl_sk_buff* skb = kl_alloc_skb(64, KL_GFP_ATOMIC);
    kl_skb_reserve(skb, 32);
    kl_net_device* dev = Dev("eth0");
    EXPECT_EQ(dev->hard_header(skb, dev, KL_ETH_P_IP, nullptr, dev->dev_addr, 0), -14);
    const std::vector<uint8_t> want = {0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0x02, 0x08, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(skb->data, skb->data + 14), want);
    kl_kfree_skb(skb);
}

std::atomic<int> g_iTimerRuns{0};
std::atomic<bool> g_bRearm{false};
kl_timer_list g_timer;
void prv_TimerFn(unsigned long)
{
    g_iTimerRuns++;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_bRearm) kl_mod_timer(&g_timer, kl_jiffies + 1);
}

TEST_F(KernelLayer, TimersExpireByTicksAndStopSynchronously)
{
    g_iTimerRuns = 0;
    g_bRearm = false;
    kl_init_timer(&g_timer);
    g_timer.function = prv_TimerFn;
    g_timer.expires = kl_jiffies + 3;
    kl_add_timer(&g_timer);
    kl_mem_advance_ticks(2);
    EXPECT_EQ(g_iTimerRuns, 0);
    kl_mem_advance_ticks(1);
    EXPECT_EQ(g_iTimerRuns, 1);
    EXPECT_EQ(kl_timers_armed(), 0u);

    /* A handler that re-arms itself, running on another thread, is stopped for good. */
    g_bRearm = true;
    kl_mod_timer(&g_timer, kl_jiffies + 1);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) kl_mem_advance_ticks(1);
    });
    while (g_iTimerRuns < 20) std::this_thread::yield();
    kl_del_timer_sync(&g_timer);
    int runs = g_iTimerRuns;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_iTimerRuns, runs);
    EXPECT_EQ(kl_timers_armed(), 0u);
    stop = true;
    ticker.join();
}

int prv_EchoIoctl(kl_inode*, kl_file*, unsigned int, unsigned long ulArg)
{
    auto* puser = reinterpret_cast<uint8_t*>(ulArg);
    uint8_t buf[8];
    if (kl_copy_from_user(buf, puser, 8) != 0) return -14;
    if (kl_copy_from_user(buf, puser + 8, 8) != 0) return -15; /* beyond 8 bytes: the caller sent 8 */
    return 0;
}

TEST_F(KernelLayer, CopiesBeyondWhatTheCallerSentFault)
{
    static const kl_file_operations fops = {prv_EchoIoctl};
    int major = kl_register_chrdev(0, "echo", &fops);
    ASSERT_GT(major, 0);
    std::vector<uint8_t> eight(8, 1), sixteen(16, 1), four(4, 1);
    uint32_t back = 0;
    EXPECT_EQ(kl_chrdev_ioctl("echo", 0, eight.data(), 8, &back), -15);
    EXPECT_EQ(kl_chrdev_ioctl("echo", 0, sixteen.data(), 16, &back), 0);
    EXPECT_EQ(kl_chrdev_ioctl("echo", 0, four.data(), 4, &back), -14);
    EXPECT_EQ(kl_chrdev_ioctl("echo", 0, nullptr, 0, &back), -14);
    EXPECT_EQ(kl_unregister_chrdev(static_cast<unsigned>(major), "echo"), 0);
    EXPECT_EQ(kl_unregister_chrdev(static_cast<unsigned>(major), "echo"), -22);
}

}  // namespace

namespace {

/* An IPv4 header of 20 bytes: protocol, total length, identification, flags word, addresses 192.0.2.10 -> 192.0.2.2. */
std::vector<uint8_t> Ipv4(uint8_t proto, uint32_t payload, uint16_t id, uint16_t flags)
{
    auto tot = static_cast<uint16_t>(20 + payload);
    std::vector<uint8_t> p = {0x45, 0, static_cast<uint8_t>(tot >> 8), static_cast<uint8_t>(tot),
                              static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                              static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 64, proto, 0, 0,
                              192, 0, 2, 10, 192, 0, 2, 2};
    for (uint32_t i = 0; i < payload; i++) p.push_back(static_cast<uint8_t>(i * 7 + 3));
    return p;
}

/* The one's-complement sum of a packet's TCP or UDP segment with its pseudo-header verifies (is 0xFFFF). */
bool L4Verifies(const std::vector<uint8_t>& p)
{
    uint32_t sum = 0;
    auto add = [&](const uint8_t* q, size_t n) {
        for (size_t i = 0; i < n; i += 2) sum += static_cast<uint32_t>(q[i] << 8 | (i + 1 < n ? q[i + 1] : 0));
    };
    add(&p[12], 8);
    sum += p[9] + static_cast<uint32_t>(p.size() - 20);
    add(&p[20], p.size() - 20);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

TEST(KernelLive, PartialChecksumsAreCompleted)
{
    struct Case {
        const char* name;
        uint8_t proto;
        uint32_t payload;
        uint16_t flags;
        bool expectDone;
    };
    const Case cases[] = {
        {"tcp segment", 6, 40, 0x4000, true},
        {"udp datagram of odd length", 17, 13, 0, true},
        {"tcp shorter than its header", 6, 12, 0, false},
        {"later fragment", 6, 40, 0x0010, false},
        {"icmp", 1, 16, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = Ipv4(c.proto, c.payload, 1, c.flags);
        std::vector<uint8_t> before = p;
        EXPECT_EQ(kl_live_complete_checksum(p.data(), static_cast<uint32_t>(p.size())), c.expectDone);
        if (c.expectDone)
            EXPECT_TRUE(L4Verifies(p));
        else
            EXPECT_EQ(p, before);
    }
}

TEST(KernelLive, OversizedPacketsAreFragmented)
{
    std::vector<uint8_t> p = Ipv4(47, 3000, 0x1234, 0);
    std::vector<std::vector<uint8_t>> frags;
    ASSERT_TRUE(kl_live_fragment(p.data(), static_cast<uint32_t>(p.size()), 1500, &frags));
    ASSERT_EQ(frags.size(), 3u);
    const uint16_t wantFlags[] = {0x2000, 0x2000 | 185, 370};
    const size_t wantLen[] = {1500, 1500, 20 + 3000 - 2 * 1480};
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < 3; i++) {
        const std::vector<uint8_t>& f = frags[i];
        EXPECT_EQ(f.size(), wantLen[i]);
        EXPECT_EQ(static_cast<size_t>(f[2] << 8 | f[3]), f.size());
        EXPECT_EQ(f[4] << 8 | f[5], 0x1234);
        EXPECT_EQ(f[6] << 8 | f[7], wantFlags[i]);
        EXPECT_EQ(kl_ip_checksum(f.data(), 20, 0), 0) << "header checksum verifies";
        joined.insert(joined.end(), f.begin() + 20, f.end());
    }
    EXPECT_EQ(joined, std::vector<uint8_t>(p.begin() + 20, p.end()));

    /* Don't-fragment set: nothing. An identification of 0 stays 0 on every piece, as the packet had it. */
    std::vector<uint8_t> df = Ipv4(6, 2000, 1, 0x4000);
    EXPECT_FALSE(kl_live_fragment(df.data(), static_cast<uint32_t>(df.size()), 1500, &frags));
    EXPECT_TRUE(frags.empty());
    std::vector<uint8_t> noId = Ipv4(17, 2000, 0, 0);
    ASSERT_TRUE(kl_live_fragment(noId.data(), static_cast<uint32_t>(noId.size()), 1500, &frags));
    ASSERT_EQ(frags.size(), 2u);
    EXPECT_EQ(frags[0][4] << 8 | frags[0][5], 0);
    EXPECT_EQ(frags[1][4] << 8 | frags[1][5], 0);
}

/*
 * A batch of frames sent while the socket has no room: the sender waits for
 * the other side to take what is queued and sends every frame, in order,
 * instead of losing those refused; where room never comes, the wait ends.
 */
class LiveSendBatch : public ::testing::Test {
protected:
    static constexpr uint32_t kulFrames = 64;
    static constexpr size_t kulFrameLen = 1000;

    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, m_aiFd), 0);
        for (uint32_t i = 0; i < kulFrames; i++) {
            m_frames[i].assign(kulFrameLen, static_cast<uint8_t>(i));
            m_iov[i] = {m_frames[i].data(), kulFrameLen};
            m_msgs[i] = mmsghdr{};
            m_msgs[i].msg_hdr.msg_iov = &m_iov[i];
            m_msgs[i].msg_hdr.msg_iovlen = 1;
        }
        /* Fill the way to the reader, so that the batch's first frame finds no room. */
        m_ulFiller = 0;
        std::vector<uint8_t> filler(kulFrameLen, 0xEE);
        while (send(m_aiFd[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) m_ulFiller++;
        ASSERT_GT(m_ulFiller, 0u);
    }
    void TearDown() override
    {
        close(m_aiFd[0]);
        close(m_aiFd[1]);
    }

    int m_aiFd[2] = {-1, -1};
    uint32_t m_ulFiller = 0;
    std::vector<uint8_t> m_frames[kulFrames];
    iovec m_iov[kulFrames] = {};
    mmsghdr m_msgs[kulFrames] = {};
};

TEST_F(LiveSendBatch, RefusedFramesWaitForRoomAndAllArriveInOrder)
{
    std::vector<uint8_t> got;
    std::thread reader([&] {
        /* Starts late on purpose: the sender meets a full queue first. */
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        uint8_t buf[2 * kulFrameLen];
        for (uint32_t i = 0;; i++) {
            ssize_t n = recv(m_aiFd[1], buf, sizeof(buf), 0);
            if (n != static_cast<ssize_t>(kulFrameLen)) break; /* the end mark, or an error */
            if (i >= m_ulFiller) got.push_back(buf[0]);
        }
    });
    const KL_SendResult r = kl_live_send_batch(m_aiFd[0], m_msgs, kulFrames, 10u * 1000u * 1000u);
    const uint8_t ucEnd = 0;
    EXPECT_EQ(send(m_aiFd[0], &ucEnd, 1, 0), 1); /* blocks until there is room */
    reader.join();
    EXPECT_EQ(r.ulSent, kulFrames);
    EXPECT_EQ(r.ulRefused, 0u);
    EXPECT_GT(r.ulWaits, 0u);
    std::vector<uint8_t> want(kulFrames);
    for (uint32_t i = 0; i < kulFrames; i++) want[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(got, want);
}

TEST_F(LiveSendBatch, RoomThatNeverComesEndsTheWaitAndCountsTheLoss)
{
    const KL_SendResult r = kl_live_send_batch(m_aiFd[0], m_msgs, kulFrames, 20u * 1000u);
    EXPECT_EQ(r.ulSent, 0u);
    EXPECT_EQ(r.ulRefused, kulFrames);
    EXPECT_GT(r.ulWaits, 0u);
    /* Without a wait allowed, the first refusal loses its frame at once. */
    const KL_SendResult rNow = kl_live_send_batch(m_aiFd[0], m_msgs, 1, 0);
    EXPECT_EQ(rNow.ulRefused, 1u);
    EXPECT_EQ(rNow.ulWaits, 0u);
}

}  // namespace
