/*
 * The content-based-routing proxy on the memory backend, packet by packet:
 * the executor's own handshake with the client, the buffered request, its
 * own SYN to the chosen server, the replay of the request, the splice in
 * both directions with translated numbers (also across 2^32), kept-alive
 * requests, resets and the bounds on what a client can make it hold.
 */
#include "cbr_proxy_fixture.h"

namespace {

using namespace cbrfix;

TEST_F(CbrProxy, SpliceTranslatesBothWaysAlsoAcrossTwoToThe32)
{
    struct Case {
        const char* name;
        uint32_t executorIsn, clientIsn, serverIsn;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"one segment, low numbers", 1000, 5000, 90000, {kGet}},
        {"two segments", 1000, 5000, 90000, {"GET /a/x HTTP/1.0\r\nHo", "st: x\r\n\r\n"}},
        {"every number crosses 2^32, the request too",
         0xFFFFFF00u,
         0xFFFFFFF0u,
         0xFFFFFF00u,
         {"GET /a/x HT", "TP/1", ".0\r\n\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NextInitialNumberIs(c.executorIsn);
        const uint32_t server = Open(c.clientIsn, c.serverIsn, c.pieces);
        ASSERT_NE(server, 0u);
        EXPECT_EQ(n, c.executorIsn);
        EXPECT_EQ(Records(), 2u);

        /* Answers of 100 bytes each pass to the client counted from n + 1, across the wrap. */
        for (int i = 0; i < 3; i++) {
            std::vector<Seen> out =
                FromServer(server, serverNext, clientNext + toServerOffset, ACK | PSH, Bytes(100, 'a' + i));
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].seq, n + 1 + 100u * i);
            EXPECT_EQ(out[0].ack, clientNext);
            EXPECT_EQ(out[0].src, kCluster);
            EXPECT_EQ(out[0].sp, 80);
            EXPECT_EQ(out[0].dst, kClient);
            EXPECT_EQ(out[0].payload, Bytes(100, 'a' + i));
            serverNext += 100;
        }
        /* A retransmitted answer keeps its place. */
        std::vector<Seen> out = FromServer(server, serverNext - 100, clientNext + toServerOffset, ACK, Bytes(100, 'c'));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].seq, n + 1 + 200);
        /* The client's data and acknowledgements reach the server in its space. */
        const Bytes more = Text("more data, 16 b.");
        out = FromClient(clientNext, n + 1 + 300, ACK | PSH, more);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].seq, clientNext + toServerOffset);
        EXPECT_EQ(out[0].ack, serverNext);
        EXPECT_EQ(out[0].dst, server);
        EXPECT_EQ(out[0].dp, kMapPort);
        out = FromClient(clientNext, n + 1 + 300, ACK | PSH, more);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].seq, clientNext + toServerOffset) << "a retransmission keeps its place";
        clientNext += 16;
        /* The server closes with data: both cursors end one past the data. */
        out = FromServer(server, serverNext, clientNext + toServerOffset, FIN | ACK, Bytes(10, 'z'));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].seq, n + 1 + 300);
        EXPECT_EQ(out[0].flags & FIN, FIN);
        out = FromClient(clientNext, n + 1 + 311, FIN | ACK);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, serverNext + 11);
        EXPECT_EQ(out[0].seq, clientNext + toServerOffset);
        out = FromServer(server, serverNext + 11, clientNext + toServerOffset + 1, ACK);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, clientNext + 1);
        /* Both sides closed: the records wait for the collection, counted as finishing. */
        out = FromClient(clientNext + 1, n + 1 + 311, ACK);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(Records(), 2u);
        EXPECT_EQ(pexec->ulFINConnections, 2u);
        /* A late reset ends them at once. */
        FromClient(clientNext + 1, n + 1 + 311, RST);
        EXPECT_EQ(Records(), 0u) << "both records gone";
        EXPECT_EQ(pexec->ulFINConnections, 0u);
        EXPECT_EQ(ps1->ulActiveConnections + ps2->ulActiveConnections, 0u);
        EXPECT_EQ(pport->ulActiveConnections, 0u);
        EXPECT_EQ(pexec->proxyWaiting.ulTotal, 0u);
    }
}

TEST_F(CbrProxy, RepeatedSynGetsTheSameInitialNumber)
{
    std::vector<Seen> first = FromClient(7000, 0, SYN);
    std::vector<Seen> again = FromClient(7000, 0, SYN);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].seq, first[0].seq);
    EXPECT_EQ(Records(), 1u);
    /* An RST before the server is chosen: the record goes, nothing is sent. */
    EXPECT_TRUE(FromClient(7001, 0, RST).empty());
    EXPECT_EQ(Records(), 0u);
}

TEST_F(CbrProxy, RepeatedServerSynAckGetsTheRequestAgain)
{
    /* The request went with our ACK; the server repeats its SYN-ACK because neither arrived. */
    const uint32_t server = Open(1, 100, {kGet});
    ASSERT_NE(server, 0u);
    std::vector<Seen> out = FromServer(server, 100, s0 + 1, SYN | ACK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags & (SYN | FIN | RST | ACK), ACK);
    EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), kGet) << "the kept request goes again";
    EXPECT_EQ(out[0].dst, server);
    EXPECT_EQ(out[0].ack, 101u);
    EXPECT_EQ(out[0].seq, s0 + 1) << "at the numbers it had";
    FromClient(clientNext, n + 1, RST);
    EXPECT_EQ(Records(), 0u);
}

TEST_F(CbrProxy, SegmentsArriveOutOfOrderAndTwice)
{
    const uint32_t c = 100;
    std::vector<Seen> out = FromClient(c, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    n = out[0].seq;
    FromClient(c + 1, n + 1, ACK);
    const std::string a = "GET /a/x HTTP/1.0\r\n", b = "Host: x\r\n", d = "\r\n";
    out = FromClient(c + 1 + a.size(), n + 1, ACK, Text(b));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, c + 1) << "nothing past the gap is acknowledged";
    out = FromClient(c + 1 + a.size(), n + 1, ACK, Text(b));
    EXPECT_TRUE(out.empty()) << "an exact duplicate is dropped";
    out = FromClient(c + 1, n + 1, ACK, Text(a));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, c + 1 + a.size() + b.size()) << "the gap is filled";
    out = FromClient(c + 1 + a.size() + b.size(), n + 1, ACK, Text(d));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, SYN);
    const uint32_t server = out[0].dst;
    ephemeral = out[0].sp;
    out = FromServer(server, 500, out[0].seq + 1, SYN | ACK);
    std::string sent;
    for (const Seen& s : out) sent += std::string(s.payload.begin(), s.payload.end());
    EXPECT_EQ(sent, a + b + d) << "in sequence order";
    FromClient(c + 1 + a.size() + b.size() + d.size(), n + 1, RST);
    EXPECT_EQ(Records(), 0u);
}

TEST_F(CbrProxy, KeptAliveRequestsAreRoutedAnew)
{
    const uint32_t first = Open(1, 100, {kGet});
    ASSERT_NE(first, 0u);
    /* The first answer, acknowledged. */
    FromServer(first, serverNext, clientNext + toServerOffset, ACK | PSH, FramedAnswer(50));
    serverNext += 50;
    /* The second request: the round robin now names the other server. */
    std::vector<Seen> out = FromClient(clientNext, n + 51, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags, RST) << "the old server connection is reset";
    EXPECT_EQ(out[0].dst, first);
    EXPECT_EQ(out[1].flags, SYN);
    const uint32_t second = out[1].dst;
    EXPECT_NE(second, first);
    Server* psOld = first == kS1 ? ps1 : ps2;
    EXPECT_EQ(psOld->ulCompleteConnections, 2u) << "both records of the old pair completed";
    EXPECT_EQ(psOld->ulActiveConnections, 0u);
    ephemeral = out[1].sp;
    const uint32_t s1 = out[1].seq;
    out = FromServer(second, 9000, s1 + 1, SYN | ACK);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags, ACK) << "an extra ACK after a switch";
    EXPECT_EQ(std::string(out[1].payload.begin(), out[1].payload.end()), kGet);
    /* Its answer continues the client's stream. */
    out = FromServer(second, 9001, s1 + 1 + kGet.size(), ACK, Bytes(20, 'q'));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, n + 51);
    EXPECT_EQ(out[0].ack, clientNext + kGet.size());
    /* The client's reset reaches the new server; everything is counted out. */
    out = FromClient(clientNext + static_cast<uint32_t>(kGet.size()), n + 71, RST | ACK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, second);
    EXPECT_EQ(Records(), 0u);
    EXPECT_EQ(ps1->ulActiveConnections + ps2->ulActiveConnections, 0u);
    EXPECT_EQ(pport->ulActiveConnections, 0u);
}

TEST_F(CbrProxy, EveryAffinityUseIsGivenBackOnce)
{
    PortPayload pl;
    std::memset(&pl, 0, sizeof(pl));
    pl.SetStickyTime = 1;
    pl.StickyTime = 60;
    ASSERT_EQ(EXC_PUpdatePort(pport, &pl), EXC_OK);
    auto uses = [&]() -> int64_t {
        EXC_LockGuard guard(&pexec->lockAffinity);
        AffinityRecord* par = nullptr;
        int32_t i = -1;
        if (EXC_ATSelectRecord(pport->pat, Wire(kClient), 0, &par, &i, nullptr) != EXC_OK) return -1;
        return par->num;
    };
    /*
     * Three requests on one kept-alive connection: on a sticky port no new
     * request starts a new choice, so they go over the open connection and
     * the connection holds its one use throughout.
     */
    const uint32_t server = Open(1, 100, {kGet});
    ASSERT_NE(server, 0u);
    EXPECT_EQ(uses(), 1);
    for (int i = 0; i < 2; i++) {
        std::vector<Seen> out = FromClient(clientNext, n + 1, ACK | PSH, Text(kGet));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].dst, server) << "the same server, over the open connection";
        clientNext += static_cast<uint32_t>(kGet.size());
        EXPECT_EQ(uses(), 1) << "request " << i + 2 << " took the use the last one gave back";
    }
    FromClient(clientNext, n + 1, RST);
    EXPECT_EQ(Records(), 0u);
    EXPECT_EQ(uses(), 0) << "the reset gave the connection's use back once";

    /* A choice whose server connection cannot be opened gives its use back at once. */
    ps1->ulReturnAddress = Wire(Ip(192, 0, 2, 99));
    ps2->ulReturnAddress = Wire(Ip(192, 0, 2, 99));
    std::vector<Seen> out = FromClient(1000, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    n = out[0].seq;
    FromClient(1001, n + 1, ACK);
    EXPECT_TRUE(FromClient(1001, n + 1, ACK | PSH, Text(kGet)).empty()) << "no return address: nothing sent";
    EXPECT_EQ(uses(), 0);
    FromClient(1001 + static_cast<uint32_t>(kGet.size()), n + 1, RST);
    EXPECT_EQ(uses(), 0);
    EXPECT_EQ(Records(), 0u);
}

TEST_F(CbrProxy, ClientFinBeforeAnyRequestIsAnsweredAndTheLastAckEndsTheConnection)
{
    struct Case {
        const char* name;
        uint8_t fin;
        uint32_t repeatAck;   /* what the repeated FIN acknowledges, past n */
        size_t repeatAnswers; /* segments answering the FIN's repetition */
    };
    const Case cases[] = {
        {"fin with ack, repeated after our fin arrived", FIN | ACK, 2, 1},
        {"fin with ack, repeated because our fin was lost", FIN | ACK, 1, 2},
        /* A FIN without ACK past the handshake is dropped unanswered now (test_kernel_cbrseqack.cpp). */
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        n = Handshake(300);
        const uint32_t afterFin = 302;

        std::vector<Seen> out = FromClient(301, n + 1, c.fin);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].flags, ACK);
        EXPECT_EQ(out[1].flags, FIN | ACK) << "a FIN without ACK is dropped by the client";
        for (const Seen& s : out) {
            EXPECT_EQ(s.seq, n + 1);
            EXPECT_EQ(s.ack, afterFin) << "the client's FIN takes a number";
            EXPECT_EQ(s.dst, kClient);
        }

        /* The FIN again: our FIN again at its own number when the repetition shows it did not arrive. */
        out = FromClient(301, n + c.repeatAck, c.fin);
        ASSERT_EQ(out.size(), c.repeatAnswers);
        for (const Seen& s : out) EXPECT_EQ(s.ack, afterFin);
        if (c.repeatAnswers == 2) {
            EXPECT_EQ(out[1].flags, FIN | ACK);
            EXPECT_EQ(out[1].seq, n + 1) << "our FIN keeps its number";
        } else {
            EXPECT_EQ(out[0].flags, ACK);
            EXPECT_EQ(out[0].seq, n + 2);
        }
        EXPECT_EQ(Records(), 1u);

        /* The client's ACK of our FIN ends the connection, unanswered. */
        EXPECT_TRUE(FromClient(afterFin, n + 2, ACK).empty());
        EXPECT_EQ(Records(), 0u);
        EXPECT_EQ(pexec->proxyWaiting.ulTotal, 0u);
    }

    /* After our FIN, a segment that does not acknowledge it is dropped without an answer. */
    n = Handshake(300);
    ASSERT_EQ(FromClient(301, n + 1, FIN | ACK).size(), 2u);
    EXPECT_TRUE(FromClient(302, n + 1, ACK).empty());
    EXPECT_TRUE(FromClient(302, n + 2, ACK | PSH, Text(kGet)).empty());
    EXPECT_EQ(Records(), 1u);
    EXPECT_TRUE(FromClient(302, n + 2, ACK).empty());
    EXPECT_EQ(Records(), 0u);
}

/*
 * The next request finds no server it may go to: it is held, and the old
 * server connection stays, so its FIN goes to the client like any spliced
 * FIN. (It used to be answered by the executor's own ACK and FIN, which
 * acknowledged answer bytes the client never got and shifted the numbers
 * of a request that then went to the same server.)
 */
TEST_F(CbrProxy, ServerFinWhileNoServerCanBeChosenGoesToTheClient)
{
    const uint32_t server = Open(1, 100, {kGet});
    ASSERT_NE(server, 0u);
    /* The answer, acknowledged: the connection is at rest. */
    const Bytes answer = FramedAnswer(40);
    ASSERT_EQ(FromServer(server, serverNext, clientNext + toServerOffset, ACK | PSH, answer).size(), 1u);
    serverNext += 40;
    n += 40;
    for (Server* ps : {ps1, ps2}) {
        ServerPayload sl;
        std::memset(&sl, 0, sizeof(sl));
        sl.SetWeight = 1;
        sl._iWeight = 0;
        ASSERT_EQ(EXC_SUpdateServer(ps, &sl), EXC_OK);
    }
    std::vector<Seen> out = FromClient(clientNext, n + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kClient) << "held and acknowledged";
    EXPECT_EQ(out[0].ack, clientNext + kGet.size());
    out = FromServer(server, serverNext, clientNext + toServerOffset, FIN | ACK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kClient);
    EXPECT_EQ(out[0].flags & FIN, FIN);
    EXPECT_EQ(out[0].seq, n + 1) << "right after the answer";
    EXPECT_EQ(Records(), 2u);
    FromClient(clientNext + static_cast<uint32_t>(kGet.size()), n + 2, RST);
    EXPECT_EQ(Records(), 0u);
}

TEST_F(CbrProxy, RequestsAreBounded)
{
    /* A request longer than its bound: the client is reset and the connection goes. */
    std::vector<Seen> out = FromClient(1, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    n = out[0].seq;
    FromClient(2, n + 1, ACK);
    uint32_t q = 2;
    bool bReset = false;
    for (uint32_t i = 0; i < EXC_CBR_MAX_REQUEST_SEGMENTS + 2 && !bReset; i++) {
        out = FromClient(q, n + 1, ACK, Text(i == 0 ? "GET /" : "aaaa"));
        q += i == 0 ? 5 : 4;
        bReset = !out.empty() && out[0].flags == RST;
    }
    EXPECT_TRUE(bReset);
    EXPECT_EQ(Records(), 0u);
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, 0u);
    /* The bound on waiting connections in all, reached by traffic, is the CbrProxyPlaces block's. */
}

/*
 * Sequences that used to take or give back a count twice, or never: after
 * each, and after the collection has aged everything out, every count is
 * back at 0, every affinity use and ephemeral port given back, and no
 * closing count ever fell back to an active one.
 */
TEST_F(CbrProxy, HostileSequencesMoveEachCountOnce)
{
    const std::string post = "POST /a/p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
    const std::string next = "GET /a/x HTTP/1.1\r\n";
    struct Case {
        const char* name;
        bool sticky;
        void (*run)(CbrProxy& t, const std::string& post, const std::string& next);
    };
    const Case cases[] = {
        {"a second request starts before the server's SYN-ACK", false,
         [](CbrProxy& t, const std::string& post, const std::string& next) {
             t.n = t.Handshake(1000);
             std::vector<Seen> out = t.FromClient(1001, t.n + 1, ACK | PSH, Text(post));
             ASSERT_EQ(out.size(), 1u);
             ASSERT_EQ(out[0].flags, SYN);
             const uint32_t server = out[0].dst;
             t.ephemeral = out[0].sp;
             const uint32_t s0 = out[0].seq;
             const uint32_t q = 1001 + static_cast<uint32_t>(post.size());
             out = t.FromClient(q, t.n + 1, ACK | PSH, Text(next));
             ASSERT_EQ(out.size(), 1u) << "it waits behind the first: only acknowledged";
             EXPECT_EQ(out[0].dst, kClient);
             EXPECT_EQ(out[0].ack, q + next.size());
             out = t.FromServer(server, 5000, s0 + 1, SYN | ACK);
             /* The second request is judged by itself once complete; until then it is held. */
             EXPECT_EQ(PayloadTo(out, server), post) << "the first goes to the server that answered";
             EXPECT_EQ(t.pport->ulActiveConnections, 2u) << "one pair, counted once";
             EXPECT_TRUE(t.FromClient(q + static_cast<uint32_t>(next.size()), t.n + 1, RST).size() == 1);
         }},
        {"the server repeats its SYN-ACK while the next request is collected", false,
         [](CbrProxy& t, const std::string&, const std::string& next) {
             const uint32_t server = t.Open(1, 100, {kGet});
             ASSERT_NE(server, 0u);
             /* The answer (acknowledging our SYN alone) has reached the client: the connection is at rest. */
             t.FromServer(server, t.serverNext, t.s0 + 1, ACK | PSH, FramedAnswer(40));
             t.n += 40;
             std::vector<Seen> out = t.FromClient(t.clientNext, t.n + 1, ACK | PSH, Text(next));
             EXPECT_EQ(CountTo(out, server), 0u);
             out = t.FromServer(server, 100, t.s0 + 1, SYN | ACK);
             ASSERT_EQ(out.size(), 1u);
             EXPECT_EQ(PayloadTo(out, server), kGet) << "the kept request again; the next is not that server's yet";
             /* The client side stays counted on its server until the next request is routed. */
             EXPECT_EQ(t.pport->ulActiveConnections, 2u) << "the pair, while the next request is collected";
             t.FromClient(t.clientNext + static_cast<uint32_t>(next.size()), t.n + 1, RST);
         }},
        {"a new request after the client's FIN", false,
         [](CbrProxy& t, const std::string&, const std::string&) {
             const uint32_t server = t.Open(1, 100, {kGet});
             ASSERT_NE(server, 0u);
             std::vector<Seen> out = t.FromClient(t.clientNext, t.n + 1, FIN | ACK);
             ASSERT_EQ(out.size(), 1u);
             EXPECT_EQ(out[0].dst, server) << "the FIN is passed on";
             out = t.FromClient(t.clientNext + 1, t.n + 1, ACK | PSH, Text(kGet));
             ASSERT_EQ(out.size(), 1u);
             EXPECT_EQ(out[0].dst, server) << "no new request: no reset, no new connection";
             EXPECT_NE(out[0].flags & RST, RST);
             EXPECT_TRUE(t.NoCountWrapped());
         }},
        {"a server's SYN to the return address of a half-closed pair", false,
         [](CbrProxy& t, const std::string&, const std::string&) {
             t.pport->ulMaxHalfOpen = 3;
             const uint32_t server = t.Open(1, 100, {kGet});
             ASSERT_NE(server, 0u);
             ASSERT_EQ(t.FromServer(server, t.serverNext, t.clientNext + t.toServerOffset, FIN | ACK).size(), 1u);
             for (uint32_t i = 0; i < 4; i++) {
                 EXPECT_TRUE(t.FromServer(server, 7000 + i, 0, SYN).empty()) << "SYN " << i;
                 EXPECT_EQ(t.Records(), 2u);
                 EXPECT_EQ(t.pport->ulNumHalfOpen, 0u);
             }
             std::vector<Seen> out = t.Send(kClient, kCluster, kClientPort + 1, 80, 50, 0, SYN);
             ASSERT_EQ(out.size(), 1u) << "the port still answers a new client";
             EXPECT_EQ(out[0].flags, SYN | ACK);
             t.FromClient(t.clientNext, t.n + 1, RST);
         }},
        {"the same on a sticky port", true,
         [](CbrProxy& t, const std::string&, const std::string&) {
             const uint32_t server = t.Open(1, 100, {kGet});
             ASSERT_NE(server, 0u);
             ASSERT_EQ(t.FromServer(server, t.serverNext, t.clientNext + t.toServerOffset, FIN | ACK).size(), 1u);
             EXPECT_TRUE(t.FromServer(server, 7000, 0, SYN).empty());
             EXPECT_EQ(t.Uses(), 1) << "the client's connection still holds its use";
             t.FromClient(t.clientNext, t.n + 1, RST);
             EXPECT_EQ(t.Uses(), 0);
         }},
        {"a server FIN before its SYN-ACK", false,
         [](CbrProxy& t, const std::string&, const std::string&) {
             t.n = t.Handshake(1);
             std::vector<Seen> out = t.FromClient(2, t.n + 1, ACK | PSH, Text(kGet));
             ASSERT_EQ(out.size(), 1u);
             const uint32_t server = out[0].dst;
             t.ephemeral = out[0].sp;
             const uint32_t s0 = out[0].seq;
             EXPECT_TRUE(t.FromServer(server, 5000, s0 + 1, FIN | ACK, Text("early")).empty())
                 << "nothing reaches the client before the server's SYN-ACK";
             out = t.FromServer(server, 5000, s0 + 77, SYN | ACK);
             ASSERT_EQ(out.size(), 2u) << "a SYN-ACK that does not acknowledge our SYN opens nothing";
             EXPECT_EQ(out[0].flags, RST) << "it gets a reset at its number, and our SYN goes again";
             EXPECT_EQ(out[0].seq, s0 + 77);
             EXPECT_EQ(out[1].flags, SYN);
             out = t.FromServer(server, 5000, s0 + 1, SYN | ACK);
             EXPECT_EQ(PayloadTo(out, server), kGet);
             out = t.FromServer(server, 5001, s0 + 1 + static_cast<uint32_t>(kGet.size()), ACK | PSH, Text("ok"));
             ASSERT_EQ(out.size(), 1u);
             EXPECT_EQ(out[0].seq, t.n + 1) << "the answer starts at the client's first number";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sticky) MakeSticky();
        c.run(*this, post, next);
        EXPECT_TRUE(NoCountWrapped());
        CollectAll();
        ExpectAllGivenBack();
        kl_mem_clear_records();
    }
}

/* The executor acts only on segments of the client it handshook with, inside the window it gave. */
TEST_F(CbrProxy, ForgedAndOutOfWindowSegmentsAreNotActedOn)
{
    /* A blind ACK completes nothing: nothing chosen, buffered or counted; it gets a reset at its number. */
    std::vector<Seen> out = FromClient(10, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    n = out[0].seq;
    for (const Bytes& payload : {Bytes{}, Text(kGet)}) {
        out = FromClient(11, n + 77, payload.empty() ? ACK : (ACK | PSH), payload);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags & (RST | SYN | FIN), RST);
        EXPECT_EQ(out[0].seq, n + 77);
        EXPECT_EQ(out[0].dst, kClient);
    }
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, 0u);
    EXPECT_EQ(ps1->ulTotalConnections + ps2->ulTotalConnections, 0u);
    /* The real client's ACK still completes it. */
    EXPECT_TRUE(FromClient(11, n + 1, ACK).empty());
    out = FromClient(11, n + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, SYN);
    FromClient(11 + static_cast<uint32_t>(kGet.size()), n + 1, RST);
    EXPECT_EQ(Records(), 0u);

    /* Before the choice: a request or a reset 2^30 away is dropped; one just below is acknowledged again. */
    n = Handshake(20);
    EXPECT_TRUE(FromClient(21 + (1u << 30), n + 1, ACK | PSH, Text(kGet)).empty());
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, 0u);
    EXPECT_TRUE(FromClient(21 + (1u << 30), n + 1, RST).empty());
    EXPECT_EQ(Records(), 1u);
    FromClient(21, n + 1, ACK | PSH, Text("GET /a/x"));
    out = FromClient(21, n + 1, ACK | PSH, Text("GET /a/x"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, 29u) << "a retransmission is answered by an ACK";
    FromClient(29, n + 1, RST);
    EXPECT_EQ(Records(), 0u);

    /* A kept-alive connection: neither a far reset nor a far request touches it. */
    const uint32_t server = Open(1, 100, {kGet});
    ASSERT_NE(server, 0u);
    EXPECT_TRUE(FromClient(clientNext + (1u << 30), n + 1, RST).empty());
    EXPECT_TRUE(FromClient(clientNext - (1u << 30), n + 1, ACK | PSH, Text(kGet)).empty());
    EXPECT_TRUE(FromClient(clientNext + (1u << 30), n + 1, ACK | PSH, Text(kGet)).empty());
    EXPECT_EQ(Records(), 2u);
    /* The same holds for segments from the server's side. */
    EXPECT_TRUE(FromServer(server, serverNext + (1u << 30), clientNext + toServerOffset, ACK | PSH, Text("x")).empty());
    EXPECT_TRUE(FromServer(server, serverNext - (1u << 30), clientNext + toServerOffset, RST).empty());
    EXPECT_EQ(Records(), 2u);
    out = FromServer(server, serverNext, clientNext + toServerOffset, ACK | PSH, Text("answer"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kClient) << "the answer still reaches the real client";
    FromClient(clientNext, n + 1, RST);
    ExpectAllGivenBack();
}

/* A retransmission that joins pieces, one of them lost, completes the request with each byte once. */
TEST_F(CbrProxy, CollapsedRetransmissionCompletesTheRequest)
{
    const std::string a = "GET /a/x HTTP/1.1\r\n", b = "Host: x\r\n", c = "Accept: */*\r\n", d = "\r\n";
    const uint32_t q = 101;
    n = Handshake(100);
    FromClient(q, n + 1, ACK | PSH, Text(a));
    /* b is lost; c and d arrive past the gap and are not acknowledged. */
    const uint32_t qc = q + static_cast<uint32_t>((a + b).size());
    for (const std::string& piece : {c, d}) {
        std::vector<Seen> out =
            FromClient(piece == c ? qc : qc + static_cast<uint32_t>(c.size()), n + 1, ACK | PSH, Text(piece));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, q + a.size());
    }
    /* The client resends b and c as one segment. */
    std::vector<Seen> out = FromClient(q + static_cast<uint32_t>(a.size()), n + 1, ACK | PSH, Text(b + c));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags, SYN) << "the request is complete";
    /* d, held past the gap, is acknowledged with the rest, as a receiver that held it would. */
    EXPECT_EQ(out[1].dst, kClient);
    EXPECT_EQ(out[1].ack, qc + static_cast<uint32_t>((c + d).size()));
    const uint32_t server = out[0].dst;
    ephemeral = out[0].sp;
    out = FromServer(server, 300, out[0].seq + 1, SYN | ACK);
    EXPECT_EQ(PayloadTo(out, server), a + b + c + d) << "every byte once, in order";
    FromClient(qc + static_cast<uint32_t>((c + d).size()), n + 1, RST);
    ExpectAllGivenBack();
}

/* A client that half-closes after its request gets the whole answer and the server's FIN. */
TEST_F(CbrProxy, HalfClosingClientGetsItsAnswer)
{
    struct Case {
        const char* name;
        bool finWithRequest; /* else the FIN follows on its own */
        bool beforeChoice;   /* the FIN comes before the request is complete */
    };
    const Case cases[] = {
        {"the request and the FIN in one segment", true, false},
        {"a FIN right after the request", false, false},
        {"a FIN after half a request", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const uint32_t c = 500;
        n = Handshake(c);
        const std::string req = k.beforeChoice ? "GET /a/x HTTP/1.0\r\nHo" : kGet;
        std::vector<Seen> out = FromClient(c + 1, n + 1, k.finWithRequest ? (FIN | ACK | PSH) : (ACK | PSH), Text(req));
        const uint32_t fin = c + 1 + static_cast<uint32_t>(req.size());
        if (!k.finWithRequest) {
            ASSERT_EQ(out.size(), 1u);
            if (!k.beforeChoice) {
                ephemeral = out[0].sp;
                s0 = out[0].seq;
            }
            std::vector<Seen> finOut = FromClient(fin, n + 1, FIN | ACK);
            for (const Seen& s : finOut) EXPECT_NE(s.flags & FIN, FIN) << "the executor sends no FIN of its own";
            if (k.beforeChoice) out = finOut;
        }
        /* The SYN to the server. */
        const Seen* psyn = nullptr;
        for (const Seen& s : out) psyn = s.flags == SYN ? &s : psyn;
        ASSERT_NE(psyn, nullptr);
        const uint32_t server = psyn->dst;
        ephemeral = psyn->sp;
        s0 = psyn->seq;
        out = FromServer(server, 900, s0 + 1, SYN | ACK);
        EXPECT_EQ(PayloadTo(out, server), req);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().flags & FIN, FIN) << "the client's FIN follows the request to the server";
        const uint32_t toServer = s0 + 1 + static_cast<uint32_t>(req.size()) + 1;
        /* The server acknowledges, answers and closes: all of it reaches the client. */
        out = FromServer(server, 901, toServer, ACK | PSH, Text("HTTP/1.0 200 OK\r\n\r\nhi"));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].dst, kClient);
        EXPECT_EQ(out[0].seq, n + 1);
        EXPECT_EQ(out[0].ack, fin + 1) << "the client's FIN is acknowledged";
        out = FromServer(server, 901 + 21, toServer, FIN | ACK);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags & FIN, FIN);
        EXPECT_EQ(out[0].seq, n + 1 + 21);
        out = FromClient(fin + 1, n + 1 + 22, ACK);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, 901u + 22) << "the client's last ACK reaches the server";
        EXPECT_EQ(pexec->ulFINConnections, 2u) << "both sides closing, each counted once";
        CollectAll();
        ExpectAllGivenBack();
    }
}

/* Idle and trickling connections cannot take every waiting place. */
TEST_F(CbrProxy, WaitingPlacesAreTakenByRequestBytesAndBoundedPerClient)
{
    /* A handshake alone takes no place. */
    n = Handshake(1, kClient, 1000);
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, 0u);
    /*
     * While most places are free, one address takes more than its share:
     * nobody gives way to its newcomer. (Changed when the share began to
     * bound an address only once places run short: the 65th connection made
     * the address's oldest holder give way; the share's bound once places
     * run short is shown with the places' own tests.)
     */
    std::vector<uint32_t> isn;
    std::vector<Seen> out;
    for (uint16_t i = 0; i <= EXC_CBR_MAX_WAITING_PER_CLIENT; i++) {
        const uint32_t ulIsn = Handshake(1, kClient, static_cast<uint16_t>(2000 + i));
        isn.push_back(ulIsn);
        out = Send(kClient, kCluster, static_cast<uint16_t>(2000 + i), 80, 2, ulIsn + 1, ACK | PSH, Text("GET /a"));
        ASSERT_EQ(out.size(), 1u) << "connection " << i;
        EXPECT_EQ(out[0].flags, ACK) << "connection " << i;
    }
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, EXC_CBR_MAX_WAITING_PER_CLIENT + 1);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), EXC_CBR_MAX_WAITING_PER_CLIENT + 1);
    /* A newcomer from another address is served. */
    const uint32_t kOther = Ip(203, 0, 113, 77);
    const uint32_t ulIsn = Handshake(1, kOther, 3000);
    out = Send(kOther, kCluster, 3000, 80, 2, ulIsn + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, SYN);
    Send(kOther, kCluster, 3000, 80, 2 + static_cast<uint32_t>(kGet.size()), ulIsn + 1, RST);

    /* A request that never ends goes when it is stale, however often a byte trickles in. */
    const uint32_t ulStale = pport->ulStaleTimeout;
    for (uint32_t t = 0; t * 15 <= ulStale + 15; t++) {
        kl_mem_set_time(EXC_HostTime() + 15);
        Send(kClient, kCluster, 2001, 80, 8 + t, isn[1] + 1, ACK, Text("a"));
        pexec->ulFINCount = 0;
        EXC_CTGarbageCollect(pctTheZTConnectionTable);
    }
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, 0u) << "every collecting record went stale";
    CollectAll();
    ExpectAllGivenBack();
}

TEST_F(CbrProxy, SmallCases)
{
    /* A SYN that also carries FIN opens nothing. */
    EXPECT_TRUE(FromClient(1, 0, SYN | FIN).empty());
    EXPECT_EQ(Records(), 0u);

    /* A client closed before any request, its last ACK lost: its next SYN from that port opens anew. */
    n = Handshake(40);
    ASSERT_EQ(FromClient(41, n + 1, FIN | ACK).size(), 2u);
    std::vector<Seen> out = FromClient(9000, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, SYN | ACK);
    EXPECT_EQ(out[0].ack, 9001u);
    FromClient(9001, out[0].seq + 1, RST);
    EXPECT_EQ(Records(), 0u);

    /* A method the request reader does not know completes at the end of its headers too. */
    const std::string patch = "PATCH /a/x HTTP/1.1\r\nHost: x\r\n\r\n";
    n = Handshake(60);
    out = FromClient(61, n + 1, ACK | PSH, Text(patch));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, SYN) << "chosen by the port";
    ephemeral = out[0].sp;
    out = FromServer(out[0].dst, 1, out[0].seq + 1, SYN | ACK);
    EXPECT_EQ(PayloadTo(out, out.empty() ? 0 : out[0].dst), patch);
    FromClient(61 + static_cast<uint32_t>(patch.size()), n + 1, RST);
    ExpectAllGivenBack();
}

TEST_F(CbrProxy, UnloadGivesBackBufferedRequests)
{
    n = Handshake(1);
    FromClient(2, n + 1, ACK | PSH, Text("GET /a/x HTTP/1.1\r\n"));
    FromClient(40, n + 1, ACK | PSH, Text("Host: x\r\n"));
    ASSERT_GT(kl_skb_live_count(), 0);
    Unload();
    EXPECT_EQ(kl_skb_live_count(), 0) << "no socket buffer outlives the module";
}

/* ------------------------------------------------------------------------
 * The waiting places in all, reached through traffic: when every place is
 * taken, the connection that has held its place longest gives it to a
 * newcomer; it is reset on both sides and gives back everything it took.
 */

/*
 * The oldest holder waits for a server that never answers (its request is
 * complete, the executor's SYN is out), the rest are trickling requests from
 * 64 addresses. A complete request from another address evicts the first, an
 * incomplete one the oldest trickler; an address at its share takes the
 * place of its own oldest holder, never another's.
 */
TEST_F(CbrProxyPlaces, TheOldestHolderGivesItsPlaceToANewcomerWhenEveryPlaceIsTaken)
{
    MakeSticky();
    n = Handshake(500);
    std::vector<Seen> out = FromClient(501, n + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].flags, SYN);
    const uint32_t deadServer = out[0].dst;
    const uint16_t deadEphemeral = out[0].sp;
    const uint32_t deadActive = pport->ulActiveConnections;
    EXPECT_GT(deadActive, 0u);
    EXPECT_EQ(Uses(), 1);
    EXPECT_EQ(EphemeralPortsInUse(), 1u);

    FillWithTricklers();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Records(), 2 + EXC_CBR_MAX_WAITING - 1);
    EXPECT_EQ(kl_skb_live_count(), static_cast<int>(EXC_CBR_MAX_WAITING)) << "one buffered packet per holder";
    /* (Changed when a holder began to give way only after the hold time: the places are aged first.) */
    AgePlaces();

    /* A complete request from another address: both sides of the oldest are reset, then its own SYN. */
    const uint32_t kOther = Ip(198, 51, 100, 7);
    uint32_t ulIsn = Handshake(1, kOther, 3000);
    out = Send(kOther, kCluster, 3000, 80, 2, ulIsn + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].dst, kClient);
    EXPECT_EQ(out[0].seq, n + 1) << "at the number the client expects";
    EXPECT_EQ(out[1].flags & RST, RST);
    EXPECT_EQ(out[1].dst, deadServer);
    EXPECT_EQ(out[1].sp, deadEphemeral);
    EXPECT_EQ(out[1].seq, 501u) << "just past the executor's SYN";
    EXPECT_EQ(out[2].flags, SYN);
    EXPECT_EQ(out[2].src, kReturn);
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, EXC_CBR_MAX_WAITING);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), 0u);
    EXPECT_EQ(Uses(), 0) << "the oldest's affinity use went back";
    EXPECT_EQ(pport->ulActiveConnections, deadActive) << "the oldest's counts went, the newcomer's came";
    EXPECT_EQ(EphemeralPortsInUse(), 1u);
    EXPECT_EQ(Records(), 2 + EXC_CBR_MAX_WAITING - 1);
    EXPECT_EQ(kl_skb_live_count(), static_cast<int>(EXC_CBR_MAX_WAITING)) << "the oldest's packet was freed";
    EXPECT_TRUE(NoCountWrapped());
    const uint32_t server = out[2].dst;
    const uint32_t ulSynSeq = out[2].seq;
    ephemeral = out[2].sp;
    out = FromClient(501 + static_cast<uint32_t>(kGet.size()), n + 1, ACK);
    for (const Seen& seen : out) EXPECT_EQ(seen.flags & RST, RST) << "its record is gone";
    EXPECT_EQ(Records(), 2 + EXC_CBR_MAX_WAITING - 1);

    /* The newcomer is served: its server's SYN-ACK brings the request and gives its place back. */
    out = FromServer(server, 7000, ulSynSeq + 1, SYN | ACK);
    EXPECT_EQ(PayloadTo(out, server), kGet);
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, EXC_CBR_MAX_WAITING - 1);

    /* The bound is reached again by another trickler; the next newcomer's first bytes evict the oldest trickler. */
    Trickle(EXC_CBR_MAX_WAITING / EXC_CBR_MAX_WAITING_PER_CLIENT - 1, EXC_CBR_MAX_WAITING_PER_CLIENT - 1);
    ASSERT_EQ(pexec->proxyWaiting.ulTotal, EXC_CBR_MAX_WAITING);
    ulIsn = Handshake(1, kOther, 3001);
    out = Send(kOther, kCluster, 3001, 80, 2, ulIsn + 1, ACK | PSH, Text("GET /"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].dst, Trickler(0));
    EXPECT_EQ(out[0].dp, 10000);
    EXPECT_EQ(out[0].seq, trickleIsn[0][0] + 1);
    EXPECT_EQ(out[1].flags, ACK);
    EXPECT_EQ(out[1].dst, kOther);
    EXPECT_EQ(out[1].ack, 7u);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(Trickler(0))), EXC_CBR_MAX_WAITING_PER_CLIENT - 1);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kOther)), 1u);
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, EXC_CBR_MAX_WAITING);

    /*
     * An address at its share takes no other address's place: its own oldest
     * holder gives way. (Changed when that began: its next connection's
     * bytes were dropped before.)
     */
    const uint32_t ulFullIsn = Handshake(1, Trickler(1), 20000);
    out = Send(Trickler(1), kCluster, 20000, 80, 2, ulFullIsn + 1, ACK | PSH, Text("GET /"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].dst, Trickler(1));
    EXPECT_EQ(out[0].dp, 10000);
    EXPECT_EQ(out[1].flags, ACK);
    EXPECT_EQ(out[1].dp, 20000);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kOther)), 1u);
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, EXC_CBR_MAX_WAITING);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(Trickler(1))), EXC_CBR_MAX_WAITING_PER_CLIENT);

    CollectAll();
    ExpectAllGivenBack();
    EXPECT_EQ(EXC_PWOldest(&pexec->proxyWaiting), nullptr);
}

/*
 * Every place is taken and the oldest holder's request waits for a server
 * that does not answer: a kept-alive connection's next request, for its own
 * server, makes it give way (its client's reset and its server's, numbered
 * just past the executor's SYN) and goes to the server beside those resets:
 * the newcomer keeps one operation for its own answer. (Changed when it
 * began to keep one instead of two: the request's first segment was dropped
 * unacknowledged on every retransmission while the oldest kept its place.)
 */
TEST_F(CbrProxyPlaces, AKeptAliveRequestTakesTheOldestsPlaceWhenEveryPlaceIsTaken)
{
    const uint32_t server = Open(1, 100, {kGet});
    ASSERT_NE(server, 0u);
    /* Its answer has come and is acknowledged with the next request: the connection is at rest. */
    ASSERT_EQ(FromServer(server, serverNext, clientNext + toServerOffset, ACK | PSH, FramedAnswer(40)).size(), 1u);
    n += 40;
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, 0u);
    const uint32_t ulWaiterIsn = Handshake(500, kClient, 5000);
    const std::vector<Seen> waiter = Send(kClient, kCluster, 5000, 80, 501, ulWaiterIsn + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(waiter.size(), 1u);
    FillWithTricklers();
    ASSERT_FALSE(HasFatalFailure());
    AgePlaces();
    const uint32_t ulRecords = Records();

    const std::vector<Seen> out = FromClient(clientNext, n + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 3u) << "the oldest's two resets and the request";
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].dp, 5000);
    EXPECT_EQ(out[1].flags & RST, RST);
    EXPECT_EQ(out[1].dst, waiter[0].dst);
    EXPECT_EQ(out[1].sp, waiter[0].sp);
    EXPECT_EQ(out[1].seq, waiter[0].seq + 1) << "just past the executor's SYN";
    EXPECT_EQ(PayloadTo(out, server), kGet);
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, EXC_CBR_MAX_WAITING - 1) << "the oldest's place went, the request holds none";
    EXPECT_EQ(Records(), ulRecords - 2);
    EXPECT_TRUE(NoCountWrapped());

    CollectAll();
    ExpectAllGivenBack();
}

/* ------------------------------------------- the receive side: the bytes at the cursor */

/*
 * A request is judged on its bytes from its start without a gap, whatever
 * the order its segments came in: bytes past a gap choose nothing, and the
 * request is complete as soon as the gap before its blank line fills.
 */
TEST_F(CbrProxy, RequestIsJudgedOnItsBytesWithoutAGap)
{
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<size_t> order; /* the pieces in the order they arrive */
    } cases[] = {
        {"the head is lost and the tail looks like a request", {"GET /a/", "r0 HTTP/1.1\r\nHost: x\r\n\r\n"}, {1, 0}},
        {"the blank line arrives before the gap fills",
         {"POST /a/p HTTP/1.1\r\n", "Content-Length: 4\r\n\r\nbo", "dy"},
         {1, 2, 0}},
        {"in order", {"GET /a/x HTTP/1.0\r\n", "Host: x\r\n", "\r\n"}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t q = 101;
        n = Handshake(100);
        std::vector<uint32_t> at;
        std::string all;
        for (const std::string& piece : c.pieces) {
            at.push_back(q + static_cast<uint32_t>(all.size()));
            all += piece;
        }
        std::vector<Seen> out;
        for (size_t i = 0; i < c.order.size(); i++) {
            out = FromClient(at[c.order[i]], n + 1, ACK | PSH, Text(c.pieces[c.order[i]]));
            /* The last one, when it fills a gap, also brings an ACK of all that the gap held behind it. */
            const bool bFills = i + 1 == c.order.size() && c.order[i] + 1 < c.pieces.size();
            ASSERT_EQ(out.size(), bFills ? 2u : 1u) << "piece " << c.order[i];
            if (i + 1 < c.order.size()) {
                EXPECT_EQ(out[0].flags, ACK) << "nothing chosen yet";
            }
            if (bFills) {
                EXPECT_EQ(out[1].dst, kClient);
                EXPECT_EQ(out[1].ack, q + static_cast<uint32_t>(all.size()));
            }
        }
        ASSERT_EQ(out[0].flags, SYN) << "complete when its last missing byte came";
        const uint32_t server = out[0].dst;
        ephemeral = out[0].sp;
        out = FromServer(server, 300, out[0].seq + 1, SYN | ACK);
        EXPECT_EQ(PayloadTo(out, server), all) << "every byte once, in order";
        FromClient(q + static_cast<uint32_t>(all.size()), n + 1, RST);
        ExpectAllGivenBack();
    }
}

/*
 * A new request on a kept-alive connection at rest is told by the bytes at
 * the cursor, whatever segment brings them: none of it reaches the old
 * server, and the whole of it reaches the new one.
 */
TEST_F(CbrProxy, KeptAliveRequestIsToldByTheBytesAtTheCursor)
{
    const std::string next = "GET /b/ HTTP/1.0\r\nHost: x\r\n\r\n";
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<size_t> order;
        bool fin; /* the last piece carries the client's FIN */
    } cases[] = {
        {"a first segment shorter than its method and space", {"GE", next.substr(2)}, {0, 1}, false},
        {"one byte at a time up to the space", {"G", "E", "T", next.substr(3)}, {0, 1, 2, 3}, false},
        {"the first segment lost, the tail first", {next.substr(0, 18), next.substr(18)}, {1, 0, 1}, false},
        {"written together with the client's FIN", {next}, {0}, true},
        {"a method after bytes that could begin one", {"PO", "ST /b/ HTTP/1.0\r\nHost: x\r\n\r\n"}, {0, 1}, false},
        {"the request lost, an empty ACK past it first", {next, ""}, {1, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t first = Open(1, 100, {kGet});
        ASSERT_NE(first, 0u);
        /* The answer, acknowledged with the next request's segments. */
        ASSERT_EQ(FromServer(first, serverNext, clientNext + toServerOffset, ACK | PSH, FramedAnswer(40)).size(), 1u);
        std::vector<uint32_t> at;
        std::string all;
        for (const std::string& piece : c.pieces) {
            at.push_back(clientNext + static_cast<uint32_t>(all.size()));
            all += piece;
        }
        std::vector<Seen> seen;
        for (size_t i = 0; i < c.order.size(); i++) {
            const size_t k = c.order[i];
            const bool bFin = c.fin && k + 1 == c.pieces.size();
            const uint8_t ucFlags = bFin ? (FIN | ACK | PSH) : c.pieces[k].empty() ? ACK : (ACK | PSH);
            for (const Seen& s : FromClient(at[k], n + 41, ucFlags, Text(c.pieces[k])))
                seen.push_back(s);
        }
        EXPECT_EQ(PayloadTo(seen, first), "") << "nothing of it reaches the old server";
        const Seen* psyn = nullptr;
        for (const Seen& s : seen) psyn = s.flags == SYN ? &s : psyn;
        ASSERT_NE(psyn, nullptr) << "routed anew";
        const uint32_t second = psyn->dst;
        EXPECT_NE(second, first);
        ephemeral = psyn->sp;
        std::vector<Seen> out = FromServer(second, 9000, psyn->seq + 1, SYN | ACK);
        EXPECT_EQ(PayloadTo(out, second), all) << "the whole request, once";
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().flags & FIN, c.fin ? FIN : 0);
        FromClient(clientNext + static_cast<uint32_t>(all.size()) + (c.fin ? 1 : 0), n + 41, RST);
        CollectAll();
        ExpectAllGivenBack();
    }
}

/*
 * Bytes held at the cursor that begin no request after all go to the current
 * server, in order. ("PO" then "/": since any method begins a request, a
 * letter such as "X" would make "POX", which could still be one.)
 */
TEST_F(CbrProxy, HeldBytesThatBeginNoRequestGoToTheCurrentServer)
{
    for (const bool bFin : {false, true}) {
        SCOPED_TRACE(bFin ? "told by the client's FIN" : "told by the next byte");
        const uint32_t server = Open(1, 100, {kGet});
        ASSERT_NE(server, 0u);
        ASSERT_EQ(FromServer(server, serverNext, clientNext + toServerOffset, ACK | PSH, FramedAnswer(40)).size(), 1u);
        std::vector<Seen> out = FromClient(clientNext, n + 41, ACK | PSH, Text("PO"));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].dst, kClient) << "held and acknowledged";
        EXPECT_EQ(out[0].ack, clientNext + 2);
        out = FromClient(clientNext + 2, n + 41, bFin ? (FIN | ACK) : (ACK | PSH), Text(bFin ? "" : "/"));
        EXPECT_EQ(PayloadTo(out, server), bFin ? "PO" : "PO/");
        EXPECT_EQ(CountTo(out, kClient), 0u);
        uint32_t next = s0 + 1 + static_cast<uint32_t>(kGet.size());
        for (const Seen& s : out) {
            EXPECT_EQ(s.seq, next) << "in the server's numbers, in order";
            next += static_cast<uint32_t>(s.payload.size());
        }
        FromClient(clientNext + 3, n + 41, RST);
        CollectAll();
        ExpectAllGivenBack();
    }
}

/*
 * Pipelined requests that go to the server whose answers are still due go
 * at once behind the others, on its connection, whether answer bytes came
 * or were acknowledged or not. This test used to assert that a request was
 * routed anew as soon as the client had acknowledged every answer byte
 * passed to it, though an earlier request's answer was still to come (it
 * cut that answer). The framing now tells where answers end; moving to
 * another server is tested where the rules choose one (the framing tests).
 */
TEST_F(CbrProxy, PipelinedRequestsForTheSameServerGoAtOnce)
{
    const uint32_t first = Open(1, 100, {kGet});
    ASSERT_NE(first, 0u);
    /* From now on only the first server may be chosen. */
    ServerPayload sl;
    std::memset(&sl, 0, sizeof(sl));
    sl.SetWeight = 1;
    sl._iWeight = 0;
    ASSERT_EQ(EXC_SUpdateServer(first == kS1 ? ps2 : ps1, &sl), EXC_OK);
    const uint32_t ulOurs = s0 + 1 + static_cast<uint32_t>(kGet.size());
    /* No answer yet. */
    std::vector<Seen> out = FromClient(clientNext, n + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, first) << "no answer yet: behind the first";
    EXPECT_EQ(out[0].seq, ulOurs);
    EXPECT_EQ(PayloadTo(out, first), kGet);
    clientNext += static_cast<uint32_t>(kGet.size());
    /* An answer passed on, not yet acknowledged by the client. */
    ASSERT_EQ(FromServer(first, serverNext, ulOurs + kGet.size(), ACK | PSH, FramedAnswer(40)).size(), 1u);
    out = FromClient(clientNext, n + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, first) << "answer bytes unacknowledged: behind the others";
    EXPECT_EQ(out[0].seq, ulOurs + kGet.size());
    clientNext += static_cast<uint32_t>(kGet.size());
    /* Both answers acknowledged, one still owed: the same server, on its connection. */
    ASSERT_EQ(FromServer(first, serverNext + 40, ulOurs + 2 * kGet.size(), ACK | PSH, FramedAnswer(40)).size(), 1u);
    out = FromClient(clientNext, n + 81, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, first);
    EXPECT_EQ(out[0].flags & (RST | SYN), 0);
    EXPECT_EQ(out[0].seq, ulOurs + 2 * kGet.size());
    FromClient(clientNext + static_cast<uint32_t>(kGet.size()), n + 81, RST);
    CollectAll();
    ExpectAllGivenBack();
}

/* A lost handshake ACK costs nothing: the first segment completes the handshake and is acknowledged. */
TEST_F(CbrProxy, FirstSegmentCompletesTheHandshakeWhoseAckWasLost)
{
    pport->ulMaxHalfOpen = 100;
    /* A request and the client's FIN in one segment. */
    std::vector<Seen> out = FromClient(500, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    n = out[0].seq;
    out = FromClient(501, n + 1, FIN | ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].flags, SYN) << "the request goes to a server";
    const uint32_t server = out[0].dst;
    ephemeral = out[0].sp;
    out = FromServer(server, 900, out[0].seq + 1, SYN | ACK);
    EXPECT_EQ(PayloadTo(out, server), kGet);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().flags & FIN, FIN) << "the FIN follows it";
    EXPECT_EQ(pport->ulNumHalfOpen, 0u) << "no longer half-open";
    FromClient(502 + static_cast<uint32_t>(kGet.size()), n + 1, RST);
    ExpectAllGivenBack();

    /* A first data segment that does not complete the request. */
    out = FromClient(600, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    n = out[0].seq;
    const std::string head = "GET /a/x HTTP/1.0\r\n";
    out = FromClient(601, n + 1, ACK | PSH, Text(head));
    ASSERT_EQ(out.size(), 1u) << "acknowledged when taken";
    EXPECT_EQ(out[0].flags, ACK);
    EXPECT_EQ(out[0].ack, 601 + head.size());
    EXPECT_TRUE(FromClient(601 + static_cast<uint32_t>(head.size()), n + 1, ACK).empty()) << "an empty ACK is not";
    FromClient(601 + static_cast<uint32_t>(head.size()), n + 1, RST);
    ExpectAllGivenBack();
}

/*
 * A client's SYN on a connection past its handshake is answered by an ACK
 * at the connection's numbers (RFC 5961): a duplicate of its own SYN
 * changes nothing, and a client that lost the connection answers with a
 * reset that ends it, then opens anew.
 */
TEST_F(CbrProxy, SynOnAnOpenConnectionIsAnsweredByAnAck)
{
    const struct {
        const char* name;
        uint32_t synSeq; /* 0: the connection's own initial number */
        bool closing;    /* the client's FIN was passed first */
    } cases[] = {
        {"its own SYN again, on a closing connection", 0, true},
        {"its own SYN again, established", 0, false},
        {"a client back on its port with another number", 777777, false},
        {"the same on a closing connection, with a number below its last", 0xFFFF0000u, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t server = Open(1, 100, {kGet});
        ASSERT_NE(server, 0u);
        uint32_t ulClientNext = clientNext;
        if (c.closing) {
            ASSERT_EQ(FromClient(clientNext, n + 1, FIN | ACK).size(), 1u);
            ulClientNext += 1;
            /* The executor's ACK covers only what the server has: the passed FIN once the server acknowledges it. */
            ASSERT_EQ(FromServer(server, 101, clientNext + toServerOffset + 1, ACK).size(), 1u);
        }
        std::vector<Seen> out = FromClient(c.synSeq == 0 ? 1 : c.synSeq, 0, SYN);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, ACK);
        EXPECT_EQ(out[0].dst, kClient);
        EXPECT_EQ(out[0].seq, n + 1);
        EXPECT_EQ(out[0].ack, ulClientNext) << "at the connection's numbers";
        EXPECT_EQ(Records(), 2u) << "the connection stays";
        /* The client without the connection answers with a reset at that number; it ends the connection. */
        out = FromClient(ulClientNext, 0, RST);
        EXPECT_EQ(Records(), 0u);
        out = FromClient(777777, 0, SYN);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, SYN | ACK) << "then it opens anew";
        FromClient(777778, out[0].seq + 1, RST);
        ExpectAllGivenBack();
    }
}

/* Segments the proxy does not admit keep nothing alive: the idle clock runs on. */
TEST_F(CbrProxy, RefusedSegmentsDoNotKeepARecordAlive)
{
    const uint32_t server = Open(1, 100, {kGet});
    ASSERT_NE(server, 0u);
    const uint32_t ulStale = pport->ulStaleTimeout;
    const uint32_t ulStart = EXC_HostTime();
    kl_mem_set_time(ulStart + ulStale - 10);
    /* The server side is busy; the client side gets only what the proxy refuses. */
    ASSERT_EQ(FromServer(server, serverNext, clientNext + toServerOffset, ACK | PSH, Text("answer")).size(), 1u);
    EXPECT_TRUE(FromClient(clientNext + (1u << 30), n + 1, ACK | PSH, Text(kGet)).empty());
    EXPECT_EQ(FromClient(9, 0, SYN).size(), 1u) << "a challenge ACK";
    kl_mem_set_time(ulStart + ulStale + 10);
    pexec->ulFINCount = 0;
    EXC_CTGarbageCollect(pctTheZTConnectionTable);
    EXPECT_EQ(Records(), 0u) << "idle since its last admitted segment";
    CollectAll();
    ExpectAllGivenBack();
}

/* Spoofed segments in the handshakes move nothing. */
TEST_F(CbrProxy, SpoofedHandshakeSegmentsMoveNothing)
{
    /* Our SYN to the server: a reset that does not acknowledge it is not taken. */
    n = Handshake(1);
    std::vector<Seen> out = FromClient(2, n + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    const uint32_t server = out[0].dst;
    ephemeral = out[0].sp;
    s0 = out[0].seq;
    EXPECT_TRUE(FromServer(server, 5000, 0, RST).empty());
    EXPECT_TRUE(FromServer(server, 5000, s0 + 9, RST | ACK).empty());
    EXPECT_EQ(Records(), 2u);
    out = FromServer(server, 5000, s0 + 1, SYN | ACK);
    EXPECT_EQ(PayloadTo(out, server), kGet) << "the real server's SYN-ACK still opens it";
    FromClient(2 + static_cast<uint32_t>(kGet.size()), n + 1, RST);
    ExpectAllGivenBack();
    /* ... one that does is. */
    n = Handshake(1);
    out = FromClient(2, n + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    ephemeral = out[0].sp;
    FromServer(out[0].dst, 5000, out[0].seq + 1, RST | ACK);
    EXPECT_EQ(Records(), 0u);
    ExpectAllGivenBack();

    /* SYN-received: a SYN with another number is answered as the first, and moves nothing. */
    out = FromClient(1000, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    n = out[0].seq;
    out = FromClient(50000, 0, SYN);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, SYN | ACK);
    EXPECT_EQ(out[0].seq, n);
    EXPECT_EQ(out[0].ack, 1001u) << "still the first SYN's number";
    EXPECT_TRUE(FromClient(1001, n + 1, ACK).empty());
    out = FromClient(1001, n + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, SYN) << "the real client's request is served";
    EXPECT_EQ(out[0].seq, 1000u);
    FromClient(1001 + static_cast<uint32_t>(kGet.size()), n + 1, RST);
    ExpectAllGivenBack();
}

/*
 * The windows at their edges: 1,024 from the client before its server is
 * chosen, 65,535 after (and from the server); one number inside is taken,
 * one outside is not, above and below; a reset is taken from the next
 * number on, not just below it.
 */
TEST_F(CbrProxy, WindowEdgesAreExact)
{
    enum Stage { kCollecting, kSplicedClient, kSplicedServer };
    const struct {
        const char* name;
        Stage stage;
        int64_t offset; /* from the next number expected */
        uint8_t flags;
        bool taken;
    } cases[] = {
        {"collecting: data at the window's last number", kCollecting, 1023, ACK, true},
        {"collecting: data one past it", kCollecting, 1024, ACK, false},
        {"collecting: data a window below", kCollecting, -1024, ACK, true},
        {"collecting: data one further below", kCollecting, -1025, ACK, false},
        {"collecting: a reset at the window's last number", kCollecting, 1023, RST, true},
        {"collecting: a reset one past it", kCollecting, 1024, RST, false},
        {"collecting: a reset at the next number", kCollecting, 0, RST, true},
        {"collecting: a reset just below it", kCollecting, -1, RST, false},
        {"client: a reset at the window's last number", kSplicedClient, 65534, RST, true},
        {"client: a reset one past it", kSplicedClient, 65535, RST, false},
        {"client: a reset just below the next number", kSplicedClient, -1, RST, false},
        {"client: data a window below", kSplicedClient, -65535, ACK, true},
        {"client: data one further below", kSplicedClient, -65536, ACK, false},
        {"server: a reset at the window's last number", kSplicedServer, 65534, RST, true},
        {"server: a reset one past it", kSplicedServer, 65535, RST, false},
        {"server: a reset just below the next number", kSplicedServer, -1, RST, false},
        {"server: data a window below", kSplicedServer, -65535, ACK, true},
        {"server: data one further below", kSplicedServer, -65536, ACK, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes payload = (c.flags & RST) != 0 ? Bytes{} : Text("x");
        std::vector<Seen> out;
        uint32_t server = 0;
        uint32_t ulNext = 0;
        if (c.stage == kCollecting) {
            n = Handshake(1u << 20);
            ulNext = (1u << 20) + 1;
        } else {
            server = Open(1u << 20, 100, {kGet});
            ASSERT_NE(server, 0u);
            ulNext = c.stage == kSplicedClient ? clientNext : serverNext;
        }
        const uint32_t ulRecords = Records();
        const uint32_t ulSeq = ulNext + static_cast<uint32_t>(c.offset);
        if (c.stage == kSplicedServer)
            out = FromServer(server, ulSeq, clientNext + toServerOffset, c.flags, payload);
        else
            out = FromClient(ulSeq, n + 1, c.flags, payload);
        const bool bTaken = !out.empty() || Records() != ulRecords;
        EXPECT_EQ(bTaken, c.taken);
        if (Records() != 0) FromClient(c.stage == kCollecting ? ulNext : clientNext, n + 1, RST);
        CollectAll();
        ExpectAllGivenBack();
    }
}

/* ------------------------------------- the kept request, the window and the timers */

/* The request's replay to the server is lost: it goes again until the server has every byte once. */
TEST_F(CbrProxyKept, LostReplayIsSentAgainUntilTheServerHasIt)
{
    const std::string request = kTwoPieces[0] + kTwoPieces[1];
    enum How { kSynAck, kDuplicateAck, kTimer };
    const struct {
        const char* name;
        How how;
    } cases[] = {
        {"the server repeats its SYN-ACK (our ACK and the request lost)", kSynAck},
        {"the first segment lost: the server's duplicate ACK", kDuplicateAck},
        {"everything lost, nothing comes back: the timer", kTimer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t server = Open(1, 100, kTwoPieces);
        ASSERT_NE(server, 0u);
        ServerModel m;
        m.first = s0 + 1;
        std::vector<Seen> out;
        switch (c.how) {
        case kSynAck: out = FromServer(server, 100, s0 + 1, SYN | ACK); break;
        case kDuplicateAck:
            m.Take(s0 + 1 + static_cast<uint32_t>(kTwoPieces[0].size()), Text(kTwoPieces[1]));
            out = FromServer(server, 101, s0 + 1, ACK);
            break;
        case kTimer:
            EXPECT_TRUE(Tick(1).empty()) << "not before a second";
            out = Tick(1);
            break;
        }
        EXPECT_GE(Deliver(m, out, server), 1u);
        for (const Seen& s : out) {
            if (s.dst != server) continue;
            EXPECT_EQ(s.ack, 101u) << "our acknowledgement of the server";
        }
        EXPECT_EQ(m.got, request) << "every byte once, in order";
        EXPECT_TRUE(m.consistent) << "a byte sent again is the same byte";
        /* Acknowledged, the request is let go: nothing more is sent, nothing is held. */
        FromServer(server, 101, m.Next(), ACK);
        EXPECT_EQ(kl_skb_live_count(), 0);
        EXPECT_EQ(Deliver(m, Tick(130), server), 0u) << "no retransmission of acknowledged bytes";
        EXPECT_EQ(Records(), 2u);
        FromClient(clientNext, n + 1, RST);
        ExpectAllGivenBack();
    }
}

/*
 * A run of duplicate ACKs brings one resend: the server answers each copy it
 * gets with another duplicate ACK, so a resend per ACK would never end. A
 * new acknowledgement starts the next run.
 */
TEST_F(CbrProxyKept, ARunOfDuplicateAcksBringsOneResend)
{
    const uint32_t server = Open(1, 100, kTwoPieces);
    ASSERT_NE(server, 0u);
    /* The first piece lost, the second arrived: the server's duplicate ACK asks for the first. */
    std::vector<Seen> out = FromServer(server, 101, s0 + 1, ACK);
    ASSERT_EQ(CountTo(out, server), 1u);
    EXPECT_EQ(PayloadTo(out, server), kTwoPieces[0]);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(CountTo(FromServer(server, 101, s0 + 1, ACK), server), 0u) << "duplicate ACK " << i << " of the run";
    /* The first piece arrived, the second was lost after all: a new run asks for it. */
    const uint32_t ulFirstEnd = s0 + 1 + static_cast<uint32_t>(kTwoPieces[0].size());
    EXPECT_EQ(CountTo(FromServer(server, 101, ulFirstEnd, ACK), server), 0u);
    out = FromServer(server, 101, ulFirstEnd, ACK);
    EXPECT_EQ(PayloadTo(out, server), kTwoPieces[1]) << "the next run's first duplicate ACK";
    EXPECT_EQ(CountTo(FromServer(server, 101, ulFirstEnd, ACK), server), 0u);
    FromClient(clientNext, n + 1, RST);
    ExpectAllGivenBack();
}

/* What the executor acknowledged while the server connection opened, or replays on a kept-alive one, is kept too. */
TEST_F(CbrProxyKept, HeldSegmentsAndKeptAliveReplaysAreKeptToo)
{
    /* A segment after the complete request, acknowledged by the executor before the server answered. */
    {
        SCOPED_TRACE("a segment held while the server connection opens");
        const uint32_t server = UpToTheSyn({kGet});
        ASSERT_NE(server, 0u);
        /* Bytes that begin no request (digits alone could still begin a method): they go behind the request. */
        const std::string extra = "(0123456789)";
        std::vector<Seen> out = FromClient(clientNext, n + 1, ACK | PSH, Text(extra));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, clientNext + extra.size()) << "acknowledged by the executor";
        clientNext += static_cast<uint32_t>(extra.size());
        ServerModel m;
        m.first = s0 + 1;
        EXPECT_EQ(FromServer(server, 100, s0 + 1, SYN | ACK).size(), 2u) << "both go, and are lost";
        Deliver(m, Tick(2), server);
        EXPECT_EQ(m.got, kGet + extra);
        FromServer(server, 101, m.Next(), ACK);
        EXPECT_EQ(kl_skb_live_count(), 0);
        FromClient(clientNext, n + 1, RST);
        ExpectAllGivenBack();
    }
    /* The second request of a kept-alive connection goes to the same server over its connection. */
    {
        SCOPED_TRACE("a request replayed over a kept-alive server connection");
        const uint32_t server = Open(1, 100, {kGet});
        ASSERT_NE(server, 0u);
        const uint16_t ephemeralFirst = ephemeral;
        const uint32_t ulRequestEnd = s0 + 1 + static_cast<uint32_t>(kGet.size());
        FromServer(server, 101, ulRequestEnd, ACK | PSH, FramedAnswer(40));
        /* Another connection takes the other server's turn. */
        const uint32_t ulOther = Handshake(1, kClient, 41000);
        std::vector<Seen> out = Send(kClient, kCluster, 41000, 80, 2, ulOther + 1, ACK | PSH, Text(kGet));
        ASSERT_EQ(out.size(), 1u);
        ASSERT_NE(out[0].dst, server);
        Send(kClient, kCluster, 41000, 80, 2 + static_cast<uint32_t>(kGet.size()), ulOther + 1, RST);
        ephemeral = ephemeralFirst;
        out = FromClient(clientNext, n + 41, ACK | PSH, Text(kGet));
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].dst, server) << "the same server, no new connection";
        EXPECT_EQ(out[0].seq, ulRequestEnd);
        ServerModel m;
        m.first = ulRequestEnd;
        Deliver(m, Tick(2), server);
        EXPECT_EQ(m.got, kGet) << "sent again by the timer";
        EXPECT_EQ(FromServer(server, 141, m.Next(), ACK).size(), 1u);
        EXPECT_EQ(kl_skb_live_count(), 0);
        FromClient(clientNext + static_cast<uint32_t>(kGet.size()), n + 41, RST);
        ExpectAllGivenBack();
    }
}

/*
 * A request's segment lost, the ones behind it held past the gap: when the
 * gap's bytes complete the request, the client gets with the SYN one ACK of
 * everything the executor now holds in order, as a receiver that held those
 * segments sends. Left to the server, they would be acknowledged one segment
 * at a time once its connection opens, for bytes the client sent before the
 * wait and never again: each a round-trip sample of the whole wait (RFC
 * 6298, Karn's rule spares only bytes sent again), and the client's
 * retransmission timer grows. None of the server's ACKs then reaches the
 * client but one at the end, and its answer acknowledges everything.
 */
TEST_F(CbrProxyKept, AGapThatCompletesTheRequestIsAcknowledgedWithAllHeldPastIt)
{
    const struct {
        const char* name;
        std::vector<std::string> segs; /* the second is lost and comes last */
    } cases[] = {
        {"the held segment ends the request", {"GET /a/x HTTP/1.1\r\n", "Host: x\r\n", "X-A: 1\r\n\r\n"}},
        {"the held segment lies past the request's end",
         {"GET /a/x HTTP/1.1\r\n", "Host: x\r\n\r\n", "\r\n\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n = Handshake(1);
        std::vector<uint32_t> at(1, 2);
        for (const std::string& seg : c.segs) at.push_back(at.back() + static_cast<uint32_t>(seg.size()));
        const uint32_t ulEnd = at.back();
        std::vector<Seen> out = FromClient(at[0], n + 1, ACK | PSH, Text(c.segs[0]));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, at[1]);
        out = FromClient(at[2], n + 1, ACK | PSH, Text(c.segs[2]));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ack, at[1]) << "held past the gap; an ACK at the gap";
        out = FromClient(at[1], n + 1, ACK | PSH, Text(c.segs[1]));
        ASSERT_EQ(CountTo(out, kClient), 1u) << "one cumulative ACK beside the SYN";
        ASSERT_EQ(CountTo(out, kS1) + CountTo(out, kS2), 1u);
        uint32_t server = 0;
        uint16_t usWindow = 0;
        for (const Seen& o : out) {
            if (o.dst == kClient) {
                EXPECT_EQ(o.ack, ulEnd) << "for everything the gap made whole";
                EXPECT_EQ(o.flags, ACK);
                EXPECT_TRUE(o.payload.empty());
                usWindow = o.window;
                continue;
            }
            EXPECT_EQ(o.flags, SYN);
            server = o.dst;
            ephemeral = o.sp;
            s0 = o.seq;
        }
        ASSERT_NE(server, 0u);
        ServerModel m;
        m.first = s0 + 1;
        out = FromServer(server, 100, s0 + 1, SYN | ACK);
        EXPECT_EQ(CountTo(out, server), out.size()) << "the handshake's answer goes to the server alone";
        Deliver(m, out, server);
        EXPECT_EQ(m.got, c.segs[0] + c.segs[1] + c.segs[2]);
        /*
         * The server acknowledges each segment it got: what reaches the
         * client acknowledges nothing new (a window update may pass), and
         * repeats the last ACK at most once.
         */
        size_t ulRepeats = 0;
        for (const Seen& o : out) {
            const uint32_t ulServerAck = o.seq + static_cast<uint32_t>(o.payload.size());
            for (const Seen& r : FromServer(server, 101, ulServerAck, ACK)) {
                EXPECT_EQ(r.dst, kClient);
                EXPECT_EQ(r.ack, ulEnd) << "no acknowledgement of a part: the server's at " << ulServerAck - s0 - 1;
                ulRepeats += r.window == usWindow ? 1 : 0;
                usWindow = r.window;
            }
        }
        EXPECT_LE(ulRepeats, 1u);
        out = FromServer(server, 101, m.Next(), ACK | PSH, FramedAnswer(40));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].dst, kClient);
        EXPECT_EQ(out[0].ack, ulEnd);
        FromClient(ulEnd, n + 41, RST);
        ExpectAllGivenBack();
    }
}

/* The request goes no further than the server's window allows, the rest as it opens. */
TEST_F(CbrProxyKept, ServerWindowSmallerThanTheRequest)
{
    const std::vector<std::string> pieces = {"GET /a/x HTTP/1.0\r\n", "Host: x\r\n", "\r\n"};
    const struct {
        const char* name;
        uint16_t synAckWindow;
        size_t firstBytes; /* what goes with the SYN-ACK's answer */
    } cases[] = {
        {"a window for the first segment only", 25, 19},
        {"a closed window: an ACK alone until it opens", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t server = UpToTheSyn(pieces);
        ASSERT_NE(server, 0u);
        ServerModel m;
        m.first = s0 + 1;
        std::vector<Seen> out = FromServerWindow(server, 100, s0 + 1, SYN | ACK, c.synAckWindow);
        ASSERT_EQ(Deliver(m, out, server), 1u) << "the handshake is completed";
        EXPECT_EQ(m.got.size(), c.firstBytes);
        /* Each ACK opens the window by 25 from what it acknowledges: nothing ever goes past it. */
        for (int i = 0; i < 4 && m.got.size() < 30; i++) {
            const uint32_t ack = m.Next();
            out = FromServerWindow(server, 101, ack, ACK, 25);
            for (const Seen& s : out) {
                if (s.dst != server) continue;
                EXPECT_LE(static_cast<int32_t>(s.seq + s.payload.size() - ack), 25) << "within the window";
            }
            Deliver(m, out, server);
        }
        EXPECT_EQ(m.got, pieces[0] + pieces[1] + pieces[2]);
        EXPECT_TRUE(m.consistent);
        FromServer(server, 101, m.Next(), ACK);
        EXPECT_EQ(kl_skb_live_count(), 0);
        FromClient(clientNext, n + 1, RST);
        ExpectAllGivenBack();
    }
}

/* A half-closing client sends nothing more: our lost SYN is sent again by the timer, then given up. */
TEST_F(CbrProxyKept, LostSynIsRetriedByTheTimerThenGivenUp)
{
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "the third SYN is answered" : "no SYN is answered");
        n = Handshake(500);
        std::vector<Seen> out = FromClient(501, n + 1, FIN | ACK | PSH, Text(kGet));
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].flags, SYN);
        const uint32_t server = out[0].dst;
        ephemeral = out[0].sp;
        s0 = out[0].seq;
        for (const uint32_t ulWait : {2u, 4u}) {
            out = Tick(ulWait);
            ASSERT_EQ(out.size(), 1u) << "after " << ulWait << " half seconds";
            EXPECT_EQ(out[0].flags, SYN);
            EXPECT_EQ(out[0].dst, server);
            EXPECT_EQ(out[0].seq, s0) << "the same initial number";
        }
        if (answered) {
            ServerModel m;
            m.first = s0 + 1;
            Deliver(m, FromServer(server, 900, s0 + 1, SYN | ACK), server);
            EXPECT_EQ(m.got, kGet);
            FromServer(server, 901, s0 + 2 + static_cast<uint32_t>(kGet.size()), RST);
        } else {
            EXPECT_TRUE(Tick(7).empty());
            out = Tick(1);
            ASSERT_EQ(out.size(), 1u) << "the client alone hears of it";
            EXPECT_EQ(out[0].dst, kClient);
            EXPECT_EQ(out[0].flags & RST, RST);
            EXPECT_EQ(out[0].seq, n + 1);
        }
        EXPECT_TRUE(Tick(20).empty());
        ExpectAllGivenBack();
    }
}

/*
 * Our SYN meets a pair the server still keeps from an earlier connection
 * through the same return port (TIME_WAIT, most often): the server answers
 * with an ACK of that connection. It gets a reset at its acknowledgement
 * number, which clears the server's pair, and our SYN goes again right
 * behind it; the client hears nothing, and the server's SYN-ACK then opens
 * the connection. An ACK of our SYN without a SYN tells nothing and is
 * dropped, as is a reset that does not acknowledge our SYN.
 */
TEST_F(CbrProxyKept, AnAckThatMissesOurSynIsResetAndTheSynGoesAgain)
{
    struct Case {
        const char* name;
        uint8_t flags;
        uint32_t ackPastSyn; /* the acknowledgement, less s0 + 1; kOld for the old connection's */
        bool reset;
    };
    const uint32_t kOld = 0x5a5a0000;
    const Case cases[] = {
        {"a bare ACK of the old connection", ACK, kOld, true},
        {"the old connection's FIN again", ACK | FIN, kOld, true},
        {"an ACK at our initial number", ACK, static_cast<uint32_t>(-1), true},
        {"an ACK past our SYN", ACK, 1, true},
        {"a SYN-ACK of another number", SYN | ACK, 9, true},
        {"an ACK of our SYN without a SYN", ACK, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t server = UpToTheSyn({kGet});
        ASSERT_NE(server, 0u);
        const uint32_t ulAck = c.ackPastSyn == kOld ? kOld : s0 + 1 + c.ackPastSyn;
        std::vector<Seen> out = FromServer(server, 7000, ulAck, c.flags);
        EXPECT_EQ(CountTo(out, kClient), 0u) << "the client hears nothing";
        if (c.reset) {
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[0].flags, RST) << "a reset without ACK";
            EXPECT_EQ(out[0].seq, ulAck) << "at the acknowledgement's number";
            EXPECT_EQ(out[0].src, kReturn);
            EXPECT_EQ(out[0].sp, ephemeral);
            EXPECT_EQ(out[0].dst, server);
            EXPECT_EQ(out[0].dp, kMapPort);
            EXPECT_EQ(out[1].flags, SYN) << "our SYN again, behind the reset";
            EXPECT_EQ(out[1].seq, s0);
            EXPECT_EQ(out[1].dst, server);
            EXPECT_EQ(out[1].sp, ephemeral);
        } else {
            EXPECT_TRUE(out.empty());
        }
        if (c.reset) {
            EXPECT_TRUE(FromServer(server, 7000, ulAck, RST | ACK).empty()) << "nor is a reset that misses it";
        }
        EXPECT_EQ(Records(), 2u) << "still in SYN-sent";
        ServerModel m;
        m.first = s0 + 1;
        Deliver(m, FromServer(server, 900, s0 + 1, SYN | ACK), server);
        EXPECT_EQ(m.got, kGet) << "the server's SYN-ACK opens the connection";
        FromServer(server, 901, s0 + 2 + static_cast<uint32_t>(kGet.size()), RST);
        EXPECT_TRUE(Tick(20).empty());
        ExpectAllGivenBack();
    }
}

/*
 * A server that answers every copy of our SYN with an old connection's ACK
 * (one that ignores resets in TIME_WAIT): each ACK gets its reset, but our
 * SYN goes again behind one only once per try of the SYN timer, and the
 * timer's tries end the pair as for a SYN never answered.
 */
TEST_F(CbrProxyKept, AServerThatKeepsAnsweringOurSynWithAnOldAckGetsOneResendPerTry)
{
    const uint32_t server = UpToTheSyn({kGet});
    ASSERT_NE(server, 0u);
    const uint32_t kOld = 0x5a5a0000;
    size_t ulSyns = 1;
    for (const uint32_t ulWait : {0u, 2u, 4u}) {
        SCOPED_TRACE(ulWait);
        if (ulWait != 0) {
            std::vector<Seen> out = Tick(ulWait);
            ASSERT_EQ(out.size(), 1u) << "the timer's SYN";
            EXPECT_EQ(out[0].flags, SYN);
            ulSyns++;
        }
        for (int i = 0; i < 3; i++) {
            std::vector<Seen> out = FromServer(server, 7000, kOld, ACK);
            ASSERT_EQ(out.size(), i == 0 ? 2u : 1u) << "ACK " << i << " of this try";
            EXPECT_EQ(out[0].flags, RST);
            EXPECT_EQ(out[0].seq, kOld);
            if (out.size() == 2) {
                EXPECT_EQ(out[1].flags, SYN);
                ulSyns++;
            }
        }
    }
    EXPECT_EQ(ulSyns, 6u);
    EXPECT_TRUE(Tick(7).empty());
    std::vector<Seen> out = Tick(1);
    ASSERT_EQ(out.size(), 1u) << "the SYN's tries end the pair";
    EXPECT_EQ(out[0].dst, kClient);
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].seq, n + 1);
    EXPECT_TRUE(FromServer(server, 7000, kOld, ACK).empty()) << "the pair is gone";
    ExpectAllGivenBack();
}

/* Answer bytes passed to the client but lost on its way are not acknowledged to the server by the executor. */
TEST_F(CbrProxyKept, OurAckCoversOnlyWhatTheClientAcknowledged)
{
    const uint32_t server = Open(1, 100, {kGet});
    ASSERT_NE(server, 0u);
    const uint32_t ulRequestEnd = s0 + 1 + static_cast<uint32_t>(kGet.size());
    FromServer(server, 101, ulRequestEnd, ACK);
    ASSERT_EQ(FromServer(server, 101, ulRequestEnd, ACK | PSH, Bytes(100, 'a')).size(), 1u) << "lost on its way";
    std::vector<Seen> out = FromServer(server, 100, s0 + 1, SYN | ACK);
    ASSERT_EQ(out.size(), 1u) << "a late duplicate SYN-ACK is answered";
    EXPECT_EQ(out[0].dst, server);
    EXPECT_EQ(out[0].ack, 101u) << "the client has none of the answer";
    out = FromClient(clientNext, n + 101, ACK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, 201u) << "the client's own ACK passes";
    out = FromServer(server, 100, s0 + 1, SYN | ACK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, 201u) << "now it has it all";
    FromClient(clientNext, n + 101, RST);
    ExpectAllGivenBack();
}

/* The kept request is freed at every ending; no timer is left behind. */
TEST_F(CbrProxyKept, KeptRequestIsFreedAtEveryEnding)
{
    const uint32_t ulFirstEnd = static_cast<uint32_t>(kTwoPieces[0].size());
    const uint32_t ulAll = ulFirstEnd + static_cast<uint32_t>(kTwoPieces[1].size());
    const struct {
        const char* name;
        void (*end)(CbrProxyKept& t, uint32_t server, uint32_t ulFirstEnd, uint32_t ulAll);
    } cases[] = {
        {"acknowledged, a packet at a time",
         [](CbrProxyKept& t, uint32_t server, uint32_t ulFirstEnd, uint32_t ulAll) {
             t.FromServer(server, 101, t.s0 + 1 + 5, ACK);
             EXPECT_EQ(kl_skb_live_count(), 2) << "a packet acknowledged in part stays whole";
             t.FromServer(server, 101, t.s0 + 1 + ulFirstEnd, ACK);
             EXPECT_EQ(kl_skb_live_count(), 1);
             t.FromServer(server, 101, t.s0 + 1 + ulAll, ACK);
             EXPECT_EQ(kl_skb_live_count(), 0);
             t.FromClient(t.clientNext, t.n + 1, RST);
         }},
        {"the client's reset",
         [](CbrProxyKept& t, uint32_t, uint32_t, uint32_t) { t.FromClient(t.clientNext, t.n + 1, RST); }},
        {"the server's reset",
         [](CbrProxyKept& t, uint32_t server, uint32_t, uint32_t) { t.FromServer(server, 101, t.s0 + 1, RST); }},
        {"deleted by the collection", [](CbrProxyKept& t, uint32_t, uint32_t, uint32_t) { t.CollectAll(); }},
        {"never acknowledged: the timer gives up and resets both sides",
         [](CbrProxyKept& t, uint32_t server, uint32_t, uint32_t) {
             std::vector<Seen> out = t.Tick(125);
             size_t ulResent = 0;
             for (const Seen& s : out) ulResent += s.dst == server && !s.payload.empty() ? 1 : 0;
             EXPECT_EQ(ulResent, 2u * EXC_CBR_DATA_RETRIES) << "each try sends both packets";
             EXPECT_EQ(t.Records(), 2u) << "the last try still waits";
             out = t.Tick(1);
             ASSERT_EQ(out.size(), 2u);
             EXPECT_EQ(out[0].dst, kClient);
             EXPECT_EQ(out[0].flags & RST, RST);
             EXPECT_EQ(out[1].dst, server);
             EXPECT_EQ(out[1].flags & RST, RST);
             EXPECT_EQ(out[1].seq, t.s0 + 1 + static_cast<uint32_t>(kTwoPieces[0].size() + kTwoPieces[1].size()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t server = Open(1, 100, kTwoPieces);
        ASSERT_NE(server, 0u);
        EXPECT_EQ(kl_skb_live_count(), 2) << "both packets kept";
        c.end(*this, server, ulFirstEnd, ulAll);
        EXPECT_EQ(kl_skb_live_count(), 0);
        EXPECT_TRUE(Tick(130).empty()) << "no timer outlives its record";
        ExpectAllGivenBack();
    }
}

TEST_F(CbrProxyKept, UnloadFreesTheKeptRequest)
{
    ASSERT_NE(Open(1, 100, kTwoPieces), 0u);
    ASSERT_EQ(kl_skb_live_count(), 2);
    Unload();
    EXPECT_EQ(kl_skb_live_count(), 0) << "no socket buffer outlives the module";
}

}  // namespace
