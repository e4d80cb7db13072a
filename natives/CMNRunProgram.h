/*
 * Runs a program with an argument list, never through a shell: no text of
 * an argument can change what runs.
 */
#pragma once

#include <cstddef>

/* The program's exit status (0-255), 128 + the signal that ended it, or -1 when it could not run. */
int CMN_RunProgram(const char* const apszArgs[]);

/* Whether a text can be an interface name: 1-15 of letters, digits, '.', '_', '-', ':'. */
bool CMN_IsInterfaceName(const char* pszName);
