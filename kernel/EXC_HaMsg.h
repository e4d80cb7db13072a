/*
 * High-availability messages: the header and records two dispatchers of a
 * pair exchange inside a GRE packet (key EXC_GREKEY_HA, protocol type the
 * machine's HA port), their building and sending, their receipt, the
 * partner lists and the gratuitous ARP that announces a cluster address.
 *
 * Header integers and counts are little-endian (both ends are x86 hosts);
 * addresses and ports travel in network order as the records hold them.
 * The format carries no authentication: the heartbeat link should be a
 * network of its own.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "EXC_HaFsm.h"
#include "EXC_HaQueue.h"

constexpr uint16_t HA_VERSION = 0x0300;

struct HaHeader {
    uint16_t oldCmd;
    uint16_t vers;
    uint32_t fsmAddr;
    uint16_t cmd;
    uint16_t recnb;
};
static_assert(sizeof(HaHeader) == 12, "HaHeader is 12 bytes");
static_assert(offsetof(HaHeader, oldCmd) == 0);
static_assert(offsetof(HaHeader, vers) == 2);
static_assert(offsetof(HaHeader, fsmAddr) == 4);
static_assert(offsetof(HaHeader, cmd) == 8);
static_assert(offsetof(HaHeader, recnb) == 10);

struct HaReachRecord {
    uint32_t addr;
    uint32_t mask;
    uint8_t type;
    uint8_t status;
    uint8_t aucReserved[10];
};
static_assert(sizeof(HaReachRecord) == 20, "HaReachRecord is 20 bytes");
static_assert(offsetof(HaReachRecord, addr) == 0);
static_assert(offsetof(HaReachRecord, mask) == 4);
static_assert(offsetof(HaReachRecord, type) == 8);
static_assert(offsetof(HaReachRecord, status) == 9);
static_assert(sizeof(HaDbRecord) <= EXC_Q_INLINE_SIZE && sizeof(HaReachRecord) <= EXC_Q_INLINE_SIZE);

/* Most records per message: queued updates, a full-copy step, a whole target list, queued reach changes. */
constexpr uint32_t HA_MAX_DB_UPDATE = 26;
constexpr uint32_t HA_MAX_DB_SYNC = 28;
constexpr uint32_t HA_MAX_REACH_LIST = 32;
constexpr uint32_t HA_MAX_REACH_CHANGES = (HA_SENDBUF_SIZE - sizeof(HaHeader)) / sizeof(HaReachRecord);
static_assert(HA_MAX_REACH_CHANGES == 199, "the buffer holds 199 reach changes");
/* The update test: stop before the length passes 1,199. */
constexpr uint32_t HA_DB_UPDATE_LIMIT = 1199;
/* The bytes of an HaDbRecord that carry meaning for a plain record (0 to 25). */
constexpr uint32_t HA_DB_PLAIN_BYTES = 26;

/* Builds one message in the machine's buffer and sends it to ulDst (nothing for 0). */
void ZtrHaSnd(HaFsm* pfsm, uint32_t ulDst, uint16_t usCmd);
/* Wraps a message in the outer header and transmits it; 0 when handed to the output. */
int32_t ZtrHaXmit(uint32_t ulSrc, uint32_t ulDst, const uint8_t* pucMsg, uint32_t ulLen, uint16_t usPort);
/*
 * ZtrHaRcv, a received message, is a host operation with C linkage
 * (EXC_Host.h): pucMsg points behind the 28-byte outer header of the packet
 * that carried it (the receive hook passes only packets whose IPv4 header is
 * 20 bytes and that are not fragments), ulLen bytes follow.
 */
/* 0, or -1 when no device reaches the address. */
int32_t gratuitous_arp(uint32_t ulAddr);

/* A replicated record is filled from a connection record by EXC_CRFillHaRecord (EXC_ConnectionRecord.h). */

/* One full-copy step: at least one ZT_DB_SYNC_RSP message, ending at a bucket boundary. */
void EXC_HaFullCopyStep(HaFsm* pfsm, uint32_t ulSrc, uint32_t ulDst);

/* The first pair's remote address for a local one, and the reverse; 0 found, -1 not. */
int32_t EXC_getRemoteAddressHB(HaFsm* pfsm, uint32_t ulLocal, uint32_t* pulRemote);
int32_t EXC_getLocalAddressHB(HaFsm* pfsm, uint32_t ulRemote, uint32_t* pulLocal);

/*
 * Answers to ARP requests for the cluster addresses: on while a configured
 * machine is active or idle, off while it stands by (the layer keeps a
 * filter of the addresses whose requests are dropped on arrival).
 */
void HaEnableArp(HaFsm* pfsm);
void HaDisableArp(HaFsm* pfsm);
/* Recomputes the set of cluster addresses whose ARP requests go unanswered and hands it to the layer. */
void EXC_HaSyncArpQuiet(Executor* pexec);
