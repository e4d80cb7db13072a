/* Content patterns: parse and print back, refusals with the pool unchanged, matching against requests. */
#include <gtest/gtest.h>

#include <string>

#include "EXC_ClientData.h"
#include "EXC_MemoryPool.h"
#include "EXC_PatternNode.h"
#include "config_fixture.h"

namespace {

class PatternTest : public ConfigFixture {
protected:
    // Hands the parser a cursor into the string's characters with 0 as the second argument; a
    // refused text comes back as null.
    static PatternNode* Parse(const std::string& text)
    {
        const char* pc = text.c_str();
        return EXC_PNCreatePatternNode(&pc, 0);
    }
    // Formats into a fixed 512-byte stack buffer and copies the result into a std::string, so the
    // caller never holds the buffer.
    static std::string Print(const PatternNode* ppn)
    {
        char buf[512];
        EXC_PNFormatPatternNode(ppn, buf, sizeof(buf));
        return buf;
    }
};

// One parse case: the text and the exact printed form expected, where null means the parse must be
// refused.
struct ParseCase {
    const char* name;
    std::string text;
    const char* printed; /* null: refused */
};

TEST_F(PatternTest, ParsesAndPrintsBackOrRefuses)
{
    // Keys and values one short of and at 40 characters; the 40-character ones must be refused,
    // and the 39-character pair must parse.
    const std::string key39(39, 'k'), key40(40, 'k'), val39(39, 'v'), val40(40, 'v');
    const ParseCase cases[] = {
        {"leaf", "Method=GET", "Method=GET"},
        {"chains group from the left", "Method=GET&URI=/x|Host=h", "((Method=GET&URI=/x)|Host=h)"},
        {"not takes the operators after its leaf", "!Method=GET|Method=HEAD", "(!(Method=GET|Method=HEAD))"},
        {"a grouped not is an operand", "(!a=1)&b=2", "((!a=1)&b=2)"},
        {"right group takes what follows", "x=1&(a=1)|b=2", "(x=1&(a=1|b=2))"},
        {"group on the left", "(URI=/a*&Method=POST)|Host=b", "((URI=/a*&Method=POST)|Host=b)"},
        {"escaped equals", "Cookie=*user\\=12*", "Cookie=*user\\=12*"},
        {"escaped and", "URI=/a\\&b", "URI=/a\\&b"},
        {"spaces are characters", "X Y=a b", "X Y=a b"},
        {"nested groups", "((a=1))", "a=1"},
        {"39-character key and value", key39 + "=" + val39, nullptr},
        {"doubled and", "Method=GET&&URI=/x", nullptr},
        {"mixed double", "Method=GET&|URI=/x", nullptr},
        {"operator first", "&Method=GET", nullptr},
        {"empty value", "Method=", nullptr},
        {"empty key", "=GET", nullptr},
        {"missing close", "(Method=GET", nullptr},
        {"stray close", "Method=GET)", nullptr},
        {"forbidden key character", "Me(thod=GET", nullptr},
        {"wildcard in key", "Me*=GET", nullptr},
        {"second equals", "Method=GET=x", nullptr},
        {"text after a group", "(Method=GET)Host=h", nullptr},
        {"text after a nested group", "x=1&(a=1)b=2", nullptr},
        {"40-character key", key40 + "=v", nullptr},
        {"40-character value", "k=" + val40, nullptr},
        {"trailing backslash", "Method=a\\", nullptr},
        {"key without equals", "Method", nullptr},
        {"empty", "", nullptr},
        {"lone not", "!", nullptr},
        {"empty group", "()", nullptr},
        {"trailing operator", "a=b|", nullptr},
        {"longer than the rule's field", "k=" + std::string(98, 'v').replace(30, 3, "&a="), nullptr},
    };
    // Pool use is sampled once, and after every case it must be back at this count, so a refusal
    // part way through building a tree has to return what it took.
    const uint32_t ulBefore = InUse(pexec->mpPatternNodes);
    for (const ParseCase& c : cases) {
        PatternNode* ppn = Parse(c.text);
        // This case has a null printed form but must still parse; only its round trip is checked,
        // not an exact printed text.
        const bool bLongOk = std::string(c.name) == "39-character key and value";
        if (c.printed == nullptr && !bLongOk) {
            EXPECT_EQ(ppn, nullptr) << c.name;
        } else {
            ASSERT_NE(ppn, nullptr) << c.name;
            const std::string printed = Print(ppn);
            if (!bLongOk) {
                EXPECT_EQ(printed, c.printed) << c.name;
            }
            /* The printed form parses to the same tree. */
            PatternNode* ppnAgain = Parse(printed);
            ASSERT_NE(ppnAgain, nullptr) << c.name;
            EXPECT_EQ(Print(ppnAgain), printed) << c.name;
            EXC_PNDestroyPatternNode(ppnAgain);
        }
        // Also runs for refused cases, with a null node, before the pool count is compared.
        EXC_PNDestroyPatternNode(ppn);
        EXPECT_EQ(InUse(pexec->mpPatternNodes), ulBefore) << c.name << ": every node back in the pool";
    }
}

TEST_F(PatternTest, KeyNumbersByExactLengthAndCase)
{
    EXPECT_EQ(EXC_PNGetKeyNum("Method", 6), EXC_PN_KEY_METHOD);
    EXPECT_EQ(EXC_PNGetKeyNum("URI", 3), EXC_PN_KEY_URI);
    EXPECT_EQ(EXC_PNGetKeyNum("Version", 7), EXC_PN_KEY_VERSION);
    EXPECT_EQ(EXC_PNGetKeyNum("Host", 4), EXC_PN_KEY_HOST);
    // The lookup is exact in case and length: 'method' and 'Hostname' both fall through to the
    // header key.
    EXPECT_EQ(EXC_PNGetKeyNum("method", 6), EXC_PN_KEY_HEADER);
    EXPECT_EQ(EXC_PNGetKeyNum("Hostname", 8), EXC_PN_KEY_HEADER);
}

struct MatchCase {
    const char* name;
    const char* uri;
    const char* headers; /* header lines, each ending in \r\n */
    const char* pattern;
    int32_t expected;
};

TEST_F(PatternTest, MatchesRequests)
{
    // Shared header block: a Host line, a Cookie holding the text matched with an escaped equals,
    // and a header whose value holds bytes above 127.
    const char* std = "Host: www.example\r\nCookie: a=1; user=12x\r\nX-Bin: \xE9t\xE9\r\n";
    // A leading wildcard matches up to the first place its following text occurs and does not
    // retry later ones. For example, 'abab' against '*b' finds b at index 1, leaves 'ab' unmatched
    // and gives 0. 'aaab' against '*aab' still finds the run starting at index 1.
    const MatchCase cases[] = {
        {"method", "/", std, "Method=GET", 1},
        {"method case", "/", std, "Method=get", 0},
        {"lower-case key is a header name", "/", std, "method=GET", 0},
        {"wildcard end matches empty rest", "/a", std, "URI=/a*", 1},
        {"wildcard end matches more", "/abc", std, "URI=/a*", 1},
        {"leading wildcard, exact", "b", std, "URI=*b", 1},
        {"leading wildcard, prefix", "ab", std, "URI=*b", 1},
        {"first occurrence is kept", "abab", std, "URI=*b", 0},
        {"run after wildcard", "xab", std, "URI=*ab", 1},
        {"overlapping run", "aaab", std, "URI=*aab", 1},
        {"literal must fill the subject", "/abc", std, "URI=/ab", 0},
        {"escaped and matches", "/a&b", std, "URI=/a\\&b", 1},
        {"header prefix and escapes", "/", std, "Cookie=*user\\=12*", 1},
        {"header name prefix", "/", std, "Coo=*a\\=1*", 1},
        {"bytes above 127", "/", std, "X-Bin=*t\xE9", 1},
        {"bytes above 127, literal", "/", std, "X-Bin=\xE9*", 1},
        {"host", "/", std, "Host=www.*", 1},
        {"version", "/", std, "Version=HTTP/1.1", 1},
        {"and", "/x", std, "Method=GET&URI=/x", 1},
        {"and fails on right", "/y", std, "Method=GET&URI=/x", 0},
        {"or", "/y", std, "URI=/x|Host=www.example", 1},
        {"not", "/", std, "!Method=GET", 0},
        {"no host header: false", "/", "Cookie: a\r\n", "Host=*", 0},
        {"no host header: a name beginning with Host", "/", "Hostname: h2\r\n", "Host=h2", 1},
        {"missing header", "/", std, "Referer=*", 0},
    };
    for (const MatchCase& c : cases) {
        // Request line with the case's URI and HTTP/1.1, then the case's header lines, then the
        // blank line that ends the headers.
        const std::string request = std::string("GET ") + c.uri + " HTTP/1.1\r\n" + c.headers + "\r\n";
        ClientData cd;
        ASSERT_EQ(EXC_CDparseHTTPText(&cd, request.c_str(), 0), 0) << c.name;
        PatternNode* ppn = Parse(c.pattern);
        ASSERT_NE(ppn, nullptr) << c.name;
        // 1 means the request matches the pattern and 0 that it does not.
        EXPECT_EQ(EXC_PNPatternMatch(ppn, &cd), c.expected) << c.name;
        EXC_PNDestroyPatternNode(ppn);
    }
}

TEST_F(PatternTest, WithoutARequestLeavesFailAndNegationsHold)
{
    PatternNode* ppnLeaf = Parse("Method=GET");
    PatternNode* ppnNot = Parse("!Method=GET");
    // With no request a leaf gives 0, its negation flips that to 1, and a null pattern gives 0.
    EXPECT_EQ(EXC_PNPatternMatch(ppnLeaf, nullptr), 0);
    EXPECT_EQ(EXC_PNPatternMatch(ppnNot, nullptr), 1);
    EXPECT_EQ(EXC_PNPatternMatch(nullptr, nullptr), 0);
    EXC_PNDestroyPatternNode(ppnLeaf);
    EXC_PNDestroyPatternNode(ppnNot);
}

TEST_F(PatternTest, ExhaustedPoolRefusesAndGivesBack)
{
    /* Take every free node so the parse runs dry half way. */
    std::vector<PoolElement*> taken = TakeAll(&pexec->mpPatternNodes);
    // One node is given back, so the parse of a=1&b=2, which needs more than one node, gets its
    // first node and then runs dry.
    EXC_MPFreeMemoryPoolElement(taken.back());
    taken.pop_back();
    const uint32_t ulBefore = InUse(pexec->mpPatternNodes);
    EXPECT_EQ(Parse("a=1&b=2"), nullptr);
    // The node the failed parse did take must be back in the pool.
    EXPECT_EQ(InUse(pexec->mpPatternNodes), ulBefore);
    for (PoolElement* p : taken) EXC_MPFreeMemoryPoolElement(p);
}

}  // namespace
