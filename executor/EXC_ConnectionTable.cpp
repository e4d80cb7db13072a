/*
 * The connection table: hashing, matching, insertion and deletion of
 * connection records, the periodic collection, server removal, the
 * half-open purge of the SYN-flood guard, the attacking-address report and
 * the per-state event statistics. See EXC_ConnectionTable.h for the shape
 * and the locks.
 *
 * Invariants kept here: a record is in exactly the bucket iHTI names while
 * iHTI is not -1; a NAT pair points at each other until one of them is
 * deleted, and the deletion always cuts the survivor's link; a server-side
 * record holds one ephemeral port of its return address until it is deleted.
 */
#include "EXC_ConnectionTable.h"

#include <cstddef>
#include <cstring>

#include "EXC_AffinityTable.h"
#include "EXC_CbrProxy.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_Executor.h"
#include "EXC_HaFsm.h"
#include "EXC_HaQueue.h"
#include "EXC_Host.h"
#include "EXC_List.h"
#include "EXC_Log.h"
#include "EXC_MemoryPool.h"
#include "EXC_PacketStorage.h"
#include "EXC_Port.h"
#include "EXC_ReturnAddressTable.h"
#include "EXC_Server.h"
#include "EXC_SipHash.h"
#include "EXC_Types.h"
#include "EXC_CommandRecord.h"

/* The lookup compares the key as two words: the addresses at 0 and 4, the ports at 8 and 10 (little-endian target). */
static_assert(offsetof(ConnectionRecord, ulClusterAddr) == 0 && offsetof(ConnectionRecord, clientAddr) == 4);
static_assert(offsetof(ConnectionRecord, ulClusterPort) == 8 && offsetof(ConnectionRecord, usClientPort) == 10);

namespace {

/* Collect at least this often (seconds), whatever the closing count. */
constexpr uint32_t kGcMaxQuietSeconds = 28;

/* The key used before the table is made (zero); EXC_CTInit draws the real one. */
constexpr EXC_SipKey kNoKey = {0, 0};

inline uint16_t prv_FtpControlPort()
{
    return peTheZTExecutor != nullptr ? peTheZTExecutor->usFtpControlPort : EXC_Htons(21);
}

inline ConnectionRecord* prv_Record(PoolElement* pmpe) { return EXC_MPObject<ConnectionRecord>(pmpe); }

/* Unlinks an element from its bucket chain. */
void prv_Unlink(ConnectionTable* pct, uint32_t ulBucket, PoolElement* pmpe)
{
    EXC_ListUnlink<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(&pct->apmpeBuckets[ulBucket], pmpe);
    pmpe->pmpeNext = nullptr;
    pmpe->pmpePrev = nullptr;
}

bool prv_InBucket(ConnectionTable* pct, uint32_t ulBucket, PoolElement* pmpe)
{
    for (PoolElement* p = pct->apmpeBuckets[ulBucket]; p != nullptr; p = p->pmpeNext)
        if (p == pmpe) return true;
    return false;
}

}  // namespace

Port* EXC_CTPortOfRecord(ConnectionRecord* pcr)
{
    if (pcr->psrv != nullptr) return pcr->psrv->pport;
    Executor* pexec = peTheZTExecutor;
    Cluster* pclus = nullptr;
    Port* pport = nullptr;
    if (EXC_CSSelectCluster(pexec->pClusterSet, pcr->ulClusterAddr, &pclus) != 0 || pclus == nullptr) return nullptr;
    if (EXC_CSelectPort(pclus, pcr->ulClusterPort, &pport) != 0) return nullptr;
    return pport;
}

namespace {

/*
 * A request that has been collected for longer than its port's stale
 * timeout goes, however often its client sends a byte: its record's stale
 * clock (tib) started with the request's first byte.
 */
bool prv_RequestStale(ConnectionRecord* pcr, uint32_t ulNow)
{
    if (pcr->pnpsBufData == nullptr) return false;
    const Port* pport = EXC_CTPortOfRecord(pcr);
    return pport != nullptr && ulNow - pcr->tib > pport->ulStaleTimeout;
}

/* Whether a record with a server has expired by itself: idle past its limit for its state. */
bool prv_TimedOut(const ConnectionRecord* pcr, uint32_t ulNow, uint32_t ulClosingLimit, uint32_t ulStaleLimit)
{
    if (EXC_CRIsClosingState(pcr->ucCurrentTCPState))
        return static_cast<int32_t>(pcr->ts) < static_cast<int32_t>(ulClosingLimit);
    return static_cast<int32_t>(pcr->ts) < static_cast<int32_t>(ulNow - ulStaleLimit);
}

/* The partner loses its link and is left to expire when next judged. */
void prv_OrphanPartner(ConnectionRecord* pcr)
{
    if (pcr->pcrNAT == nullptr) return;
    pcr->pcrNAT->pcrNAT = nullptr;
    pcr->pcrNAT->ts = 0;
    pcr->pcrNAT = nullptr;
}

/* A server-side record's ephemeral port goes back in the form the table handed it out (a number). */
void prv_FreeEphemeralPort(const ConnectionRecord* pcr)
{
    if (pratTheZTReturnAddressTable == nullptr) return;
    EXC_RATFreePort(pratTheZTReturnAddressTable, pcr->ulClusterAddr, EXC_Ntohs(pcr->ulClusterPort));
}

/* Frees the packets a record holds, its waiting place (a record that goes never stays a holder) and its timer. */
void prv_FreeBufferedData(ConnectionRecord* pcr)
{
    EXC_CRProxyRecordGone(pcr);
    EXC_CRProxyChainDropped(pcr);
    if (pcr->pnpsBufData == nullptr) return;
    EXC_PHFreeNetworkPacketStorage(pcr->pnpsBufData);
    pcr->pnpsBufData = nullptr;
}

/* Returns an element whose record is already cut loose from its partner: unlinks, frees buffered data. */
void prv_FreeUnlinked(ConnectionTable* pct, uint32_t ulBucket, PoolElement* pmpe, ConnectionRecord* pcr)
{
    prv_Unlink(pct, ulBucket, pmpe);
    prv_FreeBufferedData(pcr);
    pcr->iHTI = -1;
    EXC_MPFreeMemoryPoolElement(pmpe);
}

/*
 * Deletes a linked record: cuts it from its partner (which is left as it
 * is), gives back a server-side record's ephemeral port and frees its
 * element. Server removal and EXC_CTDeleteRecord.
 */
void prv_Delete(ConnectionTable* pct, uint32_t ulBucket, PoolElement* pmpe, ConnectionRecord* pcr)
{
    if (pcr->pcrNAT != nullptr) {
        pcr->pcrNAT->pcrNAT = nullptr;
        pcr->pcrNAT = nullptr;
    }
    if ((pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0)
        prv_FreeEphemeralPort(pcr);
    prv_FreeUnlinked(pct, ulBucket, pmpe, pcr);
}

/*
 * Removes every record of a server. Records made by command go too,
 * uncounted: their connections never entered the counts, and a record kept
 * would let the client's next SYN revive it on a server that is down. The
 * partner of a removed record that belongs to the same server is met later
 * in the walk or has already been removed; a partner is never counted twice
 * because each record counts only itself.
 */
void prv_RemoveServerRecords(ConnectionTable* pct, Server* pserver)
{
    Executor* pexec = pct->pexec;
    EXC_LockGuard guard(&pexec->lockConnectionTable);
    Port* pp = pserver->pport;
    for (uint32_t ulBucket = 0; ulBucket < EXC_CT_NUM_BUCKETS; ulBucket++) {
        PoolElement* pmpe = pct->apmpeBuckets[ulBucket];
        while (pmpe != nullptr) {
            PoolElement* pmpeNext = pmpe->pmpeNext;
            ConnectionRecord* pcr = prv_Record(pmpe);
            if (pcr->psrv != pserver) {
                pmpe = pmpeNext;
                continue;
            }
            const bool bByCommand = (pcr->ucFlags & EXC_CRF_ALLOCATED) != 0;
            /* A live client record made by command is never counted, but the guard may have counted it half-open. */
            if (bByCommand && EXC_CRHoldsHalfOpen(pcr, pp)) EXC_CRClearHalfOpen(pcr, pp);
            /* A partner still in CLOSD was never counted. */
            const bool bUncountedPartner =
                (pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0 && pcr->ucCurrentTCPState == EXC_TCPS_CLOSD;
            if (!bByCommand && !bUncountedPartner) {
                if ((pcr->ucFlags & (EXC_CRF_SERVER_SIDE | EXC_CRF_ENDED)) == 0 &&
                    EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState) && pp != nullptr && pp->ulMaxHalfOpen != 0)
                    EXC_CRClearHalfOpen(pcr, pp);
                EXC_CRCountEnd(pcr, EXC_CRIsClosingState(pcr->ucCurrentTCPState),
                               EXC_CREndLabels{"CT1.1C", "CT2A", "CT2.1PA", "CT1.1F", "CT1.2FE"});
            }
            prv_Delete(pct, ulBucket, pmpe, pcr);
            pmpe = pmpeNext;
        }
    }
}

/*
 * Deletes one half-open record of the purge with its partner. Started
 * records are counted complete and out of the active counts; the partner is
 * end-counted only when it was started (it leaves CLOSD when its client
 * record is counted). The caller holds lockConnectionTable.
 */
void prv_PurgeRecord(ConnectionTable* pct, ConnectionRecord* pcr)
{
    Port* pport = EXC_CTPortOfRecord(pcr);
    if (pport != nullptr && pport->ulMaxHalfOpen != 0) EXC_CRClearHalfOpen(pcr, pport);
    if ((pcr->ucFlags & EXC_CRF_ALLOCATED) != 0) {
        EXC_CTSetEnded(pct, pcr);
        return;
    }
    ConnectionRecord* pcrPartner = pcr->pcrNAT;
    if (pcr->psrv != nullptr) {
        /* A half-open record is never closing. */
        EXC_CRCountEnd(pcr, false, EXC_CREndLabels{"CT4.1C", "CT5.1A", "CT5.2PA", "", ""});
        if ((pcr->ucFlags & EXC_CRF_STICKY) != 0) EXC_CRReleaseAffinity(pcr);
    }
    if (pcrPartner != nullptr) {
        if (pcrPartner->psrv != nullptr && pcrPartner->ucCurrentTCPState != EXC_TCPS_CLOSD)
            EXC_CRCountEnd(pcrPartner, EXC_CRIsClosingState(pcrPartner->ucCurrentTCPState),
                           EXC_CREndLabels{"CT4.2C", "CT5.3A", "CT5.4PA", "CT5.3F", "CT5.4FE"});
        EXC_CTDeleteRecord(pct, &pcrPartner);
    }
    EXC_CTDeleteRecord(pct, &pcr);
}

/* The record of one bucket that matches the key, or none (the lookup rule of EXC_CTFindRecord). */
ConnectionRecord* prv_FindInBucket(const ConnectionTable* pct, uint32_t ulBucket, uint32_t ulClusterAddr,
                                   uint32_t clientAddr, uint16_t usClusterPort, uint16_t usClientPort)
{
    /* The wildcard client port applies only on the FTP control port; outside it the compare is exact. */
    const bool bAnyClientPort = usClientPort == 0 && usClusterPort == prv_FtpControlPort();
    /* The key is the record's first 12 bytes: both addresses compare as one word, both ports as another. */
    const uint64_t ullAddrs = static_cast<uint64_t>(ulClusterAddr) | (static_cast<uint64_t>(clientAddr) << 32);
    const uint32_t ulPorts = static_cast<uint32_t>(usClusterPort) | (static_cast<uint32_t>(usClientPort) << 16);
    for (PoolElement* pmpe = pct->apmpeBuckets[ulBucket]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
        ConnectionRecord* pcr = prv_Record(pmpe);
        uint64_t ullRecAddrs;
        uint32_t ulRecPorts;
        std::memcpy(&ullRecAddrs, &pcr->ulClusterAddr, sizeof(ullRecAddrs));
        std::memcpy(&ulRecPorts, &pcr->ulClusterPort, sizeof(ulRecPorts));
        if (ullRecAddrs != ullAddrs) continue;
        if (ulRecPorts == ulPorts || (bAnyClientPort && static_cast<uint16_t>(ulRecPorts) == usClusterPort))
            return pcr;
    }
    return nullptr;
}

}  // namespace

void EXC_CTSetEnded(ConnectionTable* pct, ConnectionRecord* pcr)
{
    pcr->ucFlags = EXC_CRF_ENDED | EXC_CRF_ALLOCATED;
    pcr->ucPreviousTCPState = EXC_TCPS_CLOSD;
    pcr->ucCurrentTCPState = EXC_TCPS_LISTN;
    if (pcr->pcrNAT != nullptr) {
        ConnectionRecord* pcrPartner = pcr->pcrNAT;
        EXC_CTDeleteRecord(pct, &pcrPartner);
    }
}

int32_t EXC_CTInit(ConnectionTable* pct, Executor* pexec)
{
    pct->pexec = pexec;
    pct->ulGcBucketsVisited = 0;
    EXC_HostRandomBytes(&pct->keyHash, sizeof(pct->keyHash));
    for (uint32_t i = 0; i < EXC_CT_NUM_BUCKETS; i++) pct->apmpeBuckets[i] = nullptr;
    std::memset(&pct->statsClient, 0, sizeof(pct->statsClient));
    std::memset(&pct->statsServer, 0, sizeof(pct->statsServer));
    pct->ulLastGcTime = EXC_HostTime();
    return 0;
}

uint32_t EXC_CTHashIndex(uint32_t ulClusterAddr, uint32_t clientAddr, uint16_t usClusterPort, uint16_t usClientPort)
{
    if (usClusterPort == prv_FtpControlPort()) usClientPort = 0;
    const ConnectionTable* pct = pctTheZTConnectionTable;
    const EXC_SipKey& key = pct != nullptr ? pct->keyHash : kNoKey;
    /* The 12 key bytes in memory (wire) order, little-endian words: addresses and ports as they stand. */
    const uint64_t ullFirst8 = static_cast<uint64_t>(ulClusterAddr) | (static_cast<uint64_t>(usClusterPort) << 32) |
                               (static_cast<uint64_t>(clientAddr & 0xFFFF) << 48);
    const uint32_t ulLast4 = (clientAddr >> 16) | (static_cast<uint32_t>(usClientPort) << 16);
    return static_cast<uint32_t>(EXC_SipHash13Of12(key, ullFirst8, ulLast4)) & EXC_CT_HASH_MASK;
}

int32_t EXC_CTFindRecord(ConnectionTable* pct, uint32_t ulClusterAddr, uint32_t clientAddr, uint16_t usClusterPort,
                         uint16_t usClientPort, ConnectionRecord** ppcr)
{
    const uint32_t ulBucket = EXC_CTHashIndex(ulClusterAddr, clientAddr, usClusterPort, usClientPort);
    *ppcr = prv_FindInBucket(pct, ulBucket, ulClusterAddr, clientAddr, usClusterPort, usClientPort);
    return *ppcr != nullptr ? 0 : EXC_ERR_NO_CONNECTION;
}

void EXC_CTCountFtpControlRecords(const ConnectionTable* pct, uint32_t ulClusterAddr, uint32_t clientAddr,
                                  uint32_t ulAllBound, uint32_t ulHalfOpenBound, uint32_t* pulAll,
                                  uint32_t* pulHalfOpen)
{
    const uint16_t usControl = prv_FtpControlPort();
    *pulAll = 0;
    *pulHalfOpen = 0;
    const uint32_t ulBucket = EXC_CTHashIndex(ulClusterAddr, clientAddr, usControl, 0);
    for (PoolElement* pmpe = pct->apmpeBuckets[ulBucket]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
        const ConnectionRecord* pcr = prv_Record(pmpe);
        if (pcr->ulClusterAddr != ulClusterAddr || pcr->clientAddr != clientAddr || pcr->ulClusterPort != usControl)
            continue;
        if (EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState)) ++*pulHalfOpen;
        if (++*pulAll >= ulAllBound || *pulHalfOpen >= ulHalfOpenBound) return;
    }
}

int32_t EXC_CTInsertRecord(ConnectionTable* pct, uint32_t ulClusterAddr, uint32_t clientAddr, uint16_t usClusterPort,
                           uint16_t usClientPort, ConnectionRecord** ppcr)
{
    *ppcr = nullptr;
    /* One hash serves the duplicate check and the link. */
    const uint32_t ulBucket = EXC_CTHashIndex(ulClusterAddr, clientAddr, usClusterPort, usClientPort);
    if (prv_FindInBucket(pct, ulBucket, ulClusterAddr, clientAddr, usClusterPort, usClientPort) != nullptr)
        return EXC_ERR_RECORD_EXISTS;
    PoolElement* pmpe = nullptr;
    if (EXC_iMPAllocateMemoryPoolElement(&pct->pexec->mpConnectionRecords, &pmpe) != 0)
        return EXC_ERR_RECORD_NO_ELEMENT;
    EXC_ListPushFront<&PoolElement::pmpeNext, &PoolElement::pmpePrev>(&pct->apmpeBuckets[ulBucket], pmpe);
    ConnectionRecord* pcr = prv_Record(pmpe);
    EXC_CRInit(pcr, ulClusterAddr, clientAddr, usClusterPort, usClientPort);
    pcr->pmpe = pmpe;
    pcr->iHTI = static_cast<int32_t>(ulBucket);
    *ppcr = pcr;
    return 0;
}

void EXC_CTDeleteRecord(ConnectionTable* pct, ConnectionRecord** ppcr)
{
    ConnectionRecord* pcr = *ppcr;
    if (pcr == nullptr) return;
    EXC_TRACE(3, "EXC_CTDeleteRecord index=%d\n", pcr->iHTI);
    if (pcr->iHTI < 0 || static_cast<uint32_t>(pcr->iHTI) >= EXC_CT_NUM_BUCKETS) return;
    const uint32_t ulBucket = static_cast<uint32_t>(pcr->iHTI);
    PoolElement* pmpe = pcr->pmpe;
    if (pmpe == nullptr || !prv_InBucket(pct, ulBucket, pmpe)) return;
    prv_Delete(pct, ulBucket, pmpe, pcr);
    *ppcr = nullptr;
}

/*
 * The collection walks every bucket under lockConfig and lockConnectionTable.
 * Each record is judged by its own idle time and its partner's: closing
 * records expire ulFINTimeout seconds after their last packet, others after
 * the port's stale timeout (doubled on a synchronised standby, which hears
 * of its connections only through refreshes). An expired record is counted
 * out, reported to the standby and freed; its partner is cut loose with its
 * time set to 0 so that it goes when it is judged, in this walk or the next.
 * A live record on an active synchronised machine is refreshed to the
 * standby once half its stale limit has passed since it was last sent.
 */
void EXC_CTGarbageCollect(ConnectionTable* pct)
{
    Executor* pexec = pct->pexec;
    const uint32_t ulNow = EXC_HostTime();
    if (pexec->ulFINConnections < pexec->ulFINCount && ulNow - pct->ulLastGcTime <= kGcMaxQuietSeconds) return;

    pct->ulGcBucketsVisited = 0;
    const uint32_t ulClosingLimit = ulNow - pexec->ulFINTimeout;
    uint32_t ulIntact = 0;
    uint32_t ulFreed = 0;
    EXC_HostLockTake(&pexec->lockConfig);
    EXC_HostLockTake(&pexec->lockConnectionTable);
    for (uint32_t ulBucket = 0; ulBucket < EXC_CT_NUM_BUCKETS; ulBucket++) {
        PoolElement* pmpe = pct->apmpeBuckets[ulBucket];
        if (pmpe != nullptr) pct->ulGcBucketsVisited++;
        while (pmpe != nullptr) {
            PoolElement* pmpeNext = pmpe->pmpeNext;
            ConnectionRecord* pcr = prv_Record(pmpe);
            ConnectionRecord* pcrPartner = pcr->pcrNAT;
            Server* ps = pcr->psrv;
            if (ps == nullptr) {
                EXC_TRACE(3, "GC - no server pcr(%d) %x(%d)->%x(%d) [%s,%s]\n", pcr->ts, pcr->clientAddr,
                          pcr->usClientPort, pcr->ulClusterAddr, pcr->ulClusterPort,
                          EXC_TCPStateName(pcr->ucPreviousTCPState), EXC_TCPStateName(pcr->ucCurrentTCPState));
                const bool bExpired =
                    static_cast<int32_t>(pcr->ts) < static_cast<int32_t>(ulClosingLimit) ||
                    (pcrPartner != nullptr && static_cast<int32_t>(pcrPartner->ts) < static_cast<int32_t>(ulClosingLimit)) ||
                    prv_RequestStale(pcr, ulNow);
                if (!bExpired) {
                    ulIntact++;
                    pmpe = pmpeNext;
                    continue;
                }
                /* A listening record counted half-open on its port leaves that count. */
                if ((pcr->ucFlags & (EXC_CRF_SERVER_SIDE | EXC_CRF_ALLOCATED)) == 0 &&
                    EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState)) {
                    Port* pport = EXC_CTPortOfRecord(pcr);
                    if (pport != nullptr && pport->ulMaxHalfOpen != 0) EXC_CRClearHalfOpen(pcr, pport);
                }
                prv_OrphanPartner(pcr);
                prv_FreeUnlinked(pct, ulBucket, pmpe, pcr);
                ulFreed++;
                pmpe = pmpeNext;
                continue;
            }

            Port* pp = ps->pport;
            HaFsm* pfsm = EXC_CRGetFsmForPcr(pcr);
            uint32_t ulStale = pp->ulStaleTimeout;
            if (pfsm->state == ZT_STANDBY && pfsm->sub == ZT_SYNCHRONIZED) ulStale *= 2;
            const bool bExpired =
                prv_TimedOut(pcr, ulNow, ulClosingLimit, ulStale) ||
                (pcrPartner != nullptr && prv_TimedOut(pcrPartner, ulNow, ulClosingLimit, ulStale));
            if (!bExpired) {
                ulIntact++;
                if ((pcr->ucFlags & EXC_CRF_ENDED) == 0 && pfsm->state == ZT_ACTIVE &&
                    pfsm->sub == ZT_SYNCHRONIZED && ulNow - pcr->tib >= ulStale / 2) {
                    pcr->ucFlags |= EXC_CRF_KEEPALIVE;
                    EXC_CRPutHaRecord(pfsm, pcr, HA_DB_CONNECTION);
                    pcr->tib = ulNow;
                }
                pmpe = pmpeNext;
                continue;
            }

            EXC_TRACE(3, "----GC2 pcr(%d) %x(%d)->%x(%d) [%s,%s,%s] use %x\n", pcr->ts, pcr->clientAddr,
                      pcr->usClientPort, pcr->ulClusterAddr, pcr->ulClusterPort,
                      (pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0 ? "S" : "C",
                      EXC_TCPStateName(pcr->ucPreviousTCPState), EXC_TCPStateName(pcr->ucCurrentTCPState),
                      ps->ulAddress);
            if ((pcr->ucFlags & (EXC_CRF_ALLOCATED | EXC_CRF_ENDED)) == 0) {
                if (EXC_CRIsClosingState(pcr->ucCurrentTCPState)) {
                    EXC_CRCountEnd(pcr, true, EXC_CREndLabels{"CT2.1C", "", "", "CT3.1F", "CT3.2FE", "FIN--7\n"});
                } else {
                    EXC_CRCountEnd(pcr, false, EXC_CREndLabels{"CT3.1C", "CT4.1A", "CT4.2PA", "", ""});
                    /* Only the sticky client side holds the use; a closing one gave it back already. */
                    if ((pcr->ucFlags & EXC_CRF_STICKY) != 0 && (pcr->ucFlags & EXC_CRF_SERVER_SIDE) == 0)
                        EXC_CRReleaseAffinity(pcr);
                }
                if ((pcr->ucFlags & EXC_CRF_SERVER_SIDE) == 0 && EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState) &&
                    pp->ulMaxHalfOpen != 0)
                    EXC_CRClearHalfOpen(pcr, pp);
                EXC_CRPutHaRecord(pfsm, pcr, HA_DB_EXPIRED);
            } else if (EXC_CRHoldsHalfOpen(pcr, pp)) {
                EXC_CRClearHalfOpen(pcr, pp);
            }
            if ((pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0)
                prv_FreeEphemeralPort(pcr);
            prv_OrphanPartner(pcr);
            prv_FreeUnlinked(pct, ulBucket, pmpe, pcr);
            ulFreed++;
            pmpe = pmpeNext;
        }
    }
    EXC_HostLockRelease(&pexec->lockConnectionTable);
    EXC_HostLockRelease(&pexec->lockConfig);
    pct->ulLastGcTime = EXC_HostTime();
    if (pdbgTheZTDebug != nullptr) {
        pdbgTheZTDebug->CntCRsIntactInCT = ulIntact;
        pdbgTheZTDebug->CntCRsFreedFromCT = ulFreed;
    }
}

void EXC_CTReleaseBufferedData(ConnectionTable* pct)
{
    Executor* pexec = pct->pexec;
    EXC_LockGuard guardConfig(&pexec->lockConfig);
    EXC_LockGuard guardTable(&pexec->lockConnectionTable);
    for (uint32_t ulBucket = 0; ulBucket < EXC_CT_NUM_BUCKETS; ulBucket++) {
        for (PoolElement* pmpe = pct->apmpeBuckets[ulBucket]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
            prv_FreeBufferedData(prv_Record(pmpe));
        }
    }
}

void EXC_CTRemoveServer(ConnectionTable* pct, Server* pserver) { prv_RemoveServerRecords(pct, pserver); }

void EXC_CTDeleteHalfOpenConns(ConnectionTable* pct, ConnectionRecord* pcrKey)
{
    Executor* pexec = pct->pexec;
    const uint32_t ulClusterAddr = pcrKey->ulClusterAddr;
    const uint16_t usClusterPort = pcrKey->ulClusterPort;
    EXC_TRACE(1, "EXC_CTDeleteHalfOpenConns_1: ulClusterAddr.....=0x[%x], ulClusterPort.....=0x[%x]\n",
              ulClusterAddr, usClusterPort);
    int32_t iDeleted = 0;
    for (uint32_t ulBucket = 0; ulBucket < EXC_CT_NUM_BUCKETS; ulBucket++) {
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        PoolElement* pmpe = pct->apmpeBuckets[ulBucket];
        while (pmpe != nullptr) {
            ConnectionRecord* pcr = prv_Record(pmpe);
            /* Server sides go with their client records; ended records hold no connection. */
            if (pcr->ulClusterAddr != ulClusterAddr || pcr->ulClusterPort != usClusterPort ||
                !EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState) ||
                (pcr->ucFlags & (EXC_CRF_SERVER_SIDE | EXC_CRF_ENDED)) != 0) {
                pmpe = pmpe->pmpeNext;
                continue;
            }
            EXC_TRACE(3,
                      "EXC_CTDeleteHalfOpenConns_2: index=%d, pmpe= 0x[%x], pcr->ulClusterAddr=0x[%X], "
                      "pcr->ulClusterPort=0x[%X], pcr->clientAddr=0x[%X] pcr->ucCurrentTCPState=%d\n",
                      ulBucket, pmpe, pcr->ulClusterAddr, pcr->ulClusterPort, pcr->clientAddr,
                      pcr->ucCurrentTCPState);
            prv_PurgeRecord(pct, pcr);
            iDeleted++;
            /* The purge may have removed the partner too: start the bucket again (purged records no longer match). */
            pmpe = pct->apmpeBuckets[ulBucket];
        }
    }
    EXC_TRACE(1, "EXC_CTDeleteHalfOpenConns: deleted %d connections\n", iDeleted);
}

void EXC_CTdoAttackingAddrReport(ConnectionTable* pct, UCB* pucb)
{
    Executor* pexec = pct->pexec;
    uint8_t* puc = reinterpret_cast<uint8_t*>(pucb);
    uint32_t ulClusterAddr;
    uint16_t usClusterPort;
    std::memcpy(&ulClusterAddr, puc + EXC_AAR_OFF_CLUSTER_ADDR, 4);
    std::memcpy(&usClusterPort, puc + EXC_AAR_OFF_PORT, 2);
    EXC_TRACE(5,
              "EXC_ConnectionTable: EXC_CTdoAttackingAddrReport: ulClusterAddr.....=0x[%x], "
              "ulClusterPort.....=0x[%x]\n",
              ulClusterAddr, usClusterPort);
    const uint32_t ulNow = EXC_HostTime();
    int32_t iAddrs = 0;
    uint32_t ulRecords = 0;
    uint32_t ulIdleSum = 0;
    for (uint32_t ulBucket = 0; ulBucket < EXC_CT_NUM_BUCKETS; ulBucket++) {
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        for (PoolElement* pmpe = pct->apmpeBuckets[ulBucket]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
            ConnectionRecord* pcr = prv_Record(pmpe);
            if (pcr->ulClusterAddr != ulClusterAddr || pcr->ulClusterPort != usClusterPort ||
                !EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState))
                continue;
            EXC_TRACE(5,
                      "EXC_ConnectionTable: EXC_CTdoAttackingAddrReport: pcr->ulClusterAddr=0x[%X], "
                      "pcr->ulClusterPort=0x[%X], pcr->clientAddr=0x[%X] pcr->ucCurrentTCPState=%d\n",
                      pcr->ulClusterAddr, pcr->ulClusterPort, pcr->clientAddr, pcr->ucCurrentTCPState);
            iAddrs = EXC_CRinsertInAAR(pcr, puc + EXC_AAR_OFF_ENTRIES, iAddrs, puc + EXC_AAR_END);
            ulRecords++;
            ulIdleSum += ulNow - pcr->ts;
        }
    }
    const uint32_t ulAddrs = static_cast<uint32_t>(iAddrs);
    const uint32_t ulAvgIdle = ulRecords != 0 ? ulIdleSum / ulRecords : 0;
    std::memcpy(puc + EXC_AAR_OFF_NUM_ADDRS, &ulAddrs, 4);
    std::memcpy(puc + EXC_AAR_OFF_AVG_IDLE, &ulAvgIdle, 4);
    std::memcpy(puc + EXC_AAR_OFF_NUM_RECORDS, &ulRecords, 4);
}

void EXC_CTLogStateStats(const char* pszTitle, ConnectionStateStats* pstats, int32_t iLevel)
{
    if (!EXC_LogLevelPasses(EXC_LogTraceLevel(), iLevel)) return;
    static const char* const apszRows[EXC_CT_STATS_ROWS] = {"CLOSD", "LISTN", "SNSNT", "SNRCV",
                                                            "ESTBD", "LSTAK", "TIMWT", "Other"};
    EXC_LogMessage("%s   SYN        ACK        FIN     SYNACK     FINACK        RST      UNSET     SYNFIN    Unknown\n",
                   pszTitle);
    for (uint32_t r = 0; r < EXC_CT_STATS_ROWS; r++) {
        const uint32_t* pul = pstats->aulCount[r];
        EXC_LogMessage("%s %10d %10d %10d %10d %10d %10d %10d %10d %10d \n", apszRows[r], pul[0], pul[1], pul[2],
                       pul[3], pul[4], pul[5], pul[6], pul[7], pul[8]);
    }
}
