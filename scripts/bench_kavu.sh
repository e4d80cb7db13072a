#!/usr/bin/env bash
# Command 82 of the user-space executor from 1, 2, 4 and 8 processes:
# operations per second and the share of time in the semaphore locks.
# Usage: scripts/bench_kavu.sh [SECONDS per point]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j4 --target kavu_bench
if [ "$(id -u)" = 0 ]; then wrap=(unshare --ipc); else wrap=(unshare --map-root-user --ipc); fi
"${wrap[@]}" build/user/kavu_bench "${1:-2}"
