/*
 * The memory backend: see KL_Mem.h.
 *
 * The devices live here as specs (g_specs, in list order) and are pushed to
 * the layer with kl_devices_sync after each change. What leaves the layer is
 * copied into the records under g_recMutex.
 */
#include "KL_Mem.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "KL_Internal.h"

namespace {

// Guards g_specs, g_routesMem and g_iNextIndex; each change to the specs is pushed to the layer
// while this lock is still held, so two changes can never reach the layer out of order.
std::mutex g_specMutex;
std::vector<KL_DevSpec> g_specs;
std::vector<KL_Route> g_routesMem;
// The next interface index, starting at 1 after each kl_mem_start; a removed device's index is not
// handed out again in the same run.
int32_t g_iNextIndex = 1;

// Guards the three record lists below; the backend callbacks take it from whatever thread sends or
// receives.
std::mutex g_recMutex;
std::vector<KL_MemPacket> g_routed;
std::vector<KL_MemPacket> g_frames;
std::vector<KL_MemPacket> g_local;

/* The packet's bytes as they leave: the linear part, then a shared payload (the device gathers both). */
KL_MemPacket prv_Record(const kl_sk_buff* skb, const kl_net_device* dev, uint32_t ulNextHop)
{
    // The copy runs from data to tail (the linear part) and then appends frag_len bytes of the
    // shared payload, so a record holds exactly what the device would gather; a null device gives
    // an empty name.
    std::vector<uint8_t> bytes(skb->data, skb->tail);
    bytes.insert(bytes.end(), skb->frag, skb->frag + skb->frag_len);
    return KL_MemPacket{dev != nullptr ? dev->name : "", ulNextHop, std::move(bytes)};
}

void prv_DeliverLocal(kl_sk_buff* skb, kl_net_device* dev)
{
    std::lock_guard<std::mutex> guard(g_recMutex);
    g_local.push_back(prv_Record(skb, dev, 0));
}

int prv_RouteXmit(kl_sk_buff* skb, kl_net_device* dev, uint32_t ulNextHop)
{
    std::lock_guard<std::mutex> guard(g_recMutex);
    g_routed.push_back(prv_Record(skb, dev, ulNextHop));
    return 0;
}

int prv_DevXmit(kl_sk_buff* skb)
{
    std::lock_guard<std::mutex> guard(g_recMutex);
    g_frames.push_back(prv_Record(skb, skb->dev, 0));
    return 0;
}

// The callbacks go in the order deliver_local, route_xmit, dev_xmit; the layer calls them through
// this table once kl_mem_start installs it.
const KL_Backend g_memBackend = {prv_DeliverLocal, prv_RouteXmit, prv_DevXmit};

KL_DevSpec* prv_Spec(const char* pszDev)
{
    // Matches by name, first hit only.
    for (KL_DevSpec& s : g_specs)
        if (s.name == pszDev) return &s;
    return nullptr;
}

/* Pushes the specs to the layer; the caller holds g_specMutex. */
void prv_Sync() { kl_devices_sync(g_specs); }

uint32_t prv_Mask(uint32_t ulPrefixLen)
{
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart; for 24 the
    // host-order mask is 0xFFFFFF00, which htonl turns into wire order.
    return htonl(ulPrefixLen == 0 ? 0 : 0xFFFFFFFFu << (32 - ulPrefixLen));
}

/* The frame's packet type by its destination link address, as a driver tells it. */
uint8_t prv_PacketType(const uint8_t* peth, const kl_net_device* pdev)
{
    static const uint8_t s_aucBroadcast[KL_ETH_ALEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Broadcast is tested first because the all-ones address also has the group bit tested on the
    // next line.
    if (std::memcmp(peth, s_aucBroadcast, KL_ETH_ALEN) == 0) return KL_PACKET_BROADCAST;
    // The group bit is the low bit of the first destination byte.
    if ((peth[0] & 0x01) != 0) return KL_PACKET_MULTICAST;
    return std::memcmp(peth, pdev->dev_addr, KL_ETH_ALEN) == 0 ? KL_PACKET_HOST : KL_PACKET_OTHERHOST;
}

}  // namespace

uint32_t kl_mem_addr(const char* pszDotted)
{
    in_addr a{};
    // The result stays in wire order as inet_pton gives it; bad text stops the run instead of
    // yielding a zero address.
    if (inet_pton(AF_INET, pszDotted, &a) != 1) kl_panic("bad dotted address in a test");
    return a.s_addr;
}

void kl_mem_start(int64_t llSec)
{
    // Resetting the core first also clears the layer's devices and routes, so the specs cleared
    // below agree with it.
    kl_core_reset();
    {
        std::lock_guard<std::mutex> guard(g_specMutex);
        g_specs.clear();
        g_routesMem.clear();
        g_iNextIndex = 1;
    }
    kl_mem_clear_records();
    kl_time_set(llSec, 0);
    // The backend goes in last, so nothing sent during the reset is recorded.
    kl_set_backend(&g_memBackend);
}

void kl_mem_stop()
{
    kl_arp_quiet_stop();
    // Detaching the backend first means packets sent during the reset are dropped rather than
    // recorded.
    kl_set_backend(nullptr);
    kl_core_reset();
    std::lock_guard<std::mutex> guard(g_specMutex);
    g_specs.clear();
}

kl_net_device* kl_mem_add_device(const char* pszName, const uint8_t aucMac[6], uint32_t ulFlags, bool bHasInet)
{
    std::lock_guard<std::mutex> guard(g_specMutex);
    KL_DevSpec spec{};
    spec.name = pszName;
    spec.ifindex = g_iNextIndex++;
    spec.flags = ulFlags;
    spec.mtu = 1500;
    spec.type = 1;
    // Ethernet defaults: a 14-byte header, 6-byte addresses and the all-ones broadcast.
    spec.hardHeaderLen = KL_ETH_HLEN;
    spec.addrLen = KL_ETH_ALEN;
    std::memcpy(spec.addr, aucMac, KL_ETH_ALEN);
    std::memset(spec.broadcast, 0xFF, KL_ETH_ALEN);
    spec.bHasInet = bHasInet;
    g_specs.push_back(spec);
    prv_Sync();
    // The lookup searches every device object the layer has made, so the returned pointer stays
    // valid for the whole run, even after removal.
    return kl_dev_by_index(spec.ifindex);
}

void kl_mem_add_address(const char* pszDev, const char* pszAddr, uint32_t ulPrefixLen, const char* pszLabel,
                        int32_t iSecondary)
{
    std::lock_guard<std::mutex> guard(g_specMutex);
    KL_DevSpec* pspec = prv_Spec(pszDev);
    if (pspec == nullptr) kl_panic("address for an unknown test device");
    KL_AddrSpec a{};
    a.ulLocal = kl_mem_addr(pszAddr);
    a.ulMask = prv_Mask(ulPrefixLen);
    a.ulBroadcast = (a.ulLocal & a.ulMask) | ~a.ulMask;
    a.ucPrefixLen = static_cast<uint8_t>(ulPrefixLen);
    a.label = pszLabel != nullptr ? pszLabel : pszDev;
    if (iSecondary >= 0) {
        a.bSecondary = iSecondary != 0;
    } else {
        for (const KL_AddrSpec& b : pspec->addrs)
            if (!b.bSecondary && b.ulMask == a.ulMask && ((b.ulLocal ^ a.ulLocal) & a.ulMask) == 0) a.bSecondary = true;
    }
    pspec->addrs.push_back(a);
    prv_Sync();
}

void kl_mem_remove_device(const char* pszDev)
{
    std::lock_guard<std::mutex> guard(g_specMutex);
    for (auto it = g_specs.begin(); it != g_specs.end(); ++it) {
        if (it->name == pszDev) {
            // Only the first device with that name goes; an unknown name changes nothing but still
            // syncs.
            g_specs.erase(it);
            break;
        }
    }
    prv_Sync();
}

void kl_mem_add_route(const char* pszDst, uint32_t ulPrefixLen, const char* pszGateway, const char* pszDev)
{
    std::lock_guard<std::mutex> guard(g_specMutex);
    uint32_t ulMask = prv_Mask(ulPrefixLen);
    g_routesMem.push_back(KL_Route{kl_mem_addr(pszDst) & ulMask, ulMask,
                                   pszGateway != nullptr ? kl_mem_addr(pszGateway) : 0, pszDev});
    // The whole list is sent each time, which replaces the layer's routes and makes its cached
    // routes stale.
    kl_routes_set(g_routesMem);
}

void kl_mem_inject_frame(const char* pszDev, const std::vector<uint8_t>& frame)
{
    // Anything shorter than an Ethernet header is dropped silently.
    if (frame.size() < KL_ETH_HLEN) return;
    kl_net_device* pdev = nullptr;
    kl_read_lock(&kl_dev_base_lock);
    pdev = kl_dev_get_by_name(pszDev);
    kl_read_unlock(&kl_dev_base_lock);
    if (pdev == nullptr) kl_panic("frame for an unknown test device");
    uint16_t usType = 0;
    std::memcpy(&usType, frame.data() + 12, 2);
    // The type is compared in wire order, so only 0x0800 goes on; ARP and everything else are
    // dropped.
    if (usType != htons(KL_ETH_P_IP)) return;

    /* The receive path runs without waiting: the buffer is taken as a driver would. */
    kl_context_scope ctx(KL_CTX_RECEIVE);
    // Atomic allocation can fail under kl_mem_fail_atomic_allocs; the frame is then lost silently,
    // as a driver would lose it.
    kl_sk_buff* skb = kl_alloc_skb(static_cast<uint32_t>(frame.size()) + 16, KL_GFP_ATOMIC);
    if (skb == nullptr) return;
    kl_skb_reserve(skb, 16);
    std::memcpy(kl_skb_put(skb, static_cast<uint32_t>(frame.size())), frame.data(), frame.size());
    skb->dev = pdev;
    // mac_raw keeps the frame start; after the pull, data, nh_raw and h_raw all point at the IPv4
    // header.
    skb->mac_raw = skb->data;
    kl_skb_pull(skb, KL_ETH_HLEN);
    skb->nh_raw = skb->data;
    skb->h_raw = skb->data;
    skb->protocol = usType;
    skb->pkt_type = prv_PacketType(frame.data(), pdev);
    kl_netif_receive_skb(skb);
}

void kl_mem_inject_ip(const char* pszDev, const std::vector<uint8_t>& packet)
{
    std::vector<uint8_t> frame(KL_ETH_HLEN + packet.size(), 0);
    kl_read_lock(&kl_dev_base_lock);
    const kl_net_device* pdev = kl_dev_get_by_name(pszDev);
    if (pdev != nullptr) std::memcpy(frame.data(), pdev->dev_addr, KL_ETH_ALEN);
    kl_read_unlock(&kl_dev_base_lock);
    // The source link address becomes 02:00:00:00:00:01 and the type 0x0800 (byte 13 stays 0); the
    // destination is the device's own address, or zeros when the name is unknown, and
    // kl_mem_inject_frame then stops the run.
    frame[6] = 0x02;
    frame[11] = 0x01;
    frame[12] = 0x08;
    if (!packet.empty()) std::memcpy(frame.data() + KL_ETH_HLEN, packet.data(), packet.size());
    kl_mem_inject_frame(pszDev, frame);
}

std::vector<KL_MemPacket> kl_mem_routed()
{
    std::lock_guard<std::mutex> guard(g_recMutex);
    return g_routed;
}

std::vector<KL_MemPacket> kl_mem_frames()
{
    std::lock_guard<std::mutex> guard(g_recMutex);
    return g_frames;
}

std::vector<KL_MemPacket> kl_mem_arp_frames()
{
    std::vector<KL_MemPacket> arp;
    for (KL_MemPacket& p : kl_mem_frames())
        if (p.bytes.size() >= KL_ETH_HLEN && p.bytes[12] == 0x08 && p.bytes[13] == 0x06) arp.push_back(p);
    return arp;
}

std::vector<KL_MemPacket> kl_mem_local_input()
{
    std::lock_guard<std::mutex> guard(g_recMutex);
    return g_local;
}

void kl_mem_clear_records()
{
    std::lock_guard<std::mutex> guard(g_recMutex);
    g_routed.clear();
    g_frames.clear();
    g_local.clear();
}

void kl_mem_advance_ticks(uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        // Each tick moves the clock before running the timers, so a timer sees the time of the
        // tick that fired it.
        kl_time_advance_usec(1000000 / KL_HZ);
        kl_timers_tick();
    }
}

void kl_mem_set_time(int64_t llSec, int64_t llUsec) { kl_time_set(llSec, llUsec); }
void kl_mem_fail_allocs_from(uint32_t k) { kl_alloc_fail_from(k); }
void kl_mem_fail_alloc_only(uint32_t k) { kl_alloc_fail_only(k); }
void kl_mem_fail_atomic_allocs(bool bFail) { kl_alloc_fail_atomic(bFail); }
int64_t kl_mem_live_allocations() { return kl_alloc_live_count(); }
