/*
 * What the command families of oxazt_cmd share: the parsed command line, the
 * argument readers and the record sending. Each family (oxazt_cmd_<family>.cpp)
 * lists its commands in a table that oxazt_cmd.cpp's main looks up.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oxazt_host.h"

namespace oxc {

/* Positional words and --flag values of one command line (flags without a value map to "1"). */
struct Args {
    std::vector<std::string> words;
    std::map<std::string, std::string> flags;
};

struct Command {
    const char* pszName;
    int (*pfn)(const Args&);
    const char* pszHelp;
};

[[noreturn]] void prv_Fail(const char* pszFmt, const std::string& s);
uint32_t prv_ParseAddr(const std::string& s);
std::string prv_AddrText(uint32_t ulWire);
long long prv_ParseNum(const std::string& s, long long llMin, long long llMax);
uint16_t prv_ParsePort(const std::string& s);
bool prv_Has(const Args& a, const char* psz);
const std::string& prv_Flag(const Args& a, const char* psz);
void prv_NeedWords(const Args& a, size_t n, const char* pszUsage);
void prv_ServerNameKey(const Args& a, const std::string& addr, std::string* pName, uint32_t* pulKey);
/* Sends ulLen bytes of the record; 0, or the executor's negative result (printed). Exits when there is no device. */
int32_t prv_Send(const char* pszWhat, void* pRec, size_t ulLen);

/*
 * The kernel host's own counters (oxazt_host.h): true when the device is a
 * host that answered for them; false through the library or from a host
 * that does not keep them. Nothing printed.
 */
bool prv_AskHostCounters(OxaztHostCounters* pc);

/* A record of ulSize bytes for command iCmd (zeroed, length set). */
template <typename T>
std::unique_ptr<T> prv_Record(int32_t iCmd, uint32_t ulSize = sizeof(T))
{
    auto p = std::make_unique<T>();
    std::memset(p.get(), 0, sizeof(T));
    p->h.iCmd = iCmd;
    p->h.iLength = static_cast<int32_t>(ulSize);
    return p;
}

template <typename T>
int32_t prv_SendRec(const char* pszWhat, T* p)
{
    return prv_Send(pszWhat, p, static_cast<size_t>(p->h.iLength));
}

/* The user-space executor through its library (oxazt_cmd_kavu.cpp): load it, send one record through it. */
void prv_LibraryOpen(const std::string& path);
bool prv_LibraryLoaded();
int prv_LibraryCall(void* pRec, size_t ulLen);
extern const Command g_aKavuCommands[];
extern const size_t g_ulNumKavuCommands;

/* The rule commands (oxazt_cmd_rules.cpp). */
extern const Command g_aRuleCommands[];
extern const size_t g_ulNumRuleCommands;

extern const Command g_aHaCommands[];
extern const size_t g_ulNumHaCommands;

/* The connection, affinity and diagnostic commands (oxazt_cmd_connections.cpp). */
extern const Command g_aConnectionCommands[];
extern const size_t g_ulNumConnectionCommands;

}  // namespace oxc
