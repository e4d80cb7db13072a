/* Servers: initial values, flagged settings, return-address references, half-open counts, bytes. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "EXC_ReturnAddressTable.h"
#include "config_fixture.h"

namespace {

// The helpers read and change return-address references in the global return-address table and
// report which payload flags remain raised.
class ServerTest : public ConfigFixture {
protected:
    // A missing record reads as 0, the same as a record with no references.
    uint32_t RefCount(uint32_t ulAddr)
    {
        ReturnAddressRecord* prar = nullptr;
        return EXC_RATSelectRecord(pratTheZTReturnAddressTable, ulAddr, &prar) == EXC_OK ? prar->refcnt : 0;
    }
    // Only the return-address flag is raised. The flag left after the call tells a refused setting
    // (still 1) from an applied one.
    int32_t SetReturnAddress(Server* ps, uint32_t ulAddr, uint8_t* pbFlagLeft = nullptr)
    {
        ServerPayload pl = ServerPl();
        pl.SetReturnAddress = 1;
        pl._sReturnAddress = ulAddr;
        const int32_t iRC = EXC_SUpdateServer(ps, &pl);
        if (pbFlagLeft != nullptr) *pbFlagLeft = pl.SetReturnAddress;
        return iRC;
    }
};

TEST_F(ServerTest, InitialValues)
{
    Server* ps = AddServer(7, -2);
    EXPECT_EQ(ps->sWeight, 10);
    EXPECT_EQ(ps->sSavedWeight, -1);
    EXPECT_EQ(ps->ucType, EXC_SERVER_LOCAL);
    EXPECT_EQ(ps->ulSticky, 1u);
    EXPECT_STREQ(ps->szAdvisorRequest, "HEAD / HTTP/1.0");
    EXPECT_EQ(ps->ulReturnAddress, kNfa);
    // On the fixture's default method a server gets no router address. Method 1, which the update
    // cases below treat as NAT, makes a new server's router address its own address.
    EXPECT_EQ(ps->ulRouterAddress, 0u); /* not a NAT port */
    EXPECT_EQ(ps->pport, pport);

    PortPayload pl = PortPl();
    pl.SetMethod = 1;
    pl.iMethod = 1;
    ASSERT_EQ(EXC_PUpdatePort(pport, &pl), EXC_OK);
    Server* pnat = AddServer(8, -2);
    EXPECT_EQ(pnat->ulRouterAddress, pnat->ulAddress);
}

TEST_F(ServerTest, NamesAndCookiesAreBoundedAndTerminated)
{
    // 299 'x' characters plus a terminator, longer than any of the three destination fields.
    char szLong[300];
    memset(szLong, 'x', sizeof(szLong));
    szLong[sizeof(szLong) - 1] = 0;
    Server* ps = nullptr;
    ASSERT_EQ(EXC_PInsertServer(pport, szLong, 9, EXC_WireAddr(198, 51, 100, 9), 0, nullptr, szLong, szLong, &ps),
              EXC_OK);
    // The ID, cookie value and active cookie ID are cut to 64, 99 and 34 characters and still
    // terminated.
    EXPECT_EQ(strlen(ps->szServerID), 64u);
    EXPECT_EQ(strlen(ps->szCookieValue), 99u);
    EXPECT_EQ(strlen(ps->szActiveCookieID), 34u);

    /* Payload texts filled to the last byte stay within the server's fields. */
    ServerPayload pl = ServerPl();
    // Payload arrays are filled to the last byte with no terminator. The copies come out 255, 255
    // and 99 characters long.
    memset(pl._sAdvisorRequest, 'a', sizeof(pl._sAdvisorRequest));
    memset(pl._sAdvisorResponse, 'b', sizeof(pl._sAdvisorResponse));
    memset(pl.CookieValue, 'c', sizeof(pl.CookieValue));
    pl.SetAdvisorRequest = 1;
    pl.SetAdvisorResponse = 1;
    pl.SetCookieValue = 1;
    EXPECT_EQ(EXC_SUpdateServer(ps, &pl), EXC_OK);
    EXPECT_EQ(strlen(ps->szAdvisorRequest), 255u);
    EXPECT_EQ(strlen(ps->szAdvisorResponse), 255u);
    EXPECT_EQ(strlen(ps->szCookieValue), 99u);
}

// pflagLeft and pflagLeft2 name the payload flags expected to stay at 1 after the call; every
// other flag must read 0. A negative sMethodPayload leaves the fixture's method.
struct ServerUpdateCase {
    const char* name;
    bool bDown;
    bool bRemote;
    int16_t sMethodPayload; /* -1 = leave the port's method */
    void (*fill)(ServerPayload&);
    int32_t iExpected;
    uint8_t ServerPayload::*pflagLeft;
    uint8_t ServerPayload::*pflagLeft2;
};

// Weight 20 is accepted and 21 is refused, and the refusal also leaves the quiesced setting
// unapplied with its flag raised. The remote-server rows make method 0 refuse collocation and
// method 1 accept it. In the sticky row, the collocation flag stays raised while the call returns
// EXC_OK and sticky is written with 0.
const ServerUpdateCase kServerUpdates[] = {
    {"weight above the bound stops the update", false, false, -1,
     [](ServerPayload& p) {
         p.SetWeight = 1;
         p._iWeight = 21;
         p.SetQuiesced = 1;
         p._iQuiesced = 1;
     },
     EXC_ERR_WEIGHT_BOUND, &ServerPayload::SetWeight, &ServerPayload::SetQuiesced},
    {"weight below 0 refused", false, false, -1, [](ServerPayload& p) { p.SetWeight = 1; p._iWeight = -1; },
     EXC_ERR_WEIGHT_BOUND, &ServerPayload::SetWeight, nullptr},
    {"weight at the bound accepted", false, false, -1, [](ServerPayload& p) { p.SetWeight = 1; p._iWeight = 20; },
     EXC_OK, nullptr, nullptr},
    {"collocated remote server on a MAC port refused", false, true, 0,
     [](ServerPayload& p) { p.SetCollocated = 1; p.bCollocated = 1; }, EXC_ERR_COLLOCATED_REFUSED,
     &ServerPayload::SetCollocated, nullptr},
    {"collocated remote server on a NAT port accepted", false, true, 1,
     [](ServerPayload& p) { p.SetCollocated = 1; p.bCollocated = 1; }, EXC_OK, nullptr, nullptr},
    {"collocated on a proxy port refused", false, false, 2,
     [](ServerPayload& p) { p.SetCollocated = 1; p.bCollocated = 1; }, EXC_ERR_COLLOCATED_REFUSED,
     &ServerPayload::SetCollocated, nullptr},
    {"refused collocation, then sticky writes 0", false, true, 0,
     [](ServerPayload& p) {
         p.SetCollocated = 1;
         p.SetSticky = 1;
     },
     EXC_OK, &ServerPayload::SetCollocated, nullptr},
    {"every setting applied", false, false, -1,
     [](ServerPayload& p) {
         p.SetWeight = 1;
         p._iWeight = 3;
         p.SetFixedWeight = 1;
         p.SetServerType = 1;
         p.ucServerType = EXC_SERVER_REMOTE;
         p.SetRouterAddress = 1;
         p.SetReturnAddress = 1;
         p._sReturnAddress = EXC_WireAddr(192, 0, 2, 251);
         p.SetSticky = 1;
         p.SetQuiesced = 1;
         p.SetAdvisorRequest = 1;
         p.SetAdvisorResponse = 1;
         p.SetCookieValue = 1;
     },
     EXC_OK, nullptr, nullptr},
};

TEST_F(ServerTest, FlaggedUpdates)
{
    const uint8_t ServerPayload::*const allFlags[] = {
        &ServerPayload::SetWeight,        &ServerPayload::SetFixedWeight,    &ServerPayload::SetServerType,
        &ServerPayload::SetRouterAddress, &ServerPayload::SetReturnAddress,  &ServerPayload::SetCollocated,
        &ServerPayload::SetSticky,        &ServerPayload::SetQuiesced,       &ServerPayload::SetAdvisorRequest,
        &ServerPayload::SetAdvisorResponse, &ServerPayload::SetCookieValue};
    for (const ServerUpdateCase& c : kServerUpdates) {
        SCOPED_TRACE(c.name);
        // Each row rebuilds the executor and fixture, so rows share no servers, method or log.
        TH_DestroyExecutor();
        SetUp();
        if (c.sMethodPayload >= 0) {
            PortPayload pp = PortPl();
            pp.SetMethod = 1;
            pp.iMethod = static_cast<uint16_t>(c.sMethodPayload);
            ASSERT_EQ(EXC_PUpdatePort(pport, &pp), EXC_OK);
        }
        Server* ps = AddServer(1, c.bDown ? -1 : 5, c.bRemote ? EXC_SERVER_REMOTE : EXC_SERVER_LOCAL);
        ServerPayload pl = ServerPl();
        c.fill(pl);
        // Trace level 3 and the log snapshot let the test check that a refused weight adds no log
        // text.
        pexec->TraceLevel = 3;
        const std::string logBefore = TH_LogText();
        EXPECT_EQ(EXC_SUpdateServer(ps, &pl), c.iExpected);
        /* A refused weight ends the update without a message of its own. */
        if (c.iExpected == EXC_ERR_WEIGHT_BOUND) {
            EXPECT_EQ(TH_LogText(), logBefore);
        }
        // Each of the eleven flags is checked, so an applied setting whose flag was not cleared
        // fails the row.
        for (auto pflag : allFlags) EXPECT_EQ(pl.*pflag, (pflag == c.pflagLeft || pflag == c.pflagLeft2) ? 1 : 0);
    }
}

TEST_F(ServerTest, WeightOfADownServerIsSaved)
{
    Server* ps = AddServer(1, -1);
    // While the server is down, a new weight goes to sSavedWeight and sWeight stays -1. Marking it
    // up restores the saved weight.
    SetWeight(ps, 7);
    EXPECT_EQ(ps->sWeight, -1);
    EXPECT_EQ(ps->sSavedWeight, 7);
    EXC_PMarkServerUp(pport, ps);
    EXPECT_EQ(ps->sWeight, 7);
}

TEST_F(ServerTest, OnlyLocalServerMadeRemote)
{
    Server* ps = AddServer(1, 5);
    ServerPayload pl = ServerPl();
    pl.SetServerType = 1;
    pl.ucServerType = EXC_SERVER_REMOTE;
    EXPECT_EQ(EXC_SUpdateServer(ps, &pl), EXC_OK);
    // Turning the only local server remote leaves the port with no locals, so bAllLocalsZero is 1.
    // A local-only choice then finds nothing.
    EXPECT_EQ(pport->ulNumNodesLocal, 0u);
    EXPECT_EQ(pport->bAllLocalsZero, 1);
    EXPECT_EQ(Choose(pport, EXC_WireAddr(203, 0, 113, 1), 1), nullptr);
}

TEST_F(ServerTest, CookieValueLeavesRouterAndMac)
{
    Server* ps = AddServer(1, 5);
    const uint32_t ulRouter = ps->ulRouterAddress;
    uint8_t mac[6];
    memcpy(mac, ps->ucPhysicalAddress, 6);
    ServerPayload pl = ServerPl();
    pl.SetCookieValue = 1;
    strcpy(pl.CookieValue, "s1");
    EXPECT_EQ(EXC_SUpdateServer(ps, &pl), EXC_OK);
    EXPECT_STREQ(ps->szCookieValue, "s1");
    // Changing the cookie value must not touch the router address or the MAC copied before the
    // update.
    EXPECT_EQ(ps->ulRouterAddress, ulRouter);
    EXPECT_EQ(memcmp(ps->ucPhysicalAddress, mac, 6), 0);
}

TEST_F(ServerTest, ReturnAddressReferencesBalance)
{
    const uint32_t a = EXC_WireAddr(192, 0, 2, 251);
    const uint32_t b = EXC_WireAddr(192, 0, 2, 252);
    Server* p1 = AddServer(1, 5);
    Server* p2 = AddServer(2, 5);
    Server* p3 = AddServer(3, 5);
    // p1 takes a (1). Setting a again adds nothing. Moving to b gives a 0 and b 1. p2 also takes b
    // (2), and p3 takes a (1).
    EXPECT_EQ(SetReturnAddress(p1, a), EXC_OK);
    EXPECT_EQ(RefCount(a), 1u);
    EXPECT_EQ(SetReturnAddress(p1, a), EXC_OK); /* the same address again takes nothing more */
    EXPECT_EQ(RefCount(a), 1u);
    EXPECT_EQ(SetReturnAddress(p1, b), EXC_OK); /* a change moves the reference */
    EXPECT_EQ(RefCount(a), 0u);
    EXPECT_EQ(RefCount(b), 1u);
    EXPECT_EQ(SetReturnAddress(p2, b), EXC_OK);
    EXPECT_EQ(RefCount(b), 2u);
    EXPECT_EQ(SetReturnAddress(p3, a), EXC_OK);
    EXPECT_EQ(RefCount(a), 1u);
    /* A server that never registered an address (it names the NFA) releases nothing. */
    Server* p4 = AddServer(4, 5);
    EXPECT_EQ(p4->ulReturnAddress, kNfa);
    // p4 still names the non-forwarding address, so deleting it changes no count.
    EXPECT_EQ(EXC_PDeleteServer(pport, p4), EXC_OK);
    EXPECT_EQ(RefCount(kNfa), 0u);
    EXPECT_EQ(RefCount(a), 1u);
    // Deleting a server releases the reference it holds: p1 and p2 each drop one from b, and p3
    // drops the last one from a.
    EXPECT_EQ(EXC_PDeleteServer(pport, p1), EXC_OK);
    EXPECT_EQ(RefCount(b), 1u);
    EXPECT_EQ(EXC_PDeleteServer(pport, p2), EXC_OK);
    EXPECT_EQ(RefCount(b), 0u);
    EXPECT_EQ(EXC_PDeleteServer(pport, p3), EXC_OK);
    EXPECT_EQ(RefCount(a), 0u);
}

/* The non-forwarding address cannot be a return address: the server's replies would reach the machine's own stack. */
TEST_F(ServerTest, NonForwardingReturnAddressIsRefused)
{
    const uint32_t a = EXC_WireAddr(192, 0, 2, 251);
    Server* ps = AddServer(1, 5);
    EXPECT_EQ(ps->ulReturnAddress, kNfa) << "the default return address is the non-forwarding address";
    EXPECT_EQ(RefCount(kNfa), 0u) << "and it is not registered";
    ASSERT_EQ(SetReturnAddress(ps, a), EXC_OK);
    uint8_t bFlag = 0;
    // The refusal leaves the flag raised, keeps the earlier address a with its single reference,
    // and registers nothing.
    EXPECT_EQ(SetReturnAddress(ps, kNfa, &bFlag), EXC_ERR_BAD_RETURN_ADDRESS);
    EXPECT_EQ(bFlag, 1);
    EXPECT_EQ(ps->ulReturnAddress, a) << "the server keeps its usable address";
    EXPECT_EQ(RefCount(kNfa), 0u);
    EXPECT_EQ(RefCount(a), 1u);
}

TEST_F(ServerTest, FullReturnAddressTableKeepsFlagAndAddress)
{
    // Every record of the table is filled, each with one reference.
    for (uint32_t i = 0; i < EXC_RAT_NUM_RECORDS; ++i)
        ASSERT_EQ(EXC_RATInsertReturnAddress(pratTheZTReturnAddressTable, EXC_WireAddr(198, 51, 100, 100 + i)),
                  EXC_OK);
    Server* ps = AddServer(1, 5);
    uint8_t bFlag = 0;
    // With the table full, the call returns EXC_ERR_RAT_FULL and leaves its flag raised. The
    // server still records the new address.
    EXPECT_EQ(SetReturnAddress(ps, EXC_WireAddr(192, 0, 2, 251), &bFlag), EXC_ERR_RAT_FULL);
    EXPECT_EQ(bFlag, 1);
    EXPECT_EQ(ps->ulReturnAddress, EXC_WireAddr(192, 0, 2, 251));
    // The server took no reference, so deleting it must leave every record at refcnt 1.
    EXPECT_EQ(EXC_PDeleteServer(pport, ps), EXC_OK); /* releases nothing it did not take */
    for (uint32_t i = 0; i < EXC_RAT_NUM_RECORDS; ++i)
        EXPECT_EQ(pratTheZTReturnAddressTable->arar[i].refcnt, 1u);
}

TEST_F(ServerTest, HalfOpenCounts)
{
    Server* ps = AddServer(1, 5);
    // Clearing at 0 keeps the count at 0 instead of wrapping.
    EXC_SClearHalfOpen(ps);
    EXPECT_EQ(ps->ulNumHalfOpen, 0u);
    EXPECT_EQ(pport->ulNumHalfOpen, 0u);
    EXC_SIncrementHalfOpen(ps);
    EXC_SIncrementHalfOpen(ps);
    EXC_SClearHalfOpen(ps);
    // Two increments and one clear leave 1 on both the server and its port, so the port count
    // follows the server's.
    EXPECT_EQ(ps->ulNumHalfOpen, 1u);
    EXPECT_EQ(pport->ulNumHalfOpen, 1u);
    // Calls with nullptr must return without effect or crash.
    EXC_SIncrementHalfOpen(nullptr);
    EXC_SClearHalfOpen(nullptr);
}

TEST_F(ServerTest, BytesInThousands)
{
    Server* ps = AddServer(1, 5);
    EXC_SIncrementBytesTransferred(ps, 999);
    EXC_SIncrementBytesTransferred(ps, 2);
    // 999 + 2 = 1001 bytes becomes 1 thousand with 1 byte left over.
    EXPECT_EQ(ps->ulUnreportedBytes, 1u);
    EXPECT_EQ(ps->ulBytesTransferred, 1u);
    // Adding 0xFFFFFFFF to the 1 left over gives 4294967296, one past the 32-bit range. The
    // expected split of 4294967 thousands and 296 bytes shows the sum must not wrap.
    EXC_SIncrementBytesTransferred(ps, 0xFFFFFFFFu);
    EXPECT_EQ(ps->ulBytesTransferred, 1u + 4294967u);
    EXPECT_EQ(ps->ulUnreportedBytes, 296u); /* (1 + 4294967295) mod 1000 */
    // The rate is counted in thousands: 4294968 / 60 per second. Both counters are reset
    // afterwards.
    EXC_SCalculateBPS(6, ps, 60);
    EXPECT_EQ(ps->ulBytesPerSecond, 4294968u / 60u);
    EXPECT_EQ(ps->ulBytesTransferred, 0u);
    EXPECT_EQ(ps->ulUnreportedBytes, 0u);
    EXC_SIncrementBytesTransferred(nullptr, 5);
}

TEST_F(ServerTest, BytesPerSecondUpTheTree)
{
    Server* pa = AddServer(1, 5);
    Server* pb = AddServer(2, 5);
    EXC_SIncrementBytesTransferred(pa, 60000);
    EXC_SIncrementBytesTransferred(pb, 120000);
    // 60000 and 120000 bytes are 60 and 120 thousands. The cluster step rolls them up into the
    // port and cluster totals, 180 each, giving 180 / 60 = 3. Server a gets 60 / 60 = 1, and its
    // counter is reset while the port's total of 180 remains.
    EXC_CCalculateBPS(6, pclus, 60);
    EXPECT_EQ(pport->ulBytesTransferred, 180u);
    EXPECT_EQ(pport->ulBytesPerSecond, 3u);
    EXPECT_EQ(pclus->ulBytesTransferred, 180u);
    EXPECT_EQ(pclus->ulBytesPerSecond, 3u);
    EXPECT_EQ(pa->ulBytesPerSecond, 1u);
    EXPECT_EQ(pa->ulBytesTransferred, 0u);
}

}  // namespace
