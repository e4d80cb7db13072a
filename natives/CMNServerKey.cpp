/*
 * The server key of an ID text (EXC_ServerKey.h, shared with every other
 * client of the executor). The natives keep their table by its own name,
 * filled once on the first key under the natives' record mutex that every
 * caller holds.
 */
#include <algorithm>
#include <cstring>

#include "CMNExecutorInterfaceImp.h"
#include "EXC_ServerKey.h"

uint16_t prv_ausCRCTable[256];

namespace {

int bCRCTableInited = 0;

}  // namespace

int initCRCTable()
{
    std::copy(EXC_aCrc16ArcTable.begin(), EXC_aCrc16ArcTable.end(), prv_ausCRCTable);
    bCRCTableInited = 1;
    return 0;
}

uint32_t makeHashResult(const char* pszServerId, int32_t* piKey)
{
    if (bCRCTableInited == 0) initCRCTable();
    const uint32_t ulKey = EXC_ServerKey(pszServerId, strnlen(pszServerId, EXC_SERVER_KEY_TEXT_MAX));
    *piKey = static_cast<int32_t>(ulKey);
    return ulKey;
}
