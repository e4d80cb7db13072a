/*
 * The high-availability machine as the executor core sees it.
 *
 * The executor holds two machines by value; the core reads their mode,
 * address, state and substate and queues replication records on ha_qh. The
 * machine's behaviour lives in the kernel module; the user-space build has
 * empty versions of its operations.
 */
#pragma once

#include <cstdint>
#include <cstring>

#include "EXC_Host.h"

struct Executor;

/* States, substates, roles, strategies and modes. */
enum : uint8_t { ZT_IDLE = 0, ZT_LISTEN = 1, ZT_ACTIVE = 2, ZT_STANDBY = 3, ZT_PREEMPT = 4, ZT_ELECT = 5 };
constexpr uint8_t ZT_NUM_STATES = 6;
enum : uint8_t { ZT_NOT_SYNCHRONIZED = 0, ZT_SYNCHRONIZED = 1, ZT_SYNC_IN = 2, ZT_SYNC_OUT = 3 };
enum : uint8_t { HA_ROLE_PRIMARY = 0, HA_ROLE_BACKUP = 1, HA_ROLE_BOTH = 2 };
enum : uint8_t { HA_STRATEGY_AUTO = 0, HA_STRATEGY_MANUAL = 1 };
constexpr uint32_t HA_MODE_SINGLE = 1;
constexpr uint32_t HA_MODE_MUTUAL = 2;
constexpr uint16_t HA_PORT_DEFAULT = 31415;

/* Events; 2 to 10 are also the message commands. */
enum : uint16_t {
    ZT_CREATE_BKP = 0,
    ZT_DELETE_BKP = 1,
    ZT_DB_UPDATE = 2,
    ZT_DB_REACH = 3,
    ZT_HEARTBEATQ = 4,
    ZT_HEARTBEATR = 5,
    ZT_DB_SYNC_REQ = 6,
    ZT_DB_SYNC_RSP = 7,
    ZT_DB_SYNC_DONE = 8,
    ZT_GET_ACTIVE = 9,
    ZT_LET_ACTIVE = 10,
    ZT_T1_FIRED = 11,
    ZT_T2_FIRED = 12,
    ZT_T3_FIRED = 13,
    ZT_T4_FIRED = 14,
    ZT_T5_FIRED = 15,
    ZT_T6_FIRED = 16,
    ZT_T7_FIRED = 17,
    ZT_OPERATOR_SWITCH = 18,
    ZT_NUM_EVENTS = 19
};

enum : uint8_t { HA_REACH_UNKNOWN = 0, HA_REACH_REACHABLE = 1, HA_REACH_UNREACHABLE = 2 };
constexpr uint32_t HA_TIMER_IDLE = 0;
constexpr uint32_t HA_TIMER_ACTIVE = 1;
enum : uint32_t { HA_T1 = 0, HA_T2 = 1, HA_T3 = 2, HA_T4 = 3, HA_T5 = 4, HA_T6 = 5, HA_T7 = 6, HA_NUM_TIMERS = 7 };

constexpr uint32_t HA_MAX_PAIRS = 32;
constexpr uint32_t HA_MAX_TARGETS = 32;
constexpr uint32_t HA_SENDBUF_SIZE = 4000;
constexpr uint8_t HA_NO_PEER = 0xFF;
/* A timer runs at most an hour: 7,200 half-second ticks. */
constexpr uint32_t HA_TIMER_MAX_SECONDS = 3600;

struct HaTimer {
    uint32_t state;
    uint32_t val;
    uint32_t cur;
    uint32_t event;
};

struct HeartbeatPair {
    uint32_t laddr;
    uint32_t raddr;
    uint8_t paddr[6];
    uint8_t stat;
    uint32_t ulBeatsMissed;
};

struct ReachTarget {
    uint32_t addr;
    uint32_t mask;
    uint8_t Type;
    uint8_t MyStat;
    uint8_t RemStat;
    uint32_t Time;
    uint32_t RTime;
};

/* The machine's 16 counters, in the order the statistics command reports them. */
struct HaFsmCounters {
    uint32_t ulCntRcv;
    uint32_t ulCntSnd;
    uint32_t ulCntSndMisc;
    uint32_t ulCntSndDbSyncRsp;
    uint32_t ulCntSndDbReach;
    uint32_t ulCntSndDbUpd;
    uint32_t ulCntGratArp;
    uint32_t ulCntNoCRKeepAlive;
    uint32_t ulCntNoCRBreak;
    uint32_t ulCntNoServerInCR;
    uint32_t ulCntStateChanges;
    uint32_t ulCntSubStateChanges;
    uint32_t ulTimer2;
    uint32_t ulArg13;
    uint32_t ulArg14;
    uint32_t ulArg15;
};
static_assert(sizeof(HaFsmCounters) == 64, "16 counters");

struct HaFsm {
    Executor* pexec;
    uint32_t mode;
    uint32_t addr;
    HaTimer timers[HA_NUM_TIMERS];
    uint8_t role;
    uint8_t strat;
    uint8_t state;
    uint8_t sub;
    uint16_t port;
    uint16_t hbCount;
    uint8_t peer;
    HeartbeatPair pairs[HA_MAX_PAIRS];
    uint16_t reachCount;
    ReachTarget targets[HA_MAX_TARGETS];
    int32_t ha_qh;
    int32_t re_qh;
    uint32_t sync_counter;
    uint8_t sendbuf[HA_SENDBUF_SIZE];
    uint8_t previous_state;
    HaFsmCounters cnt;
};

/* The machines' operations are host operations: EXC_Host.h. */

/* A machine idle and alone, on the default port: what a host without a partner makes of EXC_hafsmInit. */
inline void EXC_HaMakeIdle(HaFsm* pfsm, Executor* pexec)
{
    std::memset(pfsm, 0, sizeof(*pfsm));
    pfsm->pexec = pexec;
    pfsm->mode = HA_MODE_SINGLE;
    pfsm->state = ZT_IDLE;
    pfsm->sub = ZT_NOT_SYNCHRONIZED;
    pfsm->port = HA_PORT_DEFAULT;
    pfsm->peer = HA_NO_PEER;
}

/*
 * The machine step, the set-timer request, the role's addresses and the
 * partner lists are host operations (EXC_Host.h).
 */
/* The machine whose queue receives a cluster's records: fsmPrimary in a plain pairing. */
HaFsm* EXC_getFsmForCluster(uint32_t ulPrimaryHost);
/* The machine for an address as a host that runs the machines answers EXC_getFsm; none without an executor. */
HaFsm* EXC_HaFsmForAddress(Executor* pexec, uint32_t ulAddr);

/*
 * The statistics command's view of a machine: its 16 counters in report
 * order (ulCntRcv first), and clearing them. The counters are the machine's
 * own fields, so the core reads and clears them for every host (a host
 * without a machine never counts: they stay 0).
 */
void EXC_HaCopyCounters(const HaFsm* pfsm, uint32_t* paulCounters16);
void EXC_HaZeroCounters(HaFsm* pfsm);
