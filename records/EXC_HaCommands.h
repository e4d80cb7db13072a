/*
 * Payload layouts of the high-availability commands (40, 41, 43 to 48, 51)
 * and of the timer request of command 53. Each payload is a whole command
 * record starting with the 16-byte UCBHeader; "net" marks wire order.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "EXC_CommandRecord.h"

/* Commands 40, 43 to 46, 48 and 51: three arguments (record length 280). */
struct HaCommandPayload {
    UCBHeader h;
    uint32_t ulUnused16;
    uint32_t ulArg1; /* 40 role, 43-46 address (net), 48 address as stored, 51 owner address (net) */
    uint32_t ulArg2; /* 40 strategy, 43 mask (net), 45 partner address (net), 48 status */
    uint32_t ulArg3; /* 40 HA port (host order), 43 and 48 type */
};
static_assert(offsetof(HaCommandPayload, ulArg1) == 20);
static_assert(offsetof(HaCommandPayload, ulArg2) == 24);
static_assert(offsetof(HaCommandPayload, ulArg3) == 28);
constexpr int32_t EXC_HA_COMMAND_LENGTH = 280;

struct HaInfoPair {
    uint32_t laddr;
    uint32_t raddr;
    uint8_t paddr[6];
    uint8_t stat;
    uint8_t ucUnused15;
    uint32_t ulBeatsMissed;
};
static_assert(sizeof(HaInfoPair) == 20);
static_assert(offsetof(HaInfoPair, paddr) == 8);
static_assert(offsetof(HaInfoPair, stat) == 14);
static_assert(offsetof(HaInfoPair, ulBeatsMissed) == 16);

struct HaInfoTarget {
    uint32_t addr;
    uint32_t mask;
    uint8_t Type;
    uint8_t MyStat;
    uint8_t RemStat;
    uint8_t ucUnused11;
    uint32_t Time;
    uint32_t RTime;
};
static_assert(sizeof(HaInfoTarget) == 20);
static_assert(offsetof(HaInfoTarget, Type) == 8);
static_assert(offsetof(HaInfoTarget, MyStat) == 9);
static_assert(offsetof(HaInfoTarget, RemStat) == 10);
static_assert(offsetof(HaInfoTarget, Time) == 12);
static_assert(offsetof(HaInfoTarget, RTime) == 16);

/* Command 47: a machine's status (record length 1320). */
struct HaInfo {
    UCBHeader h;
    uint32_t haFsmMode;
    uint32_t haFsmAddress; /* net */
    uint8_t haRole;
    uint8_t ucUnused25;
    uint8_t haStrategy;
    uint8_t haState;
    uint8_t haSubstate;
    uint8_t ucUnused29;
    uint16_t haPort;
    uint16_t haHBCount;
    uint8_t haPeer;
    uint8_t ucUnused35;
    HaInfoPair pairs[32];
    uint16_t haReachCount;
    uint16_t usUnused678;
    HaInfoTarget targets[32];
};
static_assert(sizeof(HaInfo) == 1320, "HaInfo is 1,320 bytes");
static_assert(offsetof(HaInfo, haFsmMode) == 16);
static_assert(offsetof(HaInfo, haFsmAddress) == 20);
static_assert(offsetof(HaInfo, haRole) == 24);
static_assert(offsetof(HaInfo, haStrategy) == 26);
static_assert(offsetof(HaInfo, haState) == 27);
static_assert(offsetof(HaInfo, haSubstate) == 28);
static_assert(offsetof(HaInfo, haPort) == 30);
static_assert(offsetof(HaInfo, haHBCount) == 32);
static_assert(offsetof(HaInfo, haPeer) == 34);
static_assert(offsetof(HaInfo, pairs) == 36);
static_assert(offsetof(HaInfo, haReachCount) == 676);
static_assert(offsetof(HaInfo, targets) == 680);

struct Executor;
