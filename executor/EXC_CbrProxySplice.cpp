/*
 * The content-based-routing proxy's translating send-operation fillers, both
 * directions of the splice, and the framing feed they call.
 *
 * Each server connection reads the framing of what passes on it (its
 * ProxySend's hf, EXC_HttpFraming.h): request bytes as they go to the
 * server, answer bytes as they go to the client, each once, in order.
 *
 * Everything runs with lockConfig held by the caller.
 */
#include "EXC_CbrProxyInternal.h"

#include "EXC_Log.h"

/* Feeds request bytes to the framer, across the ends of the requests they hold. */
void EXC_CRPFeedRequest(HttpFraming* phf, const uint8_t* puc, uint32_t ulLen)
{
    while (ulLen > 0) {
        const uint32_t ulTaken = EXC_HFRequestBytes(phf, puc, ulLen);
        if (ulTaken == 0 || ulTaken > ulLen) return;
        puc += ulTaken;
        ulLen -= ulTaken;
    }
}

namespace {

/*
 * Bytes that passed past a gap, in body data of known length (a body by
 * length, or a chunk's data): the framer counts them with stand-in bytes
 * (a body's content is not read). Anywhere else the stand-ins make the
 * framing unreadable, which keeps the server.
 */
void prv_FeedUnseen(HttpFraming* phf, bool bRequest, uint32_t ulLen)
{
    static const uint8_t kaucUnseen[64] = {};
    while (ulLen > 0) {
        const uint32_t ulPiece = ulLen < sizeof(kaucUnseen) ? ulLen : static_cast<uint32_t>(sizeof(kaucUnseen));
        if (bRequest)
            EXC_CRPFeedRequest(phf, kaucUnseen, ulPiece);
        else
            EXC_HFAnswerBytes(phf, kaucUnseen, ulPiece);
        ulLen -= ulPiece;
    }
}

/* The bytes of a passing segment past its direction's cursor, fed once, in order (a gap before them unseen). */
void prv_FeedPassing(HttpFraming* phf, bool bRequest, uint32_t ulCursor, const IPDataPacket* pipdp)
{
    const uint32_t ulLen = EXC_CRPDataLen(pipdp);
    if (phf == nullptr || ulLen == 0 || !EXC_CRPSeqBefore(ulCursor, pipdp->seq + ulLen)) return;
    uint32_t ulSkip = 0;
    if (EXC_CRPSeqBefore(ulCursor, pipdp->seq))
        prv_FeedUnseen(phf, bRequest, pipdp->seq - ulCursor);
    else
        ulSkip = ulCursor - pipdp->seq;
    const uint8_t* puc = EXC_CRPStoragePayload(pipdp->pnps) + ulSkip;
    if (bRequest)
        EXC_CRPFeedRequest(phf, puc, ulLen - ulSkip);
    else
        EXC_HFAnswerBytes(phf, puc, ulLen - ulSkip);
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
    return EXC_CRPSeqBefore(ulGot, ulExpected) ? 1 : 2;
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
    const bool bEmptyPastGap = iCase == 2 && EXC_CRPDataLen(pipdp) == 0 && !EXC_CRPHasFin(pipdp);
    if (iCase == 1 || bEmptyPastGap) {
        const uint32_t ulShift = q - ulExpected;
        pcrOut->*d.pulSeq += ulShift;
        prv_FillAck(d, phprc, pcrOut, iMod, pipdp);
        pcrOut->*d.pulSeq -= ulShift;
        /* A retransmission that joins old bytes and new ones: the new part moves both cursors. */
        const uint32_t ulEnd = q + EXC_CRPDataLen(pipdp);
        if (iCase == 1 && EXC_CRPSeqBefore(ulExpected, ulEnd)) {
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
    pcrIn->*d.pulSeq += EXC_CRPDataLen(pipdp);
    pcrOut->*d.pulSeq += EXC_CRPDataLen(pipdp);
}

}  // namespace

void EXC_CRPFillToServerSeqAckHPRC(HPRC* phprc, ConnectionRecord* pcrServer, int32_t iMod, IPDataPacket* pipdp)
{
    HttpFraming* phf = pcrServer->pps != nullptr ? &pcrServer->pps->hf : nullptr;
    prv_FeedPassing(phf, true, pcrServer->pcrNAT->ulSeqToServer, pipdp);
    const int32_t iBefore = phprc->iNumOperations;
    prv_FillSeqAck(kToServer, phprc, pcrServer, iMod, pipdp);
    /*
     * A segment without data or FIN (a client's ACK, its reset) goes no
     * further than the server was sent. The client numbers it at its own next
     * byte, which may lie past bytes the server has not had (kept behind the
     * server's window, or not taken from the client): numbered there, it
     * would lie outside the server's window and be dropped, and so would
     * every acknowledgement of the answer.
     */
    if (phprc->iNumOperations <= iBefore) return;
    SPRC* psprc = &phprc->asprc[phprc->iNumOperations - 1];
    const bool bEmpty = EXC_CRPDataLen(pipdp) == 0 && (pipdp->f & (EXC_TCP_SYN | EXC_TCP_FIN)) == 0;
    if (bEmpty) {
        const uint32_t ulSent = EXC_CRPServerSentEnd(pcrServer);
        if (EXC_CRPSeqBefore(ulSent, psprc->seq)) psprc->seq = ulSent;
    }
    if ((pipdp->f & EXC_TCP_ACK) != 0 && (pipdp->f & EXC_TCP_RST) == 0)
        EXC_CRPKeepEdgeToServer(pcrServer, psprc, EXC_CRPWindow(pipdp));
}

void EXC_CRPFillToClientSeqAckHPRC(HPRC* phprc, ConnectionRecord* pcrClient, int32_t iMod, IPDataPacket* pipdp)
{
    ConnectionRecord* pcrServer = pcrClient->pcrNAT;
    prv_FeedPassing(pcrServer->pps != nullptr ? &pcrServer->pps->hf : nullptr, false, pcrServer->ulSeqToClient, pipdp);
    const int32_t iBefore = phprc->iNumOperations;
    prv_FillSeqAck(kToClient, phprc, pcrClient, iMod, pipdp);
    const bool bAcks = (pipdp->f & EXC_TCP_ACK) != 0 && (pipdp->f & EXC_TCP_RST) == 0;
    if (!bAcks || phprc->iNumOperations <= iBefore) return;
    SPRC* psprc = &phprc->asprc[phprc->iNumOperations - 1];
    EXC_CRPAckOverHeldToClient(pcrClient, pipdp->ack, psprc);
    EXC_CRPRaiseAckToClient(pcrClient, psprc);
    EXC_CRPKeepEdgeToClient(pcrClient, psprc, EXC_CRPWindow(pipdp));
}
