/*
 * HTTP framing of a keep-alive connection: 100 pipelined requests, each a
 * POST with a 1 KiB body and a few headers, and their 100 answers, each with
 * a 1 KiB body. The client stream goes in segments (the requests stopping at
 * every request's end, as the proxy feeds them), each followed by the answers
 * to the requests it ended. Items are requests: the time per item is the
 * framing's cost per request and its answer.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "EXC_HttpFraming.h"

namespace {

constexpr uint32_t kRequests = 100;
constexpr uint32_t kBody = 1024;

std::string prv_ClientStream()
{
    std::string s;
    for (uint32_t i = 0; i < kRequests; i++) {
        s += "POST /api/items/" + std::to_string(i) +
             " HTTP/1.1\r\nHost: app.example\r\nUser-Agent: bench/1.0\r\nAccept: */*\r\n"
             "Content-Type: application/octet-stream\r\nContent-Length: " +
             std::to_string(kBody) + "\r\n\r\n";
        s.append(kBody, 'b');
    }
    return s;
}

std::string prv_ServerStream()
{
    std::string s;
    for (uint32_t i = 0; i < kRequests; i++) {
        s += "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
             std::to_string(kBody) + "\r\n\r\n";
        s.append(kBody, 'a');
    }
    return s;
}

uint32_t prv_Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

/*
 * One exchange: the client stream in segments of ulSegment bytes, each
 * followed by the answers to the requests it ended (a server answers only
 * what it was asked; the framing counts at most EXC_HF_MAX_OWED in flight),
 * sent in segments of the same size. Returns the requests whose ends were seen.
 */
uint32_t prv_Exchange(HttpFraming* phf, const std::string& client, const std::string& server, uint32_t ulSegment,
                      uint32_t ulAnswerSize)
{
    const uint8_t* pucReq = reinterpret_cast<const uint8_t*>(client.data());
    const uint8_t* pucAns = reinterpret_cast<const uint8_t*>(server.data());
    uint32_t ulReqRest = static_cast<uint32_t>(client.size());
    uint32_t ulAnsFed = 0;
    uint32_t ulEnds = 0;
    while (ulReqRest > 0) {
        uint32_t ulLen = prv_Min(ulSegment, ulReqRest);
        ulReqRest -= ulLen;
        while (ulLen > 0) {
            const uint32_t ulTaken = EXC_HFRequestBytes(phf, pucReq, ulLen);
            pucReq += ulTaken;
            ulLen -= ulTaken;
            ulEnds += EXC_HFAtRequestStart(phf);
        }
        while (ulAnsFed < ulEnds * ulAnswerSize) {
            const uint32_t ulAns = prv_Min(ulSegment, ulEnds * ulAnswerSize - ulAnsFed);
            EXC_HFAnswerBytes(phf, pucAns + ulAnsFed, ulAns);
            ulAnsFed += ulAns;
        }
    }
    return ulEnds;
}

void BM_PipelinedExchange(benchmark::State& state)
{
    const uint32_t ulSegment = static_cast<uint32_t>(state.range(0));
    const std::string client = prv_ClientStream();
    const std::string server = prv_ServerStream();
    const uint32_t ulAnswerSize = static_cast<uint32_t>(server.size() / kRequests);
    for (auto _ : state) {
        HttpFraming hf;
        EXC_HFInit(&hf);
        const uint32_t ulEnds = prv_Exchange(&hf, client, server, ulSegment, ulAnswerSize);
        if (ulEnds != kRequests || EXC_HFAnswersOwed(&hf)) state.SkipWithError("the framing lost the exchange");
        benchmark::DoNotOptimize(hf);
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(client.size() + server.size()));
}
/* A segment of the usual Ethernet payload, and 16 KiB segments that hold about 14 pipelined requests. */
BENCHMARK(BM_PipelinedExchange)->Arg(1448)->Arg(16384);

} // namespace
