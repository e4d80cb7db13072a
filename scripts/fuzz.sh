#!/usr/bin/env bash
# Fuzzes with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer.
# Usage: scripts/fuzz.sh [SECONDS] [userinput|hook|ha|pattern|http|all]   (default: 60 all)
#   userinput: the command interpreter, fed arbitrary records of up to
#              64,016 bytes against a small configuration (seeds in fuzz/corpus/);
#   hook:      the receive hook on the kernel layer's memory backend, fed
#              arbitrary frames; every packet must be released exactly once;
#   ha:        the high-availability receipt on the memory backend, fed
#              arbitrary messages from the configured partner (and packets);
#   pattern:   the content pattern parser: print and parse back, match, every
#              node back in the pool;
#   http:      the HTTP request parser, the request cut anywhere into segments:
#              the same fields whole and cut, every length bounded.
# Each target runs for SECONDS. Exits non-zero when a fault is found
# (libFuzzer leaves the input under build-fuzz/).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
which="${2:-all}"
out=build-fuzz
mkdir -p "$out"

fuzz_userinput() {
  mkdir -p "$out/corpus"
  clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Iexecutor -Itesthost \
    executor/*.cpp testhost/*.cpp fuzz/fuzz_userinput.cpp \
    -o "$out/fuzz_userinput"
  "$out/fuzz_userinput" -max_total_time="$seconds" -max_len=64016 -rss_limit_mb=4096 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" fuzz/corpus
}

# fuzz_core NAME: a target built from the core and the test host (fuzz/fuzz_NAME.cpp).
fuzz_core() {
  local name="$1"
  mkdir -p "$out/corpus-$name"
  clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Iexecutor -Itesthost \
    executor/*.cpp testhost/*.cpp "fuzz/fuzz_$name.cpp" \
    -o "$out/fuzz_$name"
  "$out/fuzz_$name" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=4096 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$out/$name-" "$out/corpus-$name"
}

# fuzz_kernel TARGET: a target of the module on the memory backend (kernel/CMakeLists.txt, EXC_FUZZ).
fuzz_kernel() {
  local dir="$out/hook" target="$1"
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DEXC_FUZZ=ON -DEXC_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Wno-error=unused-function -Wno-error=sign-compare" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target "$target"
  local corpus="$dir/corpus"
  [ "$target" = fuzz_ip_input ] || corpus="$dir/corpus-$target"
  mkdir -p "$corpus"
  "$dir/kernel/$target" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=4096 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$dir/" "$corpus"
}

fuzz_hook() { fuzz_kernel fuzz_ip_input; }

case "$which" in
  userinput) fuzz_userinput ;;
  hook) fuzz_hook ;;
  ha) fuzz_kernel fuzz_ha_rcv ;;
  pattern | http) fuzz_core "$which" ;;
  all) fuzz_userinput; fuzz_hook; fuzz_kernel fuzz_ha_rcv; fuzz_core pattern; fuzz_core http ;;
  *) echo "usage: $0 [SECONDS] [userinput|hook|ha|pattern|http|all]" >&2; exit 2 ;;
esac
