/*
 * HTTP/1.1 framing read as the bytes pass (see the header).
 *
 * Each direction has one reader (HttpFramingSide) that walks the same states:
 * the start line, header lines (name, then value), then the body by length
 * or by chunks (size line, data, the CRLF after it, trailer lines). Header
 * lines are read a byte at a time by a matcher that follows the two names the
 * framing needs; the bytes of a body or a chunk are skipped in one step.
 * What the two directions do apart: the start line (request line or status
 * line), what the end of a header block means (a request owes one more
 * answer; an answer may be interim or have no body) and what the end of a
 * message does (feeding requests stops there; an answer pays one owed).
 *
 * An answer that ends with the server's close (no length) is skipped to the
 * close; whether the server closes after an answer is read from its status
 * line's version and its Connection tokens.
 *
 * Anything read that the framing cannot be sure of (a bare CR, a header line
 * without a colon, white space before a colon or folding a line, a malformed
 * length or chunk size) makes the framing unreadable: the connection then
 * stays with its server, which is always safe. A failure on the answers'
 * side leaves the requests readable (the request reader needs nothing from
 * the answers), unless it is a 101: after it no byte is HTTP.
 */
#include "EXC_HttpFraming.h"

#include <cstring>

namespace {

/* Where a side's reader stands. Zero is a message's start, so zeroed memory is fresh. */
enum : uint8_t {
    HF_START = 0,
    HF_EMPTY_LINES, /* in an empty line before a request line (its CR read), or at the line's first other byte */
    HF_START_LINE,
    HF_NAME,
    HF_VALUE_OTHER,
    HF_VALUE_LENGTH,
    HF_VALUE_CODING,
    HF_BODY,
    HF_CHUNK_SIZE,
    HF_CHUNK_EXT,
    HF_CHUNK_DATA,
    HF_CHUNK_END, /* the line end after a chunk's data */
    HF_VALUE_CONNECTION,
    HF_BODY_TO_CLOSE, /* an answer's body that ends at the server's close */
};

/* ucFlags. */
constexpr uint8_t HF_F_CR = 0x01;          /* a CR was read: only LF may follow */
constexpr uint8_t HF_F_LENGTH = 0x02;      /* a Content-Length was read (its value in ulLeft) */
constexpr uint8_t HF_F_CODING = 0x04;      /* a Transfer-Encoding was read */
constexpr uint8_t HF_F_CHUNKED = 0x08;     /* the last transfer coding read is chunked (no other may follow) */
constexpr uint8_t HF_F_TRAILER = 0x10;     /* the header lines are a chunked body's trailer */
constexpr uint8_t HF_F_HEAD = 0x20;        /* request: HEAD; answer: interim (1xx) */
constexpr uint8_t HF_F_CONNECT = 0x40;     /* request: CONNECT; answer: no body (204, 304, to HEAD) */
constexpr uint8_t HF_F_INTERIM = HF_F_HEAD;
constexpr uint8_t HF_F_NO_BODY = HF_F_CONNECT;

/* ucSub while a header name is read: the names that still match. */
constexpr uint8_t HF_N_LENGTH = 0x01;
constexpr uint8_t HF_N_CODING = 0x02;
constexpr uint8_t HF_N_CONNECTION = 0x04; /* read on answers only */
constexpr uint8_t HF_N_ALL = HF_N_LENGTH | HF_N_CODING | HF_N_CONNECTION;
/* ucSub while the method is read: the methods that still match. */
constexpr uint8_t HF_M_HEAD = 0x01;
constexpr uint8_t HF_M_CONNECT = 0x02;
/* ucSub within a value or a chunk size line: before it, in it, in white space after it. */
constexpr uint8_t HF_V_BEFORE = 0;
constexpr uint8_t HF_V_IN = 1;
constexpr uint8_t HF_V_AFTER = 2;
constexpr uint8_t HF_V_MASK = 0x03;
/* ucSub within a Connection token, above its place bits: the tokens it still matches. */
constexpr uint8_t HF_T_CLOSE = 0x10;
constexpr uint8_t HF_T_KEEP_ALIVE = 0x20;

/* HttpFraming::ucAnswerSays, for the final answer being read. */
constexpr uint8_t HF_A_OLD_VERSION = 0x01; /* HTTP/1.0 (or older): the close unless kept alive */
constexpr uint8_t HF_A_CLOSE = 0x02;       /* a "close" token */
constexpr uint8_t HF_A_KEEP_ALIVE = 0x04;  /* a "keep-alive" token */

/* ucMatch past the method: the rest of the request line is not read. */
constexpr uint8_t HF_PAST_METHOD = 0xFF;
/* ucMatch saturates below that, so a long name never reads as an empty line. */
constexpr uint8_t HF_MATCH_MAX = 0xFE;

constexpr char kContentLength[] = "content-length";
constexpr char kTransferEncoding[] = "transfer-encoding";
constexpr char kChunked[] = "chunked";
constexpr char kConnection[] = "connection";
constexpr char kClose[] = "close";
constexpr char kKeepAlive[] = "keep-alive";
constexpr char kHead[] = "HEAD";
constexpr char kConnect[] = "CONNECT";
constexpr char kVersion[] = "HTTP/";
/* Status line positions: "HTTP/" 0-4, digit 5, '.' 6, digit 7, SP 8, code 9-11, then SP and the reason. */
constexpr uint8_t HF_STATUS_MAJOR = 5;
constexpr uint8_t HF_STATUS_MINOR = 7;
constexpr uint8_t HF_STATUS_CODE = 9;
constexpr uint8_t HF_STATUS_END = 12;
constexpr uint8_t HF_STATUS_REASON = 13;

/* What one byte did to the message being read. */
enum Step : uint8_t {
    HF_GO_ON,
    HF_HEADERS_END,
    HF_MESSAGE_END,
    HF_FAIL,      /* this side cannot be read (on the requests' side, neither can the answers') */
    HF_FAIL_BOTH, /* neither side can be read: the connection leaves HTTP */
};

/* HttpFraming::ucUnreadable. */
constexpr uint8_t HF_U_ANSWERS = 0x01;
constexpr uint8_t HF_U_REQUESTS = 0x02;
constexpr uint8_t HF_U_BOTH = HF_U_ANSWERS | HF_U_REQUESTS;

constexpr bool prv_IsDigit(uint8_t b) { return b >= '0' && b <= '9'; }
constexpr bool prv_IsSpace(uint8_t b) { return b == ' ' || b == '\t'; }
constexpr uint8_t prv_Lower(uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b | 0x20) : b; }

/* The value of a hex digit, or -1. */
constexpr int32_t prv_HexValue(uint8_t b)
{
    if (prv_IsDigit(b)) return b - '0';
    const uint8_t l = prv_Lower(b);
    return (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
}

/* Whether the name or token being matched, at ucPos, still agrees with szWord (lowered bytes). */
template <uint32_t N>
constexpr bool prv_Agrees(const char (&szWord)[N], uint8_t ucPos, uint8_t b)
{
    return ucPos < N - 1 && static_cast<uint8_t>(szWord[ucPos]) == b;
}

/* Sets the reader to a message's fresh state at uState. */
void prv_Begin(HttpFramingSide* ps, uint8_t ucState)
{
    std::memset(ps, 0, sizeof(*ps));
    ps->ucState = ucState;
}

/* Sets the reader at the start of a header line. */
void prv_NextHeaderLine(HttpFramingSide* ps)
{
    ps->ucState = HF_NAME;
    ps->ucMatch = 0;
    ps->ucSub = (ps->ucFlags & HF_F_TRAILER) ? 0 : HF_N_ALL;
}

/* One byte of the request line: only the method is read (HEAD and CONNECT matter). */
Step prv_RequestLineByte(HttpFramingSide* ps, uint8_t b)
{
    if (b == '\n') {
        prv_NextHeaderLine(ps);
        return HF_GO_ON;
    }
    if (ps->ucMatch == HF_PAST_METHOD) return HF_GO_ON;
    if (b == ' ') {
        if (ps->ucMatch == sizeof(kHead) - 1 && (ps->ucSub & HF_M_HEAD)) ps->ucFlags |= HF_F_HEAD;
        if (ps->ucMatch == sizeof(kConnect) - 1 && (ps->ucSub & HF_M_CONNECT)) ps->ucFlags |= HF_F_CONNECT;
        ps->ucMatch = HF_PAST_METHOD;
        return HF_GO_ON;
    }
    /* Methods are case-sensitive. */
    if (!prv_Agrees(kHead, ps->ucMatch, b)) ps->ucSub &= static_cast<uint8_t>(~HF_M_HEAD);
    if (!prv_Agrees(kConnect, ps->ucMatch, b)) ps->ucSub &= static_cast<uint8_t>(~HF_M_CONNECT);
    if (ps->ucMatch < HF_MATCH_MAX) ps->ucMatch++;
    return HF_GO_ON;
}

/* The answer's kind from its status code and the request it answers: 101 is a switch the framing cannot follow. */
Step prv_StatusLineEnd(HttpFramingSide* ps, bool bToHead)
{
    const uint32_t ulCode = ps->ulLeft;
    ps->ulLeft = 0;
    if (ulCode == 101) return HF_FAIL_BOTH;
    if (ulCode < 100) return HF_FAIL;
    if (ulCode < 200)
        ps->ucFlags |= HF_F_INTERIM;
    else if (ulCode == 204 || ulCode == 304 || bToHead)
        ps->ucFlags |= HF_F_NO_BODY;
    prv_NextHeaderLine(ps);
    return HF_GO_ON;
}

/*
 * One byte of the status line "HTTP/x.y NNN reason": its form is checked,
 * since the framing hangs on the code. A version below 1.1 is noted in
 * *pucSays: such a server closes after its answer unless it says keep-alive.
 */
Step prv_StatusLineByte(HttpFramingSide* ps, uint8_t b, bool bToHead, uint8_t* pucSays)
{
    const uint8_t ucPos = ps->ucMatch;
    if (b == '\n') return ucPos >= HF_STATUS_END ? prv_StatusLineEnd(ps, bToHead) : HF_FAIL;
    if (ucPos >= HF_STATUS_REASON) return HF_GO_ON;
    bool bFits;
    if (ucPos < sizeof(kVersion) - 1)
        bFits = b == static_cast<uint8_t>(kVersion[ucPos]);
    else if (ucPos == 6)
        bFits = b == '.';
    else if (ucPos == 8 || ucPos == HF_STATUS_END)
        bFits = b == ' ';
    else
        bFits = prv_IsDigit(b);
    if (!bFits) return HF_FAIL;
    if ((ucPos == HF_STATUS_MAJOR || ucPos == HF_STATUS_MINOR) && b == '0') *pucSays |= HF_A_OLD_VERSION;
    if (ucPos >= HF_STATUS_CODE && ucPos < HF_STATUS_END) ps->ulLeft = ps->ulLeft * 10 + (b - '0');
    ps->ucMatch++;
    return HF_GO_ON;
}

/*
 * One byte of a header name: the names the framing needs are followed,
 * case-insensitively (Connection only where bConnection: on answers).
 */
Step prv_NameByte(HttpFramingSide* ps, uint8_t b, bool bConnection)
{
    if (b == '\n') return ps->ucMatch == 0 ? HF_HEADERS_END : HF_FAIL; /* a line without a colon */
    /* White space before the colon or folding a line: a server must refuse it, so it is never read as a name. */
    if (prv_IsSpace(b)) return HF_FAIL;
    if (b == ':') {
        if (ps->ucMatch == 0) return HF_FAIL;
        ps->ucState = HF_VALUE_OTHER;
        if ((ps->ucSub & HF_N_LENGTH) && ps->ucMatch == sizeof(kContentLength) - 1) ps->ucState = HF_VALUE_LENGTH;
        if ((ps->ucSub & HF_N_CODING) && ps->ucMatch == sizeof(kTransferEncoding) - 1) {
            ps->ucState = HF_VALUE_CODING;
            ps->ucFlags |= HF_F_CODING;
        }
        if (bConnection && (ps->ucSub & HF_N_CONNECTION) && ps->ucMatch == sizeof(kConnection) - 1)
            ps->ucState = HF_VALUE_CONNECTION;
        ps->ucMatch = 0;
        ps->ucSub = HF_V_BEFORE;
        return HF_GO_ON;
    }
    const uint8_t l = prv_Lower(b);
    if (!prv_Agrees(kContentLength, ps->ucMatch, l)) ps->ucSub &= static_cast<uint8_t>(~HF_N_LENGTH);
    if (!prv_Agrees(kTransferEncoding, ps->ucMatch, l)) ps->ucSub &= static_cast<uint8_t>(~HF_N_CODING);
    if (!prv_Agrees(kConnection, ps->ucMatch, l)) ps->ucSub &= static_cast<uint8_t>(~HF_N_CONNECTION);
    if (ps->ucMatch < HF_MATCH_MAX) ps->ucMatch++;
    return HF_GO_ON;
}

/* A Connection list element ended: a "close" or "keep-alive" token is noted in *pucSays. */
void prv_ConnectionTokenEnd(HttpFramingSide* ps, uint8_t* pucSays)
{
    if ((ps->ucSub & HF_T_CLOSE) && ps->ucMatch == sizeof(kClose) - 1) *pucSays |= HF_A_CLOSE;
    if ((ps->ucSub & HF_T_KEEP_ALIVE) && ps->ucMatch == sizeof(kKeepAlive) - 1) *pucSays |= HF_A_KEEP_ALIVE;
    ps->ucMatch = 0;
    ps->ucSub = HF_V_BEFORE;
}

/*
 * One byte of a Connection value: a comma-separated list of tokens, any
 * case, with optional white space around each; an element of two words is
 * no token. ucMatch counts the element's bytes, ucSub says where the reader
 * stands and which tokens the element still matches.
 */
Step prv_ConnectionByte(HttpFramingSide* ps, uint8_t b, uint8_t* pucSays)
{
    if (b == '\n' || b == ',') {
        prv_ConnectionTokenEnd(ps, pucSays);
        if (b == '\n') prv_NextHeaderLine(ps);
        return HF_GO_ON;
    }
    const uint8_t ucWhere = ps->ucSub & HF_V_MASK;
    if (prv_IsSpace(b)) {
        if (ucWhere == HF_V_IN) ps->ucSub = static_cast<uint8_t>((ps->ucSub & ~HF_V_MASK) | HF_V_AFTER);
        return HF_GO_ON;
    }
    if (ucWhere == HF_V_BEFORE) ps->ucSub = HF_V_IN | HF_T_CLOSE | HF_T_KEEP_ALIVE;
    if (ucWhere == HF_V_AFTER) ps->ucSub = HF_V_AFTER;
    const uint8_t l = prv_Lower(b);
    if (!prv_Agrees(kClose, ps->ucMatch, l)) ps->ucSub &= static_cast<uint8_t>(~HF_T_CLOSE);
    if (!prv_Agrees(kKeepAlive, ps->ucMatch, l)) ps->ucSub &= static_cast<uint8_t>(~HF_T_KEEP_ALIVE);
    if (ps->ucMatch < HF_MATCH_MAX) ps->ucMatch++;
    return HF_GO_ON;
}

/* One byte of a Content-Length value: decimal digits between optional white space, within 32 bits. */
Step prv_LengthByte(HttpFramingSide* ps, uint8_t b)
{
    if (b == '\n') {
        if (ps->ucSub == HF_V_BEFORE) return HF_FAIL;
        /* A second Content-Length must say the same. */
        if ((ps->ucFlags & HF_F_LENGTH) && ps->ulLeft != ps->ulValue) return HF_FAIL;
        ps->ulLeft = ps->ulValue;
        ps->ulValue = 0;
        ps->ucFlags |= HF_F_LENGTH;
        prv_NextHeaderLine(ps);
        return HF_GO_ON;
    }
    if (prv_IsSpace(b)) {
        if (ps->ucSub == HF_V_IN) ps->ucSub = HF_V_AFTER;
        return HF_GO_ON;
    }
    if (!prv_IsDigit(b) || ps->ucSub == HF_V_AFTER) return HF_FAIL;
    const uint32_t ulDigit = b - '0';
    if (ps->ulValue > (UINT32_MAX - ulDigit) / 10) return HF_FAIL;
    ps->ulValue = ps->ulValue * 10 + ulDigit;
    ps->ucSub = HF_V_IN;
    return HF_GO_ON;
}

/*
 * A list element of Transfer-Encoding ended: an empty one changes nothing,
 * else it is the last coding so far. A coding after chunked (chunked twice
 * included) is refused: chunked must be the final one, and only once.
 */
Step prv_CodingEnd(HttpFramingSide* ps)
{
    if (ps->ucSub == HF_V_BEFORE) return HF_GO_ON;
    if (ps->ucFlags & HF_F_CHUNKED) return HF_FAIL;
    if (ps->ucMatch == sizeof(kChunked) - 1) ps->ucFlags |= HF_F_CHUNKED;
    ps->ucMatch = 0;
    ps->ucSub = HF_V_BEFORE;
    return HF_GO_ON;
}

/*
 * One byte of a Transfer-Encoding value: a comma-separated list of codings;
 * only whether the last one is exactly "chunked" (any case) matters. ucMatch
 * counts the element's bytes that agree with "chunked", or is HF_MATCH_MAX
 * once one does not (a parameter, a second word, another coding).
 */
Step prv_CodingByte(HttpFramingSide* ps, uint8_t b)
{
    if (b == '\n' || b == ',') {
        if (prv_CodingEnd(ps) == HF_FAIL) return HF_FAIL;
        if (b == '\n') prv_NextHeaderLine(ps);
        return HF_GO_ON;
    }
    if (prv_IsSpace(b)) {
        if (ps->ucSub == HF_V_IN) ps->ucSub = HF_V_AFTER;
        return HF_GO_ON;
    }
    if (ps->ucSub == HF_V_AFTER || !prv_Agrees(kChunked, ps->ucMatch, prv_Lower(b)))
        ps->ucMatch = HF_MATCH_MAX;
    else
        ps->ucMatch++;
    ps->ucSub = HF_V_IN;
    return HF_GO_ON;
}

/*
 * One byte of a chunk size line: hex digits, then optional white space
 * before a ';' that opens extensions (skipped to the line end).
 */
Step prv_ChunkSizeByte(HttpFramingSide* ps, uint8_t b)
{
    if (b == '\n' || b == ';') {
        if (ps->ucSub == HF_V_BEFORE) return HF_FAIL;
        if (b == ';') {
            ps->ucState = HF_CHUNK_EXT;
            return HF_GO_ON;
        }
        if (ps->ulLeft != 0) {
            ps->ucState = HF_CHUNK_DATA;
            return HF_GO_ON;
        }
        ps->ucFlags |= HF_F_TRAILER;
        prv_NextHeaderLine(ps);
        return HF_GO_ON;
    }
    if (prv_IsSpace(b)) {
        if (ps->ucSub == HF_V_BEFORE) return HF_FAIL;
        ps->ucSub = HF_V_AFTER;
        return HF_GO_ON;
    }
    const int32_t iDigit = prv_HexValue(b);
    if (iDigit < 0 || ps->ucSub == HF_V_AFTER) return HF_FAIL;
    if (ps->ulLeft > (UINT32_MAX >> 4)) return HF_FAIL; /* chunks of 4 GiB and more are not followed */
    ps->ulLeft = (ps->ulLeft << 4) | static_cast<uint32_t>(iDigit);
    ps->ucSub = HF_V_IN;
    return HF_GO_ON;
}

/* The body after a header block: chunked when the last coding says so, else by a length, else none here. */
Step prv_BodyStart(HttpFramingSide* ps)
{
    if (ps->ucFlags & HF_F_CODING) {
        /* A final coding other than chunked leaves a body that ends only at the close. */
        if (!(ps->ucFlags & HF_F_CHUNKED)) return HF_FAIL;
        ps->ucState = HF_CHUNK_SIZE;
        ps->ulLeft = 0;
        ps->ucSub = HF_V_BEFORE;
        return HF_GO_ON;
    }
    if ((ps->ucFlags & HF_F_LENGTH) && ps->ulLeft != 0) {
        ps->ucState = HF_BODY;
        return HF_GO_ON;
    }
    return HF_MESSAGE_END;
}

/*
 * One byte of a line (every state but the bodies and the message starts). A
 * CR must be followed by LF; the LF (after a CR or bare) ends the line.
 * pucSays is null for requests, else where an answer's words on the
 * connection go; bToHead, whether the answer read is to HEAD.
 */
Step prv_LineByte(HttpFramingSide* ps, uint8_t b, uint8_t* pucSays, bool bToHead)
{
    const bool bRequest = pucSays == nullptr;
    if (ps->ucFlags & HF_F_CR) {
        if (b != '\n') return HF_FAIL;
        ps->ucFlags &= static_cast<uint8_t>(~HF_F_CR);
    } else if (b == '\r') {
        ps->ucFlags |= HF_F_CR;
        return HF_GO_ON;
    }
    switch (ps->ucState) {
    case HF_EMPTY_LINES:
        /* An empty line between requests ends nothing and begins nothing: the reader is at a start again. */
        if (b == '\n') {
            ps->ucState = HF_START;
            return HF_GO_ON;
        }
        ps->ucState = HF_START_LINE;
        ps->ucSub = HF_M_HEAD | HF_M_CONNECT;
        return prv_RequestLineByte(ps, b);
    case HF_START_LINE:
        return bRequest ? prv_RequestLineByte(ps, b) : prv_StatusLineByte(ps, b, bToHead, pucSays);
    case HF_NAME: {
        const Step step = prv_NameByte(ps, b, !bRequest);
        if (step == HF_HEADERS_END && (ps->ucFlags & HF_F_TRAILER)) return HF_MESSAGE_END;
        return step;
    }
    case HF_VALUE_OTHER:
        if (b == '\n') prv_NextHeaderLine(ps);
        return HF_GO_ON;
    case HF_VALUE_LENGTH:
        return prv_LengthByte(ps, b);
    case HF_VALUE_CODING:
        return prv_CodingByte(ps, b);
    case HF_VALUE_CONNECTION:
        return prv_ConnectionByte(ps, b, pucSays);
    case HF_CHUNK_SIZE:
        return prv_ChunkSizeByte(ps, b);
    case HF_CHUNK_EXT:
        return b == '\n' ? prv_ChunkSizeByte(ps, b) : HF_GO_ON;
    case HF_CHUNK_END:
        if (b != '\n') return HF_FAIL;
        ps->ucState = HF_CHUNK_SIZE;
        ps->ulLeft = 0;
        ps->ucSub = HF_V_BEFORE;
        return HF_GO_ON;
    default:
        return HF_FAIL;
    }
}

/*
 * Skips body or chunk data in one step: at most what is left of it, taken
 * from ulAvail bytes; *pulUsed grows by what was skipped. Returns whether
 * the message ended with it.
 */
Step prv_SkipData(HttpFramingSide* ps, uint32_t ulAvail, uint32_t* pulUsed)
{
    const uint32_t ulTake = ps->ulLeft < ulAvail ? ps->ulLeft : ulAvail;
    ps->ulLeft -= ulTake;
    *pulUsed += ulTake;
    if (ps->ulLeft != 0) return HF_GO_ON;
    if (ps->ucState == HF_BODY) return HF_MESSAGE_END;
    ps->ucState = HF_CHUNK_END;
    return HF_GO_ON;
}

/*
 * A request's header block ended: one more answer is owed (not counted once
 * the answers cannot be read), then its body (if any) follows.
 */
Step prv_RequestHeadersEnd(HttpFraming* phf)
{
    HttpFramingSide* ps = &phf->req;
    if (ps->ucFlags & HF_F_CONNECT) return HF_FAIL; /* a tunnel follows */
    if (phf->ucUnreadable & HF_U_ANSWERS) return prv_BodyStart(ps);
    if (phf->ucOwed >= EXC_HF_MAX_OWED) return HF_FAIL;
    if (ps->ucFlags & HF_F_HEAD) phf->ulHeadBits |= 1u << phf->ucOwed;
    phf->ucOwed++;
    return prv_BodyStart(ps);
}

/*
 * An answer's header block ended: an interim one leaves the same answer
 * owed; one without a body ends here. A final answer that says the server
 * closes after it, or that has no length (it ends at the close), marks the
 * connection's end.
 */
Step prv_AnswerHeadersEnd(HttpFraming* phf)
{
    HttpFramingSide* ps = &phf->ans;
    if (ps->ucFlags & HF_F_INTERIM) {
        prv_Begin(ps, HF_START);
        return HF_GO_ON;
    }
    const uint8_t ucSays = phf->ucAnswerSays;
    const bool bOldWithoutKeepAlive = (ucSays & HF_A_OLD_VERSION) && !(ucSays & HF_A_KEEP_ALIVE);
    if ((ucSays & HF_A_CLOSE) || bOldWithoutKeepAlive) phf->bServerCloses = 1;
    if (ps->ucFlags & HF_F_NO_BODY) return HF_MESSAGE_END;
    if (!(ps->ucFlags & (HF_F_CODING | HF_F_LENGTH))) {
        phf->bServerCloses = 1;
        ps->ucState = HF_BODY_TO_CLOSE;
        return HF_GO_ON;
    }
    return prv_BodyStart(ps);
}

void prv_AnswerEnd(HttpFraming* phf)
{
    phf->ucOwed--;
    phf->ulHeadBits >>= 1;
    prv_Begin(&phf->ans, HF_START);
}

/* One byte of a message that is not body data, on the client's side (bRequest) or the server's. */
Step prv_Byte(HttpFraming* phf, HttpFramingSide* ps, bool bRequest, uint8_t b)
{
    if (ps->ucState == HF_START) {
        if (bRequest) {
            /* Empty lines before a request line are allowed (RFC 9112, 2.2). */
            prv_Begin(ps, HF_EMPTY_LINES);
        } else {
            /* The server speaks with nothing asked, or after the answer it said it closes after. */
            if (phf->ucOwed == 0 || phf->bServerCloses) return HF_FAIL;
            prv_Begin(ps, HF_START_LINE);
            phf->ucAnswerSays = 0;
        }
    }
    const Step step = prv_LineByte(ps, b, bRequest ? nullptr : &phf->ucAnswerSays, (phf->ulHeadBits & 1u) != 0);
    if (step != HF_HEADERS_END) return step;
    return bRequest ? prv_RequestHeadersEnd(phf) : prv_AnswerHeadersEnd(phf);
}

/*
 * Whether the reader stands in text it does not read, up to the line end:
 * the rest of a request line or a reason phrase, a value or a name the
 * framing does not need, chunk extensions. (Not after a CR: its LF is checked.)
 */
bool prv_InUnreadText(const HttpFramingSide* ps, bool bRequest)
{
    if (ps->ucFlags & HF_F_CR) return false;
    switch (ps->ucState) {
    case HF_VALUE_OTHER:
    case HF_CHUNK_EXT:
        return true;
    case HF_START_LINE:
        return bRequest ? ps->ucMatch == HF_PAST_METHOD : ps->ucMatch >= HF_STATUS_REASON;
    case HF_NAME:
        return ps->ucSub == 0 && ps->ucMatch != 0; /* a name begun that matches none needed */
    default:
        return false;
    }
}

/* How many of the bytes are unread text: up to the first that ends it (a line end; in a name, also ':' and white space). */
uint32_t prv_UnreadTextLength(const HttpFramingSide* ps, const uint8_t* puc, uint32_t ulLen)
{
    uint32_t i = 0;
    if (ps->ucState == HF_NAME) {
        while (i < ulLen && puc[i] != ':' && puc[i] != '\r' && puc[i] != '\n' && !prv_IsSpace(puc[i])) i++;
    } else {
        while (i < ulLen && puc[i] != '\r' && puc[i] != '\n') i++;
    }
    return i;
}

/* The side's bit in HttpFraming::ucUnreadable. */
constexpr uint8_t prv_SideBit(bool bRequest) { return bRequest ? HF_U_REQUESTS : HF_U_ANSWERS; }

bool prv_BodyLeft(const HttpFraming* phf, bool bRequest, uint32_t* pulLeft)
{
    if (phf->ucUnreadable & prv_SideBit(bRequest)) return false;
    const HttpFramingSide* ps = bRequest ? &phf->req : &phf->ans;
    if (ps->ucState == HF_BODY_TO_CLOSE) {
        *pulLeft = UINT32_MAX; /* whatever comes before the close is body */
        return true;
    }
    /* A chunk's data is as opaque as a body by length: only the line after it is framing. */
    if (ps->ucState != HF_BODY && ps->ucState != HF_CHUNK_DATA) return false;
    *pulLeft = ps->ulLeft;
    return true;
}

/*
 * Feeds bytes to one side's reader. Feeding requests stops at a request's
 * end and returns the bytes it took; answers go on to the next. Returns
 * ulLen when no request ended within them (or the framing was lost).
 */
uint32_t prv_Feed(HttpFraming* phf, bool bRequest, const uint8_t* puc, uint32_t ulLen)
{
    HttpFramingSide* ps = bRequest ? &phf->req : &phf->ans;
    uint32_t i = 0;
    while (i < ulLen && !(phf->ucUnreadable & prv_SideBit(bRequest))) {
        if (ps->ucState == HF_BODY_TO_CLOSE) break;
        Step step;
        if (ps->ucState == HF_BODY || ps->ucState == HF_CHUNK_DATA) {
            step = prv_SkipData(ps, ulLen - i, &i);
        } else {
            if (prv_InUnreadText(ps, bRequest)) {
                i += prv_UnreadTextLength(ps, puc + i, ulLen - i);
                if (i == ulLen) break;
            }
            step = prv_Byte(phf, ps, bRequest, puc[i++]);
        }
        /* Without the requests, the answers owed are unknown too. */
        if (step == HF_FAIL) phf->ucUnreadable |= bRequest ? HF_U_BOTH : HF_U_ANSWERS;
        if (step == HF_FAIL_BOTH) phf->ucUnreadable |= HF_U_BOTH;
        if (step != HF_MESSAGE_END) continue;
        if (bRequest) {
            prv_Begin(ps, HF_START);
            return i;
        }
        prv_AnswerEnd(phf);
    }
    return ulLen;
}

} // namespace

void EXC_HFInit(HttpFraming* phf) { std::memset(phf, 0, sizeof(*phf)); }

uint32_t EXC_HFRequestBytes(HttpFraming* phf, const uint8_t* puc, uint32_t ulLen)
{
    return prv_Feed(phf, true, puc, ulLen);
}

bool EXC_HFAtRequestStart(const HttpFraming* phf)
{
    return !(phf->ucUnreadable & HF_U_REQUESTS) && phf->req.ucState == HF_START;
}

bool EXC_HFRequestBodyLeft(const HttpFraming* phf, uint32_t* pulLeft) { return prv_BodyLeft(phf, true, pulLeft); }

void EXC_HFAnswerBytes(HttpFraming* phf, const uint8_t* puc, uint32_t ulLen) { prv_Feed(phf, false, puc, ulLen); }

bool EXC_HFAnswerBodyLeft(const HttpFraming* phf, uint32_t* pulLeft) { return prv_BodyLeft(phf, false, pulLeft); }

bool EXC_HFAnswersOwed(const HttpFraming* phf) { return (phf->ucUnreadable & HF_U_ANSWERS) != 0 || phf->ucOwed != 0; }

bool EXC_HFUnreadable(const HttpFraming* phf) { return (phf->ucUnreadable & HF_U_ANSWERS) != 0; }

bool EXC_HFRequestsUnreadable(const HttpFraming* phf) { return (phf->ucUnreadable & HF_U_REQUESTS) != 0; }

bool EXC_HFServerCloses(const HttpFraming* phf) { return phf->bServerCloses != 0; }
