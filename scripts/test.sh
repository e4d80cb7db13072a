#!/usr/bin/env bash
# Builds and runs the tests. Usage: scripts/test.sh [plain|sanitize|tsan]
# (tsan: the unit and component tests under ThreadSanitizer, not the live ones)
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-plain}"
scripts/build.sh "$kind"
dir=build; [ "$kind" = sanitize ] && dir=build-san
if [ "$kind" = tsan ]; then
  # Without the live tests, and without three single-threaded sweeps (hundreds
  # of pool set-ups or table fills: minutes each under ThreadSanitizer).
  slow='ExecutorTest\.InitialisationFailingAtEachAllocationFreesEverything'
  slow+='|FragmentTableTest\.HousekeepingGrowsThePoolForTheLastIntervalsPeak'
  slow+='|ConnectionTableTest\.TuplesCollidingUnderCrcSpreadUnderKeyedHash'
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" -LE live -E "^($slow)\$"
  exit
fi
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
