/*
 * libFuzzer target: the content pattern parser. Any text of up to 120 bytes
 * is parsed; a tree must print to a text that parses to the same print, must
 * match a fixed request without fault, and every node must go back to the
 * pool when it is destroyed, as after a refusal.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "EXC_ClientData.h"
#include "EXC_Executor.h"
#include "EXC_MemoryPool.h"
#include "EXC_PatternNode.h"
#include "TH_Host.h"

namespace {

ClientData g_cd;

uint32_t prv_NodesInUse()
{
    uint32_t n = 0;
    for (PoolChunk* pc = TH_Exec()->mpPatternNodes.pchunkFirst; pc != nullptr; pc = pc->pchunkNext) n += pc->ulNumInUse;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (TH_MakeExecutor() != 0) std::abort();
    /* Room for the largest tree a 120-byte text can make. */
    EXC_MPCheckSpace(&TH_Exec()->mpPatternNodes, 3, EXC_MP_LOCK_CONFIG);
    static const char kRequest[] = "GET /a/b?c=d HTTP/1.1\r\nHost: h.example\r\nCookie: a=1; user=12\r\nX: \xE9\r\n\r\n";
    if (EXC_CDparseHTTPText(&g_cd, kRequest, 0) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char acText[121];
    if (size >= sizeof(acText)) size = sizeof(acText) - 1;
    std::memcpy(acText, data, size);
    acText[size] = '\0';
    const uint32_t ulBefore = prv_NodesInUse();
    const char* pc = acText;
    PatternNode* ppn = EXC_PNCreatePatternNode(&pc, 0);
    if (ppn != nullptr) {
        char acPrinted[1024], acAgain[1024];
        const uint32_t ulLen = EXC_PNFormatPatternNode(ppn, acPrinted, sizeof(acPrinted));
        if (ulLen >= sizeof(acPrinted)) std::abort();
        EXC_PNPatternMatch(ppn, &g_cd);
        EXC_PNPatternMatch(ppn, nullptr);
        /* The printed form may exceed a rule's field; it must parse alike when it fits. */
        if (ulLen <= EXC_PN_MAX_TEXT) {
            const char* pcAgain = acPrinted;
            PatternNode* ppnAgain = EXC_PNCreatePatternNode(&pcAgain, 0);
            if (ppnAgain == nullptr) std::abort();
            EXC_PNFormatPatternNode(ppnAgain, acAgain, sizeof(acAgain));
            if (std::strcmp(acPrinted, acAgain) != 0) std::abort();
            EXC_PNDestroyPatternNode(ppnAgain);
        }
        EXC_PNDestroyPatternNode(ppn);
    }
    if (prv_NodesInUse() != ulBefore) std::abort();
    return 0;
}
