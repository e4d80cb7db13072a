/*
 * Internet checksums of the packets the module builds or rewrites.
 *
 * Every checksum is handled as the 16-bit value that lies in the packet's
 * memory: words are summed in memory order and the result is stored back
 * unchanged. The one's-complement sum does not depend on byte order, so the
 * stored value is the correct wire checksum without any swapping.
 *
 * Full sums are made only over headers the module writes itself; rewrites of
 * received packets update the checksums incrementally. Nothing here keeps
 * state or takes a lock.
 */
#pragma once

#include <cstdint>

/*
 * Checksum over one piece of a sum. piSum (may be null) carries the unfolded
 * running sum from piece to piece, pbOdd whether the previous piece ended in
 * the middle of a word (null counts as 0). Returns the checksum of everything
 * summed so far; a null buffer returns 0xFFFF and changes nothing.
 */
uint16_t EXC_naive_cksum(const uint8_t* pucBuf, int32_t iLen, int32_t* piSum, int32_t* pbOdd);

/* Computes and stores the IPv4 header checksum (over 4 x header length bytes); returns it. */
uint16_t EXC_set_ipcksum(uint8_t* pucIpHdr);

/*
 * Computes and stores the TCP checksum of a TCP/IP packet whose checksum field
 * the caller has set to 0. The total length is in network order; pucData,
 * when given, holds the payload that follows the TCP header.
 */
void EXC_CKCalculateTcpCkSum(uint8_t* pucIpHdr, const uint8_t* pucData);

/*
 * The same for a packet whose total-length field holds its value in host
 * order during the call; returns the checksum. Writes no traces.
 */
uint16_t EXC_set_tcpcksum(uint8_t* pucIpHdr, const uint8_t* pucData);

/* Incremental updates (values as they stand in memory): the new checksum after a field changed. */
uint16_t EXC_inc_cksum_short(uint16_t usOld, uint16_t usNew, uint16_t usOldCkSum);
uint16_t EXC_inc_cksum_long(uint32_t ulOld, uint32_t ulNew, uint16_t usOldCkSum);
