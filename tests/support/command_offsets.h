/*
 * Where each field of a command record sits, as a client writes and reads
 * it, for the tests that build and read records byte by byte. The numbers
 * are written here on their own (not taken from the structures), so that a
 * field that moves in a structure fails these tests.
 *
 * Payload fields count from the record's start (the 16-byte header
 * included); the fields of a list item count from the item's start.
 */
#pragma once

#include <cstdint>

/* The largest record, which the list and report commands fill. */
constexpr uint32_t kRecordSize = 64016;

/* A message on the command socket: a 4-byte word (the request number, or the reply's result), then the record. */
namespace DeviceMessageOff {
constexpr uint32_t kWord = 0, kRecord = 4;
}  // namespace DeviceMessageOff

/* The header of every record. */
namespace HeaderOff {
constexpr uint32_t kCmd = 0, kRc = 4, kErrno = 8, kLength = 12, kSize = 16;
}  // namespace HeaderOff

/* Commands 1 and 2. */
namespace ExecutorStatusOff {
constexpr uint32_t kNfa = 16, kTraceLevel = 20, kLogMask = 24, kDefaultClusterMaxPorts = 28, kFinCount = 32,
                   kFinTimeout = 36, kDefaultPortMaxServers = 40, kDefaultPortStaleTimeout = 44,
                   kDefaultPortStickyTime = 48, kDefaultPortAffinityType = 52, kDefaultPortWeightBound = 54,
                   kDefaultPortType = 56, kDefaultPortReplicate = 57, kConfigFileName = 58, kClientGateway = 316,
                   kMaxClusters = 320, kWidePortNumber = 324, kSecondsWest = 328, kSharedBytes = 332;
constexpr uint32_t kSetNfa = 336, kSetTraceLevel = 337, kSetLogMask = 338, kSetFinCount = 340, kSetFinTimeout = 341,
                   kSetClientGateway = 342, kSetMaxClusters = 350, kSetConfigFileName = 353;
constexpr uint32_t kFirstFlag = 336, kLastFlag = 354, kNumClusters = 356, kClientGatewayMac = 360, kProxyMss = 366,
                   kSize = 368;
constexpr uint32_t kConfigFileNameWidth = 258;
}  // namespace ExecutorStatusOff

/* Commands 3 and 71. */
namespace ExecutorReportOff {
constexpr uint32_t kNfa = 16, kVersion = 20, kTimeStarted = 120, kPckTotal = 124, kPckNonForw = 132,
                   kPckForward = 152, kInconnHashBkts = 168, kNumClusters = 172, kBytesTransferred = 176,
                   kBytesPerSecond = 180, kConnectionsPerSecond = 184, kSize = 188;
constexpr uint32_t kVersionWidth = 100;
}  // namespace ExecutorReportOff

/* Commands 35 and 36: the inputs, and the log bytes written over them. */
namespace LogReadOff {
constexpr uint32_t kText = 16, kCount = 24, kOffset = 28, kInputsEnd = 32;
constexpr uint32_t kMaxRead = 63984; /* the most bytes one read copies */
}  // namespace LogReadOff

/* Command 54: the addresses of the devices, in items of 32 bytes. */
namespace InterfaceListOff {
constexpr uint32_t kCount = 16, kItems = 20, kItemSize = 32, kMaxItems = 100, kSize = 3220;
}  // namespace InterfaceListOff

namespace InterfaceEntryOff {
constexpr uint32_t kIp = 0, kNetmask = 4, kNetnumber = 8, kBroadcast = 12, kMac = 16, kName = 22, kNameWidth = 10;
}  // namespace InterfaceEntryOff

/* Commands 4, 5, 7 and 8. */
namespace ClusterOff {
constexpr uint32_t kAddress = 16, kMaxPorts = 20, kMaxServers = 24, kStickyTime = 28, kAffinityType = 32,
                   kWeightBound = 34, kType = 36, kReplicate = 37, kStaleTimeout = 40, kSharedBytes = 44,
                   kActiveProp = 52, kNewProp = 56, kPortProp = 60, kSystemProp = 64, kPrimaryHost = 68;
constexpr uint32_t kSetMaxPorts = 72, kSetMaxServers = 73, kSetStickyTime = 74, kSetPrimaryHost = 81,
                   kSetClusterProportions = 82;
constexpr uint32_t kFirstFlag = 72, kLastFlag = 82, kNumPorts = 84, kSize = 88;
}  // namespace ClusterOff

/* Commands 10, 11, 13 and 14. */
namespace PortOff {
constexpr uint32_t kClusterAddress = 16, kPortNumber = 20, kNumServers = 28, kMaxServers = 32, kStickyTime = 36,
                   kAffinityType = 40, kStickyBits = 44, kStaleTimeout = 48, kWeightBound = 52, kType = 54,
                   kMethod = 56, kReplicate = 58, kCrossPort = 60, kMaxHalfOpen = 64;
constexpr uint32_t kSetMaxServers = 68, kSetStickyTime = 69, kSetAffinityType = 70, kSetStickyBits = 71,
                   kSetStaleTimeout = 72, kSetWeightBound = 73, kSetType = 74, kSetMethod = 75, kSetReplicate = 76,
                   kSetCrossPort = 77, kSetMaxHalfOpen = 78;
constexpr uint32_t kFirstFlag = 68, kLastFlag = 78, kSize = 80;
}  // namespace PortOff

/* Commands 24, 25, 27, 28, 32 and 56. */
namespace ServerOff {
constexpr uint32_t kServerId = 16, kIdKey = 84, kClusterAddress = 88, kPort = 92, kRuleName = 94, kAddress = 116,
                   kMac = 120, kWeight = 126, kMapPort = 128, kFixedWeight = 130, kServerType = 131, kRouter = 132,
                   kReturnAddress = 136, kCollocated = 140, kSticky = 144, kQuiesced = 148;
constexpr uint32_t kSetWeight = 152, kSetFixedWeight = 153, kSetServerType = 155, kSetRouterAddress = 156,
                   kSetReturnAddress = 157, kSetSticky = 159, kSetQuiesced = 160, kSetAdvisorRequest = 161,
                   kSetAdvisorResponse = 162;
constexpr uint32_t kFirstFlag = 152, kUnusedFlag = 154, kSetCollocated = 158, kLastFlag = 162;
constexpr uint32_t kAdvisorRequest = 163, kAdvisorResponse = 419, kActiveCookieId = 675, kSetCookieValue = 710,
                   kCookieValue = 711, kSize = 812;
constexpr uint32_t kServerIdWidth = 68, kRuleNameWidth = 20, kAdvisorWidth = 256, kActiveCookieIdWidth = 35,
                   kCookieValueWidth = 101;
}  // namespace ServerOff

/* Command 6: cluster addresses in items of 8 bytes. */
namespace ClusterListOff {
constexpr uint32_t kCount = 16, kItems = 20, kItemSize = 8;
}  // namespace ClusterListOff

/* Commands 26, 29, 30 and 31. */
namespace ServerListOff {
constexpr uint32_t kClusterAddress = 16, kPort = 20, kRuleName = 22, kCount = 44, kItems = 48;
}  // namespace ServerListOff

namespace ServerListEntryOff {
constexpr uint32_t kKey = 0, kName = 8, kRc = 84, kSize = 88, kNameWidth = 68;
}  // namespace ServerListEntryOff

/* Commands 16 and 17. */
namespace ServerWeightsOff {
constexpr uint32_t kClusterAddress = 16, kPort = 20, kCount = 24, kItems = 28;
}  // namespace ServerWeightsOff

namespace ServerWeightEntryOff {
constexpr uint32_t kKey = 0, kName = 4, kAddress = 72, kWeight = 78, kTotalConns = 80, kActiveConns = 84, kRc = 88,
                   kFixedWeight = 92, kSize = 96, kNameWidth = 68;
}  // namespace ServerWeightEntryOff

/* Command 33. */
namespace ServerReportOff {
constexpr uint32_t kClusterAddress = 16, kPort = 20, kKey = 44, kTotalConnections = 56, kActiveConnections = 68,
                   kCompleteConnections = 76, kSavedWeight = 80, kSize = 92;
}  // namespace ServerReportOff

/* Commands 18, 19, 21 and 22. */
namespace RuleOff {
constexpr uint32_t kClusterAddress = 16, kPort = 20, kName = 22, kType = 42, kBeginRange = 44, kEndRange = 48,
                   kEvaluate = 52, kWhatAffinity = 56, kStickyTime = 60, kPriority = 64, kShareLevel = 68,
                   kPattern = 72, kTosMustClear = 172, kTosMustSet = 173;
constexpr uint32_t kSetRuleType = 174, kSetBeginRange = 175, kSetEndRange = 176, kSetPriority = 177,
                   kSetPattern = 178, kSetServiceTos = 179, kSetWhatAffinity = 182, kSetStickyTime = 183,
                   kSetCookieName = 184;
constexpr uint32_t kFirstFlag = 174, kLastFlag = 184, kNumServers = 188, kCookieName = 192, kSize = 292;
constexpr uint32_t kNameWidth = 20, kTextWidth = 100;
}  // namespace RuleOff

/* Command 20: rule names in items of 24 bytes. */
namespace RuleListOff {
constexpr uint32_t kClusterAddress = 16, kPort = 20, kCount = 24, kItems = 28, kItemSize = 24;
}  // namespace RuleListOff

/* Commands 23 and 81. */
namespace RuleReportOff {
constexpr uint32_t kClusterAddress = 16, kPort = 20, kConnectionsPerSecond = 24, kName = 32, kSize = 184;
}  // namespace RuleReportOff

/* Commands 34 and 63. */
namespace ConnectionKeyOff {
constexpr uint32_t kClientPort = 16, kClientAddr = 20, kClusterPort = 24, kUnread = 28, kServerIdKey = 32,
                   kClusterAddr = 36, kSize = 40;
}  // namespace ConnectionKeyOff

/* Command 39: the filters, and the answer written over them. */
namespace ConnectionInfoOff {
constexpr uint32_t kClientAddr = 16, kClientPort = 20, kClusterAddr = 24, kClusterPort = 28, kServerAddr = 32,
                   kDetail = 40;
constexpr uint32_t kCount = 16, kBufferedPackets = 20, kTimeNow = 24, kItems = 28;
}  // namespace ConnectionInfoOff

/* One connection record of the answer of command 39. */
namespace ConnectionDumpOff {
constexpr uint32_t kClusterAddr = 0, kClientAddr = 4, kClusterPort = 8, kClientPort = 10, kPoolRef = 12, kTs = 20,
                   kServerAddr = 28, kFlags = 56, kPreviousTcpState = 57, kCurrentTcpState = 58, kSize = 60;
}  // namespace ConnectionDumpOff

/* Command 52. */
namespace AffinityInfoOff {
constexpr uint32_t kTimeNow = 24, kClusterAddr = 28, kStickyMask = 32, kPort = 36, kAffinityType = 38,
                   kDetailOrCount = 40, kItems = 44;
}  // namespace AffinityInfoOff

/* Command 59. */
namespace ServerDirectedAffinityOff {
constexpr uint32_t kSubCommand = 16, kAnswer = 20, kTimeNow = 24, kClusterAddr = 28, kPort = 36, kCount = 40,
                   kItems = 44;
}  // namespace ServerDirectedAffinityOff

/* One affinity record of commands 52 and 59; sub-commands 1 and 2 of 59 answer each item's result at its age. */
namespace AffinityDumpOff {
constexpr uint32_t kClientAddr = 0, kServerAddr = 4, kServerIdKey = 8, kNum = 12, kAge = 16, kResult = 16,
                   kSslIdLength = 20, kSslId = 22, kSize = 56;
}  // namespace AffinityDumpOff

/* Command 53: the sub-command and its arguments. */
namespace XMiscOff {
constexpr uint32_t kSubCommand = 16, kArg1 = 20, kArg2 = 24, kArg3 = 28, kSize = 280;
}  // namespace XMiscOff

/* The report of command 53, written over the sub-command and its arguments. */
namespace XMiscReportOff {
constexpr uint32_t kPrimary = 16, kBackup = 80, kDebug = 144, kEnd = 272, kCounterSize = 4;
}  // namespace XMiscReportOff

/* Command 68. */
namespace AttackingAddrsOff {
constexpr uint32_t kClusterAddr = 16, kPort = 20, kNumAddrs = 24, kAvgIdle = 28, kNumRecords = 32, kItems = 36;
}  // namespace AttackingAddrsOff

namespace AttackingAddrEntryOff {
constexpr uint32_t kClientAddr = 0, kHalfOpen = 4, kSize = 8;
}  // namespace AttackingAddrEntryOff

/* Command 69: eight 16-bit arguments. */
namespace DosAttackOff {
constexpr uint32_t kSize = 280;
}  // namespace DosAttackOff
