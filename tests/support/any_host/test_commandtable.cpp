/*
 * The command tables: each code has one row in one table, the rows that grow
 * the pools are the adding commands, and each row's length lies within a record.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "EXC_CommandTable.h"
#include "EXC_Commands.h"

// Walks every row of every table, checking that each has a handler, that its minimum length lies
// between the header size and the record size, and that looking up its code returns that very row.
TEST(CommandTableTest, EachCodeHasOneRowAndItsLengthFitsARecord)
{
    std::map<int32_t, int> rowsPerCode;
    for (uint32_t t = 0; t < g_ulexcCommandTables; t++) {
        const EXC_CommandTable* ptable = g_apexcCommandTables[t];
        for (uint32_t r = 0; r < ptable->ulCount; r++) {
            const EXC_CommandRow& row = ptable->prows[r];
            rowsPerCode[row.iCmd]++;
            EXPECT_NE(row.pfnHandler, nullptr) << "code " << row.iCmd;
            EXPECT_GE(row.ulMinLength, UCB_HEADER_SIZE) << "code " << row.iCmd;
            EXPECT_LE(row.ulMinLength, UCB_SIZE) << "code " << row.iCmd;
            EXPECT_EQ(EXC_UIFindCommand(row.iCmd), &row) << "code " << row.iCmd;
        }
    }
    // Across all tables, each code appears exactly once.
    for (const auto& [iCmd, n] : rowsPerCode) EXPECT_EQ(n, 1) << "code " << iCmd;
}

TEST(CommandTableTest, OnlyTheAddingCommandsGrowThePools)
{
    const std::set<int32_t> adding = {EXC_COMMAND_AddCluster, EXC_COMMAND_AddPort, EXC_COMMAND_AddRule,
                                      EXC_COMMAND_AddServerToRule, EXC_COMMAND_AddServer};
    for (uint32_t t = 0; t < g_ulexcCommandTables; t++) {
        const EXC_CommandTable* ptable = g_apexcCommandTables[t];
        for (uint32_t r = 0; r < ptable->ulCount; r++)
            EXPECT_EQ(ptable->prows[r].bAddsObjects, adding.count(ptable->prows[r].iCmd) == 1)
                << "code " << ptable->prows[r].iCmd;
    }
}

TEST(CommandTableTest, CodesWithoutACommandHaveNoRow)
{
    // Codes without a command, 0 and -1 among them, must find no row.
    for (int32_t iCmd : {0, 38, 42, 60, 61, 64, 70, 73, 79, 83, -1})
        EXPECT_EQ(EXC_UIFindCommand(iCmd), nullptr) << "code " << iCmd;
}
