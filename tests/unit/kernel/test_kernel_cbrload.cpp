/*
 * The content-routing proxy under load, on the memory backend: an address
 * whose share of waiting places is full, and connections that come when the
 * pool of sending states has none free or more than it holds.
 */
#include "cbr_proxy_fixture.h"

namespace {

using namespace cbrfix;

/* ------------------------------------------- sending states */

/* One connection of a burst, from the client port sp: where its SYN went. */
struct BurstConn {
    uint16_t sp = 0;
    uint32_t isn = 0;
    bool routed = false;
    uint32_t server = 0;
    uint16_t eph = 0;
    uint32_t synSeq = 0;
};

class CbrProxyLoad : public CbrProxyKept {
public:
    void TearDown() override
    {
        GiveBackElements(held);
        CbrProxyKept::TearDown();
    }
    /* Leaves the pool of sending states ulLeft free ones. */
    void LeaveFreeStates(uint32_t ulLeft)
    {
        std::vector<PoolElement*> more = TakeAllFreeElements(pexec->mpProxySends);
        held.insert(held.end(), more.begin(), more.end());
        for (uint32_t i = 0; i < ulLeft && !held.empty(); i++) {
            EXC_MPFreeMemoryPoolElement(held.back());
            held.pop_back();
        }
    }
    /* The client sends its whole request in one segment: whether the executor's SYN answered it (else nothing did). */
    bool SendRequest(BurstConn& c)
    {
        std::vector<Seen> out = Send(kClient, kCluster, c.sp, 80, 2, c.isn + 1, ACK | PSH, Text(kGet));
        if (out.size() == 1 && out[0].flags == SYN) {
            c.routed = true;
            c.server = out[0].dst;
            c.eph = out[0].sp;
            c.synSeq = out[0].seq;
            return true;
        }
        EXPECT_TRUE(out.empty()) << "port " << c.sp << ": not acknowledged";
        return false;
    }
    /*
     * A burst of ulConns connections while the pool has ulFree states free:
     * as many are routed; the others' requests go unacknowledged until the
     * housekeeping has run, when the clients' retransmissions are routed.
     */
    std::vector<BurstConn> BurstBeyondTheFreeStates(uint32_t ulConns, uint32_t ulFree)
    {
        LeaveFreeStates(ulFree);
        std::vector<BurstConn> conns(ulConns);
        uint32_t ulRouted = 0;
        for (uint32_t i = 0; i < ulConns; i++) {
            conns[i].sp = static_cast<uint16_t>(3000 + i);
            conns[i].isn = Handshake(1, kClient, conns[i].sp);
            ulRouted += SendRequest(conns[i]) ? 1 : 0;
        }
        EXPECT_EQ(ulRouted, ulFree);
        EXPECT_EQ(pexec->proxyWaiting.ulTotal, ulFree) << "a dropped first byte takes no place";
        EXPECT_EQ(kl_skb_live_count(), static_cast<int>(ulFree)) << "nor holds a packet";
        Tick(1);
        for (BurstConn& c : conns) {
            if (!c.routed) {
                EXPECT_TRUE(SendRequest(c)) << "port " << c.sp << ": its retransmission is routed";
            }
        }
        return conns;
    }
    std::vector<PoolElement*> held;
};

/*
 * With no sending state free, a new connection's first request byte is not
 * acknowledged and takes nothing; the client's retransmission goes through
 * once states are back, and its request is resent until acknowledged.
 */
TEST_F(CbrProxyLoad, AFirstRequestByteIsNotAcknowledgedWithoutASendingState)
{
    LeaveFreeStates(0);
    n = Handshake(1);
    EXPECT_TRUE(FromClient(2, n + 1, ACK | PSH, Text(kTwoPieces[0])).empty()) << "not acknowledged";
    EXPECT_TRUE(FromClient(2, n + 1, ACK | PSH, Text(kGet)).empty()) << "nor the whole request";
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, 0u);
    EXPECT_EQ(kl_skb_live_count(), 0);
    EXPECT_EQ(pexec->proxySendUse.ulFailedTakes, 2u) << "counted as the pool's need";

    GiveBackElements(held);
    std::vector<Seen> out = FromClient(2, n + 1, ACK | PSH, Text(kTwoPieces[0]));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, 2 + kTwoPieces[0].size());
    clientNext = 2 + static_cast<uint32_t>(kGet.size());
    out = FromClient(2 + static_cast<uint32_t>(kTwoPieces[0].size()), n + 1, ACK | PSH, Text(kTwoPieces[1]));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].flags, SYN);
    const uint32_t server = out[0].dst;
    ephemeral = out[0].sp;
    s0 = out[0].seq;
    ServerModel m;
    m.first = s0 + 1;
    Deliver(m, FromServer(server, 7000, s0 + 1, SYN | ACK), server);
    EXPECT_EQ(m.got, kGet);
    /* The server's ACK is lost: the timer sends the request again. */
    const std::vector<Seen> again = Tick(2);
    EXPECT_EQ(PayloadTo(again, server), kGet);
    Deliver(m, again, server);
    EXPECT_TRUE(m.consistent);
    FromServer(server, 7001, m.Next(), ACK);
    FromClient(clientNext, n + 1, RST);
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * With no sending state free, a request's head and its first body bytes are
 * dropped unacknowledged; the record remembers how far they reached. Once
 * the head comes again and its server's connection opens, a body byte past
 * those still missing waits for them (held; dropped on a sticky port, where
 * every byte goes to the current server) instead of reaching the server
 * numbered past what it was sent.
 */
TEST_F(CbrProxyLoad, BodyPastBytesDroppedForWantOfASendingStateWaitsForThem)
{
    for (const bool bSticky : {false, true}) {
        SCOPED_TRACE(bSticky ? "a sticky port" : "a body by length");
        if (bSticky) MakeSticky();
        const std::string head = "POST /a/x HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n";
        std::string body;
        for (int i = 0; i < 60; i++) body += std::string(10, static_cast<char>('a' + i % 26));
        const uint32_t ulBodyStart = 2 + static_cast<uint32_t>(head.size());
        auto piece = [&](int i) { return Text(body.substr(static_cast<size_t>(i) * 10, 10)); };
        LeaveFreeStates(0);
        n = Handshake(1);
        EXPECT_TRUE(FromClient(2, n + 1, ACK | PSH, Text(head)).empty()) << "no state: not acknowledged";
        for (int i = 0; i < 40; i++) EXPECT_TRUE(FromClient(ulBodyStart + 10 * i, n + 1, ACK | PSH, piece(i)).empty());
        GiveBackElements(held);

        std::vector<Seen> out = FromClient(2, n + 1, ACK | PSH, Text(head));
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].flags, SYN) << "the head again opens its server's connection";
        const uint32_t server = out[0].dst;
        ephemeral = out[0].sp;
        s0 = out[0].seq;
        ServerModel m;
        m.first = s0 + 1;
        uint32_t ulSentEnd = s0 + 1;
        auto before = [](uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; };
        auto judge = [&](const std::vector<Seen>& segs) {
            for (const Seen& s : segs) {
                if (s.dst != server) continue;
                EXPECT_FALSE(before(ulSentEnd, s.seq))
                    << "numbered " << (s.seq - ulSentEnd) << " past what it was sent";
                m.Take(s.seq, s.payload);
                const uint32_t ulEnd = s.seq + static_cast<uint32_t>(s.payload.size());
                if (before(ulSentEnd, ulEnd)) ulSentEnd = ulEnd;
            }
        };
        judge(FromServer(server, 100, s0 + 1, SYN | ACK));
        EXPECT_EQ(m.got, head);
        /* The client sends its first pieces again, then a new one past those still missing. */
        for (int i = 0; i < 20; i++) judge(FromClient(ulBodyStart + 10 * i, n + 1, ACK | PSH, piece(i)));
        judge(FromClient(ulBodyStart + 400, n + 1, ACK | PSH, piece(40)));
        EXPECT_EQ(m.got.size(), head.size() + 200) << "nothing past the missing pieces";
        for (int i = 20; i < 60; i++) judge(FromClient(ulBodyStart + 10 * i, n + 1, ACK | PSH, piece(i)));
        EXPECT_EQ(m.got, head + body) << "every byte once, in order";
        EXPECT_TRUE(m.consistent);
        FromServer(server, 101, m.Next(), ACK);
        FromClient(ulBodyStart + 600, n + 1, RST);
        CollectAll();
        ExpectAllGivenBack();
    }
}

/*
 * A burst of more connections than the pool has free states in one
 * interval: every request is delivered, and resent by the timer when the
 * server's ACK of it is lost.
 */
TEST_F(CbrProxyLoad, ABurstBeyondTheFreeStatesHasEveryRequestDeliveredAndResent)
{
    std::vector<BurstConn> conns = BurstBeyondTheFreeStates(16, 8);
    for (BurstConn& c : conns) {
        ASSERT_TRUE(c.routed);
        std::vector<Seen> out = Send(c.server, kReturn, kMapPort, c.eph, 7000, c.synSeq + 1, SYN | ACK);
        EXPECT_EQ(PayloadTo(out, c.server), kGet) << "port " << c.sp;
    }
    const std::vector<Seen> out = Tick(2);
    for (const BurstConn& c : conns) {
        std::string again;
        for (const Seen& s : out)
            if (s.dst == c.server && s.sp == c.eph) again += std::string(s.payload.begin(), s.payload.end());
        EXPECT_EQ(again, kGet) << "port " << c.sp << ": resent by the timer";
    }
    for (const BurstConn& c : conns) {
        Send(c.server, kReturn, kMapPort, c.eph, 7001, c.synSeq + 1 + static_cast<uint32_t>(kGet.size()), ACK);
        Send(kClient, kCluster, c.sp, 80, 2 + static_cast<uint32_t>(kGet.size()), c.isn + 1, RST);
    }
    GiveBackElements(held);
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * The same burst to servers that never answer: every SYN has its retries
 * and its bound, so 7 s later every record and buffered packet is gone and
 * every client has had its reset.
 */
TEST_F(CbrProxyLoad, ABurstToASilentServerIsGoneAfterTheSynRetries)
{
    const std::vector<BurstConn> conns = BurstBeyondTheFreeStates(16, 8);
    const std::vector<Seen> out = Tick(14);
    size_t ulResets = 0;
    for (const Seen& s : out) ulResets += s.dst == kClient && (s.flags & RST) != 0 ? 1 : 0;
    EXPECT_EQ(ulResets, conns.size());
    EXPECT_EQ(Records(), 0u);
    EXPECT_EQ(kl_skb_live_count(), 0);
    GiveBackElements(held);
    ExpectAllGivenBack();
}

/*
 * New connections at a rate the initial pool cannot hold for long: 2,000 an
 * interval from many addresses, each answered by its server and kept open.
 * The housekeeping grows the pool ahead of them: no first byte is dropped.
 */
TEST_F(CbrProxyLoad, ThePoolFollowsASustainedRateOfNewConnections)
{
    constexpr uint32_t kPerInterval = 2000, kIntervals = 6, kAddrs = 250;
    uint32_t ulDropped = 0;
    for (uint32_t k = 0; k < kPerInterval * kIntervals; k++) {
        const uint32_t src = Ip(203, 0, 113, static_cast<uint8_t>(1 + k % kAddrs));
        const uint16_t sp = static_cast<uint16_t>(2000 + k / kAddrs);
        const uint32_t ulIsn = Handshake(1, src, sp);
        std::vector<Seen> out = Send(src, kCluster, sp, 80, 2, ulIsn + 1, ACK | PSH, Text(kGet));
        if (out.size() != 1 || out[0].flags != SYN) {
            ulDropped++;
            continue;
        }
        const Seen syn = out[0];
        out = Send(syn.dst, kReturn, kMapPort, syn.sp, 7000, syn.seq + 1, SYN | ACK);
        EXPECT_EQ(PayloadTo(out, syn.dst), kGet);
        Send(syn.dst, kReturn, kMapPort, syn.sp, 7001, syn.seq + 1 + static_cast<uint32_t>(kGet.size()), ACK);
        if ((k + 1) % kPerInterval == 0) Tick(1);
    }
    EXPECT_EQ(ulDropped, 0u);
    EXPECT_EQ(pexec->proxySendUse.ulInUse, kPerInterval * kIntervals) << "one state a connection";
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * The state goes back once both sides have closed, the server has every
 * kept byte and the client every byte of the server's: until then it may
 * still be needed to send the request again, and the executor's own ACKs to
 * the server must not cover answer bytes the client lacks. The last ACK,
 * after it went, still passes with the right numbers.
 */
TEST_F(CbrProxyLoad, TheStateGoesBackOnceBothSidesHaveClosedAndHaveEverything)
{
    const uint32_t server = Open(1, 100, {kGet});
    ASSERT_NE(server, 0u);
    const uint32_t toServer = clientNext + toServerOffset;
    FromClient(clientNext, n + 1, ACK | FIN);
    FromServer(server, serverNext, toServer + 1, ACK);
    EXPECT_EQ(pexec->proxySendUse.ulInUse, 1u) << "the answer is still to come";

    const Bytes answer = FramedAnswer(40);
    const auto alen = static_cast<uint32_t>(answer.size());
    std::vector<Seen> out = FromServer(server, serverNext, toServer + 1, ACK | PSH | FIN, answer);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, kClient);
    EXPECT_EQ(out[0].seq, n + 1);
    EXPECT_EQ(out[0].payload, answer);
    EXPECT_EQ(pexec->proxySendUse.ulInUse, 1u) << "the client has not acknowledged the answer";
    out = FromClient(clientNext + 1, n + 1 + alen, ACK);
    EXPECT_EQ(pexec->proxySendUse.ulInUse, 1u) << "nor the server's FIN";
    out = FromClient(clientNext + 1, n + 1 + alen + 1, ACK);
    EXPECT_EQ(pexec->proxySendUse.ulInUse, 0u) << "given back once both sides have everything";
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dst, server);
    EXPECT_EQ(out[0].seq, toServer + 1);
    EXPECT_EQ(out[0].ack, serverNext + alen + 1);
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * A kept-alive connection moving to another server with no state free: its
 * old server connection's state, made fresh, carries the new request, which
 * is delivered and resent; the connection still holds one state.
 */
TEST_F(CbrProxyLoad, AKeptAliveSwitchDeliversWithNoStateFree)
{
    const uint32_t first = Open(1, 100, {kGet});
    ASSERT_NE(first, 0u);
    FromServer(first, serverNext, clientNext + toServerOffset, ACK | PSH, FramedAnswer(50));
    LeaveFreeStates(0);
    std::vector<Seen> out = FromClient(clientNext, n + 51, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags, RST);
    EXPECT_EQ(out[0].dst, first);
    ASSERT_EQ(out[1].flags, SYN) << "the new server connection is opened";
    const uint32_t second = out[1].dst;
    EXPECT_NE(second, first);
    ephemeral = out[1].sp;
    s0 = out[1].seq;
    EXPECT_EQ(pexec->proxySendUse.ulInUse, 1u);
    ServerModel m;
    m.first = s0 + 1;
    Deliver(m, FromServer(second, 9000, s0 + 1, SYN | ACK), second);
    EXPECT_EQ(m.got, kGet);
    EXPECT_EQ(Deliver(m, Tick(2), second), 1u) << "resent: its ACK was lost";
    EXPECT_TRUE(m.consistent);
    FromServer(second, 9001, m.Next(), ACK);
    FromClient(clientNext + static_cast<uint32_t>(kGet.size()), n + 51, RST | ACK);
    GiveBackElements(held);
    CollectAll();
    ExpectAllGivenBack();
}

/* ------------------------------------------- one address's share of waiting places */


/*
 * An upload whose head is complete waits for its server's SYN-ACK (a slow
 * server, a lost SYN): the executor acknowledges its body segment by
 * segment up to the bound, and the bytes past it wait with the client,
 * unacknowledged and never refused; once the server answers, the held bytes
 * go and the client's retransmissions follow.
 */
TEST_F(CbrProxyKept, AnUploadBeyondTheBoundWaitsForItsServersSynAck)
{
    const std::string piece(10, 'x');
    const uint32_t ulPieces = EXC_CBR_MAX_REQUEST_SEGMENTS + 6;
    const std::string head = "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(ulPieces * piece.size()) + "\r\n\r\n";
    const uint32_t server = UpToTheSyn({head});
    ASSERT_NE(server, 0u);
    const uint32_t ulBodyStart = clientNext;
    uint32_t ulAcked = 0;
    for (uint32_t i = 0; i < ulPieces; i++) {
        const std::vector<Seen> out = FromClient(ulBodyStart + i * 10, n + 1, ACK | PSH, Text(piece));
        for (const Seen& s : out) EXPECT_NE(s.flags & RST, RST) << "piece " << i << " is never refused";
        if (out.size() == 1 && out[0].dst == kClient && out[0].ack == ulBodyStart + (i + 1) * 10) ulAcked = i + 1;
        if (i >= ulAcked) {
            EXPECT_TRUE(out.empty()) << "piece " << i << " past the bound goes unanswered";
        }
    }
    ASSERT_GT(ulAcked, 0u);
    ASSERT_LT(ulAcked, ulPieces) << "the bound holds";
    ServerModel m;
    m.first = s0 + 1;
    Deliver(m, FromServer(server, 100, s0 + 1, SYN | ACK), server);
    for (uint32_t i = ulAcked; i < ulPieces; i++)
        Deliver(m, FromClient(ulBodyStart + i * 10, n + 1, ACK | PSH, Text(piece)), server);
    std::string body;
    for (uint32_t i = 0; i < ulPieces; i++) body += piece;
    EXPECT_EQ(m.got, head + body) << "the upload reaches the server whole";
    EXPECT_TRUE(m.consistent);
    FromServer(server, 101, m.Next(), ACK);
    FromClient(ulBodyStart + ulPieces * 10, n + 1, RST);
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * An address holds its share while places run short: its oldest
 * connection's request is complete and waits for a server that does not
 * answer, which takes it out of the share (it keeps its place among all);
 * 64 more trickle. A request from that address, sent in two pieces, takes
 * with its first the place of the oldest trickler, held for the hold time:
 * its client is reset and all it took goes back; the newcomer is routed
 * with its second piece; the waiting request and the places of other
 * addresses, the oldest of all among them, are untouched. (Changed when the
 * share began to bound an address only once places run short, a holder to
 * give way only after the hold time, and a whole request to take its place
 * out of its share: other addresses take half the places, and the places
 * are aged, before the newcomer, whose request comes in two pieces.)
 */
TEST_F(CbrProxyPlaces, AnAddressAtItsShareGivesItsOldestSendersPlaceToItsNewcomer)
{
    MakeSticky();
    Trickle(5, 0);
    n = Handshake(500, kClient, 1000);
    std::vector<Seen> out = Send(kClient, kCluster, 1000, 80, 501, n + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].flags, SYN);
    const uint32_t ulActive = pport->ulActiveConnections;
    std::vector<uint32_t> isn(EXC_CBR_MAX_WAITING_PER_CLIENT + 1);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), 0u) << "out of its share";
    for (uint16_t i = 1; i <= EXC_CBR_MAX_WAITING_PER_CLIENT; i++) {
        const uint16_t sp = static_cast<uint16_t>(1000 + i);
        isn[i] = Handshake(1, kClient, sp);
        ASSERT_EQ(Send(kClient, kCluster, sp, 80, 2, isn[i] + 1, ACK | PSH, Text("GET /")).size(), 1u);
    }
    Trickle(6, 0);
    ASSERT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), EXC_CBR_MAX_WAITING_PER_CLIENT);
    MakePlacesShort();
    ASSERT_FALSE(HasFatalFailure());
    AgePlaces();
    const uint32_t ulRecords = Records();
    const int iPackets = kl_skb_live_count();

    const uint32_t ulIsn = Handshake(1, kClient, 2000);
    const std::string head = "GET /a/x HTTP/1.0\r\n", rest = "Host: x\r\n\r\n";
    out = Send(kClient, kCluster, 2000, 80, 2, ulIsn + 1, ACK | PSH, Text(head));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].dp, 1001) << "the oldest trickler, not the request waiting for its server";
    EXPECT_EQ(out[0].seq, isn[1] + 1);
    EXPECT_EQ(out[1].flags, ACK);
    out = Send(kClient, kCluster, 2000, 80, 2 + static_cast<uint32_t>(head.size()), ulIsn + 1, ACK | PSH, Text(rest));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, SYN) << "the newcomer is routed";
    EXPECT_EQ(out[0].src, kReturn);
    const uint32_t server = out[0].dst;
    const uint32_t ulSynSeq = out[0].seq;

    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), EXC_CBR_MAX_WAITING_PER_CLIENT - 1)
        << "the newcomer's request, complete, waits for its server out of the share";
    EXPECT_EQ(EXC_PWOldestOf(&pexec->proxyWaiting, Wire(kClient))->usClientPort, Wire16(1002));
    ASSERT_NE(EXC_PWOldest(&pexec->proxyWaiting), nullptr);
    EXPECT_EQ(EXC_PWOldest(&pexec->proxyWaiting)->clientAddr, Wire(Trickler(5))) << "the oldest of all stays";
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(Trickler(5))), 1u);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(Trickler(6))), 1u);
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, EXC_CBR_PLACES_SHORT);
    EXPECT_EQ(Uses(), 2) << "the waiting request's use and the newcomer's";
    EXPECT_EQ(pport->ulActiveConnections, 2 * ulActive) << "the newcomer's pair counts as the waiting one's";
    EXPECT_EQ(EphemeralPortsInUse(), 2u);
    EXPECT_EQ(Records(), ulRecords + 1) << "the newcomer's pair in place of the trickler's record";
    EXPECT_EQ(kl_skb_live_count(), iPackets + 1) << "the trickler's packet went, the newcomer's two are held";
    EXPECT_TRUE(NoCountWrapped());

    ephemeral = out[0].sp;
    out = FromServer(server, 7000, ulSynSeq + 1, SYN | ACK);
    EXPECT_EQ(PayloadTo(out, server), kGet);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), EXC_CBR_MAX_WAITING_PER_CLIENT - 1);
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, EXC_CBR_PLACES_SHORT - 1) << "its place went back";

    CollectAll();
    ExpectAllGivenBack();
}

/*
 * Connections of one address that each send a request and the start of the
 * next in one segment: while the request waits for its server's SYN-ACK the
 * place is out of the share; once the server answers, the place holds only
 * the start of a request the client is still sending, which counts in the
 * address's share again (a whole next request would not: it waits only for
 * the answer, see the framing tests). At the share, the address's newcomer
 * makes its oldest such holder give way, after an answer passed to it: its
 * client's reset carries the number that follows the answer's last byte,
 * the one the client expects, and its server connection is reset too.
 * (Changed when the share began to bound an address only once places run
 * short, a holder to give way only after the hold time, and a whole request
 * to take its place out of its share: other addresses take half the places
 * first, the places are aged before the newcomer, and the newcomer sends
 * the start of a request.)
 */
TEST_F(CbrProxyPlaces, APlaceHoldingTheStartOfANextRequestCountsInItsAddressesShare)
{
    MakePlacesShort();
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t ulFillers = pexec->proxyWaiting.ulTotal;
    const uint32_t ulConns = EXC_CBR_MAX_WAITING_PER_CLIENT;
    std::vector<Seen> syn(ulConns);
    std::vector<uint32_t> isn(ulConns);
    for (uint16_t i = 0; i < ulConns; i++) {
        syn[i] = RequestAndNextStart(static_cast<uint16_t>(1000 + i), &isn[i]);
        ASSERT_EQ(syn[i].flags, SYN);
        EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), i) << "out of the share, waiting for its SYN-ACK";
        const std::vector<Seen> out = Send(syn[i].dst, kReturn, kMapPort, syn[i].sp, 7000, syn[i].seq + 1, SYN | ACK);
        EXPECT_EQ(PayloadTo(out, syn[i].dst), kGet) << "the request goes, its next is held";
        EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), i + 1u) << "counted in the share again";
    }
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, ulFillers + ulConns);
    ASSERT_NE(EXC_PWOldestOf(&pexec->proxyWaiting, Wire(kClient)), nullptr);
    EXPECT_EQ(EXC_PWOldestOf(&pexec->proxyWaiting, Wire(kClient))->usClientPort, Wire16(1000));
    const uint32_t ulGetLen = static_cast<uint32_t>(kGet.size());
    std::vector<Seen> out = Send(syn[0].dst, kReturn, kMapPort, syn[0].sp, 7001, syn[0].seq + 1 + ulGetLen,
                                 ACK | PSH, FramedAnswer(40));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, isn[0] + 1) << "the answer passes to the oldest holder's client";
    AgePlaces();

    const uint32_t ulIsn = Handshake(1, kClient, 2000);
    out = Send(kClient, kCluster, 2000, 80, 2, ulIsn + 1, ACK | PSH, Text("GET /"));
    ASSERT_EQ(out.size(), 3u) << "the oldest holder's two resets and the newcomer's ACK";
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].dst, kClient);
    EXPECT_EQ(out[0].dp, 1000) << "the address's oldest holder gives way";
    EXPECT_EQ(out[0].seq, isn[0] + 1 + 40) << "right after the answer's last byte";
    EXPECT_EQ(out[1].flags & RST, RST);
    EXPECT_EQ(out[1].dst, syn[0].dst);
    EXPECT_EQ(out[1].dp, kMapPort);
    EXPECT_EQ(out[1].sp, syn[0].sp) << "and its server connection";
    EXPECT_EQ(out[1].seq, syn[0].seq + 1 + ulGetLen);
    EXPECT_EQ(out[2].flags, ACK);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), ulConns) << "the newcomer in the holder's stead";
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * An address past its share: its connections that held a whole request and
 * the start of the next came back to the share when their servers answered,
 * after 64 more had taken it. The newcomer makes the oldest holder give way
 * and still finds no place: its segment is dropped unacknowledged (the
 * client sends it again), while the holder's resets go out to its client
 * and its server all the same, never a pair ended without a word. (Changed
 * when the share began to bound an address only once places run short, a
 * holder to give way only after the hold time, and a whole request to take
 * its place out of its share: other addresses take half the places first,
 * the places are aged before the newcomer, and the newcomer sends the start
 * of a request.)
 */
TEST_F(CbrProxyPlaces, AGiveWayReachesItsClientWhenTheNewcomerStillFindsNoPlace)
{
    MakePlacesShort();
    ASSERT_FALSE(HasFatalFailure());
    const uint16_t usJoiners = 4;
    std::vector<Seen> syn(usJoiners);
    std::vector<uint32_t> isn(usJoiners);
    for (uint16_t i = 0; i < usJoiners; i++) {
        syn[i] = RequestAndNextStart(static_cast<uint16_t>(1000 + i), &isn[i]);
        ASSERT_EQ(syn[i].flags, SYN);
    }
    for (uint16_t i = 0; i < EXC_CBR_MAX_WAITING_PER_CLIENT; i++) {
        const uint16_t sp = static_cast<uint16_t>(1100 + i);
        const uint32_t ulIsn = Handshake(1, kClient, sp);
        ASSERT_EQ(Send(kClient, kCluster, sp, 80, 2, ulIsn + 1, ACK | PSH, Text("GET /")).size(), 1u);
    }
    for (uint16_t i = 0; i < usJoiners; i++)
        ASSERT_EQ(PayloadTo(Send(syn[i].dst, kReturn, kMapPort, syn[i].sp, 7000, syn[i].seq + 1, SYN | ACK), syn[i].dst),
                  kGet);
    ASSERT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), EXC_CBR_MAX_WAITING_PER_CLIENT + usJoiners);
    AgePlaces();
    const uint32_t ulRecords = Records();
    const int iPackets = kl_skb_live_count();

    const uint32_t ulIsn = Handshake(1, kClient, 2000);
    std::vector<Seen> out = Send(kClient, kCluster, 2000, 80, 2, ulIsn + 1, ACK | PSH, Text("GET /"));
    ASSERT_EQ(out.size(), 2u) << "the giver's resets, and nothing for the newcomer";
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].dst, kClient);
    EXPECT_EQ(out[0].dp, 1000);
    EXPECT_EQ(out[0].seq, isn[0] + 1);
    EXPECT_EQ(out[1].flags & RST, RST);
    EXPECT_EQ(out[1].dst, syn[0].dst);
    EXPECT_EQ(out[1].sp, syn[0].sp);
    EXPECT_EQ(Records(), ulRecords - 2 + 1) << "the giver's pair went; the newcomer's record stays, holding nothing";
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), EXC_CBR_MAX_WAITING_PER_CLIENT + usJoiners - 1);
    EXPECT_EQ(kl_skb_live_count(), iPackets - 2) << "the giver's kept request and held bytes; the newcomer's segment went";
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * One address's clients each open a connection and write a request in two
 * pieces, all of them between their two writes at once (a load client of
 * 128 threads): while most places are free, nobody gives way, however many
 * more than its share the address holds; every request completes and is
 * routed. (Before, the 65th connection made the address's oldest holder
 * give way, an honest client reset before its second write.)
 */
TEST_F(CbrProxyPlaces, AnAddressSendingItsRequestsIsNeverResetWhilePlacesAreFree)
{
    const std::string head = "GET /a/x HTTP/1.0\r\n", rest = "Host: x\r\n\r\n";
    const uint32_t ulConns = 2 * EXC_CBR_MAX_WAITING_PER_CLIENT;
    std::vector<uint32_t> isn(ulConns);
    for (uint32_t i = 0; i < ulConns; i++) {
        const uint16_t sp = static_cast<uint16_t>(1000 + i);
        isn[i] = Handshake(1, kClient, sp);
        const std::vector<Seen> out = Send(kClient, kCluster, sp, 80, 2, isn[i] + 1, ACK | PSH, Text(head));
        ASSERT_EQ(out.size(), 1u) << "connection " << i << ": acknowledged, nobody gives way";
        EXPECT_EQ(out[0].flags, ACK);
        EXPECT_EQ(out[0].dp, sp);
    }
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), ulConns);
    const uint32_t ulRest = 2 + static_cast<uint32_t>(head.size());
    for (uint32_t i = 0; i < ulConns; i++) {
        const uint16_t sp = static_cast<uint16_t>(1000 + i);
        const std::vector<Seen> out = Send(kClient, kCluster, sp, 80, ulRest, isn[i] + 1, ACK | PSH, Text(rest));
        ASSERT_EQ(out.size(), 1u) << "connection " << i;
        EXPECT_EQ(out[0].flags, SYN) << "connection " << i << ": routed";
    }
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), 0u);
    EXPECT_TRUE(NoCountWrapped());
    CollectAll();
    ExpectAllGivenBack();
}

/*
 * A holder gives way only once it has held its place for the hold time;
 * until then a newcomer waits, unacknowledged, and sends its bytes again.
 * Both ways of giving way: to its own address's newcomer, places running
 * short and the address at its share, and to anyone's, every place taken.
 */
TEST_F(CbrProxyPlaces, AHolderGivesWayOnlyOnceItHasHeldItsPlaceForTheHoldTime)
{
    const struct {
        const char* name;
        uint32_t ulFill;       /* places other addresses take first */
        uint32_t ulOwn;        /* then the newcomer's address */
        uint32_t newcomerAddr; /* and whose is the newcomer */
        uint16_t usGiverPort;  /* who gives way after the hold time */
    } cases[] = {
        {"its address's newcomer, places short", EXC_CBR_PLACES_SHORT, EXC_CBR_MAX_WAITING_PER_CLIENT, kClient, 1000},
        {"anyone's newcomer, every place taken", EXC_CBR_MAX_WAITING - 1, 1, Ip(198, 51, 100, 7), 30000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FillPlacesFromOthers(c.ulFill);
        ASSERT_FALSE(HasFatalFailure());
        for (uint32_t i = 0; i < c.ulOwn; i++) {
            const uint16_t sp = static_cast<uint16_t>(1000 + i);
            const uint32_t ulIsn = Handshake(1, kClient, sp);
            ASSERT_EQ(Send(kClient, kCluster, sp, 80, 2, ulIsn + 1, ACK | PSH, Text("GET /")).size(), 1u);
        }
        const uint32_t ulTotal = pexec->proxyWaiting.ulTotal;
        const uint32_t ulIsn = Handshake(1, c.newcomerAddr, 2000);
        std::vector<Seen> out = Send(c.newcomerAddr, kCluster, 2000, 80, 2, ulIsn + 1, ACK | PSH, Text("GET /"));
        EXPECT_TRUE(out.empty()) << "the newcomer waits, unacknowledged; nobody gives way";
        EXPECT_EQ(pexec->proxyWaiting.ulTotal, ulTotal);
        AgePlaces();
        out = Send(c.newcomerAddr, kCluster, 2000, 80, 2, ulIsn + 1, ACK | PSH, Text("GET /"));
        ASSERT_EQ(out.size(), 2u) << "the oldest gives way to the newcomer's bytes sent again";
        EXPECT_EQ(out[0].flags & RST, RST);
        EXPECT_EQ(out[0].dp, c.usGiverPort);
        EXPECT_EQ(out[1].flags, ACK);
        EXPECT_EQ(out[1].dst, c.newcomerAddr);
        EXPECT_TRUE(NoCountWrapped());
        CollectAll();
        ExpectAllGivenBack();
    }
}

/*
 * A request that comes whole in its first segment is no trickle and waits
 * only for its server: it takes its place out of its address's share, so
 * an address at its share, places short, its holders all younger than the
 * hold time, still has it routed at once, and nobody gives way (a client
 * beside its address's own trickling connections).
 */
TEST_F(CbrProxyPlaces, AWholeRequestTakesItsPlaceOutOfItsAddressesShare)
{
    MakePlacesShort();
    ASSERT_FALSE(HasFatalFailure());
    for (uint16_t i = 0; i < EXC_CBR_MAX_WAITING_PER_CLIENT; i++) {
        const uint16_t sp = static_cast<uint16_t>(1000 + i);
        const uint32_t ulIsn = Handshake(1, kClient, sp);
        ASSERT_EQ(Send(kClient, kCluster, sp, 80, 2, ulIsn + 1, ACK | PSH, Text("GET /")).size(), 1u);
    }
    const uint32_t ulIsn = Handshake(1, kClient, 2000);
    const std::vector<Seen> out = Send(kClient, kCluster, 2000, 80, 2, ulIsn + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u) << "nobody gives way";
    EXPECT_EQ(out[0].flags, SYN) << "routed at once";
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), EXC_CBR_MAX_WAITING_PER_CLIENT);
    EXPECT_EQ(EXC_PWClientHeld(&pexec->proxyWaiting, Wire(kClient)), EXC_CBR_MAX_WAITING_PER_CLIENT + 1u);
    EXPECT_TRUE(NoCountWrapped());
    CollectAll();
    ExpectAllGivenBack();
}

}  // namespace
