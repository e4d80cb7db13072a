/*
 * The content-routing proxy under load, on the memory backend: an address
 * whose share of waiting places is full, and connections that come when the
 * pool of sending states has none free.
 */
#include "cbr_proxy_fixture.h"

namespace {

using namespace cbrfix;

/* ------------------------------------------- one address's share of waiting places */

/*
 * An address holds its share: its oldest connection waits for a server that
 * does not answer, the rest trickle. A complete request from that address
 * takes the oldest's place: both sides of the oldest are reset and all it
 * took goes back; the newcomer is routed; the places of other addresses,
 * the oldest of all among them, are untouched.
 */
TEST_F(CbrProxyPlaces, AnAddressAtItsShareGivesItsOwnOldestPlaceToItsNewcomer)
{
    MakeSticky();
    Trickle(5, 0);
    n = Handshake(500, kClient, 1000);
    std::vector<Seen> out = Send(kClient, kCluster, 1000, 80, 501, n + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].flags, SYN);
    const uint32_t deadServer = out[0].dst;
    const uint16_t deadEphemeral = out[0].sp;
    const uint32_t ulActive = pport->ulActiveConnections;
    for (uint16_t i = 1; i < EXC_CBR_MAX_WAITING_PER_CLIENT; i++) {
        const uint16_t sp = static_cast<uint16_t>(1000 + i);
        const uint32_t ulIsn = Handshake(1, kClient, sp);
        ASSERT_EQ(Send(kClient, kCluster, sp, 80, 2, ulIsn + 1, ACK | PSH, Text("GET /")).size(), 1u);
    }
    Trickle(6, 0);
    ASSERT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), EXC_CBR_MAX_WAITING_PER_CLIENT);
    const uint32_t ulRecords = Records();
    const int iPackets = kl_skb_live_count();

    const uint32_t ulIsn = Handshake(1, kClient, 2000);
    out = Send(kClient, kCluster, 2000, 80, 2, ulIsn + 1, ACK | PSH, Text(kGet));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].flags & RST, RST);
    EXPECT_EQ(out[0].dp, 1000) << "the address's oldest";
    EXPECT_EQ(out[0].seq, n + 1);
    EXPECT_EQ(out[1].flags & RST, RST);
    EXPECT_EQ(out[1].dst, deadServer);
    EXPECT_EQ(out[1].sp, deadEphemeral);
    EXPECT_EQ(out[2].flags, SYN) << "the newcomer is routed";
    EXPECT_EQ(out[2].src, kReturn);
    const uint32_t server = out[2].dst;
    const uint32_t ulSynSeq = out[2].seq;

    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), EXC_CBR_MAX_WAITING_PER_CLIENT);
    EXPECT_EQ(EXC_PWOldestOf(&pexec->proxyWaiting, Wire(kClient))->usClientPort, Wire16(1001));
    ASSERT_NE(EXC_PWOldest(&pexec->proxyWaiting), nullptr);
    EXPECT_EQ(EXC_PWOldest(&pexec->proxyWaiting)->clientAddr, Wire(Trickler(5))) << "the oldest of all stays";
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(Trickler(5))), 1u);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(Trickler(6))), 1u);
    EXPECT_EQ(pexec->proxyWaiting.ulTotal, EXC_CBR_MAX_WAITING_PER_CLIENT + 2);
    EXPECT_EQ(Uses(), 1) << "the oldest's affinity use went back, the newcomer's came";
    EXPECT_EQ(pport->ulActiveConnections, ulActive);
    EXPECT_EQ(EphemeralPortsInUse(), 1u);
    EXPECT_EQ(Records(), ulRecords) << "the newcomer's pair in place of the oldest's";
    EXPECT_EQ(kl_skb_live_count(), iPackets) << "the oldest's packet went, the newcomer's is held";
    EXPECT_TRUE(NoCountWrapped());

    ephemeral = out[2].sp;
    out = FromServer(server, 7000, ulSynSeq + 1, SYN | ACK);
    EXPECT_EQ(PayloadTo(out, server), kGet);
    EXPECT_EQ(EXC_PWClientCount(&pexec->proxyWaiting, Wire(kClient)), EXC_CBR_MAX_WAITING_PER_CLIENT - 1);

    CollectAll();
    ExpectAllGivenBack();
}

}  // namespace
