/* HTTP requests in chains of real packets: parsing, the completeness and new-request tests, payload concatenation. */
#include <cstring>
#include <string>
#include <vector>

#include "EXC_AffinityTable.h"
#include "EXC_ClientData.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_PacketHeaders.h"
#include "EXC_Port.h"
#include "EXC_Types.h"
#include "kernel_packet_builder.h"
#include "kernel_test_support.h"

using namespace kpb;

namespace {

class Http : public kt::ModuleTest {
protected:
    void SetUp() override
    {
        kt::ModuleTest::SetUp();
        std::memset(&port, 0, sizeof(port));
        std::memset(&cr, 0, sizeof(cr));
    }
    void TearDown() override
    {
        Free();
        EXPECT_EQ(kl_skb_live_count(), 0) << "every socket buffer released";
        kt::ModuleTest::TearDown();
    }
    /* Appends a segment with the next sequence number (plus a gap) and IP and TCP options. */
    NetworkPacketStorage* Append(const std::string& data, uint32_t gap = 0)
    {
        IpFields ip;
        ip.optionWords = 1;
        TcpFields t;
        t.optionWords = 3;
        t.flags = 0x18;
        t.seq = seq + gap;
        seq += gap + static_cast<uint32_t>(data.size());
        std::vector<uint8_t> b = TcpPacket(ip, t, std::vector<uint8_t>(data.begin(), data.end()));
        kl_sk_buff* skb = kl_alloc_skb(static_cast<uint32_t>(b.size()) + 16, KL_GFP_ATOMIC);
        std::memcpy(kl_skb_put(skb, static_cast<uint32_t>(b.size())), b.data(), b.size());
        if (last == nullptr) first = skb;
        else last->next = skb;
        last = skb;
        return EXC_NpsOf(skb);
    }
    NetworkPacketStorage* Chain() { return EXC_NpsOf(first); }
    void Free()
    {
        while (first != nullptr) {
            kl_sk_buff* next = first->next;
            first->next = nullptr;
            kl_kfree_skb(first);
            first = next;
        }
        last = nullptr;
        seq = 1000;
    }
    int32_t Complete(NetworkPacketStorage* pcur) { return EXC_PisDataComplete(&port, &cr, Chain(), pcur); }

    Port port;
    ConnectionRecord cr;
    kl_sk_buff* first = nullptr;
    kl_sk_buff* last = nullptr;
    uint32_t seq = 1000;
};

std::string Dump(const ClientData& cd)
{
    auto str = [](const uint8_t* p, uint32_t n) { return p == nullptr ? std::string("-") : std::string((const char*)p, n); };
    std::string s = str(cd.pucMethod, cd.ulMethodLen) + "|" + str(cd.pucURI, cd.ulURILen) + "|" +
                    str(cd.pucVersion, cd.ulVersionLen) + "|" + str(cd.pucHost, cd.ulHostLen);
    for (uint32_t i = 0; i < cd.ulNumHeaders; i++)
        s += "|" + str(cd.apucHeaderName[i], cd.aulHeaderNameLen[i]) + ":" + str(cd.apucHeaderValue[i], cd.aulHeaderValueLen[i]);
    return s;
}

const std::string kRequest = "GET /a/b HTTP/1.1\r\nHost: h.example\r\nCookie: k=v\r\n\r\n";

TEST_F(Http, ChainParsesAlikeWhereverItIsSplit)
{
    ClientData cd;
    ASSERT_EQ(EXC_CDparseHTTPText(&cd, kRequest.c_str(), 0), 0);
    const std::string expected = Dump(cd);
    for (size_t i = 0; i <= kRequest.size(); i++) {
        Append(kRequest.substr(0, i));
        Append(kRequest.substr(i));
        ASSERT_EQ(EXC_CDparseHTTP(&cd, Chain(), 0), 0) << i;
        EXPECT_EQ(Dump(cd), expected) << "split at " << i;
        Free();
    }
    Append(kRequest.substr(0, kRequest.size() - 2));
    EXPECT_EQ(EXC_CDparseHTTP(&cd, Chain(), 0), EXC_ERR_HTTP_INCOMPLETE);
}

/* The end of the headers is found however the segments cut it, including one byte at a time. */
TEST_F(Http, CompleteWhenTheBlankLineArrivesHoweverSplit)
{
    const size_t ulNeeded = kRequest.size() - 1; /* "\r\n\r" ends the headers */
    for (size_t i = 1; i < kRequest.size(); i++) {
        for (size_t j = i; j <= kRequest.size(); j++) {
            size_t have = 0;
            for (const std::string& part : {kRequest.substr(0, i), kRequest.substr(i, j - i), kRequest.substr(j)}) {
                if (part.empty()) continue;
                NetworkPacketStorage* pcur = Append(part);
                have += part.size();
                EXPECT_EQ(Complete(pcur), have >= ulNeeded ? 1 : 0) << "splits " << i << "," << j << " with " << have;
            }
            Free();
        }
    }
    for (char c : kRequest) {
        NetworkPacketStorage* pcur = Append(std::string(1, c));
        (void)pcur;
    }
    EXPECT_EQ(Complete(EXC_NpsOf(last)), 1) << "byte by byte";
}

TEST_F(Http, NotCompleteWithAGapOrWithoutARequest)
{
    Append("GET / HTTP/1.1\r\n");
    NetworkPacketStorage* pcur = Append("Host: h\r\n\r\n", 5);
    EXPECT_EQ(Complete(pcur), 0) << "a gap in the sequence";
    Free();
    /* Any method completes at the end of its headers; bytes that start no request line never do. */
    struct Case {
        const char* text;
        int32_t complete;
    } cases[] = {
        {"CONNECT h:443 HTTP/1.1\r\n\r\n", 1},
        {"PATCH /a HTTP/1.1\r\n\r\n", 1},
        {"\x16\x03\x01 not a request\r\n\r\n", 0},
        {" GET / HTTP/1.1\r\n\r\n", 0},
        {"NOSPACEINTHISLINE\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        pcur = Append(c.text);
        EXPECT_EQ(Complete(pcur), c.complete) << c.text;
        Free();
    }
    /* An empty first segment (the handshake's ACK) is passed over. */
    Append("");
    pcur = Append("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(Complete(pcur), 1);
}

TEST_F(Http, StickyPortsAndTheNewRequestTest)
{
    struct Case {
        const char* data;
        int32_t expected;
    };
    const Case cases[] = {{"GET / HTTP/1.0", 1}, {"PUT ", 1}, {"HEAD /", 1}, {"OPTIONS * HTTP/1.1", 1},
                          {"DELETE /x", 1},     {"TRACE ", 1}, {"POST", 0},  {"get / HTTP/1.0", 0},
                          {"CONNECT h:1", 0},   {"", 0}};
    for (const Case& c : cases) {
        Append(c.data);
        EXPECT_EQ(EXC_PisNewRequest(&port, Chain()), c.expected) << c.data;
        Free();
    }
    /* A method word split across two packets is still recognised. */
    Append("GE");
    Append("T / HTTP/1.0");
    EXPECT_EQ(EXC_PisNewRequest(&port, Chain()), 1);
    Free();

    port.ulStickyTime = 60;
    port.usAffinityType = EXC_AFFINITY_ADDRESS;
    NetworkPacketStorage* pcur = Append("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(EXC_PisNewRequest(&port, pcur), 0) << "a sticky port never starts a new choice";
    EXPECT_EQ(Complete(pcur), 1) << "an address-sticky port collects the HTTP request";
    port.usAffinityType = EXC_AFFINITY_SSL;
    EXPECT_EQ(Complete(pcur), 1) << "on an SSL-sticky port data that is not SSL counts as a finished hello";
}

/*
 * Lines may end in a bare LF, and empty lines may come before the request:
 * the request completes at the end of its headers (never at the empty lines
 * before it), and the parser reads its own method, URI and headers. Each
 * text is also cut in two at every byte.
 */
TEST_F(Http, BareLineFeedsAndEmptyLinesBeforeTheRequest)
{
    const struct {
        std::string text;
        int32_t complete;
        const char* dump; /* when complete */
    } cases[] = {
        {"GET /b/2 HTTP/1.1\nHost: x\n\n", 1, "GET|/b/2|HTTP/1.1|x|Host:x"},
        {"GET /b/2 HTTP/1.1\nHost: x\r\n\r\n", 1, "GET|/b/2|HTTP/1.1|x|Host:x"},
        {"GET /b/2 HTTP/1.1\r\nHost: x\n\n", 1, "GET|/b/2|HTTP/1.1|x|Host:x"},
        {"GET /b/2 HTTP/1.1\n\n", 1, "GET|/b/2|HTTP/1.1|-"},
        {"GET /b/2 HTTP/1.1\nHost: x\n", 0, nullptr},
        {"\r\nPATCH /b/2 HTTP/1.1\r\nHost: x\r\n\r\n", 1, "PATCH|/b/2|HTTP/1.1|x|Host:x"},
        {"\n\r\n\nGET /b/2 HTTP/1.1\nHost: x\n\n", 1, "GET|/b/2|HTTP/1.1|x|Host:x"},
        {"\r\n\r\nGET /b/2 HTTP/1.1\r\n", 0, nullptr},
        {"\r\n\r\n", 0, nullptr},
    };
    for (const auto& c : cases) {
        for (size_t i = 0; i < c.text.size(); i++) {
            Append(c.text.substr(0, i));
            NetworkPacketStorage* pcur = Append(c.text.substr(i));
            ASSERT_EQ(Complete(pcur), c.complete) << c.text << " split at " << i;
            if (c.complete == 1) {
                ClientData cd;
                ASSERT_EQ(EXC_CDparseHTTP(&cd, Chain(), 0), 0) << c.text << " split at " << i;
                EXPECT_EQ(Dump(cd), c.dump) << c.text << " split at " << i;
            }
            Free();
        }
    }
}

/*
 * A request by a method of any length completes at the end of its headers,
 * however the method is cut, and the parser reads the method whole.
 */
TEST_F(Http, AMethodOfAnyLengthCompletesItsRequest)
{
    for (const std::string& method : {std::string("ABCDEFGHIJKLMNOP"), std::string("UPDATEREDIRECTREF"),
                                      std::string(3000, 'M')}) {
        const std::string text = method + " /b/2 HTTP/1.1\r\nHost: x\r\n\r\n";
        for (const size_t cut : {size_t(1), method.size() / 2, method.size(), text.size() - 1}) {
            Append(text.substr(0, cut));
            NetworkPacketStorage* pcur = Append(text.substr(cut));
            ASSERT_EQ(Complete(pcur), 1) << method.size() << " characters, cut at " << cut;
            ClientData cd;
            ASSERT_EQ(EXC_CDparseHTTP(&cd, Chain(), 0), 0);
            EXPECT_EQ(Dump(cd), method + "|/b/2|HTTP/1.1|x|Host:x");
            Free();
        }
    }
}

/* The blank line is found in any segment of the chain, not only near its end. */
TEST_F(Http, CompleteWhenTheBlankLineIsInAnEarlierSegment)
{
    Append("POST /a HTTP/1.1\r\n");
    Append("Content-Length: 4\r\n\r\nbo");
    NetworkPacketStorage* pcur = Append("dy");
    EXPECT_EQ(Complete(pcur), 1);
}

/*
 * What the first bytes of a kept-alive connection's next data say: a
 * request, none, empty lines alone, or not yet known. Any method begins a
 * request, as on a connection's first request (PATCH once read as none, so
 * its request went to the current server whatever its rules said), of any
 * length (a token of 17 characters or more once read as none), and the
 * empty lines before it are passed over.
 */
TEST_F(Http, RequestStartVerdict)
{
    const struct {
        std::vector<std::string> pieces;
        int32_t expected;
    } cases[] = {
        {{"GET /"}, EXC_REQ_BEGINS},          {{"GE"}, EXC_REQ_UNDECIDED},         {{"G", "E", "T"}, EXC_REQ_UNDECIDED},
        {{"G", "ET", " "}, EXC_REQ_BEGINS},   {{"OPTIONS"}, EXC_REQ_UNDECIDED},    {{"OPTIONS "}, EXC_REQ_BEGINS},
        {{"PATCH /"}, EXC_REQ_BEGINS},        {{"PROPF", "IND /"}, EXC_REQ_BEGINS}, {{"M-SEARCH *"}, EXC_REQ_BEGINS},
        {{"POX"}, EXC_REQ_UNDECIDED},         {{"x"}, EXC_REQ_UNDECIDED},          {{""}, EXC_REQ_UNDECIDED},
        {{"GET/"}, EXC_REQ_NOT},              {{" GET /"}, EXC_REQ_NOT},           {{"\x16\x03\x01"}, EXC_REQ_NOT},
        {{"ABCDEFGHIJKLMNOP "}, EXC_REQ_BEGINS}, {{"ABCDEFGHIJKLMNOPQ"}, EXC_REQ_UNDECIDED},
        {{"UPDATEREDIRECTREF /"}, EXC_REQ_BEGINS}, {{"UPDATE", "REDIRECT", "REF", " "}, EXC_REQ_BEGINS},
        {{std::string(5000, 'X') + " /"}, EXC_REQ_BEGINS}, {{std::string(5000, 'X'), "X"}, EXC_REQ_UNDECIDED},
        {{std::string(5000, 'X') + "/"}, EXC_REQ_NOT},
        {{"\r\n"}, EXC_REQ_EMPTY},            {{"\n", "\r\n"}, EXC_REQ_EMPTY},     {{"\r"}, EXC_REQ_UNDECIDED},
        {{"\r\n\r"}, EXC_REQ_UNDECIDED},      {{"\r", "\nPATCH /"}, EXC_REQ_BEGINS}, {{"\n\nGE"}, EXC_REQ_UNDECIDED},
        {{"\rGET /"}, EXC_REQ_NOT},
    };
    for (const auto& c : cases) {
        std::string all;
        for (const std::string& piece : c.pieces) {
            Append(piece);
            all += piece + "|";
        }
        EXPECT_EQ(EXC_PRequestStart(&port, Chain()), c.expected) << all;
        Free();
    }
    port.ulStickyTime = 60;
    Append("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(EXC_PRequestStart(&port, Chain()), EXC_REQ_NOT) << "a sticky port never starts a new choice";
    Free();
}

TEST_F(Http, PayloadConcatenation)
{
    Append("abc");
    Append("");
    Append("def");
    uint8_t* puc = nullptr;
    uint16_t usLen = 0;
    EXC_CDgetPayLoad(Chain(), &puc, &usLen);
    ASSERT_NE(puc, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(puc), usLen), "abcdef");
    Free();
    Append(std::string(40000, 'x'));
    Append(std::string(25536, 'y'));
    puc = nullptr;
    usLen = 0;
    EXC_CDgetPayLoad(Chain(), &puc, &usLen);
    EXPECT_EQ(puc, nullptr) << "65,536 bytes do not fit";
}

}  // namespace
