/* Wire headers and their field accessors: headers built byte by byte from the offset tables, read back in host order. */
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "EXC_PacketStorage.h"

namespace {

TEST(PacketStorage, AccessorsReadEveryFieldAtItsOffset)
{
    /* IPv4 header with one option word, then a TCP header, then a UDP header on its own. */
    std::vector<uint8_t> ip = {0x46, 0x10, 0x05, 0xDC, 0xBE, 0xEF, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00,
                               192,  0,    2,    10,   192,  0,    2,    100,  1,    1,    1,    1};
    std::vector<uint8_t> tcp = {0x9C, 0x40, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 2, 0x80, 0x18, 0x20, 0x00, 0xAB, 0xCD, 0x00, 0x07};
    std::vector<uint8_t> packet = ip;
    packet.insert(packet.end(), tcp.begin(), tcp.end());
    const uint8_t* p = packet.data();
    EXPECT_EQ(EXC_PHGetIpHdrLen(p), 24u);
    EXPECT_EQ(EXC_PHGetIpTotLenHostOrd(p), 1500);
    EXPECT_EQ(EXC_PHGetIpIdHostOrd(p), 0xBEEF);
    uint8_t* t = EXC_PHGetTcpHdrFromIpHdr(packet.data());
    EXPECT_EQ(t, packet.data() + 24);
    EXPECT_EQ(EXC_PHGetTcpSrcPortHostOrd(t), 40000);
    EXPECT_EQ(EXC_PHGetTcpDstPortHostOrd(t), 80);
    EXPECT_EQ(EXC_PHGetTcpWindowHostOrd(t), 0x2000);
    EXPECT_EQ(EXC_PHGetTcpUrp(t), 7);
    EXPECT_EQ(EXC_PHGetTcpHdrLen(t), 32u);

    std::vector<uint8_t> udp = {0x14, 0xE9, 0x00, 0x35, 0x00, 0x1C, 0x12, 0x34};
    EXPECT_EQ(EXC_PHGetUdpSrcPortHostOrd(udp.data()), 5353);
    EXPECT_EQ(EXC_PHGetUdpDstPortHostOrd(udp.data()), 53);
    EXPECT_EQ(EXC_PHGetUdpLenHostOrd(udp.data()), 28);

    /* Fields as they stand in memory, at any alignment. */
    std::vector<uint8_t> odd = {0, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(EXC_PHRead32(odd.data() + 1), EXC_Htonl(0x11223344u));
    EXC_PHWrite16(odd.data() + 1, EXC_Htons(0xA1B2));
    EXPECT_EQ(odd[1], 0xA1);
    EXPECT_EQ(odd[2], 0xB2);
}

}  // namespace
