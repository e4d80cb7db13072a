/*
 * Shared between the command interpreter's source files only: the bounded
 * text copy every command uses when a text crosses between a record and the
 * executor. The files' commands reach the dispatch through their tables
 * (EXC_CommandTable.h).
 */
#pragma once

#include <cstdint>

#include "EXC_CommandRecord.h"

/*
 * Copies a text from a field of ulSrcField bytes into a buffer of ulDstSize
 * bytes: at most ulDstSize - 1 characters, stopping at the source's first
 * zero or at the end of its field, then zero-fills the rest of the buffer,
 * so the copy is always terminated and never reads past the field.
 */
void EXC_UICopyText(char* pszDst, uint32_t ulDstSize, const char* pszSrc, uint32_t ulSrcField);
