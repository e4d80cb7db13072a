/*
 * The proxy plug-in against a real shared-memory executor, driven by a
 * stand-in proxy of the test's own: the four proxy calls answer from a table
 * of variables, a set of cached URLs and a set of variables that the proxy
 * refuses to set. Each test case runs in a private IPC namespace.
 */
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CBR_Proxy.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_Executor.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "kavu_test_support.h"

using namespace kavu_test;

namespace {

// Holds everything the four proxy calls read and write; SetUp assigns a fresh FakeProxy, so no
// variable, log line or peek count carries over from one test case to the next.
struct FakeProxy {
    std::map<std::string, std::string> vars;
    std::set<std::string> cached;
    std::set<std::string> refused; /* htsetvar fails for these names */
    std::vector<std::string> log;
    // Counts every HTCAPEEK call, so a test can check that the cache was consulted exactly once
    // for a request.
    int iPeeks = 0;
    /* A faulty proxy: answers these names HT_OK with the length the function gives for the room offered. */
    std::map<std::string, std::function<int32_t(int32_t)>> misreported;
};
// The proxy calls receive only an opaque handle, so the state they answer from lives in this
// global, and the tests read and change it directly.
FakeProxy g_proxy;
// Every ztServerInit, ztPreExit and ztPostExit call gets this pointer, and each proxy call below
// casts it back to FakeProxy.
void* const kHandle = &g_proxy;

}  // namespace

extern "C" {
// Looks a variable up by name; the buffer is left untouched when the lookup fails (code 4), when
// the value does not fit (the needed length is reported with HT_BUFFER_TOO_SMALL so the caller can
// offer more room), and otherwise the value is copied.
void HTXTRACT(void* pvHandle, const char* pszName, int32_t* plNameLen, char* pcBuffer, int32_t* plBufferLen,
              int32_t* plReturnCode)
{
    auto* p = static_cast<FakeProxy*>(pvHandle);
    // The name is taken as exactly *plNameLen bytes, so the caller's name needs no terminating
    // NUL.
    auto it = p->vars.find(std::string(pszName, static_cast<size_t>(*plNameLen)));
    if (it == p->vars.end()) {
        *plReturnCode = 4;
        return;
    }
    const int32_t lLen = static_cast<int32_t>(it->second.size());
    auto bad = p->misreported.find(it->first);
    // A misreported name is only used when the value fits: the bytes are copied and then the
    // function turns the room into the reported length, for example a room of 64 reported as 65 by
    // "one past the room".
    if (bad != p->misreported.end() && lLen <= *plBufferLen) {
        std::memcpy(pcBuffer, it->second.data(), it->second.size());
        *plBufferLen = bad->second(*plBufferLen);
        *plReturnCode = HT_OK;
        return;
    }
    // A 102400-byte URL offered a smaller room gets back its full length, 102401 with the slash,
    // together with HT_BUFFER_TOO_SMALL.
    if (lLen > *plBufferLen) {
        *plBufferLen = lLen;
        *plReturnCode = HT_BUFFER_TOO_SMALL;
        return;
    }
    // Copies only the value's bytes and adds no NUL; the length written back is what tells the
    // caller where the value ends.
    std::memcpy(pcBuffer, it->second.data(), it->second.size());
    *plBufferLen = lLen;
    *plReturnCode = HT_OK;
}
// Names in the refused set fail with 1 and leave the variables as they were; any other name is
// stored or overwritten, and the last argument is ignored.
int32_t htsetvar(void* pvHandle, const char* pszName, const char* pszValue, int32_t*)
{
    auto* p = static_cast<FakeProxy*>(pvHandle);
    if (p->refused.count(pszName) != 0) return 1;
    p->vars[pszName] = pszValue;
    return 0;
}
// Returns 1 when the URL, taken as *plUrlLen bytes, is in the cached set and 0 otherwise, and
// always writes a peek code of 0.
int32_t HTCAPEEK(void* pvHandle, const char* pcUrl, int32_t* plUrlLen, int32_t* plPeekCode)
{
    auto* p = static_cast<FakeProxy*>(pvHandle);
    p->iPeeks++;
    *plPeekCode = 0;
    return p->cached.count(std::string(pcUrl, static_cast<size_t>(*plUrlLen))) != 0 ? 1 : 0;
}
// Keeps each log text by its given length, so Logged() can search every line written during a
// request.
void HTLOGT(void* pvHandle, const char* pcText, int32_t* plLen, int32_t* plReturnCode)
{
    static_cast<FakeProxy*>(pvHandle)->log.emplace_back(pcText, static_cast<size_t>(*plLen));
    *plReturnCode = 0;
}
}

namespace {

constexpr uint32_t kCluster = EXC_WireAddr(192, 0, 2, 10);
constexpr uint32_t kServer1 = EXC_WireAddr(198, 51, 100, 1);
constexpr uint32_t kServer2 = EXC_WireAddr(198, 51, 100, 2);

// Fixes the cluster and port 80, so a test names a server by its key alone; ppport, when given,
// receives the port.
Server* FindServer(uint32_t ulKey, Port** ppport = nullptr) { return kavu_test::FindServer(kCluster, 80, ulKey, ppport); }

/* A request's variables as the proxy has them before the pre-exit. */
void NewRequest(const std::string& url = "/index.html", const std::string& headers = "Host: www.example.org\r\n")
{
    // Clearing first makes the variables set for the previous request, such as ZT_Server and
    // HTTP_Set-Cookie, read as "<unset>" again.
    g_proxy.vars.clear();
    // An empty INIT_STRING leaves debug mode off; InitStringChoosesTheDebugMode relies on this.
    g_proxy.vars["INIT_STRING"] = "";
    g_proxy.vars["REQUEST_METHOD"] = "GET";
    g_proxy.vars["URL"] = url;
    g_proxy.vars["CLIENT_PROTOCOL"] = "HTTP/1.1";
    g_proxy.vars["HTTP_HEADERS"] = headers;
    // "80" matches the CBR port added in SetUp; ServerPortIsParsedStrictly replaces it case by
    // case.
    g_proxy.vars["SERVER_PORT"] = "80";
    g_proxy.vars["REMOTE_ADDR"] = "203.0.113.5";
    g_proxy.vars["ORIGINAL_HOST"] = "192.0.2.10";
}

int32_t PreExit()
{
    // Preset to -1 so that a call which never writes the return code cannot pass for success.
    int32_t lRc = -1;
    ztPreExit(kHandle, &lRc);
    return lRc;
}
int32_t PostExit()
{
    int32_t lRc = -1;
    ztPostExit(kHandle, &lRc);
    return lRc;
}
// count() is checked first so that operator[] cannot insert an empty entry, and "<unset>" keeps an
// absent variable apart from an empty one.
std::string Var(const std::string& name) { return g_proxy.vars.count(name) ? g_proxy.vars[name] : "<unset>"; }
bool Logged(const std::string& text)
{
    for (const std::string& s : g_proxy.log)
        if (s.find(text) != std::string::npos) return true;
    return false;
}

class Plugin : public KavuTest {
protected:
    // Order matters: the proxy is reset before anything reads it, and the request variables exist
    // before ztServerInit, which takes INIT_STRING from them.
    void SetUp() override
    {
        KavuTest::SetUp();
        g_proxy = FakeProxy{};
        ASSERT_EQ(EXC_UsrExecutorInit(), 0);
        ASSERT_EQ(AddCluster(kCluster), 0);
        ASSERT_EQ(AddCbrPort(kCluster, 80), 0);
        // Keys 1 and 2 name the two servers in FindServer; both listen on 8080, which is why
        // CBR_CHOSENSERVER ends in ":8080".
        ASSERT_EQ(AddServer(kCluster, 80, kServer1, 1, "web1", 8080), 0);
        ASSERT_EQ(AddServer(kCluster, 80, kServer2, 2, "web2", 8080), 0);
        NewRequest();
        int32_t lRc = -1, lUnused = 0;
        ztServerInit(kHandle, &lUnused, &lUnused, &lRc);
        ASSERT_EQ(lRc, 0);
    }
    static void ExpectNothingActive()
    {
        Port* pport = nullptr;
        // FindServer fills pport, so the port check that follows sees port 80.
        for (uint32_t ulKey : {1u, 2u}) EXPECT_EQ(FindServer(ulKey, &pport)->ulActiveConnections, 0u) << ulKey;
        EXPECT_EQ(pport->ulActiveConnections, 0u);
    }
    static uint32_t TotalConnections() { return FindServer(1)->ulTotalConnections + FindServer(2)->ulTotalConnections; }
};

TEST_F(Plugin, PreExitTellsTheProxyTheServerAndPostExitReleasesIt)
{
    // A non-cached request to a known cluster selects one of the two servers and counts one
    // connection; it stays active until the post-exit.
    ASSERT_EQ(PreExit(), 0);
    EXPECT_EQ(Var("ZT_Cached"), "FALSE");
    const std::string server = Var("ZT_Server");
    ASSERT_TRUE(server == "198.51.100.1" || server == "198.51.100.2") << server;
    EXPECT_EQ(Var("CBR_CHOSENSERVER"), server + ":8080");
    EXPECT_EQ(Var("ZT_Cluster"), "192.0.2.10");
    EXPECT_EQ(Var("ZT_ServerIdKey"), server == "198.51.100.1" ? "1.0.0.0" : "2.0.0.0"); /* the key's bytes in memory order */
    EXPECT_EQ(Var("HTTP_Set-Cookie"), "<unset>");
    EXPECT_EQ(TotalConnections(), 1u);
    EXPECT_EQ(FindServer(server == "198.51.100.1" ? 1 : 2)->ulActiveConnections, 1u);
    ASSERT_EQ(PostExit(), 0);
    ExpectNothingActive();
}

TEST_F(Plugin, FullCycleFromSeveralWorkersLeavesEveryCountAtZero)
{
    // 4 workers making 50 requests each gives the 200 connections checked at the end.
    constexpr int kWorkers = 4, kRequests = 50;
    std::vector<Child> workers;
    for (int w = 0; w < kWorkers; w++) {
        // Each worker attaches on its own; the exit values 10 to 13 tell which step failed.
        workers.push_back(Child::Start([](int, int) {
            int32_t lRc = -1, lUnused = 0;
            ztServerInit(kHandle, &lUnused, &lUnused, &lRc);
            if (lRc != 0) return 10;
            for (int i = 0; i < kRequests; i++) {
                NewRequest("/page" + std::to_string(i));
                if (PreExit() != 0 || Var("ZT_Server") == "<unset>") return 11;
                if (PostExit() != 0) return 12;
            }
            ztServerTerm(kHandle, &lRc);
            return lRc == 0 ? 0 : 13;
        }));
    }
    // Every worker must finish with 0 before the shared counts are read.
    for (Child& c : workers) EXPECT_EQ(c.Wait(), 0);
    ExpectNothingActive();
    EXPECT_EQ(TotalConnections(), static_cast<uint32_t>(kWorkers * kRequests));
    EXPECT_EQ(FindServer(1)->ulCompleteConnections + FindServer(2)->ulCompleteConnections,
              static_cast<uint32_t>(kWorkers * kRequests));
}

TEST_F(Plugin, CachedUrlNeverReachesTheExecutor)
{
    // With the URL cached, the pre-exit sets CBR_CHOSENSERVER to the cluster address, chooses no
    // server and counts no connection.
    g_proxy.cached.insert("/index.html");
    ASSERT_EQ(PreExit(), 0);
    EXPECT_EQ(Var("ZT_Cached"), "TRUE");
    EXPECT_EQ(Var("CBR_CHOSENSERVER"), "192.0.2.10");
    EXPECT_EQ(Var("ZT_Server"), "<unset>");
    ASSERT_EQ(PostExit(), 0);
    EXPECT_EQ(g_proxy.iPeeks, 1);
    EXPECT_EQ(TotalConnections(), 0u);
    EXPECT_EQ(FindServer(1)->ulCompleteConnections + FindServer(2)->ulCompleteConnections, 0u);
}

TEST_F(Plugin, ServerPortIsParsedStrictly)
{
    struct {
        const char* pszPort;
        int32_t lRc;
        const char* pszLog;
    } aCases[] = {
        {"80", 0, nullptr},
        {"1", 0, nullptr},
        {"65535", 0, nullptr},
        {"", 1, "eipre: Error.  Server port number has zero length."},
        {"0", 1, "eipre: Error converting server port number."},
        {"65536", 1, "eipre: Error converting server port number."},
        {"65616", 1, "eipre: Error converting server port number."}, /* 80 when cut to 16 bits */
        {"00080", 0, nullptr},
        {"000080", 1, "eipre: Error converting server port number."},
        {"+80", 1, "eipre: Error converting server port number."},
        {"-80", 1, "eipre: Error converting server port number."},
        {" 80", 1, "eipre: Error converting server port number."},
        {"80x", 1, "eipre: Error converting server port number."},
    };
    // Each case starts from a fresh request and an empty log, so Logged() sees only that case's
    // lines.
    for (const auto& c : aCases) {
        NewRequest();
        g_proxy.vars["SERVER_PORT"] = c.pszPort;
        g_proxy.log.clear();
        EXPECT_EQ(PreExit(), c.lRc) << "[" << c.pszPort << "]";
        if (c.pszLog != nullptr) {
            EXPECT_TRUE(Logged(c.pszLog)) << c.pszPort;
        }
        // The post-exit succeeds whether or not the pre-exit did.
        EXPECT_EQ(PostExit(), 0) << c.pszPort;
    }
    EXPECT_EQ(TotalConnections(), 2u); /* "80" and "00080"; the other valid ports are not configured */
    ExpectNothingActive();
}

TEST_F(Plugin, LargeHeadersAndUrlsAreReadWhole)
{
    // Each size is tried once in the URL and once in a header, giving the 6 connections counted
    // below.
    for (size_t ulSize : {1024u, 2048u, 102400u}) {
        const std::string longHeader = "X-Pad: " + std::string(ulSize, 'h') + "\r\n";
        const std::string longUrl = "/" + std::string(ulSize, 'u');
        for (const auto& [url, headers] : {std::pair{longUrl, std::string("Host: a\r\n")},
                                           std::pair{std::string("/"), "Host: a\r\n" + longHeader}}) {
            NewRequest(url, headers);
            g_proxy.log.clear();
            EXPECT_EQ(PreExit(), 0) << ulSize;
            EXPECT_NE(Var("ZT_Server"), "<unset>") << ulSize;
            // A long value must be read whole, with no error line written along the way.
            EXPECT_FALSE(Logged("Error")) << ulSize;
            EXPECT_EQ(PostExit(), 0) << ulSize;
        }
    }
    ExpectNothingActive();
    EXPECT_EQ(TotalConnections(), 6u);
}

TEST_F(Plugin, OversizedMethodOrProtocolFailsTheRequest)
{
    NewRequest();
    // A method of 20 characters is refused with 1, while the protocol case below fails with 503;
    // neither counts a connection.
    g_proxy.vars["REQUEST_METHOD"] = std::string(20, 'M');
    EXPECT_EQ(PreExit(), 1);
    EXPECT_TRUE(Logged("eipre: Error. Request method of unexpected size."));
    NewRequest();
    g_proxy.vars["CLIENT_PROTOCOL"] = "HTTP/1.1-abcdef"; /* 15 characters: the read fails */
    EXPECT_EQ(PreExit(), 503);
    EXPECT_EQ(TotalConnections(), 0u);
}

TEST_F(Plugin, ValueLengthOutsideTheRoomFailsTheRequest)
{
    /* The value itself fits; only the length the proxy reports is wrong, and it is never used as an index. */
    struct Case {
        const char* name;
        std::function<int32_t(int32_t)> report;
    };
    // Both reported lengths are for a value that was copied in full, so only the length check can
    // fail the request.
    const Case cases[] = {
        {"one past the room", [](int32_t lRoom) { return lRoom + 1; }},
        {"negative", [](int32_t) { return -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewRequest();
        // Only REMOTE_ADDR is misreported; every other variable is answered correctly.
        g_proxy.misreported = {{"REMOTE_ADDR", c.report}};
        EXPECT_EQ(PreExit(), 503);
        EXPECT_EQ(TotalConnections(), 0u);
    }
}

TEST_F(Plugin, ExecutorStoppedOrNeverStarted)
{
    // With the executor stopped, both exits fail with 1 and each writes its own log line.
    ASSERT_EQ(EXC_UsrExecutorTerm(), 0);
    NewRequest();
    EXPECT_EQ(PreExit(), 1);
    EXPECT_EQ(PostExit(), 1);
    EXPECT_TRUE(Logged("ztPreExit:  Executor not currently running."));
    EXPECT_TRUE(Logged("ztPostExit:  Executor not currently running."));
    /* A worker that starts while no executor runs cannot attach. */
    int32_t lRc = -1, lUnused = 0;
    ztServerInit(kHandle, &lUnused, &lUnused, &lRc);
    EXPECT_EQ(lRc, 1);
    EXPECT_TRUE(Logged("ztServerInit:  Could not attach to executor."));
    EXPECT_EQ(PreExit(), 1);
}

TEST_F(Plugin, ActiveCookieIsSetAndKeepsTheClientOnItsServer)
{
    // The active-cookie rule covers both servers; the cookie value begins with the chosen server's
    // name, web1 or web2.
    ASSERT_EQ(AddActiveCookieRule(kCluster, 80, {1, 2}), 0);
    ASSERT_EQ(PreExit(), 0);
    const std::string server = Var("ZT_Server");
    std::string cookie = Var("HTTP_Set-Cookie");
    // rfind with position 0 only matches at the start, so this checks the prefix.
    ASSERT_EQ(cookie.rfind("OXACBR=web", 0), 0u) << cookie;
    ASSERT_EQ(PostExit(), 0);
    for (int i = 0; i < 20; i++) {
        /* The client sends back the cookie's name and value. */
        NewRequest("/page", "Host: a\r\nCookie: " + cookie.substr(0, cookie.find(';')) + "\r\n");
        ASSERT_EQ(PreExit(), 0);
        EXPECT_EQ(Var("ZT_Server"), server) << i;
        // The next request sends back whatever cookie this one set.
        cookie = Var("HTTP_Set-Cookie");
        ASSERT_EQ(PostExit(), 0);
    }
    ExpectNothingActive();
}

TEST_F(Plugin, RefusedVariableAfterASelectReleasesTheServerAtOnce)
{
    ASSERT_EQ(AddActiveCookieRule(kCluster, 80, {1, 2}), 0);
    // Refusing any one of these five variables after a server has been chosen gives 503, and the
    // server is released before the pre-exit returns; each attempt still counts and completes one
    // connection.
    for (const char* pszName : {"CBR_CHOSENSERVER", "HTTP_Set-Cookie", "ZT_Cluster", "ZT_Server", "ZT_ServerIdKey"}) {
        NewRequest();
        g_proxy.refused = {pszName};
        EXPECT_EQ(PreExit(), 503) << pszName;
        ExpectNothingActive();
        EXPECT_EQ(PostExit(), 0) << pszName;
        ExpectNothingActive();
    }
    EXPECT_EQ(TotalConnections(), 5u);
    EXPECT_EQ(FindServer(1)->ulCompleteConnections + FindServer(2)->ulCompleteConnections, 5u);
}

TEST_F(Plugin, RequestThatTheProxyRoutesItselfHasNothingToRelease)
{
    NewRequest();
    // With an unknown cluster the pre-exit succeeds but sets no CBR_CHOSENSERVER, so nothing is
    // selected and nothing is left to release.
    g_proxy.vars["ORIGINAL_HOST"] = "192.0.2.99"; /* no such cluster */
    EXPECT_EQ(PreExit(), 0);
    EXPECT_EQ(Var("ZT_Cached"), "FALSE");
    EXPECT_EQ(Var("CBR_CHOSENSERVER"), "<unset>");
    EXPECT_EQ(PostExit(), 0);
    EXPECT_EQ(TotalConnections(), 0u);
    EXPECT_EQ(FindServer(1)->ulCompleteConnections + FindServer(2)->ulCompleteConnections, 0u);
}

TEST_F(Plugin, AddressesAreNumbersAndNeverResolved)
{
    // Host names, addresses with too few or too many parts and a trailing space all fail
    // conversion, with 1.
    for (const char* pszHost : {"localhost", "www.example.org", "192.0.2", "192.0.2.10.5", "192.0.2.10 "}) {
        NewRequest();
        g_proxy.vars["ORIGINAL_HOST"] = pszHost;
        g_proxy.log.clear();
        EXPECT_EQ(PreExit(), 1) << pszHost;
        EXPECT_TRUE(Logged("eipre: Error converting cluster address.")) << pszHost;
    }
    NewRequest();
    // A name in place of the client address fails the same way.
    g_proxy.vars["REMOTE_ADDR"] = "client.example.org";
    EXPECT_EQ(PreExit(), 1);
    EXPECT_TRUE(Logged("eipre: Error converting client address."));
    EXPECT_EQ(TotalConnections(), 0u);
}

TEST_F(Plugin, InitStringChoosesTheDebugMode)
{
    /* Set up without "debugmode": only the plain lines. */
    g_proxy.log.clear();
    ASSERT_EQ(PreExit(), 0);
    ASSERT_EQ(PostExit(), 0);
    // gtest builds the failure message only when the check fails, so front() is read only when the
    // log is not empty.
    EXPECT_TRUE(g_proxy.log.empty()) << g_proxy.log.front();

    // The new INIT_STRING only takes effect through a fresh ztServerInit.
    g_proxy.vars["INIT_STRING"] = "cache=on debugmode";
    int32_t lRc = -1, lUnused = 0;
    ztServerInit(kHandle, &lUnused, &lUnused, &lRc);
    ASSERT_EQ(lRc, 0);
    EXPECT_TRUE(Logged("eipp: Verbose logging enabled"));
    g_proxy.log.clear();
    ASSERT_EQ(PreExit(), 0);
    EXPECT_TRUE(Logged("ztPreExit: Entry."));
    EXPECT_TRUE(Logged("eipre: Back from selectServer(). iRc=0 pucb->h.iErrno=888"));
    EXPECT_TRUE(Logged("ztPreExit: Exit success.  plReturnCode=0."));
    ASSERT_EQ(PostExit(), 0);
}

}  // namespace
