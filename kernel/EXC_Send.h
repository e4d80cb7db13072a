/*
 * The module's send side: new storage for an outgoing IPv4 packet with room
 * for the link header (the built segment, the GRE copy and the
 * high-availability message all start here), and transmission toward a next
 * hop.
 */
#pragma once

#include <cstdint>

#include "KL_Kernel.h"

/* Why no storage was made; each caller traces and counts its own way. */
enum class EXC_SendFault : uint8_t { None, NoNfa, NoDevice, TooLong, NoMemory };

struct EXC_SendStorage {
    kl_sk_buff* skb;      /* null unless eFault is None */
    EXC_SendFault eFault;
    uint32_t ulLinkRoom;  /* the device's link header rounded up to 16 (0 before the device is known) */
};

/*
 * Storage for an IPv4 packet of ulIpLen bytes toward ulTarget (wire order):
 * the link header written in front, data at the IPv4 header, length ulIpLen,
 * device set, and the route toward ulTarget when one exists. Fails, in this order, when NFA is not set, no device reaches the
 * target, the length does not fit the 16-bit IPv4 total length, or memory is
 * short. Counts nothing.
 */
EXC_SendStorage EXC_SendNewStorage(uint32_t ulTarget, uint32_t ulIpLen);

/*
 * Transmits a packet on the route toward ulNextHop (wire order) unchanged.
 * 0: the output owns it now; -1: no device or no route, the caller still owns it.
 * Storage from EXC_SendNewStorage for the same next hop already carries its
 * route. A next hop is walked (devices, then routes) once and kept until the
 * layer's devices, addresses or routes change: no lookup object per packet.
 */
int32_t EXC_send_packet(kl_sk_buff* skb, uint32_t ulNextHop);

/* Drops every kept next hop and its route reference (the module's unload). */
void EXC_SendForgetNextHops();

/*
 * New storage for an IPv4 packet of usIpTotLen bytes toward ulTarget (wire
 * order), with room for the device's link header; *ppucIpHdr is where the
 * caller writes the packet. Null when the length is 0, NFA is not set, no
 * device reaches the target or memory is short (counted in CntNoNPSAvail).
 */
kl_sk_buff* EXC_OSGetNewNetworkPacketStorage(uint32_t ulTarget, uint16_t usIpTotLen, uint8_t** ppucIpHdr);
