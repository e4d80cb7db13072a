/*
 * The live backend's neighbour table: the link address of each next hop,
 * so that forwarded packets leave as whole frames, byte for byte as the
 * module left them (a raw IPv4 send would let the kernel fill in an
 * identification of 0, a source of 0 and the header checksum).
 *
 * The table mirrors the namespace's own neighbour table: a dump at start,
 * then every neighbour event (a gratuitous ARP that moves an entry moves
 * ours at once). A next hop the kernel does not know yet is resolved by the
 * kernel itself (a neighbour request marked "use", which makes it send its
 * ARP request); the packet waits for the answer, a short while at most.
 *
 * Shape: open addressing over a fixed array. A slot's key (device and
 * address) is written once, by the one writer (receive thread 0, which
 * applies the events); its value (link address and whether it may be used)
 * is one 64-bit word, so readers on every receive thread take it without a
 * lock. Packets waiting for a next hop sit in a short list under a mutex:
 * only a miss reaches it.
 */
#include "KL_LiveInternal.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace kl_live {

namespace {

constexpr uint32_t kulSlots = 4096; /* a power of two */
constexpr uint64_t kullUsable = 1ull << 63;
constexpr uint64_t kullStale = 1ull << 62;
constexpr uint64_t kullMacMask = (1ull << 48) - 1;
constexpr size_t kulMaxHeld = 256;
constexpr auto kHoldTime = std::chrono::milliseconds(1000);
constexpr auto kResolveEvery = std::chrono::milliseconds(200);

struct Slot {
    std::atomic<uint64_t> ullKey{0};   /* ifindex << 32 | address; 0: free */
    std::atomic<uint64_t> ullValue{0}; /* flags and link address */
    std::atomic<uint32_t> ulAskedAt{0}; /* tick of the last check asked of the kernel */
};

/* A stale entry is checked again by the kernel at most this often (ticks). */
constexpr uint32_t kulRecheckTicks = KL_HZ / 5;

Slot g_aslots[kulSlots];

using Clock = std::chrono::steady_clock;

struct Held {
    kl_sk_buff* skb;
    int32_t ifindex;
    uint32_t ulNextHop;
    Clock::time_point tHeld;
};

std::mutex g_heldMutex;
std::vector<Held> g_held;
/* Next hops asked of the kernel lately, so that a burst of packets asks once. */
std::vector<std::pair<uint64_t, Clock::time_point>> g_asked;

int g_iRequestFd = -1;

uint64_t prv_Key(int32_t ifindex, uint32_t ulAddr)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(ifindex)) << 32 | ulAddr;
}

uint32_t prv_Hash(uint64_t ullKey)
{
    ullKey ^= ullKey >> 29;
    ullKey *= 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(ullKey >> 40) & (kulSlots - 1);
}

/* The slot of a key; with bCreate a free slot is claimed for it. Null when absent (or the table is full). */
Slot* prv_Find(uint64_t ullKey, bool bCreate)
{
    uint32_t i = prv_Hash(ullKey);
    for (uint32_t n = 0; n < kulSlots; n++, i = (i + 1) & (kulSlots - 1)) {
        uint64_t ullHere = g_aslots[i].ullKey.load(std::memory_order_acquire);
        if (ullHere == ullKey) return &g_aslots[i];
        if (ullHere != 0) continue;
        if (!bCreate) return nullptr;
        g_aslots[i].ullValue.store(0, std::memory_order_relaxed);
        g_aslots[i].ullKey.store(ullKey, std::memory_order_release);
        return &g_aslots[i];
    }
    return nullptr;
}

uint64_t prv_MacWord(const uint8_t* pmac)
{
    uint64_t ull = 0;
    for (uint32_t i = 0; i < KL_ETH_ALEN; i++) ull |= static_cast<uint64_t>(pmac[i]) << (8 * i);
    return ull;
}

/* Sends whatever waited for this next hop, now that its link address is known. */
void prv_SendHeldFor(int32_t ifindex, uint32_t ulAddr)
{
    std::vector<Held> ready;
    {
        std::lock_guard<std::mutex> guard(g_heldMutex);
        for (size_t i = 0; i < g_held.size();) {
            if (g_held[i].ifindex == ifindex && g_held[i].ulNextHop == ulAddr) {
                ready.push_back(g_held[i]);
                g_held.erase(g_held.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                i++;
            }
        }
    }
    for (Held& h : ready) {
        kl_net_device* dev = kl_dev_by_index(h.ifindex);
        if (dev == nullptr || SendFrameTo(h.skb, dev, h.ulNextHop) != 0) g_ullNeighDrops++;
        kl_kfree_skb(h.skb);
    }
}

/* Applies one neighbour message of the kernel (new, changed or gone). */
void prv_Apply(const nlmsghdr* nh)
{
    const auto* ndm = static_cast<const ndmsg*>(NLMSG_DATA(nh));
    if (ndm->ndm_family != AF_INET) return;
    uint32_t ulAddr = 0;
    const uint8_t* pmac = nullptr;
    int iLen = static_cast<int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    for (auto* rta = reinterpret_cast<const rtattr*>(reinterpret_cast<const uint8_t*>(ndm) + NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(rta, iLen); rta = RTA_NEXT(rta, iLen)) {
        if (rta->rta_type == NDA_DST && RTA_PAYLOAD(rta) == 4) std::memcpy(&ulAddr, RTA_DATA(rta), 4);
        if (rta->rta_type == NDA_LLADDR && RTA_PAYLOAD(rta) == KL_ETH_ALEN)
            pmac = static_cast<const uint8_t*>(RTA_DATA(rta));
    }
    if (ulAddr == 0) return;
    const uint64_t ullKey = prv_Key(ndm->ndm_ifindex, ulAddr);
    const bool bGone = nh->nlmsg_type == RTM_DELNEIGH ||
                       (ndm->ndm_state & (NUD_FAILED | NUD_INCOMPLETE | NUD_NOARP)) != 0 ||
                       ndm->ndm_state == NUD_NONE || pmac == nullptr;
    Slot* pslot = prv_Find(ullKey, !bGone);
    if (pslot == nullptr) return;
    if (bGone) {
        pslot->ullValue.store(0, std::memory_order_release);
        return;
    }
    uint64_t ullValue = kullUsable | prv_MacWord(pmac);
    if ((ndm->ndm_state & NUD_STALE) != 0) ullValue |= kullStale;
    pslot->ullValue.store(ullValue, std::memory_order_release);
    prv_SendHeldFor(ndm->ndm_ifindex, ulAddr);
}

/*
 * Asks the kernel to resolve a next hop: a neighbour request marked "use"
 * makes it create the entry and send its ARP request; the answer arrives
 * as an event. Not more than once in a while per next hop.
 */
void prv_AskKernel(int32_t ifindex, uint32_t ulAddr)
{
    const Clock::time_point tNow = Clock::now();
    const uint64_t ullKey = prv_Key(ifindex, ulAddr);
    for (auto& [ullAsked, tAsked] : g_asked) {
        if (ullAsked != ullKey) continue;
        if (tNow - tAsked < kResolveEvery) return;
        tAsked = tNow;
        ullAsked = 0; /* re-added below */
        break;
    }
    std::erase_if(g_asked, [&](const auto& a) { return a.first == 0 || tNow - a.second > kHoldTime; });
    g_asked.emplace_back(ullKey, tNow);
    struct {
        nlmsghdr nh;
        ndmsg ndm;
        uint8_t aucAttr[RTA_SPACE(4)];
    } req{};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg)) + RTA_SPACE(4);
    req.nh.nlmsg_type = RTM_NEWNEIGH;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE;
    req.ndm.ndm_family = AF_INET;
    req.ndm.ndm_ifindex = ifindex;
    req.ndm.ndm_state = NUD_NONE;
    req.ndm.ndm_flags = NTF_USE;
    auto* rta = reinterpret_cast<rtattr*>(req.aucAttr);
    rta->rta_type = NDA_DST;
    rta->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(rta), &ulAddr, 4);
    if (send(g_iRequestFd, &req, req.nh.nlmsg_len, MSG_DONTWAIT) < 0) g_ullNeighDrops++;
}

/* Drops the held packets that waited too long; their next hop never answered. */
void prv_ExpireHeld(Clock::time_point tNow)
{
    for (size_t i = 0; i < g_held.size();) {
        if (tNow - g_held[i].tHeld <= kHoldTime) {
            i++;
            continue;
        }
        kl_kfree_skb(g_held[i].skb);
        g_held.erase(g_held.begin() + static_cast<std::ptrdiff_t>(i));
        g_ullNeighDrops++;
    }
}

}  // namespace

std::atomic<uint64_t> g_ullNeighDrops{0};

bool NeighStart()
{
    for (Slot& s : g_aslots) {
        s.ullKey.store(0, std::memory_order_relaxed);
        s.ullValue.store(0, std::memory_order_relaxed);
        s.ulAskedAt.store(0, std::memory_order_relaxed);
    }
    /* Room for every packet that may wait, made once: holding one on a receive thread does not allocate the list. */
    g_held.reserve(kulMaxHeld);
    g_iRequestFd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    return g_iRequestFd >= 0 && NeighResync();
}

bool NeighResync()
{
    std::vector<std::vector<uint8_t>> msgs;
    if (!NlDump(RTM_GETNEIGH, AF_INET, &msgs)) return false;
    for (const std::vector<uint8_t>& m : msgs) {
        auto* nh = reinterpret_cast<const nlmsghdr*>(m.data());
        if (nh->nlmsg_type == RTM_NEWNEIGH) prv_Apply(nh);
    }
    return true;
}

void NeighStop()
{
    std::lock_guard<std::mutex> guard(g_heldMutex);
    for (Held& h : g_held) kl_kfree_skb(h.skb);
    g_held.clear();
    g_asked.clear();
    if (g_iRequestFd >= 0) close(g_iRequestFd);
    g_iRequestFd = -1;
}

void NeighEvent(const nlmsghdr* nh)
{
    if (nh->nlmsg_type == RTM_NEWNEIGH || nh->nlmsg_type == RTM_DELNEIGH) prv_Apply(nh);
}

bool NeighLookup(int32_t ifindex, uint32_t ulAddr, uint8_t* pmac)
{
    Slot* pslot = prv_Find(prv_Key(ifindex, ulAddr), false);
    if (pslot == nullptr) return false;
    const uint64_t ullValue = pslot->ullValue.load(std::memory_order_acquire);
    if ((ullValue & kullUsable) == 0) return false;
    /*
     * The kernel checks a stale entry again only when asked. The slot's own
     * tick keeps the ask (and its lock) off all packets but one in a while,
     * and never waits for the lock.
     */
    if ((ullValue & kullStale) != 0) {
        const uint32_t ulNow = kl_jiffies.load(std::memory_order_relaxed);
        uint32_t ulAsked = pslot->ulAskedAt.load(std::memory_order_relaxed);
        if (ulNow - ulAsked >= kulRecheckTicks &&
            pslot->ulAskedAt.compare_exchange_strong(ulAsked, ulNow) && g_heldMutex.try_lock()) {
            prv_AskKernel(ifindex, ulAddr);
            g_heldMutex.unlock();
        }
    }
    for (uint32_t i = 0; i < KL_ETH_ALEN; i++) pmac[i] = static_cast<uint8_t>((ullValue & kullMacMask) >> (8 * i));
    return true;
}

void NeighHold(const kl_sk_buff* skb, int32_t ifindex, uint32_t ulNextHop)
{
    kl_sk_buff* pcopy = kl_skb_copy(skb, KL_GFP_ATOMIC);
    std::lock_guard<std::mutex> guard(g_heldMutex);
    const Clock::time_point tNow = Clock::now();
    prv_ExpireHeld(tNow);
    if (pcopy == nullptr || g_held.size() >= kulMaxHeld) {
        kl_kfree_skb(pcopy);
        g_ullNeighDrops++;
    } else {
        g_held.push_back({pcopy, ifindex, ulNextHop, tNow});
    }
    prv_AskKernel(ifindex, ulNextHop);
}

void NeighTick()
{
    std::lock_guard<std::mutex> guard(g_heldMutex);
    prv_ExpireHeld(Clock::now());
    /* Answers to our requests (errors for next hops that cannot be resolved): read and let go. */
    uint8_t buf[4096];
    while (g_iRequestFd >= 0 && recv(g_iRequestFd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

}  // namespace kl_live
