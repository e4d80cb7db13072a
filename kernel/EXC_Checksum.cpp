/*
 * Internet checksums: see EXC_Checksum.h.
 *
 * The running sum is a signed 32-bit accumulator that is folded as soon as it
 * turns negative, so it never overflows however many pieces feed it. The TCP
 * checksum borrows the IPv4 header's bytes 8 to 19 as its pseudo-header: with
 * the TTL byte zeroed and the TCP length in the checksum field they hold the
 * same 16-bit words as the pseudo-header of RFC 793, and the one's-complement
 * sum does not care about their order. Both bytes are put back afterwards.
 */
#include "EXC_Checksum.h"

#include <cstddef>

#include "EXC_Log.h"
#include "EXC_PacketStorage.h"

namespace {

constexpr uint32_t EXC_PSEUDO_OFFSET = offsetof(IpHdr, ucTtl); /* bytes 8 .. 19 */
constexpr uint32_t EXC_PSEUDO_LEN = 12;

/* Adds a word and folds at once when the sum turns negative. */
inline int32_t prv_Add(int32_t iSum, uint32_t ulWord)
{
    uint32_t ulSum = static_cast<uint32_t>(iSum) + ulWord;
    if ((ulSum & 0x80000000u) != 0) ulSum = (ulSum >> 16) + (ulSum & 0xFFFFu);
    return static_cast<int32_t>(ulSum);
}

inline uint16_t prv_Fold(uint32_t ulSum)
{
    while ((ulSum >> 16) != 0) ulSum = (ulSum >> 16) + (ulSum & 0xFFFFu);
    return static_cast<uint16_t>(ulSum);
}

/* One step of RFC 1624: the checksum after a 16-bit word changed from usOld to usNew. */
uint16_t prv_IncWord(uint16_t usOld, uint16_t usNew, uint16_t usOldCkSum)
{
    uint16_t usT = prv_Fold((~static_cast<uint32_t>(usOld) & 0xFFFFu) + usNew);
    if (usT == 0xFFFF) usT = 0;
    uint16_t usS = prv_Fold((~static_cast<uint32_t>(usOldCkSum) & 0xFFFFu) + usT);
    return static_cast<uint16_t>(~usS & 0xFFFFu);
}

/*
 * The shared body of the two TCP checksums. usTcpLen is the TCP length
 * (header and payload); the pseudo-header is summed first, then the TCP
 * header where the IP header-length field puts it, then the payload.
 */
uint16_t prv_TcpCkSum(uint8_t* pucIp, uint16_t usTcpLen, const uint8_t* pucData, bool bTrace)
{
    uint8_t* pucTcp = EXC_PHGetTcpHdrFromIpHdr(pucIp);
    int32_t iHdrLen = static_cast<int32_t>(EXC_PHGetTcpHdrLen(pucTcp));
    int32_t iDataLen = static_cast<int32_t>(usTcpLen) - iHdrLen;

    uint8_t ucSavedTtl = pucIp[offsetof(IpHdr, ucTtl)];
    uint16_t usSavedCkSum = EXC_PHRead16(pucIp + offsetof(IpHdr, usCkSum));
    pucIp[offsetof(IpHdr, ucTtl)] = 0;
    EXC_PHWrite16(pucIp + offsetof(IpHdr, usCkSum), EXC_Htons(usTcpLen));

    int32_t iSum = 0;
    int32_t bOdd = 0;
    uint16_t usCkSum = EXC_naive_cksum(pucIp + EXC_PSEUDO_OFFSET, EXC_PSEUDO_LEN, &iSum, &bOdd);
    usCkSum = EXC_naive_cksum(pucTcp, iHdrLen, &iSum, &bOdd);
    if (bTrace) EXC_TRACEM(9, EXC_LOGMASK_CKSUM, "EXC_CKCalculateTcpCkSum() header sum=0x%X len=%d\n", iSum, iHdrLen);
    if (pucData != nullptr && iDataLen > 0) {
        usCkSum = EXC_naive_cksum(pucData, iDataLen, &iSum, &bOdd);
        if (bTrace)
            EXC_TRACEM(9, EXC_LOGMASK_CKSUM, "EXC_CKCalculateTcpCkSum() data sum=0x%X len=%d\n", iSum, iDataLen);
    }

    pucIp[offsetof(IpHdr, ucTtl)] = ucSavedTtl;
    EXC_PHWrite16(pucIp + offsetof(IpHdr, usCkSum), usSavedCkSum);
    return usCkSum;
}

}  // namespace

uint16_t EXC_naive_cksum(const uint8_t* pucBuf, int32_t iLen, int32_t* piSum, int32_t* pbOdd)
{
    if (pucBuf == nullptr) return 0xFFFF;
    int32_t iSum = piSum != nullptr ? *piSum : 0;
    int32_t i = 0;
    /* The previous piece left the low byte of a word: this piece's first byte is its high byte. */
    if (pbOdd != nullptr && *pbOdd == 1 && iLen > 0) {
        iSum = prv_Add(iSum, static_cast<uint32_t>(pucBuf[0]) << 8);
        i = 1;
    }
    for (; i + 1 < iLen; i += 2) iSum = prv_Add(iSum, EXC_PHRead16(pucBuf + i));
    bool bOddNow = i < iLen;
    if (bOddNow) iSum = prv_Add(iSum, pucBuf[i]);
    if (pbOdd != nullptr && iLen > 0) *pbOdd = bOddNow ? 1 : 0;
    if (piSum != nullptr) *piSum = iSum;
    return static_cast<uint16_t>(~prv_Fold(static_cast<uint32_t>(iSum)) & 0xFFFFu);
}

uint16_t EXC_set_ipcksum(uint8_t* pucIpHdr)
{
    EXC_PHWrite16(pucIpHdr + offsetof(IpHdr, usCkSum), 0);
    int32_t bOdd = 0;
    uint16_t usCkSum =
        EXC_naive_cksum(pucIpHdr, static_cast<int32_t>(EXC_PHGetIpHdrLen(pucIpHdr)), nullptr, &bOdd);
    EXC_PHWrite16(pucIpHdr + offsetof(IpHdr, usCkSum), usCkSum);
    return usCkSum;
}

void EXC_CKCalculateTcpCkSum(uint8_t* pucIpHdr, const uint8_t* pucData)
{
    EXC_TRACEM(9, EXC_LOGMASK_CKSUM, "EXC_CKCalculateTcpCkSum() entry: pIpHdr=0x%X pData=0x%X\n", pucIpHdr, pucData);
    uint32_t ulTcpLen = EXC_PHGetIpTotLenHostOrd(pucIpHdr) - EXC_PHGetIpHdrLen(pucIpHdr);
    EXC_TRACEM(9, EXC_LOGMASK_CKSUM, "EXC_CKCalculateTcpCkSum() tcp length=%d\n", ulTcpLen);
    uint16_t usCkSum = prv_TcpCkSum(pucIpHdr, static_cast<uint16_t>(ulTcpLen), pucData, true);
    EXC_TRACEM(9, EXC_LOGMASK_CKSUM, "EXC_CKCalculateTcpCkSum() after naive(), usCkSum=0x%X\n", usCkSum);
    EXC_PHWrite16(EXC_PHGetTcpHdrFromIpHdr(pucIpHdr) + offsetof(TcpHdr, usCkSum), usCkSum);
}

uint16_t EXC_set_tcpcksum(uint8_t* pucIpHdr, const uint8_t* pucData)
{
    /* The caller keeps the total length in host order for the call. */
    uint32_t ulTcpLen = EXC_PHRead16(pucIpHdr + offsetof(IpHdr, usTotLen)) - EXC_PHGetIpHdrLen(pucIpHdr);
    uint16_t usCkSum = prv_TcpCkSum(pucIpHdr, static_cast<uint16_t>(ulTcpLen), pucData, false);
    EXC_PHWrite16(EXC_PHGetTcpHdrFromIpHdr(pucIpHdr) + offsetof(TcpHdr, usCkSum), usCkSum);
    return usCkSum;
}

uint16_t EXC_inc_cksum_short(uint16_t usOld, uint16_t usNew, uint16_t usOldCkSum)
{
    if (usOld == usNew) return usOldCkSum;
    return prv_IncWord(usOld, usNew, usOldCkSum);
}

uint16_t EXC_inc_cksum_long(uint32_t ulOld, uint32_t ulNew, uint16_t usOldCkSum)
{
    if (ulOld == ulNew) return usOldCkSum;
    uint16_t usCkSum = EXC_inc_cksum_short(static_cast<uint16_t>(ulOld >> 16), static_cast<uint16_t>(ulNew >> 16),
                                           usOldCkSum);
    return EXC_inc_cksum_short(static_cast<uint16_t>(ulOld & 0xFFFFu), static_cast<uint16_t>(ulNew & 0xFFFFu),
                               usCkSum);
}
