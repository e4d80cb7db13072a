/*
 * Placeholder bodies for calls whose modules are not built yet.
 *
 * Each placeholder is a weak definition that answers exactly as an empty
 * configuration would (no cluster, no port, no server, no machine), never a
 * made-up success. A module that builds the real function simply defines it;
 * the strong definition replaces the weak one at link time, and the
 * placeholder is then removed from EXC_Pending.cpp.
 */
#pragma once

#define EXC_PENDING __attribute__((weak))
