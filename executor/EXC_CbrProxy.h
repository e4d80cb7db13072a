/*
 * The content-based-routing proxy branch of the connection code.
 *
 * On a port with bCbrProxy the executor completes the client's handshake,
 * collects the request, chooses the server and splices the two connections.
 * EXC_CRGetPacketAction hands a proxy port's packets here after the common
 * steps (state step, SYN-flood guard, half-open end). The caller holds
 * lockConfig.
 */
#pragma once

#include <cstdint>

#include "EXC_ConnectionRecord.h"
#include "EXC_HttpFraming.h"
#include "EXC_ProxyWaiting.h"

/*
 * Bounds on what clients can make the executor hold. A connection's
 * buffered request is at most EXC_CBR_MAX_REQUEST_SEGMENTS segments and
 * EXC_CBR_MAX_REQUEST_BYTES bytes of payload (the request readers' scratch
 * area); a connection that sends more is reset. The connections that hold a
 * buffered request are bounded in all and, once places run short, per
 * client address (EXC_ProxyWaiting.h): a newcomer takes the place of its own
 * address's oldest holder, or of the oldest of all, which is reset, once
 * that one has held its place for the hold time; until then, or when those
 * resets do not fit beside the newcomer's answer, its first request byte is
 * dropped unacknowledged, and the client sends it again later.
 */
constexpr uint32_t EXC_CBR_MAX_REQUEST_SEGMENTS = 64;
constexpr uint32_t EXC_CBR_MAX_REQUEST_BYTES = 65535;
/*
 * Client segments a connection holds past a gap: a whole window's worth at
 * the executor's smallest MSS, within EXC_CBR_MAX_REQUEST_BYTES of the gap,
 * so that one loss costs the client one retransmission (each segment past
 * the bound would cost a round trip of its own).
 */
constexpr uint32_t EXC_CBR_MAX_AHEAD_SEGMENTS = 2 * EXC_CBR_MAX_REQUEST_SEGMENTS;

/*
 * The proxy branch of EXC_CRGetPacketAction: EXC_PROCESS_PKT with the send
 * operations written, or EXC_DISCARD_PKT. *ppcr is null on return when the
 * record was deleted.
 */
int32_t EXC_CRGetProxyPacketAction(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc,
                                   uint8_t bArrivedInGre, uint32_t ulOperation);

/*
 * Whether the proxy acts on the packet at all, judged before the state
 * machine steps: the executor is each side's TCP endpoint until the splice.
 * A segment other than a SYN must lie in the window its sender was given,
 * from just below the next expected number (a retransmission) to the
 * window's end; a reset from the next expected number on. A client's window
 * is the one the executor advertises, or, once the server's connection is
 * open, the largest unscaled one; a server's is the largest unscaled one. In
 * SYN-received a client's ACK must acknowledge the executor's SYN-ACK; in
 * SYN-sent only the server's SYN-ACK of the executor's SYN, or a reset, is
 * taken.
 */
bool EXC_CRProxyAdmits(const ConnectionRecord* pcr, const IPDataPacket* pipdp);

/*
 * The answer to a segment EXC_CRProxyAdmits refused: EXC_DISCARD_PKT, or,
 * for an ACK in SYN-received that does not acknowledge the executor's
 * SYN-ACK, EXC_PROCESS_PKT with a reset at that ACK's number (RFC 793); so
 * too for a server's ACK in SYN-sent that does not acknowledge the
 * executor's SYN, which the SYN follows again (once per try of its timer).
 */
int32_t EXC_CRProxyRefuse(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc);

/* The record is being freed, with its buffered request if any: its waiting place, if it holds one, goes back. */
void EXC_CRProxyChainDropped(ConnectionRecord* pcr);

/*
 * The record is being deleted (or the module unloaded): the request bytes it
 * keeps for its server are freed, its timer leaves the list and its sending
 * state (a server-side record's, or one parked on a client-side record) goes
 * back to the pool.
 */
void EXC_CRProxyRecordGone(ConnectionRecord* pcr);

/*
 * The sending state of a proxy server connection (its record's pps), from
 * the executor's pool mpProxySends. It is taken before the executor
 * acknowledges the first byte of a request that has no server connection
 * with a state yet (a first request byte that finds the pool empty is
 * dropped unacknowledged, and the client sends it again; the record notes
 * how far such bytes reached, for the state it gets), parked on the
 * client-side record until the executor's SYN goes, and kept by the server
 * connection for its whole life; a kept-alive connection that moves to
 * another server moves the old connection's state, made fresh, to the new
 * one. So every request the executor acknowledges and every SYN it sends
 * has its timer. It holds the request bytes sent or to be sent to the
 * server that it has not acknowledged (pnpsKept, the client's packets in
 * order; ulKeptOffset turns their numbers into the server connection's),
 * what of them went out (ulSentEnd),
 * the server's last acknowledgement and window, its first sequence number
 * (ulServerFirst), the client's highest acknowledgement of the answer (in
 * the client connection's numbers), the timer: a place on the executor's
 * list, the tick it is due and the tries made; and the framing of the
 * requests that went on this connection and of their answers, which tells
 * when the next request may be routed anew. Client segments that came past
 * a gap inside a request whose end only its bytes tell (pnpsAhead) wait
 * there, unacknowledged and unread, until the gap fills.
 */
struct ProxySend {
    ConnectionRecord* pcr;
    NetworkPacketStorage* pnpsKept;
    NetworkPacketStorage* pnpsAhead;
    ProxySend* ppsTimerNext;
    ProxySend* ppsTimerPrev;
    uint32_t ulKeptOffset;
    uint32_t ulSentEnd;
    uint32_t ulServerAcked;
    uint32_t ulServerFirst;
    uint32_t ulClientAcked;
    uint32_t ulTimerDue;
    uint16_t usServerWindow;
    uint8_t ucTries;
    uint8_t bTimerArmed;
    /* The highest acknowledgement given to the client (client connection's numbers), once bAckGiven is set. */
    uint32_t ulAckGiven;
    uint8_t bAckGiven;
    /* The server acknowledged something since the timer's last try: while its window is closed, it is alive. */
    uint8_t bServerAnswered;
    /* The first kept packet went again for a duplicate ACK; the next ones of that run send nothing. */
    uint8_t bDupResent;
    /* Our SYN went again behind the reset of a server's ACK that missed it; the next ones of this try send none. */
    uint8_t bSynResent;
    /* The kept request went again whole for a repeated SYN-ACK; the next ones send its first packet only. */
    uint8_t bSynAckResent;
    HttpFraming hf;
    /*
     * The window the client last advertised with its acknowledgement
     * (ulClientAcked), once bClientWindow is set: the executor's own
     * segments to the server stand for the client and carry it.
     */
    uint16_t usClientWindow;
    uint8_t bClientWindow;
    /*
     * The right edge (acknowledgement + window) last advertised to the
     * client and to the server, once the flag is set: the executor's own
     * segments and translated ones alike never move it left (RFC 9293,
     * 3.8.6.2.2; the peer sees both). The client's goes along when the
     * state moves to another server connection; the server's starts afresh.
     */
    uint8_t bEdgeToClient;
    uint32_t ulEdgeToClient;
    uint32_t ulEdgeToServer;
    uint8_t bEdgeToServer;
    /*
     * The client's bytes reached the executor up to ulClientSeenEnd (client
     * connection's numbers), once bClientSeen is set: bytes it dropped past
     * its cursor (past the bounds, past a gap, for want of a sending state)
     * are not the client's loss.
     */
    uint8_t bClientSeen;
    uint32_t ulClientSeenEnd;
    /*
     * The proxy's clock (ticks) when the client last acknowledged more of
     * what was passed to it, or had all of it: whether the answers owed
     * still move (EXC_CRPSettlePlace).
     */
    uint32_t ulAnswerMovedAt;
};

/*
 * Retransmission and SYN timers. A request the executor acknowledged to the
 * client is kept until the server acknowledges it, sent again after 1 s,
 * then 2, 4, 8 and 16 s; when the last try is not acknowledged within 32 s
 * either, both sides get a reset and the pair ends. Tries into a window the
 * server keeps closed are probes: one the server answers does not count.
 * The executor's SYN to a server is
 * sent again after 1 s and 2 s; unanswered 4 s after that, the client gets
 * a reset and the pair ends. Within each of these tries the SYN goes once
 * more at once, behind the reset of a server's ACK that does not
 * acknowledge it. In half-second ticks.
 */
constexpr uint32_t EXC_CBR_FIRST_RETRANSMIT_TICKS = 2;
constexpr uint8_t EXC_CBR_DATA_RETRIES = 5;
constexpr uint8_t EXC_CBR_SYN_RETRIES = 2;

/*
 * One pass over the armed timers at the clock pt->ulTicks (the caller
 * advances it once per half second and holds lockConfig): the answers of due
 * records are written into ahprc, one per record, at most ulMax; returns how
 * many. The caller carries them out after releasing lockConfig and calls
 * again while the batch came back full.
 */
struct HPRC;
struct ProxyTimers;
uint32_t EXC_CRProxyTick(ProxyTimers* pt, HPRC* ahprc, uint32_t ulMax);

/*
 * On the proxy's tick, under lockConfig: every place is settled as at its
 * pair's next segment (EXC_CRPSettlePlace), so that one held out of its
 * address's share by a client whose answers stopped moving goes back into
 * the share: a client that reads nothing sees no segment of its pair for as
 * long as its server's retransmissions are apart.
 */
struct ProxyWaiting;
void EXC_CRProxyPlacesTick(ProxyWaiting* ppw);

