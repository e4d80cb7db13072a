/*
 * The cluster, port and server payloads, built byte by byte from their
 * offset tables and applied by the objects' update functions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "command_offsets.h"
#include "config_fixture.h"

namespace {

// Drives the cluster, port and server update functions with payloads assembled at the byte offsets
// from command_offsets.h. Record is a zero-filled byte buffer: a test writes fields at their
// offsets, copies the bytes into the payload struct with As, runs the update, then copies the
// struct back with From to read the flags at their offsets. Each test checks that the object took
// every flagged value and that the update cleared each flag it applied, while a refused setting
// keeps its flag. As expects the record's size to equal the struct's, which ties each offset table
// to its struct.
class Record {
public:
    explicit Record(size_t n) : m_bytes(n, 0) {}
    // at() bounds-checks, throwing on an offset past the record.
    void U8(size_t off, uint8_t v) { m_bytes.at(off) = v; }
    // Multi-byte values are copied in host byte order; callers that need wire order pass values
    // from EXC_Htons or EXC_WireAddr.
    void U16(size_t off, uint16_t v) { Put(off, &v, 2); }
    void U32(size_t off, uint32_t v) { Put(off, &v, 4); }
    // The terminator is not copied: the zero fill behind the text ends the string, so the text
    // must be shorter than its field.
    void Text(size_t off, const char* psz) { Put(off, psz, strlen(psz)); }
    uint8_t At(size_t off) const { return m_bytes.at(off); }
    template <typename T>
    T As() const
    {
        static_assert(sizeof(T) > 0);
        // A size mismatch is reported as a test failure rather than stopping the copy.
        EXPECT_EQ(m_bytes.size(), sizeof(T));
        T t;
        memcpy(&t, m_bytes.data(), sizeof(T));
        return t;
    }
    // Writes a payload back over the record, so the flags an update cleared can be read at their
    // offsets.
    template <typename T>
    void From(const T& t)
    {
        memcpy(m_bytes.data(), &t, sizeof(T));
    }

private:
    void Put(size_t off, const void* p, size_t n)
    {
        // A fatal assertion here returns only from Put; the test goes on with the bytes unwritten.
        ASSERT_LE(off + n, m_bytes.size());
        memcpy(&m_bytes[off], p, n);
    }
    std::vector<uint8_t> m_bytes;
};

class PayloadTest : public ConfigFixture {};

TEST_F(PayloadTest, ClusterPayloadOffsets)
{
    using namespace ClusterOff;
    Record r(kSize);
    r.U32(kAddress, kClusterAddr);
    r.U32(kMaxPorts, 5);
    r.U32(kMaxServers, 6);
    r.U32(kStickyTime, 7);
    r.U16(kAffinityType, 2);
    r.U16(kWeightBound, 9);
    r.U8(kType, 1);
    r.U8(kReplicate, 0);
    r.U32(kStaleTimeout, 11);
    r.U32(kSharedBytes, 12);
    r.U32(kActiveProp, 13);
    r.U32(kNewProp, 14);
    r.U32(kPortProp, 15);
    r.U32(kSystemProp, 16);
    r.U32(kPrimaryHost, EXC_WireAddr(192, 0, 2, 249));
    // Every flag byte from kFirstFlag to kLastFlag is set, so every group of settings applies.
    for (size_t flag = kFirstFlag; flag <= kLastFlag; ++flag) r.U8(flag, 1);
    ClusterPayload pl = r.As<ClusterPayload>();
    // The address reading back shows the offset lands on the struct's field.
    EXPECT_EQ(pl.Address, kClusterAddr);
    EXPECT_EQ(EXC_CUpdateCluster(pclus, &pl), EXC_OK);
    EXPECT_EQ(pclus->MaxNumberOfPorts, 5u);
    EXPECT_EQ(pclus->DefaultPortMaxServers, 6u);
    EXPECT_EQ(pclus->DefaultPortStickyTime, 7u);
    EXPECT_EQ(pclus->DefaultPortAffinityType, 2);
    EXPECT_EQ(pclus->DefaultPortWeightBound, 9);
    EXPECT_EQ(pclus->DefaultPortType, 1);
    EXPECT_EQ(pclus->DefaultPortReplicate, 0);
    EXPECT_EQ(pclus->DefaultPortStaleTimeout, 11u);
    EXPECT_EQ(pclus->iSharedBytesPerSecond, 12);
    EXPECT_EQ(pclus->iActiveConnsProp, 13);
    EXPECT_EQ(pclus->iNewConnsProp, 14);
    EXPECT_EQ(pclus->iPortSpecificProp, 15);
    EXPECT_EQ(pclus->iSystemProp, 16);
    EXPECT_EQ(pclus->sPrimaryHost, EXC_WireAddr(192, 0, 2, 249));
    // After the update each flag byte must read 0.
    r.From(pl);
    for (size_t flag = kFirstFlag; flag <= kLastFlag; ++flag) EXPECT_EQ(r.At(flag), 0) << flag;
}

TEST_F(PayloadTest, PortPayloadOffsets)
{
    using namespace PortOff;
    Record r(kSize);
    r.U32(kClusterAddress, kClusterAddr);
    r.U16(kPortNumber, EXC_Htons(80));
    r.U32(kMaxServers, 17);
    r.U32(kStickyTime, 45);
    r.U16(kAffinityType, EXC_AFFINITY_SSL);
    r.U32(kStickyBits, 16);
    r.U32(kStaleTimeout, 77);
    r.U16(kWeightBound, 40);
    r.U8(kType, EXC_PROTO_UDP);
    // Payload method CBR ends as EXC_METHOD_NAT in sMethod with bCbrProxy set.
    r.U16(kMethod, EXC_PAYLOAD_METHOD_CBR);
    r.U8(kReplicate, 1);
    r.U32(kMaxHalfOpen, 9);
    for (size_t flag = kFirstFlag; flag <= kLastFlag; ++flag)
        if (flag != kSetCrossPort) r.U8(flag, 1); /* every setting but the cross port */
    PortPayload pl = r.As<PortPayload>();
    EXPECT_EQ(EXC_PUpdatePort(pport, &pl), EXC_OK);
    EXPECT_EQ(pport->ulMaxNumberOfServers, 17u);
    EXPECT_EQ(pport->ulStickyTime, 45u);
    EXPECT_EQ(pport->usAffinityType, EXC_AFFINITY_SSL);
    EXPECT_EQ(pport->ulStickyClientAddrMask, EXC_WireAddr(255, 255, 0, 0));
    EXPECT_EQ(pport->ulStaleTimeout, 77u);
    EXPECT_EQ(pport->sWeightBound, 40);
    EXPECT_EQ(pport->ucType, EXC_PROTO_UDP);
    EXPECT_EQ(pport->sMethod, EXC_METHOD_NAT);
    EXPECT_EQ(pport->bCbrProxy, 1);
    EXPECT_EQ(pport->ucReplicate, 1);
    EXPECT_EQ(pport->ulMaxHalfOpen, 9u);
    r.From(pl);
    for (size_t flag = kFirstFlag; flag <= kLastFlag; ++flag) EXPECT_EQ(r.At(flag), 0) << flag;

    /* The cross-port number, in wire order: naming the port itself while free. */
    Record r2(kSize);
    // The port's own number in wire order, with only the cross-port flag set.
    r2.U16(kCrossPort, EXC_Htons(80));
    r2.U8(kSetCrossPort, 1);
    PortPayload pl2 = r2.As<PortPayload>();
    // The setting is refused with EXC_ERR_CPA_NOT_SLAVE and its flag stays 1: a refused setting is
    // not consumed.
    EXPECT_EQ(EXC_PUpdatePort(pport, &pl2), EXC_ERR_CPA_NOT_SLAVE);
    r2.From(pl2);
    EXPECT_EQ(r2.At(kSetCrossPort), 1);
}

TEST_F(PayloadTest, ServerPayloadOffsets)
{
    // The server this payload updates.
    Server* ps = AddServer(1, 5);
    using namespace ServerOff;
    Record r(kSize);
    r.Text(kServerId, "name");
    r.U32(kIdKey, 1);
    r.U32(kClusterAddress, kClusterAddr);
    r.U16(kPort, EXC_Htons(80));
    r.U32(kAddress, EXC_WireAddr(198, 51, 100, 1));
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The physical address is written one byte at a time from kMac.
    for (size_t i = 0; i < 6; ++i) r.U8(kMac + i, mac[i]);
    r.U16(kWeight, 12);
    r.U8(kFixedWeight, 1);
    r.U8(kServerType, EXC_SERVER_REMOTE);
    r.U32(kRouter, EXC_WireAddr(198, 51, 100, 254));
    r.U32(kReturnAddress, EXC_WireAddr(192, 0, 2, 251));
    r.U32(kCollocated, 0);
    r.U32(kSticky, 0);
    r.U32(kQuiesced, 2);
    for (size_t flag = kFirstFlag; flag <= kLastFlag; ++flag)
        if (flag != kUnusedFlag && flag != kSetCollocated) r.U8(flag, 1); /* collocation left out */
    r.Text(kAdvisorRequest, "GET /health HTTP/1.0");
    r.Text(kAdvisorResponse, "200");
    // The cookie flag lies outside kFirstFlag..kLastFlag, so it is set here and checked on its own
    // at the end.
    r.U8(kSetCookieValue, 1);
    r.Text(kCookieValue, "cookie-1");
    ServerPayload pl = r.As<ServerPayload>();
    // sServerID reads back as "name" because the zero fill terminates it.
    EXPECT_EQ(pl.iServerIdKey, 1u);
    EXPECT_STREQ(pl.sServerID, "name");
    EXPECT_EQ(EXC_SUpdateServer(ps, &pl), EXC_OK);
    EXPECT_EQ(ps->sWeight, 12);
    EXPECT_EQ(ps->ucFixedWeight, 1);
    EXPECT_EQ(ps->ucType, EXC_SERVER_REMOTE);
    EXPECT_EQ(ps->ulRouterAddress, EXC_WireAddr(198, 51, 100, 254));
    EXPECT_EQ(memcmp(ps->ucPhysicalAddress, mac, 6), 0);
    EXPECT_EQ(ps->ulReturnAddress, EXC_WireAddr(192, 0, 2, 251));
    EXPECT_EQ(ps->ulSticky, 0u);
    EXPECT_EQ(ps->ulQuiesced, 2u);
    EXPECT_STREQ(ps->szAdvisorRequest, "GET /health HTTP/1.0");
    EXPECT_STREQ(ps->szAdvisorResponse, "200");
    EXPECT_STREQ(ps->szCookieValue, "cookie-1");
    r.From(pl);
    for (size_t flag = kFirstFlag; flag <= kLastFlag; ++flag) EXPECT_EQ(r.At(flag), 0) << flag;
    EXPECT_EQ(r.At(kSetCookieValue), 0);
}

}  // namespace
