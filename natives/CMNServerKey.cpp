/*
 * The server key: the 32-bit name of a server within its port, made from
 * its ID text. Bits 0-13 are the low 14 bits of a CRC-16/ARC over the first
 * 32 bytes of the text padded with zeros to 32; bits 16-29 the same over
 * bytes 33-64 (0 for a text of at most 32 bytes). The padding takes part in
 * the CRC, so the key differs from the plain CRC of the text.
 *
 * The table is built once, on the first key, under the natives' record
 * mutex that every caller holds.
 */
#include <cstring>

#include "CMNExecutorInterfaceImp.h"

uint16_t prv_ausCRCTable[256];
int bCRCTableInited = 0;

namespace {

constexpr size_t CMN_KEY_BLOCK = 32;
constexpr size_t CMN_KEY_TEXT_MAX = 64;
constexpr uint32_t CMN_KEY_HALF_MASK = 0x3FFF;

uint16_t prv_BlockCrc(const char* pcText, size_t ulLen)
{
    unsigned char aucBlock[CMN_KEY_BLOCK] = {};
    std::memcpy(aucBlock, pcText, ulLen < CMN_KEY_BLOCK ? ulLen : CMN_KEY_BLOCK);
    uint16_t usReg = 0;
    for (unsigned char uc : aucBlock) usReg = static_cast<uint16_t>((usReg >> 8) ^ prv_ausCRCTable[(usReg ^ uc) & 0xFF]);
    return usReg;
}

}  // namespace

int initCRCTable()
{
    for (unsigned i = 0; i < 256; i++) {
        uint16_t usEntry = 0;
        uint16_t usBasis = 0xC0C1;
        for (unsigned b = 0; b < 8; b++) {
            if ((i & (1u << b)) != 0) usEntry ^= usBasis;
            usBasis = static_cast<uint16_t>((usBasis << 1) ^ 0x4003);
        }
        prv_ausCRCTable[i] = usEntry;
    }
    bCRCTableInited = 1;
    return 0;
}

uint32_t makeHashResult(const char* pszServerId, int32_t* piKey)
{
    if (bCRCTableInited == 0) initCRCTable();
    size_t ulLen = strnlen(pszServerId, CMN_KEY_TEXT_MAX);
    uint32_t ulKey = prv_BlockCrc(pszServerId, ulLen) & CMN_KEY_HALF_MASK;
    if (ulLen > CMN_KEY_BLOCK)
        ulKey |= (prv_BlockCrc(pszServerId + CMN_KEY_BLOCK, ulLen - CMN_KEY_BLOCK) & CMN_KEY_HALF_MASK) << 16;
    *piKey = static_cast<int32_t>(ulKey);
    return ulKey;
}
