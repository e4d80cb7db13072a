/*
 * The server key: the 32-bit name of a server within its port in every
 * server-scoped command, made from the server's ID text (its name, or the
 * dotted text of its address). Every client that names a server computes it
 * here, so that a server added by one client is found by another.
 *
 * Bits 0-13 are the low 14 bits of a CRC-16/ARC over the first 32 bytes of
 * the text padded with zeros to 32; bits 16-29 the same over bytes 33-64
 * (0 for a text of at most 32 bytes). The padding takes part in the CRC, so
 * the key differs from the plain CRC of the text: "abc" is 11101.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

/* Longest ID text that takes part in a key. */
constexpr size_t EXC_SERVER_KEY_TEXT_MAX = 64;

/* CRC-16/ARC byte table (reflected polynomial 0xA001): entry 1 is 0xC0C1, entry 128 is 0xA001. */
constexpr std::array<uint16_t, 256> EXC_aCrc16ArcTable = [] {
    std::array<uint16_t, 256> aus{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i;
        for (int b = 0; b < 8; b++) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001u : crc >> 1;
        aus[i] = static_cast<uint16_t>(crc);
    }
    return aus;
}();
static_assert(EXC_aCrc16ArcTable[1] == 0xC0C1 && EXC_aCrc16ArcTable[128] == 0xA001);

/* CRC-16/ARC (initial 0, no final inversion) of ulLen bytes. */
constexpr uint16_t EXC_Crc16Arc(const uint8_t* puc, size_t ulLen)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < ulLen; i++)
        crc = static_cast<uint16_t>((crc >> 8) ^ EXC_aCrc16ArcTable[(crc ^ puc[i]) & 0xFF]);
    return crc;
}

namespace exc_key_detail {

constexpr size_t kBlock = 32;
constexpr uint32_t kHalfMask = 0x3FFF;

/* The low 14 bits of the CRC of up to 32 bytes of text, zero-padded to 32. */
constexpr uint32_t HalfKey(const char* pc, size_t ulLen)
{
    uint8_t aucBlock[kBlock] = {};
    for (size_t i = 0; i < ulLen && i < kBlock; i++) aucBlock[i] = static_cast<uint8_t>(pc[i]);
    return EXC_Crc16Arc(aucBlock, kBlock) & kHalfMask;
}

}  // namespace exc_key_detail

/* The key of a server ID text of ulLen bytes (only the first 64 take part). */
constexpr uint32_t EXC_ServerKey(const char* pcText, size_t ulLen)
{
    using namespace exc_key_detail;
    if (ulLen > EXC_SERVER_KEY_TEXT_MAX) ulLen = EXC_SERVER_KEY_TEXT_MAX;
    uint32_t ulKey = HalfKey(pcText, ulLen);
    if (ulLen > kBlock) ulKey |= HalfKey(pcText + kBlock, ulLen - kBlock) << 16;
    return ulKey;
}
static_assert(EXC_ServerKey("abc", 3) == 11101);
