/*
 * Command 82 (select and release of a server for one HTTP request) through
 * the command entry of a shared-memory executor, and the active cookie.
 * The request record is built byte by byte from its offset table.
 */
#include <regex>
#include <vector>

#include "EXC_AffinityTable.h"
#include "EXC_ClientData.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_Executor.h"
#include "EXC_IPDataPacket.h"
#include "EXC_Log.h"
#include "EXC_Port.h"
#include "EXC_Server.h"
#include "EXC_ServerSet.h"
#include "EXC_UsrCbr.h"
#include "kavu_test_support.h"

using namespace kavu_test;

namespace {

// Addresses are in wire order, as the record holds them; kOtherCluster is never configured, so
// lookups of it miss.
constexpr uint32_t kCluster = EXC_WireAddr(192, 0, 2, 10);
constexpr uint32_t kOtherCluster = EXC_WireAddr(192, 0, 2, 77);
constexpr uint32_t kClient = EXC_WireAddr(203, 0, 113, 5);
constexpr uint32_t kServer1 = EXC_WireAddr(198, 51, 100, 1);
constexpr uint32_t kServer2 = EXC_WireAddr(198, 51, 100, 2);

/* The request record of command 82 (header included; pointers of 8 bytes). */
namespace CbrRequestOff {
// Byte offsets into the command 82 record. RecordLayoutIsFixed checks the main ones against
// CbrRequestRecord, so a change to the struct shows up there before the raw requests go wrong.
constexpr uint32_t kUrl = 16, kCookiePtr = 24, kRequestPtr = 64, kClientAddr = 72, kClusterAddr = 76, kServerPort = 80,
                   kMapPort = 82, kServerAddr = 84, kServerKey = 88, kHeaderSize = 92, kCommand = 96, kCookieBuf = 100,
                   kServerKeyBuf = 612, kSize = 680;
// The text buffers sit back to back from kCookieBuf: 100 + 4 × 128 = 612 is where the last one
// starts, and it runs 68 bytes up to kSize 680.
constexpr uint32_t kTextWidth = 128; /* each text buffer but the last */
}  // namespace CbrRequestOff

// Builds a command 82 record byte by byte in a zeroed buffer of the full record size. The record
// holds pointers into this object's own buffer and request string.
struct RawRequest {
    std::vector<uint8_t> a = std::vector<uint8_t>(kRecordSize, 0);
    std::string request;

    // memcpy avoids stores of T at offsets that need not be aligned for it.
    template <typename T>
    void Put(size_t off, T v) { std::memcpy(a.data() + off, &v, sizeof(v)); }
    template <typename T>
    T Get(size_t off) const
    {
        T v;
        std::memcpy(&v, a.data() + off, sizeof(v));
        return v;
    }

    RawRequest(int32_t iCommand, uint32_t ulClusterAddr, uint16_t usPort, uint32_t ulKey = 0,
               std::string text = "GET / HTTP/1.0\r\nHost: www.example.org\r\n\r\n")
        : request(std::move(text))
    {
        // The header command is always 82; whether the request selects or releases is the separate
        // field at kCommand.
        Put<int32_t>(HeaderOff::kCmd, EXC_COMMAND_CbrSelectServer);
        Put<int32_t>(HeaderOff::kLength, static_cast<int32_t>(CbrRequestOff::kSize));
        Put<uint8_t*>(CbrRequestOff::kUrl, nullptr);
        // The cookie pointer aims back into the record's own cookie buffer, so a cookie written by
        // the select lands where Cookie() reads it.
        Put<uint8_t*>(CbrRequestOff::kCookiePtr, a.data() + CbrRequestOff::kCookieBuf);
        Put<const char*>(CbrRequestOff::kRequestPtr, request.c_str());
        Put<uint32_t>(CbrRequestOff::kClientAddr, kClient);
        Put<uint32_t>(CbrRequestOff::kClusterAddr, ulClusterAddr);
        // Only the port needs converting; the addresses are already in wire order.
        Put<uint16_t>(CbrRequestOff::kServerPort, EXC_Htons(usPort));
        Put<uint32_t>(CbrRequestOff::kServerKey, ulKey);
        Put<uint32_t>(CbrRequestOff::kHeaderSize, 512);
        Put<int32_t>(CbrRequestOff::kCommand, iCommand);
    }
    // Calls the command entry directly, not through the device. rc, errno and the answered fields
    // are then read back from a.
    int32_t Send() { return EXC_UserInput(reinterpret_cast<UCB*>(a.data())); }
    int32_t Rc() const { return Get<int32_t>(HeaderOff::kRc); }
    int32_t Errno() const { return Get<int32_t>(HeaderOff::kErrno); }
    // Reads up to the first zero byte, which the zeroed buffer supplies when nothing was written.
    std::string Cookie() const { return reinterpret_cast<const char*>(a.data() + CbrRequestOff::kCookieBuf); }
};

// One cluster whose port 80 has two servers, under keys 1 and 2; requests name a server by that
// key.
class Cbr : public KavuTest {
protected:
    void SetUp() override
    {
        KavuTest::SetUp();
        ASSERT_EQ(EXC_UsrExecutorInit(), 0);
        ASSERT_EQ(AddCluster(kCluster), 0);
        ASSERT_EQ(AddPort(kCluster, 80), 0);
        ASSERT_EQ(AddServer(kCluster, 80, kServer1, 1), 0);
        ASSERT_EQ(AddServer(kCluster, 80, kServer2, 2), 0);
    }
};

TEST_F(Cbr, RecordLayoutIsFixed)
{
    EXPECT_EQ(sizeof(CbrRequestRecord), CbrRequestOff::kSize);
    EXPECT_EQ(offsetof(CbrRequestRecord, ssi.pucCookie), CbrRequestOff::kCookiePtr);
    EXPECT_EQ(offsetof(CbrRequestRecord, ssi.pucHTTPRequest), CbrRequestOff::kRequestPtr);
    EXPECT_EQ(offsetof(CbrRequestRecord, ssi.iCommand), CbrRequestOff::kCommand);
    EXPECT_EQ(offsetof(CbrRequestRecord, ssi.aucCookie), CbrRequestOff::kCookieBuf);
    EXPECT_EQ(offsetof(CbrRequestRecord, ssi.aucServerIdKey), CbrRequestOff::kServerKeyBuf);
}

TEST_F(Cbr, SelectCountsAndAnswersTheServerReleaseUncounts)
{
    RawRequest sel(EXC_CBR_SELECT, kCluster, 80);
    ASSERT_EQ(sel.Send(), 0);
    EXPECT_EQ(sel.Rc(), 0);
    EXPECT_EQ(sel.Errno(), EXC_CBR_SUCCESS_ERRNO);
    // Either server may be chosen, so the test only requires the returned key and address to
    // belong together.
    const uint32_t ulKey = sel.Get<uint32_t>(CbrRequestOff::kServerKey);
    const uint32_t ulAddr = sel.Get<uint32_t>(CbrRequestOff::kServerAddr);
    EXPECT_TRUE((ulKey == 1 && ulAddr == kServer1) || (ulKey == 2 && ulAddr == kServer2));
    EXPECT_EQ(sel.Get<uint32_t>(CbrRequestOff::kClusterAddr), kCluster);
    Port* pport = nullptr;
    Server* pserver = FindServer(kCluster, 80, ulKey, &pport);
    ASSERT_NE(pserver, nullptr);
    EXPECT_EQ(sel.Get<uint16_t>(CbrRequestOff::kMapPort), pserver->usMapPort);
    // One select counts a total, a TCP and an active connection on the server, and an active one
    // on the port.
    EXPECT_EQ(pserver->ulTotalConnections, 1u);
    EXPECT_EQ(pserver->ulTotalTCPConnections, 1u);
    EXPECT_EQ(pserver->ulActiveConnections, 1u);
    EXPECT_EQ(pport->ulActiveConnections, 1u);

    RawRequest rel(EXC_CBR_RELEASE, kCluster, 80, ulKey);
    ASSERT_EQ(rel.Send(), 0);
    EXPECT_EQ(pserver->ulActiveConnections, 0u);
    EXPECT_EQ(pport->ulActiveConnections, 0u);
    EXPECT_EQ(pserver->ulCompleteConnections, 1u);
    /* A release that was never selected leaves the counts at 0. */
    ASSERT_EQ(rel.Send(), 0);
    EXPECT_EQ(pserver->ulActiveConnections, 0u);
    EXPECT_EQ(pport->ulActiveConnections, 0u);
    // Completed connections rise with every release, even one that finds nothing active: 1 after
    // the first, 2 after the second.
    EXPECT_EQ(pserver->ulCompleteConnections, 2u);
}

TEST_F(Cbr, FailuresOfSelectAndRelease)
{
    ASSERT_EQ(AddPort(kCluster, 53, 0, EXC_PROTO_UDP), 0);
    ASSERT_EQ(AddServer(kCluster, 53, kServer1, 1), 0);
    ASSERT_EQ(AddPort(kCluster, 8080), 0);
    ASSERT_EQ(AddPort(kCluster, 0), 0); /* the wildcard port */
    ASSERT_EQ(AddServer(kCluster, 0, kServer1, 1), 0);
    struct Case {
        const char* pszName;
        int32_t iCommand;
        uint32_t ulCluster;
        uint16_t usPort;
        uint32_t ulKey;
        int32_t iExpected;
    } acases[] = {
        {"cluster not configured, no wildcard cluster", EXC_CBR_SELECT, kOtherCluster, 80, 0, EXC_ERR_FAILED},
        {"port only the wildcard port would serve", EXC_CBR_SELECT, kCluster, 81, 0, EXC_ERR_FAILED},
        {"port without servers", EXC_CBR_SELECT, kCluster, 8080, 0, EXC_ERR_FAILED},
        {"port not TCP", EXC_CBR_SELECT, kCluster, 53, 0, EXC_ERR_FAILED},
        {"release of a key the port does not have", EXC_CBR_RELEASE, kCluster, 80, 99, EXC_ERR_NO_SERVER},
    };
    // Port 81 fails although a wildcard port with a server was added above, so select does not
    // fall back to it. Every failure also leaves rc -1 and its own return value as errno.
    for (const Case& c : acases) {
        SCOPED_TRACE(c.pszName);
        RawRequest r(c.iCommand, c.ulCluster, c.usPort, c.ulKey);
        EXPECT_EQ(r.Send(), c.iExpected);
        EXPECT_EQ(r.Rc(), -1);
        EXPECT_EQ(r.Errno(), c.iExpected);
    }
    // None of the failed selects was counted on the port-80 servers.
    for (uint32_t ulKey : {1u, 2u}) EXPECT_EQ(FindServer(kCluster, 80, ulKey)->ulTotalConnections, 0u);
}

TEST_F(Cbr, WildcardClusterServesAnUnknownClusterAddress)
{
    Rec nfa;
    // The NFA address is set through the status command before the wildcard cluster is added.
    nfa.U32(ExecutorStatusOff::kNfa, EXC_WireAddr(192, 0, 2, 250)).U8(ExecutorStatusOff::kSetNfa, 1);
    ASSERT_EQ(nfa.Run(EXC_COMMAND_SetExecutorStatus, ExecutorStatusOff::kSize), 0);
    // Cluster address 0 is the wildcard cluster. The unconfigured kOtherCluster falls to it and
    // gets key 7 of its only server.
    ASSERT_EQ(AddCluster(0), 0);
    ASSERT_EQ(AddPort(0, 80), 0);
    ASSERT_EQ(AddServer(0, 80, kServer1, 7), 0);
    RawRequest sel(EXC_CBR_SELECT, kOtherCluster, 80);
    ASSERT_EQ(sel.Send(), 0);
    EXPECT_EQ(sel.Get<uint32_t>(CbrRequestOff::kServerKey), 7u);
    EXPECT_EQ(sel.Get<uint32_t>(CbrRequestOff::kClusterAddr), 0u); /* the chosen cluster's address */
}

TEST_F(Cbr, OnAStickyPortReleaseGivesTheAffinityUseBack)
{
    // Port 443 is made sticky with 60 as its third argument. With one server, both selects below
    // come from the same client and share one affinity record.
    ASSERT_EQ(AddPort(kCluster, 443, 60), 0);
    ASSERT_EQ(AddServer(kCluster, 443, kServer1, 1), 0);
    Port* pport = nullptr;
    ASSERT_NE(FindServer(kCluster, 443, 1, &pport), nullptr);
    RawRequest sel(EXC_CBR_SELECT, kCluster, 443);
    ASSERT_EQ(sel.Send(), 0);
    ASSERT_EQ(sel.Send(), 0);
    AffinityRecord* par = nullptr;
    int32_t iIndex = 0;
    // Looks up the client's affinity record; num counts the selects it holds, 2 here, and each
    // release takes one back.
    ASSERT_EQ(EXC_ATSelectRecord(pport->pat, kClient, 0, &par, &iIndex, nullptr), EXC_OK);
    EXPECT_EQ(par->num, 2u);
    RawRequest rel(EXC_CBR_RELEASE, kCluster, 443, 1);
    ASSERT_EQ(rel.Send(), 0);
    EXPECT_EQ(par->num, 1u);
}

TEST_F(Cbr, RecordDumpReadsEachTextBufferNoFurtherThanItsSize)
{
    /* A cookie buffer full to its last byte, with no terminator, and the next buffer right behind it. */
    peTheZTExecutor->TraceLevel = 9;
    RawRequest sel(EXC_CBR_SELECT, kCluster, 80);
    // The select runs at trace level 9 and dumps the record to the log. All 128 cookie bytes are
    // 'c' and the next buffer's 128 are 'd', so no zero ends the cookie. The expected line holds
    // exactly 128 'c' then padding and a newline, so no 'd' was read.
    std::memset(sel.a.data() + CbrRequestOff::kCookieBuf, 'c', CbrRequestOff::kTextWidth);
    std::memset(sel.a.data() + CbrRequestOff::kCookieBuf + CbrRequestOff::kTextWidth, 'd', CbrRequestOff::kTextWidth);
    ASSERT_EQ(sel.Send(), 0);
    // The log so far: ulPosition bytes from the start of its buffer.
    const std::string log(reinterpret_cast<const char*>(plogTheZTLog->pucBuffer), plogTheZTLog->ulPosition);
    EXPECT_NE(log.find("pucCookie          = " + std::string(CbrRequestOff::kTextWidth, 'c') + "    \n"), std::string::npos)
        << log.substr(0, 2000);
}

TEST_F(Cbr, SelectsAndReleasesFromSeveralProcessesBalance)
{
    // Four processes of 200 select-and-release pairs each make 800 of each.
    constexpr int kProcs = 4, kRounds = 200;
    std::vector<Child> vchildren;
    for (int p = 0; p < kProcs; p++) {
        // Each child attaches to the shared executor before its first command; exit codes 1, 2 and
        // 3 tell which step failed.
        vchildren.push_back(Child::Start([](int, int) {
            if (EXC_UsrExecutorProcessInit() != 0) return 1;
            for (int i = 0; i < kRounds; i++) {
                RawRequest sel(EXC_CBR_SELECT, kCluster, 80);
                if (sel.Send() != 0) return 2;
                RawRequest rel(EXC_CBR_RELEASE, kCluster, 80, sel.Get<uint32_t>(CbrRequestOff::kServerKey));
                if (rel.Send() != 0) return 3;
            }
            return 0;
        }));
    }
    for (Child& c : vchildren) EXPECT_EQ(c.Wait(), 0);
    Port* pport = nullptr;
    Server* ps1 = FindServer(kCluster, 80, 1, &pport);
    Server* ps2 = FindServer(kCluster, 80, 2);
    // The parent sees all 800 selects and releases from the children, and none stays active.
    EXPECT_EQ(ps1->ulTotalConnections + ps2->ulTotalConnections, uint32_t{kProcs * kRounds});
    EXPECT_EQ(ps1->ulCompleteConnections + ps2->ulCompleteConnections, uint32_t{kProcs * kRounds});
    EXPECT_EQ(ps1->ulActiveConnections + ps2->ulActiveConnections, 0u);
    EXPECT_EQ(pport->ulActiveConnections, 0u);
    EXPECT_EQ(ps1->ulTotalConnections, ps2->ulTotalConnections); /* equal weights */
}

/* ---- the active cookie ---- */

class ActiveCookie : public KavuTest {
protected:
    // Builds a server set by hand, not through the executor. Three servers are linked in order
    // with cookie IDs web1, web2 and zero, the last of weight 0.
    void SetUp() override
    {
        KavuTest::SetUp();
        ASSERT_EQ(EXC_UsrExecutorInit(), 0);
        std::memset(aservers, 0, sizeof(aservers));
        std::memset(alinks, 0, sizeof(alinks));
        std::memset(&ss, 0, sizeof(ss));
        const char* apszIds[] = {"web1", "web2", "zero"};
        for (int i = 0; i < 3; i++) {
            std::snprintf(aservers[i].szActiveCookieID, sizeof(aservers[i].szActiveCookieID), "%s", apszIds[i]);
            std::snprintf(aservers[i].szServerID, sizeof(aservers[i].szServerID), "server-%s", apszIds[i]);
            aservers[i].sWeight = i == 2 ? 0 : 10;
            alinks[i].pserver = &aservers[i];
            alinks[i].plinkNext = i < 2 ? &alinks[i + 1] : nullptr;
        }
        ss.plinkHead = &alinks[0];
        ss.ulNumServers = 3;
    }

    /* The server the cookie header (name, value) names, or null. */
    Server* Choose(const std::string& name, const std::string& value, const std::string& secondValue = "")
    {
        // The strings are copied into members so the header pointers stay valid during the call.
        // Both header slots use the same name, and the second counts only when secondValue is
        // non-empty.
        ClientData cd;
        std::memset(&cd, 0, sizeof(cd));
        m_name = name;
        m_value = value;
        m_second = secondValue;
        cd.ulNumHeaders = secondValue.empty() ? 1 : 2;
        cd.apucHeaderName[0] = reinterpret_cast<uint8_t*>(m_name.data());
        cd.aulHeaderNameLen[0] = static_cast<uint32_t>(m_name.size());
        cd.apucHeaderValue[0] = reinterpret_cast<uint8_t*>(m_value.data());
        cd.aulHeaderValueLen[0] = static_cast<uint32_t>(m_value.size());
        cd.apucHeaderName[1] = reinterpret_cast<uint8_t*>(m_name.data());
        cd.aulHeaderNameLen[1] = static_cast<uint32_t>(m_name.size());
        cd.apucHeaderValue[1] = reinterpret_cast<uint8_t*>(m_second.data());
        cd.aulHeaderValueLen[1] = static_cast<uint32_t>(m_second.size());
        IPDataPacket pkt;
        std::memset(&pkt, 0, sizeof(pkt));
        Server* pserver = nullptr;
        // The chooser must return 1 exactly when it named a server.
        const int32_t b = EXC_SSChooseServerActiveCookie(&ss, &pserver, &pkt, &cd, 0);
        EXPECT_EQ(b == 1, pserver != nullptr);
        return pserver;
    }

    Server aservers[3];
    ServerLink alinks[3];
    ServerSet ss;

private:
    std::string m_name, m_value, m_second;
};

TEST_F(ActiveCookie, TableOfCookies)
{
    // Stamps an hour ahead and ten seconds back. The fixed stamp 2000000000 counts as ahead only
    // while the clock is below it.
    const std::string future = std::to_string(EXC_SystemTime() + 3600);
    const std::string past = std::to_string(EXC_SystemTime() - 10);
    struct Case {
        const char* pszName;
        std::string header;
        std::string value;
        int iServer; /* index, or -1 for none */
    } acases[] = {
        {"valid, after another cookie", "Cookie", "a=1; OXACBR=web1+2000000000!", 0},
        {"valid, first pair, then more", "Cookie", "OXACBR=web2+" + future + "!; b=2", 1},
        {"header name in any case", "cOOKIE", "OXACBR=web2+" + future + "!", 1},
        {"expired", "Cookie", "OXACBR=web1+" + past + "!", -1},
        {"member of weight 0", "Cookie", "OXACBR=zero+" + future + "!", -1},
        {"ID not in the rule's set", "Cookie", "OXACBR=web9+" + future + "!", -1},
        {"negative stamp", "Cookie", "OXACBR=web1+-1!", -1},
        {"stamp with a sign", "Cookie", "OXACBR=web1++2000000000!", -1},
        {"stamp not closed", "Cookie", "OXACBR=web1+2000000000", -1},
        {"stamp over 11 digits", "Cookie", "OXACBR=web1+000002000000000!", -1},
        {"stamp beyond 32 bits", "Cookie", "OXACBR=web1+99999999999!", -1},
        {"no stamp", "Cookie", "OXACBR=web1", -1},
        {"empty ID", "Cookie", "OXACBR=+2000000000!", -1},
        {"ID over 95 characters", "Cookie", "OXACBR=" + std::string(120, 'w') + "+2000000000!", -1},
        {"cookie name in another case", "Cookie", "oxacbr=web1+2000000000!", -1},
        {"empty cookie name", "Cookie", "=x; OXACBR=web1+2000000000!", -1},
        {"other header", "X-Cookie", "OXACBR=web1+2000000000!", -1},
        {"empty value", "Cookie", "", -1},
    };
    // The stamp must be unsigned digits closed by '!', at most 11 of them and within 32 bits. So
    // 99999999999 has 11 digits but is too big, and 000002000000000 fits in value but has 15
    // digits. The ID must be non-empty and at most 95 characters. The header name matches in any
    // case, OXACBR does not.
    for (const Case& c : acases) {
        SCOPED_TRACE(c.pszName);
        Server* pserver = Choose(c.header, c.value);
        EXPECT_EQ(pserver, c.iServer < 0 ? nullptr : &aservers[c.iServer]);
    }
}

TEST_F(ActiveCookie, OnlyTheFirstCookieHeaderCounts)
{
    // The valid cookie in the second header is ignored, because only the first header, which has
    // none, is read.
    EXPECT_EQ(Choose("Cookie", "a=1", "OXACBR=web1+2000000000!"), nullptr);
    EXPECT_EQ(Choose("Cookie", "OXACBR=web2+2000000000!", "OXACBR=web1+2000000000!"), &aservers[1]);
}

TEST_F(ActiveCookie, CookieLengthStaysInsideTheHeaderValue)
{
    const uint8_t* puc = nullptr;
    uint32_t ulLen = 0;
    const std::string last = "a=1; OXACBR=web1+5!";
    // At the end of the value the pair runs to its last byte, 14 bytes. In the middle the length
    // also takes the ';' after it, 15 bytes.
    ASSERT_EQ(prv_extractCBRCookie(reinterpret_cast<const uint8_t*>(last.data()), last.size(), &puc, &ulLen), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(puc), ulLen), "OXACBR=web1+5!");
    const std::string mid = "OXACBR=web1+5!; a=1";
    ASSERT_EQ(prv_extractCBRCookie(reinterpret_cast<const uint8_t*>(mid.data()), mid.size(), &puc, &ulLen), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(puc), ulLen), "OXACBR=web1+5!;");
}

TEST_F(ActiveCookie, CookieTextAndItsGmtExpiry)
{
    char szDate[32];
    // Expiry dates are seconds since 1970 written as GMT; 0 gives the epoch itself.
    EXC_CBRFormatExpiry(0, szDate, sizeof(szDate));
    EXPECT_STREQ(szDate, "Thu, 01 Jan 1970 00:00:00 GMT");
    EXC_CBRFormatExpiry(2000000000, szDate, sizeof(szDate));
    EXPECT_STREQ(szDate, "Wed, 18 May 2033 03:33:20 GMT");

    uint8_t aucCookie[CbrRequestOff::kTextWidth];
    // The buffer starts as 0xAA, so a zero in its last byte shows the writer cleared everything
    // past the cookie text.
    std::memset(aucCookie, 0xAA, sizeof(aucCookie));
    IPDataPacket pkt;
    std::memset(&pkt, 0, sizeof(pkt));
    pkt.pucCookie = aucCookie;
    const uint32_t ulBefore = EXC_RealSystemTime();
    EXC_SCreateCBRCookie(&aservers[0], &pkt, 300);
    const std::string text = reinterpret_cast<const char*>(aucCookie);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex("OXACBR=web1\\+([0-9]+)!; path=/; expires=(.*);")));
    const uint32_t ulStamp = static_cast<uint32_t>(std::stoul(m[1].str()));
    // The stamp is the creation time plus 300, held between the clock read before and after the
    // call. expires lies 86400 seconds beyond the stamp.
    EXPECT_GE(ulStamp, ulBefore + 300);
    EXPECT_LE(ulStamp, EXC_RealSystemTime() + 300);
    EXC_CBRFormatExpiry(ulStamp + 86400, szDate, sizeof(szDate));
    EXPECT_EQ(m[2].str(), szDate);
    EXPECT_EQ(aucCookie[sizeof(aucCookie) - 1], 0); /* the rest of the buffer is cleared */
    /* The cookie it wrote brings the client back. */
    EXPECT_EQ(Choose("Cookie", text), &aservers[0]);
}

TEST_F(ActiveCookie, IdThatIsNoCookieTokenIsNeverWritten)
{
    // Space, ';', CR LF, quote and '+' cannot stand in the cookie value, '+' also being the
    // separator before the stamp. For each, the buffer's first byte stays zero, so nothing is
    // written.
    for (const char* pszId : {"web 1", "a;b", "x\r\nSet-Cookie: y", "a\"b", "a+b"}) {
        SCOPED_TRACE(pszId);
        std::snprintf(aservers[0].szActiveCookieID, sizeof(aservers[0].szActiveCookieID), "%s", pszId);
        uint8_t aucCookie[CbrRequestOff::kTextWidth] = {};
        IPDataPacket pkt;
        std::memset(&pkt, 0, sizeof(pkt));
        pkt.pucCookie = aucCookie;
        EXC_SCreateCBRCookie(&aservers[0], &pkt, 300);
        EXPECT_EQ(aucCookie[0], 0);
    }
}

/* ---- the active cookie through command 82 and a rule ---- */

class CbrActiveCookie : public KavuTest {
protected:
    // Port 80 is set up through AddCbrPort, the two servers carry cookie IDs web1 and web2 under
    // keys 1 and 2, and the active-cookie rule covers both keys.
    void SetUp() override
    {
        KavuTest::SetUp();
        ASSERT_EQ(EXC_UsrExecutorInit(), 0);
        ASSERT_EQ(AddCluster(kCluster), 0);
        ASSERT_EQ(AddCbrPort(kCluster, 80), 0);
        ASSERT_EQ(AddServer(kCluster, 80, kServer1, 1, "web1"), 0);
        ASSERT_EQ(AddServer(kCluster, 80, kServer2, 2, "web2"), 0);
        ASSERT_EQ(AddActiveCookieRule(kCluster, 80, {1, 2}), 0);
    }

    static std::string Request(const std::string& cookieLine)
    {
        // The cookie line brings its own CRLF, so the final CRLF closes the header block.
        return "GET /index.html HTTP/1.1\r\nHost: www.example.org\r\n" + cookieLine + "\r\n";
    }
};

TEST_F(CbrActiveCookie, CookieKeepsTheClientOnItsServerAndIsRenewed)
{
    /* Without a cookie: round robin, and a cookie for the server chosen. */
    RawRequest first(EXC_CBR_SELECT, kCluster, 80, 0, Request("Accept: */*\r\n"));
    ASSERT_EQ(first.Send(), 0);
    // With key n named webn, the new cookie must start with the ID of the server just chosen.
    const uint32_t ulFirst = first.Get<uint32_t>(CbrRequestOff::kServerKey);
    EXPECT_EQ(first.Cookie().rfind("OXACBR=web" + std::to_string(ulFirst) + "+", 0), 0u) << first.Cookie();

    /* A cookie naming web2 with a stamp still ahead wins over the round robin, every time. */
    for (int i = 0; i < 3; i++) {
        RawRequest r(EXC_CBR_SELECT, kCluster, 80, 0, Request("Cookie: a=1; OXACBR=web2+2000000000!\r\n"));
        ASSERT_EQ(r.Send(), 0);
        EXPECT_EQ(r.Get<uint32_t>(CbrRequestOff::kServerKey), 2u);
        const std::string cookie = r.Cookie();
        EXPECT_EQ(cookie.rfind("OXACBR=web2+", 0), 0u) << cookie;
        EXPECT_EQ(cookie.find("+2000000000!"), std::string::npos) << cookie; /* a fresh stamp */
    }

    /* After the stamp has passed the round robin chooses, and a new cookie is written. */
    uint32_t aulSeen[3] = {};
    for (int i = 0; i < 4; i++) {
        // Stamp 1000000000 has passed, so the cookie is ignored. Four round-robin selects reach
        // both servers, and each answer carries a cookie for the server it got.
        RawRequest r(EXC_CBR_SELECT, kCluster, 80, 0, Request("Cookie: OXACBR=web2+1000000000!\r\n"));
        ASSERT_EQ(r.Send(), 0);
        const uint32_t ulKey = r.Get<uint32_t>(CbrRequestOff::kServerKey);
        // Keys are 1 or 2, so aulSeen is indexed by key directly and slot 0 stays unused; the
        // assertion keeps the index in range.
        ASSERT_LE(ulKey, 2u);
        aulSeen[ulKey]++;
        EXPECT_EQ(r.Cookie().rfind("OXACBR=web" + std::to_string(ulKey) + "+", 0), 0u);
    }
    EXPECT_GT(aulSeen[1], 0u);
    EXPECT_GT(aulSeen[2], 0u);
}

}  // namespace

namespace {

/* A request with more header lines than the parser holds gets no server: its rules cannot be read. */
TEST_F(CbrActiveCookie, RequestWithTooManyHeaderLinesGetsNoServer)
{
    const struct {
        const char* name;
        int lines;
        int32_t expected;
    } cases[] = {
        {"300 header lines", 300, EXC_ERR_FAILED},
        {"199 header lines", 199, 0},
    };
    // Each request carries the generated lines H0, H1 and onward beside the Host line. 199 of them
    // fit the parser and 300 do not; the failing select returns EXC_ERR_FAILED with rc -1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string lines;
        for (int i = 0; i < c.lines; i++) lines += "H" + std::to_string(i) + ": v\r\n";
        RawRequest r(EXC_CBR_SELECT, kCluster, 80, 0, Request(lines));
        EXPECT_EQ(r.Send(), c.expected);
        EXPECT_EQ(r.Rc(), c.expected == 0 ? 0 : -1);
    }
    // The rejected request was never counted, so the two servers' totals add up to the one request
    // that fit.
    EXPECT_EQ(FindServer(kCluster, 80, 1)->ulTotalConnections + FindServer(kCluster, 80, 2)->ulTotalConnections, 1u)
        << "only the request that fits is counted";
}

}  // namespace
