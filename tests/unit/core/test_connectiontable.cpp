/*
 * The connection table: the keyed hash and its key order, the match rule,
 * deletion of records that are not linked, collection by state, idle time
 * and role, and the attacking-address report.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"
#include "EXC_CommandRecord.h"
#include "EXC_ServerKey.h"
#include "EXC_SipHash.h"
#include "config_fixture.h"
#include "pool_use.h"

// Each helper holds the table lock for one table call, always on kClusterAddr, and takes ports in
// host order, converting them to wire order before the call.
class ConnectionTableTest : public ConfigFixture {
protected:
    // Fails the current test without stopping it if the insert does not return 0; returns whatever
    // record pointer the call handed back, or null if it handed back none.
    ConnectionRecord* Insert(uint32_t ulClient, uint16_t usPort, uint16_t usClientPort)
    {
        ConnectionRecord* pcr = nullptr;
        // The guard releases the table lock when the helper returns, so the caller edits the
        // returned record without holding the lock.
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        EXPECT_EQ(EXC_CTInsertRecord(pctTheZTConnectionTable, kClusterAddr, ulClient, EXC_Htons(usPort),
                                     EXC_Htons(usClientPort), &pcr),
                  0);
        return pcr;
    }
    // The return code is ignored, so a lookup is judged only by the pointer: null means nothing
    // matched.
    ConnectionRecord* Find(uint32_t ulClient, uint16_t usPort, uint16_t usClientPort)
    {
        ConnectionRecord* pcr = nullptr;
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        EXC_CTFindRecord(pctTheZTConnectionTable, kClusterAddr, ulClient, EXC_Htons(usPort), EXC_Htons(usClientPort),
                         &pcr);
        return pcr;
    }
    // Counts the connection-record pool's elements in use, so tests can see that deletion and
    // collection give records back to the pool.
    uint32_t PoolInUse() { return PoolElementsInUse(pexec->mpConnectionRecords); }
};

/* The keyed hash's rounds against the published SipHash-2-4 vectors (key 00..0f, message 00..len-1). */
TEST(ConnectionTableHashTest, SipHashReferenceVectors)
{
    // The key and the message are both the bytes 0 to 15. memcpy puts the key bytes into the two
    // halves in host byte order.
    EXC_SipKey key;
    uint8_t aucKey[16], aucMsg[16];
    for (uint8_t i = 0; i < 16; i++) aucKey[i] = aucMsg[i] = i;
    std::memcpy(&key.ullK0, aucKey, 8);
    std::memcpy(&key.ullK1, aucKey + 8, 8);
    // The extra parentheses keep the template's comma out of the macro's argument list.
    EXPECT_EQ((EXC_SipHash<2, 4>(key, aucMsg, 0)), 0x726fdb47dd0e0e31ull);
    EXPECT_EQ((EXC_SipHash<2, 4>(key, aucMsg, 15)), 0xa129ca6149be45e5ull);
    /* The index's 12-byte form is the same function as the general one. */
    uint64_t ullFirst8;
    uint32_t ulLast4;
    // The 12-byte form takes its message as an 8-byte and a 4-byte integer. memcpy keeps the
    // message's byte order, so both calls hash identical bytes.
    std::memcpy(&ullFirst8, aucMsg, 8);
    std::memcpy(&ulLast4, aucMsg + 8, 4);
    // The index uses 1 and 3 rounds, so it is compared with the general template at those rounds,
    // not at 2 and 4.
    EXPECT_EQ(EXC_SipHash13Of12(key, ullFirst8, ulLast4), (EXC_SipHash<1, 3>(key, aucMsg, 12)));
}

/* The index is the keyed hash of cluster address, cluster port, client address, client port, in wire order. */
TEST_F(ConnectionTableTest, HashIsKeyedHashOfTheKeyBytes)
{
    // A copy of the table's own key. At least one half must be nonzero, showing that a key was
    // drawn at setup.
    const EXC_SipKey key = pctTheZTConnectionTable->keyHash;
    EXPECT_TRUE(key.ullK0 != 0 || key.ullK1 != 0);
    // A linear congruential generator with a fixed seed yields the same 1,000 tuples on every run.
    uint32_t x = 12345;
    for (int i = 0; i < 1000; i++) {
        x = x * 1103515245u + 12345u;
        const uint32_t ulA = x, ulB = x * 2654435761u;
        // The ports are used as they come, so they are already in wire order, like the addresses.
        const uint16_t usP = static_cast<uint16_t>(x >> 7), usQ = static_cast<uint16_t>(x >> 13);
        // Tuples on the FTP control port are skipped, because there the client port is left out of
        // the key (checked below) and the 12-byte image would not match.
        if (usP == EXC_Htons(21)) continue;
        // The key image is cluster address (4 bytes), cluster port (2), client address (4), client
        // port (2): 12 bytes, in the order EXC_CTHashIndex is expected to hash them.
        uint8_t auc[12];
        std::memcpy(auc, &ulA, 4);
        std::memcpy(auc + 4, &usP, 2);
        std::memcpy(auc + 6, &ulB, 4);
        std::memcpy(auc + 10, &usQ, 2);
        // The low 14 bits of the hash pick one of 16,384 buckets. On failure, i identifies the
        // tuple.
        ASSERT_EQ(EXC_CTHashIndex(ulA, ulB, usP, usQ), (EXC_SipHash<1, 3>(key, auc, 12)) & 0x3FFFu) << i;
    }
    /* On the FTP control port the client port does not count. */
    const uint32_t ulClient = EXC_WireAddr(203, 0, 113, 9);
    // Client ports 1111 and 2222 differ, yet both give one bucket on port 21.
    EXPECT_EQ(EXC_CTHashIndex(kClusterAddr, ulClient, EXC_Htons(21), EXC_Htons(1111)),
              EXC_CTHashIndex(kClusterAddr, ulClient, EXC_Htons(21), EXC_Htons(2222)));
}

/*
 * Hash flooding: clients that all share one bucket under the unkeyed CRC-16
 * index (computable by anyone) spread over the table under the keyed one.
 */
TEST_F(ConnectionTableTest, TuplesCollidingUnderCrcSpreadUnderKeyedHash)
{
    constexpr uint32_t kPlanted = 4000;
    constexpr uint32_t kTargetBucket = 77;
    // One counter per keyed-hash bucket, to find the longest chain the planted tuples make.
    std::vector<uint32_t> aulCount(EXC_CT_NUM_BUCKETS, 0);
    uint32_t ulPlanted = 0;
    // Bytes 0 to 7 of this image stay fixed. Bytes 8 and 9 (the client address's last two) and
    // bytes 10 and 11 (the client port) are varied below.
    uint8_t auc[12] = {192, 0, 2, 10, 0, 80, 198, 51, 100, 0, 0, 0};
    /* For a fixed address the client port's two bytes reach every CRC value: four ports per bucket. */
    for (uint32_t ulHost = 0; ulPlanted < kPlanted; ulHost++) {
        // Each outer step changes the client address. The inner loop walks the ports from 1024 up
        // until 4,000 tuples have landed in the target bucket.
        auc[8] = static_cast<uint8_t>(ulHost >> 8);
        auc[9] = static_cast<uint8_t>(ulHost);
        for (uint32_t ulPort = 1024; ulPort < 65536 && ulPlanted < kPlanted; ulPort++) {
            auc[10] = static_cast<uint8_t>(ulPort >> 8);
            auc[11] = static_cast<uint8_t>(ulPort);
            // Only tuples whose unkeyed CRC-16 index is bucket 77 are kept: the collision set an
            // outsider could compute.
            if ((EXC_Crc16Arc(auc, 12) & 0x3FFFu) != kTargetBucket) continue;
            uint32_t ulClient;
            uint16_t usClientPort;
            // The client address and port are copied from the image as bytes, so they stay in wire
            // order. They are then hashed with kClusterAddr and port 80 under the table's key.
            std::memcpy(&ulClient, auc + 6, 4);
            std::memcpy(&usClientPort, auc + 10, 2);
            aulCount[EXC_CTHashIndex(kClusterAddr, ulClient, EXC_Htons(80), usClientPort)]++;
            ulPlanted++;
        }
    }
    uint32_t ulLongest = 0;
    // The longest chain is the largest bucket count.
    for (uint32_t ul : aulCount) ulLongest = ul > ulLongest ? ul : ulLongest;
    /* 4,000 keys thrown at random into 16,384 buckets: the fullest holds a handful. */
    EXPECT_LE(ulLongest, 12u);
}

TEST_F(ConnectionTableTest, MatchRule)
{
    const uint32_t ulClient = EXC_WireAddr(203, 0, 113, 9);
    // One client with three records: two on the FTP control port with different client ports, and
    // one on port 80.
    ConnectionRecord* pcrFtp = Insert(ulClient, 21, 1111);
    ConnectionRecord* pcrFtp2 = Insert(ulClient, 21, 2222);
    ConnectionRecord* pcrWeb = Insert(ulClient, 80, 1111);
    ASSERT_TRUE(pcrFtp && pcrFtp2 && pcrWeb);
    // The two control records share a bucket because their client ports are left out of the index.
    EXPECT_EQ(pcrFtp->iHTI, pcrFtp2->iHTI);
    struct Case {
        const char* pszName;
        uint16_t usPort, usClientPort;
        bool bFound;
        ConnectionRecord* pcrExpected;
    } cases[] = {
        {"FTP control, exact client port", 21, 2222, true, pcrFtp2},
        {"FTP control, client port 0 finds one", 21, 0, true, nullptr},
        {"FTP control, another client port", 21, 3333, false, nullptr},
        {"port 80, exact", 80, 1111, true, pcrWeb},
        {"port 80, client port 0 is exact", 80, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ConnectionRecord* pcr = Find(ulClient, c.usPort, c.usClientPort);
        EXPECT_EQ(pcr != nullptr, c.bFound);
        // With client port 0 on port 21, either control record may match, so only presence is
        // checked.
        if (c.pcrExpected != nullptr) {
            EXPECT_EQ(pcr, c.pcrExpected);
        }
        if (pcr != nullptr) {
            // Checking the cluster port catches a lookup on port 21 that returns the port-80
            // record, which has the same client and client port.
            EXPECT_EQ(pcr->ulClusterPort, EXC_Htons(c.usPort));
        }
    }
    /* The same key twice is refused; a client port of 0 on port 21 matches an existing control connection. */
    ConnectionRecord* pcr = nullptr;
    // The guard stays held to the end of the test, so these inserts call the table directly
    // instead of going through the helpers.
    EXC_LockGuard guard(&pexec->lockConnectionTable);
    EXPECT_EQ(EXC_CTInsertRecord(pctTheZTConnectionTable, kClusterAddr, ulClient, EXC_Htons(80), EXC_Htons(1111), &pcr),
              EXC_ERR_RECORD_EXISTS);
    // Client port 0 on port 21 collides with the existing control records, so this insert is
    // refused as a duplicate too.
    EXPECT_EQ(EXC_CTInsertRecord(pctTheZTConnectionTable, kClusterAddr, ulClient, EXC_Htons(21), 0, &pcr),
              EXC_ERR_RECORD_EXISTS);
    // Neither refusal handed back a record through the out-pointer.
    EXPECT_EQ(pcr, nullptr);
}

TEST_F(ConnectionTableTest, DeleteLeavesUnlinkedRecordsAlone)
{
    // The pool count before the insert, used to check that the final delete gives its element
    // back.
    const uint32_t ulInUse = PoolInUse();
    ConnectionRecord* pcr = Insert(EXC_WireAddr(203, 0, 113, 9), 80, 1);
    // Same key as the inserted record, but not linked into the table.
    ConnectionRecord crStack;
    EXC_CRInit(&crStack, kClusterAddr, EXC_WireAddr(203, 0, 113, 9), EXC_Htons(80), EXC_Htons(1));
    ConnectionRecord* pcrStack = &crStack;
    EXC_LockGuard guard(&pexec->lockConnectionTable);
    // The delete does not find this record, so it leaves the caller's pointer as it was. A delete
    // that succeeds nulls the pointer, as the end of the test shows.
    EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcrStack);
    EXPECT_EQ(pcrStack, &crStack);
    /* A wrong bucket: the element is not there, nothing happens. */
    const int32_t iHTI = pcr->iHTI;
    // The stored bucket moves one along, wrapping at 16,384, so the delete searches a bucket that
    // does not hold the record.
    pcr->iHTI = (iHTI + 1) & 0x3FFF;
    ConnectionRecord* pcrWrong = pcr;
    EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcrWrong);
    EXPECT_EQ(pcrWrong, pcr);
    // With the real bucket restored, the delete finds the record, nulls the pointer and returns
    // the element to the pool.
    pcr->iHTI = iHTI;
    EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcr);
    EXPECT_EQ(pcr, nullptr);
    EXPECT_EQ(PoolInUse(), ulInUse);
}

/* Expiry by state, idle time and the machine's role; a NAT pair goes together. */
TEST_F(ConnectionTableTest, CollectionExpiresByStateIdleTimeAndRole)
{
    Server* ps = AddServer(1, 10);
    // Established records expire between 299 and 301 seconds idle, or between 301 and 601 on a
    // synchronised standby. Half-open records expire by 301 seconds. Closing records and half-open
    // records without a server expire between 59 and 61.
    struct Case {
        const char* pszName;
        uint8_t ucState;
        uint32_t ulIdle;
        uint8_t ucFsmState, ucFsmSub;
        bool bExpired;
        bool bServerless; /* a proxy's listening record, counted half-open on its port */
    } cases[] = {
        {"established, idle 299", EXC_TCPS_ESTBD, 299, ZT_IDLE, 0, false},
        {"established, idle 301", EXC_TCPS_ESTBD, 301, ZT_IDLE, 0, true},
        {"half-open, idle 301", EXC_TCPS_SNRCV, 301, ZT_IDLE, 0, true},
        {"established on a synchronised standby, idle 301", EXC_TCPS_ESTBD, 301, ZT_STANDBY, ZT_SYNCHRONIZED, false},
        {"established on a synchronised standby, idle 601", EXC_TCPS_ESTBD, 601, ZT_STANDBY, ZT_SYNCHRONIZED, true},
        {"established on an unsynchronised standby, idle 301", EXC_TCPS_ESTBD, 301, ZT_STANDBY, 0, true},
        {"closing, idle 59", EXC_TCPS_TIMWT, 59, ZT_IDLE, 0, false},
        {"closing, idle 61", EXC_TCPS_TIMWT, 61, ZT_IDLE, 0, true},
        {"half-open without a server, idle 59", EXC_TCPS_SNRCV, 59, ZT_IDLE, 0, false, true},
        {"half-open without a server, idle 61", EXC_TCPS_SNRCV, 61, ZT_IDLE, 0, true, true},
    };
    // A new client port for each case, so a record from an earlier case cannot be found by a later
    // one.
    uint16_t usClientPort = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // The primary host's state machine is set for each case. Its state and sub-state decide
        // whether the machine counts as a synchronised standby.
        pexec->fsmPrimary.addr = pclus->sPrimaryHost;
        HaFsm* pfsm = EXC_getFsm(pclus->sPrimaryHost);
        pfsm->state = c.ucFsmState;
        pfsm->sub = c.ucFsmSub;
        const uint32_t ulClient = EXC_WireAddr(203, 0, 113, 9);
        ConnectionRecord* pcr = Insert(ulClient, 80, usClientPort);
        // A null server stands for the serverless record of the last two cases.
        pcr->psrv = c.bServerless ? nullptr : ps;
        pcr->ucCurrentTCPState = c.ucState;
        /* The counts this record holds, so that the collection's take-back is visible. */
        if (c.bServerless) {
            pport->ulMaxHalfOpen = 2;
            pport->ulNumHalfOpen = 1;
        } else if (EXC_CRIsClosingState(c.ucState)) {
            ps->ulFINishedConnections = 1;
            pexec->ulFINConnections = 1;
        } else {
            ps->ulActiveConnections = 1;
            pport->ulActiveConnections = 1;
        }
        // Advances the clock by exactly the case's idle time before collecting.
        TH_SetTime(TH_Time() + c.ulIdle);
        EXC_CTGarbageCollect(pctTheZTConnectionTable);
        EXPECT_EQ(Find(ulClient, 80, usClientPort) == nullptr, c.bExpired);
        if (c.bExpired) {
            // An expired record must take back every count set above, so their sum returns to
            // zero.
            EXPECT_EQ(ps->ulActiveConnections + ps->ulFINishedConnections + pexec->ulFINConnections +
                          pport->ulActiveConnections,
                      0u);
            EXPECT_EQ(pdbgTheZTDebug->CntCRsFreedFromCT, 1u);
            EXPECT_EQ(pport->ulNumHalfOpen, 0u) << "a half-open count goes with its record";
        } else {
            // A record that survives is deleted by hand, so the next case starts with an empty
            // table.
            ConnectionRecord* pcrLeft = Find(ulClient, 80, usClientPort);
            EXC_LockGuard guard(&pexec->lockConnectionTable);
            EXC_CTDeleteRecord(pctTheZTConnectionTable, &pcrLeft);
        }
        ps->ulActiveConnections = ps->ulFINishedConnections = pexec->ulFINConnections = pport->ulActiveConnections = 0;
        pport->ulMaxHalfOpen = pport->ulNumHalfOpen = 0;
        usClientPort++;
    }
    /* Ten seconds after a collection nothing runs, unless enough connections are closing. */
    ConnectionRecord* pcr = Insert(EXC_WireAddr(203, 0, 113, 10), 80, 7);
    // A closing record with its timestamp at 0 looks long idle, yet the clock has moved only 10
    // seconds since the last collection, so the first call collects nothing.
    pcr->psrv = ps;
    pcr->ucCurrentTCPState = EXC_TCPS_TIMWT;
    TH_SetTime(TH_Time() + 10);
    pcr->ts = 0;
    EXC_CTGarbageCollect(pctTheZTConnectionTable);
    EXPECT_NE(Find(EXC_WireAddr(203, 0, 113, 10), 80, 7), nullptr);
    // Once the executor's finishing count reaches ulFINCount, the collection runs despite the
    // short gap and takes the record.
    pexec->ulFINConnections = pexec->ulFINCount;
    EXC_CTGarbageCollect(pctTheZTConnectionTable);
    EXPECT_EQ(Find(EXC_WireAddr(203, 0, 113, 10), 80, 7), nullptr);
}

/* An expired closing record is counted completed first, then "FIN--7", then out of the finishing counts. */
TEST_F(ConnectionTableTest, CollectionTakesBackClosingCountsInOrder)
{
    Server* ps = AddServer(1, 10);
    ConnectionRecord* pcr = Insert(EXC_WireAddr(203, 0, 113, 9), 80, 1);
    pcr->psrv = ps;
    pcr->ucCurrentTCPState = EXC_TCPS_TIMWT;
    ps->ulFINishedConnections = 1;
    pexec->ulFINConnections = 1;
    // Trace level 9 lets the collection's count lines reach the log.
    pexec->TraceLevel = 9;
    TH_SetTime(TH_Time() + 61);
    EXC_CTGarbageCollect(pctTheZTConnectionTable);
    const std::string text = TH_LogText();
    // The four lines mark, in order: completed count raised, the "FIN--7" step, the server's
    // finished count lowered, and the executor's finished count lowered.
    const size_t posComplete = text.find("CT2.1C inc to 1\n");
    const size_t posFin7 = text.find("FIN--7\n");
    const size_t posFinished = text.find("CT3.1F dec to 0\n");
    const size_t posExecutor = text.find("CT3.2FE dec to 0\n");
    ASSERT_NE(posComplete, std::string::npos);
    ASSERT_NE(posExecutor, std::string::npos);
    // The middle positions are not checked against npos. A missing line is npos, the largest
    // size_t, so one of the comparisons fails.
    EXPECT_LT(posComplete, posFin7);
    EXPECT_LT(posFin7, posFinished);
    EXPECT_LT(posFinished, posExecutor);
}

/* A server-side record whose client record expired goes in the same or the next collection. */
TEST_F(ConnectionTableTest, CollectionTakesTheOrphanedPartner)
{
    Server* ps = AddServer(1, 10);
    ConnectionRecord* pcrC = Insert(EXC_WireAddr(203, 0, 113, 9), 80, 1);
    ConnectionRecord* pcrS = nullptr;
    {
        EXC_LockGuard guard(&pexec->lockConnectionTable);
        // The server-side record is keyed toward the server: its own address and port 3000 on one
        // side, the server's address and port 80 on the other.
        ASSERT_EQ(EXC_CTInsertRecord(pctTheZTConnectionTable, EXC_WireAddr(192, 0, 2, 251), ps->ulAddress,
                                     EXC_Htons(3000), EXC_Htons(80), &pcrS),
                  0);
    }
    pcrC->psrv = pcrS->psrv = ps;
    // The two records are linked both ways as a NAT pair.
    pcrC->pcrNAT = pcrS;
    pcrS->pcrNAT = pcrC;
    pcrS->ucFlags = EXC_CRF_SERVER_SIDE;
    // The client record is closing and will be 61 seconds idle. Its partner is established.
    pcrC->ucCurrentTCPState = EXC_TCPS_TIMWT;
    pcrS->ucCurrentTCPState = EXC_TCPS_ESTBD;
    TH_SetTime(TH_Time() + 61);
    // The partner is stamped with the new time, so on its own it would not be idle at all.
    pcrS->ts = TH_Time();
    const uint32_t ulInUse = PoolInUse();
    EXC_CTGarbageCollect(pctTheZTConnectionTable);
    // The 30-second step clears the gap between collections, so the second call runs. By then both
    // records must be gone.
    TH_SetTime(TH_Time() + 30);
    EXC_CTGarbageCollect(pctTheZTConnectionTable);
    EXPECT_EQ(PoolInUse(), ulInUse - 2);
}

/* The attacking-address report: distinct clients with their half-open counts, records and idle average. */
TEST_F(ConnectionTableTest, AttackingAddressReport)
{
    // Input is the cluster address at byte 16 and the wire-order port at 20. Output is three
    // counts at 24, 28 and 32, then 8-byte entries from 36, each an address and its count.
    std::vector<uint8_t> aucRecord(UCB_SIZE, 0);
    UCB* pucb = reinterpret_cast<UCB*>(aucRecord.data());
    const uint16_t usPortWire = EXC_Htons(80);
    std::memcpy(&aucRecord[16], &kClusterAddr, 4);
    std::memcpy(&aucRecord[20], &usPortWire, 2);
    auto u32 = [&](uint32_t ulOff) {
        uint32_t ul;
        std::memcpy(&ul, &aucRecord[ulOff], 4);
        return ul;
    };

    // An empty table leaves all three header counts at 0.
    EXC_CTdoAttackingAddrReport(pctTheZTConnectionTable, pucb);
    EXPECT_EQ(u32(24), 0u);
    EXPECT_EQ(u32(28), 0u);
    EXPECT_EQ(u32(32), 0u);

    const uint32_t ulA = EXC_WireAddr(203, 0, 113, 1), ulB = EXC_WireAddr(203, 0, 113, 2);
    // Client A has two half-open records. Client B has a listening and an established record on
    // port 80, and a half-open record on port 81.
    Insert(ulA, 80, 1)->ucCurrentTCPState = EXC_TCPS_SNRCV;
    Insert(ulA, 80, 2)->ucCurrentTCPState = EXC_TCPS_SNRCV;
    Insert(ulB, 80, 1)->ucCurrentTCPState = EXC_TCPS_LISTN;
    Insert(ulB, 80, 2)->ucCurrentTCPState = EXC_TCPS_ESTBD;
    Insert(ulB, 81, 3)->ucCurrentTCPState = EXC_TCPS_SNRCV;
    TH_SetTime(TH_Time() + 10);
    EXC_CTdoAttackingAddrReport(pctTheZTConnectionTable, pucb);
    // Byte 24 holds 2, the number of distinct addresses; byte 28 matches the 10 seconds the clock
    // moved after the inserts.
    EXPECT_EQ(u32(24), 2u);
    EXPECT_EQ(u32(28), 10u);
    EXPECT_EQ(u32(32), 3u);
    uint32_t ulCountA = 0, ulCountB = 0;
    // The entries are read by address, since their order is not fixed.
    for (uint32_t i = 0; i < 2; i++) {
        const uint32_t ulAddr = u32(36 + 8 * i), ulN = u32(40 + 8 * i);
        if (ulAddr == ulA) ulCountA = ulN;
        if (ulAddr == ulB) ulCountB = ulN;
    }
    EXPECT_EQ(ulCountA, 2u);
    EXPECT_EQ(ulCountB, 1u);
}

/* The report holds at most 7,996 addresses: the last ends at byte 64,004. */
TEST(ConnectionTableReportTest, ReportStopsAt7996Entries)
{
    std::vector<uint8_t> aucRecord(UCB_SIZE, 0);
    // Entries start at byte 36, and 36 + 7,996 × 8 = 64,004. One more entry would need bytes up to
    // 64,012, past the 64,008 end given here.
    uint8_t* pucEntries = aucRecord.data() + 36;
    const uint8_t* pucEnd = aucRecord.data() + 64008;
    ConnectionRecord cr{};
    cr.ucCurrentTCPState = EXC_TCPS_SNRCV;
    int32_t iCount = 0;
    // Each step uses a new address, so each adds an entry until no room is left.
    for (uint32_t i = 0; i < 8000; i++) {
        cr.clientAddr = i + 1;
        iCount = EXC_CRinsertInAAR(&cr, pucEntries, iCount, pucEnd);
    }
    EXPECT_EQ(iCount, 7996);
    // Address 5 already holds entry 4. A repeat raises its count to 2 without adding an entry,
    // even when the area is full.
    cr.clientAddr = 5;
    EXPECT_EQ(EXC_CRinsertInAAR(&cr, pucEntries, iCount, pucEnd), 7996);
    uint32_t ulN;
    // Entry 4 starts at 4 × 8 and its count follows its 4-byte address.
    std::memcpy(&ulN, pucEntries + 4 * 8 + 4, 4);
    EXPECT_EQ(ulN, 2u);
}

/* The statistics dump: one header line, eight rows. */
TEST_F(ConnectionTableTest, StateStatisticsCountOneCellPerPacket)
{
    AddServer(1, 10);
    // Trace level 0 keeps packet handling out of the log, so the text read later holds only the
    // dump.
    pexec->TraceLevel = 0;
    IPDataPacket pkt = Packet(EXC_WireAddr(203, 0, 113, 9));
    HPRC hprc;
    Cluster* pc = nullptr;
    Server* ps = nullptr;
    // The first packet is counted in the LISTN row under SYN. After it, the record is half-open,
    // so the ACK is counted in the SNRCV row.
    EXC_EHandlePacket(pexec, &pkt, EXC_IPDP_TCP, 0, &pc, &ps, &hprc);
    pkt.f = EXC_TCP_ACK;
    EXC_EHandlePacket(pexec, &pkt, EXC_IPDP_TCP, 0, &pc, &ps, &hprc);
    const ConnectionStateStats& st = pctTheZTConnectionTable->statsClient;
    EXPECT_EQ(st.aulCount[EXC_TCPS_LISTN][EXC_TCPE_SYN], 1u);
    EXPECT_EQ(st.aulCount[EXC_TCPS_SNRCV][EXC_TCPE_ACK], 1u);
    uint32_t ulSum = 0;
    for (auto& row : st.aulCount)
        for (uint32_t ul : row) ulSum += ul;
    // No cell other than those two was counted.
    EXPECT_EQ(ulSum, 2u);
    // Level 5 lets the dump write. It prints a header line with the label and the event columns,
    // then rows such as LISTN with 1 under SYN and 0 under ACK, and a last row labelled Other.
    pexec->TraceLevel = 5;
    EXC_CTLogStateStats("ClientCRs:", &pctTheZTConnectionTable->statsClient, 0);
    const std::string text = TH_LogText();
    EXPECT_NE(text.find("ClientCRs:   SYN        ACK"), std::string::npos);
    EXPECT_NE(text.find("LISTN          1          0"), std::string::npos);
    EXPECT_NE(text.find("Other "), std::string::npos);
}
