/*
 * Servers of a port: initial values, settings from the server command,
 * deletion, half-open counts and bytes.
 *
 * A server holds at most one reference in the return-address table, on the
 * address kept in ulRefReturnAddress while bHoldsReturnRef is 1; a changed
 * address moves the reference and deletion gives back only that one.
 * Bytes are counted in thousands: ulUnreportedBytes stays below 1000.
 *
 * Everything here runs under the caller's lockConfig; nothing locks.
 */
#include "EXC_Server.h"

#include <cstring>

#include "EXC_Cluster.h"
#include "EXC_ConfigCommands.h"
#include "EXC_Executor.h"
#include "EXC_FlaggedSetting.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_ReturnAddressTable.h"
#include "EXC_Rule.h"
#include "EXC_Types.h"

namespace {

// The advisor request every new server starts with; EXC_SInit copies it into szAdvisorRequest and
// the server command may replace it later.
constexpr char kDefaultAdvisorRequest[] = "HEAD / HTTP/1.0";

/*
 * Copies a text of at most uDstSize - 1 characters, scanning no further than
 * that, and zero-fills the rest of the field: always terminated.
 */
void prv_SCopyText(char* pszDst, uint32_t ulDstSize, const char* pszSrc)
{
    // The scan stops at ulDstSize - 1, so an unterminated source is never read past the field's
    // capacity; for the 65-byte server ID a 70-character name gives len 64, 64 bytes copied and
    // one zero byte. A null source gives len 0 and an all-zero field.
    const size_t len = (pszSrc == nullptr) ? 0 : strnlen(pszSrc, ulDstSize - 1);
    if (len > 0) memcpy(pszDst, pszSrc, len);
    memset(pszDst + len, 0, ulDstSize - len);
}

/* Keeps the port's and every rule set's local counts in step with a change of type. */
void prv_SChangeType(Server* pserver, uint8_t ucNewType)
{
    // The port's and rule sets' local counts move only when the server crosses between local and
    // not local; any type other than EXC_SERVER_LOCAL counts as not local.
    Port* pport = pserver->pport;
    const bool bWasLocal = pserver->ucType == EXC_SERVER_LOCAL;
    const bool bIsLocal = ucNewType == EXC_SERVER_LOCAL;
    // A change between two non-local types, or a rewrite of the same type, leaves every count
    // untouched.
    if (bWasLocal != bIsLocal) {
        if (bIsLocal)
            pport->ulNumNodesLocal += 1;
        else if (pport->ulNumNodesLocal > 0)
            pport->ulNumNodesLocal -= 1;
        // Only rule sets that hold a link to this server count it, so a set without it is skipped
        // by the failed link lookup.
        for (Rule* prule = pport->pruleHead; prule != nullptr; prule = prule->pruleNext) {
            ServerLink* plink = nullptr;
            if (EXC_SSSelectServerLink(&prule->ss, pserver, &plink) != EXC_OK) continue;
            if (bIsLocal)
                prule->ss.ulNumNodesLocal += 1;
            else if (prule->ss.ulNumNodesLocal > 0)
                prule->ss.ulNumNodesLocal -= 1;
        }
    }
    // The type is written and the port's weight summary recomputed on every call, whether or not
    // the locality changed.
    pserver->ucType = ucNewType;
    EXC_PSetMaxWeight(pport);
}

/* Moves the server's one return-address reference to ulAddr. 0, or -67 when the table is full. */
int32_t prv_SSetReturnAddress(Server* pserver, uint32_t ulAddr)
{
    // The address is recorded even when the table refuses it. The logged flag is cleared so that a
    // SYN dropped for want of this address is logged once again.
    pserver->ulReturnAddress = ulAddr;
    pserver->bNoReturnAddressLogged = 0;
    // Setting the same address again keeps the one reference already held instead of taking a
    // second.
    if (pserver->bHoldsReturnRef != 0 && pserver->ulRefReturnAddress == ulAddr) return EXC_OK;
    ReturnAddressTable* prat = pratTheZTReturnAddressTable;
    if (prat == nullptr) return EXC_ERR_FAILED;
    // The new address is inserted before the old reference is released. The old one is released
    // whatever the insert returns, so after a refused insert the server holds no reference at all.
    const int32_t iRC = EXC_RATInsertReturnAddress(prat, ulAddr);
    if (pserver->bHoldsReturnRef != 0) EXC_RATDeleteReturnAddress(prat, pserver->ulRefReturnAddress);
    pserver->bHoldsReturnRef = (iRC == EXC_OK) ? 1 : 0;
    pserver->ulRefReturnAddress = (iRC == EXC_OK) ? ulAddr : 0;
    return iRC;
}

// Collocation is refused on a NAT port running a CBR proxy, and for a non-local server on a port
// whose method is 0 or MAC.
bool prv_SCollocatedRefused(const Server* pserver)
{
    const Port* pport = pserver->pport;
    if (pport->sMethod == EXC_METHOD_NAT && pport->bCbrProxy != 0) return true;
    return pserver->ucType != EXC_SERVER_LOCAL && (pport->sMethod == 0 || pport->sMethod == EXC_METHOD_MAC);
}

}  // namespace

int32_t EXC_SInit(Server* pserver, Port* pport, const char* pszName, uint32_t ulServerIdKey, const uint8_t* pucMac,
                  uint32_t ulAddress, uint16_t usMapPort, int16_t sWeight, const char* pszCookieValue,
                  const char* pszActiveCookieID)
{
    // Zeroing first starts every counter, list link and the return-address reference flag at 0;
    // bHoldsReturnRef stays 0 because no table reference is taken here.
    memset(pserver, 0, sizeof(*pserver));
    pserver->ulAddress = ulAddress;
    prv_SCopyText(pserver->szServerID, sizeof(pserver->szServerID), pszName);
    pserver->ulServerIdKey = ulServerIdKey;
    // With no MAC given, the physical address stays all zero.
    if (pucMac != nullptr) memcpy(pserver->ucPhysicalAddress, pucMac, sizeof(pserver->ucPhysicalAddress));
    pserver->sWeight = sWeight;
    pserver->usMapPort = usMapPort;
    // -1 in sSavedWeight together with a weight of 0 or more marks the server as up.
    pserver->sSavedWeight = -1;
    pserver->ucType = EXC_SERVER_LOCAL;
    // On a NAT port the server's own address is its router address; on any other method it starts
    // at 0.
    pserver->ulRouterAddress = (pport != nullptr && pport->sMethod == EXC_METHOD_NAT) ? ulAddress : 0;
    // Without an executor the return address starts at 0 instead of the NFA.
    pserver->ulReturnAddress = (peTheZTExecutor != nullptr) ? peTheZTExecutor->NFA : 0;
    pserver->ulSticky = 1;
    prv_SCopyText(pserver->szAdvisorRequest, sizeof(pserver->szAdvisorRequest), kDefaultAdvisorRequest);
    prv_SCopyText(pserver->szCookieValue, sizeof(pserver->szCookieValue), pszCookieValue);
    prv_SCopyText(pserver->szActiveCookieID, sizeof(pserver->szActiveCookieID), pszActiveCookieID);
    pserver->pport = pport;
    return EXC_OK;
}

// Each flagged block runs only when its flag is 1 and clears the flag only on success, so a
// refused setting stays pending in the payload.
int32_t EXC_SUpdateServer(Server* pserver, ServerPayload* ppl)
{
    Port* pport = pserver->pport;
    int32_t iRC = EXC_OK;

    // A refused weight returns at once with SetWeight still 1, and none of the later settings are
    // applied.
    if (ppl->SetWeight == 1) {
        /* Below 0 would mark the server down without the mark-down procedure. */
        if (ppl->_iWeight > pport->sWeightBound || ppl->_iWeight < 0) return EXC_ERR_WEIGHT_BOUND;
        // A down server keeps its weight of -1: the new weight goes to sSavedWeight, which mark-up
        // restores, and the summary is left alone.
        if (pserver->sWeight == -1) {
            pserver->sSavedWeight = ppl->_iWeight;
        } else {
            pserver->sWeight = ppl->_iWeight;
            EXC_PSetMaxWeight(pport);
        }
        ppl->SetWeight = 0;
    }
    EXC_ApplyFlagged(&ppl->SetFixedWeight, &pserver->ucFixedWeight, ppl->_bFixedWeight);
    EXC_RunFlagged(&ppl->SetServerType, [&] { prv_SChangeType(pserver, ppl->ucServerType); });
    EXC_RunFlagged(&ppl->SetRouterAddress, [&] {
        pserver->ulRouterAddress = ppl->_sRouterAddress;
        memcpy(pserver->ucPhysicalAddress, ppl->ucPhysicalAddress, sizeof(pserver->ucPhysicalAddress));
        EXC_TRACE(3, "SUpdateServer(): set ulRouterAddress (0x%X) and MAC addr.\n", pserver->ulRouterAddress);
    });
    // Each later block that runs overwrites iRC with 0. For example, a refused return address
    // followed by a sticky setting in the same payload returns 0, with SetReturnAddress still 1.
    if (ppl->SetReturnAddress == 1) {
        /* The server's replies to the non-forwarding address go to the machine's own stack, never to a record. */
        if (ppl->_sReturnAddress == pserver->pport->pclus->pexec->NFA)
            iRC = EXC_ERR_BAD_RETURN_ADDRESS;
        else
            iRC = prv_SSetReturnAddress(pserver, ppl->_sReturnAddress);
        if (iRC == EXC_OK) ppl->SetReturnAddress = 0;
    }
    // When refused, ulCollocated keeps its old value and SetCollocated stays 1.
    if (ppl->SetCollocated == 1) {
        if (prv_SCollocatedRefused(pserver)) {
            iRC = EXC_ERR_COLLOCATED_REFUSED;
        } else {
            pserver->ulCollocated = ppl->bCollocated;
            EXC_TRACE(3, "SUpdateServer(): pserver->ulCollocated = %x\n", pserver->ulCollocated);
            ppl->SetCollocated = 0;
            iRC = EXC_OK;
        }
    }
    if (ppl->SetSticky == 1) {
        pserver->ulSticky = ppl->bSticky;
        EXC_TRACE(3, "SUpdateServer(): pserver->ulSticky = %x\n", pserver->ulSticky);
        ppl->SetSticky = 0;
        iRC = EXC_OK;
    }
    // The quiesce value is stored unchecked; EXC_QUIESCE_NONE, KEEP_AFFINITY and FULL are the
    // states the SSL chooser tests.
    if (ppl->SetQuiesced == 1) {
        pserver->ulQuiesced = ppl->_iQuiesced;
        EXC_TRACE(3, "SUpdateServer(): pserver->ulQuiesced = %x\n", pserver->ulQuiesced);
        ppl->SetQuiesced = 0;
        iRC = EXC_OK;
    }
    if (ppl->SetAdvisorRequest == 1) {
        prv_SCopyText(pserver->szAdvisorRequest, sizeof(pserver->szAdvisorRequest), ppl->_sAdvisorRequest);
        EXC_TRACE(3, "SUpdateServer(): pserver->szAdvisorRequest = %s\n", pserver->szAdvisorRequest);
        ppl->SetAdvisorRequest = 0;
        iRC = EXC_OK;
    }
    if (ppl->SetAdvisorResponse == 1) {
        prv_SCopyText(pserver->szAdvisorResponse, sizeof(pserver->szAdvisorResponse), ppl->_sAdvisorResponse);
        EXC_TRACE(3, "SUpdateServer(): pserver->szAdvisorResponse = %s\n", pserver->szAdvisorResponse);
        ppl->SetAdvisorResponse = 0;
        iRC = EXC_OK;
    }
    if (ppl->SetCookieValue == 1) {
        prv_SCopyText(pserver->szCookieValue, sizeof(pserver->szCookieValue), ppl->CookieValue);
        EXC_TRACE(3, "SUpdateServer(): set CookieValue\n");
        ppl->SetCookieValue = 0;
        iRC = EXC_OK;
    }
    return iRC;
}

// Clearing the flag and the address makes a second call a no-op. ulReturnAddress itself is left as
// it was.
int32_t EXC_SDelete(Server* pserver)
{
    if (pserver->bHoldsReturnRef != 0 && pratTheZTReturnAddressTable != nullptr)
        EXC_RATDeleteReturnAddress(pratTheZTReturnAddressTable, pserver->ulRefReturnAddress);
    pserver->bHoldsReturnRef = 0;
    pserver->ulRefReturnAddress = 0;
    return EXC_OK;
}

void EXC_SIncrementHalfOpen(Server* pserver)
{
    if (pserver == nullptr) {
        EXC_TRACE(4, "EXC_SIncrementHalfOpen null pserver\n");
        return;
    }
    // The port's half-open count moves with the server's own on every call.
    pserver->ulNumHalfOpen += 1;
    EXC_TRACE(5, "EXC_SIncrementHalfOpen numHalfOpen=%d\n", pserver->ulNumHalfOpen);
    EXC_PIncrementHalfOpen(pserver->pport);
}

void EXC_SClearHalfOpen(Server* pserver)
{
    if (pserver == nullptr) {
        EXC_TRACE(4, "EXC_SClearHalfOpen null pserver\n");
        return;
    }
    // The server's count stops at zero, but the port's clear below runs either way.
    if (pserver->ulNumHalfOpen == 0)
        EXC_TRACE(3, "EXC_SClearHalfOpen pserver->numHalfOpen already == 0, not decrementing\n");
    else
        pserver->ulNumHalfOpen -= 1;
    EXC_TRACE(3, "EXC_SClearHalfOpen pserver->numHalfOpen=%d\n", pserver->ulNumHalfOpen);
    EXC_PClearHalfOpen(pserver->pport);
}

void EXC_SIncrementBytesTransferred(Server* pserver, uint32_t ulBytes)
{
    if (pserver == nullptr) {
        EXC_TRACE(4, "EXC_SIncrementBytesTransferred null pserver\n");
        return;
    }
    /* Same as subtracting 1000 at a time, without overflow on a large count. */
    const uint64_t ullTotal = static_cast<uint64_t>(pserver->ulUnreportedBytes) + ulBytes;
    pserver->ulBytesTransferred += static_cast<uint32_t>(ullTotal / 1000);
    pserver->ulUnreportedBytes = static_cast<uint32_t>(ullTotal % 1000);
}

void EXC_SCalculateBPS(int32_t iTraceLevel, Server* pserver, uint32_t ulInterval)
{
    if (pserver == nullptr) {
        EXC_TRACE(4, "EXC_SCalculateBPS null pserver\n");
        return;
    }
    // With an interval of 0, nothing is computed and the counts keep growing.
    if (ulInterval == 0) return;
    // ulBytesTransferred counts thousands, so the result is in thousands of bytes per unit of
    // ulInterval; 5000 over 10 gives 500.
    pserver->ulBytesPerSecond = pserver->ulBytesTransferred / ulInterval;
    EXC_TRACE(iTraceLevel, "SCBPS:   serv 0x%X bt=%d bps=%d\n", pserver->ulAddress, pserver->ulBytesTransferred,
              pserver->ulBytesPerSecond);
    // Both counts restart, and the remainder below 1000 of the last interval is dropped.
    pserver->ulBytesTransferred = 0;
    pserver->ulUnreportedBytes = 0;
}

void EXC_LogServerObject(Server* pserver)
{
    if (pserver == nullptr) return;
    const uint8_t* m = pserver->ucPhysicalAddress;
    EXC_TRACE(5, "EXC_LogServerObject:\n");
    EXC_TRACE(5, "ulAddress . . . . . . . . 0x%X\n", pserver->ulAddress);
    EXC_TRACE(5, "pport . . . . . . . . . . 0x%X\n", pserver->pport);
    EXC_TRACE(5, "sWeight . . . . . . . . . %d    \n", pserver->sWeight);
    // Each byte prints as two hex digits, high nibble first.
    EXC_TRACE(5, "ucFixedWeight . . . . . . 0x%c%c\n", EXC_LogHexDigit(pserver->ucFixedWeight >> 4),
              EXC_LogHexDigit(pserver->ucFixedWeight));
    EXC_TRACE(5, "sSavedWeight. . . . . . . %d    \n", pserver->sSavedWeight);
    EXC_TRACE(5, "ulTotalConnections. . . . %d    \n", pserver->ulTotalConnections);
    EXC_TRACE(5, "ulTotalTCPConnections . . %d    \n", pserver->ulTotalTCPConnections);
    EXC_TRACE(5, "ulTotalUDPConnections . . %d    \n", pserver->ulTotalUDPConnections);
    EXC_TRACE(5, "ulActiveConnections . . . %d    \n", pserver->ulActiveConnections);
    EXC_TRACE(5, "ulFINishedConnectionsd. . %d    \n", pserver->ulFINishedConnections);
    EXC_TRACE(5, "ulCompleteConnections . . %d    \n", pserver->ulCompleteConnections);
    EXC_TRACE(5, "ucType. . . . . . . . . . 0x%c%c\n", EXC_LogHexDigit(pserver->ucType >> 4),
              EXC_LogHexDigit(pserver->ucType));
    EXC_TRACE(5, "ulCollocated. . . . . . . %d    \n", pserver->ulCollocated);
    EXC_TRACE(5, "ulSticky. . . . . . . . . %d    \n", pserver->ulSticky);
    EXC_TRACE(5, "ulRouterAddress . . . . . 0x%X\n", pserver->ulRouterAddress);
    EXC_TRACE(5, "ulReturnAddress . . . . . 0x%X\n", pserver->ulReturnAddress);
    EXC_TRACE(5, "pserverNext . . . . . . . 0x%X\n", pserver->pserverNext);
    EXC_TRACE(5, "pserverPrev . . . . . . . 0x%X\n", pserver->pserverPrev);
    EXC_TRACE(5, "ucPhysicalAddress . . . . 0x %s\n", EXC_LogMacText(m).sz);
}
