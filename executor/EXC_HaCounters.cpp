/*
 * The statistics command's view of a machine's counters (EXC_HaFsm.h). The
 * counters are fields of the machine, which every host makes; only a host
 * that runs the machine ever counts.
 */
#include <cstring>

#include "EXC_HaFsm.h"

static_assert(sizeof(HaFsmCounters) == 16 * sizeof(uint32_t), "the report's 16 counters");

void EXC_HaCopyCounters(const HaFsm* pfsm, uint32_t* paulCounters16)
{
    std::memcpy(paulCounters16, &pfsm->cnt, sizeof(pfsm->cnt));
}

void EXC_HaZeroCounters(HaFsm* pfsm) { std::memset(&pfsm->cnt, 0, sizeof(pfsm->cnt)); }
