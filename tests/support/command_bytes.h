/*
 * A command record built and read byte by byte at the offsets of the command
 * tables (never through the production structures), so that the tests check
 * the layouts as much as the behaviour.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "EXC_CommandRecord.h"
#include "command_offsets.h"

constexpr uint32_t kCanary = 256;
constexpr uint8_t kCanaryByte = 0xA5;

/*
 * A command record and a small byte writer and reader. The record is a heap
 * block of exactly 64,016 bytes (AddressSanitizer sees any access past it),
 * or, with a canary, followed by 256 bytes that must stay untouched.
 */
class Rec {
public:
    explicit Rec(bool bCanary = false) : m_bCanary(bCanary)
    {
        uint32_t ulTotal = kRecordSize + (bCanary ? kCanary : 0);
        m_p = static_cast<uint8_t*>(std::malloc(ulTotal));
        std::memset(m_p, 0, kRecordSize);
        if (bCanary) std::memset(m_p + kRecordSize, kCanaryByte, kCanary);
    }
    ~Rec() { std::free(m_p); }
    Rec(const Rec&) = delete;
    Rec& operator=(const Rec&) = delete;

    Rec& U8(uint32_t off, uint8_t v)
    {
        m_p[off] = v;
        return *this;
    }
    Rec& U16(uint32_t off, uint16_t v)
    {
        m_p[off] = static_cast<uint8_t>(v);
        m_p[off + 1] = static_cast<uint8_t>(v >> 8);
        return *this;
    }
    Rec& Net16(uint32_t off, uint16_t v)
    {
        m_p[off] = static_cast<uint8_t>(v >> 8);
        m_p[off + 1] = static_cast<uint8_t>(v);
        return *this;
    }
    Rec& U32(uint32_t off, uint32_t v)
    {
        for (int i = 0; i < 4; i++) m_p[off + i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    Rec& Addr(uint32_t off, const char* pszDotted)
    {
        unsigned a = 0, b = 0, c = 0, d = 0;
        EXPECT_EQ(4, std::sscanf(pszDotted, "%u.%u.%u.%u", &a, &b, &c, &d));
        m_p[off] = static_cast<uint8_t>(a);
        m_p[off + 1] = static_cast<uint8_t>(b);
        m_p[off + 2] = static_cast<uint8_t>(c);
        m_p[off + 3] = static_cast<uint8_t>(d);
        return *this;
    }
    /* A text in a field of the given width; no terminator when the text fills the field. */
    Rec& Text(uint32_t off, uint32_t width, const std::string& s)
    {
        EXPECT_LE(s.size(), width);
        std::memcpy(m_p + off, s.data(), s.size());
        if (s.size() < width) m_p[off + s.size()] = 0;
        return *this;
    }
    Rec& Fill(uint32_t off, uint32_t len, uint8_t v)
    {
        std::memset(m_p + off, v, len);
        return *this;
    }

    uint8_t u8(uint32_t off) const { return m_p[off]; }
    uint16_t u16(uint32_t off) const { return static_cast<uint16_t>(m_p[off] | (m_p[off + 1] << 8)); }
    int16_t i16(uint32_t off) const { return static_cast<int16_t>(u16(off)); }
    uint16_t net16(uint32_t off) const { return static_cast<uint16_t>((m_p[off] << 8) | m_p[off + 1]); }
    uint32_t u32(uint32_t off) const
    {
        uint32_t v = 0;
        for (int i = 3; i >= 0; i--) v = (v << 8) | m_p[off + i];
        return v;
    }
    int32_t i32(uint32_t off) const { return static_cast<int32_t>(u32(off)); }
    std::string addr(uint32_t off) const
    {
        return std::to_string(m_p[off]) + "." + std::to_string(m_p[off + 1]) + "." + std::to_string(m_p[off + 2]) +
               "." + std::to_string(m_p[off + 3]);
    }
    /* The text of a field, up to its first zero or its end. */
    std::string text(uint32_t off, uint32_t width) const
    {
        uint32_t n = 0;
        while (n < width && m_p[off + n] != 0) n++;
        return std::string(reinterpret_cast<const char*>(m_p + off), n);
    }
    const uint8_t* bytes(uint32_t off) const { return m_p + off; }

    int32_t rc() const { return i32(HeaderOff::kRc); }
    int32_t err() const { return i32(HeaderOff::kErrno); }
    int32_t len() const { return i32(HeaderOff::kLength); }

    bool CanaryIntact() const
    {
        for (uint32_t i = 0; i < kCanary; i++)
            if (m_p[kRecordSize + i] != kCanaryByte) return false;
        return true;
    }

    /* Writes the code and the sender's length, runs the record, returns the result. */
    int32_t Run(int32_t iCmd, int32_t iLength)
    {
        U32(HeaderOff::kCmd, static_cast<uint32_t>(iCmd));
        U32(HeaderOff::kRc, 0x5A5A5A5A);
        U32(HeaderOff::kErrno, 0x5A5A5A5A);
        U32(HeaderOff::kLength, static_cast<uint32_t>(iLength));
        int32_t iResult = EXC_UserInput(reinterpret_cast<UCB*>(m_p));
        if (m_bCanary) {
            EXPECT_TRUE(CanaryIntact()) << "command " << iCmd << " wrote past the record";
        }
        return iResult;
    }

private:
    uint8_t* m_p;
    bool m_bCanary;
};
