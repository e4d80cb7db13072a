/*
 * Rule natives: the rules of a port added, changed, removed, reported and
 * listed, and servers added to and removed from a rule's server set.
 *
 * A rule is named by ClusterAddress, PortNumber and RuleName (at most 20
 * characters; a name of 20 fills its field without a terminator). When a
 * change does not restate the rule's type, the executor is asked for it
 * first on the static record, so that a client-address rule's bounds are
 * still taken as addresses.
 */
#include <arpa/inet.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "CMNExecutorInterfaceImp.h"
#include "CMNImpUtils.h"
#include "EXC_Commands.h"
#include "EXC_ConfigCommands.h"

namespace {

// The four CMN_ERR_ codes below are returned from this file's checks before anything is sent.
constexpr int CMN_ERR_RULE_NAME = -51;
constexpr int CMN_ERR_RULE_TYPE = -52;
constexpr int CMN_ERR_BEGIN_RANGE = -53;
constexpr int CMN_ERR_END_RANGE = -54;
// Rule type values this file handles specially; CMN_RULE_TYPE_MAX is the highest type an add or
// set accepts.
constexpr uint8_t CMN_RULE_CLIENT_ADDRESS = 1;
constexpr uint8_t CMN_RULE_SERVICE_TOS = 7;
constexpr uint8_t CMN_RULE_TYPE_MAX = 9;
constexpr size_t CMN_TOS_BITS = 8;

// Pairs of codes handed to CMN_Send with each command; each command group has its own table.
constexpr CMN_ReasonMap g_aAddRuleReasons[] = {{-46, -50}, {-70, -82}, {-47, -58}, {-45, -28}, {-5, -5}, {-1, -12}};
constexpr CMN_ReasonMap g_aRuleReasons[] = {{-5, -5}, {-44, -57}, {-1, -12}};
constexpr CMN_ReasonMap g_aPortReasons[] = {{-5, -5}, {-1, -12}};
constexpr CMN_ReasonMap g_aRuleServerReasons[] = {{-51, -59}, {-49, -28}, {-48, -60}, {-44, -57},
                                                   {-11, -19}, {-5, -5},   {-1, -12}};

// Every rule command is built in place in the shared record ucb, viewed here as a RulePayload.
RulePayload* prv_Rule() { return reinterpret_cast<RulePayload*>(&ucb); }

/* A rule's name as its payloads carry it: 20 bytes, zero-padded, no terminator needed. */
struct RuleName {
    // A name of 20 characters fills the field with no terminator, so readers must stop at the
    // field size.
    char ac[EXC_RULE_NAME_FIELD];
};

/* The checks common to every native that takes a rule object; an early code or 0. */
int prv_RuleNaming(JNIEnv* env, jobject obj, uint32_t* pulCluster, uint16_t* pusPort, RuleName* pname)
{
    // The cluster address arrives in network order from JStringFieldToAddr and is stored as is.
    if (JStringFieldToAddr(env, obj, "ClusterAddress", pulCluster) != 0) return CMN_ERR_NO_CLUSTER_TEXT;
    int32_t iPort = CMN_Int(env, obj, "PortNumber");
    // The port is checked while still an int; the check must come before the narrowing to 16 bits
    // that follows.
    if (!CMN_IsPort(iPort)) return CMN_ERR_BAD_PORT;
    *pusPort = htons(static_cast<uint16_t>(iPort));
    // One byte more than the field so that a 20-character name plus its terminator fits the read.
    char szName[EXC_RULE_NAME_FIELD + 1];
    if (!CMN_TextField(env, obj, "RuleName", szName, sizeof(szName))) return CMN_ERR_RULE_NAME;
    // Zero the whole field, then copy only the characters: "web" gives 3 bytes followed by 17 zero
    // bytes.
    std::memset(pname->ac, 0, sizeof(pname->ac));
    std::memcpy(pname->ac, szName, std::strlen(szName));
    return 0;
}

/* Asks the executor for the rule that the record names (its type among its settings). */
int getRuleType()
{
    // The record must already hold the cluster, port and name; this overwrites h.iCmd, so a caller
    // that built another command must restore it afterwards.
    ucb.h.iCmd = EXC_COMMAND_GetRuleStatus;
    ucb.h.iLength = sizeof(RulePayload);
    return CMN_Send(&ucb, g_aRuleReasons);
}

/* A range bound: an address text (client-address rules, sent in host order) or a non-negative int. */
bool prv_Bound(JNIEnv* env, jobject obj, uint8_t ucType, const char* pszAddrField, const char* pszIntField,
               uint32_t* pulBound)
{
    // Client-address rules take their bound from the address text field; every other type takes
    // the int field.
    if (ucType == CMN_RULE_CLIENT_ADDRESS) {
        uint32_t ulAddr = 0;
        if (JStringFieldToAddr(env, obj, pszAddrField, &ulAddr) != 0) return false;
        *pulBound = ntohl(ulAddr);
        return true;
    }
    int32_t iValue = CMN_Int(env, obj, pszIntField);
    // Negative ints are refused; the bound is then sent as an unsigned value.
    if (iValue < 0) return false;
    *pulBound = static_cast<uint32_t>(iValue);
    return true;
}

/* "0" puts a bit into the must-clear mask, "1" into the must-set mask, from bit 7 down. */
void prv_TosMasks(JNIEnv* env, jobject obj, uint8_t* pucClear, uint8_t* pucSet)
{
    *pucClear = 0;
    *pucSet = 0;
    // Zero-filled, so a missing, null or short ServiceTOS leaves the rest of the text empty and
    // those bits in neither mask.
    char szTos[CMN_TOS_BITS + 1] = {};
    jstring js = nullptr;
    // A null field value gives a return of 0 with js null, which is skipped like a missing field.
    if (GetJavaStringField(env, obj, "ServiceTOS", &js) == 0 && js != nullptr) {
        jsize iLen = env->GetStringLength(js);
        jchar ac[CMN_TOS_BITS];
        // At most eight characters are read; longer texts are cut to their first eight.
        jsize iTake = iLen < static_cast<jsize>(CMN_TOS_BITS) ? iLen : static_cast<jsize>(CMN_TOS_BITS);
        env->GetStringRegion(js, 0, iTake, ac);
        // Characters above 0xFF become 'x', which sets no bit.
        for (jsize i = 0; i < iTake; i++) szTos[i] = ac[i] <= 0xFF ? static_cast<char>(ac[i]) : 'x';
        env->DeleteLocalRef(js);
    }
    // Bit 7 is the first character, so "1x0" sets 0x80 in the must-set mask and 0x20 in the
    // must-clear mask; any other character leaves its bit free.
    for (size_t i = 0; i < CMN_TOS_BITS && szTos[i] != '\0'; i++) {
        auto ucBit = static_cast<uint8_t>(0x80 >> i);
        if (szTos[i] == '0') *pucClear |= ucBit;
        if (szTos[i] == '1') *pucSet |= ucBit;
    }
}

/* The settings after the type, in the table's order; an early code or 0. */
int prv_ReadRuleSettings(JNIEnv* env, jobject obj, RulePayload* pp)
{
    int iRc = 0;
    // The bounds depend on pp->RuleType, so the type must be in the record before this runs.
    CMN_Setting(env, obj, "SetBeginRange", &pp->SetBeginRange, [&] {
        if (!prv_Bound(env, obj, pp->RuleType, "AddressBeginRange", "BeginRange", &pp->BeginRange))
            iRc = CMN_ERR_BEGIN_RANGE;
    });
    // A bad bound stops the reading at once; the later settings are then not read.
    if (iRc != 0) return iRc;
    CMN_Setting(env, obj, "SetEndRange", &pp->SetEndRange, [&] {
        if (!prv_Bound(env, obj, pp->RuleType, "AddressEndRange", "EndRange", &pp->EndRange)) iRc = CMN_ERR_END_RANGE;
    });
    if (iRc != 0) return iRc;
    CMN_Setting(env, obj, "SetPriority", &pp->SetPriority, [&] { pp->Priority = CMN_Int(env, obj, "Priority"); });
    CMN_Setting(env, obj, "SetShareLevel", &pp->SetShareLevel, [&] { pp->iShareLevel = CMN_Int(env, obj, "iShareLevel"); });
    CMN_Setting(env, obj, "SetServiceTOS", &pp->SetServiceTOS,
                [&] { prv_TosMasks(env, obj, &pp->ucTosMustClear, &pp->ucTosMustSet); });
    /* Texts that do not fit their fields are refused rather than cut. */
    CMN_Setting(env, obj, "SetPattern", &pp->SetPattern, [&] {
        // A Pattern or CookieName failure only records the code: the settings after it are still
        // read, and the code is returned at the end.
        if (!CMN_TextField(env, obj, "Pattern", pp->Pattern, sizeof(pp->Pattern))) iRc = CMN_ERR_BAD_ARGUMENT;
    });
    CMN_Setting(env, obj, "SetEvaluate", &pp->SetEvaluate, [&] { pp->bEvaluate = CMN_Byte(env, obj, "bEvaluate"); });
    CMN_Setting(env, obj, "SetWhatAffinity", &pp->SetWhatAffinity,
                [&] { pp->WhatAffinity = static_cast<uint32_t>(CMN_Int(env, obj, "WhatAffinity")); });
    CMN_Setting(env, obj, "SetStickyTime", &pp->SetStickyTime,
                [&] { pp->StickyTime = static_cast<uint32_t>(CMN_Int(env, obj, "StickyTime")); });
    CMN_Setting(env, obj, "SetCookieName", &pp->SetCookieName, [&] {
        if (!CMN_TextField(env, obj, "CookieName", pp->CookieName, sizeof(pp->CookieName))) iRc = CMN_ERR_BAD_ARGUMENT;
    });
    return iRc;
}

// Pairs a Java flag field name with the RulePayload member holding it, so the flags can be copied
// in one loop.
struct RuleFlagField {
    const char* pszName;
    uint8_t RulePayload::*pFlag;
};
/* In the order the flags are copied back. */
constexpr RuleFlagField g_aRuleFlags[] = {
    {"SetRuleType", &RulePayload::SetRuleType},     {"SetBeginRange", &RulePayload::SetBeginRange},
    {"SetEndRange", &RulePayload::SetEndRange},     {"SetPriority", &RulePayload::SetPriority},
    {"SetPattern", &RulePayload::SetPattern},       {"SetServiceTOS", &RulePayload::SetServiceTOS},
    {"SetShareLevel", &RulePayload::SetShareLevel}, {"SetEvaluate", &RulePayload::SetEvaluate},
    {"SetWhatAffinity", &RulePayload::SetWhatAffinity}, {"SetStickyTime", &RulePayload::SetStickyTime},
    {"SetCookieName", &RulePayload::SetCookieName},
};

/* Shared body of rule add (18) and set (22); iCmd is in the record. */
int AddOrSetRule(JNIEnv* env, jobject obj)
{
    // The native has already put its command into the record, and it is kept here because
    // getRuleType may overwrite it.
    RulePayload* pp = prv_Rule();
    int32_t iCmd = pp->h.iCmd;
    uint32_t ulCluster = 0;
    uint16_t usPort = 0;
    RuleName name;
    int iRc = prv_RuleNaming(env, obj, &ulCluster, &usPort, &name);
    if (iRc != 0) return iRc;
    pp->ClusterAddress = ulCluster;
    pp->PortNumber = usPort;
    std::memcpy(pp->RuleName, name.ac, sizeof(pp->RuleName));

    // Only the value 1 counts as restating the type; any other value makes the executor supply it.
    uint8_t ucSetType = CMN_Flag(env, obj, "SetRuleType");
    if (ucSetType == 1) {
        // Read as signed, so a byte above 127 becomes negative and is refused along with values
        // above CMN_RULE_TYPE_MAX.
        auto cType = static_cast<int8_t>(CMN_Byte(env, obj, "RuleType"));
        if (cType < 0 || cType > CMN_RULE_TYPE_MAX) return CMN_ERR_RULE_TYPE;
        pp->RuleType = static_cast<uint8_t>(cType);
    } else {
        // Sends a status request for the named rule; the rule type in its answer is what prv_Bound
        // then uses.
        iRc = getRuleType();
        if (iRc != 0) return iRc;
    }
    // The flag goes out exactly as read, also when the type came from the executor.
    pp->SetRuleType = ucSetType;
    iRc = prv_ReadRuleSettings(env, obj, pp);
    if (iRc != 0) return iRc;

    // Restores the add or set command that the status request replaced.
    pp->h.iCmd = iCmd;
    pp->h.iLength = sizeof(RulePayload);
    iRc = CMN_Send(&ucb, g_aAddRuleReasons);
    // Every flag is copied back from the record after the send, whatever its result.
    for (const RuleFlagField& f : g_aRuleFlags) SetJavaByteField(env, obj, f.pszName, pp->*f.pFlag);
    return iRc;
}

/* Remove, status (RulePayload) and report (RuleReportPayload) of a rule; 0 or a mapped code. */
int prv_RuleCommand(JNIEnv* env, jobject obj, int32_t iCmd)
{
    uint32_t ulCluster = 0;
    uint16_t usPort = 0;
    RuleName name;
    int iRc = prv_RuleNaming(env, obj, &ulCluster, &usPort, &name);
    if (iRc != 0) return iRc;
    ucb.h.iCmd = iCmd;
    // A report uses its own payload layout with different field names; remove and status share
    // RulePayload.
    if (iCmd == EXC_COMMAND_GetRuleReport) {
        auto* pp = reinterpret_cast<RuleReportPayload*>(&ucb);
        pp->h.iLength = sizeof(RuleReportPayload);
        pp->ulClusterAddress = ulCluster;
        pp->usPort = usPort;
        std::memcpy(pp->RuleName, name.ac, sizeof(pp->RuleName));
    } else {
        RulePayload* pp = prv_Rule();
        pp->h.iLength = sizeof(RulePayload);
        pp->ClusterAddress = ulCluster;
        pp->PortNumber = usPort;
        std::memcpy(pp->RuleName, name.ac, sizeof(pp->RuleName));
    }
    // All three commands map their codes through the same table.
    return CMN_Send(&ucb, g_aRuleReasons);
}

/* The type-of-service text of a rule: eight characters from bit 7, "0", "1" or "x". */
void prv_TosText(const RulePayload* pp, char* pszText)
{
    pszText[0] = '\0';
    // Only type-of-service rules get text; every other rule gets an empty string.
    if (pp->RuleType != CMN_RULE_SERVICE_TOS) return;
    for (size_t i = 0; i < CMN_TOS_BITS; i++) {
        auto ucBit = static_cast<uint8_t>(0x80 >> i);
        // A bit in the must-clear mask wins over the must-set mask; clear 0x20 with set 0x80 gives
        // "1x0xxxxx".
        pszText[i] = (pp->ucTosMustClear & ucBit) != 0 ? '0' : (pp->ucTosMustSet & ucBit) != 0 ? '1' : 'x';
    }
    pszText[CMN_TOS_BITS] = '\0';
}

/* Server add to (24) or removal from (25) a rule's set. */
int addOrRemoveServer(JNIEnv* env, jobject rule, jobject server, int32_t iCmd)
{
    uint32_t ulCluster = 0;
    uint16_t usPort = 0;
    RuleName name;
    // The rule object supplies the cluster, port and name; only the server's key comes from the
    // server object.
    int iRc = prv_RuleNaming(env, rule, &ulCluster, &usPort, &name);
    if (iRc != 0) return iRc;
    auto* pp = reinterpret_cast<ServerPayload*>(&ucb);
    pp->h.iCmd = iCmd;
    pp->h.iLength = sizeof(ServerPayload);
    std::memcpy(pp->RuleName, name.ac, sizeof(pp->RuleName));
    pp->iServerIdKey = static_cast<uint32_t>(CMN_Int(env, server, "iServerIdKey"));
    pp->ClusterAddress = ulCluster;
    pp->Port = usPort;
    return CMN_Send(&ucb, g_aRuleServerReasons);
}

}  // namespace

CMN_NATIVE(jint, addRuleNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    // AddOrSetRule reads the command from the record, so it must be stored before the call.
    ucb.h.iCmd = EXC_COMMAND_AddRule;
    return AddOrSetRule(env, obj);
}

CMN_NATIVE(jint, setRuleStatusNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    ucb.h.iCmd = EXC_COMMAND_SetRuleStatus;
    return AddOrSetRule(env, obj);
}

CMN_NATIVE(jint, removeRuleNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    // The rule is named by the object's fields; nothing is written back on success.
    return prv_RuleCommand(env, obj, EXC_COMMAND_RemoveRule);
}

CMN_NATIVE(jint, getRuleStatusNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    // On success the record holds the executor's answer, which is copied out below.
    int iRc = prv_RuleCommand(env, obj, EXC_COMMAND_GetRuleStatus);
    if (iRc != 0) return iRc;
    RulePayload* pp = prv_Rule();
    SetJavaByteField(env, obj, "RuleType", pp->RuleType);
    // Both bounds are written twice, as address text and as int, whatever the rule type; htonl
    // undoes the host order used for client-address bounds.
    SetJavaStringFieldToAddr(env, obj, "AddressBeginRange", htonl(pp->BeginRange));
    SetJavaStringFieldToAddr(env, obj, "AddressEndRange", htonl(pp->EndRange));
    SetJavaIntField(env, obj, "BeginRange", static_cast<int32_t>(pp->BeginRange));
    SetJavaIntField(env, obj, "EndRange", static_cast<int32_t>(pp->EndRange));
    SetJavaIntField(env, obj, "Priority", pp->Priority);
    SetJavaIntField(env, obj, "iShareLevel", pp->iShareLevel);
    SetJavaIntField(env, obj, "NumServers", static_cast<int32_t>(pp->NumServers));
    SetJavaIntField(env, obj, "StickyTime", static_cast<int32_t>(pp->StickyTime));
    // Only the low byte is kept and read as signed, so 200 comes back as -56.
    SetJavaIntField(env, obj, "WhatAffinity", static_cast<int8_t>(pp->WhatAffinity & 0xFF));
    SetJavaByteField(env, obj, "bEvaluate", static_cast<int32_t>(pp->bEvaluate & 0xFF));
    SetJavaStringField(env, obj, "Pattern", pp->Pattern, sizeof(pp->Pattern));
    SetJavaStringField(env, obj, "CookieName", pp->CookieName, sizeof(pp->CookieName));
    char szTos[CMN_TOS_BITS + 1];
    prv_TosText(pp, szTos);
    // Empty for a rule that is not a type-of-service rule.
    SetJavaStringField(env, obj, "ServiceTOS", szTos);
    return 0;
}

CMN_NATIVE(jint, getRuleReportNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    int iRc = prv_RuleCommand(env, obj, EXC_COMMAND_GetRuleReport);
    if (iRc != 0) return iRc;
    auto* pp = reinterpret_cast<RuleReportPayload*>(&ucb);
    // The counters are unsigned in the record and are cast to Java ints.
    SetJavaIntField(env, obj, "TimesFired", static_cast<int32_t>(pp->TimesFired));
    SetJavaIntField(env, obj, "iUniqueId", static_cast<int32_t>(pp->iUniqueId));
    SetJavaIntField(env, obj, "NumServers", static_cast<int32_t>(pp->NumServers));
    SetJavaIntField(env, obj, "iConnectionsPerSecond", static_cast<int32_t>(pp->iConnectionsPerSecond));
    SetJavaIntField(env, obj, "ActiveConnections", static_cast<int32_t>(pp->ActiveConnections));
    SetJavaIntField(env, obj, "iBytesPerSecond", static_cast<int32_t>(pp->iBytesPerSecond));
    return 0;
}

CMN_NATIVE(jint, setRuleCPSNative)(JNIEnv* env, jobject, jobject obj)
{
    CMN_GUARD_RECORD();
    return CMN_SetRate<RuleReportPayload>(env, obj, EXC_COMMAND_SetRuleCPS);
}

CMN_NATIVE(jint, getRulesListNative)(JNIEnv* env, jobject, jstring jsCluster, jint iPort, jobject sb)
{
    CMN_GUARD_RECORD();
    CMN_ListText list;
    uint32_t ulCluster = 0;
    // On success the list is ready and the cluster address parsed.
    int iRc = CMN_ListForPort(env, jsCluster, iPort, sb, &list, &ulCluster);
    if (iRc != 0) return iRc;
    // The rule count is read from the record, viewed as a port report, once CMN_ListForPort has
    // returned.
    return CMN_RunList<RuleListPayload>(
        env, sb, &list, EXC_COMMAND_GetRulesList, reinterpret_cast<PortReportPayload*>(&ucb)->NumRules,
        EXC_RULE_LIST_MAX, g_aPortReasons, std::size(g_aPortReasons),
        [&](RuleListPayload* pp) {
            pp->ulClusterAddress = ulCluster;
            // The port goes into each request in network order, as prv_RuleNaming stores it.
            pp->usPort = htons(static_cast<uint16_t>(iPort));
        },
        [&](const RuleListItem& item, uint32_t) { CMN_ListAddField(&list, item.szRuleName, sizeof(item.szRuleName)); });
}

CMN_NATIVE(jint, getRuleServersListNative)(JNIEnv* env, jobject, jobject rule, jobject sb)
{
    CMN_GUARD_RECORD();
    uint32_t ulCluster = 0;
    uint16_t usPort = 0;
    RuleName name;
    int iRc = prv_RuleNaming(env, rule, &ulCluster, &usPort, &name);
    if (iRc != 0) return iRc;
    // The server count is taken from the rule object, as set by an earlier status call, and not
    // asked of the executor.
    int32_t iCount = CMN_Int(env, rule, "NumServers");
    if (iCount < 0) return CMN_ERR_UNMAPPED;
    // A count above the list limit is refused before any memory is taken.
    if (static_cast<uint32_t>(iCount) > EXC_SERVER_LIST_MAX) return CMN_ERR_BAD_ARGUMENT;
    CMN_ListText list;
    // A list that cannot be started is reported as no memory.
    if (!CMN_ListStart(&list)) return CMN_ERR_NO_MEMORY;
    return CMN_RunList<ServerListPayload>(
        env, sb, &list, EXC_COMMAND_GetRuleServersList, static_cast<uint32_t>(iCount), EXC_SERVER_LIST_MAX,
        g_aRuleReasons, std::size(g_aRuleReasons),
        [&](ServerListPayload* pp) {
            pp->ulClusterAddress = ulCluster;
            pp->usPort = usPort;
            // Each request names the rule again.
            std::memcpy(pp->RuleName, name.ac, sizeof(pp->RuleName));
        },
        [&](const ServerListEntry& item, uint32_t) {
            // Each server name is added within its field's size, so a name filling the field needs
            // no terminator.
            CMN_ListAddField(&list, item.szServerName, sizeof(item.szServerName));
        });
}

CMN_NATIVE(jint, addServertoRuleNative)(JNIEnv* env, jobject, jobject rule, jobject server)
{
    CMN_GUARD_RECORD();
    return addOrRemoveServer(env, rule, server, EXC_COMMAND_AddServerToRule);
}

CMN_NATIVE(jint, removeServerfromRuleNative)(JNIEnv* env, jobject, jobject rule, jobject server)
{
    CMN_GUARD_RECORD();
    return addOrRemoveServer(env, rule, server, EXC_COMMAND_RemoveServerFromRule);
}
