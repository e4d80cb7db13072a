/*
 * oxazt_cmd's rule commands: add, change, remove, list and report a port's
 * rules, add and drop a rule's servers, and set a rule's connection rate.
 *
 * A rule is named CLUSTER PORT NAME (at most 20 characters). Ranges of a
 * client-address rule are dotted addresses, sent as host-order numbers;
 * other ranges are numbers.
 */
#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "EXC_CommandRecord.h"
#include "EXC_Commands.h"
#include "EXC_ConfigCommands.h"
#include "oxazt_cmd.h"

namespace oxc {
namespace {

// A name that a command line may give in place of the number the record carries.
struct prv_NamedValue {
    const char* pszName;
    uint32_t ulValue;
};

// Type names map to the numbers 0 to 9; prv_ByName also accepts any other number up to 255 for a
// type.
const prv_NamedValue g_aRuleTypes[] = {
    {"always", 0},  {"client-address", 1}, {"client-port", 2}, {"time", 3},  {"cps", 4},
    {"active", 5},  {"content", 6},        {"tos", 7},         {"bps", 8},   {"shared", 9},
};
const prv_NamedValue g_aAffinities[] = {{"none", 0}, {"cookie", 1}, {"uri", 2}, {"active-cookie", 3}};

// Looks the word up by exact, case-sensitive name first, then falls back to a number in 0..llMax.
// For example, "cps" gives 4 and "12" gives 12; the range check of anything else is left to
// prv_ParseNum.
template <size_t N>
uint32_t prv_ByName(const prv_NamedValue (&aTable)[N], const std::string& s, long long llMax)
{
    for (const prv_NamedValue& nv : aTable)
        if (s == nv.pszName) return nv.ulValue;
    return static_cast<uint32_t>(prv_ParseNum(s, 0, llMax));
}

// The reverse lookup, used for printing. A value with no name, such as type 12, prints as "?".
template <size_t N>
const char* prv_NameOf(const prv_NamedValue (&aTable)[N], uint32_t ulValue)
{
    for (const prv_NamedValue& nv : aTable)
        if (nv.ulValue == ulValue) return nv.pszName;
    return "?";
}

/* A rule name into its 20-byte field (a name of 20 fills it without a terminator). */
void prv_PutRuleName(char* pcField, const std::string& name)
{
    // An empty name or one longer than EXC_RULE_NAME_FIELD is refused. The bytes after a shorter
    // name are left as the record had them.
    if (name.empty() || name.size() > EXC_RULE_NAME_FIELD) prv_Fail("rule name of 1 to 20 characters: %s", name);
    std::memcpy(pcField, name.data(), name.size());
}

// strnlen stops at the field size, so a name filling all 20 bytes without a terminator still reads
// back whole.
std::string prv_RuleNameText(const char* pcField) { return std::string(pcField, strnlen(pcField, EXC_RULE_NAME_FIELD)); }

// The text must be strictly shorter than the field, which leaves at least one byte after it;
// pszWhat is the refusal's format.
void prv_PutText(char* pcField, const std::string& text, const char* pszWhat)
{
    if (text.size() >= EXC_RULE_TEXT_FIELD) prv_Fail(pszWhat, text);
    std::memcpy(pcField, text.data(), text.size());
}

/* A range bound: a dotted address (host order) for client-address rules, else a number. */
uint32_t prv_Bound(const std::string& s, uint8_t ucType)
{
    if (ucType == 1 && s.find('.') != std::string::npos) return ntohl(prv_ParseAddr(s));
    return static_cast<uint32_t>(prv_ParseNum(s, 0, 0xFFFFFFFFLL));
}

std::string prv_BoundText(uint32_t ulValue, uint8_t ucType)
{
    // Reverses prv_Bound for display: htonl puts a host-order bound back into the order that
    // prv_AddrText takes.
    return ucType == 1 ? prv_AddrText(htonl(ulValue)) : std::to_string(ulValue);
}

/* A rule record naming CLUSTER PORT NAME (the first three words). */
std::unique_ptr<RulePayload> prv_RuleRecord(const Args& a, int32_t iCmd)
{
    // The caller has already checked that the three words exist.
    auto p = prv_Record<RulePayload>(iCmd);
    p->ClusterAddress = prv_ParseAddr(a.words[0]);
    p->PortNumber = prv_ParsePort(a.words[1]);
    prv_PutRuleName(p->RuleName, a.words[2]);
    return p;
}

// Each option that is present writes its field and raises its Set flag; an absent option leaves
// both as the record had them.
void prv_RuleFlags(const Args& a, RulePayload* p)
{
    if (prv_Has(a, "type")) {
        p->RuleType = static_cast<uint8_t>(prv_ByName(g_aRuleTypes, prv_Flag(a, "type"), 255));
        p->SetRuleType = 1;
    }
    if (prv_Has(a, "begin")) {
        p->BeginRange = prv_Bound(prv_Flag(a, "begin"), p->RuleType);
        p->SetBeginRange = 1;
    }
    if (prv_Has(a, "end")) {
        p->EndRange = prv_Bound(prv_Flag(a, "end"), p->RuleType);
        p->SetEndRange = 1;
    }
    if (prv_Has(a, "priority")) {
        p->Priority = static_cast<int32_t>(prv_ParseNum(prv_Flag(a, "priority"), INT32_MIN, INT32_MAX));
        p->SetPriority = 1;
    }
    if (prv_Has(a, "pattern")) {
        prv_PutText(p->Pattern, prv_Flag(a, "pattern"), "pattern longer than 99 characters: %s");
        p->SetPattern = 1;
    }
    // Either TOS option sends both masks: --tos-set 16 alone sends must-set 0x10 and must-clear 0,
    // with SetServiceTOS raised.
    if (prv_Has(a, "tos-set") || prv_Has(a, "tos-clear")) {
        p->ucTosMustSet = prv_Has(a, "tos-set") ? static_cast<uint8_t>(prv_ParseNum(prv_Flag(a, "tos-set"), 0, 255)) : 0;
        p->ucTosMustClear =
            prv_Has(a, "tos-clear") ? static_cast<uint8_t>(prv_ParseNum(prv_Flag(a, "tos-clear"), 0, 255)) : 0;
        p->SetServiceTOS = 1;
    }
    if (prv_Has(a, "share")) {
        p->iShareLevel = static_cast<int32_t>(prv_ParseNum(prv_Flag(a, "share"), INT32_MIN, INT32_MAX));
        p->SetShareLevel = 1;
    }
    if (prv_Has(a, "evaluate")) {
        p->bEvaluate = static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "evaluate"), 0, 1));
        p->SetEvaluate = 1;
    }
    if (prv_Has(a, "affinity")) {
        p->WhatAffinity = prv_ByName(g_aAffinities, prv_Flag(a, "affinity"), 3);
        p->SetWhatAffinity = 1;
    }
    if (prv_Has(a, "rule-sticky")) {
        p->StickyTime = static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "rule-sticky"), 0, 0xFFFFFFFFLL));
        p->SetStickyTime = 1;
    }
    if (prv_Has(a, "cookie")) {
        prv_PutText(p->CookieName, prv_Flag(a, "cookie"), "cookie name longer than 99 characters: %s");
        p->SetCookieName = 1;
    }
}

// Usage text appended after the fixed words of rule-add and rule-set; its continuation lines are
// indented to sit under the first line.
const char* kRuleSettings =
    "[--type always|client-address|client-port|time|cps|active|content|tos|bps|shared|N]\n"
    "          [--begin N|ADDRESS] [--end N|ADDRESS] [--priority N] [--pattern TEXT] [--tos-set N] [--tos-clear N]\n"
    "          [--share 0|1] [--evaluate 0|1] [--affinity none|cookie|uri|active-cookie] [--rule-sticky S]\n"
    "          [--cookie NAME]";

// Shared by rule-add and rule-set, which differ only in command code, command word and message. On
// success the rule's three words are echoed.
int prv_RuleChange(const Args& a, int32_t iCmd, const char* pszWhat, const char* pszDone)
{
    prv_NeedWords(a, 3, (std::string(pszWhat) + " CLUSTER PORT NAME " + kRuleSettings).c_str());
    auto p = prv_RuleRecord(a, iCmd);
    prv_RuleFlags(a, p.get());
    if (prv_SendRec(pszWhat, p.get()) != 0) return 1;
    std::printf("rule %s of %s:%s %s\n", a.words[2].c_str(), a.words[0].c_str(), a.words[1].c_str(), pszDone);
    return 0;
}

int prv_RuleAdd(const Args& a) { return prv_RuleChange(a, EXC_COMMAND_AddRule, "rule-add", "added"); }
int prv_RuleSet(const Args& a) { return prv_RuleChange(a, EXC_COMMAND_SetRuleStatus, "rule-set", "changed"); }

int prv_RuleRemove(const Args& a)
{
    prv_NeedWords(a, 3, "rule-remove CLUSTER PORT NAME");
    auto p = prv_RuleRecord(a, EXC_COMMAND_RemoveRule);
    if (prv_SendRec("rule-remove", p.get()) != 0) return 1;
    std::printf("rule %s removed from %s:%s\n", a.words[2].c_str(), a.words[0].c_str(), a.words[1].c_str());
    return 0;
}

// The reply arrives in the same record, so the fields are read back from p after the send. Bounds
// print as addresses only when the returned type is 1.
int prv_RuleGet(const Args& a)
{
    prv_NeedWords(a, 3, "rule-get CLUSTER PORT NAME");
    auto p = prv_RuleRecord(a, EXC_COMMAND_GetRuleStatus);
    if (prv_SendRec("rule-get", p.get()) != 0) return 1;
    std::printf("type %s (%u), range %s to %s, priority %d\n", prv_NameOf(g_aRuleTypes, p->RuleType), p->RuleType,
                prv_BoundText(p->BeginRange, p->RuleType).c_str(), prv_BoundText(p->EndRange, p->RuleType).c_str(),
                p->Priority);
    std::printf("tos must set 0x%02X, must clear 0x%02X, share level %d, evaluate %u\n", p->ucTosMustSet,
                p->ucTosMustClear, p->iShareLevel, p->bEvaluate);
    std::printf("servers %u, choice %s, sticky %u s\n", p->NumServers, prv_NameOf(g_aAffinities, p->WhatAffinity),
                p->StickyTime);
    // Both text fields are cut at the field size, so an unterminated reply is never read past its
    // field.
    std::printf("pattern \"%s\"\ncookie \"%s\"\n", std::string(p->Pattern, strnlen(p->Pattern, EXC_RULE_TEXT_FIELD)).c_str(),
                std::string(p->CookieName, strnlen(p->CookieName, EXC_RULE_TEXT_FIELD)).c_str());
    return 0;
}

// Asks for at most 64 names: the record is sized 28 + 24 × 64 = 1564 bytes. ulCount goes out as
// that capacity and comes back as the count.
int prv_Rules(const Args& a)
{
    prv_NeedWords(a, 2, "rules CLUSTER PORT");
    const uint32_t ulRoom = 64;
    auto p = prv_Record<RuleListPayload>(EXC_COMMAND_GetRulesList, 28 + 24 * ulRoom);
    p->ulClusterAddress = prv_ParseAddr(a.words[0]);
    p->usPort = prv_ParsePort(a.words[1]);
    p->ulCount = ulRoom;
    if (prv_SendRec("rules", p.get()) != 0) return 1;
    // The loop also stops at ulRoom, so a returned count above 64 prints only the 64 items the
    // record holds.
    for (uint32_t i = 0; i < p->ulCount && i < ulRoom; i++)
        std::printf("%s\n", std::string(p->aItems[i].szRuleName, strnlen(p->aItems[i].szRuleName, 24)).c_str());
    return 0;
}

// Takes the same three words as prv_RuleRecord, but fills the report payload, which carries the
// counters and the rate.
std::unique_ptr<RuleReportPayload> prv_ReportRecord(const Args& a, int32_t iCmd)
{
    auto p = prv_Record<RuleReportPayload>(iCmd);
    p->ulClusterAddress = prv_ParseAddr(a.words[0]);
    p->usPort = prv_ParsePort(a.words[1]);
    prv_PutRuleName(p->RuleName, a.words[2]);
    return p;
}

int prv_RuleReport(const Args& a)
{
    prv_NeedWords(a, 3, "rule-report CLUSTER PORT NAME");
    auto p = prv_ReportRecord(a, EXC_COMMAND_GetRuleReport);
    if (prv_SendRec("rule-report", p.get()) != 0) return 1;
    std::printf("rule %s id %u: fired %u times\n", prv_RuleNameText(p->RuleName).c_str(), p->iUniqueId, p->TimesFired);
    std::printf("servers %u, down %u, local %u, max weight %d\n", p->NumServers, p->NumNodesDown, p->NumNodesLocal,
                p->MaxWeight);
    std::printf("connections/s %u, active %u, kB %u, kB/s %u\n", p->iConnectionsPerSecond, p->ActiveConnections,
                p->ulBytesTransferred, p->iBytesPerSecond);
    return 0;
}

int prv_RuleCps(const Args& a)
{
    prv_NeedWords(a, 4, "rule-cps CLUSTER PORT NAME N (0 resets the rule's rate)");
    auto p = prv_ReportRecord(a, EXC_COMMAND_SetRuleCPS);
    // The fourth word is the rate, from 0 to 4294967295; 0 resets it.
    p->iConnectionsPerSecond = static_cast<uint32_t>(prv_ParseNum(a.words[3], 0, 0xFFFFFFFFLL));
    if (prv_SendRec("rule-cps", p.get()) != 0) return 1;
    std::printf("rule %s connections/s set to %u\n", a.words[2].c_str(), p->iConnectionsPerSecond);
    return 0;
}

/* A server record naming CLUSTER PORT NAME ADDRESS for the membership commands. */
int prv_RuleMember(const Args& a, int32_t iCmd, const char* pszWhat, const char* pszDone)
{
    prv_NeedWords(a, 4, (std::string(pszWhat) + " CLUSTER PORT NAME ADDRESS [--name TEXT] [--key N]").c_str());
    auto p = prv_Record<ServerPayload>(iCmd);
    p->ClusterAddress = prv_ParseAddr(a.words[0]);
    p->Port = prv_ParsePort(a.words[1]);
    prv_PutRuleName(p->RuleName, a.words[2]);
    p->Address = prv_ParseAddr(a.words[3]);
    std::string name;
    // prv_ServerNameKey fills the server's name and key from the flags and the address word. The
    // name's bytes are then copied into sServerID without a terminator of their own.
    prv_ServerNameKey(a, a.words[3], &name, &p->iServerIdKey);
    std::memcpy(p->sServerID, name.data(), name.size());
    if (prv_SendRec(pszWhat, p.get()) != 0) return 1;
    std::printf("server %s %s rule %s\n", a.words[3].c_str(), pszDone, a.words[2].c_str());
    return 0;
}

int prv_RuleServerAdd(const Args& a)
{
    return prv_RuleMember(a, EXC_COMMAND_AddServerToRule, "rule-server-add", "added to");
}
int prv_RuleServerRemove(const Args& a)
{
    return prv_RuleMember(a, EXC_COMMAND_RemoveServerFromRule, "rule-server-remove", "removed from");
}

int prv_RuleServers(const Args& a)
{
    prv_NeedWords(a, 3, "rule-servers CLUSTER PORT NAME");
    const uint32_t ulRoom = 64;
    // Works like rules, with room for 64 server names: 48 + 88 × 64 = 5680 bytes. The printed
    // count is capped at ulRoom.
    auto p = prv_Record<ServerListPayload>(EXC_COMMAND_GetRuleServersList, 48 + 88 * ulRoom);
    p->ulClusterAddress = prv_ParseAddr(a.words[0]);
    p->usPort = prv_ParsePort(a.words[1]);
    prv_PutRuleName(p->RuleName, a.words[2]);
    p->ulCount = ulRoom;
    if (prv_SendRec("rule-servers", p.get()) != 0) return 1;
    for (uint32_t i = 0; i < p->ulCount && i < ulRoom; i++)
        std::printf("%s\n",
                    std::string(p->aItems[i].szServerName, strnlen(p->aItems[i].szServerName, EXC_SERVER_NAME_FIELD))
                        .c_str());
    return 0;
}

}  // namespace

// Each row pairs a command word with its handler and usage text; there are ten rows, and the count
// below is derived from the array.
const Command g_aRuleCommands[] = {
    {"rule-add", prv_RuleAdd, "CLUSTER PORT NAME [--type T] [--begin X] [--end Y] [--priority N] [--pattern P] ..."},
    {"rule-set", prv_RuleSet, "CLUSTER PORT NAME [rule-add's settings]"},
    {"rule-remove", prv_RuleRemove, "CLUSTER PORT NAME"},
    {"rules", prv_Rules, "CLUSTER PORT: a port's rules in priority order"},
    {"rule-get", prv_RuleGet, "CLUSTER PORT NAME: a rule's settings"},
    {"rule-report", prv_RuleReport, "CLUSTER PORT NAME: a rule's counters"},
    {"rule-cps", prv_RuleCps, "CLUSTER PORT NAME N: set (0: reset) a rule's connections per second"},
    {"rule-server-add", prv_RuleServerAdd, "CLUSTER PORT NAME ADDRESS: add a port's server to the rule"},
    {"rule-server-remove", prv_RuleServerRemove, "CLUSTER PORT NAME ADDRESS: drop a server from the rule"},
    {"rule-servers", prv_RuleServers, "CLUSTER PORT NAME: the rule's servers"},
};
const size_t g_ulNumRuleCommands = sizeof(g_aRuleCommands) / sizeof(g_aRuleCommands[0]);

}  // namespace oxc
