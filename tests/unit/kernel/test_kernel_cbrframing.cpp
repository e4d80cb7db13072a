/*
 * The content-routing proxy where requests and answers follow each other on
 * one kept-alive connection: retransmissions that join old and new bytes,
 * segments that overlap the cursor, pipelined requests, answer bytes while
 * the next request is collected, and request bodies. The port has content
 * rules: URIs under /a/ go to s1, under /b/ to s2.
 */
#include <algorithm>
#include <optional>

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
    /* A copy of the SYN in out, or none (a copy: out is often replaced before the SYN is read). */
    static std::optional<Seen> SynIn(const std::vector<Seen>& out)
    {
        for (const Seen& s : out)
            if (s.flags == SYN) return s;
        return std::nullopt;
    }
    /*
     * The move to another server in out: its SYN goes to server, whose
     * SYN-ACK (initial number ulIsn) is answered with what out then holds;
     * the SYN's number, or none.
     */
    std::optional<uint32_t> AcceptMove(std::vector<Seen>& out, uint32_t server, uint32_t ulIsn)
    {
        const std::optional<Seen> psyn = SynIn(out);
        if (!psyn.has_value()) return std::nullopt;
        EXPECT_EQ(psyn->dst, server);
        ephemeral = psyn->sp;
        out = FromServer(server, ulIsn, psyn->seq + 1, SYN | ACK);
        return psyn->seq;
    }
    void SetWeight(Server* ps, int32_t iWeight)
    {
        ServerPayload sl;
        std::memset(&sl, 0, sizeof(sl));
        sl.SetWeight = 1;
        sl._iWeight = iWeight;
        ASSERT_EQ(EXC_SUpdateServer(ps, &sl), EXC_OK);
    }
    /* Ends the connection from the client and checks that everything went back. */
    void Close(uint32_t q)
    {
        FromClient(q, clientAck, RST);
        CollectAll();
        ExpectAllGivenBack();
    }
    /* GET /a/1 on s1, answered with text and acknowledged: where the client's next request starts. */
    uint32_t OpenAnswered(const std::string& text)
    {
        EXPECT_EQ(Open(1, 100, {Get("/a/1")}), kS1);
        uint32_t next1 = serverNext;
        const std::string ans = Answer(text);
        Serve(kS1, next1, clientNext + toServerOffset, ans);
        clientAck = n + 1 + static_cast<uint32_t>(ans.size());
        return clientNext;
    }
    /* A kept-alive POST for s1 whose 20-byte body is still to come: where the body starts. */
    uint32_t OpenPostOf20()
    {
        const std::string post = "POST /a/p HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n";
        EXPECT_EQ(Open(1, 100, {post}), kS1);
        clientAck = n + 1;
        return clientNext;
    }
    /*
     * Opens on s1 with post, whose body of at least 20 bytes is data of a
     * known length: its bytes 10 to 19 come past a gap and pass at once, then
     * the gap's own as a retransmission. The body's first byte, returned.
     */
    uint32_t OpenAndPassPastAGap(const std::string& post)
    {
        EXPECT_EQ(Open(1, 100, {post}), kS1);
        clientAck = n + 1;
        const uint32_t q = clientNext;
        std::vector<Seen> out = Client(q + 10, "abcdefghij");
        EXPECT_EQ(out.size(), 1u) << "past the gap, inside the body: passed";
        if (out.size() != 1) return q;
        EXPECT_EQ(out[0].dst, kS1);
        EXPECT_EQ(out[0].seq, q + 10 + toServerOffset);
        out = Client(q, "0123456789");
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1) return q;
        EXPECT_EQ(out[0].dst, kS1);
        EXPECT_EQ(out[0].seq, q + toServerOffset) << "the gap's bytes, as a retransmission";
        return q;
    }
    /*
     * s1 answers the request whose body ends at ulBodyEnd, the client
     * acknowledges the answer, and the request next, held behind it, moves to
     * s2; then the connection ends.
     */
    void AnswerThenMove(uint32_t& next1, uint32_t ulBodyEnd, const std::string& next)
    {
        const std::string answer = Answer("posted");
        std::vector<Seen> out = Serve(kS1, next1, ulBodyEnd + toServerOffset, answer);
        EXPECT_EQ(PayloadTo(out, kClient), answer);
        clientAck += static_cast<uint32_t>(answer.size());
        const uint32_t ulEnd = ulBodyEnd + static_cast<uint32_t>(next.size());
        out = FromClient(ulEnd, clientAck, ACK);
        const std::optional<uint32_t> syn = AcceptMove(out, kS2, 7000);
        EXPECT_TRUE(syn.has_value()) << "the request moves once the answer is whole";
        EXPECT_EQ(PayloadTo(out, kS2), next);
        Close(ulEnd);
    }
    uint32_t clientAck = 0; /* the client's acknowledgement of the answers */
};

/* What a stored packet holds, read as a routed one. */
Seen Stored(NetworkPacketStorage* pnps)
{
    kl_sk_buff* skb = EXC_SkbOf(pnps);
    return Read(KL_MemPacket{"", 0, Bytes(skb->data, skb->data + skb->len)});
}

/*
 * A stored packet is cut at a byte: a copy of its head (without its FIN and
 * push, which belong to the bytes after the cut), the packet itself without
 * its first bytes (its sequence number moved over them), or without its
 * last ones, each with lengths and checksums right. A cut past the payload
 * changes nothing.
 */
TEST_F(CbrFraming, StoredPacketsAreCutAtAByte)
{
    for (const uint32_t ulOptionWords : {0u, 3u}) {
        SCOPED_TRACE(ulOptionWords == 0 ? "bare headers" : "headers with options");
        IpFields ip;
        ip.optionWords = ulOptionWords;
        TcpFields t;
        t.seq = 0xFFFFFFFEu;
        t.flags = FIN | PSH | ACK;
        t.optionWords = ulOptionWords;
        NetworkPacketStorage* pnps = EXC_NpsOf(kt::MakeSkb(TcpPacket(ip, t, Text("0123456789"))));
        NetworkPacketStorage* pnpsHead = EXC_NPSCopyHead(pnps, 4);
        ASSERT_NE(pnpsHead, nullptr);
        const Seen head = Stored(pnpsHead);
        EXPECT_EQ(head.payload, Text("0123"));
        EXPECT_EQ(head.seq, 0xFFFFFFFEu);
        EXPECT_EQ(head.flags, ACK);
        EXPECT_TRUE(head.checksumsOk);
        EXPECT_EQ(Stored(pnps).payload, Text("0123456789")) << "the packet itself is untouched by the copy";
        EXPECT_FALSE(EXC_NPSDropPayloadFront(pnps, 11));
        EXPECT_EQ(Stored(pnps).payload, Text("0123456789"));
        ASSERT_TRUE(EXC_NPSDropPayloadFront(pnps, 4));
        const Seen rest = Stored(pnps);
        EXPECT_EQ(rest.payload, Text("456789"));
        EXPECT_EQ(rest.seq, 2u) << "across 2^32";
        EXPECT_EQ(rest.flags, FIN | PSH | ACK);
        EXPECT_TRUE(rest.checksumsOk);
        EXPECT_EQ(EXC_NPSPayloadLen(pnps), 6u);
        /* The packet itself cut after its first bytes. */
        EXPECT_FALSE(EXC_NPSKeepPayloadHead(pnps, 7));
        ASSERT_TRUE(EXC_NPSKeepPayloadHead(pnps, 2));
        const Seen kept = Stored(pnps);
        EXPECT_EQ(kept.payload, Text("45"));
        EXPECT_EQ(kept.seq, 2u);
        EXPECT_EQ(kept.flags, ACK);
        EXPECT_TRUE(kept.checksumsOk);
        EXC_PHFreeNetworkPacketStorage(pnpsHead);
        EXC_PHFreeNetworkPacketStorage(pnps);
    }
}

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
    /* The second segment is lost; the retransmission carries both, and all of it goes on in order. */
    out = Client(q, "0123456789abcdefghij");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(CountTo(out, kS1), out.size());
    const std::string body = "0123456789abcdefghij";
    const uint32_t ulFrom = out[0].seq - toServerOffset - q;
    ASSERT_LE(ulFrom, 10u) << "the new bytes reach the server";
    EXPECT_EQ(PayloadTo(out, kS1), body.substr(ulFrom));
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
    const std::optional<uint32_t> syn1 = AcceptMove(out, kS2, 7000);
    ASSERT_TRUE(syn1.has_value()) << "the request is taken, not dropped as past a gap";
    EXPECT_EQ(PayloadTo(out, kS2), next);
    uint32_t next2 = 7001;
    out = Serve(kS2, next2, *syn1 + 1 + static_cast<uint32_t>(next.size()), Answer("b"));
    EXPECT_EQ(PayloadTo(out, kClient), Answer("b")) << "and answered";
    Close(clientNext + static_cast<uint32_t>(next.size()));
}

/*
 * The last body segment went on to the server and was lost there (no ACK of
 * it); the client's retransmission joins it to the next request, for the
 * other server. The repeated bytes go again to the server of the body, and
 * the new request waits for the answer and then moves: nothing is lost, and
 * the server's duplicate ACKs bring no storm of resends.
 */
TEST_F(CbrFraming, RepeatedBytesTheServerLacksGoAgainBeforeTheNextRequestIsJudged)
{
    const uint32_t q = OpenPostOf20();
    uint32_t next1 = serverNext;
    EXPECT_EQ(CountTo(Client(q, "0123456789"), kS1), 1u);
    EXPECT_EQ(CountTo(Serve(kS1, next1, q + 10 + toServerOffset, ""), kClient), 1u);
    EXPECT_EQ(CountTo(Client(q + 10, "abcdefghij"), kS1), 1u) << "passed on, and lost before the server";
    const std::string next = Get("/b/1");
    std::vector<Seen> out = Client(q + 10, "abcdefghij" + next);
    EXPECT_EQ(PayloadTo(out, kS1), "abcdefghij") << "the bytes the server lacks, again";
    EXPECT_EQ(CountTo(out, kS2), 0u) << "the new request waits for the answer it follows";
    for (int i = 0; i < 3; i++) {
        out = FromServer(kS1, next1, q + 10 + toServerOffset, ACK);
        EXPECT_EQ(CountTo(out, kS1), 0u) << "no resend on a duplicate ACK below the executor's own bytes";
    }
    AnswerThenMove(next1, q + 20, next);
}

/*
 * As above, with the next request for the same server: it goes at once,
 * kept by the executor, behind the repeated bytes. Should these be lost
 * again, the server's duplicate ACKs ask for bytes before the executor's
 * own: they are the client's to send, and the kept request is not sent
 * again on each of them (it would only bring the next, for ever).
 */
TEST_F(CbrFraming, DuplicateAcksBelowTheKeptBytesBringNoResend)
{
    const uint32_t q = OpenPostOf20();
    uint32_t next1 = serverNext;
    Client(q, "0123456789");
    Serve(kS1, next1, q + 10 + toServerOffset, "");
    Client(q + 10, "abcdefghij");
    const std::string next = Get("/a/2");
    std::vector<Seen> out = Client(q + 10, "abcdefghij" + next);
    EXPECT_EQ(PayloadTo(out, kS1), "abcdefghij" + next) << "the repeated bytes, then the request behind them";
    for (int i = 0; i < 3; i++) {
        out = FromServer(kS1, next1, q + 10 + toServerOffset, ACK);
        EXPECT_EQ(CountTo(out, kS1), 0u) << "duplicate ACK " << i;
    }
    out = Client(q + 10, "abcdefghij");
    EXPECT_EQ(PayloadTo(out, kS1), "abcdefghij") << "the client's own retransmission fills the gap";
    out = FromServer(kS1, next1, q + 20 + static_cast<uint32_t>(next.size()) + toServerOffset, ACK);
    EXPECT_EQ(CountTo(out, kS1), 0u);
    Close(q + 20 + static_cast<uint32_t>(next.size()));
}

/*
 * The next request, for the other server, is held behind a body the server
 * has not acknowledged yet. The server's ACKs reach the client in the
 * client's numbers as the server gave them: the held bytes count only once
 * the server has every byte before them, so a body byte the server lacks is
 * never acknowledged to the client (who would not send it again).
 */
TEST_F(CbrFraming, AServersAckDoesNotCoverBodyBytesItLacksBecauseARequestIsHeld)
{
    const uint32_t q = OpenPostOf20();
    uint32_t next1 = serverNext;
    const std::string next = Get("/b/1");
    EXPECT_EQ(CountTo(Client(q, "0123456789"), kS1), 1u);
    std::vector<Seen> out = Client(q + 10, "abcdefghij" + next);
    EXPECT_EQ(PayloadTo(out, kS1), "abcdefghij") << "the body's end goes; the request is held";
    out = Serve(kS1, next1, q + 10 + toServerOffset, "");
    ASSERT_EQ(CountTo(out, kClient), 1u);
    EXPECT_EQ(out[0].ack, q + 10) << "the server lacks the body's last 10 bytes";
    out = Serve(kS1, next1, q + 20 + toServerOffset, "");
    ASSERT_EQ(CountTo(out, kClient), 1u);
    EXPECT_EQ(out[0].ack, q + 20 + static_cast<uint32_t>(next.size()))
        << "the server has the body; the executor holds the request";
    AnswerThenMove(next1, q + 20, next);
}

/*
 * The same from the server: its retransmission joins the part of an answer
 * the client has and the part it lacks. The new part moves the cursors and
 * is read once, so the client's acknowledgement of the whole answer lets
 * the request held behind it move to its server.
 */
TEST_F(CbrFraming, ServerRetransmissionJoiningOldAndNewBytesMovesTheCursors)
{
    ASSERT_EQ(Open(1, 100, {Get("/a/1")}), kS1);
    clientAck = n + 1;
    const std::string next = Get("/b/2"), ans = Answer("0123456789");
    std::vector<Seen> out = Client(clientNext, next);
    EXPECT_EQ(CountTo(out, kS1) + CountTo(out, kS2), 0u) << "held behind the answer";
    const uint32_t q = clientNext + static_cast<uint32_t>(next.size());
    const uint32_t ulOurs = clientNext + toServerOffset;
    out = FromServer(kS1, serverNext, ulOurs, ACK | PSH, Text(ans.substr(0, 30)));
    ASSERT_EQ(out.size(), 1u);
    /* The rest is lost; the server sends the whole answer again. */
    out = FromServer(kS1, serverNext, ulOurs, ACK | PSH, Text(ans));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kClient);
    EXPECT_EQ(out[0].seq, n + 1);
    clientAck = n + 1 + static_cast<uint32_t>(ans.size());
    out = FromClient(q, clientAck, ACK);
    const std::optional<uint32_t> syn2 = AcceptMove(out, kS2, 7000);
    ASSERT_TRUE(syn2.has_value()) << "the whole answer is acknowledged: the request moves";
    EXPECT_EQ(PayloadTo(out, kS2), next);
    Close(q);
}

/*
 * The same while the server connection is still being opened: the new
 * bytes of a retransmission that repeats held ones are held and
 * acknowledged, and follow the request to the server.
 */
TEST_F(CbrFraming, RetransmissionJoiningOldAndNewBytesIsHeldWhileTheServerConnectionOpens)
{
    const std::string post = "POST /a/p HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n";
    ASSERT_EQ(UpToTheSyn({post}), kS1);
    clientAck = n + 1;
    const uint32_t q = clientNext;
    std::vector<Seen> out = Client(q, "0123456789");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, q + 10);
    /* That ACK is lost: the client sends both parts together. */
    out = Client(q, "0123456789abcdefghij");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kClient);
    EXPECT_EQ(out[0].flags, ACK);
    EXPECT_EQ(out[0].ack, q + 20) << "the new bytes are held";
    out = FromServer(kS1, 100, s0 + 1, SYN | ACK);
    EXPECT_EQ(PayloadTo(out, kS1), post + "0123456789abcdefghij");
    Close(q + 20);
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
    const std::optional<uint32_t> syn3 = AcceptMove(out, kS2, 7000);
    ASSERT_TRUE(syn3.has_value());
    EXPECT_EQ(PayloadTo(out, kS2), second) << "the new request alone, once";
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq, *syn3 + 1);
    Close(clientNext + static_cast<uint32_t>(second.size()));
}

/*
 * Requests for /a/ and /b/ pipelined, and another for /a/ written after the
 * first answer's first bytes: no answer is cut, each comes whole and in
 * order, and each request reaches the server its rules choose, the next
 * connection opened only once the client acknowledged every earlier answer.
 */
TEST_F(CbrFraming, PipelinedRequestsNeverCutAnEarlierAnswer)
{
    const std::string a1 = Get("/a/1"), b2 = Get("/b/2"), a3 = Get("/a/3");
    const std::string ans1 = Answer("0123456789"), ans2 = Answer("b2"), ans3 = Answer("a3");
    ASSERT_EQ(Open(1, 100, {a1}), kS1);
    clientAck = n + 1;
    uint32_t q = clientNext;
    std::string toClient;
    std::vector<Seen> out = Client(q, b2);
    EXPECT_EQ(CountTo(out, kS1) + CountTo(out, kS2), 0u) << "held: the answer to /a/1 is owed";
    q += static_cast<uint32_t>(b2.size());
    uint32_t next1 = serverNext;
    const uint32_t ulAck1 = clientNext + toServerOffset;
    out = Serve(kS1, next1, ulAck1, ans1.substr(0, 30));
    toClient += PayloadTo(out, kClient);
    clientAck = n + 1 + 30;
    out = Client(q, a3);
    EXPECT_EQ(CountTo(out, kS1) + CountTo(out, kS2), 0u) << "no reset of s1 while its answer is owed";
    q += static_cast<uint32_t>(a3.size());
    out = Serve(kS1, next1, ulAck1, ans1.substr(30));
    toClient += PayloadTo(out, kClient);
    EXPECT_EQ(CountTo(out, kS1), 0u);
    clientAck = n + 1 + static_cast<uint32_t>(ans1.size());
    /* The client acknowledges the whole first answer: the connection moves for /b/2. */
    out = FromClient(q, clientAck, ACK);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags, RST);
    EXPECT_EQ(out[0].dst, kS1);
    const std::optional<uint32_t> syn4 = AcceptMove(out, kS2, 7000);
    ASSERT_TRUE(syn4.has_value());
    EXPECT_EQ(PayloadTo(out, kS2), b2) << "/b/2 alone: /a/3 is s1's";
    uint32_t next2 = 7001;
    out = Serve(kS2, next2, *syn4 + 1 + static_cast<uint32_t>(b2.size()), ans2);
    toClient += PayloadTo(out, kClient);
    clientAck += static_cast<uint32_t>(ans2.size());
    out = FromClient(q, clientAck, ACK);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].dst, kS2);
    const std::optional<uint32_t> syn5 = AcceptMove(out, kS1, 9000);
    ASSERT_TRUE(syn5.has_value());
    EXPECT_EQ(PayloadTo(out, kS1), a3);
    uint32_t next3 = 9001;
    out = Serve(kS1, next3, *syn5 + 1 + static_cast<uint32_t>(a3.size()), ans3);
    toClient += PayloadTo(out, kClient);
    EXPECT_EQ(toClient, ans1 + ans2 + ans3) << "every answer whole, in order";
    Close(q);
}

/*
 * Answer bytes that come while the client's next request is collected pass
 * to the client; the executor acknowledges none of them itself and sends no
 * FIN of its own. The request then reaches the server at the right numbers
 * on the same connection: also when the server closed it, since its rules
 * name that server (which answers as a closed server does; a new connection
 * would serve a request whose answer the client, after the FIN, discards).
 */
TEST_F(CbrFraming, AnswerBytesPassWhileTheNextRequestIsCollected)
{
    for (const bool bFin : {false, true}) {
        SCOPED_TRACE(bFin ? "the answer's end comes with the server's FIN" : "the answer's end comes alone");
        const std::string a1 = Get("/a/1"), a2 = Get("/a/2"), ans = Answer("0123456789");
        ASSERT_EQ(Open(1, 100, {a1}), kS1);
        uint32_t next1 = serverNext;
        const uint32_t ulOurs = clientNext + toServerOffset;
        std::vector<Seen> out = Serve(kS1, next1, ulOurs, ans.substr(0, 30));
        clientAck = n + 1 + 30;
        /* The next request's first half: held and acknowledged. */
        out = Client(clientNext, a2.substr(0, 10));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].dst, kClient);
        EXPECT_EQ(out[0].ack, clientNext + 10);
        /* A bare ACK of the answer bytes goes on alone: the held bytes wait for the rest of their request. */
        out = FromClient(clientNext + 10, clientAck, ACK);
        EXPECT_EQ(PayloadTo(out, kS1), "");
        /* The rest of the answer. */
        out = Serve(kS1, next1, ulOurs, ans.substr(30), bFin ? (FIN | ACK | PSH) : (ACK | PSH));
        EXPECT_EQ(CountTo(out, kS1), 0u) << "nothing from the executor to the server";
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].dst, kClient);
        EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), ans.substr(30));
        EXPECT_EQ(out[0].seq, n + 1 + 30);
        EXPECT_EQ(out[0].flags & FIN, bFin ? FIN : 0);
        clientAck = n + 1 + static_cast<uint32_t>(ans.size()) + (bFin ? 1 : 0);
        out = Client(clientNext + 10, a2.substr(10));
        EXPECT_FALSE(SynIn(out).has_value()) << "no new connection";
        EXPECT_EQ(PayloadTo(out, kS1), a2) << "behind the first, on the same connection";
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].flags & RST, 0);
        EXPECT_EQ(out[0].seq, ulOurs);
        EXPECT_EQ(out[0].ack, next1 + (bFin ? 1 : 0)) << "acknowledging what the client acknowledged";
        Close(clientNext + static_cast<uint32_t>(a2.size()));
    }
}

/*
 * Request bodies are never taken for requests, whatever they begin with,
 * and a request that begins inside a segment, right after a body, is seen
 * and judged by its rules.
 */
TEST_F(CbrFraming, BodiesAreNeverTakenForRequests)
{
    const struct {
        const char* name;
        std::string head;
        std::string interim; /* the server's interim answer before the body, if any */
        std::string body;
        uint32_t server;
    } cases[] = {
        {"a body after 100 Continue", "POST /b/p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 7\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\n", "GET /a/", kS2},
        {"a body that begins like a request for another server",
         "POST /a/p HTTP/1.1\r\nContent-Length: 29\r\n\r\n", "", "GET /b/ HTTP/1.1\r\nHost: x\r\n\r\n", kS1},
        {"a body that could begin a method", "POST /a/p HTTP/1.1\r\nContent-Length: 2\r\n\r\n", "", "PO", kS1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Open(1, 100, {c.head}), c.server);
        clientAck = n + 1;
        uint32_t next = serverNext;
        const uint32_t ulOurs = clientNext + toServerOffset;
        std::string toClient;
        if (!c.interim.empty()) {
            toClient += PayloadTo(Serve(c.server, next, ulOurs, c.interim), kClient);
            clientAck += static_cast<uint32_t>(c.interim.size());
        }
        std::vector<Seen> out = Client(clientNext, c.body);
        ASSERT_EQ(out.size(), 1u) << "passed at once, neither held nor routed";
        EXPECT_EQ(out[0].dst, c.server);
        EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), c.body);
        clientNext += static_cast<uint32_t>(c.body.size());
        const std::string ans = Answer("done");
        toClient += PayloadTo(Serve(c.server, next, clientNext + toServerOffset, ans), kClient);
        EXPECT_EQ(toClient, c.interim + ans);
        clientAck += static_cast<uint32_t>(ans.size());
        /* The framing is still in step: the next request is routed by its rules. */
        const uint32_t other = c.server == kS1 ? kS2 : kS1;
        const std::string after = Get(other == kS1 ? "/a/9" : "/b/9");
        out = Client(clientNext, after);
        std::optional<Seen> psyn = SynIn(out);
        ASSERT_TRUE(psyn.has_value());
        EXPECT_EQ(psyn->dst, other);
        Close(clientNext + static_cast<uint32_t>(after.size()));
    }
}

/*
 * A request written in the same segment right after a body goes where its
 * own rules say, once the body's answer is in.
 */
TEST_F(CbrFraming, RequestWrittenRightAfterABodyIsJudgedByItsRules)
{
    const std::string post = "POST /b/p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", a3 = Get("/a/3");
    for (const bool bKeptAlive : {false, true}) {
        SCOPED_TRACE(bKeptAlive ? "after an earlier request to s2" : "the connection's first write");
        uint32_t q = 0;
        uint32_t next2 = 0;
        uint32_t ulOurs = 0;
        if (bKeptAlive) {
            ASSERT_EQ(Open(1, 100, {Get("/b/1")}), kS2);
            next2 = serverNext;
            const std::string ans = Answer("b1");
            Serve(kS2, next2, clientNext + toServerOffset, ans);
            clientAck = n + 1 + static_cast<uint32_t>(ans.size());
            std::vector<Seen> out = Client(clientNext, post + a3);
            EXPECT_EQ(PayloadTo(out, kS2), post) << "the POST goes at once, behind the first";
            EXPECT_EQ(PayloadTo(out, kS1), "");
            ulOurs = clientNext + toServerOffset + static_cast<uint32_t>(post.size());
            q = clientNext + static_cast<uint32_t>(post.size() + a3.size());
        } else {
            ASSERT_EQ(UpToTheSyn({post + a3}), kS2);
            std::vector<Seen> out = FromServer(kS2, 100, s0 + 1, SYN | ACK);
            EXPECT_EQ(PayloadTo(out, kS2), post) << "the POST alone";
            next2 = 101;
            ulOurs = s0 + 1 + static_cast<uint32_t>(post.size());
            q = clientNext;
            clientAck = n + 1;
        }
        const std::string ans = Answer("posted");
        std::vector<Seen> out = Serve(kS2, next2, ulOurs, ans);
        EXPECT_EQ(PayloadTo(out, kClient), ans);
        clientAck += static_cast<uint32_t>(ans.size());
        out = FromClient(q, clientAck, ACK);
        const std::optional<uint32_t> syn7 = AcceptMove(out, kS1, 9000);
        ASSERT_TRUE(syn7.has_value());
        EXPECT_EQ(PayloadTo(out, kS1), a3);
        Close(q);
    }
}

/*
 * An answer that ends with the server's close (no length, "Connection:
 * close", HTTP/1.0) tells the client that no later request on the
 * connection is served: it sends them again on a new one. So a request for
 * another server, written before the client saw the close (held behind the
 * answer) or after the FIN reached it, goes nowhere and opens no connection
 * (a POST would be served twice, its answer coming after the FIN): the
 * client gets the answer and the FIN, then a reset, as from the closed
 * server; the old server connection is reset too.
 */
TEST_F(CbrFraming, AfterTheServersCloseNoRequestGoesToAnotherServer)
{
    const struct {
        const char* name;
        std::string answer;
    } answers[] = {
        {"an answer without a length", "HTTP/1.1 200 OK\r\n\r\nuntil the close"},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
        {"an HTTP/1.0 answer", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    const std::string post = "POST /b/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody";
    for (const auto& a : answers) {
        for (const bool bHeldBefore : {true, false}) {
            SCOPED_TRACE(std::string(a.name) + (bHeldBefore ? ", the POST written before the close" : ", after it"));
            ASSERT_EQ(Open(1, 100, {Get("/a/1")}), kS1);
            clientAck = n + 1;
            const uint32_t ulPostEnd = clientNext + static_cast<uint32_t>(post.size());
            std::vector<Seen> out;
            if (bHeldBefore) {
                out = Client(clientNext, post);
                EXPECT_EQ(CountTo(out, kS1) + CountTo(out, kS2), 0u) << "held: the answer to /a/1 is owed";
            }
            uint32_t next1 = serverNext;
            const uint32_t ulOurs = clientNext + toServerOffset;
            out = Serve(kS1, next1, ulOurs, a.answer);
            EXPECT_EQ(PayloadTo(out, kClient), a.answer);
            clientAck += static_cast<uint32_t>(a.answer.size());
            if (bHeldBefore) {
                out = FromClient(ulPostEnd, clientAck, ACK);
                EXPECT_FALSE(SynIn(out).has_value()) << "no connection for the POST";
                EXPECT_EQ(PayloadTo(out, kS1) + PayloadTo(out, kS2), "");
                for (const Seen& x : out) EXPECT_EQ(x.flags & RST, 0) << "no reset while the FIN is owed";
            }
            out = FromServer(kS1, next1, ulOurs, FIN | ACK);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].dst, kClient);
            EXPECT_EQ(out[0].flags & FIN, FIN);
            EXPECT_EQ(out[0].seq, clientAck) << "the FIN right after the last answer byte";
            clientAck += 1;
            out = bHeldBefore ? FromClient(ulPostEnd, clientAck, ACK) : Client(clientNext, post);
            EXPECT_FALSE(SynIn(out).has_value()) << "no connection for the POST";
            EXPECT_EQ(PayloadTo(out, kS1) + PayloadTo(out, kS2), "") << "the POST reaches no server";
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[0].dst, kS1);
            EXPECT_EQ(out[0].flags & RST, RST);
            EXPECT_EQ(out[1].dst, kClient);
            EXPECT_EQ(out[1].flags & RST, RST);
            EXPECT_EQ(out[1].seq, clientAck) << "the reset after the FIN";
            CollectAll();
            ExpectAllGivenBack();
        }
    }
}

/*
 * A request no rule claims goes where the servers' choice sends it, made
 * afresh each time the held bytes are judged (the weights steer it here:
 * first to s2, then to s1). Held with the client's FIN
 * behind an answer that ends with its server's close, it goes to that
 * server, FIN and all, once the choice names it, on the segment that brings
 * the client's last acknowledgement (a bare ACK or its FIN again), and its
 * client side closes then, counted closing once, also while the server's
 * window takes none of it yet.
 */
TEST_F(CbrFraming, AHeldFinThatGoesWhileTheServersWindowIsShutClosesTheClientOnce)
{
    const std::string c2 = Get("/c/2");
    const std::string ans = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
    const uint32_t ulLen = static_cast<uint32_t>(c2.size());
    const uint16_t usShut = 0;
    const struct {
        const char* name;
        uint32_t ulAt; /* from the held request's start */
        uint8_t flags;
    } cases[] = {{"a bare ACK", ulLen + 1, ACK}, {"the held FIN again", ulLen, FIN | ACK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Open(1, 100, {Get("/a/1")}), kS1);
        clientAck = n + 1;
        const uint32_t q = clientNext;
        const uint32_t ulOurs = q + toServerOffset;
        SetWeight(ps1, 0);
        std::vector<Seen> out = Client(q, c2, FIN | ACK | PSH);
        EXPECT_EQ(CountTo(out, kS1) + CountTo(out, kS2), 0u) << "held for s2: the answer to /a/1 is owed";
        uint32_t next1 = serverNext;
        out = FromServer(kS1, next1, ulOurs, ACK | PSH, Text(ans), usShut);
        next1 += static_cast<uint32_t>(ans.size());
        EXPECT_EQ(PayloadTo(out, kClient), ans);
        out = FromServer(kS1, next1, ulOurs, FIN | ACK, {}, usShut);
        ASSERT_EQ(CountTo(out, kClient), 1u) << "the server's FIN";
        clientAck += static_cast<uint32_t>(ans.size()) + 1;
        SetWeight(ps1, 1);
        SetWeight(ps2, 0);
        out = FromClient(q + c.ulAt, clientAck, c.flags);
        EXPECT_FALSE(SynIn(out).has_value());
        EXPECT_EQ(PayloadTo(out, kS1) + PayloadTo(out, kS2), "") << "the server's window is shut";
        for (const Seen& x : out) EXPECT_EQ(x.flags & RST, 0) << "s1 now takes the request: no refusal";
        EXPECT_EQ(pexec->ulFINConnections, 2u) << "both sides closing, each counted once";
        EXPECT_TRUE(NoCountWrapped());
        ASSERT_EQ(CountTo(out, kS1), 1u) << "our ACK carries the client's acknowledgement";
        const Seen& ack = out[0].dst == kS1 ? out[0] : out[1];
        EXPECT_EQ(ack.flags, ACK);
        EXPECT_EQ(ack.seq, ulOurs) << "at what was sent";
        EXPECT_EQ(ack.ack, next1 + 1);
        out = FromServer(kS1, next1 + 1, ulOurs, ACK);
        EXPECT_EQ(PayloadTo(out, kS1), c2) << "the window opens";
        ASSERT_EQ(CountTo(out, kS1), 1u);
        for (const Seen& x : out) {
            if (x.dst == kS1) {
                EXPECT_EQ(x.flags & FIN, FIN) << "the client's FIN with it";
            }
        }
        SetWeight(ps2, 1);
        CollectAll();
        ExpectAllGivenBack();
    }
}

/*
 * A server segment past a gap that carries an answer's last bytes and the
 * server's FIN waits for the gap, as one without the FIN does: dropped, so
 * that the answer is read in order when the server sends both again. The
 * next requests, written meanwhile, are judged at their own starts: one for
 * the same server goes behind the answer, one for another server is held
 * and, after the close, refused once the client has the answer and the FIN.
 */
TEST_F(CbrFraming, AnAnswersLastBytesAndFinPastAGapWaitForTheGap)
{
    const std::string a2 = Get("/a/2"), b3 = Get("/b/3");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", body = "body";
    ASSERT_EQ(Open(1, 100, {Get("/a/1")}), kS1);
    clientAck = n + 1;
    const uint32_t q = clientNext;
    const uint32_t ulOurs = q + toServerOffset;
    const uint32_t ulBody = serverNext + static_cast<uint32_t>(head.size());
    std::vector<Seen> out = FromServer(kS1, ulBody, ulOurs, FIN | ACK | PSH, Text(body));
    EXPECT_EQ(CountTo(out, kClient), 0u) << "past the gap, beyond the body's known length: dropped, FIN and all";
    out = Client(q, a2 + b3);
    EXPECT_EQ(PayloadTo(out, kS1), a2) << "behind the answer owed, on the same connection";
    EXPECT_EQ(CountTo(out, kS2), 0u);
    EXPECT_FALSE(SynIn(out).has_value());
    out = FromServer(kS1, serverNext, ulOurs, ACK | PSH, Text(head));
    EXPECT_EQ(PayloadTo(out, kClient), head);
    out = FromServer(kS1, ulBody, ulOurs, FIN | ACK | PSH, Text(body));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(PayloadTo(out, kClient), body);
    EXPECT_EQ(out[0].flags & FIN, FIN);
    clientAck += static_cast<uint32_t>(head.size() + body.size()) + 1;
    const uint32_t ulEnd = q + static_cast<uint32_t>(a2.size() + b3.size());
    out = FromClient(ulEnd, clientAck, ACK);
    EXPECT_FALSE(SynIn(out).has_value()) << "no connection for /b/3 after the close";
    EXPECT_EQ(PayloadTo(out, kS1) + PayloadTo(out, kS2), "");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].dst, kS1);
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[1].dst, kClient);
    EXPECT_EQ(out[1].flags & RST, RST);
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * An answer the framing cannot read (here a transfer coding other than
 * chunked) keeps the connection with its server until it closes, but the
 * requests are still read: after the server's close, two requests written
 * in one segment are judged each at its own start, the one for the closing
 * server going to it and the one for another server refused, never passed
 * to the closing server behind the first.
 */
TEST_F(CbrFraming, AnAnswerThatCannotBeReadLeavesTheRequestsReadable)
{
    const std::string a2 = Get("/a/2"), b3 = Get("/b/3");
    const std::string ans = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx";
    for (const bool bCloses : {true, false}) {
        SCOPED_TRACE(bCloses ? "the server closes" : "the server stays open");
        ASSERT_EQ(Open(1, 100, {Get("/a/1")}), kS1);
        uint32_t next1 = serverNext;
        const uint32_t q = clientNext;
        const uint32_t ulOurs = q + toServerOffset;
        EXPECT_EQ(PayloadTo(Serve(kS1, next1, ulOurs, ans), kClient), ans);
        clientAck = n + 1 + static_cast<uint32_t>(ans.size());
        if (bCloses) {
            ASSERT_EQ(CountTo(FromServer(kS1, next1, ulOurs, FIN | ACK), kClient), 1u);
            clientAck += 1;
        }
        std::vector<Seen> out = Client(q, a2 + b3);
        EXPECT_FALSE(SynIn(out).has_value());
        EXPECT_EQ(CountTo(out, kS2), 0u);
        const uint32_t ulEnd = q + static_cast<uint32_t>(a2.size() + b3.size());
        if (!bCloses) {
            EXPECT_EQ(PayloadTo(out, kS1), a2 + b3) << "the connection stays with its server";
            Close(ulEnd);
            continue;
        }
        EXPECT_EQ(PayloadTo(out, kS1), a2) << "only the request for the closing server goes to it";
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[out.size() - 2].dst, kS1);
        EXPECT_EQ(out[out.size() - 2].flags & RST, RST);
        EXPECT_EQ(out.back().dst, kClient);
        EXPECT_EQ(out.back().flags & RST, RST) << "/b/3 is refused as the closed server would";
        CollectAll();
        ExpectAllGivenBack();
    }
}

/*
 * The client's acknowledgement of an answer reaches the server also when
 * the segment that carries it goes no further: one dropped past a gap, or
 * one that repeats bytes held behind a request for another server (their
 * ACK was lost). A client that keeps sending such segments would otherwise
 * leave the server sending the answer's bytes again, for good, with the
 * request held behind them.
 */
TEST_F(CbrFraming, TheClientsAcknowledgementReachesTheServerFromSegmentsThatGoNoFurther)
{
    const std::string a1 = Get("/a/1"), b2 = Get("/b/2");
    const std::string ans = Answer(std::string(1000, 'r'));
    ASSERT_EQ(Open(1, 100, {a1}), kS1);
    clientAck = n + 1;
    const uint32_t q = clientNext;
    std::vector<Seen> out = Client(q, b2);
    EXPECT_EQ(CountTo(out, kS1) + CountTo(out, kS2), 0u) << "held: the answer to /a/1 is owed";
    uint32_t next1 = serverNext;
    const uint32_t ulOurs = clientNext + toServerOffset;
    const struct {
        const char* name;
        uint32_t ulSeq;
        std::string text;
        uint32_t ulAnswered;
    } cases[] = {{"dropped past a gap", q + static_cast<uint32_t>(b2.size()) + 7, "GET /a/", 600},
                 {"repeating held bytes", q, b2, 800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t ulFrom = next1 - serverNext;
        out = Serve(kS1, next1, ulOurs, ans.substr(ulFrom, c.ulAnswered - ulFrom));
        EXPECT_EQ(PayloadTo(out, kClient), ans.substr(ulFrom, c.ulAnswered - ulFrom));
        clientAck = n + 1 + c.ulAnswered;
        out = Client(c.ulSeq, c.text);
        EXPECT_EQ(PayloadTo(out, kS1) + PayloadTo(out, kS2), "");
        ASSERT_EQ(CountTo(out, kS1), 1u) << "the executor's ACK";
        const Seen& ack = out[0].dst == kS1 ? out[0] : out[1];
        EXPECT_EQ(ack.flags, ACK);
        EXPECT_EQ(ack.seq, ulOurs);
        EXPECT_EQ(ack.ack, serverNext + c.ulAnswered) << "what the client acknowledged";
    }
    Close(q + static_cast<uint32_t>(b2.size()));
}

/*
 * A request held for another server moves as soon as the client has the
 * whole answer, whichever segment brings that acknowledgement: a repeat of
 * the held bytes, one past a gap, or its FIN sent again, as much as a bare
 * ACK. The server, acknowledged, sends nothing more that could move it.
 */
TEST_F(CbrFraming, AHeldRequestMovesOnWhicheverSegmentAcknowledgesTheAnswer)
{
    const std::string b2 = Get("/b/2");
    const std::string ans = Answer("a1");
    const uint32_t ulLen = static_cast<uint32_t>(b2.size());
    const struct {
        const char* name;
        bool bFin;
        uint32_t ulAt; /* where the segment starts, from the held request's start */
        std::string text;
        uint8_t flags;
    } cases[] = {{"a bare ACK", false, ulLen, "", ACK},
                 {"the held bytes again", false, 0, b2, ACK | PSH},
                 {"a segment past a gap", false, ulLen + 7, "GET /a/", ACK | PSH},
                 {"the held FIN again", true, ulLen, "", FIN | ACK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Open(1, 100, {Get("/a/1")}), kS1);
        clientAck = n + 1;
        const uint32_t q = clientNext;
        std::vector<Seen> out = Client(q, b2, c.bFin ? (FIN | ACK | PSH) : (ACK | PSH));
        EXPECT_EQ(CountTo(out, kS1) + CountTo(out, kS2), 0u) << "held: the answer to /a/1 is owed";
        uint32_t next1 = serverNext;
        out = Serve(kS1, next1, clientNext + toServerOffset, ans);
        EXPECT_EQ(PayloadTo(out, kClient), ans);
        clientAck += static_cast<uint32_t>(ans.size());
        out = Client(q + c.ulAt, c.text, c.flags);
        const std::optional<uint32_t> syn = AcceptMove(out, kS2, 7000);
        EXPECT_TRUE(syn.has_value()) << "the request moves once the answer is acknowledged";
        EXPECT_EQ(PayloadTo(out, kS2), b2);
        Close(q + ulLen + (c.bFin ? 1u : 0u));
    }
}

/*
 * A request for another server that waits behind an answer is held within
 * the request bounds; the client's bytes beyond them are dropped
 * unacknowledged (it sends them again), not refused, and all of it reaches
 * the request's server once the connection moves.
 */
TEST_F(CbrFraming, ABodyBeyondTheBoundsWaitsWithTheClient)
{
    ASSERT_EQ(Open(1, 100, {Get("/a/1")}), kS1);
    clientAck = n + 1;
    const std::string piece(10, 'x');
    const uint32_t ulPieces = EXC_CBR_MAX_REQUEST_SEGMENTS + 6;
    const std::string head =
        "POST /b/p HTTP/1.1\r\nContent-Length: " + std::to_string(ulPieces * piece.size()) + "\r\n\r\n";
    uint32_t q = clientNext;
    std::vector<Seen> out = Client(q, head);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kClient) << "held behind the answer to /a/1";
    q += static_cast<uint32_t>(head.size());
    const uint32_t ulBodyStart = q;
    uint32_t ulHeld = 0;
    for (uint32_t i = 0; i < ulPieces; i++) {
        out = Client(q + i * 10, piece);
        for (const Seen& s : out) EXPECT_NE(s.flags & RST, RST) << "never refused";
        if (!out.empty() && out[0].dst == kClient && out[0].ack == q + (i + 1) * 10) ulHeld = i + 1;
    }
    ASSERT_GT(ulHeld, 0u);
    ASSERT_LT(ulHeld, ulPieces) << "the bound holds";
    uint32_t next1 = serverNext;
    const std::string ans = Answer("a1");
    Serve(kS1, next1, clientNext + toServerOffset, ans);
    clientAck += static_cast<uint32_t>(ans.size());
    out = FromClient(ulBodyStart + ulHeld * 10, clientAck, ACK);
    std::optional<Seen> psyn = SynIn(out);
    ASSERT_TRUE(psyn.has_value());
    EXPECT_EQ(psyn->dst, kS2);
    ephemeral = psyn->sp;
    ServerModel m;
    m.first = psyn->seq + 1;
    Deliver(m, FromServer(kS2, 7000, psyn->seq + 1, SYN | ACK), kS2);
    for (uint32_t i = ulHeld; i < ulPieces; i++) Deliver(m, Client(ulBodyStart + i * 10, piece), kS2);
    std::string body;
    for (uint32_t i = 0; i < ulPieces; i++) body += piece;
    EXPECT_EQ(m.got, head + body);
    EXPECT_TRUE(m.consistent);
    Close(ulBodyStart + ulPieces * 10);
}

/*
 * A kept-alive connection's next request that never ends goes when it is
 * stale, however often a byte trickles in, as a first request does: the
 * connection keeps its server while the request is collected.
 */
TEST_F(CbrFraming, AKeptAliveRequestThatNeverEndsGoesWhenStale)
{
    uint32_t q = OpenAnswered("a");
    ASSERT_EQ(Client(q, "GET /b/").size(), 1u);
    q += 7;
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, 1u);
    const uint32_t ulStale = pport->ulStaleTimeout;
    for (uint32_t t = 0; t * 15 <= ulStale + 15 && Records() != 0; t++) {
        kl_mem_set_time(EXC_HostTime() + 15);
        Client(q++, "a");
        pexec->ulFINCount = 0;
        EXC_CTGarbageCollect(pctTheZTConnectionTable);
    }
    EXPECT_EQ(Records(), 0u) << "the pair went stale";
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * While a request for another server is held, the client's retransmission
 * of the bytes before it (a body the server has not acknowledged) goes to
 * the current server, at that connection's numbers; the executor never
 * acknowledges those bytes itself.
 */
TEST_F(CbrFraming, BytesBeforeAHeldRequestSentAgainGoToTheCurrentServer)
{
    const std::string post = "POST /a/p HTTP/1.1\r\nContent-Length: 10\r\n\r\n", body = "0123456789";
    ASSERT_EQ(Open(1, 100, {post}), kS1);
    clientAck = n + 1;
    const uint32_t ulBody = clientNext;
    std::vector<Seen> out = Client(ulBody, body);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kS1);
    const std::string next = Get("/b/2");
    out = Client(ulBody + 10, next);
    EXPECT_EQ(CountTo(out, kS1) + CountTo(out, kS2), 0u) << "held: the answer to the POST is owed";
    /* The body is lost on the server's leg: the client sends it again. */
    out = Client(ulBody, body);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kS1) << "to the server that lacks it, not acknowledged by the executor";
    EXPECT_EQ(out[0].seq, ulBody + toServerOffset);
    EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), body);
    /* Joined with the held bytes, it is cut where they begin. */
    out = Client(ulBody, body + next.substr(0, 5));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kS1);
    EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), body);
    Close(ulBody + 10 + static_cast<uint32_t>(next.size()));
}

/*
 * Body bytes past a gap, inside the body's known length, go on at once (the
 * server's TCP puts them in order) and the executor acknowledges none of
 * them itself; the gap's bytes follow as a retransmission; the request
 * after the body is still judged by its rules. Bytes past a gap that could
 * begin the next request are dropped and answered by a duplicate ACK.
 */
TEST_F(CbrFraming, BodyPastAGapPassesInsideItsLength)
{
    const uint32_t q = OpenAndPassPastAGap("POST /a/p HTTP/1.1\r\nContent-Length: 20\r\n\r\n");
    std::vector<Seen> out;
    std::vector<Seen> acks = FromServer(kS1, serverNext, q + 20 + toServerOffset, ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ack, q + 20);

    /* Past a gap beyond the body: dropped, and the duplicate ACK asks for the missing bytes. */
    const std::string next = "GET /b/x HTTP/1.1\r\n\r\n";
    const Bytes answer = FramedAnswer(40);
    out = FromServer(kS1, serverNext, q + 20 + toServerOffset, ACK | PSH, answer);
    ASSERT_EQ(out.size(), 1u);
    clientAck = n + 1 + 40;
    out = Client(q + 25, next.substr(5));
    /* The segment goes no further, but its acknowledgement of the answer does: the executor's ACK to s1. */
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].dst, kClient);
    EXPECT_EQ(out[0].ack, q + 20);
    EXPECT_EQ(out[1].dst, kS1);
    EXPECT_TRUE(out[1].payload.empty());
    EXPECT_EQ(out[1].ack, serverNext + 40);
    out = Client(q + 20, next.substr(0, 5));
    EXPECT_EQ(CountTo(out, kS1), 0u) << "the next request is judged, not passed";
    out = Client(q + 25, next.substr(5));
    const std::optional<Seen> psyn = SynIn(out);
    ASSERT_TRUE(psyn.has_value()) << "the whole answer is acknowledged: the request moves";
    EXPECT_EQ(psyn->dst, kS2);
    Close(q + 20 + static_cast<uint32_t>(next.size()));
}

/*
 * Body bytes past a gap go on only within the window the server offered:
 * past it the server would drop them, and a late copy it took once its
 * window opened would acknowledge the client's bytes a whole repair of the
 * gap after they were sent (one long round-trip sample to the client's
 * TCP). They are dropped with a duplicate ACK, and pass when they come
 * again after the gap's bytes.
 */
TEST_F(CbrFraming, BodyPastAGapBeyondTheServersWindowIsDroppedUntilItComesAgain)
{
    EXPECT_EQ(Open(1, 100, {"POST /a/p HTTP/1.1\r\nContent-Length: 40\r\n\r\n"}), kS1);
    clientAck = n + 1;
    const uint32_t q = clientNext;
    /* The server has the head and offers 20 bytes of body. */
    FromServerWindow(kS1, serverNext, q + toServerOffset, ACK, 20);
    std::vector<Seen> out = Client(q + 10, "abcdefghij");
    ASSERT_EQ(out.size(), 1u) << "past the gap, within the window: passed";
    EXPECT_EQ(out[0].dst, kS1);
    EXPECT_EQ(out[0].seq, q + 10 + toServerOffset);
    out = Client(q + 20, "klmnopqrst");
    ASSERT_EQ(out.size(), 1u) << "past the window: dropped";
    EXPECT_EQ(out[0].dst, kClient);
    EXPECT_TRUE(out[0].payload.empty());
    EXPECT_EQ(out[0].ack, q) << "a duplicate ACK, at the gap";
    out = Client(q, "0123456789");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kS1);
    EXPECT_EQ(out[0].seq, q + toServerOffset) << "the gap's bytes, as a retransmission";
    out = FromServerWindow(kS1, serverNext, q + 20 + toServerOffset, ACK, 20);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, q + 20);
    out = Client(q + 20, "klmnopqrst");
    ASSERT_EQ(out.size(), 1u) << "sent again within the window: passed";
    EXPECT_EQ(out[0].dst, kS1);
    EXPECT_EQ(out[0].seq, q + 20 + toServerOffset);
    EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), "klmnopqrst");
    out = Client(q + 30, "uvwxyzABCD");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kS1);
    Close(q + 40);
}

/*
 * Whatever its method, a request at a request boundary goes where its own
 * rules say, as a connection's first request does: after GET /a/1 and its
 * answer, a PATCH, PROPFIND or MKCOL for /b/ moves the connection to s2
 * (also with its method cut across segments, and with a body), and one for
 * /a/ goes on to s1.
 */
TEST_F(CbrFraming, AnyMethodAtARequestBoundaryIsJudgedByItsRules)
{
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        uint32_t server;
    } cases[] = {
        {"PATCH with a body, for s2", {"PATCH /b/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"}, kS2},
        {"PROPFIND for s2", {"PROPFIND /b/2 HTTP/1.1\r\nHost: x\r\nDepth: 1\r\n\r\n"}, kS2},
        {"MKCOL for s2, its method cut", {"MK", "COL /b/2 HTTP/1.1\r\n", "Host: x\r\n\r\n"}, kS2},
        {"PATCH for s1", {"PATCH /a/2 HTTP/1.1\r\nHost: x\r\n\r\n"}, kS1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t q = OpenAnswered("a1");
        std::string all;
        std::vector<Seen> out;
        for (const std::string& piece : c.pieces) {
            out = Client(q, piece);
            q += static_cast<uint32_t>(piece.size());
            all += piece;
        }
        if (c.server == kS1) {
            EXPECT_EQ(PayloadTo(out, kS1), all) << "behind GET /a/1, on the same connection";
            EXPECT_FALSE(SynIn(out).has_value());
        } else {
            ASSERT_TRUE(AcceptMove(out, kS2, 7000).has_value()) << "the connection moves";
            EXPECT_EQ(PayloadTo(out, kS2), all);
        }
        Close(q);
    }
}

/*
 * A method of any length (RFC 9110 bounds none; the registry holds
 * UPDATEREDIRECTREF, of 17 characters) is judged by its rules, in a
 * connection's first request and at a request boundary, also with the
 * method cut across segments: a request for /b/ goes to s2.
 */
TEST_F(CbrFraming, AMethodOfAnyLengthIsJudgedByItsRules)
{
    const std::string rest = " /b/2 HTTP/1.1\r\nHost: x\r\n\r\n", mLong(600, 'X');
    const struct {
        const char* name;
        std::vector<std::string> pieces;
    } cases[] = {
        {"16 characters", {"ABCDEFGHIJKLMNOP" + rest}},
        {"17 characters", {"UPDATEREDIRECTREF" + rest}},
        {"17 characters, cut", {"UPDATEREDIR", "ECTREF", rest}},
        {"600 characters, cut", {mLong.substr(0, 300), mLong.substr(300) + rest}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string all;
        for (const std::string& piece : c.pieces) all += piece;
        EXPECT_EQ(Open(1, 100, c.pieces), kS2) << "a first request";
        clientAck = n + 1;
        Close(clientNext);
        uint32_t q = OpenAnswered("a1");
        std::vector<Seen> out;
        for (const std::string& piece : c.pieces) {
            out = Client(q, piece);
            q += static_cast<uint32_t>(piece.size());
        }
        ASSERT_TRUE(AcceptMove(out, kS2, 7000).has_value()) << "a kept-alive request moves";
        EXPECT_EQ(PayloadTo(out, kS2), all);
        Close(q);
    }
}

/*
 * Token characters that never meet a space may still be a method: they are
 * held and acknowledged, but only within the request's bounds, as any
 * request being collected is; the segment past them is refused with a
 * reset. So it is for a first request and at a request boundary.
 */
TEST_F(CbrFraming, AMethodWithoutItsSpaceIsHeldOnlyWithinTheBounds)
{
    const std::string run(1000, 'A');
    for (const bool bKeptAlive : {false, true}) {
        SCOPED_TRACE(bKeptAlive ? "at a request boundary" : "a first request");
        uint32_t q = 2;
        if (bKeptAlive) {
            q = OpenAnswered("a1");
        } else {
            n = Handshake(1);
            clientAck = n + 1;
        }
        uint32_t ulHeld = 0;
        bool bRefused = false;
        while (!bRefused && ulHeld <= EXC_CBR_MAX_REQUEST_SEGMENTS) {
            const std::vector<Seen> out = Client(q, run);
            EXPECT_EQ(PayloadTo(out, kS1) + PayloadTo(out, kS2), "") << "segment " << ulHeld;
            ASSERT_EQ(CountTo(out, kClient), 1u) << "segment " << ulHeld;
            const Seen& answer = out.back();
            bRefused = (answer.flags & RST) != 0;
            if (!bRefused) {
                EXPECT_EQ(answer.ack, q + 1000) << "held and acknowledged";
                ulHeld++;
                q += 1000;
            }
        }
        EXPECT_TRUE(bRefused);
        EXPECT_EQ(ulHeld, EXC_CBR_MAX_REQUEST_SEGMENTS) << "held up to the bound, refused past it";
        CollectAll();
        ExpectAllGivenBack();
    }
}

/*
 * The empty lines a client may send between requests (RFC 9112, 2.2) end
 * nothing and begin nothing: after a POST's body and its answer, the next
 * request goes where its rules say, whether the empty lines came with the
 * body, alone, or before the request (then they go with it). The POST's
 * body has 20 bytes.
 */
TEST_F(CbrFraming, EmptyLinesBetweenRequestsLeaveTheNextToItsRules)
{
    const std::string body = "0123456789abcdefghij", get = Get("/b/2");
    const struct {
        const char* name;
        std::vector<std::string> before; /* after the POST's head, before its answer */
        std::string last;                /* after the answer */
        std::string toS1;                /* what s1 gets after the POST's head */
    } cases[] = {
        {"CRLF with the body", {body + "\r\n"}, get, body + "\r\n"},
        {"CRLF alone", {body, "\r\n"}, get, body + "\r\n"},
        {"LF alone", {body, "\n"}, get, body + "\n"},
        {"two CRLF before the request", {body}, "\r\n\r\n" + get, body},
        {"CR alone, its LF before the request", {body, "\r"}, "\n" + get, body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t q = OpenPostOf20();
        const uint32_t ulOurs = q + toServerOffset;
        uint32_t next1 = serverNext;
        std::string toS1;
        for (const std::string& piece : c.before) {
            toS1 += PayloadTo(Client(q, piece), kS1);
            q += static_cast<uint32_t>(piece.size());
        }
        EXPECT_EQ(toS1, c.toS1);
        const std::string ans = Answer("posted");
        EXPECT_EQ(PayloadTo(Serve(kS1, next1, ulOurs + static_cast<uint32_t>(toS1.size()), ans), kClient), ans);
        clientAck += static_cast<uint32_t>(ans.size());
        std::vector<Seen> out = Client(q, c.last);
        ASSERT_TRUE(AcceptMove(out, kS2, 7000).has_value()) << "the request moves to its server";
        const std::string held = c.before.back() == "\r" ? "\r" : "";
        EXPECT_EQ(PayloadTo(out, kS2), held + c.last);
        Close(q + static_cast<uint32_t>(c.last.size()));
    }
}

/*
 * A request whose lines end in a bare LF is read as one ending in CRLF: the
 * first request of a connection, and a kept-alive one, go where their rules
 * say, never acknowledged and held.
 */
TEST_F(CbrFraming, BareLineFeedRequestsGoByTheirRules)
{
    const std::string b1 = "GET /b/1 HTTP/1.1\nHost: x\n\n", a2 = "GET /a/2 HTTP/1.1\nHost: x\r\n\n";
    ASSERT_EQ(Open(1, 100, {b1}), kS2) << "the first request";
    uint32_t next2 = serverNext;
    const std::string ans = Answer("b1");
    Serve(kS2, next2, clientNext + toServerOffset, ans);
    clientAck = n + 1 + static_cast<uint32_t>(ans.size());
    std::vector<Seen> out = Client(clientNext, a2);
    ASSERT_TRUE(AcceptMove(out, kS1, 9000).has_value()) << "a kept-alive request";
    EXPECT_EQ(PayloadTo(out, kS1), a2);
    Close(clientNext + static_cast<uint32_t>(a2.size()));
}

/*
 * Empty lines held in a segment of their own, before a request in the next
 * one, go with that request to the one server it is judged for: the request
 * is judged once. Here the request (/c/2) matches no rule, so the port's
 * turn among its servers chooses, and a second judgement could choose
 * another server than the first. Both are held while the first request's
 * server connection opens.
 */
TEST_F(CbrFraming, EmptyLinesHeldBeforeARequestGoWithIt)
{
    const std::string a1 = Get("/a/1"), c2 = Get("/c/2");
    ASSERT_EQ(UpToTheSyn({a1}), kS1);
    clientAck = n + 1;
    uint32_t q = clientNext;
    EXPECT_EQ(CountTo(Client(q, "\r\n"), kClient), 1u) << "held and acknowledged";
    q += 2;
    EXPECT_EQ(CountTo(Client(q, c2), kClient), 1u) << "held and acknowledged";
    q += static_cast<uint32_t>(c2.size());
    std::vector<Seen> out = FromServer(kS1, 100, s0 + 1, SYN | ACK);
    const std::string toS1 = PayloadTo(out, kS1);
    if (toS1 != a1) {
        EXPECT_EQ(toS1, a1 + "\r\n" + c2) << "chosen for s1: behind the first request, at once";
        Close(q);
        return;
    }
    /* Chosen for s2: it moves once the answer to /a/1 is whole. */
    uint32_t next1 = 101;
    const std::string ans = Answer("a1");
    Serve(kS1, next1, s0 + 1 + static_cast<uint32_t>(a1.size()), ans);
    clientAck = n + 1 + static_cast<uint32_t>(ans.size());
    out = FromClient(q, clientAck, ACK);
    ASSERT_TRUE(AcceptMove(out, kS2, 7000).has_value());
    EXPECT_EQ(PayloadTo(out, kS2), "\r\n" + c2);
    EXPECT_FALSE(SynIn(out).has_value()) << "no second move";
    Close(q);
}

/*
 * A chunked body under loss or reordering: only the bytes in a gap tell
 * where such a body ends, so the segments past it are held, neither passed
 * nor acknowledged, and each is answered by an ACK at the gap that keeps the
 * server's window (the client's fast retransmission then brings the gap).
 * When the gap fills, they go with its bytes at once, read in order: the
 * request's end is found inside them, and the next request, written behind
 * it in the same segment, is judged by its rules instead of passed.
 */
TEST_F(CbrFraming, ChunkedBodyPastAGapIsHeldUntilTheGapFills)
{
    const std::string post = "POST /a/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(Open(1, 100, {post}), kS1);
    clientAck = n + 1;
    const std::string next = Get("/b/2");
    const std::vector<std::string> segs = {"5\r\nhello\r\n", "5\r\nworld\r\n", "3\r\nabc\r\n", "0\r\n\r\n" + next};
    std::vector<uint32_t> at(1, clientNext);
    for (const std::string& seg : segs) at.push_back(at.back() + static_cast<uint32_t>(seg.size()));
    for (size_t i : {2u, 1u, 3u}) {
        const std::vector<Seen> out = Client(at[i], segs[i]);
        ASSERT_EQ(out.size(), 1u) << "segment " << i;
        EXPECT_EQ(out[0].dst, kClient) << "held, not passed";
        EXPECT_EQ(out[0].flags & (SYN | FIN | RST), 0);
        EXPECT_EQ(out[0].ack, at[0]) << "an ACK at the gap";
        EXPECT_EQ(out[0].window, 8192) << "the server's window, as its own segments pass it on";
    }
    ServerModel m;
    m.first = at[0] + toServerOffset;
    std::vector<Seen> out = Client(at[0], segs[0]);
    EXPECT_GE(Deliver(m, out, kS1), 1u);
    const std::string body = segs[0] + segs[1] + segs[2] + "0\r\n\r\n";
    EXPECT_EQ(m.got, body) << "the body whole with the gap's bytes, the next request not with it";
    EXPECT_TRUE(m.consistent);
    EXPECT_EQ(CountTo(out, kS2), 0u);
    uint32_t next1 = serverNext;
    AnswerThenMove(next1, at[0] + static_cast<uint32_t>(body.size()), next);
}

/*
 * After a gap fills, the client sees what a receiver that held the segments
 * past it would send: one cumulative ACK for what the gap made whole (the
 * executor's own, as it keeps those bytes until the server has them), never
 * one ACK a segment for bytes the client sent long ago: each such ACK covers
 * no retransmitted byte, so the client takes it as a round-trip sample of
 * the whole wait (RFC 6298, Karn's rule) and its retransmission timer grows.
 * The server acknowledges the released segments one at a time, as a TCP does
 * after a run out of order: none of those reaches the client; the one at the
 * end may.
 */
TEST_F(CbrFraming, AfterAGapFillsTheClientGetsOneCumulativeAck)
{
    const std::string post = "POST /a/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(Open(1, 100, {post}), kS1);
    clientAck = n + 1;
    /* Chunks of their own, so that every segment past the gap holds framing and waits for it. */
    std::vector<std::string> segs(8, "5\r\nhello\r\n");
    segs.push_back("0\r\n\r\n");
    std::vector<uint32_t> at(1, clientNext);
    for (const std::string& seg : segs) at.push_back(at.back() + static_cast<uint32_t>(seg.size()));
    for (size_t i = 1; i < segs.size(); i++) {
        const std::vector<Seen> out = Client(at[i], segs[i]);
        ASSERT_EQ(out.size(), 1u) << "segment " << i;
        EXPECT_EQ(out[0].ack, at[0]) << "held; an ACK at the gap";
    }
    const uint32_t ulEnd = at.back();
    std::vector<Seen> out = Client(at[0], segs[0]);
    ServerModel m;
    m.first = at[0] + toServerOffset;
    EXPECT_GE(Deliver(m, out, kS1), 1u);
    EXPECT_EQ(m.got.size(), ulEnd - at[0]) << "the gap's bytes and the held ones go on";
    std::vector<Seen> toClient;
    for (const Seen& s : out)
        if (s.dst == kClient) toClient.push_back(s);
    EXPECT_EQ(toClient.size(), 1u) << "one cumulative ACK";
    for (const Seen& c : toClient) {
        EXPECT_EQ(c.ack, ulEnd) << "for everything the gap made whole";
        EXPECT_TRUE(c.payload.empty());
    }
    /* The server acknowledges each segment it got. */
    size_t ulAcksAtEnd = 0;
    for (const Seen& s : out) {
        if (s.dst != kS1) continue;
        const uint32_t ulServerAck = s.seq + static_cast<uint32_t>(s.payload.size());
        for (const Seen& c : FromServer(kS1, serverNext, ulServerAck, ACK)) {
            EXPECT_EQ(c.dst, kClient);
            EXPECT_EQ(c.ack, ulEnd) << "no acknowledgement of a part: the server's at " << ulServerAck - toServerOffset;
            ulAcksAtEnd += c.ack == ulEnd ? 1 : 0;
        }
    }
    EXPECT_LE(ulAcksAtEnd, 1u) << "only the server's last ACK, at the end, may pass";
    Close(ulEnd);
}

/*
 * The same for an upload by length. Body bytes the executor took and
 * acknowledged while the server connection opened go to the server when it
 * does; the server acknowledges them one segment at a time, and none of
 * those reaches the client (raised to what the client has, they were
 * duplicate ACKs, a fast retransmit's worth). Past a gap later in the body,
 * segments pass to the server, which holds them: its duplicate ACKs at the
 * gap reach the client (they ask for the gap's bytes), and when the gap
 * fills, its one cumulative ACK does.
 */
TEST_F(CbrFraming, AnUploadByLengthGetsNoAckStreamForBytesTheClientWasAcknowledged)
{
    const std::string piece(100, 'x');
    const uint32_t ulPieces = 16;
    const std::string head = "PUT /a/up HTTP/1.1\r\nContent-Length: " + std::to_string(ulPieces * 100) + "\r\n\r\n";
    ASSERT_EQ(UpToTheSyn({head}), kS1);
    const uint32_t ulBody = clientNext;
    const auto PieceAt = [&](uint32_t i) { return ulBody + i * 100; };
    /* Taken and acknowledged by the executor while the server connection opens. */
    for (uint32_t i = 0; i < 6; i++) {
        const std::vector<Seen> out = FromClient(PieceAt(i), n + 1, ACK, Text(piece));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, PieceAt(i + 1));
    }
    ServerModel m;
    m.first = s0 + 1;
    const uint32_t ulOffset = s0 + 1 - 2; /* the request's first byte is the client's 2 */
    serverNext = 101;
    std::vector<Seen> out = FromServer(kS1, 100, s0 + 1, SYN | ACK, {}, 65535);
    Deliver(m, out, kS1);
    ASSERT_EQ(m.Next(), PieceAt(6) + ulOffset) << "the request and the body taken so far";
    /*
     * The server acknowledges each segment it got: its first opens the
     * window past the executor's 1,024 (an update, at what the client has),
     * its last reaches what the client has; none between goes.
     */
    size_t ulPassed = 0, ulSegments = 0;
    for (const Seen& s : out) {
        if (s.dst != kS1 || s.payload.empty()) continue;
        ulSegments++;
        for (const Seen& c :
             FromServer(kS1, serverNext, s.seq + static_cast<uint32_t>(s.payload.size()), ACK, {}, 65535)) {
            EXPECT_EQ(c.ack, PieceAt(6)) << "never below what the client has";
            ulPassed++;
        }
    }
    EXPECT_GE(ulSegments, 4u);
    EXPECT_LE(ulPassed, 2u) << "of " << ulSegments << " server ACKs";
    /* Piece 6 is lost; 7 to 11 pass to the server past the gap, which holds them and asks for the gap. */
    for (uint32_t i = 7; i < 12; i++) {
        out = FromClient(PieceAt(i), n + 1, ACK, Text(piece));
        ASSERT_EQ(Deliver(m, out, kS1), 1u) << "piece " << i << " passes";
        out = FromServer(kS1, serverNext, m.Next(), ACK, {}, 65535);
        ASSERT_EQ(out.size(), 1u) << "the server's duplicate ACK reaches the client";
        EXPECT_EQ(out[0].ack, PieceAt(6));
    }
    out = FromClient(PieceAt(6), n + 1, ACK, Text(piece));
    ASSERT_EQ(Deliver(m, out, kS1), 1u) << "the gap's bytes";
    EXPECT_EQ(CountTo(out, kClient), 0u);
    out = FromServer(kS1, serverNext, m.Next(), ACK, {}, 65535);
    ASSERT_EQ(out.size(), 1u) << "one cumulative ACK";
    EXPECT_EQ(out[0].ack, PieceAt(12));
    EXPECT_TRUE(m.consistent);
    FromClient(PieceAt(12), n + 1, RST);
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * Past a gap inside the chunk being read, a segment is chunk data whatever
 * it holds, as it is inside a body by length: it goes on at once and the
 * server's TCP orders it, so a chunked upload under loss costs the client a
 * retransmission, not a round trip a segment. Past the chunk's end a segment
 * may hold framing: it waits for the gap.
 */
TEST_F(CbrFraming, ChunkDataPastAGapPassesInsideItsChunk)
{
    const uint32_t q = OpenAndPassPastAGap("POST /a/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n");
    const std::string tail = "\r\n0\r\n\r\n";
    const std::string next = Get("/b/2");
    std::vector<Seen> out = Client(q + 21, (tail + next).substr(1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kClient) << "past the chunk's end: held, answered by the executor's own ACK";
    EXPECT_EQ(out[0].ack, q) << "no further than the server acknowledged";
    out = Client(q + 20, tail.substr(0, 1));
    ServerModel m;
    m.first = q + 20 + toServerOffset;
    EXPECT_GE(Deliver(m, out, kS1), 1u);
    EXPECT_EQ(m.got, tail) << "the chunk's end and the last chunk, once each; the next request not with them";
    EXPECT_TRUE(m.consistent);
    EXPECT_EQ(CountTo(out, kS2), 0u);
    uint32_t next1 = serverNext;
    AnswerThenMove(next1, q + 20 + static_cast<uint32_t>(tail.size()), next);
}

/*
 * Segments held past a gap in a chunked body: with a second gap, what
 * follows the first one goes when it fills and the rest waits for the
 * second; a held segment sent again is held once; past the bound, segments
 * are dropped unacknowledged, never refused, and come again; a reset while
 * segments are held gives everything back. No ACK of the executor's covers
 * a byte it has not had, and the server gets every byte once, the client's
 * own byte at each position.
 */
TEST_F(CbrFraming, SegmentsHeldPastAGapAreBoundedAndGoOnce)
{
    const int iPieces = static_cast<int>(EXC_CBR_MAX_AHEAD_SEGMENTS) + 8;
    char szChunk[16];
    std::snprintf(szChunk, sizeof(szChunk), "%x\r\n", iPieces * 10); /* one chunk, in pieces of 10 bytes */
    std::vector<std::string> pieces = {szChunk};
    for (int i = 0; i < iPieces; i++) pieces.push_back(std::string(10, static_cast<char>('0' + i % 64)));
    pieces.push_back("\r\n0\r\n\r\n");
    const size_t last = pieces.size() - 1;
    std::vector<size_t> beyond; /* everything past the gap, its bytes, then everything again */
    for (size_t i = 1; i <= last; i++) beyond.push_back(i);
    for (size_t i = 0; i <= last; i++) beyond.push_back(i);
    struct Case {
        const char* name;
        std::vector<size_t> order; /* the pieces the client sends, in order */
        bool reset;                /* the client then resets, else it sends every piece again */
    };
    const Case cases[] = {
        {"two gaps", {1, 3, 0, 2}, false},
        {"a held segment sent again", {2, 2, 1, 2, 0}, false},
        {"past the bound", beyond, false},
        {"a reset while held", {2, 3}, true},
    };
    const std::string post = "POST /a/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Open(1, 100, {post}), kS1);
        clientAck = n + 1;
        std::vector<uint32_t> at(1, clientNext);
        for (const std::string& piece : pieces) at.push_back(at.back() + static_cast<uint32_t>(piece.size()));
        ServerModel m;
        m.first = at[0] + toServerOffset;
        std::vector<size_t> order = c.order;
        if (!c.reset)
            for (size_t i = 0; i <= last; i++) order.push_back(i);
        std::vector<bool> sent(pieces.size(), false);
        const int iPackets = kl_skb_live_count();
        for (size_t i : order) {
            sent[i] = true;
            size_t k = 0;
            while (k < sent.size() && sent[k]) k++;
            const std::vector<Seen> out = Client(at[i], pieces[i]);
            for (const Seen& seen : out) {
                EXPECT_EQ(seen.flags & RST, 0) << "piece " << i << " is never refused";
                if (seen.dst == kClient) {
                    EXPECT_LE(seen.ack - at[0], at[k] - at[0]) << "piece " << i;
                }
            }
            Deliver(m, out, kS1);
            if (k == 0) {
                EXPECT_LE(kl_skb_live_count(), iPackets + static_cast<int>(EXC_CBR_MAX_AHEAD_SEGMENTS)) << "piece " << i;
            }
        }
        if (c.reset) {
            EXPECT_EQ(m.got, "") << "nothing past the gap went";
        } else {
            std::string body;
            for (const std::string& piece : pieces) body += piece;
            EXPECT_EQ(m.got, body);
            EXPECT_TRUE(m.consistent);
            FromServer(kS1, serverNext, m.Next(), ACK);
        }
        Close(c.reset ? at[0] : at.back());
        kl_mem_clear_records();
    }
}

/*
 * More connections of one address than its share, each writing a request
 * and a whole next one for the other server in one segment, in both orders
 * (as a browser that pipelines does): the next request waits only for the
 * answer owed before it. It is complete, no trickle, so its place counts
 * among all but not in the address's share, and no connection gives way to
 * another. Each answer then passes, the client's acknowledgement moves the
 * held request to its server, and every place goes back.
 */
TEST_F(CbrFraming, CompleteRequestsHeldBehindAnAnswerNeverMakeTheirAddressGiveWay)
{
    struct Case {
        const char* first;
        const char* next;
        uint32_t firstServer;
        uint32_t nextServer;
    };
    const Case cases[] = {{"/a/1", "/b/2", kS1, kS2}, {"/b/1", "/a/2", kS2, kS1}};
    const uint32_t ulConns = EXC_CBR_MAX_WAITING_PER_CLIENT + 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string first = Get(c.first), next = Get(c.next), answer = Answer("x");
        const uint32_t ulFirstLen = static_cast<uint32_t>(first.size());
        const uint32_t ulEnd = 2 + ulFirstLen + static_cast<uint32_t>(next.size());
        std::vector<uint32_t> isn(ulConns);
        std::vector<Seen> syn(ulConns);
        for (uint32_t i = 0; i < ulConns; i++) {
            const uint16_t sp = static_cast<uint16_t>(1000 + i);
            isn[i] = Handshake(1, kClient, sp);
            std::vector<Seen> out = Send(kClient, kCluster, sp, 80, 2, isn[i] + 1, ACK | PSH, Text(first + next));
            ASSERT_EQ(out.size(), 1u) << "connection " << i << ": its SYN alone, nobody gives way";
            ASSERT_EQ(out[0].flags, SYN);
            ASSERT_EQ(out[0].dst, c.firstServer);
            syn[i] = out[0];
            out = Send(c.firstServer, kReturn, kMapPort, syn[i].sp, 7000, syn[i].seq + 1, SYN | ACK);
            EXPECT_EQ(PayloadTo(out, c.firstServer), first) << "connection " << i << ": the next request is held";
            for (const Seen& seen : out) EXPECT_EQ(seen.flags & RST, 0) << "connection " << i;
        }
        EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), 0u) << "no place in the address's share";
        EXPECT_EQ(pexec->proxyWaiting.ulTotal, ulConns) << "each place counts among all";
        for (uint32_t i = 0; i < ulConns; i++) {
            const uint16_t sp = static_cast<uint16_t>(1000 + i);
            std::vector<Seen> out = Send(c.firstServer, kReturn, kMapPort, syn[i].sp, 7001,
                                         syn[i].seq + 1 + ulFirstLen, ACK | PSH, Text(answer));
            EXPECT_EQ(PayloadTo(out, kClient), answer) << "connection " << i;
            out = Send(kClient, kCluster, sp, 80, ulEnd, isn[i] + 1 + static_cast<uint32_t>(answer.size()), ACK);
            const std::optional<Seen> move = SynIn(out);
            ASSERT_TRUE(move.has_value()) << "connection " << i << ": the held request moves once its answer is had";
            EXPECT_EQ(move->dst, c.nextServer);
            out = Send(c.nextServer, kReturn, kMapPort, move->sp, 9000, move->seq + 1, SYN | ACK);
            EXPECT_EQ(PayloadTo(out, c.nextServer), next) << "connection " << i;
        }
        EXPECT_EQ(pexec->proxyWaiting.ulTotal, 0u);
        for (uint32_t i = 0; i < ulConns; i++) Send(kClient, kCluster, static_cast<uint16_t>(1000 + i), 80, ulEnd, 0, RST);
        CollectAll();
        ExpectAllGivenBack();
    }
}

/*
 * Segments held past a gap take a waiting place in their address's share, as
 * held request bytes do. While places run short (other addresses hold half
 * of them), more connections of one address than its share each open a
 * chunked POST, answered by s1, and send a segment past a gap: from the
 * share on, each newcomer's request makes the address's oldest holder give
 * way once it has held its place for the hold time (both its connections
 * are reset), so the address holds packets on no more connections than its
 * share, however many it opens, while a connection of another address still
 * has its segment held. When a gap fills, the held segment goes with its
 * bytes and the place goes back. (Changed when the share began to bound an
 * address only once places run short, a holder to give way only after the
 * hold time, and a whole head to take its place out of its share: the
 * places are made short and aged first, and the give-way comes with the
 * segment past the gap, which takes a place in the share, rather than with
 * the POST's head.)
 */
TEST_F(CbrFraming, SegmentsHeldPastAGapTakeAPlaceInTheirAddressesShare)
{
    const std::string post = "POST /a/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string gap = "5\r\nhello\r\n", ahead = "3\r\nabc\r\n";
    const uint32_t q = 2 + static_cast<uint32_t>(post.size()); /* the body's first byte */
    struct Conn {
        uint32_t src;
        uint16_t sp;
        uint32_t isn = 0;
        Seen syn{};
        std::vector<Seen> opened; /* what the POST made leave */
        std::vector<Seen> held;   /* what the segment past the gap made leave */
    };
    /* Opens the POST on s1, which acknowledges it, and sends the segment past the gap. */
    auto holdAhead = [&](Conn& c) {
        c.isn = Handshake(1, c.src, c.sp);
        c.opened = Send(c.src, kCluster, c.sp, 80, 2, c.isn + 1, ACK | PSH, Text(post));
        const std::optional<Seen> syn = SynIn(c.opened);
        ASSERT_TRUE(syn.has_value());
        c.syn = *syn;
        EXPECT_EQ(PayloadTo(Send(kS1, kReturn, kMapPort, c.syn.sp, 7000, c.syn.seq + 1, SYN | ACK), kS1), post);
        Send(kS1, kReturn, kMapPort, c.syn.sp, 7001, c.syn.seq + 1 + static_cast<uint32_t>(post.size()), ACK);
        c.held = Send(c.src, kCluster, c.sp, 80, q + static_cast<uint32_t>(gap.size()), c.isn + 1, ACK | PSH, Text(ahead));
        ASSERT_FALSE(c.held.empty());
        EXPECT_EQ(c.held.back().dst, c.src);
        EXPECT_EQ(c.held.back().ack, q) << "acknowledged at the gap";
    };
    const uint32_t ulShare = EXC_CBR_MAX_WAITING_PER_CLIENT;
    MakePlacesShort();
    ASSERT_FALSE(HasFatalFailure());
    const int iFillers = kl_skb_live_count();
    std::vector<Conn> conns;
    for (uint32_t i = 0; i < ulShare + 4; i++) {
        if (i == ulShare) AgePlaces();
        conns.push_back(Conn{kClient, static_cast<uint16_t>(1000 + i)});
        holdAhead(conns.back());
        if (HasFatalFailure()) return;
        EXPECT_EQ(conns.back().opened.size(), 1u) << "connection " << i << ": a whole head takes a place out of the share";
        const std::vector<Seen>& out = conns.back().held;
        if (i < ulShare) {
            EXPECT_EQ(out.size(), 1u) << "connection " << i << ": held, nobody gives way to it";
            continue;
        }
        ASSERT_EQ(out.size(), 3u) << "connection " << i << ": the address's oldest holder gives way";
        EXPECT_EQ(out[0].flags & RST, RST);
        EXPECT_EQ(out[0].dp, conns[i - ulShare].sp);
        EXPECT_EQ(out[0].seq, conns[i - ulShare].isn + 1);
        EXPECT_EQ(out[1].flags & RST, RST);
        EXPECT_EQ(out[1].sp, conns[i - ulShare].syn.sp);
    }
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), ulShare);
    EXPECT_EQ(kl_skb_live_count(), iFillers + static_cast<int>(ulShare)) << "held on the share's connections only";
    Conn other{Ip(203, 0, 113, 20), 1000};
    holdAhead(other);
    EXPECT_EQ(other.opened.size(), 1u);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(other.src)), 1u);
    /* Its body's last chunk comes past a second gap; the first fills: what lies past the second keeps the place. */
    const std::string gap2 = "2\r\nxy\r\n", end = "0\r\n\r\n";
    const uint32_t ulGap2 = q + static_cast<uint32_t>((gap + ahead).size());
    ASSERT_EQ(Send(other.src, kCluster, other.sp, 80, ulGap2 + static_cast<uint32_t>(gap2.size()), other.isn + 1,
                   ACK | PSH, Text(end)).size(), 1u);
    ServerModel mOther;
    mOther.first = other.syn.seq + 1 + static_cast<uint32_t>(post.size());
    Deliver(mOther, Send(other.src, kCluster, other.sp, 80, q, other.isn + 1, ACK | PSH, Text(gap)), kS1);
    EXPECT_EQ(mOther.got, gap + ahead);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(other.src)), 1u) << "a segment past the second gap is held";
    Deliver(mOther, Send(other.src, kCluster, other.sp, 80, ulGap2, other.isn + 1, ACK | PSH, Text(gap2)), kS1);
    EXPECT_EQ(mOther.got, gap + ahead + gap2 + end);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(other.src)), 0u) << "nothing held, the place is back";

    /* The newest connection's gap fills: both segments go, and its place is given back. */
    const Conn& last = conns.back();
    ServerModel m;
    m.first = last.syn.seq + 1 + static_cast<uint32_t>(post.size());
    Deliver(m, Send(kClient, kCluster, last.sp, 80, q, last.isn + 1, ACK | PSH, Text(gap)), kS1);
    EXPECT_EQ(m.got, gap + ahead);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), ulShare - 1);
    for (const Conn& c : conns) Send(c.src, kCluster, c.sp, 80, q, 0, RST);
    Send(other.src, kCluster, other.sp, 80, ulGap2 + static_cast<uint32_t>((gap2 + end).size()), 0, RST);
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * Every place is taken, the oldest by a kept-alive connection whose next
 * request trickles on an open server connection: giving it up takes two
 * resets, which leave a kept-alive newcomer (whose whole next request moves
 * to another server) one operation, too few for the move. Its request is
 * held unacknowledged, and the client's retransmission moves it: the old
 * server's reset, numbered at what that server was sent, and the new
 * server's SYN; the request reaches it whole. (Changed from
 * CbrProxyPlaces.AnAddressAtItsShareKeepsItsHolderWhenTheResetsDoNotFit when
 * the newcomer began to keep one operation for its own answer instead of
 * two: nobody gave way, and its first segment was dropped on every
 * retransmission until the holders went stale. A whole request no longer
 * needs a place in its address's share, so every place is taken here.)
 */
TEST_F(CbrFraming, AKeptAliveNewcomerMovesOnItsNextSegmentWhenAGiveWayLeavesTooFewOperations)
{
    /* The newcomer-to-be: kept alive, its answer whole and acknowledged. */
    const uint32_t server = Open(1, 100, {kGet});
    ASSERT_NE(server, 0u);
    const uint16_t usOldEphemeral = ephemeral;
    ASSERT_EQ(FromServer(server, serverNext, clientNext + toServerOffset, ACK | PSH, FramedAnswer(40)).size(), 1u);
    n += 40;
    FromClient(clientNext, n + 1, ACK);
    /* The giver-to-be: the same, on another port, then the first bytes of its next request. */
    const uint32_t ulGiverIsn = Handshake(500, kClient, 1000);
    std::vector<Seen> out = Send(kClient, kCluster, 1000, 80, 501, ulGiverIsn + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    const Seen syn = out[0];
    out = Send(syn.dst, kReturn, kMapPort, syn.sp, 7000, syn.seq + 1, SYN | ACK);
    ASSERT_EQ(PayloadTo(out, syn.dst), kGet);
    const uint32_t ulGiverNext = 501 + static_cast<uint32_t>(kGet.size());
    out = Send(syn.dst, kReturn, kMapPort, syn.sp, 7001, syn.seq + 1 + static_cast<uint32_t>(kGet.size()),
               ACK | PSH, FramedAnswer(40));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(Send(kClient, kCluster, 1000, 80, ulGiverNext, ulGiverIsn + 41, ACK | PSH, Text("GET /")).size(), 1u)
        << "held and acknowledged";
    FillPlacesFromOthers(EXC_CBR_MAX_WAITING);
    ASSERT_FALSE(HasFatalFailure());
    AgePlaces();

    const std::string next = "GET /b/x HTTP/1.0\r\n\r\n";
    out = FromClient(clientNext, n + 1, ACK | PSH, Text(next));
    ASSERT_EQ(out.size(), 2u) << "the holder's two resets; the request waits, unacknowledged";
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].dst, kClient);
    EXPECT_EQ(out[0].dp, 1000);
    EXPECT_EQ(out[1].flags & RST, RST);
    EXPECT_EQ(out[1].dst, syn.dst);
    EXPECT_EQ(out[1].sp, syn.sp);
    EXPECT_EQ(CountTo(out, kClient), 1u) << "no acknowledgement of the held request";
    EXPECT_EQ(EXC_PWClientHeld(&pexec->proxyWaiting, Wire(kClient)), 1u) << "the newcomer's place";
    EXPECT_TRUE(NoCountWrapped());

    out = FromClient(clientNext, n + 1, ACK | PSH, Text(next));
    ASSERT_EQ(out.size(), 2u) << "the old server's reset and the new server's SYN";
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].dst, server);
    EXPECT_EQ(out[0].sp, usOldEphemeral);
    EXPECT_EQ(out[0].seq, clientNext + toServerOffset) << "at what the old server was sent";
    EXPECT_EQ(out[1].flags, SYN);
    EXPECT_NE(out[1].dst, server);
    const uint32_t newServer = out[1].dst;
    ephemeral = out[1].sp;
    out = FromServer(newServer, 9000, out[1].seq + 1, SYN | ACK);
    EXPECT_EQ(PayloadTo(out, newServer), next) << "the request reaches its server whole";
    EXPECT_TRUE(NoCountWrapped());

    CollectAll();
    ExpectAllGivenBack();
}

/*
 * A chunked POST whose last chunk came past a gap holds a place; the
 * client's retransmission then joins the gap, the held bytes and its FIN in
 * one segment at the cursor (Linux collapses retransmissions so). It goes
 * to the server whole, FIN and all, and the place goes back with the held
 * segment: while the answer flows, the finished connection is no holder, so
 * when the address's later connections fill its share, places running
 * short, they make their own oldest give way, never it, and every count
 * adds up at the end.
 */
TEST_F(CbrFraming, AFinCollapsedOverHeldSegmentsGivesThePlaceBack)
{
    MakePlacesShort();
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t ulFillers = pexec->proxyWaiting.ulTotal;
    const std::string post = "POST /a/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string gap = "5\r\nhello\r\n", end = "0\r\n\r\n";
    const uint32_t q = 2 + static_cast<uint32_t>(post.size());
    const uint16_t sp = 900;
    const uint32_t ulIsn = Handshake(1, kClient, sp);
    const std::optional<Seen> syn = SynIn(Send(kClient, kCluster, sp, 80, 2, ulIsn + 1, ACK | PSH, Text(post)));
    ASSERT_TRUE(syn.has_value());
    ServerModel m;
    m.first = syn->seq + 1;
    ephemeral = syn->sp;
    Deliver(m, Send(kS1, kReturn, kMapPort, syn->sp, 7000, syn->seq + 1, SYN | ACK), kS1);
    ASSERT_EQ(m.got, post);
    Send(kS1, kReturn, kMapPort, syn->sp, 7001, m.Next(), ACK);
    ASSERT_EQ(Send(kClient, kCluster, sp, 80, q + static_cast<uint32_t>(gap.size()), ulIsn + 1, ACK | PSH, Text(end))
                  .size(),
              1u)
        << "held past the gap, acknowledged at it";
    ASSERT_EQ(EXC_PWClientHeld(&pexec->proxyWaiting, Wire(kClient)), 1u);

    std::vector<Seen> out = Send(kClient, kCluster, sp, 80, q, ulIsn + 1, FIN | ACK | PSH, Text(gap + end));
    Deliver(m, out, kS1);
    EXPECT_EQ(m.got, post + gap + end);
    bool bFin = false;
    for (const Seen& seen : out) bFin |= seen.dst == kS1 && (seen.flags & FIN) != 0;
    EXPECT_TRUE(bFin) << "the FIN goes with the bytes";
    EXPECT_EQ(EXC_PWClientHeld(&pexec->proxyWaiting, Wire(kClient)), 0u) << "nothing held: no place";
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, ulFillers);

    /* The answer begins to flow; the address's later connections fill its share, and their newcomer comes. */
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    out = FromServer(kS1, 7001, m.Next() + 1, ACK | PSH, Text(head + "01234"));
    EXPECT_EQ(PayloadTo(out, kClient), head + "01234");
    for (uint16_t i = 0; i < EXC_CBR_MAX_WAITING_PER_CLIENT; i++) {
        const uint16_t spLater = static_cast<uint16_t>(1000 + i);
        const uint32_t ulLater = Handshake(1, kClient, spLater);
        ASSERT_EQ(Send(kClient, kCluster, spLater, 80, 2, ulLater + 1, ACK | PSH, Text("GET /")).size(), 1u);
    }
    AgePlaces();
    const uint32_t ulNewIsn = Handshake(1, kClient, 2000);
    out = Send(kClient, kCluster, 2000, 80, 2, ulNewIsn + 1, ACK | PSH, Text("GET /"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].dp, 1000) << "the address's oldest holder, not the finished connection";
    for (const Seen& seen : out) EXPECT_NE(seen.dst, kS1) << "the finished connection's server is not reset";
    EXPECT_TRUE(NoCountWrapped());

    /* The answer ends and both sides close. */
    out = FromServer(kS1, 7001 + static_cast<uint32_t>(head.size()) + 5, m.Next() + 1, FIN | ACK | PSH, Text("56789"));
    EXPECT_EQ(PayloadTo(out, kClient), "56789");
    const uint32_t ulToClient = ulIsn + 1 + static_cast<uint32_t>(head.size()) + 10;
    out = Send(kClient, kCluster, sp, 80, q + static_cast<uint32_t>((gap + end).size()) + 1, ulToClient + 1, ACK);
    EXPECT_EQ(CountTo(out, kS1), 1u) << "the client's last ACK reaches the server";
    EXPECT_TRUE(NoCountWrapped());
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * Every place is taken by other addresses' clients still sending their
 * first request, and one address opens more connections than its share,
 * each pipelining a request for s1 and a whole next one for s2, and never
 * acknowledging the first answer. Its connections make the oldest holders
 * of all give way only until the address holds its share of places in all,
 * in its share or out of it; the later ones wait, unacknowledged, and
 * nobody else gives way to them. A whole request held behind an answer
 * stays out of its address's share only while that answer moves: once the
 * client shuts its window, or leaves the answer unacknowledged for the hold
 * time (seen on the proxy's tick, since such a client sends nothing), the
 * place counts in the share again, and the address's next newcomer makes
 * its own oldest holder give way.
 */
TEST_F(CbrFraming, AClientThatStopsReadingItsAnswersWaitsInItsAddressesShare)
{
    FillPlacesFromOthers(EXC_CBR_MAX_WAITING);
    ASSERT_FALSE(HasFatalFailure());
    AgePlaces();
    const uint32_t ulShare = EXC_CBR_MAX_WAITING_PER_CLIENT;
    const std::string first = Get("/a/1"), next = Get("/b/2"), answer = Answer("x");
    const uint32_t ulFirstLen = static_cast<uint32_t>(first.size());
    const uint32_t ulEnd = 2 + ulFirstLen + static_cast<uint32_t>(next.size());
    const uint32_t ulConns = ulShare + 16;
    std::vector<uint32_t> isn(ulConns);
    std::vector<Seen> syn(ulConns);
    uint32_t ulOthersReset = 0;
    for (uint32_t i = 0; i < ulConns; i++) {
        const uint16_t sp = static_cast<uint16_t>(1000 + i);
        isn[i] = Handshake(1, kClient, sp);
        std::vector<Seen> out = Send(kClient, kCluster, sp, 80, 2, isn[i] + 1, ACK | PSH, Text(first + next));
        for (const Seen& seen : out) ulOthersReset += (seen.flags & RST) != 0 && seen.dst != kClient ? 1 : 0;
        const std::optional<Seen> s = SynIn(out);
        if (i >= ulShare) {
            EXPECT_TRUE(out.empty()) << "connection " << i << " waits, unacknowledged";
            continue;
        }
        ASSERT_TRUE(s.has_value()) << "connection " << i;
        syn[i] = *s;
        out = Send(kS1, kReturn, kMapPort, syn[i].sp, 7000, syn[i].seq + 1, SYN | ACK);
        EXPECT_EQ(PayloadTo(out, kS1), first) << "connection " << i << ": the next request is held";
    }
    EXPECT_EQ(ulOthersReset, ulShare) << "no more than its share of other addresses' holders give way";
    EXPECT_EQ(EXC_PWClientHeld(&pexec->proxyWaiting, Wire(kClient)), ulShare);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), 0u) << "whole requests behind answers owed";

    /* Each answer passes; the even clients shut their window, the odd ones never acknowledge. */
    for (uint32_t i = 0; i < ulShare; i++) {
        const uint16_t sp = static_cast<uint16_t>(1000 + i);
        std::vector<Seen> out = Send(kS1, kReturn, kMapPort, syn[i].sp, 7001, syn[i].seq + 1 + ulFirstLen, ACK | PSH,
                                     Text(answer));
        EXPECT_EQ(PayloadTo(out, kClient), answer) << "connection " << i;
        if (i % 2 == 0) Send(kClient, kCluster, sp, 80, ulEnd, isn[i] + 1, ACK, {}, 0);
    }
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), ulShare / 2) << "a shut window: in the share";
    /* The answers have not moved for the hold time: on the proxy's tick, with no segment of their pairs. */
    AgePlaces();
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), ulShare) << "every stalled client in the share";

    /* The address's next connection, sending again: its own oldest holder gives way, nobody else's. */
    std::vector<Seen> out =
        Send(kClient, kCluster, 1000 + ulShare, 80, 2, isn[ulShare] + 1, ACK | PSH, Text(first + next));
    ASSERT_EQ(out.size(), 3u) << "the oldest's two resets and the newcomer's SYN";
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].dst, kClient);
    EXPECT_EQ(out[0].dp, 1000);
    EXPECT_EQ(out[1].flags & RST, RST);
    EXPECT_EQ(out[1].sp, syn[0].sp);
    EXPECT_EQ(out[2].flags, SYN);
    EXPECT_TRUE(NoCountWrapped());
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * A holder gives way while its server's window holds back the request kept
 * for it: the reset toward that server is numbered at what the server was
 * sent, not past the bytes still kept, which the server would find outside
 * its window and drop, keeping its connection, orphaned.
 */
TEST_F(CbrFraming, AGiveWaysResetReachesTheServerAtWhatItWasSent)
{
    MakePlacesShort();
    ASSERT_FALSE(HasFatalFailure());
    const std::string piece = "GET /a/1 HTTP/1.1\r\n", first = piece + "Host: x\r\n\r\n";
    const uint32_t ulIsn = Handshake(1, kClient, 1000);
    ASSERT_EQ(Send(kClient, kCluster, 1000, 80, 2, ulIsn + 1, ACK | PSH, Text(piece)).size(), 1u);
    const std::optional<Seen> syn = SynIn(Send(kClient, kCluster, 1000, 80, 2 + static_cast<uint32_t>(piece.size()),
                                               ulIsn + 1, ACK | PSH, Text(first.substr(piece.size()))));
    ASSERT_TRUE(syn.has_value());
    ServerModel m;
    m.first = syn->seq + 1;
    ephemeral = syn->sp;
    /* The server's window takes the request's first packet only. */
    Deliver(m, FromServer(kS1, 7000, syn->seq + 1, SYN | ACK, {}, static_cast<uint16_t>(piece.size())), kS1);
    ASSERT_LT(m.Next(), syn->seq + 1 + static_cast<uint32_t>(first.size())) << "the window holds bytes back";
    /* The start of its next request, held in the address's share; the share fills. */
    const uint32_t ulNext = 2 + static_cast<uint32_t>(first.size());
    ASSERT_EQ(Send(kClient, kCluster, 1000, 80, ulNext, ulIsn + 1, ACK | PSH, Text("GET /")).size(), 1u);
    for (uint16_t i = 1; i < EXC_CBR_MAX_WAITING_PER_CLIENT; i++) {
        const uint16_t sp = static_cast<uint16_t>(1000 + i);
        const uint32_t ulLater = Handshake(1, kClient, sp);
        ASSERT_EQ(Send(kClient, kCluster, sp, 80, 2, ulLater + 1, ACK | PSH, Text("GET /")).size(), 1u);
    }
    ASSERT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), EXC_CBR_MAX_WAITING_PER_CLIENT);
    AgePlaces();
    const uint32_t ulNewIsn = Handshake(1, kClient, 2000);
    const std::vector<Seen> out = Send(kClient, kCluster, 2000, 80, 2, ulNewIsn + 1, ACK | PSH, Text("GET /"));
    ASSERT_EQ(out.size(), 3u) << "the holder's two resets and the newcomer's ACK";
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].dp, 1000);
    EXPECT_EQ(out[1].flags & RST, RST);
    EXPECT_EQ(out[1].dst, kS1);
    EXPECT_EQ(out[1].sp, syn->sp);
    EXPECT_EQ(out[1].seq, m.Next()) << "at what the server was sent, inside its window";
    EXPECT_EQ(out[2].flags, ACK);
    EXPECT_TRUE(NoCountWrapped());
    CollectAll();
    ExpectAllGivenBack();
}

}  // namespace

namespace {

bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

/*
 * A server's receiving side as the window test below needs it: what it was
 * sent, and which segments it accepts (RFC 9293, 3.10.7.4): with its window
 * closed only an empty segment at its next number, else one that begins
 * within the window. What it accepts moves its view of the client's
 * acknowledgement and window.
 */
struct WindowedServer {
    ServerModel request;
    uint32_t sentEnd = 0;  /* past the highest byte sent to it */
    uint16_t window = 0;   /* its receiving window */
    uint32_t clientAck = 0, clientEdge = 0;
    bool pastSent = false; /* a segment numbered past what it was sent */

    bool Accepts(const Seen& s) const
    {
        const uint32_t ulAhead = s.seq - request.Next();
        if (window == 0) return s.payload.empty() && ulAhead == 0;
        return ulAhead < window;
    }
    void Take(const std::vector<Seen>& out, uint32_t server)
    {
        for (const Seen& s : out) {
            if (s.dst != server) continue;
            pastSent = pastSent || SeqBefore(sentEnd, s.seq);
            const uint32_t ulEnd = s.seq + static_cast<uint32_t>(s.payload.size());
            if (SeqBefore(sentEnd, ulEnd)) sentEnd = ulEnd;
            if (!Accepts(s)) continue;
            const uint32_t ulBefore = request.Next();
            request.Take(s.seq, s.payload);
            window = static_cast<uint16_t>(window - (request.Next() - ulBefore));
            if ((s.flags & ACK) != 0 && !SeqBefore(s.ack, clientAck)) {
                clientAck = s.ack;
                clientEdge = s.ack + s.window;
            }
        }
    }
};

}  // namespace

/*
 * A pipelining client's next request for the same server goes behind the
 * answer owed, kept, as far as the server's window of 600 allows: the rest
 * waits until the server reads. The client acknowledges the long answer at
 * its own next byte, past the bytes held back: with bare ACKs, passed on,
 * or on segments dropped past a gap, for which the executor sends its own.
 * Each reaches the server numbered at what the server was sent, inside its
 * closed window, so the answer goes on past the client's first window; then
 * the server reads, and the rest of the request goes, every byte once.
 */
TEST_F(CbrFraming, AcksPastBytesHeldBackReachTheServerAtWhatItWasSent)
{
    const std::string a1 = Get("/a/1");
    const std::string head = "GET /a/2 HTTP/1.1\r\nHost: x\r\nX-Pad: ", tail = "\r\n\r\n";
    const std::string a2 = head + std::string(900 - head.size() - tail.size(), 'p') + tail;
    const std::string answer = Answer(std::string(20000, 'r'));
    for (const bool bPastGap : {false, true}) {
        SCOPED_TRACE(bPastGap ? "segments past a gap: the executor's own ACKs" : "bare ACKs, passed on");
        ASSERT_EQ(Open(1, 100, {a1}), kS1);
        WindowedServer srv;
        srv.request.first = s0 + 1;
        srv.request.Take(s0 + 1, Text(a1));
        srv.sentEnd = srv.request.Next();
        srv.window = 600;
        FromServerWindow(kS1, serverNext, srv.request.Next(), ACK, srv.window);
        uint32_t q = clientNext;
        for (size_t i = 0; i < a2.size(); i += 300) {
            srv.Take(Client(q, a2.substr(i, 300)), kS1);
            q += 300;
        }
        EXPECT_EQ(srv.request.got, a1 + a2.substr(0, 600)) << "as far as the window allows";
        ASSERT_EQ(srv.window, 0) << "the server reads nothing before its answer is out";

        uint32_t next1 = serverNext;
        std::string toClient;
        srv.clientEdge = serverNext + TcpFields{}.window;
        for (int round = 0; round < 64 && toClient.size() < answer.size(); round++) {
            /* The server sends what the client's window, as it knows it, allows. */
            while (SeqBefore(next1, srv.clientEdge) && next1 - serverNext < answer.size()) {
                const size_t ulFrom = next1 - serverNext;
                const size_t ulLen = std::min<size_t>({1000, answer.size() - ulFrom, srv.clientEdge - next1});
                std::vector<Seen> out =
                    FromServer(kS1, next1, srv.request.Next(), ACK | PSH, Text(answer.substr(ulFrom, ulLen)), 0);
                next1 += static_cast<uint32_t>(ulLen);
                toClient += PayloadTo(out, kClient);
            }
            const uint32_t ulAck = n + 1 + static_cast<uint32_t>(toClient.size());
            srv.Take(bPastGap ? FromClient(q + 7, ulAck, ACK | PSH, Text("GET /")) : FromClient(q, ulAck, ACK), kS1);
        }
        EXPECT_FALSE(srv.pastSent) << "no segment numbered past what the server was sent";
        EXPECT_EQ(toClient.size(), answer.size()) << "the answer goes on past the client's first window";
        EXPECT_TRUE(toClient == answer);

        /* The server has written its answer and reads: its window opens, and the rest of the request goes. */
        srv.window = 600;
        srv.Take(FromServerWindow(kS1, next1, srv.request.Next(), ACK, srv.window), kS1);
        EXPECT_EQ(srv.request.got, a1 + a2) << "every byte once, in order";
        EXPECT_TRUE(srv.request.consistent);
        EXPECT_FALSE(srv.pastSent);
        FromServer(kS1, next1, srv.request.Next(), ACK);
        Close(q);
    }
}

namespace {

/*
 * The right edge of the window the executor advertises never moves left,
 * toward the client or a server, whether the segment is its own or a
 * translated one (the peer sees both), and every byte still arrives once:
 *  - the executor's own ACK of a kept-alive request that moves to a server
 *    whose connection is not open yet, after the first server's window of
 *    65,535 was passed to the client (it carried the template's 1,024);
 *  - a server's window of 200, passed on with the server's ACK of the
 *    request, after the executor's own SYN-ACK and ACK of the request's
 *    first piece gave the client the template's 1,024;
 *  - our ACK to a repeated SYN-ACK, after the request went to the server
 *    with the client's window of 8,192 (it carried the template's 1,024).
 */
class CbrEdges : public CbrFraming {
public:
    /* Every segment that left goes past the watches of the client's and both servers' edges. */
    std::vector<Seen> W(std::vector<Seen> out)
    {
        for (EdgeWatch* pw : {&toClient, &toS1, &toS2}) pw->Watch(out);
        return out;
    }
    /* The handshake and the request in pieces, watched: the executor's SYN to a server. */
    Seen Request(const std::vector<std::string>& pieces)
    {
        std::vector<Seen> out = W(FromClient(1, 0, SYN));
        EXPECT_EQ(out.size(), 1u);
        n = out.empty() ? 0 : out[0].seq;
        W(FromClient(2, n + 1, ACK));
        clientNext = 2;
        for (const std::string& piece : pieces) {
            out = W(FromClient(clientNext, n + 1, ACK | PSH, Text(piece)));
            clientNext += static_cast<uint32_t>(piece.size());
        }
        const std::optional<Seen> syn = SynIn(out);
        EXPECT_TRUE(syn.has_value());
        if (!syn.has_value()) return Seen{};
        ephemeral = syn->sp;
        s0 = syn->seq;
        return *syn;
    }
    EdgeWatch toClient{kClient}, toS1{kS1}, toS2{kS2};
};

void MovedToAServerNotOpenYet(CbrEdges& t)
{
    const std::string a1 = Get("/a/1"), b2 = Get("/b/2");
    const Seen syn = t.Request({a1});
    ServerModel s1{syn.seq + 1};
    t.Deliver(s1, t.W(t.FromServer(kS1, 100, syn.seq + 1, SYN | ACK, {}, 65535)), kS1);
    const std::string answer = Answer("x");
    std::vector<Seen> out = t.W(t.FromServer(kS1, 101, s1.Next(), ACK | PSH, Text(answer), 65535));
    EXPECT_EQ(PayloadTo(out, kClient), answer);
    t.clientAck = t.n + 1 + static_cast<uint32_t>(answer.size());
    out = t.W(t.Client(t.clientNext, b2));
    /* The next request's start comes before s2 answered our SYN: held, and our ACK. */
    const uint32_t ulNext = t.clientNext + static_cast<uint32_t>(b2.size());
    EXPECT_EQ(CountTo(t.W(t.Client(ulNext, "GET /")), kClient), 1u);
    const std::optional<uint32_t> syn2 = t.AcceptMove(out, kS2, 7000);
    ASSERT_TRUE(syn2.has_value()) << "the request moves to s2";
    t.W(out);
    ServerModel s2{*syn2 + 1};
    t.Deliver(s2, out, kS2);
    EXPECT_EQ(s1.got, a1);
    EXPECT_EQ(s2.got, b2);
    EXPECT_TRUE(s1.consistent && s2.consistent);
    t.Close(ulNext + 5);
}

void ServerWindowBelowTheTemplates(CbrEdges& t)
{
    const Seen syn = t.Request({"GET /a/x HTTP/1.1\r\nHo", "st: x\r\n\r\n"});
    ServerModel s1{syn.seq + 1};
    t.Deliver(s1, t.W(t.FromServer(kS1, 100, syn.seq + 1, SYN | ACK, {}, 200)), kS1);
    std::vector<Seen> out = t.W(t.FromServer(kS1, 101, s1.Next(), ACK, {}, 200));
    EXPECT_EQ(CountTo(out, kClient), 1u) << "the server's ACK, passed on";
    const std::string answer = Answer("x");
    out = t.W(t.FromServer(kS1, 101, s1.Next(), ACK | PSH, Text(answer), 200));
    EXPECT_EQ(PayloadTo(out, kClient), answer);
    EXPECT_EQ(s1.got, "GET /a/x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(s1.consistent);
    t.clientAck = t.n + 1 + static_cast<uint32_t>(answer.size());
    t.Close(t.clientNext);
}

void RepeatedSynAck(CbrEdges& t)
{
    const std::string a1 = Get("/a/1");
    const Seen syn = t.Request({a1});
    ServerModel s1{syn.seq + 1};
    t.Deliver(s1, t.W(t.FromServer(kS1, 100, syn.seq + 1, SYN | ACK)), kS1);
    t.W(t.FromServer(kS1, 101, s1.Next(), ACK));
    std::vector<Seen> out = t.W(t.FromServer(kS1, 100, syn.seq + 1, SYN | ACK));
    EXPECT_EQ(CountTo(out, kS1), 1u) << "our ACK, once more";
    EXPECT_EQ(t.Deliver(s1, out, kS1), 1u);
    const std::string answer = Answer("x");
    out = t.W(t.FromServer(kS1, 101, s1.Next(), ACK | PSH, Text(answer)));
    EXPECT_EQ(PayloadTo(out, kClient), answer);
    EXPECT_EQ(s1.got, a1) << "the request once";
    EXPECT_TRUE(s1.consistent);
    t.clientAck = t.n + 1 + static_cast<uint32_t>(answer.size());
    t.Close(t.clientNext);
}

}  // namespace

TEST_F(CbrEdges, NoSegmentMovesTheRightEdgeLeft)
{
    const struct {
        const char* name;
        void (*pfn)(CbrEdges&);
    } cases[] = {
        {"a kept-alive request moves to a server not open yet", MovedToAServerNotOpenYet},
        {"a server's window below the template's", ServerWindowBelowTheTemplates},
        {"our ACK to a repeated SYN-ACK", RepeatedSynAck},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toClient = EdgeWatch{kClient};
        toS1 = EdgeWatch{kS1};
        toS2 = EdgeWatch{kS2};
        c.pfn(*this);
    }
}
