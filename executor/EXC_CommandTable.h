/*
 * The command interpreter's tables.
 *
 * Each command file lists its commands as rows {code, handler, adds objects,
 * minimum length} in one table (EXC_CommandTable) and names that table in
 * EXC_CommandTables.inc, one line per file. EXC_UserInput looks a record's
 * code up in those tables; a code in no row answers -10. A code appears in
 * one row of one table only (the unit tests check it).
 *
 * A row is made from a typed handler, int32_t prv_iX(Executor*, XPayload*)
 * (or const XPayload*, or no payload at all):
 *
 *     namespace {
 *     const EXC_CommandRow s_arows[] = {
 *         EXC_UIRow<prv_iAddCluster>(EXC_COMMAND_AddCluster, EXC_ADDS_OBJECTS),
 *         EXC_UIRow<prv_iGetClusterStatus>(EXC_COMMAND_GetClusterStatus),
 *     };
 *     }  // namespace
 *     extern const EXC_CommandTable g_excClusterCommands = EXC_UITable(s_arows);
 *
 * The minimum length is the size of the handler's payload layout (header
 * included): the bytes of the record it reads and writes. Every record the
 * interpreter runs is a whole UCB, so the length is not checked at run time;
 * the row keeps it for the transports and the tests.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "EXC_CommandRecord.h"

struct Executor;

/* Runs one command on a record whose code selected it; 0 or the command's negative result. */
using EXC_CommandHandler = int32_t (*)(Executor* pexec, UCB* pucb);

struct EXC_CommandRow {
    int32_t iCmd;
    EXC_CommandHandler pfnHandler;
    /* The configuration pools are grown (outside every lock) before the command runs. */
    bool bAddsObjects;
    /* The bytes of the record the command reads and writes, header included. */
    uint32_t ulMinLength;
};

/* One command file's rows. */
struct EXC_CommandTable {
    const EXC_CommandRow* prows;
    uint32_t ulCount;
};

constexpr bool EXC_ADDS_OBJECTS = true;

template <size_t N>
constexpr EXC_CommandTable EXC_UITable(const EXC_CommandRow (&arows)[N])
{
    return EXC_CommandTable{arows, static_cast<uint32_t>(N)};
}

/* How a typed handler is called with the record, and how much of it its payload covers. */
template <typename F>
struct EXC_UIHandlerShape;

template <typename P>
struct EXC_UIHandlerShape<int32_t (*)(Executor*, P*)> {
    static_assert(sizeof(P) <= UCB_SIZE, "a payload fits the record");
    static_assert(std::is_standard_layout_v<P>, "a payload is a plain layout");
    static constexpr uint32_t ulLength = sizeof(P);
    template <auto pfn>
    static int32_t Run(Executor* pexec, UCB* pucb)
    {
        return pfn(pexec, reinterpret_cast<P*>(pucb));
    }
};

template <>
struct EXC_UIHandlerShape<int32_t (*)(Executor*)> {
    static constexpr uint32_t ulLength = UCB_HEADER_SIZE;
    template <auto pfn>
    static int32_t Run(Executor* pexec, UCB*)
    {
        return pfn(pexec);
    }
};

/* A row for the typed handler pfn. */
template <auto pfn>
constexpr EXC_CommandRow EXC_UIRow(int32_t iCmd, bool bAddsObjects = false)
{
    using Shape = EXC_UIHandlerShape<decltype(pfn)>;
    return EXC_CommandRow{iCmd, &Shape::template Run<pfn>, bAddsObjects, Shape::ulLength};
}

/* The row of a code, or null when no table has one. */
const EXC_CommandRow* EXC_UIFindCommand(int32_t iCmd);

/* Every table, in EXC_CommandTables.inc order, and how many there are. */
extern const EXC_CommandTable* const g_apexcCommandTables[];
extern const uint32_t g_ulexcCommandTables;
