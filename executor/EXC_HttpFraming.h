/*
 * HTTP/1.1 framing of a proxied connection, read as the bytes pass: where
 * each request the client sends ends, and whether every answer the server
 * owes has ended. It reads the framing only (the request line's method, the
 * status line's code, Content-Length, Transfer-Encoding: chunked, and the
 * header block's end), never the content, and keeps a small fixed state per
 * server connection: the bytes are fed once each, in order, in pieces of any
 * size, and nothing is stored.
 *
 * Requests: the framer is either at a request's start, or inside a request
 * (its header block, then its body by length or by chunks). Feeding stops
 * at the end of the current request, so that the proxy can judge the next
 * one before any of its bytes go on. A request's end of headers tells the
 * answer side one more answer is owed (and whether it is an answer to HEAD,
 * which has no body).
 *
 * Answers: status line, headers and body of each owed answer in turn. A 1xx
 * answer is interim (the final one still follows); 204, 304 and an answer to
 * HEAD end with their headers; else Content-Length or chunked coding tells
 * the end. A 101, a CONNECT, bytes the framing cannot read (a malformed or
 * conflicting length, another transfer coding, bytes from the server while
 * no answer is owed), or more requests in flight than the state can count
 * make the framing unreadable: the connection then stays with its server
 * until it closes.
 *
 * The two sides fail apart. Requests the framing cannot follow (and a 101 or
 * a CONNECT, after which neither side speaks HTTP, or more requests in
 * flight than it counts) leave both sides unreadable: without the requests
 * the answers owed are unknown. Answers it cannot follow leave the requests
 * readable: their ends are still told, so that once the server's close is
 * known each later request is judged at its own start (no answer's end is
 * known any more, so none moves to another server before the close).
 *
 * The server's close: an answer without a length (its body runs to the
 * close), one that says "Connection: close", or an HTTP/1.0 answer without
 * "Connection: keep-alive" tells that the server closes the connection after
 * it. From then on the server serves no later request on it, which the
 * client learns from the close. The request side stays readable.
 *
 * The caller serialises access (the proxy holds lockConfig).
 */
#pragma once

#include <cstdint>
#include <type_traits>

/* Requests in flight whose answers the state can tell apart (HEAD or not, one bit each). */
constexpr uint32_t EXC_HF_MAX_OWED = 32;

/* One direction's reader: where it stands in the message it is reading. */
struct HttpFramingSide {
    uint8_t ucState;  /* at a start, start line, header name or value, body by length, chunk states */
    uint8_t ucFlags;  /* what the message's start line and headers said so far (and a CR awaiting its LF) */
    uint8_t ucMatch;  /* position in the token or header name being matched */
    uint8_t ucSub;    /* names still matching, or where the reader stands within a value */
    uint32_t ulLeft;  /* body or chunk bytes left; the status code while its line is read */
    uint32_t ulValue; /* the Content-Length being read (compared with one seen before) */
};
static_assert(sizeof(HttpFramingSide) == 12, "a side's reader is twelve bytes");

struct HttpFraming {
    HttpFramingSide req;  /* the client's requests */
    HttpFramingSide ans;  /* the server's answers */
    uint32_t ulHeadBits;  /* bit i: the i-th owed answer is to HEAD (bit 0 the oldest) */
    uint8_t ucOwed;       /* answers owed, up to EXC_HF_MAX_OWED (not counted once the answers are unreadable) */
    uint8_t ucUnreadable; /* the sides the framing cannot read any more (answers alone, or both): stay with the server */
    uint8_t ucAnswerSays; /* what the final answer being read says of the connection (version, tokens) */
    uint8_t bServerCloses; /* an answer said the server closes after it: no later request is served */
};
static_assert(sizeof(HttpFraming) <= 32, "the framing state stays small: one per server connection");
static_assert(sizeof(HttpFraming) == 32, "no padding hides in the framing state");
static_assert(std::is_trivially_copyable_v<HttpFraming> && std::is_standard_layout_v<HttpFraming>,
              "the framing state is plain memory: zeroed, copied or moved with the connection");
static_assert(EXC_HF_MAX_OWED <= 32, "the HEAD bits of the owed answers fit ulHeadBits");

/* A fresh connection: at a request's start, nothing owed. Zeroed memory is the same state. */
void EXC_HFInit(HttpFraming* phf);

/*
 * Feeds request bytes that go to the server, in order. Returns how many of
 * them belong to the request being read (ulLen when it does not end within
 * them): the caller passes those, and the framer stands at the next
 * request's start right after them. At a request's start the bytes begin a
 * new request, which the call takes as its own (no byte is left over there).
 */
uint32_t EXC_HFRequestBytes(HttpFraming* phf, const uint8_t* puc, uint32_t ulLen);
/*
 * (Once the requests are unreadable, every byte belongs to the stream the
 * server keeps: the call returns ulLen and the framer is at no start. Empty
 * lines between requests, CRLF or a bare LF, belong to no request: after
 * each the framer is at a request's start again, and fed with the request
 * that follows them they count among its bytes.)
 */

/*
 * Whether the framer stands at a request's start: every byte fed so far
 * belongs to ended requests, or to empty lines after them (the requests
 * are readable).
 */
bool EXC_HFAtRequestStart(const HttpFraming* phf);

/*
 * When the current request's next bytes are body data of a known length (the
 * rest of a body by Content-Length, or the rest of the chunk being read):
 * true, with *pulLeft that many bytes (a segment that lies wholly within them
 * is data, never framing, and may pass before the bytes ahead of it have
 * come). Else false.
 */
bool EXC_HFRequestBodyLeft(const HttpFraming* phf, uint32_t* pulLeft);

/* Feeds answer bytes the server sent, in order (each once). */
void EXC_HFAnswerBytes(HttpFraming* phf, const uint8_t* puc, uint32_t ulLen);

/* Same as EXC_HFRequestBodyLeft, for the answer being read. */
bool EXC_HFAnswerBodyLeft(const HttpFraming* phf, uint32_t* pulLeft);

/*
 * Whether the server may still owe the client bytes: an answer to a request
 * fed is not complete, or the framing became unreadable. False means every
 * answer to every request fed has ended.
 */
bool EXC_HFAnswersOwed(const HttpFraming* phf);

/*
 * Whether the framing became unreadable: the answers' ends cannot be told
 * any more (the connection stays with its server until it closes). The
 * requests may still be readable.
 */
bool EXC_HFUnreadable(const HttpFraming* phf);

/* Whether the requests became unreadable too: their ends cannot be told any more. */
bool EXC_HFRequestsUnreadable(const HttpFraming* phf);

/*
 * Whether an answer read so far said that the server closes the connection
 * after it (no length, "Connection: close", HTTP/1.0 without keep-alive):
 * the requests after that answer's are never served on this connection.
 */
bool EXC_HFServerCloses(const HttpFraming* phf);
