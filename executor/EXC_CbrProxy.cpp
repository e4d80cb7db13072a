/*
 * The content-based-routing proxy: the branch of EXC_CRGetPacketAction for
 * ports with bCbrProxy (its operations, the window checks and the entry
 * points). Its other parts have files of their own: the kept request
 * (EXC_CbrProxyKept.cpp), the translating send-operation fillers
 * (EXC_CbrProxySplice.cpp) and the in-order request buffer with its bounds
 * and waiting places (EXC_CbrProxyBuffer.cpp); EXC_CbrProxyInternal.h holds
 * what they share, the pair of records and their cursors among it.
 *
 * The bytes after a request's end are held and judged as the next request;
 * one for another server waits until the old connection owes the client
 * nothing. After the server's close (its FIN, or an answer that said so) no
 * request moves. Without a sending state, or where the framing cannot be
 * read, everything goes to the current server.
 *
 * The executor is the client's TCP endpoint until the splice: a client
 * segment is acted on only inside the window the client was given (the
 * executor's own, or the server's once its connection is open), the
 * handshake completes only with an ACK of the executor's SYN-ACK, and a
 * server segment before the server's SYN-ACK is dropped (one whose ACK
 * misses our SYN gets a reset, and our SYN goes again).
 *
 * Everything runs with lockConfig held by the caller; deletions take
 * lockConnectionTable, affinity releases lockAffinity.
 */
#include "EXC_CbrProxy.h"

#include <cstring>

#include "EXC_CbrProxyInternal.h"
#include "EXC_ClientData.h"
#include "EXC_ConnectionTable.h"
#include "EXC_Executor.h"
#include "EXC_Host.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_Server.h"

namespace {

/* ------------------------------------------------------------ operations */

/* An operation on the received packet alone: {MOD_NONE, iDst}. */
void prv_AppendNone(HPRC* phprc, int32_t iDst, NetworkPacketStorage* pnps)
{
    SPRC* psprc = EXC_HPRCNextOperation(phprc);
    if (psprc == nullptr) return;
    psprc->iMod = MOD_NONE;
    psprc->iDst = iDst;
    psprc->pnpsBufData = pnps;
}

/* The segment goes no further; the client gets the executor's own ACK of what it has. */
int32_t prv_AckAndDrop(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc)
{
    EXC_CRPFillOwnToClient(phprc, pcr, MOD_SENDACK);
    prv_AppendNone(phprc, DST_DISCARD, pipdp->pnps);
    return EXC_PROCESS_PKT;
}

/* A client number of r's turned into its server connection's (the splice's offset of the two cursors). */
uint32_t prv_ServerSeq(const ConnectionRecord* pcr, uint32_t ulSeq)
{
    return ulSeq + (pcr->pcrNAT->ulSeqToServer - pcr->ulSeqToServer);
}

/* Cuts a segment to its first ulLen bytes; its FIN and PSH go with the rest. Whether it could be cut. */
bool prv_KeepHead(IPDataPacket* pipdp, uint32_t ulLen)
{
    if (!EXC_NPSKeepPayloadHead(pipdp->pnps, ulLen)) return false;
    pipdp->dlen = static_cast<int32_t>(ulLen);
    pipdp->f = static_cast<uint8_t>(pipdp->f & ~(EXC_TCP_FIN | EXC_TCP_PSH));
    return true;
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

/* Synack: the client's SYN (or its repetition) gets the executor's own SYN-ACK. */
int32_t prv_Synack(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc)
{
    /* A SYN that also carries a FIN opens nothing. */
    if (EXC_CRPIsServerSide(pcr) || EXC_CRPHasFin(pipdp)) return EXC_DISCARD_PKT;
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
 * wholly inside a body of known length or the chunk being read (or nothing
 * is read any more); else they are dropped, and the server sends them
 * again. So is the server's FIN that comes with them: it waits for them.
 */
bool prv_AnswerPastGapUnreadable(const ConnectionRecord* pcrServer, const IPDataPacket* pipdp)
{
    const uint32_t ulLen = EXC_CRPDataLen(pipdp);
    if (pcrServer->pps == nullptr || ulLen == 0 || !EXC_CRPSeqBefore(pcrServer->ulSeqToClient, pipdp->seq)) return false;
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
    /* Its acknowledgement still counts for what the executor keeps (taken after this). */
    if (EXC_CRPServerAckTellsClientNothing(pcrClient, pipdp)) return EXC_DISCARD_PKT;
    EXC_CRPNoteAnswerMoves(pcrClient, false);
    EXC_PhandleServerData(pport, pipdp->pnps, pcrServer, pcrClient);
    EXC_CRPFillToClientSeqAckHPRC(phprc, pcrClient, MOD_PROXY, pipdp);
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
    if (!EXC_CRPSeqBefore(pipdp->seq, pcr->ulSeqToServer) || ulOld >= EXC_CRPDataLen(pipdp)) return false;
    if (!EXC_NPSDropPayloadFront(pipdp->pnps, ulOld)) return false;
    pipdp->seq += ulOld;
    pipdp->dlen -= static_cast<int32_t>(ulOld);
    return true;
}

/*
 * Whether a client segment, passed on translated, would reach past what its
 * open server connection was sent while kept bytes wait there behind the
 * server's window: the server would find it beyond its window (RFC 9293,
 * 3.10.7.4) and nothing may overtake those bytes.
 */
bool prv_PastUnsentKept(const ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    const ConnectionRecord* pcrServer = pcr->pcrNAT;
    const uint32_t ulSpan = EXC_CRPDataLen(pipdp) + (EXC_CRPHasFin(pipdp) ? 1 : 0);
    if (ulSpan == 0 || !EXC_CRPServerOpen(pcrServer)) return false;
    /* The server was sent less than its cursor counts while kept bytes wait behind its window. */
    const uint32_t ulSent = EXC_CRPServerSentEnd(pcrServer);
    if (ulSent == pcrServer->ulSeqToServer) return false;
    const uint32_t ulEnd = prv_ServerSeq(pcr, pipdp->seq + ulSpan);
    return EXC_CRPSeqBefore(ulSent, ulEnd);
}

/*
 * A segment that would overtake kept bytes (prv_PastUnsentKept) but begins
 * below what the server was sent repeats bytes that went straight on (before
 * the kept ones, or passed past a gap): the server may lack them, so its head
 * up to that point goes as a retransmission; the rest is the executor's to
 * send, or comes again. Whether it was cut so.
 */
bool prv_CutAtServerSent(const ConnectionRecord* pcr, IPDataPacket* pipdp)
{
    const uint32_t ulSeq = prv_ServerSeq(pcr, pipdp->seq);
    const uint32_t ulSent = EXC_CRPServerSentEnd(pcr->pcrNAT);
    return EXC_CRPSeqBefore(ulSeq, ulSent) && prv_KeepHead(pipdp, ulSent - ulSeq);
}

/*
 * A client segment that would overtake kept bytes waiting behind the
 * server's window (prv_PastUnsentKept): its new bytes at r's cursor join the
 * kept ones, acknowledged (EXC_CRPKeepBehind); bytes the executor keeps
 * already are acknowledged again; what it cannot keep (past a gap, past the
 * bounds, a FIN) waits with the client, unacknowledged, and the client's
 * acknowledgement goes on in our own ACK.
 */
int32_t prv_KeepBehindUnsent(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc)
{
    prv_TrimToCursor(pcr, pipdp);
    const bool bOld = EXC_CRPSeqBefore(pipdp->seq, pcr->ulSeqToServer);
    if (!bOld && !EXC_CRPKeepBehind(pcr, pipdp, phprc)) return EXC_DISCARD_PKT;
    EXC_CRPFillOwnToClient(phprc, pcr, MOD_SENDACK);
    if (bOld) prv_AppendNone(phprc, DST_DISCARD, pipdp->pnps);
    return EXC_PROCESS_PKT;
}

/*
 * New client bytes go on only as far as the right edge the open server
 * connection last offered (its acknowledgement and a window that is not
 * closed: into a closed one a segment is the client's probe, which the
 * server answers with its window). The client may send past that edge, up
 * to the one the executor gave it, which never moves left. The server
 * drops bytes past its edge (RFC 9293, 3.10.7.4), and a late copy of them
 * that it takes once its window opened would acknowledge the client's bytes
 * long after it sent them, one round-trip sample as long as the wait (after
 * a gap: the gap's whole repair), where the client's own retransmission
 * gives none. So they do not go: a segment that begins past the edge is
 * dropped, one that reaches past it is cut there; the client sends the rest
 * again. Whether anything of the segment is left to go.
 */
bool prv_CutAtServerEdge(const ConnectionRecord* pcr, IPDataPacket* pipdp)
{
    const ConnectionRecord* pcrServer = pcr->pcrNAT;
    const ProxySend* pps = pcrServer->pps;
    const uint32_t ulLen = EXC_CRPDataLen(pipdp);
    if (pps == nullptr || pps->usServerWindow == 0 || ulLen == 0) return true;
    /* An acknowledgement not within 2^30 below what the server was sent is none yet. */
    if (!EXC_CRPSetBehind(pcrServer->ulSeqToServer, pps->ulServerAcked)) return true;
    const uint32_t ulSeq = prv_ServerSeq(pcr, pipdp->seq);
    const uint32_t ulEdge = EXC_CRPServerEdge(pps);
    if (!EXC_CRPSeqBefore(ulEdge, ulSeq + ulLen)) return true;
    return EXC_CRPSeqBefore(ulSeq, ulEdge) && prv_KeepHead(pipdp, ulEdge - ulSeq);
}

/* A client segment of a connection whose server connection exists or is being opened. */
int32_t prv_ClientDataOnServer(ConnectionRecord** ppcr, IPDataPacket* pipdp, HPRC* phprc)
{
    ConnectionRecord* pcr = *ppcr;
    ConnectionRecord* pcrServer = pcr->pcrNAT;
    const bool bServerOpen = EXC_CRPServerOpen(pcrServer);
    if (prv_PastUnsentKept(pcr, pipdp) && !prv_CutAtServerSent(pcr, pipdp))
        return prv_KeepBehindUnsent(pcr, pipdp, phprc);
    /* While the server connection opens, the new bytes of a segment that also repeats old ones are held. */
    if (!bServerOpen && pcrServer != nullptr) prv_TrimToCursor(pcr, pipdp);
    if (EXC_CRPSeqBefore(pipdp->ack, pcr->ulSeqToClient) || EXC_CRPSeqBefore(pipdp->seq, pcr->ulSeqToServer)) {
        EXC_TRACE(5, "gpa() client data retry. ack=%d(0x%X) bytes=%d(0x%X)\n", pipdp->ack, pipdp->ack,
                  pcr->ulSeqToClient, pcr->ulSeqToClient);
        if (bServerOpen) {
            EXC_CRPFillToServerSeqAckHPRC(phprc, pcrServer, MOD_PROXY, pipdp);
            return EXC_PROCESS_PKT;
        }
        prv_AppendNone(phprc, DST_NO_ACTION, nullptr);
        /* Our SYN to the server is still unanswered: send it again with the same initial number. */
        if (pcrServer != nullptr && pcrServer->ucCurrentTCPState == EXC_TCPS_SNSNT &&
            (pcrServer->ucPreviousTCPState == EXC_TCPS_CLOSD || pcrServer->ucPreviousTCPState == EXC_TCPS_SNSNT))
            EXC_CRPSendSynAgain(phprc, pcrServer);
        return EXC_PROCESS_PKT;
    }
    if (pcrServer == nullptr) return EXC_DISCARD_PKT;
    EXC_TRACE(5, "gpa() not retry rx-from-cli side. ack=%d(0x%X) bytes=%d(0x%X)\n", pipdp->ack, pipdp->ack,
              pcr->ulSeqToClient, pcr->ulSeqToClient);
    if (bServerOpen) {
        if (!prv_CutAtServerEdge(pcr, pipdp)) return prv_AckAndDrop(pcr, pipdp, phprc);
        EXC_CRPFillToServerSeqAckHPRC(phprc, pcrServer, MOD_PROXY, pipdp);
        return EXC_PROCESS_PKT;
    }
    /*
     * The server connection is still being opened: hold what the segment adds
     * behind the request. The request is complete, so bytes past the bound
     * are not refused but wait with the client, unacknowledged, until the
     * server's answer to the SYN lets the held ones go.
     */
    if (EXC_CRPDataLen(pipdp) == 0 && !EXC_CRPHasFin(pipdp)) return EXC_DISCARD_PKT;
    const int32_t iRC = EXC_CRPBufferBounded(pcr, pipdp, phprc, nullptr);
    if (iRC == 1) return EXC_DISCARD_PKT;
    if (iRC != EXC_PROCESS_PKT) return iRC;
    EXC_CRPFillOwnToClient(phprc, pcr, MOD_SENDACK);
    return EXC_PROCESS_PKT;
}

/*
 * The old server connection of a kept-alive client goes: reset (numbered no
 * further than the server was sent, or it lies outside the server's
 * window), counted out, deleted.
 */
void prv_SwitchAway(HPRC* phprc, ConnectionRecord* pcr, ConnectionRecord* pcrServer)
{
    EXC_CRPFillOwnToServer(phprc, pcrServer, MOD_SENDRST, pcrServer->ulSeqToServer);
    /* Its sending state waits, fresh, for the new server connection: the request was acknowledged on it. */
    ProxySend* pps = pcrServer->pps;
    if (pps != nullptr && pcr->pps == nullptr) {
        EXC_PHFreeNetworkPacketStorage(pps->pnpsKept);
        pps->pnpsKept = nullptr;
        EXC_CRPFreeAhead(pps);
        EXC_CRPDisarmTimer(pps);
        EXC_CRPClearSendState(pps);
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
    if (pcr->pps == nullptr) pcr->pps = EXC_CRPNewSendState();
    if (pcr->pps == nullptr || EXC_CRMakeNATConnection(pcr) != 0) {
        prv_AppendNone(phprc, DST_NO_ACTION, nullptr);
        /* The choice took an affinity use that no connection will give back. */
        EXC_CRPReleaseUse(pcr);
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
    EXC_CRPArmTimer(EXC_CRPSendState(pcrServer));
    EXC_PWLeaveShare(&peTheZTExecutor->proxyWaiting, pcr);
    /* The executor's own ACKs so far went no further than the bytes before the completing segment. */
    EXC_CRPNoteAckGiven(pcr, ulClientNext);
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
    NetworkPacketStorage* pnpsLast = EXC_CRPLastBeforeCursor(pcr);
    if (pnpsLast == nullptr) return false;
    if (EXC_CRPChainFin(pcr) != nullptr) return true;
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
int32_t prv_TakeRequestSegment(Port* pport, ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc)
{
    if (EXC_CRPSeqBefore(pipdp->seq, pcr->ulSeqToServer)) return 0;
    if (EXC_CRPDataLen(pipdp) == 0 && !EXC_CRPHasFin(pipdp)) return 0;
    const int32_t iRC = EXC_CRPBufferBounded(pcr, pipdp, phprc, pport);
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
    const bool bOld = EXC_CRPSeqBefore(pipdp->seq, pcr->ulSeqToServer) && EXC_CRPDataLen(pipdp) > 0;
    if (bTaken || bOld) {
        pcr->bSendACK = 1;
        EXC_CRPFillOwnToClient(phprc, pcr, MOD_SENDACK);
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
 * client acknowledged every answer byte passed to it. A server that said it
 * closes owes its FIN too: the close ends its last answer.
 */
bool prv_OwesNothing(const ConnectionRecord* pcrClient)
{
    const ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    if (pcrServer == nullptr || pcrServer->pps == nullptr) return true;
    const HttpFraming* phf = &pcrServer->pps->hf;
    const bool bAnswered = EXC_CRPServerClosed(pcrClient) || (!EXC_HFAnswersOwed(phf) && !EXC_HFServerCloses(phf));
    return bAnswered && pcrServer->pps->ulClientAcked == pcrClient->ulSeqToClient;
}

/*
 * A held request whose rules cannot be read, or that its rules give another
 * server after the server's close, is refused, as one too long is, once the
 * connection owes the client nothing (the earlier answers are not
 * cut): the client and the open server connection get a reset and the pair
 * ends. Only on the client's own packet (bMayEnd): a server's segment ends
 * nothing under its caller, and the client's next ACK judges again.
 */
void prv_RefuseHeld(ConnectionRecord** ppcr, HPRC* phprc, bool bMayEnd)
{
    ConnectionRecord* pcr = *ppcr;
    if (!bMayEnd || !prv_OwesNothing(pcr) || EXC_HPRC_MAX_OPERATIONS - phprc->iNumOperations < 2) return;
    ConnectionRecord* pcrServer = pcr->pcrNAT;
    if (EXC_CRPServerOpen(pcrServer)) EXC_CRPFillOwnToServer(phprc, pcrServer, MOD_SENDRST, pcrServer->ulSeqToServer);
    EXC_CRPLeaveWaiting(pcr);
    EXC_PHFreeNetworkPacketStorage(pcr->pnpsBufData);
    pcr->pnpsBufData = nullptr;
    EXC_CRPRefuseRequest(ppcr, phprc);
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
 *
 * Once the server's close is known, no request moves: the client takes the
 * close to mean that its later requests were not served, and sends them
 * again on a new connection (served elsewhere too, a POST would be served
 * twice, its first answer coming after the FIN, where the client discards
 * it). A request its rules give the closing server goes to it, which answers
 * as a closed server does; one for another server is refused as the closed
 * server would: a reset, once the client has every answer byte and the FIN.
 *
 * Whether a move found too few operations left in the answer (a holder that
 * gave its place up took them): the request waits, unacknowledged, for the
 * client's next segment, its retransmission at the latest, which moves it.
 */
bool prv_JudgeHeld(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc, uint8_t bArrivedInGre,
                   bool bMayEnd)
{
    for (;;) {
        ConnectionRecord* pcr = *ppcr;
        ConnectionRecord* pcrServer = pcr->pcrNAT;
        HttpFraming* phf = EXC_CRPFraming(pcr);
        if (phf == nullptr || pcr->psrv == nullptr || pport->ulStickyTime != 0 || EXC_CRPLastBeforeCursor(pcr) == nullptr)
            return false;
        if (phprc->iNumOperations >= EXC_HPRC_MAX_OPERATIONS) return false;
        const bool bServerUsable = EXC_CRPServerOpen(pcrServer);
        const bool bCloses = EXC_CRPServerCloses(pcr);
        /*
         * Once the server closes, unreadable framing keeps nothing there: the
         * bytes are judged at each request's start where the requests are
         * still readable, else afresh.
         */
        const bool bUnreadable = EXC_HFUnreadable(phf) && bServerUsable && !bCloses;
        const bool bInRequest = !EXC_HFRequestsUnreadable(phf) && !EXC_HFAtRequestStart(phf);
        /* Empty lines alone go where the bytes before them went: the server skips them, as a request's start. */
        const int32_t iStart = bUnreadable || bInRequest ? EXC_REQ_NOT : EXC_PRequestStart(pport, pcr->pnpsBufData);
        const bool bNoNewRequest = iStart == EXC_REQ_NOT || iStart == EXC_REQ_EMPTY;
        if (bNoNewRequest) {
            if (!bServerUsable) return false;
            EXC_CRPSendChain(phprc, pcr, pcrServer);
            continue;
        }
        if (!prv_RequestComplete(pport, pcr, pipdp)) return false;
        Server* pserver = nullptr;
        const int32_t iChosen = EXC_PChooseRightServer(pport, pipdp, &pserver, bArrivedInGre, pcr);
        if (iChosen == EXC_ERR_HTTP_TOO_MANY_HEADERS) {
            prv_RefuseHeld(ppcr, phprc, bMayEnd);
            return false;
        }
        if (iChosen != 1 || pserver == nullptr) return false;
        if (pserver == pcr->psrv && bServerUsable) {
            EXC_CRPSendChain(phprc, pcr, pcrServer);
            continue;
        }
        if (bCloses) {
            prv_RefuseHeld(ppcr, phprc, bMayEnd);
            return false;
        }
        /*
         * A move takes two operations (the reset and the SYN). Until it can
         * go, the request is complete and waits only for what the connection
         * owes: no trickle, so its place counts among all but leaves its
         * address's share, as a complete request waiting for its SYN-ACK does
         * (while those answers move: EXC_CRPSettlePlace).
         */
        const bool bFewOperations = EXC_HPRC_MAX_OPERATIONS - phprc->iNumOperations < 2;
        if (!prv_OwesNothing(pcr) || bFewOperations) {
            EXC_PWLeaveShare(&peTheZTExecutor->proxyWaiting, pcr);
            return bFewOperations && prv_OwesNothing(pcr);
        }
        EXC_TRACE(3, "got new request\n");
        const uint32_t ulRequestSeq = EXC_CRPStorageSeq(pcr->pnpsBufData);
        prv_CountActive(pcr->psrv, false);
        prv_SwitchAway(phprc, pcr, pcrServer);
        pcr->psrv = pserver;
        prv_OpenServerConnection(pcr, phprc, ulRequestSeq);
        return false;
    }
}

/*
 * Acknowledges to the client what r holds while its server connection is
 * open (a request that moved is acknowledged by its new server, as a first
 * one is), and what a filled gap released (bFilled), which the executor
 * keeps until the server has it: one cumulative ACK, as a receiver that held
 * the segments past the gap gives, where the server's own would come one a
 * segment for bytes the client sent long ago. With nothing to send, the
 * packet is only taken.
 */
void prv_AckHeld(ConnectionRecord* pcr, HPRC* phprc, bool bFilled)
{
    if ((pcr->pnpsBufData != nullptr || bFilled) && EXC_CRPServerOpen(pcr->pcrNAT))
        EXC_CRPFillOwnToClient(phprc, pcr, MOD_SENDACK);
    else if (phprc->iNumOperations == 0)
        prv_AppendNone(phprc, DST_NO_ACTION, nullptr);
}

/*
 * A segment at rest that a framed connection holds: buffered, with the
 * segments held past a gap it fills, its held bytes judged, what stays
 * acknowledged.
 */
int32_t prv_TakeAndJudge(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc,
                         uint8_t bArrivedInGre)
{
    const int32_t iRC = EXC_CRPBufferBounded(*ppcr, pipdp, phprc, pport);
    if (iRC == 1) {
        /* A complete request that waits for its server: what the client sends behind it waits with the client. */
        if (prv_RequestComplete(pport, *ppcr, pipdp)) return EXC_DISCARD_PKT;
        return EXC_CRPRefuseRequest(ppcr, phprc);
    }
    if (iRC != EXC_PROCESS_PKT) return iRC;
    const uint32_t ulCursor = (*ppcr)->ulSeqToServer;
    EXC_CRPTakeAhead(*ppcr);
    const bool bFilled = (*ppcr)->ulSeqToServer != ulCursor;
    const bool bMoveWaits = prv_JudgeHeld(ppcr, pipdp, pport, phprc, bArrivedInGre, true);
    if (*ppcr != nullptr && !bMoveWaits) prv_AckHeld(*ppcr, phprc, bFilled);
    return EXC_PROCESS_PKT;
}

/*
 * A segment that filled a gap (bFilled) and completed the request, once a
 * server connection took it: the client gets the executor's own ACK of
 * every byte it holds in order, the segments held past the gap included,
 * as a receiver that held them answers the gap's bytes. Those bytes stay
 * with the executor until the server has them. Left to the server, they
 * would be acknowledged one segment at a time once its connection opens,
 * each ACK a round-trip sample of the whole wait for the client (none of
 * them covers a byte it sent again). The segment that completes a request
 * in order is still acknowledged by the server; with no operation free, so
 * is this one.
 */
void prv_AckFilledGap(ConnectionRecord* pcr, HPRC* phprc, bool bFilled)
{
    /* No server connection took the request (none chosen, none made): it waits unacknowledged, as before. */
    if (!bFilled || pcr->psrv == nullptr || pcr->pcrNAT == nullptr) return;
    if (phprc->iNumOperations >= EXC_HPRC_MAX_OPERATIONS) return;
    EXC_CRPFillOwnToClient(phprc, pcr, MOD_SENDACK);
}

/* A client segment while no server is chosen, or one that begins a new request. */
int32_t prv_ClientRequest(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc, bool bNewRequest,
                          uint8_t bArrivedInGre)
{
    ConnectionRecord* pcr = *ppcr;
    const uint32_t ulClientNext = pcr->ulSeqToServer;
    /* Framed: the connection keeps its server, and its answers pass, until the request is routed. */
    if (bNewRequest && pcr->psrv != nullptr && EXC_CRPFraming(pcr) != nullptr)
        return prv_TakeAndJudge(ppcr, pipdp, pport, phprc, bArrivedInGre);
    if (bNewRequest && pcr->psrv != nullptr) {
        /* Never on a sticky port (no new request starts there): the connection's affinity use stays. */
        prv_CountActive(pcr->psrv, false);
        pcr->psrv = nullptr;
        EXC_TRACE(3, "got new request\n");
    }
    const int32_t iTaken = prv_TakeRequestSegment(pport, pcr, pipdp, phprc);
    if (iTaken == 1) return EXC_CRPRefuseRequest(ppcr, phprc);
    const bool bTaken = iTaken == EXC_PROCESS_PKT;
    /* The segment filled a gap: the cursor moved over bytes held past it too. */
    const bool bFilled = bTaken && pcr->ulSeqToServer - ulClientNext > EXC_CRPDataLen(pipdp);
    /* A complete request still without a server is chosen again by whatever segment comes. */
    if (!prv_RequestComplete(pport, pcr, pipdp)) return prv_AnswerIncomplete(pcr, pipdp, phprc, bTaken);

    Server* pserver = nullptr;
    const int32_t iChosen = EXC_PChooseRightServer(pport, pipdp, &pserver, bArrivedInGre, pcr);
    /* A request whose rules cannot be read is refused, as one too long is: no server may get it past them. */
    if (iChosen == EXC_ERR_HTTP_TOO_MANY_HEADERS) return EXC_CRPRefuseRequest(ppcr, phprc);
    if (iChosen != 1 || pserver == nullptr) {
        prv_AppendNone(phprc, DST_NO_ACTION, nullptr);
        return EXC_PROCESS_PKT;
    }
    pcr->psrv = pserver;
    ConnectionRecord* pcrServer = pcr->pcrNAT;
    if (pcrServer != nullptr && pcrServer->psrv == pserver) {
        EXC_CRPSendChain(phprc, pcr, pcrServer);
        prv_CountActive(pserver, true);
        prv_AckFilledGap(pcr, phprc, bFilled);
        return EXC_PROCESS_PKT;
    }
    if (pcrServer != nullptr) prv_SwitchAway(phprc, pcr, pcrServer);
    const int32_t iRC = prv_OpenServerConnection(pcr, phprc, ulClientNext);
    prv_AckFilledGap(pcr, phprc, bFilled);
    return iRC;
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
    RECOG_AHEAD,    /* past a gap inside a request: held, unacknowledged, until the gap fills */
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
    const uint32_t ulHeldSeq = EXC_CRPStorageSeq(pcr->pnpsBufData);
    const uint32_t ulBefore = ulHeldSeq - pipdp->seq;
    if (ulBefore >= EXC_CRPDataLen(pipdp) && !EXC_CRPHasFin(pipdp)) return RECOG_RESEND;
    return prv_KeepHead(pipdp, ulBefore) ? RECOG_RESEND : RECOG_DROP;
}

/*
 * A segment past a gap that lies wholly inside the rest of a body of known
 * length or of the chunk being read, without a FIN: it can only be body
 * data, so it goes on, and the
 * server's TCP puts it in order (dropping it would cost the client a
 * retransmission timeout, since only the server can acknowledge it
 * selectively). The gap's bytes, when they come, pass as a retransmission.
 * r's cursor moves past the gap, but the executor's own ACKs never cover
 * it: they go no further than what the server acknowledged.
 */
bool prv_InBodyPastGap(const ConnectionRecord* pcr, const IPDataPacket* pipdp, const HttpFraming* phf)
{
    uint32_t ulLeft = 0;
    if (EXC_CRPHasFin(pipdp) || !EXC_HFRequestBodyLeft(phf, &ulLeft)) return false;
    /* A gap over bytes the executor had and dropped is not the client's loss: they come again first. */
    if (EXC_CRPClientSeenPastCursor(pcr)) return false;
    if (!EXC_CRPSeqBefore(pcr->ulSeqToServer, pipdp->seq)) return false;
    return pipdp->seq + EXC_CRPDataLen(pipdp) - pcr->ulSeqToServer <= ulLeft;
}

/*
 * A segment while the framer is inside a request: at the cursor it passes,
 * or is split where the request ends. Past a gap it passes only inside a
 * body of known length or the chunk being read. Elsewhere (past a chunk's
 * end, a head) only the bytes in the gap can tell where the request ends,
 * and the segment's bytes may
 * begin the next one: it waits, held, and is read once the gap fills, so
 * that a loss costs the client one retransmission, as in a body of known
 * length. A FIN past a gap is dropped: the client sends it again.
 */
Recognition prv_RecogniseInRequest(const ConnectionRecord* pcr, IPDataPacket* pipdp, const HttpFraming* phf)
{
    const uint32_t ulLen = EXC_CRPDataLen(pipdp);
    if (pipdp->seq != pcr->ulSeqToServer) {
        if (prv_InBodyPastGap(pcr, pipdp, phf)) return RECOG_PASS;
        return EXC_CRPHasFin(pipdp) ? RECOG_DROP : RECOG_AHEAD;
    }
    HttpFraming hfTry = *phf;
    return EXC_HFRequestBytes(&hfTry, EXC_CRPStoragePayload(pipdp->pnps), ulLen) < ulLen ? RECOG_SPLIT : RECOG_PASS;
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

/*
 * A segment at rest that repeats bytes before r's cursor and carries new
 * ones, while r holds nothing: the repeated bytes went on to the current
 * server as the client sent them, and unless the server acknowledged them
 * all, the client sends them again because they were lost. They go again,
 * as the retransmission they are, before the new bytes are judged.
 */
void prv_ResendRepeatedFront(ConnectionRecord* pcr, const IPDataPacket* pipdp, HPRC* phprc)
{
    ConnectionRecord* pcrServer = pcr->pcrNAT;
    const uint32_t ulOld = pcr->ulSeqToServer - pipdp->seq;
    if (!EXC_CRPSeqBefore(pipdp->seq, pcr->ulSeqToServer) || ulOld >= EXC_CRPDataLen(pipdp)) return;
    if (!EXC_CRPServerOpen(pcrServer) || phprc->iNumOperations >= EXC_HPRC_MAX_OPERATIONS) return;
    const uint32_t ulServerHas = EXC_CRPServerAckToClient(pcr);
    if (EXC_CRPSetBehind(pcr->ulSeqToServer, ulServerHas) && !EXC_CRPSeqBefore(ulServerHas, pcr->ulSeqToServer)) return;
    /* Repeated bytes kept behind the server's window are the executor's to send, in order. */
    const uint32_t ulSeq = prv_ServerSeq(pcr, pipdp->seq);
    if (EXC_CRPSeqBefore(EXC_CRPServerSentEnd(pcrServer), ulSeq + ulOld)) return;
    NetworkPacketStorage* pnpsOld = EXC_NPSCopyHead(pipdp->pnps, ulOld);
    if (pnpsOld == nullptr) return;
    EXC_HPRCFreeOperation(phprc)->pnpsBufData = pnpsOld;
    EXC_CRPFillOwnToServer(phprc, pcrServer, MOD_SENDDATA, ulSeq);
}

/*
 * A segment for the current server whatever it holds: it goes on, past a gap
 * too (the server's TCP puts it in order), unless the executor had bytes in
 * the gap and dropped them: those come again first.
 */
Recognition prv_PassUnlessPastDropped(const ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    const bool bPastGap = EXC_CRPSeqBefore(pcr->ulSeqToServer, pipdp->seq);
    return bPastGap && EXC_CRPClientSeenPastCursor(pcr) ? RECOG_DROP : RECOG_PASS;
}

Recognition prv_Recognise(ConnectionRecord* pcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc)
{
    const bool bHolding = pcr->pnpsBufData != nullptr;
    if (pport->ulStickyTime != 0) return prv_PassUnlessPastDropped(pcr, pipdp);
    if (EXC_CRPDataLen(pipdp) == 0 && !(EXC_CRPHasFin(pipdp) && bHolding)) return RECOG_PASS;
    if (bHolding && EXC_CRPSeqBefore(pipdp->seq, EXC_CRPStorageSeq(pcr->pnpsBufData)))
        return prv_ResendBelowHeld(pcr, pipdp);
    if (!bHolding) prv_ResendRepeatedFront(pcr, pipdp, phprc);
    if (!prv_TrimToCursor(pcr, pipdp) && EXC_CRPSeqBefore(pipdp->seq, pcr->ulSeqToServer))
        return bHolding ? RECOG_ACK : RECOG_PASS;
    const HttpFraming* phf = EXC_CRPFraming(pcr);
    /* Whatever comes now is the current server's. */
    if (!bHolding && (phf == nullptr || (EXC_HFUnreadable(phf) && !EXC_CRPServerCloses(pcr))))
        return prv_PassUnlessPastDropped(pcr, pipdp);
    if (!bHolding && !EXC_HFRequestsUnreadable(phf) && !EXC_HFAtRequestStart(phf))
        return prv_RecogniseInRequest(pcr, pipdp, phf);
    if (pipdp->seq != pcr->ulSeqToServer) return RECOG_DROP;
    const int32_t iStart = prv_RequestStartWith(pport, pcr, pipdp);
    if (iStart == EXC_REQ_BEGINS) return RECOG_REQUEST;
    /* A FIN ends the bytes that could have begun a method. */
    if (iStart == EXC_REQ_UNDECIDED && !EXC_CRPHasFin(pipdp)) return RECOG_HOLD;
    /*
     * What begins no request, and empty lines between requests, go to the
     * current server: it skips the empty lines, and after them the framer
     * is at the next request's start, which is judged when it comes (held,
     * they would take a waiting place however long the client stays idle).
     */
    return RECOG_PASS;
}

/*
 * A segment dropped past a gap at rest is answered at once by an ACK of what
 * the executor has, as a TCP answers a segment out of order (RFC 5681, 4.2):
 * the client's duplicate ACKs have it send the missing bytes again within a
 * round trip instead of after its timeout.
 */
int32_t prv_AckPastGap(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc)
{
    const bool bAhead = EXC_CRPSeqBefore(pcr->ulSeqToServer, pipdp->seq);
    if (!bAhead || (EXC_CRPDataLen(pipdp) == 0 && !EXC_CRPHasFin(pipdp))) return EXC_DISCARD_PKT;
    return prv_AckAndDrop(pcr, pipdp, phprc);
}

/*
 * A segment past a gap inside a request, held until the gap fills, is
 * answered as a dropped one is, by an ACK of what the executor has (the
 * client's duplicate ACKs bring the gap's bytes within a round trip); one
 * that cannot be held is dropped.
 */
int32_t prv_HoldAhead(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc)
{
    if (!EXC_CRPHoldAhead(pcr, pipdp, phprc)) return prv_AckPastGap(pcr, pipdp, phprc);
    EXC_CRPFillOwnToClient(phprc, pcr, MOD_SENDACK);
    return EXC_PROCESS_PKT;
}

/*
 * A segment at r's cursor, inside a request, while segments past a gap are
 * held: it fills the gap (or its start), and they go with it.
 */
bool prv_FillsHeldGap(const ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    const ConnectionRecord* pcrServer = pcr->pcrNAT;
    if (pcrServer == nullptr || pcrServer->pps == nullptr || pcrServer->pps->pnpsAhead == nullptr) return false;
    if (pcr->pnpsBufData != nullptr || pipdp->seq != pcr->ulSeqToServer || EXC_CRPDataLen(pipdp) == 0) return false;
    const HttpFraming* phf = &pcrServer->pps->hf;
    return !EXC_CRPHasFin(pipdp) && !EXC_HFRequestsUnreadable(phf) && !EXC_HFAtRequestStart(phf);
}

/* Holds a segment at r's cursor until the bytes there tell what they begin; acknowledged. */
int32_t prv_Hold(ConnectionRecord** ppcr, IPDataPacket* pipdp, HPRC* phprc)
{
    const int32_t iRC = EXC_CRPBufferBounded(*ppcr, pipdp, phprc, nullptr);
    if (iRC == 1) return EXC_CRPRefuseRequest(ppcr, phprc);
    if (iRC != EXC_PROCESS_PKT) return iRC;
    EXC_CRPFillOwnToClient(phprc, *ppcr, MOD_SENDACK);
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
    pcr->ulSeqToServer = EXC_CRPStorageSeq(pcr->pnpsBufData);
    const int32_t iRC = prv_ClientDataOnServer(ppcr, pipdp, phprc);
    if (*ppcr != nullptr) pcr->ulSeqToServer = ulCursor;
    return iRC;
}

/* Held bytes that begin no request belong to the current server: they go before the segment that told. */
void prv_ReleaseHeld(HPRC* phprc, ConnectionRecord* pcr)
{
    if (pcr->pnpsBufData != nullptr) EXC_CRPSendChain(phprc, pcr, pcr->pcrNAT);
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
    const bool bAtRest = pcr->psrv != nullptr && EXC_CRPServerOpen(pcrServer) &&
                         !EXC_CRIsClosingState(pcr->ucCurrentTCPState);
    if (!bAtRest) {
        if (pcr->psrv != nullptr) return prv_ClientDataOnServer(ppcr, pipdp, phprc);
        return prv_ClientRequest(ppcr, pipdp, pport, phprc, false, bArrivedInGre);
    }
    switch (prv_Recognise(pcr, pipdp, pport, phprc)) {
    case RECOG_DROP: return prv_AckPastGap(pcr, pipdp, phprc);
    case RECOG_AHEAD: return prv_HoldAhead(pcr, pipdp, phprc);
    case RECOG_ACK:
        return prv_AckAndDrop(pcr, pipdp, phprc);
    case RECOG_HOLD: return prv_Hold(ppcr, pipdp, phprc);
    case RECOG_REQUEST: return prv_ClientRequest(ppcr, pipdp, pport, phprc, true, bArrivedInGre);
    case RECOG_SPLIT: return prv_TakeAndJudge(ppcr, pipdp, pport, phprc, bArrivedInGre);
    case RECOG_RESEND: return prv_ResendBeforeHeld(ppcr, pipdp, phprc);
    case RECOG_PASS:
        /* The bytes held past the gap are read after these: both go as held bytes do. */
        if (prv_FillsHeldGap(pcr, pipdp)) return prv_TakeAndJudge(ppcr, pipdp, pport, phprc, bArrivedInGre);
        break;
    }
    /* A bare ACK tells nothing about the held bytes: they wait for the bytes that do. */
    if (EXC_CRPDataLen(pipdp) > 0 || EXC_CRPHasFin(pipdp)) prv_ReleaseHeld(phprc, pcr);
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
 * server's yet), or, with nothing kept, our ACK. Once until the server
 * acknowledges more: a server answers every copy of our SYN with a SYN-ACK,
 * and the whole request for each would multiply them into a storm, so the
 * next ones bring the first kept packet alone, which completes the
 * handshake (the timer still sends the rest again if it was lost).
 */
int32_t prv_BeginProxy(ConnectionRecord* pcrServer, IPDataPacket* pipdp, HPRC* phprc)
{
    ConnectionRecord* pcrClient = pcrServer->pcrNAT;
    /* A SYN-ACK from a client, or for a server connection whose client is gone, has nowhere to go. */
    if (!EXC_CRPIsServerSide(pcrServer) || pcrClient == nullptr) return EXC_DISCARD_PKT;
    if (pcrServer->ucPreviousTCPState != EXC_TCPS_SNSNT) {
        ProxySend* pps = pcrServer->pps;
        const bool bWhole = pps != nullptr && pps->bSynAckResent == 0;
        if (bWhole) pps->bSynAckResent = 1;
        if (!EXC_CRPSendKept(phprc, pcrServer, bWhole ? KEPT_ALL : KEPT_HEAD)) EXC_CRPSendOwnAck(phprc, pcrServer);
        return EXC_PROCESS_PKT;
    }
    pcrServer->ulSeqToClient = pipdp->seq + 1;
    ProxySend* pps = EXC_CRPSendState(pcrServer);
    if (pps != nullptr) {
        pps->ulServerFirst = pipdp->seq + 1;
        pps->ulServerAcked = pipdp->ack;
        pps->usServerWindow = EXC_CRPWindow(pipdp);
        EXC_CRPDisarmTimer(pps);
    }
    bool bAcked = false;
    if ((pcrClient->ucFlags & EXC_CRF_SERVER_SWITCHED) != 0) {
        pcrClient->ucFlags &= static_cast<uint8_t>(~EXC_CRF_SERVER_SWITCHED);
        EXC_CRPSendOwnAck(phprc, pcrServer);
        bAcked = true;
    }
    /* The handshake is completed by the request's first segment, or by an ACK when none can go yet. */
    if (!EXC_CRPSendChain(phprc, pcrClient, pcrServer) && !bAcked) EXC_CRPSendOwnAck(phprc, pcrServer);
    prv_JudgeHeldBehind(pcrClient, phprc);
    return EXC_PROCESS_PKT;
}

}  // namespace

/* Both records of the pair have their server and are past the handshake: packets are spliced. */
bool EXC_CRPSpliced(const ConnectionRecord* pcr)
{
    const ConnectionRecord* pcrPartner = pcr->pcrNAT;
    return pcr->psrv != nullptr && pcrPartner != nullptr && pcrPartner->psrv != nullptr &&
           pcr->ucCurrentTCPState > EXC_TCPS_SNRCV && pcrPartner->ucCurrentTCPState > EXC_TCPS_SNRCV;
}

namespace {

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
    const bool bServerSide = EXC_CRPIsServerSide(pcr);
    uint32_t& ulOurs = bServerSide ? pcr->ulSeqToServer : pcr->ulSeqToClient;
    uint32_t& ulTheirs = bServerSide ? pcr->ulSeqToClient : pcr->ulSeqToServer;
    if (EXC_CRPHasFin(pipdp)) {
        const uint32_t ulFinSeq = pipdp->seq + EXC_CRPDataLen(pipdp);
        if (!EXC_CRPSeqBefore(ulTheirs, pipdp->seq) && !EXC_CRPSeqBefore(ulFinSeq, ulTheirs)) ulTheirs = ulFinSeq + 1;
    }
    const bool bOurFinSent = EXC_CRIsClosingState(pcr->ucPreviousTCPState);
    const bool bOurFinLost = bOurFinSent && EXC_CRPHasFin(pipdp) && (pipdp->f & EXC_TCP_ACK) != 0 &&
                             EXC_CRPSeqBefore(pipdp->ack, ulOurs);
    const bool bSendFin = ulOperation == EXC_TCPO_ACKFIN || bOurFinLost;
    if (bSendFin && bOurFinSent) ulOurs -= 1;
    const int32_t aiMods[2] = {MOD_SENDACK, MOD_SENDFIN};
    for (int32_t i = 0; i < (bSendFin ? 2 : 1); i++) {
        if (bServerSide) {
            const int32_t iBefore = phprc->iNumOperations;
            EXC_CRFillToServerHPRC(phprc, pcr, aiMods[i]);
            EXC_CRPKeepOwnEdgeToServer(phprc, iBefore, pcr);
        } else
            EXC_CRPFillOwnToClient(phprc, pcr, aiMods[i]);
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
    if (EXC_CRPIsServerSide(pcr) || !EXC_CRPHasFin(pipdp) || pcr->ucPreviousTCPState != EXC_TCPS_ESTBD) return false;
    if (EXC_CRPSpliced(pcr)) return false;
    const bool bPastGap = EXC_CRPSeqBefore(pcr->ulSeqToServer, pipdp->seq);
    return pcr->psrv != nullptr || pcr->pnpsBufData != nullptr || EXC_CRPDataLen(pipdp) > 0 || bPastGap;
}

/* A client's FIN on a spliced connection that has not begun to close: it may carry the next request. */
bool prv_FinAtRest(const ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    return !EXC_CRPIsServerSide(pcr) && EXC_CRPHasFin(pipdp) && pcr->ucPreviousTCPState == EXC_TCPS_ESTBD &&
           EXC_CRPSpliced(pcr);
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
        Recognition eRecognition = prv_Recognise(pcr, pipdp, pport, phprc);
        /* A FIN past a gap at rest waits, as data there does: the bytes before it may begin a request. */
        if (eRecognition == RECOG_PASS && EXC_CRPSeqBefore(pcr->ulSeqToServer, pipdp->seq)) eRecognition = RECOG_DROP;
        if (eRecognition == RECOG_REQUEST || eRecognition == RECOG_DROP || eRecognition == RECOG_ACK ||
            eRecognition == RECOG_SPLIT) {
            /* Not passed now: the connection closes when its FIN is. */
            pcr->ucCurrentTCPState = pcr->ucPreviousTCPState;
            if (eRecognition == RECOG_DROP) return prv_AckPastGap(pcr, pipdp, phprc);
            if (eRecognition == RECOG_REQUEST) return prv_ClientRequest(ppcr, pipdp, pport, phprc, true, bArrivedInGre);
            if (eRecognition == RECOG_SPLIT) return prv_TakeAndJudge(ppcr, pipdp, pport, phprc, bArrivedInGre);
            return prv_AckAndDrop(pcr, pipdp, phprc);
        }
        if (eRecognition == RECOG_RESEND) {
            /* Its FIN, after the held bytes, was cut off with them. */
            pcr->ucCurrentTCPState = pcr->ucPreviousTCPState;
            return prv_ResendBeforeHeld(ppcr, pipdp, phprc);
        }
        prv_ReleaseHeld(phprc, pcr);
    }
    if (EXC_CRPIsServerSide(pcr) && EXC_CRPSpliced(pcr) && prv_AnswerPastGapUnreadable(pcr, pipdp)) {
        /* Dropped with its bytes past the gap: the connection closes when its FIN is passed on. */
        pcr->ucCurrentTCPState = pcr->ucPreviousTCPState;
        return EXC_DISCARD_PKT;
    }
    if (!EXC_CRPIsServerSide(pcr) && EXC_CRPSpliced(pcr) && prv_PastUnsentKept(pcr, pipdp)) {
        /* Behind kept bytes the server's window holds back: the client's FIN comes again, and closes then. */
        pcr->ucCurrentTCPState = pcr->ucPreviousTCPState;
        if (!prv_CutAtServerSent(pcr, pipdp)) return prv_KeepBehindUnsent(pcr, pipdp, phprc);
    }
    ConnectionRecord* pcrPartner = pcr->pcrNAT;
    const bool bClosing = pcr->ucPreviousTCPState <= EXC_TCPS_ESTBD && pcr->ucCurrentTCPState > EXC_TCPS_ESTBD &&
                          EXC_CRPHasFin(pipdp) && pcr->psrv != nullptr;
    if (bClosing) {
        if (!EXC_CRPIsServerSide(pcr)) EXC_CRPReleaseUse(pcr);
        EXC_CRCountFinishing(pcr, EXC_CRFinishingLabels{"CR15.1A", "CR15.2PA", "CR15.1F", "CR15.2FF"});
    }
    if (EXC_CRPSpliced(pcr)) {
        if (EXC_CRPIsServerSide(pcr)) {
            EXC_CRPFillToClientSeqAckHPRC(phprc, pcrPartner, MOD_PROXY, pipdp);
            if (bClosing) {
                pcr->ulSeqToClient += 1;
                pcrPartner->ulSeqToClient += 1;
            }
        } else {
            EXC_CRPFillToServerSeqAckHPRC(phprc, pcrPartner, MOD_PROXY, pipdp);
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
    const bool bLastAck = EXC_CRPDataLen(pipdp) == 0 && (pipdp->f & EXC_TCP_ACK) != 0 && pipdp->ack == pcr->ulSeqToClient;
    if (bLastAck) EXC_CRPEndPair(ppcr, true);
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
        if (EXC_CRPIsServerSide(pcr))
            EXC_CRPFillToClientSeqAckHPRC(phprc, pcrPartner, MOD_PROXY, pipdp);
        else
            EXC_CRPFillToServerSeqAckHPRC(phprc, pcrPartner, MOD_PROXY, pipdp);
        iRC = EXC_PROCESS_PKT;
    }
    EXC_CRPEndPair(ppcr, true);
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
    if (EXC_CRPIsServerSide(pcr) || pipdp->tcpe != EXC_TCPE_SYN || pcr->ucPreviousTCPState < EXC_TCPS_ESTBD)
        return EXC_DISCARD_PKT;
    EXC_TRACE(4, "gpa/pxy: SYN 0x%X from %x(%d) on a synchronized connection, answered by an ACK\n", pipdp->seq,
              pcr->clientAddr, EXC_Ntohs(pcr->usClientPort));
    return prv_AckAndDrop(pcr, pipdp, phprc);
}

void prv_TraceStates(const ConnectionRecord* pcr)
{
    const ConnectionRecord* p = pcr->pcrNAT;
    EXC_TRACEM(5, EXC_LOGMASK_COUNTERS, "gpa/pxy:---states of CR: [%s,%s,%s]<->[%s,%s,%s]\n",
               EXC_CRPIsServerSide(pcr) ? "S" : "C", EXC_TCPStateName(pcr->ucPreviousTCPState),
               EXC_TCPStateName(pcr->ucCurrentTCPState), p == nullptr ? "-" : (EXC_CRPIsServerSide(p) ? "S" : "C"),
               p == nullptr ? "-----" : EXC_TCPStateName(p->ucPreviousTCPState),
               p == nullptr ? "-----" : EXC_TCPStateName(p->ucCurrentTCPState));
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

/*
 * A server's segment in SYN-sent whose ACK does not acknowledge our SYN (RFC
 * 9293 3.10.7.3): most often the ACK of an earlier connection through the
 * same return port that the server still keeps, in TIME_WAIT when it closed
 * first, which answers every copy of our SYN so. A reset numbered at its ACK
 * ends what the server keeps (a TIME_WAIT ends at it), so our SYN goes again
 * right behind the reset; once per try of the SYN timer, so that
 * a server that ignores the reset and answers each SYN with another such ACK
 * drives no fast loop, and the timer's tries still bound the whole. The
 * record stays in SYN-sent and the client hears nothing.
 */
bool prv_ServerAckMissesOurSyn(const ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    return EXC_CRPIsServerSide(pcr) && pcr->ucCurrentTCPState == EXC_TCPS_SNSNT && (pipdp->f & EXC_TCP_ACK) != 0 &&
           (pipdp->f & EXC_TCP_RST) == 0 && pipdp->ack != pcr->ulSeqToServer;
}

int32_t prv_ResetServerAckAndSynAgain(ConnectionRecord* pcrServer, IPDataPacket* pipdp, HPRC* phprc)
{
    EXC_TRACE(4, "gpa/pxy: ACK 0x%X from %x(%d) misses our SYN, reset and SYN again\n", pipdp->ack,
              pcrServer->clientAddr, EXC_Ntohs(pcrServer->usClientPort));
    EXC_CRPFillOwnToServer(phprc, pcrServer, MOD_SENDRST, pipdp->ack);
    ProxySend* pps = pcrServer->pps;
    if (pps != nullptr && pps->bSynResent == 0) {
        pps->bSynResent = 1;
        EXC_CRPSendSynAgain(phprc, pcrServer);
    }
    prv_AppendNone(phprc, DST_DISCARD, pipdp->pnps);
    return EXC_PROCESS_PKT;
}

/* The operation the state machine named, carried out. */
int32_t prv_Dispatch(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc, uint8_t bArrivedInGre,
                     uint32_t ulOperation)
{
    ConnectionRecord* pcr = *ppcr;
    switch (ulOperation) {
    case EXC_TCPO_SYNACK: return prv_Synack(pcr, pipdp, phprc);
    case EXC_TCPO_RCVDATA:
        if (EXC_CRPIsServerSide(pcr)) return prv_ServerData(pcr, pipdp, pport, phprc);
        if (pcr->ucCurrentTCPState == EXC_TCPS_TIMWT && !EXC_CRPSpliced(pcr)) return prv_ClientAfterOwnClose(ppcr, pipdp);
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
 * Whether a client segment brings nothing the held bytes lack, and nothing
 * for the current server: a bare ACK, a repeat of held bytes or of the held
 * FIN, or a segment past a gap (dropped either way). Its acknowledgement
 * alone counts.
 */
bool prv_BringsNothingNew(ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    const uint32_t ulLen = EXC_CRPDataLen(pipdp);
    if (ulLen == 0 && !EXC_CRPHasFin(pipdp)) return true;
    /* Bytes before the held ones go to the current server as a retransmission. */
    if (EXC_CRPSeqBefore(pipdp->seq, EXC_CRPStorageSeq(pcr->pnpsBufData))) return false;
    const uint32_t ulCursor = pcr->ulSeqToServer;
    if (EXC_CRPSeqBefore(ulCursor, pipdp->seq)) return true;
    if (EXC_CRPSeqBefore(ulCursor, pipdp->seq + ulLen)) return false;
    return !EXC_CRPHasFin(pipdp) || EXC_CRPChainFin(pcr) != nullptr;
}

/*
 * A client segment on a connection at rest that holds a request, bringing
 * nothing new: its acknowledgement may be the one the request waited for
 * (the client's last of the answer), whatever else the segment carries. The
 * segment is taken as its ACK is taken before its text: when the held bytes
 * go (to the same server, or by moving to another), the segment has done
 * its part (the executor's own segments carry the client's
 * acknowledgement, and a FIN or bytes it repeats are held already or come
 * again).
 */
bool prv_AckMovesHeld(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc, uint8_t bArrivedInGre,
                      uint32_t ulOperation, bool bAckMoved)
{
    ConnectionRecord* pcr = *ppcr;
    const uint8_t ucControl = EXC_TCP_ACK | EXC_TCP_SYN | EXC_TCP_RST;
    const bool bAck = (pipdp->f & ucControl) == EXC_TCP_ACK &&
                      (ulOperation == EXC_TCPO_ACK || ulOperation == EXC_TCPO_ACKFIN || ulOperation == EXC_TCPO_RCVDATA);
    if (!bAck || pcr->pnpsBufData == nullptr || !EXC_CRPSpliced(pcr) || EXC_CRIsClosingState(pcr->ucPreviousTCPState))
        return false;
    if (!prv_BringsNothingNew(pcr, pipdp)) return false;
    /* A FIN judged with the held bytes is not taken: the connection closes when its FIN is passed on. */
    const uint8_t ucStepped = pcr->ucCurrentTCPState;
    if (EXC_CRPHasFin(pipdp)) pcr->ucCurrentTCPState = pcr->ucPreviousTCPState;
    prv_JudgeHeld(ppcr, pipdp, pport, phprc, bArrivedInGre, true);
    /*
     * The held FIN went with the held bytes (the client side closed, counted
     * finishing) even when the server's window took none of them yet: the
     * segment has done its part, and its FIN, if any, is that one.
     */
    const bool bFinWent = *ppcr != nullptr && EXC_CRIsClosingState((*ppcr)->ucCurrentTCPState);
    if (phprc->iNumOperations == 0 && !bFinWent) {
        if (*ppcr != nullptr) (*ppcr)->ucCurrentTCPState = ucStepped;
        return false;
    }
    /* Nothing went that carries the client's acknowledgement: our own ACK does. */
    if (phprc->iNumOperations == 0 && bAckMoved) EXC_CRPSendOwnAck(phprc, (*ppcr)->pcrNAT);
    prv_AppendNone(phprc, DST_DISCARD, pipdp->pnps);
    return true;
}

/* Whether an operation of the answer goes to the server connection's peer. */
bool prv_GoesToServer(const HPRC* phprc, const ConnectionRecord* pcrServer)
{
    for (int32_t i = 0; i < phprc->iNumOperations && i < EXC_HPRC_MAX_OPERATIONS; i++) {
        const SPRC& s = phprc->asprc[i];
        if (s.iMod != MOD_NONE && s.dsta == pcrServer->clientAddr && s.dstp == pcrServer->usClientPort) return true;
    }
    return false;
}

/*
 * A client segment whose acknowledgement moved forward but that went no
 * further (held, dropped, answered by the executor): the server learns the
 * acknowledgement from the executor's own ACK. Without it a server whose
 * client writes its next request with every ACK would send the answer's
 * unacknowledged bytes again forever. Whether the ACK was sent.
 */
bool prv_PassClientAck(ConnectionRecord* pcrClient, HPRC* phprc, int32_t iRC)
{
    ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    if (!EXC_CRPServerOpen(pcrServer) || pcrServer->pps == nullptr || prv_GoesToServer(phprc, pcrServer)) return false;
    /*
     * A held segment was acknowledged: the client's next ACK goes on alone.
     * (One the buffer holds twice stays the hook's to free on a discard.)
     */
    if (phprc->bBuffered != 0 || (iRC != EXC_PROCESS_PKT && iRC != EXC_DISCARD_PKT)) return false;
    if (phprc->iNumOperations >= EXC_HPRC_MAX_OPERATIONS) return false;
    EXC_CRPSendOwnAck(phprc, pcrServer);
    return true;
}

}  // namespace

namespace {

int32_t prv_ProxyPacketAction(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc,
                              uint8_t bArrivedInGre, uint32_t ulOperation)
{
    ConnectionRecord* pcr = *ppcr;
    prv_TraceStates(pcr);
    const bool bServerSide = EXC_CRPIsServerSide(pcr);
    bool bClientAckMoved = false;
    if (!bServerSide && ulOperation != EXC_TCPO_SYNACK) {
        bClientAckMoved = EXC_CRPNoteClientAck(pcr, pipdp);
        EXC_CRPNoteAnswerMoves(pcr, bClientAckMoved);
        if (prv_AckMovesHeld(ppcr, pipdp, pport, phprc, bArrivedInGre, ulOperation, bClientAckMoved))
            return EXC_PROCESS_PKT;
    }
    /* The client's bytes that reached the executor, whatever becomes of them (see prv_InBodyPastGap). */
    const bool bClientBytes = !bServerSide && ulOperation != EXC_TCPO_SYNACK && EXC_CRPDataLen(pipdp) > 0;
    const uint32_t ulSeenEnd = pipdp->seq + EXC_CRPDataLen(pipdp);
    int32_t iRC = prv_Dispatch(ppcr, pipdp, pport, phprc, bArrivedInGre, ulOperation);
    if (bClientBytes && *ppcr != nullptr) EXC_CRPNoteClientSeen(*ppcr, ulSeenEnd);
    /*
     * What the answer holds is carried out, whatever became of the segment
     * itself: a holder that gave its waiting place up to it is gone, and its
     * resets must reach its client and its server (the segment may still be
     * dropped, when no place came free for it after all).
     */
    if (iRC == EXC_DISCARD_PKT && phprc->iNumOperations > 0) iRC = EXC_PROCESS_PKT;
    if (bClientAckMoved && *ppcr != nullptr && prv_PassClientAck(*ppcr, phprc, iRC)) iRC = EXC_PROCESS_PKT;
    const bool bServerAck =
        ulOperation == EXC_TCPO_RCVDATA || ulOperation == EXC_TCPO_ACK || ulOperation == EXC_TCPO_ACKFIN;
    if (bServerSide && *ppcr != nullptr) EXC_CRPNoteServerAck(*ppcr, pipdp);
    if (bServerSide && bServerAck && *ppcr != nullptr) {
        const int32_t iBefore = phprc->iNumOperations;
        EXC_CRPTakeServerAck(*ppcr, pipdp, phprc);
        /* What the segment itself was answered with stands; a send of ours makes the answer one to carry out. */
        if (phprc->iNumOperations != iBefore) iRC = EXC_PROCESS_PKT;
    }
    ConnectionRecord* pcrServer = *ppcr == nullptr ? nullptr : bServerSide ? *ppcr : (*ppcr)->pcrNAT;
    if (pcrServer != nullptr) EXC_CRPGiveBackWhenDone(pcrServer);
    return iRC;
}

}  // namespace

int32_t EXC_CRGetProxyPacketAction(ConnectionRecord** ppcr, IPDataPacket* pipdp, Port* pport, HPRC* phprc,
                                   uint8_t bArrivedInGre, uint32_t ulOperation)
{
    const bool bServerSide = EXC_CRPIsServerSide(*ppcr);
    const int32_t iRC = prv_ProxyPacketAction(ppcr, pipdp, pport, phprc, bArrivedInGre, ulOperation);
    /* Whatever path the segment took, the client's waiting place follows what it now holds. */
    ConnectionRecord* pcrClient = *ppcr == nullptr ? nullptr : bServerSide ? (*ppcr)->pcrNAT : *ppcr;
    if (pcrClient != nullptr) EXC_CRPSettlePlace(pcrClient);
    return iRC;
}

bool EXC_CRProxyAdmits(const ConnectionRecord* pcr, const IPDataPacket* pipdp)
{
    const uint8_t ucState = pcr->ucCurrentTCPState;
    /* Before our SYN (or SYN-ACK) there are no numbers to judge; a SYN is judged by the restart and the state machine. */
    if (ucState < EXC_TCPS_SNSNT || ucState > EXC_TCPS_TIMWT || pipdp->tcpe == EXC_TCPE_SYN) return true;
    if (EXC_CRPIsServerSide(pcr)) return prv_ServerSegmentAdmitted(pcr, pipdp);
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
    const uint32_t ulWindow = EXC_CRPServerOpen(pcr->pcrNAT) ? EXC_UNSCALED_WINDOW_MAX : EXC_TEMPLATE_WINDOW;
    return prv_InWindow(pcr, pipdp, pcr->ulSeqToServer, ulWindow);
}

int32_t EXC_CRProxyRefuse(ConnectionRecord* pcr, IPDataPacket* pipdp, HPRC* phprc)
{
    if (prv_ServerAckMissesOurSyn(pcr, pipdp)) return prv_ResetServerAckAndSynAgain(pcr, pipdp, phprc);
    const bool bUnacceptableAck = !EXC_CRPIsServerSide(pcr) && pcr->ucCurrentTCPState == EXC_TCPS_SNRCV &&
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
    if (peTheZTExecutor != nullptr) EXC_CRPLeaveWaiting(pcr);
}
