/*
 * Packet storage in the kernel module and the TCP segments the executor
 * builds on its own.
 *
 * A NetworkPacketStorage is a socket buffer: the core's opaque pointer and the
 * layer's kl_sk_buff* name the same object, and the two helpers below are the
 * only place that converts between them. The data starts at the IPv4 header;
 * the buffer's next pointer links a chain of buffered segments.
 *
 * Built segments start from the executor's 40-byte header template
 * (ucTcpIpHdrTemplate, filled once at start), the template's fields filled.
 * A SYN or SYN-ACK is 44 bytes on the wire: data offset 6, total length 44
 * and the MSS option. Every other built segment (ACK, FIN, reset) is the
 * template's 40 bytes with no option: the MSS option belongs only in a
 * segment with SYN (RFC 9293 3.7.1). usIpId is advanced only on the
 * receive path; the sequence seed only by the connection code under
 * lockConfig. Nothing here takes a lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "EXC_IPDataPacket.h"
#include "EXC_PacketStorage.h"
#include "KL_Kernel.h"

struct Executor;

inline kl_sk_buff* EXC_SkbOf(NetworkPacketStorage* pnps) { return reinterpret_cast<kl_sk_buff*>(pnps); }
inline NetworkPacketStorage* EXC_NpsOf(kl_sk_buff* skb) { return reinterpret_cast<NetworkPacketStorage*>(skb); }

/* The default header of built segments: IPv4 then TCP, no options. */
struct TcpIpHdrTemplate {
    IpHdr ip;
    TcpHdr tcp;
};
static_assert(sizeof(TcpIpHdrTemplate) == 40, "the template is 40 bytes");
static_assert(offsetof(TcpIpHdrTemplate, ip) == 0, "IPv4 header at 0");
static_assert(offsetof(TcpIpHdrTemplate, tcp) == 20, "TCP header at 20");

/* A built SYN or SYN-ACK on the wire: the template's headers and the MSS option. */
struct CbrSegment {
    IpHdr ip;
    TcpHdr tcp;
    uint8_t aucMssOption[4]; /* kind 2, length 4, MSS in wire order */
};
static_assert(sizeof(CbrSegment) == 44, "a built segment is 44 bytes");
static_assert(offsetof(CbrSegment, ip) == 0, "IPv4 header at 0");
static_assert(offsetof(CbrSegment, tcp) == 20, "TCP header at 20");
static_assert(offsetof(CbrSegment, aucMssOption) == 40, "MSS option at 40");

constexpr uint16_t EXC_CBR_SEGMENT_LEN = 44;
/* A built segment without SYN: the template's headers alone. */
constexpr uint16_t EXC_CBR_BARE_SEGMENT_LEN = 40;
static_assert(EXC_CBR_BARE_SEGMENT_LEN == sizeof(TcpIpHdrTemplate), "a bare segment is the template");
constexpr uint8_t EXC_TEMPLATE_TTL = 64;
constexpr uint8_t EXC_TCPOPT_MSS = 2;
constexpr uint8_t EXC_TCPOLEN_MSS = 4;

/*
 * Headers of a built segment: copies the template into pucHdr (40 bytes),
 * for a SYN or SYN-ACK writes the MSS option into pucOpt (the 4 bytes that
 * follow it; untouched for any other kind), takes the next identification
 * from *pusIpId and fills both checksums. 0, or -1 when the SPRC's iMod is
 * not a segment kind.
 */
int32_t EXC_iPHGenNewCbrHdrs(const uint8_t* pucTemplate, uint8_t* pucHdr, uint8_t* pucOpt, uint16_t* pusIpId,
                             SPRC* psprc);

/*
 * Builds a whole segment for iMod MOD_SENDSYNACK, MOD_SENDRST, MOD_SENDSYN,
 * MOD_SENDACK or MOD_SENDFIN, in new storage toward the SPRC's next hop
 * (44 bytes with the MSS option for a SYN or SYN-ACK, else 40).
 * 0 with *ppnps set, or -1 with *ppnps null and nothing left behind.
 */
int32_t EXC_iPktModCbr(Executor* pexec, NetworkPacketStorage** ppnps, SPRC* psprc);

/*
 * Rewrites each storage of a buffered chain for the proxy (ports, sequence
 * and acknowledgement numbers, the window when the SPRC gives one,
 * addresses) from a copy of the SPRC whose seq
 * advances by each segment's data length. 0 or the first failure; the SPRC
 * itself is unchanged.
 */
int32_t EXC_PHSendBufferedData(NetworkPacketStorage* pnpsFirst, SPRC* psprc);

/* One trace line for a packet (direction 1 received, else sent) when the level and its mask bit admit it. */
void EXC_vPHSniff(NetworkPacketStorage* pnps, uint8_t ucDirection, int32_t iLevel);
/* Multi-line dumps of an IPv4 header and of a TCP header. */
void EXC_vPHIpHdrLogDebug(int32_t iLevel, const uint8_t* pucIp);
void EXC_vPHTcpHdrLogDebug(int32_t iLevel, const uint8_t* pucTcp);
