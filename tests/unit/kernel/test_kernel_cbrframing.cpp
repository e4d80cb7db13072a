/*
 * The content-routing proxy where requests and answers follow each other on
 * one kept-alive connection: retransmissions that join old and new bytes,
 * segments that overlap the cursor, pipelined requests, answer bytes while
 * the next request is collected, and request bodies. The port has content
 * rules: URIs under /a/ go to s1, under /b/ to s2.
 */
#include "EXC_Commands.h"
#include "EXC_Rule.h"
#include "cbr_proxy_fixture.h"

namespace {

using namespace cbrfix;

/* An answer with a length. */
std::string Answer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Get(const std::string& uri) { return "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

class CbrFraming : public CbrProxyKept {
public:
    void SetUp() override
    {
        CbrProxyKept::SetUp();
        AddRule("to-a", "URI=/a/*", 21, 1);
        AddRule("to-b", "URI=/b/*", 22, 2);
    }
    void AddRule(const char* pszName, const char* pszPattern, uint8_t ucKey, int32_t iPriority)
    {
        for (MemoryPool* pmp : {&pexec->mpRules, &pexec->mpPatternNodes, &pexec->mpServerLinks})
            EXC_MPCheckSpace(pmp, 2, EXC_MP_LOCK_CONFIG);
        EXC_LockGuard guard(&pexec->lockConfig);
        Rule* prule = nullptr;
        ASSERT_EQ(EXC_PInsertRule(pport, pszName, &prule), EXC_OK);
        RulePayload pl;
        std::memset(&pl, 0, sizeof(pl));
        pl.SetRuleType = 1;
        pl.RuleType = EXC_RULE_CONTENT;
        pl.SetPattern = 1;
        std::snprintf(pl.Pattern, sizeof(pl.Pattern), "%s", pszPattern);
        pl.SetWhatAffinity = 1;
        pl.WhatAffinity = EXC_RULE_AFFINITY_NONE;
        pl.SetPriority = 1;
        pl.Priority = iPriority;
        ASSERT_EQ(EXC_RUpdateRule(prule, &pl), EXC_OK);
        ServerLink* plink = nullptr;
        ASSERT_EQ(EXC_RUseServer(prule, ucKey, &plink), EXC_OK);
    }
    /* The client's segment at q acknowledging everything passed to it so far. */
    std::vector<Seen> Client(uint32_t q, const std::string& text, uint8_t flags = ACK | PSH)
    {
        return FromClient(q, clientAck, flags, Text(text));
    }
    /* A server's answer bytes at its cursor, acknowledging ulAck; the cursor moves. */
    std::vector<Seen> Serve(uint32_t server, uint32_t& next, uint32_t ulAck, const std::string& text,
                            uint8_t flags = ACK | PSH)
    {
        std::vector<Seen> out = FromServer(server, next, ulAck, flags, Text(text));
        next += static_cast<uint32_t>(text.size());
        return out;
    }
    /* The SYN in out, or null. */
    static const Seen* SynIn(const std::vector<Seen>& out)
    {
        for (const Seen& s : out)
            if (s.flags == SYN) return &s;
        return nullptr;
    }
    /* Ends the connection from the client and checks that everything went back. */
    void Close(uint32_t q)
    {
        FromClient(q, clientAck, RST);
        CollectAll();
        ExpectAllGivenBack();
    }
    uint32_t clientAck = 0; /* the client's acknowledgement of the answers */
};

/*
 * A request body in two segments; the second and the server's ACK of the
 * first are lost, and the client's retransmission joins both. Its new part
 * moves the cursors, so the next request, written past it, is routed and
 * answered.
 */
TEST_F(CbrFraming, RetransmissionJoiningOldAndNewBytesMovesTheCursors)
{
    const std::string post = "POST /a/p HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n";
    const uint32_t s1 = Open(1, 100, {post});
    ASSERT_EQ(s1, kS1);
    clientAck = n + 1;
    const uint32_t q = clientNext;
    std::vector<Seen> out = Client(q, "0123456789");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kS1);
    /* The second segment is lost; the retransmission carries both. */
    out = Client(q, "0123456789abcdefghij");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kS1);
    const std::string body = "0123456789abcdefghij";
    const uint32_t ulFrom = out[0].seq - toServerOffset - q;
    ASSERT_LE(ulFrom, 10u) << "the new bytes reach the server";
    EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), body.substr(ulFrom));
    clientNext = q + 20;
    /* The answer, acknowledging the whole body, then acknowledged by the client. */
    uint32_t next1 = serverNext;
    const std::string answer = Answer("posted");
    out = Serve(kS1, next1, clientNext + toServerOffset, answer);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(PayloadTo(out, kClient), answer);
    EXPECT_EQ(out[0].ack, clientNext) << "the server's acknowledgement of the new bytes, in the client's numbers";
    clientAck = n + 1 + static_cast<uint32_t>(answer.size());
    EXPECT_TRUE(FromClient(clientNext, clientAck, ACK).size() <= 1u);
    /* The next request, past the joined bytes: routed by its rules. */
    const std::string next = Get("/b/1");
    out = Client(clientNext, next);
    const Seen* psyn = SynIn(out);
    ASSERT_NE(psyn, nullptr) << "the request is taken, not dropped as past a gap";
    EXPECT_EQ(psyn->dst, kS2);
    ephemeral = psyn->sp;
    out = FromServer(kS2, 7000, psyn->seq + 1, SYN | ACK);
    EXPECT_EQ(PayloadTo(out, kS2), next);
    uint32_t next2 = 7001;
    out = Serve(kS2, next2, psyn->seq + 1 + static_cast<uint32_t>(next.size()), Answer("b"));
    EXPECT_EQ(PayloadTo(out, kClient), Answer("b")) << "and answered";
    Close(clientNext + static_cast<uint32_t>(next.size()));
}

/*
 * A segment at rest that repeats the end of the last request and goes on
 * with a new one: the old bytes are cut off and the new request is judged
 * by its rules.
 */
TEST_F(CbrFraming, SegmentOverlappingTheCursorAtRestIsJudgedFromTheCursor)
{
    const std::string first = Get("/a/1");
    ASSERT_EQ(Open(1, 100, {first}), kS1);
    clientAck = n + 1;
    uint32_t next1 = serverNext;
    const std::string answer = Answer("a");
    EXPECT_EQ(PayloadTo(Serve(kS1, next1, clientNext + toServerOffset, answer), kClient), answer);
    clientAck += static_cast<uint32_t>(answer.size());
    const std::string second = Get("/b/2");
    const std::string old = first.substr(first.size() - 6);
    std::vector<Seen> out = Client(clientNext - static_cast<uint32_t>(old.size()), old + second);
    EXPECT_EQ(PayloadTo(out, kS1), "") << "nothing of it to the server of /a/";
    const Seen* psyn = SynIn(out);
    ASSERT_NE(psyn, nullptr);
    EXPECT_EQ(psyn->dst, kS2);
    ephemeral = psyn->sp;
    out = FromServer(kS2, 7000, psyn->seq + 1, SYN | ACK);
    EXPECT_EQ(PayloadTo(out, kS2), second) << "the new request alone, once";
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq, psyn->seq + 1);
    Close(clientNext + static_cast<uint32_t>(second.size()));
}

}  // namespace
