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
enum : uint8_t { ZT_NOT_SYNCHRONIZED = 0, ZT_SYNCHRONIZED = 1, ZT_SYNC_IN = 2, ZT_SYNC_OUT = 3 };
constexpr uint32_t HA_MODE_SINGLE = 1;
constexpr uint32_t HA_MODE_MUTUAL = 2;

struct HaFsm {
    Executor* pexec;
    uint32_t mode;
    uint32_t addr;
    uint8_t role;
    uint8_t strat;
    uint8_t state;
    uint8_t sub;
    uint16_t port;
    int32_t ha_qh;
    int32_t re_qh;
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
    pfsm->port = 31415;
}

/*
 * The statistics command's view of a machine: its 16 counters in report
 * order (ulCntRcv first), cleared on request; and the set-timer request
 * (index 1 to 7, seconds), 0 or -1 while the machine is not idle.
 */
void EXC_HaCopyCounters(const HaFsm* pfsm, uint32_t* paulCounters16);
void EXC_HaZeroCounters(HaFsm* pfsm);
int32_t EXC_set_timer_value(HaFsm* pfsm, uint32_t ulIndex, uint32_t ulSeconds);
