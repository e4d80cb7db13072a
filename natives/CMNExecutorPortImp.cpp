/*
 * Port and server natives: ports and servers added, changed, removed,
 * reported and listed, servers marked up and down.
 *
 * A port is named by ClusterAddress and PortNumber, a server by
 * ClusterAddress, Port and iServerIdKey (the key of its ID text). Early
 * checks return before anything is sent and leave the object untouched.
 *
 * An add that finds the executor's port pool empty (-2) waits a short,
 * bounded time and resends the record as the executor left it, twice at
 * most, before it answers -28.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CMNExecutorInterfaceImp.h"
#include "CMNImpUtils.h"
#include "EXC_Commands.h"
#include "EXC_ConfigCommands.h"

namespace {

// Checks made before any record is sent return one of these codes; this one means the server
// object's Address text did not convert.
constexpr int CMN_ERR_SERVER_ADDRESS = -17;
// Returned by prv_ReadServerSettings when _iWeight is below zero, which is tested while the value
// is still 32 bits wide.
constexpr int CMN_ERR_NEGATIVE_WEIGHT = -20;
// Returned when SetReturnAddress is on and _sReturnAddress does not convert.
constexpr int CMN_ERR_RETURN_ADDRESS = -76;
// Returned when SetRouterAddress is on and _sRouterAddress does not convert.
constexpr int CMN_ERR_ROUTER_ADDRESS = -49;
// Returned when _iMapPort fails CMN_IsPort.
constexpr int CMN_ERR_MAP_PORT = -78;
// Returned when the sServerID field cannot be read or holds null.
constexpr int CMN_ERR_NO_SERVER_ID = -80;
// Returned when CMN_GetLatin1Chars reports a negative length for the server ID, which prv_ServerId
// treats as the text being too long for its limit.
constexpr int CMN_ERR_SERVER_ID_LONG = -85;
constexpr int CMN_ERR_NO_ACTIVE_COOKIE_ID = -86;
// prv_ServerId passes this plus one as the buffer size, so 64 characters and the terminator fit,
// and 65 characters do not.
constexpr size_t CMN_SERVER_ID_MAX = 64;
// The iErrno value that alone makes prv_SendPort wait and resend; every other failure code goes
// through the reason map at once.
constexpr int32_t CMN_PORT_NO_ELEMENT = -2;
/* The waits before each resend of a port add that found no free port element. */
constexpr std::chrono::milliseconds g_aPortRetryWaits[] = {std::chrono::milliseconds(200),
                                                           std::chrono::milliseconds(400)};

// Code pairs handed to CMN_Map when a port add or set fails with any code other than -2.
constexpr CMN_ReasonMap g_aAddPortReasons[] = {
    {-87, -57}, {-84, -84}, {-62, -75}, {-61, -74}, {-56, -68}, {-55, -67}, {-54, -12}, {-53, -66},
    {-52, -65}, {-18, -73}, {-5, -5},   {-4, -30},  {-3, -14},  {-1, -12},
};
// Code pairs for port remove, status and report, and for the server list.
constexpr CMN_ReasonMap g_aPortReasons[] = {{-5, -5}, {-1, -12}};
// Code pairs for a failed server add or set.
constexpr CMN_ReasonMap g_aAddServerReasons[] = {
    {-58, -58}, {-43, -43}, {-36, -20}, {-15, -32}, {-14, -18}, {-13, -28}, {-11, -19}, {-5, -5}, {-1, -12},
};
// Code pairs for server remove, status, report, and for marking a server up or down.
constexpr CMN_ReasonMap g_aServerReasons[] = {{-5, -5}, {-11, -19}, {-1, -12}};

// Views the shared ucb as a port record; AddOrSetPort sets only iLength through it, so the iCmd
// the native stored through ucb.h must still be in place when the record is sent.
PortPayload* prv_Port() { return reinterpret_cast<PortPayload*>(&ucb); }
// Views the same shared ucb as a server record, with the same reliance on iCmd having been stored
// through ucb.h first.
ServerPayload* prv_Server() { return reinterpret_cast<ServerPayload*>(&ucb); }

// Pairs a Java byte field with the payload flag it mirrors, so that AddOrSetPort can copy every
// flag back in one loop.
struct PortFlagField {
    const char* pszName;
    // A pointer to a member of PortPayload, read as pp->*f.pFlag.
    uint8_t PortPayload::*pFlag;
};
/* In the order the flags are copied back. */
constexpr PortFlagField g_aPortFlags[] = {
    {"SetMaxNumberOfServers", &PortPayload::SetMaxNumberOfServers},
    {"SetStickyTime", &PortPayload::SetStickyTime},
    {"SetAffinityType", &PortPayload::SetAffinityType},
    {"SetStickyBits", &PortPayload::SetStickyBits},
    {"SetStaleTimeout", &PortPayload::SetStaleTimeout},
    {"SetWeightBound", &PortPayload::SetWeightBound},
    {"SetType", &PortPayload::SetType},
    {"SetMethod", &PortPayload::SetMethod},
    {"SetReplicate", &PortPayload::SetReplicate},
    {"SetMaxHalfOpen", &PortPayload::SetMaxHalfOpen},
    {"SetCrossPort", &PortPayload::SetCrossPort},
};

/* Cluster and port of a port or server object into wire order; -3 or -10 when they do not convert. */
int prv_PortName(JNIEnv* env, jobject obj, const char* pszPortField, uint32_t* pulCluster, uint16_t* pusPort)
{
    // The cluster text is converted first, so an object with both a bad cluster and a bad port is
    // answered with the cluster code.
    if (JStringFieldToAddr(env, obj, "ClusterAddress", pulCluster) != 0) return CMN_ERR_NO_CLUSTER_TEXT;
    // The field named by pszPortField is PortNumber for port objects and Port for server objects.
    int32_t iPort = CMN_Int(env, obj, pszPortField);
    // The 16-bit narrowing below happens only after the value has passed this check.
    if (!CMN_IsPort(iPort)) return CMN_ERR_BAD_PORT;
    *pusPort = htons(static_cast<uint16_t>(iPort));
    return 0;
}

// Each setting is passed its Set flag name, the payload's flag byte and a step that fills the
// value from the object; the order here differs from g_aPortFlags, which only governs the
// copy-back.
void prv_ReadPortSettings(JNIEnv* env, jobject obj, PortPayload* pp)
{
    CMN_Setting(env, obj, "SetMaxNumberOfServers", &pp->SetMaxNumberOfServers,
                [&] { pp->MaxNumberOfServers = static_cast<uint32_t>(CMN_Int(env, obj, "MaxNumberOfServers")); });
    CMN_Setting(env, obj, "SetStickyTime", &pp->SetStickyTime,
                [&] { pp->StickyTime = static_cast<uint32_t>(CMN_Int(env, obj, "StickyTime")); });
    CMN_Setting(env, obj, "SetAffinityType", &pp->SetAffinityType,
                [&] { pp->AffinityType = static_cast<uint16_t>(CMN_Int(env, obj, "AffinityType")); });
    CMN_Setting(env, obj, "SetStaleTimeout", &pp->SetStaleTimeout,
                [&] { pp->StaleTimeout = static_cast<uint32_t>(CMN_Int(env, obj, "StaleTimeout")); });
    CMN_Setting(env, obj, "SetStickyBits", &pp->SetStickyBits,
                [&] { pp->iStickyBits = static_cast<uint32_t>(CMN_Int(env, obj, "iStickyBits")); });
    CMN_Setting(env, obj, "SetWeightBound", &pp->SetWeightBound,
                [&] { pp->WeightBound = static_cast<int16_t>(CMN_Int(env, obj, "WeightBound")); });
    // Type is read as a Java char and then narrowed to a single byte.
    CMN_Setting(env, obj, "SetType", &pp->SetType, [&] { pp->Type = static_cast<uint8_t>(CMN_Char(env, obj, "Type")); });
    CMN_Setting(env, obj, "SetMethod", &pp->SetMethod,
                [&] { pp->iMethod = static_cast<uint16_t>(CMN_Int(env, obj, "iMethod")); });
    CMN_Setting(env, obj, "SetReplicate", &pp->SetReplicate,
                [&] { pp->Replicate = static_cast<uint8_t>(CMN_Int(env, obj, "Replicate")); });
    CMN_Setting(env, obj, "SetMaxHalfOpen", &pp->SetMaxHalfOpen,
                [&] { pp->iMaxHalfOpen = static_cast<uint32_t>(CMN_Int(env, obj, "iMaxHalfOpen")); });
    // The cross port goes into network order in the same way as PortNumber, and
    // getPortStatusNative reverses this with ntohs.
    CMN_Setting(env, obj, "SetCrossPort", &pp->SetCrossPort,
                [&] { pp->iCrossPort = htons(static_cast<uint16_t>(CMN_Int(env, obj, "iCrossPort"))); });
}

/* Sends a port add or set; on no free port element resends after short waits. */
int prv_SendPort()
{
    // A first send that succeeds returns at once, without any wait.
    if (prv_EXC_Command(&ucb) == 0) return 0;
    // Only a failure whose iErrno is -2 reaches the retry loop below.
    if (ucb.h.iErrno != CMN_PORT_NO_ELEMENT) return CMN_Map(&ucb, g_aAddPortReasons);
    // There are two waits, 200 ms and then 400 ms, so the worst case is three sends and 600 ms of
    // sleep; ucb is resent as it stands and is not rebuilt from the object.
    for (auto wait : g_aPortRetryWaits) {
        std::this_thread::sleep_for(wait);
        // Any failure of a resend, whatever its code, moves on to the next wait.
        if (prv_EXC_Command(&ucb) == 0) return 0;
    }
    // After the last wait the no-memory code is returned without mapping, whatever the last
    // resend's iErrno was.
    return CMN_ERR_NO_MEMORY;
}

/* Shared body of port add (10) and set (14); iCmd is in the record. */
int AddOrSetPort(JNIEnv* env, jobject obj)
{
    // iCmd is already in the record, stored by addPortNative or setPortStatusNative.
    PortPayload* pp = prv_Port();
    // Both add and set always send the whole PortPayload.
    pp->h.iLength = sizeof(PortPayload);
    uint32_t ulCluster = 0;
    uint16_t usPort = 0;
    // A name that fails to convert returns here, before any setting is read and before any flag is
    // copied back, so the object is left unchanged.
    int iRc = prv_PortName(env, obj, "PortNumber", &ulCluster, &usPort);
    if (iRc != 0) return iRc;
    pp->ClusterAddress = ulCluster;
    pp->PortNumber = usPort;
    prv_ReadPortSettings(env, obj, pp);
    iRc = prv_SendPort();
    // Runs whatever iRc is, so after a failed send the object still receives the flag bytes as
    // they stand in ucb after the exchange.
    for (const PortFlagField& f : g_aPortFlags) SetJavaByteField(env, obj, f.pszName, pp->*f.pFlag);
    return iRc;
}

/* Remove, status and report of a port: -3, -10, -5, -12 or -99 on failure. */
int prv_PortCommand(JNIEnv* env, jobject obj, int32_t iCmd, uint32_t ulLength)
{
    uint32_t ulCluster = 0;
    uint16_t usPort = 0;
    int iRc = prv_PortName(env, obj, "PortNumber", &ulCluster, &usPort);
    if (iRc != 0) return iRc;
    // iCmd and the length are written only after both names have converted.
    ucb.h.iCmd = iCmd;
    // The length is sizeof(PortPayload) for remove and status, and sizeof(PortReportPayload) for
    // the report.
    ucb.h.iLength = static_cast<int32_t>(ulLength);
    /* Port and port report payloads name the port at the same offsets. */
    prv_Port()->ClusterAddress = ulCluster;
    prv_Port()->PortNumber = usPort;
    return CMN_Send(&ucb, g_aPortReasons);
}

/* The server's settings after the names, in the table's order; an early code or 0. */
int prv_ReadServerSettings(JNIEnv* env, jobject obj, ServerPayload* pp)
{
    // The steps capture iRc by reference; weight and the two address steps are each followed by an
    // early return, so a failure there skips every later setting.
    int iRc = 0;
    CMN_Setting(env, obj, "SetWeight", &pp->SetWeight, [&] {
        // The value is read as 32 bits so that a negative weight is caught; for example 70000
        // passes the check and is then narrowed to int16_t as 4464.
        int32_t iWeight = CMN_Int(env, obj, "_iWeight");
        if (iWeight < 0) iRc = CMN_ERR_NEGATIVE_WEIGHT;
        // This store also happens for a negative weight, but the return that follows keeps such a
        // record from being sent.
        pp->_iWeight = static_cast<int16_t>(iWeight);
    });
    if (iRc != 0) return iRc;
    CMN_Setting(env, obj, "SetFixedWeight", &pp->SetFixedWeight,
                [&] { pp->_bFixedWeight = CMN_Byte(env, obj, "_bFixedWeight"); });
    CMN_Setting(env, obj, "SetReturnAddress", &pp->SetReturnAddress, [&] {
        if (JStringFieldToAddr(env, obj, "_sReturnAddress", &pp->_sReturnAddress) != 0) iRc = CMN_ERR_RETURN_ADDRESS;
    });
    if (iRc != 0) return iRc;
    CMN_Setting(env, obj, "SetRouterAddress", &pp->SetRouterAddress, [&] {
        if (JStringFieldToAddr(env, obj, "_sRouterAddress", &pp->_sRouterAddress) != 0) iRc = CMN_ERR_ROUTER_ADDRESS;
        // The server type is 1 when the router address is nonzero and 0 otherwise; a failed
        // conversion sets iRc and returns just below.
        pp->ucServerType = pp->_sRouterAddress != 0 ? 1 : 0;
        // The physical address is cleared whenever the router address is set.
        std::memset(pp->ucPhysicalAddress, 0, sizeof(pp->ucPhysicalAddress));
    });
    if (iRc != 0) return iRc;
    // The server type flag follows SetRouterAddress, so a server type is only marked as set when a
    // router address was given.
    pp->SetServerType = pp->SetRouterAddress;
    CMN_Setting(env, obj, "SetCollocated", &pp->SetCollocated, [&] { pp->bCollocated = CMN_Byte(env, obj, "bCollocated"); });
    CMN_Setting(env, obj, "SetSticky", &pp->SetSticky, [&] { pp->bSticky = CMN_Byte(env, obj, "bSticky"); });
    CMN_Setting(env, obj, "SetQuiesced", &pp->SetQuiesced,
                [&] { pp->_iQuiesced = static_cast<uint32_t>(CMN_Int(env, obj, "_iQuiesced")); });
    /* Texts that do not fit their fields are refused rather than cut. */
    CMN_Setting(env, obj, "SetAdvisorRequest", &pp->SetAdvisorRequest, [&] {
        // The text failures do not return early, so later settings are still read, but each
        // failure leaves the same code in iRc for the final return.
        if (!CMN_TextField(env, obj, "_sAdvisorRequest", pp->_sAdvisorRequest, sizeof(pp->_sAdvisorRequest)))
            iRc = CMN_ERR_BAD_ARGUMENT;
    });
    CMN_Setting(env, obj, "SetAdvisorResponse", &pp->SetAdvisorResponse, [&] {
        if (!CMN_TextField(env, obj, "_sAdvisorResponse", pp->_sAdvisorResponse, sizeof(pp->_sAdvisorResponse)))
            iRc = CMN_ERR_BAD_ARGUMENT;
    });
    // CookieValue is emptied first, so a record without SetCookieValue carries an empty cookie
    // text.
    pp->CookieValue[0] = '\0';
    CMN_Setting(env, obj, "SetCookieValue", &pp->SetCookieValue, [&] {
        if (!CMN_TextField(env, obj, "CookieValue", pp->CookieValue, sizeof(pp->CookieValue))) iRc = CMN_ERR_BAD_ARGUMENT;
    });
    return iRc;
}

/* The server ID text: -80 when missing, -85 when longer than 64 characters. */
int prv_ServerId(JNIEnv* env, jobject obj, char (&szId)[EXC_PAYLOAD_SERVER_ID_SIZE])
{
    jstring js = nullptr;
    // A missing field and a null string give the same code.
    if (GetJavaStringField(env, obj, "sServerID", &js) != 0 || js == nullptr) return CMN_ERR_NO_SERVER_ID;
    // A buffer size of 65 allows 64 characters and the terminator.
    int32_t iLen = CMN_GetLatin1Chars(env, js, szId, CMN_SERVER_ID_MAX + 1);
    // The local reference is released whatever the copy's result.
    env->DeleteLocalRef(js);
    return iLen < 0 ? CMN_ERR_SERVER_ID_LONG : 0;
}

/* Shared body of server add (27) and set (32); iCmd is in the record, the key in the object. */
int AddOrSetServer(JNIEnv* env, jobject obj, const char* pszId)
{
    ServerPayload* pp = prv_Server();
    char szCookieId[EXC_PAYLOAD_ACTIVE_COOKIE_SIZE];
    jstring js = nullptr;
    // ActiveCookieID is checked before anything else, so an object without it fails with -86 even
    // when its cluster or port is also bad.
    if (GetJavaStringField(env, obj, "ActiveCookieID", &js) != 0 || js == nullptr) return CMN_ERR_NO_ACTIVE_COOKIE_ID;
    // iLen is kept so that exactly iLen plus one bytes, the text with its terminator, are copied
    // into the payload below.
    int32_t iLen = CMN_GetLatin1Chars(env, js, szCookieId, sizeof(szCookieId));
    env->DeleteLocalRef(js);
    if (iLen < 0) return CMN_ERR_BAD_ARGUMENT;

    uint32_t ulCluster = 0, ulAddress = 0;
    uint16_t usPort = 0;
    // Server objects carry their port in the Port field, not in PortNumber.
    int iRc = prv_PortName(env, obj, "Port", &ulCluster, &usPort);
    if (iRc != 0) return iRc;
    if (JStringFieldToAddr(env, obj, "Address", &ulAddress) != 0) return CMN_ERR_SERVER_ADDRESS;
    // The map port is read as a full int and checked before it is narrowed.
    int32_t iMapPort = CMN_Int(env, obj, "_iMapPort");
    if (!CMN_IsPort(iMapPort)) return CMN_ERR_MAP_PORT;

    pp->h.iLength = sizeof(ServerPayload);
    // The ID field is zeroed and then copied with one byte to spare, so it always ends in a
    // terminator.
    std::memset(pp->sServerID, 0, sizeof(pp->sServerID));
    std::strncpy(pp->sServerID, pszId, sizeof(pp->sServerID) - 1);
    // For an add this is the hash that addServerNative has just stored in the object; for a set it
    // is whatever key the object already holds.
    pp->iServerIdKey = static_cast<uint32_t>(CMN_Int(env, obj, "iServerIdKey"));
    std::memcpy(pp->ActiveCookieID, szCookieId, static_cast<size_t>(iLen) + 1);
    pp->ClusterAddress = ulCluster;
    pp->Port = usPort;
    pp->Address = ulAddress;
    // The map port goes into network order, which getServerStatusNative reverses with ntohs.
    pp->_iMapPort = htons(static_cast<uint16_t>(iMapPort));
    // A settings failure returns before the send, with the record only partly filled in ucb.
    iRc = prv_ReadServerSettings(env, obj, pp);
    if (iRc != 0) return iRc;
    return CMN_Send(&ucb, g_aAddServerReasons);
}

/* Cluster, port and key of a server object into a payload's places; -3 or -10. */
int prv_ServerName(JNIEnv* env, jobject obj, uint32_t* pulCluster, uint16_t* pusPort, uint32_t* pulKey)
{
    // Uses the Port field, the same one AddOrSetServer reads.
    int iRc = prv_PortName(env, obj, "Port", pulCluster, pusPort);
    if (iRc != 0) return iRc;
    *pulKey = static_cast<uint32_t>(CMN_Int(env, obj, "iServerIdKey"));
    return 0;
}

// Used for remove and status; the status reply is read back from the same ucb by
// getServerStatusNative.
int prv_ServerCommand(JNIEnv* env, jobject obj, int32_t iCmd)
{
    ServerPayload* pp = prv_Server();
    uint32_t ulCluster = 0, ulKey = 0;
    uint16_t usPort = 0;
    int iRc = prv_ServerName(env, obj, &ulCluster, &usPort, &ulKey);
    if (iRc != 0) return iRc;
    pp->h.iCmd = iCmd;
    // The whole ServerPayload length is sent, although only the names are filled here.
    pp->h.iLength = sizeof(ServerPayload);
    pp->ClusterAddress = ulCluster;
    pp->Port = usPort;
    pp->iServerIdKey = ulKey;
    return CMN_Send(&ucb, g_aServerReasons);
}

/* Server up (30) or down (29): a one-entry server list. */
int prv_MarkServer(JNIEnv* env, jobject obj, int32_t iCmd)
{
    // Up and down use a server list record with one entry rather than a server record.
    auto* pp = reinterpret_cast<ServerListPayload*>(&ucb);
    uint32_t ulCluster = 0, ulKey = 0;
    uint16_t usPort = 0;
    int iRc = prv_ServerName(env, obj, &ulCluster, &usPort, &ulKey);
    if (iRc != 0) return iRc;
    pp->h.iCmd = iCmd;
    // The length covers the list header and exactly one entry, not the array's full capacity.
    pp->h.iLength = static_cast<int32_t>(offsetof(ServerListPayload, aItems) + sizeof(ServerListEntry));
    pp->ulClusterAddress = ulCluster;
    pp->usPort = usPort;
    pp->ulCount = 1;
    // The entry names the server only by its key.
    pp->aItems[0].ulServerIdKey = ulKey;
    return CMN_Send(&ucb, g_aServerReasons);
}

}  // namespace

/* ---- ports ---- */

CMN_NATIVE(jint, addPortNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    // iCmd is stored here because AddOrSetPort does not set it.
    ucb.h.iCmd = EXC_COMMAND_AddPort;
    return AddOrSetPort(env, obj);
}

CMN_NATIVE(jint, setPortStatusNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    // The set goes through the same body as the add, including the -2 retry.
    ucb.h.iCmd = EXC_COMMAND_SetPortStatus;
    return AddOrSetPort(env, obj);
}

CMN_NATIVE(jint, removePortNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    // Remove sends the whole PortPayload with only its names filled.
    return prv_PortCommand(env, obj, EXC_COMMAND_RemovePort, sizeof(PortPayload));
}

CMN_NATIVE(jint, getPortStatusNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    int iRc = prv_PortCommand(env, obj, EXC_COMMAND_GetPortStatus, sizeof(PortPayload));
    if (iRc != 0) return iRc;
    // On success the executor's reply is read from ucb, where the request was built.
    PortPayload* pp = prv_Port();
    SetJavaIntField(env, obj, "NumServers", static_cast<int32_t>(pp->NumServers));
    SetJavaIntField(env, obj, "MaxNumberOfServers", static_cast<int32_t>(pp->MaxNumberOfServers));
    SetJavaIntField(env, obj, "StickyTime", static_cast<int32_t>(pp->StickyTime));
    SetJavaIntField(env, obj, "AffinityType", pp->AffinityType);
    SetJavaIntField(env, obj, "iStickyBits", static_cast<int32_t>(pp->iStickyBits));
    SetJavaIntField(env, obj, "StaleTimeout", static_cast<int32_t>(pp->StaleTimeout));
    SetJavaIntField(env, obj, "WeightBound", pp->WeightBound);
    // iMethod is cast to int16_t before it widens, so it is sign-extended; for example 0xFFFF
    // reads back as -1.
    SetJavaIntField(env, obj, "iMethod", static_cast<int16_t>(pp->iMethod));
    SetJavaIntField(env, obj, "Replicate", pp->Replicate);
    // Reverses the htons applied when iCrossPort was set.
    SetJavaIntField(env, obj, "iCrossPort", ntohs(pp->iCrossPort));
    SetJavaIntField(env, obj, "iMaxHalfOpen", static_cast<int32_t>(pp->iMaxHalfOpen));
    SetJavaCharField(env, obj, "Type", pp->Type);
    return 0;
}

CMN_NATIVE(jint, getPortReportNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    // The report record is longer, but it names the port at the same offsets that prv_PortCommand
    // writes.
    int iRc = prv_PortCommand(env, obj, EXC_COMMAND_GetPortReport, sizeof(PortReportPayload));
    if (iRc != 0) return iRc;
    auto* pp = reinterpret_cast<PortReportPayload*>(&ucb);
    SetJavaIntField(env, obj, "NumServers", static_cast<int32_t>(pp->NumServers));
    SetJavaIntField(env, obj, "NumNodesDown", static_cast<int32_t>(pp->NumNodesDown));
    SetJavaIntField(env, obj, "NumNodesLocal", static_cast<int32_t>(pp->NumNodesLocal));
    SetJavaIntField(env, obj, "MaxWeight", pp->MaxWeight);
    SetJavaIntField(env, obj, "iConnectionsPerSecond", pp->iConnectionsPerSecond);
    SetJavaIntField(env, obj, "ActiveConnections", static_cast<int32_t>(pp->ActiveConnections));
    SetJavaIntField(env, obj, "iNumHalfOpen", static_cast<int32_t>(pp->iNumHalfOpen));
    SetJavaIntField(env, obj, "iBytesPerSecond", static_cast<int32_t>(pp->iBytesPerSecond));
    return 0;
}

CMN_NATIVE(jint, setPortCPSNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    auto* pp = reinterpret_cast<PortReportPayload*>(&ucb);
    uint32_t ulCluster = 0;
    uint16_t usPort = 0;
    int iRc = prv_PortName(env, obj, "PortNumber", &ulCluster, &usPort);
    if (iRc != 0) return iRc;
    pp->h.iCmd = EXC_COMMAND_SetPortCPS;
    pp->h.iLength = sizeof(PortReportPayload);
    pp->ClusterAddress = ulCluster;
    pp->PortNumber = usPort;
    pp->iConnectionsPerSecond = CMN_Int(env, obj, "iConnectionsPerSecond");
    // The executor's result is returned raw; no reason map is applied here.
    return prv_EXC_Command(&ucb);
}

CMN_NATIVE(jint, getPortsListNative)(JNIEnv* env, jobject, jstring jsCluster, jobject sb)
{
    CMN_GUARD_RECORD();
    CMN_ListText list;
    // The list is started before the cluster text is converted, so each failure path after this
    // one has to release or finish it.
    if (!CMN_ListStart(&list)) return CMN_ERR_NO_MEMORY;
    uint32_t ulCluster = 0;
    if (JStringToAddr(env, jsCluster, &ulCluster) != 0) {
        // A bad cluster text drops the list, so sb is not touched.
        CMN_ListDrop(&list);
        return CMN_ERR_NO_CLUSTER_TEXT;
    }
    int iRc = getClusterReport(ulCluster);
    if (iRc != 0) {
        // A failed cluster report hands the list to CMN_ListFinish rather than dropping it, before
        // the report's code is returned.
        CMN_ListFinish(env, sb, &list);
        return iRc;
    }
    static constexpr CMN_ReasonMap aReasons[] = {{-5, -5}};
    // The port count comes from NumPorts, read from ucb as a cluster report after getClusterReport
    // has run, with EXC_PORT_LIST_MAX passed as the limit.
    return CMN_RunList<PortListPayload>(
        env, sb, &list, EXC_COMMAND_GetPortsList, reinterpret_cast<ClusterReportPayload*>(&ucb)->NumPorts,
        EXC_PORT_LIST_MAX, aReasons, 1, [&](PortListPayload* pp) { pp->ulClusterAddress = ulCluster; },
        [&](const PortListItem& item, uint32_t) {
            char szPort[12];
            // Ports are listed in decimal after conversion from network order; 12 bytes hold any
            // int value.
            std::snprintf(szPort, sizeof(szPort), "%d", ntohs(item.usPort));
            CMN_ListAdd(&list, szPort);
        });
}

/* ---- servers ---- */

CMN_NATIVE(jint, addServerNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    char szId[EXC_PAYLOAD_SERVER_ID_SIZE];
    int iRc = prv_ServerId(env, obj, szId);
    if (iRc != 0) return iRc;
    int32_t iKey = 0;
    // The key is a hash of the ID text and is written to the object first, because AddOrSetServer
    // reads it back from iServerIdKey.
    makeHashResult(szId, &iKey);
    SetJavaIntField(env, obj, "iServerIdKey", iKey);
    ucb.h.iCmd = EXC_COMMAND_AddServer;
    return AddOrSetServer(env, obj, szId);
}

CMN_NATIVE(jint, setServerStatusNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    char szId[EXC_PAYLOAD_SERVER_ID_SIZE];
    int iRc = prv_ServerId(env, obj, szId);
    // Unlike add, set computes no key and relies on the iServerIdKey already in the object.
    if (iRc != 0) return iRc;
    ucb.h.iCmd = EXC_COMMAND_SetServerStatus;
    return AddOrSetServer(env, obj, szId);
}

CMN_NATIVE(jint, removeServerNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    return prv_ServerCommand(env, obj, EXC_COMMAND_RemoveServer);
}

CMN_NATIVE(jint, setServerUpNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    return prv_MarkServer(env, obj, EXC_COMMAND_SetServerUp);
}

CMN_NATIVE(jint, setServerDownNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    return prv_MarkServer(env, obj, EXC_COMMAND_SetServerDown);
}

CMN_NATIVE(jint, getServerReportNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    auto* pp = reinterpret_cast<ServerReportPayload*>(&ucb);
    uint32_t ulCluster = 0, ulKey = 0;
    uint16_t usPort = 0;
    int iRc = prv_ServerName(env, obj, &ulCluster, &usPort, &ulKey);
    if (iRc != 0) return iRc;
    pp->h.iCmd = EXC_COMMAND_GetServerReport;
    pp->h.iLength = sizeof(ServerReportPayload);
    pp->ulClusterAddress = ulCluster;
    pp->usPort = usPort;
    pp->iServerIdKey = ulKey;
    // A failed send returns the mapped code, and the object's fields are left untouched.
    if (int iSent = CMN_Send(&ucb, g_aServerReasons); iSent != 0) return iSent;
    SetJavaIntField(env, obj, "TotalConnections", static_cast<int32_t>(pp->TotalConnections));
    SetJavaIntField(env, obj, "TotalTCPConnections", static_cast<int32_t>(pp->TotalTCPConnections));
    SetJavaIntField(env, obj, "TotalUDPConnections", static_cast<int32_t>(pp->TotalUDPConnections));
    SetJavaIntField(env, obj, "ActiveConnections", static_cast<int32_t>(pp->ActiveConnections));
    SetJavaIntField(env, obj, "FINishedConnections", static_cast<int32_t>(pp->FINishedConnections));
    SetJavaIntField(env, obj, "CompleteConnections", static_cast<int32_t>(pp->CompleteConnections));
    SetJavaIntField(env, obj, "_iSavedWeight", pp->_iSavedWeight);
    SetJavaIntField(env, obj, "iBytesPerSecond", static_cast<int32_t>(pp->iBytesPerSecond));
    return 0;
}

CMN_NATIVE(jint, getServerStatusNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    int iRc = prv_ServerCommand(env, obj, EXC_COMMAND_GetServerStatus);
    if (iRc != 0) return iRc;
    ServerPayload* pp = prv_Server();
    // The addresses are written back from the reply held in ucb.
    SetJavaStringFieldToAddr(env, obj, "Address", pp->Address);
    SetJavaStringFieldToAddr(env, obj, "_sRouterAddress", pp->_sRouterAddress);
    SetJavaStringFieldToAddr(env, obj, "_sReturnAddress", pp->_sReturnAddress);
    SetJavaIntField(env, obj, "_iMapPort", ntohs(pp->_iMapPort));
    SetJavaIntField(env, obj, "_iWeight", pp->_iWeight);
    SetJavaIntField(env, obj, "_iQuiesced", static_cast<int32_t>(pp->_iQuiesced));
    SetJavaByteField(env, obj, "_bFixedWeight", pp->_bFixedWeight);
    // IsRemote follows the same rule as ucServerType: a nonzero router address.
    SetJavaByteField(env, obj, "IsRemote", pp->_sRouterAddress != 0 ? 1 : 0);
    // Masking with 0xFF keeps the flag within one byte whatever type the field has.
    SetJavaByteField(env, obj, "bCollocated", static_cast<int32_t>(pp->bCollocated & 0xFF));
    SetJavaByteField(env, obj, "bSticky", static_cast<int32_t>(pp->bSticky & 0xFF));
    SetJavaStringField(env, obj, "_sAdvisorRequest", pp->_sAdvisorRequest, sizeof(pp->_sAdvisorRequest));
    SetJavaStringField(env, obj, "_sAdvisorResponse", pp->_sAdvisorResponse, sizeof(pp->_sAdvisorResponse));
    SetJavaStringField(env, obj, "CookieValue", pp->CookieValue, sizeof(pp->CookieValue));
    return 0;
}

CMN_NATIVE(jint, getServersListNative)(JNIEnv* env, jobject, jstring jsCluster, jint iPort, jobject sb,
                                       jintArray aiKeys)
{
    CMN_GUARD_RECORD();
    CMN_ListText list;
    uint32_t ulCluster = 0;
    // After this call the count is read from ucb as a port report, so the call must have left one
    // there.
    int iRc = CMN_ListForPort(env, jsCluster, iPort, sb, &list, &ulCluster);
    if (iRc != 0) return iRc;
    uint32_t ulCount = reinterpret_cast<PortReportPayload*>(&ucb)->NumServers;
    /* Every key needs its element: the array is checked before the list is asked for. */
    jsize iKeys = aiKeys != nullptr ? env->GetArrayLength(aiKeys) : 0;
    // The limit is the smaller of EXC_SERVER_LIST_MAX and the array's length, so a null array
    // gives a limit of 0.
    return CMN_RunList<ServerListPayload>(
        env, sb, &list, EXC_COMMAND_GetServersList, ulCount,
        std::min<uint32_t>(EXC_SERVER_LIST_MAX, static_cast<uint32_t>(iKeys)), g_aPortReasons, std::size(g_aPortReasons),
        [&](ServerListPayload* pp) {
            pp->ulClusterAddress = ulCluster;
            pp->usPort = htons(static_cast<uint16_t>(iPort));
        },
        [&](const ServerListEntry& item, uint32_t i) {
            CMN_ListAddField(&list, item.szServerName, sizeof(item.szServerName));
            auto iKey = static_cast<jint>(item.ulServerIdKey);
            // Each server's key is written into the array at the index the list step passes in.
            env->SetIntArrayRegion(aiKeys, static_cast<jsize>(i), 1, &iKey);
        });
}

// These natives read nothing and always return 0.
CMN_NATIVE(jint, checkMaxPortsNative)(JNIEnv*, jobject) { return 0; }
CMN_NATIVE(jint, checkMaxServersNative)(JNIEnv*, jobject) { return 0; }
CMN_NATIVE(jint, setHostDownNative)(JNIEnv*, jobject, jobject) { return 0; }
CMN_NATIVE(jint, setHostUpNative)(JNIEnv*, jobject, jobject) { return 0; }
CMN_NATIVE(jint, removeHostNative)(JNIEnv*, jobject, jobject) { return 0; }
