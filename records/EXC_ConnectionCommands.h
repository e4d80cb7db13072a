/*
 * Payload layouts of the connection, affinity and diagnostic commands:
 * connection records made and removed by hand (34, 63), the connection dump
 * (39), the affinity report (52), server-directed affinity (59), the debug
 * sub-commands and counters (53), the network-interface stubs (55, 62),
 * bytes and bytes per second (65, 66), the half-open report (67), the
 * attacking-address report (68) and the eight-argument hook (69).
 *
 * As in EXC_Commands.h, every payload starts with the 16-byte UCBHeader so
 * each field sits at its record offset; "net" marks wire order. Where a
 * command answers over its own inputs, two views share the record: the
 * command reads every input before it writes the first output.
 *
 * The executor fills these records one field at a time from its own
 * objects, never by copying an in-memory structure (those hold pointers).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "EXC_CommandRecord.h"

/* ---- connection key (commands 34 and 63; record length 40) ---- */

struct ConnectionKeyPayload {
    UCBHeader h;
    uint16_t usClientPort; /* compared with the stored client port as it is (wire order) */
    uint8_t aucUnused18[2];
    uint32_t ulClientAddr; /* net */
    uint16_t usClusterPort; /* net */
    uint8_t aucUnused26[2];
    uint32_t ulUnread28;
    uint32_t ulServerIdKey;
    uint32_t ulClusterAddr; /* net */
};
static_assert(sizeof(ConnectionKeyPayload) == 40);
static_assert(offsetof(ConnectionKeyPayload, usClientPort) == 16);
static_assert(offsetof(ConnectionKeyPayload, ulClientAddr) == 20);
static_assert(offsetof(ConnectionKeyPayload, usClusterPort) == 24);
static_assert(offsetof(ConnectionKeyPayload, ulUnread28) == 28);
static_assert(offsetof(ConnectionKeyPayload, ulServerIdKey) == 32);
static_assert(offsetof(ConnectionKeyPayload, ulClusterAddr) == 36);

/* ---- connection dump (command 39; record length 64016) ---- */

/* One connection record as the dump writes it; the three references are always 0. */
struct ConnectionDumpRecord {
    uint32_t ulClusterAddr; /* net */
    uint32_t clientAddr;    /* net */
    uint16_t ulClusterPort; /* net */
    uint16_t usClientPort;  /* net */
    uint32_t ulPoolRef;
    int32_t iHTI;
    uint32_t ts;
    uint32_t tib;
    uint32_t ulServerAddr; /* net; 0 without a server */
    uint32_t ulBufferedRef;
    uint32_t ulPartnerRef;
    uint32_t seq;
    uint32_t ack;
    uint32_t ulSeqToServer;
    uint32_t ulSeqToClient;
    uint8_t ucFlags;
    uint8_t ucPreviousTCPState;
    uint8_t ucCurrentTCPState;
    uint8_t bSendACK;
};
static_assert(sizeof(ConnectionDumpRecord) == 60);
static_assert(offsetof(ConnectionDumpRecord, ulClusterAddr) == 0);
static_assert(offsetof(ConnectionDumpRecord, clientAddr) == 4);
static_assert(offsetof(ConnectionDumpRecord, ulClusterPort) == 8);
static_assert(offsetof(ConnectionDumpRecord, usClientPort) == 10);
static_assert(offsetof(ConnectionDumpRecord, ulPoolRef) == 12);
static_assert(offsetof(ConnectionDumpRecord, iHTI) == 16);
static_assert(offsetof(ConnectionDumpRecord, ts) == 20);
static_assert(offsetof(ConnectionDumpRecord, tib) == 24);
static_assert(offsetof(ConnectionDumpRecord, ulServerAddr) == 28);
static_assert(offsetof(ConnectionDumpRecord, ulBufferedRef) == 32);
static_assert(offsetof(ConnectionDumpRecord, ulPartnerRef) == 36);
static_assert(offsetof(ConnectionDumpRecord, seq) == 40);
static_assert(offsetof(ConnectionDumpRecord, ack) == 44);
static_assert(offsetof(ConnectionDumpRecord, ulSeqToServer) == 48);
static_assert(offsetof(ConnectionDumpRecord, ulSeqToClient) == 52);
static_assert(offsetof(ConnectionDumpRecord, ucFlags) == 56);
static_assert(offsetof(ConnectionDumpRecord, ucPreviousTCPState) == 57);
static_assert(offsetof(ConnectionDumpRecord, ucCurrentTCPState) == 58);
static_assert(offsetof(ConnectionDumpRecord, bSendACK) == 59);

/* The filters of command 39; 0 matches anything. */
struct ConnectionInfoQuery {
    UCBHeader h;
    uint32_t ulClientAddr;  /* net */
    uint32_t ulClientPort;  /* the 16-bit port as stored */
    uint32_t ulClusterAddr; /* net */
    uint32_t ulClusterPort; /* the 16-bit port as stored */
    uint32_t ulServerAddr;  /* net */
    uint32_t ulUnread36;
    uint32_t ulDetail; /* not 0: dump the records */
};
static_assert(sizeof(ConnectionInfoQuery) == 44);
static_assert(offsetof(ConnectionInfoQuery, ulClientAddr) == 16);
static_assert(offsetof(ConnectionInfoQuery, ulClientPort) == 20);
static_assert(offsetof(ConnectionInfoQuery, ulClusterAddr) == 24);
static_assert(offsetof(ConnectionInfoQuery, ulClusterPort) == 28);
static_assert(offsetof(ConnectionInfoQuery, ulServerAddr) == 32);
static_assert(offsetof(ConnectionInfoQuery, ulDetail) == 40);

/* Dump items start before offset 63,956: at most 1,066 of them. */
constexpr uint32_t EXC_CONN_DUMP_END = 63956;
constexpr uint32_t EXC_CONN_DUMP_MAX = 1066;

/* The answer of command 39. */
struct ConnectionInfoAnswer {
    UCBHeader h;
    uint32_t ulCount;
    uint32_t ulBufferedPackets;
    uint32_t ulTimeNow;
    ConnectionDumpRecord aItems[EXC_CONN_DUMP_MAX];
};
static_assert(offsetof(ConnectionInfoAnswer, ulCount) == 16);
static_assert(offsetof(ConnectionInfoAnswer, ulBufferedPackets) == 20);
static_assert(offsetof(ConnectionInfoAnswer, ulTimeNow) == 24);
static_assert(offsetof(ConnectionInfoAnswer, aItems) == 28);
static_assert(offsetof(ConnectionInfoAnswer, aItems) + (EXC_CONN_DUMP_MAX - 1) * 60 < EXC_CONN_DUMP_END);
static_assert(offsetof(ConnectionInfoAnswer, aItems) + EXC_CONN_DUMP_MAX * 60 >= EXC_CONN_DUMP_END);
static_assert(sizeof(ConnectionInfoAnswer) <= UCB_SIZE);

/* ---- affinity records (items of commands 52 and 59) ---- */

constexpr uint32_t EXC_AFFINITY_DUMP_SSL_ID = 32;

struct AffinityDumpRecord {
    uint32_t ulClientAddr; /* net; masked; 0 in SSL records */
    uint32_t ulServerAddr; /* net */
    uint32_t ulServerIdKey; /* command 52 only */
    uint32_t num;
    uint32_t age; /* command 59, sub-commands 1 and 2: the item's result */
    uint16_t usSslIdLength; /* command 52 only */
    uint8_t aucSslId[EXC_AFFINITY_DUMP_SSL_ID]; /* command 52 only */
    uint8_t aucUnused54[2];
};
static_assert(sizeof(AffinityDumpRecord) == 56);
static_assert(offsetof(AffinityDumpRecord, ulClientAddr) == 0);
static_assert(offsetof(AffinityDumpRecord, ulServerAddr) == 4);
static_assert(offsetof(AffinityDumpRecord, ulServerIdKey) == 8);
static_assert(offsetof(AffinityDumpRecord, num) == 12);
static_assert(offsetof(AffinityDumpRecord, age) == 16);
static_assert(offsetof(AffinityDumpRecord, usSslIdLength) == 20);
static_assert(offsetof(AffinityDumpRecord, aucSslId) == 22);

/* Affinity items start before offset 63,960: at most 1,142 of them. */
constexpr uint32_t EXC_AFFINITY_DUMP_END = 63960;
constexpr uint32_t EXC_AFFINITY_DUMP_MAX = 1142;

/* Command 52. In: cluster, port, detail flag (at 40). Out: time, mask, kind, count (at 40), items. */
struct AffinityInfoPayload {
    UCBHeader h;
    uint8_t aucUnused16[8];
    uint32_t ulTimeNow;
    uint32_t ulClusterAddr; /* net */
    uint32_t ulStickyMask;  /* net */
    uint16_t usPort;        /* net */
    uint16_t usAffinityType;
    uint32_t ulDetailOrCount;
    AffinityDumpRecord aItems[EXC_AFFINITY_DUMP_MAX];
    uint8_t aucRest[20];
};
static_assert(sizeof(AffinityInfoPayload) == UCB_SIZE);
static_assert(offsetof(AffinityInfoPayload, ulTimeNow) == 24);
static_assert(offsetof(AffinityInfoPayload, ulClusterAddr) == 28);
static_assert(offsetof(AffinityInfoPayload, ulStickyMask) == 32);
static_assert(offsetof(AffinityInfoPayload, usPort) == 36);
static_assert(offsetof(AffinityInfoPayload, usAffinityType) == 38);
static_assert(offsetof(AffinityInfoPayload, ulDetailOrCount) == 40);
static_assert(offsetof(AffinityInfoPayload, aItems) == 44);
static_assert(offsetof(AffinityInfoPayload, aItems) + (EXC_AFFINITY_DUMP_MAX - 1) * 56 < EXC_AFFINITY_DUMP_END);
static_assert(offsetof(AffinityInfoPayload, aItems) + EXC_AFFINITY_DUMP_MAX * 56 >= EXC_AFFINITY_DUMP_END);
static_assert(sizeof(AffinityInfoPayload) <= UCB_SIZE);

/* ---- server-directed affinity (command 59; record length 64016) ---- */

constexpr uint32_t EXC_SDA_INSERT = 1;
constexpr uint32_t EXC_SDA_DELETE = 2;
constexpr uint32_t EXC_SDA_DELETE_ALL = 3;
constexpr uint32_t EXC_SDA_COLLECT_LIST = 4;
constexpr uint32_t EXC_SDA_LIST = 173;

struct ServerDirectedAffinityPayload {
    UCBHeader h;
    uint32_t ulSubCommand;
    int32_t iAnswer;
    uint32_t ulTimeNow;
    uint32_t ulClusterAddr; /* net */
    uint8_t aucUnused32[4];
    uint16_t usPort; /* net */
    uint8_t aucUnused38[2];
    uint32_t ulCount; /* in: items given; out: items listed (sub-commands 4 and 173) */
    AffinityDumpRecord aItems[EXC_AFFINITY_DUMP_MAX];
    uint8_t aucRest[20];
};
static_assert(sizeof(ServerDirectedAffinityPayload) == UCB_SIZE);
static_assert(offsetof(ServerDirectedAffinityPayload, ulSubCommand) == 16);
static_assert(offsetof(ServerDirectedAffinityPayload, iAnswer) == 20);
static_assert(offsetof(ServerDirectedAffinityPayload, ulTimeNow) == 24);
static_assert(offsetof(ServerDirectedAffinityPayload, ulClusterAddr) == 28);
static_assert(offsetof(ServerDirectedAffinityPayload, usPort) == 36);
static_assert(offsetof(ServerDirectedAffinityPayload, ulCount) == 40);
static_assert(offsetof(ServerDirectedAffinityPayload, aItems) == 44);
static_assert(sizeof(ServerDirectedAffinityPayload) <= UCB_SIZE);

/* ---- debug sub-commands and counters (command 53; record length 280) ---- */

constexpr uint32_t EXC_XMISC_ZeroCounters = 0;
constexpr uint32_t EXC_XMISC_Nop = 32;
constexpr uint32_t EXC_XMISC_SetTimer = 33;
constexpr uint32_t EXC_XMISC_SetBpsInterval = 34;
constexpr uint32_t EXC_XMISC_Nop2 = 35;
constexpr uint32_t EXC_XMISC_SetProxyMss = 36;
constexpr uint32_t EXC_XMISC_SetRstStray = 44;
constexpr uint32_t EXC_XMISC_LogStateStats = 45;

constexpr uint32_t EXC_HA_NUM_COUNTERS = 16;
constexpr uint32_t EXC_DEBUG_NUM_COUNTERS = 32;

struct XMiscPayload {
    UCBHeader h;
    uint32_t ulSubCommand;
    uint32_t ulArg1;
    uint32_t ulArg2;
    uint32_t ulArg3;
    uint8_t aucUnused32[248];
};
static_assert(sizeof(XMiscPayload) == 280);
static_assert(offsetof(XMiscPayload, ulSubCommand) == 16);
static_assert(offsetof(XMiscPayload, ulArg1) == 20);
static_assert(offsetof(XMiscPayload, ulArg2) == 24);
static_assert(offsetof(XMiscPayload, ulArg3) == 28);

/* The report of command 53, over the sub-command and its arguments. */
struct XMiscReport {
    UCBHeader h;
    uint32_t aulPrimary[EXC_HA_NUM_COUNTERS];
    uint32_t aulBackup[EXC_HA_NUM_COUNTERS];
    uint32_t aulDebug[EXC_DEBUG_NUM_COUNTERS];
    uint8_t aucUnused272[8];
};
static_assert(sizeof(XMiscReport) == 280);
static_assert(offsetof(XMiscReport, aulPrimary) == 16);
static_assert(offsetof(XMiscReport, aulBackup) == 80);
static_assert(offsetof(XMiscReport, aulDebug) == 144);

/* ---- network-interface stubs (commands 55 and 62) ---- */

struct NicInfoRecord {
    uint32_t ia_net;
    uint32_t ia_netmask;
    uint32_t ia_subnet;
    uint32_t ia_subnetmask;
    uint32_t ia_addr;
    char if_name[32];
    uint32_t if_unit;
    uint32_t if_flags;
    uint32_t if_mtu;
};
static_assert(sizeof(NicInfoRecord) == 64);
static_assert(offsetof(NicInfoRecord, if_name) == 20);
static_assert(offsetof(NicInfoRecord, if_unit) == 52);
static_assert(offsetof(NicInfoRecord, if_mtu) == 60);

/* Command 55 always answers 0 records: iLength 68 covers the count and one empty record. */
struct NicInfoPayload {
    UCBHeader h;
    uint32_t ulCount;
    NicInfoRecord aItems[1];
};
static_assert(sizeof(NicInfoPayload) == 84);
static_assert(offsetof(NicInfoPayload, ulCount) == 16);
static_assert(offsetof(NicInfoPayload, aItems) == 20);
constexpr int32_t EXC_NIC_INFO_ANSWER_LENGTH = 68;

struct NicAddrPayload {
    UCBHeader h;
    uint8_t aucUnused16[8];
    uint32_t ulAddress;
};
static_assert(sizeof(NicAddrPayload) == 28);
static_assert(offsetof(NicAddrPayload, ulAddress) == 24);

/* ---- bytes and bytes per second (commands 65 and 66; record length 64016) ---- */

struct BytesTransferredHeader {
    UCBHeader h;
    uint32_t ulBytesTransferred;
    uint32_t ulBytesPerSecond;
    uint32_t ulNumClusters;
    uint8_t aucUnused28[52];
};
static_assert(sizeof(BytesTransferredHeader) == 80);
static_assert(offsetof(BytesTransferredHeader, ulBytesTransferred) == 16);
static_assert(offsetof(BytesTransferredHeader, ulBytesPerSecond) == 20);
static_assert(offsetof(BytesTransferredHeader, ulNumClusters) == 24);

/* The entries follow the header, each cluster by its ports, each port by its servers. */
constexpr uint32_t EXC_BT_ENTRIES = 80;

struct BytesTransferredCluster {
    uint32_t ulClusterAddr; /* net */
    uint32_t ulBytesTransferred;
    uint32_t ulBytesPerSecond;
    uint32_t ulNumPorts;
    uint8_t aucUnused16[36];
};
static_assert(sizeof(BytesTransferredCluster) == 52);
static_assert(offsetof(BytesTransferredCluster, ulBytesTransferred) == 4);
static_assert(offsetof(BytesTransferredCluster, ulBytesPerSecond) == 8);
static_assert(offsetof(BytesTransferredCluster, ulNumPorts) == 12);

struct BytesTransferredPort {
    uint32_t ulPort; /* the 16-bit port as stored (net) */
    uint32_t ulBytesTransferred;
    uint32_t ulBytesPerSecond;
    uint32_t ulNumServers;
    uint8_t aucUnused16[20];
};
static_assert(sizeof(BytesTransferredPort) == 36);
static_assert(offsetof(BytesTransferredPort, ulBytesTransferred) == 4);
static_assert(offsetof(BytesTransferredPort, ulBytesPerSecond) == 8);
static_assert(offsetof(BytesTransferredPort, ulNumServers) == 12);

struct BytesTransferredServer {
    uint32_t ulServerAddr; /* net */
    uint32_t ulServerIdKey; /* read by command 66; command 65 does not write it */
    uint32_t ulUnreportedBytes;
    uint32_t ulBytesTransferred;
    uint32_t ulBytesPerSecond;
};
static_assert(sizeof(BytesTransferredServer) == 20);
static_assert(offsetof(BytesTransferredServer, ulServerIdKey) == 4);
static_assert(offsetof(BytesTransferredServer, ulUnreportedBytes) == 8);
static_assert(offsetof(BytesTransferredServer, ulBytesTransferred) == 12);
static_assert(offsetof(BytesTransferredServer, ulBytesPerSecond) == 16);

/* ---- half-open report (command 67; record length 64016) ---- */

struct HalfOpenEntry {
    uint32_t ulClusterAddr; /* net */
    uint32_t ulPort;        /* the 16-bit port as stored (net) */
    uint8_t bDiscardSYNs;
    uint8_t aucUnused9[3];
};
static_assert(sizeof(HalfOpenEntry) == 12);
static_assert(offsetof(HalfOpenEntry, ulPort) == 4);
static_assert(offsetof(HalfOpenEntry, bDiscardSYNs) == 8);

constexpr uint32_t EXC_HALF_OPEN_MAX = 5333;

struct HalfOpenInfoPayload {
    UCBHeader h;
    uint32_t ulCount;
    HalfOpenEntry aItems[EXC_HALF_OPEN_MAX];
};
static_assert(offsetof(HalfOpenInfoPayload, ulCount) == 16);
static_assert(offsetof(HalfOpenInfoPayload, aItems) == 20);
static_assert(sizeof(HalfOpenInfoPayload) == UCB_SIZE);

/* ---- attacking addresses (command 68; record length 64016) ---- */

struct AttackingAddrEntry {
    uint32_t ulClientAddr; /* net */
    uint32_t ulHalfOpen;
};
static_assert(sizeof(AttackingAddrEntry) == 8);

/* Entries end before offset 64,008: at most 7,996 of them. */
constexpr uint32_t EXC_ATTACKING_ADDRS_MAX = 7996;

struct AttackingAddrsPayload {
    UCBHeader h;
    uint32_t ulClusterAddr; /* net */
    uint16_t usPort;        /* net */
    uint8_t aucUnused22[2];
    uint32_t ulNumAddrs;
    uint32_t ulAvgIdle;
    uint32_t ulNumRecords;
    AttackingAddrEntry aItems[EXC_ATTACKING_ADDRS_MAX];
    uint8_t aucRest[12];
};
static_assert(sizeof(AttackingAddrsPayload) == UCB_SIZE);
static_assert(offsetof(AttackingAddrsPayload, ulClusterAddr) == 16);
static_assert(offsetof(AttackingAddrsPayload, usPort) == 20);
static_assert(offsetof(AttackingAddrsPayload, ulNumAddrs) == 24);
static_assert(offsetof(AttackingAddrsPayload, ulAvgIdle) == 28);
static_assert(offsetof(AttackingAddrsPayload, ulNumRecords) == 32);
static_assert(offsetof(AttackingAddrsPayload, aItems) == 36);
static_assert(offsetof(AttackingAddrsPayload, aItems) + EXC_ATTACKING_ADDRS_MAX * 8 <= 64008);

/* ---- eight-argument hook (command 69; record length 280) ---- */

struct DosAttackPayload {
    UCBHeader h;
    uint32_t aulArgs[8];
};
static_assert(sizeof(DosAttackPayload) == 48);
static_assert(offsetof(DosAttackPayload, aulArgs) == 16);

/*
 * The bodies of commands 65 and 66, given the whole record (the report
 * starts at 16); the caller holds lockConfig. EXC_GetBytesTransferred fills
 * a BytesTransferredReport; EXC_SetBytesPerSecond writes its
 * bytes-per-second values back into the executor, clusters, ports and
 * servers. Both stay inside a record of UCB_SIZE bytes.
 */
void EXC_GetBytesTransferred(uint8_t* pucRecord);
void EXC_SetBytesPerSecond(uint8_t* pucRecord);
