/*
 * HTTP framing: each case is an exchange of client and server texts, fed in
 * every split (whole, a byte at a time, random pieces). Consecutive client
 * texts go as one stream, so pieces span pipelined requests. Checked: where
 * each request ends (the counts returned and the request start), the body
 * length left, whether answers are owed after each answer text (and during
 * it), where the framing becomes unreadable (the answers alone, or the
 * requests too), and from which answer on the server closes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "EXC_HttpFraming.h"
#include "xorshift.h"

namespace {

enum Who : uint8_t {
    REQ,      /* client bytes that end a request */
    REQ_PART, /* client bytes within a request */
    EMPTY,    /* client bytes between requests: empty lines, after each of which the framer is at a start */
    ANS,      /* server bytes */
};

struct Step {
    Who who;
    std::string text;
    bool bOwedAfter = false; /* ANS: whether answers are still owed after it */
};

struct Case {
    const char* szName;
    std::vector<Step> steps;
    int32_t iUnreadableAt = -1; /* the step within which the framing becomes unreadable, or -1 */
    int32_t iClosesAt = -1;     /* the answer step that says the server closes after it, or -1 */
    bool bRequestsRead = false; /* the failure is the answers' alone: the requests are still read after it */
};

/* A case shows as its name in failures. */
void PrintTo(const Case& c, std::ostream* pos) { *pos << c.szName; }

std::string prv_Post(const std::string& body)
{
    return "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kGet = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::vector<Case> prv_Cases()
{
    std::vector<Case> cases = {
        {"GetWithoutBody", {{REQ, kGet}, {ANS, kOk}}},
        {"PostBodyLooksLikeRequest",
         {{REQ, prv_Post("GET /b/ HTTP/1.1\r\nHost: h\r\n\r\n")}, {REQ, kGet}, {ANS, kOk, true}, {ANS, kOk}}},
        {"ChunkedRequestWithExtensionsAndTrailers",
         {{REQ, "POST /u HTTP/1.1\r\nTransfer-Encoding: gzip,  Chunked \r\nContent-Length: 3\r\n\r\n"
                "5;name=val\r\nhello\r\n1D ; ext=\"q\"\r\nGET /b/ HTTP/1.1\r\nHost: h\r\n\r\n\r\n"
                "0;last\r\nTrailer-A: 1\r\nContent-Length: 99\r\n\r\n"},
          {REQ, kGet},
          {ANS, kOk + kOk}}},
        {"PipelinedRequestsAndAnswers",
         {{REQ, kGet}, {REQ, prv_Post("abc")}, {REQ, kGet}, {ANS, kOk + kOk, true}, {ANS, "HTTP/1.1 200 OK\r\n"
                                                                                            "Content-Length: 0\r\n\r\n"}}},
        {"EmptyLinesBeforeRequest", {{REQ, kGet}, {EMPTY, "\r\n\n\r\n"}, {REQ, kGet}, {ANS, kOk + kOk}}},
        {"EmptyLinesAfterABodyAndFirst",
         {{EMPTY, "\n\r\n"}, {REQ, prv_Post("abc")}, {EMPTY, "\r\n"}, {REQ, kGet}, {EMPTY, "\n"}, {ANS, kOk + kOk}}},
        {"HeadAnswerHasNoBody",
         {{REQ, kGet},
          {REQ, "HEAD /h HTTP/1.1\r\n\r\n"},
          {REQ, kGet},
          {ANS, kOk, true},
          {ANS, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true},
          {ANS, kOk}}},
        {"HeadLikeMethodsHaveBodies",
         {{REQ, "HEADER / HTTP/1.1\r\n\r\n"}, {REQ, "HEA / HTTP/1.1\r\n\r\n"}, {ANS, kOk, true}, {ANS, kOk}}},
        {"ContinueThenFinal",
         {{REQ_PART, "POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"},
          {ANS, "HTTP/1.1 100 Continue\r\n\r\n", true},
          {REQ, "body"},
          {ANS, "HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n", true},
          {ANS, kOk}}},
        {"NoContentAndNotModified",
         {{REQ, kGet},
          {REQ, kGet},
          {REQ, kGet},
          {ANS, "HTTP/1.1 204 No Content\r\n\r\n", true},
          {ANS, "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", true},
          {ANS, "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx"}}},
        {"ChunkedAnswerOverLength",
         {{REQ, kGet},
          {REQ, kGet},
          {ANS, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                "4\r\nWiki\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n",
           true},
          {ANS, kOk}}},
        {"SameLengthTwice", {{REQ, "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length:2\r\n\r\nab"}, {ANS, kOk}}},
        {"OtherCaseNamesAndBareLineFeeds",
         {{REQ, "POST /x HTTP/1.1\ncOnTeNt-LeNgTh:   3  \n\nabc"},
          {REQ, "PUT /y HTTP/1.1\r\nTRANSFER-ENCODING: chunked\n\n3\nabc\n0\n\n"},
          {ANS, "HTTP/1.1 200 OK\nCONTENT-length: 2\n\nok", true},
          {ANS, "HTTP/1.1 200 OK\ntransfer-encoding: CHUNKED\n\n2\nok\n0\n\n"}}},
        /* An answer without a length runs to the close: owed until then, and nothing later is served. */
        {"CloseDelimitedAnswer",
         {{REQ, kGet}, {ANS, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nsome", true}, {REQ, kGet}},
         -1,
         1},
        {"ConnectionCloseAmongOtherTokens",
         {{REQ, kGet},
          {REQ, kGet},
          {ANS, "HTTP/1.1 200 OK\r\nConnection: Keep-Alive ,\tCLOSE \r\nContent-Length: 2\r\n\r\nok", true}},
         -1,
         2},
        {"OldVersionClosesUnlessKeptAlive",
         {{REQ, kGet},
          {REQ, kGet},
          {ANS, "HTTP/1.0 200 OK\r\nconnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true},
          {ANS, "HTTP/1.0 204 No Content\r\n\r\n"}},
         -1,
         3},
        {"TokensThatAreNotClose",
         {{REQ, kGet},
          {REQ, kGet},
          {ANS, "HTTP/1.1 200 OK\r\nConnection: closed, clos, x close, Upgrade\r\nConnections: close\r\n"
                "X-Connection: close\r\nContent-Length: 2\r\n\r\nok",
           true},
          {ANS, "HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\n" + kOk}}},
        {"RequestsConnectionIsNotTheServers", {{REQ, "GET / HTTP/1.0\r\nConnection: close\r\n\r\n"}, {ANS, kOk}}},
        {"AnswerAfterTheClosingOne",
         {{REQ, kGet}, {REQ, kGet}, {ANS, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true},
          {ANS, kOk}, {REQ, kGet}},
         3,
         2,
         true},
        /* Requests are read on after an answer fails, bodies and all; nothing counts them as owed any more. */
        {"AnswerWithOtherCoding",
         {{REQ, kGet}, {ANS, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx"}, {REQ, prv_Post("GET / HTTP/1.1\r\n\r\n")},
          {EMPTY, "\r\n"}, {REQ, kGet}, {ANS, kOk + kOk}, {REQ_PART, "HEAD / HTTP/1.1\r\n"}},
         1,
         -1,
         true},
        {"SwitchingProtocols",
         {{REQ, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
          {ANS, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"},
          {REQ_PART, "\x81\x02hi"}},
         1},
        {"SwitchingProtocolsWithRequestsBehind",
         {{REQ, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
          {ANS, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"},
          {REQ_PART, kGet + kGet}},
         1},
        {"Connect", {{REQ, kGet}, {REQ_PART, "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n\x16\x03\x01"}}, 1},
        {"ConflictingLengths",
         {{REQ, kGet}, {REQ_PART, "POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody"}},
         1},
        {"LengthOverflows", {{REQ_PART, "POST / HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\n"}}, 0},
        {"LengthNotANumber", {{REQ_PART, "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n"}}, 0},
        {"RequestWithOtherCoding", {{REQ_PART, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"}}, 0},
        {"ChunkedTwice",
         {{REQ_PART, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"}},
         0},
        {"SpaceBeforeColon", {{REQ_PART, "POST / HTTP/1.1\r\nContent-Length : 4\r\n\r\nbody"}}, 0},
        {"BareCarriageReturn", {{REQ_PART, "POST / HTTP/1.1\r\nX: a\rContent-Length: 4\r\n\r\nbody"}}, 0},
        {"BadChunkSize",
         {{REQ, kGet}, {REQ_PART, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5z\r\nhello\r\n0\r\n\r\n"}},
         1},
        {"ChunkLongerThanItsSize",
         {{REQ_PART, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n"}},
         0},
        {"BadStatusLine", {{REQ, kGet}, {ANS, "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n"}, {REQ, kGet}}, 1, -1, true},
        {"AnswerWithNothingOwed", {{ANS, kOk}, {REQ, kGet}, {ANS, kOk}}, 0, -1, true},
        {"AnswerBeyondTheOwed", {{REQ, kGet}, {ANS, kOk}, {ANS, "\r\n"}, {REQ, kGet}}, 2, -1, true},
    };
    /* As many requests in flight as the state counts, then their answers; one more is too many. */
    Case full{"MostRequestsInFlight", {}};
    Case over{"TooManyRequestsInFlight", {}, static_cast<int32_t>(EXC_HF_MAX_OWED)};
    std::string answers;
    for (uint32_t i = 0; i < EXC_HF_MAX_OWED; i++) {
        full.steps.push_back({REQ, kGet});
        over.steps.push_back({REQ, kGet});
        answers += kOk;
    }
    full.steps.push_back({ANS, answers});
    over.steps.push_back({REQ, kGet});
    cases.push_back(full);
    cases.push_back(over);
    /* After an answer fails, more requests than the state counts are read, each to its end. */
    Case afterFailure{"ManyRequestsAfterAFailedAnswer", {{REQ, kGet}, {ANS, "HTTP/1.1 2x0\r\n\r\n"}}, 1, -1, true};
    for (uint32_t i = 0; i < 2 * EXC_HF_MAX_OWED; i++) afterFailure.steps.push_back({REQ, kGet});
    cases.push_back(afterFailure);
    return cases;
}

/* Piece sizes: the whole text, a byte at a time, or random sizes from a fixed seed. */
constexpr uint32_t kSplits = 5;
struct Splitter {
    uint32_t ulSplit;
    XorShift32 rng;
    uint32_t Next(uint32_t ulRest)
    {
        uint32_t ulSize = ulRest;
        if (ulSplit == 1) ulSize = 1;
        if (ulSplit >= 2) ulSize = 1 + rng() % 24;
        return ulSize < ulRest ? ulSize : ulRest;
    }
};

/*
 * Where each client byte's step lies, the client stream offsets at which
 * requests end, and those at which the framer stands at a start (the ends,
 * and the ends of empty lines between requests).
 */
struct ClientMap {
    std::vector<size_t> stepOfByte;
    std::vector<size_t> ends;
    std::vector<size_t> starts;
};

ClientMap prv_MapClient(const Case& c)
{
    ClientMap map;
    for (size_t k = 0; k < c.steps.size(); k++) {
        if (c.steps[k].who == ANS) continue;
        const std::string& text = c.steps[k].text;
        for (size_t i = 0; i < text.size(); i++) {
            map.stepOfByte.push_back(k);
            if (c.steps[k].who == EMPTY && text[i] == '\n') map.starts.push_back(map.stepOfByte.size());
        }
        if (c.steps[k].who == REQ) {
            map.ends.push_back(map.stepOfByte.size());
            map.starts.push_back(map.stepOfByte.size());
        }
    }
    return map;
}

bool prv_IsIn(const std::vector<size_t>& positions, size_t pos)
{
    for (const size_t p : positions)
        if (p == pos) return true;
    return false;
}

class HttpFramingCase : public testing::TestWithParam<Case> {
protected:
    HttpFraming hf;
    Splitter split{0, {0}};
    ClientMap map;
    size_t clientPos = 0;

    bool UnreadableBy(size_t k) const { return GetParam().iUnreadableAt >= 0 && k >= size_t(GetParam().iUnreadableAt); }
    bool RequestsUnreadableBy(size_t k) const { return UnreadableBy(k) && !GetParam().bRequestsRead; }
    bool ClosesBy(size_t k) const { return GetParam().iClosesAt >= 0 && k >= size_t(GetParam().iClosesAt); }

    /*
     * The ulLeft bytes at text[ulAt] that the framer calls body data are
     * opaque to it: stand-in bytes in their place leave it where the real
     * ones do (the proxy passes such bytes past a gap and counts them so),
     * and they never reach past the request's end.
     */
    void ExpectOpaque(const std::string& text, uint32_t ulAt, uint32_t ulLeft)
    {
        if (ulLeft > text.size() - ulAt) return; /* the case ends inside the body */
        HttpFraming hfReal = hf;
        HttpFraming hfStandIn = hf;
        const std::string standIn(ulLeft, '\0');
        EXPECT_EQ(EXC_HFRequestBytes(&hfReal, reinterpret_cast<const uint8_t*>(text.data()) + ulAt, ulLeft), ulLeft);
        EXPECT_EQ(EXC_HFRequestBytes(&hfStandIn, reinterpret_cast<const uint8_t*>(standIn.data()), ulLeft), ulLeft);
        EXPECT_EQ(std::memcmp(&hfReal, &hfStandIn, sizeof(hf)), 0) << "body left " << ulLeft << " at " << clientPos;
        EXPECT_FALSE(EXC_HFRequestsUnreadable(&hfStandIn)) << "body left " << ulLeft << " at " << clientPos;
    }

    /* Feeds the client texts of steps [k, kEnd) as one stream. */
    void FeedClient(size_t k, size_t kEnd)
    {
        std::string text;
        for (; k < kEnd; k++) text += GetParam().steps[k].text;
        const uint8_t* puc = reinterpret_cast<const uint8_t*>(text.data());
        uint32_t ulRest = static_cast<uint32_t>(text.size());
        while (ulRest > 0) {
            uint32_t ulPiece = split.Next(ulRest);
            ulRest -= ulPiece;
            while (ulPiece > 0) {
                const uint32_t ulTaken = EXC_HFRequestBytes(&hf, puc, ulPiece);
                ASSERT_GE(ulTaken, 1u);
                ASSERT_LE(ulTaken, ulPiece);
                puc += ulTaken;
                ulPiece -= ulTaken;
                clientPos += ulTaken;
                if (EXC_HFRequestsUnreadable(&hf)) {
                    ASSERT_TRUE(RequestsUnreadableBy(map.stepOfByte[clientPos - 1])) << "unreadable early, at " << clientPos;
                    ASSERT_EQ(ulPiece, 0u);
                    EXPECT_FALSE(EXC_HFAtRequestStart(&hf));
                    continue;
                }
                const bool bEnd = prv_IsIn(map.ends, clientPos);
                ASSERT_EQ(EXC_HFAtRequestStart(&hf), prv_IsIn(map.starts, clientPos)) << "at client byte " << clientPos;
                ASSERT_TRUE(ulPiece == 0 || bEnd) << "stopped within a request at " << clientPos;
                uint32_t ulLeft = 0;
                if (EXC_HFRequestBodyLeft(&hf, &ulLeft)) ExpectOpaque(text, static_cast<uint32_t>(puc - reinterpret_cast<const uint8_t*>(text.data())), ulLeft);
            }
        }
    }

    void FeedAnswer(const Step& step, size_t k)
    {
        const uint8_t* puc = reinterpret_cast<const uint8_t*>(step.text.data());
        uint32_t ulRest = static_cast<uint32_t>(step.text.size());
        while (ulRest > 0) {
            const uint32_t ulPiece = split.Next(ulRest);
            EXC_HFAnswerBytes(&hf, puc, ulPiece);
            puc += ulPiece;
            ulRest -= ulPiece;
            /* Before its last byte, an answer is still owed (or the framing is lost). */
            if (ulRest > 0) {
                ASSERT_TRUE(EXC_HFAnswersOwed(&hf)) << "answer step " << k << ", " << ulRest << " left";
            }
        }
        EXPECT_EQ(EXC_HFAnswersOwed(&hf), step.bOwedAfter || UnreadableBy(k)) << "after answer step " << k;
    }
};

TEST_P(HttpFramingCase, EverySplit)
{
    const Case& c = GetParam();
    map = prv_MapClient(c);
    for (uint32_t ulSplit = 0; ulSplit < kSplits; ulSplit++) {
        SCOPED_TRACE("split " + std::to_string(ulSplit));
        /* Zeroed memory is a fresh state, as is whatever EXC_HFInit was given. */
        std::memset(&hf, (ulSplit & 1) ? 0xA5 : 0, sizeof(hf));
        if (ulSplit & 1) EXC_HFInit(&hf);
        split = Splitter{ulSplit, {0x9E3779B9u + ulSplit}};
        clientPos = 0;
        EXPECT_TRUE(EXC_HFAtRequestStart(&hf));
        EXPECT_FALSE(EXC_HFAnswersOwed(&hf));
        for (size_t k = 0; k < c.steps.size();) {
            size_t kEnd = k + 1;
            if (c.steps[k].who == ANS) {
                FeedAnswer(c.steps[k], k);
            } else {
                while (kEnd < c.steps.size() && c.steps[kEnd].who != ANS) kEnd++;
                FeedClient(k, kEnd);
            }
            if (HasFatalFailure()) return;
            EXPECT_EQ(EXC_HFUnreadable(&hf), UnreadableBy(kEnd - 1)) << "after step " << kEnd - 1;
            EXPECT_EQ(EXC_HFRequestsUnreadable(&hf), RequestsUnreadableBy(kEnd - 1)) << "after step " << kEnd - 1;
            EXPECT_EQ(EXC_HFServerCloses(&hf), ClosesBy(kEnd - 1)) << "after step " << kEnd - 1;
            k = kEnd;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpFramingCase, testing::ValuesIn(prv_Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.szName); });

/*
 * What an exchange came to, byte by byte: where requests ended, and after
 * each step the request start, the answers owed, the framing lost, and the
 * body lengths left. It must not depend on how the bytes were split. (A
 * start reached after nothing but empty lines since the last end is no
 * request's end: a split inside empty lines shows such starts, the whole
 * text does not.)
 */
std::vector<uint32_t> prv_Trace(const std::vector<Step>& steps, uint32_t ulSplit)
{
    HttpFraming hf;
    EXC_HFInit(&hf);
    Splitter split{ulSplit, {0x2545F491u + ulSplit}};
    std::vector<uint32_t> trace;
    uint32_t ulClientPos = 0;
    bool bOnlyEmptyLines = true;
    for (const Step& step : steps) {
        const uint8_t* puc = reinterpret_cast<const uint8_t*>(step.text.data());
        uint32_t ulRest = static_cast<uint32_t>(step.text.size());
        while (ulRest > 0) {
            uint32_t ulPiece = split.Next(ulRest);
            ulRest -= ulPiece;
            if (step.who == ANS) {
                EXC_HFAnswerBytes(&hf, puc, ulPiece);
                puc += ulPiece;
                continue;
            }
            while (ulPiece > 0) {
                const uint32_t ulTaken = EXC_HFRequestBytes(&hf, puc, ulPiece);
                for (uint32_t i = 0; i < ulTaken; i++) bOnlyEmptyLines = bOnlyEmptyLines && (puc[i] == '\r' || puc[i] == '\n');
                puc += ulTaken;
                ulPiece -= ulTaken;
                ulClientPos += ulTaken;
                if (EXC_HFAtRequestStart(&hf) && !bOnlyEmptyLines) {
                    trace.push_back(ulClientPos);
                    bOnlyEmptyLines = true;
                }
            }
        }
        uint32_t ulReqLeft = 0;
        uint32_t ulAnsLeft = 0;
        const bool bReqLeft = EXC_HFRequestBodyLeft(&hf, &ulReqLeft);
        const bool bAnsLeft = EXC_HFAnswerBodyLeft(&hf, &ulAnsLeft);
        trace.insert(trace.end(), {0xFFFFFFFFu, EXC_HFAtRequestStart(&hf), EXC_HFAnswersOwed(&hf), EXC_HFUnreadable(&hf),
                                   EXC_HFRequestsUnreadable(&hf), EXC_HFServerCloses(&hf),
                                   bReqLeft ? ulReqLeft : 0xFFFFFFFFu, bAnsLeft ? ulAnsLeft : 0xFFFFFFFFu});
    }
    return trace;
}

/*
 * The table's exchanges with a few bytes changed (to bytes that matter to
 * framing: line ends, white space, separators, digits, letters of the names
 * matched) read the same in every split: the skipping of unread text and of
 * bodies agrees with the byte matcher.
 */
TEST(HttpFraming, MutatedExchangesReadTheSameInEverySplit)
{
    static const char kBytes[] = "\r\n \t:;,.0159aAcCdDeEhHkKlLoOsStT-";
    XorShift32 rng{0x1234567u};
    for (const Case& c : prv_Cases()) {
        for (uint32_t ulRound = 0; ulRound < 40; ulRound++) {
            std::vector<Step> steps = c.steps;
            for (uint32_t ulChange = 0; ulChange < 1 + rng() % 3; ulChange++) {
                std::string& text = steps[rng() % steps.size()].text;
                if (text.empty()) continue;
                text[rng() % text.size()] = kBytes[rng() % (sizeof(kBytes) - 1)];
            }
            const std::vector<uint32_t> whole = prv_Trace(steps, 0);
            for (uint32_t ulSplit = 1; ulSplit < kSplits; ulSplit++)
                ASSERT_EQ(prv_Trace(steps, ulSplit), whole) << c.szName << ", round " << ulRound << ", split " << ulSplit;
        }
    }
}

} // namespace
