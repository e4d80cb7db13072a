/* Server sets: membership and cursor fix-ups, the weight summary, round robin, URI hash and passive cookie. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EXC_ClientData.h"
#include "EXC_MemoryPool.h"
#include "EXC_Rule.h"
#include "EXC_ServerSet.h"
#include "config_fixture.h"

namespace {

// The fixture owns a zeroed Rule whose set is initialised against the port. TearDown deletes that
// set so its links go back to the pool before the base teardown. Tests that delete the set call
// EXC_SSInit again so the TearDown delete still finds a valid set.
class ServerSetTest : public ConfigFixture {
protected:
    void SetUp() override
    {
        ConfigFixture::SetUp();
        std::memset(&rule, 0, sizeof(rule));
        rule.pport = pport;
        EXC_SSInit(&rule.ss, &rule);
        pss = &rule.ss;
    }
    void TearDown() override
    {
        EXC_SSDelete(pss);
        ConfigFixture::TearDown();
    }
    // Returns the server rather than the link, so AddServer and Link can be chained.
    Server* Link(Server* ps)
    {
        ServerLink* pl = nullptr;
        EXPECT_EQ(EXC_SSInsertServerLink(pss, ps, &pl), EXC_OK);
        return ps;
    }
    std::vector<uint32_t> Order() const
    {
        std::vector<uint32_t> keys;
        for (ServerLink* pl = pss->plinkHead; pl != nullptr; pl = pl->plinkNext) keys.push_back(pl->pserver->ulServerIdKey);
        return keys;
    }
    // One character per pick: the server's key, or '-' when the choice does not return 1. Keys
    // stay single digits here.
    std::string Rounds(int n, int32_t bLocal = 0)
    {
        std::string s;
        for (int i = 0; i < n; i++) {
            Server* ps = nullptr;
            s += EXC_SSChooseServerRoundRobin(pss, &ps, bLocal) == 1 ? std::to_string(ps->ulServerIdKey) : "-";
        }
        return s;
    }
    Rule rule;
    ServerSet* pss = nullptr;
};

TEST_F(ServerSetTest, MembershipKeepsTheSummaryAndCodes)
{
    const uint32_t ulBefore = InUse(pexec->mpServerLinks);
    EXPECT_EQ(pss->bAllZero, 1);
    // An empty set reports all-zero weights and half the port's weight bound as its maximum.
    EXPECT_EQ(pss->lMaxWeight, pport->sWeightBound / 2);
    Server* a = Link(AddServer(1, 3));
    Server* b = Link(AddServer(2, 0));
    Server* c = Link(AddServer(3, 5, EXC_SERVER_REMOTE));
    EXPECT_EQ(Order(), (std::vector<uint32_t>{3, 2, 1})) << "newest first";
    EXPECT_EQ(pss->ulNumServers, 3u);
    // Server 2 has weight 0 and is counted as down. Servers 1 and 2 are the locals, and remote
    // server 3 supplies the maximum of 5.
    EXPECT_EQ(pss->ulNumNodesDown, 1u);
    EXPECT_EQ(pss->ulNumNodesLocal, 2u);
    EXPECT_EQ(pss->lMaxWeight, 5);
    EXPECT_EQ(pss->bAllZero, 0);
    EXPECT_EQ(pss->bAllLocalsZero, 0);
    ServerLink* pl = nullptr;
    EXPECT_EQ(EXC_SSInsertServerLink(pss, a, &pl), EXC_ERR_LINK_EXISTS);
    EXPECT_EQ(pl, nullptr);
    EXPECT_EQ(EXC_SSSelectServerLink(pss, b, &pl), EXC_OK);
    EXPECT_EQ(pl->pserver, b);
    EXPECT_EQ(EXC_SSDeleteServerLink(pss, a), EXC_OK);
    EXPECT_EQ(EXC_SSDeleteServerLink(pss, a), EXC_ERR_NO_SERVER_LINK);
    EXPECT_EQ(EXC_SSSelectServerLink(pss, a, &pl), EXC_ERR_NO_SERVER_LINK);
    EXPECT_EQ(pss->ulNumNodesLocal, 1u);
    // After server 1 goes, the only local is server 2, with weight 0.
    EXPECT_EQ(pss->bAllLocalsZero, 1) << "the local left has weight 0";
    /* A weight change reaches the set through the port's recomputation. */
    SetWeight(c, 0);
    // This rule is not in the port's list, so the port does not recompute its set and the test
    // calls EXC_SSSetMaxWeight itself.
    EXC_SSSetMaxWeight(pss); /* the port does this for the sets of its rules */
    EXPECT_EQ(pss->bAllZero, 1);
    EXPECT_EQ(pss->ulNumNodesDown, 2u);
    EXPECT_EQ(EXC_SSDelete(pss), EXC_OK);
    EXPECT_EQ(InUse(pexec->mpServerLinks), ulBefore) << "every link back in the pool";
    // Re-initialised so TearDown can delete it again.
    EXC_SSInit(pss, &rule);
}

TEST_F(ServerSetTest, NoLinkElementIsRefused)
{
    // Every link element is taken from the pool first. The insert then fails without changing the
    // set, and the elements are returned afterwards.
    std::vector<PoolElement*> taken = TakeAll(&pexec->mpServerLinks);
    ServerLink* pl = nullptr;
    EXPECT_EQ(EXC_SSInsertServerLink(pss, AddServer(1, 1), &pl), EXC_ERR_LINK_NO_ELEMENT);
    EXPECT_EQ(pss->ulNumServers, 0u);
    for (PoolElement* p : taken) EXC_MPFreeMemoryPoolElement(p);
}

TEST_F(ServerSetTest, RoundRobinByWeightAndCursorFixUps)
{
    Server* a = Link(AddServer(1, 1));
    Link(AddServer(2, 2));
    Link(AddServer(3, 3, EXC_SERVER_REMOTE));
    /* Links are 3, 2, 1: level 3 takes 3; level 2 takes 3, 2; level 1 takes all. */
    EXPECT_EQ(Rounds(12), "332321332321");
    // Local-only leaves servers 2 and 1: level 2 takes 2, and level 1 takes 2 and 1.
    EXPECT_EQ(Rounds(3, 1), "221") << "local-only skips the remote server";

    /* Deleting the cursor's link moves the cursor to its successor. */
    Server* ps = nullptr;
    ASSERT_EQ(EXC_SSChooseServerRoundRobin(pss, &ps, 0), 1);
    ServerLink* plCursor = pss->pserverNextLoginNode;
    ASSERT_NE(plCursor, nullptr);
    ServerLink* plAfter = plCursor->plinkNext;
    ASSERT_EQ(EXC_SSDeleteServerLink(pss, plCursor->pserver), EXC_OK);
    // The cursor moves to the successor of the deleted link, or to the head when there is none.
    EXPECT_EQ(pss->pserverNextLoginNode, plAfter != nullptr ? plAfter : pss->plinkHead);

    /* Deleting the last link while the cursor is on it moves the cursor to the head. */
    ServerLink* plLast = pss->plinkHead;
    while (plLast->plinkNext != nullptr) plLast = plLast->plinkNext;
    pss->pserverNextLoginNode = plLast;
    ASSERT_EQ(EXC_SSDeleteServerLink(pss, plLast->pserver), EXC_OK);
    EXPECT_EQ(pss->pserverNextLoginNode, pss->plinkHead);

    /* Going down and coming up: the port recomputes the set; the choice follows the weights. */
    EXC_SSDelete(pss);
    EXC_SSInit(pss, &rule);
    Link(a);
    Server* b = Link(AddServer(4, 1));
    EXC_PMarkServerDown(pport, b);
    // EXC_PMarkServerDown does not reach this rule's set, which is outside the port's list, so the
    // set is recomputed by hand.
    EXC_SSSetMaxWeight(pss);
    EXPECT_EQ(pss->ulNumNodesDown, 1u);
    EXPECT_EQ(Rounds(3), "111");
    EXC_PMarkServerUp(pport, b);
    EXC_SSSetMaxWeight(pss);
    EXPECT_EQ(pss->ulNumNodesDown, 0u);
    // Once server 4 is up again, it must appear within four picks.
    EXPECT_EQ(Rounds(4).find('4') != std::string::npos, true);
    EXC_PMarkServerDown(pport, a);
    EXC_SSSetMaxWeight(pss);
    EXC_PMarkServerDown(pport, b);
    EXC_SSSetMaxWeight(pss);
    // With both servers down, no pick succeeds.
    EXPECT_EQ(Rounds(2), "--") << "nothing to choose";
}

TEST_F(ServerSetTest, UriHashVectorsAndPaths)
{
    auto hash = [](const std::string& s) {
        return EXC_SSHashURI(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
    };
    EXPECT_EQ(hash("abc"), 0x9481AAE2u);
    EXPECT_EQ(hash("/"), 0x3741A835u);
    /* A path longer than a 16-bit index can count is hashed whole. */
    std::string longPath(70000, 'p');
    // The last byte differs from the rest, so the expected value depends on the byte after index
    // 65535.
    longPath[69999] = 'q';
    uint32_t h = 0;
    // The reference hash: each byte adds the hash rotated left by 19 plus the byte. After the loop
    // the hash is multiplied and then rotated left by 21.
    for (unsigned char b : longPath) h = h + ((h << 19) | (h >> 13)) + b;
    h *= 0x62531966u;
    EXPECT_EQ(hash(longPath), (h << 21) | (h >> 11));
    struct PathCase {
        const char* uri;
        const char* path;
    };
    // Only a URI with "://" is cut, at the first slash after the host, or to "/" when there is
    // none. Other text, including "a:b/c", "x:/a" and the empty string, comes back whole.
    const PathCase cases[] = {
        {"http://h.example/a/b", "/a/b"},  {"http://h.example/a/b?x", "/a/b?x"}, {"/a/b", "/a/b"},
        {"http://h.example", "/"},         {"a:b/c", "a:b/c"},                   {"noslash", "noslash"},
        {"x:/a", "x:/a"},                  {"ab:c", "ab:c"},                     {"", ""},
    };
    for (const PathCase& c : cases) {
        const std::string uri = c.uri;
        const uint8_t* puc = nullptr;
        uint32_t ulLen = 0;
        EXC_SSFindURIPath(reinterpret_cast<const uint8_t*>(uri.data()), static_cast<uint32_t>(uri.size()), &puc, &ulLen);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(puc), ulLen), c.path) << c.uri;
    }
}

TEST_F(ServerSetTest, UriChoiceCountsOnlyServersWithWeight)
{
    Link(AddServer(1, 1));
    Link(AddServer(2, 1));
    Link(AddServer(3, 1));
    /* List order 3, 2, 1: "abc" picks index 1 (server 2), "/" index 2 (server 1). */
    ClientData cd;
    Server* ps = nullptr;
    ASSERT_EQ(EXC_CDparseHTTPText(&cd, "GET abc HTTP/1.1\r\n\r\n", 0), 0);
    ASSERT_EQ(EXC_SSChooseServerURI(pss, &ps, &cd), 1);
    EXPECT_EQ(ps->ulServerIdKey, 2u);
    ASSERT_EQ(EXC_CDparseHTTPText(&cd, "GET http://h.example HTTP/1.1\r\n\r\n", 0), 0);
    ASSERT_EQ(EXC_SSChooseServerURI(pss, &ps, &cd), 1);
    EXPECT_EQ(ps->ulServerIdKey, 1u);
    // Without client data the choice fails and writes nullptr.
    EXPECT_EQ(EXC_SSChooseServerURI(pss, &ps, nullptr), 0);
    EXPECT_EQ(ps, nullptr);

    EXC_SSDelete(pss);
    EXC_SSInit(pss, &rule);
    // Server 4 has weight 0 and is not counted, so every path lands on server 5.
    Link(AddServer(4, 0));
    Link(AddServer(5, 2));
    for (const char* req : {"GET /a HTTP/1.0\r\n\r\n", "GET /b HTTP/1.0\r\n\r\n", "GET /c/d HTTP/1.0\r\n\r\n"}) {
        ASSERT_EQ(EXC_CDparseHTTPText(&cd, req, 0), 0);
        ASSERT_EQ(EXC_SSChooseServerURI(pss, &ps, &cd), 1);
        EXPECT_EQ(ps->ulServerIdKey, 5u) << "the only server with weight";
    }
}

struct CookieCase {
    const char* name;
    const char* header;
    const char* cookieName;
    const char* value;
    int32_t expected;
};

TEST_F(ServerSetTest, PassiveCookieTable)
{
    // Cookie names are case-sensitive, and cookies must be separated by "; ". The server's value
    // is found as a substring of the cookie's value. An empty value on either side never matches.
    // The header name must be exactly Cookie, and a second Cookie header is also searched.
    const CookieCase cases[] = {
        {"name and value", "Cookie: a=1; lang=en", "lang", "en", 1},
        {"name is case-sensitive", "Cookie: a=1; lang=en", "LANG", "en", 0},
        {"value is a substring", "Cookie: a=1; lang=en", "lang", "e", 1},
        {"semicolon without space", "Cookie: a=1;lang=en", "lang", "en", 0},
        {"first cookie", "Cookie: lang=en; a=1", "lang", "en", 1},
        {"empty server value", "Cookie: lang=en", "lang", "", 0},
        {"empty cookie value", "Cookie: lang=", "lang", "x", 0},
        {"header name must be exactly Cookie", "Cookie2: lang=en", "lang", "en", 0},
        {"second Cookie header", "Cookie: a=1\r\nCookie: lang=en", "lang", "en", 1},
        {"no equals", "Cookie: lang", "lang", "en", 0},
    };
    Server* ps = AddServer(1, 1);
    Link(ps);
    for (const CookieCase& c : cases) {
        // The copy is bounded one byte short of the field, so its last byte stays a terminator.
        std::strncpy(ps->szCookieValue, c.value, sizeof(ps->szCookieValue) - 1);
        const std::string req = std::string("GET / HTTP/1.1\r\n") + c.header + "\r\n\r\n";
        ClientData cd;
        ASSERT_EQ(EXC_CDparseHTTPText(&cd, req.c_str(), 0), 0) << c.name;
        Server* pchosen = nullptr;
        EXPECT_EQ(EXC_SSChooseServerPassiveCookie(pss, &pchosen, c.cookieName, &cd), c.expected) << c.name;
        EXPECT_EQ(pchosen, c.expected == 1 ? ps : nullptr) << c.name;
    }
    ClientData cd;
    ASSERT_EQ(EXC_CDparseHTTPText(&cd, "GET / HTTP/1.1\r\nCookie: lang=en\r\n\r\n", 0), 0);
    std::strncpy(ps->szCookieValue, "en", sizeof(ps->szCookieValue) - 1);
    // With weight 0 and the set recomputed, the server is skipped even though its cookie matches.
    SetWeight(ps, 0);
    EXC_SSSetMaxWeight(pss); /* the port does this for the sets of its rules */
    Server* pchosen = nullptr;
    EXPECT_EQ(EXC_SSChooseServerPassiveCookie(pss, &pchosen, "lang", &cd), 0) << "a server without weight is skipped";
    // Without client data there is nothing to match.
    EXPECT_EQ(EXC_SSChooseServerPassiveCookie(pss, &pchosen, "lang", nullptr), 0);
}

}  // namespace
