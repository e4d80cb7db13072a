/*
 * Devices and their addresses, packet-type handlers, the machine's own IPv4
 * input, routes, transmission and ARP.
 *
 * The device list (g_pdevBase, linked by next) and each device's address
 * list change only in kl_devices_sync, which builds the new lists first and
 * swaps them in under kl_dev_base_lock taken for writing. Device objects are
 * never freed while the layer runs: one that leaves the list keeps its
 * memory, with flags 0 and no IPv4 data.
 *
 * Handlers hang in 16 chains by the low bits of their type, as the records
 * of the kernel did; each handler's next is its own field. The chains are
 * walked under g_ptypeLock for reading (each received packet) and changed
 * under it for writing, so a handler removed by kl_dev_remove_pack is no
 * longer running when the call returns.
 */
#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <new>

#include "KL_Internal.h"

// Guards the device list and each device's address list: readers take it for reading, and only
// kl_devices_sync takes it for writing.
kl_rwlock_t kl_dev_base_lock{{0}};

namespace {

/* A device and its IPv4 data in one object, so both live as long as the run. */
struct DevBox {
    kl_net_device dev;
    // Its dev field points back at the dev member of the same box.
    kl_in_device indev;
};

std::mutex g_syncMutex;                 /* one kl_devices_sync at a time */
// Holds every box ever made until kl_devices_clear, which lets a device that is removed and added
// again under the same ifindex get its old object back.
std::vector<DevBox*> g_allDevices;      /* listed and gone, in order of appearance */
kl_net_device* g_pdevBase = nullptr;

constexpr uint32_t KL_PTYPE_CHAINS = 16;
kl_rwlock_t g_ptypeLock{{0}};
kl_packet_type* g_aptypeChains[KL_PTYPE_CHAINS] = {};

std::mutex g_routeMutex;
std::vector<KL_Route> g_routes;
/* Not reset with the layer: a route kept by a module must never look current again. */
std::atomic<uint32_t> g_ulRtGenId{1};

void prv_BumpRtGenId() { g_ulRtGenId.fetch_add(1, std::memory_order_acq_rel); }

std::atomic<const KL_Backend*> g_pbackend{nullptr};

// Picks a chain by the low four bits of the host-order type: 0x0800 goes to chain 0 and 0x0806 to
// chain 6.
uint32_t prv_Chain(uint16_t usWireType) { return ntohs(usWireType) & (KL_PTYPE_CHAINS - 1); }

void prv_FreeIfaList(kl_in_ifaddr* pifa)
{
    while (pifa != nullptr) {
        kl_in_ifaddr* pnext = pifa->ifa_next;
        delete pifa;
        pifa = pnext;
    }
}

kl_in_ifaddr* prv_BuildIfaList(const KL_DevSpec& spec, kl_in_device* pindev)
{
    kl_in_ifaddr* phead = nullptr;
    // pptail always points at the link still to be filled, so addresses keep spec order without
    // walking the list again.
    kl_in_ifaddr** pptail = &phead;
    for (const KL_AddrSpec& a : spec.addrs) {
        auto* pifa = new kl_in_ifaddr{};
        pifa->ifa_dev = pindev;
        pifa->ifa_local = a.ulLocal;
        pifa->ifa_address = a.ulLocal;
        pifa->ifa_mask = a.ulMask;
        pifa->ifa_broadcast = a.ulBroadcast;
        pifa->ifa_prefixlen = a.ucPrefixLen;
        pifa->ifa_flags = a.bSecondary ? KL_IFA_F_SECONDARY : 0;
        // An empty label falls back to the device name; the ifaddr was zero-initialised, so
        // copying at most KL_IFNAMSIZ-1 bytes keeps it terminated.
        std::strncpy(pifa->ifa_label, a.label.empty() ? spec.name.c_str() : a.label.c_str(), KL_IFNAMSIZ - 1);
        *pptail = pifa;
        pptail = &pifa->ifa_next;
    }
    return phead;
}

DevBox* prv_BoxByIndex(int32_t ifindex)
{
    // Searches listed and removed devices alike; callers hold g_syncMutex.
    for (DevBox* pbox : g_allDevices)
        if (pbox->dev.ifindex == ifindex) return pbox;
    return nullptr;
}

/* The route's destination entry is the first member: free the whole route. */
void prv_FreeRoute(kl_dst_entry* pdst)
{
    auto* prt = reinterpret_cast<kl_rtable*>(pdst);
    // The route was built by placement new on kl_kmalloc memory, so it needs an explicit
    // destructor call before kl_kfree.
    prt->~kl_rtable();
    kl_kfree(prt);
}

/* Routes come from the atomic allocation, as a lookup may run in receive context; null when it fails. */
kl_rtable* prv_NewRoute(kl_net_device* pdev, uint32_t ulDst, uint32_t ulSrc, uint32_t ulGateway, uint32_t ulGenId)
{
    void* pmem = kl_kmalloc(sizeof(kl_rtable), KL_GFP_ATOMIC);
    if (pmem == nullptr) return nullptr;
    auto* prt = new (pmem) kl_rtable{};
    // The single reference belongs to the caller of kl_ip_route_output and is dropped with
    // kl_ip_rt_put.
    prt->u_dst.refcnt.store(1);
    prt->u_dst.dev = pdev;
    prt->u_dst.pmtu = pdev->mtu;
    prt->u_dst.output = kl_ip_output;
    prt->rt_dst = ulDst;
    prt->rt_src = ulSrc;
    prt->rt_gateway = ulGateway;
    prt->rt_genid = ulGenId;
    return prt;
}

/* A static route of the tests, longest prefix first; null when none matches. */
kl_net_device* prv_StaticRoute(uint32_t ulDst, int32_t oif, uint32_t* pulGateway)
{
    std::lock_guard<std::mutex> guard(g_routeMutex);
    const KL_Route* pbest = nullptr;
    for (const KL_Route& r : g_routes) {
        if ((ulDst & r.ulMask) != r.ulDst) continue;
        // Masks are compared in host order, so a /24 (0xFFFFFF00) beats a /16 (0xFFFF0000); with
        // equal prefixes the earlier route wins.
        if (pbest == nullptr || ntohl(r.ulMask) > ntohl(pbest->ulMask)) pbest = &r;
    }
    if (pbest == nullptr) return nullptr;
    kl_net_device* pdev = kl_dev_get_by_name(pbest->dev.c_str());
    // The route's device must be listed, have nonzero flags and match oif when one is asked for;
    // otherwise the lookup falls back to attached networks.
    if (pdev == nullptr || pdev->flags == 0 || (oif != 0 && pdev->ifindex != oif)) return nullptr;
    *pulGateway = pbest->ulGateway != 0 ? pbest->ulGateway : ulDst;
    return pdev;
}

/* The device on whose attached network ulDst lies. */
kl_net_device* prv_AttachedRoute(uint32_t ulDst, int32_t oif)
{
    // Walks the list in order and returns the first up device with IPv4 data that has an address
    // on ulDst's subnet; the caller holds kl_dev_base_lock.
    for (kl_net_device* pdev = g_pdevBase; pdev != nullptr; pdev = pdev->next) {
        if ((pdev->flags & KL_IFF_UP) == 0 || pdev->ip_ptr == nullptr) continue;
        if (oif != 0 && pdev->ifindex != oif) continue;
        for (kl_in_ifaddr* pifa = pdev->ip_ptr->ifa_list; pifa != nullptr; pifa = pifa->ifa_next)
            if (((ulDst ^ pifa->ifa_local) & pifa->ifa_mask) == 0) return pdev;
    }
    return nullptr;
}

}  // namespace

void kl_set_backend(const KL_Backend* pbackend) { g_pbackend.store(pbackend); }

/* ---------------------------------------------------------------- devices */

kl_net_device* kl_dev_base() { return g_pdevBase; }

kl_net_device* kl_dev_get_by_name(const char* pszName)
{
    // The caller must hold kl_dev_base_lock; at most KL_IFNAMSIZ bytes are compared.
    for (kl_net_device* pdev = g_pdevBase; pdev != nullptr; pdev = pdev->next)
        if (std::strncmp(pdev->name, pszName, KL_IFNAMSIZ) == 0) return pdev;
    return nullptr;
}

kl_net_device* kl_dev_by_index(int32_t ifindex)
{
    // Uses g_syncMutex rather than the list lock, so it also finds devices no longer listed.
    std::lock_guard<std::mutex> guard(g_syncMutex);
    DevBox* pbox = prv_BoxByIndex(ifindex);
    return pbox == nullptr ? nullptr : &pbox->dev;
}

void kl_devices_sync(const std::vector<KL_DevSpec>& specs)
{
    std::lock_guard<std::mutex> guard(g_syncMutex);
    std::vector<DevBox*> order;
    std::vector<kl_in_ifaddr*> newLists;
    for (const KL_DevSpec& spec : specs) {
        DevBox* pbox = prv_BoxByIndex(spec.ifindex);
        if (pbox == nullptr) {
            pbox = new DevBox{};
            pbox->dev.ifindex = spec.ifindex;
            pbox->dev.hard_header = kl_eth_header;
            pbox->indev.dev = &pbox->dev;
            g_allDevices.push_back(pbox);
        }
        order.push_back(pbox);
        // The new address lists are allocated before the write lock is taken, which keeps
        // allocation out of the section that blocks readers.
        newLists.push_back(spec.bHasInet ? prv_BuildIfaList(spec, &pbox->indev) : nullptr);
    }

    std::vector<kl_in_ifaddr*> oldLists;
    kl_irqflags_t flags;
    kl_write_lock_irqsave(&kl_dev_base_lock, &flags);
    // Every known device is cleared first, so one missing from specs is left off the list with
    // flags 0 and no IPv4 data, while its memory stays in place.
    for (DevBox* pbox : g_allDevices) {
        oldLists.push_back(pbox->indev.ifa_list);
        pbox->indev.ifa_list = nullptr;
        pbox->dev.ip_ptr = nullptr;
        pbox->dev.flags = 0;
        pbox->dev.next = nullptr;
    }
    kl_net_device** pplink = &g_pdevBase;
    *pplink = nullptr;
    for (size_t i = 0; i < order.size(); i++) {
        const KL_DevSpec& spec = specs[i];
        kl_net_device* pdev = &order[i]->dev;
        std::memset(pdev->name, 0, sizeof(pdev->name));
        std::strncpy(pdev->name, spec.name.c_str(), KL_IFNAMSIZ - 1);
        pdev->flags = spec.flags;
        pdev->mtu = spec.mtu;
        pdev->type = spec.type;
        pdev->hard_header_len = spec.hardHeaderLen;
        pdev->addr_len = spec.addrLen;
        std::memcpy(pdev->dev_addr, spec.addr, KL_MAX_ADDR_LEN);
        std::memcpy(pdev->broadcast, spec.broadcast, KL_MAX_ADDR_LEN);
        order[i]->indev.ifa_list = newLists[i];
        pdev->ip_ptr = spec.bHasInet ? &order[i]->indev : nullptr;
        *pplink = pdev;
        pplink = &pdev->next;
    }
    // The bump happens inside the write section, so a lookup that read the old generation cannot
    // finish its walk against the new list.
    prv_BumpRtGenId();
    kl_write_unlock_irqrestore(&kl_dev_base_lock, flags);
    // Old lists are freed only after unlock; by then no reader can still be walking them.
    for (kl_in_ifaddr* plist : oldLists) prv_FreeIfaList(plist);
}

void kl_devices_clear()
{
    // The empty sync takes every device off the list first, so none is listed when its box is
    // deleted.
    kl_devices_sync({});
    std::lock_guard<std::mutex> guard(g_syncMutex);
    for (DevBox* pbox : g_allDevices) delete pbox;
    g_allDevices.clear();
}

int kl_eth_header(kl_sk_buff* skb, kl_net_device* dev, uint16_t usType, const uint8_t* daddr, const uint8_t* saddr,
                  uint32_t /*ulLen*/)
{
    uint8_t* peth = kl_skb_push(skb, KL_ETH_HLEN);
    const uint8_t* psrc = saddr != nullptr ? saddr : dev->dev_addr;
    std::memcpy(peth + KL_ETH_ALEN, psrc, KL_ETH_ALEN);
    uint16_t usWire = htons(usType);
    std::memcpy(peth + 12, &usWire, 2);
    if (daddr != nullptr) {
        std::memcpy(peth, daddr, KL_ETH_ALEN);
        // A positive length means the header is complete; otherwise the destination is zeroed and
        // the negative length says it was not filled in.
        return static_cast<int>(KL_ETH_HLEN);
    }
    std::memset(peth, 0, KL_ETH_ALEN);
    return -static_cast<int>(KL_ETH_HLEN);
}

/* ---------------------------------------------------- packet-type handlers */

kl_packet_type kl_ip_packet_type = {htons(KL_ETH_P_IP), nullptr, kl_ip_rcv, nullptr, nullptr};

void kl_dev_add_pack(kl_packet_type* pt)
{
    kl_irqflags_t flags;
    kl_write_lock_irqsave(&g_ptypeLock, &flags);
    uint32_t ulChain = prv_Chain(pt->type);
    // A new handler goes in at the head of its chain, so it is walked before the handlers added
    // earlier.
    pt->next = g_aptypeChains[ulChain];
    g_aptypeChains[ulChain] = pt;
    kl_write_unlock_irqrestore(&g_ptypeLock, flags);
}

void kl_netproto_write_lock(kl_irqflags_t* pflags) { kl_write_lock_irqsave(&g_ptypeLock, pflags); }

void kl_netproto_write_unlock(kl_irqflags_t flags) { kl_write_unlock_irqrestore(&g_ptypeLock, flags); }

void kl_dev_remove_pack(kl_packet_type* pt)
{
    kl_irqflags_t flags;
    kl_write_lock_irqsave(&g_ptypeLock, &flags);
    // pp points at the link that holds the current entry, so unlinking is one store; a handler not
    // in the chain is left as it is.
    for (kl_packet_type** pp = &g_aptypeChains[prv_Chain(pt->type)]; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == pt) {
            *pp = pt->next;
            break;
        }
    }
    kl_write_unlock_irqrestore(&g_ptypeLock, flags);
}

kl_packet_type* kl_ptype_head(uint16_t usType)
{
    kl_read_lock(&g_ptypeLock);
    kl_packet_type* pt = g_aptypeChains[prv_Chain(usType)];
    kl_read_unlock(&g_ptypeLock);
    return pt;
}

int kl_netif_receive_skb(kl_sk_buff* skb)
{
    kl_context_scope ctx(KL_CTX_RECEIVE);
    int iResult = 0;
    kl_read_lock(&g_ptypeLock);
    kl_packet_type* pprev = nullptr;
    for (kl_packet_type* pt = g_aptypeChains[prv_Chain(skb->protocol)]; pt != nullptr; pt = pt->next) {
        if (pt->type != skb->protocol || (pt->dev != nullptr && pt->dev != skb->dev)) continue;
        // Each earlier match gets its own reference from kl_skb_get; the last match gets the
        // caller's buffer, and the result is what that last handler returns.
        if (pprev != nullptr) pprev->func(kl_skb_get(skb), skb->dev, pprev);
        pprev = pt;
    }
    if (pprev != nullptr)
        iResult = pprev->func(skb, skb->dev, pprev);
    else
        kl_kfree_skb(skb);
    kl_read_unlock(&g_ptypeLock);
    return iResult;
}

int kl_ip_rcv(kl_sk_buff* skb, kl_net_device* dev, kl_packet_type* /*pt*/)
{
    const KL_Backend* pbackend = g_pbackend.load();
    if (pbackend != nullptr) pbackend->deliver_local(skb, dev);
    // The backend only copies the bytes, so the buffer is freed here whether or not a backend is
    // installed.
    kl_kfree_skb(skb);
    return 0;
}

/* -------------------------------------------------- routes and transmission */

uint32_t kl_rt_genid() { return g_ulRtGenId.load(std::memory_order_acquire); }

void kl_routes_set(const std::vector<KL_Route>& routes)
{
    std::lock_guard<std::mutex> guard(g_routeMutex);
    g_routes = routes;
    prv_BumpRtGenId();
}

int kl_ip_route_output(kl_rtable** prt, uint32_t daddr, uint32_t saddr, uint32_t /*tos*/, int32_t oif)
{
    *prt = nullptr;
    uint32_t ulGateway = daddr;
    /* Read first: a change during the walk leaves the route already stale. */
    const uint32_t ulGenId = kl_rt_genid();
    kl_read_lock(&kl_dev_base_lock);
    kl_net_device* pdev = prv_StaticRoute(daddr, oif, &ulGateway);
    if (pdev == nullptr) pdev = prv_AttachedRoute(daddr, oif);
    if (pdev != nullptr) *prt = prv_NewRoute(pdev, daddr, saddr, ulGateway, ulGenId);
    kl_read_unlock(&kl_dev_base_lock);
    // Returns -101 when neither a static route nor an attached network matches, and -105 when
    // allocating the route fails.
    if (pdev == nullptr) return -101;
    return *prt != nullptr ? 0 : -105;
}

kl_dst_entry* kl_dst_clone(kl_dst_entry* pdst)
{
    pdst->refcnt.fetch_add(1);
    return pdst;
}

void kl_dst_release(kl_dst_entry* pdst)
{
    if (pdst == nullptr) return;
    // fetch_sub returns the old count, so 1 means this call dropped the last reference.
    if (pdst->refcnt.fetch_sub(1) == 1) prv_FreeRoute(pdst);
}

void kl_ip_rt_put(kl_rtable* prt)
{
    if (prt != nullptr) kl_dst_release(&prt->u_dst);
}

int kl_ip_output(kl_sk_buff* skb)
{
    // Returns -22 for a buffer without a route and -100 without a backend; the buffer is freed in
    // every case.
    int iResult = -22;
    const KL_Backend* pbackend = g_pbackend.load();
    if (skb->dst != nullptr) {
        // The route's destination entry is its first member, so the cast recovers the route and
        // its next hop.
        auto* prt = reinterpret_cast<kl_rtable*>(skb->dst);
        iResult = pbackend != nullptr ? pbackend->route_xmit(skb, skb->dst->dev, prt->rt_gateway) : -100;
    }
    kl_kfree_skb(skb);
    return iResult;
}

int kl_dev_queue_xmit(kl_sk_buff* skb)
{
    const KL_Backend* pbackend = g_pbackend.load();
    // The buffer is freed here whatever the backend returns; -100 means there is no device or no
    // backend.
    int iResult = skb->dev != nullptr && pbackend != nullptr ? pbackend->dev_xmit(skb) : -100;
    kl_kfree_skb(skb);
    return iResult;
}

void kl_arp_send(int type, int ptype, uint32_t dest_ip, kl_net_device* dev, uint32_t src_ip, const uint8_t* dest_hw,
                 const uint8_t* src_hw, const uint8_t* target_hw)
{
    constexpr uint32_t ulArpLen = 28;
    kl_sk_buff* skb = kl_alloc_skb(KL_ETH_HLEN + ulArpLen + 16, KL_GFP_ATOMIC);
    if (skb == nullptr) return;
    // The headroom leaves room for hard_header to push the 14-byte Ethernet header in front of the
    // 28 ARP bytes.
    kl_skb_reserve(skb, KL_ETH_HLEN + 16);
    uint8_t* parp = kl_skb_put(skb, ulArpLen);
    skb->dev = dev;
    skb->protocol = htons(KL_ETH_P_ARP);
    if (src_hw == nullptr) src_hw = dev->dev_addr;
    // A null destination sends to the device's broadcast address, and a null source uses the
    // device's own address.
    if (dest_hw == nullptr) dest_hw = dev->broadcast;
    dev->hard_header(skb, dev, KL_ETH_P_ARP, dest_hw, src_hw, skb->len);
    skb->mac_raw = skb->data;

    // Ethernet hardware type 1, the protocol type, then the address lengths 6 and 4 packed as
    // 0x0604, then the operation; all in wire order.
    const uint16_t ausHead[4] = {htons(1), htons(static_cast<uint16_t>(ptype)),
                                 htons(static_cast<uint16_t>(KL_ETH_ALEN << 8 | 4)),
                                 htons(static_cast<uint16_t>(type))};
    std::memcpy(parp, ausHead, 8);
    std::memcpy(parp + 8, src_hw, KL_ETH_ALEN);
    // Both IPv4 addresses are copied as given, so callers pass them in wire order; the sender pair
    // sits at offsets 8 and 14 and the target pair at 18 and 24.
    std::memcpy(parp + 14, &src_ip, 4);
    if (target_hw != nullptr)
        std::memcpy(parp + 18, target_hw, KL_ETH_ALEN);
    else
        std::memset(parp + 18, 0, KL_ETH_ALEN);
    std::memcpy(parp + 24, &dest_ip, 4);
    kl_dev_queue_xmit(skb);
}

/* -------------------------------------------------------------- the start */

void kl_core_reset_net()
{
    kl_irqflags_t flags;
    kl_write_lock_irqsave(&g_ptypeLock, &flags);
    // Emptying the chains drops every module handler; only the IPv4 handler is put back.
    for (kl_packet_type*& pt : g_aptypeChains) pt = nullptr;
    kl_write_unlock_irqrestore(&g_ptypeLock, flags);
    kl_dev_add_pack(&kl_ip_packet_type);
    // Clearing the routes also bumps the generation, so routes that are still held become stale.
    kl_routes_set({});
    kl_devices_clear();
}
