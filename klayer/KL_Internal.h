/*
 * What the layer's parts share and the backends supply; not for the module.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KL_Kernel.h"

/*
 * A backend: where packets leave the layer. Each call works on a buffer that
 * the caller still owns (the caller frees it afterwards).
 */
struct KL_Backend {
    /* Hands an IPv4 packet (data at its header) to the machine's own IPv4 stack. */
    void (*deliver_local)(kl_sk_buff* skb, kl_net_device* dev);
    /* Sends an IPv4 packet on dev toward nexthop (wire order); 0 or negative. */
    int (*route_xmit)(kl_sk_buff* skb, kl_net_device* dev, uint32_t ulNextHop);
    /* Sends a whole frame (data at the link header) on skb->dev; 0 or negative. */
    int (*dev_xmit)(kl_sk_buff* skb);
};

/* Selects the backend (null: packets leaving the layer are dropped). */
void kl_set_backend(const KL_Backend* pbackend);

/* One address of a device as a backend reports it; wire order. */
struct KL_AddrSpec {
    uint32_t ulLocal;
    uint32_t ulMask;
    uint32_t ulBroadcast;
    uint8_t ucPrefixLen;
    bool bSecondary;
    std::string label;
};

/* One device as a backend reports it, in list order. */
struct KL_DevSpec {
    std::string name;
    int32_t ifindex;
    uint32_t flags;
    uint32_t mtu;
    uint16_t type;
    uint16_t hardHeaderLen;
    uint8_t addrLen;
    uint8_t addr[KL_MAX_ADDR_LEN];
    uint8_t broadcast[KL_MAX_ADDR_LEN];
    bool bHasInet;
    std::vector<KL_AddrSpec> addrs;
};

/*
 * Makes the device list equal to specs, in that order. Devices are matched
 * by ifindex and keep their objects; a device that is gone leaves the list.
 * Builds everything first and swaps under kl_dev_base_lock.
 */
void kl_devices_sync(const std::vector<KL_DevSpec>& specs);
/* The device with that index, listed or gone, or null. */
kl_net_device* kl_dev_by_index(int32_t ifindex);
/* Empties the list and frees every device (the layer is stopped, nothing refers to them). */
void kl_devices_clear();

/* A static route of the tests (wire order); checked before directly attached networks. */
struct KL_Route {
    uint32_t ulDst;
    uint32_t ulMask;
    uint32_t ulGateway; /* 0: directly attached */
    std::string dev;
};
void kl_routes_set(const std::vector<KL_Route>& routes);

/* Brings the layer's common state to the start: no handlers but the own IPv4 input, no timers, no devices. */
void kl_core_reset();
void kl_core_reset_net();
void kl_core_reset_timers();
void kl_core_reset_chrdevs();

/* One tick: advances kl_jiffies and runs the timers that expired, in timer context. */
void kl_timers_tick();
/* Time of day source: the real clock (default), or a fixed value that the tests advance. */
void kl_time_use_real();
void kl_time_set(int64_t llSec, int64_t llUsec);
void kl_time_advance_usec(int64_t llUsec);

/* Allocation failures on demand, counted from the next call (1 = the next one); 0 switches off. */
void kl_alloc_reset();
void kl_alloc_fail_from(uint32_t k);
void kl_alloc_fail_only(uint32_t k);
void kl_alloc_fail_atomic(bool bFail);
int64_t kl_alloc_live_count();

/* The texts of the violations so far (tests print them). */
std::vector<std::string> kl_debug_violation_texts();
void kl_debug_violations_clear();

/* Internet checksum over a buffer, folded and complemented, seeded with a partial sum. */
uint16_t kl_ip_checksum(const uint8_t* puc, uint32_t ulLen, uint32_t ulSeed);

/* The set of addresses whose ARP requests go unanswered (kl_arp_quiet_set), as last handed over. */
std::vector<uint32_t> kl_arp_quiet_get();
/* Runs applier (on a thread of its own) on every new set until kl_arp_quiet_stop, which also empties the set. */
using KL_ArpQuietApplier = void (*)(const std::vector<uint32_t>& addrs);
void kl_arp_quiet_start(KL_ArpQuietApplier applier);
void kl_arp_quiet_stop();
