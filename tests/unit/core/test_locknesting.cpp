/*
 * The lock-nesting rule every checking host applies (EXC_LockNestingFault).
 */
#include <gtest/gtest.h>

#include <vector>

#include "EXC_Host.h"

namespace {

// One row of the rule table: the locks already held, the lock about to be taken, the answer
// EXC_LockNestingFault must give and, for a fault, the lock it must name through its
// out-parameter.
struct NestingCase {
    const char* pszName;
    std::vector<uint32_t> held;
    uint32_t ulTake;
    EXC_LockNesting expected;
    uint32_t ulInside; /* checked on a fault only */
};

// Rows cover every answer the function can give here: a first lock, legal nesting, out of order,
// taken twice, a lock never taken, the queue lock without config, and EXC_NUM_LOCKS itself as the
// lock index, which is unknown.
const NestingCase kCases[] = {
    {"first lock", {}, EXC_LOCK_CONFIG, EXC_LOCK_NESTING_OK, 0},
    {"table inside config", {EXC_LOCK_CONFIG_UPDATE, EXC_LOCK_CONFIG}, EXC_LOCK_CONNECTION_TABLE,
     EXC_LOCK_NESTING_OK, 0},
    {"log innermost", {EXC_LOCK_CONFIG, EXC_LOCK_CONNECTION_TABLE, EXC_LOCK_AFFINITY, EXC_LOCK_PATE},
     EXC_LOCK_LOG, EXC_LOCK_NESTING_OK, 0},
    {"config inside table", {EXC_LOCK_CONNECTION_TABLE}, EXC_LOCK_CONFIG, EXC_LOCK_NESTING_OUT_OF_ORDER,
     EXC_LOCK_CONNECTION_TABLE},
    {"taken twice", {EXC_LOCK_CONFIG}, EXC_LOCK_CONFIG, EXC_LOCK_NESTING_TWICE, EXC_LOCK_CONFIG},
    {"spare", {}, EXC_LOCK_SPARE, EXC_LOCK_NESTING_NEVER_TAKEN, EXC_LOCK_SPARE},
    {"queue without config", {}, EXC_LOCK_HA_QUEUE, EXC_LOCK_NESTING_WITHOUT_CONFIG, EXC_LOCK_HA_QUEUE},
    {"queue inside config", {EXC_LOCK_CONFIG}, EXC_LOCK_HA_QUEUE, EXC_LOCK_NESTING_OK, 0},
    {"queue inside the table", {EXC_LOCK_CONFIG, EXC_LOCK_CONNECTION_TABLE}, EXC_LOCK_HA_QUEUE,
     EXC_LOCK_NESTING_OK, 0},
    {"queue inside affinity", {EXC_LOCK_CONFIG, EXC_LOCK_AFFINITY}, EXC_LOCK_HA_QUEUE,
     EXC_LOCK_NESTING_OUT_OF_ORDER, EXC_LOCK_AFFINITY},
    {"table inside the queue", {EXC_LOCK_CONFIG, EXC_LOCK_HA_QUEUE}, EXC_LOCK_CONNECTION_TABLE,
     EXC_LOCK_NESTING_OK, 0},
    {"update inside the queue", {EXC_LOCK_HA_QUEUE}, EXC_LOCK_CONFIG_UPDATE, EXC_LOCK_NESTING_OUT_OF_ORDER,
     EXC_LOCK_HA_QUEUE},
    {"unknown lock", {}, EXC_NUM_LOCKS, EXC_LOCK_NESTING_UNKNOWN, EXC_NUM_LOCKS},
};

}  // namespace

TEST(LockNestingTest, TheRuleOfTheLockTable)
{
    for (const NestingCase& c : kCases) {
        // Preset to a value no row expects, so a fault row passes only if the function wrote
        // ulInside; rows expecting OK leave it unchecked.
        uint32_t ulInside = 0xFFFF;
        EXC_LockNesting fault =
            EXC_LockNestingFault(c.ulTake, c.held.data(), static_cast<uint32_t>(c.held.size()), &ulInside);
        EXPECT_EQ(fault, c.expected) << c.pszName;
        if (c.expected != EXC_LOCK_NESTING_OK) {
            EXPECT_EQ(ulInside, c.ulInside) << c.pszName;
        }
    }
}
