/*
 * The content-based-routing proxy's in-order request buffer, the bounds of
 * a request and the waiting places of the connections that hold one
 * (taking, giving way, eviction), and the end of a pair.
 *
 * The buffered request is a chain of the received packets in ascending
 * sequence order, each sequence number held once; it belongs to r until it
 * is sent, when s keeps it until the server acknowledges it (see "the kept
 * request", EXC_CbrProxyKept.cpp), or until r is deleted. r.ulSeqToServer
 * only moves over data that has arrived without a gap, so the executor never
 * acknowledges bytes it has not got, and a buffered segment past that cursor
 * can always be dropped: the client sends its bytes again. A client's FIN
 * that comes with or after a request that is not yet spliced waits at the
 * end of the chain and goes to the server after the request; it is counted
 * in the cursors when it is sent. One past a gap waits for the bytes before it.
 *
 * Everything runs with lockConfig held by the caller; deletions take
 * lockConnectionTable, affinity releases lockAffinity.
 */
#include "EXC_CbrProxyInternal.h"

#include "EXC_ClientData.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_Host.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_Server.h"

namespace {

/*
 * Buffers the packet in the client-side record's request, in sequence
 * order, and moves the record's cursor over what now follows it without a
 * gap: EXC_PROCESS_PKT (the HPRC's bBuffered set), or EXC_DISCARD_PKT for a
 * segment the chain holds already.
 */
int32_t prv_bufferNetworkData(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc);
int32_t prv_bufferInOrder(ConnectionRecord* pcr, IPDataPacket* pipdp);
/*
 * Takes a waiting place for the record's held bytes (see below); its own
 * answer needs iOwnOperations beside the resets of a holder that gives way.
 * bWhole: they make a whole request.
 */
bool prv_TakeWaitingPlace(ConnectionRecord* pcr, HPRC* phprc, int32_t iOwnOperations, bool bWhole);

/*
 * The send operations the packet of a newcomer to the waiting places keeps
 * for its own answer when it brings a request's bytes: one, an
 * acknowledgement, the SYN to its server or the request. A kept-alive
 * connection whose request moves to another server needs two (the old
 * server's reset and the new SYN); when they do not fit, the request is
 * held unacknowledged and moves on the client's next segment (prv_JudgeHeld).
 */
constexpr int32_t kOwnOperations = 1;

}  // namespace

/* The record's buffered request no longer waits: its place goes back. */
void EXC_CRPLeaveWaiting(ConnectionRecord* pcr)
{
    EXC_PWGiveBack(&peTheZTExecutor->proxyWaiting, pcr);
}

void EXC_CRPLeaveWaitingUnlessAhead(ConnectionRecord* pcrClient)
{
    const ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    if (pcrServer != nullptr && pcrServer->pps != nullptr && pcrServer->pps->pnpsAhead != nullptr) return;
    EXC_CRPLeaveWaiting(pcrClient);
}

/* Gives back the client record's affinity use, taken when its server was chosen (sticky ports). */
void EXC_CRPReleaseUse(ConnectionRecord* pcrClient)
{
    Server* ps = pcrClient->psrv;
    if (ps == nullptr || ps->pport->ulStickyTime == 0 || (pcrClient->ucFlags & EXC_CRF_STICKY) == 0) return;
    EXC_CRReleaseAffinity(pcrClient);
}

/* The last buffered packet wholly before r's cursor (the chain's part without a gap), or null. */
NetworkPacketStorage* EXC_CRPLastBeforeCursor(ConnectionRecord* pcr)
{
    NetworkPacketStorage* pnpsLast = nullptr;
    for (NetworkPacketStorage* p = pcr->pnpsBufData; p != nullptr; p = EXC_NPSGetNext(p)) {
        if (EXC_CRPSeqBefore(pcr->ulSeqToServer, EXC_CRPStorageSeq(p) + EXC_NPSPayloadLen(p))) break;
        pnpsLast = p;
    }
    return pnpsLast;
}

/* The buffered packet that carries the client's FIN right after the data before r's cursor, or null. */
NetworkPacketStorage* EXC_CRPChainFin(ConnectionRecord* pcr)
{
    NetworkPacketStorage* pnpsLast = pcr->pnpsBufData;
    if (pnpsLast == nullptr) return nullptr;
    while (EXC_NPSGetNext(pnpsLast) != nullptr) pnpsLast = EXC_NPSGetNext(pnpsLast);
    const bool bFin = (EXC_CRPStorageFlags(pnpsLast) & EXC_TCP_FIN) != 0;
    const bool bContiguous = EXC_CRPStorageSeq(pnpsLast) + EXC_NPSPayloadLen(pnpsLast) == pcr->ulSeqToServer;
    return bFin && bContiguous ? pnpsLast : nullptr;
}

namespace {

/* Moves r's cursor over the buffered data that follows it without a gap (the chain is in order). */
void prv_AdvanceOverChain(ConnectionRecord* pcr)
{
    for (NetworkPacketStorage* p = pcr->pnpsBufData; p != nullptr; p = EXC_NPSGetNext(p)) {
        if (EXC_CRPStorageSeq(p) == pcr->ulSeqToServer) pcr->ulSeqToServer += EXC_NPSPayloadLen(p);
    }
}

}  // namespace

/*
 * The end of a connection, from either record: both records are counted as
 * ended by the state they were counted in, the client's affinity use is
 * given back unless its closing did, and both are deleted (a record made by
 * command stays, ended). bBySegment: the segment being handled came on *ppcr
 * and stepped it, so its state before that step is the one counted (its
 * partner's, and both records' when the pair ends for another reason, a
 * give-way or a timer, is their state now). *ppcr is null afterwards when
 * the record went.
 */
void EXC_CRPEndPair(ConnectionRecord** ppcr, bool bBySegment)
{
    ConnectionRecord* pcr = *ppcr;
    ConnectionRecord* pcrPartner = pcr->pcrNAT;
    const uint8_t ucCounted = bBySegment ? pcr->ucPreviousTCPState : pcr->ucCurrentTCPState;
    if (pcr->psrv != nullptr)
        EXC_CRCountEnd(pcr, ucCounted > EXC_TCPS_ESTBD,
                       EXC_CREndLabels{"CR16.1C", "CR16.1A", "CR16.2PA", "CR17.1F", "CR17.2FE"});
    if (pcrPartner != nullptr && pcrPartner->psrv != nullptr)
        EXC_CRCountEnd(pcrPartner, pcrPartner->ucCurrentTCPState > EXC_TCPS_ESTBD,
                       EXC_CREndLabels{"CR17.1C", "CR18.1A", "CR18.2PA", "CR19.1F", "CR19.2FE"});
    ConnectionRecord* pcrClient = EXC_CRPIsServerSide(pcr) ? pcrPartner : pcr;
    if (pcrClient != nullptr) {
        const uint8_t ucState = pcrClient == pcr ? ucCounted : pcrClient->ucCurrentTCPState;
        if (!EXC_CRIsClosingState(ucState)) EXC_CRPReleaseUse(pcrClient);
    }
    EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
    if (pcrPartner != nullptr) EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcrPartner);
    if ((pcr->ucFlags & EXC_CRF_ALLOCATED) != 0) {
        pcr->ucFlags = EXC_CRF_ENDED | EXC_CRF_ALLOCATED;
        return;
    }
    EXC_CTDeleteRecord(pctTheZTConnectionTable, ppcr);
    *ppcr = nullptr;
}

namespace {

/* The sending state of r's server connection, where segments past a gap wait; null without one. */
ProxySend* prv_AheadState(const ConnectionRecord* pcrClient)
{
    return pcrClient->pcrNAT != nullptr ? pcrClient->pcrNAT->pps : nullptr;
}

/* Frees the segments held past a gap that r's cursor has passed whole: their bytes came again. */
void prv_DropAheadBehind(ProxySend* pps, uint32_t ulCursor)
{
    while (pps->pnpsAhead != nullptr) {
        NetworkPacketStorage* pnps = pps->pnpsAhead;
        if (EXC_CRPSeqBefore(ulCursor, EXC_CRPStorageSeq(pnps) + EXC_NPSPayloadLen(pnps))) return;
        pps->pnpsAhead = EXC_NPSGetNext(pnps);
        EXC_NPSSetNext(pnps, nullptr);
        EXC_PHFreeNetworkPacketStorage(pnps);
    }
}

}  // namespace

void EXC_CRPNoteAnswerMoves(ConnectionRecord* pcrClient, bool bAckMoved)
{
    ProxySend* pps = prv_AheadState(pcrClient);
    if (pps == nullptr) return;
    if (bAckMoved || pps->ulClientAcked == pcrClient->ulSeqToClient)
        pps->ulAnswerMovedAt = peTheZTExecutor->proxyTimers.ulTicks;
}

namespace {

/*
 * The answers owed to r no longer move, by its client's doing: it shut its
 * window, or left bytes passed to it unacknowledged for the hold time. Never
 * while r's server connection opens: the SYN's tries bound that wait.
 */
bool prv_AnswersStall(const ConnectionRecord* pcrClient)
{
    const ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    if (!EXC_CRPServerOpen(pcrServer) || pcrServer->pps == nullptr) return false;
    const ProxySend* pps = pcrServer->pps;
    if (pps->bClientWindow != 0 && pps->usClientWindow == 0) return true;
    const uint32_t ulIdle = peTheZTExecutor->proxyTimers.ulTicks - pps->ulAnswerMovedAt;
    return pps->ulClientAcked != pcrClient->ulSeqToClient && ulIdle >= EXC_CBR_PLACE_HOLD_TICKS;
}

}  // namespace

void EXC_CRPSettlePlace(ConnectionRecord* pcrClient)
{
    ProxyWaiting* ppw = &peTheZTExecutor->proxyWaiting;
    if (EXC_CRPIsServerSide(pcrClient) || !EXC_PWHolds(ppw, pcrClient)) return;
    ProxySend* pps = prv_AheadState(pcrClient);
    /* Held segments the cursor passed whole came again: a retransmission brought their bytes (and a FIN) on. */
    if (pps != nullptr) prv_DropAheadBehind(pps, pcrClient->ulSeqToServer);
    const bool bAhead = pps != nullptr && pps->pnpsAhead != nullptr;
    if (pcrClient->pnpsBufData == nullptr && !bAhead) {
        EXC_PWGiveBack(ppw, pcrClient);
        return;
    }
    if (EXC_PWOutOfShare(ppw, pcrClient) && (bAhead || prv_AnswersStall(pcrClient))) EXC_PWJoinShare(ppw, pcrClient);
}

void EXC_CRProxyPlacesTick(ProxyWaiting* ppw)
{
    ConnectionRecord* pcrNext = nullptr;
    for (ConnectionRecord* pcr = ppw->pcrOldest; pcr != nullptr; pcr = pcrNext) {
        pcrNext = pcr->pcrWaitNewer; /* a place given back leaves the list */
        EXC_CRPSettlePlace(pcr);
    }
}

bool EXC_CRPHoldAhead(ConnectionRecord* pcrClient, IPDataPacket* pipdp, HPRC* phprc)
{
    ProxySend* pps = prv_AheadState(pcrClient);
    const uint32_t ulCursor = pcrClient->ulSeqToServer;
    const uint32_t ulLen = EXC_CRPDataLen(pipdp);
    if (pps == nullptr || ulLen == 0 || EXC_CRPHasFin(pipdp) || !EXC_CRPSeqBefore(ulCursor, pipdp->seq)) return false;
    const uint32_t ulEnd = pipdp->seq + ulLen;
    /* Together with the bytes of the gap, they fit a request's bytes when they go. */
    if (ulEnd - ulCursor > EXC_CBR_MAX_REQUEST_BYTES) return false;
    prv_DropAheadBehind(pps, ulCursor);
    uint32_t ulHeld = 0;
    NetworkPacketStorage* pnpsBefore = nullptr;
    for (NetworkPacketStorage* p = pps->pnpsAhead; p != nullptr; p = EXC_NPSGetNext(p)) {
        const uint32_t ulSeqHere = EXC_CRPStorageSeq(p);
        /* A byte is held once: a segment that repeats held bytes brings nothing the one held lacks but its tail. */
        if (EXC_CRPSeqBefore(ulSeqHere, ulEnd) && EXC_CRPSeqBefore(pipdp->seq, ulSeqHere + EXC_NPSPayloadLen(p)))
            return false;
        if (EXC_CRPSeqBefore(ulSeqHere, pipdp->seq)) pnpsBefore = p;
        ulHeld++;
    }
    if (ulHeld >= EXC_CBR_MAX_AHEAD_SEGMENTS) return false;
    /*
     * Held client bytes take a waiting place, as a request's do, so that one
     * address holds them on no more connections than its share, and all
     * addresses on no more than the places; its own answer is the ACK at
     * the gap. Without a place the segment is dropped, and comes again.
     */
    const bool bHolds = EXC_PWHolds(&peTheZTExecutor->proxyWaiting, pcrClient);
    if (!bHolds && !prv_TakeWaitingPlace(pcrClient, phprc, kOwnOperations, false)) return false;
    NetworkPacketStorage* pnpsNew = pipdp->pnps;
    if (pnpsBefore == nullptr) {
        EXC_NPSSetNext(pnpsNew, pps->pnpsAhead);
        pps->pnpsAhead = pnpsNew;
    } else {
        EXC_NPSSetNext(pnpsNew, EXC_NPSGetNext(pnpsBefore));
        EXC_NPSSetNext(pnpsBefore, pnpsNew);
    }
    phprc->bBuffered = 1;
    return true;
}

void EXC_CRPTakeAhead(ConnectionRecord* pcrClient)
{
    ProxySend* pps = prv_AheadState(pcrClient);
    if (pps == nullptr || pps->pnpsAhead == nullptr || pcrClient->pnpsBufData == nullptr) return;
    uint32_t ulSegments = 0;
    uint32_t ulBytes = 0;
    NetworkPacketStorage* pnpsTail = pcrClient->pnpsBufData;
    for (NetworkPacketStorage* p = pnpsTail; p != nullptr; p = EXC_NPSGetNext(p)) {
        pnpsTail = p;
        ulSegments++;
        ulBytes += EXC_NPSPayloadLen(p);
    }
    /* Only onto a chain without a gap, whose end is the cursor, so that it stays in order. */
    if (EXC_CRPStorageEnd(pnpsTail) != pcrClient->ulSeqToServer) return;
    prv_DropAheadBehind(pps, pcrClient->ulSeqToServer);
    while (pps->pnpsAhead != nullptr && ulSegments <= EXC_CBR_MAX_AHEAD_SEGMENTS) {
        NetworkPacketStorage* pnps = pps->pnpsAhead;
        const uint32_t ulSeq = EXC_CRPStorageSeq(pnps);
        const uint32_t ulOld = pcrClient->ulSeqToServer - ulSeq;
        if (EXC_CRPSeqBefore(pcrClient->ulSeqToServer, ulSeq)) return;
        if (ulBytes + EXC_NPSPayloadLen(pnps) - ulOld > EXC_CBR_MAX_REQUEST_BYTES) return;
        pps->pnpsAhead = EXC_NPSGetNext(pnps);
        EXC_NPSSetNext(pnps, nullptr);
        /* Bytes that came again before the gap filled are before the cursor: only the rest joins. */
        if (ulOld != 0 && !EXC_NPSDropPayloadFront(pnps, ulOld)) {
            EXC_PHFreeNetworkPacketStorage(pnps);
            return;
        }
        EXC_NPSSetNext(pnpsTail, pnps);
        pnpsTail = pnps;
        ulSegments++;
        ulBytes += EXC_NPSPayloadLen(pnps);
        pcrClient->ulSeqToServer += EXC_NPSPayloadLen(pnps);
    }
}

void EXC_CRPFreeAhead(ProxySend* pps)
{
    EXC_PHFreeNetworkPacketStorage(pps->pnpsAhead);
    pps->pnpsAhead = nullptr;
}

/* Resets a client whose request goes past its bounds (its length, its header lines) and ends the connection. */
int32_t EXC_CRPRefuseRequest(ConnectionRecord** ppcr, HPRC* phprc)
{
    EXC_TRACE(2, "gpa/pxy: request past its bounds, resetting client %x(%d)\n", (*ppcr)->clientAddr,
              EXC_Ntohs((*ppcr)->usClientPort));
    EXC_CRFillToClientHPRC(phprc, *ppcr, MOD_SENDRST);
    EXC_CRPEndPair(ppcr, true);
    return EXC_PROCESS_PKT;
}

namespace {

/* Whether buffering the packet keeps the record's request within its bounds. */
bool prv_WithinRequestBounds(ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    uint32_t ulSegments = 1;
    uint32_t ulBytes = EXC_CRPDataLen(pipdp);
    for (NetworkPacketStorage* p = pcr->pnpsBufData; p != nullptr; p = EXC_NPSGetNext(p)) {
        ulSegments++;
        ulBytes += EXC_NPSPayloadLen(p);
    }
    return ulSegments <= EXC_CBR_MAX_REQUEST_SEGMENTS && ulBytes <= EXC_CBR_MAX_REQUEST_BYTES;
}

/* The send operations that ending a holder's connection takes: its client's reset, and its server's if opened. */
int32_t prv_ResetOperations(const ConnectionRecord* pcr) { return pcr->pcrNAT != nullptr ? 2 : 1; }

/*
 * A holder gives up its waiting place to a newcomer: the oldest of all when
 * every place is taken, or the oldest of the newcomer's address when that
 * address holds its share. Its client gets a reset, so does the server
 * connection opened for it, and the pair ends, giving back its counts,
 * affinity use, place and buffered packets. The resets go out with the
 * newcomer's packet; false when they do not fit beside its own answer, and
 * nothing changes.
 */
bool prv_EvictOldest(ConnectionRecord* pcrOld, [[maybe_unused]] const ConnectionRecord* pcrNewcomer, HPRC* phprc,
                     int32_t iOwnOperations)
{
    if (pcrOld == nullptr) return false;
    EXC_ASSERT(pcrOld != pcrNewcomer && pcrOld != pcrNewcomer->pcrNAT);
    /* An honest client sends its request within the hold time: a younger holder keeps its place. */
    if (!EXC_PWMayGiveWay(&peTheZTExecutor->proxyWaiting, pcrOld, peTheZTExecutor->proxyTimers.ulTicks)) return false;
    const int32_t iFree = EXC_HPRC_MAX_OPERATIONS - phprc->iNumOperations;
    if (iFree < prv_ResetOperations(pcrOld) + iOwnOperations) return false;
    EXC_TRACE(2, "gpa/pxy: the oldest waiting request of %x(%d) gives its place up\n", pcrOld->clientAddr,
              EXC_Ntohs(pcrOld->usClientPort));
    EXC_CRFillToClientHPRC(phprc, pcrOld, MOD_SENDRST);
    /* Numbered no further than the server was sent, or the server drops it outside its window. */
    ConnectionRecord* pcrServer = pcrOld->pcrNAT;
    if (pcrServer != nullptr) EXC_CRPFillOwnToServer(phprc, pcrServer, MOD_SENDRST, pcrServer->ulSeqToServer);
    /* The chain and the place go first: a record made by command outlives its end. */
    EXC_CRPLeaveWaiting(pcrOld);
    if (pcrOld->pnpsBufData != nullptr) EXC_PHFreeNetworkPacketStorage(pcrOld->pnpsBufData);
    pcrOld->pnpsBufData = nullptr;
    EXC_CRPEndPair(&pcrOld, false);
    return true;
}

/*
 * Takes a waiting place for the record's request: from its own address's
 * oldest holder when the address holds its share and places run short, from
 * the oldest of all when every place is taken; only from one that has held
 * its place for the hold time (else the newcomer waits, unacknowledged). A
 * whole request takes its place out of its address's share at once: it is
 * no trickle and waits only for its server, so its address's share does not
 * bound it (a busy address's clients sending whole requests never wait for
 * its trickling connections to give way).
 */
bool prv_TakeWaitingPlace(ConnectionRecord* pcr, HPRC* phprc, int32_t iOwnOperations, bool bWhole)
{
    ProxyWaiting* ppw = &peTheZTExecutor->proxyWaiting;
    const uint32_t ulNow = peTheZTExecutor->proxyTimers.ulTicks;
    EXC_PWTake eTake = EXC_PWTakePlace(ppw, pcr, ulNow, bWhole);
    ConnectionRecord* pcrOld = nullptr;
    if (eTake == EXC_PWTake::ClientFull) pcrOld = EXC_PWOldestOf(ppw, pcr->clientAddr);
    if (eTake == EXC_PWTake::AllTaken) pcrOld = EXC_PWOldest(ppw);
    if (prv_EvictOldest(pcrOld, pcr, phprc, iOwnOperations)) eTake = EXC_PWTakePlace(ppw, pcr, ulNow, bWhole);
    if (eTake == EXC_PWTake::Taken) return true;
    EXC_TRACE(2, "gpa/pxy: %d connections wait for their request (%d from %x), segment dropped\n", ppw->ulTotal,
              EXC_PWClientCount(ppw, pcr->clientAddr), pcr->clientAddr);
    return false;
}

/* Whether the segment, at r's cursor, makes a whole request by itself (its head ends in it). */
bool prv_WholeRequestAlone(Port* pport, ConnectionRecord* pcr, IPDataPacket* pipdp)
{
    if (pport == nullptr || pipdp->seq != pcr->ulSeqToServer || EXC_CRPDataLen(pipdp) == 0) return false;
    EXC_NPSSetNext(pipdp->pnps, nullptr);
    return EXC_PisDataComplete(pport, pcr, pipdp->pnps, pipdp->pnps) == 1;
}

}  // namespace

/*
 * Buffers a request segment within the bounds. EXC_PROCESS_PKT when it was
 * buffered; EXC_DISCARD_PKT for a duplicate, or when the segment would take
 * a waiting place and none is free for its client, or a sending state and
 * the pool has none; 1 when the request is
 * too long (the caller resets). A connection takes its waiting place with
 * its first buffered segment, which always carries data or a FIN: empty
 * segments are never buffered; out of its address's share when the segment
 * makes a whole request by the port's reading (pport; null: never judged
 * so). Its stale clock (tib) starts there.
 */
int32_t EXC_CRPBufferBounded(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc, Port* pport)
{
    if (!prv_WithinRequestBounds(pcr, pipdp)) return 1;
    const bool bFirst = pcr->pnpsBufData == nullptr;
    /* A record that holds segments past a gap holds its place already. */
    const bool bHolds = EXC_PWHolds(&peTheZTExecutor->proxyWaiting, pcr);
    if (bFirst && !bHolds &&
        !prv_TakeWaitingPlace(pcr, phprc, kOwnOperations, prv_WholeRequestAlone(pport, pcr, pipdp)))
        return EXC_DISCARD_PKT;
    /* A holder that gave its place up gave its state back with its records: the newcomer finds that one. */
    if (bFirst && !EXC_CRPHoldSendState(pcr)) {
        EXC_TRACE(2, "gpa/pxy: no sending state for %x(%d), segment dropped\n", pcr->clientAddr,
                  EXC_Ntohs(pcr->usClientPort));
        EXC_CRPLeaveWaiting(pcr);
        return EXC_DISCARD_PKT;
    }
    const int32_t iRC = prv_bufferNetworkData(pcr, pipdp, phprc);
    if (bFirst) {
        /* An empty chain takes any segment. */
        EXC_ASSERT(iRC == EXC_PROCESS_PKT);
        pcr->tib = EXC_HostTime();
    }
    return iRC;
}

namespace {

/* -------------------------------------------------------- in-order buffer */

int32_t prv_bufferNetworkData(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc)
{
    int32_t iRC = EXC_PROCESS_PKT;
    if (pcr->pnpsBufData == nullptr) {
        EXC_NPSSetNext(pipdp->pnps, nullptr);
        pcr->pnpsBufData = pipdp->pnps;
    } else {
        iRC = prv_bufferInOrder(pcr, pipdp);
    }
    /* A duplicate stays the hook's to free. */
    if (iRC != EXC_PROCESS_PKT) return iRC;
    phprc->bBuffered = 1;
    prv_AdvanceOverChain(pcr);
    return iRC;
}

/* Unlinks a buffered packet (after pnpsPrev, or the head) and frees it. */
void prv_DropBuffered(ConnectionRecord* pcr, NetworkPacketStorage* pnpsPrev, NetworkPacketStorage* pnps)
{
    NetworkPacketStorage* pnpsNext = EXC_NPSGetNext(pnps);
    if (pnpsPrev == nullptr)
        pcr->pnpsBufData = pnpsNext;
    else
        EXC_NPSSetNext(pnpsPrev, pnpsNext);
    EXC_NPSSetNext(pnps, nullptr);
    EXC_PHFreeNetworkPacketStorage(pnps);
}

/*
 * Places the segment so that the chain holds every sequence number once, in
 * ascending order (a FIN takes the number after its data). The caller gives
 * only segments that start at r's cursor or later. A segment a buffered one
 * covers is a duplicate: EXC_DISCARD_PKT. A buffered segment past the cursor
 * that the new one overlaps goes: the new one holds its bytes, or the client
 * sends the missing ones again (the cursor never acknowledged them); this is
 * how a collapsed retransmission replaces the pieces it joins. A segment
 * that would overlap what lies before the cursor (bytes after a FIN) is
 * dropped. Else EXC_PROCESS_PKT.
 */
int32_t prv_bufferInOrder(ConnectionRecord* pcr, IPDataPacket* pipdp)
{
    NetworkPacketStorage* pnpsNew = pipdp->pnps;
    EXC_NPSSetNext(pnpsNew, nullptr);
    if (pcr->pnpsBufData == nullptr) {
        pcr->pnpsBufData = pnpsNew;
        return EXC_PROCESS_PKT;
    }
    const uint32_t ulSeq = pipdp->seq;
    const uint32_t ulEnd = ulSeq + EXC_CRPDataLen(pipdp) + (EXC_CRPHasFin(pipdp) ? 1 : 0);
    NetworkPacketStorage* pnpsLessThan = nullptr;
    NetworkPacketStorage* p = pcr->pnpsBufData;
    while (p != nullptr) {
        NetworkPacketStorage* pnpsNext = EXC_NPSGetNext(p);
        const uint32_t ulSeqHere = EXC_CRPStorageSeq(p);
        const uint32_t ulEndHere = EXC_CRPStorageEnd(p);
        if (EXC_CRPSeqBefore(ulSeqHere, ulEnd) && EXC_CRPSeqBefore(ulSeq, ulEndHere)) {
            if (!EXC_CRPSeqBefore(ulSeq, ulSeqHere) && !EXC_CRPSeqBefore(ulEndHere, ulEnd)) {
                EXC_TRACE(1, "Discarding pckt pnpsCurrent=%X \n", pnpsNew);
                return EXC_DISCARD_PKT;
            }
            if (EXC_CRPSeqBefore(ulSeqHere, pcr->ulSeqToServer)) return EXC_DISCARD_PKT;
            prv_DropBuffered(pcr, pnpsLessThan, p);
            p = pnpsNext;
            continue;
        }
        if (EXC_CRPSeqBefore(ulSeq, ulSeqHere)) break;
        pnpsLessThan = p;
        p = pnpsNext;
    }
    if (pnpsLessThan == nullptr) {
        EXC_NPSSetNext(pnpsNew, pcr->pnpsBufData);
        pcr->pnpsBufData = pnpsNew;
        return EXC_PROCESS_PKT;
    }
    NetworkPacketStorage* pnpsAfter = EXC_NPSGetNext(pnpsLessThan);
    EXC_NPSSetNext(pnpsNew, pnpsAfter);
    EXC_NPSSetNext(pnpsLessThan, pnpsNew);
    if (pnpsAfter != nullptr) EXC_TRACE(1, "Out of order pnpsCurrent=%X \n", pnpsNew);
    pdbgTheZTDebug->Arg25++;
    pdbgTheZTDebug->Arg26++;
    EXC_TRACE(1, "pnpsCurrent  %d: %X \n", pdbgTheZTDebug->Arg25, pnpsAfter);
    EXC_TRACE(1, "pnpsLessThan %d: %X \n", pdbgTheZTDebug->Arg26, pnpsLessThan);
    return EXC_PROCESS_PKT;
}

}  // namespace
