/* Server choice: the weighted round robin and address affinity on a port. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EXC_AffinityTable.h"
#include "config_fixture.h"

namespace {

// One server of a case: its weight, with -1 for down, and its type, EXC_SERVER_LOCAL or
// EXC_SERVER_REMOTE.
struct RRServer {
    int16_t sWeight; /* -1 = down */
    uint8_t ucType;
};

// A case calls Choose once per letter of expected and maps each returned server to a letter by the
// order it was inserted in.
struct RRCase {
    const char* name;
    std::vector<RRServer> servers; /* inserted in this order; the list is newest first */
    int32_t lStartLevel;           /* 0 = the port's top level */
    // Passed to Choose as its third argument; the cases show that, when it is nonzero, remote
    // servers are skipped even if they have weight.
    int32_t bLocalOnly;
    std::string expected; /* one letter per choice: 'A' = first inserted, ...; '-' = no server */
};

constexpr uint8_t L = EXC_SERVER_LOCAL;
constexpr uint8_t R = EXC_SERVER_REMOTE;

// The expected strings follow a level cycle: each pass walks the list newest first and takes
// servers whose weight is at least the level; the level then drops, and after level 1 it goes back
// to the top. For example, with weights 3 and 1 the list is B(1), A(3). Level 3 gives A, level 2
// gives A, and level 1 gives B then A. The cycle then repeats, so the string is AABAAABA.
const RRCase kRRCases[] = {
    {"weights 3 and 1", {{3, L}, {1, L}}, 0, 0, "AABAAABA"},
    {"all equal", {{2, L}, {2, L}, {2, L}}, 0, 0, "CBACBACBA"},
    {"single server every time", {{5, L}}, 0, 0, "AAAAAAA"},
    {"level above the top runs empty passes", {{1, L}, {1, L}}, 5, 0, "BABA"},
    {"weight 0 never chosen", {{0, L}, {2, L}}, 0, 0, "BBBB"},
    {"all servers down", {{-1, L}, {-1, L}}, 0, 0, "---"},
    {"all servers at weight 0", {{0, L}, {0, L}}, 0, 0, "---"},
    {"local-only with only remote servers", {{5, R}, {5, R}}, 0, 1, "--"},
    {"local-only with the local at weight 0", {{0, L}, {5, R}}, 0, 1, "--"},
    {"local-only takes only locals", {{2, L}, {3, R}}, 0, 1, "AAAA"},
    {"remote servers count without local-only", {{1, L}, {2, R}}, 0, 0, "BBABBA"},
};

class RoundRobinTest : public ConfigFixture {};

TEST_F(RoundRobinTest, ChoicesFollowTheWeights)
{
    for (const RRCase& c : kRRCases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh executor, so the servers and weights of the previous case are
        // gone before SetUp is called again by hand.
        TH_DestroyExecutor();
        SetUp();
        std::vector<Server*> servers;
        for (size_t i = 0; i < c.servers.size(); ++i)
            servers.push_back(AddServer(static_cast<uint32_t>(i + 1), c.servers[i].sWeight, c.servers[i].ucType));
        /* A clean cycle: cursor at the head, level at the top (or the case's level). */
        pport->pserverNextLoginNode = pport->pserverHead;
        // A start level above lMaxWeight makes the first passes choose nothing, as in the BABA
        // case: levels 5 to 2 are empty, and level 1 gives B then A.
        pport->lLoopCount = c.lStartLevel != 0 ? c.lStartLevel : pport->lMaxWeight;
        std::string got;
        for (size_t n = 0; n < c.expected.size(); ++n) {
            Server* ps = Choose(pport, EXC_WireAddr(203, 0, 113, 7), c.bLocalOnly);
            char ch = '-';
            // A null result matches no server, so it stays '-'.
            for (size_t i = 0; i < servers.size(); ++i)
                if (servers[i] == ps) ch = static_cast<char>('A' + i);
            got += ch;
        }
        EXPECT_EQ(got, c.expected);
        // Only cases with a failed choice check the reset, since a successful choice leaves the
        // cursor mid-list.
        if (c.expected.find('-') != std::string::npos) {
            /* A failed choice leaves a clean cycle behind. */
            EXPECT_EQ(pport->pserverNextLoginNode, pport->pserverHead);
            EXPECT_EQ(pport->lLoopCount, pport->lMaxWeight);
        }
    }
}

// B is chosen at level 4 and the cursor moves on to A. After both weights drop to 1, that level 4
// lies above the new top. A fails at 4, both fail at 3 and 2, and level 1 gives B. The cycle then
// restarts at the new top, 1, giving A and then B.
TEST_F(RoundRobinTest, WeightsLoweredMidCycle)
{
    Server* pa = AddServer(1, 4);
    Server* pb = AddServer(2, 4); /* list: B, A */
    pport->pserverNextLoginNode = pport->pserverHead;
    pport->lLoopCount = pport->lMaxWeight;
    EXPECT_EQ(Choose(), pb);
    SetWeight(pa, 1);
    SetWeight(pb, 1);
    EXPECT_EQ(pport->lMaxWeight, 1);
    /* Level 4 is now above the top: the passes down to level 1 choose nothing. */
    EXPECT_EQ(Choose(), pb);
    EXPECT_EQ(Choose(), pa);
    EXPECT_EQ(Choose(), pb);
    EXPECT_EQ(pport->lLoopCount, 1);
}

// A weight-0 server and a down server both give null, and each becomes choosable again once
// restored.
TEST_F(RoundRobinTest, NoServerThenRecovers)
{
    Server* pa = AddServer(1, 0);
    EXPECT_EQ(Choose(), nullptr);
    EXPECT_EQ(Choose(), nullptr);
    SetWeight(pa, 3);
    EXPECT_EQ(Choose(), pa);
    EXPECT_EQ(EXC_PMarkServerDown(pport, pa), EXC_OK);
    EXPECT_EQ(Choose(), nullptr);
    EXPECT_EQ(EXC_PMarkServerUp(pport, pa), EXC_OK);
    EXPECT_EQ(Choose(), pa);
}

TEST_F(RoundRobinTest, PortWithoutServersChoosesNothing) { EXPECT_EQ(Choose(), nullptr); }

/* ---- Address affinity ---- */

class AffinityChoiceTest : public ConfigFixture {
protected:
    void SetUp() override
    {
        ConfigFixture::SetUp();
        // 60 is the sticky time that RecordLifeOverTime tests at its edge.
        MakeSticky(pport, 60);
        pa = AddServer(1, 1);
        pb = AddServer(2, 1);
    }

    // Looks up the client's affinity record while holding lockAffinity and returns null when the
    // select call fails. The record's fields are read after the lock is released.
    AffinityRecord* Record(uint32_t ulClient)
    {
        EXC_LockGuard guard(&pexec->lockAffinity);
        AffinityRecord* par = nullptr;
        int32_t i = 0;
        return EXC_ATSelectRecord(pport->pat, ulClient, 0, &par, &i, nullptr) == EXC_OK ? par : nullptr;
    }

    Server* pa = nullptr;
    Server* pb = nullptr;
    const uint32_t kClient = EXC_WireAddr(203, 0, 113, 7);
};

TEST_F(AffinityChoiceTest, KeepsTheClientOnItsServer)
{
    Server* first = Choose(kClient);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Choose(kClient), first);
    EXPECT_EQ(Choose(kClient), first);
    AffinityRecord* par = Record(kClient);
    ASSERT_NE(par, nullptr);
    // num counts the uses: each of the three choices added one.
    EXPECT_EQ(par->num, 3u);
    /* Marking the server down drops its records; the next choice goes by round robin. */
    EXPECT_EQ(EXC_PMarkServerDown(pport, first), EXC_OK);
    EXPECT_EQ(Record(kClient), nullptr);
    Server* second = Choose(kClient);
    EXPECT_NE(second, first);
    EXPECT_NE(second, nullptr);
}

TEST_F(AffinityChoiceTest, RecordLifeOverTime)
{
    Server* first = Choose(kClient);
    // Releases the use from the first choice, so num is 0 before the next choice. That choice then
    // leaves it at 1.
    EXC_ATDisconnectClient(pport->pat, kClient, first->ulAddress);
    const uint32_t t0 = TH_Time();
    TH_SetTime(t0 + 60);
    EXPECT_EQ(Choose(kClient), first); /* kept at exactly the sticky time */
    EXPECT_EQ(Record(kClient)->num, 1u);
    EXC_ATDisconnectClient(pport->pat, kClient, first->ulAddress);
    // 61 units past the last use is beyond the 60 sticky time, so the record counts as expired.
    TH_SetTime(t0 + 60 + 61);
    /* Expired: the choice goes by round robin and rebinds the same record. */
    AffinityRecord* parBefore = Record(kClient);
    Server* next = Choose(kClient);
    ASSERT_NE(next, nullptr);
    AffinityRecord* parAfter = Record(kClient);
    EXPECT_EQ(parAfter, parBefore);
    EXPECT_EQ(parAfter->srv, next);
    EXPECT_EQ(parAfter->num, 1u);
}

struct QuiesceCase {
    const char* name;
    int16_t sWeight;
    uint32_t ulQuiesced;
    bool bKept;
};

// A server kept at weight 0 holds a client only when it is quiesced, and a weighted server holds a
// client only when it is not. A kept client reuses its record, so num becomes 2. A moved client
// rebinds the record, so num becomes 1.
TEST_F(AffinityChoiceTest, KeepTestByWeightAndQuiesce)
{
    const QuiesceCase cases[] = {
        {"weight 0, quiesced 1 keeps", 0, 1, true},
        {"weight 0, not quiesced moves", 0, 0, false},
        {"weight 1, quiesced 2 moves", 1, 2, false},
        {"weight 1, not quiesced keeps", 1, 0, true},
    };
    for (const QuiesceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is rebuilt per case so that the first choice starts from a clean record
        // table.
        TH_DestroyExecutor();
        SetUp();
        Server* first = Choose(kClient);
        Server* other = first == pa ? pb : pa;
        ServerPayload pl = ServerPl();
        // Each Set flag marks which payload field the update applies.
        pl.SetWeight = 1;
        pl._iWeight = c.sWeight;
        pl.SetQuiesced = 1;
        pl._iQuiesced = c.ulQuiesced;
        ASSERT_EQ(EXC_SUpdateServer(first, &pl), EXC_OK);
        Server* got = Choose(kClient);
        EXPECT_EQ(got, c.bKept ? first : other);
        EXPECT_EQ(Record(kClient)->num, c.bKept ? 2u : 1u);
        EXPECT_EQ(Record(kClient)->srv, got);
    }
}

// The record is inserted directly, naming the down server. Choose still moves the client to pb and
// rebinds the record to pb.
TEST_F(AffinityChoiceTest, DownServerNeverKeepsEvenQuiesced)
{
    ServerPayload pl = ServerPl();
    pl.SetQuiesced = 1;
    pl._iQuiesced = 1;
    ASSERT_EQ(EXC_SUpdateServer(pa, &pl), EXC_OK);
    EXC_PMarkServerDown(pport, pa);
    /* A record naming the down server, as a replicated or commanded one could. */
    {
        EXC_LockGuard guard(&pexec->lockAffinity);
        AffinityRecord* par = nullptr;
        int32_t i = 0;
        ASSERT_EQ(EXC_ATInsertRecord(pport->pat, kClient, pa, &par, &i, nullptr), EXC_OK);
    }
    EXPECT_EQ(Choose(kClient), pb);
    EXPECT_EQ(Record(kClient)->srv, pb);
}

TEST_F(AffinityChoiceTest, NonStickyServerGetsNoRecord)
{
    ServerPayload pl = ServerPl();
    pl.SetSticky = 1;
    pl.bSticky = 0;
    ASSERT_EQ(EXC_SUpdateServer(pa, &pl), EXC_OK);
    // The update clears SetSticky, so it has to be set again before the same payload is reused for
    // pb.
    EXPECT_EQ(pl.SetSticky, 0);
    pl.SetSticky = 1;
    ASSERT_EQ(EXC_SUpdateServer(pb, &pl), EXC_OK);
    EXPECT_NE(Choose(kClient), nullptr);
    // With both servers non-sticky, the choice still succeeds, but no record is made.
    EXPECT_EQ(Record(kClient), nullptr);
}

// For EXC_IPDP_OTHER, the uses are not counted (num stays 0). Each choice instead sets age to the
// current time.
TEST_F(AffinityChoiceTest, DatagramsRefreshTheAgeInsteadOfCounting)
{
    Server* first = Choose(pport, kClient, 0, EXC_IPDP_OTHER);
    ASSERT_NE(first, nullptr);
    AffinityRecord* par = Record(kClient);
    ASSERT_NE(par, nullptr);
    EXPECT_EQ(par->num, 0u);
    EXPECT_EQ(par->age, TH_Time());
    TH_SetTime(TH_Time() + 50);
    EXPECT_EQ(Choose(pport, kClient, 0, EXC_IPDP_OTHER), first);
    EXPECT_EQ(par->num, 0u);
    EXPECT_EQ(par->age, TH_Time());
    /* Nothing releases datagram uses, yet the record goes once idle. */
    TH_SetTime(TH_Time() + 61);
    {
        EXC_LockGuard guard(&pexec->lockAffinity);
        // Garbage collection is run under lockAffinity, as Record does its lookups.
        EXPECT_EQ(EXC_ATGarbageCollect(pport->pat), EXC_OK);
    }
    EXPECT_EQ(Record(kClient), nullptr);
}

TEST_F(AffinityChoiceTest, ProxyPortKeepsAClientWhoseRequestDoesNotParse)
{
    /* No request buffered: nothing parses, yet the client stays on its server. */
    pport->sMethod = EXC_METHOD_NAT;
    // The NAT method with content-based routing makes the port a proxy. Stickiness still holds,
    // and each choice counts a use.
    pport->bCbrProxy = 1;
    Server* first = Choose(kClient);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Choose(kClient), first);
    EXPECT_EQ(Choose(kClient), first);
    ASSERT_NE(Record(kClient), nullptr);
    EXPECT_EQ(Record(kClient)->num, 3u);
}

TEST_F(AffinityChoiceTest, NoRecordElementMeansNoServer)
{
    /* Take every free record element first. */
    std::vector<PoolElement*> taken;
    PoolElement* pmpe = nullptr;
    while (EXC_iMPAllocateMemoryPoolElement(&pexec->mpAffinityRecords, &pmpe) == EXC_OK) taken.push_back(pmpe);
    // With the record pool exhausted, the affinity choice returns null rather than a server
    // without a record.
    EXPECT_EQ(Choose(kClient), nullptr);
    for (PoolElement* p : taken) EXC_MPFreeMemoryPoolElement(p);
    // Freeing the taken elements lets the same choice succeed.
    EXPECT_NE(Choose(kClient), nullptr);
}

}  // namespace
