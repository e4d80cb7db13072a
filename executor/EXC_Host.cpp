/*
 * What the core gives its hosts (see EXC_Host.h): the lock-nesting rule in
 * one place, and the names a host reports a broken rule with.
 */
#include "EXC_Host.h"

namespace {

bool prv_Holds(uint32_t ulWhich, const uint32_t* paulHeld, uint32_t ulHeld)
{
    for (uint32_t i = 0; i < ulHeld; i++)
        if (paulHeld[i] == ulWhich) return true;
    return false;
}

EXC_LockNesting prv_Fault(EXC_LockNesting fault, uint32_t ulInside, uint32_t* pulInside)
{
    if (pulInside != nullptr) *pulInside = ulInside;
    return fault;
}

}  // namespace

/*
 * The rule, in the order the checks run:
 *   a lock the thread holds is not taken again, lockSpare never;
 *   lockHaQueue needs lockConfig and may not be inside a lock ranked after
 *   lockConnectionTable (lockAffinity, lockPate, lockLog);
 *   inside lockHaQueue only lockConnectionTable and the locks after it;
 *   any other lock only inside locks of lower rank.
 */
EXC_LockNesting EXC_LockNestingFault(uint32_t ulWhich, const uint32_t* paulHeld, uint32_t ulHeld,
                                     uint32_t* pulInside)
{
    if (ulWhich >= EXC_NUM_LOCKS) return prv_Fault(EXC_LOCK_NESTING_UNKNOWN, ulWhich, pulInside);
    if (prv_Holds(ulWhich, paulHeld, ulHeld)) return prv_Fault(EXC_LOCK_NESTING_TWICE, ulWhich, pulInside);
    if (ulWhich == EXC_LOCK_SPARE) return prv_Fault(EXC_LOCK_NESTING_NEVER_TAKEN, ulWhich, pulInside);
    const int32_t iTableRank = EXC_LockRank(EXC_LOCK_CONNECTION_TABLE);
    if (ulWhich == EXC_LOCK_HA_QUEUE) {
        if (!prv_Holds(EXC_LOCK_CONFIG, paulHeld, ulHeld))
            return prv_Fault(EXC_LOCK_NESTING_WITHOUT_CONFIG, ulWhich, pulInside);
        for (uint32_t i = 0; i < ulHeld; i++)
            if (EXC_LockRank(paulHeld[i]) > iTableRank)
                return prv_Fault(EXC_LOCK_NESTING_OUT_OF_ORDER, paulHeld[i], pulInside);
        return EXC_LOCK_NESTING_OK;
    }
    const int32_t iRank = EXC_LockRank(ulWhich);
    for (uint32_t i = 0; i < ulHeld; i++) {
        uint32_t ulHeldLock = paulHeld[i];
        bool bOutOfOrder = ulHeldLock == EXC_LOCK_HA_QUEUE ? iRank < iTableRank : EXC_LockRank(ulHeldLock) >= iRank;
        if (bOutOfOrder) return prv_Fault(EXC_LOCK_NESTING_OUT_OF_ORDER, ulHeldLock, pulInside);
    }
    return EXC_LOCK_NESTING_OK;
}

const char* EXC_LockName(uint32_t ulWhich)
{
    static const char* const s_apszNames[EXC_NUM_LOCKS] = {"lockConnectionTable", "lockAffinity", "lockPate",
                                                           "lockConfig",          "rwlockConfigUpdate", "lockSpare",
                                                           "lockLog",             "lockHaQueue"};
    return ulWhich < EXC_NUM_LOCKS ? s_apszNames[ulWhich] : "unknown";
}

const char* EXC_LockNestingText(EXC_LockNesting fault)
{
    switch (fault) {
    case EXC_LOCK_NESTING_OK: return "may be taken";
    case EXC_LOCK_NESTING_TWICE: return "taken twice";
    case EXC_LOCK_NESTING_NEVER_TAKEN: return "is never taken";
    case EXC_LOCK_NESTING_WITHOUT_CONFIG: return "taken without lockConfig";
    case EXC_LOCK_NESTING_OUT_OF_ORDER: return "taken out of order";
    case EXC_LOCK_NESTING_UNKNOWN: return "is not an executor lock";
    }
    return "broken";
}
