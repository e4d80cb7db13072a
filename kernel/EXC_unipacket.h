/*
 * The executor's IPv4 receive hook and the execution of the decision's send
 * operations: transmission toward a next hop, new storage for built packets
 * and the in-place rewrites of a TCP packet for NAT and for the proxy.
 *
 * The hook works on one packet at a time and keeps nothing between packets.
 * Every packet it owns is released exactly once: handed to the machine's own
 * IPv4 input, handed to the output, freed, or taken into a connection's
 * buffered chain.
 */
#pragma once

#include <cstdint>

#include "EXC_IPDataPacket.h"
#include "KL_Kernel.h"

/*
 * The hook: takes one received IPv4 packet (data at its header). 0 when the
 * packet went to the machine's IPv4 input or was not consumed, 1 when the
 * executor consumed it; after DST_COLOCATE the result of the IPv4 input.
 */
int EXC_ip_input(kl_sk_buff* skb, kl_net_device* dev, kl_packet_type* pt);

/*
 * Transmits a packet on the route toward ulNextHop (wire order) unchanged.
 * 0: the output owns it now; -1: no device or no route, the caller still owns it.
 */
int32_t EXC_send_packet(kl_sk_buff* skb, uint32_t ulNextHop);

/*
 * New storage for an IPv4 packet of usIpTotLen bytes toward ulTarget (wire
 * order), with room for the device's link header; *ppucIpHdr is where the
 * caller writes the packet. Null when the length is 0, NFA is not set, no
 * device reaches the target or memory is short.
 */
kl_sk_buff* EXC_OSGetNewNetworkPacketStorage(uint32_t ulTarget, uint16_t usIpTotLen, uint8_t** ppucIpHdr);

/*
 * Rewrites, in place, source and destination port, sequence and
 * acknowledgement number and source and destination address from the SPRC,
 * with incremental checksum updates. Returns 0.
 */
int32_t EXC_OSPktModProxy(kl_sk_buff* skb, SPRC* psprc);
