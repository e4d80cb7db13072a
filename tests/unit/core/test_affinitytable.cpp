/* Affinity tables: buckets, masking, lookup with lazy deletion, release, removal, collection, SSL records. */
#include <gtest/gtest.h>

#include <cstring>

#include "EXC_AffinityTable.h"
#include "EXC_SSLAffinity.h"
#include "config_fixture.h"

namespace {

// A fixture port made sticky for 60 s, so that it has an affinity table, with two local servers of
// weight 5. Each helper below takes lockAffinity the way the table calls expect.
class AffinityTableTest : public ConfigFixture {
protected:
    void SetUp() override
    {
        ConfigFixture::SetUp();
        // The sticky time is what gives the port its table; SetUp stops at the next assertion if
        // pport->pat is still null.
        MakeSticky(pport, 60);
        pat = pport->pat;
        ASSERT_NE(pat, nullptr);
        pa = AddServer(1, 5);
        pb = AddServer(2, 5);
    }

    // Returns the insert's result code; the new record goes out through ppar only when asked, and
    // the bucket index is dropped.
    int32_t Insert(uint32_t ulClient, Server* ps, AffinityRecord** ppar = nullptr, SslSessionId* pssl = nullptr)
    {
        EXC_LockGuard guard(&pexec->lockAffinity);
        AffinityRecord* par = nullptr;
        int32_t i = -1;
        const int32_t iRC = EXC_ATInsertRecord(pat, ulClient, ps, &par, &i, pssl);
        if (ppar != nullptr) *ppar = par;
        return iRC;
    }
    // A lookup for a client (ulServer 0 by default); gives the record only on EXC_OK, else
    // nullptr, and the bucket index through piIndex when asked.
    AffinityRecord* Select(uint32_t ulClient, uint32_t ulServer = 0, int32_t* piIndex = nullptr,
                           SslSessionId* pssl = nullptr)
    {
        EXC_LockGuard guard(&pexec->lockAffinity);
        AffinityRecord* par = nullptr;
        int32_t i = -1;
        const int32_t iRC = EXC_ATSelectRecord(pat, ulClient, ulServer, &par, &i, pssl);
        if (piIndex != nullptr) *piIndex = i;
        return iRC == EXC_OK ? par : nullptr;
    }
    // Counts only the first chunk of the record pool, unlike InUse, which walks every chunk.
    uint32_t RecordsInUse() { return pexec->mpAffinityRecords.pchunkFirst->ulNumInUse; }
    // A 16-byte session id, all zero but bytes 0, 3 and 7, so ids differ by those bytes; its pool
    // element is kept in pmpe, and the tests below expect it back in the pool once its record
    // goes.
    SslSessionId* NewSslId(uint8_t b3, uint8_t b7, uint8_t ucTag)
    {
        PoolElement* pmpe = nullptr;
        EXPECT_EQ(EXC_iMPAllocateMemoryPoolElement(&pexec->mpSslSessionIds, &pmpe), EXC_OK);
        SslSessionId* pid = EXC_MPObject<SslSessionId>(pmpe);
        memset(pid, 0, sizeof(*pid));
        pid->usLength = 16;
        pid->aucId[0] = ucTag;
        pid->aucId[3] = b3;
        pid->aucId[7] = b7;
        pid->pmpe = pmpe;
        return pid;
    }

    AffinityTable* pat = nullptr;
    Server* pa = nullptr;
    Server* pb = nullptr;
};

TEST_F(AffinityTableTest, MaskedClientsShareOneRecordInTheFirstOctetBucket)
{
    PortPayload pl = PortPl();
    pl.SetStickyBits = 1;
    pl.iStickyBits = 24;
    ASSERT_EQ(EXC_PUpdatePort(pport, &pl), EXC_OK);
    AffinityRecord* par = nullptr;
    ASSERT_EQ(Insert(EXC_WireAddr(198, 51, 100, 3), pa, &par), EXC_OK);
    EXPECT_EQ(par->cli, EXC_WireAddr(198, 51, 100, 0));
    int32_t i = -1;
    EXPECT_EQ(Select(EXC_WireAddr(198, 51, 100, 200), 0, &i), par);
    EXPECT_EQ(i, 198);
    // The second client already has affinity through the masked record, so the insert is refused
    // and the record keeps server pa.
    EXPECT_EQ(Insert(EXC_WireAddr(198, 51, 100, 200), pb), EXC_ERR_AFFINITY_EXISTS);
    EXPECT_EQ(par->srv, pa);
}

TEST_F(AffinityTableTest, LazyDeletionNeverRemovesTheMatch)
{
    const uint32_t c1 = EXC_WireAddr(203, 0, 113, 1);
    const uint32_t c2 = EXC_WireAddr(203, 0, 113, 2);
    ASSERT_EQ(Insert(c1, pa), EXC_OK);
    ASSERT_EQ(Insert(c2, pb), EXC_OK);
    // Releasing both records lets them age; 61 s later they are past the 60 s sticky time.
    EXC_ATDisconnectClient(pat, c1, pa->ulAddress);
    EXC_ATDisconnectClient(pat, c2, pb->ulAddress);
    TH_SetTime(TH_Time() + 61);
    const uint32_t ulBefore = RecordsInUse();
    /* c2's record is newer, so it is met first and is the match: it stays. */
    AffinityRecord* par = Select(c2);
    ASSERT_NE(par, nullptr);
    EXPECT_EQ(par->srv, pb);
    EXPECT_EQ(RecordsInUse(), ulBefore);
    /* Looking up c1 passes c2's expired record and deletes it, and returns c1's. */
    ASSERT_NE(Select(c1), nullptr);
    EXPECT_EQ(RecordsInUse(), ulBefore - 1);
    EXPECT_EQ(Select(c2), nullptr);
}

TEST_F(AffinityTableTest, ReleaseMatchesTheServer)
{
    const uint32_t c = EXC_WireAddr(203, 0, 113, 1);
    AffinityRecord* par = nullptr;
    ASSERT_EQ(Insert(c, pa, &par), EXC_OK);
    // A count of three held connections, set by hand; a release only counts down when the server
    // address matches.
    par->num = 3;
    EXC_ATDisconnectClient(pat, c, pb->ulAddress); /* another server: nothing */
    EXPECT_EQ(par->num, 3u);
    TH_SetTime(TH_Time() + 5);
    // Three matching releases bring 3 to 0, and the record's age is stamped with the time of the
    // last one.
    for (int k = 0; k < 3; ++k) EXC_ATDisconnectClient(pat, c, pa->ulAddress);
    EXPECT_EQ(par->num, 0u);
    EXPECT_EQ(par->age, TH_Time());
}

TEST_F(AffinityTableTest, RemoveServerAndCollection)
{
    const uint32_t c1 = EXC_WireAddr(203, 0, 113, 1);
    const uint32_t c2 = EXC_WireAddr(203, 0, 113, 2);
    const uint32_t c3 = EXC_WireAddr(203, 0, 113, 3);
    AffinityRecord* parSda = nullptr;
    ASSERT_EQ(Insert(c1, pa), EXC_OK);
    ASSERT_EQ(Insert(c2, pb), EXC_OK);
    ASSERT_EQ(Insert(c3, pb, &parSda), EXC_OK);
    // Adding EXC_AT_SDA_PIN to the count keeps the record alive when one release follows one
    // connection.
    parSda->num += EXC_AT_SDA_PIN;
    EXC_ATRemoveServer(pat, pa);
    EXPECT_EQ(Select(c1), nullptr);
    EXPECT_NE(Select(c2), nullptr);
    /* Released and idle past the sticky time: collected; the pinned record survives matched pairs. */
    EXC_ATDisconnectClient(pat, c2, pb->ulAddress);
    EXC_ATDisconnectClient(pat, c3, pb->ulAddress);
    // 1000 s is far past the 60 s sticky time, so only the pinned record is left for collection to
    // skip.
    TH_SetTime(TH_Time() + 1000);
    {
        EXC_LockGuard guard(&pexec->lockAffinity);
        EXPECT_EQ(EXC_ATGarbageCollect(pat), EXC_OK);
    }
    EXPECT_EQ(Select(c2), nullptr);
    EXPECT_NE(Select(c3), nullptr);
    AffinityRecord* parOut = nullptr;
    int32_t i = -1;
    // The first delete takes the pinned record; the second finds none, and the pool is then empty.
    EXPECT_EQ(EXC_ATDeleteSDARecord(pat, c3, &parOut, &i), EXC_OK);
    EXPECT_EQ(EXC_ATDeleteSDARecord(pat, c3, &parOut, &i), EXC_ERR_NO_AFFINITY_RECORD);
    EXPECT_EQ(RecordsInUse(), 0u);
}

TEST_F(AffinityTableTest, ArgumentChecks)
{
    AffinityRecord* par = nullptr;
    int32_t i = 0;
    EXC_LockGuard guard(&pexec->lockAffinity);
    EXPECT_EQ(EXC_ATSelectRecord(nullptr, 1, 0, &par, &i, nullptr), EXC_ERR_FAILED);
    EXPECT_EQ(EXC_ATSelectRecord(pat, 1, 0, nullptr, &i, nullptr), EXC_ERR_FAILED);
    EXPECT_EQ(EXC_ATSelectRecord(pat, 1, 0, &par, nullptr, nullptr), EXC_ERR_FAILED);
    SslSessionId id{};
    id.usLength = 4;
    EXPECT_EQ(EXC_ATSelectRecord(pat, 1, 0, &par, &i, &id), EXC_ERR_FAILED); /* SSL id on an address table */
    // An affinity type the table does not know: lookups fail, and the insert gives
    // EXC_ERR_AFFINITY_EXISTS. The port goes back to address affinity at the end.
    pport->usAffinityType = 7;
    EXPECT_EQ(EXC_ATSelectRecord(pat, 1, 0, &par, &i, nullptr), EXC_ERR_FAILED);
    EXPECT_EQ(EXC_ATInsertRecord(pat, 1, pa, &par, &i, nullptr), EXC_ERR_AFFINITY_EXISTS);
    EXPECT_EQ(EXC_ATGarbageCollect(nullptr), EXC_ERR_FAILED);
    pport->usAffinityType = EXC_AFFINITY_ADDRESS;
}

TEST_F(AffinityTableTest, SslRecords)
{
    pport->usAffinityType = EXC_AFFINITY_SSL;
    SslSessionId* pid = NewSslId(0xF0, 0x20, 1);
    AffinityRecord* par = nullptr;
    ASSERT_EQ(Insert(0, pa, &par, pid), EXC_OK);
    EXPECT_EQ(par->cli, 0u);
    EXPECT_EQ(par->age, TH_Time());
    // A copy of the id, so that a match comes from the id's bytes and not from the same pointer.
    SslSessionId probe = *pid;
    int32_t i = -1;
    EXPECT_EQ(Select(0, 0, &i, &probe), par);
    // In an SSL table the bucket comes from the session id; the client address here is 0.
    EXPECT_EQ(i, 0x10);
    /* Without an id nothing is found or inserted. */
    EXPECT_EQ(Select(0), nullptr);
    EXPECT_EQ(Insert(0, pa, nullptr, nullptr), EXC_ERR_FAILED);
    /* SSL records age from insertion whatever their count, and an expired one is deleted even if it matched. */
    TH_SetTime(TH_Time() + 61);
    EXPECT_EQ(Select(0, 0, nullptr, &probe), nullptr);
    EXPECT_EQ(RecordsInUse(), 0u);
    // The expired record's session id element also goes back to its pool.
    EXPECT_EQ(pexec->mpSslSessionIds.pchunkFirst->ulNumInUse, 0u);
}

TEST_F(AffinityTableTest, EmptyingReturnsRecordsAndSessionIds)
{
    pport->usAffinityType = EXC_AFFINITY_SSL;
    ASSERT_EQ(Insert(0, pa, nullptr, NewSslId(1, 2, 1)), EXC_OK);
    ASSERT_EQ(Insert(0, pb, nullptr, NewSslId(3, 4, 2)), EXC_OK);
    EXPECT_EQ(RecordsInUse(), 2u);
    // Empties every bucket, giving back each record and its session id element, while the table
    // itself is kept.
    EXC_ATDeallocateHashtableContents(pat);
    EXPECT_EQ(RecordsInUse(), 0u);
    EXPECT_EQ(pexec->mpSslSessionIds.pchunkFirst->ulNumInUse, 0u);
    /* The table stays usable. */
    ASSERT_EQ(Insert(0, pa, nullptr, NewSslId(1, 2, 1)), EXC_OK);
    // Deleting the table clears its buckets; the port's pointer is then cleared, so it no longer
    // names the deleted table.
    EXC_ATDelete(pat);
    EXPECT_EQ(pat->pate, nullptr);
    EXPECT_EQ(RecordsInUse(), 0u);
    pport->pat = nullptr;
}

}  // namespace
