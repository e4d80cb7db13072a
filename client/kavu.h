/*
 * libkavu: the executor core in one shared-memory segment, for the
 * processes of a caching proxy and of the management service.
 *
 * The six exported functions and their calling order:
 *   the owner (management service): EXC_UsrExecutorInit once, then commands
 *     through EXC_UserInput, and EXC_UsrExecutorTerm at the end;
 *   every other process: EXC_UsrExecutorProcessInit to attach,
 *     EXC_UsrExecutorStarted before each use, EXC_UserInput for commands
 *     (command 82 for a request) and EXC_UsrExecutorProcessTerm to detach.
 *
 * The segment and the lock semaphores are keyed by ftok on "/opt/zt", or on
 * the path that the environment variable OXAZT_KEY_PATH names (tests use a
 * path of their own). Results: see each function.
 */
#pragma once

#include <cstdint>

#include "EXC_CommandRecord.h"

extern "C" {

/* Creates the segment and starts the executor in it: 0, or -1 with everything made undone. */
int EXC_UsrExecutorInit();
/* Attaches this process to a started executor: 0, or -1. */
int EXC_UsrExecutorProcessInit();
/* 1 when the executor exists and has completed its start; 0 otherwise. */
int EXC_UsrExecutorStarted();
/* Detaches this process: 0 (also when not attached), or -1 when the detach failed. */
int EXC_UsrExecutorProcessTerm();
/* Stops the executor, marks the segment for removal and detaches this process: 0, or -1. */
int EXC_UsrExecutorTerm();
}
