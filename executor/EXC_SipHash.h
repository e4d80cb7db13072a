/*
 * SipHash-c-d, the keyed hash of short inputs.
 *
 * The connection table's bucket index must not be predictable from outside:
 * with an unkeyed index anyone can compute client addresses and ports that
 * all land in one chosen bucket and turn every lookup into a walk of a long
 * chain. With a 128-bit key drawn at start, colliding keys cannot be found
 * without the key. SipHash-1-3 (one compression round, three finalisation
 * rounds) is what the index uses; 2-4 is the variant with published test
 * vectors, against which the shared rounds are checked.
 */
#pragma once

#include <cstdint>

struct EXC_SipKey {
    uint64_t ullK0;
    uint64_t ullK1;
};

namespace exc_sip {

inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    uint64_t v0, v1, v2, v3;

    explicit State(const EXC_SipKey& key)
        : v0(key.ullK0 ^ 0x736f6d6570736575ull), v1(key.ullK1 ^ 0x646f72616e646f6dull),
          v2(key.ullK0 ^ 0x6c7967656e657261ull), v3(key.ullK1 ^ 0x7465646279746573ull)
    {
    }

    void Round()
    {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    }

    template <int C> void Absorb(uint64_t m)
    {
        v3 ^= m;
        for (int i = 0; i < C; i++) Round();
        v0 ^= m;
    }

    template <int D> uint64_t Finish()
    {
        v2 ^= 0xff;
        for (int i = 0; i < D; i++) Round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

/* Little-endian load of up to eight bytes. */
inline uint64_t Load(const uint8_t* puc, uint32_t ulLen)
{
    uint64_t m = 0;
    for (uint32_t i = 0; i < ulLen; i++) m |= static_cast<uint64_t>(puc[i]) << (8 * i);
    return m;
}

} // namespace exc_sip

/* SipHash-C-D of ulLen bytes. */
template <int C, int D> uint64_t EXC_SipHash(const EXC_SipKey& key, const uint8_t* puc, uint32_t ulLen)
{
    exc_sip::State s(key);
    uint32_t i = 0;
    for (; i + 8 <= ulLen; i += 8) s.Absorb<C>(exc_sip::Load(puc + i, 8));
    s.Absorb<C>(exc_sip::Load(puc + i, ulLen - i) | (static_cast<uint64_t>(ulLen & 0xFF) << 56));
    return s.Finish<D>();
}

/*
 * SipHash-1-3 of exactly 12 bytes given as two little-endian words: the
 * first eight bytes and the last four. Equal to EXC_SipHash<1, 3> of the
 * same bytes, without the byte loads.
 */
inline uint64_t EXC_SipHash13Of12(const EXC_SipKey& key, uint64_t ullFirst8, uint32_t ulLast4)
{
    exc_sip::State s(key);
    s.Absorb<1>(ullFirst8);
    s.Absorb<1>(static_cast<uint64_t>(ulLast4) | (12ull << 56));
    return s.Finish<3>();
}
