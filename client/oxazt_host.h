/*
 * What the kernel host answers itself on the command device, without the
 * executor: its own counters. The executor's requests carry request number 0
 * (it does not look at the number); the host keeps the number below for
 * itself and answers it with the record below, written back whole.
 *
 * The record's first 16 bytes are zero where a command record holds its
 * header: a host that does not know the request passes it on to the
 * executor, which refuses a record of length 0 (-32) and changes nothing.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* The request number of the host's counters ("HC"). */
constexpr uint32_t OXAZT_HOST_REQUEST_COUNTERS = 0x4843;

struct OxaztHostCounters {
    uint32_t aulZero[4];       /* stays 0 (see above) */
    uint64_t ullReceived;      /* IPv4 frames handed to the executor */
    uint64_t ullSocketFrames;  /* frames the receiving packet sockets took, lost ones included */
    uint64_t ullSocketDrops;   /* of those, frames lost because a receive ring (or queue) was full */
};
static_assert(sizeof(OxaztHostCounters) == 40, "OxaztHostCounters is 40 bytes");
static_assert(offsetof(OxaztHostCounters, aulZero) == 0, "aulZero at 0");
static_assert(offsetof(OxaztHostCounters, ullReceived) == 16, "ullReceived at 16");
static_assert(offsetof(OxaztHostCounters, ullSocketFrames) == 24, "ullSocketFrames at 24");
static_assert(offsetof(OxaztHostCounters, ullSocketDrops) == 32, "ullSocketDrops at 32");
