/*
 * The content-routing proxy's sequence numbers and acknowledgements on the
 * memory backend: what the executor's own ACKs to the client cover, a FIN
 * that overtakes the request, segments without ACK, a server that keeps its
 * window shut, late ACKs toward the client, and requests the parser cannot
 * read whole.
 */
#include "EXC_Commands.h"
#include "EXC_Rule.h"
#include "cbr_proxy_fixture.h"

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using namespace cbrfix;

bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

/*
 * The client's bytes outrun the server's window: only what the window takes
 * goes on, and a delayed duplicate of the client's SYN gets an ACK that
 * leaves the rest to the client, which sends it again, again as far as the
 * window reaches.
 */
TEST_F(CbrProxyKept, ChallengeAckCoversOnlyWhatTheServerHas)
{
    /* Every new connection has a sending state: one that finds none free sends no request (CbrProxyLoad). */
    {
        const uint32_t server = Open(1, 100, {kGet});
        ASSERT_NE(server, 0u);
        const uint32_t ulRequestEnd = clientNext + toServerOffset;
        ASSERT_EQ(FromServerWindow(server, serverNext, ulRequestEnd, ACK, 600).size(), 1u);
        /* Bytes that begin no request (a run of letters might begin a long method, held for its space). */
        const Bytes first(500, ' ');
        const Bytes second(500, 'y');
        ASSERT_EQ(CountTo(FromClient(clientNext, n + 1, ACK | PSH, first), server), 1u);
        std::vector<Seen> out = FromClient(clientNext + 500, n + 1, ACK | PSH, second);
        ASSERT_EQ(CountTo(out, server), 1u);
        EXPECT_EQ(out[0].payload, Bytes(100, 'y')) << "cut where the server's window of 600 ends";
        out = FromServerWindow(server, serverNext, ulRequestEnd + 600, ACK, 100);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, clientNext + 600);

        out = FromClient(1, 0, SYN);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, ACK);
        EXPECT_EQ(out[0].dst, kClient);
        EXPECT_EQ(out[0].ack, clientNext + 600) << "not the bytes past the server's window";

        out = FromClient(clientNext + 600, n + 1, ACK | PSH, Bytes(400, 'y'));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].dst, server);
        EXPECT_EQ(out[0].seq, ulRequestEnd + 600) << "the client's retransmission, as far as the window reaches";
        EXPECT_EQ(out[0].payload, Bytes(100, 'y'));
        FromClient(clientNext + 1000, n + 1, RST);
        ExpectAllGivenBack();
    }
}

/*
 * The executor's own segments to the server stand for the client: they carry
 * the window the client last advertised, never the template's 1,024 (which
 * would move the right edge the client gave the server left and hold a long
 * answer to 1,024 bytes a round trip), nor the older one a kept request
 * packet came with. A client that shrinks its window (2,920 or 0 here, from
 * the 8,192 its request came with) does not move the edge the server was
 * already given left: the window reaches to it. Its ACK: the client
 * acknowledges the answer on a segment dropped past a gap, which only the
 * executor's ACK can tell the server. A kept packet: the server lost the
 * request's second piece, and the timer sends it again after the client
 * acknowledged the answer's start.
 */
TEST_F(CbrProxyKept, TheExecutorsSegmentsToTheServerCarryTheClientsWindow)
{
    /* The window from ulAcked answer bytes on that keeps the edge the request's segments gave the server. */
    const auto HeldWindow = [](uint16_t usWindow, uint32_t ulAcked) {
        const uint32_t ulHeld = TcpFields{}.window - ulAcked;
        return static_cast<uint16_t>(usWindow > ulHeld ? usWindow : ulHeld);
    };
    for (const uint16_t usWindow : {uint16_t{60000}, uint16_t{2920}, uint16_t{0}}) {
        SCOPED_TRACE(usWindow);
        {
            SCOPED_TRACE("a kept packet sent again");
            const uint32_t server = Open(1, 100, kTwoPieces);
            ASSERT_NE(server, 0u);
            const uint32_t ulFirstEnd = s0 + 1 + static_cast<uint32_t>(kTwoPieces[0].size());
            const Bytes start = Text("HTTP/1.1 200 OK\r\n");
            ASSERT_EQ(FromServer(server, serverNext, ulFirstEnd, ACK | PSH, start).size(), 1u);
            const uint32_t ulClientAck = n + 1 + static_cast<uint32_t>(start.size());
            /* The kept request went with the window of the client's request segments, from the answer's start. */
            const uint16_t usHeld = HeldWindow(usWindow, static_cast<uint32_t>(start.size()));
            std::vector<Seen> out = FromClient(clientNext, ulClientAck, ACK, {}, usWindow);
            ASSERT_EQ(out.size(), 1u) << "passed on";
            EXPECT_EQ(out[0].window, usHeld);
            out = Tick(2);
            ASSERT_EQ(CountTo(out, server), 1u) << "the timer";
            EXPECT_EQ(out[0].payload, Text(kTwoPieces[1]));
            EXPECT_EQ(out[0].ack, serverNext + start.size()) << "the client's acknowledgement";
            EXPECT_EQ(out[0].window, usHeld) << "the client's window, not the one the packet came with";
            FromClient(clientNext, ulClientAck, RST);
            ExpectAllGivenBack();
        }
        {
            SCOPED_TRACE("the executor's ACK");
            const uint32_t server = Open(1, 100, {kGet});
            ASSERT_NE(server, 0u);
            const Bytes answer = FramedAnswer(1000);
            EXPECT_EQ(FromServer(server, serverNext, clientNext + toServerOffset, ACK | PSH, answer).size(), 1u);
            const uint32_t ulClientAck = n + 1 + static_cast<uint32_t>(answer.size());
            std::vector<Seen> out = FromClient(clientNext + 7, ulClientAck, ACK | PSH, Text("GET /"), usWindow);
            ASSERT_EQ(CountTo(out, server), 1u) << "the executor's ACK";
            const Seen& ack = out[0].dst == server ? out[0] : out[1];
            EXPECT_EQ(ack.flags, ACK);
            EXPECT_EQ(ack.ack, serverNext + answer.size()) << "the client's acknowledgement";
            EXPECT_EQ(ack.window, HeldWindow(usWindow, static_cast<uint32_t>(answer.size()))) << "the client's window";
            FromClient(clientNext, ulClientAck, RST);
            ExpectAllGivenBack();
        }
    }
}

/*
 * The executor's own ACK to the client carries the server's window, and a
 * window the server closed stays closed: the client must not send into it.
 * Only the edge the executor itself gave the client holds: it acknowledged
 * the request with the template's 1,024, so a smaller window at that point
 * (the server's 0 or 600) reaches that edge.
 */
TEST_F(CbrProxyKept, TheExecutorsAckToTheClientCarriesTheServersWindow)
{
    for (const uint16_t usWindow : {uint16_t{0}, uint16_t{600}, uint16_t{65535}}) {
        SCOPED_TRACE(usWindow);
        const uint32_t server = Open(1, 100, {kGet});
        ASSERT_NE(server, 0u);
        std::vector<Seen> out = FromServerWindow(server, serverNext, clientNext + toServerOffset, ACK, usWindow);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].window, std::max<uint16_t>(usWindow, 1024)) << "the server's own ACK, passed on";
        /* A delayed duplicate of the client's SYN: the executor answers it with its own ACK. */
        out = FromClient(1, 0, SYN);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, ACK);
        EXPECT_EQ(out[0].dst, kClient);
        EXPECT_EQ(out[0].window, std::max<uint16_t>(usWindow, 1024)) << "the server's window, closed or open";
        FromClient(clientNext, n + 1, RST);
        ExpectAllGivenBack();
    }
}

/* A half-closing client's FIN overtakes the request's last segment: it waits, and the client gets its answer. */
TEST_F(CbrProxy, FinAheadOfTheLastRequestSegmentWaitsForIt)
{
    const struct {
        const char* name;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a request in one segment", {kGet}},
        {"the second of two segments", kTwoPieces},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t cIsn = 500;
        n = Handshake(cIsn);
        std::vector<uint32_t> at;
        std::string all;
        for (const std::string& piece : c.pieces) {
            at.push_back(cIsn + 1 + static_cast<uint32_t>(all.size()));
            all += piece;
        }
        const uint32_t fin = cIsn + 1 + static_cast<uint32_t>(all.size());
        for (size_t i = 0; i + 1 < c.pieces.size(); i++)
            ASSERT_EQ(FromClient(at[i], n + 1, ACK | PSH, Text(c.pieces[i])).size(), 1u);
        std::vector<Seen> out = FromClient(fin, n + 1, FIN | ACK);
        for (const Seen& s : out) {
            EXPECT_EQ(s.flags & FIN, 0) << "the executor sends no FIN of its own";
            EXPECT_TRUE(SeqBefore(s.ack, fin + 1)) << "nor acknowledges the FIN past the gap";
        }
        out = FromClient(at.back(), n + 1, ACK | PSH, Text(c.pieces.back()));
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].flags, SYN) << "the request is complete, the FIN behind it";
        const uint32_t server = out[0].dst;
        ephemeral = out[0].sp;
        s0 = out[0].seq;
        out = FromServer(server, 900, s0 + 1, SYN | ACK);
        EXPECT_EQ(PayloadTo(out, server), all);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().flags & FIN, FIN) << "the client's FIN follows the request to the server";
        const uint32_t toServer = s0 + 1 + static_cast<uint32_t>(all.size()) + 1;
        out = FromServer(server, 901, toServer, ACK | PSH, Text("HTTP/1.0 200 OK\r\n\r\nhi"));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].dst, kClient);
        EXPECT_EQ(out[0].payload, Text("HTTP/1.0 200 OK\r\n\r\nhi")) << "the client gets the answer";
        EXPECT_EQ(out[0].ack, fin + 1);
        out = FromServer(server, 901 + 21, toServer, FIN | ACK);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags & FIN, FIN);
        ASSERT_EQ(FromClient(fin + 1, n + 1 + 22, ACK).size(), 1u);
        CollectAll();
        ExpectAllGivenBack();
    }
    {
        SCOPED_TRACE("the next request of a kept-alive connection at rest");
        const uint32_t first = Open(1, 100, {kGet});
        ASSERT_NE(first, 0u);
        ASSERT_EQ(FromServer(first, serverNext, clientNext + toServerOffset, ACK | PSH, FramedAnswer(40)).size(), 1u);
        const std::string next = "GET /b/ HTTP/1.0\r\nHost: x\r\n\r\n";
        const uint32_t fin = clientNext + static_cast<uint32_t>(next.size());
        std::vector<Seen> out = FromClient(fin, n + 41, FIN | ACK);
        /* Only its acknowledgement of the answer goes on, in the executor's own ACK. */
        EXPECT_LE(CountTo(out, first), 1u) << "the FIN waits for the bytes before it";
        EXPECT_EQ(PayloadTo(out, first), "");
        for (const Seen& s : out) EXPECT_EQ(s.flags & FIN, 0);
        out = FromClient(clientNext, n + 41, ACK | PSH, Text(next));
        EXPECT_EQ(PayloadTo(out, first), "") << "the request is not taken for the tail of a closing stream";
        const Seen* psyn = nullptr;
        for (const Seen& s : out) psyn = s.flags == SYN ? &s : psyn;
        ASSERT_NE(psyn, nullptr) << "routed anew";
        const uint32_t second = psyn->dst;
        ASSERT_NE(second, first);
        ephemeral = psyn->sp;
        const uint32_t s1 = psyn->seq;
        EXPECT_EQ(CountTo(FromClient(fin, n + 41, FIN | ACK), first), 0u) << "the client's FIN again, behind it";
        out = FromServer(second, 9000, s1 + 1, SYN | ACK);
        EXPECT_EQ(PayloadTo(out, second), next);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().flags & FIN, FIN) << "the FIN follows the request";
        out = FromServer(second, 9001, s1 + 2 + static_cast<uint32_t>(next.size()), ACK | PSH,
                         Text("HTTP/1.0 200 OK\r\n\r\nhi"));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].dst, kClient);
        EXPECT_EQ(out[0].seq, n + 41) << "the client gets the answer";
        EXPECT_EQ(out[0].ack, fin + 1);
        FromClient(fin + 1, n + 41 + 21, RST);
        CollectAll();
        ExpectAllGivenBack();
    }
}

/* Past the handshake a client segment without ACK is dropped before anything is acknowledged, kept or passed. */
TEST_F(CbrProxyKept, SegmentWithoutAckIsDropped)
{
    {
        SCOPED_TRACE("while the request is collected");
        n = Handshake(1);
        EXPECT_TRUE(FromClient(2, 0, PSH, Text(kGet)).empty());
        EXPECT_TRUE(FromClient(2, 0, FIN).empty()) << "a FIN without ACK too";
        EXPECT_EQ(pexec->proxyWaiting.ulTotal, 0u) << "nothing held";
        std::vector<Seen> out = FromClient(2, n + 1, ACK | PSH, Text(kGet));
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].flags, SYN);
        const uint32_t server = out[0].dst;
        ephemeral = out[0].sp;
        s0 = out[0].seq;
        out = FromServer(server, 100, s0 + 1, SYN | ACK);
        EXPECT_EQ(PayloadTo(out, server), kGet);
        EXPECT_EQ(out.back().flags & FIN, 0);
        FromClient(2 + static_cast<uint32_t>(kGet.size()), n + 1, RST);
        ExpectAllGivenBack();
    }
    {
        SCOPED_TRACE("while the server connection opens");
        const uint32_t server = UpToTheSyn({kGet});
        ASSERT_NE(server, 0u);
        EXPECT_TRUE(FromClient(clientNext, 0, PSH, Text("0123456789")).empty());
        std::vector<Seen> out = FromServer(server, 100, s0 + 1, SYN | ACK);
        EXPECT_EQ(PayloadTo(out, server), kGet) << "the segment without ACK was not kept";
        FromServer(server, 101, s0 + 1 + static_cast<uint32_t>(kGet.size()), ACK);
        EXPECT_TRUE(Tick(4).empty()) << "nor is it sent later";
        FromClient(clientNext, n + 1, RST);
        ExpectAllGivenBack();
    }
    {
        SCOPED_TRACE("spliced");
        const uint32_t server = Open(1, 100, {kGet});
        ASSERT_NE(server, 0u);
        /* Bytes that begin no request ("abc" could still begin a method, and would be held). */
        EXPECT_TRUE(FromClient(clientNext, 0, PSH, Text("{b}")).empty());
        std::vector<Seen> out = FromClient(clientNext, n + 1, ACK | PSH, Text("{b}"));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].dst, server);
        EXPECT_EQ(out[0].seq, clientNext + toServerOffset) << "no cursor moved";
        EXPECT_EQ(out[0].flags & ACK, ACK);
        FromClient(clientNext + 3, n + 1, RST);
        ExpectAllGivenBack();
    }
}

/*
 * A server that keeps its window shut but answers the probes is kept as
 * long as it answers; the request goes when the window opens. One that
 * stops answering is given up after the tries.
 */
TEST_F(CbrProxyKept, ZeroWindowProbesCountOnlyWhenUnanswered)
{
    const struct {
        const char* name;
        uint32_t answerTicks; /* half seconds during which the server answers each probe */
        bool reset;
    } cases[] = {
        {"answered for 65 s, then the window opens", 130, false},
        {"never answered", 0, true},
        {"answered for 60 s, then silent", 120, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t server = UpToTheSyn({kGet});
        ASSERT_NE(server, 0u);
        std::vector<Seen> out = FromServerWindow(server, 100, s0 + 1, SYN | ACK, 0);
        ASSERT_EQ(CountTo(out, server), 1u);
        EXPECT_TRUE(out[0].payload.empty()) << "an ACK alone into the closed window";
        uint32_t ulProbes = 0;
        uint32_t ulResetAt = 0;
        const uint32_t ulLimit = c.reset ? 400 : c.answerTicks;
        for (uint32_t t = 1; t <= ulLimit && ulResetAt == 0; t++) {
            out = Tick(1);
            for (const Seen& s : out) ulResetAt = (s.flags & RST) != 0 ? t : ulResetAt;
            if (ulResetAt != 0 || CountTo(out, server) == 0) continue;
            ulProbes++;
            if (t > c.answerTicks) continue;
            EXPECT_EQ(CountTo(FromServerWindow(server, 101, s0 + 1, ACK, 0), server), 0u)
                << "an answered probe tells of no loss: nothing goes again at once";
        }
        if (!c.reset) {
            EXPECT_EQ(ulResetAt, 0u) << "no reset while the server answers";
            EXPECT_GE(ulProbes, 20u) << "probed all along";
            ServerModel m;
            m.first = s0 + 1;
            Deliver(m, FromServerWindow(server, 101, s0 + 1, ACK, 8192), server);
            EXPECT_EQ(m.got, kGet) << "the request goes as the window opens";
            FromServer(server, 101, m.Next(), ACK);
            FromClient(clientNext, n + 1, RST);
        } else {
            EXPECT_GT(ulResetAt, c.answerTicks) << "a reset once the server stops answering, not before";
            EXPECT_EQ(Records(), 0u);
        }
        EXPECT_TRUE(Tick(10).empty());
        ExpectAllGivenBack();
    }
}

/*
 * A segment toward the client never acknowledges less than the client was
 * given: the higher one goes. A late bare ACK that would tell the client
 * nothing (raised, a duplicate ACK it counts toward a fast retransmit) does
 * not go, unless its window opens further than the client was given.
 */
TEST_F(CbrProxy, AckTowardTheClientNeverGoesBelowOneGiven)
{
    const struct {
        const char* name;
        uint32_t below; /* how far below the request's end the server's late ACK lies */
        size_t bytes;   /* answer bytes it carries */
        uint16_t window;
        bool passes;
    } cases[] = {
        {"a late ACK alone", static_cast<uint32_t>(kGet.size()), 0, TcpFields{}.window, false},
        {"a late ACK that opens the window further", static_cast<uint32_t>(kGet.size()), 0, 16384, true},
        {"answer bytes with a late ACK", 10, 7, TcpFields{}.window, true},
        {"an ACK at the highest given", 0, 0, TcpFields{}.window, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t server = Open(1, 100, {kGet});
        ASSERT_NE(server, 0u);
        const uint32_t ulRequestEnd = clientNext + toServerOffset;
        std::vector<Seen> out = FromServer(server, serverNext, ulRequestEnd, ACK | PSH, Bytes(10, 'r'));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, clientNext);
        out = FromServer(server, serverNext + 10, ulRequestEnd - c.below, c.bytes > 0 ? (ACK | PSH) : ACK,
                         Bytes(c.bytes, 's'), c.window);
        ASSERT_EQ(out.size(), c.passes ? 1u : 0u);
        if (c.passes) {
            EXPECT_EQ(out[0].dst, kClient);
            EXPECT_EQ(out[0].seq, n + 11);
            EXPECT_EQ(out[0].ack, clientNext) << "raised to what the client was given";
            EXPECT_EQ(out[0].window, c.window);
        }
        FromClient(clientNext, n + 11 + static_cast<uint32_t>(c.bytes), RST);
        ExpectAllGivenBack();
    }
}

/*
 * A request with more header lines than the parser's table holds cannot be
 * read by the rules: it is refused with a reset and reaches no server. One
 * that fits goes where its rules send it.
 */
class CbrProxyRules : public CbrProxy {
public:
    void SetUp() override
    {
        CbrProxy::SetUp();
        for (MemoryPool* pmp : {&pexec->mpPatternNodes, &pexec->mpRules, &pexec->mpServerLinks})
            EXC_MPCheckSpace(pmp, 1, EXC_MP_LOCK_CONFIG);
        Rule* prule = nullptr;
        ASSERT_EQ(EXC_PInsertRule(pport, "to-b", &prule), EXC_OK);
        RulePayload pl;
        std::memset(&pl, 0, sizeof(pl));
        pl.SetRuleType = 1;
        pl.RuleType = EXC_RULE_CONTENT;
        pl.SetPattern = 1;
        std::snprintf(pl.Pattern, sizeof(pl.Pattern), "URI=/b/*");
        pl.SetPriority = 1;
        pl.Priority = 1;
        ASSERT_EQ(EXC_RUpdateRule(prule, &pl), EXC_OK);
        ServerLink* plink = nullptr;
        ASSERT_EQ(EXC_RUseServer(prule, 22, &plink), EXC_OK);
        kl_mem_clear_records();
    }
};

TEST_F(CbrProxyRules, RequestWithMoreHeaderLinesThanTheParserHoldsIsRefused)
{
    const struct {
        const char* name;
        int lines;
        bool refused;
    } cases[] = {
        {"300 header lines", 300, true},
        {"199 header lines", 199, false},
    };
    for (const auto& c : cases) {
        std::string request = "GET /b/x HTTP/1.0\r\n";
        for (int i = 0; i < c.lines; i++) request += "H" + std::to_string(i) + ": v\r\n";
        request += "\r\n";
        /* Twice: the port's round robin alone cannot send both to s2. */
        for (int k = 0; k < 2; k++) {
            SCOPED_TRACE(std::string(c.name) + (k == 0 ? ", first" : ", second"));
            n = Handshake(1);
            uint32_t q = 2;
            std::vector<Seen> all;
            for (size_t at = 0; at < request.size(); at += 900) {
                const std::string piece = request.substr(at, 900);
                for (const Seen& s : FromClient(q, n + 1, ACK | PSH, Text(piece))) all.push_back(s);
                q += static_cast<uint32_t>(piece.size());
            }
            ASSERT_FALSE(all.empty());
            const Seen& last = all.back();
            if (c.refused) {
                EXPECT_EQ(last.dst, kClient);
                EXPECT_EQ(last.flags & RST, RST) << "refused with a reset";
                EXPECT_EQ(CountTo(all, kS1) + CountTo(all, kS2), 0u) << "no server hears of it";
            } else {
                EXPECT_EQ(last.flags, SYN);
                EXPECT_EQ(last.dst, kS2) << "the rule for /b/ chooses";
                FromClient(q, n + 1, RST);
            }
            CollectAll();
            ExpectAllGivenBack();
        }
    }
}

/*
 * The same on a kept-alive connection, the request written while the answer
 * before it is still owed: it waits, held, without cutting that answer; once
 * the client has the answer whole, the client and the server connection are
 * reset and no server hears of the request.
 */
TEST_F(CbrProxyRules, KeptAliveRequestWithMoreHeaderLinesThanTheParserHoldsIsRefused)
{
    std::string request = "GET /b/x HTTP/1.0\r\n";
    for (int i = 0; i < 300; i++) request += "H" + std::to_string(i) + ": v\r\n";
    request += "\r\n";
    const uint32_t server = Open(1, 100, {kGet});
    ASSERT_NE(server, 0u);
    std::vector<Seen> out = FromClient(clientNext, n + 1, ACK | PSH, Text(request));
    EXPECT_EQ(CountTo(out, kS1) + CountTo(out, kS2), 0u) << "held while the answer is owed";
    for (const Seen& s : out) EXPECT_EQ(s.flags & RST, 0);
    const Bytes answer = FramedAnswer(40);
    out = FromServer(server, serverNext, clientNext + toServerOffset, ACK | PSH, answer);
    EXPECT_EQ(PayloadTo(out, kClient), std::string(answer.begin(), answer.end())) << "the answer is not cut";
    out = FromClient(clientNext + static_cast<uint32_t>(request.size()), n + 1 + 40, ACK);
    bool bClientReset = false;
    bool bServerReset = false;
    for (const Seen& s : out) {
        bClientReset = bClientReset || (s.dst == kClient && (s.flags & RST) != 0);
        bServerReset = bServerReset || (s.dst == server && (s.flags & RST) != 0);
    }
    EXPECT_TRUE(bClientReset) << "refused with a reset";
    EXPECT_TRUE(bServerReset) << "the server connection goes too";
    EXPECT_EQ(PayloadTo(out, kS1) + PayloadTo(out, kS2), "") << "no server hears of it";
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * What the server connection was sent: segments toward the server numbered
 * from its first byte, none past the highest number sent so far, fed to the
 * server's model. How many went to it.
 */
struct SentToServer {
    uint32_t server = 0;
    uint32_t hi = 0;
    size_t segments = 0;
    void Judge(ServerModel& m, const std::vector<Seen>& out)
    {
        for (const Seen& s : out) {
            if (s.dst != server) continue;
            segments++;
            EXPECT_FALSE(SeqBefore(hi, s.seq)) << "numbered " << (s.seq - hi) << " past what the server was sent";
            m.Take(s.seq, s.payload);
            const uint32_t ulEnd = s.seq + static_cast<uint32_t>(s.payload.size());
            if (SeqBefore(hi, ulEnd)) hi = ulEnd;
        }
    }
};

/*
 * A request kept behind a server's small window (600): the head and its
 * first body bytes came while the server's connection opened, and the
 * window holds part of them back. The body's next bytes come at the
 * client's cursor: passed on at once they would be numbered past the held
 * bytes, beyond the server's window. They join the kept bytes, acknowledged,
 * and every byte reaches the server once, in order, as its window opens.
 */
TEST_F(CbrProxyKept, BodyBytesBehindKeptBytesTheWindowHoldsWaitForThem)
{
    const struct {
        const char* name;
        std::string head, before1, before2, after;
    } cases[] = {
        {"a body by length", "POST /a/x HTTP/1.1\r\nHost: x\r\nContent-Length: 1300\r\n\r\n", std::string(500, 'a'),
         std::string(500, 'b'), std::string(300, 'c')},
        {"a chunked body", "POST /a/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3e8\r\n" + std::string(495, 'a'), std::string(505, 'b') + "\r\n",
         "12c\r\n" + std::string(300, 'c') + "\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SentToServer sent;
        sent.server = UpToTheSyn({c.head});
        ASSERT_NE(sent.server, 0u);
        std::vector<Seen> out = FromClient(clientNext, n + 1, ACK | PSH, Text(c.before1));
        clientNext += static_cast<uint32_t>(c.before1.size());
        out = FromClient(clientNext, n + 1, ACK | PSH, Text(c.before2));
        clientNext += static_cast<uint32_t>(c.before2.size());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, clientNext) << "held behind the complete request, acknowledged";
        ServerModel m;
        m.first = s0 + 1;
        sent.hi = s0 + 1;
        sent.Judge(m, FromServerWindow(sent.server, 100, s0 + 1, SYN | ACK, 600));
        ASSERT_LT(m.got.size(), c.head.size() + c.before1.size() + c.before2.size()) << "the window holds some back";

        out = FromClient(clientNext, n + 1, ACK | PSH, Text(c.after));
        clientNext += static_cast<uint32_t>(c.after.size());
        sent.Judge(m, out);
        for (const Seen& s : out) {
            if (s.dst != kClient) continue;
            EXPECT_FALSE(SeqBefore(clientNext, s.ack)) << "nothing acknowledged that the client did not send";
        }
        /* The server takes what it got; its window opens for the rest. */
        const std::string request = c.head + c.before1 + c.before2 + c.after;
        for (int i = 0; i < 8 && m.got.size() < request.size(); i++)
            sent.Judge(m, FromServerWindow(sent.server, 101, m.Next(), ACK, 600));
        EXPECT_EQ(m.got, request) << "every byte once, in order";
        EXPECT_TRUE(m.consistent);
        EXPECT_LE(sent.segments, 12u) << "each kept byte goes once";
        FromServerWindow(sent.server, 101, m.Next(), ACK, 600);
        FromClient(clientNext, n + 1, RST);
        CollectAll();
        ExpectAllGivenBack();
    }
}

/*
 * A server answers every copy of the executor's SYN with a SYN-ACK (the
 * copies come in a burst when the network duplicates them). The first
 * repeat brings the kept request again whole, as our answer may have been
 * lost; the others bring its first packet alone, which completes the
 * handshake: the server's ACKs of copy upon copy, each translated to the
 * client, would otherwise grow without end.
 */
TEST_F(CbrProxyKept, CopiesOfTheServersSynAckBringTheRequestAgainOnce)
{
    std::vector<std::string> pieces = {"POST /a/x HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n"};
    const uint32_t server = UpToTheSyn(pieces);
    ASSERT_NE(server, 0u);
    std::string request = pieces[0];
    for (int i = 0; i < 9; i++) {
        const std::string piece(100, static_cast<char>('a' + i));
        FromClient(clientNext, n + 1, ACK | PSH, Text(piece));
        clientNext += 100;
        request += piece;
    }
    ServerModel m;
    m.first = s0 + 1;
    const size_t ulFirst = Deliver(m, FromServer(server, 100, s0 + 1, SYN | ACK), server);
    EXPECT_EQ(ulFirst, 10u);
    size_t ulCopies = 0;
    for (int i = 0; i < 20; i++) ulCopies += Deliver(m, FromServer(server, 100, s0 + 1, SYN | ACK), server);
    EXPECT_EQ(ulCopies, 10u + 19u) << "the request again once, then its first packet for each copy";
    EXPECT_EQ(m.got, request);
    /* The server's ACK of it all lets the request go; a SYN-ACK repeated after that brings our ACK alone. */
    FromServer(server, 101, m.Next(), ACK);
    EXPECT_EQ(kl_skb_live_count(), 0);
    EXPECT_EQ(Deliver(m, FromServer(server, 100, s0 + 1, SYN | ACK), server), 1u);
    FromClient(clientNext, n + 1, RST);
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * Body bytes past a gap go on at once only when the gap is the client's
 * loss: bytes the executor had and dropped (past a request's bounds, while
 * the server's connection opened) come again first, so a segment behind
 * them waits, held past the gap, instead of reaching the server numbered
 * past what it was sent. So does one on a sticky port, where every byte goes
 * to the current server.
 */
TEST_F(CbrProxyKept, BodyPastBytesTheExecutorDroppedWaitsForThem)
{
    for (const bool bSticky : {false, true}) {
        SCOPED_TRACE(bSticky ? "a sticky port" : "a body by length");
        if (bSticky) MakeSticky();
        const std::string head = "POST /a/x HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n";
        SentToServer sent;
        sent.server = UpToTheSyn({head});
        ASSERT_NE(sent.server, 0u);
        const uint32_t ulBodyStart = clientNext;
        std::string body;
        for (int i = 0; i < 80; i++) body += std::string(10, static_cast<char>('a' + i % 26));
        auto piece = [&](int i) { return Text(body.substr(static_cast<size_t>(i) * 10, 10)); };
        /* 70 pieces while the server's connection opens: past a request's 64 segments they wait with the client. */
        for (int i = 0; i < 70; i++) FromClient(ulBodyStart + 10 * i, n + 1, ACK | PSH, piece(i));
        ServerModel m;
        m.first = s0 + 1;
        sent.hi = s0 + 1;
        sent.Judge(m, FromServer(sent.server, 100, s0 + 1, SYN | ACK));
        const size_t ulHad = m.got.size();
        ASSERT_LT(ulHad, head.size() + 700);
        /* The client's next new piece, past the dropped ones. */
        sent.Judge(m, FromClient(ulBodyStart + 700, n + 1, ACK | PSH, piece(70)));
        EXPECT_EQ(m.got.size(), ulHad);
        /* The client sends the rest again from the acknowledged point on, and then its last pieces. */
        const int iFrom = static_cast<int>((ulHad - head.size()) / 10);
        for (int i = iFrom; i < 80; i++)
            sent.Judge(m, FromClient(ulBodyStart + 10 * i, n + 1, ACK | PSH, piece(i)));
        EXPECT_EQ(m.got, head + body) << "every byte once, in order";
        EXPECT_TRUE(m.consistent);
        FromServer(sent.server, 101, m.Next(), ACK);
        FromClient(ulBodyStart + 800, n + 1, RST);
        CollectAll();
        ExpectAllGivenBack();
    }
}

/*
 * Every segment the executor makes, one path at a time (RFC 9293 3.7.1): a
 * SYN or SYN-ACK carries the MSS option, nothing else carries any, and the
 * lengths and checksums of a segment without one are right. Steps in order on
 * the connections they name (c the main one: its handshake, its request in
 * two pieces, a server that opens with its window shut).
 */
struct OptionPath {
    const char* name;
    std::function<std::vector<Seen>(CbrProxyKept&)> run;
    uint8_t flags;   /* the path's segment */
    bool toClient;   /* toward the client, else toward the server */
};

TEST_F(CbrProxyKept, OnlyTheExecutorsSegmentsWithSynCarryTheMssOption)
{
    uint32_t server = 0, isnOther = 0;
    const Bytes kMss = {2, 4, 0x02, 0x18};
    const OptionPath paths[] = {
        {"c: SYN-ACK to the client",
         [&](CbrProxyKept& f) {
             std::vector<Seen> out = f.FromClient(1, 0, SYN);
             if (!out.empty()) f.n = out[0].seq;
             return out;
         },
         SYN | ACK, true},
        {"c: own ACK of a request piece",
         [&](CbrProxyKept& f) {
             f.FromClient(2, f.n + 1, ACK);
             return f.FromClient(2, f.n + 1, ACK | PSH, Text(kTwoPieces[0]));
         },
         ACK, true},
        {"c: SYN to the server",
         [&](CbrProxyKept& f) {
             std::vector<Seen> out =
                 f.FromClient(2 + static_cast<uint32_t>(kTwoPieces[0].size()), f.n + 1, ACK | PSH, Text(kTwoPieces[1]));
             if (!out.empty()) {
                 server = out[0].dst;
                 f.ephemeral = out[0].sp;
                 f.s0 = out[0].seq;
             }
             return out;
         },
         SYN, false},
        {"c: own ACK that completes the handshake with the server (its window shut)",
         [&](CbrProxyKept& f) { return f.FromServer(server, 100, f.s0 + 1, SYN | ACK, {}, 0); }, ACK, false},
        {"c: kept request packet sent again by the timer", [&](CbrProxyKept& f) { return f.Tick(2); }, ACK | PSH,
         false},
        {"c: own ACK to a delayed copy of the client's SYN", [&](CbrProxyKept& f) { return f.FromClient(1, 0, SYN); },
         ACK, true},
        {"c: reset to both sides when the server never opens its window",
         [&](CbrProxyKept& f) {
             std::vector<Seen> all;
             for (int i = 0; i < 120 && CountTo(all, kClient) == 0; i++) {
                 std::vector<Seen> out = f.Tick(2);
                 all.insert(all.end(), out.begin(), out.end());
             }
             return all;
         },
         RST, true},
        {"d: own FIN and ACK to a client that closes before any request",
         [&](CbrProxyKept& f) {
             isnOther = f.Handshake(1, kClient, 40001);
             return f.Send(kClient, kCluster, 40001, 80, 2, isnOther + 1, FIN | ACK);
         },
         FIN | ACK, true},
        {"e: reset and SYN again to a server whose ACK misses our SYN",
         [&](CbrProxyKept& f) {
             isnOther = f.Handshake(1, kClient, 40002);
             std::vector<Seen> out = f.Send(kClient, kCluster, 40002, 80, 2, isnOther + 1, ACK | PSH, Text(kGet));
             if (out.size() != 1) return out;
             return f.Send(out[0].dst, kReturn, kMapPort, out[0].sp, 7777, 12345, ACK);
         },
         RST, false},
        {"f: reset to a client whose ACK misses our SYN-ACK",
         [&](CbrProxyKept& f) {
             f.Send(kClient, kCluster, 40003, 80, 1, 0, SYN);
             return f.Send(kClient, kCluster, 40003, 80, 2, 99, ACK);
         },
         RST, true},
    };
    for (const OptionPath& p : paths) {
        SCOPED_TRACE(p.name);
        const std::vector<Seen> out = p.run(*this);
        bool bFound = false;
        for (const Seen& s : out) {
            const bool bSyn = (s.flags & SYN) != 0;
            EXPECT_EQ(s.options, bSyn ? kMss : Bytes{}) << "flags 0x" << std::hex << int(s.flags);
            EXPECT_TRUE(s.lengthOk);
            EXPECT_TRUE(s.checksumsOk);
            bFound = bFound || (s.flags == p.flags && (s.dst == kClient) == p.toClient);
        }
        EXPECT_TRUE(bFound) << "the path's segment went";
    }
    Send(kClient, kCluster, 40002, 80, 2 + static_cast<uint32_t>(kGet.size()), isnOther + 1, RST);
    CollectAll();
    ExpectAllGivenBack();
}

}  // namespace
