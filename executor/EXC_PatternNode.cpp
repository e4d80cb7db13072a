/*
 * Content patterns: parsing into pool nodes, matching, destroying, printing.
 *
 * The readers move one cursor over the text. A reader that fails returns
 * null having given back every node it owned: an AND/OR reader owns the left
 * operand it was handed, so a failure anywhere frees the partial tree.
 * Recursion depth is bounded by the text, which is at most 99 characters.
 */
#include "EXC_PatternNode.h"

#include <cstring>

#include "EXC_ClientData.h"
#include "EXC_Executor.h"
#include "EXC_Log.h"
#include "EXC_MemoryPool.h"

namespace {

bool prv_bIsAndOr(char c) { return c == '&' || c == '|'; }
bool prv_bIsKeyForbidden(char c) { return c == '(' || c == ')' || c == '*' || c == '&' || c == '|' || c == '!'; }
bool prv_bEndsValue(char c) { return c == '\0' || c == '(' || c == ')' || c == '=' || prv_bIsAndOr(c) || c == '!'; }

PatternNode* prv_ReadPattern(const char** ppc, bool bStop);
PatternNode* prv_ReadAndOr(const char** ppc, PatternNode* ppnLeft);

/* Key: the run up to "="; not empty, none of ( ) * & | !, at most 39 characters. */
bool prv_bReadKey(const char** ppc, PatternExpression* ppe)
{
    const char* pc = *ppc;
    uint32_t ulLen = 0;
    while (pc[ulLen] != '=') {
        if (pc[ulLen] == '\0' || prv_bIsKeyForbidden(pc[ulLen])) return false;
        if (++ulLen >= EXC_PN_FIELD_SIZE) return false;
    }
    if (ulLen == 0) return false;
    std::memcpy(ppe->szKey, pc, ulLen);
    ppe->iKeyNum = EXC_PNGetKeyNum(pc, ulLen);
    *ppc = pc + ulLen + 1;
    return true;
}

/* Value: the run up to the end or an operator, escapes removed; not empty, at most 39 characters. */
bool prv_bReadValue(const char** ppc, PatternExpression* ppe)
{
    const char* pc = *ppc;
    uint32_t ulLen = 0;
    while (!prv_bEndsValue(*pc)) {
        if (*pc == '\\') {
            pc++;
            if (*pc == '\0') return false;
        }
        if (ulLen + 1 >= EXC_PN_FIELD_SIZE) return false;
        ppe->szValue[ulLen++] = *pc++;
    }
    if (ulLen == 0) return false;
    *ppc = pc;
    return true;
}

PatternNode* prv_ReadKeyValue(const char** ppc, bool bStop)
{
    PatternNode* ppn = EXC_PNMallocPatternNode(EXC_PN_EXPRESSION);
    if (ppn == nullptr) return nullptr;
    if (!prv_bReadKey(ppc, &ppn->pe) || !prv_bReadValue(ppc, &ppn->pe)) {
        EXC_PNDestroyPatternNode(ppn);
        return nullptr;
    }
    if (bStop) return ppn;
    const char c = **ppc;
    if (c == '\0' || c == ')') return ppn;
    if (prv_bIsAndOr(c)) return prv_ReadAndOr(ppc, ppn);
    EXC_PNDestroyPatternNode(ppn);
    return nullptr;
}

/* Owns ppnLeft: on failure it is destroyed with the rest. */
PatternNode* prv_ReadAndOr(const char** ppc, PatternNode* ppnLeft)
{
    if (ppnLeft == nullptr) return nullptr;
    PatternNode* ppn = EXC_PNMallocPatternNode(**ppc == '&' ? EXC_PN_AND : EXC_PN_OR);
    if (ppn == nullptr) {
        EXC_PNDestroyPatternNode(ppnLeft);
        return nullptr;
    }
    ppn->ppnLeft = ppnLeft;
    (*ppc)++;
    if (prv_bIsAndOr(**ppc)) {
        EXC_PNDestroyPatternNode(ppn);
        return nullptr;
    }
    ppn->ppnRight = prv_ReadPattern(ppc, true);
    if (ppn->ppnRight == nullptr) {
        EXC_PNDestroyPatternNode(ppn);
        return nullptr;
    }
    if (prv_bIsAndOr(**ppc)) return prv_ReadAndOr(ppc, ppn);
    return ppn;
}

PatternNode* prv_ReadNot(const char** ppc)
{
    PatternNode* ppn = EXC_PNMallocPatternNode(EXC_PN_NOT);
    if (ppn == nullptr) return nullptr;
    (*ppc)++;
    ppn->ppnLeft = prv_ReadPattern(ppc, false);
    if (ppn->ppnLeft == nullptr) {
        EXC_PNDestroyPatternNode(ppn);
        return nullptr;
    }
    if (prv_bIsAndOr(**ppc)) return prv_ReadAndOr(ppc, ppn);
    return ppn;
}

PatternNode* prv_ReadParens(const char** ppc)
{
    (*ppc)++;
    PatternNode* ppnInner = prv_ReadPattern(ppc, false);
    if (ppnInner == nullptr) return nullptr;
    if (**ppc != ')') {
        EXC_PNDestroyPatternNode(ppnInner);
        return nullptr;
    }
    (*ppc)++;
    const char c = **ppc;
    if (c == '\0' || c == ')') return ppnInner;
    if (prv_bIsAndOr(c)) return prv_ReadAndOr(ppc, ppnInner);
    /* Text right after a group, as in "(a=b)c=d", is refused rather than read in place of the group. */
    EXC_PNDestroyPatternNode(ppnInner);
    return nullptr;
}

/* An operand or a whole pattern; bStop makes a key=value operand end after its value. */
PatternNode* prv_ReadPattern(const char** ppc, bool bStop)
{
    switch (**ppc) {
    case '&':
    case '|': return nullptr; /* an operator without a left operand */
    case '!': return prv_ReadNot(ppc);
    case '(': return prv_ReadParens(ppc);
    default: return prv_ReadKeyValue(ppc, bStop);
    }
}

/* ---- matching ---- */

struct prv_Subject {
    const uint8_t* puc;
    uint32_t ulLen;
};

bool prv_bHeaderSubject(const PatternExpression* ppe, const ClientData* pcd, prv_Subject* psub)
{
    const uint32_t ulKeyLen = static_cast<uint32_t>(strnlen(ppe->szKey, EXC_PN_FIELD_SIZE));
    /* A rule's header key names the header by its start, in the case the rule gives. */
    const int32_t i = EXC_CDFindHeader(pcd, 0, ppe->szKey, ulKeyLen, EXC_CDNameMatch::StartsWith);
    if (i < 0) return false;
    psub->puc = pcd->apucHeaderValue[i];
    psub->ulLen = pcd->aulHeaderValueLen[i];
    return true;
}

bool prv_bSubject(const PatternExpression* ppe, const ClientData* pcd, prv_Subject* psub)
{
    switch (ppe->iKeyNum) {
    case EXC_PN_KEY_METHOD: *psub = {pcd->pucMethod, pcd->ulMethodLen}; break;
    case EXC_PN_KEY_URI: *psub = {pcd->pucURI, pcd->ulURILen}; break;
    case EXC_PN_KEY_VERSION: *psub = {pcd->pucVersion, pcd->ulVersionLen}; break;
    case EXC_PN_KEY_HOST: *psub = {pcd->pucHost, pcd->ulHostLen}; break;
    default: *psub = {nullptr, 0}; break;
    }
    if (psub->puc != nullptr) return true;
    return prv_bHeaderSubject(ppe, pcd, psub);
}

/* First occurrence of a needle in the haystack, or -1; reads only within both lengths. */
int64_t prv_lFind(const uint8_t* pucHay, uint32_t ulHayLen, const uint8_t* pucNeedle, uint32_t ulNeedleLen)
{
    if (ulNeedleLen == 0) return 0;
    if (ulNeedleLen > ulHayLen) return -1;
    const uint8_t* pucLast = pucHay + (ulHayLen - ulNeedleLen);
    for (const uint8_t* puc = pucHay; puc <= pucLast; puc++) {
        /* Jump to the next place the first byte occurs. */
        puc = static_cast<const uint8_t*>(std::memchr(puc, pucNeedle[0], static_cast<size_t>(pucLast - puc) + 1));
        if (puc == nullptr) return -1;
        if (std::memcmp(puc + 1, pucNeedle + 1, ulNeedleLen - 1) == 0) return puc - pucHay;
    }
    return -1;
}

/*
 * Left to right: a literal run must stand at the position; after "*" the
 * first occurrence of the next run is taken and never revised.
 */
bool prv_bValueMatches(const char* pszValue, const prv_Subject& sub)
{
    const uint8_t* pucValue = reinterpret_cast<const uint8_t*>(pszValue);
    const uint32_t ulValueLen = static_cast<uint32_t>(strnlen(pszValue, EXC_PN_FIELD_SIZE));
    uint32_t ulPos = 0;
    uint32_t i = 0;
    for (;;) {
        if (i == ulValueLen) return ulPos == sub.ulLen;
        bool bWild = false;
        while (i < ulValueLen && pucValue[i] == '*') {
            bWild = true;
            i++;
        }
        if (bWild && i == ulValueLen) return true;
        uint32_t ulRunEnd = i;
        while (ulRunEnd < ulValueLen && pucValue[ulRunEnd] != '*') ulRunEnd++;
        const uint32_t ulRunLen = ulRunEnd - i;
        if (bWild) {
            const int64_t lAt = prv_lFind(sub.puc + ulPos, sub.ulLen - ulPos, pucValue + i, ulRunLen);
            if (lAt < 0) return false;
            ulPos += static_cast<uint32_t>(lAt) + ulRunLen;
        } else {
            if (ulRunLen > sub.ulLen - ulPos || std::memcmp(sub.puc + ulPos, pucValue + i, ulRunLen) != 0)
                return false;
            ulPos += ulRunLen;
        }
        i = ulRunEnd;
    }
}

/* ---- printing ---- */

struct prv_Out {
    char* pc;
    uint32_t ulSize;
    uint32_t ulLen;
    void Put(char c)
    {
        if (ulLen + 1 < ulSize) pc[ulLen] = c;
        ulLen++;
    }
    void Put(const char* psz)
    {
        while (*psz != '\0') Put(*psz++);
    }
};

bool prv_bNeedsEscape(char c) { return prv_bEndsValue(c) || c == '\\'; }

void prv_Format(const PatternNode* ppn, prv_Out* pout)
{
    if (ppn == nullptr) return;
    switch (ppn->iNodeType) {
    case EXC_PN_AND:
    case EXC_PN_OR:
        pout->Put('(');
        prv_Format(ppn->ppnLeft, pout);
        pout->Put(ppn->iNodeType == EXC_PN_AND ? '&' : '|');
        prv_Format(ppn->ppnRight, pout);
        pout->Put(')');
        break;
    case EXC_PN_NOT:
        /* In parentheses: "!a&b" would read back as NOT (a AND b). */
        pout->Put("(!");
        prv_Format(ppn->ppnLeft, pout);
        pout->Put(')');
        break;
    case EXC_PN_EXPRESSION:
        pout->Put(ppn->pe.szKey);
        pout->Put('=');
        for (uint32_t i = 0; i < EXC_PN_FIELD_SIZE && ppn->pe.szValue[i] != '\0'; i++) {
            if (prv_bNeedsEscape(ppn->pe.szValue[i])) pout->Put('\\');
            pout->Put(ppn->pe.szValue[i]);
        }
        break;
    default: pout->Put("\n>>UNKNOWN_OPERATOR<<\n"); break;
    }
}

}  // namespace

void EXC_PNExpressionInit(PatternExpression* ppe)
{
    ppe->iKeyNum = EXC_PN_KEY_HEADER;
    std::memset(ppe->szKey, 0, sizeof(ppe->szKey));
    std::memset(ppe->szValue, 0, sizeof(ppe->szValue));
}

void EXC_PNNodeInit(PatternNode* ppn, int32_t iNodeType, PoolElement* pmpe)
{
    ppn->iNodeType = iNodeType;
    EXC_PNExpressionInit(&ppn->pe);
    ppn->ppnLeft = nullptr;
    ppn->ppnRight = nullptr;
    ppn->myPmpe = pmpe;
}

/* A node from the first chunk with a free element (the pool is not grown here); null when none. */
PatternNode* EXC_PNMallocPatternNode(int32_t iNodeType)
{
    PoolElement* pmpe = nullptr;
    if (peTheZTExecutor == nullptr ||
        EXC_iMPAllocateMemoryPoolElement(&peTheZTExecutor->mpPatternNodes, &pmpe) != 0) {
        EXC_TRACEM(5, EXC_LOGMASK_PATTERN, "MALLOC DIDN'T WORK!!!\n");
        return nullptr;
    }
    PatternNode* ppn = EXC_MPObject<PatternNode>(pmpe);
    EXC_PNNodeInit(ppn, iNodeType, pmpe);
    EXC_TRACEM(5, EXC_LOGMASK_PATTERN, "MALLOC: got 0x%X\n", ppn);
    return ppn;
}

void EXC_PNDestroyPatternNode(PatternNode* ppn)
{
    if (ppn == nullptr) return;
    EXC_PNDestroyPatternNode(ppn->ppnLeft);
    EXC_PNDestroyPatternNode(ppn->ppnRight);
    if (ppn->myPmpe == nullptr) {
        EXC_TRACEM(5, EXC_LOGMASK_PATTERN, "DESTROY: Error: myPmpe is null.\n");
        return;
    }
    EXC_TRACEM(5, EXC_LOGMASK_PATTERN, "DESTROY: freeing 0x%X\n", ppn);
    EXC_MPFreeMemoryPoolElement(ppn->myPmpe);
}

int32_t EXC_PNGetKeyNum(const char* pcKey, uint32_t ulLen)
{
    static const char* const apszKeys[] = {"Method", "URI", "Version", "Host"};
    for (int32_t i = 0; i < 4; i++) {
        if (std::strlen(apszKeys[i]) == ulLen && std::memcmp(apszKeys[i], pcKey, ulLen) == 0) return i;
    }
    return EXC_PN_KEY_HEADER;
}

PatternNode* EXC_PNCreatePatternNode(const char** ppc, int32_t)
{
    if (ppc == nullptr || *ppc == nullptr) return nullptr;
    /* The rule's field bounds the text, and with it the readers' recursion. */
    if (strnlen(*ppc, EXC_PN_MAX_TEXT + 1) > EXC_PN_MAX_TEXT) return nullptr;
    PatternNode* ppn = prv_ReadPattern(ppc, false);
    if (ppn != nullptr && **ppc != '\0') {
        EXC_PNDestroyPatternNode(ppn);
        return nullptr;
    }
    return ppn;
}

/* ---- matching ---- */

int32_t EXC_PNExpressionMatch(const PatternExpression* ppe, const ClientData* pcd)
{
    if (ppe == nullptr || pcd == nullptr) return 0;
    prv_Subject sub;
    if (!prv_bSubject(ppe, pcd, &sub)) return 0;
    if (sub.puc == nullptr) sub.ulLen = 0;
    return prv_bValueMatches(ppe->szValue, sub) ? 1 : 0;
}

int32_t EXC_PNPatternMatch(const PatternNode* ppn, const ClientData* pcd)
{
    if (ppn == nullptr) return 0;
    switch (ppn->iNodeType) {
    case EXC_PN_AND: return (EXC_PNPatternMatch(ppn->ppnLeft, pcd) == 1 && EXC_PNPatternMatch(ppn->ppnRight, pcd) == 1) ? 1 : 0;
    case EXC_PN_OR: return (EXC_PNPatternMatch(ppn->ppnLeft, pcd) == 1 || EXC_PNPatternMatch(ppn->ppnRight, pcd) == 1) ? 1 : 0;
    case EXC_PN_NOT: return EXC_PNPatternMatch(ppn->ppnLeft, pcd) == 1 ? 0 : 1;
    case EXC_PN_EXPRESSION: return EXC_PNExpressionMatch(&ppn->pe, pcd);
    default: return 0;
    }
}

/* ---- printing ---- */

uint32_t EXC_PNFormatPatternNode(const PatternNode* ppn, char* pcBuf, uint32_t ulSize)
{
    prv_Out out{pcBuf, ulSize, 0};
    prv_Format(ppn, &out);
    if (ulSize > 0) pcBuf[out.ulLen < ulSize ? out.ulLen : ulSize - 1] = '\0';
    return out.ulLen;
}

void EXC_PNPrintPatternNode(const PatternNode* ppn)
{
    if (!EXC_LogLevelPasses(EXC_LogTraceLevel(), 5) || (EXC_LogMask() & EXC_LOGMASK_PATTERN) == 0) return;
    /* Each leaf needs at most 40 + 1 + 2 x 39 characters, an operator 3. */
    char acText[1024];
    EXC_PNFormatPatternNode(ppn, acText, sizeof(acText));
    EXC_LogMessage("%s\n", acText);
}
