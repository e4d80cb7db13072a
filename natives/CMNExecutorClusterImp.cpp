/*
 * Executor and cluster natives: executor settings, reports and the ICMP
 * setting; clusters added, changed, removed, reported and listed.
 *
 * Each native fills the static record (the cluster list: an allocated one),
 * sends it and moves values between the record and the Java object. A set
 * flag goes out as 1 only when the Java byte is 1, with its value; every
 * other flag of the payload goes out as 0, so nothing that an earlier
 * command left in the record is applied.
 */
#include <arpa/inet.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "CMNExecutorInterfaceImp.h"
#include "CMNImpUtils.h"
#include "EXC_Commands.h"
#include "EXC_ConfigCommands.h"

namespace {

// Codes returned to Java when an address text in the object does not convert.
constexpr int CMN_ERR_NFA = -21;
constexpr int CMN_ERR_CLIENT_GATEWAY = -49;
constexpr int CMN_ERR_PRIMARY_HOST = -21;

// These views all cast the one static record ucb, so only the payload of the current command is
// meaningful in it.
ExecutorStatusPayload* prv_Status() { return reinterpret_cast<ExecutorStatusPayload*>(&ucb); }
ExecutorReportPayload* prv_Report() { return reinterpret_cast<ExecutorReportPayload*>(&ucb); }
ClusterPayload* prv_Cluster() { return reinterpret_cast<ClusterPayload*>(&ucb); }
ClusterReportPayload* prv_ClusterReport() { return reinterpret_cast<ClusterReportPayload*>(&ucb); }

/* The executor settings' flags as the Java object names them, with their place in the payload. */
struct FlagField {
    const char* pszName;
    // Member pointer to the flag byte, read back through pp->*pFlag.
    uint8_t ExecutorStatusPayload::*pFlag;
};
// After a failed set, these flags are copied back to the Java object from the record, in this
// order.
constexpr FlagField g_aExecutorFlags[] = {
    {"SetNonForwardingAddress", &ExecutorStatusPayload::SetNonForwardingAddress},
    {"SetSecondsWestOfGreenwich", &ExecutorStatusPayload::SetSecondsWestOfGreenwich},
    {"SetTraceLevel", &ExecutorStatusPayload::SetTraceLevel},
    {"SetDefaultClusterMaxPorts", &ExecutorStatusPayload::SetDefaultClusterMaxPorts},
    {"SetFINCount", &ExecutorStatusPayload::SetFINCount},
    {"SetFINTimeout", &ExecutorStatusPayload::SetFINTimeout},
    {"SetClientGateway", &ExecutorStatusPayload::SetClientGateway},
    {"SetDefaultPortMaxServers", &ExecutorStatusPayload::SetDefaultPortMaxServers},
    {"SetDefaultPortStaleTimeout", &ExecutorStatusPayload::SetDefaultPortStaleTimeout},
    {"SetSharedBandwidth", &ExecutorStatusPayload::SetSharedBandwidth},
    {"SetDefaultPortStickyTime", &ExecutorStatusPayload::SetDefaultPortStickyTime},
    {"SetDefaultPortAffinityType", &ExecutorStatusPayload::SetDefaultPortAffinityType},
    {"SetDefaultPortWeightBound", &ExecutorStatusPayload::SetDefaultPortWeightBound},
    {"SetDefaultPortType", &ExecutorStatusPayload::SetDefaultPortType},
    {"SetDefaultPortReplicate", &ExecutorStatusPayload::SetDefaultPortReplicate},
    {"SetMaxNumberOfClusters", &ExecutorStatusPayload::SetMaxNumberOfClusters},
    {"SetWidePortNumber", &ExecutorStatusPayload::SetWidePortNumber},
    {"SetConfigFileName", &ExecutorStatusPayload::SetConfigFileName},
};

struct ClusterFlagField {
    const char* pszName;
    // Member pointer to the cluster payload's flag byte.
    uint8_t ClusterPayload::*pFlag;
};
/* In the order the flags are copied back. */
constexpr ClusterFlagField g_aClusterFlags[] = {
    {"SetMaxNumberOfPorts", &ClusterPayload::SetMaxNumberOfPorts},
    {"SetPrimaryHost", &ClusterPayload::SetPrimaryHost},
    {"SetDefaultPortMaxServers", &ClusterPayload::SetDefaultPortMaxServers},
    {"SetDefaultPortStickyTime", &ClusterPayload::SetDefaultPortStickyTime},
    {"SetDefaultPortAffinityType", &ClusterPayload::SetDefaultPortAffinityType},
    {"SetDefaultPortWeightBound", &ClusterPayload::SetDefaultPortWeightBound},
    {"SetDefaultPortType", &ClusterPayload::SetDefaultPortType},
    {"SetDefaultPortReplicate", &ClusterPayload::SetDefaultPortReplicate},
    {"SetDefaultPortStaleTimeout", &ClusterPayload::SetDefaultPortStaleTimeout},
    {"SetClusterProportions", &ClusterPayload::SetClusterProportions},
    {"SetSharedBandwidth", &ClusterPayload::SetSharedBandwidth},
};

// Reason mappings that CMN_Send applies to the reply of a cluster add or set.
constexpr CMN_ReasonMap g_aAddClusterReasons[] = {
    {-33, -3}, {-9, -29}, {-8, -4}, {-7, -28}, {-5, -5},
};
// Reason mapping used for remove, status and report.
constexpr CMN_ReasonMap g_aClusterReasons[] = {{-5, -5}};

/* The executor settings after the addresses, in the table's order; -101 for a file name that does not fit. */
int prv_ReadExecutorSettings(JNIEnv* env, jobject obj, ExecutorStatusPayload* pp)
{
    // For each setting, CMN_Setting takes the named flag into the payload byte. The lambda fills
    // the value fields.
    CMN_Setting(env, obj, "SetTraceLevel", &pp->SetTraceLevel, [&] { pp->TraceLevel = CMN_Int(env, obj, "TraceLevel"); });
    CMN_Setting(env, obj, "SetDefaultClusterMaxPorts", &pp->SetDefaultClusterMaxPorts,
                [&] { pp->DefaultClusterMaxPorts = static_cast<uint32_t>(CMN_Int(env, obj, "DefaultClusterMaxPorts")); });
    CMN_Setting(env, obj, "SetFINCount", &pp->SetFINCount,
                [&] { pp->FINCount = static_cast<uint32_t>(CMN_Int(env, obj, "FINCount")); });
    CMN_Setting(env, obj, "SetFINTimeout", &pp->SetFINTimeout,
                [&] { pp->FINTimeout = static_cast<uint32_t>(CMN_Int(env, obj, "FINTimeout")); });
    // Nothing in this part can fail, so the result is always 0.
    return 0;
}

int prv_ReadExecutorDefaults(JNIEnv* env, jobject obj, ExecutorStatusPayload* pp)
{
    CMN_Setting(env, obj, "SetDefaultPortMaxServers", &pp->SetDefaultPortMaxServers,
                [&] { pp->DefaultPortMaxServers = static_cast<uint32_t>(CMN_Int(env, obj, "DefaultPortMaxServers")); });
    CMN_Setting(env, obj, "SetDefaultPortStaleTimeout", &pp->SetDefaultPortStaleTimeout, [&] {
        pp->DefaultPortStaleTimeout = static_cast<uint32_t>(CMN_Int(env, obj, "DefaultPortStaleTimeout"));
    });
    CMN_Setting(env, obj, "SetSharedBandwidth", &pp->SetSharedBandwidth,
                [&] { pp->iSharedBytesPerSecond = CMN_Int(env, obj, "iSharedBytesPerSecond"); });
    CMN_Setting(env, obj, "SetDefaultPortStickyTime", &pp->SetDefaultPortStickyTime,
                [&] { pp->DefaultPortStickyTime = static_cast<uint32_t>(CMN_Int(env, obj, "DefaultPortStickyTime")); });
    CMN_Setting(env, obj, "SetDefaultPortAffinityType", &pp->SetDefaultPortAffinityType, [&] {
        pp->DefaultPortAffinityType = static_cast<uint16_t>(CMN_Int(env, obj, "DefaultPortAffinityType"));
    });
    CMN_Setting(env, obj, "SetDefaultPortWeightBound", &pp->SetDefaultPortWeightBound, [&] {
        pp->DefaultPortWeightBound = static_cast<int16_t>(CMN_Int(env, obj, "DefaultPortWeightBound"));
    });
    CMN_Setting(env, obj, "SetDefaultPortType", &pp->SetDefaultPortType,
                [&] { pp->DefaultPortType = static_cast<uint8_t>(CMN_Char(env, obj, "DefaultPortType")); });
    CMN_Setting(env, obj, "SetDefaultPortReplicate", &pp->SetDefaultPortReplicate,
                [&] { pp->DefaultPortReplicate = static_cast<uint8_t>(CMN_Char(env, obj, "DefaultPortReplicate")); });
    CMN_Setting(env, obj, "SetMaxNumberOfClusters", &pp->SetMaxNumberOfClusters,
                [&] { pp->MaxNumberOfClusters = static_cast<uint32_t>(CMN_Int(env, obj, "MaxNumberOfClusters")); });
    CMN_Setting(env, obj, "SetWidePortNumber", &pp->SetWidePortNumber,
                [&] { pp->WidePortNumber = static_cast<uint32_t>(CMN_Int(env, obj, "WidePortNumber")); });
    // This stays true when the name is not being set, so an unset name never fails.
    bool bNameFits = true;
    CMN_Setting(env, obj, "SetConfigFileName", &pp->SetConfigFileName, [&] {
        // CMN_TextField reports false when the Java text does not fit the ConfigFileName buffer.
        // The settings read before it are already in the record.
        bNameFits = CMN_TextField(env, obj, "ConfigFileName", pp->ConfigFileName, sizeof(pp->ConfigFileName));
    });
    return bNameFits ? 0 : CMN_ERR_BAD_ARGUMENT;
}

/* The cluster settings in the table's order; -21 for a primary host that does not convert. */
int prv_ReadClusterSettings(JNIEnv* env, jobject obj, ClusterPayload* pp)
{
    // The lambda below records a failed conversion here. It is checked right after, so no later
    // setting is read once the primary host fails.
    int iRc = 0;
    CMN_Setting(env, obj, "SetMaxNumberOfPorts", &pp->SetMaxNumberOfPorts,
                [&] { pp->MaxNumberOfPorts = static_cast<uint32_t>(CMN_Int(env, obj, "MaxNumberOfPorts")); });
    CMN_Setting(env, obj, "SetPrimaryHost", &pp->SetPrimaryHost, [&] {
        if (JStringFieldToAddr(env, obj, "sPrimaryHost", &pp->sPrimaryHost) != 0) iRc = CMN_ERR_PRIMARY_HOST;
    });
    if (iRc != 0) return iRc;
    CMN_Setting(env, obj, "SetDefaultPortMaxServers", &pp->SetDefaultPortMaxServers,
                [&] { pp->DefaultPortMaxServers = static_cast<uint32_t>(CMN_Int(env, obj, "DefaultPortMaxServers")); });
    CMN_Setting(env, obj, "SetDefaultPortStickyTime", &pp->SetDefaultPortStickyTime,
                [&] { pp->DefaultPortStickyTime = static_cast<uint32_t>(CMN_Int(env, obj, "DefaultPortStickyTime")); });
    CMN_Setting(env, obj, "SetDefaultPortAffinityType", &pp->SetDefaultPortAffinityType, [&] {
        pp->DefaultPortAffinityType = static_cast<uint16_t>(CMN_Int(env, obj, "DefaultPortAffinityType"));
    });
    CMN_Setting(env, obj, "SetDefaultPortWeightBound", &pp->SetDefaultPortWeightBound, [&] {
        pp->DefaultPortWeightBound = static_cast<int16_t>(CMN_Int(env, obj, "DefaultPortWeightBound"));
    });
    CMN_Setting(env, obj, "SetDefaultPortStaleTimeout", &pp->SetDefaultPortStaleTimeout, [&] {
        pp->DefaultPortStaleTimeout = static_cast<uint32_t>(CMN_Int(env, obj, "DefaultPortStaleTimeout"));
    });
    CMN_Setting(env, obj, "SetClusterProportions", &pp->SetClusterProportions, [&] {
        // All four proportions travel under the one flag.
        pp->iActiveConnsProp = CMN_Int(env, obj, "iActiveConnsProp");
        pp->iNewConnsProp = CMN_Int(env, obj, "iNewConnsProp");
        pp->iPortSpecificProp = CMN_Int(env, obj, "iPortSpecificProp");
        pp->iSystemProp = CMN_Int(env, obj, "iSystemProp");
    });
    CMN_Setting(env, obj, "SetSharedBandwidth", &pp->SetSharedBandwidth,
                [&] { pp->iSharedBytesPerSecond = CMN_Int(env, obj, "iSharedBytesPerSecond"); });
    CMN_Setting(env, obj, "SetDefaultPortType", &pp->SetDefaultPortType,
                [&] { pp->DefaultPortType = static_cast<uint8_t>(CMN_Char(env, obj, "DefaultPortType")); });
    CMN_Setting(env, obj, "SetDefaultPortReplicate", &pp->SetDefaultPortReplicate,
                [&] { pp->DefaultPortReplicate = static_cast<uint8_t>(CMN_Char(env, obj, "DefaultPortReplicate")); });
    return 0;
}

/* Shared body of cluster add (4) and set (8); iCmd is in the record. */
int AddOrSetCluster(JNIEnv* env, jobject obj)
{
    ClusterPayload* pp = prv_Cluster();
    // The caller has already put iCmd, add or set, into the record.
    pp->h.iLength = sizeof(ClusterPayload);
    // A cluster address that does not convert ends the call before anything is sent.
    if (JStringFieldToAddr(env, obj, "Address", &pp->Address) != 0) return CMN_ERR_NO_CLUSTER_TEXT;
    int iRc = prv_ReadClusterSettings(env, obj, pp);
    if (iRc != 0) return iRc;
    // CMN_Send applies the add table for both add and set.
    iRc = CMN_Send(&ucb, g_aAddClusterReasons);
    // The flags are copied back to Java whatever the result, as they stand in the record after the
    // reply.
    for (const ClusterFlagField& f : g_aClusterFlags) SetJavaByteField(env, obj, f.pszName, pp->*f.pFlag);
    return iRc;
}

/* Remove, status and report: the cluster named by Address; -3, -5 or -99 on failure. */
int prv_ClusterCommand(JNIEnv* env, jobject obj, int32_t iCmd, uint32_t ulLength)
{
    // The address is converted into a local first, so a bad text returns before the record is
    // touched.
    uint32_t ulAddress = 0;
    if (JStringFieldToAddr(env, obj, "Address", &ulAddress) != 0) return CMN_ERR_NO_CLUSTER_TEXT;
    ucb.h.iCmd = iCmd;
    // The length depends on the command: a report uses its own payload size.
    ucb.h.iLength = static_cast<int32_t>(ulLength);
    prv_Cluster()->Address = ulAddress;
    return CMN_Send(&ucb, g_aClusterReasons);
}

}  // namespace

int32_t CMN_SecondsWest()
{
    // localtime_r fills a caller-owned struct, so no shared static result is involved.
    time_t now = time(nullptr);
    struct tm tmLocal{};
    localtime_r(&now, &tmLocal);
    /* The zone's real offset now, summer time and zones beyond twelve hours included. */
    return static_cast<int32_t>(-tmLocal.tm_gmtoff);
}

/* ---- executor ---- */

CMN_NATIVE(jint, setExecutorStatusNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    ExecutorStatusPayload* pp = prv_Status();
    pp->h.iCmd = EXC_COMMAND_SetExecutorStatus;
    pp->h.iLength = sizeof(ExecutorStatusPayload);
    // CMN_Flag is used so the flag goes out as 1 only for a Java byte of 1.
    pp->SetNonForwardingAddress = CMN_Flag(env, obj, "SetNonForwardingAddress");
    // Cleared on every call, so a value left in the record by an earlier command is not applied.
    pp->SetSecondsWestOfGreenwich = 0;
    // The local zone's offset is sent only together with a non-forwarding address.
    if (pp->SetNonForwardingAddress == 1) {
        pp->SecondsWestOfGreenwich = CMN_SecondsWest();
        pp->SetSecondsWestOfGreenwich = 1;
        if (JStringFieldToAddr(env, obj, "NFA", &pp->NFA) != 0) return CMN_ERR_NFA;
    }
    // The result is ignored, because this reader always returns 0.
    prv_ReadExecutorSettings(env, obj, pp);
    pp->SetClientGateway = CMN_Flag(env, obj, "SetClientGateway");
    if (pp->SetClientGateway == 1) {
        if (JStringFieldToAddr(env, obj, "ClientGateway", &pp->ClientGateway) != 0) {
            SetJavaByteField(env, obj, "SetClientGateway", 1);
            return CMN_ERR_CLIENT_GATEWAY;
        }
        // With a new gateway address, the MAC bytes go out as zeros.
        std::memset(pp->ucClientGatewayMac, 0, sizeof(pp->ucClientGatewayMac));
    }
    // A file name that does not fit ends the call before anything is sent.
    int iRc = prv_ReadExecutorDefaults(env, obj, pp);
    if (iRc != 0) return iRc;
    // This native never sets the log mask, so the flag always goes out as 0.
    pp->SetLogMask = 0;
    iRc = prv_EXC_Command(&ucb);
    if (iRc == 0) return 0;
    // Only after a failure are the flags copied back to Java from the record, as the executor left
    // them.
    for (const FlagField& f : g_aExecutorFlags) SetJavaByteField(env, obj, f.pszName, pp->*f.pFlag);
    return iRc;
}

CMN_NATIVE(jint, getExecutorStatusNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    ExecutorStatusPayload* pp = prv_Status();
    pp->h.iCmd = EXC_COMMAND_GetExecutorStatus;
    pp->h.iLength = sizeof(ExecutorStatusPayload);
    // On failure the Java object is left untouched and the executor's code is returned.
    int iRc = prv_EXC_Command(&ucb);
    if (iRc != 0) return iRc;
    // The addresses reach Java as dotted text.
    SetJavaStringFieldToAddr(env, obj, "NFA", pp->NFA);
    SetJavaStringFieldToAddr(env, obj, "ClientGateway", pp->ClientGateway);
    SetJavaIntField(env, obj, "TraceLevel", pp->TraceLevel);
    SetJavaIntField(env, obj, "DefaultClusterMaxPorts", static_cast<int32_t>(pp->DefaultClusterMaxPorts));
    SetJavaIntField(env, obj, "FINCount", static_cast<int32_t>(pp->FINCount));
    SetJavaIntField(env, obj, "FINTimeout", static_cast<int32_t>(pp->FINTimeout));
    SetJavaIntField(env, obj, "DefaultPortMaxServers", static_cast<int32_t>(pp->DefaultPortMaxServers));
    SetJavaIntField(env, obj, "DefaultPortStaleTimeout", static_cast<int32_t>(pp->DefaultPortStaleTimeout));
    SetJavaIntField(env, obj, "iSharedBytesPerSecond", pp->iSharedBytesPerSecond);
    SetJavaIntField(env, obj, "DefaultPortStickyTime", static_cast<int32_t>(pp->DefaultPortStickyTime));
    SetJavaIntField(env, obj, "DefaultPortAffinityType", pp->DefaultPortAffinityType);
    SetJavaIntField(env, obj, "DefaultPortWeightBound", pp->DefaultPortWeightBound);
    SetJavaIntField(env, obj, "MaxNumberOfClusters", static_cast<int32_t>(pp->MaxNumberOfClusters));
    SetJavaIntField(env, obj, "WidePortNumber", static_cast<int32_t>(pp->WidePortNumber));
    SetJavaCharField(env, obj, "DefaultPortType", pp->DefaultPortType);
    SetJavaCharField(env, obj, "DefaultPortReplicate", pp->DefaultPortReplicate);
    // The copy is bounded by the record's buffer size.
    SetJavaStringField(env, obj, "ConfigFileName", pp->ConfigFileName, sizeof(pp->ConfigFileName));
    return 0;
}

CMN_NATIVE(jint, setExecutorCPSNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    // The shared rate helper is given the report payload type and the executor command.
    return CMN_SetRate<ExecutorReportPayload>(env, obj, EXC_COMMAND_SetExecutorCPS);
}

CMN_NATIVE(jint, getExecutorReportNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    // getExecutorReport fills the static record, which prv_Report then reads as a report payload.
    int iRc = getExecutorReport();
    if (iRc != 0) return iRc;
    ExecutorReportPayload* pp = prv_Report();
    SetJavaStringFieldToAddr(env, obj, "NFA", pp->NFA);
    SetJavaStringField(env, obj, "Version", pp->Version, sizeof(pp->Version));
    // A table lets one loop set every counter. Unsigned counters are cast to int32_t, so a counter
    // above 2147483647 shows as negative in Java.
    const struct {
        const char* pszName;
        int32_t iValue;
    } aFields[] = {
        {"iTimeStarted", pp->iTimeStarted},
        {"Pcktotal", static_cast<int32_t>(pp->Pcktotal)},
        {"Pcktoshort", static_cast<int32_t>(pp->Pcktoshort)},
        {"Pcknonforw", static_cast<int32_t>(pp->Pcknonforw)},
        {"PckVECdiscard", static_cast<int32_t>(pp->PckVECdiscard)},
        {"PckVECerror", static_cast<int32_t>(pp->PckVECerror)},
        {"PckVEClocal", static_cast<int32_t>(pp->PckVEClocal)},
        {"PckVECownaddr", static_cast<int32_t>(pp->PckVECownaddr)},
        {"PckVECforward", static_cast<int32_t>(pp->PckVECforward)},
        {"Pckforwarderr", static_cast<int32_t>(pp->Pckforwarderr)},
        {"PcknotVEC", static_cast<int32_t>(pp->PcknotVEC)},
        {"PckVECbroadcast", static_cast<int32_t>(pp->PckVECbroadcast)},
        {"InconnHashBkts", static_cast<int32_t>(pp->InconnHashBkts)},
        {"NumClusters", static_cast<int32_t>(pp->NumClusters)},
        {"iBytesPerSecond", static_cast<int32_t>(pp->iBytesPerSecond)},
        {"iConnectionsPerSecond", pp->iConnectionsPerSecond},
    };
    for (const auto& f : aFields) SetJavaIntField(env, obj, f.pszName, f.iValue);
    return 0;
}

CMN_NATIVE(jint, getIcmpInfoNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    auto* pp = reinterpret_cast<IcmpInfoPayload*>(&ucb);
    pp->h.iCmd = EXC_COMMAND_GetIcmpInfo;
    pp->h.iLength = sizeof(IcmpInfoPayload);
    // The ICMP fields are set in Java only on success.
    int iRc = prv_EXC_Command(&ucb);
    if (iRc != 0) return iRc;
    SetJavaIntField(env, obj, "iGotIcmpResp", pp->iGotIcmpResp);
    SetJavaIntField(env, obj, "iIcmpRespAddr", pp->iIcmpRespAddr);
    return 0;
}

CMN_NATIVE(jint, setIcmpInfoNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    auto* pp = reinterpret_cast<IcmpInfoPayload*>(&ucb);
    pp->h.iCmd = EXC_COMMAND_SetIcmpInfo;
    pp->h.iLength = sizeof(IcmpInfoPayload);
    // The values are sent as given, with no range check.
    pp->iGotIcmpResp = CMN_Int(env, obj, "iGotIcmpResp");
    pp->iIcmpRespAddr = CMN_Int(env, obj, "iIcmpRespAddr");
    return prv_EXC_Command(&ucb);
}

/* ---- clusters ---- */

CMN_NATIVE(jint, addClusterNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    ucb.h.iCmd = EXC_COMMAND_AddCluster;
    // The add and set natives differ only in the command placed in the record before the shared
    // body runs.
    return AddOrSetCluster(env, obj);
}

CMN_NATIVE(jint, setClusterStatusNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    ucb.h.iCmd = EXC_COMMAND_SetClusterStatus;
    return AddOrSetCluster(env, obj);
}

CMN_NATIVE(jint, removeClusterNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    // A remove sends the full cluster payload size, with only the address filled.
    return prv_ClusterCommand(env, obj, EXC_COMMAND_RemoveCluster, sizeof(ClusterPayload));
}

CMN_NATIVE(jint, getClusterStatusNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    // The status fields are read from the record only after the command succeeds.
    int iRc = prv_ClusterCommand(env, obj, EXC_COMMAND_GetClusterStatus, sizeof(ClusterPayload));
    if (iRc != 0) return iRc;
    ClusterPayload* pp = prv_Cluster();
    SetJavaIntField(env, obj, "NumPorts", static_cast<int32_t>(pp->NumPorts));
    SetJavaIntField(env, obj, "MaxNumberOfPorts", static_cast<int32_t>(pp->MaxNumberOfPorts));
    SetJavaIntField(env, obj, "DefaultPortMaxServers", static_cast<int32_t>(pp->DefaultPortMaxServers));
    SetJavaIntField(env, obj, "DefaultPortStickyTime", static_cast<int32_t>(pp->DefaultPortStickyTime));
    SetJavaIntField(env, obj, "DefaultPortAffinityType", pp->DefaultPortAffinityType);
    SetJavaIntField(env, obj, "DefaultPortWeightBound", pp->DefaultPortWeightBound);
    SetJavaIntField(env, obj, "DefaultPortStaleTimeout", static_cast<int32_t>(pp->DefaultPortStaleTimeout));
    SetJavaIntField(env, obj, "iNewConnsProp", pp->iNewConnsProp);
    SetJavaIntField(env, obj, "iActiveConnsProp", pp->iActiveConnsProp);
    SetJavaIntField(env, obj, "iPortSpecificProp", pp->iPortSpecificProp);
    SetJavaIntField(env, obj, "iSystemProp", pp->iSystemProp);
    SetJavaIntField(env, obj, "iSharedBytesPerSecond", pp->iSharedBytesPerSecond);
    SetJavaCharField(env, obj, "DefaultPortType", pp->DefaultPortType);
    SetJavaCharField(env, obj, "DefaultPortReplicate", pp->DefaultPortReplicate);
    SetJavaStringFieldToAddr(env, obj, "sPrimaryHost", pp->sPrimaryHost);
    return 0;
}

CMN_NATIVE(jint, getClusterReportNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    // The report is sent with the report payload's size but is addressed through the cluster
    // payload's Address field.
    int iRc = prv_ClusterCommand(env, obj, EXC_COMMAND_GetClusterReport, sizeof(ClusterReportPayload));
    if (iRc != 0) return iRc;
    ClusterReportPayload* pp = prv_ClusterReport();
    SetJavaIntField(env, obj, "NumPorts", static_cast<int32_t>(pp->NumPorts));
    SetJavaIntField(env, obj, "SYNonActive", static_cast<int32_t>(pp->SYNonActive));
    SetJavaIntField(env, obj, "SYNonFINNed", static_cast<int32_t>(pp->SYNonFINNed));
    SetJavaIntField(env, obj, "FINs_Dropped", static_cast<int32_t>(pp->FINs_Dropped));
    SetJavaIntField(env, obj, "ACKs_Dropped", static_cast<int32_t>(pp->ACKs_Dropped));
    SetJavaIntField(env, obj, "RSTs_Dropped", static_cast<int32_t>(pp->RSTs_Dropped));
    SetJavaIntField(env, obj, "PKTs_Dropped", static_cast<int32_t>(pp->PKTs_Dropped));
    SetJavaIntField(env, obj, "PKTnonExisting", static_cast<int32_t>(pp->PKTnonExisting));
    SetJavaIntField(env, obj, "QuiescNew", static_cast<int32_t>(pp->QuiescNew));
    SetJavaIntField(env, obj, "iBytesPerSecond", static_cast<int32_t>(pp->iBytesPerSecond));
    SetJavaIntField(env, obj, "iConnectionsPerSecond", pp->iConnectionsPerSecond);
    return 0;
}

CMN_NATIVE(jint, setClusterCPSNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    // The rate setter is shared with the executor and is given the cluster report payload type.
    return CMN_SetRate<ClusterReportPayload>(env, obj, EXC_COMMAND_SetClusterCPS);
}

CMN_NATIVE(jint, getClustersListNative)(JNIEnv* env, jobject, jobject sb)
{
    CMN_GUARD_RECORD();
    CMN_ListText list;
    // If the list text cannot start, no command is sent and an out-of-memory code is returned.
    if (!CMN_ListStart(&list)) return CMN_ERR_NO_MEMORY;
    // The executor report supplies NumClusters, which sizes the listing below.
    int iRc = getExecutorReport();
    if (iRc != 0) {
        // Even on failure the list is finished into sb before the code is returned.
        CMN_ListFinish(env, sb, &list);
        return iRc;
    }
    // The listing is given the command, the expected count and the per-reply maximum. The first
    // lambda adds nothing to each request. The second appends each cluster address as dotted text.
    return CMN_RunList<ClusterListPayload>(
        env, sb, &list, EXC_COMMAND_GetClustersList, prv_Report()->NumClusters, EXC_CLUSTER_LIST_MAX, nullptr, 0,
        [](ClusterListPayload*) {},
        [&](const ClusterListItem& item, uint32_t) {
            // Sixteen bytes hold the longest dotted address, 15 characters, plus its terminating
            // NUL.
            char szAddr[16];
            getAddress(item.ulAddress, szAddr);
            CMN_ListAdd(&list, szAddr);
        });
}

// This native sends no command and always returns 0.
CMN_NATIVE(jint, checkMaxClustersNative)(JNIEnv*, jobject) { return 0; }
