/* HTTP request parsing over segments: fields, pointers in place or in the scratch area, bounds, splits. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EXC_ClientData.h"
#include "EXC_Types.h"

namespace {

/* A request given as segments, as a chain of packets gives it. */
struct Segments {
    std::vector<std::string> parts;
    size_t next = 0;
    // segs passes Next as the callback and this object as its context, so each Parse reads from
    // this object's parts.
    EXC_CDSegments segs{&Next, this};

    // Hands out the parts in order, one per call, and returns 0 once all have been given; the
    // pointers are into the strings themselves, so Inside() can tell a field pointed at in place
    // from one copied elsewhere.
    static int32_t Next(void* pv, uint8_t** ppuc, uint32_t* pulLen)
    {
        Segments* ps = static_cast<Segments*>(pv);
        if (ps->next == ps->parts.size()) return 0;
        std::string& part = ps->parts[ps->next++];
        *ppuc = reinterpret_cast<uint8_t*>(part.data());
        *pulLen = static_cast<uint32_t>(part.size());
        return 1;
    }
    int32_t Parse(ClientData* pcd)
    {
        // Resetting the cursor lets the same Segments be parsed again; the 0 asks for all headers
        // rather than stopping at Host.
        next = 0;
        return EXC_CDparseSegments(pcd, &segs, 0);
    }
};

// A null field prints as "<null>", so a missing Host shows up in a dump.
std::string Str(const uint8_t* puc, uint32_t ulLen)
{
    return puc == nullptr ? std::string("<null>") : std::string(reinterpret_cast<const char*>(puc), ulLen);
}

/* Everything a consumer reads, as one text. */
std::string Dump(const ClientData& cd)
{
    // The fields are joined by '|' in a fixed order, with each header as name:value, so a single
    // string comparison checks every field.
    std::string s = Str(cd.pucMethod, cd.ulMethodLen) + "|" + Str(cd.pucURI, cd.ulURILen) + "|" +
                    Str(cd.pucVersion, cd.ulVersionLen) + "|" + Str(cd.pucHost, cd.ulHostLen);
    for (uint32_t i = 0; i < cd.ulNumHeaders; i++)
        s += "|" + Str(cd.apucHeaderName[i], cd.aulHeaderNameLen[i]) + ":" +
             Str(cd.apucHeaderValue[i], cd.aulHeaderValueLen[i]);
    return s;
}

// True only when p lies within [data, data + size) of s.
bool Inside(const uint8_t* p, const std::string& s)
{
    const uint8_t* b = reinterpret_cast<const uint8_t*>(s.data());
    return p >= b && p < b + s.size();
}

TEST(ClientData, OnePacketIsPointedAtInPlace)
{
    const std::string req = "GET /a HTTP/1.0\r\nHost: x\r\n\r\n";
    ClientData cd;
    ASSERT_EQ(EXC_CDparseHTTPText(&cd, req.c_str(), 0), 0);
    EXPECT_EQ(Dump(cd), "GET|/a|HTTP/1.0|x|Host:x");
    EXPECT_EQ(cd.ulNumHeaders, 1u);
    // Host is the first header's value pointer itself, not a copy.
    EXPECT_EQ(cd.pucHost, cd.apucHeaderValue[0]);
    for (const uint8_t* p : {cd.pucMethod, cd.pucURI, cd.pucVersion, cd.pucHost, cd.apucHeaderName[0]})
        EXPECT_TRUE(Inside(p, req));
}

TEST(ClientData, TokenAcrossPacketsGoesToTheScratchArea)
{
    // "Host" is split as "Ho" and "st", so its name must be joined in the scratch area, while its
    // value "x" lies whole in the second part and is pointed at there.
    Segments s{{"GET /a HTTP/1.0\r\nHo", "st: x\r\n\r\n"}};
    ClientData cd;
    ASSERT_EQ(s.Parse(&cd), 0);
    EXPECT_EQ(Dump(cd), "GET|/a|HTTP/1.0|x|Host:x");
    EXPECT_EQ(cd.aulHeaderNameLen[0], 4u);
    EXPECT_FALSE(Inside(cd.apucHeaderName[0], s.parts[0]) || Inside(cd.apucHeaderName[0], s.parts[1]));
    EXPECT_TRUE(Inside(cd.pucHost, s.parts[1]));
}

struct TextCase {
    const char* name;
    std::string request;
    int32_t rc;
    const char* dump; /* for rc 0 */
};

TEST(ClientData, RequestTable)
{
    std::string many = "GET / HTTP/1.1\r\n";
    // The request line followed by headers H0 to H199, with no blank line yet.
    for (int i = 0; i < 200; i++) many += "H" + std::to_string(i) + ": v\r\n";
    const TextCase cases[] = {
        {"no space after the colon", "GET / HTTP/1.1\r\nName:value\r\n\r\n", 0, "GET|/|HTTP/1.1|<null>|Name:alue"},
        {"lower-case host is only a header", "GET / HTTP/1.1\r\nhost: h\r\n\r\n", 0, "GET|/|HTTP/1.1|<null>|host:h"},
        {"first Host wins", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 0, "GET|/|HTTP/1.1|a|Host:a|Host:b"},
        {"no headers", "GET / HTTP/1.0\r\n\r\n", 0, "GET|/|HTTP/1.0|<null>"},
        {"bare LF line ends", "PATCH /b HTTP/1.1\nHost: h\nX: 1\n\n", 0, "PATCH|/b|HTTP/1.1|h|Host:h|X:1"},
        {"bare LF and CRLF mixed", "GET /b HTTP/1.1\r\nHost: h\nX: 1\r\n\n", 0, "GET|/b|HTTP/1.1|h|Host:h|X:1"},
        {"bare LF, no headers", "GET /b HTTP/1.1\n\n", 0, "GET|/b|HTTP/1.1|<null>"},
        {"bare LF, ends before the blank line", "GET /b HTTP/1.1\nHost: h\n", EXC_ERR_HTTP_INCOMPLETE, nullptr},
        {"empty lines before the request", "\r\n\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n", 0, "GET|/b|HTTP/1.1|h|Host:h"},
        {"empty lines alone", "\r\n\r\n", EXC_ERR_HTTP_INCOMPLETE, nullptr},
        {"ends before the blank line", "GET / HTTP/1.0\r\nHost: x\r\n", EXC_ERR_HTTP_INCOMPLETE, nullptr},
        {"ends inside a header", "GET / HTTP/1.0\r\nHost: x", EXC_ERR_HTTP_INCOMPLETE, nullptr},
        {"ends after the request line", "GET / HTTP/1.0\r\n", EXC_ERR_HTTP_INCOMPLETE, nullptr},
        {"ends inside the method", "GE", EXC_ERR_HTTP_INCOMPLETE, nullptr},
        {"empty", "", EXC_ERR_HTTP_INCOMPLETE, nullptr},
        {"200 headers fit", many + "\r\n", 0, nullptr},
        {"201 headers are refused, not awaited", many + "X: y\r\n\r\n", EXC_ERR_HTTP_TOO_MANY_HEADERS, nullptr},
        {"so are they before the request's end", many + "X: y\r\nZ", EXC_ERR_HTTP_TOO_MANY_HEADERS, nullptr},
        {"200 headers with the end still to come", many, EXC_ERR_HTTP_INCOMPLETE, nullptr},
    };
    // The dump is only compared for successful cases that give one; "200 headers fit" checks the
    // return code alone.
    for (const TextCase& c : cases) {
        ClientData cd;
        ASSERT_EQ(EXC_CDparseHTTPText(&cd, c.request.c_str(), 0), c.rc) << c.name;
        if (c.rc == 0 && c.dump != nullptr) {
            EXPECT_EQ(Dump(cd), c.dump) << c.name;
        }
    }
}

TEST(ClientData, StopAtHostEndsAtTheFirstHost)
{
    ClientData cd;
    // Stop-at-host set to 1 returns 0 even though the request has no blank line and ends inside
    // "B: 2".
    ASSERT_EQ(EXC_CDparseHTTPText(&cd, "GET / HTTP/1.1\r\nA: 1\r\nHost: h\r\nB: 2", 1), 0);
    EXPECT_EQ(Str(cd.pucHost, cd.ulHostLen), "h");
    EXPECT_EQ(cd.ulNumHeaders, 1u);
    // A null ClientData or null text reports an incomplete request.
    EXPECT_EQ(EXC_CDparseHTTPText(nullptr, "GET", 0), EXC_ERR_HTTP_INCOMPLETE);
    EXPECT_EQ(EXC_CDparseHTTP(&cd, nullptr, 0), EXC_ERR_HTTP_INCOMPLETE);
}

/*
 * The same request split anywhere, into two or three packets or byte by
 * byte, parses to the same fields; so does it with bare LF line ends and
 * empty lines before it.
 */
TEST(ClientData, EverySplitGivesTheSameRequest)
{
    const std::string crlf = "POST /p/q?x=1 HTTP/1.1\r\nHost: h.example\r\nCookie: a=1; b=2\r\nX:y\r\n\r\n";
    ClientData cd;
    ASSERT_EQ(EXC_CDparseHTTPText(&cd, crlf.c_str(), 0), 0);
    const std::string expected = Dump(cd);
    // The second form has empty lines before it and bare LF line ends; it must dump the same as
    // the CRLF form.
    for (const std::string& req : {crlf, std::string("\r\n\nPOST /p/q?x=1 HTTP/1.1\nHost: h.example\nCookie: a=1; b=2\nX:y\n\n")}) {
        SCOPED_TRACE(req);
        // i runs from 0 to the full size, so one part can be empty.
        for (size_t i = 0; i <= req.size(); i++) {
            Segments two{{req.substr(0, i), req.substr(i)}};
            ASSERT_EQ(two.Parse(&cd), 0) << i;
            ASSERT_EQ(Dump(cd), expected) << "split at " << i;
            // A second cut at every seventh byte from i on gives the three-part splits.
            for (size_t j = i; j <= req.size(); j += 7) {
                Segments three{{req.substr(0, i), req.substr(i, j - i), req.substr(j)}};
                ASSERT_EQ(three.Parse(&cd), 0) << i << "," << j;
                ASSERT_EQ(Dump(cd), expected) << "split at " << i << " and " << j;
            }
        }
        Segments bytes;
        // One part per byte, so every field spans packets.
        for (char c : req) bytes.parts.emplace_back(1, c);
        ASSERT_EQ(bytes.Parse(&cd), 0);
        EXPECT_EQ(Dump(cd), expected);
        /* Cut anywhere before the blank line's first byte, the request is incomplete. */
        for (size_t i = 0; i < req.size() - 1; i++) {
            // The first i bytes are split into two halves, for example 9 into 4 and 5, and the
            // rest of the request is dropped.
            Segments cut{{req.substr(0, i / 2), req.substr(i / 2, i - i / 2)}};
            EXPECT_EQ(cut.Parse(&cd), EXC_ERR_HTTP_INCOMPLETE) << i;
        }
    }
}

TEST(ClientData, SpanningTokensAreBoundedByTheScratchArea)
{
    // Exactly the size of the scratch area.
    const std::string big(EXC_CD_SCRATCH_SIZE, 'v');
    const std::string head = "GET / HTTP/1.1\r\nBig: ";
    ClientData cd;
    /* In one packet nothing is copied, so any length parses. */
    Segments one{{head + big + "\r\n\r\n"}};
    EXPECT_EQ(one.Parse(&cd), 0);
    EXPECT_EQ(cd.aulHeaderValueLen[0], EXC_CD_SCRATCH_SIZE);
    /* Across packets the copy would overrun the scratch area: refused. */
    Segments split{{head + big.substr(0, 100), big.substr(100) + "x\r\n\r\n"}};
    // Split this way the value is one byte longer than the scratch area, and the parse reports an
    // incomplete request.
    EXPECT_EQ(split.Parse(&cd), EXC_ERR_HTTP_INCOMPLETE);
    /* Exactly the area's size still fits. */
    Segments fits{{head + big.substr(0, 100), big.substr(100) + "\r\n\r\n"}};
    EXPECT_EQ(fits.Parse(&cd), 0);
    EXPECT_EQ(cd.aulHeaderValueLen[0], EXC_CD_SCRATCH_SIZE);
}

TEST(ClientData, PayloadOfATextUnderTheLimit)
{
    uint8_t* puc = nullptr;
    uint16_t usLen = 0;
    // A short text yields a pointer and a length that read back as that text.
    EXC_CDgetPayLoadText("hello", &puc, &usLen);
    ASSERT_NE(puc, nullptr);
    EXPECT_EQ(Str(puc, usLen), "hello");
    const std::string big(EXC_CD_SCRATCH_SIZE - 1, 'b');
    uint8_t* pucBig = nullptr;
    // pucBig starts null and must stay null, because the longer text does not fit.
    uint16_t usBig = 1;
    EXC_CDgetPayLoadText(big.c_str(), &pucBig, &usBig);
    EXPECT_EQ(pucBig, nullptr) << "65,536 bytes in all do not fit";
}

}  // namespace
