/* Rule and request costs: 100 mixed rules per new flow, a content rule over 20 headers, parsing 1 KiB. */
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "EXC_ClientData.h"
#include "EXC_Cluster.h"
#include "EXC_ClusterSet.h"
#include "EXC_Commands.h"
#include "EXC_ConfigCommands.h"
#include "EXC_Executor.h"
#include "EXC_IPDataPacket.h"
#include "EXC_MemoryPool.h"
#include "EXC_PatternNode.h"
#include "EXC_Port.h"
#include "EXC_Rule.h"
#include "EXC_Server.h"
#include "EXC_Types.h"
#include "TH_Host.h"
#include "bench_support.h"

namespace {

/* A request line and 20 headers, padded with one long header to about ulSize bytes. */
std::string Request(size_t ulSize)
{
    // Builds the request line, 19 X-Header lines, then User-Agent as the 20th header that the
    // content benchmark's parse check counts.
    std::string r = "GET /static/images/logo-large.png?v=12 HTTP/1.1\r\n";
    for (int i = 0; i < 19; i++) r += "X-Header-" + std::to_string(i) + ": value-" + std::to_string(i * 7919) + "\r\n";
    const std::string last = "User-Agent: ";
    // The padding is sized so the total is ulSize - 2: r + "User-Agent: " + (ulRoom - 3) a's +
    // "bot" + "\r\n\r\n" gives r.size() + 12 + ulRoom + 4; for 1024 that is 1022 bytes.
    const size_t ulRoom = ulSize > r.size() + last.size() + 6 ? ulSize - r.size() - last.size() - 6 : 1;
    // The value ends in "bot" so the pattern User-Agent=*bot matches, and the empty line ends the
    // headers.
    r += last + std::string(ulRoom - 3, 'a') + "bot" + "\r\n\r\n";
    return r;
}

}  // namespace

/* The choice for a new flow when only the last of 100 rules of mixed types is satisfied. */
static void BM_RuleEvaluation100Mixed(benchmark::State& state)
{
    Port* pport = BenchMakePort();
    BenchAddServers(pport, 4, [](uint32_t) { return 1; });
    // Grows the rule pool before the 100 insertions below.
    EXC_MPCheckSpace(&TH_Exec()->mpRules, 12, EXC_MP_LOCK_CONFIG);
    const uint8_t aTypes[] = {EXC_RULE_CLIENT_ADDRESS, EXC_RULE_CLIENT_PORT,    EXC_RULE_TIME,
                              EXC_RULE_CONNECTIONS_PER_SECOND, EXC_RULE_ACTIVE_CONNECTIONS, EXC_RULE_CONTENT,
                              EXC_RULE_SERVICE_TOS,    EXC_RULE_BYTES_PER_SECOND, EXC_RULE_SHARED_BANDWIDTH};
    // Rules 0 to 98 cycle through the nine types in aTypes (i % 9); only rule 99 is
    // EXC_RULE_ALWAYS, the one rule the flow can satisfy.
    for (int i = 0; i < 100; i++) {
        Rule* prule = nullptr;
        const std::string name = "r" + std::to_string(i);
        if (EXC_PInsertRule(pport, name.c_str(), &prule) != EXC_OK) state.SkipWithError("no rule");
        RulePayload pl;
        memset(&pl, 0, sizeof(pl));
        pl.SetRuleType = pl.SetBeginRange = pl.SetEndRange = pl.SetPriority = 1;
        pl.RuleType = i == 99 ? EXC_RULE_ALWAYS : aTypes[i % 9];
        /* Ranges no flow of the benchmark falls in. */
        pl.BeginRange = 30;
        pl.EndRange = 20;
        // Priority is the rule's index, so the always rule has priority 99.
        pl.Priority = i;
        if (pl.RuleType == EXC_RULE_SERVICE_TOS) {
            // A service-type rule also carries its must-set bits, 0x10 here.
            pl.SetServiceTOS = 1;
            pl.ucTosMustSet = 0x10;
        }
        if (pl.RuleType == EXC_RULE_CONTENT) {
            pl.SetPattern = 1;
            strcpy(pl.Pattern, "URI=/api/*");
        }
        EXC_RUpdateRule(prule, &pl);
        ServerLink* plink = nullptr;
        // Links rule i to server key i % 4 + 1, one of the four servers added above; rule 99 links
        // to server 4.
        EXC_RUseServer(prule, static_cast<uint32_t>(i % 4 + 1), &plink);
    }
    BenchChooseNewFlows(state, pport);
}
BENCHMARK(BM_RuleEvaluation100Mixed);

/* One content rule's tree matched against a parsed request of 20 headers (the match is on the last one). */
static void BM_ContentRuleOn20Headers(benchmark::State& state)
{
    TH_MakeExecutor();
    const std::string req = Request(1024);
    ClientData cd;
    if (EXC_CDparseHTTPText(&cd, req.c_str(), 0) != 0 || cd.ulNumHeaders != 20) state.SkipWithError("no request");
    // Only the last alternative can match this request: its method is GET, its URI starts /static,
    // and it has no Host header; the check below confirms a match of 1 before timing.
    const char* pc = "(Method=POST|URI=/api/*)|Host=www.*|User-Agent=*bot";
    PatternNode* ppn = EXC_PNCreatePatternNode(&pc, 0);
    if (ppn == nullptr || EXC_PNPatternMatch(ppn, &cd) != 1) state.SkipWithError("no match");
    for (auto _ : state) benchmark::DoNotOptimize(EXC_PNPatternMatch(ppn, &cd));
    EXC_PNDestroyPatternNode(ppn);
    TH_DestroyExecutor();
}
BENCHMARK(BM_ContentRuleOn20Headers);

/* Parsing a 1 KiB request in 1, 2 or 8 segments (tokens across segments are copied). */
static void BM_HttpParse1KiB(benchmark::State& state)
{
    const std::string req = Request(1024);
    struct Segs {
        std::vector<std::string> parts;
        size_t next = 0;
        // Hands out the parts in order, one per call, returning 1 with the part's bytes and
        // length, and 0 once all parts are given.
        static int32_t Next(void* pv, uint8_t** ppuc, uint32_t* pulLen)
        {
            Segs* ps = static_cast<Segs*>(pv);
            if (ps->next == ps->parts.size()) return 0;
            std::string& s = ps->parts[ps->next++];
            *ppuc = reinterpret_cast<uint8_t*>(s.data());
            *pulLen = static_cast<uint32_t>(s.size());
            return 1;
        }
    } segs;
    const size_t n = static_cast<size_t>(state.range(0));
    // Part i spans [i*L/n, (i+1)*L/n), so the parts cover the request without gaps; for L = 1022
    // and n = 8, part 0 is 127 bytes and part 1 is 128.
    for (size_t i = 0; i < n; i++) segs.parts.push_back(req.substr(i * req.size() / n, (i + 1) * req.size() / n - i * req.size() / n));
    EXC_CDSegments s{&Segs::Next, &segs};
    ClientData cd;
    for (auto _ : state) {
        // Rewinds the callback so each parse starts again from the first part.
        segs.next = 0;
        benchmark::DoNotOptimize(EXC_CDparseSegments(&cd, &s, 0));
    }
    // One more parse outside the timing whose result is checked, so a failing parse is reported
    // without a check in the timed loop.
    segs.next = 0;
    if (EXC_CDparseSegments(&cd, &s, 0) != 0) state.SkipWithError("did not parse");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.size()));
}
BENCHMARK(BM_HttpParse1KiB)->Arg(1)->Arg(2)->Arg(8);
