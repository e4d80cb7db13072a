/*
 * Per-request work of the plug-in (see CBR_ExecutorInterface.h).
 *
 * Variables are read with sizes learned first: a probe with room for one
 * character tells the size of the headers and of the URL, and the request
 * text is built once in a buffer of exactly that size. A probe that answers
 * "buffer too small" has done its job and is no failure.
 *
 * Every select that counted a server is balanced by one release: by the
 * post-exit when the pre-exit could tell the proxy the whole choice, else
 * by the pre-exit itself at once.
 */
#include "CBR_ExecutorInterface.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CBR_Proxy.h"
#include "EXC_CbrCommand.h"
#include "EXC_Commands.h"

int32_t iDebug = 1;
char szReturnBuffer[4096];

namespace {

constexpr int32_t kProbeLen = 3;      /* a size probe: room for one character */
constexpr int32_t kShortFieldLen = 16; /* method, protocol, port, "ZT_Cached" */
constexpr size_t kLogLine = 1024;
constexpr size_t kLoggableValue = 512;

/*
 * Reads variable pszName into pcTarget (lTargetLen bytes, room for
 * lTargetLen - 2 characters, always terminated). Returns the length that the
 * proxy reported: the value's, or the size needed. A failed read empties the
 * target and sets *plRC to 503; a size probe (lTargetLen 3) that is told the
 * size it needs succeeds.
 */
int32_t prv_vEiGetHvxField(void* pvHandle, int32_t* plRC, const char* pszName, char* pcTarget, int32_t lTargetLen)
{
    int32_t lNameLen = static_cast<int32_t>(std::strlen(pszName));
    const int32_t lRoom = lTargetLen - 2;
    int32_t lLen = lRoom;
    int32_t lCode = -1;
    HTXTRACT(pvHandle, pszName, &lNameLen, pcTarget, &lLen, &lCode);
    if (lCode == HT_OK && lLen >= 0 && lLen <= lRoom) {
        pcTarget[lLen] = '\0';
        if (static_cast<size_t>(lLen) < kLoggableValue) CBR_LogF(pvHandle, true, "eigwf: value=%s\n", pcTarget);
        else CBR_LogF(pvHandle, true, "eigwf: Success, but too large to log. bytes=%d.\n", lLen);
        return lLen;
    }
    if (lCode == HT_BUFFER_TOO_SMALL && lLen > lRoom) {
        pcTarget[0] = '\0';
        if (lTargetLen == kProbeLen) {
            CBR_LogF(pvHandle, true, "eigwf: %s buffer too small. Need %d more bytes.\n", pszName, lLen - lRoom);
            return lLen;
        }
        CBR_LogF(pvHandle, false, "eigwf: Error. %s buffer too small. Need %d more bytes.\n", pszName, lLen - lRoom);
    }
    pcTarget[0] = '\0';
    DEBUG_LOG(pvHandle, "eigwf: Field not available.  Zeroing caller's buffer.\n");
    *plRC = CBR_RC_VARIABLE;
    return lCode == HT_BUFFER_TOO_SMALL ? lLen : 0;
}

/* Sets variable pszName to pszValue; *plRC becomes 0, or 503 when the proxy refused. */
void prv_vEiSetHvxField(void* pvHandle, int32_t* plRC, const char* pszValue, const char* pszName)
{
    if (std::strlen(pszName) + std::strlen(pszValue) < kLoggableValue)
        CBR_LogF(pvHandle, true, "swf: Entry. szVarName=%s pcField=%s\n", pszName, pszValue);
    else if (std::strlen(pszName) < kLoggableValue)
        CBR_LogF(pvHandle, true, "swf: Entry. szVarName=%s \n  pcField is too large to log.\n", pszName);
    else
        DEBUG_LOG(pvHandle, "swf: Entry. szVarName and pcField are too large to log.\n");
    int32_t iUnused = 0;
    *plRC = htsetvar(pvHandle, pszName, pszValue, &iUnused) == 0 ? CBR_RC_OK : CBR_RC_VARIABLE;
}

/* Whether the proxy has variable pszName at all (whatever its size). */
bool prv_bEiHasField(void* pvHandle, const char* pszName)
{
    char c = 0;
    int32_t lNameLen = static_cast<int32_t>(std::strlen(pszName));
    int32_t lLen = 0;
    int32_t lCode = -1;
    HTXTRACT(pvHandle, pszName, &lNameLen, &c, &lLen, &lCode);
    return lCode == HT_OK || lCode == HT_BUFFER_TOO_SMALL;
}

/* Writes a wire-order address (its four bytes in memory order) as dotted text. */
void prv_vEiGetAddressess(uint32_t ulAddr, char* pszOut, size_t ulSize)
{
    const auto* puc = reinterpret_cast<const uint8_t*>(&ulAddr);
    std::snprintf(pszOut, ulSize, "%d.%d.%d.%d", puc[0], puc[1], puc[2], puc[3]);
}

/* The request record with the SSI's text pointers at its own buffers and everything else empty. */
void prv_vEiSsiInit(CbrRequestRecord* prec)
{
    std::memset(prec, 0, sizeof(*prec));
    SSI* pssi = &prec->ssi;
    pssi->pucCookie = pssi->aucCookie;
    pssi->pucClientAddr = pssi->aucClientAddr;
    pssi->pucClusterAddr = pssi->aucClusterAddr;
    pssi->pucServerAddr = pssi->aucServerAddr;
    pssi->pucServerIdKey = pssi->aucServerIdKey;
}

/* One log line per field of the SSI (debug mode only). */
void prv_vEiSsiLogDebug(void* pvHandle, const CbrRequestRecord* prec)
{
    if (!iDebug) return;
    const SSI* p = &prec->ssi;
    CBR_LogF(pvHandle, true, "  pucb->h.iCmd=%d iRC=%d iErrno=%d iLength=%d\n", prec->h.iCmd, prec->h.iRC,
             prec->h.iErrno, prec->h.iLength);
    if (p->pucUrl != nullptr && std::strlen(reinterpret_cast<const char*>(p->pucUrl)) < kLoggableValue)
        CBR_LogF(pvHandle, true, "  pucUrl             = [ %s ]\n", p->pucUrl);
    CBR_LogF(pvHandle, true, "  pucCookie          = [ %.127s ]\n", p->aucCookie);
    CBR_LogF(pvHandle, true, "  pucClientAddr      = [ %.127s ]\n", p->aucClientAddr);
    CBR_LogF(pvHandle, true, "  pucClusterAddr     = [ %.127s ]\n", p->aucClusterAddr);
    CBR_LogF(pvHandle, true, "  pucServerAddr      = [ %.127s ]\n", p->aucServerAddr);
    CBR_LogF(pvHandle, true, "  pucServerIdKey     = [ %.63s ]\n", p->aucServerIdKey);
    CBR_LogF(pvHandle, true, "  ulClientAddr       = 0x%X  \n", p->ulClientAddr);
    CBR_LogF(pvHandle, true, "  ulClusterAddr      = 0x%X  \n", p->ulClusterAddr);
    CBR_LogF(pvHandle, true, "  usServerPort       = %u  \n", ntohs(p->usServerPort));
    CBR_LogF(pvHandle, true, "  usMapPort          = %u  \n", ntohs(p->usMapPort));
    CBR_LogF(pvHandle, true, "  ulServerAddr       = 0x%X  \n", p->ulServerAddr);
    CBR_LogF(pvHandle, true, "  ulServerIdKey      = 0x%X  \n", p->ulServerIdKey);
    CBR_LogF(pvHandle, true, "  ulHeaderSize       = %u  \n", p->ulHeaderSize);
    CBR_LogF(pvHandle, true, "  iCommand           = %d  \n", p->iCommand);
}

/* Sends the record as command 82 with iCommand: the executor's result. */
int32_t prv_iEiCallExecutor(void* pvHandle, CbrRequestRecord* prec, int32_t iCommand)
{
    prec->ssi.iCommand = iCommand;
    prec->h.iCmd = EXC_COMMAND_CbrSelectServer;
    prec->h.iLength = static_cast<int32_t>(EXC_CBR_RECORD_SIZE);
    prv_vEiSsiLogDebug(pvHandle, prec);
    return EXC_UserInput(reinterpret_cast<UCB*>(prec));
}

/* Converts the port text; logs with the caller's prefix and sets *plRC to 1 on failure. */
void prv_vEiConvertPort(void* pvHandle, int32_t* plRC, const char* pszPrefix, const char* pszPort, uint16_t* pusPort)
{
    const int32_t iRc = prv_iEiParsePort(pszPort, pusPort);
    if (iRc == -1) CBR_LogF(pvHandle, false, "%s: Error.  Server port number has zero length.\n", pszPrefix);
    if (iRc == -2) CBR_LogF(pvHandle, false, "%s: Error converting server port number.\n", pszPrefix);
    if (iRc != 0) *plRC = CBR_RC_ERROR;
}

/* Converts an address text; logs "<prefix>: Error converting <what>.\n" and sets *plRC to 1 on failure. */
void prv_vEiConvertAddr(void* pvHandle, int32_t* plRC, const char* pszPrefix, const char* pszWhat,
                        const uint8_t* pucText, uint32_t* pulAddr)
{
    if (*plRC != CBR_RC_OK) return;
    if (prv_iEiIpStol(reinterpret_cast<const char*>(pucText), pulAddr) == 0) return;
    CBR_LogF(pvHandle, false, "%s: Error converting %s.\n", pszPrefix, pszWhat);
    *plRC = CBR_RC_ERROR;
}

/* ---- pre-exit steps ---- */

struct PreExitBuffers {
    CbrRequestRecord* prec = nullptr;
    char* pcUrl = nullptr;
    char* pcRequest = nullptr;
    int32_t lUrlSize = 0;
};

/*
 * Appends variable pszName (target length lTargetLen) to the request text at
 * *pulOff. false on failure; a value longer than its target is logged as
 * "<what> of unexpected size" and sets *plRC to 1.
 */
bool prv_bEiAppendField(void* pvHandle, int32_t* plRC, const char* pszName, const char* pszWhat, PreExitBuffers* pb,
                        size_t* pulOff, int32_t lTargetLen)
{
    const int32_t lLen = prv_vEiGetHvxField(pvHandle, plRC, pszName, pb->pcRequest + *pulOff, lTargetLen);
    if (*plRC == CBR_RC_OK) {
        *pulOff += static_cast<size_t>(lLen);
        return true;
    }
    if (lLen > lTargetLen) {
        CBR_LogF(pvHandle, false, "eipre: Error. %s of unexpected size.\n", pszWhat);
        *plRC = CBR_RC_ERROR;
    }
    return false;
}

/* Builds "METHOD URL PROTOCOL\r\nHEADERS\r\n" in the request buffer, each step only while *plRC is 0. */
void prv_vEiBuildRequest(void* pvHandle, int32_t* plRC, PreExitBuffers* pb, int32_t lHeaderSize)
{
    size_t ulOff = 0;
    if (!prv_bEiAppendField(pvHandle, plRC, "REQUEST_METHOD", "Request method", pb, &ulOff, kShortFieldLen)) return;
    pb->pcRequest[ulOff++] = ' ';

    const int32_t lLen = prv_vEiGetHvxField(pvHandle, plRC, "URL", pb->pcUrl, pb->lUrlSize);
    if (*plRC != CBR_RC_OK) {
        if (lLen > pb->lUrlSize) {
            LOG(pvHandle, "eipre: Error. URI of unexpected size.\n");
            *plRC = CBR_RC_ERROR;
        }
        return;
    }
    std::memcpy(pb->pcRequest + ulOff, pb->pcUrl, static_cast<size_t>(lLen));
    ulOff += static_cast<size_t>(lLen);
    pb->pcRequest[ulOff++] = ' ';

    if (!prv_bEiAppendField(pvHandle, plRC, "CLIENT_PROTOCOL", "Client protocol", pb, &ulOff, kShortFieldLen)) return;
    pb->pcRequest[ulOff++] = '\r';
    pb->pcRequest[ulOff++] = '\n';

    if (!prv_bEiAppendField(pvHandle, plRC, "HTTP_HEADERS", "HTTP headers", pb, &ulOff, lHeaderSize)) return;
    std::memcpy(pb->pcRequest + ulOff, "\r\n", 3);
}

/* Reads and converts the port, the client and the cluster into the SSI. */
void prv_vEiReadAddresses(void* pvHandle, int32_t* plRC, SSI* pssi)
{
    char szPort[kShortFieldLen];
    if (*plRC == CBR_RC_OK) prv_vEiGetHvxField(pvHandle, plRC, "SERVER_PORT", szPort, kShortFieldLen);
    if (*plRC == CBR_RC_OK)
        prv_vEiGetHvxField(pvHandle, plRC, "REMOTE_ADDR", reinterpret_cast<char*>(pssi->aucClientAddr),
                           EXC_CBR_TEXT_SIZE);
    if (*plRC == CBR_RC_OK)
        prv_vEiGetHvxField(pvHandle, plRC, "ORIGINAL_HOST", reinterpret_cast<char*>(pssi->aucClusterAddr),
                           EXC_CBR_TEXT_SIZE);
    prv_vEiConvertAddr(pvHandle, plRC, "eipre", "client address", pssi->aucClientAddr, &pssi->ulClientAddr);
    prv_vEiConvertAddr(pvHandle, plRC, "eipre", "cluster address", pssi->aucClusterAddr, &pssi->ulClusterAddr);
    if (*plRC == CBR_RC_OK) prv_vEiConvertPort(pvHandle, plRC, "eipre", szPort, &pssi->usServerPort);
}

/* Tells the proxy the server chosen; when it refuses any of it, the server is released at once. */
void prv_vEiPublishChoice(void* pvHandle, int32_t* plRC, CbrRequestRecord* prec)
{
    SSI* pssi = &prec->ssi;
    char szText[EXC_CBR_TEXT_SIZE + 8];
    prv_vEiGetAddressess(pssi->ulServerAddr, reinterpret_cast<char*>(pssi->aucServerAddr), EXC_CBR_TEXT_SIZE);
    std::snprintf(szText, sizeof(szText), "%s:%d", reinterpret_cast<const char*>(pssi->aucServerAddr),
                  ntohs(pssi->usMapPort));
    prv_vEiSetHvxField(pvHandle, plRC, szText, "CBR_CHOSENSERVER");
    if (*plRC == CBR_RC_OK && pssi->aucCookie[0] != '\0') {
        pssi->aucCookie[EXC_CBR_TEXT_SIZE - 1] = '\0';
        prv_vEiSetHvxField(pvHandle, plRC, reinterpret_cast<const char*>(pssi->aucCookie), "HTTP_Set-Cookie");
    }
    prv_vEiGetAddressess(pssi->ulClusterAddr, reinterpret_cast<char*>(pssi->aucClusterAddr), EXC_CBR_TEXT_SIZE);
    prv_vEiGetAddressess(pssi->ulServerIdKey, reinterpret_cast<char*>(pssi->aucServerIdKey), EXC_CBR_KEY_TEXT_SIZE);
    if (*plRC == CBR_RC_OK)
        prv_vEiSetHvxField(pvHandle, plRC, reinterpret_cast<const char*>(pssi->aucClusterAddr), "ZT_Cluster");
    if (*plRC == CBR_RC_OK)
        prv_vEiSetHvxField(pvHandle, plRC, reinterpret_cast<const char*>(pssi->aucServerAddr), "ZT_Server");
    if (*plRC == CBR_RC_OK)
        prv_vEiSetHvxField(pvHandle, plRC, reinterpret_cast<const char*>(pssi->aucServerIdKey), "ZT_ServerIdKey");
    if (*plRC == CBR_RC_OK) return;
    /* The post-exit cannot name this server: give it back now. */
    const int32_t iRc = prv_iEiCallExecutor(pvHandle, prec, EXC_CBR_RELEASE);
    CBR_LogF(pvHandle, false, "eipre: Error setting the chosen server; released it (iRc=%d).\n", iRc);
}

/* Asks the executor for a server, or the cache, and tells the proxy. */
void prv_vEiChooseServer(void* pvHandle, int32_t* plRC, PreExitBuffers* pb, int32_t lHeaderSize)
{
    SSI* pssi = &pb->prec->ssi;
    int32_t lUrlLen = static_cast<int32_t>(std::strlen(pb->pcUrl));
    int32_t lPeek = 0;
    if (HTCAPEEK(pvHandle, pb->pcUrl, &lUrlLen, &lPeek) == 1) {
        DEBUG_LOG(pvHandle, "eipre: URL is cached.\n");
        prv_vEiSetHvxField(pvHandle, plRC, "TRUE", "ZT_Cached");
        if (*plRC == CBR_RC_OK)
            prv_vEiSetHvxField(pvHandle, plRC, reinterpret_cast<const char*>(pssi->aucClusterAddr), "CBR_CHOSENSERVER");
        return;
    }
    prv_vEiSetHvxField(pvHandle, plRC, "FALSE", "ZT_Cached");
    if (*plRC != CBR_RC_OK) return;
    pssi->pucUrl = reinterpret_cast<uint8_t*>(pb->pcUrl);
    pssi->pucHTTPRequest = reinterpret_cast<uint8_t*>(pb->pcRequest);
    pssi->ulHeaderSize = static_cast<uint32_t>(lHeaderSize);
    const int32_t iRc = prv_iEiCallExecutor(pvHandle, pb->prec, EXC_CBR_SELECT);
    CBR_LogF(pvHandle, true, "eipre: Back from selectServer(). iRc=%d pucb->h.iErrno=%d pucb->h.iRC=%d\n", iRc,
             pb->prec->h.iErrno, pb->prec->h.iRC);
    prv_vEiSsiLogDebug(pvHandle, pb->prec);
    if (iRc != 0) {
        DEBUG_LOG(pvHandle, "eipre: Error calling executor.\n");
        return;
    }
    if (pssi->ulClusterAddr == 0 || pssi->ulServerAddr == 0) {
        DEBUG_LOG(pvHandle, "eipre: Cluster not configured.\n");
        return;
    }
    prv_vEiPublishChoice(pvHandle, plRC, pb->prec);
}

}  // namespace

int32_t LOG(void* pvHandle, const char* pszText)
{
    int32_t lLen = static_cast<int32_t>(std::strlen(pszText));
    int32_t lRc = 0;
    HTLOGT(pvHandle, pszText, &lLen, &lRc);
    return lRc;
}

int32_t DEBUG_LOG(void* pvHandle, const char* pszText) { return iDebug ? LOG(pvHandle, pszText) : 0; }

void CBR_LogF(void* pvHandle, bool bDebugOnly, const char* pszFormat, ...)
{
    if (bDebugOnly && !iDebug) return;
    char szLine[kLogLine];
    va_list ap;
    va_start(ap, pszFormat);
    std::vsnprintf(szLine, sizeof(szLine), pszFormat, ap);
    va_end(ap);
    LOG(pvHandle, szLine);
}

int32_t prv_iEiIpStol(const char* pszText, uint32_t* pulAddr)
{
    in_addr a{};
    if (inet_pton(AF_INET, pszText, &a) != 1) return -1;
    *pulAddr = a.s_addr;
    return 0;
}

int32_t prv_iEiParsePort(const char* pszText, uint16_t* pusPort)
{
    const size_t ulLen = std::strlen(pszText);
    if (ulLen == 0) return -1;
    if (ulLen > 5) return -2;
    uint32_t ulPort = 0;
    for (size_t i = 0; i < ulLen; i++) {
        if (pszText[i] < '0' || pszText[i] > '9') return -2;
        ulPort = ulPort * 10 + static_cast<uint32_t>(pszText[i] - '0');
    }
    if (ulPort == 0 || ulPort > 65535) return -2;
    *pusPort = htons(static_cast<uint16_t>(ulPort));
    return 0;
}

int32_t CBR_lEiParseParms(void* pvHandle)
{
    int32_t lRC = CBR_RC_OK;
    prv_vEiGetHvxField(pvHandle, &lRC, "INIT_STRING", szReturnBuffer, sizeof(szReturnBuffer));
    if (lRC != CBR_RC_OK) {
        LOG(pvHandle, "eipp: Error extracting user init string.\n");
        return lRC;
    }
    iDebug = std::strstr(szReturnBuffer, "debugmode") != nullptr;
    DEBUG_LOG(pvHandle, "eipp: Verbose logging enabled\n");
    return CBR_RC_OK;
}

void CBR_vEiPreExit(void* pvHandle, int32_t* plRC)
{
    *plRC = CBR_RC_OK;
    PreExitBuffers b;
    b.prec = static_cast<CbrRequestRecord*>(std::malloc(EXC_CBR_RECORD_SIZE));
    if (b.prec == nullptr) {
        LOG(pvHandle, "eipre: Exit error. Unable to allocate ucb from Heap .\n");
        *plRC = CBR_RC_ERROR;
        return;
    }
    prv_vEiSsiInit(b.prec);

    char szProbe[kProbeLen];
    const int32_t lHeaders = prv_vEiGetHvxField(pvHandle, plRC, "HTTP_HEADERS", szProbe, kProbeLen);
    const int32_t lUrl = prv_vEiGetHvxField(pvHandle, plRC, "URL", szProbe, kProbeLen);
    const int32_t lHeaderSize = lHeaders + 4;
    b.lUrlSize = lUrl + 2;
    if (*plRC == CBR_RC_OK && (lHeaders < 0 || lUrl < 0 || lHeaders > INT32_MAX / 4 || lUrl > INT32_MAX / 4)) {
        LOG(pvHandle, "eipre: Error. HTTP headers of unexpected size.\n");
        *plRC = CBR_RC_ERROR;
    }
    if (*plRC == CBR_RC_OK) {
        b.pcUrl = static_cast<char*>(std::malloc(static_cast<size_t>(b.lUrlSize)));
        b.pcRequest = static_cast<char*>(
            std::malloc(static_cast<size_t>(b.lUrlSize) + static_cast<size_t>(lHeaderSize) + 32));
        if (b.pcUrl == nullptr || b.pcRequest == nullptr) {
            LOG(pvHandle, "eipre: Error. Unable to allocate headers or url from Heap .\n");
            *plRC = CBR_RC_ERROR;
        }
    }
    if (*plRC == CBR_RC_OK) prv_vEiBuildRequest(pvHandle, plRC, &b, lHeaderSize);
    prv_vEiReadAddresses(pvHandle, plRC, &b.prec->ssi);
    if (*plRC == CBR_RC_OK) prv_vEiChooseServer(pvHandle, plRC, &b, lHeaderSize);

    if (*plRC != CBR_RC_OK) LOG(pvHandle, "eipre: Exit error.  *plRC non zero.\n");
    std::free(b.pcRequest);
    std::free(b.pcUrl);
    std::free(b.prec);
}

void CBR_vEiPostExit(void* pvHandle, int32_t* plRC)
{
    *plRC = CBR_RC_OK;
    auto* prec = static_cast<CbrRequestRecord*>(std::malloc(EXC_CBR_RECORD_SIZE));
    if (prec == nullptr) {
        LOG(pvHandle, "eipost: Exit error. Unable to allocate ucb from Heap .\n");
        *plRC = CBR_RC_VARIABLE;
        return;
    }
    char szCached[kShortFieldLen] = "";
    if (prv_bEiHasField(pvHandle, "ZT_Cached"))
        prv_vEiGetHvxField(pvHandle, plRC, "ZT_Cached", szCached, kShortFieldLen);
    if (*plRC == CBR_RC_OK && std::strncmp(szCached, "TRU", 3) == 0) {
        DEBUG_LOG(pvHandle, "eipost: URL is cached. Not calling selectServer.\n");
    } else if (*plRC == CBR_RC_OK && !prv_bEiHasField(pvHandle, "ZT_ServerIdKey")) {
        /* The pre-exit stopped before asking, chose no server or gave it back itself: nothing is counted. */
        DEBUG_LOG(pvHandle, "eipost: No server chosen for this request. Nothing to release.\n");
    } else if (*plRC == CBR_RC_OK) {
        prv_vEiSsiInit(prec);
        SSI* pssi = &prec->ssi;
        char szPort[kShortFieldLen];
        struct {
            const char* pszName;
            char* pcTarget;
            int32_t lLen;
        } aFields[] = {
            {"REMOTE_ADDR", reinterpret_cast<char*>(pssi->aucClientAddr), EXC_CBR_TEXT_SIZE},
            {"SERVER_PORT", szPort, kShortFieldLen},
            {"ZT_Cluster", reinterpret_cast<char*>(pssi->aucClusterAddr), EXC_CBR_TEXT_SIZE},
            {"ZT_Server", reinterpret_cast<char*>(pssi->aucServerAddr), EXC_CBR_TEXT_SIZE},
            {"ZT_ServerIdKey", reinterpret_cast<char*>(pssi->aucServerIdKey), EXC_CBR_KEY_TEXT_SIZE},
        };
        for (auto& f : aFields)
            if (*plRC == CBR_RC_OK) prv_vEiGetHvxField(pvHandle, plRC, f.pszName, f.pcTarget, f.lLen);
        prv_vEiConvertAddr(pvHandle, plRC, "eipost", "client address", pssi->aucClientAddr, &pssi->ulClientAddr);
        prv_vEiConvertAddr(pvHandle, plRC, "eipost", "cluster address", pssi->aucClusterAddr, &pssi->ulClusterAddr);
        prv_vEiConvertAddr(pvHandle, plRC, "eipost", "server address", pssi->aucServerAddr, &pssi->ulServerAddr);
        prv_vEiConvertAddr(pvHandle, plRC, "eipost", "server id key", pssi->aucServerIdKey, &pssi->ulServerIdKey);
        if (*plRC == CBR_RC_OK) prv_vEiConvertPort(pvHandle, plRC, "eipost", szPort, &pssi->usServerPort);
        if (*plRC == CBR_RC_OK && prv_iEiCallExecutor(pvHandle, prec, EXC_CBR_RELEASE) != 0) {
            DEBUG_LOG(pvHandle, "eipost: Error calling executor.\n");
            *plRC = CBR_RC_VARIABLE;
        }
    }
    if (*plRC != CBR_RC_OK) LOG(pvHandle, "eipost: Exit error.  *plRC non zero.\n");
    std::free(prec);
}
