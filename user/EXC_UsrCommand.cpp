/*
 * The user-space library's command entry hooks and command 82.
 *
 * Before a command: the process must be attached to a started executor
 * (after EXC_UsrExecutorTerm or a detach nothing runs), and the stock of
 * spare affinity bucket arrays is refilled outside every lock, because no
 * housekeeping timer runs here to do it. After a command: if any lock the
 * command asked for could not be taken or released, the command answers as
 * failed rather than as a success it cannot vouch for.
 *
 * Command 82 chooses a server for one HTTP request and counts it (select),
 * or uncounts it afterwards (release), all under lockConfig.
 */
#include <cstring>

#include "EXC_ClusterSet.h"
#include "EXC_Cluster.h"
#include "EXC_CommandTable.h"
#include "EXC_Commands.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_Executor.h"
#include "EXC_Host.h"
#include "EXC_IPDataPacket.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "EXC_UsrCbr.h"
#include "EXC_UsrShared.h"

SharedData* EXC_UsrStartedSegment();

int32_t EXC_HostCommandBegin()
{
    if (EXC_UsrStartedSegment() == nullptr) return EXC_ERR_FAILED;
    EXC_UsrLockTakeFailures();
    Executor* pexec = peTheZTExecutor;
    if (pexec->pateTable.ulCount < EXC_PATE_MAX) EXC_EFillPateTable();
    return EXC_UsrLockTakeFailures() == 0 ? EXC_OK : EXC_ERR_FAILED;
}

int32_t EXC_HostCommandEnd(int32_t iResult)
{
    if (EXC_UsrLockTakeFailures() == 0) return iResult;
    return iResult < 0 ? iResult : EXC_ERR_FAILED;
}

namespace {

/* ---- select and release ---- */

/* A release of a request that was never counted leaves the count at 0. */
void prv_CountDown(uint32_t* pul, const char* pszLabel)
{
    if (*pul > 0) EXC_CRCountDec(pul, pszLabel);
}

int32_t prv_Select(Port* pport, IPDataPacket* ppkt, Server** ppserver, int32_t bLocalOnly)
{
    EXC_TRACE(9, "ehecp: preExit.\n");
    /* The request text stands in for the connection's buffered data. */
    ConnectionRecord cr;
    std::memset(&cr, 0, sizeof(cr));
    cr.pnpsBufData = ppkt->pnps;
    Server* pserver = nullptr;
    if (EXC_PChooseRightServer(pport, ppkt, &pserver, bLocalOnly, &cr) == 0 || pserver == nullptr) {
        EXC_TRACE(9, "ehecp: Server not found.\n");
        return EXC_ERR_FAILED;
    }
    EXC_TRACE(9, "ehecp: Server found.\n");
    EXC_CRCountInc(&pserver->ulTotalConnections, "ehecp srv TotalConnections");
    EXC_CRCountInc(&pserver->ulTotalTCPConnections, "ehecp srv TotalTCPConnections");
    EXC_CRCountInc(&pserver->ulActiveConnections, "ehecp srv ActiveConnections");
    EXC_CRCountInc(&pport->ulActiveConnections, "ehecp port ActiveConnections");
    *ppserver = pserver;
    return EXC_OK;
}

void prv_Release(Port* pport, IPDataPacket* ppkt, uint32_t ulServerIdKey, Server** ppserver)
{
    EXC_TRACE(9, "ehecp: postExit.\n");
    Server* pserver = nullptr;
    if (EXC_PSelectServer(pport, ulServerIdKey, &pserver) != EXC_OK || pserver == nullptr) {
        EXC_TRACE(9, "ehecp: Server not found in postexit.\n");
        return;
    }
    EXC_TRACE(9, "ehecp: Found selected server 0x%X.\n", pserver);
    prv_CountDown(&pserver->ulActiveConnections, "ehecp srv ActiveConnections");
    prv_CountDown(&pport->ulActiveConnections, "ehecp port ActiveConnections");
    pserver->ulCompleteConnections += 1;
    if (pport->ulStickyTime != 0) EXC_ATDisconnectClient(pport->pat, ppkt->sa, pserver->ulAddress);
    *ppserver = pserver;
}

/* ---- the record's dump and command 82 ---- */

constexpr uint32_t kExcerpt = 220;

void prv_LogExcerpt(const char* pszLine, const char* pszNull, const uint8_t* puc, uint32_t ulMax = kExcerpt)
{
    if (puc == nullptr) {
        EXC_LogPrint(pszNull);
        return;
    }
    char sz[1024] = {};
    std::memcpy(sz, puc, strnlen(reinterpret_cast<const char*>(puc), ulMax));
    EXC_LogPrint(pszLine, static_cast<const char*>(sz));
}

uint16_t prv_Swap16(uint16_t us) { return static_cast<uint16_t>((us >> 8) | (us << 8)); }

/* A debug dump of a request record, each line when the trace level passes iLevel. */
void prv_vSsiLogDebug(const SSI* pssi, int32_t iLevel)
{
    if (!EXC_LogLevelPasses(EXC_LogTraceLevel(), iLevel)) return;
    EXC_LogPrint("ssild: Entry.   pnps = 0x%X  \n", pssi);
    prv_LogExcerpt("  pucUrl            = %s    \n", "  pucUrl             = null    \n", pssi->pucUrl);
    /* The text buffers are read no further than their own sizes. */
    prv_LogExcerpt("  pucCookie          = %s    \n", "  pucCookie          = null    \n", pssi->pucCookie,
                   EXC_CBR_TEXT_SIZE);
    prv_LogExcerpt("  pucClientAddr      = %s    \n", "  pucClientAddr      = null    \n", pssi->pucClientAddr,
                   EXC_CBR_TEXT_SIZE);
    prv_LogExcerpt("  pucClusterAddr     = %s    \n", "  pucClusterAddr     = null    \n", pssi->pucClusterAddr,
                   EXC_CBR_TEXT_SIZE);
    prv_LogExcerpt("  pucServerAddr      = %s    \n", "  pucServerAddr      = null    \n", pssi->pucServerAddr,
                   EXC_CBR_TEXT_SIZE);
    prv_LogExcerpt("  pucServerIdKey     = %s    \n", "  pucServerIdKey     = null    \n", pssi->pucServerIdKey,
                   EXC_CBR_KEY_TEXT_SIZE);
    prv_LogExcerpt("  pucHTTPRequest     = %s    \n", "  pucHTTPRequest     = null    \n", pssi->pucHTTPRequest);
    EXC_LogPrint("  ulClientAddr       = 0x%X  \n", pssi->ulClientAddr);
    EXC_LogPrint("  ulClusterAddr      = 0x%X  \n", pssi->ulClusterAddr);
    EXC_LogPrint("  usServerPort       = %d(%d)\n", pssi->usServerPort, prv_Swap16(pssi->usServerPort));
    EXC_LogPrint("  usMapPort          = %d(%d)\n", pssi->usMapPort, prv_Swap16(pssi->usMapPort));
    EXC_LogPrint("  ulServerAddr       = 0x%X  \n", pssi->ulServerAddr);
    EXC_LogPrint("  ulServerIdKey      = 0x%X  \n", pssi->ulServerIdKey);
    EXC_LogPrint("  ulHeaderSize       = 0x%X  \n", pssi->ulHeaderSize);
    EXC_LogPrint("  iCommand           = %d    \n", pssi->iCommand);
    EXC_LogPrint("ssild: Exit.\n");
}

int32_t prv_iCbrSelectServer(Executor* pexec, CbrRequestRecord* prec)
{
    SSI* pssi = &prec->ssi;
    EXC_TRACE(5, "eacbrss: Entry. iCommand=%d.\n", pssi->iCommand);
    prv_vSsiLogDebug(pssi, 1);

    IPDataPacket pkt;
    std::memset(&pkt, 0, sizeof(pkt));
    pkt.da = pssi->ulClusterAddr;
    pkt.dp = pssi->usServerPort;
    pkt.sa = pssi->ulClientAddr;
    /* A request is one TCP connection: its affinity use is counted and later given back. */
    pkt.iProtocol = EXC_IPDP_TCP;
    pkt.pnps = reinterpret_cast<NetworkPacketStorage*>(pssi->pucHTTPRequest);
    pkt.pucCookie = pssi->pucCookie;

    EXC_LockGuard guard(&pexec->lockConfig);
    Cluster* pclus = nullptr;
    Server* pserver = nullptr;
    int32_t iRC = EXC_EHandleEaCbrPacket(pssi->iCommand, &pkt, pssi->ulServerIdKey, &pclus, &pserver, 0);
    if (iRC == EXC_OK && pclus != nullptr && pserver != nullptr) {
        pssi->ulClusterAddr = pclus->Address;
        pssi->ulServerAddr = pserver->ulAddress;
        pssi->ulServerIdKey = pserver->ulServerIdKey;
        pssi->usMapPort = pserver->usMapPort;
    } else if (iRC == EXC_OK) {
        EXC_TRACE(5, "eacbrss: Error.  Did not find cluster and/or server.\n");
        iRC = pserver == nullptr ? EXC_ERR_NO_SERVER : EXC_ERR_NO_CLUSTER;
    } else {
        EXC_TRACE(5, "eacbrss: Error calling eHandleEaCbrPacket().\n");
    }
    EXC_TRACE(5, "eacbrss: Exit. iRC=%d\n", iRC);
    prec->h.iErrno = EXC_CBR_SUCCESS_ERRNO;
    return iRC;
}

const EXC_CommandRow s_arowsUser[] = {
    EXC_UIRow<prv_iCbrSelectServer>(EXC_COMMAND_CbrSelectServer),
};

}  // namespace

int32_t EXC_EHandleEaCbrPacket(int32_t iCommand, IPDataPacket* ppkt, uint32_t ulServerIdKey, Cluster** ppclus,
                               Server** ppserver, int32_t bLocalOnly)
{
    *ppclus = nullptr;
    *ppserver = nullptr;
    EXC_TRACE(9, "ehecp: Entry.\n");
    int32_t iRC = EXC_ERR_FAILED;
    Cluster* pclus = nullptr;
    Port* pport = nullptr;
    if (EXC_CSSelectCluster(peTheZTExecutor->pClusterSet, ppkt->da, &pclus) != EXC_OK || pclus == nullptr) {
        EXC_TRACE(9, "ehecp: Cluster not configured.\n");
    } else if (EXC_CPortExist(pclus, ppkt->dp) != EXC_OK || EXC_CSelectPort(pclus, ppkt->dp, &pport) != EXC_OK) {
        EXC_TRACE(9, "ehecp: Port not configured.\n");
    } else if (pport->pserverHead == nullptr) {
        EXC_TRACE(9, "ehecp: No servers configured.\n");
    } else if ((pport->ucType & EXC_PROTO_TCP) == 0) {
        EXC_TRACE(9, "ehecp: Port not TCP.\n");
    } else {
        *ppclus = pclus;
        if (iCommand == EXC_CBR_SELECT) {
            iRC = prv_Select(pport, ppkt, ppserver, bLocalOnly);
        } else {
            prv_Release(pport, ppkt, ulServerIdKey, ppserver);
            iRC = EXC_OK;
        }
    }
    EXC_TRACE(9, "ehecp: Exit. iRC=%d\n", iRC);
    return iRC;
}

/* ---- the record's dump and command 82 ---- */

const EXC_CommandRow* EXC_HostFindCommand(int32_t iCmd)
{
    for (const EXC_CommandRow& row : s_arowsUser)
        if (row.iCmd == iCmd) return &row;
    return nullptr;
}
