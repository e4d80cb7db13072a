/*
 * oxazt_cmd's high-availability commands: the pairing (ha-add, ha-remove),
 * heartbeat pairs and reach targets, a machine's status, the operator's
 * takeover and the machines' timers. Each fills one command record at the
 * offsets of EXC_HaCommands.h.
 */
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "EXC_Commands.h"
#include "EXC_ConnectionCommands.h"
#include "EXC_HaCommands.h"
#include "oxazt_cmd.h"

namespace oxc {

namespace {

// Never returns. It prefixes the usage text for prv_Fail.
[[noreturn]] void prv_Usage(const char* pszUsage) { prv_Fail("usage: oxazt_cmd %s", pszUsage); }

// Accepts 0 to ulMax. Input outside that range is handled by prv_ParseNum, and the result is
// narrowed to 32 bits.
uint32_t prv_Num(const std::string& s, unsigned long ulMax)
{
    return static_cast<uint32_t>(prv_ParseNum(s, 0, static_cast<long long>(ulMax)));
}

// Gives the default when the flag is absent. The oxc:: qualification reaches the header's
// two-argument reader, which this overload would otherwise hide.
std::string prv_Flag(const Args& a, const char* pszName, const char* pszDefault)
{
    return prv_Has(a, pszName) ? oxc::prv_Flag(a, pszName) : pszDefault;
}

/* Sends the record; 0 done, 1 refused (printed). */
int prv_SendHa(const char* pszWhat, void* pRec, size_t ulLen) { return prv_Send(pszWhat, pRec, ulLen) == 0 ? 0 : 1; }

// The payload is built, then copied into a zeroed EXC_HA_COMMAND_LENGTH byte array. The record
// therefore goes out at that fixed length, with the bytes past the payload as zeros.
int prv_Args3(const char* pszWhat, int32_t iCmd, uint32_t a1, uint32_t a2, uint32_t a3)
{
    HaCommandPayload p{};
    uint8_t aucRec[EXC_HA_COMMAND_LENGTH] = {};
    p.h.iCmd = iCmd;
    p.h.iLength = EXC_HA_COMMAND_LENGTH;
    p.ulArg1 = a1;
    p.ulArg2 = a2;
    p.ulArg3 = a3;
    std::memcpy(aucRec, &p, sizeof(p));
    int iRc = prv_SendHa(pszWhat, aucRec, sizeof(aucRec));
    // When ha-add is refused, the answer bytes from offset 32 are printed as text, up to 63
    // characters, if the first of them is not zero.
    if (iRc != 0 && iCmd == EXC_COMMAND_BackupAdd && aucRec[32] != 0)
        std::fprintf(stderr, "oxazt_cmd: %.63s\n", reinterpret_cast<const char*>(aucRec + 32));
    if (iRc == 0) std::printf("%s: done\n", pszWhat);
    return iRc;
}

int prv_Add(const Args& a)
{
    const char* pszUsage = "ha-add primary|backup|both [--strategy auto|manual] [--port N]";
    prv_NeedWords(a, 1, pszUsage);
    // primary maps to 0, backup to 1 and both to 2. Any other word gives 9, which the next check
    // turns into a usage error.
    uint32_t ulRole = a.words[0] == "primary" ? 0 : a.words[0] == "backup" ? 1 : a.words[0] == "both" ? 2 : 9;
    std::string strat = prv_Flag(a, "strategy", "manual");
    if (ulRole == 9 || (strat != "auto" && strat != "manual")) prv_Usage(pszUsage);
    // Defaults are strategy manual and port 31415. The port must be in 0 to 65535.
    uint32_t ulPort = prv_Num(prv_Flag(a, "port", "31415"), 65535);
    // The strategy is sent as 0 for auto and 1 for manual.
    return prv_Args3("ha-add", EXC_COMMAND_BackupAdd, ulRole, strat == "auto" ? 0 : 1, ulPort);
}

int prv_Remove(const Args& a)
{
    if (!a.words.empty()) prv_Usage("ha-remove");
    // ha-remove takes no words, and all three arguments are sent as 0.
    return prv_Args3("ha-remove", EXC_COMMAND_BackupDel, 0, 0, 0);
}

int prv_HbAdd(const Args& a)
{
    prv_NeedWords(a, 2, "ha-hb-add LOCAL PARTNER");
    return prv_Args3("ha-hb-add", EXC_COMMAND_AddHB, prv_ParseAddr(a.words[0]), prv_ParseAddr(a.words[1]), 0);
}

int prv_HbRemove(const Args& a)
{
    prv_NeedWords(a, 1, "ha-hb-remove ADDRESS");
    return prv_Args3("ha-hb-remove", EXC_COMMAND_DelHB, prv_ParseAddr(a.words[0]), 0, 0);
}

int prv_ReachAdd(const Args& a)
{
    prv_NeedWords(a, 2, "ha-reach-add ADDRESS MASK [--type N]");
    return prv_Args3("ha-reach-add", EXC_COMMAND_AddReach, prv_ParseAddr(a.words[0]), prv_ParseAddr(a.words[1]),
                     prv_Num(prv_Flag(a, "type", "0"), 255));
}

int prv_ReachRemove(const Args& a)
{
    prv_NeedWords(a, 1, "ha-reach-remove ADDRESS");
    return prv_Args3("ha-reach-remove", EXC_COMMAND_DelReach, prv_ParseAddr(a.words[0]), 0, 0);
}

int prv_Reach(const Args& a)
{
    const char* pszUsage = "ha-reach ADDRESS up|down [--type N]";
    if (a.words.size() != 2 || (a.words[1] != "up" && a.words[1] != "down")) prv_Usage(pszUsage);
    // The reach state is sent as 1 for up and 2 for down. The type defaults to 0 and must be at
    // most 255.
    return prv_Args3("ha-reach", EXC_COMMAND_ChgReach, prv_ParseAddr(a.words[0]), a.words[1] == "up" ? 1 : 2,
                     prv_Num(prv_Flag(a, "type", "0"), 255));
}

// No word, or "primary", gives 0xFFFFFFFF. "backup" gives 0. Any other word is parsed as an
// address.
uint32_t prv_Machine(const Args& a)
{
    if (a.words.empty() || a.words[0] == "primary") return 0xFFFFFFFFu;
    if (a.words[0] == "backup") return 0;
    return prv_ParseAddr(a.words[0]);
}

// v indexes the list. A value past its end prints "?".
const char* prv_Name(uint8_t v, std::initializer_list<const char*> names)
{
    return v < names.size() ? names.begin()[v] : "?";
}

int prv_Status(const Args& a)
{
    if (a.words.size() > 1) prv_Usage("ha-status [primary|backup|OWNER-ADDRESS]");
    // The HaInfo goes out at its full size with only the machine selector set. The status is read
    // from the same struct after the send.
    HaInfo info{};
    info.h.iCmd = EXC_COMMAND_GetHAInfo;
    info.h.iLength = sizeof(info);
    info.haFsmAddress = prv_Machine(a);
    if (prv_SendHa("ha-status", &info, sizeof(info)) != 0) return 1;
    std::printf("state=%s sub=%s role=%s strategy=%s mode=%s port=%u addr=%s\n",
                prv_Name(info.haState, {"IDLE", "LISTEN", "ACTIVE", "STANDBY", "PREEMPT", "ELECT"}),
                prv_Name(info.haSubstate, {"NOT_SYNCHRONIZED", "SYNCHRONIZED", "SYNC_IN", "SYNC_OUT"}),
                prv_Name(info.haRole, {"PRIMARY", "BACKUP"}), prv_Name(info.haStrategy, {"AUTO", "MANUAL"}),
                info.haFsmMode == 2 ? "mutual" : "single", info.haPort, prv_AddrText(info.haFsmAddress).c_str());
    // Both the heartbeat pairs and the reach targets are limited to 32 entries whatever count is
    // answered. The pair whose index equals haPeer is marked "(peer)".
    for (uint32_t i = 0; i < info.haHBCount && i < 32; i++)
        std::printf("pair %u: %s -> %s %s missed=%u%s\n", i, prv_AddrText(info.pairs[i].laddr).c_str(),
                    prv_AddrText(info.pairs[i].raddr).c_str(), info.pairs[i].stat ? "UP" : "DOWN",
                    info.pairs[i].ulBeatsMissed, info.haPeer == i ? " (peer)" : "");
    for (uint32_t i = 0; i < info.haReachCount && i < 32; i++)
        std::printf("target %u: %s/%s type=%u mine=%u partner's=%u\n", i, prv_AddrText(info.targets[i].addr).c_str(),
                    prv_AddrText(info.targets[i].mask).c_str(), info.targets[i].Type, info.targets[i].MyStat,
                    info.targets[i].RemStat);
    return 0;
}

int prv_Takeover(const Args& a)
{
    if (a.words.size() > 1) prv_Usage("ha-takeover [primary|backup|OWNER-ADDRESS]");
    return prv_Args3("ha-takeover", EXC_COMMAND_Takeover, prv_Machine(a), 0, 0);
}

// Sends the XMisc set-timer sub-command, padded to EXC_HA_COMMAND_LENGTH as prv_Args3 does.
// prv_Num takes the index up to 7 and the seconds up to 3600.
int prv_Timer(const Args& a)
{
    prv_NeedWords(a, 2, "ha-timer INDEX(1-7) SECONDS");
    XMiscPayload p{};
    uint8_t aucRec[EXC_HA_COMMAND_LENGTH] = {};
    p.h.iCmd = EXC_COMMAND_XMisc;
    p.h.iLength = EXC_HA_COMMAND_LENGTH;
    p.ulSubCommand = EXC_XMISC_SetTimer;
    p.ulArg1 = prv_Num(a.words[0], 7);
    p.ulArg2 = prv_Num(a.words[1], 3600);
    std::memcpy(aucRec, &p, sizeof(p));
    int iRc = prv_SendHa("ha-timer", aucRec, sizeof(aucRec));
    if (iRc == 0) std::printf("ha-timer: done\n");
    return iRc;
}

}  // namespace

// main looks commands up in this table by name.
const Command g_aHaCommands[] = {
    {"ha-add", prv_Add, "primary|backup|both [--strategy auto|manual] [--port N]: start the pairing"},
    {"ha-remove", prv_Remove, "stop the pairing"},
    {"ha-hb-add", prv_HbAdd, "LOCAL PARTNER: a heartbeat pair"},
    {"ha-hb-remove", prv_HbRemove, "ADDRESS: remove a heartbeat pair"},
    {"ha-reach-add", prv_ReachAdd, "ADDRESS MASK [--type N]: a reach target"},
    {"ha-reach-remove", prv_ReachRemove, "ADDRESS: remove a reach target"},
    {"ha-reach", prv_Reach, "ADDRESS up|down [--type N]: this side's reach of a target"},
    {"ha-status", prv_Status, "[primary|backup|OWNER-ADDRESS]: a machine's state, pairs and targets"},
    {"ha-takeover", prv_Takeover, "[primary|backup|OWNER-ADDRESS]: a synchronised manual standby takes over"},
    {"ha-timer", prv_Timer, "INDEX SECONDS: a timer of both machines (only while not paired)"},
};
// The count is derived from the array, so adding an entry needs no other change.
const size_t g_ulNumHaCommands = sizeof(g_aHaCommands) / sizeof(g_aHaCommands[0]);

}  // namespace oxc
