/*
 * The executor's IPv4 receive hook and the execution of the decision's send
 * operations and the in-place rewrites of a TCP packet for NAT and for the
 * proxy; what it sends goes through the send side (EXC_Send.h).
 *
 * The hook works on one packet at a time and keeps nothing between packets.
 * Every packet it owns is released exactly once: handed to the machine's own
 * IPv4 input, handed to the output, freed, or taken into a connection's
 * buffered chain.
 */
#pragma once

#include <cstdint>

#include "EXC_IPDataPacket.h"
#include "EXC_Send.h"
#include "KL_Kernel.h"

/*
 * The hook: takes one received IPv4 packet (data at its header). 0 when the
 * packet went to the machine's IPv4 input or was not consumed, 1 when the
 * executor consumed it; after DST_COLOCATE the result of the IPv4 input.
 */
int EXC_ip_input(kl_sk_buff* skb, kl_net_device* dev, kl_packet_type* pt);

/*
 * Rewrites, in place, source and destination port, sequence and
 * acknowledgement number, the window when the SPRC gives one, and source and
 * destination address from the SPRC, with incremental checksum updates.
 * Returns 0.
 */
int32_t EXC_OSPktModProxy(kl_sk_buff* skb, SPRC* psprc);
