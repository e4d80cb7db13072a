#!/usr/bin/env bash
# Builds and runs the tests. Usage: scripts/test.sh [plain|sanitize|tsan]
# (tsan: the unit and component tests under ThreadSanitizer, not the live ones)
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-plain}"
scripts/build.sh "$kind"
dir=build; [ "$kind" = sanitize ] && dir=build-san
if [ "$kind" = tsan ]; then
  # Without the live tests, and without the single-threaded allocation sweep
  # (hundreds of pool set-ups: a minute and more under ThreadSanitizer).
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" -LE live \
    -E '^ExecutorTest\.InitialisationFailingAtEachAllocationFreesEverything$'
  exit
fi
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
