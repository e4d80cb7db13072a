#!/usr/bin/env bash
# Fuzzes the command interpreter with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer. Usage: scripts/fuzz.sh [seconds]   (default 60)
# Builds build-fuzz/fuzz_userinput from the core sources, the test host and
# the fuzz target, then runs it on a copy of the committed seeds in
# fuzz/corpus/ for the given time. Exits non-zero when a fault is found
# (libFuzzer leaves the input as build-fuzz/crash-* or similar).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out=build-fuzz
mkdir -p "$out" "$out/corpus"

clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Iexecutor -Itesthost \
  executor/*.cpp testhost/*.cpp fuzz/fuzz_userinput.cpp \
  -o "$out/fuzz_userinput"

"$out/fuzz_userinput" -max_total_time="$seconds" -max_len=64016 -rss_limit_mb=4096 \
  -timeout=20 -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" fuzz/corpus
