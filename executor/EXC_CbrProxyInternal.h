/*
 * Shared between the content-based-routing proxy's source files only
 * (EXC_CbrProxy.cpp, EXC_CbrProxyKept.cpp, EXC_CbrProxySplice.cpp,
 * EXC_CbrProxyBuffer.cpp): the small inline helpers they all use and the
 * functions one of them calls in another. Everything here runs with
 * lockConfig held by the caller.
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
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "EXC_CbrProxy.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_HttpFraming.h"
#include "EXC_IPDataPacket.h"
#include "EXC_PacketStorage.h"
#include "EXC_Types.h"

/* ------------------------------------------------------------ inline helpers */

/* a comes before b in sequence space. */
inline bool EXC_CRPSeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

/*
 * Whether a remembered number was ever set: one that was lies at most 2^30
 * below the cursor it follows; a field never written is anywhere else.
 */
inline bool EXC_CRPSetBehind(uint32_t ulCursor, uint32_t ulValue) { return ulCursor - ulValue < (1u << 30); }

/* The right edge a server connection's state last heard it offer: its acknowledgement and its window. */
inline uint32_t EXC_CRPServerEdge(const ProxySend* pps) { return pps->ulServerAcked + pps->usServerWindow; }

inline bool EXC_CRPIsServerSide(const ConnectionRecord* pcr) { return (pcr->ucFlags & EXC_CRF_SERVER_SIDE) != 0; }

inline uint32_t EXC_CRPDataLen(const IPDataPacket* pipdp) { return pipdp->dlen > 0 ? static_cast<uint32_t>(pipdp->dlen) : 0; }

/* The TCP sequence number of a stored packet (its headers were checked when it arrived). */
inline uint32_t EXC_CRPStorageSeq(NetworkPacketStorage* pnps)
{
    uint8_t* pucTcp = EXC_PHGetTcpHdrFromIpHdr(EXC_NPSGetData(pnps));
    return EXC_Ntohl(EXC_PHRead32(pucTcp + offsetof(TcpHdr, ulSeq)));
}

/* The TCP flags of a stored packet. */
inline uint8_t EXC_CRPStorageFlags(NetworkPacketStorage* pnps)
{
    return EXC_PHGetTcpHdrFromIpHdr(EXC_NPSGetData(pnps))[offsetof(TcpHdr, ucFlags)];
}

/* The sequence number past a stored packet: its data, and its FIN, which takes a number of its own. */
inline uint32_t EXC_CRPStorageEnd(NetworkPacketStorage* pnps)
{
    const uint32_t ulFin = (EXC_CRPStorageFlags(pnps) & EXC_TCP_FIN) != 0 ? 1 : 0;
    return EXC_CRPStorageSeq(pnps) + EXC_NPSPayloadLen(pnps) + ulFin;
}

inline bool EXC_CRPHasFin(const IPDataPacket* pipdp) { return (pipdp->f & EXC_TCP_FIN) != 0; }

/* A stored packet's TCP payload. */
inline const uint8_t* EXC_CRPStoragePayload(NetworkPacketStorage* pnps)
{
    return EXC_NPSGetData(pnps) + EXC_PHGetTcpIpHeaderLength(pnps);
}

/*
 * The framing of the client record's server connection, or null: without a
 * sending state nothing is read, and the connection stays with its server.
 */
inline HttpFraming* EXC_CRPFraming(const ConnectionRecord* pcrClient)
{
    const ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    return pcrServer != nullptr && pcrServer->pps != nullptr ? &pcrServer->pps->hf : nullptr;
}

/*
 * The client's server connection began to close (at rest, by the server's
 * FIN): no request can go on it any more, and nothing more is owed on it.
 */
inline bool EXC_CRPServerClosed(const ConnectionRecord* pcrClient)
{
    const ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    return pcrServer != nullptr && EXC_CRIsClosingState(pcrServer->ucCurrentTCPState);
}

/*
 * The server's close is known: its FIN came, or an answer said that the
 * server closes after it. No request after that point is served on the
 * connection (the client learns so from the close), so none may go to
 * another server either.
 */
inline bool EXC_CRPServerCloses(const ConnectionRecord* pcrClient)
{
    const HttpFraming* phf = EXC_CRPFraming(pcrClient);
    return EXC_CRPServerClosed(pcrClient) || (phf != nullptr && EXC_HFServerCloses(phf));
}

/* The server connection has answered the executor's SYN. */
inline bool EXC_CRPServerOpen(const ConnectionRecord* pcrServer)
{
    return pcrServer != nullptr && pcrServer->ucCurrentTCPState > EXC_TCPS_SNRCV;
}

/* ------------------------------------------------------------ the kept request */

/* How much of the kept request a send takes. */
enum KeptSend : uint8_t {
    KEPT_NEW,  /* what was not sent yet, within the server's window */
    KEPT_HEAD, /* the first kept packet again (the server's duplicate ACK, a SYN-ACK repeated again) */
    KEPT_ALL   /* everything from the first kept packet on (timer, repeated SYN-ACK) */
};

/* ---------- EXC_CbrProxyKept.cpp: the kept request, its sending state and timer, acknowledgements, sending */

uint16_t EXC_CRPWindow(const IPDataPacket* pipdp);
ProxySend* EXC_CRPNewSendState();
void EXC_CRPClearSendState(ProxySend* pps);
ProxySend* EXC_CRPSendState(ConnectionRecord* pcrServer);
bool EXC_CRPHoldSendState(ConnectionRecord* pcrClient);
void EXC_CRPArmTimer(ProxySend* pps);
void EXC_CRPDisarmTimer(ProxySend* pps);
uint32_t EXC_CRPServerSentEnd(const ConnectionRecord* pcrServer);
/*
 * Keeps a client segment at r's cursor behind kept bytes the server's window
 * still holds back: passed on at once it would be numbered past them, outside
 * that window. It joins the kept packets, as a request behind the kept one
 * does, within a request's bounds (the kept bytes counted), and goes to the
 * server in order as the window opens; the executor acknowledges it. Whether
 * it was kept (the HPRC's bBuffered set): not with a FIN, past a gap, nor
 * past the bounds, where it waits with the client, unacknowledged.
 */
bool EXC_CRPKeepBehind(ConnectionRecord* pcrClient, IPDataPacket* pipdp, HPRC* phprc);
void EXC_CRPFillOwnToServer(HPRC* phprc, ConnectionRecord* pcrServer, int32_t iMod, uint32_t ulSeq);
bool EXC_CRPNoteClientAck(ConnectionRecord* pcrClient, const IPDataPacket* pipdp);
/*
 * Notes that the client's bytes up to ulEnd reached the executor: kept with
 * the server connection's sending state, or the one parked on r; while r has
 * none, on r itself (ucSeenAheadKiB), for the next state it gets.
 */
void EXC_CRPNoteClientSeen(ConnectionRecord* pcrClient, uint32_t ulEnd);
/* Whether client bytes past r's cursor reached the executor before: a gap there is not the client's loss. */
bool EXC_CRPClientSeenPastCursor(const ConnectionRecord* pcrClient);
void EXC_CRPNoteServerAck(ConnectionRecord* pcrServer, const IPDataPacket* pipdp);
void EXC_CRPNoteAckGiven(ConnectionRecord* pcrClient, uint32_t ulAck);
void EXC_CRPFillOwnToClient(HPRC* phprc, ConnectionRecord* pcrClient, int32_t iMod);
uint32_t EXC_CRPServerAckToClient(const ConnectionRecord* pcrClient);
void EXC_CRPAckOverHeldToClient(ConnectionRecord* pcrClient, uint32_t ulServerAck, SPRC* psprc);
/*
 * Whether a server's segment is a bare ACK that would tell the client
 * nothing a receiver tells it: its acknowledgement lies below what the
 * client was already given (the server catching up with the executor's own
 * ACK of bytes it keeps: a gap filled, a request sent on), and its window
 * opens nothing past the edge the client has. Passed on, raised to what was
 * given, it would be a duplicate ACK the client counts toward a fast
 * retransmit; passed as it is, an acknowledgement of bytes the client sent
 * long ago, which it takes as a round-trip sample (RFC 6298, Karn's rule
 * only spares retransmitted bytes) and its retransmission timer grows. The
 * one that reaches what was given, or passes it, goes on.
 */
bool EXC_CRPServerAckTellsClientNothing(const ConnectionRecord* pcrClient, const IPDataPacket* pipdp);
void EXC_CRPRaiseAckToClient(ConnectionRecord* pcrClient, SPRC* psprc);
void EXC_CRPKeepEdgeToClient(ConnectionRecord* pcrClient, SPRC* psprc, uint16_t usCarried);
void EXC_CRPKeepEdgeToServer(ConnectionRecord* pcrServer, SPRC* psprc, uint16_t usCarried);
void EXC_CRPKeepOwnEdgeToServer(HPRC* phprc, int32_t iBefore, ConnectionRecord* pcrServer);
bool EXC_CRPSendKept(HPRC* phprc, ConnectionRecord* pcrServer, KeptSend eHow);
void EXC_CRPSendSynAgain(HPRC* phprc, ConnectionRecord* pcrServer);
void EXC_CRPSendOwnAck(HPRC* phprc, ConnectionRecord* pcrServer);
void EXC_CRPTakeServerAck(ConnectionRecord* pcrServer, const IPDataPacket* pipdp, HPRC* phprc);
bool EXC_CRPSendChain(HPRC* phprc, ConnectionRecord* pcrClient, ConnectionRecord* pcrServer);
void EXC_CRPGiveBackWhenDone(ConnectionRecord* pcrServer);

/* ---------- EXC_CbrProxyBuffer.cpp: the in-order request buffer, the request bounds and the waiting places */

void EXC_CRPLeaveWaiting(ConnectionRecord* pcr);
/*
 * r's chain is empty: its place goes back, unless segments past a gap are
 * still held, which keep it (see EXC_CRPHoldAhead).
 */
void EXC_CRPLeaveWaitingUnlessAhead(ConnectionRecord* pcrClient);
void EXC_CRPReleaseUse(ConnectionRecord* pcrClient);
NetworkPacketStorage* EXC_CRPLastBeforeCursor(ConnectionRecord* pcr);
NetworkPacketStorage* EXC_CRPChainFin(ConnectionRecord* pcr);
void EXC_CRPEndPair(ConnectionRecord** ppcr, bool bBySegment);
/*
 * The answers owed to r move: its client acknowledged more of them
 * (bAckMoved), or has every byte passed to it. Noted before a server's
 * bytes pass on, and with each acknowledgement of the client's.
 */
void EXC_CRPNoteAnswerMoves(ConnectionRecord* pcrClient, bool bAckMoved);
/*
 * Settles r's waiting place from what it holds, once a segment of its pair
 * has been handled: holding no bytes (no chain, nothing past a gap), it has
 * no place; bytes past a gap, or a whole request behind answers that no
 * longer move (the client leaves them unacknowledged for the hold time, or
 * shuts its window), count in its address's share. A whole request that
 * waits for its server's SYN-ACK, or behind answers that still move, stays
 * out of the share where prv_JudgeHeld and the SYN put it.
 */
void EXC_CRPSettlePlace(ConnectionRecord* pcrClient);
int32_t EXC_CRPRefuseRequest(ConnectionRecord** ppcr, HPRC* phprc);
int32_t EXC_CRPBufferBounded(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc, Port* pport);
/*
 * Holds a client segment that came past r's cursor inside a request whose
 * end only its bytes tell, until the gap before it fills: the packet itself,
 * in sequence order with the others held (ProxySend's pnpsAhead), neither
 * acknowledged nor read. r holds a waiting place while it holds any, taken
 * with the first (a holder may give way to it). Whether it was taken (the
 * HPRC's bBuffered set); not with a FIN, when it repeats a held byte,
 * reaches further from the cursor than a request's bytes may, the held ones
 * are at their bound, or no place is free for r.
 */
bool EXC_CRPHoldAhead(ConnectionRecord* pcrClient, IPDataPacket* pipdp, HPRC* phprc);
/*
 * The bytes at r's cursor came, at the end of r's chain: the held segments
 * that now follow the cursor without a gap join the chain, in order and
 * within a request's bytes, each cut where it repeats bytes before the
 * cursor, and the cursor moves over them. Those the cursor passed whole go;
 * those past a gap still open stay held.
 */
void EXC_CRPTakeAhead(ConnectionRecord* pcrClient);
/* Frees the segments a sending state holds past a gap. */
void EXC_CRPFreeAhead(ProxySend* pps);

/* ---------- EXC_CbrProxySplice.cpp: the translating fillers and the framing feed */

/*
 * The translating fillers, the proxy's own. Toward the server (s the
 * server-side record): the client's packet with its sequence and
 * acknowledgement numbers moved into the server connection's space. Toward
 * the client (c the client-side record): the server's packet moved into the
 * client connection's space.
 */
void EXC_CRPFillToServerSeqAckHPRC(HPRC* phprc, ConnectionRecord* pcrServer, int32_t iMod, IPDataPacket* pipdp);
void EXC_CRPFillToClientSeqAckHPRC(HPRC* phprc, ConnectionRecord* pcrClient, int32_t iMod, IPDataPacket* pipdp);
void EXC_CRPFeedRequest(HttpFraming* phf, const uint8_t* puc, uint32_t ulLen);

/* ---------- EXC_CbrProxy.cpp: the operations */

bool EXC_CRPSpliced(const ConnectionRecord* pcr);
