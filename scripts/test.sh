#!/usr/bin/env bash
# Builds and runs the tests. Usage: scripts/test.sh [plain|sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-plain}"
scripts/build.sh "$kind"
dir=build; [ "$kind" = sanitize ] && dir=build-san
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
