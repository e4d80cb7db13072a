/*
 * The parsed view of one received packet and the decision's answer.
 *
 * The receive hook fills an IPDataPacket on its stack for every TCP or UDP
 * packet it takes and hands it to EXC_EHandlePacket, which answers with an
 * HPRC: up to three send operations (SPRC) that the hook carries out in index
 * order. An IPDataPacket belongs to one call on one processor; the HPRC lives
 * on the caller's stack and is cleared by the decision before anything else.
 *
 * Addresses and ports are as they stand in the packet (wire order); sequence
 * and acknowledgement numbers are in host order.
 */
#pragma once

#include <cstdint>
#include <cstring>

#include "EXC_Host.h"

struct NetworkPacketStorage;
struct Executor;
struct Cluster;
struct Server;

/* TCP flag bits of IPDataPacket::f. */
constexpr uint8_t EXC_TCP_FIN = 0x01;
constexpr uint8_t EXC_TCP_SYN = 0x02;
constexpr uint8_t EXC_TCP_RST = 0x04;
constexpr uint8_t EXC_TCP_PSH = 0x08;
constexpr uint8_t EXC_TCP_ACK = 0x10;
constexpr uint8_t EXC_TCP_URG = 0x20;

/* Protocol kinds of IPDataPacket::iProtocol and of the decision. */
constexpr uint8_t EXC_IPDP_TCP = 1;
constexpr uint8_t EXC_IPDP_OTHER = 2;

/* The event of a TCP packet for the connection state machine. */
enum EXC_TCPEvents : int32_t {
    EXC_TCPE_SYN = 0,
    EXC_TCPE_ACK = 1,
    EXC_TCPE_FIN = 2,
    EXC_TCPE_SYNACK = 3,
    EXC_TCPE_FINACK = 4,
    EXC_TCPE_RST = 5,
    EXC_TCPE_UNSET = 6,
    EXC_TCPE_SYNFIN = 7, /* named, never produced */
    EXC_NUM_TCP_EVENTS = 8
};

/* The events' names as the dumps print them. */
inline constexpr const char* EXC_TCPEventNames[EXC_NUM_TCP_EVENTS] = {"SYN",    "ACK", "FIN",   "SYNACK",
                                                                      "FINACK", "RST", "UNSET", "SYNFIN"};

struct IPDataPacket {
    uint32_t da;
    uint16_t dp;
    uint32_t sa;
    uint16_t sp;
    uint8_t f;
    uint8_t tos;
    uint32_t seq;
    uint32_t ack;
    int32_t dlen;
    uint16_t usIpId;
    int32_t tcpe;
    NetworkPacketStorage* pnps;
    uint8_t iProtocol;
    uint16_t usFragOffset;
    uint8_t ucMoreFragments;
    uint8_t* pucCookie;
};

/* What a send operation does to or with the packet. */
constexpr int32_t MOD_NONE = 1;
constexpr int32_t MOD_GRE_ENCAP = 2;
constexpr int32_t MOD_NAT = 3;
constexpr int32_t MOD_SENDSYNACK = 4;
constexpr int32_t MOD_SENDDATA = 5;
constexpr int32_t MOD_SENDRST = 6;
constexpr int32_t MOD_SENDSYN = 7;
constexpr int32_t MOD_SENDACK = 8;
constexpr int32_t MOD_PROXY = 9;
constexpr int32_t MOD_SENDFIN = 10;

/* Where the result of a send operation goes. */
constexpr int32_t DST_NO_ACTION = 1;
constexpr int32_t DST_COLOCATE = 2;
constexpr int32_t DST_FORWARD_LAN = 3;
constexpr int32_t DST_DISCARD = 4;

/* One send operation. */
struct SPRC {
    int32_t iMod;
    int32_t iDst;
    uint32_t ulNextHopAddr;
    uint8_t dstmac[6];
    NetworkPacketStorage* pnpsBufData;
    uint16_t srcp;
    uint16_t dstp;
    uint32_t seq;
    uint32_t ack;
    uint32_t srca;
    uint32_t dsta;
    /*
     * Wire order: the chosen server's address, the outer destination of
     * MOD_GRE_ENCAP. Written with the rest while the decision holds
     * lockConfig, so that the send never reads a server that may be gone.
     */
    uint32_t ulServerAddr;
    /*
     * The window a segment the executor builds or sends of its own
     * (MOD_SENDDATA) advertises, when bWindow is set (0 too: a window
     * closed); without it a built segment has the template's and a sent
     * one keeps its own. Zeroed operations set none.
     */
    uint16_t usWindow;
    uint8_t bWindow;
};

/* A built segment advertises usWindow in place of the template's, whatever its value. */
inline void EXC_SPRCSetWindow(SPRC* psprc, uint16_t usWindow)
{
    psprc->usWindow = usWindow;
    psprc->bWindow = 1;
}

constexpr int32_t EXC_HPRC_MAX_OPERATIONS = 3;

/* The decision's answer: the send operations, carried out in index order. */
struct HPRC {
    int32_t bBuffered;
    int32_t iNumOperations;
    SPRC asprc[EXC_HPRC_MAX_OPERATIONS];
};

/*
 * The next free send operation of an answer, not yet counted; none when the
 * answer holds its three already (the decision never writes more than three
 * per packet). The one bound every writer of an answer goes through. A
 * writer counts the slot once it is written: the connection fills write
 * every field they own and leave what a caller set in the slot before them
 * (the proxy's buffer), then count it.
 */
inline SPRC* EXC_HPRCFreeOperation(HPRC* phprc)
{
    EXC_ASSERT(phprc->iNumOperations >= 0);
    if (phprc->iNumOperations < 0 || phprc->iNumOperations >= EXC_HPRC_MAX_OPERATIONS) return nullptr;
    return &phprc->asprc[phprc->iNumOperations];
}

/* The next send operation, zeroed and counted at once; none when the answer holds three. */
inline SPRC* EXC_HPRCNextOperation(HPRC* phprc)
{
    SPRC* psprc = EXC_HPRCFreeOperation(phprc);
    if (psprc == nullptr) return nullptr;
    std::memset(psprc, 0, sizeof(*psprc));
    phprc->iNumOperations++;
    return psprc;
}

/* Names of the MOD_* and DST_* values as the dumps print them ("unknown" for others). */
const char* EXC_SPRCModName(int32_t iMod);
const char* EXC_SPRCDstName(int32_t iDst);

/* Sets tcpe from the flags (first match: RST, SYN+ACK, FIN+ACK, SYN, FIN, ACK, else UNSET). Returns 0. */
int32_t EXC_IPDPSetEvent(IPDataPacket* pipdp);

/* One trace line per packet (direction 1 received, else sent), when TraceLevel >= iLevel and its mask bit is set. */
void EXC_IPDPSniff(IPDataPacket* pipdp, uint8_t ucDirection, int32_t iLevel);

/* Three-line dump of the descriptor under the trace rule. */
void EXC_IPDPLogDebug(IPDataPacket* pipdp, int32_t iLevel);

/* Dumps of the decision's answer and of one operation under the trace rule. */
void EXC_HPRCLogDebug(int32_t iLevel, int32_t iRC, HPRC* phprc);
void EXC_SPRCLogDebug(int32_t iLevel, SPRC* psprc);

/*
 * The one entry of the packet path. ucProtocol is EXC_IPDP_TCP or
 * EXC_IPDP_OTHER; bArrivedInGre is 1 for a packet unwrapped from a remote
 * dispatcher. Returns EXC_PROCESS_PKT (carry out *phprc) or EXC_DISCARD_PKT,
 * or for a TCP packet whatever the connection code answers. *ppcluster is the
 * packet's cluster once known and served here, *ppserver the server of the
 * record that handled the packet; both none otherwise. The caller holds no
 * executor lock. C linkage: the tests that script the decision find it by name.
 */
extern "C" int32_t EXC_EHandlePacket(Executor* pexec, IPDataPacket* pipdp, uint8_t ucProtocol,
                                     uint8_t bArrivedInGre, Cluster** ppcluster, Server** ppserver, HPRC* phprc);

/*
 * Whether ulAddress (wire order) is a cluster that this dispatcher forwards
 * for now (its high-availability machine lets it), that is whether the
 * decision could send a packet to it on toward a server. Takes lockConfig.
 */
bool EXC_EForwardsForAddress(Executor* pexec, uint32_t ulAddress);
