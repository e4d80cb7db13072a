/*
 * HTTP request parsing, payload concatenation and the request tests of the
 * content-based-routing port.
 *
 * The parser moves one cursor over the request's segments. Skips and token
 * scans carry their position across segment ends, so a request gives the
 * same ClientData however it is split into packets. The scratch area holds
 * spanning tokens one after another from its start; it is one per process
 * (one executor per process) and every use runs under lockConfig.
 */
#include "EXC_ClientData.h"

#include <strings.h>

#include <cstring>

#include "EXC_AffinityTable.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_Log.h"
#include "EXC_PacketStorage.h"
#include "EXC_Port.h"
#include "EXC_SSLAffinity.h"
#include "EXC_Types.h"

namespace {

uint8_t acBigBufferSingleton[EXC_CD_SCRATCH_SIZE];

struct prv_Cursor {
    EXC_CDSegments* psegs;
    uint8_t* puc;
    uint32_t ulLen;
    uint32_t ulPos;
    uint32_t ulScratchUsed;
};

/* Puts the cursor on a byte, moving to later segments as needed; false at the end of the request. */
bool prv_bSettle(prv_Cursor* pc)
{
    while (pc->ulPos >= pc->ulLen) {
        if (pc->psegs->pfnNext(pc->psegs->pvCtx, &pc->puc, &pc->ulLen) == 0) return false;
        pc->ulPos = 0;
    }
    return true;
}

bool prv_bSkip(prv_Cursor* pc, uint32_t ulBytes)
{
    for (uint32_t i = 0; i < ulBytes; i++) {
        if (!prv_bSettle(pc)) return false;
        pc->ulPos++;
    }
    return true;
}

/* Appends bytes of a spanning token to the scratch area; false when they would not fit. */
bool prv_bCopyToScratch(prv_Cursor* pc, const uint8_t* puc, uint32_t ulLen)
{
    if (ulLen > EXC_CD_SCRATCH_SIZE - pc->ulScratchUsed) return false;
    std::memcpy(acBigBufferSingleton + pc->ulScratchUsed, puc, ulLen);
    pc->ulScratchUsed += ulLen;
    return true;
}

/* The first byte of a run that is either delimiter, or null. */
const uint8_t* prv_FindDelim(const uint8_t* puc, uint32_t ulLen, uint8_t ucDelim, uint8_t ucAlso)
{
    const uint8_t* pucHit = static_cast<const uint8_t*>(std::memchr(puc, ucDelim, ulLen));
    if (ucAlso == ucDelim) return pucHit;
    const uint32_t ulBefore = pucHit == nullptr ? ulLen : static_cast<uint32_t>(pucHit - puc);
    const uint8_t* pucAlso = static_cast<const uint8_t*>(std::memchr(puc, ucAlso, ulBefore));
    return pucAlso != nullptr ? pucAlso : pucHit;
}

/*
 * One token up to a delimiter, ucDelim or ucAlso (not included; the cursor
 * is left on it). A token inside one segment is pointed at in place; one
 * that crosses a segment end is copied, every part of it, into the scratch
 * area.
 */
int32_t prv_setStringPointers(prv_Cursor* pc, uint8_t ucDelim, uint8_t ucAlso, uint8_t** ppuc, uint32_t* pulLen)
{
    if (!prv_bSettle(pc)) return EXC_ERR_HTTP_INCOMPLETE;
    const uint32_t ulScratchStart = pc->ulScratchUsed;
    bool bCopy = false;
    for (;;) {
        const uint32_t ulRunStart = pc->ulPos;
        const uint8_t* pucHit = prv_FindDelim(pc->puc + ulRunStart, pc->ulLen - ulRunStart, ucDelim, ucAlso);
        if (pucHit != nullptr) {
            const uint32_t ulHit = static_cast<uint32_t>(pucHit - pc->puc);
            pc->ulPos = ulHit;
            if (!bCopy) {
                *ppuc = pc->puc + ulRunStart;
                *pulLen = ulHit - ulRunStart;
                return EXC_OK;
            }
            if (!prv_bCopyToScratch(pc, pc->puc + ulRunStart, ulHit - ulRunStart)) return EXC_ERR_HTTP_INCOMPLETE;
            *ppuc = acBigBufferSingleton + ulScratchStart;
            *pulLen = pc->ulScratchUsed - ulScratchStart;
            return EXC_OK;
        }
        if (!prv_bCopyToScratch(pc, pc->puc + ulRunStart, pc->ulLen - ulRunStart)) return EXC_ERR_HTTP_INCOMPLETE;
        bCopy = true;
        pc->ulPos = pc->ulLen;
        if (!prv_bSettle(pc)) return EXC_ERR_HTTP_INCOMPLETE;
    }
}

/* Whether the byte at the cursor ends a line: the blank line, CRLF or a bare LF; -69 at the end of the request. */
int32_t prv_iAtBlankLine(prv_Cursor* pc)
{
    if (!prv_bSettle(pc)) return EXC_ERR_HTTP_INCOMPLETE;
    const uint8_t uc = pc->puc[pc->ulPos];
    return uc == '\r' || uc == '\n' ? 1 : 0;
}

/* A token up to the line's end: a CR (the two bytes of CRLF are passed) or a bare LF (passed alone). */
int32_t prv_iLineToken(prv_Cursor* pc, uint8_t** ppuc, uint32_t* pulLen)
{
    const int32_t iRC = prv_setStringPointers(pc, '\r', '\n', ppuc, pulLen);
    if (iRC != EXC_OK) return iRC;
    return prv_bSkip(pc, pc->puc[pc->ulPos] == '\r' ? 2 : 1) ? EXC_OK : EXC_ERR_HTTP_INCOMPLETE;
}

/* Passes the empty lines a client may send before a request (RFC 9112, 2.2); false at the end of the request. */
bool prv_bSkipEmptyLines(prv_Cursor* pc)
{
    while (prv_bSettle(pc)) {
        const uint8_t uc = pc->puc[pc->ulPos];
        if (uc != '\r' && uc != '\n') return true;
        pc->ulPos++;
    }
    return false;
}

#define PRV_TRY(expr)                                                                                             \
    do {                                                                                                          \
        const int32_t iTry = (expr);                                                                              \
        if (iTry != EXC_OK) return iTry;                                                                          \
    } while (0)
#define PRV_SKIP(pc, n)                                                                                           \
    do {                                                                                                          \
        if (!prv_bSkip((pc), (n))) return EXC_ERR_HTTP_INCOMPLETE;                                               \
    } while (0)

int32_t prv_iParseRequestLine(prv_Cursor* pc, ClientData* pcd)
{
    if (!prv_bSkipEmptyLines(pc)) return EXC_ERR_HTTP_INCOMPLETE;
    PRV_TRY(prv_setStringPointers(pc, ' ', ' ', &pcd->pucMethod, &pcd->ulMethodLen));
    PRV_SKIP(pc, 1);
    PRV_TRY(prv_setStringPointers(pc, ' ', ' ', &pcd->pucURI, &pcd->ulURILen));
    PRV_SKIP(pc, 1);
    return prv_iLineToken(pc, &pcd->pucVersion, &pcd->ulVersionLen);
}

bool prv_bIsHostName(const uint8_t* puc, uint32_t ulLen) { return ulLen == 4 && std::memcmp(puc, "Host", 4) == 0; }

/* Header lines until the blank line; the value begins two bytes after the colon. */
int32_t prv_iParseHeaders(prv_Cursor* pc, ClientData* pcd, int32_t bStopAtHost)
{
    int32_t iBlank = prv_iAtBlankLine(pc);
    while (iBlank == 0) {
        const uint32_t n = pcd->ulNumHeaders;
        /* The client decides how many lines it sends; the table holds 200, and more bytes never make it fit. */
        if (n >= EXC_CD_MAX_HEADERS) return EXC_ERR_HTTP_TOO_MANY_HEADERS;
        PRV_TRY(prv_setStringPointers(pc, ':', ':', &pcd->apucHeaderName[n], &pcd->aulHeaderNameLen[n]));
        PRV_SKIP(pc, 2);
        PRV_TRY(prv_setStringPointers(pc, '\r', '\n', &pcd->apucHeaderValue[n], &pcd->aulHeaderValueLen[n]));
        if (pcd->pucHost == nullptr && prv_bIsHostName(pcd->apucHeaderName[n], pcd->aulHeaderNameLen[n])) {
            pcd->pucHost = pcd->apucHeaderValue[n];
            pcd->ulHostLen = pcd->aulHeaderValueLen[n];
            if (bStopAtHost != 0) return EXC_OK;
        }
        pcd->ulNumHeaders = n + 1;
        PRV_SKIP(pc, pc->puc[pc->ulPos] == '\r' ? 2 : 1);
        iBlank = prv_iAtBlankLine(pc);
    }
    return iBlank == 1 ? EXC_OK : iBlank;
}

/* ---- segment sources ---- */

/* A packet's TCP payload, bounded by what the storage holds. */
void prv_PacketPayload(NetworkPacketStorage* pnps, uint8_t** ppuc, uint32_t* pulLen)
{
    const int32_t iDataLen = EXC_PHGetTcpDataLen(pnps);
    const uint32_t ulHdrLen = EXC_PHGetTcpIpHeaderLength(pnps);
    const uint32_t ulStored = EXC_NPSGetLength(pnps);
    uint32_t ulLen = iDataLen > 0 ? static_cast<uint32_t>(iDataLen) : 0;
    if (ulHdrLen > ulStored) ulLen = 0;
    else if (ulLen > ulStored - ulHdrLen) ulLen = ulStored - ulHdrLen;
    *ppuc = ulLen > 0 ? EXC_NPSGetData(pnps) + ulHdrLen : nullptr;
    *pulLen = ulLen;
}

int32_t prv_iNextPacket(void* pvCtx, uint8_t** ppuc, uint32_t* pulLen)
{
    NetworkPacketStorage** ppnps = static_cast<NetworkPacketStorage**>(pvCtx);
    if (*ppnps == nullptr) return 0;
    prv_PacketPayload(*ppnps, ppuc, pulLen);
    *ppnps = EXC_NPSGetNext(*ppnps);
    return 1;
}

struct prv_Text {
    uint8_t* puc;
    bool bTaken;
};

int32_t prv_iNextText(void* pvCtx, uint8_t** ppuc, uint32_t* pulLen)
{
    prv_Text* ptext = static_cast<prv_Text*>(pvCtx);
    if (ptext->bTaken) return 0;
    ptext->bTaken = true;
    *ppuc = ptext->puc;
    *pulLen = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(ptext->puc)));
    return 1;
}

/* ---- payload concatenation ---- */

/* Nothing reads the scratch area beyond what was copied, so only the copy writes it. */
void prv_GetPayLoad(EXC_CDSegments* psegs, uint8_t** ppuc, uint16_t* pusLen)
{
    uint8_t* puc = nullptr;
    uint32_t ulLen = 0;
    while (psegs->pfnNext(psegs->pvCtx, &puc, &ulLen) != 0) {
        if (static_cast<uint32_t>(*pusLen) + ulLen >= EXC_CD_SCRATCH_SIZE) {
            EXC_TRACE(2, "2big4buff\n");
            return;
        }
        if (ulLen > 0) std::memcpy(acBigBufferSingleton + *pusLen, puc, ulLen);
        *pusLen = static_cast<uint16_t>(*pusLen + ulLen);
    }
    *ppuc = acBigBufferSingleton;
}

/* ---- the request tests of the proxy port ---- */

bool prv_bSslSticky(const Port* pport) { return pport->ulStickyTime != 0 && pport->usAffinityType == EXC_AFFINITY_SSL; }

/* Up to ulMax of the chain's first payload bytes, gathered across packets; how many there were. */
uint32_t prv_ulRequestStart(NetworkPacketStorage* pnpsFirst, uint8_t* pucStart, uint32_t ulMax)
{
    uint32_t ulHave = 0;
    for (NetworkPacketStorage* pnps = pnpsFirst; pnps != nullptr && ulHave < ulMax; pnps = EXC_NPSGetNext(pnps)) {
        uint8_t* puc = nullptr;
        uint32_t ulLen = 0;
        prv_PacketPayload(pnps, &puc, &ulLen);
        for (uint32_t i = 0; i < ulLen && ulHave < ulMax; i++) pucStart[ulHave++] = puc[i];
    }
    return ulHave;
}

/* Whether the chain's first bytes are one of the seven methods of the new-request test, with its space. */
bool prv_bSevenMethodStart(NetworkPacketStorage* pnpsFirst)
{
    static const char* const apszMethods[] = {"GET ", "PUT ", "HEAD ", "POST ", "TRACE ", "DELETE ", "OPTIONS "};
    uint8_t aucStart[8];
    const uint32_t ulHave = prv_ulRequestStart(pnpsFirst, aucStart, sizeof(aucStart));
    for (const char* pszMethod : apszMethods) {
        const uint32_t ulWord = static_cast<uint32_t>(std::strlen(pszMethod));
        if (ulHave >= ulWord && std::memcmp(aucStart, pszMethod, ulWord) == 0) return true;
    }
    return false;
}

/* A character of an HTTP token (a method's). */
bool prv_bTokenChar(uint8_t uc)
{
    return (uc >= 'A' && uc <= 'Z') || (uc >= 'a' && uc <= 'z') || (uc >= '0' && uc <= '9') ||
           (uc != 0 && std::strchr("!#$%&'*+-.^_`|~", uc) != nullptr);
}

/* A chain's payload read as one stream, a byte at a time, across its packets. */
struct prv_ChainBytes {
    NetworkPacketStorage* pnps; /* the packet the cursor is in; null past the chain's end */
    uint8_t* puc;
    uint32_t ulLen;
    uint32_t ulPos;
};

void prv_CBStart(prv_ChainBytes* pcb, NetworkPacketStorage* pnpsFirst)
{
    pcb->pnps = pnpsFirst;
    pcb->puc = nullptr;
    pcb->ulLen = 0;
    pcb->ulPos = 0;
    if (pnpsFirst != nullptr) prv_PacketPayload(pnpsFirst, &pcb->puc, &pcb->ulLen);
}

/* The byte at the cursor, passing packets without payload; false at the chain's end. */
bool prv_bCBPeek(prv_ChainBytes* pcb, uint8_t* puc)
{
    while (pcb->pnps != nullptr && pcb->ulPos >= pcb->ulLen) {
        pcb->pnps = EXC_NPSGetNext(pcb->pnps);
        pcb->ulPos = 0;
        pcb->ulLen = 0;
        if (pcb->pnps != nullptr) prv_PacketPayload(pcb->pnps, &pcb->puc, &pcb->ulLen);
    }
    if (pcb->pnps == nullptr) return false;
    *puc = pcb->puc[pcb->ulPos];
    return true;
}

/*
 * Passes the empty lines (CRLF or a bare LF) that a client may send before
 * a request (RFC 9112, 2.2). EXC_REQ_BEGINS with the cursor on the first
 * byte after them; EXC_REQ_EMPTY when the chain holds nothing else (none
 * at all: EXC_REQ_UNDECIDED); EXC_REQ_UNDECIDED when it ends with a CR
 * whose LF is still to come; EXC_REQ_NOT at a CR without its LF.
 */
int32_t prv_iPassEmptyLines(prv_ChainBytes* pcb)
{
    int32_t iVerdict = EXC_REQ_UNDECIDED;
    uint8_t uc = 0;
    while (prv_bCBPeek(pcb, &uc)) {
        if (uc == '\r') {
            pcb->ulPos++;
            if (!prv_bCBPeek(pcb, &uc)) return EXC_REQ_UNDECIDED;
            if (uc != '\n') return EXC_REQ_NOT;
        } else if (uc != '\n') {
            return EXC_REQ_BEGINS;
        }
        pcb->ulPos++;
        iVerdict = EXC_REQ_EMPTY;
    }
    return iVerdict;
}

/*
 * Any method: a token and its space. RFC 9110 (9.1) bounds no method's
 * length; the chain is bounded as a request is, and a token that runs to
 * its bound without a space is refused with it. EXC_REQ_BEGINS with the
 * cursor on the space, EXC_REQ_UNDECIDED while the chain ends within such a
 * token, else EXC_REQ_NOT.
 */
int32_t prv_iMethod(prv_ChainBytes* pcb)
{
    uint8_t uc = 0;
    for (uint32_t i = 0; prv_bCBPeek(pcb, &uc); i++) {
        if (uc == ' ') return i > 0 ? EXC_REQ_BEGINS : EXC_REQ_NOT;
        if (!prv_bTokenChar(uc)) return EXC_REQ_NOT;
        pcb->ulPos++;
    }
    return EXC_REQ_UNDECIDED;
}

/* What the chain's first bytes begin: empty lines, then a request by any method (the verdicts of EXC_PRequestStart). */
int32_t prv_iAnyRequestStart(prv_ChainBytes* pcb, NetworkPacketStorage* pnpsFirst)
{
    prv_CBStart(pcb, pnpsFirst);
    const int32_t iVerdict = prv_iPassEmptyLines(pcb);
    return iVerdict == EXC_REQ_BEGINS ? prv_iMethod(pcb) : iVerdict;
}

uint32_t prv_ulTcpSeq(NetworkPacketStorage* pnps)
{
    const uint8_t* pucIp = EXC_NPSGetData(pnps);
    return EXC_Ntohl(EXC_PHRead32(pucIp + EXC_PHGetIpHdrLen(pucIp) + offsetof(TcpHdr, ulSeq)));
}

/* Each packet from the first on continues the sequence of the one before. */
bool prv_bInSequence(NetworkPacketStorage* pnpsFirst)
{
    NetworkPacketStorage* pnpsPrev = pnpsFirst;
    for (NetworkPacketStorage* pnps = EXC_NPSGetNext(pnpsFirst); pnps != nullptr; pnps = EXC_NPSGetNext(pnps)) {
        const int32_t iPrevLen = EXC_PHGetTcpDataLen(pnpsPrev);
        if (prv_ulTcpSeq(pnps) != prv_ulTcpSeq(pnpsPrev) + static_cast<uint32_t>(iPrevLen)) return false;
        pnpsPrev = pnps;
    }
    return true;
}

/*
 * The rest of the chain, read on from the cursor as one stream across its
 * segments, holds the end of the headers: a line end (LF, after a CR or
 * bare) followed by the blank line's CR or LF ("\r\n\r", "\n\r\n" or
 * "\n\n"), wherever it lies, whichever segment brought it and in whatever
 * order the segments came.
 */
bool prv_bHeadersEnd(prv_ChainBytes* pcb)
{
    uint8_t aucLast[3] = {0, 0, 0};
    uint8_t uc = 0;
    for (; prv_bCBPeek(pcb, &uc); pcb->ulPos++) {
        aucLast[0] = aucLast[1];
        aucLast[1] = aucLast[2];
        aucLast[2] = uc;
        if (aucLast[1] == '\n' && aucLast[2] == '\n') return true;
        if ((aucLast[0] == '\r' && aucLast[1] == '\n' && aucLast[2] == '\r') ||
            (aucLast[0] == '\n' && aucLast[1] == '\r' && aucLast[2] == '\n'))
            return true;
    }
    return false;
}

}  // namespace

int32_t EXC_CDparseSegments(ClientData* pcd, EXC_CDSegments* psegs, int32_t bStopAtHost)
{
    if (pcd == nullptr || psegs == nullptr) return EXC_ERR_HTTP_INCOMPLETE;
    /* Entries past ulNumHeaders are never read, so only the fixed part is cleared. */
    std::memset(pcd, 0, offsetof(ClientData, apucHeaderName));
    prv_Cursor cur{psegs, nullptr, 0, 0, 0};
    PRV_TRY(prv_iParseRequestLine(&cur, pcd));
    return prv_iParseHeaders(&cur, pcd, bStopAtHost);
}

int32_t EXC_CDparseHTTP(ClientData* pcd, NetworkPacketStorage* pnpsChain, int32_t bStopAtHost)
{
    if (pcd == nullptr || pnpsChain == nullptr) return EXC_ERR_HTTP_INCOMPLETE;
    NetworkPacketStorage* pnpsNext = pnpsChain;
    EXC_CDSegments segs{prv_iNextPacket, &pnpsNext};
    return EXC_CDparseSegments(pcd, &segs, bStopAtHost);
}

int32_t EXC_CDparseHTTPText(ClientData* pcd, const char* pszRequest, int32_t bStopAtHost)
{
    if (pcd == nullptr || pszRequest == nullptr) return EXC_ERR_HTTP_INCOMPLETE;
    prv_Text text{reinterpret_cast<uint8_t*>(const_cast<char*>(pszRequest)), false};
    EXC_CDSegments segs{prv_iNextText, &text};
    return EXC_CDparseSegments(pcd, &segs, bStopAtHost);
}

/* ---- payload concatenation ---- */

void EXC_CDgetPayLoad(NetworkPacketStorage* pnpsChain, uint8_t** ppuc, uint16_t* pusLen)
{
    NetworkPacketStorage* pnpsNext = pnpsChain;
    EXC_CDSegments segs{prv_iNextPacket, &pnpsNext};
    prv_GetPayLoad(&segs, ppuc, pusLen);
}

void EXC_CDgetPayLoadText(const char* pszRequest, uint8_t** ppuc, uint16_t* pusLen)
{
    if (pszRequest == nullptr) return;
    prv_Text text{reinterpret_cast<uint8_t*>(const_cast<char*>(pszRequest)), false};
    EXC_CDSegments segs{prv_iNextText, &text};
    prv_GetPayLoad(&segs, ppuc, pusLen);
}

/* ---- the request tests of the proxy port ---- */

int32_t EXC_PisNewRequest(Port* pport, NetworkPacketStorage* pnps)
{
    if (pport == nullptr || pnps == nullptr || pport->ulStickyTime != 0) return 0;
    return prv_bSevenMethodStart(pnps) ? 1 : 0;
}

int32_t EXC_PRequestStart(Port* pport, NetworkPacketStorage* pnpsChain)
{
    /* Data on an established connection never starts a new choice on a sticky port. */
    if (pport == nullptr || pnpsChain == nullptr || pport->ulStickyTime != 0) return EXC_REQ_NOT;
    prv_ChainBytes cb;
    return prv_iAnyRequestStart(&cb, pnpsChain);
}

int32_t EXC_PisDataComplete(Port* pport, ConnectionRecord* pcr, NetworkPacketStorage* pnpsChain,
                            NetworkPacketStorage*)
{
    if (pport == nullptr || pcr == nullptr || pnpsChain == nullptr) return 0;
    /* Only an SSL-sticky port waits for a client hello; an address-sticky port collects HTTP. */
    if (prv_bSslSticky(pport))
        return (EXC_PHGetChainedTcpDataLen(pnpsChain) > 0 && EXC_SSLisClientHello(pnpsChain) == 1) ? 1 : 0;

    NetworkPacketStorage* pnpsFirst = pnpsChain;
    if (EXC_PHGetTcpDataLen(pnpsFirst) <= 0) pnpsFirst = EXC_NPSGetNext(pnpsFirst);
    /* Any method begins a request: the rules judge it, or the port's choice takes one they cannot use. */
    prv_ChainBytes cb;
    if (pnpsFirst == nullptr || prv_iAnyRequestStart(&cb, pnpsFirst) != EXC_REQ_BEGINS) return 0;

    NetworkPacketStorage* pnpsLast = pnpsFirst;
    while (EXC_NPSGetNext(pnpsLast) != nullptr) pnpsLast = EXC_NPSGetNext(pnpsLast);
    const int32_t iDataLen = EXC_PHGetTcpDataLen(pnpsLast);
    EXC_TRACEM(5, EXC_LOGMASK_PACKET, "EXC_PisDataComplete(): ulTcpDataLen=%d\n", iDataLen);
    uint8_t* pucData = nullptr;
    uint32_t ulDataLen = 0;
    prv_PacketPayload(pnpsLast, &pucData, &ulDataLen);
    EXC_TRACEM(5, EXC_LOGMASK_PACKET, "EXC_PisDataComplete(): pcData=0x%X pcDataEnd=0x%X\n", pucData,
               pucData + ulDataLen);
    /* The search over the whole chain replaces the pending-blank-line flag. */
    pcr->ucFlags &= static_cast<uint8_t>(~EXC_CRF_CRLF_PENDING);
    return prv_bInSequence(pnpsFirst) && prv_bHeadersEnd(&cb) ? 1 : 0;
}

void EXC_PhandleServerData(Port* pport, NetworkPacketStorage* pnps, ConnectionRecord* pcrServer, ConnectionRecord*)
{
    if (pport == nullptr || pnps == nullptr || pcrServer == nullptr || !prv_bSslSticky(pport)) return;
    int32_t iRc = 254;
    if (EXC_PHGetTcpDataLen(pnps) > 0 && pcrServer->pnpsBufData == nullptr) {
        pcrServer->pnpsBufData = pnps;
        iRc = EXC_SSLisServerHello(pcrServer);
        pcrServer->pnpsBufData = nullptr;
    }
    EXC_TRACEM(5, EXC_LOGMASK_PACKET, "EXC_PhandleServerData(): SSL IS SERVER HELLO returning %d.\n", iRc);
}

int32_t EXC_CDFindHeader(const ClientData* pcd, uint32_t ulFrom, const char* pcName, uint32_t ulNameLen,
                         EXC_CDNameMatch eMatch)
{
    const uint32_t ulNum = pcd->ulNumHeaders < EXC_CD_MAX_HEADERS ? pcd->ulNumHeaders : EXC_CD_MAX_HEADERS;
    for (uint32_t i = ulFrom; i < ulNum; i++) {
        const uint8_t* pucName = pcd->apucHeaderName[i];
        const uint32_t ulLen = pcd->aulHeaderNameLen[i];
        if (pucName == nullptr) continue;
        const bool bLengthFits = eMatch == EXC_CDNameMatch::StartsWith ? ulLen >= ulNameLen : ulLen == ulNameLen;
        if (!bLengthFits) continue;
        const bool bSame = eMatch == EXC_CDNameMatch::ExactAnyCase
                               ? strncasecmp(reinterpret_cast<const char*>(pucName), pcName, ulNameLen) == 0
                               : std::memcmp(pucName, pcName, ulNameLen) == 0;
        if (bSame) return static_cast<int32_t>(i);
    }
    return -1;
}
