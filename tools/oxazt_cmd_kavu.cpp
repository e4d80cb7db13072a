/*
 * oxazt_cmd --library PATH: the same command records sent to the user-space
 * executor through EXC_UserInput of a shared-memory segment, with the
 * library loaded by its path (the segment's key path: $OXAZT_KEY_PATH, else
 * "/opt/zt"). The tool attaches before the first command and detaches at
 * its end; kavu-start and kavu-stop create and remove the executor, and
 * cbr-select and cbr-release send command 82 as the proxy's plug-in does.
 */
#include <arpa/inet.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "EXC_CommandRecord.h"
#include "EXC_Commands.h"
#include "oxazt_cmd.h"

namespace oxc {

namespace {

using LifeFn = int (*)();
using InputFn = int32_t (*)(UCB*);

// Function pointers resolved once by prv_LibraryOpen, plus whether this process is attached to the
// executor's segment; prv_Attach, prv_Detach, kavu-start and kavu-stop keep bAttached in step with
// the process-init and process-term hooks.
struct Library {
    void* pvHandle = nullptr;
    LifeFn pfnInit = nullptr;
    LifeFn pfnProcessInit = nullptr;
    LifeFn pfnProcessTerm = nullptr;
    LifeFn pfnTerm = nullptr;
    InputFn pfnUserInput = nullptr;
    bool bAttached = false;
};
Library g_lib;

// Registered with atexit, so at normal exit the process-term hook runs once, and only when an
// attachment is open; the flag is cleared either way.
void prv_Detach()
{
    if (g_lib.bAttached) g_lib.pfnProcessTerm();
    g_lib.bAttached = false;
}

// Attaches on the first library call. A process-init failure is taken as no running executor, and
// the tool exits with status 2 instead of returning.
void prv_Attach()
{
    if (g_lib.bAttached) return;
    if (g_lib.pfnProcessInit() != 0) {
        std::fprintf(stderr, "oxazt_cmd: no started user-space executor\n");
        std::exit(2);
    }
    g_lib.bAttached = true;
}

/* Command 82's request record; the layout is fixed by the library (user/EXC_UsrCbr.h). */
constexpr uint32_t kCbrRecordSize = 680;
// Byte offsets inside the 680-byte record. The cookie text buffer runs from offset 100 to the
// record's end, which is 580 bytes.
constexpr size_t kOffCookiePtr = 24, kOffRequestPtr = 64, kOffClientAddr = 72, kOffClusterAddr = 76,
                 kOffServerPort = 80, kOffMapPort = 82, kOffServerAddr = 84, kOffServerKey = 88, kOffCommand = 96,
                 kOffCookieBuf = 100;

// memcpy reads and writes at any offset, whatever the alignment of T, so fields can sit at odd
// offsets such as 82.
template <typename T>
void prv_Put(std::vector<uint8_t>& a, size_t off, T v)
{
    std::memcpy(a.data() + off, &v, sizeof(v));
}
template <typename T>
T prv_Get(const std::vector<uint8_t>& a, size_t off)
{
    T v;
    std::memcpy(&v, a.data() + off, sizeof(v));
    return v;
}

// Builds command 82's record and sends it. For a select, it then prints what the executor wrote
// back into the same record. iCommand 1 selects and 2 releases; the key field stays 0 unless --key
// is given.
int prv_Cbr(const Args& a, int32_t iCommand)
{
    prv_NeedWords(a, 2, iCommand == 1 ? "cbr-select CLUSTER PORT" : "cbr-release CLUSTER PORT --key N");
    std::string request = prv_Has(a, "request") ? prv_Flag(a, "request") : "GET / HTTP/1.0\r\n\r\n";
    std::vector<uint8_t> rec(kCbrRecordSize, 0);
    prv_Put<int32_t>(rec, 0, EXC_COMMAND_CbrSelectServer);
    prv_Put<int32_t>(rec, 12, static_cast<int32_t>(kCbrRecordSize));
    // The cookie pointer aims at the record's own buffer, which starts zeroed, so an empty first
    // byte after the call prints no cookie line.
    prv_Put<uint8_t*>(rec, kOffCookiePtr, rec.data() + kOffCookieBuf);
    // request is a local that lives until prv_Send returns, so this pointer stays valid for the
    // whole call.
    prv_Put<const char*>(rec, kOffRequestPtr, request.c_str());
    prv_Put<uint32_t>(rec, kOffClientAddr, prv_ParseAddr(prv_Has(a, "client") ? prv_Flag(a, "client") : "0.0.0.0"));
    prv_Put<uint32_t>(rec, kOffClusterAddr, prv_ParseAddr(a.words[0]));
    prv_Put<uint16_t>(rec, kOffServerPort, prv_ParsePort(a.words[1]));
    if (prv_Has(a, "key"))
        prv_Put<uint32_t>(rec, kOffServerKey, static_cast<uint32_t>(prv_ParseNum(prv_Flag(a, "key"), 0, 0xFFFFFFFF)));
    prv_Put<int32_t>(rec, kOffCommand, iCommand);
    if (prv_Send(iCommand == 1 ? "cbr-select" : "cbr-release", rec.data(), rec.size()) != 0) return 1;
    if (iCommand != 1) {
        std::printf("released\n");
        return 0;
    }
    // The map port comes back in network byte order and is shown through ntohs.
    std::printf("server %s key %u map port %u\n", prv_AddrText(prv_Get<uint32_t>(rec, kOffServerAddr)).c_str(),
                prv_Get<uint32_t>(rec, kOffServerKey), ntohs(prv_Get<uint16_t>(rec, kOffMapPort)));
    const char* pszCookie = reinterpret_cast<const char*>(rec.data() + kOffCookieBuf);
    if (pszCookie[0] != '\0') std::printf("cookie %.127s\n", pszCookie);
    return 0;
}

int prv_CbrSelect(const Args& a) { return prv_Cbr(a, 1); }
int prv_CbrRelease(const Args& a) { return prv_Cbr(a, 2); }

// On success the creating process counts as attached, so a later prv_Attach in the same process
// skips the process-init hook.
int prv_KavuStart(const Args& a)
{
    prv_NeedWords(a, 0, "kavu-start");
    if (g_lib.pfnInit() != 0) {
        std::fprintf(stderr, "oxazt_cmd: kavu-start: the executor could not be created\n");
        return 1;
    }
    std::printf("started\n");
    /* The owner's attachment ends with the tool; the segment stays until kavu-stop. */
    g_lib.bAttached = true;
    return 0;
}

int prv_KavuStop(const Args& a)
{
    prv_NeedWords(a, 0, "kavu-stop");
    prv_Attach();
    // Clearing the flag before the term hook keeps the atexit detach from calling the process-term
    // hook after the executor is gone, whether or not the term call succeeds.
    g_lib.bAttached = false;
    if (g_lib.pfnTerm() != 0) {
        std::fprintf(stderr, "oxazt_cmd: kavu-stop failed\n");
        return 1;
    }
    std::printf("stopped\n");
    return 0;
}

template <typename F>
F prv_Sym(const char* pszName)
{
    void* pv = dlsym(g_lib.pvHandle, pszName);
    if (pv == nullptr) prv_Fail("the library has no %s", pszName);
    return reinterpret_cast<F>(pv);
}

}  // namespace

// RTLD_LAZY resolves the library's references on first use, and RTLD_LOCAL keeps its symbols out
// of symbol resolution for libraries loaded later. All five entry points must be found.
void prv_LibraryOpen(const std::string& path)
{
    g_lib.pvHandle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (g_lib.pvHandle == nullptr) prv_Fail("cannot load the library: %s", dlerror());
    g_lib.pfnInit = prv_Sym<LifeFn>("EXC_UsrExecutorInit");
    g_lib.pfnProcessInit = prv_Sym<LifeFn>("EXC_UsrExecutorProcessInit");
    g_lib.pfnProcessTerm = prv_Sym<LifeFn>("EXC_UsrExecutorProcessTerm");
    g_lib.pfnTerm = prv_Sym<LifeFn>("EXC_UsrExecutorTerm");
    g_lib.pfnUserInput = prv_Sym<InputFn>("EXC_UserInput");
    std::atexit(prv_Detach);
}

bool prv_LibraryLoaded() { return g_lib.pvHandle != nullptr; }

// The caller's bytes go into a zeroed static UCB, at most sizeof(UCB) of them, and the same count
// is copied back. A shorter record therefore gets zero padding, and a longer one has only its
// first sizeof(UCB) bytes seen and updated. The interpreter's result is returned unchanged.
int prv_LibraryCall(void* pRec, size_t ulLen)
{
    prv_Attach();
    /* The interpreter may use a whole record: the caller's bytes go into one. */
    static UCB s_ucb;
    std::memset(&s_ucb, 0, sizeof(s_ucb));
    const size_t ulCopy = ulLen < sizeof(s_ucb) ? ulLen : sizeof(s_ucb);
    std::memcpy(&s_ucb, pRec, ulCopy);
    const int32_t iRc = g_lib.pfnUserInput(&s_ucb);
    std::memcpy(pRec, &s_ucb, ulCopy);
    return iRc;
}

// Each row pairs a command word with its handler and usage text; the count below follows the
// array, four rows here.
const Command g_aKavuCommands[] = {
    {"kavu-start", prv_KavuStart, "create and start the user-space executor (--library)"},
    {"kavu-stop", prv_KavuStop, "stop the user-space executor and remove its segment (--library)"},
    {"cbr-select", prv_CbrSelect, "CLUSTER PORT [--client ADDRESS] [--request TEXT]: command 82, select"},
    {"cbr-release", prv_CbrRelease, "CLUSTER PORT --key N [--client ADDRESS]: command 82, release"},
};
const size_t g_ulNumKavuCommands = sizeof(g_aKavuCommands) / sizeof(g_aKavuCommands[0]);

}  // namespace oxc
