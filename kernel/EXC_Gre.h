/*
 * GRE encapsulation between dispatchers.
 *
 * High-availability messages and wide-area packets travel in IPv4/GRE with
 * one 28-byte outer header: a 20-byte IPv4 header (identification 0xDEAD,
 * TTL 32, no don't-fragment) and a GRE header with the key present. The key
 * tells the kind: EXC_GREKEY_HA for high-availability messages (whose
 * protocol-type field carries the sender's HA port), EXC_GREKEY_WAZT for
 * wide-area packets (protocol type 0x0800, payload the whole client packet).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "EXC_PacketStorage.h"
#include "KL_Kernel.h"

constexpr uint32_t EXC_GREKEY_HA = 0xBEEFFEED;
constexpr uint32_t EXC_GREKEY_WAZT = 0xDEADBEEF;
constexpr uint16_t EXC_GRE_FLAGS_KEY = 0x2000; /* key present, version 0 */
constexpr uint16_t EXC_GRE_PROTO_IP = 0x0800;
constexpr uint16_t EXC_GRE_IP_ID = 0xDEAD;
constexpr uint8_t EXC_GRE_TTL = 32;
constexpr uint32_t EXC_GRE_OUTER_LEN = 28;

/* The outer header on the wire; multi-byte fields in wire order. */
struct GreOuterHdr {
    IpHdr ip;
    uint16_t usGreFlags;
    uint16_t usGreProtocol;
    uint32_t ulGreKey;
};
static_assert(sizeof(GreOuterHdr) == EXC_GRE_OUTER_LEN, "the outer header is 28 bytes");
static_assert(offsetof(GreOuterHdr, ip) == 0, "IPv4 header at 0");
static_assert(offsetof(GreOuterHdr, usGreFlags) == 20, "GRE flags at 20");
static_assert(offsetof(GreOuterHdr, usGreProtocol) == 22, "GRE protocol type at 22");
static_assert(offsetof(GreOuterHdr, ulGreKey) == 24, "GRE key at 24");

/*
 * Writes the outer header at the start of the storage's data (the caller has
 * put usPayloadLen payload bytes 28 bytes after it) and sets the storage's
 * length to payload + 28. Addresses in wire order, protocol type and key in
 * host order; the next hop is not used here. Returns 0.
 */
int32_t EXC_unipacket(kl_sk_buff* skb, uint32_t ulSrc, uint32_t ulDst, uint32_t ulNextHop, uint16_t usProtocol,
                      uint16_t usPayloadLen, uint32_t ulKey);

/*
 * Replaces *ppskb by a wide-area GRE packet from NFA to ulDst that carries
 * it, in new storage toward ulNextHop (wire order). 0, or -1 with *ppskb
 * unchanged; the old packet is left to the caller either way.
 */
int32_t EXC_iEncapsulatePacket(kl_sk_buff** ppskb, uint32_t ulDst, uint32_t ulNextHop);
