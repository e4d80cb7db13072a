/*
 * The live backend's neighbour table: the link address of each next hop,
 * so that forwarded packets leave as whole frames, byte for byte as the
 * module left them (a raw IPv4 send would let the kernel fill in an
 * identification of 0, a source of 0 and the header checksum).
 *
 * The table mirrors the namespace's own neighbour table: a dump at start,
 * then every neighbour event (a gratuitous ARP that moves an entry moves
 * ours at once, an entry the kernel lets go gives its slot back). A next
 * hop the table does not hold is asked of the kernel: its entry if it has
 * one, else a resolution (a neighbour request marked "use", which makes it
 * send its ARP request); the packet waits for the answer, a short while at
 * most.
 *
 * Shape: open addressing over a fixed array, linear probes. The writers
 * (receive thread 0 applying events, the timer reading answers, the resync)
 * take the write mutex; readers on every receive thread take none. A slot's
 * value (link address and whether it may be used) is one 64-bit word. An
 * entry that goes is removed by moving the entries behind it back (no
 * tombstones, so probes stay short however many entries came and went);
 * while the writer moves entries the move counter is odd, and a reader that
 * saw it change reads again. The table keeps at most three quarters of its
 * slots; when that many are held, a next hop the executor asked for takes
 * the place of the entry it used least lately, and an entry nobody asked for
 * is not kept.
 *
 * Packets waiting for a next hop and the next hops asked lately sit in two
 * fixed arrays under the held mutex, which the packet path only tries: a
 * packet that finds it taken is dropped and counted.
 */
#include "KL_LiveInternal.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace kl_live {

namespace {

constexpr uint32_t kulSlots = 4096; /* a power of two */
constexpr uint32_t kulMaxEntries = kulSlots / 4 * 3;
constexpr uint64_t kullUsable = 1ull << 63;
constexpr uint64_t kullStale = 1ull << 62;
constexpr uint64_t kullMacMask = (1ull << 48) - 1;
constexpr uint32_t kulMaxHeld = 256;
constexpr uint32_t kulMaxAsked = 256;
constexpr uint32_t kulReadTries = 4;
constexpr auto kHoldTime = std::chrono::milliseconds(1000);
constexpr auto kResolveEvery = std::chrono::milliseconds(200);
/* A next hop asked this lately is one the executor needs: its entry is kept when it comes. */
constexpr auto kNeededFor = std::chrono::seconds(5);

/* A stale entry is checked again by the kernel at most this often (ticks). */
constexpr uint32_t kulRecheckTicks = KL_HZ / 5;
/* A lookup notes its entry's use at most this often, so that readers seldom write a shared slot. */
constexpr uint32_t kulUseNoteTicks = KL_HZ;
/* An entry not looked up for this long is the first to give its slot up. */
constexpr uint32_t kulUnusedTicks = 60 * KL_HZ;

struct Slot {
    std::atomic<uint64_t> ullKey{0};    /* ifindex << 32 | address; 0: free */
    std::atomic<uint64_t> ullValue{0};  /* flags and link address */
    std::atomic<uint32_t> ulAskedAt{0}; /* tick of the last check asked of the kernel */
    std::atomic<uint32_t> ulUsedAt{0};  /* tick of the last lookup noted */
};

Slot g_aslots[kulSlots];
std::atomic<uint32_t> g_ulMoves{0}; /* odd while the writer moves entries */
std::mutex g_writeMutex;
uint32_t g_ulEntries = 0; /* under the write mutex */

using Clock = std::chrono::steady_clock;

struct Held {
    kl_sk_buff* skb;
    int32_t ifindex;
    uint32_t ulNextHop;
    Clock::time_point tHeld;
};

struct Asked {
    uint64_t ullKey; /* 0: free */
    Clock::time_point tAsked;
};

std::mutex g_heldMutex;
Held g_aheld[kulMaxHeld];
uint32_t g_ulHeld = 0;
/* Next hops asked of the kernel lately, so that a burst of packets asks once. */
Asked g_aasked[kulMaxAsked];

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

inline uint32_t prv_Next(uint32_t i) { return (i + 1) & (kulSlots - 1); }

/*
 * A key's slot and value as a reader sees them, without a lock: null when
 * absent, or when the writer kept moving entries through every try (the
 * packet then waits as for an unknown next hop, and the tick sends it).
 */
Slot* prv_Read(uint64_t ullKey, uint64_t* pullValue)
{
    for (uint32_t t = 0; t < kulReadTries; t++) {
        const uint32_t ulMoves = g_ulMoves.load(std::memory_order_acquire);
        if ((ulMoves & 1) != 0) continue;
        Slot* pfound = nullptr;
        uint64_t ullValue = 0;
        uint32_t i = prv_Hash(ullKey);
        for (uint32_t n = 0; n < kulSlots; n++, i = prv_Next(i)) {
            const uint64_t ullHere = g_aslots[i].ullKey.load(std::memory_order_acquire);
            if (ullHere == 0) break;
            if (ullHere == ullKey) {
                pfound = &g_aslots[i];
                ullValue = pfound->ullValue.load(std::memory_order_acquire);
                break;
            }
        }
        /* The slot loads above are acquires, so this load cannot move before them. */
        if (g_ulMoves.load(std::memory_order_acquire) != ulMoves) continue;
        *pullValue = ullValue;
        return pfound;
    }
    return nullptr;
}

/* The writer's search: the key's slot number, or kulSlots when absent. */
uint32_t prv_IndexOf(uint64_t ullKey)
{
    uint32_t i = prv_Hash(ullKey);
    for (uint32_t n = 0; n < kulSlots; n++, i = prv_Next(i)) {
        const uint64_t ullHere = g_aslots[i].ullKey.load(std::memory_order_relaxed);
        if (ullHere == ullKey) return i;
        if (ullHere == 0) break;
    }
    return kulSlots;
}

/* Whether an entry whose probe starts at ulHome may sit in slot ulHole, ulHole coming before ulAt on its probe. */
inline bool prv_MayMoveBack(uint32_t ulHome, uint32_t ulHole, uint32_t ulAt)
{
    return ulHole <= ulAt ? (ulHome <= ulHole || ulHome > ulAt) : (ulHome <= ulHole && ulHome > ulAt);
}

/* Removes the entry in slot i; the entries behind it on its probe move back into the gap. */
void prv_Remove(uint32_t i)
{
    const uint32_t ulMoves = g_ulMoves.load(std::memory_order_relaxed);
    g_ulMoves.store(ulMoves + 1, std::memory_order_relaxed);
    /* The moves are release stores, so a reader that sees one also sees the odd count before it. */
    uint32_t ulHole = i;
    for (uint32_t j = prv_Next(i); j != i; j = prv_Next(j)) {
        const uint64_t ullKey = g_aslots[j].ullKey.load(std::memory_order_relaxed);
        if (ullKey == 0) break;
        if (!prv_MayMoveBack(prv_Hash(ullKey), ulHole, j)) continue;
        Slot& to = g_aslots[ulHole];
        const Slot& from = g_aslots[j];
        to.ullValue.store(from.ullValue.load(std::memory_order_relaxed), std::memory_order_release);
        to.ulAskedAt.store(from.ulAskedAt.load(std::memory_order_relaxed), std::memory_order_relaxed);
        to.ulUsedAt.store(from.ulUsedAt.load(std::memory_order_relaxed), std::memory_order_relaxed);
        to.ullKey.store(ullKey, std::memory_order_release);
        ulHole = j;
    }
    g_aslots[ulHole].ullKey.store(0, std::memory_order_release);
    g_aslots[ulHole].ullValue.store(0, std::memory_order_release);
    g_ulMoves.store(ulMoves + 2, std::memory_order_release);
    g_ulEntries--;
}

/* Makes room by removing the entry looked up least lately (one not looked up for a minute first found). */
void prv_GiveUpOne()
{
    const uint32_t ulNow = kl_jiffies.load(std::memory_order_relaxed);
    uint32_t ulVictim = kulSlots;
    uint32_t ulOldest = 0;
    for (uint32_t i = 0; i < kulSlots; i++) {
        if (g_aslots[i].ullKey.load(std::memory_order_relaxed) == 0) continue;
        const uint32_t ulAge = ulNow - g_aslots[i].ulUsedAt.load(std::memory_order_relaxed);
        if (ulVictim == kulSlots || ulAge > ulOldest) {
            ulVictim = i;
            ulOldest = ulAge;
        }
        if (ulAge > kulUnusedTicks) break;
    }
    if (ulVictim != kulSlots) prv_Remove(ulVictim);
}

/* Enters a key the table does not hold; false when it is not kept (the table full and the key not needed). */
bool prv_Insert(uint64_t ullKey, uint64_t ullValue, bool bNeeded)
{
    if (g_ulEntries >= kulMaxEntries) {
        if (!bNeeded) return false;
        prv_GiveUpOne();
    }
    uint32_t i = prv_Hash(ullKey);
    while (g_aslots[i].ullKey.load(std::memory_order_relaxed) != 0) i = prv_Next(i);
    const uint32_t ulNow = kl_jiffies.load(std::memory_order_relaxed);
    /*
     * Readers take the value with an acquire load and without a lock, as the
     * value updates and the moves store it: a release store here too, so that
     * no memory model lets a reader pair this value with older slot contents.
     */
    g_aslots[i].ullValue.store(ullValue, std::memory_order_release);
    g_aslots[i].ulAskedAt.store(0, std::memory_order_relaxed);
    g_aslots[i].ulUsedAt.store(ulNow - kulUnusedTicks - 1, std::memory_order_relaxed); /* not used yet */
    g_aslots[i].ullKey.store(ullKey, std::memory_order_release);
    g_ulEntries++;
    return true;
}

uint64_t prv_MacWord(const uint8_t* pmac)
{
    uint64_t ull = 0;
    for (uint32_t i = 0; i < KL_ETH_ALEN; i++) ull |= static_cast<uint64_t>(pmac[i]) << (8 * i);
    return ull;
}

/* Under the held mutex: notes an ask of the kernel for a key; false when it was asked too lately to ask again. */
bool prv_NoteAsked(uint64_t ullKey, Clock::time_point tNow)
{
    Asked* pfree = nullptr;
    for (Asked& a : g_aasked) {
        if (a.ullKey == ullKey) {
            if (tNow - a.tAsked < kResolveEvery) return false;
            a.tAsked = tNow;
            return true;
        }
        if (pfree == nullptr || a.ullKey == 0 || (pfree->ullKey != 0 && a.tAsked < pfree->tAsked)) pfree = &a;
    }
    *pfree = Asked{ullKey, tNow}; /* a free place, else the one asked longest ago */
    return true;
}

/* Whether the executor asked for a key lately, so that its entry is one it needs. */
bool prv_WasAsked(uint64_t ullKey)
{
    const Clock::time_point tNow = Clock::now();
    std::lock_guard<std::mutex> guard(g_heldMutex);
    for (const Asked& a : g_aasked)
        if (a.ullKey == ullKey) return tNow - a.tAsked <= kNeededFor;
    return false;
}

/*
 * Asks the kernel about a next hop, in one message of two requests: resolve
 * it ("use": the kernel makes the entry and sends its ARP request, or checks
 * a stale one), then tell us the entry it holds. Each answer arrives as an
 * event or on the request socket.
 */
void prv_SendAsk(int32_t ifindex, uint32_t ulAddr)
{
    struct Request {
        nlmsghdr nh;
        ndmsg ndm;
        uint8_t aucAttr[RTA_SPACE(4)];
    };
    Request areq[2]{};
    for (Request& r : areq) {
        r.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg)) + RTA_SPACE(4);
        r.nh.nlmsg_flags = NLM_F_REQUEST;
        r.ndm.ndm_family = AF_INET;
        r.ndm.ndm_ifindex = ifindex;
        auto* rta = reinterpret_cast<rtattr*>(r.aucAttr);
        rta->rta_type = NDA_DST;
        rta->rta_len = RTA_LENGTH(4);
        std::memcpy(RTA_DATA(rta), &ulAddr, 4);
    }
    static_assert(sizeof(Request) == NLMSG_ALIGN(NLMSG_LENGTH(sizeof(ndmsg)) + RTA_SPACE(4)));
    areq[0].nh.nlmsg_type = RTM_NEWNEIGH;
    areq[0].nh.nlmsg_flags |= NLM_F_CREATE;
    areq[0].ndm.ndm_state = NUD_NONE;
    areq[0].ndm.ndm_flags = NTF_USE;
    areq[1].nh.nlmsg_type = RTM_GETNEIGH;
    if (send(g_iRequestFd, areq, sizeof(areq), MSG_DONTWAIT) < 0) g_ullNeighDrops++;
}

/* Under the held mutex: takes out every held packet of one next hop (of any known next hop: all = true). */
uint32_t prv_TakeHeld(int32_t ifindex, uint32_t ulAddr, bool bAllKnown, Held* pout)
{
    uint32_t n = 0;
    uint32_t ulKept = 0;
    for (uint32_t i = 0; i < g_ulHeld; i++) {
        const Held& h = g_aheld[i];
        uint64_t ullValue = 0;
        const bool bTake = bAllKnown ? prv_Read(prv_Key(h.ifindex, h.ulNextHop), &ullValue) != nullptr &&
                                           (ullValue & kullUsable) != 0
                                     : h.ifindex == ifindex && h.ulNextHop == ulAddr;
        if (bTake)
            pout[n++] = h;
        else
            g_aheld[ulKept++] = h;
    }
    g_ulHeld = ulKept;
    return n;
}

/* Sends packets taken out of the held list, now that their next hop is known. */
void prv_SendTaken(Held* pheld, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        kl_net_device* dev = kl_dev_by_index(pheld[i].ifindex);
        if (dev == nullptr || SendFrameTo(pheld[i].skb, dev, pheld[i].ulNextHop) != 0) g_ullNeighDrops++;
        kl_kfree_skb(pheld[i].skb);
    }
}

/* Sends whatever waited for this next hop, now that its link address is known. */
void prv_SendHeldFor(int32_t ifindex, uint32_t ulAddr)
{
    Held ataken[kulMaxHeld];
    uint32_t n;
    {
        std::lock_guard<std::mutex> guard(g_heldMutex);
        n = prv_TakeHeld(ifindex, ulAddr, false, ataken);
    }
    prv_SendTaken(ataken, n);
}

/* Applies one neighbour message of the kernel (new, changed or gone). */
void prv_Apply(const nlmsghdr* nh)
{
    if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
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
    {
        std::lock_guard<std::mutex> guard(g_writeMutex);
        const uint32_t i = prv_IndexOf(ullKey);
        if (bGone) {
            if (i != kulSlots) prv_Remove(i);
            return;
        }
        uint64_t ullValue = kullUsable | prv_MacWord(pmac);
        if ((ndm->ndm_state & NUD_STALE) != 0) ullValue |= kullStale;
        if (i != kulSlots)
            g_aslots[i].ullValue.store(ullValue, std::memory_order_release);
        else if (!prv_Insert(ullKey, ullValue, prv_WasAsked(ullKey)))
            return;
    }
    prv_SendHeldFor(ndm->ndm_ifindex, ulAddr);
}

/* Drops the held packets that waited too long; their next hop never answered. Under the held mutex. */
void prv_ExpireHeld(Clock::time_point tNow)
{
    uint32_t ulKept = 0;
    for (uint32_t i = 0; i < g_ulHeld; i++) {
        if (tNow - g_aheld[i].tHeld <= kHoldTime) {
            g_aheld[ulKept++] = g_aheld[i];
            continue;
        }
        kl_kfree_skb(g_aheld[i].skb);
        g_ullNeighDrops++;
    }
    g_ulHeld = ulKept;
}

/* Applies the kernel's answers on the request socket (entries asked for); errors are let go. */
void prv_ReadAnswers()
{
    alignas(nlmsghdr) uint8_t buf[8192];
    for (;;) {
        const ssize_t lGot = recv(g_iRequestFd, buf, sizeof(buf), MSG_DONTWAIT);
        if (lGot <= 0) return;
        int iLen = static_cast<int>(lGot);
        for (auto* nh = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(nh, iLen); nh = NLMSG_NEXT(nh, iLen))
            if (nh->nlmsg_type == RTM_NEWNEIGH) prv_Apply(nh);
    }
}

}  // namespace

std::atomic<uint64_t> g_ullNeighDrops{0};

void NeighReset()
{
    {
        std::lock_guard<std::mutex> guard(g_writeMutex);
        for (Slot& s : g_aslots) {
            s.ullKey.store(0, std::memory_order_relaxed);
            s.ullValue.store(0, std::memory_order_relaxed);
            s.ulAskedAt.store(0, std::memory_order_relaxed);
            s.ulUsedAt.store(0, std::memory_order_relaxed);
        }
        g_ulEntries = 0;
    }
    std::lock_guard<std::mutex> guard(g_heldMutex);
    for (uint32_t i = 0; i < g_ulHeld; i++) kl_kfree_skb(g_aheld[i].skb);
    g_ulHeld = 0;
    for (Asked& a : g_aasked) a = Asked{0, Clock::time_point{}};
}

bool NeighStart()
{
    NeighReset();
    g_iRequestFd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    return g_iRequestFd >= 0 && NeighResync();
}

bool NeighResync()
{
    std::vector<std::vector<uint8_t>> msgs;
    if (!NlDump(RTM_GETNEIGH, AF_INET, &msgs)) return false;
    std::vector<uint64_t> dumped;
    for (const std::vector<uint8_t>& m : msgs) {
        auto* nh = reinterpret_cast<const nlmsghdr*>(m.data());
        if (nh->nlmsg_type != RTM_NEWNEIGH || nh->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
        prv_Apply(nh);
        const auto* ndm = static_cast<const ndmsg*>(NLMSG_DATA(nh));
        int iLen = static_cast<int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
        for (auto* rta =
                 reinterpret_cast<const rtattr*>(reinterpret_cast<const uint8_t*>(ndm) + NLMSG_ALIGN(sizeof(ndmsg)));
             RTA_OK(rta, iLen); rta = RTA_NEXT(rta, iLen)) {
            uint32_t ulAddr = 0;
            if (rta->rta_type == NDA_DST && RTA_PAYLOAD(rta) == 4) {
                std::memcpy(&ulAddr, RTA_DATA(rta), 4);
                dumped.push_back(prv_Key(ndm->ndm_ifindex, ulAddr));
            }
        }
    }
    /* Entries whose removal was among the events lost are gone from the kernel: give their slots back. */
    std::sort(dumped.begin(), dumped.end());
    std::lock_guard<std::mutex> guard(g_writeMutex);
    for (uint32_t i = 0; i < kulSlots;) {
        const uint64_t ullKey = g_aslots[i].ullKey.load(std::memory_order_relaxed);
        if (ullKey != 0 && !std::binary_search(dumped.begin(), dumped.end(), ullKey))
            prv_Remove(i); /* an entry may have moved into slot i: look at it again */
        else
            i++;
    }
    return true;
}

void NeighStop()
{
    NeighReset();
    if (g_iRequestFd >= 0) close(g_iRequestFd);
    g_iRequestFd = -1;
}

void NeighEvent(const nlmsghdr* nh)
{
    if (nh->nlmsg_type == RTM_NEWNEIGH || nh->nlmsg_type == RTM_DELNEIGH) prv_Apply(nh);
}

bool NeighLookup(int32_t ifindex, uint32_t ulAddr, uint8_t* pmac)
{
    uint64_t ullValue = 0;
    Slot* pslot = prv_Read(prv_Key(ifindex, ulAddr), &ullValue);
    if (pslot == nullptr || (ullValue & kullUsable) == 0) return false;
    const uint32_t ulNow = kl_jiffies.load(std::memory_order_relaxed);
    if (ulNow - pslot->ulUsedAt.load(std::memory_order_relaxed) >= kulUseNoteTicks)
        pslot->ulUsedAt.store(ulNow, std::memory_order_relaxed);
    /*
     * The kernel checks a stale entry again only when asked. The slot's own
     * tick keeps the ask off all packets but one in a while, and the held
     * mutex is only tried.
     */
    if ((ullValue & kullStale) != 0) {
        uint32_t ulAsked = pslot->ulAskedAt.load(std::memory_order_relaxed);
        if (ulNow - ulAsked >= kulRecheckTicks && pslot->ulAskedAt.compare_exchange_strong(ulAsked, ulNow) &&
            g_heldMutex.try_lock()) {
            const bool bAsk = prv_NoteAsked(prv_Key(ifindex, ulAddr), Clock::now());
            g_heldMutex.unlock();
            if (bAsk) prv_SendAsk(ifindex, ulAddr);
        }
    }
    for (uint32_t i = 0; i < KL_ETH_ALEN; i++) pmac[i] = static_cast<uint8_t>((ullValue & kullMacMask) >> (8 * i));
    return true;
}

void NeighHold(kl_sk_buff* skb, int32_t ifindex, uint32_t ulNextHop)
{
    /* A buffer no one else holds is kept by reference; only a shared one is copied. */
    kl_sk_buff* pheld = skb->users.load() == 1 ? kl_skb_get(skb) : kl_skb_copy(skb, KL_GFP_ATOMIC);
    if (pheld == nullptr || !g_heldMutex.try_lock()) {
        kl_kfree_skb(pheld);
        g_ullNeighDrops++;
        return;
    }
    const Clock::time_point tNow = Clock::now();
    prv_ExpireHeld(tNow);
    if (g_ulHeld < kulMaxHeld) {
        g_aheld[g_ulHeld++] = Held{pheld, ifindex, ulNextHop, tNow};
        pheld = nullptr;
    }
    const bool bAsk = prv_NoteAsked(prv_Key(ifindex, ulNextHop), tNow);
    g_heldMutex.unlock();
    if (pheld != nullptr) {
        kl_kfree_skb(pheld);
        g_ullNeighDrops++;
    }
    if (bAsk) prv_SendAsk(ifindex, ulNextHop);
}

void NeighTick()
{
    Held ataken[kulMaxHeld];
    uint32_t n;
    {
        std::lock_guard<std::mutex> guard(g_heldMutex);
        prv_ExpireHeld(Clock::now());
        /* A packet whose next hop became known without an event of its own for it (read while entries moved). */
        n = prv_TakeHeld(0, 0, true, ataken);
    }
    prv_SendTaken(ataken, n);
    if (g_iRequestFd >= 0) prv_ReadAnswers();
}

}  // namespace kl_live
