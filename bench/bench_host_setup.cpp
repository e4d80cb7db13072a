/*
 * Benchmarks measure the core, not the test host's lock bookkeeping: locks
 * are plain mutexes here, with no order checks and no event log.
 */
#include "TH_Host.h"

namespace {
const bool g_bLocksPlain = (TH_SetLockChecking(false), true);
}
