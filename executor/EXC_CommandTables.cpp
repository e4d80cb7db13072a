/*
 * The list of command tables (EXC_CommandTables.inc) and the lookup of a
 * code in them. Commands are not on the packet path: a walk over some
 * eighty rows costs nothing next to what a command does.
 */
#include "EXC_CommandTable.h"

#define EXC_COMMAND_TABLE(name) extern const EXC_CommandTable name;
#include "EXC_CommandTables.inc"
#undef EXC_COMMAND_TABLE

#define EXC_COMMAND_TABLE(name) &name,
const EXC_CommandTable* const g_apexcCommandTables[] = {
#include "EXC_CommandTables.inc"
};
#undef EXC_COMMAND_TABLE

const uint32_t g_ulexcCommandTables = sizeof(g_apexcCommandTables) / sizeof(g_apexcCommandTables[0]);

const EXC_CommandRow* EXC_UIFindCommand(int32_t iCmd)
{
    for (uint32_t t = 0; t < g_ulexcCommandTables; t++) {
        const EXC_CommandTable* ptable = g_apexcCommandTables[t];
        for (uint32_t r = 0; r < ptable->ulCount; r++)
            if (ptable->prows[r].iCmd == iCmd) return &ptable->prows[r];
    }
    return nullptr;
}
