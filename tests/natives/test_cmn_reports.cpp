// Report texts from records built byte by byte; the echo request and reply checks; interface names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CMNReports.h"
#include "CMNRunProgram.h"
#include "CMNSocketInterfaceImp.h"
#include "command_offsets.h"

namespace {

// A UCB that starts zeroed and is filled in byte by byte at the offsets from command_offsets.h, so
// each report reads only the fields a test sets. Put32 and Put16 copy the value in host byte order
// through memcpy, and the offset must leave room for the whole value inside the UCB.
struct Record {
    UCB ucb{};
    void Put32(size_t ulAt, uint32_t ul) { std::memcpy(reinterpret_cast<uint8_t*>(&ucb) + ulAt, &ul, 4); }
    void Put16(size_t ulAt, uint16_t us) { std::memcpy(reinterpret_cast<uint8_t*>(&ucb) + ulAt, &us, 2); }
    void Put8(size_t ulAt, uint8_t uc) { reinterpret_cast<uint8_t*>(&ucb)[ulAt] = uc; }
    /* A dotted address in network order at ulAt. */
    void PutAddr(size_t ulAt, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
    {
        // The bytes are stored in the order given, so a.b.c.d is in network order on any host.
        uint8_t auc[4] = {a, b, c, d};
        std::memcpy(reinterpret_cast<uint8_t*>(&ucb) + ulAt, auc, 4);
    }
};

// Takes ownership of a report text from malloc, frees it and returns a copy. A null result becomes
// the empty string, so a failed report fails the comparison instead of crashing.
std::string Take(char* psz)
{
    std::string s = psz != nullptr ? psz : "";
    std::free(psz);
    return s;
}

// Both affinity reports are expected to begin with this banner. Its four newlines and the mask and
// count lines make the six leading lines counted below.
const char kAffinityBanner[] =
    "AFFINITY COMMANDS SHOULD BE USED FOR DEBUGGING\nPURPOSES ONLY.  THESE ARE UNSUPPORTED COMMANDS.\n"
    "THESE COMMANDS HAVE NOT BEEN EXTENSIVELY TESTED.\n\n";

TEST(CmnReports, AffinitySslRecordsAndTheirAges)
{
    auto* pr = new Record;
    pr->Put32(AffinityInfoOff::kTimeNow, 1000);
    pr->Put32(AffinityInfoOff::kStickyMask, 0xFFFFFF00);
    pr->Put16(AffinityInfoOff::kAffinityType, 2);  // SSL session-ID affinity
    pr->Put32(AffinityInfoOff::kDetailOrCount, 2); // records
    // Item 0: server 192.0.2.21, age stamp 990, ID 3 bytes.
    const uint32_t item0 = AffinityInfoOff::kItems, item1 = item0 + AffinityDumpOff::kSize;
    pr->PutAddr(item0 + AffinityDumpOff::kServerAddr, 192, 0, 2, 21);
    // The age printed is the time now minus this stamp: 1000 - 990 = 10. Item 1 keeps stamp 0 and
    // shows age 0, not 1000.
    pr->Put32(item0 + AffinityDumpOff::kAge, 990);
    pr->Put16(item0 + AffinityDumpOff::kSslIdLength, 3);
    // The three ID bytes are printed as upper-case hex with no separators: AB01FF.
    pr->Put8(item0 + AffinityDumpOff::kSslId, 0xAB);
    pr->Put8(item0 + AffinityDumpOff::kSslId + 1, 0x01);
    pr->Put8(item0 + AffinityDumpOff::kSslId + 2, 0xFF);
    // Item 1: age stamp 0 shows 0, no ID.
    pr->PutAddr(item1 + AffinityDumpOff::kServerAddr, 192, 0, 2, 22);
    int iSize = 0;
    EXPECT_EQ(Take(CMN_AffinityReport(&pr->ucb, true, &iSize)),
              std::string(kAffinityBanner) +
                  "Sticky client address mask = 0xFFFFFF00\nNumber of affinity records = 2\n"
                  "ServerAddr - Age - Len - ID \n192.0.2.21 - 10 - 3 - AB01FF\n192.0.2.22 - 0 - 0 - \n");
    // Without detail, the report stops after the count line: no heading and no items.
    EXPECT_EQ(Take(CMN_AffinityReport(&pr->ucb, false, &iSize)),
              std::string(kAffinityBanner) +
                  "Sticky client address mask = 0xFFFFFF00\nNumber of affinity records = 2\n");
    delete pr;
}

TEST(CmnReports, AffinityCountBeyondTheRecordIsBounded)
{
    auto* pr = new Record;
    // A count far larger than the record can hold. The report must stop at the last item that fits
    // inside the UCB.
    pr->Put32(AffinityInfoOff::kDetailOrCount, 0xFFFFFFFF);
    int iSize = 0;
    std::string s = Take(CMN_AffinityReport(&pr->ucb, true, &iSize));
    size_t ulLines = 0;
    for (char c : s) ulLines += c == '\n';
    // 1142 is the number of items this test expects the record to hold.
    EXPECT_EQ(ulLines, 6u + 1u + 1142u);  // banner and two lines, heading, one line per item the record holds
    delete pr;
}

TEST(CmnReports, ConnectionLineWithStates)
{
    auto* pr = new Record;
    pr->Put32(ConnectionInfoOff::kCount, 1);
    pr->Put32(ConnectionInfoOff::kBufferedPackets, 4);
    pr->Put32(ConnectionInfoOff::kTimeNow, 500);
    const uint32_t rec = ConnectionInfoOff::kItems;
    pr->PutAddr(rec + ConnectionDumpOff::kClusterAddr, 192, 0, 2, 100);
    pr->PutAddr(rec + ConnectionDumpOff::kClientAddr, 198, 51, 100, 7);
    pr->Put8(rec + ConnectionDumpOff::kClusterPort, 0x00);
    pr->Put8(rec + ConnectionDumpOff::kClusterPort + 1, 80);  // cluster port 80 in network order
    pr->Put8(rec + ConnectionDumpOff::kClientPort, 0x9C);
    pr->Put8(rec + ConnectionDumpOff::kClientPort + 1, 0x40);  // client port 40000
    // The age is 500 - 470 = 30 seconds, as the expected line shows.
    pr->Put32(rec + ConnectionDumpOff::kTs, 470);
    pr->PutAddr(rec + ConnectionDumpOff::kServerAddr, 192, 0, 2, 21);
    pr->Put8(rec + ConnectionDumpOff::kFlags, 0x1);
    // States 3 and 4 are printed as SNRCV and ESTBD, and flag 1 is printed as 0x01.
    pr->Put8(rec + ConnectionDumpOff::kPreviousTcpState, 3);
    pr->Put8(rec + ConnectionDumpOff::kCurrentTcpState, 4);
    int iSize = 0;
    std::string s = Take(CMN_ConnectionReport(&pr->ucb, true, &iSize));
    // Only this substring is checked, so any text around it in the report is not compared.
    EXPECT_NE(s.find("Number of connection records = 1\nNum nps = 4\n"
                     "ClientAddr ClientPort - ClusAddr ClusPort - ServerAddr - State PrevState CurrState - age(sec)\n"
                     "198.51.100.7 40000 - 192.0.2.100 80 - 192.0.2.21 - 0x01 SNRCV ESTBD 30\n"),
              std::string::npos)
        << s;
    delete pr;
}

TEST(CmnReports, CounterLines)
{
    auto* pr = new Record;
    using namespace XMiscReportOff;
    pr->Put32(kPrimary, 7);                      // primary CntRcv
    // Counters lie kCounterSize apart. Index 12 of the backup block is printed as Timer2.
    pr->Put32(kBackup + 12 * kCounterSize, 255); // backup Timer2
    pr->Put32(kDebug + 14 * kCounterSize, 2);
    pr->Put32(kDebug + 15 * kCounterSize, 3);
    // Debug counters 14 and 15 (2 + 3) appear summed as CntNpsInTotal 5. All ones is printed as
    // signed -1 and as hex.
    pr->Put32(kDebug + 26 * kCounterSize, 0xFFFFFFFF);
    int iSize = 0;
    std::string s = Take(CMN_CounterReport(&pr->ucb, &iSize));
    // rfind from position 0 returns 0 only when the text starts with the heading.
    EXPECT_EQ(s.rfind("XMISC COMMAND SHOULD BE USED FOR DEBUGGING\n", 0), 0u);
    EXPECT_NE(s.find("Primary FSM:\n  CntRcv ............ 7 (0x00000007)\n"), std::string::npos);
    EXPECT_NE(s.find("  Timer2 ............ 255 (0x000000FF)\nMisc debug:\n"), std::string::npos);
    EXPECT_NE(s.find(" (CntNpsInTotal ..... 5)         \n"), std::string::npos);
    EXPECT_NE(s.find("  Arg26.............. -1 (0xFFFFFFFF)\n"), std::string::npos);
    delete pr;
}

TEST(CmnPing, RequestChecksumsToZero)
{
    uint8_t auc[CMN_PING_SIZE];
    // The request is expected to hold type 8 in byte 0, and id 1 and sequence 1 big-endian in
    // bytes 4-5 and 6-7. With its checksum field set, the one's-complement sum over the whole
    // buffer comes to 0.
    CMN_BuildPing(auc, 1, 1);
    EXPECT_EQ(auc[0], 8);
    EXPECT_EQ(auc[5], 1);
    EXPECT_EQ(auc[7], 1);
    EXPECT_EQ(EXC_naive_cksum(auc, sizeof(auc), nullptr), 0);
}

TEST(CmnPing, OnlyEchoRepliesWithTheirIdAndSequence)
{
    // 0x45 means IPv4 with a header of five words (20 bytes). The source address is at bytes
    // 12-15, so the ICMP part starts at byte 20, with its id at 24-25 and sequence at 26-27.
    uint8_t auc[48] = {0x45};
    auc[12] = 192, auc[13] = 0, auc[14] = 2, auc[15] = 20;
    auc[20] = 0;                      // echo reply
    auc[24] = 0x12, auc[25] = 0x34;  // id
    auc[27] = 9;                      // sequence
    uint32_t ulSource = 0;
    EXPECT_TRUE(CMN_IsEchoReply(auc, sizeof(auc), 0x1234, 9, &ulSource));
    EXPECT_EQ(std::memcmp(&ulSource, auc + 12, 4), 0);
    // A sequence of -1 matches any sequence.
    EXPECT_TRUE(CMN_IsEchoReply(auc, sizeof(auc), 0x1234, -1, &ulSource));
    EXPECT_FALSE(CMN_IsEchoReply(auc, sizeof(auc), 0x1234, 8, &ulSource));
    EXPECT_FALSE(CMN_IsEchoReply(auc, sizeof(auc), 0x1235, -1, &ulSource));
    // 27 bytes cut off the sequence's second byte.
    EXPECT_FALSE(CMN_IsEchoReply(auc, 27, 0x1234, -1, &ulSource));  // cut short
    auc[20] = 8;
    EXPECT_FALSE(CMN_IsEchoReply(auc, sizeof(auc), 0x1234, -1, &ulSource));  // a request
    auc[20] = 0;
    // A header length of 15 words is 60 bytes, past the 48-byte packet.
    auc[0] = 0x4F;  // a header longer than the packet
    EXPECT_FALSE(CMN_IsEchoReply(auc, sizeof(auc), 0x1234, -1, &ulSource));
}

TEST(CmnInterfaceName, Table)
{
    // Fifteen characters are accepted and sixteen are refused. Letters, digits and the characters
    // : . - _ pass, while empty names, spaces, slashes, newlines and shell characters are refused.
    for (const char* psz : {"eth0", "eth0:1", "br-lan.5", "veth_a", "abcdefghijklmno"})
        EXPECT_TRUE(CMN_IsInterfaceName(psz)) << psz;
    for (const char* psz : {"", "eth0;reboot", "eth0 up", "$(x)", "a/b", "abcdefghijklmnop", "eth0\n"})
        EXPECT_FALSE(CMN_IsInterfaceName(psz)) << psz;
}

TEST(CmnSystemCommand, WordsThroughAPipeBoundedByTheAnswer)
{
    char szAnswer[1000];
    // The command's exit status is returned. Its words are copied with one space after each, so
    // the double space collapses.
    EXPECT_EQ(CMN_systemCommand("echo one  two; exit 4", szAnswer), 4);
    EXPECT_STREQ(szAnswer, "one two ");
    EXPECT_EQ(CMN_systemCommand("i=0; while [ $i -lt 600 ]; do echo word; i=$((i+1)); done", szAnswer), 0);
    // Each word takes five bytes with its space. 199 words use 995 bytes, and a 200th would leave
    // no room for the terminator in 1000.
    EXPECT_EQ(std::strlen(szAnswer), 995u);  // 199 words of 5 bytes fit before the end
}

}  // namespace
