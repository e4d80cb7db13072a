/*
 * libFuzzer target: the HTTP request parser. The first byte gives the number
 * of cut points (up to 8), the next bytes the cuts; the rest is the request.
 * The request is parsed whole and cut into those segments: the results and
 * every field's bytes must agree, every length must stay within what was
 * given, and the request tests and choosers must read it without fault.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EXC_ClientData.h"
#include "EXC_Executor.h"
#include "EXC_PatternNode.h"
#include "EXC_ServerSet.h"
#include "TH_Host.h"

namespace {

// Segment source for the parser: Next hands out parts in order, giving a pointer and length with
// 1, and returns 0 once every part has been given.
struct Segments {
    std::vector<std::vector<uint8_t>> parts;
    size_t next = 0;
    static int32_t Next(void* pv, uint8_t** ppuc, uint32_t* pulLen)
    {
        Segments* ps = static_cast<Segments*>(pv);
        // Every Segments built below holds at least one part, possibly empty, so the first call
        // always yields data.
        if (ps->next == ps->parts.size()) return 0;
        std::vector<uint8_t>& part = ps->parts[ps->next++];
        *ppuc = part.data();
        *pulLen = static_cast<uint32_t>(part.size());
        return 1;
    }
};

// A null field prints as "-", so a missing field and an empty field give different dumps.
std::string prv_Field(const uint8_t* puc, uint32_t ulLen) { return puc == nullptr ? "-" : std::string((const char*)puc, ulLen); }

std::string prv_Dump(const ClientData& cd)
{
    std::string s = prv_Field(cd.pucMethod, cd.ulMethodLen) + "\n" + prv_Field(cd.pucURI, cd.ulURILen) + "\n" +
                    prv_Field(cd.pucVersion, cd.ulVersionLen) + "\n" + prv_Field(cd.pucHost, cd.ulHostLen);
    // A header count above the array bound aborts before the loop reads past the arrays.
    if (cd.ulNumHeaders > EXC_CD_MAX_HEADERS) std::abort();
    for (uint32_t i = 0; i < cd.ulNumHeaders; i++)
        s += "\n" + prv_Field(cd.apucHeaderName[i], cd.aulHeaderNameLen[i]) + ":" +
             prv_Field(cd.apucHeaderValue[i], cd.aulHeaderValueLen[i]);
    return s;
}

int32_t prv_Parse(Segments* psegs, ClientData* pcd)
{
    // Rewinds the cursor so that parsing starts from the first part.
    psegs->next = 0;
    EXC_CDSegments segs{&Segments::Next, psegs};
    return EXC_CDparseSegments(pcd, &segs, 0);
}

PatternNode* g_ppn = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (TH_MakeExecutor() != 0) std::abort();
    const char* pc = "(Method=GET&URI=*a*)|!Host=h*|Cookie=*x\\=1*";
    g_ppn = EXC_PNCreatePatternNode(&pc, 0);
    if (g_ppn == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // data[0] % 9 gives 0 to 8 cuts, capped by the bytes after the first byte; with size 4 and
    // data[0] = 7, cuts = min(7, 3) = 3 and the request is empty.
    const size_t ulCuts = std::min<size_t>(data[0] % 9, size - 1);
    const uint8_t* pucRequest = data + 1 + ulCuts;
    const size_t ulLen = size - 1 - ulCuts;
    std::vector<size_t> cuts;
    // Each cut byte scales into [0, ulLen): with ulLen 100, byte 200 gives 200 * 100 / 256 = 78;
    // equal cuts make empty segments.
    for (size_t i = 0; i < ulCuts; i++) cuts.push_back(ulLen == 0 ? 0 : data[1 + i] * ulLen / 256);
    // Sorted cuts keep every segment's start at or before its end.
    std::sort(cuts.begin(), cuts.end());

    Segments whole;
    whole.parts.emplace_back(pucRequest, pucRequest + ulLen);
    Segments split;
    size_t ulFrom = 0;
    for (size_t c : cuts) {
        split.parts.emplace_back(pucRequest + ulFrom, pucRequest + c);
        ulFrom = c;
    }
    split.parts.emplace_back(pucRequest + ulFrom, pucRequest + ulLen);

    ClientData cdWhole, cdSplit;
    const int32_t iWhole = prv_Parse(&whole, &cdWhole);
    const std::string dumpWhole = iWhole == 0 ? prv_Dump(cdWhole) : "";
    const int32_t iSplit = prv_Parse(&split, &cdSplit);
    // The split parse must return the same code as the whole parse; only successful parses go on
    // to the field comparison.
    if (iWhole != iSplit) std::abort();
    if (iWhole != 0) return 0;
    if (prv_Dump(cdSplit) != dumpWhole) std::abort();
    // No parsed field may be longer than the request bytes given.
    if (cdSplit.ulMethodLen > ulLen || cdSplit.ulURILen > ulLen || cdSplit.ulVersionLen > ulLen) std::abort();
    EXC_PNPatternMatch(g_ppn, &cdSplit);
    const uint8_t* pucPath = nullptr;
    uint32_t ulPathLen = 0;
    EXC_SSFindURIPath(cdSplit.pucURI, cdSplit.ulURILen, &pucPath, &ulPathLen);
    if (ulPathLen > cdSplit.ulURILen && ulPathLen != 1) std::abort();
    EXC_SSHashURI(pucPath, ulPathLen);
    // Each header value goes through the cookie code with a fixed name and value; the results are
    // ignored, only faults count.
    for (uint32_t i = 0; i < cdSplit.ulNumHeaders; i++)
        EXC_SScookiemuncher(cdSplit.apucHeaderValue[i], reinterpret_cast<const uint8_t*>("a"),
                            reinterpret_cast<const uint8_t*>("1"), static_cast<int32_t>(cdSplit.aulHeaderValueLen[i]), 1, 1);
    return 0;
}
