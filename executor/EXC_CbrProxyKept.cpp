/*
 * The content-based-routing proxy's kept request: the sending state of a
 * server-side record, its resend timer, the acknowledgements both ways,
 * sending, and the hand-over of the buffered request to the server
 * connection.
 *
 * Once the server connection is open, the ACKs the executor itself sends the
 * client go no further than the bytes it keeps or the server acknowledged
 * (prv_OurAckToClient).
 *
 * Everything runs with lockConfig held by the caller (the timer list
 * included); ending a pair takes lockConnectionTable (EXC_CRPEndPair),
 * affinity releases lockAffinity.
 */
#include "EXC_CbrProxyInternal.h"

#include <cstring>

#include "EXC_Executor.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_Server.h"

namespace {

/* ------------------------------------------------------ the kept request */

/*
 * The request bytes the executor acknowledged to the client are its own to
 * deliver: they stay with the server-side record s (its ProxySend's
 * pnpsKept, the client's packets in order, untouched) until the server
 * acknowledges them. Each send goes out on clones that share the packets'
 * payload and carry a copy of their headers, which the send rewrites into
 * the server connection's numbers. A kept packet's number in the server
 * connection is its own plus ulKeptOffset. What is sent respects the
 * server's window from its last acknowledgement; the rest goes as the window
 * opens. The timer sends the unacknowledged packets again and gives up after
 * its tries.
 */

inline uint32_t prv_KeptSeq(const ProxySend* pps, NetworkPacketStorage* pnps)
{
    return EXC_CRPStorageSeq(pnps) + pps->ulKeptOffset;
}

inline uint32_t prv_KeptEnd(const ProxySend* pps, NetworkPacketStorage* pnps)
{
    return EXC_CRPStorageEnd(pnps) + pps->ulKeptOffset;
}

}  // namespace

/* The TCP window a received packet advertises. */
uint16_t EXC_CRPWindow(const IPDataPacket* pipdp)
{
    return EXC_PHGetTcpWindowHostOrd(EXC_PHGetTcpHdrFromIpHdr(EXC_NPSGetData(pipdp->pnps)));
}

/* A fresh sending state from the pool, counted in the proxy's use; null when none is free. */
ProxySend* EXC_CRPNewSendState()
{
    Executor* pexec = peTheZTExecutor;
    PoolElement* pmpe = nullptr;
    if (EXC_MPUseTake(&pexec->proxySendUse, &pexec->mpProxySends, &pmpe) != EXC_OK) return nullptr;
    ProxySend* pps = EXC_MPObject<ProxySend>(pmpe);
    std::memset(pps, 0, sizeof(*pps));
    return pps;
}

/*
 * Makes a sending state fresh for another server connection of the same
 * client: the right edge advertised to the client stays (the client saw it),
 * and so do the client bytes the executor had (they belong to the client's
 * connection).
 */
void EXC_CRPClearSendState(ProxySend* pps)
{
    const uint32_t ulEdgeToClient = pps->ulEdgeToClient;
    const uint8_t bEdgeToClient = pps->bEdgeToClient;
    const uint8_t bClientSeen = pps->bClientSeen;
    const uint32_t ulClientSeenEnd = pps->ulClientSeenEnd;
    std::memset(pps, 0, sizeof(*pps));
    pps->ulEdgeToClient = ulEdgeToClient;
    pps->bEdgeToClient = bEdgeToClient;
    pps->bClientSeen = bClientSeen;
    pps->ulClientSeenEnd = ulClientSeenEnd;
}

namespace {

/* Makes pps, fresh, the sending state of the server-side record. */
void prv_AttachSendState(ConnectionRecord* pcrServer, ProxySend* pps)
{
    EXC_CRPClearSendState(pps);
    pps->pcr = pcrServer;
    /* Until the client says more, it has what was passed to it before this connection. */
    if (pcrServer->pcrNAT != nullptr) pps->ulClientAcked = pcrServer->pcrNAT->ulSeqToClient;
    pcrServer->pps = pps;
}

/* The state knows the client's bytes up to ulEnd: its mark only moves forward. */
void prv_RaiseClientSeen(ProxySend* pps, uint32_t ulEnd)
{
    if (pps->bClientSeen != 0 && !EXC_CRPSeqBefore(pps->ulClientSeenEnd, ulEnd)) return;
    pps->ulClientSeenEnd = ulEnd;
    pps->bClientSeen = 1;
}

/*
 * Client bytes up to ulEnd reached r while it had no sending state: a
 * request's bytes dropped for want of one (at or past the cursor of an empty
 * chain). The record keeps how far past its cursor they reached, in KiB
 * rounded up: an admitted segment begins within 65,535 of the cursor and
 * holds fewer than 65,536 bytes, so 128 at most. The cursor only moves
 * forward, so counting from where it stands later covers them still.
 */
void prv_KeepSeenAhead(ConnectionRecord* pcrClient, uint32_t ulEnd)
{
    if (!EXC_CRPSeqBefore(pcrClient->ulSeqToServer, ulEnd)) return;
    const uint32_t ulKiB = (ulEnd - pcrClient->ulSeqToServer + 1023) / 1024;
    if (ulKiB > pcrClient->ucSeenAheadKiB) pcrClient->ucSeenAheadKiB = static_cast<uint8_t>(ulKiB < 255 ? ulKiB : 255);
}

/* What r kept of bytes it saw without a sending state goes into pps, which has them from now on. */
void prv_TakeSeenAhead(ConnectionRecord* pcrClient, ProxySend* pps)
{
    if (pcrClient->ucSeenAheadKiB == 0) return;
    prv_RaiseClientSeen(pps, pcrClient->ulSeqToServer + 1024u * pcrClient->ucSeenAheadKiB);
    pcrClient->ucSeenAheadKiB = 0;
}

}  // namespace

/*
 * A server-side record's sending state: its own, or the one parked on its
 * client-side record, which moves to it (a connection taken over from the
 * partner machine has none until its next request). Null when neither has one.
 */
ProxySend* EXC_CRPSendState(ConnectionRecord* pcrServer)
{
    if (pcrServer->pps != nullptr) return pcrServer->pps;
    ConnectionRecord* pcrClient = pcrServer->pcrNAT;
    if (pcrClient == nullptr || pcrClient->pps == nullptr) return nullptr;
    prv_AttachSendState(pcrServer, pcrClient->pps);
    pcrClient->pps = nullptr;
    return pcrServer->pps;
}

/*
 * Whether the client-side record's request has a sending state to be
 * delivered with: its server connection's, or one parked on the record,
 * taken from the pool now if need be.
 */
bool EXC_CRPHoldSendState(ConnectionRecord* pcrClient)
{
    if (pcrClient->pps != nullptr) return true;
    if (pcrClient->pcrNAT != nullptr && pcrClient->pcrNAT->pps != nullptr) return true;
    pcrClient->pps = EXC_CRPNewSendState();
    if (pcrClient->pps == nullptr) return false;
    /* Bytes dropped while the pool had none lie at or past the cursor: the state knows them from now on. */
    prv_TakeSeenAhead(pcrClient, pcrClient->pps);
    return true;
}

namespace {

/* ---- the timer list (lockConfig) */

bool prv_Due(uint32_t ulNow, uint32_t ulDue) { return static_cast<int32_t>(ulNow - ulDue) >= 0; }

}  // namespace

/* Arms the timer for its next try: 1 s, doubling with each try made. */
void EXC_CRPArmTimer(ProxySend* pps)
{
    ProxyTimers* pt = &peTheZTExecutor->proxyTimers;
    pps->ulTimerDue = pt->ulTicks + (EXC_CBR_FIRST_RETRANSMIT_TICKS << pps->ucTries);
    if (pps->bTimerArmed != 0) return;
    pps->bTimerArmed = 1;
    pps->ppsTimerPrev = nullptr;
    pps->ppsTimerNext = pt->ppsFirst;
    if (pt->ppsFirst != nullptr) pt->ppsFirst->ppsTimerPrev = pps;
    pt->ppsFirst = pps;
}

void EXC_CRPDisarmTimer(ProxySend* pps)
{
    pps->ucTries = 0;
    if (pps->bTimerArmed == 0) return;
    ProxyTimers* pt = &peTheZTExecutor->proxyTimers;
    if (pps->ppsTimerPrev != nullptr)
        pps->ppsTimerPrev->ppsTimerNext = pps->ppsTimerNext;
    else
        pt->ppsFirst = pps->ppsTimerNext;
    if (pps->ppsTimerNext != nullptr) pps->ppsTimerNext->ppsTimerPrev = pps->ppsTimerPrev;
    pps->ppsTimerNext = nullptr;
    pps->ppsTimerPrev = nullptr;
    pps->bTimerArmed = 0;
}

namespace {

/* Progress (the SYN answered, bytes acknowledged): the tries start again; the timer runs while bytes are kept. */
void prv_RestartTimer(ProxySend* pps)
{
    EXC_CRPDisarmTimer(pps);
    if (pps->pnpsKept != nullptr) EXC_CRPArmTimer(pps);
}

/* ---- acknowledgements */

/*
 * The acknowledgement the executor itself gives the server: what the client
 * acknowledged of the answer, in the server connection's numbers, never
 * before the server's first byte nor past what was passed to the client.
 */
uint32_t prv_OurAckToServer(const ConnectionRecord* pcrServer)
{
    const ConnectionRecord* pcrClient = pcrServer->pcrNAT;
    const uint32_t ulCursor = pcrServer->ulSeqToClient;
    if (pcrClient == nullptr || pcrServer->pps == nullptr || !EXC_CRPServerOpen(pcrServer)) return ulCursor;
    const uint32_t ulAck = pcrServer->pps->ulClientAcked + (ulCursor - pcrClient->ulSeqToClient);
    if (EXC_CRPSeqBefore(ulAck, pcrServer->pps->ulServerFirst)) return pcrServer->pps->ulServerFirst;
    return EXC_CRPSeqBefore(ulCursor, ulAck) ? ulCursor : ulAck;
}

}  // namespace

/*
 * The number past the last byte the server was sent in order: the first
 * kept byte not sent yet, or s's cursor. That cursor counts every kept byte,
 * also those the server's window still holds back; a segment numbered past
 * the bytes that went would lie beyond the server's window. (Bytes that are
 * not kept, before a kept packet, went straight on.)
 */
uint32_t EXC_CRPServerSentEnd(const ConnectionRecord* pcrServer)
{
    const ProxySend* pps = pcrServer->pps;
    if (pps == nullptr) return pcrServer->ulSeqToServer;
    for (NetworkPacketStorage* p = pps->pnpsKept; p != nullptr; p = EXC_NPSGetNext(p)) {
        if (!EXC_CRPSeqBefore(pps->ulSentEnd, prv_KeptEnd(pps, p))) continue;
        const uint32_t ulSeq = prv_KeptSeq(pps, p);
        return EXC_CRPSeqBefore(ulSeq, pps->ulSentEnd) ? pps->ulSentEnd : ulSeq;
    }
    return pcrServer->ulSeqToServer;
}

bool EXC_CRPKeepBehind(ConnectionRecord* pcrClient, IPDataPacket* pipdp, HPRC* phprc)
{
    ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    ProxySend* pps = pcrServer->pps;
    const uint32_t ulLen = EXC_CRPDataLen(pipdp);
    if (pps == nullptr || pps->pnpsKept == nullptr || ulLen == 0 || EXC_CRPHasFin(pipdp)) return false;
    if (pipdp->seq != pcrClient->ulSeqToServer || pcrServer->ulSeqToServer - pipdp->seq != pps->ulKeptOffset)
        return false;
    uint32_t ulSegments = 1;
    uint32_t ulBytes = ulLen;
    NetworkPacketStorage* pnpsTail = pps->pnpsKept;
    for (NetworkPacketStorage* p = pps->pnpsKept; p != nullptr; p = EXC_NPSGetNext(p)) {
        pnpsTail = p;
        ulSegments++;
        ulBytes += EXC_NPSPayloadLen(p);
    }
    if (ulSegments > EXC_CBR_MAX_REQUEST_SEGMENTS || ulBytes > EXC_CBR_MAX_REQUEST_BYTES) return false;
    EXC_CRPFeedRequest(&pps->hf, EXC_CRPStoragePayload(pipdp->pnps), ulLen);
    EXC_NPSSetNext(pipdp->pnps, nullptr);
    EXC_NPSSetNext(pnpsTail, pipdp->pnps);
    phprc->bBuffered = 1;
    pcrClient->ulSeqToServer += ulLen;
    pcrServer->ulSeqToServer += ulLen;
    EXC_CRPSendKept(phprc, pcrServer, KEPT_NEW);
    if (pps->bTimerArmed == 0) EXC_CRPArmTimer(pps);
    return true;
}

namespace {

/*
 * The window the executor's own segments give the server, standing for the
 * client: the right edge the client last advertised, seen from ulOurAck (the
 * acknowledgement they carry, which may stand above the client's), so that
 * they never move it (RFC 9293, 3.8.6.2.2). False until the client
 * advertised one on this connection: the template's then.
 */
bool prv_ClientWindowToServer(const ConnectionRecord* pcrServer, uint32_t ulOurAck, uint16_t* pusWindow)
{
    const ProxySend* pps = pcrServer->pps;
    const ConnectionRecord* pcrClient = pcrServer->pcrNAT;
    if (pps == nullptr || pcrClient == nullptr || pps->bClientWindow == 0) return false;
    const uint32_t ulClientAck = pps->ulClientAcked + (pcrServer->ulSeqToClient - pcrClient->ulSeqToClient);
    const uint32_t ulEdge = ulClientAck + pps->usClientWindow;
    const uint32_t ulWindow = EXC_CRPSeqBefore(ulOurAck, ulEdge) ? ulEdge - ulOurAck : 0;
    *pusWindow = static_cast<uint16_t>(ulWindow < EXC_UNSCALED_WINDOW_MAX ? ulWindow : EXC_UNSCALED_WINDOW_MAX);
    return true;
}

/*
 * The operation's window raised where it would move the right edge last
 * advertised that way (*pulEdge, once *pbEdge is set) left: to the old edge,
 * at most the largest unscaled window; the new edge is noted. A window it
 * does not raise stays as the operation had it (a translated one untouched).
 */
void prv_KeepEdge(uint32_t* pulEdge, uint8_t* pbEdge, SPRC* psprc, uint16_t usCarried)
{
    uint32_t ulWindow = usCarried;
    if (*pbEdge != 0 && EXC_CRPSeqBefore(psprc->ack + ulWindow, *pulEdge)) {
        const uint32_t ulToEdge = *pulEdge - psprc->ack;
        ulWindow = ulToEdge < EXC_UNSCALED_WINDOW_MAX ? ulToEdge : EXC_UNSCALED_WINDOW_MAX;
        EXC_SPRCSetWindow(psprc, static_cast<uint16_t>(ulWindow));
    }
    const uint32_t ulEdge = psprc->ack + ulWindow;
    if (*pbEdge == 0 || EXC_CRPSeqBefore(*pulEdge, ulEdge)) *pulEdge = ulEdge;
    *pbEdge = 1;
}

/* The window an operation of the executor's own carries: the one it gives, a kept packet's own, or the template's. */
uint16_t prv_OwnWindow(const SPRC* psprc)
{
    if (psprc->bWindow != 0) return psprc->usWindow;
    if (psprc->iMod == MOD_SENDDATA && psprc->pnpsBufData != nullptr)
        return EXC_PHGetTcpWindowHostOrd(EXC_PHGetTcpHdrFromIpHdr(EXC_NPSGetData(psprc->pnpsBufData)));
    return EXC_TEMPLATE_WINDOW;
}

/* Whether an operation of the executor's own carries an acknowledgement (and with it a window). */
bool prv_OwnAcks(int32_t iMod) { return iMod != MOD_SENDRST && iMod != MOD_SENDSYN; }

/*
 * A closing pair whose sending state went back (both sides closed, every
 * byte delivered) keeps no edge: its last segments toward that side
 * advertise the largest window, which moves no edge left; no data is to
 * come that it would let through.
 */
void prv_OpenWhenGone(const ConnectionRecord* pcr, SPRC* psprc)
{
    if (EXC_CRIsClosingState(pcr->ucCurrentTCPState)) EXC_SPRCSetWindow(psprc, EXC_UNSCALED_WINDOW_MAX);
}

/* The last operation in phprc, when the fill from iBefore on added one. */
SPRC* prv_Added(HPRC* phprc, int32_t iBefore)
{
    return phprc->iNumOperations > iBefore ? &phprc->asprc[phprc->iNumOperations - 1] : nullptr;
}

}  // namespace

/*
 * An operation toward the client that carries an acknowledgement, with the
 * window usCarried, never moves the right edge advertised to the client
 * left. The edge lives in the pair's sending state (its server
 * connection's, or the one parked on r); before a state existed the
 * executor's segments carried the template's window, which a state's first
 * edge counts from.
 */
void EXC_CRPKeepEdgeToClient(ConnectionRecord* pcrClient, SPRC* psprc, uint16_t usCarried)
{
    ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    ProxySend* pps = pcrServer != nullptr && pcrServer->pps != nullptr ? pcrServer->pps : pcrClient->pps;
    if (pps == nullptr) {
        prv_OpenWhenGone(pcrClient, psprc);
        return;
    }
    if (pps->bEdgeToClient == 0) {
        pps->ulEdgeToClient = psprc->ack + EXC_TEMPLATE_WINDOW;
        pps->bEdgeToClient = 1;
    }
    prv_KeepEdge(&pps->ulEdgeToClient, &pps->bEdgeToClient, psprc, usCarried);
}

/* The same toward the server: its edge counts from the server connection's first ACK. */
void EXC_CRPKeepEdgeToServer(ConnectionRecord* pcrServer, SPRC* psprc, uint16_t usCarried)
{
    ProxySend* pps = pcrServer->pps;
    if (pps != nullptr)
        prv_KeepEdge(&pps->ulEdgeToServer, &pps->bEdgeToServer, psprc, usCarried);
    else
        prv_OpenWhenGone(pcrServer, psprc);
}

/* The same for an operation of the executor's own toward the server, when the fill from iBefore on added one. */
void EXC_CRPKeepOwnEdgeToServer(HPRC* phprc, int32_t iBefore, ConnectionRecord* pcrServer)
{
    SPRC* psprc = prv_Added(phprc, iBefore);
    if (psprc != nullptr && prv_OwnAcks(psprc->iMod)) EXC_CRPKeepEdgeToServer(pcrServer, psprc, prv_OwnWindow(psprc));
}

/*
 * Fills an operation toward the server at sequence ulSeq, acknowledging only
 * what the client acknowledged, with the client's window (kept client
 * packets too: the window they were stored with is an old one). The
 * executor's own ACK or reset on an open connection goes no further than
 * the server was sent: numbered past that, the server would find it outside
 * its window.
 */
void EXC_CRPFillOwnToServer(HPRC* phprc, ConnectionRecord* pcrServer, int32_t iMod, uint32_t ulSeq)
{
    const uint32_t ulSeqSaved = pcrServer->ulSeqToServer;
    const uint32_t ulAckSaved = pcrServer->ulSeqToClient;
    const uint32_t ulAck = prv_OurAckToServer(pcrServer);
    /* Before the server answered our SYN, a reset may be numbered in another connection's space (its old ACK). */
    const bool bEmpty = (iMod == MOD_SENDACK || iMod == MOD_SENDRST) && EXC_CRPServerOpen(pcrServer);
    uint16_t usWindow = 0;
    const bool bWindow = prv_ClientWindowToServer(pcrServer, ulAck, &usWindow);
    const uint32_t ulSent = EXC_CRPServerSentEnd(pcrServer);
    pcrServer->ulSeqToServer = bEmpty && EXC_CRPSeqBefore(ulSent, ulSeq) ? ulSent : ulSeq;
    pcrServer->ulSeqToClient = ulAck;
    const int32_t iBefore = phprc->iNumOperations;
    EXC_CRFillToServerHPRC(phprc, pcrServer, iMod);
    pcrServer->ulSeqToServer = ulSeqSaved;
    pcrServer->ulSeqToClient = ulAckSaved;
    if (bWindow && phprc->iNumOperations > iBefore) EXC_SPRCSetWindow(&phprc->asprc[phprc->iNumOperations - 1], usWindow);
    EXC_CRPKeepOwnEdgeToServer(phprc, iBefore, pcrServer);
}

/*
 * The client's acknowledgement of the answer, kept with its server
 * connection's sending state (in the client connection's numbers) when it
 * moves forward and acknowledges nothing the executor has not passed on,
 * and the window the client advertises with one that is not older. A
 * value that is not within 2^30 below the cursor (not set yet) gives way to
 * any. Whether it moved forward.
 */
bool EXC_CRPNoteClientAck(ConnectionRecord* pcrClient, const IPDataPacket* pipdp)
{
    if ((pipdp->f & EXC_TCP_ACK) == 0 || (pipdp->f & EXC_TCP_RST) != 0) return false;
    if (pcrClient->pcrNAT == nullptr || pcrClient->pcrNAT->pps == nullptr) return false;
    ProxySend* pps = pcrClient->pcrNAT->pps;
    const uint32_t ulCursor = pcrClient->ulSeqToClient;
    if (EXC_CRPSeqBefore(ulCursor, pipdp->ack)) return false;
    const bool bSet = EXC_CRPSetBehind(ulCursor, pps->ulClientAcked);
    if (bSet && EXC_CRPSeqBefore(pipdp->ack, pps->ulClientAcked)) return false;
    /* The window counts from the segment's acknowledgement: one at the same point may change it (an update). */
    pps->usClientWindow = EXC_CRPWindow(pipdp);
    pps->bClientWindow = 1;
    if (bSet && pipdp->ack == pps->ulClientAcked) return false;
    pps->ulClientAcked = pipdp->ack;
    return true;
}

void EXC_CRPNoteClientSeen(ConnectionRecord* pcrClient, uint32_t ulEnd)
{
    /* The server connection's state, or the one parked on r for the request being collected. */
    ProxySend* pps = pcrClient->pcrNAT != nullptr && pcrClient->pcrNAT->pps != nullptr ? pcrClient->pcrNAT->pps
                                                                                       : pcrClient->pps;
    if (pps == nullptr) {
        prv_KeepSeenAhead(pcrClient, ulEnd);
        return;
    }
    prv_TakeSeenAhead(pcrClient, pps);
    prv_RaiseClientSeen(pps, ulEnd);
}

bool EXC_CRPClientSeenPastCursor(const ConnectionRecord* pcrClient)
{
    const ProxySend* pps = pcrClient->pcrNAT != nullptr ? pcrClient->pcrNAT->pps : nullptr;
    return pps != nullptr && pps->bClientSeen != 0 && EXC_CRPSeqBefore(pcrClient->ulSeqToServer, pps->ulClientSeenEnd);
}

namespace {

/*
 * The server's acknowledgement over the kept packets that follow it without
 * a gap, in the client connection's numbers.
 */
uint32_t prv_KeptAckToClient(const ProxySend* pps)
{
    uint32_t ulAck = pps->ulServerAcked;
    for (NetworkPacketStorage* p = pps->pnpsKept; p != nullptr; p = EXC_NPSGetNext(p)) {
        if (EXC_CRPSeqBefore(ulAck, prv_KeptSeq(pps, p))) break;
        if (EXC_CRPSeqBefore(ulAck, prv_KeptEnd(pps, p))) ulAck = prv_KeptEnd(pps, p);
    }
    return ulAck - pps->ulKeptOffset;
}

/* r's cursor less the held bytes before it: where the bytes that went on to the server end. */
uint32_t prv_PassedCursor(const ConnectionRecord* pcrClient)
{
    uint32_t ulHeld = 0;
    for (NetworkPacketStorage* p = pcrClient->pnpsBufData; p != nullptr; p = EXC_NPSGetNext(p)) {
        if (EXC_CRPSeqBefore(pcrClient->ulSeqToServer, EXC_CRPStorageSeq(p) + EXC_NPSPayloadLen(p))) break;
        ulHeld += EXC_NPSPayloadLen(p);
    }
    return pcrClient->ulSeqToServer - ulHeld;
}

/* ulAck moved over r's held packets that follow it without a gap. */
uint32_t prv_AckOverHeld(const ConnectionRecord* pcrClient, uint32_t ulAck)
{
    for (NetworkPacketStorage* p = pcrClient->pnpsBufData; p != nullptr; p = EXC_NPSGetNext(p)) {
        const uint32_t ulSeq = EXC_CRPStorageSeq(p);
        if (EXC_CRPSeqBefore(ulAck, ulSeq)) break;
        if (EXC_CRPSeqBefore(ulAck, ulSeq + EXC_NPSPayloadLen(p))) ulAck = ulSeq + EXC_NPSPayloadLen(p);
    }
    return ulAck;
}

/*
 * A server's acknowledgement in the client connection's numbers. The
 * splice's offset is the difference of the two cursors toward the server,
 * r's taken where the bytes that went end (ulPassed, see prv_PassedCursor).
 */
uint32_t prv_ToClientNumbers(const ConnectionRecord* pcrClient, uint32_t ulPassed, uint32_t ulServerAck)
{
    return ulServerAck - (pcrClient->pcrNAT->ulSeqToServer - ulPassed);
}

/*
 * A server's acknowledgement in the client connection's numbers, as it goes
 * translated: from where the bytes that went end, over r's held packets once
 * it reaches them (see EXC_CRPAckOverHeldToClient).
 */
uint32_t prv_ServerAckInClientNumbers(const ConnectionRecord* pcrClient, uint32_t ulServerAck)
{
    const uint32_t ulPassed = prv_PassedCursor(pcrClient);
    const uint32_t ulAck = prv_ToClientNumbers(pcrClient, ulPassed, ulServerAck);
    return EXC_CRPSeqBefore(ulAck, ulPassed) ? ulAck : prv_AckOverHeld(pcrClient, ulAck);
}

/*
 * The acknowledgement the executor itself gives the client: only bytes it
 * keeps or the server acknowledged, never past r's cursor. Before the server
 * connection is open every byte before the cursor is held. Once it is open:
 * the server's last acknowledgement over the kept and held packets that
 * follow it without a gap, or what was already given if higher (those bytes
 * stay kept until the server has them); a client FIN the executor took
 * itself is covered once every byte before it is. A value more than 2^30
 * behind the cursor is no acknowledgement (a state made late): the cursor.
 */
uint32_t prv_OurAckToClient(const ConnectionRecord* pcrClient)
{
    const uint32_t ulCursor = pcrClient->ulSeqToServer;
    const ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    if (!EXC_CRPServerOpen(pcrServer)) return ulCursor;
    const ProxySend* pps = pcrServer->pps;
    const uint32_t ulServerHas =
        pps != nullptr ? prv_KeptAckToClient(pps) : EXC_CRPServerAckToClient(pcrClient);
    uint32_t ulAck = prv_AckOverHeld(pcrClient, ulServerHas);
    if (pps != nullptr && pps->bAckGiven != 0 && EXC_CRPSeqBefore(ulAck, pps->ulAckGiven)) ulAck = pps->ulAckGiven;
    const bool bOwnFinTaken = EXC_CRIsClosingState(pcrClient->ucCurrentTCPState) && !EXC_CRPSpliced(pcrClient);
    if (bOwnFinTaken && ulAck + 1 == ulCursor) ulAck = ulCursor;
    if (EXC_CRPSeqBefore(ulCursor, ulAck) || !EXC_CRPSetBehind(ulCursor, ulAck)) return ulCursor;
    return ulAck;
}

}  // namespace

/*
 * The server's last acknowledgement (s.ack, see EXC_CRPNoteServerAck) in the
 * client connection's numbers: what the server has when nothing is kept.
 */
uint32_t EXC_CRPServerAckToClient(const ConnectionRecord* pcrClient)
{
    return prv_ToClientNumbers(pcrClient, prv_PassedCursor(pcrClient), pcrClient->pcrNAT->ack);
}

/*
 * The server's acknowledgement, once its connection is open, remembered in
 * its record's ack when it moves forward and acknowledges nothing not sent:
 * what the server has when no sending state says so. A value not within
 * 2^30 below the cursor (not set yet) gives way to any.
 */
void EXC_CRPNoteServerAck(ConnectionRecord* pcrServer, const IPDataPacket* pipdp)
{
    if ((pipdp->f & EXC_TCP_ACK) == 0 || (pipdp->f & EXC_TCP_RST) != 0 || !EXC_CRPServerOpen(pcrServer)) return;
    if (EXC_CRPSeqBefore(pcrServer->ulSeqToServer, pipdp->ack)) return;
    if (!EXC_CRPSetBehind(pcrServer->ulSeqToServer, pcrServer->ack) || EXC_CRPSeqBefore(pcrServer->ack, pipdp->ack))
        pcrServer->ack = pipdp->ack;
}

/* Notes an acknowledgement that goes to the client, with the current server connection's sending state. */
void EXC_CRPNoteAckGiven(ConnectionRecord* pcrClient, uint32_t ulAck)
{
    ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    if (pcrServer == nullptr || pcrServer->pps == nullptr) return;
    ProxySend* pps = pcrServer->pps;
    if (pps->bAckGiven != 0 && !EXC_CRPSeqBefore(pps->ulAckGiven, ulAck)) return;
    pps->ulAckGiven = ulAck;
    pps->bAckGiven = 1;
}

/* Fills the executor's own operation toward the client, acknowledging only what prv_OurAckToClient allows. */
void EXC_CRPFillOwnToClient(HPRC* phprc, ConnectionRecord* pcrClient, int32_t iMod)
{
    const uint32_t ulSaved = pcrClient->ulSeqToServer;
    const uint32_t ulAck = prv_OurAckToClient(pcrClient);
    pcrClient->ulSeqToServer = ulAck;
    const int32_t iBefore = phprc->iNumOperations;
    EXC_CRFillToClientHPRC(phprc, pcrClient, iMod);
    pcrClient->ulSeqToServer = ulSaved;
    EXC_CRPNoteAckGiven(pcrClient, ulAck);
    /*
     * Once the server connection is open, the client's window is the
     * server's, as its translated segments say, a closed one too: ours must
     * not shut it down to the template's (a client that recovers from a loss
     * would send a segment or two per round trip), nor open one the server
     * closed, beyond the edge the client was given before.
     */
    const ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    SPRC* psprc = prv_Added(phprc, iBefore);
    if (psprc == nullptr) return;
    if (EXC_CRPServerOpen(pcrServer) && pcrServer->pps != nullptr) EXC_SPRCSetWindow(psprc, pcrServer->pps->usServerWindow);
    if (prv_OwnAcks(iMod)) EXC_CRPKeepEdgeToClient(pcrClient, psprc, prv_OwnWindow(psprc));
}

/*
 * A server's acknowledgement toward a client whose record holds bytes the
 * server has not had: the splice's offset counts those bytes, so it is
 * taken from where the bytes that went end, and the held bytes are covered
 * only once the server has every byte before them (the executor has them).
 */
void EXC_CRPAckOverHeldToClient(ConnectionRecord* pcrClient, uint32_t ulServerAck, SPRC* psprc)
{
    if (pcrClient->pnpsBufData == nullptr || pcrClient->pcrNAT == nullptr) return;
    psprc->ack = prv_ServerAckInClientNumbers(pcrClient, ulServerAck);
}

bool EXC_CRPServerAckTellsClientNothing(const ConnectionRecord* pcrClient, const IPDataPacket* pipdp)
{
    const ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    const ProxySend* pps = pcrServer != nullptr ? pcrServer->pps : nullptr;
    if (pps == nullptr || pps->bAckGiven == 0 || pps->bEdgeToClient == 0) return false;
    const bool bPure = (pipdp->f & (EXC_TCP_ACK | EXC_TCP_SYN | EXC_TCP_FIN | EXC_TCP_RST)) == EXC_TCP_ACK &&
                       EXC_CRPDataLen(pipdp) == 0;
    if (!bPure || !EXC_CRPSeqBefore(prv_ServerAckInClientNumbers(pcrClient, pipdp->ack), pps->ulAckGiven)) return false;
    /* Raised to what was given, it would carry its window from there: passed only when that opens the window further. */
    return !EXC_CRPSeqBefore(pps->ulEdgeToClient, pps->ulAckGiven + EXC_CRPWindow(pipdp));
}

/*
 * A translated segment toward the client never acknowledges less than the
 * client was already given (a server's late ACK): the higher one goes.
 */
void EXC_CRPRaiseAckToClient(ConnectionRecord* pcrClient, SPRC* psprc)
{
    const ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    const ProxySend* pps = pcrServer != nullptr ? pcrServer->pps : nullptr;
    if (pps != nullptr && pps->bAckGiven != 0 && EXC_CRPSeqBefore(psprc->ack, pps->ulAckGiven))
        psprc->ack = pps->ulAckGiven;
    EXC_CRPNoteAckGiven(pcrClient, psprc->ack);
}

namespace {

/* ---- sending */

/* Frees the kept packets the server's acknowledgement covers whole (a part acknowledged stays whole). */
void prv_FreeAcknowledged(ProxySend* pps)
{
    while (pps->pnpsKept != nullptr && !EXC_CRPSeqBefore(pps->ulServerAcked, prv_KeptEnd(pps, pps->pnpsKept))) {
        NetworkPacketStorage* pnps = pps->pnpsKept;
        pps->pnpsKept = EXC_NPSGetNext(pnps);
        EXC_NPSSetNext(pnps, nullptr);
        EXC_PHFreeNetworkPacketStorage(pnps);
    }
}

/* Whether a kept packet ending at ulEnd lies within the server's window. */
bool prv_InServerWindow(const ProxySend* pps, uint32_t ulEnd)
{
    return !EXC_CRPSeqBefore(EXC_CRPServerEdge(pps), ulEnd);
}

}  // namespace

/*
 * Sends kept packets on clones, one operation for a run without a gap:
 * KEPT_NEW those not sent yet, KEPT_ALL from the first kept packet on, both
 * within the server's window; KEPT_HEAD the first kept packet alone. A
 * retransmission's first packet also goes beyond the window (a closed
 * window is probed by the timer), and so does a new first packet when
 * nothing else is on the way and the window is open but smaller than it, so
 * that a small window cannot stall the request. Whether something was sent.
 */
bool EXC_CRPSendKept(HPRC* phprc, ConnectionRecord* pcrServer, KeptSend eHow)
{
    ProxySend* pps = pcrServer->pps;
    SPRC* psprc = EXC_HPRCFreeOperation(phprc);
    if (psprc == nullptr || pps == nullptr || pps->pnpsKept == nullptr) return false;
    const uint32_t ulFrom = eHow == KEPT_NEW ? pps->ulSentEnd : prv_KeptSeq(pps, pps->pnpsKept);
    /* Beyond the window: a retransmission's first packet, or a new one into an open window with nothing on the way. */
    const bool bNothingOnTheWay = pps->ulSentEnd == pps->ulServerAcked;
    const bool bMayProbe = eHow != KEPT_NEW || (bNothingOnTheWay && pps->usServerWindow != 0);
    NetworkPacketStorage* pnpsFirst = nullptr;
    NetworkPacketStorage* pnpsLast = nullptr;
    uint32_t ulFirstSeq = 0;
    uint32_t ulNext = 0;
    for (NetworkPacketStorage* p = pps->pnpsKept; p != nullptr; p = EXC_NPSGetNext(p)) {
        const uint32_t ulSeq = prv_KeptSeq(pps, p);
        const uint32_t ulEnd = prv_KeptEnd(pps, p);
        if (EXC_CRPSeqBefore(ulSeq, ulFrom) && pnpsFirst == nullptr) continue;
        const bool bFirst = pnpsFirst == nullptr;
        if (!bFirst && ulSeq != ulNext) break;
        if (!prv_InServerWindow(pps, ulEnd) && !(bFirst && bMayProbe)) break;
        NetworkPacketStorage* pnpsClone = EXC_NPSClonePayload(p);
        if (pnpsClone == nullptr) break;
        if (bFirst) {
            pnpsFirst = pnpsClone;
            ulFirstSeq = ulSeq;
        } else {
            EXC_NPSSetNext(pnpsLast, pnpsClone);
        }
        pnpsLast = pnpsClone;
        ulNext = ulEnd;
        if (eHow == KEPT_HEAD) break;
    }
    if (pnpsFirst == nullptr) return false;
    psprc->pnpsBufData = pnpsFirst;
    EXC_CRPFillOwnToServer(phprc, pcrServer, MOD_SENDDATA, ulFirstSeq);
    if (EXC_CRPSeqBefore(pps->ulSentEnd, ulNext)) pps->ulSentEnd = ulNext;
    if (pps->bTimerArmed == 0) EXC_CRPArmTimer(pps);
    return true;
}

/* Our SYN to the server again, with the same initial number. */
void EXC_CRPSendSynAgain(HPRC* phprc, ConnectionRecord* pcrServer)
{
    EXC_CRPFillOwnToServer(phprc, pcrServer, MOD_SENDSYN, pcrServer->ulSeqToServer - 1);
}

/* The executor's own ACK to the server. */
void EXC_CRPSendOwnAck(HPRC* phprc, ConnectionRecord* pcrServer)
{
    EXC_CRPFillOwnToServer(phprc, pcrServer, MOD_SENDACK, pcrServer->ulSeqToServer);
}

/*
 * A server segment's acknowledgement, once its connection is open: kept
 * packets it covers go and the timer starts again; a duplicate ACK at the
 * first kept packet (nothing but the ACK, the window unchanged) has it sent
 * again; a wider window lets more go.
 */
void EXC_CRPTakeServerAck(ConnectionRecord* pcrServer, const IPDataPacket* pipdp, HPRC* phprc)
{
    ProxySend* pps = pcrServer->pps;
    if (pps == nullptr || !EXC_CRPServerOpen(pcrServer)) return;
    if ((pipdp->f & EXC_TCP_ACK) == 0 || (pipdp->f & EXC_TCP_RST) != 0) return;
    const uint32_t ulAck = pipdp->ack;
    if (EXC_CRPSeqBefore(pcrServer->ulSeqToServer, ulAck) || EXC_CRPSeqBefore(ulAck, pps->ulServerAcked)) return;
    const uint16_t usWindow = EXC_CRPWindow(pipdp);
    pps->bServerAnswered = 1;
    /* What went into a closed window were probes, not taken past the acknowledgement: it goes again as it opens. */
    if (pps->usServerWindow == 0 && usWindow != 0) pps->ulSentEnd = ulAck;
    if (ulAck != pps->ulServerAcked) {
        pps->ulServerAcked = ulAck;
        pps->usServerWindow = usWindow;
        pps->bDupResent = 0;
        pps->bSynAckResent = 0;
        prv_FreeAcknowledged(pps);
        prv_RestartTimer(pps);
        EXC_CRPSendKept(phprc, pcrServer, KEPT_NEW);
        return;
    }
    /*
     * A closed window's ACK answers a probe: it tells of no loss. Nor does one
     * below the first kept packet: the bytes missing there were passed on,
     * the client's to send again, and sending ours again on every such ACK
     * would only bring the next. One run of duplicate ACKs sends the packet
     * once: a server answers every copy it gets with another duplicate ACK,
     * so a resend per ACK would feed itself for ever (the timer still tries
     * again if that copy is lost).
     */
    const bool bDuplicate = EXC_CRPDataLen(pipdp) == 0 && (pipdp->f & (EXC_TCP_SYN | EXC_TCP_FIN)) == 0 &&
                            usWindow == pps->usServerWindow && usWindow != 0 && pps->pnpsKept != nullptr &&
                            EXC_CRPSeqBefore(ulAck, pps->ulSentEnd) &&
                            !EXC_CRPSeqBefore(ulAck, prv_KeptSeq(pps, pps->pnpsKept));
    pps->usServerWindow = usWindow;
    const bool bResend = bDuplicate && pps->bDupResent == 0;
    if (bResend) pps->bDupResent = 1;
    EXC_CRPSendKept(phprc, pcrServer, bResend ? KEPT_HEAD : KEPT_NEW);
}

namespace {

/*
 * Frees the buffered packets that are not wholly before r's cursor: they lie
 * past a gap, were never acknowledged, and the client sends them again.
 */
void prv_CutAtCursor(ConnectionRecord* pcr)
{
    NetworkPacketStorage* pnpsLast = EXC_CRPLastBeforeCursor(pcr);
    NetworkPacketStorage* pnpsPast = pnpsLast == nullptr ? pcr->pnpsBufData : EXC_NPSGetNext(pnpsLast);
    if (pnpsPast == nullptr) return;
    if (pnpsLast == nullptr)
        pcr->pnpsBufData = nullptr;
    else
        EXC_NPSSetNext(pnpsLast, nullptr);
    EXC_PHFreeNetworkPacketStorage(pnpsPast);
}

/*
 * The client's FIN went to the server behind its request: it takes its
 * number in both cursors, and the client side closes as a passed FIN does
 * (the state the FIN would have taken it to, counted finishing).
 */
void prv_PassBufferedFin(ConnectionRecord* pcrClient, ConnectionRecord* pcrServer, uint8_t ucFinFlags)
{
    pcrClient->ulSeqToServer += 1;
    pcrServer->ulSeqToServer += 1;
    pcrClient->ucPreviousTCPState = pcrClient->ucCurrentTCPState;
    pcrClient->ucCurrentTCPState = (ucFinFlags & EXC_TCP_ACK) != 0 ? EXC_TCPS_TIMWT : EXC_TCPS_LSTAK;
    EXC_CRPReleaseUse(pcrClient);
    EXC_CRCountFinishing(pcrClient, EXC_CRFinishingLabels{"CR15.1A", "CR15.2PA", "CR15.1F", "CR15.2FF"});
}

/* Whether the bytes are all CR and LF: empty lines, or a part of them. */
bool prv_OnlyLineEnds(const uint8_t* puc, uint32_t ulLen)
{
    for (uint32_t i = 0; i < ulLen; i++)
        if (puc[i] != '\r' && puc[i] != '\n') return false;
    return true;
}

/*
 * Feeds r's chain to the framer up to the end of the request it begins or
 * continues, and cuts it there: what follows begins the next request, which
 * is judged before it goes. r keeps the part that goes; the rest is
 * returned (null when nothing follows). A packet the end falls in is split:
 * a copy of its head goes, the packet keeps the rest (without memory for the
 * copy it goes whole, and its next request with it).
 */
NetworkPacketStorage* prv_CutAtRequestEnd(ConnectionRecord* pcr, HttpFraming* phf)
{
    /* Empty lines before a request go with it: they end no request, so no cut follows them. */
    bool bOnlyEmptyLines = EXC_HFAtRequestStart(phf);
    NetworkPacketStorage* pnpsPrev = nullptr;
    for (NetworkPacketStorage* p = pcr->pnpsBufData; p != nullptr; pnpsPrev = p, p = EXC_NPSGetNext(p)) {
        const uint32_t ulLen = EXC_NPSPayloadLen(p);
        if (ulLen == 0) continue;
        if (pnpsPrev != nullptr && !bOnlyEmptyLines && EXC_HFAtRequestStart(phf)) {
            EXC_NPSSetNext(pnpsPrev, nullptr);
            return p;
        }
        const uint8_t* puc = EXC_CRPStoragePayload(p);
        if (bOnlyEmptyLines) bOnlyEmptyLines = prv_OnlyLineEnds(puc, ulLen);
        const uint32_t ulTaken = EXC_HFRequestBytes(phf, puc, ulLen);
        if (ulTaken >= ulLen) continue;
        NetworkPacketStorage* pnpsHead = EXC_HFRequestsUnreadable(phf) ? nullptr : EXC_NPSCopyHead(p, ulTaken);
        if (pnpsHead == nullptr || !EXC_NPSDropPayloadFront(p, ulTaken)) {
            EXC_PHFreeNetworkPacketStorage(pnpsHead);
            EXC_CRPFeedRequest(phf, puc + ulTaken, ulLen - ulTaken);
            continue;
        }
        if (pnpsPrev == nullptr)
            pcr->pnpsBufData = pnpsHead;
        else
            EXC_NPSSetNext(pnpsPrev, pnpsHead);
        return p;
    }
    return nullptr;
}

}  // namespace

/*
 * Hands r's buffered request to s, behind what s keeps, and sends what the
 * server's window allows from s's cursor on; the chain leaves r, up to the
 * end of the request (r holds what follows it). Whether something was sent.
 */
bool EXC_CRPSendChain(HPRC* phprc, ConnectionRecord* pcrClient, ConnectionRecord* pcrServer)
{
    const bool bWaiting = pcrClient->pnpsBufData != nullptr;
    /* The request's first byte was acknowledged only with a state to deliver it. */
    ProxySend* pps = EXC_CRPSendState(pcrServer);
    EXC_ASSERT(pps != nullptr || !bWaiting);
    if (pps == nullptr) return false;
    prv_CutAtCursor(pcrClient);
    if (pcrClient->pnpsBufData == nullptr) {
        /* Nothing before the cursor: the request no longer waits either. */
        if (bWaiting) EXC_CRPLeaveWaitingUnlessAhead(pcrClient);
        return false;
    }
    /* A sticky port starts no new request: everything goes to its server. */
    const bool bCut = pcrServer->psrv != nullptr && pcrServer->psrv->pport->ulStickyTime == 0;
    NetworkPacketStorage* pnpsRest = bCut ? prv_CutAtRequestEnd(pcrClient, &pps->hf) : nullptr;
    NetworkPacketStorage* pnpsChain = pcrClient->pnpsBufData;
    NetworkPacketStorage* pnpsFin = pnpsRest == nullptr ? EXC_CRPChainFin(pcrClient) : nullptr;
    const uint8_t ucFinFlags = pnpsFin != nullptr ? EXC_CRPStorageFlags(pnpsFin) : 0;
    EXC_TRACEM(5, EXC_LOGMASK_COUNTERS, "gpa()/BgnPrxy: before chain: ZT_TO_SERVER_BYTES=%d(0x%X)\n",
               pcrServer->ulSeqToServer, pcrServer->ulSeqToServer);
    const uint32_t ulChainSeq = pcrServer->ulSeqToServer;
    /* One offset for the server connection's life: both cursors of a direction move together. */
    pps->ulKeptOffset = ulChainSeq - EXC_CRPStorageSeq(pnpsChain);
    if (pps->pnpsKept == nullptr) {
        pps->pnpsKept = pnpsChain;
        pps->ulSentEnd = ulChainSeq;
    } else {
        NetworkPacketStorage* pnpsTail = pps->pnpsKept;
        while (EXC_NPSGetNext(pnpsTail) != nullptr) pnpsTail = EXC_NPSGetNext(pnpsTail);
        EXC_NPSSetNext(pnpsTail, pnpsChain);
    }
    pcrServer->ulSeqToServer += EXC_PHGetChainedTcpDataLen(pnpsChain);
    EXC_TRACEM(5, EXC_LOGMASK_COUNTERS, "gpa()/BgnPrxy: after  chain: ZT_TO_SERVER_BYTES=%d(0x%X)\n",
               pcrServer->ulSeqToServer, pcrServer->ulSeqToServer);
    pcrClient->pnpsBufData = pnpsRest;
    /*
     * The place now holds only what the client sent behind the request: it
     * counts in its address's share again, as bytes the client may still be
     * sending, until they are judged a whole request that waits only for the
     * answers owed (prv_JudgeHeld takes it out again).
     */
    if (pnpsRest == nullptr)
        EXC_CRPLeaveWaitingUnlessAhead(pcrClient);
    else if (EXC_CRPServerOpen(pcrServer))
        EXC_PWJoinShare(&peTheZTExecutor->proxyWaiting, pcrClient);
    if (pnpsFin != nullptr) prv_PassBufferedFin(pcrClient, pcrServer, ucFinFlags);
    const bool bSent = EXC_CRPServerOpen(pcrServer) && EXC_CRPSendKept(phprc, pcrServer, KEPT_NEW);
    if (pps->bTimerArmed == 0) EXC_CRPArmTimer(pps);
    return bSent;
}

namespace {

/*
 * A due timer of a server-side record: our SYN again, or the kept request
 * from its start (its first packet also beyond a closed window), until the
 * tries are spent; then the client (and an open server connection) get a
 * reset and the pair ends.
 */
void prv_TimerDue(ProxySend* pps, HPRC* phprc)
{
    ConnectionRecord* pcrServer = pps->pcr;
    ConnectionRecord* pcrClient = pcrServer->pcrNAT;
    const bool bSynSent = pcrServer->ucCurrentTCPState == EXC_TCPS_SNSNT;
    if (pcrClient == nullptr || (!bSynSent && pps->pnpsKept == nullptr)) {
        /* Nothing left to deliver: an orphan's packets go, the record expires by itself. */
        EXC_PHFreeNetworkPacketStorage(pps->pnpsKept);
        pps->pnpsKept = nullptr;
        if (pcrClient == nullptr) EXC_CRPFreeAhead(pps);
        EXC_CRPDisarmTimer(pps);
        return;
    }
    const uint8_t ucRetries = bSynSent ? EXC_CBR_SYN_RETRIES : EXC_CBR_DATA_RETRIES;
    /* A server that answers the probes of its closed window is alive: they do not count, however long it stays shut. */
    const bool bProbeAnswered = !bSynSent && pps->usServerWindow == 0 && pps->bServerAnswered != 0;
    pps->bServerAnswered = 0;
    if (!bProbeAnswered && pps->ucTries >= ucRetries) {
        EXC_TRACE(2, "gpa/pxy: server %x(%d) does not answer, resetting client %x(%d)\n", pcrServer->clientAddr,
                  EXC_Ntohs(pcrServer->usClientPort), pcrClient->clientAddr, EXC_Ntohs(pcrClient->usClientPort));
        EXC_CRFillToClientHPRC(phprc, pcrClient, MOD_SENDRST);
        if (!bSynSent) EXC_CRPFillOwnToServer(phprc, pcrServer, MOD_SENDRST, pcrServer->ulSeqToServer);
        /* No segment stepped the record: its state before is its state now. */
        pcrServer->ucPreviousTCPState = pcrServer->ucCurrentTCPState;
        EXC_CRPEndPair(&pcrServer, false);
        return;
    }
    if (!bProbeAnswered) pps->ucTries++;
    if (bSynSent) {
        /* A new try: an ACK that misses this SYN may bring it again at once. */
        pps->bSynResent = 0;
        EXC_CRPSendSynAgain(phprc, pcrServer);
    } else {
        EXC_CRPSendKept(phprc, pcrServer, KEPT_ALL);
    }
    EXC_CRPArmTimer(pps);
}

}  // namespace

uint32_t EXC_CRProxyTick(ProxyTimers* pt, HPRC* ahprc, uint32_t ulMax)
{
    uint32_t ulWritten = 0;
    ProxySend* pps = pt->ppsFirst;
    while (pps != nullptr && ulWritten < ulMax) {
        /* Ending a pair gives this state back and deletes a client-side record (a parked state is never armed). */
        ProxySend* ppsNext = pps->ppsTimerNext;
        if (prv_Due(pt->ulTicks, pps->ulTimerDue)) {
            HPRC* phprc = &ahprc[ulWritten++];
            std::memset(phprc, 0, sizeof(*phprc));
            prv_TimerDue(pps, phprc);
        }
        pps = ppsNext;
    }
    return ulWritten;
}

/*
 * Once both sides have closed, the server has every kept byte and the
 * client every byte of the server's (its FIN too), no request can come,
 * nothing is left to send again and the executor's own ACKs to the server
 * can no longer cover a byte the client lacks: the sending state and its
 * framing go back to the pool, so that the pool follows the connections
 * still in use rather than those waiting to be collected. The rest of the
 * pair's life needs only the server's acknowledgement, which its record
 * keeps.
 */
void EXC_CRPGiveBackWhenDone(ConnectionRecord* pcrServer)
{
    const ProxySend* pps = pcrServer->pps;
    const ConnectionRecord* pcrClient = pcrServer->pcrNAT;
    if (pps == nullptr || pcrClient == nullptr || pps->pnpsKept != nullptr || pcrClient->pnpsBufData != nullptr) return;
    if (!EXC_CRIsClosingState(pcrClient->ucCurrentTCPState) || !EXC_CRPSpliced(pcrClient)) return;
    if (!EXC_CRPServerClosed(pcrClient) || pps->ulClientAcked != pcrClient->ulSeqToClient) return;
    EXC_CRProxyRecordGone(pcrServer);
}

void EXC_CRProxyRecordGone(ConnectionRecord* pcr)
{
    ProxySend* pps = pcr->pps;
    if (pps == nullptr || peTheZTExecutor == nullptr) return;
    EXC_PHFreeNetworkPacketStorage(pps->pnpsKept);
    EXC_CRPFreeAhead(pps);
    EXC_CRPDisarmTimer(pps);
    pcr->pps = nullptr;
    EXC_MPUseGiveBack(&peTheZTExecutor->proxySendUse, EXC_MPElementOf(pps));
}
