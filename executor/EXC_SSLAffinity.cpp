/*
 * SSL session-ID affinity: the readers of the client's and the server's
 * hello, and the choice of a client's server by the session ID it offers.
 *
 * Bindings are AffinityRecords of kind SSL in the port's table in use (the
 * cross-port master's when there is one); each owns its SslSessionId. A
 * binding is made by the first server hello that carries a new ID, lives
 * for the port's sticky time from then on whatever its use, and goes with
 * the table's own expiry. Lookups and insertions hold lockAffinity inside
 * lockConfig.
 *
 * The readers never concatenate the payload: they copy just the bytes of
 * the fields they read out of the chain, and judge a chain of 64 KiB or
 * more as having no usable payload.
 */
#include "EXC_SSLAffinity.h"

#include <cstring>

#include "EXC_AffinityTable.h"
#include "EXC_Cluster.h"
#include "EXC_Executor.h"
#include "EXC_Host.h"
#include "EXC_Log.h"
#include "EXC_MemoryPool.h"
#include "EXC_PacketStorage.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_ConnectionRecord.h"

SslSessionId GlobalData;

namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kSsl2Header = 128;
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kMajorVersion = 3;
/* Minor versions 0 (SSL 3.0) to 3 (TLS 1.2) share the hello layout. */
constexpr uint8_t kHighestMinor = 3;
/* Offsets in a version-3 handshake record. */
constexpr uint32_t kV3HandshakeType = 5;
constexpr uint32_t kV3HelloMajor = 9;
constexpr uint32_t kV3HelloMinor = 10;
constexpr uint32_t kV3IdLength = 43;
constexpr uint32_t kV3Id = 44;
/* Offsets in an SSL 2.0 client hello. */
constexpr uint32_t kV2MessageType = 2;
constexpr uint32_t kV2CipherSpecsLen = 5;
constexpr uint32_t kV2IdLength = 7;
constexpr uint32_t kV2CipherSpecs = 11;
/* A payload this long is past the scratch area the request readers share: it counts as absent. */
constexpr uint32_t kPayloadLimit = 65536;

/* The payload length of the whole chain. */
uint32_t prv_ChainPayloadLen(NetworkPacketStorage* pnpsChain)
{
    uint32_t ulTotal = 0;
    for (NetworkPacketStorage* p = pnpsChain; p != nullptr; p = EXC_NPSGetNext(p)) ulTotal += EXC_NPSPayloadLen(p);
    return ulTotal;
}

/* Copies ulLen bytes of the chain's payload from ulOffset on; false when the payload is shorter. */
bool prv_CopyPayload(NetworkPacketStorage* pnpsChain, uint32_t ulOffset, uint32_t ulLen, uint8_t* pucOut)
{
    for (NetworkPacketStorage* p = pnpsChain; p != nullptr && ulLen > 0; p = EXC_NPSGetNext(p)) {
        const uint32_t ulHere = EXC_NPSPayloadLen(p);
        if (ulOffset >= ulHere) {
            ulOffset -= ulHere;
            continue;
        }
        const uint32_t ulTake = ulHere - ulOffset < ulLen ? ulHere - ulOffset : ulLen;
        std::memcpy(pucOut, EXC_NPSGetData(p) + EXC_PHGetTcpIpHeaderLength(p) + ulOffset, ulTake);
        pucOut += ulTake;
        ulLen -= ulTake;
        ulOffset = 0;
    }
    return ulLen == 0;
}

/* The payload's length, 0 when there is none to read (none at all, or too long to be concatenated). */
uint32_t prv_UsablePayloadLen(NetworkPacketStorage* pnpsChain)
{
    const uint32_t ulTotal = prv_ChainPayloadLen(pnpsChain);
    if (ulTotal >= kPayloadLimit) {
        EXC_TRACE(2, "2big4buff\n");
        return 0;
    }
    return ulTotal;
}

inline bool prv_KnownRecordVersion(const uint8_t* pucHdr)
{
    return pucHdr[1] == kMajorVersion && pucHdr[2] <= kHighestMinor;
}

/* The client hello of SSL 3.0 and TLS: 0 for more data, 1 when done. */
int32_t prv_ClientHelloV3(NetworkPacketStorage* pnpsChain, uint32_t ulTotal)
{
    if (ulTotal <= kV3IdLength - 1) {
        EXC_TRACE(2, "SSLCHello V3or4 least 43 got %d\n", ulTotal);
        return 0;
    }
    uint8_t aucHdr[kV3Id];
    if (!prv_CopyPayload(pnpsChain, 0, kV3Id, aucHdr)) return 0;
    if (!prv_KnownRecordVersion(aucHdr)) return 1;
    if (aucHdr[kV3HelloMajor] != kMajorVersion) {
        EXC_TRACE(2, "SSLCHello v3.0 vers wrong\n");
        return 1;
    }
    if (aucHdr[kV3HandshakeType] != kClientHello) {
        EXC_TRACE(2, "SSLCHello v3.0 not chello\n");
        return 1;
    }
    if (aucHdr[kV3HelloMinor] > kHighestMinor) {
        EXC_TRACE(2, "SSLCHello v3.0 2nd vers wrong\n");
        return 1;
    }
    const uint32_t ulIdLen = aucHdr[kV3IdLength];
    if (ulIdLen == 0 || ulIdLen > EXC_SSL_ID_MAX) return 1;
    if (ulTotal < kV3Id + ulIdLen) {
        EXC_TRACE(2, "SSLCHello not enough data 4 sessid\n");
        return 0;
    }
    prv_CopyPayload(pnpsChain, kV3Id, ulIdLen, GlobalData.aucId);
    GlobalData.usLength = static_cast<uint16_t>(ulIdLen);
    return 1;
}

/* The SSL 2.0 client hello: 0 for more data, 1 when done. */
int32_t prv_ClientHelloV2(NetworkPacketStorage* pnpsChain, uint32_t ulTotal)
{
    uint8_t aucHdr[kV2CipherSpecs];
    prv_CopyPayload(pnpsChain, 0, kV2CipherSpecs, aucHdr);
    if (aucHdr[kV2MessageType] != kClientHello) {
        EXC_TRACE(2, "SSLCHello v2 but type and/or version wrong\n");
        return 1;
    }
    const uint32_t ulSpecsLen = aucHdr[kV2CipherSpecsLen] * 256u + aucHdr[kV2CipherSpecsLen + 1];
    const uint32_t ulIdLen = aucHdr[kV2IdLength] * 256u + aucHdr[kV2IdLength + 1];
    if (ulIdLen == 0) return 1;
    if (ulIdLen > EXC_SSL_ID_MAX) {
        EXC_TRACE(2, "SSLCHello v2 but session id > 32 (dec)\n");
        return 1;
    }
    if (ulTotal < kV2CipherSpecs + ulSpecsLen + ulIdLen) {
        EXC_TRACE(2, "SSLCHello not enough data for sessid V2\n");
        return 0;
    }
    prv_CopyPayload(pnpsChain, kV2CipherSpecs + ulSpecsLen, ulIdLen, GlobalData.aucId);
    GlobalData.usLength = static_cast<uint16_t>(ulIdLen);
    return 1;
}

/* The session ID of a server hello in the chain, into *pid; false when the chain holds none. */
bool prv_ServerHelloId(NetworkPacketStorage* pnpsChain, SslSessionId* pid)
{
    const uint32_t ulTotal = prv_UsablePayloadLen(pnpsChain);
    if (ulTotal <= kV3IdLength) return false;
    uint8_t aucHdr[kV3Id];
    if (!prv_CopyPayload(pnpsChain, 0, kV3Id, aucHdr)) return false;
    if (aucHdr[0] != kRecordHandshake || !prv_KnownRecordVersion(aucHdr)) return false;
    if (aucHdr[kV3HelloMajor] != kMajorVersion || aucHdr[kV3HandshakeType] != kServerHello ||
        aucHdr[kV3HelloMinor] > kHighestMinor)
        return false;
    const uint32_t ulIdLen = aucHdr[kV3IdLength];
    if (ulIdLen == 0 || ulIdLen > EXC_SSL_ID_MAX || ulTotal < kV3Id + ulIdLen) return false;
    prv_CopyPayload(pnpsChain, kV3Id, ulIdLen, pid->aucId);
    pid->usLength = static_cast<uint16_t>(ulIdLen);
    return true;
}

/* Binds a session ID to the server unless it is bound already. The table owns pid on success. */
bool prv_Bind(AffinityTable* pat, Server* pserver, SslSessionId* pid)
{
    EXC_LockGuard guard(&peTheZTExecutor->lockAffinity);
    AffinityRecord* par = nullptr;
    int32_t iIndex = -1;
    if (EXC_ATSelectRecord(pat, 0, 0, &par, &iIndex, pid) == EXC_OK) {
        EXC_MPFreeMemoryPoolElement(pid->pmpe);
        return true;
    }
    if (EXC_ATInsertRecord(pat, 0, pserver, &par, &iIndex, pid) != EXC_OK) {
        EXC_MPFreeMemoryPoolElement(pid->pmpe);
        return false;
    }
    EXC_TRACE(3, "SSLSHello found/added sessid \n");
    return true;
}

/* A bound server takes the client while it has weight and is not fully quiesced, or keeps affinity quiesced. */
inline bool prv_Usable(const Server* ps)
{
    return (ps->sWeight > 0 && ps->ulQuiesced != EXC_QUIESCE_FULL) || ps->ulQuiesced == EXC_QUIESCE_KEEP_AFFINITY;
}

}  // namespace

int32_t EXC_SSLisClientHello(NetworkPacketStorage* pnpsChain)
{
    std::memset(&GlobalData, 0, sizeof(GlobalData));
    const uint32_t ulTotal = prv_ChainPayloadLen(pnpsChain);
    if (ulTotal >= kPayloadLimit) {
        EXC_TRACE(2, "2big4buff\n");
        return 1;
    }
    if (ulTotal <= 10) return 0;
    uint8_t ucFirst = 0;
    prv_CopyPayload(pnpsChain, 0, 1, &ucFirst);
    if (ucFirst == kRecordHandshake) return prv_ClientHelloV3(pnpsChain, ulTotal);
    if (ucFirst == kSsl2Header) return prv_ClientHelloV2(pnpsChain, ulTotal);
    EXC_TRACE(2, "SSLCHello not a client hello (byte 1)\n");
    return 1;
}

int32_t EXC_SSLisServerHello(ConnectionRecord* pcr)
{
    if (pcr == nullptr || pcr->psrv == nullptr || pcr->psrv->pport == nullptr) return 0;
    AffinityTable* pat = pcr->psrv->pport->pat;
    if (pat == nullptr || pat->pport == nullptr) return 0;
    SslSessionId idSeen;
    std::memset(&idSeen, 0, sizeof(idSeen));
    if (!prv_ServerHelloId(pcr->pnpsBufData, &idSeen)) return 0;

    Executor* pexec = pat->pport->pclus->pexec;
    PoolElement* pmpe = nullptr;
    if (EXC_iMPAllocateMemoryPoolElement(&pexec->mpSslSessionIds, &pmpe) != EXC_OK) {
        EXC_TRACE(2, "EXC_SSL:ServerHello Alloc failed \n");
        return 0;
    }
    /* Pool elements come back dirty: the bytes past a short ID must be zero for the lookups to match. */
    SslSessionId* pid = EXC_MPObject<SslSessionId>(pmpe);
    std::memset(pid, 0, sizeof(*pid));
    pid->usLength = idSeen.usLength;
    std::memcpy(pid->aucId, idSeen.aucId, idSeen.usLength);
    pid->pmpe = pmpe;
    return prv_Bind(pat, pcr->psrv, pid) ? 1 : 0;
}

int32_t EXC_bSSLChooseServer(Port* pport, Server** ppserver, int32_t /*bLocalOnly*/, Cluster* /*pclus*/)
{
    if (ppserver != nullptr) *ppserver = nullptr;
    if (pport == nullptr || ppserver == nullptr) return 0;
    EXC_LockGuard guard(&peTheZTExecutor->lockAffinity);
    AffinityRecord* par = nullptr;
    int32_t iIndex = -1;
    if (EXC_ATSelectRecord(pport->pat, 0, 0, &par, &iIndex, &GlobalData) != EXC_OK || par == nullptr) return 0;
    EXC_TRACE(2, "Choosing server, found SSL record\n");
    Server* ps = nullptr;
    if (EXC_PSelectServer(pport, par->srv->ulServerIdKey, &ps) != EXC_OK || ps == nullptr) {
        pdbgTheZTDebug->CntCPASrvMismatch++;
        ps = par->srv;
        EXC_TRACE(2, "SSL misconfigured\n");
    }
    if (EXC_HostTime() - par->age > pport->ulStickyTime || !prv_Usable(ps)) {
        EXC_TRACE(2, "SSL Expired\n");
        return 0;
    }
    *ppserver = ps;
    return 1;
}
