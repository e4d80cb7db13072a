/* The log ring: formatter, trace rule, ring wrap, overflow, address text. */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "EXC_Executor.h"
#include "EXC_Log.h"
#include "EXC_Types.h"
#include "TH_Host.h"

namespace {

// Runs EXC_LogFormat into a line-sized stack buffer and builds the string from the returned
// length, so a full buffer with no terminator is read correctly; the overflow flag is handed back
// only when asked for.
std::string Format(const char* pszFormat, std::initializer_list<EXC_LogArg> args, int32_t* pbOverflow = nullptr)
{
    char ac[EXC_LOG_LINE_MAX];
    int32_t bOverflow = 0;
    uint32_t ulLen = EXC_LogFormat(ac, sizeof(ac), pszFormat, args.begin(), static_cast<uint32_t>(args.size()),
                                   &bOverflow);
    if (pbOverflow != nullptr) *pbOverflow = bOverflow;
    return std::string(ac, ulLen);
}

// W and T wrap an integer and a text through the EXC_MakeLogArg overloads, so each argument keeps
// its kind: a %s given a W prints nothing.
EXC_LogArg W(int32_t i) { return EXC_MakeLogArg(i); }
EXC_LogArg T(const char* psz) { return EXC_MakeLogArg(psz); }

// Worked octal cases: -1 prints as 8^11 - 1, eleven sevens, and INT_MIN as 8^11 - 2^31 =
// 6442450944, which is 6 times 8^10, hence 60000000000.
TEST(LogFormat, Conversions)
{
    struct Case {
        const char* name;
        const char* pszFormat;
        std::initializer_list<EXC_LogArg> args;
        const char* pszExpected;
    } const acases[] = {
        {"X negative is the 32-bit pattern", "%08X", {W(-1)}, "FFFFFFFF"},
        {"x writes upper case", "%x", {W(255)}, "FF"},
        {"x minimal digits", "%x", {W(0)}, "0"},
        {"X negative small", "%X", {W(-7)}, "FFFFFFF9"},
        {"s right-aligned", "%5s", {T("ab")}, "   ab"},
        {"s ignores the 0 flag", "%05s", {T("ab")}, "   ab"},
        {"s longer than width", "%2s", {T("abcd")}, "abcd"},
        {"u is signed", "%u", {W(-1)}, "-1"},
        {"d zero padding puts the sign first", "%04d", {W(-7)}, "-007"},
        {"d space padding puts the sign last", "%4d", {W(-7)}, "  -7"},
        {"space flag", "% 5d", {W(42)}, "   42"},
        {"width digits", "%10d", {W(123)}, "       123"},
        {"D like d", "%D", {W(-12)}, "-12"},
        {"d most negative", "%d", {W(INT_MIN)}, "-2147483648"},
        {"star width", "%*d", {W(5), W(42)}, "   42"},
        {"star width with zeros", "%0*X", {W(4), W(10)}, "000A"},
        {"negative star width pads nothing", "%*d", {W(-3), W(42)}, "42"},
        {"o positive", "%o", {W(8)}, "10"},
        {"o zero", "%o", {W(0)}, "0"},
        {"o negative is 8^11 minus magnitude", "%o", {W(-1)}, "77777777777"},
        {"o most negative", "%o", {W(INT_MIN)}, "60000000000"},
        {"c low byte", "%c", {W(0x141)}, "A"},
        {"two percent signs write nothing", "a%%b", {}, "ab"},
        {"l is skipped, d copied", "%ld %d", {W(5)}, "d 5"},
        {"minus is skipped, width copied", "%-5d|%d", {W(3)}, "5d|3"},
        {"dot is skipped", "%.2d", {W(3)}, "2d"},
        {"missing argument reads 0", "%d %s|", {}, "0 |"},
        {"non-text for s prints nothing", "[%s]", {W(1234)}, "[]"},
        {"percent at the end", "x%", {}, "x"},
        {"pointer prints its low 32 bits",
         "%X",
         {EXC_MakeLogArg(reinterpret_cast<int*>(static_cast<uintptr_t>(0x12345678)))},
         "12345678"},
    };
    for (const Case& c : acases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Format(c.pszFormat, c.args), c.pszExpected);
    }
}

TEST(LogFormat, StopsWhenTheBufferIsFull)
{
    std::string sLong(1500, 'a');
    int32_t bOverflow = 0;
    // 1500 characters are cut to exactly EXC_LOG_LINE_MAX with the flag set, a format exactly
    // EXC_LOG_LINE_MAX long fits with the flag clear, and a 2000-column width overflows by padding
    // alone.
    EXPECT_EQ(Format(sLong.c_str(), {}, &bOverflow), std::string(EXC_LOG_LINE_MAX, 'a'));
    EXPECT_EQ(bOverflow, 1);
    std::string sExact(EXC_LOG_LINE_MAX, 'b');
    EXPECT_EQ(Format(sExact.c_str(), {}, &bOverflow).size(), EXC_LOG_LINE_MAX);
    EXPECT_EQ(bOverflow, 0);
    EXPECT_EQ(Format("%2000d", {W(1)}, &bOverflow).size(), EXC_LOG_LINE_MAX);
    EXPECT_EQ(bOverflow, 1);
}

class LogRingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(TH_MakeExecutor(), 0);
        // Level 9 lets every EXC_LogPrint through, so each ring test starts from an executor that
        // writes.
        TH_Exec()->TraceLevel = 9;
        m_plog = plogTheZTLog;
        ASSERT_NE(m_plog->pucBuffer, nullptr);
    }
    void TearDown() override
    {
        // Every ring test must end with all locks released and no nesting violation.
        EXPECT_EQ(TH_LocksHeld(), 0u);
        EXPECT_EQ(TH_LockViolations(), 0u);
        TH_DestroyExecutor();
    }
    std::string At(uint32_t ulOffset, uint32_t ulLen)
    {
        return std::string(reinterpret_cast<char*>(m_plog->pucBuffer) + ulOffset, ulLen);
    }
    ExecutorLog* m_plog = nullptr;
};

TEST_F(LogRingTest, MessageWrapsAtTheEnd)
{
    // Five bytes from the end: 01234 fills the tail, 56789 goes to the start, the position becomes
    // 5 and the ring is marked wrapped.
    m_plog->ulPosition = EXC_LOG_SIZE - 5;
    EXC_LogPrint("0123456789");
    EXPECT_EQ(At(EXC_LOG_SIZE - 5, 5), "01234");
    EXPECT_EQ(At(0, 5), "56789");
    EXPECT_EQ(m_plog->bWrapped, 1u);
    EXPECT_EQ(m_plog->ulPosition, 5u);
}

TEST_F(LogRingTest, ExactFillLeavesPositionAtTheEndAndTheNextMessageWraps)
{
    m_plog->ulPosition = EXC_LOG_SIZE - 10;
    EXC_LogPrint("0123456789");
    // Filling to exactly EXC_LOG_SIZE does not wrap yet; the wrap is taken when the next message
    // starts, which then lands at offset 0.
    EXPECT_EQ(m_plog->ulPosition, EXC_LOG_SIZE);
    EXPECT_EQ(m_plog->bWrapped, 0u);
    EXC_LogPrint("ab");
    EXPECT_EQ(At(0, 2), "ab");
    EXPECT_EQ(m_plog->ulPosition, 2u);
    EXPECT_EQ(m_plog->bWrapped, 1u);
}

TEST_F(LogRingTest, PositionPastTheRingWrapsToTheStart)
{
    /* The ring lives in memory other processes share: a damaged position never aims the copy past the buffer. */
    m_plog->ulPosition = EXC_LOG_SIZE + 4000;
    // A position of EXC_LOG_SIZE + 4000 is treated like the end: the message is written from
    // offset 0.
    EXC_LogPrint("0123456789");
    EXPECT_EQ(At(0, 10), "0123456789");
    EXPECT_EQ(m_plog->ulPosition, 10u);
    EXPECT_EQ(m_plog->bWrapped, 1u);
}

TEST_F(LogRingTest, NothingWithoutBufferAtLevelZeroOrForAnEmptyMessage)
{
    EXC_LogPrint("");
    EXPECT_EQ(m_plog->ulPosition, 0u);
    TH_Exec()->TraceLevel = 0;
    EXC_LogPrint("x");
    EXPECT_EQ(m_plog->ulPosition, 0u);
    TH_Exec()->TraceLevel = 9;
    uint8_t* puc = m_plog->pucBuffer;
    m_plog->pucBuffer = nullptr;
    EXC_LogPrint("x");
    // The buffer is put back before the check so TearDown and later writes see the real ring.
    m_plog->pucBuffer = puc;
    EXPECT_EQ(m_plog->ulPosition, 0u);
}

TEST_F(LogRingTest, OverlongMessageIsCutAndReportedAfterTheLockIsReleased)
{
    std::string sLong(1500, 'z');
    EXC_LogPrint(sLong.c_str());
    // The 1500-byte message is cut to EXC_LOG_LINE_MAX and counted as one overflow; no lock is
    // held by then, and a short message after it adds no count.
    EXPECT_EQ(m_plog->ulPosition, EXC_LOG_LINE_MAX);
    EXPECT_EQ(TH_LogOverflows(), 1u);
    EXPECT_EQ(TH_LocksHeld(), 0u);
    EXC_LogPrint("short");
    EXPECT_EQ(TH_LogOverflows(), 1u);
}

// A positive trace level L writes levels 0 to L; with -9 only level 9 of those tried passes; level
// 0 writes nothing; a message with a category bit also needs that bit in ulLogMask.
TEST_F(LogRingTest, TraceRuleWithLevelsNegativeLevelsAndMask)
{
    struct Case {
        const char* name;
        int32_t iTraceLevel;
        int32_t iLevel;
        uint32_t ulMask;    /* executor's mask */
        uint32_t ulMsgBit;  /* 0: a message without category */
        bool bWritten;
    } const acases[] = {
        {"level 3 writes 0", 3, 0, ~0u, 0, true},
        {"level 3 writes 3", 3, 3, ~0u, 0, true},
        {"level 3 skips 4", 3, 4, ~0u, 0, false},
        {"level -9 writes 9", -9, 9, ~0u, 0, true},
        {"level -9 skips 5", -9, 5, ~0u, 0, false},
        {"level -9 skips 0", -9, 0, ~0u, 0, false},
        {"level 0 writes nothing", 0, 0, ~0u, 0, false},
        {"mask bit set", 9, 9, 0x40, 0x40, true},
        {"mask bit clear", 9, 9, ~0x40u, 0x40, false},
        {"mask bit clear at any level", 9, 0, 0, 0x40, false},
    };
    for (const Case& c : acases) {
        SCOPED_TRACE(c.name);
        // Reset each round so a nonzero position means this case wrote; the lockLog take count is
        // read first to prove a skipped trace never locks.
        m_plog->ulPosition = 0;
        TH_Exec()->TraceLevel = c.iTraceLevel;
        TH_Exec()->ulLogMask = c.ulMask;
        uint32_t ulLogTakes = TH_LockTakes(EXC_LOCK_LOG);
        if (c.ulMsgBit == 0) {
            EXC_TRACE(c.iLevel, "m%d\n", c.iLevel);
        } else {
            EXC_TRACEM(c.iLevel, c.ulMsgBit, "m%d\n", c.iLevel);
        }
        EXPECT_EQ(m_plog->ulPosition != 0, c.bWritten);
        /* A trace that does not pass never takes lockLog. */
        if (!c.bWritten) {
            EXPECT_EQ(TH_LockTakes(EXC_LOCK_LOG), ulLogTakes);
        }
    }
}

TEST_F(LogRingTest, EachTraceIsNumbered)
{
    // Traces get a [n] prefix numbered from 0 by ulMsgCount; EXC_LogPrint writes its text
    // unnumbered.
    EXC_TRACE(1, "first %s\n", "one");
    EXC_TRACE(1, "second\n");
    EXPECT_EQ(TH_LogText(), "[0]first one\n[1]second\n");
    EXPECT_EQ(m_plog->ulMsgCount, 2u);
    EXC_LogPrint("plain\n");
    EXPECT_EQ(TH_LogText(), "[0]first one\n[1]second\nplain\n");
}

TEST_F(LogRingTest, RingTextAfterManyWrapsKeepsTheNewestMessages)
{
    // 20000 lines of 9 bytes, 180000 in all, overrun the ring; TH_LogText returns exactly
    // EXC_LOG_SIZE bytes ending with the last line written.
    for (int i = 0; i < 20000; i++) EXC_LogPrint("%08d\n", i);
    std::string s = TH_LogText();
    EXPECT_EQ(s.size(), EXC_LOG_SIZE);
    EXPECT_EQ(s.substr(s.size() - 9), "00019999\n");
    EXPECT_EQ(m_plog->bWrapped, 1u);
}

TEST(LogAddress, DottedTextOfTheWireOrderBytes)
{
    struct Case {
        uint32_t ulAddr;
        const char* psz;
    } const acases[] = {
        {EXC_WireAddr(192, 0, 2, 1), "192.0.2.1"},
        {EXC_WireAddr(255, 255, 255, 255), "255.255.255.255"},
        {0, "0.0.0.0"},
        {EXC_LOOPBACK_WIRE, "127.0.0.1"},
    };
    // inet_ntoa takes the address as built by EXC_WireAddr from its four octets and prints them in
    // that order.
    for (const Case& c : acases) EXPECT_STREQ(inet_ntoa(c.ulAddr), c.psz);
    /* One static buffer: the next call overwrites the text. */
    char* psz = inet_ntoa(EXC_WireAddr(10, 0, 0, 1));
    // The return value is ignored: only the overwrite of the first pointer's text is tested.
    inet_ntoa(EXC_WireAddr(10, 0, 0, 2));
    EXPECT_STREQ(psz, "10.0.0.2");
}

} // namespace
