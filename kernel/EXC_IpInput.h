/*
 * The executor's IPv4 receive hook, installed at load ahead of the kernel's
 * own IPv4 input (ztip_packet_type).
 */
#pragma once

#include "KL_Kernel.h"

/*
 * Takes one received IPv4 packet (data at its header). 0 when the packet went
 * to the kernel's IPv4 input or was not consumed, 1 when the executor
 * consumed it.
 */
int EXC_ip_input(kl_sk_buff* skb, kl_net_device* dev, kl_packet_type* pt);
