/* Rules: evaluation per type, priority order, set availability, patterns, bytes per second, the choice. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EXC_ClientData.h"
#include "EXC_Commands.h"
#include "EXC_MemoryPool.h"
#include "EXC_Rule.h"
#include "config_fixture.h"

namespace {

// Each TEST_F gets a fresh ConfigFixture with its port, executor and cluster. The helpers below
// build rule payloads, insert rules into that port, and check both the rule list and the result of
// a rule evaluation.
class RuleTest : public ConfigFixture {
protected:
    // Zeroing the whole payload leaves every Set* flag at 0, so EXC_RUpdateRule applies only the
    // fields a test raises a flag for.
    static RulePayload Pl()
    {
        RulePayload pl;
        std::memset(&pl, 0, sizeof(pl));
        return pl;
    }
    // Inserting and configuring are separate calls. When the insert fails, prule stays nullptr,
    // the update is skipped and nullptr is returned. EXPECT rather than ASSERT lets the calling
    // test carry on.
    Rule* Add(const char* name, RulePayload pl)
    {
        Rule* prule = nullptr;
        EXPECT_EQ(EXC_PInsertRule(pport, name, &prule), EXC_OK);
        if (prule != nullptr) {
            EXPECT_EQ(EXC_RUpdateRule(prule, &pl), EXC_OK);
        }
        return prule;
    }
    // Type and both range bounds are always sent together. Types that ignore the range take the
    // default 0..0.
    Rule* AddTyped(const char* name, uint8_t type, uint32_t begin = 0, uint32_t end = 0)
    {
        RulePayload pl = Pl();
        pl.SetRuleType = pl.SetBeginRange = pl.SetEndRange = 1;
        pl.RuleType = type;
        pl.BeginRange = begin;
        pl.EndRange = end;
        return Add(name, pl);
    }
    // Only the priority flag is raised, so the rule's other settings are left alone. As
    // PriorityOrder shows, the update also moves the rule within the port's list.
    void SetPriority(Rule* prule, int32_t iPriority)
    {
        RulePayload pl = Pl();
        pl.SetPriority = 1;
        pl.Priority = iPriority;
        EXPECT_EQ(EXC_RUpdateRule(prule, &pl), EXC_OK);
    }
    // Concatenates the rule names from head to tail. At each step it also checks that the next
    // rule's back pointer leads to the current one, so a broken prev link fails the test even when
    // the names read correctly.
    std::string Order() const
    {
        std::string s;
        for (Rule* pr = pport->pruleHead; pr != nullptr; pr = pr->pruleNext) {
            s += pr->szRuleName;
            if (pr->pruleNext != nullptr) {
                EXPECT_EQ(pr->pruleNext->prulePrev, pr);
            }
        }
        return s;
    }
    // The packet is copied so the evaluation cannot alter the caller's packet. pss is seeded with
    // a non-null pointer that no set has. The check after the call then proves EXC_RIsSatisfied
    // writes the out-parameter on both outcomes: the rule's own set on 1, nullptr otherwise.
    int32_t Satisfied(Rule* prule, const IPDataPacket& pkt, int32_t bLocalOnly = 0, ClientData* pcd = nullptr)
    {
        IPDataPacket p = pkt;
        ServerSet* pss = reinterpret_cast<ServerSet*>(1);
        const int32_t b = EXC_RIsSatisfied(prule, &p, &pss, bLocalOnly, pcd);
        EXPECT_EQ(pss, b == 1 ? &prule->ss : nullptr);
        return b;
    }
};

struct TypeCase {
    const char* name;
    uint8_t type;
    uint32_t begin, end;
    uint32_t client; /* wire */
    uint16_t clientPort;
    uint8_t tos, mustClear, mustSet;
    int32_t expected;
};

TEST_F(RuleTest, EachTypeWithInclusiveBounds)
{
    const uint32_t lo = (10u << 24), hi = (10u << 24) | 255;
    // Both bounds are inclusive, as the address rows at .0 and .255 and the port row at 2048 show.
    // For type 7, tos 0x10 passes because 0x10 & 0x08 is 0 and 0x10 & 0x10 is set. 0x18 fails on
    // the must-clear bit 0x08, and 0x00 fails on the missing must-set bit 0x10. Types 200 and 255
    // fail even with the full range.
    const TypeCase cases[] = {
        {"always", 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {"address inside", 1, lo, hi, EXC_WireAddr(10, 0, 0, 7), 0, 0, 0, 0, 1},
        {"address at the lower bound", 1, lo, hi, EXC_WireAddr(10, 0, 0, 0), 0, 0, 0, 0, 1},
        {"address at the upper bound", 1, lo, hi, EXC_WireAddr(10, 0, 0, 255), 0, 0, 0, 0, 1},
        {"address outside", 1, lo, hi, EXC_WireAddr(10, 0, 1, 1), 0, 0, 0, 0, 0},
        {"port at the bound", 2, 1024, 2048, 0, 2048, 0, 0, 0, 1},
        {"port outside", 2, 1024, 2048, 0, 2049, 0, 0, 0, 0},
        {"tos set and clear", 7, 0, 0, 0, 0, 0x10, 0x08, 0x10, 1},
        {"tos forbidden bit", 7, 0, 0, 0, 0, 0x18, 0x08, 0x10, 0},
        {"tos missing bit", 7, 0, 0, 0, 0, 0x00, 0x08, 0x10, 0},
        {"content without a tree", 6, 0, 0, 0, 0, 0, 0, 0, 0},
        {"unknown type", 200, 0, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0},
        {"never set", 255, 0, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0},
    };
    // Each row deletes its rule at the end, so the name "r" can be reused and every row starts
    // with ulTimesFired at 0.
    for (const TypeCase& c : cases) {
        RulePayload pl = Pl();
        // SetServiceTOS carries ucTosMustClear and ucTosMustSet. The range flags are raised for
        // every row, including types that ignore them.
        pl.SetRuleType = pl.SetBeginRange = pl.SetEndRange = pl.SetServiceTOS = 1;
        pl.RuleType = c.type;
        pl.BeginRange = c.begin;
        pl.EndRange = c.end;
        pl.ucTosMustClear = c.mustClear;
        pl.ucTosMustSet = c.mustSet;
        Rule* prule = Add("r", pl);
        ASSERT_NE(prule, nullptr);
        EXPECT_EQ(prule->ucRuleType, c.type) << c.name;
        IPDataPacket pkt = Packet(c.client);
        // The port goes into the packet in network order, while the rule's bounds 1024..2048 are
        // host order.
        pkt.sp = EXC_Htons(c.clientPort);
        pkt.tos = c.tos;
        EXPECT_EQ(Satisfied(prule, pkt), c.expected) << c.name;
        // ulTimesFired counts satisfied evaluations only: 1 after a match and 0 after a miss.
        EXPECT_EQ(prule->ulTimesFired, static_cast<uint32_t>(c.expected)) << c.name;
        EXPECT_EQ(EXC_PDeleteRule(pport, prule), EXC_OK);
    }
}

TEST_F(RuleTest, HourOfDayWithTheExecutorsOffset)
{
    struct HourCase {
        const char* name;
        uint32_t now;
        int32_t west;
        uint32_t begin, end;
        int32_t expected;
    };
    // Day 20000 at midnight plus 16 h 30 min, so the UTC hour is 16.
    const uint32_t t1630 = 20000u * 86400u + 16u * 3600u + 1800u; /* 16:30 UTC */
    // The local hour is taken from UTC minus SecondsWestOfGreenwich, wrapped into 0..23. West 3600
    // gives 15:30, hour 15: inside 9..17, outside 16..17. East 7200 gives 18:30. East 9 h gives
    // 25:30, which wraps to 1. West 17 h gives -0:30, which wraps to 23. Equal bounds such as
    // 18..18 match a single hour.
    const HourCase cases[] = {
        {"west 3600 gives 15", t1630, 3600, 9, 17, 1},
        {"west 3600, range 16-17", t1630, 3600, 16, 17, 0},
        {"east 7200 gives 18", t1630, -7200, 18, 18, 1},
        {"east 9 hours wraps to 1", t1630, -9 * 3600, 1, 1, 1},
        {"west 17 hours wraps to 23", t1630, 17 * 3600, 23, 23, 1},
        {"no offset", t1630, 0, 16, 16, 1},
    };
    for (const HourCase& c : cases) {
        // Both the clock and the executor's offset are set before the rule is added and evaluated.
        TH_SetTime(c.now);
        pexec->SecondsWestOfGreenwich = c.west;
        Rule* prule = AddTyped("t", EXC_RULE_TIME, c.begin, c.end);
        EXPECT_EQ(Satisfied(prule, Packet(0)), c.expected) << c.name;
        EXC_PDeleteRule(pport, prule);
    }
}

TEST_F(RuleTest, RatesUseTheRuleOrThePortCounter)
{
    struct RateCase {
        uint8_t type;
        // Pointers to members let one loop cover three rule types, each paired with the rule field
        // and the port field it reads.
        uint32_t Rule::*ruleField;
        uint32_t Port::*portField;
    };
    const RateCase cases[] = {
        {EXC_RULE_CONNECTIONS_PER_SECOND, &Rule::ulConnectionsPerSecond, &Port::ulConnectionsPerSecond},
        {EXC_RULE_ACTIVE_CONNECTIONS, &Rule::ulActiveConnections, &Port::ulActiveConnections},
        {EXC_RULE_BYTES_PER_SECOND, &Rule::ulBytesPerSecond, &Port::ulBytesPerSecond},
    };
    for (const RateCase& c : cases) {
        Rule* prule = AddTyped("rate", c.type, 10, 20);
        // With range 10..20, the rule's 15 is inside and the port's 25 is outside. With bEvaluate
        // at 0 the port's counter decides (0). Once bEvaluate is 1 the rule's own counter decides
        // (1), until it becomes 21 (0).
        prule->*c.ruleField = 15;
        pport->*c.portField = 25;
        EXPECT_EQ(Satisfied(prule, Packet(0)), 0) << "the port's counter by default";
        prule->bEvaluate = 1;
        EXPECT_EQ(Satisfied(prule, Packet(0)), 1) << "the rule's own counter";
        prule->*c.ruleField = 21;
        EXPECT_EQ(Satisfied(prule, Packet(0)), 0);
        // The port counter is restored so later cases and tests see the fixture's value.
        pport->*c.portField = 0;
        EXC_PDeleteRule(pport, prule);
    }
}

TEST_F(RuleTest, SharedBandwidthByLevel)
{
    struct ShareCase {
        const char* name;
        int32_t level;
        int32_t execShared;
        uint32_t execBps;
        int32_t clusShared;
        uint32_t clusBps;
        int32_t expected;
    };
    // Level 0 compares the executor's ulBytesPerSecond with iSharedBytesPerSecond strictly below
    // the limit: 99 < 100 passes, 100 does not. A limit of 0 never passes. Level 1 does the same
    // with the cluster's fields (10 < 50), and the executor's 100 does not rescue it when the
    // cluster limit is 0. Any other level never passes.
    const ShareCase cases[] = {
        {"executor limit 0: never", 0, 0, 0, 100, 0, 0},
        {"executor below its limit", 0, 100, 99, 0, 0, 1},
        {"executor at its limit", 0, 100, 100, 0, 0, 0},
        {"cluster below its limit", 1, 0, 0, 50, 10, 1},
        {"cluster limit 0", 1, 100, 0, 0, 0, 0},
        {"other level: never", 2, 100, 0, 100, 0, 0},
    };
    for (const ShareCase& c : cases) {
        RulePayload pl = Pl();
        pl.SetRuleType = pl.SetShareLevel = 1;
        pl.RuleType = EXC_RULE_SHARED_BANDWIDTH;
        pl.iShareLevel = c.level;
        Rule* prule = Add("bw", pl);
        // The counters are written after the rule exists. They are read only when the rule is
        // evaluated.
        pexec->iSharedBytesPerSecond = c.execShared;
        pexec->ulBytesPerSecond = c.execBps;
        pclus->iSharedBytesPerSecond = c.clusShared;
        pclus->ulBytesPerSecond = c.clusBps;
        EXPECT_EQ(Satisfied(prule, Packet(0)), c.expected) << c.name;
        EXC_PDeleteRule(pport, prule);
    }
}

TEST_F(RuleTest, PriorityOrder)
{
    Rule* a = AddTyped("a", 0);
    EXPECT_EQ(Order(), "a");
    Rule* b = AddTyped("b", 0);
    Rule* c = AddTyped("c", 0);
    // A newly inserted rule goes to the head, so three inserts read newest first.
    EXPECT_EQ(Order(), "cba") << "new rules start at the head";
    SetPriority(a, 5);
    SetPriority(b, 10);
    SetPriority(c, 20);
    // Priorities 5, 10 and 20 sort ascending from the head; the lowest value is evaluated first.
    EXPECT_EQ(Order(), "abc");
    // Moving a to 15 places it between b (10) and c (20).
    SetPriority(a, 15);
    EXPECT_EQ(Order(), "bac") << "between 10 and 20";
    // c moves toward the head to 10 and lands after b, which already has 10.
    SetPriority(c, 10);
    EXPECT_EQ(Order(), "bca") << "moved toward the head it stays after its equal";
    // b moves toward the tail to 12, past c (10) and before a (15).
    SetPriority(b, 12);
    EXPECT_EQ(Order(), "cba");
    // c moves toward the tail to 12 and stops before b's equal 12, so the order does not change.
    SetPriority(c, 12);
    EXPECT_EQ(Order(), "cba") << "moved toward the tail it stays before its equal";
    // The fresh rule goes to the head whatever priorities the others hold.
    Rule* d = AddTyped("d", 0);
    EXPECT_EQ(Order(), "dcba") << "a rule without a priority is evaluated first";
    (void)d;
}

TEST_F(RuleTest, PatternsParseOrAreRefused)
{
    RulePayload pl = Pl();
    pl.SetRuleType = pl.SetPattern = 1;
    pl.RuleType = EXC_RULE_CONTENT;
    // The test expects this pattern to match GET /img/a.png and not POST /img/a.png.
    std::strcpy(pl.Pattern, "Method=GET&URI=/img/*");
    Rule* prule = Add("c", pl);
    // A pattern that parses leaves a tree in ppnPattern; the content rule is evaluated against
    // that tree.
    ASSERT_NE(prule->ppnPattern, nullptr);
    ClientData cd;
    ASSERT_EQ(EXC_CDparseHTTPText(&cd, "GET /img/a.png HTTP/1.1\r\n\r\n", 0), 0);
    EXPECT_EQ(Satisfied(prule, Packet(0), 0, &cd), 1);
    ASSERT_EQ(EXC_CDparseHTTPText(&cd, "POST /img/a.png HTTP/1.1\r\n\r\n", 0), 0);
    EXPECT_EQ(Satisfied(prule, Packet(0), 0, &cd), 0);
    EXPECT_EQ(Satisfied(prule, Packet(0), 0, nullptr), 0) << "no parsed request";

    // The pattern flag and the evaluate flag travel together. After the call, the applied evaluate
    // setting has its flag cleared, while the refused pattern keeps its flag, returns
    // EXC_ERR_PATTERN and drops the rule's tree. The text is still stored.
    RulePayload bad = Pl();
    bad.SetPattern = 1;
    bad.SetEvaluate = 1;
    bad.bEvaluate = 1;
    std::strcpy(bad.Pattern, "(Method=GET)Host=h");
    EXPECT_EQ(EXC_RUpdateRule(prule, &bad), EXC_ERR_PATTERN);
    EXPECT_EQ(bad.SetPattern, 1) << "a refused setting keeps its flag";
    EXPECT_EQ(bad.SetEvaluate, 0);
    EXPECT_EQ(prule->ppnPattern, nullptr);
    EXPECT_STREQ(prule->szPattern, "(Method=GET)Host=h") << "the rule keeps the new text";
    ASSERT_EQ(EXC_CDparseHTTPText(&cd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0), 0);
    // Without a tree the rule fails even for a request whose Host would fit the text.
    EXPECT_EQ(Satisfied(prule, Packet(0), 0, &cd), 0) << "a rule without a tree never matches";

    /* A pattern that fills its 100 bytes without an end is refused and changes nothing. */
    std::strcpy(bad.Pattern, "Method=GET");
    // bad still carries SetPattern at 1 from the refused call, so this call applies "Method=GET"
    // and builds a tree again.
    ASSERT_EQ(EXC_RUpdateRule(prule, &bad), EXC_OK);
    // All 100 bytes are filled with no terminator. The flag is raised again, since an applied
    // setting has its flag cleared, as SetEvaluate showed above.
    std::memset(bad.Pattern, 'a', sizeof(bad.Pattern));
    bad.SetPattern = 1;
    EXPECT_EQ(EXC_RUpdateRule(prule, &bad), EXC_ERR_PATTERN);
    // The unterminated text is refused before anything is replaced: the old text and its tree both
    // remain.
    EXPECT_STREQ(prule->szPattern, "Method=GET");
    EXPECT_NE(prule->ppnPattern, nullptr);
}

TEST_F(RuleTest, SetAvailabilityAndMembership)
{
    // The arguments are the server key, the weight and an optional type; s1 is local and s2 is
    // remote.
    Server* s1 = AddServer(1, 2);
    Server* s2 = AddServer(2, 2, EXC_SERVER_REMOTE);
    Rule* prule = AddTyped("r", EXC_RULE_ALWAYS);
    // Availability is tested only when the set has members, so an empty set leaves an always rule
    // satisfied.
    EXPECT_EQ(Satisfied(prule, Packet(0)), 1) << "an empty set skips the test";
    ServerLink* pl = nullptr;
    // An unknown key returns an error and writes nullptr to the out-parameter.
    EXPECT_EQ(EXC_RUseServer(prule, 99, &pl), EXC_ERR_NO_SERVER);
    EXPECT_EQ(pl, nullptr);
    ASSERT_EQ(EXC_RUseServer(prule, 1, &pl), EXC_OK);
    EXPECT_EQ(pl->pserver, s1);
    // Linking the same server twice is refused.
    EXPECT_EQ(EXC_RUseServer(prule, 1, &pl), EXC_ERR_LINK_EXISTS);
    ASSERT_EQ(EXC_RUseServer(prule, 2, &pl), EXC_OK);
    // The third argument of Satisfied asks for local servers only. Local s1 with weight 2 makes
    // the set available.
    EXPECT_EQ(Satisfied(prule, Packet(0), 1), 1);
    EXC_PMarkServerDown(pport, s1);
    // With s1 down, only remote s2 is left. Local-only evaluation fails, while the unrestricted
    // one still passes.
    EXPECT_EQ(Satisfied(prule, Packet(0), 1), 0) << "local-only with no local weight";
    EXPECT_EQ(Satisfied(prule, Packet(0), 0), 1);
    EXC_PMarkServerDown(pport, s2);
    EXPECT_EQ(Satisfied(prule, Packet(0)), 0) << "every server down";
    EXC_PMarkServerUp(pport, s1);
    EXPECT_EQ(Satisfied(prule, Packet(0)), 1);
    // Dropping a link twice reports that the link is gone.
    EXPECT_EQ(EXC_RDropServer(prule, s2), EXC_OK);
    EXPECT_EQ(EXC_RDropServer(prule, s2), EXC_ERR_NO_SERVER_LINK);
    /* Deleting a server drops it from the rule; deleting the rule frees its links. */
    ASSERT_EQ(EXC_PDeleteServer(pport, s1), EXC_OK);
    // Deleting s1 from the port also removes its link from this rule's set, which is left with 0
    // servers.
    EXPECT_EQ(prule->ss.ulNumServers, 0u);
    // The pool count is taken after s1's link was released. Adding one link takes one element, and
    // deleting the rule must return it.
    const uint32_t ulLinks = InUse(pexec->mpServerLinks);
    ASSERT_EQ(EXC_RUseServer(prule, 2, &pl), EXC_OK);
    EXPECT_EQ(InUse(pexec->mpServerLinks), ulLinks + 1);
    EXPECT_EQ(EXC_PDeleteRule(pport, prule), EXC_OK);
    EXPECT_EQ(InUse(pexec->mpServerLinks), ulLinks);
}

TEST_F(RuleTest, ChoiceGoesToTheFirstSatisfiedRulesSet)
{
    Server* s1 = AddServer(1, 1);
    Server* s2 = AddServer(2, 1);
    Server* s3 = AddServer(3, 1);
    Rule* prAll = AddTyped("down", EXC_RULE_ALWAYS);
    Rule* prNet = AddTyped("net", EXC_RULE_CLIENT_ADDRESS, (198u << 24) | (51u << 16) | (100u << 8), (198u << 24) | (51u << 16) | (100u << 8) | 255);
    SetPriority(prAll, 1);
    SetPriority(prNet, 2);
    ServerLink* pl = nullptr;
    ASSERT_EQ(EXC_RUseServer(prAll, 3, &pl), EXC_OK);
    ASSERT_EQ(EXC_RUseServer(prNet, 2, &pl), EXC_OK);
    // s3 is the only member of prAll's set. Marking it down makes that set unavailable, so prAll
    // is never satisfied.
    EXC_PMarkServerDown(pport, s3);
    /* The first rule's set is all down: it is skipped and the client-address rule decides. */
    for (int i = 0; i < 4; i++) EXPECT_EQ(Choose(EXC_WireAddr(198, 51, 100, 9)), s2);
    // prNet fired on every one of the four choices, and prAll on none.
    EXPECT_EQ(prNet->ulTimesFired, 4u);
    EXPECT_EQ(prAll->ulTimesFired, 0u);
    /* Others take the port's round robin. */
    std::vector<Server*> chosen;
    // No rule is satisfied for this client, so the port chooses among its own servers. With s3
    // down, s1 must appear at least once in four picks.
    for (int i = 0; i < 4; i++) chosen.push_back(Choose(EXC_WireAddr(203, 0, 113, 9)));
    EXPECT_NE(std::find(chosen.begin(), chosen.end(), s1), chosen.end());
    /* An empty set that is satisfied yields no server. */
    EXC_PDeleteRule(pport, prAll);
    // prNet does not match this client, and the new always rule sits at the head with an empty
    // set. It is satisfied, fires once, and Choose returns nullptr instead of falling back to the
    // port's choice.
    Rule* prEmpty = AddTyped("empty", EXC_RULE_ALWAYS);
    EXPECT_EQ(Choose(EXC_WireAddr(203, 0, 113, 9)), nullptr);
    EXPECT_EQ(prEmpty->ulTimesFired, 1u);
}

TEST_F(RuleTest, BytesPerSecondOfTheRulesServers)
{
    Server* s1 = AddServer(1, 1);
    Server* s2 = AddServer(2, 1);
    // Server 3 belongs to the port but not to the rule, so its 1000 bytes stay out of the rule's
    // sum.
    AddServer(3, 1)->ulBytesTransferred = 1000;
    Rule* prule = AddTyped("bps", EXC_RULE_ALWAYS);
    ServerLink* pl = nullptr;
    ASSERT_EQ(EXC_RUseServer(prule, 1, &pl), EXC_OK);
    ASSERT_EQ(EXC_RUseServer(prule, 2, &pl), EXC_OK);
    s1->ulBytesTransferred = 300;
    s2->ulBytesTransferred = 299;
    EXC_PCalculateBPS(6, pport, 60);
    // The rule sums its linked servers, 300 + 299 = 599. Divided by the interval of 60, that gives
    // 9 per second, with integer division dropping the remainder.
    EXPECT_EQ(prule->ulBytesTransferred, 599u);
    EXPECT_EQ(prule->ulBytesPerSecond, 9u);
}

}  // namespace
