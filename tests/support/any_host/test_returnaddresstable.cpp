/* Return addresses and their ephemeral ports. */
#include <gtest/gtest.h>

#include <memory>

#include "EXC_ReturnAddressTable.h"
#include "EXC_Types.h"

namespace {

constexpr uint32_t kAddr = EXC_WireAddr(192, 0, 2, 251);

class ReturnAddressTest : public ::testing::Test {
protected:
    // Each test starts with an initialised return-address table; the ephemeral-port table is
    // initialised only in the tests that use it.
    void SetUp() override { EXC_RATInit(prat.get()); }
    std::unique_ptr<ReturnAddressTable> prat = std::make_unique<ReturnAddressTable>();
    std::unique_ptr<EphemeralPortTable> pept = std::make_unique<EphemeralPortTable>();
};

TEST_F(ReturnAddressTest, NextFitOrder)
{
    EXC_EPTInit(pept.get());
    uint16_t p = 0;
    // Ports are handed out upward from 1025.
    for (uint16_t want : {1025, 1026, 1027}) {
        EXPECT_EQ(EXC_EPTGetPort(pept.get(), &p), EXC_OK);
        EXPECT_EQ(p, want);
    }
    // Freeing 1025 does not move the cursor back, so the next port is 1028.
    EXC_EPTFreePort(pept.get(), 1025);
    EXPECT_EQ(EXC_EPTGetPort(pept.get(), &p), EXC_OK);
    EXPECT_EQ(p, 1028);
}

TEST_F(ReturnAddressTest, ExhaustionLeavesTheCursorAndAFreedPortComesNext)
{
    EXC_EPTInit(pept.get());
    uint16_t p = 0;
    uint32_t ulHanded = 0;
    while (EXC_EPTGetPort(pept.get(), &p) == EXC_OK) ++ulHanded;
    // Every port from 1025 to 65535 is handed out once, 65536 - 1025 = 64511 in all, and the
    // failing call sets p to 0.
    EXPECT_EQ(ulHanded, 65536u - 1025u);
    EXPECT_EQ(p, 0);
    const uint16_t usCursor = pept->usNextPort;
    EXPECT_EQ(EXC_EPTGetPort(pept.get(), &p), EXC_ERR_NO_EPHEMERAL_PORT);
    EXPECT_EQ(p, 0);
    // A failed request leaves the cursor where it was, so after 3000 is freed, 3000 is the only
    // port free and comes next.
    EXPECT_EQ(pept->usNextPort, usCursor);
    EXC_EPTFreePort(pept.get(), 3000);
    EXPECT_EQ(EXC_EPTGetPort(pept.get(), &p), EXC_OK);
    EXPECT_EQ(p, 3000);
}

TEST_F(ReturnAddressTest, CursorWrapsTo1025NeverTo0)
{
    EXC_EPTInit(pept.get());
    // From 65535 the cursor wraps back to 1025 and skips ports 0 to 1024.
    pept->usNextPort = 65535;
    uint16_t p = 0;
    EXPECT_EQ(EXC_EPTGetPort(pept.get(), &p), EXC_OK);
    EXPECT_EQ(p, 65535);
    EXPECT_EQ(EXC_EPTGetPort(pept.get(), &p), EXC_OK);
    EXPECT_EQ(p, 1025);
}

TEST_F(ReturnAddressTest, ReferenceCounts)
{
    EXPECT_EQ(EXC_RATInsertReturnAddress(prat.get(), kAddr), EXC_OK);
    // A second insert of the same address raises its reference count to 2 instead of adding a
    // record; the second delete removes the record, and a third reports the address as unknown.
    EXPECT_EQ(EXC_RATInsertReturnAddress(prat.get(), kAddr), EXC_OK);
    ReturnAddressRecord* prar = nullptr;
    ASSERT_EQ(EXC_RATSelectRecord(prat.get(), kAddr, &prar), EXC_OK);
    EXPECT_EQ(prar->refcnt, 2u);
    EXPECT_EQ(EXC_RATDeleteReturnAddress(prat.get(), kAddr), EXC_OK);
    EXPECT_EQ(prar->refcnt, 1u);
    EXPECT_EQ(EXC_RATDeleteReturnAddress(prat.get(), kAddr), EXC_OK);
    EXPECT_EQ(EXC_RATSelectRecord(prat.get(), kAddr, &prar), EXC_ERR_NO_RETURN_ADDRESS);
    EXPECT_EQ(EXC_RATDeleteReturnAddress(prat.get(), kAddr), EXC_ERR_NO_RETURN_ADDRESS);
}

TEST_F(ReturnAddressTest, FullTableAndUnknownAddresses)
{
    for (uint32_t i = 0; i < EXC_RAT_NUM_RECORDS; ++i)
        ASSERT_EQ(EXC_RATInsertReturnAddress(prat.get(), EXC_WireAddr(198, 51, 100, i + 1)), EXC_OK);
    EXPECT_EQ(EXC_RATInsertReturnAddress(prat.get(), kAddr), EXC_ERR_RAT_FULL);
    // Starting p at 7 shows that GetPort sets it to 0 for an unknown address.
    uint16_t p = 7;
    EXPECT_EQ(EXC_RATGetPort(prat.get(), kAddr, &p), EXC_ERR_NO_RETURN_ADDRESS);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(EXC_RATFreePort(prat.get(), kAddr, 1025), EXC_ERR_NO_RETURN_ADDRESS);
}

TEST_F(ReturnAddressTest, ReusedSlotStartsClean)
{
    ASSERT_EQ(EXC_RATInsertReturnAddress(prat.get(), kAddr), EXC_OK);
    uint16_t p = 0;
    EXPECT_EQ(EXC_RATGetPort(prat.get(), kAddr, &p), EXC_OK);
    EXPECT_EQ(EXC_RATGetPort(prat.get(), kAddr, &p), EXC_OK);
    EXPECT_EQ(p, 1026);
    EXPECT_EQ(EXC_RATFreePort(prat.get(), kAddr, 1026), EXC_OK);
    EXPECT_EQ(EXC_RATDeleteReturnAddress(prat.get(), kAddr), EXC_OK);
    const uint32_t other = EXC_WireAddr(192, 0, 2, 252);
    ASSERT_EQ(EXC_RATInsertReturnAddress(prat.get(), other), EXC_OK);
    // The freed slot 0 is reused, and its port table starts again at 1025 instead of continuing
    // from the previous address's ports.
    EXPECT_EQ(prat->arar[0].addr, other);
    EXPECT_EQ(EXC_RATGetPort(prat.get(), other, &p), EXC_OK);
    EXPECT_EQ(p, 1025);
}

}  // namespace
