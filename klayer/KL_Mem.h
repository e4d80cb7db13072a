/*
 * The memory backend of the kernel layer, for component tests.
 *
 * No sockets: a test makes devices and addresses, injects frames on a named
 * device (each runs through the packet-type handlers in receive context on
 * the test's thread), reads what left the layer (IPv4 packets sent on a route
 * with their next hop, whole frames sent on a device, ARP frames among them,
 * packets handed to the machine's own IPv4 input), sets routes, advances the
 * tick count and the time of day, and makes allocations fail on demand.
 * The records are kept under a mutex, so other threads may inject, tick and
 * read while a test loads and unloads the module.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KL_Kernel.h"

/* Starts the layer on this backend: no devices, no timers, jiffies 0, the clock fixed at llSec. */
void kl_mem_start(int64_t llSec = 1000000);
/* Stops it and frees every device (the module must be unloaded). */
void kl_mem_stop();

/* A device at the end of the list (Ethernet, MTU 1500, up); has_inet false: no IPv4 data. */
kl_net_device* kl_mem_add_device(const char* pszName, const uint8_t aucMac[6],
                                 uint32_t ulFlags = KL_IFF_UP | KL_IFF_BROADCAST | KL_IFF_RUNNING,
                                 bool bHasInet = true);
/*
 * An address at the end of the device's list: dotted text and prefix length;
 * label null means the device's name; the broadcast is the subnet's. The
 * address is secondary when an earlier address of the device has the same
 * subnet, unless iSecondary is 0 or 1.
 */
void kl_mem_add_address(const char* pszDev, const char* pszAddr, uint32_t ulPrefixLen, const char* pszLabel = nullptr,
                        int32_t iSecondary = -1);
void kl_mem_remove_device(const char* pszDev);

/* A route to dst/prefix through gateway (null: directly attached) on a device. */
void kl_mem_add_route(const char* pszDst, uint32_t ulPrefixLen, const char* pszGateway, const char* pszDev);

/*
 * Injects a whole Ethernet frame received on a device; non-IPv4 frames are
 * dropped. Its packet type follows its destination link address: broadcast,
 * multicast, the device's own (to this host) or another host's.
 */
void kl_mem_inject_frame(const char* pszDev, const std::vector<uint8_t>& frame);
/* Injects an IPv4 packet received on a device, sent to the device's own link address. */
void kl_mem_inject_ip(const char* pszDev, const std::vector<uint8_t>& packet);

struct KL_MemPacket {
    std::string dev;
    uint32_t ulNextHop; /* wire order; 0 for frames and local input */
    std::vector<uint8_t> bytes;
};
/* IPv4 packets sent on a route. */
std::vector<KL_MemPacket> kl_mem_routed();
/* Whole frames sent on a device (gratuitous ARP among them). */
std::vector<KL_MemPacket> kl_mem_frames();
/* The frames among kl_mem_frames that carry ARP. */
std::vector<KL_MemPacket> kl_mem_arp_frames();
/* IPv4 packets handed to the machine's own IPv4 input. */
std::vector<KL_MemPacket> kl_mem_local_input();
void kl_mem_clear_records();

/* Advances n ticks, each running the timers due; the time of day moves 10 ms per tick. */
void kl_mem_advance_ticks(uint32_t n);
void kl_mem_set_time(int64_t llSec, int64_t llUsec = 0);

/*
 * Allocations (kl_kmalloc, socket buffers): fail the k-th from now and every
 * later one, only the k-th, or every one that must not wait. 0 switches off.
 */
void kl_mem_fail_allocs_from(uint32_t k);
void kl_mem_fail_alloc_only(uint32_t k);
void kl_mem_fail_atomic_allocs(bool bFail);
int64_t kl_mem_live_allocations();

/* Address in wire order from dotted text. */
uint32_t kl_mem_addr(const char* pszDotted);
