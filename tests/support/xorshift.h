// A small deterministic generator for randomised test sequences: the same
// seed gives the same run, so a failure can be replayed.
#pragma once

#include <cstdint>

struct XorShift32 {
    uint32_t x;
    uint32_t operator()()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
};
