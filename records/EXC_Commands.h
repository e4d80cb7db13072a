/*
 * Command codes and the payload layouts of the executor-level, list, report
 * and rule commands.
 *
 * Every payload below is a whole command record: it starts with the 16-byte
 * UCBHeader, so each field sits at its record offset. Integers are host-order
 * (little-endian) numbers; fields whose names end in "Net" or that the
 * comments mark "net" hold addresses and ports in wire order. Texts are
 * zero-terminated within their field unless a field says otherwise. Each set
 * flag is one byte: 1 = apply.
 *
 * List payloads end in an item array sized so that the whole record fits in
 * UCB_SIZE; the array's length is the most items a command ever reads or
 * writes, whatever count the record carries.
 *
 * The cluster, port and server payloads live in EXC_ConfigCommands.h.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "EXC_CommandRecord.h"

/* The command codes. Codes missing here are not handled and answer -10. */
constexpr int32_t EXC_COMMAND_GetExecutorStatus = 1;
/* Takes the same ExecutorStatusPayload as code 1. In a 2, the one-byte Set* flags in that payload
   pick which fields are applied. */
constexpr int32_t EXC_COMMAND_SetExecutorStatus = 2;
/* Answers in ExecutorReportPayload, the same layout that code 71 uses. */
constexpr int32_t EXC_COMMAND_GetExecutorReport = 3;
constexpr int32_t EXC_COMMAND_AddCluster = 4;
constexpr int32_t EXC_COMMAND_RemoveCluster = 5;
constexpr int32_t EXC_COMMAND_GetClustersList = 6;
constexpr int32_t EXC_COMMAND_GetClusterStatus = 7;
constexpr int32_t EXC_COMMAND_SetClusterStatus = 8;
constexpr int32_t EXC_COMMAND_GetClusterReport = 9;
constexpr int32_t EXC_COMMAND_AddPort = 10;
constexpr int32_t EXC_COMMAND_RemovePort = 11;
constexpr int32_t EXC_COMMAND_GetPortsList = 12;
constexpr int32_t EXC_COMMAND_GetPortStatus = 13;
constexpr int32_t EXC_COMMAND_SetPortStatus = 14;
constexpr int32_t EXC_COMMAND_GetPortReport = 15;
constexpr int32_t EXC_COMMAND_SetServerWeights = 16;
constexpr int32_t EXC_COMMAND_GetServerWeights = 17;
constexpr int32_t EXC_COMMAND_AddRule = 18;
constexpr int32_t EXC_COMMAND_RemoveRule = 19;
constexpr int32_t EXC_COMMAND_GetRulesList = 20;
constexpr int32_t EXC_COMMAND_GetRuleStatus = 21;
constexpr int32_t EXC_COMMAND_SetRuleStatus = 22;
constexpr int32_t EXC_COMMAND_GetRuleReport = 23;
constexpr int32_t EXC_COMMAND_AddServerToRule = 24;
constexpr int32_t EXC_COMMAND_RemoveServerFromRule = 25;
constexpr int32_t EXC_COMMAND_GetRuleServersList = 26;
constexpr int32_t EXC_COMMAND_AddServer = 27;
constexpr int32_t EXC_COMMAND_RemoveServer = 28;
constexpr int32_t EXC_COMMAND_SetServerDown = 29;
constexpr int32_t EXC_COMMAND_SetServerUp = 30;
constexpr int32_t EXC_COMMAND_GetServersList = 31;
constexpr int32_t EXC_COMMAND_SetServerStatus = 32;
constexpr int32_t EXC_COMMAND_GetServerReport = 33;
constexpr int32_t EXC_COMMAND_AllocateConnection = 34;
/* Codes 35 and 36 both use LogReadPayload. The count and offset they read lie under the bytes they
   write back. */
constexpr int32_t EXC_COMMAND_XLogHead = 35;
constexpr int32_t EXC_COMMAND_XLogTail = 36;
constexpr int32_t EXC_COMMAND_XLogClear = 37;
/* From here on, the list skips 38, 42, 49, 60, 61, 64, 70 and 73 to 79. */
constexpr int32_t EXC_COMMAND_GetConnectionInfo = 39;
constexpr int32_t EXC_COMMAND_BackupAdd = 40;
constexpr int32_t EXC_COMMAND_BackupDel = 41;
constexpr int32_t EXC_COMMAND_AddReach = 43;
constexpr int32_t EXC_COMMAND_DelReach = 44;
constexpr int32_t EXC_COMMAND_AddHB = 45;
constexpr int32_t EXC_COMMAND_DelHB = 46;
constexpr int32_t EXC_COMMAND_GetHAInfo = 47;
constexpr int32_t EXC_COMMAND_ChgReach = 48;
constexpr int32_t EXC_COMMAND_SetTimers = 50;
constexpr int32_t EXC_COMMAND_Takeover = 51;
constexpr int32_t EXC_COMMAND_GetAffinityInfo = 52;
/* Code 53 is the one that sets the executor's usProxyMss, which command 1 then reports at offset
   366 of ExecutorStatusPayload. */
constexpr int32_t EXC_COMMAND_XMisc = 53;
constexpr int32_t EXC_COMMAND_GetInterfaceList = 54;
constexpr int32_t EXC_COMMAND_NicInfo = 55;
constexpr int32_t EXC_COMMAND_GetServerStatus = 56;
/* Codes 57 and 58 share IcmpInfoPayload: two signed 32-bit fields, at offsets 16 and 20. */
constexpr int32_t EXC_COMMAND_GetIcmpInfo = 57;
constexpr int32_t EXC_COMMAND_SetIcmpInfo = 58;
constexpr int32_t EXC_COMMAND_ServerDirectedAffinity = 59;
constexpr int32_t EXC_COMMAND_GetNicAddr = 62;
constexpr int32_t EXC_COMMAND_DeallocateConnection = 63;
constexpr int32_t EXC_COMMAND_GetBytesTransferred = 65;
constexpr int32_t EXC_COMMAND_SetBytesPerSecond = 66;
constexpr int32_t EXC_COMMAND_GetHalfOpenInfo = 67;
constexpr int32_t EXC_COMMAND_GetAttackingAddrs = 68;
constexpr int32_t EXC_COMMAND_XDOS_Attack = 69;
/* Each connections-per-second code here (71, 72, 80, 81) shares its layout with the report command
   of the same level. That is ExecutorReportPayload, ClusterReportPayload, PortReportPayload and
   RuleReportPayload in turn. */
constexpr int32_t EXC_COMMAND_SetExecutorCPS = 71;
constexpr int32_t EXC_COMMAND_SetClusterCPS = 72;
constexpr int32_t EXC_COMMAND_SetPortCPS = 80;
constexpr int32_t EXC_COMMAND_SetRuleCPS = 81;
/* Its record is CbrRequestRecord from EXC_CbrCommand.h, 680 bytes long. A successful 82 answers
   with iErrno EXC_CBR_SUCCESS_ERRNO. */
constexpr int32_t EXC_COMMAND_CbrSelectServer = 82;

/* The executor's version text, reported by command 3. */
constexpr const char szZTVersion[] = "04.00.02.00 - 20020215-061754";

/* ---- executor status (commands 1 and 2) ---- */

constexpr uint32_t EXC_CONFIG_FILE_NAME_FIELD = 258;

/* The layout commands 1 and 2 share, 368 bytes in all. The 258-byte ConfigFileName runs from 58 to
   315, which puts ClientGateway at 316. The one-byte Set flags fill 336 to 354, and one unused
   byte at 355 keeps NumClusters 4-aligned at 356. The 6-byte MAC at 360 and the 2-byte usProxyMss
   at 366 end the record at exactly 368, with no tail padding. */
struct ExecutorStatusPayload {
    UCBHeader h;
    uint32_t NFA; /* net */
    int32_t TraceLevel;
    uint32_t ulLogMask;
    uint32_t DefaultClusterMaxPorts;
    uint32_t FINCount;
    uint32_t FINTimeout;
    uint32_t DefaultPortMaxServers;
    uint32_t DefaultPortStaleTimeout;
    uint32_t DefaultPortStickyTime;
    /* The affinity type is an unsigned 16-bit value at 52. The weight bound beside it at 54 is
       signed, so it can hold negative bounds. */
    uint16_t DefaultPortAffinityType;
    int16_t DefaultPortWeightBound;
    uint8_t DefaultPortType;
    uint8_t DefaultPortReplicate;
    /* Texts end within their field, so this holds at most 257 characters plus the terminator. */
    char ConfigFileName[EXC_CONFIG_FILE_NAME_FIELD];
    uint32_t ClientGateway; /* net */
    uint32_t MaxNumberOfClusters;
    uint32_t WidePortNumber;
    int32_t SecondsWestOfGreenwich;
    int32_t iSharedBytesPerSecond;
    /* The Set flags do not follow field order: SetClientGateway comes right after SetFINTimeout,
       although ClientGateway itself lies after ConfigFileName. Match each flag to its field by
       name, never by position. */
    uint8_t SetNonForwardingAddress;
    uint8_t SetTraceLevel;
    uint8_t SetLogMask;
    uint8_t SetDefaultClusterMaxPorts;
    uint8_t SetFINCount;
    uint8_t SetFINTimeout;
    uint8_t SetClientGateway;
    uint8_t SetDefaultPortMaxServers;
    uint8_t SetDefaultPortStaleTimeout;
    uint8_t SetDefaultPortStickyTime;
    uint8_t SetDefaultPortAffinityType;
    uint8_t SetDefaultPortWeightBound;
    uint8_t SetDefaultPortType;
    uint8_t SetDefaultPortReplicate;
    uint8_t SetMaxNumberOfClusters;
    uint8_t SetWidePortNumber;
    uint8_t SetSecondsWestOfGreenwich;
    uint8_t SetConfigFileName;
    uint8_t SetSharedBandwidth;
    /* A pad byte: without it NumClusters would start at 355 instead of its asserted 4-aligned 356. */
    uint8_t ucUnused355;
    uint32_t NumClusters;
    uint8_t ucClientGatewayMac[6];
    /* Set flags do not cover usProxyMss. A command 2 record can therefore carry it, but no flag
       selects it. */
    uint16_t usProxyMss; /* written by command 1 only: the executor's usProxyMss (command 53 sets it) */
};
/* The size and offset asserts pin the record that the executor and its callers both read byte by
   byte. Inserting, widening or reordering any field breaks them rather than silently shifting
   every later offset. */
static_assert(sizeof(ExecutorStatusPayload) == 368);
static_assert(offsetof(ExecutorStatusPayload, NFA) == 16);
static_assert(offsetof(ExecutorStatusPayload, TraceLevel) == 20);
static_assert(offsetof(ExecutorStatusPayload, ulLogMask) == 24);
static_assert(offsetof(ExecutorStatusPayload, DefaultClusterMaxPorts) == 28);
static_assert(offsetof(ExecutorStatusPayload, FINCount) == 32);
static_assert(offsetof(ExecutorStatusPayload, FINTimeout) == 36);
static_assert(offsetof(ExecutorStatusPayload, DefaultPortMaxServers) == 40);
static_assert(offsetof(ExecutorStatusPayload, DefaultPortStaleTimeout) == 44);
static_assert(offsetof(ExecutorStatusPayload, DefaultPortStickyTime) == 48);
static_assert(offsetof(ExecutorStatusPayload, DefaultPortAffinityType) == 52);
static_assert(offsetof(ExecutorStatusPayload, DefaultPortWeightBound) == 54);
static_assert(offsetof(ExecutorStatusPayload, DefaultPortType) == 56);
static_assert(offsetof(ExecutorStatusPayload, DefaultPortReplicate) == 57);
static_assert(offsetof(ExecutorStatusPayload, ConfigFileName) == 58);
static_assert(offsetof(ExecutorStatusPayload, ClientGateway) == 316);
static_assert(offsetof(ExecutorStatusPayload, MaxNumberOfClusters) == 320);
static_assert(offsetof(ExecutorStatusPayload, WidePortNumber) == 324);
static_assert(offsetof(ExecutorStatusPayload, SecondsWestOfGreenwich) == 328);
static_assert(offsetof(ExecutorStatusPayload, iSharedBytesPerSecond) == 332);
static_assert(offsetof(ExecutorStatusPayload, SetNonForwardingAddress) == 336);
static_assert(offsetof(ExecutorStatusPayload, SetTraceLevel) == 337);
static_assert(offsetof(ExecutorStatusPayload, SetLogMask) == 338);
static_assert(offsetof(ExecutorStatusPayload, SetDefaultClusterMaxPorts) == 339);
static_assert(offsetof(ExecutorStatusPayload, SetFINCount) == 340);
static_assert(offsetof(ExecutorStatusPayload, SetFINTimeout) == 341);
static_assert(offsetof(ExecutorStatusPayload, SetClientGateway) == 342);
static_assert(offsetof(ExecutorStatusPayload, SetDefaultPortMaxServers) == 343);
static_assert(offsetof(ExecutorStatusPayload, SetDefaultPortStaleTimeout) == 344);
static_assert(offsetof(ExecutorStatusPayload, SetDefaultPortStickyTime) == 345);
static_assert(offsetof(ExecutorStatusPayload, SetDefaultPortAffinityType) == 346);
static_assert(offsetof(ExecutorStatusPayload, SetDefaultPortWeightBound) == 347);
static_assert(offsetof(ExecutorStatusPayload, SetDefaultPortType) == 348);
static_assert(offsetof(ExecutorStatusPayload, SetDefaultPortReplicate) == 349);
static_assert(offsetof(ExecutorStatusPayload, SetMaxNumberOfClusters) == 350);
static_assert(offsetof(ExecutorStatusPayload, SetWidePortNumber) == 351);
static_assert(offsetof(ExecutorStatusPayload, SetSecondsWestOfGreenwich) == 352);
static_assert(offsetof(ExecutorStatusPayload, SetConfigFileName) == 353);
static_assert(offsetof(ExecutorStatusPayload, SetSharedBandwidth) == 354);
static_assert(offsetof(ExecutorStatusPayload, NumClusters) == 356);
static_assert(offsetof(ExecutorStatusPayload, ucClientGatewayMac) == 360);
static_assert(offsetof(ExecutorStatusPayload, usProxyMss) == 366);

/* ---- executor report (commands 3 and 71) ---- */

constexpr uint32_t EXC_VERSION_FIELD = 100;

/* The layout of commands 3 and 71, 188 bytes. The 100-byte Version field runs from 20 to 119, and
   the 17 counters after it are 4-byte fields from 120 to 187. */
struct ExecutorReportPayload {
    UCBHeader h;
    uint32_t NFA; /* net */
    /* The executor's version text, zero-terminated within these 100 bytes. */
    char Version[EXC_VERSION_FIELD];
    int32_t iTimeStarted;
    uint32_t Pcktotal;
    uint32_t Pcktoshort;
    uint32_t Pcknonforw;
    uint32_t PckVECdiscard;
    uint32_t PckVECerror;
    uint32_t PckVEClocal;
    uint32_t PckVECownaddr;
    uint32_t PckVECforward;
    uint32_t Pckforwarderr;
    uint32_t PcknotVEC;
    uint32_t PckVECbroadcast;
    uint32_t InconnHashBkts;
    uint32_t NumClusters;
    /* This is a 32-bit count, so it wraps past 4,294,967,295. */
    uint32_t ulBytesTransferred;
    /* This one is unsigned despite its i prefix, while iConnectionsPerSecond on the next line is
       signed. */
    uint32_t iBytesPerSecond;
    int32_t iConnectionsPerSecond;
};
static_assert(sizeof(ExecutorReportPayload) == 188);
static_assert(offsetof(ExecutorReportPayload, NFA) == 16);
static_assert(offsetof(ExecutorReportPayload, Version) == 20);
static_assert(offsetof(ExecutorReportPayload, iTimeStarted) == 120);
static_assert(offsetof(ExecutorReportPayload, Pcktotal) == 124);
static_assert(offsetof(ExecutorReportPayload, Pcktoshort) == 128);
static_assert(offsetof(ExecutorReportPayload, Pcknonforw) == 132);
static_assert(offsetof(ExecutorReportPayload, PckVECdiscard) == 136);
static_assert(offsetof(ExecutorReportPayload, PckVECerror) == 140);
static_assert(offsetof(ExecutorReportPayload, PckVEClocal) == 144);
static_assert(offsetof(ExecutorReportPayload, PckVECownaddr) == 148);
static_assert(offsetof(ExecutorReportPayload, PckVECforward) == 152);
static_assert(offsetof(ExecutorReportPayload, Pckforwarderr) == 156);
static_assert(offsetof(ExecutorReportPayload, PcknotVEC) == 160);
static_assert(offsetof(ExecutorReportPayload, PckVECbroadcast) == 164);
static_assert(offsetof(ExecutorReportPayload, InconnHashBkts) == 168);
static_assert(offsetof(ExecutorReportPayload, NumClusters) == 172);
static_assert(offsetof(ExecutorReportPayload, ulBytesTransferred) == 176);
static_assert(offsetof(ExecutorReportPayload, iBytesPerSecond) == 180);
static_assert(offsetof(ExecutorReportPayload, iConnectionsPerSecond) == 184);

/* ---- ICMP-response setting (commands 57 and 58) ---- */

struct IcmpInfoPayload {
    UCBHeader h;
    int32_t iGotIcmpResp;
    int32_t iIcmpRespAddr;
};
static_assert(sizeof(IcmpInfoPayload) == 24);
static_assert(offsetof(IcmpInfoPayload, iGotIcmpResp) == 16);
static_assert(offsetof(IcmpInfoPayload, iIcmpRespAddr) == 20);

/* ---- log ring reads (commands 35 and 36) ---- */

/* Most bytes one log read copies (to offset 16 on). */
constexpr uint32_t EXC_LOG_READ_MAX = 63984;
/* A full read copies 63984 bytes from offset 16, ending at 64000. That leaves the record's last 16
   bytes untouched, within UCB_SIZE. */
static_assert(UCB_HEADER_SIZE + EXC_LOG_READ_MAX <= UCB_SIZE);

/* In: the count at 24 and the offset at 28. Out: the log bytes from 16, over both. */
struct LogReadPayload {
    /* Input and output overlap. The returned log bytes start at 16 and run over ulCount at 24 and
       ulOffset at 28. A caller that needs the count or offset it sent must copy them out before
       the executor answers. */
    UCBHeader h;
    /* The 8 bytes at 16 to 23 carry nothing on input. On output they are the first log bytes. */
    uint32_t aulUnused16[2];
    uint32_t ulCount;
    uint32_t ulOffset;
    /* UCB_SIZE minus the 32 bytes before it is 63984. This brings the whole record to exactly
       UCB_SIZE, 64016. */
    uint8_t aucRest[UCB_SIZE - 32];
};
static_assert(sizeof(LogReadPayload) == UCB_SIZE);
static_assert(offsetof(LogReadPayload, ulCount) == 24);
static_assert(offsetof(LogReadPayload, ulOffset) == 28);

/* ---- cluster list (command 6) and cluster report (commands 9 and 72) ---- */

struct ClusterListItem {
    /* Each item takes 8 bytes: the address, then 4 unused bytes. */
    uint32_t ulAddress; /* net */
    uint32_t ulUnused;
};
static_assert(sizeof(ClusterListItem) == 8);

/* 7999 is the largest count that fits. 20 + 8 × 7999 = 64012, 4 bytes under UCB_SIZE, while an
   8000th item would end at 64020. */
constexpr uint32_t EXC_CLUSTER_LIST_MAX = 7999;

struct ClusterListPayload {
    UCBHeader h;
    uint32_t ulCount;
    ClusterListItem aItems[EXC_CLUSTER_LIST_MAX];
};
static_assert(offsetof(ClusterListPayload, ulCount) == 16);
static_assert(offsetof(ClusterListPayload, aItems) == 20);
/* This proves the item array fits in UCB_SIZE and that one more 8-byte item would not. */
static_assert(sizeof(ClusterListPayload) <= UCB_SIZE && sizeof(ClusterListPayload) + 8 > UCB_SIZE);

/* Commands 9 and 72 share this layout: 13 four-byte fields from 16, 68 bytes in all. */
struct ClusterReportPayload {
    UCBHeader h;
    uint32_t Address; /* net */
    uint32_t NumPorts;
    uint32_t SYNonActive;
    uint32_t SYNonFINNed;
    uint32_t FINs_Dropped;
    uint32_t ACKs_Dropped;
    uint32_t RSTs_Dropped;
    uint32_t PKTs_Dropped;
    uint32_t PKTnonExisting;
    uint32_t QuiescNew;
    uint32_t ulBytesTransferred;
    uint32_t iBytesPerSecond;
    int32_t iConnectionsPerSecond;
};
static_assert(sizeof(ClusterReportPayload) == 68);
static_assert(offsetof(ClusterReportPayload, Address) == 16);
static_assert(offsetof(ClusterReportPayload, NumPorts) == 20);
static_assert(offsetof(ClusterReportPayload, SYNonActive) == 24);
static_assert(offsetof(ClusterReportPayload, SYNonFINNed) == 28);
static_assert(offsetof(ClusterReportPayload, FINs_Dropped) == 32);
static_assert(offsetof(ClusterReportPayload, ACKs_Dropped) == 36);
static_assert(offsetof(ClusterReportPayload, RSTs_Dropped) == 40);
static_assert(offsetof(ClusterReportPayload, PKTs_Dropped) == 44);
static_assert(offsetof(ClusterReportPayload, PKTnonExisting) == 48);
static_assert(offsetof(ClusterReportPayload, QuiescNew) == 52);
static_assert(offsetof(ClusterReportPayload, ulBytesTransferred) == 56);
static_assert(offsetof(ClusterReportPayload, iBytesPerSecond) == 60);
static_assert(offsetof(ClusterReportPayload, iConnectionsPerSecond) == 64);

/* ---- port list (command 12) and port report (commands 15 and 80) ---- */

struct PortListItem {
    /* The port, in wire order, sits in the item's first 2 bytes. The other 6 bytes are unused,
       padding the item to 8 like a cluster item. */
    uint16_t usPort; /* net */
    uint8_t aucUnused[6];
};
static_assert(sizeof(PortListItem) == 8);

/* Here the array fills UCB_SIZE exactly: 24 + 8 × 7999 = 64016. */
constexpr uint32_t EXC_PORT_LIST_MAX = 7999;

struct PortListPayload {
    UCBHeader h;
    /* This names the cluster whose ports the list belongs to. */
    uint32_t ulClusterAddress; /* net */
    uint32_t ulCount;
    PortListItem aItems[EXC_PORT_LIST_MAX];
};
static_assert(offsetof(PortListPayload, ulClusterAddress) == 16);
static_assert(offsetof(PortListPayload, ulCount) == 20);
static_assert(offsetof(PortListPayload, aItems) == 24);
static_assert(sizeof(PortListPayload) <= UCB_SIZE && sizeof(PortListPayload) + 8 > UCB_SIZE);

struct PortReportPayload {
    UCBHeader h;
    uint32_t ClusterAddress; /* net */
    /* The port is 2 bytes. The 2 unused bytes after it put iConnectionsPerSecond at 24. */
    uint16_t PortNumber;     /* net */
    uint8_t aucUnused22[2];
    int32_t iConnectionsPerSecond;
    uint32_t ActiveConnections;
    uint32_t iNumHalfOpen;
    uint32_t NumServers;
    uint32_t NumRules;
    uint32_t NumNodesDown;
    /* MaxWeight is signed, unlike the unsigned counts around it. */
    int32_t MaxWeight;
    uint32_t NumNodesLocal;
    uint32_t ulBytesTransferred;
    uint32_t iBytesPerSecond;
};
static_assert(sizeof(PortReportPayload) == 64);
static_assert(offsetof(PortReportPayload, ClusterAddress) == 16);
static_assert(offsetof(PortReportPayload, PortNumber) == 20);
static_assert(offsetof(PortReportPayload, iConnectionsPerSecond) == 24);
static_assert(offsetof(PortReportPayload, ActiveConnections) == 28);
static_assert(offsetof(PortReportPayload, iNumHalfOpen) == 32);
static_assert(offsetof(PortReportPayload, NumServers) == 36);
static_assert(offsetof(PortReportPayload, NumRules) == 40);
static_assert(offsetof(PortReportPayload, NumNodesDown) == 44);
static_assert(offsetof(PortReportPayload, MaxWeight) == 48);
static_assert(offsetof(PortReportPayload, NumNodesLocal) == 52);
static_assert(offsetof(PortReportPayload, ulBytesTransferred) == 56);
static_assert(offsetof(PortReportPayload, iBytesPerSecond) == 60);

/* ---- server lists (commands 26, 29, 30, 31) ---- */

constexpr uint32_t EXC_SERVER_NAME_FIELD = 68;
constexpr uint32_t EXC_RULE_NAME_FIELD = 20;

/* An 88-byte entry. The key sits at 0, then 4 unused bytes, the 68-byte name at 8 (at most 67
   characters plus terminator), 8 unused bytes at 76, and a per-entry result code at 84. */
struct ServerListEntry {
    uint32_t ulServerIdKey;
    uint32_t ulUnused4;
    char szServerName[EXC_SERVER_NAME_FIELD];
    uint8_t aucUnused76[8];
    int32_t iRC;
};
static_assert(sizeof(ServerListEntry) == 88);
static_assert(offsetof(ServerListEntry, ulServerIdKey) == 0);
static_assert(offsetof(ServerListEntry, szServerName) == 8);
static_assert(offsetof(ServerListEntry, iRC) == 84);

/* 726 is the most 88-byte entries that fit. 48 + 88 × 726 = 63936, and a 727th entry would end at
   64024, past UCB_SIZE. */
constexpr uint32_t EXC_SERVER_LIST_MAX = 726;

struct ServerListPayload {
    UCBHeader h;
    uint32_t ulClusterAddress; /* net */
    uint16_t usPort;           /* net */
    /* The 20-byte rule name starts at 22, right after the 2-byte port. The 2 bytes after it put
       ulCount at 44. */
    char RuleName[EXC_RULE_NAME_FIELD];
    uint8_t aucUnused42[2];
    uint32_t ulCount;
    ServerListEntry aItems[EXC_SERVER_LIST_MAX];
};
static_assert(offsetof(ServerListPayload, ulClusterAddress) == 16);
static_assert(offsetof(ServerListPayload, usPort) == 20);
static_assert(offsetof(ServerListPayload, RuleName) == 22);
static_assert(offsetof(ServerListPayload, ulCount) == 44);
static_assert(offsetof(ServerListPayload, aItems) == 48);
static_assert(sizeof(ServerListPayload) <= UCB_SIZE && sizeof(ServerListPayload) + 88 > UCB_SIZE);

/* ---- server weights (commands 16 and 17) ---- */

struct ServerWeightEntry {
    /* This is an unsigned key despite its i prefix. */
    uint32_t iServerIdKey;
    char szServerName[EXC_SERVER_NAME_FIELD];
    uint32_t iAddress; /* net */
    /* Two unused bytes at 76 let the signed 16-bit weight sit at 78, just before the 4-byte
       counters at 80. */
    uint8_t aucUnused76[2];
    int16_t iWeight;
    uint32_t iTotalConns;
    uint32_t iActiveConns;
    int32_t iRC;
    /* One flag byte at 92 plus 3 unused bytes ends the entry at 96. */
    uint8_t bFixedWeight;
    uint8_t aucUnused93[3];
};
static_assert(sizeof(ServerWeightEntry) == 96);
static_assert(offsetof(ServerWeightEntry, iServerIdKey) == 0);
static_assert(offsetof(ServerWeightEntry, szServerName) == 4);
static_assert(offsetof(ServerWeightEntry, iAddress) == 72);
static_assert(offsetof(ServerWeightEntry, iWeight) == 78);
static_assert(offsetof(ServerWeightEntry, iTotalConns) == 80);
static_assert(offsetof(ServerWeightEntry, iActiveConns) == 84);
static_assert(offsetof(ServerWeightEntry, iRC) == 88);
static_assert(offsetof(ServerWeightEntry, bFixedWeight) == 92);

/* 28 + 96 × 666 = 63964 fits in UCB_SIZE. 667 entries would end at 64060. */
constexpr uint32_t EXC_SERVER_WEIGHTS_MAX = 666;

struct ServerWeightsPayload {
    UCBHeader h;
    uint32_t sClusterAddress; /* net */
    uint16_t iPortNumber;     /* net */
    uint8_t aucUnused22[2];
    uint32_t ulCount;
    ServerWeightEntry aItems[EXC_SERVER_WEIGHTS_MAX];
};
static_assert(offsetof(ServerWeightsPayload, sClusterAddress) == 16);
static_assert(offsetof(ServerWeightsPayload, iPortNumber) == 20);
static_assert(offsetof(ServerWeightsPayload, ulCount) == 24);
static_assert(offsetof(ServerWeightsPayload, aItems) == 28);
static_assert(sizeof(ServerWeightsPayload) <= UCB_SIZE && sizeof(ServerWeightsPayload) + 96 > UCB_SIZE);

/* ---- server report (command 33) ---- */

struct ServerReportPayload {
    UCBHeader h;
    uint32_t ulClusterAddress; /* net */
    uint16_t usPort;           /* net */
    /* These 22 unused bytes cover offsets 22 to 43, so iServerIdKey lands at 44. */
    uint8_t aucUnused22[22];
    uint32_t iServerIdKey;
    uint8_t aucUnused48[8];
    uint32_t TotalConnections;
    uint32_t TotalTCPConnections;
    uint32_t TotalUDPConnections;
    uint32_t ActiveConnections;
    uint32_t FINishedConnections;
    uint32_t CompleteConnections;
    /* A signed 16-bit weight at 80. The two bytes after it re-align ulBytesTransferred to 84. */
    int16_t _iSavedWeight;
    uint8_t aucUnused82[2];
    uint32_t ulBytesTransferred;
    uint32_t iBytesPerSecond;
};
static_assert(sizeof(ServerReportPayload) == 92);
static_assert(offsetof(ServerReportPayload, ulClusterAddress) == 16);
static_assert(offsetof(ServerReportPayload, usPort) == 20);
static_assert(offsetof(ServerReportPayload, iServerIdKey) == 44);
static_assert(offsetof(ServerReportPayload, TotalConnections) == 56);
static_assert(offsetof(ServerReportPayload, TotalTCPConnections) == 60);
static_assert(offsetof(ServerReportPayload, TotalUDPConnections) == 64);
static_assert(offsetof(ServerReportPayload, ActiveConnections) == 68);
static_assert(offsetof(ServerReportPayload, FINishedConnections) == 72);
static_assert(offsetof(ServerReportPayload, CompleteConnections) == 76);
static_assert(offsetof(ServerReportPayload, _iSavedWeight) == 80);
static_assert(offsetof(ServerReportPayload, ulBytesTransferred) == 84);
static_assert(offsetof(ServerReportPayload, iBytesPerSecond) == 88);

/* ---- rules (commands 18, 19, 21, 22), rule list (20), rule report (23, 81) ---- */

constexpr uint32_t EXC_RULE_TEXT_FIELD = 100;

/* The layout of commands 18, 19, 21 and 22, 292 bytes. Texts take up the regions 72 to 171 and 192
   to 291. The one-byte Set flags run from 174 to 184, with 3 unused bytes putting NumServers at
   188. */
struct RulePayload {
    UCBHeader h;
    uint32_t ClusterAddress; /* net */
    uint16_t PortNumber;     /* net */
    char RuleName[EXC_RULE_NAME_FIELD]; /* a name of 20 fills it without a terminator */
    /* A one-byte type at 42. The unused byte at 43 aligns BeginRange to 44. */
    uint8_t RuleType;
    uint8_t ucUnused43;
    uint32_t BeginRange;
    uint32_t EndRange;
    uint32_t bEvaluate;
    uint32_t WhatAffinity;
    uint32_t StickyTime;
    int32_t Priority;
    int32_t iShareLevel;
    char Pattern[EXC_RULE_TEXT_FIELD];
    /* Two TOS bytes at 172 and 173, set or cleared together under the single SetServiceTOS flag. */
    uint8_t ucTosMustClear;
    uint8_t ucTosMustSet;
    /* As in ExecutorStatusPayload, the flag order differs from the field order. For example,
       SetEvaluate comes after SetShareLevel although bEvaluate precedes iShareLevel. Match flags
       to fields by name. */
    uint8_t SetRuleType;
    uint8_t SetBeginRange;
    uint8_t SetEndRange;
    uint8_t SetPriority;
    uint8_t SetPattern;
    uint8_t SetServiceTOS;
    uint8_t SetShareLevel;
    uint8_t SetEvaluate;
    uint8_t SetWhatAffinity;
    uint8_t SetStickyTime;
    /* SetCookieName at 184 is the last flag, though CookieName itself lies after NumServers, at
       192. */
    uint8_t SetCookieName;
    uint8_t aucUnused185[3];
    uint32_t NumServers;
    /* The cookie name is zero-terminated within 100 bytes, so it holds at most 99 characters. */
    char CookieName[EXC_RULE_TEXT_FIELD];
};
static_assert(sizeof(RulePayload) == 292);
static_assert(offsetof(RulePayload, ClusterAddress) == 16);
static_assert(offsetof(RulePayload, PortNumber) == 20);
static_assert(offsetof(RulePayload, RuleName) == 22);
static_assert(offsetof(RulePayload, RuleType) == 42);
static_assert(offsetof(RulePayload, BeginRange) == 44);
static_assert(offsetof(RulePayload, EndRange) == 48);
static_assert(offsetof(RulePayload, bEvaluate) == 52);
static_assert(offsetof(RulePayload, WhatAffinity) == 56);
static_assert(offsetof(RulePayload, StickyTime) == 60);
static_assert(offsetof(RulePayload, Priority) == 64);
static_assert(offsetof(RulePayload, iShareLevel) == 68);
static_assert(offsetof(RulePayload, Pattern) == 72);
static_assert(offsetof(RulePayload, ucTosMustClear) == 172);
static_assert(offsetof(RulePayload, ucTosMustSet) == 173);
static_assert(offsetof(RulePayload, SetRuleType) == 174);
static_assert(offsetof(RulePayload, SetBeginRange) == 175);
static_assert(offsetof(RulePayload, SetEndRange) == 176);
static_assert(offsetof(RulePayload, SetPriority) == 177);
static_assert(offsetof(RulePayload, SetPattern) == 178);
static_assert(offsetof(RulePayload, SetServiceTOS) == 179);
static_assert(offsetof(RulePayload, SetShareLevel) == 180);
static_assert(offsetof(RulePayload, SetEvaluate) == 181);
static_assert(offsetof(RulePayload, SetWhatAffinity) == 182);
static_assert(offsetof(RulePayload, SetStickyTime) == 183);
static_assert(offsetof(RulePayload, SetCookieName) == 184);
static_assert(offsetof(RulePayload, NumServers) == 188);
static_assert(offsetof(RulePayload, CookieName) == 192);

/* 24 bytes, 4 more than EXC_RULE_NAME_FIELD. A name that fills the 20-byte RuleName of the other
   payloads still has room for a terminator here. */
struct RuleListItem {
    char szRuleName[24];
};
static_assert(sizeof(RuleListItem) == 24);

/* 28 + 24 × 2666 = 64012 is within UCB_SIZE. A 2667th name would end at 64036. */
constexpr uint32_t EXC_RULE_LIST_MAX = 2666;

struct RuleListPayload {
    UCBHeader h;
    uint32_t ulClusterAddress; /* net */
    uint16_t usPort;           /* net */
    uint8_t aucUnused22[2];
    uint32_t ulCount;
    RuleListItem aItems[EXC_RULE_LIST_MAX];
};
static_assert(offsetof(RuleListPayload, ulClusterAddress) == 16);
static_assert(offsetof(RuleListPayload, usPort) == 20);
static_assert(offsetof(RuleListPayload, ulCount) == 24);
static_assert(offsetof(RuleListPayload, aItems) == 28);
static_assert(sizeof(RuleListPayload) <= UCB_SIZE && sizeof(RuleListPayload) + 24 > UCB_SIZE);

/* The layout of commands 23 and 81, 184 bytes. RuleName sits at 32, between the connection counts
   and the rule's id, and 100 unused bytes from 84 to 183 end the record. */
struct RuleReportPayload {
    UCBHeader h;
    uint32_t ulClusterAddress; /* net */
    uint16_t usPort;           /* net */
    uint8_t aucUnused22[2];
    /* Unsigned here, unlike the signed iConnectionsPerSecond of the port and cluster reports. */
    uint32_t iConnectionsPerSecond;
    uint32_t ActiveConnections;
    char RuleName[EXC_RULE_NAME_FIELD];
    uint32_t iUniqueId;
    uint32_t TimesFired;
    uint32_t NumServers;
    uint32_t NumNodesDown;
    int32_t MaxWeight;
    uint32_t NumNodesLocal;
    uint32_t ulBytesTransferred;
    uint32_t iBytesPerSecond;
    uint8_t aucUnused84[100];
};
static_assert(sizeof(RuleReportPayload) == 184);
static_assert(offsetof(RuleReportPayload, ulClusterAddress) == 16);
static_assert(offsetof(RuleReportPayload, usPort) == 20);
static_assert(offsetof(RuleReportPayload, iConnectionsPerSecond) == 24);
static_assert(offsetof(RuleReportPayload, ActiveConnections) == 28);
static_assert(offsetof(RuleReportPayload, RuleName) == 32);
static_assert(offsetof(RuleReportPayload, iUniqueId) == 52);
static_assert(offsetof(RuleReportPayload, TimesFired) == 56);
static_assert(offsetof(RuleReportPayload, NumServers) == 60);
static_assert(offsetof(RuleReportPayload, NumNodesDown) == 64);
static_assert(offsetof(RuleReportPayload, MaxWeight) == 68);
static_assert(offsetof(RuleReportPayload, NumNodesLocal) == 72);
static_assert(offsetof(RuleReportPayload, ulBytesTransferred) == 76);
static_assert(offsetof(RuleReportPayload, iBytesPerSecond) == 80);
