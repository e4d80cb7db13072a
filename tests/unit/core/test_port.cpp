/* Ports: weight bookkeeping, flagged settings, servers, sticky masks, cross-port groups, deletion. */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "EXC_AffinityTable.h"
#include "config_fixture.h"

namespace {

class PortTest : public ConfigFixture {
protected:
    /* The weight summary as a fresh walk over the server list computes it. */
    void ExpectSummaryMatchesServers(Port* pp)
    {
        // Recomputes each summary field from scratch: the server count, servers with weight 0 or
        // less counted as down, local servers, and the highest weights overall and among locals.
        int32_t lMax = 0, lLocalMax = 0;
        uint32_t ulDown = 0, ulLocal = 0, ulCount = 0;
        for (Server* ps = pp->pserverHead; ps != nullptr; ps = ps->pserverNext) {
            ++ulCount;
            if (ps->sWeight <= 0) ++ulDown;
            if (ps->sWeight > lMax) lMax = ps->sWeight;
            if (ps->ucType == EXC_SERVER_LOCAL) {
                ++ulLocal;
                if (ps->sWeight > lLocalMax) lLocalMax = ps->sWeight;
            }
            ASSERT_LE(ps->sWeight, pp->sWeightBound);
        }
        // With no positive weight, the expected lMaxWeight falls back to half the bound, never
        // below 1: bound 20 gives 10, and bound 1 gives 1.
        const int32_t lHalf = pp->sWeightBound / 2 < 1 ? 1 : pp->sWeightBound / 2;
        EXPECT_EQ(pp->ulNumServers, ulCount);
        EXPECT_EQ(pp->ulNumNodesDown, ulDown);
        EXPECT_EQ(pp->ulNumNodesLocal, ulLocal);
        EXPECT_EQ(pp->lMaxWeight, lMax > 0 ? lMax : lHalf);
        EXPECT_EQ(pp->bAllZero, lMax > 0 ? 0 : 1);
        EXPECT_EQ(pp->bAllLocalsZero, lLocalMax > 0 ? 0 : 1);
    }
};

TEST_F(PortTest, NewPortDefaults)
{
    EXPECT_EQ(pport->bAllZero, 1);
    EXPECT_EQ(pport->lMaxWeight, 10); /* default bound 20 */
    EXPECT_EQ(pport->lLoopCount, 10);
    EXPECT_EQ(pport->iHighestRulePriority, -1);
    EXPECT_EQ(pport->ulStickyClientAddrMask, 0xFFFFFFFFu);
    EXPECT_EQ(pport->pat, nullptr);
    Server* ps = AddServer(1, -2 /* leave the weight as inserted */);
    // A server added without a weight takes the port's lMaxWeight, 10 here, and becomes the next
    // login node of an empty port.
    EXPECT_EQ(ps->sWeight, 10);
    EXPECT_EQ(pport->pserverNextLoginNode, ps);
}

TEST_F(PortTest, SummaryStaysExactUnderRandomChanges)
{
    // A fixed seed makes a failing step reproducible.
    std::mt19937 rng(20261214);
    std::vector<Server*> servers;
    uint32_t ulNextKey = 1;
    // 600 random steps: add (up to 12 servers), delete, mark down, mark up, set a weight, set the
    // type, or set a new weight bound.
    for (int step = 0; step < 600; ++step) {
        const uint32_t op = rng() % 7;
        Server* ps = servers.empty() ? nullptr : servers[rng() % servers.size()];
        switch (op) {
        case 0:
            if (servers.size() < 12) servers.push_back(AddServer(ulNextKey++, -2));
            break;
        case 1:
            if (ps != nullptr) {
                ASSERT_EQ(EXC_PDeleteServer(pport, ps), EXC_OK);
                servers.erase(std::find(servers.begin(), servers.end(), ps));
            }
            break;
        case 2:
            if (ps != nullptr) EXC_PMarkServerDown(pport, ps);
            break;
        case 3:
            if (ps != nullptr) EXC_PMarkServerUp(pport, ps);
            break;
        case 4:
            if (ps != nullptr) {
                ServerPayload pl = ServerPl();
                pl.SetWeight = 1;
                // rng() % (bound + 1) gives weights 0 through the current bound, so a zero weight
                // is included.
                pl._iWeight = static_cast<int16_t>(rng() % (pport->sWeightBound + 1));
                EXC_SUpdateServer(ps, &pl);
            }
            break;
        case 5:
            if (ps != nullptr) {
                ServerPayload pl = ServerPl();
                pl.SetServerType = 1;
                pl.ucServerType = static_cast<uint8_t>(rng() % 2);
                EXC_SUpdateServer(ps, &pl);
            }
            break;
        default:
            // Bounds run 1 through 30, so a bound below the current server weights forces them
            // down.
            EXPECT_EQ(EXC_PSetWeightBound(pport, static_cast<int16_t>(1 + rng() % 30)), EXC_OK);
            break;
        }
        SCOPED_TRACE(step);
        ExpectSummaryMatchesServers(pport);
        // Stops at the first broken step so one bad state doesn't flood the output with repeated
        // failures.
        if (HasFailure()) return;
        /* The round robin terminates on whatever state the changes left. */
        Choose(pport, EXC_WireAddr(203, 0, 113, 7), static_cast<int32_t>(rng() % 2));
    }
}

TEST_F(PortTest, DeletingServersKeepsCounts)
{
    Server* pa = AddServer(1, 5);
    Server* pb = AddServer(2, 5);
    EXPECT_EQ(EXC_PDeleteServer(pport, pa), EXC_OK);
    EXPECT_EQ(pport->ulNumServers, 1u);
    EXPECT_EQ(pport->ulNumNodesDown, 0u);
    // Deleting a down server lowers the down count as well, and deleting the last server clears
    // the next login node.
    EXC_PMarkServerDown(pport, pb);
    EXPECT_EQ(EXC_PDeleteServer(pport, pb), EXC_OK);
    EXPECT_EQ(pport->ulNumServers, 0u);
    EXPECT_EQ(pport->ulNumNodesDown, 0u);
    EXPECT_EQ(pport->pserverNextLoginNode, nullptr);
    // A second delete of the same server reports no server rather than changing the counts.
    EXPECT_EQ(EXC_PDeleteServer(pport, pb), EXC_ERR_NO_SERVER);
}

TEST_F(PortTest, DeletingADownServerRemovesItsAffinityRecords)
{
    MakeSticky(pport, 60);
    Server* pa = AddServer(1, 5);
    EXC_PMarkServerDown(pport, pa);
    {
        /* A record for the down server, as a command or the partner can place. */
        EXC_LockGuard guard(&pexec->lockAffinity);
        AffinityRecord* par = nullptr;
        int32_t i = 0;
        ASSERT_EQ(EXC_ATInsertRecord(pport->pat, EXC_WireAddr(203, 0, 113, 9), pa, &par, &i, nullptr), EXC_OK);
    }
    // Sampled before the delete; the delete must give back exactly the one record naming the down
    // server.
    const uint32_t ulInUse = pexec->mpAffinityRecords.pchunkFirst->ulNumInUse;
    EXPECT_EQ(EXC_PDeleteServer(pport, pa), EXC_OK);
    EXPECT_EQ(pexec->mpAffinityRecords.pchunkFirst->ulNumInUse, ulInUse - 1);
}

TEST_F(PortTest, WeightBoundLowersServersAndMarkUpCaps)
{
    Server* pa = AddServer(1, 15);
    Server* pb = AddServer(2, 4);
    EXC_PMarkServerDown(pport, pb);
    // Lowering the bound to 3 caps the up server's 15 at 3. The down server keeps -1, and its
    // saved 4 is left above the new bound for now.
    EXPECT_EQ(EXC_PSetWeightBound(pport, 3), EXC_OK);
    EXPECT_EQ(pa->sWeight, 3);
    EXPECT_EQ(pb->sWeight, -1);
    EXPECT_EQ(pb->sSavedWeight, 4);
    // Marking up restores the saved weight capped at the bound, so 4 becomes 3, and the saved
    // weight returns to -1.
    EXC_PMarkServerUp(pport, pb);
    EXPECT_EQ(pb->sWeight, 3);
    EXPECT_EQ(pb->sSavedWeight, -1);
    EXPECT_EQ(pport->lMaxWeight, 3);
}

TEST_F(PortTest, StickyMasks)
{
    EXPECT_EQ(EXC_PStickyBitsToMask(24), EXC_WireAddr(255, 255, 255, 0));
    EXPECT_EQ(EXC_PStickyBitsToMask(32), 0xFFFFFFFFu);
    EXPECT_EQ(EXC_PStickyBitsToMask(1), EXC_WireAddr(128, 0, 0, 0));
    EXPECT_EQ(EXC_PStickyBitsToMask(0), 0u);
    EXPECT_EQ(EXC_PStickyBitsToMask(33), 0u);
    EXPECT_EQ(EXC_PMaskToStickyBits(EXC_WireAddr(255, 255, 255, 0)), 24u);
    // A mask with a gap after its ones maps to 0, as does the empty mask.
    EXPECT_EQ(EXC_PMaskToStickyBits(EXC_WireAddr(255, 255, 0, 255)), 0u);
    EXPECT_EQ(EXC_PMaskToStickyBits(0), 0u);
    EXPECT_EQ(EXC_PMaskToStickyBits(0xFFFFFFFFu), 32u);
}

/* ---- Flagged settings ---- */

struct PortUpdateCase {
    const char* name;
    // Sets flags and values on a fresh payload.
    void (*fill)(PortPayload&);
    int32_t iExpected;
    uint8_t PortPayload::*pflagLeft; /* the one flag expected left set, or null */
};

// After each update, exactly the flag named by pflagLeft must stay set. Applied settings have
// their flags cleared, and the refused one keeps its flag.
const PortUpdateCase kPortUpdates[] = {
    {"weight bound 0 refused with 16", [](PortPayload& p) { p.SetWeightBound = 1; p.WeightBound = 0; },
     EXC_PORT_BAD_WEIGHT_BOUND, &PortPayload::SetWeightBound},
    {"weight bound 101 refused with 16", [](PortPayload& p) { p.SetWeightBound = 1; p.WeightBound = 101; },
     EXC_PORT_BAD_WEIGHT_BOUND, &PortPayload::SetWeightBound},
    {"weight bound 100 accepted", [](PortPayload& p) { p.SetWeightBound = 1; p.WeightBound = 100; }, EXC_OK,
     nullptr},
    {"sticky bits 0 refused", [](PortPayload& p) { p.SetStickyBits = 1; p.iStickyBits = 0; },
     EXC_ERR_STICKY_BITS, &PortPayload::SetStickyBits},
    {"sticky bits 33 refused", [](PortPayload& p) { p.SetStickyBits = 1; p.iStickyBits = 33; },
     EXC_ERR_STICKY_BITS, &PortPayload::SetStickyBits},
    {"affinity kind on a MAC port refused", [](PortPayload& p) { p.SetAffinityType = 1; p.AffinityType = 2; },
     EXC_ERR_AFFINITY_KIND, &PortPayload::SetAffinityType},
    {"method 2 then affinity kind accepted",
     [](PortPayload& p) {
         // With method 2 set in the same payload, affinity kind 2 is accepted, unlike on the port
         // as created.
         p.SetMethod = 1;
         p.iMethod = 2;
         p.SetAffinityType = 1;
         p.AffinityType = 2;
     },
     EXC_OK, nullptr},
    {"refused bound survives a later success that writes nothing",
     [](PortPayload& p) {
         // A bound of 0 is refused but 24 sticky bits are accepted; the bound's error is still
         // returned, and only its flag stays set.
         p.SetWeightBound = 1;
         p.WeightBound = 0;
         p.SetStickyBits = 1;
         p.iStickyBits = 24;
     },
     EXC_PORT_BAD_WEIGHT_BOUND, &PortPayload::SetWeightBound},
    {"later refusal wins over an earlier success",
     [](PortPayload& p) {
         // The bound of 50 is applied and its flag cleared, while 40 sticky bits are refused and
         // that error is returned.
         p.SetWeightBound = 1;
         p.WeightBound = 50;
         p.SetStickyBits = 1;
         p.iStickyBits = 40;
     },
     EXC_ERR_STICKY_BITS, &PortPayload::SetStickyBits},
    {"cross port naming itself while free", [](PortPayload& p) { p.SetCrossPort = 1; p.iCrossPort = EXC_Htons(80); },
     EXC_ERR_CPA_NOT_SLAVE, &PortPayload::SetCrossPort},
    {"every plain setting applied",
     [](PortPayload& p) {
         // All these settings at once, including a max half-open of 0, succeed and leave no flag
         // set.
         p.SetMaxNumberOfServers = 1;
         p.MaxNumberOfServers = 7;
         p.SetType = 1;
         p.Type = EXC_PROTO_TCP;
         p.SetReplicate = 1;
         p.SetStaleTimeout = 1;
         p.StaleTimeout = 9;
         p.SetMaxHalfOpen = 1;
         p.iMaxHalfOpen = 0;
         p.SetStickyTime = 1;
         p.StickyTime = 30;
     },
     EXC_OK, nullptr},
};

TEST_F(PortTest, FlaggedUpdates)
{
    // Every flag the payload carries, checked after each update.
    const uint8_t PortPayload::*const allFlags[] = {
        &PortPayload::SetMaxNumberOfServers, &PortPayload::SetStickyTime, &PortPayload::SetAffinityType,
        &PortPayload::SetStickyBits,         &PortPayload::SetStaleTimeout, &PortPayload::SetWeightBound,
        &PortPayload::SetType,               &PortPayload::SetMethod,     &PortPayload::SetReplicate,
        &PortPayload::SetCrossPort,          &PortPayload::SetMaxHalfOpen};
    for (const PortUpdateCase& c : kPortUpdates) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly built executor so a setting left by one case cannot
        // change the next.
        TH_DestroyExecutor();
        SetUp();
        PortPayload pl = PortPl();
        c.fill(pl);
        EXPECT_EQ(EXC_PUpdatePort(pport, &pl), c.iExpected);
        // Only the refused setting's flag may remain; every other flag, including those never set,
        // must read 0.
        for (auto pflag : allFlags) EXPECT_EQ(pl.*pflag, pflag == c.pflagLeft ? 1 : 0);
    }
}

TEST_F(PortTest, SettingsTakeEffect)
{
    PortPayload pl = PortPl();
    pl.SetMethod = 1;
    pl.iMethod = 2;
    pl.SetAffinityType = 1;
    pl.AffinityType = EXC_AFFINITY_SSL;
    pl.SetStickyBits = 1;
    pl.iStickyBits = 24;
    pl.SetStickyTime = 1;
    pl.StickyTime = 60;
    ASSERT_EQ(EXC_PUpdatePort(pport, &pl), EXC_OK);
    // Method 2 gives a NAT port with the CBR proxy on.
    EXPECT_EQ(pport->sMethod, EXC_METHOD_NAT);
    EXPECT_EQ(pport->bCbrProxy, 1);
    EXPECT_EQ(pport->usAffinityType, EXC_AFFINITY_SSL);
    EXPECT_EQ(pport->ulStickyClientAddrMask, EXC_WireAddr(255, 255, 255, 0));
    EXPECT_EQ(pport->pat, &pport->myAT);
    EXPECT_EQ(pport->ulStickyTime, 60u);
    /* Method 1 makes the port a plain NAT port again. */
    pl = PortPl();
    pl.SetMethod = 1;
    pl.iMethod = 1;
    ASSERT_EQ(EXC_PUpdatePort(pport, &pl), EXC_OK);
    EXPECT_EQ(pport->bCbrProxy, 0);
}

TEST_F(PortTest, MaxHalfOpenZeroClearsCounts)
{
    Server* pa = AddServer(1, 5);
    EXC_SIncrementHalfOpen(pa);
    EXC_SIncrementHalfOpen(pa);
    EXPECT_EQ(pport->ulNumHalfOpen, 2u);
    PortPayload pl = PortPl();
    pl.SetMaxHalfOpen = 1;
    pl.iMaxHalfOpen = 0;
    // A max half-open of 0 resets both the port's and the server's half-open counts.
    EXPECT_EQ(EXC_PUpdatePort(pport, &pl), EXC_OK);
    EXPECT_EQ(pport->ulNumHalfOpen, 0u);
    EXPECT_EQ(pa->ulNumHalfOpen, 0u);
}

TEST_F(PortTest, StickyTimeWithoutSpareArrayIsRetried)
{
    std::vector<void*> taken;
    // Drains every spare array so the sticky-time update finds none.
    for (void* p = EXC_GetPate(); p != nullptr; p = EXC_GetPate()) taken.push_back(p);
    PortPayload pl = PortPl();
    pl.SetStickyTime = 1;
    pl.StickyTime = 60;
    // The update fails, keeps its flag for a retry, and leaves the port with no table and no
    // sticky time.
    EXPECT_EQ(EXC_PUpdatePort(pport, &pl), EXC_ERR_AFFINITY_NO_ELEMENT);
    EXPECT_EQ(pl.SetStickyTime, 1);
    EXPECT_EQ(pport->pat, nullptr);
    EXPECT_EQ(pport->ulStickyTime, 0u);
    EXC_HostFree(taken.back());
    taken.pop_back();
    // One array is freed and the table refilled, after which the same payload applies and clears
    // its flag.
    EXC_EFillPateTable();
    EXPECT_EQ(EXC_PUpdatePort(pport, &pl), EXC_OK);
    EXPECT_EQ(pl.SetStickyTime, 0);
    EXPECT_EQ(pport->ulStickyTime, 60u);
    for (void* p : taken) EXC_HostFree(p);
}

/* ---- Cross-port groups ---- */

class CrossPortTest : public PortTest {
protected:
    // Inserts a port with the given number into the cluster. If ulSticky is nonzero it makes the
    // port sticky for that time, and it adds a weight-5 server for each key.
    Port* NewPort(uint16_t usNumber, uint32_t ulSticky, std::initializer_list<uint32_t> keys)
    {
        Port* pp = nullptr;
        EXPECT_EQ(EXC_CInsertPort(pclus, EXC_Htons(usNumber), &pp), EXC_OK);
        if (ulSticky != 0) MakeSticky(pp, ulSticky);
        for (uint32_t k : keys) AddServer(pp, k, 5);
        return pp;
    }
    // Asks pp to follow port usMaster; naming the port's own number leaves a group. The flag must
    // be cleared exactly when the update succeeds.
    int32_t Join(Port* pp, uint16_t usMaster)
    {
        PortPayload pl = PortPl();
        pl.SetCrossPort = 1;
        pl.iCrossPort = EXC_Htons(usMaster);
        const int32_t iRC = EXC_PUpdatePort(pp, &pl);
        EXPECT_EQ(pl.SetCrossPort, iRC == EXC_OK ? 0 : 1);
        return iRC;
    }
    // True when every bucket head in the table is null.
    static bool TableEmpty(const AffinityTable* pat)
    {
        for (uint32_t i = 0; i < EXC_AT_NUM_BUCKETS; ++i)
            if (pat->pate[i] != nullptr) return false;
        return true;
    }
};

TEST_F(CrossPortTest, JoinAndLeaveCodes)
{
    MakeSticky(pport, 60);
    AddServer(1, 5);
    AddServer(2, 5);
    Port* p443 = NewPort(443, 60, {1, 2});
    Port* p8080 = NewPort(8080, 30, {1, 2});
    Port* pExtra = NewPort(8443, 60, {1, 2, 3});
    Port* pNever = NewPort(9000, 0, {1, 2});
    Port* pOnce = NewPort(9001, 60, {1, 2});
    // pOnce was sticky and is now not, while pNever never was; two steps below depend on that
    // difference.
    MakeSticky(pOnce, 0);
    Port* p9002 = NewPort(9002, 60, {1, 2});

    struct Step {
        const char* name;
        Port* pp;
        uint16_t usMaster;
        int32_t iExpected;
    };
    // Steps run in order on shared state: once p443 joins port 80, later steps see p443 as a slave
    // and port 80 as a master.
    const Step steps[] = {
        {"own number while free", p443, 443, EXC_ERR_CPA_NOT_SLAVE},
        {"no such master and no wildcard", p443, 7, EXC_ERR_CPA_NO_PORT},
        {"sticky times differ", p8080, 80, EXC_ERR_CPA_STICKY_DIFFERS},
        {"master has an extra server", pExtra, 80, EXC_ERR_CPA_SERVERS_DIFFER},
        {"never sticky", pNever, 80, EXC_ERR_CPA_IS_SLAVE},
        {"sticky once, both not sticky now", pOnce, 9000, EXC_ERR_CPA_NOT_STICKY},
        {"join", p443, 80, EXC_OK},
        {"a master cannot join", pport, 9002, EXC_ERR_CPA_IS_MASTER},
        {"a slave cannot join again", p443, 9002, EXC_ERR_CPA_IS_SLAVE},
        {"the master of a slave cannot lead", p9002, 443, EXC_ERR_CPA_MASTER_IS_SLAVE},
        {"second slave joins", p9002, 80, EXC_OK},
        {"slave leaves", p443, 443, EXC_OK},
        {"left slave leaves again", p443, 443, EXC_ERR_CPA_NOT_SLAVE},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(Join(s.pp, s.usMaster), s.iExpected);
    }
    // After p443 leaves, p9002 is the only slave: it shares the master's table and heads its slave
    // list, while p443 is back on its own table with no master.
    EXPECT_EQ(p9002->pat, pport->pat);
    EXPECT_EQ(pport->pportCPASlaves, p9002);
    EXPECT_EQ(p443->pat, &p443->myAT);
    EXPECT_EQ(p443->pportCPAMaster, nullptr);
}

TEST_F(CrossPortTest, WildcardPortCannotLeadItself)
{
    // Port number 0 is the port that a port naming an unknown number follows; it cannot follow
    // itself, so its join of 7 fails.
    Port* pWild = NewPort(0, 60, {});
    EXPECT_EQ(Join(pWild, 7), EXC_ERR_CPA_NO_PORT);
    EXPECT_EQ(pWild->pportCPAMaster, nullptr);
    EXPECT_EQ(pWild->pportCPASlaves, nullptr);
    /* Another port naming an unknown number follows the wildcard port. */
    Port* p443 = NewPort(443, 60, {});
    EXPECT_EQ(Join(p443, 7), EXC_OK);
    EXPECT_EQ(p443->pportCPAMaster, pWild);
}

TEST_F(CrossPortTest, DeletedMasterLeavesSlavesWithEmptyTablesOfTheirOwn)
{
    MakeSticky(pport, 60);
    AddServer(1, 5);
    Port* p443 = NewPort(443, 60, {1});
    Port* p8443 = NewPort(8443, 60, {1});
    ASSERT_EQ(Join(p443, 80), EXC_OK);
    ASSERT_EQ(Join(p8443, 80), EXC_OK);
    /* Records made through a slave land in the master's table. */
    ASSERT_NE(Choose(p443, EXC_WireAddr(203, 0, 113, 1)), nullptr);
    ASSERT_NE(Choose(p8443, EXC_WireAddr(203, 0, 113, 2)), nullptr);
    EXPECT_FALSE(TableEmpty(pport->pat));
    // Deleting the master puts each slave back on its own empty table and frees every record,
    // leaving none in use.
    EXPECT_EQ(EXC_CDeletePort(pclus, EXC_Htons(80)), EXC_OK);
    for (Port* pp : {p443, p8443}) {
        EXPECT_EQ(pp->pportCPAMaster, nullptr);
        EXPECT_EQ(pp->pportCPASlaves, nullptr);
        EXPECT_EQ(pp->pat, &pp->myAT);
        EXPECT_TRUE(TableEmpty(pp->pat));
    }
    EXPECT_EQ(pexec->mpAffinityRecords.pchunkFirst->ulNumInUse, 0u);
}

TEST_F(CrossPortTest, LeavingSlaveTakesItsRecordsFromTheMastersTable)
{
    MakeSticky(pport, 60);
    AddServer(1, 5);
    Port* p443 = NewPort(443, 60, {1});
    ASSERT_EQ(Join(p443, 80), EXC_OK);
    const uint32_t client = EXC_WireAddr(203, 0, 113, 1);
    // The record made through the slave names the slave's own server.
    Server* pslaveServer = Choose(p443, client);
    ASSERT_NE(pslaveServer, nullptr);
    EXPECT_EQ(pslaveServer->pport, p443);
    // Naming its own number takes p443 out of the group.
    ASSERT_EQ(Join(p443, 443), EXC_OK);
    /* The slave's server goes; the master's client must not meet a record naming it. */
    ASSERT_EQ(EXC_PDeleteServer(p443, pslaveServer), EXC_OK);
    // After the slave left and its server was deleted, the master's client must get one of the
    // master's own servers.
    Server* pgot = Choose(pport, client);
    ASSERT_NE(pgot, nullptr);
    EXPECT_EQ(pgot->pport, pport);
}

}  // namespace
