/*
 * Packet storage as the executor core sees it.
 *
 * A NetworkPacketStorage is one received or built IPv4 packet; the core never
 * looks inside it except through the host's storage calls (EXC_Host.h). Its
 * data starts at the IPv4 header; storages are chained through their own next link (a connection's
 * buffered client segments, in arrival order). What a storage is belongs to
 * the host: a socket buffer in the kernel module, nothing in the user-space
 * library (which has no packet path and answers with empty versions).
 *
 * The wire headers and their field accessors need no host: they read the
 * bytes of a header in place and return host order. Headers may lie at any
 * alignment, so every field is copied out byte-wise.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "EXC_Host.h"
#include "EXC_Types.h"

struct NetworkPacketStorage;
struct IPDataPacket;

/* ------------------------------------------------------------ wire headers */

constexpr uint8_t EXC_IPPROTO_TCP = 6;
constexpr uint8_t EXC_IPPROTO_UDP = 17;
constexpr uint8_t EXC_IPPROTO_GRE = 47;

constexpr uint32_t EXC_IP_HDR_LEN = 20;  /* without options */
constexpr uint32_t EXC_TCP_HDR_LEN = 20; /* without options */
constexpr uint32_t EXC_UDP_HDR_LEN = 8;

constexpr uint16_t EXC_IP_DF = 0x4000;
constexpr uint16_t EXC_IP_MF = 0x2000;
constexpr uint16_t EXC_IP_OFFMASK = 0x1FFF;

/* IPv4 header without options; multi-byte fields in wire order. */
struct IpHdr {
    uint8_t ucVerHlen; /* version (high 4 bits), header length in words (low 4 bits) */
    uint8_t ucTos;
    uint16_t usTotLen;
    uint16_t usId;
    uint16_t usFragOff; /* DF, MF and the 13-bit offset */
    uint8_t ucTtl;
    uint8_t ucProtocol;
    uint16_t usCkSum;
    uint32_t ulSrcAddr;
    uint32_t ulDstAddr;
};
static_assert(sizeof(IpHdr) == 20, "IpHdr is 20 bytes");
static_assert(offsetof(IpHdr, ucVerHlen) == 0, "version and length at 0");
static_assert(offsetof(IpHdr, ucTos) == 1, "tos at 1");
static_assert(offsetof(IpHdr, usTotLen) == 2, "total length at 2");
static_assert(offsetof(IpHdr, usId) == 4, "identification at 4");
static_assert(offsetof(IpHdr, usFragOff) == 6, "flags and offset at 6");
static_assert(offsetof(IpHdr, ucTtl) == 8, "ttl at 8");
static_assert(offsetof(IpHdr, ucProtocol) == 9, "protocol at 9");
static_assert(offsetof(IpHdr, usCkSum) == 10, "checksum at 10");
static_assert(offsetof(IpHdr, ulSrcAddr) == 12, "source at 12");
static_assert(offsetof(IpHdr, ulDstAddr) == 16, "destination at 16");

/* TCP header without options; multi-byte fields in wire order. */
struct TcpHdr {
    uint16_t usSrcPort;
    uint16_t usDstPort;
    uint32_t ulSeq;
    uint32_t ulAck;
    uint8_t ucDataOff; /* header length in words (high 4 bits) */
    uint8_t ucFlags;
    uint16_t usWindow;
    uint16_t usCkSum;
    uint16_t usUrp;
};
static_assert(sizeof(TcpHdr) == 20, "TcpHdr is 20 bytes");
static_assert(offsetof(TcpHdr, usSrcPort) == 0, "source port at 0");
static_assert(offsetof(TcpHdr, usDstPort) == 2, "destination port at 2");
static_assert(offsetof(TcpHdr, ulSeq) == 4, "sequence at 4");
static_assert(offsetof(TcpHdr, ulAck) == 8, "acknowledgement at 8");
static_assert(offsetof(TcpHdr, ucDataOff) == 12, "data offset at 12");
static_assert(offsetof(TcpHdr, ucFlags) == 13, "flags at 13");
static_assert(offsetof(TcpHdr, usWindow) == 14, "window at 14");
static_assert(offsetof(TcpHdr, usCkSum) == 16, "checksum at 16");
static_assert(offsetof(TcpHdr, usUrp) == 18, "urgent pointer at 18");

/*
 * The window of every segment the executor builds. They carry no window
 * scale, so a client's view of the window is never scaled: this one while
 * the executor alone answers it, a server's (at most 65,535) once spliced.
 */
constexpr uint16_t EXC_TEMPLATE_WINDOW = 1024;
constexpr uint32_t EXC_UNSCALED_WINDOW_MAX = 65535;

/* UDP header; fields in wire order. */
struct UdpHdr {
    uint16_t usSrcPort;
    uint16_t usDstPort;
    uint16_t usLen;
    uint16_t usCkSum;
};
static_assert(sizeof(UdpHdr) == 8, "UdpHdr is 8 bytes");
static_assert(offsetof(UdpHdr, usSrcPort) == 0, "source port at 0");
static_assert(offsetof(UdpHdr, usDstPort) == 2, "destination port at 2");
static_assert(offsetof(UdpHdr, usLen) == 4, "length at 4");
static_assert(offsetof(UdpHdr, usCkSum) == 6, "checksum at 6");

/* A field as it stands in memory (no byte swapping), at any alignment. */
inline uint16_t EXC_PHRead16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
inline uint32_t EXC_PHRead32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
inline void EXC_PHWrite16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof(v)); }
inline void EXC_PHWrite32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof(v)); }

/* ------------------------------------------------------- header accessors */

/* Header lengths in bytes, from the header-length and data-offset fields. */
inline uint32_t EXC_PHGetIpHdrLen(const uint8_t* pucIp) { return 4u * (pucIp[offsetof(IpHdr, ucVerHlen)] & 0x0Fu); }
inline uint32_t EXC_PHGetTcpHdrLen(const uint8_t* pucTcp) { return 4u * (pucTcp[offsetof(TcpHdr, ucDataOff)] >> 4); }

inline uint16_t EXC_PHGetIpTotLenHostOrd(const uint8_t* pucIp)
{
    return EXC_Ntohs(EXC_PHRead16(pucIp + offsetof(IpHdr, usTotLen)));
}
inline uint16_t EXC_PHGetIpIdHostOrd(const uint8_t* pucIp)
{
    return EXC_Ntohs(EXC_PHRead16(pucIp + offsetof(IpHdr, usId)));
}
inline uint16_t EXC_PHGetTcpSrcPortHostOrd(const uint8_t* pucTcp)
{
    return EXC_Ntohs(EXC_PHRead16(pucTcp + offsetof(TcpHdr, usSrcPort)));
}
inline uint16_t EXC_PHGetTcpDstPortHostOrd(const uint8_t* pucTcp)
{
    return EXC_Ntohs(EXC_PHRead16(pucTcp + offsetof(TcpHdr, usDstPort)));
}
inline uint16_t EXC_PHGetTcpWindowHostOrd(const uint8_t* pucTcp)
{
    return EXC_Ntohs(EXC_PHRead16(pucTcp + offsetof(TcpHdr, usWindow)));
}
inline uint16_t EXC_PHGetTcpUrp(const uint8_t* pucTcp) { return EXC_Ntohs(EXC_PHRead16(pucTcp + offsetof(TcpHdr, usUrp))); }
inline uint16_t EXC_PHGetUdpSrcPortHostOrd(const uint8_t* pucUdp)
{
    return EXC_Ntohs(EXC_PHRead16(pucUdp + offsetof(UdpHdr, usSrcPort)));
}
inline uint16_t EXC_PHGetUdpDstPortHostOrd(const uint8_t* pucUdp)
{
    return EXC_Ntohs(EXC_PHRead16(pucUdp + offsetof(UdpHdr, usDstPort)));
}
inline uint16_t EXC_PHGetUdpLenHostOrd(const uint8_t* pucUdp)
{
    return EXC_Ntohs(EXC_PHRead16(pucUdp + offsetof(UdpHdr, usLen)));
}

/* The TCP header of a packet: the IPv4 header + 4 x its header-length field. */
inline uint8_t* EXC_PHGetTcpHdrFromIpHdr(uint8_t* pucIp) { return pucIp + EXC_PHGetIpHdrLen(pucIp); }

/* The storage calls the host supplies (EXC_NPSGetData, EXC_PHFreeNetworkPacketStorage, ...) are in EXC_Host.h. */

/* A stored packet's TCP payload length, 0 when the host answers none or less. */
inline uint32_t EXC_NPSPayloadLen(NetworkPacketStorage* pnps)
{
    const int32_t iLen = EXC_PHGetTcpDataLen(pnps);
    return iLen > 0 ? static_cast<uint32_t>(iLen) : 0;
}
