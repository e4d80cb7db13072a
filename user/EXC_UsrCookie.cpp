/*
 * The active affinity cookie "OXACBR".
 *
 * On every answer of a rule that chooses by active cookie the executor
 * writes "OXACBR=<cookie ID>+<stamp>!; path=/; expires=<date>;" into the
 * request's cookie buffer, where the stamp is now + the rule's sticky time
 * and the date one day after the stamp. A client that sends the cookie back
 * goes to the rule's member with that cookie ID while the stamp has not
 * passed.
 *
 * The cookie comes from the client and is read strictly inside the Cookie
 * header's value: the cookie's length never runs past it, a stamp is plain
 * digits only (no sign: "-1" would otherwise read as a stamp that never
 * passes), an over-long stamp or ID is no stamp or no server. An ID is
 * written into the cookie only when it is made of cookie-token characters,
 * so a configured ID can never end the header or add one.
 */
#include <cstdio>
#include <cstring>
#include <ctime>

#include "EXC_ClientData.h"
#include "EXC_Host.h"
#include "EXC_IPDataPacket.h"
#include "EXC_Log.h"
#include "EXC_Server.h"
#include "EXC_ServerSet.h"
#include "EXC_UsrCbr.h"
#include "EXC_UsrShared.h"

namespace {

constexpr char kName[] = "OXACBR";
constexpr uint32_t kNameLen = 6;
constexpr uint32_t kPrefixLen = kNameLen + 1; /* "OXACBR=" */
constexpr uint32_t kCookieSize = EXC_CBR_TEXT_SIZE;
constexpr uint32_t kExpirySeconds = 86400;
constexpr uint32_t kIdWritten = EXC_ACTIVE_COOKIE_ID_SIZE - 1;

bool prv_bSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

/* Index of the first c in [from, to), or to. */
uint32_t prv_Find(const uint8_t* puc, uint32_t ulFrom, uint32_t ulTo, uint8_t c)
{
    for (uint32_t i = ulFrom; i < ulTo; i++)
        if (puc[i] == c) return i;
    return ulTo;
}

/* A character a cookie value may hold; "+" is excluded too, as it ends the ID. */
bool prv_bTokenChar(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && u != '"' && u != ',' && u != ';' && u != '\\' && u != '+';
}

bool prv_bTokenText(const char* psz)
{
    for (; *psz != '\0'; psz++)
        if (!prv_bTokenChar(*psz)) return false;
    return true;
}

/* The first header named "Cookie" (any case): its value and length, else false. */
bool prv_bCookieHeader(const ClientData* pcd, const uint8_t** ppucValue, uint32_t* pulLen)
{
    /* Any case here, unlike the passive cookie's exact "Cookie" (EXC_ServerSet.cpp). */
    const int32_t i = EXC_CDFindHeader(pcd, 0, "Cookie", 6, EXC_CDNameMatch::ExactAnyCase);
    if (i < 0) return false;
    *ppucValue = pcd->apucHeaderValue[i];
    *pulLen = pcd->apucHeaderValue[i] != nullptr ? pcd->aulHeaderValueLen[i] : 0;
    return true;
}

/* The cookie's server: the first member of the set with that ID, when its weight is above 0. */
int32_t prv_extractCBRServer(const uint8_t* pucCookie, uint32_t ulLen, ServerSet* pss, Server** ppserver)
{
    *ppserver = nullptr;
    const uint32_t ulPlus = ulLen > kPrefixLen ? prv_Find(pucCookie, kPrefixLen, ulLen, '+') : ulLen;
    if (ulPlus >= ulLen || ulPlus == kPrefixLen) {
        EXC_TRACE(4, "prv_eCBRS: No server in cookie\n");
        return -1;
    }
    const uint32_t ulIdLen = ulPlus - kPrefixLen;
    if (ulIdLen > EXC_CBR_COOKIE_ID_MAX) return 0;
    char szId[EXC_CBR_COOKIE_ID_MAX + 1] = {};
    std::memcpy(szId, pucCookie + kPrefixLen, ulIdLen);
    EXC_TRACE(4, "prv_eCBRS: Looking for server %s in config\n", static_cast<const char*>(szId));
    for (ServerLink* plink = pss->plinkHead; plink != nullptr; plink = plink->plinkNext) {
        Server* pserver = plink->pserver;
        if (pserver == nullptr || ulIdLen >= EXC_ACTIVE_COOKIE_ID_SIZE) continue;
        if (std::strncmp(pserver->szActiveCookieID, szId, EXC_ACTIVE_COOKIE_ID_SIZE) != 0) continue;
        if (pserver->sWeight <= 0) {
            EXC_TRACE(3, "prv_eCBRS: Server in cookie has invalid weight\n");
            return 0;
        }
        EXC_TRACE(3, "prv_eCBRS: Found server %s in cookie\n", static_cast<const char*>(pserver->szServerID));
        *ppserver = pserver;
        return 0;
    }
    return 0;
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

int32_t prv_extractCBRCookie(const uint8_t* pucValue, uint32_t ulValueLen, const uint8_t** ppucCookie,
                             uint32_t* pulCookieLen)
{
    uint32_t p = 0;
    while (pucValue != nullptr && p < ulValueLen) {
        const uint32_t ulEq = prv_Find(pucValue, p, ulValueLen, '=');
        if (ulEq >= ulValueLen || ulEq == p) {
            EXC_TRACE(4, "ERROR! prv_eCBRC:iCookieNameLen not found\n");
            break;
        }
        uint32_t ulSemi = prv_Find(pucValue, ulEq + 1, ulValueLen, ';');
        if (ulSemi == ulEq + 1) ulSemi = ulValueLen;
        if (ulEq - p == kNameLen && std::memcmp(pucValue + p, kName, kNameLen) == 0) {
            EXC_TRACE(5, "prv_extractCBRCookie: Found CBR Cookie!\n");
            *ppucCookie = pucValue + p;
            /* Name, "=", value and the ";" after it, never past the header's value. */
            const uint32_t ulEnd = ulSemi < ulValueLen ? ulSemi + 1 : ulValueLen;
            *pulCookieLen = ulEnd - p;
            return 0;
        }
        EXC_TRACE(5, "prv_extractCBRCookie: NOT a  CBR Cookie!\n");
        p = ulSemi + 1;
        while (p < ulValueLen && prv_bSpace(pucValue[p])) p++;
    }
    EXC_TRACE(3, "\nprv_extractCBRCookie returning NULL CBR-Cookie\n");
    return -1;
}

int32_t prv_extractCBRTimeStamp(const uint8_t* pucCookie, uint32_t ulLen, uint32_t* pulStamp)
{
    const uint32_t ulPlus = ulLen > kPrefixLen ? prv_Find(pucCookie, kPrefixLen, ulLen, '+') : ulLen;
    if (ulPlus >= ulLen) {
        EXC_TRACE(4, "ERROR! prv_eCBRTS:malformed cookie, TS not found\n");
        return -1;
    }
    const uint32_t ulBang = prv_Find(pucCookie, ulPlus + 1, ulLen, '!');
    const uint32_t ulDigits = ulBang - (ulPlus + 1);
    if (ulBang >= ulLen || ulDigits == 0 || ulDigits > EXC_CBR_STAMP_MAX) return -1;
    char szStamp[EXC_CBR_STAMP_MAX + 1] = {};
    uint64_t ullStamp = 0;
    for (uint32_t i = 0; i < ulDigits; i++) {
        const uint8_t c = pucCookie[ulPlus + 1 + i];
        if (c < '0' || c > '9') return -1;
        szStamp[i] = static_cast<char>(c);
        ullStamp = ullStamp * 10 + (c - '0');
    }
    if (ullStamp > UINT32_MAX) return -1;
    EXC_TRACE(5, "prv_eCBRTS: Found TS to be %s\n", static_cast<const char*>(szStamp));
    *pulStamp = static_cast<uint32_t>(ullStamp);
    return 0;
}

void EXC_CBRFormatExpiry(uint32_t ulTime, char* pszOut, uint32_t ulOutSize)
{
    const time_t t = static_cast<time_t>(ulTime);
    tm tmUtc{};
    gmtime_r(&t, &tmUtc);
    std::snprintf(pszOut, ulOutSize, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tmUtc.tm_wday % 7], tmUtc.tm_mday,
                  kMonths[tmUtc.tm_mon % 12], tmUtc.tm_year + 1900, tmUtc.tm_hour, tmUtc.tm_min, tmUtc.tm_sec);
}

int32_t EXC_SSChooseServerActiveCookie(ServerSet* pss, Server** ppserver, IPDataPacket* ppkt, ClientData* pcd,
                                       uint32_t)
{
    const uint32_t ulNow = EXC_SystemTime();
    *ppserver = nullptr;
    if (ppkt == nullptr || pcd == nullptr) {
        EXC_TRACE(2, "EXC_SSCSAC: Request data is Null, exiting\n");
        return 0;
    }
    const uint8_t* pucValue = nullptr;
    uint32_t ulValueLen = 0;
    const uint8_t* pucCookie = nullptr;
    uint32_t ulCookieLen = 0;
    if (!prv_bCookieHeader(pcd, &pucValue, &ulValueLen) ||
        prv_extractCBRCookie(pucValue, ulValueLen, &pucCookie, &ulCookieLen) != 0) {
        EXC_TRACE(3, "EXC_SSCSAC: CBR Cookie NOT found\n");
        return 0;
    }
    uint32_t ulStamp = 0;
    if (prv_extractCBRTimeStamp(pucCookie, ulCookieLen, &ulStamp) != 0) ulStamp = 0;
    Server* pserver = nullptr;
    prv_extractCBRServer(pucCookie, ulCookieLen, pss, &pserver);
    if (pserver == nullptr) {
        EXC_TRACE(5, "EXC_SSCSAC: Null server in cookie\n");
        return 0;
    }
    if (ulStamp < ulNow) {
        EXC_TRACE(4, "EXC_SSCSAC: Cookie has expired with age %d\n", ulNow - ulStamp);
        return 0;
    }
    EXC_TRACE(4, "EXC_SSCSAC: Cookie has NOT expired (age %d)\n", ulNow - ulStamp);
    *ppserver = pserver;
    return 1;
}

void EXC_SCreateCBRCookie(Server* pserver, IPDataPacket* ppkt, uint32_t ulLifetime)
{
    if (pserver == nullptr || ppkt == nullptr || ppkt->pucCookie == nullptr) return;
    char szId[EXC_ACTIVE_COOKIE_ID_SIZE] = {};
    std::memcpy(szId, pserver->szActiveCookieID, kIdWritten);
    if (!prv_bTokenText(szId)) {
        EXC_TRACE(3, "EXC_SCreateCBRCookie: cookie ID of server %s is not a cookie token\n",
                  static_cast<const char*>(pserver->szServerID));
        return;
    }
    const int32_t iStamp = static_cast<int32_t>(EXC_RealSystemTime() + ulLifetime);
    char szDate[32];
    EXC_CBRFormatExpiry(static_cast<uint32_t>(iStamp) + kExpirySeconds, szDate, sizeof(szDate));
    char* pszCookie = reinterpret_cast<char*>(ppkt->pucCookie);
    std::memset(pszCookie, 0, kCookieSize);
    std::snprintf(pszCookie, kCookieSize, "OXACBR=%s+%d!; path=/; expires=%s;", szId, iStamp, szDate);
    EXC_TRACE(4, "EXC_SCreateCBRCookie %s for server %s\n", static_cast<const char*>(pszCookie),
              static_cast<const char*>(pserver->szServerID));
}
