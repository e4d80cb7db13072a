/*
 * The executor's log ring and its formatter.
 *
 * One ring of EXC_LOG_SIZE characters, written by EXC_LogPrint under lockLog
 * and read and cleared by commands. Messages are appended back to back with no
 * separator and no terminating zero; the ring wraps.
 *
 * The formatter knows d D u x X o c s, a width or '*', and the flags '0' and
 * space. Every argument is one 32-bit word; texts are passed as pointers, and
 * a pointer printed with a number letter shows its low 32 bits.
 *
 * Trace sites test the level and mask first (EXC_TRACE, EXC_TRACEM), so a trace
 * below the trace level costs one comparison and no formatting.
 */
#pragma once

#include <cstdint>
#include <type_traits>

constexpr uint32_t EXC_LOG_SIZE = 102400;
constexpr uint32_t EXC_LOG_LINE_MAX = 1024;

struct ExecutorLog {
    uint32_t ulMsgCount;
    uint32_t ulSize;
    uint32_t ulPosition;
    uint32_t bWrapped;
    uint8_t* pucBuffer;
};

extern ExecutorLog* plogTheZTLog;

/* One formatter argument: a 32-bit word, or a text. */
struct EXC_LogArg {
    uint32_t ulWord;
    const char* psz;
};

template <typename T>
inline EXC_LogArg EXC_MakeLogArg(T v)
{
    if constexpr (std::is_pointer_v<T>) {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
        if constexpr (std::is_same_v<Pointee, char> || std::is_same_v<Pointee, uint8_t> ||
                      std::is_same_v<Pointee, int8_t>)
            return EXC_LogArg{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v)),
                              reinterpret_cast<const char*>(v)};
        else
            return EXC_LogArg{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v)), nullptr};
    } else if constexpr (std::is_enum_v<T>) {
        return EXC_LogArg{static_cast<uint32_t>(v), nullptr};
    } else {
        static_assert(std::is_integral_v<T> && sizeof(T) <= 4, "log arguments are 32-bit words");
        return EXC_LogArg{static_cast<uint32_t>(v), nullptr};
    }
}

/*
 * Formats into pszOut (at most ulOutSize characters, no terminator counted).
 * Returns the length written; *pbOverflow is set when formatting stopped
 * because the buffer was full.
 */
uint32_t EXC_LogFormat(char* pszOut, uint32_t ulOutSize, const char* pszFormat, const EXC_LogArg* pargs,
                       uint32_t ulNumArgs, int32_t* pbOverflow);

/* Formats one message and appends it to the ring (nothing at trace level 0). */
void EXC_LogPrintArgs(const char* pszFormat, const EXC_LogArg* pargs, uint32_t ulNumArgs);

template <typename... A>
inline void EXC_LogPrint(const char* pszFormat, A... args)
{
    if constexpr (sizeof...(A) == 0) {
        EXC_LogPrintArgs(pszFormat, nullptr, 0);
    } else {
        const EXC_LogArg aargs[] = {EXC_MakeLogArg(args)...};
        EXC_LogPrintArgs(pszFormat, aargs, sizeof...(A));
    }
}

/*
 * The trace-category bits of ulLogMask, every one the system uses, in one
 * table (a category traced with EXC_TRACEM names its bit here). Two names
 * may share a bit.
 */
constexpr uint32_t EXC_LOGMASK_CKSUM = 0x2;          /* checksum computation */
constexpr uint32_t EXC_LOGMASK_COUNTERS = 0x40;      /* connection counter changes */
constexpr uint32_t EXC_LOGMASK_PACKET = 0x40;        /* the packet path's error lines */
constexpr uint32_t EXC_LOGMASK_RULES = 0x100;        /* rule creation */
constexpr uint32_t EXC_LOGMASK_EPHEMERAL = 0x200;    /* the ephemeral port table */
constexpr uint32_t EXC_LOGMASK_IOCTL = 0x800;        /* the command device's transport */
constexpr uint32_t EXC_LOGMASK_PATTERN = 0x2000;     /* pattern nodes and their dumps */
constexpr uint32_t EXC_LOGMASK_SNIFF_TCP = 0x8000;   /* the sniffer's TCP packet dumps */
constexpr uint32_t EXC_LOGMASK_SNIFF_OTHER = 0x10000; /* the sniffer's dumps of other packets */

/* The trace rule: level N passes when T != 0 and (T >= N or T == -N). */
inline bool EXC_LogLevelPasses(int32_t iTraceLevel, int32_t iLevel)
{
    return iTraceLevel != 0 && (iTraceLevel >= iLevel || iTraceLevel == -iLevel);
}

/* The executor's trace level and mask, read without locks (a stale read only changes one trace). */
int32_t EXC_LogTraceLevel();
uint32_t EXC_LogMask();

/* Appends "[%d]" with the running message number, then the message. */
void EXC_LogMessageArgs(const char* pszFormat, const EXC_LogArg* pargs, uint32_t ulNumArgs);

template <typename... A>
inline void EXC_LogMessage(const char* pszFormat, A... args)
{
    if constexpr (sizeof...(A) == 0) {
        EXC_LogMessageArgs(pszFormat, nullptr, 0);
    } else {
        const EXC_LogArg aargs[] = {EXC_MakeLogArg(args)...};
        EXC_LogMessageArgs(pszFormat, aargs, sizeof...(A));
    }
}

#define EXC_TRACE(level, ...)                                                                                     \
    do {                                                                                                          \
        if (EXC_LogLevelPasses(EXC_LogTraceLevel(), (level))) EXC_LogMessage(__VA_ARGS__);                      \
    } while (0)

#define EXC_TRACEM(level, mask, ...)                                                                              \
    do {                                                                                                          \
        if (EXC_LogLevelPasses(EXC_LogTraceLevel(), (level)) && (EXC_LogMask() & (mask)) != 0)                 \
            EXC_LogMessage(__VA_ARGS__);                                                                          \
    } while (0)

/* An upper-case hexadecimal digit of the low four bits. */
inline char EXC_LogHexDigit(uint32_t ulNibble) { return "0123456789ABCDEF"[ulNibble & 0xF]; }

/* "AA:BB:CC:DD:EE:FF" of a 6-byte MAC address, upper-case, terminated. */
struct EXC_MacText {
    char sz[18];
};
inline EXC_MacText EXC_LogMacText(const uint8_t* pucMac)
{
    EXC_MacText text{};
    for (uint32_t i = 0; i < 6; i++) {
        text.sz[3 * i] = EXC_LogHexDigit(pucMac[i] >> 4);
        text.sz[3 * i + 1] = EXC_LogHexDigit(pucMac[i]);
        text.sz[3 * i + 2] = i < 5 ? ':' : '\0';
    }
    return text;
}

/* "%d.%d.%d.%d" of an address in wire order, in a static buffer that the next call overwrites. */
char* inet_ntoa(uint32_t ulWireAddr);
