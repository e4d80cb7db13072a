/*
 * Shared between the command interpreter's source files only: the
 * configuration commands' entry and the bounded text copy every command uses
 * when a text crosses between a record and the executor.
 */
#pragma once

#include <cstdint>

#include "EXC_UserInput.h"

struct Executor;

/*
 * Runs pucb when its code is one of the configuration commands (clusters,
 * ports, servers, server weights, rules and rule members). Returns 1 with the
 * command's result in *piResult, or 0 (and *piResult untouched) for any other code.
 */
int32_t EXC_UIConfigCommand(Executor* pexec, UCB* pucb, int32_t* piResult);

/*
 * Copies a text from a field of ulSrcField bytes into a buffer of ulDstSize
 * bytes: at most ulDstSize - 1 characters, stopping at the source's first
 * zero or at the end of its field, then zero-fills the rest of the buffer,
 * so the copy is always terminated and never reads past the field.
 */
void EXC_UICopyText(char* pszDst, uint32_t ulDstSize, const char* pszSrc, uint32_t ulSrcField);

/*
 * Runs pucb when its code is one of the connection, affinity and diagnostic
 * commands (34, 39, 52, 53, 55, 59, 62, 63, 65 to 69). Returns 1 with the
 * command's result in *piResult, or 0 for any other code.
 */
int32_t EXC_UIConnectionCommand(Executor* pexec, UCB* pucb, int32_t* piResult);
