/*
 * Result codes and the small shared definitions of the executor core.
 *
 * Functions that can fail return a signed 32-bit result: 0 for success, a
 * negative code otherwise; the packet path adds its own answers. This is the
 * complete list; no other module invents values.
 */
#pragma once

#include <cstdint>

/* Packet and connection-code answers. */
constexpr int32_t EXC_FORWARD_CONN = 1;
constexpr int32_t EXC_PACKET_HANDLED = 1;
constexpr int32_t EXC_OK = 0;

constexpr int32_t EXC_ERR_FAILED = -1;
constexpr int32_t EXC_ERR_PORT_NO_ELEMENT = -2;
constexpr int32_t EXC_ERR_NO_CONN_RECORD = -2;
constexpr int32_t EXC_ERR_PORT_EXISTS = -3;
constexpr int32_t EXC_ERR_TOO_MANY_PORTS = -4;
constexpr int32_t EXC_ERR_NO_CLUSTER = -5;
constexpr int32_t EXC_ERR_CLUSTER_INIT = -6;
constexpr int32_t EXC_ERR_CLUSTER_NO_ELEMENT = -7;
constexpr int32_t EXC_ERR_CLUSTER_EXISTS = -8;
constexpr int32_t EXC_ERR_TOO_MANY_CLUSTERS = -9;
constexpr int32_t EXC_ERR_UNKNOWN_COMMAND = -10;
constexpr int32_t EXC_ERR_NO_SERVER = -11;
constexpr int32_t EXC_ERR_SERVER_NO_ELEMENT = -13;
constexpr int32_t EXC_ERR_SERVER_EXISTS = -14;
constexpr int32_t EXC_ERR_TOO_MANY_SERVERS = -15;
constexpr int32_t EXC_ERR_NO_POOL_ELEMENT = -16;
constexpr int32_t EXC_ERR_NO_CHUNK = -17;
constexpr int32_t EXC_ERR_PORT_INIT = -18;
constexpr int32_t EXC_ERR_NO_CONNECTION = -19;
constexpr int32_t EXC_ERR_RECORD_INIT = -20;
constexpr int32_t EXC_ERR_RECORD_NO_ELEMENT = -21;
constexpr int32_t EXC_ERR_RECORD_EXISTS = -22;
constexpr int32_t EXC_ERR_NO_PORT = -24;
constexpr int32_t EXC_ERR_PKT_NO_CLUSTER = -25;
constexpr int32_t EXC_ERR_NO_AFFINITY_RECORD = -26;
constexpr int32_t EXC_ERR_AFFINITY_NO_ELEMENT = -27;
constexpr int32_t EXC_ERR_AFFINITY_EXISTS = -28;
constexpr int32_t EXC_ERR_CLUSTER_IS_NFA = -33;
constexpr int32_t EXC_ERR_NO_LIVE_CONN = -34;
constexpr int32_t EXC_ERR_NFA_IS_CLUSTER = -35;
constexpr int32_t EXC_ERR_WEIGHT_BOUND = -36;
constexpr int32_t EXC_ERR_FTP_DATA_PORT = -37;
constexpr int32_t EXC_ERR_SERVER_DOWN = -38;
constexpr int32_t EXC_ERR_CONN_NOT_MADE = -39;
constexpr int32_t EXC_ERR_CMD_NO_SERVER = -40;
constexpr int32_t EXC_ERR_CMD_NO_PORT = -41;
constexpr int32_t EXC_ERR_CMD_NO_CLUSTER = -42;
constexpr int32_t EXC_ERR_SERVER_IS_CLUSTER = -43;
constexpr int32_t EXC_ERR_NO_RULE = -44;
constexpr int32_t EXC_ERR_RULE_NO_ELEMENT = -45;
constexpr int32_t EXC_ERR_RULE_EXISTS = -46;
constexpr int32_t EXC_ERR_TOO_MANY_RULES = -47;
constexpr int32_t EXC_ERR_NO_SERVER_LINK = -48;
constexpr int32_t EXC_ERR_LINK_NO_ELEMENT = -49;
constexpr int32_t EXC_ERR_LINK_EXISTS = -51;
constexpr int32_t EXC_ERR_CPA_NOT_SLAVE = -52;
constexpr int32_t EXC_ERR_CPA_IS_MASTER = -53;
constexpr int32_t EXC_ERR_CPA_NO_PORT = -54;
constexpr int32_t EXC_ERR_CPA_STICKY_DIFFERS = -55;
constexpr int32_t EXC_ERR_CPA_SERVERS_DIFFER = -56;
constexpr int32_t EXC_ERR_NO_HB_PAIR = -57;
constexpr int32_t EXC_ERR_COLLOCATED_REFUSED = -58;
constexpr int32_t EXC_ERR_STICKY_BITS = -59;
constexpr int32_t EXC_ERR_CPA_MASTER_IS_SLAVE = -61;
constexpr int32_t EXC_ERR_CPA_NOT_STICKY = -62;
constexpr int32_t EXC_DISCARD_PKT = -63;
constexpr int32_t EXC_PROCESS_PKT = -64;
constexpr int32_t EXC_ERR_NO_RETURN_ADDRESS = -65;
constexpr int32_t EXC_ERR_RAT_FULL = -67;
constexpr int32_t EXC_ERR_BAD_RETURN_ADDRESS = -76;
constexpr int32_t EXC_ERR_NO_EPHEMERAL_PORT = -68;
constexpr int32_t EXC_ERR_HTTP_INCOMPLETE = -69;
/* A request with more header lines than the parser's table holds: it cannot be read, however long one waits. */
constexpr int32_t EXC_ERR_HTTP_TOO_MANY_HEADERS = -86;
constexpr int32_t EXC_ERR_PATTERN = -70;
constexpr int32_t EXC_ERR_NO_FRAGMENT = -71;
constexpr int32_t EXC_ERR_FRAGMENT_NO_ELEMENT = -72;
constexpr int32_t EXC_ERR_FRAGMENT_EXISTS = -73;
constexpr int32_t EXC_ERR_AFFINITY_KIND = -84;
constexpr int32_t EXC_RESET_CONN = -85;
constexpr int32_t EXC_ERR_CPA_IS_SLAVE = -87;
constexpr int32_t EXC_ERR_SDA_NO_CLUSTER = -103;
constexpr int32_t EXC_ERR_SDA_NO_PORT = -104;
constexpr int32_t EXC_ERR_NOT_STICKY = -105;
constexpr int32_t EXC_ERR_SDA_NO_TABLE = -106;
constexpr int32_t EXC_ERR_SDA_BAD_SUBCOMMAND = -107;
constexpr int32_t EXC_ERR_SDA_STICKY_TIME = -108;

/* Addresses and ports travel in wire order; these convert without libc. */
constexpr uint16_t EXC_Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
constexpr uint32_t EXC_Swap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
/* Host is little-endian x86: wire order is the byte-swapped value. */
constexpr uint16_t EXC_Htons(uint16_t v) { return EXC_Swap16(v); }
constexpr uint16_t EXC_Ntohs(uint16_t v) { return EXC_Swap16(v); }
constexpr uint32_t EXC_Htonl(uint32_t v) { return EXC_Swap32(v); }
constexpr uint32_t EXC_Ntohl(uint32_t v) { return EXC_Swap32(v); }

/* An address in wire order from its four dotted octets. */
constexpr uint32_t EXC_WireAddr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 8) |
           (static_cast<uint32_t>(c) << 16) | (static_cast<uint32_t>(d) << 24);
}

constexpr uint32_t EXC_LOOPBACK_WIRE = EXC_WireAddr(127, 0, 0, 1);
