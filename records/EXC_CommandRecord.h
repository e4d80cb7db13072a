/*
 * Command records and the one command entry of the executor.
 *
 * A command record (UCB) is a 16-byte header followed by the command's
 * payload, at most UCB_SIZE bytes in all. Integers are little-endian as the
 * host stores them; addresses and ports are in wire order unless a field says
 * otherwise. The caller owns the record; the executor answers in it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t UCB_SIZE = 64016;
constexpr uint32_t UCB_HEADER_SIZE = 16;

struct UCBHeader {
    int32_t iCmd;
    int32_t iRC;
    int32_t iErrno;
    int32_t iLength;
};
static_assert(sizeof(UCBHeader) == 16, "UCBHeader is 16 bytes");
static_assert(offsetof(UCBHeader, iCmd) == 0, "iCmd at 0");
static_assert(offsetof(UCBHeader, iRC) == 4, "iRC at 4");
static_assert(offsetof(UCBHeader, iErrno) == 8, "iErrno at 8");
static_assert(offsetof(UCBHeader, iLength) == 12, "iLength at 12");

struct UCB {
    UCBHeader h;
    uint8_t aucPayload[UCB_SIZE - UCB_HEADER_SIZE];
};
static_assert(sizeof(UCB) == UCB_SIZE, "UCB is UCB_SIZE bytes");

/*
 * Runs one command record against the executor; 0 or the command's negative
 * result code. C linkage: the user-space library exports it by this name, and
 * the hosts' transports and the tests that stand in for it find it by name.
 */
extern "C" int32_t EXC_UserInput(UCB* pucb);
