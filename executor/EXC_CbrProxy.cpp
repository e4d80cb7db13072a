/*
 * The content-based-routing proxy: the branch of EXC_CRGetPacketAction for
 * ports with bCbrProxy, its translating send-operation fillers and the
 * in-order request buffer.
 *
 * A proxied connection is a pair of records. The client-side record r is the
 * listening record made at the client's SYN; it holds the server once
 * chosen, the buffered request (pnpsBufData) and bSendACK. The server-side
 * record s is r's NAT partner, made when the request is complete; the
 * executor opens it with a SYN of its own.
 *
 * Cursors (host order). r.ulSeqToServer: next sequence expected from the
 * client; r.ulSeqToClient: next sequence the executor uses toward the
 * client. s.ulSeqToServer: next sequence toward the server; s.ulSeqToClient:
 * next sequence expected from the server. Once both sides are established
 * the difference between the two cursors of a direction is that direction's
 * translation offset, and every change moves both cursors of a direction by
 * the same amount. Sequence numbers wrap: they are compared as the signed
 * difference of two 32-bit numbers, never as plain unsigned numbers.
 *
 * The buffered request is a chain of the received packets in ascending
 * sequence order, each sequence number held once; it belongs to r until it
 * is sent, when s keeps it until the server acknowledges it (see "the kept
 * request" below), or until r is deleted. r.ulSeqToServer only
 * moves over data that has arrived without a gap, so the executor never
 * acknowledges bytes it has not got, and a buffered segment past that cursor
 * can always be dropped: the client sends its bytes again. Once the server
 * connection is open, the ACKs the executor itself sends the client go no
 * further than the bytes it keeps or the server acknowledged
 * (prv_OurAckToClient). A client's FIN
 * that comes with or after a request that is not yet spliced waits at the
 * end of the chain and goes to the server after the request; it is counted
 * in the cursors when it is sent. One past a gap waits for the bytes before it.
 *
 * Each server connection reads the framing of what passes on it (its
 * ProxySend's hf, EXC_HttpFraming.h): request bytes as they go to the
 * server, answer bytes as they go to the client, each once, in order. The
 * bytes after a request's end are held and judged as the next request;
 * one for another server waits until the old connection owes the client
 * nothing. Without a sending state, or where the framing cannot be read,
 * everything goes to the current server.
 *
 * The executor is the client's TCP endpoint until the splice: a client
 * segment is acted on only inside the window the client was given (the
 * executor's own, or the server's once its connection is open), the
 * handshake completes only with an ACK of the executor's SYN-ACK, and a
 * server segment before the server's SYN-ACK is dropped.
 *
 * Everything runs with lockConfig held by the caller; deletions take
 * lockConnectionTable, affinity releases lockAffinity.
 */
#include "EXC_CbrProxy.h"

#include <cstring>

#include "EXC_ClientData.h"
#include "EXC_Cluster.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_Host.h"
#include "EXC_Log.h"
#include "EXC_PacketStorage.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_Types.h"

namespace {

/*
 * The translating fillers, the proxy's own. Toward the server (s the
 * server-side record): the client's packet with its sequence and
 * acknowledgement numbers moved into the server connection's space. Toward
 * the client (c the client-side record): the server's packet moved into the
 * client connection's space.
 */
void prv_FillToServerSeqAckHPRC(HPRC* phprc, ConnectionRecord* pcrServer, int32_t iMod, IPDataPacket* pipdp);
void prv_FillToClientSeqAckHPRC(HPRC* phprc, ConnectionRecord* pcrClient, int32_t iMod, IPDataPacket* pipdp);

/*
 * Buffers the packet in the client-side record's request, in sequence
 * order, and moves the record's cursor over what now follows it without a
 * gap: EXC_PROCESS_PKT (the HPRC's bBuffered set), or EXC_DISCARD_PKT for a
 * segment the chain holds already.
 */
int32_t prv_bufferNetworkData(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc);
int32_t prv_bufferInOrder(ConnectionRecord* pcr, IPDataPacket* pipdp);

/* a comes before b in sequence space. */
inline bool prv_SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

inline bool prv_IsServerSide(const ConnectionRecord* pcr) { return (pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0; }

inline uint32_t prv_DataLen(const IPDataPacket* pipdp) { return pipdp->dlen > 0 ? static_cast<uint32_t>(pipdp->dlen) : 0; }

/* The TCP sequence number of a stored packet (its headers were checked when it arrived). */
uint32_t prv_StorageSeq(NetworkPacketStorage* pnps)
{
    uint8_t* pucTcp = EXC_PHGetTcpHdrFromIpHdr(EXC_NPSGetData(pnps));
    return EXC_Ntohl(EXC_PHRead32(pucTcp + offsetof(TcpHdr, ulSeq)));
}

/* The TCP flags of a stored packet. */
uint8_t prv_StorageFlags(NetworkPacketStorage* pnps)
{
    return EXC_PHGetTcpHdrFromIpHdr(EXC_NPSGetData(pnps))[offsetof(TcpHdr, ucFlags)];
}

/* The sequence number past a stored packet: its data, and its FIN, which takes a number of its own. */
uint32_t prv_StorageEnd(NetworkPacketStorage* pnps)
{
    const uint32_t ulFin = (prv_StorageFlags(pnps) & EXC_TCP_FIN) != 0 ? 1 : 0;
    return prv_StorageSeq(pnps) + EXC_NPSPayloadLen(pnps) + ulFin;
}

inline bool prv_HasFin(const IPDataPacket* pipdp) { return (pipdp->f & EXC_TCP_FIN) != 0; }

/* A stored packet's TCP payload. */
const uint8_t* prv_StoragePayload(NetworkPacketStorage* pnps)
{
    return EXC_NPSGetData(pnps) + EXC_PHGetTcpIpHeaderLength(pnps);
}

/*
 * The framing of the client record's server connection, or null: without a
 * sending state nothing is read, and the connection stays with its server.
 */
HttpFraming* prv_Framing(const ConnectionRecord* pcrClient)
{
    const ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    return pcrServer != nullptr && pcrServer->pps != nullptr ? &pcrServer->pps->hf : nullptr;
}

/*
 * The client's server connection began to close (at rest, by the server's
 * FIN): no request can go on it any more, and nothing more is owed on it.
 */
bool prv_ServerClosed(const ConnectionRecord* pcrClient)
{
    const ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    return pcrServer != nullptr && EXC_CRIsClosingState(pcrServer->ucCurrentTCPState);
}

/* Feeds request bytes to the framer, across the ends of the requests they hold. */
void prv_FeedRequest(HttpFraming* phf, const uint8_t* puc, uint32_t ulLen)
{
    while (ulLen > 0) {
        const uint32_t ulTaken = EXC_HFRequestBytes(phf, puc, ulLen);
        if (ulTaken == 0 || ulTaken > ulLen) return;
        puc += ulTaken;
        ulLen -= ulTaken;
    }
}

/*
 * Bytes that passed past a gap, in a body of known length: the framer counts
 * them with stand-in bytes (a body's content is not read). Anywhere else
 * the stand-ins make the framing unreadable, which keeps the server.
 */
void prv_FeedUnseen(HttpFraming* phf, bool bRequest, uint32_t ulLen)
{
    static const uint8_t kaucUnseen[64] = {};
    while (ulLen > 0) {
        const uint32_t ulPiece = ulLen < sizeof(kaucUnseen) ? ulLen : static_cast<uint32_t>(sizeof(kaucUnseen));
        if (bRequest)
            prv_FeedRequest(phf, kaucUnseen, ulPiece);
        else
            EXC_HFAnswerBytes(phf, kaucUnseen, ulPiece);
        ulLen -= ulPiece;
    }
}

/* The bytes of a passing segment past its direction's cursor, fed once, in order (a gap before them unseen). */
void prv_FeedPassing(HttpFraming* phf, bool bRequest, uint32_t ulCursor, const IPDataPacket* pipdp)
{
    const uint32_t ulLen = prv_DataLen(pipdp);
    if (phf == nullptr || ulLen == 0 || !prv_SeqBefore(ulCursor, pipdp->seq + ulLen)) return;
    uint32_t ulSkip = 0;
    if (prv_SeqBefore(ulCursor, pipdp->seq))
        prv_FeedUnseen(phf, bRequest, pipdp->seq - ulCursor);
    else
        ulSkip = ulCursor - pipdp->seq;
    const uint8_t* puc = prv_StoragePayload(pipdp->pnps) + ulSkip;
    if (bRequest)
        prv_FeedRequest(phf, puc, ulLen - ulSkip);
    else
        EXC_HFAnswerBytes(phf, puc, ulLen - ulSkip);
}

/* The server connection has answered the executor's SYN. */
inline bool prv_ServerOpen(const ConnectionRecord* pcrServer)
{
    return pcrServer != nullptr && pcrServer->ucCurrentTCPState > EXC_TCPS_SNRCV;
}

/* The record's buffered request no longer waits: its place goes back. */
void prv_LeaveWaiting(ConnectionRecord* pcr)
{
    EXC_PWGiveBack(&peTheZTExecutor->proxyWaiting, pcr);
}

/* An operation on the received packet alone: {MOD_NONE, iDst}. */
void prv_AppendNone(HPRC* phprc, int32_t iDst, NetworkPacketStorage* pnps)
{
    SPRC* psprc = EXC_HPRCNextOperation(phprc);
    if (psprc == nullptr) return;
    psprc->iMod = MOD_NONE;
    psprc->iDst = iDst;
    psprc->pnpsBufData = pnps;
}

/* The server's and its port's active count, one up or down for the client record of a kept-alive connection. */
void prv_CountActive(Server* ps, bool bUp)
{
    if (bUp) {
        EXC_CRCountInc(&ps->ulActiveConnections, "CR12.1A");
        EXC_CRCountInc(&ps->pport->ulActiveConnections, "CR12.2PA");
    } else {
        EXC_CRCountDec(&ps->ulActiveConnections, "CR12.1A");
        EXC_CRCountDec(&ps->pport->ulActiveConnections, "CR12.2PA");
    }
}

/* Gives back the client record's affinity use, taken when its server was chosen (sticky ports). */
void prv_ReleaseUse(ConnectionRecord* pcrClient)
{
    Server* ps = pcrClient->psrv;
    if (ps == nullptr || ps->pport->ulStickyTime == 0 || (pcrClient->ucFlags & EXC_CRF_STICKY) == 0) return;
    EXC_CRReleaseAffinity(pcrClient);
}

/* The last buffered packet wholly before r's cursor (the chain's part without a gap), or null. */
NetworkPacketStorage* prv_LastBeforeCursor(ConnectionRecord* pcr)
{
    NetworkPacketStorage* pnpsLast = nullptr;
    for (NetworkPacketStorage* p = pcr->pnpsBufData; p != nullptr; p = EXC_NPSGetNext(p)) {
        if (prv_SeqBefore(pcr->ulSeqToServer, prv_StorageSeq(p) + EXC_NPSPayloadLen(p))) break;
        pnpsLast = p;
    }
    return pnpsLast;
}

/*
 * Frees the buffered packets that are not wholly before r's cursor: they lie
 * past a gap, were never acknowledged, and the client sends them again.
 */
void prv_CutAtCursor(ConnectionRecord* pcr)
{
    NetworkPacketStorage* pnpsLast = prv_LastBeforeCursor(pcr);
    NetworkPacketStorage* pnpsPast = pnpsLast == nullptr ? pcr->pnpsBufData : EXC_NPSGetNext(pnpsLast);
    if (pnpsPast == nullptr) return;
    if (pnpsLast == nullptr)
        pcr->pnpsBufData = nullptr;
    else
        EXC_NPSSetNext(pnpsLast, nullptr);
    EXC_PHFreeNetworkPacketStorage(pnpsPast);
}

/* The buffered packet that carries the client's FIN right after the data before r's cursor, or null. */
NetworkPacketStorage* prv_ChainFin(ConnectionRecord* pcr)
{
    NetworkPacketStorage* pnpsLast = pcr->pnpsBufData;
    if (pnpsLast == nullptr) return nullptr;
    while (EXC_NPSGetNext(pnpsLast) != nullptr) pnpsLast = EXC_NPSGetNext(pnpsLast);
    const bool bFin = (prv_StorageFlags(pnpsLast) & EXC_TCP_FIN) != 0;
    const bool bContiguous = prv_StorageSeq(pnpsLast) + EXC_NPSPayloadLen(pnpsLast) == pcr->ulSeqToServer;
    return bFin && bContiguous ? pnpsLast : nullptr;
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
    prv_ReleaseUse(pcrClient);
    EXC_CRCountFinishing(pcrClient, EXC_CRFinishingLabels{"CR15.1A", "CR15.2PA", "CR15.1F", "CR15.2FF"});
}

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

/* How much of the kept request a send takes. */
enum KeptSend : uint8_t {
    KEPT_NEW,  /* what was not sent yet, within the server's window */
    KEPT_HEAD, /* the first kept packet again (the server's duplicate ACK) */
    KEPT_ALL   /* everything from the first kept packet on (timer, repeated SYN-ACK) */
};

inline uint32_t prv_KeptSeq(const ProxySend* pps, NetworkPacketStorage* pnps)
{
    return prv_StorageSeq(pnps) + pps->ulKeptOffset;
}

inline uint32_t prv_KeptEnd(const ProxySend* pps, NetworkPacketStorage* pnps)
{
    return prv_StorageEnd(pnps) + pps->ulKeptOffset;
}

/* The TCP window a received packet advertises. */
uint16_t prv_Window(const IPDataPacket* pipdp)
{
    return EXC_PHGetTcpWindowHostOrd(EXC_PHGetTcpHdrFromIpHdr(EXC_NPSGetData(pipdp->pnps)));
}

/* A fresh sending state from the pool, counted in the proxy's use; null when none is free. */
ProxySend* prv_NewSendState()
{
    Executor* pexec = peTheZTExecutor;
    ProxySendUse* puse = &pexec->proxySendUse;
    PoolElement* pmpe = nullptr;
    if (EXC_iMPAllocateMemoryPoolElement(&pexec->mpProxySends, &pmpe) != EXC_OK) {
        puse->ulFailedTakes++;
        return nullptr;
    }
    if (++puse->ulInUse > puse->ulPeak) puse->ulPeak = puse->ulInUse;
    ProxySend* pps = EXC_MPObject<ProxySend>(pmpe);
    std::memset(pps, 0, sizeof(*pps));
    return pps;
}

/* Makes pps, fresh, the sending state of the server-side record. */
void prv_AttachSendState(ConnectionRecord* pcrServer, ProxySend* pps)
{
    std::memset(pps, 0, sizeof(*pps));
    pps->pcr = pcrServer;
    /* Until the client says more, it has what was passed to it before this connection. */
    if (pcrServer->pcrNAT != nullptr) pps->ulClientAcked = pcrServer->pcrNAT->ulSeqToClient;
    pcrServer->pps = pps;
}

/*
 * A server-side record's sending state: its own, or the one parked on its
 * client-side record, which moves to it (a connection taken over from the
 * partner machine has none until its next request). Null when neither has one.
 */
ProxySend* prv_SendState(ConnectionRecord* pcrServer)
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
bool prv_HoldSendState(ConnectionRecord* pcrClient)
{
    if (pcrClient->pps != nullptr) return true;
    if (pcrClient->pcrNAT != nullptr && pcrClient->pcrNAT->pps != nullptr) return true;
    pcrClient->pps = prv_NewSendState();
    return pcrClient->pps != nullptr;
}

/* ---- the timer list (lockConfig) */

bool prv_Due(uint32_t ulNow, uint32_t ulDue) { return static_cast<int32_t>(ulNow - ulDue) >= 0; }

/* Arms the timer for its next try: 1 s, doubling with each try made. */
void prv_ArmTimer(ProxySend* pps)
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

void prv_DisarmTimer(ProxySend* pps)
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

/* Progress (the SYN answered, bytes acknowledged): the tries start again; the timer runs while bytes are kept. */
void prv_RestartTimer(ProxySend* pps)
{
    prv_DisarmTimer(pps);
    if (pps->pnpsKept != nullptr) prv_ArmTimer(pps);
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
    if (pcrClient == nullptr || pcrServer->pps == nullptr || !prv_ServerOpen(pcrServer)) return ulCursor;
    const uint32_t ulAck = pcrServer->pps->ulClientAcked + (ulCursor - pcrClient->ulSeqToClient);
    if (prv_SeqBefore(ulAck, pcrServer->pps->ulServerFirst)) return pcrServer->pps->ulServerFirst;
    return prv_SeqBefore(ulCursor, ulAck) ? ulCursor : ulAck;
}

/* Fills an operation toward the server at sequence ulSeq, acknowledging only what the client acknowledged. */
void prv_FillOwnToServer(HPRC* phprc, ConnectionRecord* pcrServer, int32_t iMod, uint32_t ulSeq)
{
    const uint32_t ulSeqSaved = pcrServer->ulSeqToServer;
    const uint32_t ulAckSaved = pcrServer->ulSeqToClient;
    pcrServer->ulSeqToServer = ulSeq;
    pcrServer->ulSeqToClient = prv_OurAckToServer(pcrServer);
    EXC_CRFillToServerHPRC(phprc, pcrServer, iMod);
    pcrServer->ulSeqToServer = ulSeqSaved;
    pcrServer->ulSeqToClient = ulAckSaved;
}

/*
 * The client's acknowledgement of the answer, kept with its server
 * connection's sending state (in the client connection's numbers) when it
 * moves forward and acknowledges nothing the executor has not passed on. A
 * value that is not within 2^30 below the cursor (not set yet) gives way to
 * any.
 */
void prv_NoteClientAck(ConnectionRecord* pcrClient, const IPDataPacket* pipdp)
{
    if ((pipdp->f & EXC_TCP_ACK) == 0 || (pipdp->f & EXC_TCP_RST) != 0) return;
    if (pcrClient->pcrNAT == nullptr || pcrClient->pcrNAT->pps == nullptr) return;
    ProxySend* pps = pcrClient->pcrNAT->pps;
    const uint32_t ulCursor = pcrClient->ulSeqToClient;
    if (prv_SeqBefore(ulCursor, pipdp->ack)) return;
    const uint32_t ulBehind = ulCursor - pps->ulClientAcked;
    const bool bUnset = ulBehind >= (1u << 30);
    if (bUnset || prv_SeqBefore(pps->ulClientAcked, pipdp->ack)) pps->ulClientAcked = pipdp->ack;
}

bool prv_Spliced(const ConnectionRecord* pcr);

/*
 * The server's acknowledgement over the kept packets that follow it without
 * a gap, in the client connection's numbers.
 */
uint32_t prv_KeptAckToClient(const ProxySend* pps)
{
    uint32_t ulAck = pps->ulServerAcked;
    for (NetworkPacketStorage* p = pps->pnpsKept; p != nullptr; p = EXC_NPSGetNext(p)) {
        if (prv_SeqBefore(ulAck, prv_KeptSeq(pps, p))) break;
        if (prv_SeqBefore(ulAck, prv_KeptEnd(pps, p))) ulAck = prv_KeptEnd(pps, p);
    }
    return ulAck - pps->ulKeptOffset;
}

/* ulAck moved over r's held packets that follow it without a gap. */
uint32_t prv_AckOverHeld(const ConnectionRecord* pcrClient, uint32_t ulAck)
{
    for (NetworkPacketStorage* p = pcrClient->pnpsBufData; p != nullptr; p = EXC_NPSGetNext(p)) {
        const uint32_t ulSeq = prv_StorageSeq(p);
        if (prv_SeqBefore(ulAck, ulSeq)) break;
        if (prv_SeqBefore(ulAck, ulSeq + EXC_NPSPayloadLen(p))) ulAck = ulSeq + EXC_NPSPayloadLen(p);
    }
    return ulAck;
}

/*
 * Without a sending state nothing is kept: the server's last acknowledgement
 * (s.ack, see prv_NoteServerAck) in the client connection's numbers. The
 * splice's offset is the difference of the two cursors toward the server,
 * r's taken before the bytes it holds.
 */
uint32_t prv_UnkeptAckToClient(const ConnectionRecord* pcrClient, const ConnectionRecord* pcrServer)
{
    uint32_t ulHeld = 0;
    for (NetworkPacketStorage* p = pcrClient->pnpsBufData; p != nullptr; p = EXC_NPSGetNext(p)) {
        if (prv_SeqBefore(pcrClient->ulSeqToServer, prv_StorageSeq(p) + EXC_NPSPayloadLen(p))) break;
        ulHeld += EXC_NPSPayloadLen(p);
    }
    const uint32_t ulPassed = pcrClient->ulSeqToServer - ulHeld;
    return pcrServer->ack - (pcrServer->ulSeqToServer - ulPassed);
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
    if (!prv_ServerOpen(pcrServer)) return ulCursor;
    const ProxySend* pps = pcrServer->pps;
    const uint32_t ulServerHas =
        pps != nullptr ? prv_KeptAckToClient(pps) : prv_UnkeptAckToClient(pcrClient, pcrServer);
    uint32_t ulAck = prv_AckOverHeld(pcrClient, ulServerHas);
    if (pps != nullptr && pps->bAckGiven != 0 && prv_SeqBefore(ulAck, pps->ulAckGiven)) ulAck = pps->ulAckGiven;
    const bool bOwnFinTaken = EXC_CRIsClosingState(pcrClient->ucCurrentTCPState) && !prv_Spliced(pcrClient);
    if (bOwnFinTaken && ulAck + 1 == ulCursor) ulAck = ulCursor;
    if (prv_SeqBefore(ulCursor, ulAck) || ulCursor - ulAck >= (1u << 30)) return ulCursor;
    return ulAck;
}

/*
 * The server's acknowledgement, once its connection is open, remembered in
 * its record's ack when it moves forward and acknowledges nothing not sent:
 * what the server has when no sending state says so. A value not within
 * 2^30 below the cursor (not set yet) gives way to any.
 */
void prv_NoteServerAck(ConnectionRecord* pcrServer, const IPDataPacket* pipdp)
{
    if ((pipdp->f & EXC_TCP_ACK) == 0 || (pipdp->f & EXC_TCP_RST) != 0 || !prv_ServerOpen(pcrServer)) return;
    if (prv_SeqBefore(pcrServer->ulSeqToServer, pipdp->ack)) return;
    const bool bUnset = pcrServer->ulSeqToServer - pcrServer->ack >= (1u << 30);
    if (bUnset || prv_SeqBefore(pcrServer->ack, pipdp->ack)) pcrServer->ack = pipdp->ack;
}

/* Notes an acknowledgement that goes to the client, with the current server connection's sending state. */
void prv_NoteAckGiven(ConnectionRecord* pcrClient, uint32_t ulAck)
{
    ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    if (pcrServer == nullptr || pcrServer->pps == nullptr) return;
    ProxySend* pps = pcrServer->pps;
    if (pps->bAckGiven != 0 && !prv_SeqBefore(pps->ulAckGiven, ulAck)) return;
    pps->ulAckGiven = ulAck;
    pps->bAckGiven = 1;
}

/* Fills the executor's own operation toward the client, acknowledging only what prv_OurAckToClient allows. */
void prv_FillOwnToClient(HPRC* phprc, ConnectionRecord* pcrClient, int32_t iMod)
{
    const uint32_t ulSaved = pcrClient->ulSeqToServer;
    const uint32_t ulAck = prv_OurAckToClient(pcrClient);
    pcrClient->ulSeqToServer = ulAck;
    EXC_CRFillToClientHPRC(phprc, pcrClient, iMod);
    pcrClient->ulSeqToServer = ulSaved;
    prv_NoteAckGiven(pcrClient, ulAck);
}

/*
 * A translated segment toward the client never acknowledges less than the
 * client was already given (a server's late ACK): the higher one goes.
 */
void prv_RaiseAckToClient(ConnectionRecord* pcrClient, SPRC* psprc)
{
    const ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    const ProxySend* pps = pcrServer != nullptr ? pcrServer->pps : nullptr;
    if (pps != nullptr && pps->bAckGiven != 0 && prv_SeqBefore(psprc->ack, pps->ulAckGiven))
        psprc->ack = pps->ulAckGiven;
    prv_NoteAckGiven(pcrClient, psprc->ack);
}

/* ---- sending */

/* Frees the kept packets the server's acknowledgement covers whole (a part acknowledged stays whole). */
void prv_FreeAcknowledged(ProxySend* pps)
{
    while (pps->pnpsKept != nullptr && !prv_SeqBefore(pps->ulServerAcked, prv_KeptEnd(pps, pps->pnpsKept))) {
        NetworkPacketStorage* pnps = pps->pnpsKept;
        pps->pnpsKept = EXC_NPSGetNext(pnps);
        EXC_NPSSetNext(pnps, nullptr);
        EXC_PHFreeNetworkPacketStorage(pnps);
    }
}

/* Whether a kept packet ending at ulEnd lies within the server's window. */
bool prv_InServerWindow(const ProxySend* pps, uint32_t ulEnd)
{
    return !prv_SeqBefore(pps->ulServerAcked + pps->usServerWindow, ulEnd);
}

/*
 * Sends kept packets on clones, one operation for a run without a gap:
 * KEPT_NEW those not sent yet, KEPT_ALL from the first kept packet on, both
 * within the server's window; KEPT_HEAD the first kept packet alone. A
 * retransmission's first packet also goes beyond the window (a closed
 * window is probed by the timer), and so does a new first packet when
 * nothing else is on the way and the window is open but smaller than it, so
 * that a small window cannot stall the request. Whether something was sent.
 */
bool prv_SendKept(HPRC* phprc, ConnectionRecord* pcrServer, KeptSend eHow)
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
        if (prv_SeqBefore(ulSeq, ulFrom) && pnpsFirst == nullptr) continue;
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
    prv_FillOwnToServer(phprc, pcrServer, MOD_SENDDATA, ulFirstSeq);
    if (prv_SeqBefore(pps->ulSentEnd, ulNext)) pps->ulSentEnd = ulNext;
    if (pps->bTimerArmed == 0) prv_ArmTimer(pps);
    return true;
}

/* The executor's own ACK to the server. */
void prv_SendOwnAck(HPRC* phprc, ConnectionRecord* pcrServer)
{
    prv_FillOwnToServer(phprc, pcrServer, MOD_SENDACK, pcrServer->ulSeqToServer);
}

/*
 * A server segment's acknowledgement, once its connection is open: kept
 * packets it covers go and the timer starts again; a duplicate ACK at the
 * first kept packet (nothing but the ACK, the window unchanged) has it sent
 * again; a wider window lets more go.
 */
void prv_TakeServerAck(ConnectionRecord* pcrServer, const IPDataPacket* pipdp, HPRC* phprc)
{
    ProxySend* pps = pcrServer->pps;
    if (pps == nullptr || !prv_ServerOpen(pcrServer)) return;
    if ((pipdp->f & EXC_TCP_ACK) == 0 || (pipdp->f & EXC_TCP_RST) != 0) return;
    const uint32_t ulAck = pipdp->ack;
    if (prv_SeqBefore(pcrServer->ulSeqToServer, ulAck) || prv_SeqBefore(ulAck, pps->ulServerAcked)) return;
    const uint16_t usWindow = prv_Window(pipdp);
    pps->bServerAnswered = 1;
    /* What went into a closed window were probes, not taken past the acknowledgement: it goes again as it opens. */
    if (pps->usServerWindow == 0 && usWindow != 0) pps->ulSentEnd = ulAck;
    if (ulAck != pps->ulServerAcked) {
        pps->ulServerAcked = ulAck;
        pps->usServerWindow = usWindow;
        prv_FreeAcknowledged(pps);
        prv_RestartTimer(pps);
        prv_SendKept(phprc, pcrServer, KEPT_NEW);
        return;
    }
    /* A closed window's ACK answers a probe: it tells of no loss. */
    const bool bDuplicate = prv_DataLen(pipdp) == 0 && (pipdp->f & (EXC_TCP_SYN | EXC_TCP_FIN)) == 0 &&
                            usWindow == pps->usServerWindow && usWindow != 0 && pps->pnpsKept != nullptr &&
                            prv_SeqBefore(ulAck, pps->ulSentEnd);
    pps->usServerWindow = usWindow;
    prv_SendKept(phprc, pcrServer, bDuplicate ? KEPT_HEAD : KEPT_NEW);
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
    NetworkPacketStorage* pnpsPrev = nullptr;
    for (NetworkPacketStorage* p = pcr->pnpsBufData; p != nullptr; pnpsPrev = p, p = EXC_NPSGetNext(p)) {
        const uint32_t ulLen = EXC_NPSPayloadLen(p);
        if (ulLen == 0) continue;
        if (pnpsPrev != nullptr && EXC_HFAtRequestStart(phf) && !EXC_HFUnreadable(phf)) {
            EXC_NPSSetNext(pnpsPrev, nullptr);
            return p;
        }
        const uint8_t* puc = prv_StoragePayload(p);
        const uint32_t ulTaken = EXC_HFRequestBytes(phf, puc, ulLen);
        if (ulTaken >= ulLen) continue;
        NetworkPacketStorage* pnpsHead = EXC_HFUnreadable(phf) ? nullptr : EXC_NPSCopyHead(p, ulTaken);
        if (pnpsHead == nullptr || !EXC_NPSDropPayloadFront(p, ulTaken)) {
            EXC_PHFreeNetworkPacketStorage(pnpsHead);
            prv_FeedRequest(phf, puc + ulTaken, ulLen - ulTaken);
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

/*
 * Hands r's buffered request to s, behind what s keeps, and sends what the
 * server's window allows from s's cursor on; the chain leaves r, up to the
 * end of the request (r holds what follows it). Whether something was sent.
 */
bool prv_SendChain(HPRC* phprc, ConnectionRecord* pcrClient, ConnectionRecord* pcrServer)
{
    const bool bWaiting = pcrClient->pnpsBufData != nullptr;
    /* The request's first byte was acknowledged only with a state to deliver it. */
    ProxySend* pps = prv_SendState(pcrServer);
    EXC_ASSERT(pps != nullptr || !bWaiting);
    if (pps == nullptr) return false;
    prv_CutAtCursor(pcrClient);
    if (pcrClient->pnpsBufData == nullptr) {
        /* Nothing before the cursor: the request no longer waits either. */
        if (bWaiting) prv_LeaveWaiting(pcrClient);
        return false;
    }
    /* A sticky port starts no new request: everything goes to its server. */
    const bool bCut = pcrServer->psrv != nullptr && pcrServer->psrv->pport->ulStickyTime == 0;
    NetworkPacketStorage* pnpsRest = bCut ? prv_CutAtRequestEnd(pcrClient, &pps->hf) : nullptr;
    NetworkPacketStorage* pnpsChain = pcrClient->pnpsBufData;
    NetworkPacketStorage* pnpsFin = pnpsRest == nullptr ? prv_ChainFin(pcrClient) : nullptr;
    const uint8_t ucFinFlags = pnpsFin != nullptr ? prv_StorageFlags(pnpsFin) : 0;
    EXC_TRACEM(5, EXC_LOGMASK_COUNTERS, "gpa()/BgnPrxy: before chain: ZT_TO_SERVER_BYTES=%d(0x%X)\n",
               pcrServer->ulSeqToServer, pcrServer->ulSeqToServer);
    const uint32_t ulChainSeq = pcrServer->ulSeqToServer;
    /* One offset for the server connection's life: both cursors of a direction move together. */
    pps->ulKeptOffset = ulChainSeq - prv_StorageSeq(pnpsChain);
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
    if (pnpsRest == nullptr) prv_LeaveWaiting(pcrClient);
    if (pnpsFin != nullptr) prv_PassBufferedFin(pcrClient, pcrServer, ucFinFlags);
    const bool bSent = prv_ServerOpen(pcrServer) && prv_SendKept(phprc, pcrServer, KEPT_NEW);
    if (pps->bTimerArmed == 0) prv_ArmTimer(pps);
    return bSent;
}

/* Moves r's cursor over the buffered data that follows it without a gap (the chain is in order). */
void prv_AdvanceOverChain(ConnectionRecord* pcr)
{
    for (NetworkPacketStorage* p = pcr->pnpsBufData; p != nullptr; p = EXC_NPSGetNext(p)) {
        if (prv_StorageSeq(p) == pcr->ulSeqToServer) pcr->ulSeqToServer += EXC_NPSPayloadLen(p);
    }
}

/*
 * The end of a connection, from either record: both records are counted as
 * ended, the client's affinity use is given back unless its closing did,
 * and both are deleted (a record made by command stays, ended). *ppcr is
 * null afterwards when the record went.
 */
void prv_EndPair(ConnectionRecord** ppcr)
{
    ConnectionRecord* pcr = *ppcr;
    ConnectionRecord* pcrPartner = pcr->pcrNAT;
    if (pcr->psrv != nullptr)
        EXC_CRCountEnd(pcr, pcr->ucPreviousTCPState > EXC_TCPS_ESTBD,
                       EXC_CREndLabels{"CR16.1C", "CR16.1A", "CR16.2PA", "CR17.1F", "CR17.2FE"});
    if (pcrPartner != nullptr && pcrPartner->psrv != nullptr)
        EXC_CRCountEnd(pcrPartner, pcrPartner->ucCurrentTCPState > EXC_TCPS_ESTBD,
                       EXC_CREndLabels{"CR17.1C", "CR18.1A", "CR18.2PA", "CR19.1F", "CR19.2FE"});
    ConnectionRecord* pcrClient = prv_IsServerSide(pcr) ? pcrPartner : pcr;
    if (pcrClient != nullptr) {
        const uint8_t ucState = pcrClient == pcr ? pcr->ucPreviousTCPState : pcrClient->ucCurrentTCPState;
        if (!EXC_CRIsClosingState(ucState)) prv_ReleaseUse(pcrClient);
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

/* Resets a client whose request goes past its bounds (its length, its header lines) and ends the connection. */
int32_t prv_RefuseRequest(ConnectionRecord** ppcr, HPRC* phprc)
{
    EXC_TRACE(2, "gpa/pxy: request past its bounds, resetting client %x(%d)\n", (*ppcr)->clientAddr,
              EXC_Ntohs((*ppcr)->usClientPort));
    EXC_CRFillToClientHPRC(phprc, *ppcr, MOD_SENDRST);
    prv_EndPair(ppcr);
    return EXC_PROCESS_PKT;
}

/* Whether buffering the packet keeps the record's request within its bounds. */
bool prv_WithinRequestBounds(ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    uint32_t ulSegments = 1;
    uint32_t ulBytes = prv_DataLen(pipdp);
    for (NetworkPacketStorage* p = pcr->pnpsBufData; p != nullptr; p = EXC_NPSGetNext(p)) {
        ulSegments++;
        ulBytes += EXC_NPSPayloadLen(p);
    }
    return ulSegments <= EXC_CBR_MAX_REQUEST_SEGMENTS && ulBytes <= EXC_CBR_MAX_REQUEST_BYTES;
}

/* The send operations that ending a holder's connection takes: its client's reset, and its server's if opened. */
int32_t prv_ResetOperations(const ConnectionRecord* pcr) { return pcr->pcrNAT != nullptr ? 2 : 1; }

/*
 * The send operations the packet of a newcomer to the waiting places may
 * still need for its own answer: an acknowledgement, the SYN to its server
 * or the request; a kept-alive connection moving to another server needs
 * two (the old server's reset and the new SYN).
 */
int32_t prv_OwnOperations(const ConnectionRecord* pcr) { return pcr->pcrNAT != nullptr ? 2 : 1; }

/*
 * A holder gives up its waiting place to a newcomer: the oldest of all when
 * every place is taken, or the oldest of the newcomer's address when that
 * address holds its share. Its client gets a reset, so does the server
 * connection opened for it, and the pair ends, giving back its counts,
 * affinity use, place and buffered packets. The resets go out with the
 * newcomer's packet; false when they do not fit beside its own answer, and
 * nothing changes.
 */
bool prv_EvictOldest(ConnectionRecord* pcrOld, ConnectionRecord* pcrNewcomer, HPRC* phprc)
{
    if (pcrOld == nullptr) return false;
    EXC_ASSERT(pcrOld != pcrNewcomer && pcrOld != pcrNewcomer->pcrNAT);
    const int32_t iFree = EXC_HPRC_MAX_OPERATIONS - phprc->iNumOperations;
    if (iFree < prv_ResetOperations(pcrOld) + prv_OwnOperations(pcrNewcomer)) return false;
    EXC_TRACE(2, "gpa/pxy: the oldest waiting request of %x(%d) gives its place up\n", pcrOld->clientAddr,
              EXC_Ntohs(pcrOld->usClientPort));
    EXC_CRFillToClientHPRC(phprc, pcrOld, MOD_SENDRST);
    if (pcrOld->pcrNAT != nullptr) EXC_CRFillToServerHPRC(phprc, pcrOld->pcrNAT, MOD_SENDRST);
    /* The chain and the place go first: a record made by command outlives its end. */
    prv_LeaveWaiting(pcrOld);
    if (pcrOld->pnpsBufData != nullptr) EXC_PHFreeNetworkPacketStorage(pcrOld->pnpsBufData);
    pcrOld->pnpsBufData = nullptr;
    prv_EndPair(&pcrOld);
    return true;
}

/*
 * Takes a waiting place for the record's request: from its own address's
 * oldest holder when the address holds its share, from the oldest of all
 * when every place is taken.
 */
bool prv_TakeWaitingPlace(ConnectionRecord* pcr, HPRC* phprc)
{
    ProxyWaiting* ppw = &peTheZTExecutor->proxyWaiting;
    EXC_PWTake eTake = EXC_PWTakePlace(ppw, pcr);
    ConnectionRecord* pcrOld = nullptr;
    if (eTake == EXC_PWTake::ClientFull) pcrOld = EXC_PWOldestOf(ppw, pcr->clientAddr);
    if (eTake == EXC_PWTake::AllTaken) pcrOld = EXC_PWOldest(ppw);
    if (prv_EvictOldest(pcrOld, pcr, phprc)) eTake = EXC_PWTakePlace(ppw, pcr);
    if (eTake == EXC_PWTake::Taken) return true;
    EXC_TRACE(2, "gpa/pxy: %d connections wait for their request (%d from %x), segment dropped\n", ppw->ulTotal,
              EXC_PWClientCount(ppw, pcr->clientAddr), pcr->clientAddr);
    return false;
}

/*
 * Buffers a request segment within the bounds. EXC_PROCESS_PKT when it was
 * buffered; EXC_DISCARD_PKT for a duplicate, or when the segment would take
 * a waiting place and none is free for its client, or a sending state and
 * the pool has none; 1 when the request is
 * too long (the caller resets). A connection takes its waiting place with
 * its first buffered segment, which always carries data or a FIN: empty
 * segments are never buffered. Its stale clock (tib) starts there.
 */
int32_t prv_BufferBounded(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc)
{
    if (!prv_WithinRequestBounds(pcr, pipdp)) return 1;
    const bool bFirst = pcr->pnpsBufData == nullptr;
    if (bFirst && !prv_TakeWaitingPlace(pcr, phprc)) return EXC_DISCARD_PKT;
    /* A holder that gave its place up gave its state back with its records: the newcomer finds that one. */
    if (bFirst && !prv_HoldSendState(pcr)) {
        EXC_TRACE(2, "gpa/pxy: no sending state for %x(%d), segment dropped\n", pcr->clientAddr,
                  EXC_Ntohs(pcr->usClientPort));
        prv_LeaveWaiting(pcr);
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

/* ------------------------------------------------------------ operations */

/* Synack: the client's SYN (or its repetition) gets the executor's own SYN-ACK. */
int32_t prv_Synack(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc)
{
    /* A SYN that also carries a FIN opens nothing. */
    if (prv_IsServerSide(pcr) || prv_HasFin(pipdp)) return EXC_DISCARD_PKT;
    if (pcr->ucPreviousTCPState == EXC_TCPS_LISTN) {
        pcr->ulSeqToClient = EXC_ulPHGetNextTcpSeqNum(&peTheZTExecutor->keyTcpSeq, pipdp);
        pcr->ulSeqToServer = pipdp->seq + 1;
    } else {
        /*
         * The same SYN-ACK again, for the SYN the record was made by: a SYN
         * with another number (a forger's, or a client that restarted) moves
         * nothing, and a restarted client answers it with a reset.
         */
        pcr->ulSeqToClient -= 1;
    }
    EXC_CRFillToClientHPRC(phprc, pcr, MOD_SENDSYNACK);
    pcr->ulSeqToClient += 1;
    return EXC_PROCESS_PKT;
}

/*
 * Answer bytes past a gap cannot be read: they pass only while they lie
 * wholly inside a body of known length (or nothing is read any more); else
 * they are dropped, and the server sends them again.
 */
bool prv_AnswerPastGapUnreadable(const ConnectionRecord* pcrServer, const IPDataPacket* pipdp)
{
    const uint32_t ulLen = prv_DataLen(pipdp);
    if (pcrServer->pps == nullptr || ulLen == 0 || !prv_SeqBefore(pcrServer->ulSeqToClient, pipdp->seq)) return false;
    const HttpFraming* phf = &pcrServer->pps->hf;
    if (EXC_HFUnreadable(phf)) return false;
    uint32_t ulLeft = 0;
    const uint32_t ulReach = pipdp->seq - pcrServer->ulSeqToClient + ulLen;
    return !EXC_HFAnswerBodyLeft(phf, &ulLeft) || ulLeft < ulReach;
}

/* Data or an ACK from the server: passed to the client, translated. */
int32_t prv_ServerData(ConnectionRecord* pcrServer, IPDataPacket* pipdp, Port* pport, HPRC* phprc)
{
    ConnectionRecord* pcrClient = pcrServer->pcrNAT;
    if (pcrClient == nullptr || pcrClient->psrv == nullptr) return EXC_DISCARD_PKT;
    if (prv_AnswerPastGapUnreadable(pcrServer, pipdp)) return EXC_DISCARD_PKT;
    EXC_PhandleServerData(pport, pipdp->pnps, pcrServer, pcrClient);
    prv_FillToClientSeqAckHPRC(phprc, pcrClient, MOD_PROXY, pipdp);
    return EXC_PROCESS_PKT;
}

/*
 * A segment that begins below r's cursor and ends past it: its old bytes go
 * (the server has them, or they are held), and it is judged from the
 * cursor on. Whether it was cut.
 */
bool prv_TrimToCursor(const ConnectionRecord* pcr, IPDataPacket* pipdp)
{
    const uint32_t ulOld = pcr->ulSeqToServer - pipdp->seq;
    if (!prv_SeqBefore(pipdp->seq, pcr->ulSeqToServer) || ulOld >= prv_DataLen(pipdp)) return false;
    if (!EXC_NPSDropPayloadFront(pipdp->pnps, ulOld)) return false;
    pipdp->seq += ulOld;
    pipdp->dlen -= static_cast<int32_t>(ulOld);
    return true;
}

/* A client segment of a connection whose server connection exists or is being opened. */
int32_t prv_ClientDataOnServer(ConnectionRecord** ppcr, IPDataPacket* pipdp, HPRC* phprc)
{
    ConnectionRecord* pcr = *ppcr;
    ConnectionRecord* pcrServer = pcr->pcrNAT;
    const bool bServerOpen = prv_ServerOpen(pcrServer);
    /* While the server connection opens, the new bytes of a segment that also repeats old ones are held. */
    if (!bServerOpen && pcrServer != nullptr) prv_TrimToCursor(pcr, pipdp);
    if (prv_SeqBefore(pipdp->ack, pcr->ulSeqToClient) || prv_SeqBefore(pipdp->seq, pcr->ulSeqToServer)) {
        EXC_TRACE(5, "gpa() client data retry. ack=%d(0x%X) bytes=%d(0x%X)\n", pipdp->ack, pipdp->ack,
                  pcr->ulSeqToClient, pcr->ulSeqToClient);
        if (bServerOpen) {
            prv_FillToServerSeqAckHPRC(phprc, pcrServer, MOD_PROXY, pipdp);
            return EXC_PROCESS_PKT;
        }
        prv_AppendNone(phprc, DST_NO_ACTION, nullptr);
        /* Our SYN to the server is still unanswered: send it again with the same initial number. */
        if (pcrServer != nullptr && pcrServer->ucCurrentTCPState == EXC_TCPS_SNSNT &&
            (pcrServer->ucPreviousTCPState == EXC_TCPS_CLOSD || pcrServer->ucPreviousTCPState == EXC_TCPS_SNSNT)) {
            pcrServer->ulSeqToServer -= 1;
            EXC_CRFillToServerHPRC(phprc, pcrServer, MOD_SENDSYN);
            pcrServer->ulSeqToServer += 1;
        }
        return EXC_PROCESS_PKT;
    }
    if (pcrServer == nullptr) return EXC_DISCARD_PKT;
    EXC_TRACE(5, "gpa() not retry rx-from-cli side. ack=%d(0x%X) bytes=%d(0x%X)\n", pipdp->ack, pipdp->ack,
              pcr->ulSeqToClient, pcr->ulSeqToClient);
    if (bServerOpen) {
        prv_FillToServerSeqAckHPRC(phprc, pcrServer, MOD_PROXY, pipdp);
        return EXC_PROCESS_PKT;
    }
    /* The server connection is still being opened: hold what the segment adds behind the request. */
    if (prv_DataLen(pipdp) == 0 && !prv_HasFin(pipdp)) return EXC_DISCARD_PKT;
    const int32_t iRC = prv_BufferBounded(pcr, pipdp, phprc);
    if (iRC == 1) return prv_RefuseRequest(ppcr, phprc);
    if (iRC != EXC_PROCESS_PKT) return iRC;
    prv_FillOwnToClient(phprc, pcr, MOD_SENDACK);
    return EXC_PROCESS_PKT;
}

/* The old server connection of a kept-alive client goes: reset, counted out, deleted. */
void prv_SwitchAway(HPRC* phprc, ConnectionRecord* pcr, ConnectionRecord* pcrServer)
{
    EXC_CRFillToServerHPRC(phprc, pcrServer, MOD_SENDRST);
    /* Its sending state waits, fresh, for the new server connection: the request was acknowledged on it. */
    ProxySend* pps = pcrServer->pps;
    if (pps != nullptr && pcr->pps == nullptr) {
        EXC_PHFreeNetworkPacketStorage(pps->pnpsKept);
        pps->pnpsKept = nullptr;
        prv_DisarmTimer(pps);
        std::memset(pps, 0, sizeof(*pps));
        pcrServer->pps = nullptr;
        pcr->pps = pps;
    }
    /* The client record's active count went when its new request began: only its completion is left. */
    EXC_CRCountInc(&pcrServer->psrv->ulCompleteConnections, "CR13..1C");
    EXC_CRCountEnd(pcrServer, EXC_CRIsClosingState(pcrServer->ucCurrentTCPState),
                   EXC_CREndLabels{"CR13.2C", "CR13.1A", "CR13.2PA", "CR14.1F", "CR14.2FE"});
    {
        EXC_LockGuard guard(&peTheZTExecutor->lockConnectionTable);
        EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcrServer);
    }
    pcr->ucFlags |= EXC_CRF_SERVER_SWITCHED;
}

/*
 * Opens the executor's own connection to the chosen server: partner record
 * and SYN. Its initial number is the client's next number, as it stood
 * before the segment that completed the request, minus 1.
 */
int32_t prv_OpenServerConnection(ConnectionRecord* pcr, HPRC* phprc, uint32_t ulClientNext)
{
    /* Never a SYN without its timer: the state parked for the request, or one from the pool. */
    if (pcr->pps == nullptr) pcr->pps = prv_NewSendState();
    if (pcr->pps == nullptr || EXC_CRMakeNATConnection(pcr) != 0) {
        prv_AppendNone(phprc, DST_NO_ACTION, nullptr);
        /* The choice took an affinity use that no connection will give back. */
        prv_ReleaseUse(pcr);
        pcr->psrv = nullptr;
        return EXC_PROCESS_PKT;
    }
    ConnectionRecord* pcrServer = pcr->pcrNAT;
    pcrServer->ulSeqToServer = ulClientNext - 1;
    pcrServer->ulSeqToClient = 0;
    EXC_CRFillToServerHPRC(phprc, pcrServer, MOD_SENDSYN);
    pcrServer->ucPreviousTCPState = pcrServer->ucCurrentTCPState;
    pcrServer->ucCurrentTCPState = EXC_TCPS_SNSNT;
    pcrServer->ulSeqToServer += 1;
    /* Our SYN goes again on the timer while unanswered; the request, complete, no longer counts in its address's share. */
    prv_ArmTimer(prv_SendState(pcrServer));
    EXC_PWLeaveShare(&peTheZTExecutor->proxyWaiting, pcr);
    /* The executor's own ACKs so far went no further than the bytes before the completing segment. */
    prv_NoteAckGiven(pcr, ulClientNext);
    EXC_CRCountStart(pcr, EXC_CRStartLabels{"CR14.1T", "CR14.2TT", "CR14.3A", "CR14.4PA"});
    EXC_CRCountStart(pcrServer, EXC_CRStartLabels{"CR14.4T", "CR14.5TT", "CR14.6A", "CR14.7PA"});
    return EXC_PROCESS_PKT;
}

/*
 * The request is complete by its own end, or by the client's FIN: none of
 * it is still to come. Only the bytes from the request's start to r's
 * cursor count: what lies past a gap may belong anywhere, and is judged
 * again when the gap fills.
 */
bool prv_RequestComplete(Port* pport, ConnectionRecord* pcr, IPDataPacket* pipdp)
{
    NetworkPacketStorage* pnpsLast = prv_LastBeforeCursor(pcr);
    if (pnpsLast == nullptr) return false;
    if (prv_ChainFin(pcr) != nullptr) return true;
    NetworkPacketStorage* pnpsPast = EXC_NPSGetNext(pnpsLast);
    EXC_NPSSetNext(pnpsLast, nullptr);
    const bool bComplete = EXC_PisDataComplete(pport, pcr, pcr->pnpsBufData, pipdp->pnps) == 1;
    EXC_NPSSetNext(pnpsLast, pnpsPast);
    return bComplete;
}

/*
 * Takes a client segment into the request being collected. EXC_PROCESS_PKT
 * when it was buffered; 0 when it adds nothing (no data, only bytes already
 * held, or no waiting place); 1 when the request is too long.
 */
int32_t prv_TakeRequestSegment(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc)
{
    if (prv_SeqBefore(pipdp->seq, pcr->ulSeqToServer)) return 0;
    if (prv_DataLen(pipdp) == 0 && !prv_HasFin(pipdp)) return 0;
    const int32_t iRC = prv_BufferBounded(pcr, pipdp, phprc);
    return iRC == 1 || iRC == EXC_PROCESS_PKT ? iRC : 0;
}

/*
 * The answer to a segment of a request that is not complete yet: a buffered
 * one is acknowledged by the executor, and one that brought only bytes
 * already held gets the same acknowledgement again. A segment that adds
 * nothing goes unanswered; the first such one (normally the handshake's
 * own ACK) sets bSendACK. A data segment is acknowledged also when it
 * completed the handshake itself (its handshake ACK lost).
 */
int32_t prv_AnswerIncomplete(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc, bool bTaken)
{
    const bool bOld = prv_SeqBefore(pipdp->seq, pcr->ulSeqToServer) && prv_DataLen(pipdp) > 0;
    if (bTaken || bOld) {
        pcr->bSendACK = 1;
        prv_FillOwnToClient(phprc, pcr, MOD_SENDACK);
        if (!bTaken) prv_AppendNone(phprc, DST_DISCARD, pipdp->pnps);
        return EXC_PROCESS_PKT;
    }
    if (pcr->bSendACK != 0) return EXC_DISCARD_PKT;
    pcr->bSendACK = 1;
    prv_AppendNone(phprc, DST_NO_ACTION, nullptr);
    return EXC_PROCESS_PKT;
}

/*
 * The old server connection owes the client nothing more: every answer to
 * the requests that went on it has ended (or the server closed), and the
 * client acknowledged every answer byte passed to it.
 */
bool prv_OwesNothing(const ConnectionRecord* pcrClient)
{
    const ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    if (pcrServer == nullptr || pcrServer->pps == nullptr) return true;
    const bool bAnswered = !EXC_HFAnswersOwed(&pcrServer->pps->hf) || prv_ServerClosed(pcrClient);
    return bAnswered && pcrServer->pps->ulClientAcked == pcrClient->ulSeqToClient;
}

/*
 * A held request whose rules cannot be read is refused, as one too long is,
 * once the connection owes the client nothing (the earlier answers are not
 * cut): the client and the open server connection get a reset and the pair
 * ends. Only on the client's own packet (bMayEnd): a server's segment ends
 * nothing under its caller, and the client's next ACK judges again.
 */
void prv_RefuseHeld(ConnectionRecord** ppcr, HPRC* phprc, bool bMayEnd)
{
    ConnectionRecord* pcr = *ppcr;
    if (!bMayEnd || !prv_OwesNothing(pcr) || EXC_HPRC_MAX_OPERATIONS - phprc->iNumOperations < 2) return;
    ConnectionRecord* pcrServer = pcr->pcrNAT;
    if (prv_ServerOpen(pcrServer)) prv_FillOwnToServer(phprc, pcrServer, MOD_SENDRST, pcrServer->ulSeqToServer);
    prv_LeaveWaiting(pcr);
    EXC_PHFreeNetworkPacketStorage(pcr->pnpsBufData);
    pcr->pnpsBufData = nullptr;
    prv_RefuseRequest(ppcr, phprc);
}

/*
 * What r's held bytes at its cursor do now, on a connection whose framing
 * is read. Bytes that continue a request, that begin none, or that come
 * while the framing cannot be read go to the current server. A complete new
 * request goes behind the others when its rules choose the same server; one
 * for another server waits, held, until the old connection owes the client
 * nothing, and then the old connection is reset and a new one opened. What
 * follows a request's end is judged in turn, while operations are left for
 * a move and the ACK of what stays held.
 */
void prv_JudgeHeld(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc, uint8_t bArrivedInGre,
                   bool bMayEnd)
{
    for (;;) {
        ConnectionRecord* pcr = *ppcr;
        ConnectionRecord* pcrServer = pcr->pcrNAT;
        HttpFraming* phf = prv_Framing(pcr);
        if (phf == nullptr || pcr->psrv == nullptr || pport->ulStickyTime != 0 || prv_LastBeforeCursor(pcr) == nullptr)
            return;
        if (phprc->iNumOperations >= EXC_HPRC_MAX_OPERATIONS) return;
        const bool bServerUsable = prv_ServerOpen(pcrServer) && !prv_ServerClosed(pcr);
        /* Once the server closed, unreadable framing keeps nothing there: the bytes are judged afresh. */
        const bool bUnreadable = EXC_HFUnreadable(phf) && bServerUsable;
        const bool bInRequest = !EXC_HFUnreadable(phf) && !EXC_HFAtRequestStart(phf);
        const bool bNoNewRequest =
            bUnreadable || bInRequest || EXC_PRequestStart(pport, pcr->pnpsBufData) == EXC_REQ_NOT;
        if (bNoNewRequest) {
            if (!bServerUsable) return;
            prv_SendChain(phprc, pcr, pcrServer);
            continue;
        }
        if (!prv_RequestComplete(pport, pcr, pipdp)) return;
        Server* pserver = nullptr;
        const int32_t iChosen = EXC_PChooseRightServer(pport, pipdp, &pserver, bArrivedInGre, pcr);
        if (iChosen == EXC_ERR_HTTP_TOO_MANY_HEADERS) {
            prv_RefuseHeld(ppcr, phprc, bMayEnd);
            return;
        }
        if (iChosen != 1 || pserver == nullptr) return;
        if (pserver == pcr->psrv && bServerUsable) {
            prv_SendChain(phprc, pcr, pcrServer);
            continue;
        }
        /* A move takes two operations (the reset and the SYN). */
        if (!prv_OwesNothing(pcr) || EXC_HPRC_MAX_OPERATIONS - phprc->iNumOperations < 2) return;
        EXC_TRACE(3, "got new request\n");
        const uint32_t ulRequestSeq = prv_StorageSeq(pcr->pnpsBufData);
        prv_CountActive(pcr->psrv, false);
        prv_SwitchAway(phprc, pcr, pcrServer);
        pcr->psrv = pserver;
        prv_OpenServerConnection(pcr, phprc, ulRequestSeq);
        return;
    }
}

/*
 * Acknowledges to the client what r holds while its server connection is
 * open (a request that moved is acknowledged by its new server, as a first
 * one is); with nothing to send, the packet is only taken.
 */
void prv_AckHeld(ConnectionRecord* pcr, HPRC* phprc)
{
    if (pcr->pnpsBufData != nullptr && prv_ServerOpen(pcr->pcrNAT))
        prv_FillOwnToClient(phprc, pcr, MOD_SENDACK);
    else if (phprc->iNumOperations == 0)
        prv_AppendNone(phprc, DST_NO_ACTION, nullptr);
}

/* A segment at rest that a framed connection holds: buffered, its held bytes judged, what stays acknowledged. */
int32_t prv_TakeAndJudge(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc,
                         uint8_t bArrivedInGre)
{
    const int32_t iRC = prv_BufferBounded(*ppcr, pipdp, phprc);
    if (iRC == 1) {
        /* A complete request that waits for its server: what the client sends behind it waits with the client. */
        if (prv_RequestComplete(pport, *ppcr, pipdp)) return EXC_DISCARD_PKT;
        return prv_RefuseRequest(ppcr, phprc);
    }
    if (iRC != EXC_PROCESS_PKT) return iRC;
    prv_JudgeHeld(ppcr, pipdp, pport, phprc, bArrivedInGre, true);
    if (*ppcr != nullptr) prv_AckHeld(*ppcr, phprc);
    return EXC_PROCESS_PKT;
}

/* A client segment while no server is chosen, or one that begins a new request. */
int32_t prv_ClientRequest(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc, bool bNewRequest,
                          uint8_t bArrivedInGre)
{
    ConnectionRecord* pcr = *ppcr;
    const uint32_t ulClientNext = pcr->ulSeqToServer;
    /* Framed: the connection keeps its server, and its answers pass, until the request is routed. */
    if (bNewRequest && pcr->psrv != nullptr && prv_Framing(pcr) != nullptr)
        return prv_TakeAndJudge(ppcr, pipdp, pport, phprc, bArrivedInGre);
    if (bNewRequest && pcr->psrv != nullptr) {
        /* Never on a sticky port (no new request starts there): the connection's affinity use stays. */
        prv_CountActive(pcr->psrv, false);
        pcr->psrv = nullptr;
        EXC_TRACE(3, "got new request\n");
    }
    const int32_t iTaken = prv_TakeRequestSegment(pcr, pipdp, phprc);
    if (iTaken == 1) return prv_RefuseRequest(ppcr, phprc);
    const bool bTaken = iTaken == EXC_PROCESS_PKT;
    /* A complete request still without a server is chosen again by whatever segment comes. */
    if (!prv_RequestComplete(pport, pcr, pipdp)) return prv_AnswerIncomplete(pcr, pipdp, phprc, bTaken);

    Server* pserver = nullptr;
    const int32_t iChosen = EXC_PChooseRightServer(pport, pipdp, &pserver, bArrivedInGre, pcr);
    /* A request whose rules cannot be read is refused, as one too long is: no server may get it past them. */
    if (iChosen == EXC_ERR_HTTP_TOO_MANY_HEADERS) return prv_RefuseRequest(ppcr, phprc);
    if (iChosen != 1 || pserver == nullptr) {
        prv_AppendNone(phprc, DST_NO_ACTION, nullptr);
        return EXC_PROCESS_PKT;
    }
    pcr->psrv = pserver;
    ConnectionRecord* pcrServer = pcr->pcrNAT;
    if (pcrServer != nullptr && pcrServer->psrv == pserver) {
        prv_SendChain(phprc, pcr, pcrServer);
        prv_CountActive(pserver, true);
        return EXC_PROCESS_PKT;
    }
    if (pcrServer != nullptr) prv_SwitchAway(phprc, pcr, pcrServer);
    return prv_OpenServerConnection(pcr, phprc, ulClientNext);
}

/*
 * A client segment on a kept-alive connection whose server connection is
 * open: what the bytes at r's cursor make of it. The framing of the
 * requests tells whether they continue a request (they go on) or begin a
 * new one (judged by its rules); without framing, or where it cannot be
 * read, everything goes to the current server.
 */
enum Recognition : uint8_t {
    RECOG_PASS,     /* to the current server (bytes held before it go first) */
    RECOG_DROP,     /* past a gap: unacknowledged, the client sends it again */
    RECOG_ACK,      /* bytes the executor holds already: acknowledged again */
    RECOG_HOLD,     /* too few bytes to decide: held and acknowledged */
    RECOG_REQUEST,  /* a new request */
    RECOG_SPLIT,    /* the current request ends inside it: what follows is judged */
    RECOG_RESEND    /* bytes before the held ones, sent again: to the current server, the held bytes stay */
};

/*
 * A segment that begins before the bytes r holds: bytes that went (or were
 * passed over, past a gap) to the current server before the held ones, sent
 * again. It goes there as a retransmission, cut where the held bytes begin,
 * which are not that server's; dropped where it cannot be cut.
 */
Recognition prv_ResendBelowHeld(const ConnectionRecord* pcr, IPDataPacket* pipdp)
{
    const uint32_t ulHeldSeq = prv_StorageSeq(pcr->pnpsBufData);
    const uint32_t ulBefore = ulHeldSeq - pipdp->seq;
    if (ulBefore >= prv_DataLen(pipdp) && !prv_HasFin(pipdp)) return RECOG_RESEND;
    if (!EXC_NPSKeepPayloadHead(pipdp->pnps, ulBefore)) return RECOG_DROP;
    pipdp->dlen = static_cast<int32_t>(ulBefore);
    pipdp->f = static_cast<uint8_t>(pipdp->f & ~(EXC_TCP_FIN | EXC_TCP_PSH));
    return RECOG_RESEND;
}

/*
 * A segment while the framer is inside a request: at the cursor it passes,
 * or is split where the request ends. Past a gap it is dropped, even inside
 * a body of known length: passing it would move r's cursor over bytes the
 * executor never saw, which its own later ACKs (of held bytes) would then
 * cover, and the client would never send them again.
 */
Recognition prv_RecogniseInRequest(const ConnectionRecord* pcr, IPDataPacket* pipdp, const HttpFraming* phf)
{
    const uint32_t ulLen = prv_DataLen(pipdp);
    if (pipdp->seq != pcr->ulSeqToServer) return RECOG_DROP;
    HttpFraming hfTry = *phf;
    return EXC_HFRequestBytes(&hfTry, prv_StoragePayload(pipdp->pnps), ulLen) < ulLen ? RECOG_SPLIT : RECOG_PASS;
}

/* The request-start verdict over the held bytes followed by the packet's. */
int32_t prv_RequestStartWith(Port* pport, ConnectionRecord* pcr, IPDataPacket* pipdp)
{
    EXC_NPSSetNext(pipdp->pnps, nullptr);
    NetworkPacketStorage* pnpsTail = pcr->pnpsBufData;
    if (pnpsTail == nullptr) return EXC_PRequestStart(pport, pipdp->pnps);
    while (EXC_NPSGetNext(pnpsTail) != nullptr) pnpsTail = EXC_NPSGetNext(pnpsTail);
    EXC_NPSSetNext(pnpsTail, pipdp->pnps);
    const int32_t iStart = EXC_PRequestStart(pport, pcr->pnpsBufData);
    EXC_NPSSetNext(pnpsTail, nullptr);
    return iStart;
}

Recognition prv_Recognise(ConnectionRecord* pcr, IPDataPacket* pipdp, Port* pport)
{
    const bool bHolding = pcr->pnpsBufData != nullptr;
    if (pport->ulStickyTime != 0) return RECOG_PASS;
    if (prv_DataLen(pipdp) == 0 && !(prv_HasFin(pipdp) && bHolding)) return RECOG_PASS;
    if (bHolding && prv_SeqBefore(pipdp->seq, prv_StorageSeq(pcr->pnpsBufData)))
        return prv_ResendBelowHeld(pcr, pipdp);
    if (!prv_TrimToCursor(pcr, pipdp) && prv_SeqBefore(pipdp->seq, pcr->ulSeqToServer))
        return bHolding ? RECOG_ACK : RECOG_PASS;
    const HttpFraming* phf = prv_Framing(pcr);
    /* Whatever comes now is the current server's, past a gap too (its own TCP puts it in order). */
    if (!bHolding && (phf == nullptr || (EXC_HFUnreadable(phf) && !prv_ServerClosed(pcr)))) return RECOG_PASS;
    if (!bHolding && !EXC_HFUnreadable(phf) && !EXC_HFAtRequestStart(phf))
        return prv_RecogniseInRequest(pcr, pipdp, phf);
    if (pipdp->seq != pcr->ulSeqToServer) return RECOG_DROP;
    const int32_t iStart = prv_RequestStartWith(pport, pcr, pipdp);
    if (iStart == EXC_REQ_BEGINS) return RECOG_REQUEST;
    /* A FIN ends the bytes that could have begun a method. */
    if (iStart == EXC_REQ_UNDECIDED && !prv_HasFin(pipdp)) return RECOG_HOLD;
    return RECOG_PASS;
}

/* Holds a segment at r's cursor until the bytes there tell what they begin; acknowledged. */
int32_t prv_Hold(ConnectionRecord** ppcr, IPDataPacket* pipdp, HPRC* phprc)
{
    const int32_t iRC = prv_BufferBounded(*ppcr, pipdp, phprc);
    if (iRC == 1) return prv_RefuseRequest(ppcr, phprc);
    if (iRC != EXC_PROCESS_PKT) return iRC;
    prv_FillOwnToClient(phprc, *ppcr, MOD_SENDACK);
    return EXC_PROCESS_PKT;
}

/*
 * Bytes before the held ones, sent again, go to the current server as a
 * retransmission. r's cursor counts the held bytes, which did not go: the
 * numbers are translated from where the held bytes begin.
 */
int32_t prv_ResendBeforeHeld(ConnectionRecord** ppcr, IPDataPacket* pipdp, HPRC* phprc)
{
    ConnectionRecord* pcr = *ppcr;
    const uint32_t ulCursor = pcr->ulSeqToServer;
    pcr->ulSeqToServer = prv_StorageSeq(pcr->pnpsBufData);
    const int32_t iRC = prv_ClientDataOnServer(ppcr, pipdp, phprc);
    if (*ppcr != nullptr) pcr->ulSeqToServer = ulCursor;
    return iRC;
}

/* Held bytes that begin no request belong to the current server: they go before the segment that told. */
void prv_ReleaseHeld(HPRC* phprc, ConnectionRecord* pcr)
{
    if (pcr->pnpsBufData != nullptr) prv_SendChain(phprc, pcr, pcr->pcrNAT);
}

/* RcvData on a client-side record. */
int32_t prv_ClientData(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc, uint8_t bArrivedInGre)
{
    ConnectionRecord* pcr = *ppcr;
    ConnectionRecord* pcrServer = pcr->pcrNAT;
    /*
     * A new request waits behind the one whose server has not answered yet,
     * and none begins after the client's FIN: a segment then is only data.
     */
    const bool bAtRest = pcr->psrv != nullptr && prv_ServerOpen(pcrServer) &&
                         !EXC_CRIsClosingState(pcr->ucCurrentTCPState);
    if (!bAtRest) {
        if (pcr->psrv != nullptr) return prv_ClientDataOnServer(ppcr, pipdp, phprc);
        return prv_ClientRequest(ppcr, pipdp, pport, phprc, false, bArrivedInGre);
    }
    switch (prv_Recognise(pcr, pipdp, pport)) {
    case RECOG_DROP: return EXC_DISCARD_PKT;
    case RECOG_ACK:
        prv_FillOwnToClient(phprc, pcr, MOD_SENDACK);
        prv_AppendNone(phprc, DST_DISCARD, pipdp->pnps);
        return EXC_PROCESS_PKT;
    case RECOG_HOLD: return prv_Hold(ppcr, pipdp, phprc);
    case RECOG_REQUEST: return prv_ClientRequest(ppcr, pipdp, pport, phprc, true, bArrivedInGre);
    case RECOG_SPLIT: return prv_TakeAndJudge(ppcr, pipdp, pport, phprc, bArrivedInGre);
    case RECOG_RESEND: return prv_ResendBeforeHeld(ppcr, pipdp, phprc);
    case RECOG_PASS: break;
    }
    /* A bare ACK tells nothing about the held bytes: they wait for the bytes that do. */
    if (prv_DataLen(pipdp) > 0 || prv_HasFin(pipdp)) prv_ReleaseHeld(phprc, pcr);
    return prv_ClientDataOnServer(ppcr, pipdp, phprc);
}

/*
 * What r still holds behind the request that just went (bytes that follow
 * its end) is judged at once, as if the client had sent it now: only the
 * same server can take it, since the request's answer is owed.
 */
void prv_JudgeHeldBehind(ConnectionRecord* pcrClient, HPRC* phprc)
{
    if (pcrClient->pnpsBufData == nullptr || pcrClient->psrv == nullptr) return;
    IPDataPacket ipdp{};
    ipdp.sa = pcrClient->clientAddr;
    ipdp.sp = pcrClient->usClientPort;
    ipdp.da = pcrClient->ulClusterAddr;
    ipdp.dp = pcrClient->ulClusterPort;
    ipdp.f = EXC_TCP_ACK;
    ipdp.seq = pcrClient->ulSeqToServer;
    ipdp.ack = pcrClient->ulSeqToClient;
    ipdp.iProtocol = EXC_IPDP_TCP;
    ipdp.pnps = pcrClient->pnpsBufData;
    ConnectionRecord* pcr = pcrClient;
    prv_JudgeHeld(&pcr, &ipdp, pcrClient->psrv->pport, phprc, 0, false);
}

/*
 * BgnPrxy: the server's SYN-ACK to the executor's SYN; the buffered request
 * follows, kept until the server acknowledges it. A repeated SYN-ACK means
 * that our answer was lost: the kept request goes again from its start (the
 * chain may by then hold the client's next request, which is not this
 * server's yet), or, with nothing kept, our ACK.
 */
int32_t prv_BeginProxy(ConnectionRecord* pcrServer, IPDataPacket* pipdp, HPRC* phprc)
{
    ConnectionRecord* pcrClient = pcrServer->pcrNAT;
    /* A SYN-ACK from a client, or for a server connection whose client is gone, has nowhere to go. */
    if (!prv_IsServerSide(pcrServer) || pcrClient == nullptr) return EXC_DISCARD_PKT;
    if (pcrServer->ucPreviousTCPState != EXC_TCPS_SNSNT) {
        if (!prv_SendKept(phprc, pcrServer, KEPT_ALL)) prv_SendOwnAck(phprc, pcrServer);
        return EXC_PROCESS_PKT;
    }
    pcrServer->ulSeqToClient = pipdp->seq + 1;
    ProxySend* pps = prv_SendState(pcrServer);
    if (pps != nullptr) {
        pps->ulServerFirst = pipdp->seq + 1;
        pps->ulServerAcked = pipdp->ack;
        pps->usServerWindow = prv_Window(pipdp);
        prv_DisarmTimer(pps);
    }
    bool bAcked = false;
    if ((pcrClient->ucFlags & EXC_CRF_SERVER_SWITCHED) != 0) {
        pcrClient->ucFlags &= static_cast<uint8_t>(~EXC_CRF_SERVER_SWITCHED);
        prv_SendOwnAck(phprc, pcrServer);
        bAcked = true;
    }
    /* The handshake is completed by the request's first segment, or by an ACK when none can go yet. */
    if (!prv_SendChain(phprc, pcrClient, pcrServer) && !bAcked) prv_SendOwnAck(phprc, pcrServer);
    prv_JudgeHeldBehind(pcrClient, phprc);
    return EXC_PROCESS_PKT;
}

/* Both records of the pair have their server and are past the handshake: packets are spliced. */
bool prv_Spliced(const ConnectionRecord* pcr)
{
    const ConnectionRecord* pcrPartner = pcr->pcrNAT;
    return pcr->psrv != nullptr && pcrPartner != nullptr && pcrPartner->psrv != nullptr &&
           pcr->ucCurrentTCPState > EXC_TCPS_SNRCV && pcrPartner->ucCurrentTCPState > EXC_TCPS_SNRCV;
}

/*
 * The executor closes, as the peer's endpoint, a connection it has not
 * spliced. The record's cursors toward the peer (ours) and from the peer
 * (theirs) depend on its side. The peer's FIN takes one sequence number: it
 * is acknowledged when nothing is missing before it (a repeated FIN finds the
 * cursor past it already). Our FIN takes one too and carries the ACK, since a
 * segment without ACK is dropped on an open connection. A repeated FIN gets
 * our FIN again, at the same numbers, when it shows that ours did not arrive:
 * always in LSTAK (a FIN without ACK tells nothing), and in TIMWT when its
 * ACK number is short of our FIN.
 */
void prv_AnswerClose(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc, uint32_t ulOperation)
{
    const bool bServerSide = prv_IsServerSide(pcr);
    uint32_t& ulOurs = bServerSide ? pcr->ulSeqToServer : pcr->ulSeqToClient;
    uint32_t& ulTheirs = bServerSide ? pcr->ulSeqToClient : pcr->ulSeqToServer;
    if (prv_HasFin(pipdp)) {
        const uint32_t ulFinSeq = pipdp->seq + prv_DataLen(pipdp);
        if (!prv_SeqBefore(ulTheirs, pipdp->seq) && !prv_SeqBefore(ulFinSeq, ulTheirs)) ulTheirs = ulFinSeq + 1;
    }
    const bool bOurFinSent = EXC_CRIsClosingState(pcr->ucPreviousTCPState);
    const bool bOurFinLost = bOurFinSent && prv_HasFin(pipdp) && (pipdp->f & EXC_TCP_ACK) != 0 &&
                             prv_SeqBefore(pipdp->ack, ulOurs);
    const bool bSendFin = ulOperation == EXC_TCPO_ACKFIN || bOurFinLost;
    if (bSendFin && bOurFinSent) ulOurs -= 1;
    const int32_t aiMods[2] = {MOD_SENDACK, MOD_SENDFIN};
    for (int32_t i = 0; i < (bSendFin ? 2 : 1); i++) {
        if (bServerSide)
            EXC_CRFillToServerHPRC(phprc, pcr, aiMods[i]);
        else
            prv_FillOwnToClient(phprc, pcr, aiMods[i]);
    }
    if (bSendFin) ulOurs += 1;
    prv_AppendNone(phprc, DST_DISCARD, pipdp->pnps);
}

/*
 * A client's FIN that comes with or after a request not yet spliced (being
 * collected, or waiting for its server's SYN-ACK) goes to the server behind
 * it, in sequence: it is not the executor's to answer. So does one past a
 * gap, which waits as data past a gap does: the bytes before it may be a
 * request.
 */
bool prv_FinFollowsRequest(const ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    if (prv_IsServerSide(pcr) || !prv_HasFin(pipdp) || pcr->ucPreviousTCPState != EXC_TCPS_ESTBD) return false;
    if (prv_Spliced(pcr)) return false;
    const bool bPastGap = prv_SeqBefore(pcr->ulSeqToServer, pipdp->seq);
    return pcr->psrv != nullptr || pcr->pnpsBufData != nullptr || prv_DataLen(pipdp) > 0 || bPastGap;
}

/* A client's FIN on a spliced connection that has not begun to close: it may carry the next request. */
bool prv_FinAtRest(const ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    return !prv_IsServerSide(pcr) && prv_HasFin(pipdp) && pcr->ucPreviousTCPState == EXC_TCPS_ESTBD &&
           prv_Spliced(pcr);
}

/* Ack and AckFin: FINs pass once both sides are established; before, the executor answers. */
int32_t prv_AckFin(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc, uint8_t bArrivedInGre,
                   uint32_t ulOperation)
{
    ConnectionRecord* pcr = *ppcr;
    if (prv_FinFollowsRequest(pcr, pipdp)) {
        /* The connection closes when the FIN is passed on; until then it is the request's last segment. */
        pcr->ucCurrentTCPState = pcr->ucPreviousTCPState;
        return prv_ClientData(ppcr, pipdp, pport, phprc, bArrivedInGre);
    }
    if (prv_FinAtRest(pcr, pipdp)) {
        Recognition eRecognition = prv_Recognise(pcr, pipdp, pport);
        /* A FIN past a gap at rest waits, as data there does: the bytes before it may begin a request. */
        if (eRecognition == RECOG_PASS && prv_SeqBefore(pcr->ulSeqToServer, pipdp->seq)) eRecognition = RECOG_DROP;
        if (eRecognition == RECOG_REQUEST || eRecognition == RECOG_DROP || eRecognition == RECOG_ACK ||
            eRecognition == RECOG_SPLIT) {
            /* Not passed now: the connection closes when its FIN is. */
            pcr->ucCurrentTCPState = pcr->ucPreviousTCPState;
            if (eRecognition == RECOG_DROP) return EXC_DISCARD_PKT;
            if (eRecognition == RECOG_REQUEST) return prv_ClientRequest(ppcr, pipdp, pport, phprc, true, bArrivedInGre);
            if (eRecognition == RECOG_SPLIT) return prv_TakeAndJudge(ppcr, pipdp, pport, phprc, bArrivedInGre);
            prv_FillOwnToClient(phprc, pcr, MOD_SENDACK);
            prv_AppendNone(phprc, DST_DISCARD, pipdp->pnps);
            return EXC_PROCESS_PKT;
        }
        if (eRecognition == RECOG_RESEND) {
            /* Its FIN, after the held bytes, was cut off with them. */
            pcr->ucCurrentTCPState = pcr->ucPreviousTCPState;
            return prv_ResendBeforeHeld(ppcr, pipdp, phprc);
        }
        prv_ReleaseHeld(phprc, pcr);
    }
    ConnectionRecord* pcrPartner = pcr->pcrNAT;
    const bool bClosing = pcr->ucPreviousTCPState <= EXC_TCPS_ESTBD && pcr->ucCurrentTCPState > EXC_TCPS_ESTBD &&
                          prv_HasFin(pipdp) && pcr->psrv != nullptr;
    if (bClosing) {
        if (!prv_IsServerSide(pcr)) prv_ReleaseUse(pcr);
        EXC_CRCountFinishing(pcr, EXC_CRFinishingLabels{"CR15.1A", "CR15.2PA", "CR15.1F", "CR15.2FF"});
    }
    if (prv_Spliced(pcr)) {
        if (prv_IsServerSide(pcr)) {
            prv_FillToClientSeqAckHPRC(phprc, pcrPartner, MOD_PROXY, pipdp);
            if (bClosing) {
                pcr->ulSeqToClient += 1;
                pcrPartner->ulSeqToClient += 1;
            }
        } else {
            prv_FillToServerSeqAckHPRC(phprc, pcrPartner, MOD_PROXY, pipdp);
            if (bClosing) {
                pcr->ulSeqToServer += 1;
                pcrPartner->ulSeqToServer += 1;
            }
        }
        return EXC_PROCESS_PKT;
    }
    prv_AnswerClose(pcr, pipdp, phprc, ulOperation);
    return EXC_PROCESS_PKT;
}

/*
 * A client segment after the executor answered the client's FIN with its
 * own: the client sends nothing more but the ACK of our FIN, which ends the
 * connection. Anything else is dropped unanswered.
 */
int32_t prv_ClientAfterOwnClose(ConnectionRecord** ppcr, IPDataPacket* pipdp)
{
    ConnectionRecord* pcr = *ppcr;
    const bool bLastAck = prv_DataLen(pipdp) == 0 && (pipdp->f & EXC_TCP_ACK) != 0 && pipdp->ack == pcr->ulSeqToClient;
    if (bLastAck) prv_EndPair(ppcr);
    return EXC_DISCARD_PKT;
}

/* Destroy: an RST passes once the other side is established; both records end. */
int32_t prv_Destroy(ConnectionRecord** ppcr, IPDataPacket* pipdp, HPRC* phprc)
{
    ConnectionRecord* pcr = *ppcr;
    ConnectionRecord* pcrPartner = pcr->pcrNAT;
    int32_t iRC = EXC_DISCARD_PKT;
    if ((pipdp->f & EXC_TCP_RST) != 0 && pcr->psrv != nullptr && pcrPartner != nullptr &&
        pcrPartner->psrv != nullptr && pcrPartner->ucCurrentTCPState > EXC_TCPS_SNRCV) {
        if (prv_IsServerSide(pcr))
            prv_FillToClientSeqAckHPRC(phprc, pcrPartner, MOD_PROXY, pipdp);
        else
            prv_FillToServerSeqAckHPRC(phprc, pcrPartner, MOD_PROXY, pipdp);
        iRC = EXC_PROCESS_PKT;
    }
    prv_EndPair(ppcr);
    return iRC;
}

/*
 * Discard. A client's SYN on a connection past its handshake is answered
 * as RFC 5961 (4.2) asks: an ACK at the connection's numbers, which a client
 * that still has the connection ignores and one that lost it answers with a
 * reset that ends it. Nothing else is answered.
 */
int32_t prv_Discard(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc)
{
    if (prv_IsServerSide(pcr) || pipdp->tcpe != EXC_TCPE_SYN || pcr->ucPreviousTCPState < EXC_TCPS_ESTBD)
        return EXC_DISCARD_PKT;
    EXC_TRACE(4, "gpa/pxy: SYN 0x%X from %x(%d) on a synchronized connection, answered by an ACK\n", pipdp->seq,
              pcr->clientAddr, EXC_Ntohs(pcr->usClientPort));
    prv_FillOwnToClient(phprc, pcr, MOD_SENDACK);
    prv_AppendNone(phprc, DST_DISCARD, pipdp->pnps);
    return EXC_PROCESS_PKT;
}

void prv_TraceStates(const ConnectionRecord* pcr)
{
    const ConnectionRecord* p = pcr->pcrNAT;
    EXC_TRACEM(5, EXC_LOGMASK_COUNTERS, "gpa/pxy:---states of CR: [%s,%s,%s]<->[%s,%s,%s]\n",
               prv_IsServerSide(pcr) ? "S" : "C", EXC_TCPStateName(pcr->ucPreviousTCPState),
               EXC_TCPStateName(pcr->ucCurrentTCPState), p == nullptr ? "-" : (prv_IsServerSide(p) ? "S" : "C"),
               p == nullptr ? "-----" : EXC_TCPStateName(p->ucPreviousTCPState),
               p == nullptr ? "-----" : EXC_TCPStateName(p->ucCurrentTCPState));
}

/* ------------------------------------------------------ translating fillers */

/*
 * One direction of the splice. The packet goes out on record x (whose
 * partner y received it): its sequence number is compared with y's cursor
 * of that direction (seq), its acknowledgement with y's cursor of the other
 * direction (ack), and x's cursors, moved by the differences for this packet
 * only, become the numbers written. Data the executor never saw (a sequence
 * number past y's cursor) moves both cursors of the direction first, an
 * empty segment there moves none; in order, both then advance by the data.
 * The trace texts name the direction.
 */
/* The to-server fill in the shape of the to-client one (its result, a full answer, is not needed here). */
void prv_FillToServer(HPRC* phprc, ConnectionRecord* pcr, int32_t iMod) { EXC_CRFillToServerHPRC(phprc, pcr, iMod); }

struct SpliceDirection {
    uint32_t ConnectionRecord::*pulSeq;
    uint32_t ConnectionRecord::*pulAck;
    void (*pfnFill)(HPRC*, ConnectionRecord*, int32_t);
    const char* apszSeq[3]; /* expected, less, greater */
    const char* apszAck[3];
};

const SpliceDirection kToServer = {&ConnectionRecord::ulSeqToServer,
                                   &ConnectionRecord::ulSeqToClient,
                                   prv_FillToServer,
                                   {"ftssah() seq num expected.\n", "ftssah() seq num less than expected.\n",
                                    "ftssah() seq num greater than expected.\n"},
                                   {"ftsah() ack num expected.\n", "ftsah() ack num less than expected.\n",
                                    "ftsah() ack num greater than expected.\n"}};
const SpliceDirection kToClient = {&ConnectionRecord::ulSeqToClient,
                                   &ConnectionRecord::ulSeqToServer,
                                   EXC_CRFillToClientHPRC,
                                   {"ftcsah() seq num expected.\n", "ftcsah() seq num less than expected.\n",
                                    "ftcsah() seq num greater than expected.\n"},
                                   {"ftcah() ack num expected.\n", "ftcah() ack num less than expected.\n",
                                    "ftcah() ack num greater than expected.\n"}};

/* 0 equal, 1 before, 2 after: the index of the trace to write. */
inline int prv_Compare(uint32_t ulGot, uint32_t ulExpected)
{
    if (ulGot == ulExpected) return 0;
    return prv_SeqBefore(ulGot, ulExpected) ? 1 : 2;
}

void prv_FillAck(const SpliceDirection& d, HPRC* phprc, ConnectionRecord* pcrOut, int32_t iMod, IPDataPacket* pipdp)
{
    ConnectionRecord* pcrIn = pcrOut->pcrNAT;
    const uint32_t ulShift = pipdp->ack - pcrIn->*d.pulAck;
    EXC_TRACE(5, d.apszAck[prv_Compare(pipdp->ack, pcrIn->*d.pulAck)]);
    pcrOut->*d.pulAck += ulShift;
    d.pfnFill(phprc, pcrOut, iMod);
    pcrOut->*d.pulAck -= ulShift;
}

void prv_FillSeqAck(const SpliceDirection& d, HPRC* phprc, ConnectionRecord* pcrOut, int32_t iMod,
                    IPDataPacket* pipdp)
{
    ConnectionRecord* pcrIn = pcrOut->pcrNAT;
    const uint32_t q = pipdp->seq;
    const uint32_t ulExpected = pcrIn->*d.pulSeq;
    const int iCase = prv_Compare(q, ulExpected);
    EXC_TRACE(5, d.apszSeq[iCase]);
    /*
     * A retransmission, or an empty segment past a gap (it carries no byte,
     * so the missing ones are still to come and must find the cursor where
     * they start): translated with the same offset, no cursor moves.
     */
    const bool bEmptyPastGap = iCase == 2 && prv_DataLen(pipdp) == 0 && !prv_HasFin(pipdp);
    if (iCase == 1 || bEmptyPastGap) {
        const uint32_t ulShift = q - ulExpected;
        pcrOut->*d.pulSeq += ulShift;
        prv_FillAck(d, phprc, pcrOut, iMod, pipdp);
        pcrOut->*d.pulSeq -= ulShift;
        /* A retransmission that joins old bytes and new ones: the new part moves both cursors. */
        const uint32_t ulEnd = q + prv_DataLen(pipdp);
        if (iCase == 1 && prv_SeqBefore(ulExpected, ulEnd)) {
            pcrIn->*d.pulSeq = ulEnd;
            pcrOut->*d.pulSeq += ulEnd - ulExpected;
        }
        return;
    }
    if (iCase == 2) {
        pcrOut->*d.pulSeq += q - ulExpected;
        pcrIn->*d.pulSeq = q;
    }
    prv_FillAck(d, phprc, pcrOut, iMod, pipdp);
    pcrIn->*d.pulSeq += prv_DataLen(pipdp);
    pcrOut->*d.pulSeq += prv_DataLen(pipdp);
}

void prv_FillToServerSeqAckHPRC(HPRC* phprc, ConnectionRecord* pcrServer, int32_t iMod, IPDataPacket* pipdp)
{
    HttpFraming* phf = pcrServer->pps != nullptr ? &pcrServer->pps->hf : nullptr;
    prv_FeedPassing(phf, true, pcrServer->pcrNAT->ulSeqToServer, pipdp);
    prv_FillSeqAck(kToServer, phprc, pcrServer, iMod, pipdp);
}

void prv_FillToClientSeqAckHPRC(HPRC* phprc, ConnectionRecord* pcrClient, int32_t iMod, IPDataPacket* pipdp)
{
    ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    prv_FeedPassing(pcrServer->pps != nullptr ? &pcrServer->pps->hf : nullptr, false, pcrServer->ulSeqToClient, pipdp);
    const int32_t iBefore = phprc->iNumOperations;
    prv_FillSeqAck(kToClient, phprc, pcrClient, iMod, pipdp);
    const bool bAcks = (pipdp->f & EXC_TCP_ACK) != 0 && (pipdp->f & EXC_TCP_RST) == 0;
    if (bAcks && phprc->iNumOperations > iBefore)
        prv_RaiseAckToClient(pcrClient, &phprc->asprc[phprc->iNumOperations - 1]);
}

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
    const uint32_t ulEnd = ulSeq + prv_DataLen(pipdp) + (prv_HasFin(pipdp) ? 1 : 0);
    NetworkPacketStorage* pnpsLessThan = nullptr;
    NetworkPacketStorage* p = pcr->pnpsBufData;
    while (p != nullptr) {
        NetworkPacketStorage* pnpsNext = EXC_NPSGetNext(p);
        const uint32_t ulSeqHere = prv_StorageSeq(p);
        const uint32_t ulEndHere = prv_StorageEnd(p);
        if (prv_SeqBefore(ulSeqHere, ulEnd) && prv_SeqBefore(ulSeq, ulEndHere)) {
            if (!prv_SeqBefore(ulSeq, ulSeqHere) && !prv_SeqBefore(ulEndHere, ulEnd)) {
                EXC_TRACE(1, "Discarding pckt pnpsCurrent=%X \n", pnpsNew);
                return EXC_DISCARD_PKT;
            }
            if (prv_SeqBefore(ulSeqHere, pcr->ulSeqToServer)) return EXC_DISCARD_PKT;
            prv_DropBuffered(pcr, pnpsLessThan, p);
            p = pnpsNext;
            continue;
        }
        if (prv_SeqBefore(ulSeq, ulSeqHere)) break;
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

/*
 * Whether a segment lies in the window its sender was given, from ulNext
 * on: a reset from ulNext to the window's end, any other segment also just
 * below (a retransmission).
 */
bool prv_InWindow(const ConnectionRecord* pcr, const IPDataPacket* pipdp, uint32_t ulNext, uint32_t ulWindow)
{
    const int32_t iWindow = static_cast<int32_t>(ulWindow);
    const int32_t iAhead = static_cast<int32_t>(pipdp->seq - ulNext);
    const int32_t iLowest = (pipdp->f & EXC_TCP_RST) != 0 ? 0 : -iWindow;
    if (iAhead >= iLowest && iAhead < iWindow) return true;
    EXC_TRACE(4, "gpa/pxy: segment 0x%X to %x(%d) outside the window at 0x%X, dropped\n", pipdp->seq,
              pcr->ulClusterAddr, EXC_Ntohs(pcr->ulClusterPort), ulNext);
    return false;
}

/*
 * A server's segment: before its SYN-ACK only that SYN-ACK, or a reset,
 * acknowledging our SYN; after it, segments in the client's window (never
 * scaled, the executor's SYN asks for no scaling).
 */
bool prv_ServerSegmentAdmitted(const ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    /* RFC 793: in SYN-sent a reset counts only when it acknowledges the SYN. */
    const bool bAcksOurSyn = (pipdp->f & EXC_TCP_ACK) != 0 && pipdp->ack == pcr->ulSeqToServer;
    if (pcr->ucCurrentTCPState == EXC_TCPS_SNSNT)
        return bAcksOurSyn && (pipdp->tcpe == EXC_TCPE_SYNACK || pipdp->tcpe == EXC_TCPE_RST);
    return prv_InWindow(pcr, pipdp, pcr->ulSeqToClient, EXC_UNSCALED_WINDOW_MAX);
}

/* The operation the state machine named, carried out. */
int32_t prv_Dispatch(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc, uint8_t bArrivedInGre,
                     uint32_t ulOperation)
{
    ConnectionRecord* pcr = *ppcr;
    switch (ulOperation) {
    case EXC_TCPO_SYNACK: return prv_Synack(pcr, pipdp, phprc);
    case EXC_TCPO_RCVDATA:
        if (prv_IsServerSide(pcr)) return prv_ServerData(pcr, pipdp, pport, phprc);
        if (pcr->ucCurrentTCPState == EXC_TCPS_TIMWT && !prv_Spliced(pcr)) return prv_ClientAfterOwnClose(ppcr, pipdp);
        return prv_ClientData(ppcr, pipdp, pport, phprc, bArrivedInGre);
    case EXC_TCPO_BGNPRXY: return prv_BeginProxy(pcr, pipdp, phprc);
    case EXC_TCPO_ACK:
    case EXC_TCPO_ACKFIN: return prv_AckFin(ppcr, pipdp, pport, phprc, bArrivedInGre, ulOperation);
    case EXC_TCPO_DESTROY: return prv_Destroy(ppcr, pipdp, phprc);
    case EXC_TCPO_DISCARD: return prv_Discard(pcr, pipdp, phprc);
    default: return EXC_DISCARD_PKT; /* Proxy and Nothing write no operation */
    }
}

/*
 * A client's bare ACK on a connection at rest that holds a request: the
 * acknowledgement may be the one the request waited for. When the held
 * bytes go (to the same server, or by moving to another), the ACK has done
 * its part: the executor's own segments carry the client's acknowledgement.
 */
bool prv_AckMovesHeld(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc, uint8_t bArrivedInGre,
                      uint32_t ulOperation)
{
    ConnectionRecord* pcr = *ppcr;
    const uint8_t ucControl = EXC_TCP_ACK | EXC_TCP_SYN | EXC_TCP_FIN | EXC_TCP_RST;
    const bool bBareAck = prv_DataLen(pipdp) == 0 && (pipdp->f & ucControl) == EXC_TCP_ACK &&
                          (ulOperation == EXC_TCPO_ACK || ulOperation == EXC_TCPO_RCVDATA);
    if (!bBareAck || pcr->pnpsBufData == nullptr || !prv_Spliced(pcr) || EXC_CRIsClosingState(pcr->ucCurrentTCPState))
        return false;
    prv_JudgeHeld(ppcr, pipdp, pport, phprc, bArrivedInGre, true);
    if (phprc->iNumOperations == 0) return false;
    prv_AppendNone(phprc, DST_DISCARD, pipdp->pnps);
    return true;
}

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
        prv_DisarmTimer(pps);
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
        if (!bSynSent) prv_FillOwnToServer(phprc, pcrServer, MOD_SENDRST, pcrServer->ulSeqToServer);
        /* No segment stepped the record: its state before is its state now. */
        pcrServer->ucPreviousTCPState = pcrServer->ucCurrentTCPState;
        prv_EndPair(&pcrServer);
        return;
    }
    if (!bProbeAnswered) pps->ucTries++;
    if (bSynSent) {
        pcrServer->ulSeqToServer -= 1;
        EXC_CRFillToServerHPRC(phprc, pcrServer, MOD_SENDSYN);
        pcrServer->ulSeqToServer += 1;
    } else {
        prv_SendKept(phprc, pcrServer, KEPT_ALL);
    }
    prv_ArmTimer(pps);
}

}  // namespace

int32_t EXC_CRGetProxyPacketAction(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc,
                                   uint8_t bArrivedInGre, uint32_t ulOperation)
{
    ConnectionRecord* pcr = *ppcr;
    prv_TraceStates(pcr);
    const bool bServerSide = prv_IsServerSide(pcr);
    if (!bServerSide && ulOperation != EXC_TCPO_SYNACK) {
        prv_NoteClientAck(pcr, pipdp);
        if (prv_AckMovesHeld(ppcr, pipdp, pport, phprc, bArrivedInGre, ulOperation)) return EXC_PROCESS_PKT;
    }
    int32_t iRC = prv_Dispatch(ppcr, pipdp, pport, phprc, bArrivedInGre, ulOperation);
    const bool bServerAck =
        ulOperation == EXC_TCPO_RCVDATA || ulOperation == EXC_TCPO_ACK || ulOperation == EXC_TCPO_ACKFIN;
    if (bServerSide && *ppcr != nullptr) prv_NoteServerAck(*ppcr, pipdp);
    if (bServerSide && bServerAck && *ppcr != nullptr) {
        const int32_t iBefore = phprc->iNumOperations;
        prv_TakeServerAck(*ppcr, pipdp, phprc);
        /* What the segment itself was answered with stands; a send of ours makes the answer one to carry out. */
        if (phprc->iNumOperations != iBefore) iRC = EXC_PROCESS_PKT;
    }
    return iRC;
}

bool EXC_CRProxyAdmits(const ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    const uint8_t ucState = pcr->ucCurrentTCPState;
    /* Before our SYN (or SYN-ACK) there are no numbers to judge; a SYN is judged by the restart and the state machine. */
    if (ucState < EXC_TCPS_SNSNT || ucState > EXC_TCPS_TIMWT || pipdp->tcpe == EXC_TCPE_SYN) return true;
    if (prv_IsServerSide(pcr)) return prv_ServerSegmentAdmitted(pcr, pipdp);
    /* RFC 793: past the handshake a segment without ACK is dropped, a reset excepted. */
    if (ucState > EXC_TCPS_SNRCV && (pipdp->f & (EXC_TCP_ACK | EXC_TCP_RST)) == 0) {
        EXC_TRACE(4, "gpa/pxy: segment 0x%X of %x(%d) without ACK, dropped\n", pipdp->seq, pcr->clientAddr,
                  EXC_Ntohs(pcr->usClientPort));
        return false;
    }
    if (ucState == EXC_TCPS_SNRCV && (pipdp->f & EXC_TCP_ACK) != 0 && pipdp->ack != pcr->ulSeqToClient) {
        EXC_TRACE(4, "gpa/pxy: ACK 0x%X of %x(%d) does not acknowledge our SYN-ACK, refused\n", pipdp->ack,
                  pcr->clientAddr, EXC_Ntohs(pcr->usClientPort));
        return false;
    }
    const uint32_t ulWindow = prv_ServerOpen(pcr->pcrNAT) ? EXC_UNSCALED_WINDOW_MAX : EXC_TEMPLATE_WINDOW;
    return prv_InWindow(pcr, pipdp, pcr->ulSeqToServer, ulWindow);
}

int32_t EXC_CRProxyRefuse(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc)
{
    const bool bUnacceptableAck = !prv_IsServerSide(pcr) && pcr->ucCurrentTCPState == EXC_TCPS_SNRCV &&
                                  (pipdp->f & EXC_TCP_ACK) != 0 && (pipdp->f & EXC_TCP_RST) == 0 &&
                                  pipdp->ack != pcr->ulSeqToClient;
    if (!bUnacceptableAck) return EXC_DISCARD_PKT;
    /* RFC 793: <SEQ=SEG.ACK><CTL=RST>; the record stays for the client it handshakes with. */
    ConnectionRecord crReset = *pcr;
    crReset.ulSeqToClient = pipdp->ack;
    EXC_CRFillToClientHPRC(phprc, &crReset, MOD_SENDRST);
    prv_AppendNone(phprc, DST_DISCARD, pipdp->pnps);
    return EXC_PROCESS_PKT;
}

void EXC_CRProxyChainDropped(ConnectionRecord* pcr)
{
    if (peTheZTExecutor != nullptr) prv_LeaveWaiting(pcr);
}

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

void EXC_CRProxyRecordGone(ConnectionRecord* pcr)
{
    ProxySend* pps = pcr->pps;
    if (pps == nullptr || peTheZTExecutor == nullptr) return;
    EXC_PHFreeNetworkPacketStorage(pps->pnpsKept);
    prv_DisarmTimer(pps);
    pcr->pps = nullptr;
    EXC_MPFreeMemoryPoolElement(EXC_MPElementOf(pps));
    ProxySendUse* puse = &peTheZTExecutor->proxySendUse;
    if (puse->ulInUse > 0) puse->ulInUse--;
}

uint32_t EXC_CRProxyTakeNeed(ProxySendUse* puse)
{
    const uint32_t ulNeed = puse->ulPeak + puse->ulFailedTakes;
    puse->ulPeak = puse->ulInUse;
    puse->ulFailedTakes = 0;
    return ulNeed;
}
