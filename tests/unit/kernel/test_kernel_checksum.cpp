/* Internet checksums: vectors, pieces with a carried sum, TCP sums and incremental updates. */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EXC_Checksum.h"
#include "kernel_packet_builder.h"

using namespace kpb;

namespace {

/* The checksum as it lands in memory, read back as two wire bytes. */
uint32_t AsWire(uint16_t usMem)
{
    // The two bytes are copied as they lie in memory and the first becomes the high byte, so the
    // result reads like the wire field on either host byte order: memory bytes 0x22 0x0d give
    // 0x220d.
    uint8_t b[2];
    std::memcpy(b, &usMem, 2);
    return (static_cast<uint32_t>(b[0]) << 8) | b[1];
}

TEST(Checksum, Vectors)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t expected; /* wire order */
    };
    // Worked cases: three bytes sum as 0x0102 + 0x0300 = 0x0402, whose complement is 0xfbfd. Empty
    // input sums to 0, complemented to 0xffff. 0xffff complements to 0. A header that already
    // holds its checksum sums to 0xffff and so yields 0.
    const Case cases[] = {
        {"rfc1071 example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
        {"ipv4 header with zero checksum",
         {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8,
          0x00, 0xc7},
         0xb861},
        {"ipv4 header with its checksum sums to zero",
         {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8,
          0x00, 0xc7},
         0x0000},
        {"odd length takes the last byte as a high byte on the wire", {0x01, 0x02, 0x03}, 0xfbfd},
        {"empty", {}, 0xffff},
        {"all ones", {0xff, 0xff}, 0x0000},
    };
    for (const Case& c : cases) {
        int32_t bOdd = 0;
        // An empty vector may give a null data(), and a null buffer is handled differently (see
        // MissingBufferGivesFFFFAndChangesNothing), so a non-null empty string is passed with
        // length zero instead.
        uint16_t us = EXC_naive_cksum(c.bytes.data() == nullptr ? reinterpret_cast<const uint8_t*>("") : c.bytes.data(),
                                      static_cast<int32_t>(c.bytes.size()), nullptr, &bOdd);
        EXPECT_EQ(AsWire(us), c.expected) << c.name;
        // Each vector is also checked against the builder's RefCkSum, so both computations must
        // agree.
        EXPECT_EQ(AsWire(us), RefCkSum(c.bytes, 0, c.bytes.size())) << c.name;
    }
}

TEST(Checksum, PiecesCarryTheSumAndTheOddByte)
{
    std::vector<uint8_t> data(37);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
    int32_t bOddWhole = 0;
    uint16_t usWhole = EXC_naive_cksum(data.data(), static_cast<int32_t>(data.size()), nullptr, &bOddWhole);
    EXPECT_EQ(bOddWhole, 1);
    struct Split {
        const char* name;
        std::vector<int32_t> pieces;
    };
    const Split splits[] = {
        {"one and thirty-six", {1, 36}},
        {"odd, odd, odd", {3, 5, 29}},
        {"even then odd", {10, 27}},
        {"single bytes then rest", {1, 1, 1, 34}},
        {"empty piece in between", {7, 0, 30}},
    };
    for (const Split& s : splits) {
        // iSum and bOdd carry the running sum and the pending-byte flag from one call to the next.
        // Each call returns the checksum of everything seen so far, so only the last result is
        // compared, and a zero-length piece must leave the state unchanged.
        int32_t iSum = 0, bOdd = 0, off = 0;
        uint16_t us = 0;
        for (int32_t n : s.pieces) {
            us = EXC_naive_cksum(data.data() + off, n, &iSum, &bOdd);
            off += n;
        }
        EXPECT_EQ(us, usWhole) << s.name;
    }
    /* 0x01 then 0x02 0x03 equals 0x01 0x02 0x03. */
    const uint8_t a[] = {0x01}, b[] = {0x02, 0x03}, abc[] = {0x01, 0x02, 0x03};
    int32_t iSum = 0, bOdd = 0;
    EXC_naive_cksum(a, 1, &iSum, &bOdd);
    // The lone 0x01 stays pending as a high byte, and 0x02 then fills its low half. This gives
    // 0x0102 + 0x0300, the same as the three-byte call.
    EXPECT_EQ(EXC_naive_cksum(b, 2, &iSum, &bOdd), EXC_naive_cksum(abc, 3, nullptr, nullptr));
}

TEST(Checksum, MissingBufferGivesFFFFAndChangesNothing)
{
    // Non-zero starting values show that a null buffer returns 0xFFFF without touching the carried
    // sum or flag.
    int32_t iSum = 1234, bOdd = 1;
    EXPECT_EQ(EXC_naive_cksum(nullptr, 10, &iSum, &bOdd), 0xFFFF);
    EXPECT_EQ(iSum, 1234);
    EXPECT_EQ(bOdd, 1);
}

TEST(Checksum, IpHeaderWithAndWithoutOptions)
{
    for (uint32_t words : {0u, 1u, 3u}) {
        IpFields f;
        f.optionWords = words;
        std::vector<uint8_t> p = IpHeader(f, 100);
        // The builder has already written a correct checksum at offset 10. Overwriting it with
        // 0xABCD means the result can only match if that old field value does not enter the sum.
        uint32_t expected = Get16(p, 10);
        Put16(p, 10, 0xABCD);
        uint16_t us = EXC_set_ipcksum(p.data());
        EXPECT_EQ(AsWire(us), expected) << words;
        EXPECT_EQ(Get16(p, 10), expected) << words;
        // With options included, the header holding its new checksum sums to zero.
        EXPECT_EQ(EXC_naive_cksum(p.data(), static_cast<int32_t>(p.size()), nullptr, nullptr), 0) << words;
    }
}

TEST(Checksum, TcpChecksumOverHeaderOptionsAndSeparatePayload)
{
    struct Case {
        const char* name;
        uint32_t ipOptionWords, tcpOptionWords;
        size_t payload;
    };
    const Case cases[] = {{"plain, no payload", 0, 0, 0},      {"plain, odd payload", 0, 0, 33},
                          {"tcp options, even payload", 0, 1, 100}, {"ip options", 2, 0, 17},
                          {"both options", 1, 3, 64}};
    for (const Case& c : cases) {
        IpFields ip;
        ip.optionWords = c.ipOptionWords;
        TcpFields t;
        t.optionWords = c.tcpOptionWords;
        std::vector<uint8_t> payload(c.payload);
        for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7 + 3);
        std::vector<uint8_t> p = TcpPacket(ip, t, payload);
        // hl and th are the IP and TCP header lengths in bytes. The TCP checksum sits 16 bytes
        // into the TCP header.
        size_t hl = 20 + 4 * c.ipOptionWords, th = 20 + 4 * c.tcpOptionWords;
        uint32_t expected = Get16(p, hl + 16);
        std::vector<uint8_t> before = p;
        Put16(p, hl + 16, 0);
        // The payload is passed as its own pointer, which is null when there is none.
        EXC_CKCalculateTcpCkSum(p.data(), c.payload > 0 ? p.data() + hl + th : nullptr);
        EXPECT_EQ(Get16(p, hl + 16), expected) << c.name;
        EXPECT_EQ(p, before) << c.name << ": TTL and header checksum put back";

        /* The host-order variant: the caller swaps the total length around the call. */
        Put16(p, hl + 16, 0);
        // Swapping the total-length bytes turns the big-endian field into the other byte order for
        // the call. Swapping back afterwards lets the packet compare equal to before.
        std::swap(p[2], p[3]);
        uint16_t us = EXC_set_tcpcksum(p.data(), c.payload > 0 ? p.data() + hl + th : nullptr);
        std::swap(p[2], p[3]);
        EXPECT_EQ(AsWire(us), expected) << c.name;
        EXPECT_EQ(p, before) << c.name;
    }
}

/* A field of a TCP packet rewritten in place with an incremental update of the TCP checksum. */
TEST(Checksum, IncrementalUpdatesMatchAFullRecomputation)
{
    struct Case {
        const char* name;
        size_t off; /* field offset in the packet */
        bool bLong;
        uint32_t newValue; /* as on the wire (big-endian number) */
    };
    const Case cases[] = {
        {"source port", 20, false, 1024},          {"destination port", 22, false, 8080},
        {"port to the same value", 22, false, 80},  {"port to zero", 20, false, 0},
        {"port to ffff", 20, false, 0xffff},        {"sequence number", 24, true, 0xdeadbeef},
        {"ack number", 28, true, 0x00010001},       {"sequence to the same value", 24, true, 1000},
        {"source address (pseudo-header)", 12, true, Ip(192, 0, 2, 21)},
        {"destination address (pseudo-header)", 16, true, Ip(198, 51, 100, 7)},
    };
    for (const Case& c : cases) {
        // A default 20-byte IP header puts the TCP checksum at 36. Offsets 12 and 16 are the IP
        // addresses, 20 and 22 the ports, 24 the sequence number and 28 the ack number. The
        // 21-byte payload makes the length odd.
        std::vector<uint8_t> p = TcpPacket(IpFields{}, TcpFields{}, std::vector<uint8_t>(21, 0x5a));
        std::vector<uint8_t> orig = p;
        uint16_t usCk;
        // The old value, the new value and the checksum are all read raw from memory, so the
        // incremental functions see them in the same byte order.
        std::memcpy(&usCk, p.data() + 36, 2);
        if (c.bLong) {
            uint32_t ulOld;
            std::memcpy(&ulOld, p.data() + c.off, 4);
            Put32(p, c.off, c.newValue);
            uint32_t ulNew;
            std::memcpy(&ulNew, p.data() + c.off, 4);
            usCk = EXC_inc_cksum_long(ulOld, ulNew, usCk);
        } else {
            uint16_t usOld;
            std::memcpy(&usOld, p.data() + c.off, 2);
            Put16(p, c.off, c.newValue);
            uint16_t usNew;
            std::memcpy(&usNew, p.data() + c.off, 2);
            usCk = EXC_inc_cksum_short(usOld, usNew, usCk);
        }
        std::memcpy(p.data() + 36, &usCk, 2);
        EXPECT_EQ(Get16(p, 36), TcpCkSumOf(p)) << c.name;
        // The packet only equals the original in the same-value cases, and then the checksum must
        // not change at all.
        if (p == orig) {
            EXPECT_EQ(Get16(p, 36), Get16(orig, 36)) << c.name;
        }
    }
}

TEST(Checksum, ChangeAndBackRestoresTheChecksum)
{
    const uint16_t usCk = 0x1234;
    for (uint16_t usNew : {uint16_t{0}, uint16_t{1}, uint16_t{0x5000}, uint16_t{0xffff}}) {
        // Changing 0x0050 to usNew and back must return exactly the starting checksum.
        uint16_t usThere = EXC_inc_cksum_short(0x0050, usNew, usCk);
        EXPECT_EQ(EXC_inc_cksum_short(usNew, 0x0050, usThere), usCk) << usNew;
    }
    EXPECT_EQ(EXC_inc_cksum_short(7, 7, 0xBEEF), 0xBEEF);
    EXPECT_EQ(EXC_inc_cksum_long(7, 7, 0xBEEF), 0xBEEF);
}

}  // namespace
