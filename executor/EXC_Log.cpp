/*
 * The executor's log ring, its formatter and the address formatter.
 *
 * The ring (plogTheZTLog) holds characters only: messages are appended back
 * to back, with no separator and no terminating zero, and the ring wraps.
 * ulPosition is the offset of the next character (0 to ulSize); bWrapped is
 * 1 once the ring has wrapped. lockLog, the innermost executor lock, guards
 * the header and the buffer, so any code may log while holding other locks.
 *
 * A message is formatted into a 1024-character stack buffer before lockLog is
 * taken. A message that does not fit is cut at 1024 characters and reported
 * to the host once lockLog is released; the host only reports it (the
 * process never ends because of it).
 */
#include "EXC_Log.h"

#include <cstring>

#include "EXC_Executor.h"
#include "EXC_Host.h"

ExecutorLog* plogTheZTLog = nullptr;

namespace {

/* The formatter's output: a fixed buffer that stops taking characters when full. */
struct prv_LogOut {
    char* pszOut;
    uint32_t ulSize;
    uint32_t ulLen;
    int32_t bFull;
};

bool prv_LogPut(prv_LogOut* pout, char c)
{
    if (pout->ulLen >= pout->ulSize) {
        pout->bFull = 1;
        return false;
    }
    pout->pszOut[pout->ulLen++] = c;
    return true;
}

bool prv_LogPad(prv_LogOut* pout, char cPad, int32_t iCount)
{
    for (int32_t i = 0; i < iCount; i++)
        if (!prv_LogPut(pout, cPad)) return false;
    return true;
}

/* The arguments in order; a missing argument reads as 0 (or an empty text). */
struct prv_LogArgs {
    const EXC_LogArg* pargs;
    uint32_t ulNum;
    uint32_t ulNext;
};

EXC_LogArg prv_LogNextArg(prv_LogArgs* pa)
{
    if (pa->ulNext >= pa->ulNum) return EXC_LogArg{0, nullptr};
    return pa->pargs[pa->ulNext++];
}

/*
 * Writes a magnitude in the given base, right-aligned in iWidth with cPad.
 * A minus sign counts toward the width; with '0' padding it comes before the
 * zeros, with space padding after the spaces. Returns false once the output is full.
 */
bool printn(prv_LogOut* pout, uint64_t ullMagnitude, uint32_t ulBase, bool bNegative, int32_t iWidth, char cPad)
{
    char acDigits[24];
    int32_t iNumDigits = 0;
    do {
        acDigits[iNumDigits++] = EXC_LogHexDigit(static_cast<uint32_t>(ullMagnitude % ulBase));
        ullMagnitude /= ulBase;
    } while (ullMagnitude != 0);

    int32_t iPadding = iWidth - iNumDigits - (bNegative ? 1 : 0);
    if (cPad == '0') {
        if (bNegative && !prv_LogPut(pout, '-')) return false;
        if (!prv_LogPad(pout, '0', iPadding)) return false;
    } else {
        if (!prv_LogPad(pout, ' ', iPadding)) return false;
        if (bNegative && !prv_LogPut(pout, '-')) return false;
    }
    while (iNumDigits > 0)
        if (!prv_LogPut(pout, acDigits[--iNumDigits])) return false;
    return true;
}

/* One conversion letter with its argument. Returns false once the output is full. */
bool prv_LogConvert(prv_LogOut* pout, char cLetter, prv_LogArgs* pa, int32_t iWidth, char cPad)
{
    switch (cLetter) {
    case 'd':
    case 'D':
    case 'u': {
        int32_t iValue = static_cast<int32_t>(prv_LogNextArg(pa).ulWord);
        bool bNegative = iValue < 0;
        uint64_t ullMagnitude = bNegative ? static_cast<uint64_t>(-static_cast<int64_t>(iValue))
                                          : static_cast<uint64_t>(iValue);
        return printn(pout, ullMagnitude, 10, bNegative, iWidth, cPad);
    }
    case 'x':
    case 'X':
        /* A negative value is its 32-bit pattern, which always has 8 digits. */
        return printn(pout, prv_LogNextArg(pa).ulWord, 16, false, iWidth, cPad);
    case 'o': {
        int32_t iValue = static_cast<int32_t>(prv_LogNextArg(pa).ulWord);
        if (iValue >= 0) return printn(pout, static_cast<uint64_t>(iValue), 8, false, iWidth, cPad);
        /* 8^11 minus the magnitude: always exactly 11 octal digits. */
        uint64_t ullValue = (1ull << 33) - static_cast<uint64_t>(-static_cast<int64_t>(iValue));
        return printn(pout, ullValue, 8, false, iWidth, cPad);
    }
    case 'c':
        return prv_LogPut(pout, static_cast<char>(prv_LogNextArg(pa).ulWord & 0xFF));
    case 's': {
        /* A word that is not a text prints as an empty text rather than being followed. */
        const char* psz = prv_LogNextArg(pa).psz;
        if (psz == nullptr) psz = "";
        int32_t iLen = static_cast<int32_t>(std::strlen(psz));
        if (!prv_LogPad(pout, ' ', iWidth - iLen)) return false;
        for (int32_t i = 0; i < iLen; i++)
            if (!prv_LogPut(pout, psz[i])) return false;
        return true;
    }
    default:
        /* Any other letter writes nothing and takes no argument. */
        return true;
    }
}

/*
 * The formatter: copies the format, replacing each conversion
 * "%" [flag ' ' or '0'] [width digits or '*'] letter. Stops when the output is full.
 */
void lcl_doprnt(prv_LogOut* pout, const char* pszFormat, prv_LogArgs* pa)
{
    const char* p = pszFormat;
    while (*p != '\0') {
        char c = *p++;
        if (c != '%') {
            if (!prv_LogPut(pout, c)) return;
            continue;
        }
        char cPad = ' ';
        int32_t iWidth = 0;
        if (*p == ' ' || *p == '0') cPad = *p++;
        if (*p == '*') {
            iWidth = static_cast<int32_t>(prv_LogNextArg(pa).ulWord);
            p++;
        } else {
            /* Widths past the buffer size mean the same as the buffer size. */
            while (*p >= '0' && *p <= '9') {
                if (iWidth < static_cast<int32_t>(EXC_LOG_LINE_MAX)) iWidth = iWidth * 10 + (*p - '0');
                p++;
            }
        }
        if (*p == '\0') return;
        if (!prv_LogConvert(pout, *p++, pa, iWidth, cPad)) return;
    }
}

/* Appends text to the ring, wrapping to the start when the room at the end runs out. lockLog is held. */
void prv_LogAppend(ExecutorLog* plog, const char* pc, uint32_t ulLen)
{
    if (plog->ulSize == 0) return;
    /* A damaged position must never send the copy past the buffer. */
    if (plog->ulPosition > plog->ulSize) plog->ulPosition = plog->ulSize;
    while (ulLen > 0) {
        uint32_t ulRoom = plog->ulSize - plog->ulPosition;
        uint32_t ulPart = ulLen < ulRoom ? ulLen : ulRoom;
        std::memcpy(plog->pucBuffer + plog->ulPosition, pc, ulPart);
        pc += ulPart;
        ulLen -= ulPart;
        plog->ulPosition += ulPart;
        if (ulLen > 0) {
            plog->ulPosition = 0;
            plog->bWrapped = 1;
        }
    }
}

}  // namespace

uint32_t EXC_LogFormat(char* pszOut, uint32_t ulOutSize, const char* pszFormat, const EXC_LogArg* pargs,
                       uint32_t ulNumArgs, int32_t* pbOverflow)
{
    prv_LogOut out{pszOut, ulOutSize, 0, 0};
    prv_LogArgs args{pargs, ulNumArgs, 0};
    if (pszFormat != nullptr) lcl_doprnt(&out, pszFormat, &args);
    if (pbOverflow != nullptr) *pbOverflow = out.bFull;
    return out.ulLen;
}

int32_t EXC_LogTraceLevel()
{
    const Executor* pexec = peTheZTExecutor;
    return pexec == nullptr ? 0 : pexec->TraceLevel;
}

uint32_t EXC_LogMask()
{
    const Executor* pexec = peTheZTExecutor;
    return pexec == nullptr ? 0 : pexec->ulLogMask;
}

/*
 * Formats one message and appends it to the ring. Nothing happens at trace
 * level 0, for an empty message or without a ring buffer. A message cut at
 * the buffer's 1024 characters is reported to the host after lockLog is released.
 */
void EXC_LogPrintArgs(const char* pszFormat, const EXC_LogArg* pargs, uint32_t ulNumArgs)
{
    Executor* pexec = peTheZTExecutor;
    if (pexec == nullptr || pexec->TraceLevel == 0) return;

    char acLine[EXC_LOG_LINE_MAX];
    int32_t bOverflow = 0;
    uint32_t ulLen = EXC_LogFormat(acLine, EXC_LOG_LINE_MAX, pszFormat, pargs, ulNumArgs, &bOverflow);
    if (ulLen == 0) return;

    EXC_HostLockTake(&pexec->lockLog);
    ExecutorLog* plog = plogTheZTLog;
    if (plog != nullptr && plog->pucBuffer != nullptr) prv_LogAppend(plog, acLine, ulLen);
    EXC_HostLockRelease(&pexec->lockLog);

    if (bOverflow) EXC_HostLogOverflow();
}

/*
 * A message that passed the trace rule: "[%d]" with the running message number,
 * then the message, as two appends (another writer may come between them).
 */
void EXC_LogMessageArgs(const char* pszFormat, const EXC_LogArg* pargs, uint32_t ulNumArgs)
{
    ExecutorLog* plog = plogTheZTLog;
    if (plog == nullptr || EXC_LogTraceLevel() == 0) return;
    uint32_t ulNum = plog->ulMsgCount;
    plog->ulMsgCount = ulNum + 1;
    EXC_LogPrint("[%d]", ulNum);
    EXC_LogPrintArgs(pszFormat, pargs, ulNumArgs);
}

/* "%d.%d.%d.%d" of the four bytes of an address in wire order; the next call overwrites the text. */
char* inet_ntoa(uint32_t ulWireAddr)
{
    static char s_acAddr[18];
    uint8_t auc[4];
    std::memcpy(auc, &ulWireAddr, sizeof(auc));
    const EXC_LogArg aargs[4] = {{auc[0], nullptr}, {auc[1], nullptr}, {auc[2], nullptr}, {auc[3], nullptr}};
    uint32_t ulLen = EXC_LogFormat(s_acAddr, sizeof(s_acAddr) - 1, "%d.%d.%d.%d", aargs, 4, nullptr);
    s_acAddr[ulLen] = '\0';
    return s_acAddr;
}
