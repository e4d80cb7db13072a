/* oxazt_cmd's high-availability commands (oxazt_cmd_ha.cpp). */
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

/*
 * Runs command when it is one of the high-availability commands: its exit
 * status (0 done, 1 refused, 2 bad usage or no device) with *pbHandled set;
 * otherwise *pbHandled is false.
 */
int OxaztCmdHa(const std::string& command, const std::vector<std::string>& words,
               const std::map<std::string, std::string>& flags, const char* pszDevice, bool* pbHandled);
/* Prints the high-availability commands' usage lines. */
void OxaztCmdHaUsage(FILE* pf);
