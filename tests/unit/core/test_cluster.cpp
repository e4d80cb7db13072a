/* Cluster set and clusters: lookup, limits, defaults, ports, deletion, settings, high-availability governor. */
#include <gtest/gtest.h>

#include "config_fixture.h"

namespace {

// Tests of the cluster set pcs and the clusters it holds, each run on a ConfigFixture that already
// contains pclus at kClusterAddr with a port, pport. They check how address 0 and port 0 act as
// wildcards that only the select calls fall back on, the cluster and port limits, and the defaults
// a cluster copies from its set when it is inserted. They also cover the pool elements a deleted
// cluster gives back, the flagged update of proportions, and which machine governs a cluster under
// each high-availability mode. Several counts lean on the fixture: one cluster and one port are in
// use before the first insertion.
class ClusterTest : public ConfigFixture {};

TEST_F(ClusterTest, WildcardClusterOnlyForSelect)
{
    Cluster* pfound = nullptr;
    // An address with no exact cluster; until a wildcard exists, select finds nothing and leaves
    // the out pointer null.
    const uint32_t other = EXC_WireAddr(192, 0, 2, 99);
    EXPECT_EQ(EXC_CSSelectCluster(pcs, other, &pfound), EXC_ERR_NO_CLUSTER);
    EXPECT_EQ(pfound, nullptr);
    Cluster* pwild = nullptr;
    // Inserting address 0 makes the wildcard cluster, which the set also keeps in pclusWildcard.
    ASSERT_EQ(EXC_CSInsertCluster(pcs, 0, &pwild), EXC_OK);
    EXPECT_EQ(pcs->pclusWildcard, pwild);
    EXPECT_EQ(EXC_CSSelectCluster(pcs, other, &pfound), EXC_OK);
    EXPECT_EQ(pfound, pwild);
    // Find matches exact addresses only, so the wildcard never answers it.
    EXPECT_EQ(EXC_CSFindCluster(pcs, other, &pfound), EXC_ERR_NO_CLUSTER);
    // An exact match still wins over the wildcard in select.
    EXPECT_EQ(EXC_CSSelectCluster(pcs, kClusterAddr, &pfound), EXC_OK);
    EXPECT_EQ(pfound, pclus);
    // Deleting address 0 clears pclusWildcard as well.
    EXPECT_EQ(EXC_CSDeleteCluster(pcs, 0), EXC_OK);
    EXPECT_EQ(pcs->pclusWildcard, nullptr);
}

TEST_F(ClusterTest, InsertionRefusals)
{
    Cluster* p = nullptr;
    // kNfa can never be a cluster address, and an address already present is refused with the out
    // pointer left null.
    EXPECT_EQ(EXC_CSInsertCluster(pcs, kNfa, &p), EXC_ERR_CLUSTER_IS_NFA);
    EXPECT_EQ(EXC_CSInsertCluster(pcs, kClusterAddr, &p), EXC_ERR_CLUSTER_EXISTS);
    EXPECT_EQ(p, nullptr);
    // Grows the cluster pool before the bulk insertions.
    EXC_MPCheckSpace(&pexec->mpClusters, 4, EXC_MP_LOCK_CONFIG);
    for (uint32_t i = 1; i < 100; ++i)
        ASSERT_EQ(EXC_CSInsertCluster(pcs, EXC_WireAddr(198, 51, 100, static_cast<uint8_t>(i)), &p), EXC_OK);
    EXPECT_EQ(pcs->ulNumClusters, 100u);
    EXPECT_EQ(EXC_CSInsertCluster(pcs, EXC_WireAddr(203, 0, 113, 1), &p), EXC_ERR_TOO_MANY_CLUSTERS);
}

TEST_F(ClusterTest, NewClustersCopyTheCurrentDefaults)
{
    // A fresh cluster starts with sticky time 0, kNfa as its primary host and 50/50 active and new
    // connection proportions.
    EXPECT_EQ(pclus->DefaultPortStickyTime, 0u);
    EXPECT_EQ(pclus->sPrimaryHost, kNfa);
    EXPECT_EQ(pclus->iActiveConnsProp, 50);
    EXPECT_EQ(pclus->iNewConnsProp, 50);
    // The set's default is copied at insertion: p2, inserted after the change, gets 90 while pclus
    // keeps 0.
    pcs->DefaultPortStickyTime = 90;
    Cluster* p2 = nullptr;
    ASSERT_EQ(EXC_CSInsertCluster(pcs, EXC_WireAddr(192, 0, 2, 11), &p2), EXC_OK);
    EXPECT_EQ(p2->DefaultPortStickyTime, 90u);
    EXPECT_EQ(pclus->DefaultPortStickyTime, 0u);
}

TEST_F(ClusterTest, WildcardAndFtpControlPorts)
{
    Port* p21 = nullptr;
    Port* p0 = nullptr;
    Port* pfound = nullptr;
    // Without a wildcard port, select on port 25 fails and clears the out pointer.
    EXPECT_EQ(EXC_CSelectPort(pclus, EXC_Htons(25), &pfound), EXC_ERR_FAILED);
    EXPECT_EQ(pfound, nullptr);
    // Port 21 becomes the cluster's FTP control port and port 0 its wildcard, each kept in its own
    // pointer.
    ASSERT_EQ(EXC_CInsertPort(pclus, EXC_Htons(21), &p21), EXC_OK);
    ASSERT_EQ(EXC_CInsertPort(pclus, 0, &p0), EXC_OK);
    EXPECT_EQ(pclus->pportFtpControl, p21);
    EXPECT_EQ(pclus->pportWildcard, p0);
    // Select falls back to the wildcard for port 25; PortExist does not.
    EXPECT_EQ(EXC_CSelectPort(pclus, EXC_Htons(25), &pfound), EXC_OK);
    EXPECT_EQ(pfound, p0);
    EXPECT_EQ(EXC_CPortExist(pclus, EXC_Htons(25)), EXC_ERR_FAILED);
    EXPECT_EQ(EXC_CInsertPort(pclus, EXC_Htons(21), &pfound), EXC_ERR_PORT_EXISTS);
    // Deleting 21 and 0 resets both pointers and leaves only the fixture's port; a second delete
    // of 0 fails.
    EXPECT_EQ(EXC_CDeletePort(pclus, EXC_Htons(21)), EXC_OK);
    EXPECT_EQ(EXC_CDeletePort(pclus, 0), EXC_OK);
    EXPECT_EQ(pclus->pportFtpControl, nullptr);
    EXPECT_EQ(pclus->pportWildcard, nullptr);
    EXPECT_EQ(pclus->NumPorts, 1u);
    EXPECT_EQ(EXC_CDeletePort(pclus, 0), EXC_ERR_FAILED);
}

TEST_F(ClusterTest, PortLimit)
{
    Port* p = nullptr;
    // Seven ports plus the fixture's make eight, the cluster's MaxNumberOfPorts, so a ninth is
    // refused with p left null.
    for (uint16_t n = 1; n < 8; ++n) ASSERT_EQ(EXC_CInsertPort(pclus, EXC_Htons(1000 + n), &p), EXC_OK);
    EXPECT_EQ(EXC_CInsertPort(pclus, EXC_Htons(2000), &p), EXC_ERR_TOO_MANY_PORTS);
    EXPECT_EQ(p, nullptr);
}

TEST_F(ClusterTest, NewPortWeightBoundHeldToRange)
{
    // Each case sets the cluster default and reads the bound the new port got: it is held to
    // 1..100, so 0 and -5 give 1, 500 gives 100 and 20 stays 20.
    struct Case {
        int16_t sDefault;
        int16_t sExpected;
    } cases[] = {{0, 1}, {-5, 1}, {500, 100}, {20, 20}};
    uint16_t n = 2000;
    for (const Case& c : cases) {
        pclus->DefaultPortWeightBound = c.sDefault;
        Port* p = nullptr;
        ASSERT_EQ(EXC_CInsertPort(pclus, EXC_Htons(n++), &p), EXC_OK);
        EXPECT_EQ(p->sWeightBound, c.sExpected);
        EXPECT_GE(p->lMaxWeight, 1);
        // Each port is deleted again so the loop never nears the eight-port limit.
        EXPECT_EQ(EXC_CDeletePort(pclus, p->usPort), EXC_OK);
    }
}

TEST_F(ClusterTest, DeletingAClusterReturnsEverything)
{
    // Two servers, a sticky port, a wildcard port and one choice put elements in use in the port,
    // server and affinity pools before the cluster goes.
    AddServer(1, 5);
    AddServer(2, 5);
    MakeSticky(pport, 60);
    Port* p0 = nullptr;
    ASSERT_EQ(EXC_CInsertPort(pclus, 0, &p0), EXC_OK);
    ASSERT_NE(Choose(), nullptr);
    // The cluster's deletion must return every port, server and affinity record to its pool; the
    // second delete shows the address is gone.
    EXPECT_EQ(EXC_CSDeleteCluster(pcs, kClusterAddr), EXC_OK);
    EXPECT_EQ(EXC_CSDeleteCluster(pcs, kClusterAddr), EXC_ERR_NO_CLUSTER);
    EXPECT_EQ(pcs->ulNumClusters, 0u);
    EXPECT_EQ(pexec->mpPorts.pchunkFirst->ulNumInUse, 0u);
    EXPECT_EQ(pexec->mpServers.pchunkFirst->ulNumInUse, 0u);
    EXPECT_EQ(pexec->mpAffinityRecords.pchunkFirst->ulNumInUse, 0u);
    Cluster* pagain = nullptr;
    // Reinsertion takes the freed element back, and it must come back with no ports and no
    // wildcard.
    ASSERT_EQ(EXC_CSInsertCluster(pcs, kClusterAddr, &pagain), EXC_OK);
    EXPECT_EQ(pagain, pclus); /* the same element, last freed first taken */
    EXPECT_EQ(pagain->NumPorts, 0u);
    EXPECT_EQ(pagain->pportHead, nullptr);
    EXPECT_EQ(pagain->pportWildcard, nullptr);
}

TEST_F(ClusterTest, ProportionsFlagAlone)
{
    // Zeroed so that every flag but the one set below is off.
    ClusterPayload pl;
    memset(&pl, 0, sizeof(pl));
    pl.SetClusterProportions = 1;
    pl.iActiveConnsProp = 10;
    pl.iNewConnsProp = 20;
    pl.iPortSpecificProp = 30;
    pl.iSystemProp = 40;
    pl.MaxNumberOfPorts = 99; /* not flagged */
    // Only the flagged proportions group is applied and its flag is cleared; MaxNumberOfPorts
    // keeps 8 because its own flag stays 0.
    EXPECT_EQ(EXC_CUpdateCluster(pclus, &pl), EXC_OK);
    EXPECT_EQ(pl.SetClusterProportions, 0);
    EXPECT_EQ(pclus->iActiveConnsProp, 10);
    EXPECT_EQ(pclus->iNewConnsProp, 20);
    EXPECT_EQ(pclus->iPortSpecificProp, 30);
    EXPECT_EQ(pclus->iSystemProp, 40);
    EXPECT_EQ(pclus->MaxNumberOfPorts, 8u);
}

TEST_F(ClusterTest, GoverningMachine)
{
    const uint32_t partner = EXC_WireAddr(192, 0, 2, 249);
    // In single mode the primary's state alone decides, ACTIVE giving 1 and STANDBY 0, whoever the
    // cluster's host; in mutual mode a cluster hosted by kNfa gives 1 even in LISTEN, while the
    // partner's cluster gives 0 with the backup in STANDBY and 1 with it in IDLE.
    struct Case {
        const char* name;
        uint32_t ulPrimaryMode;
        uint8_t ucPrimaryState;
        uint8_t ucBackupState;
        uint32_t ulClusterPrimaryHost;
        int32_t iExpected;
    } cases[] = {
        {"single, standby", HA_MODE_SINGLE, ZT_STANDBY, ZT_ACTIVE, partner, 0},
        {"single, active", HA_MODE_SINGLE, ZT_ACTIVE, ZT_STANDBY, partner, 1},
        {"mutual, own cluster", HA_MODE_MUTUAL, ZT_LISTEN, ZT_STANDBY, kNfa, 1},
        {"mutual, partner's cluster follows the backup", HA_MODE_MUTUAL, ZT_ACTIVE, ZT_STANDBY, partner, 0},
        {"mutual, partner's cluster active on the backup", HA_MODE_MUTUAL, ZT_STANDBY, ZT_IDLE, partner, 1},
        {"neither machine", HA_MODE_MUTUAL, ZT_ACTIVE, ZT_ACTIVE, EXC_WireAddr(192, 0, 2, 1), -1},
    };
    // Each case sets both fsms and the cluster's primary host; -1 comes back when that host is
    // neither fsm's address.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pexec->fsmPrimary.mode = c.ulPrimaryMode;
        pexec->fsmPrimary.addr = kNfa;
        pexec->fsmPrimary.state = c.ucPrimaryState;
        pexec->fsmBackup.addr = partner;
        pexec->fsmBackup.state = c.ucBackupState;
        pclus->sPrimaryHost = c.ulClusterPrimaryHost;
        EXPECT_EQ(EXC_CIsFsmForwardingForCluster(pclus), c.iExpected);
    }
}

}  // namespace
