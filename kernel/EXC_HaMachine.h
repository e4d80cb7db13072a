/*
 * What only the kernel module's machine step uses: its timers and its
 * partner bookkeeping (the machine itself is EXC_HaFsm.h).
 */
#pragma once

#include <cstdint>

struct HaFsm;

void zt_start_timer(HaFsm* pfsm, uint32_t ulIndex);
void zt_stop_timer(HaFsm* pfsm, uint32_t ulIndex);
int32_t timer_is_active(const HaFsm* pfsm, uint32_t ulIndex);
void elect_prefered(HaFsm* pfsm, uint32_t ulSrc);
void updateBeatsMissed(HaFsm* pfsm);
