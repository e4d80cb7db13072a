#!/usr/bin/env bash
# Fuzzes with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer.
# Usage: scripts/fuzz.sh [SECONDS] [userinput|hook|ha|pattern|http|cbr|all]   (default: 60 all)
#   userinput: the command interpreter, fed arbitrary records of up to
#              64,016 bytes against a small configuration (seeds in tests/fuzz/corpus/);
#   hook:      the receive hook on the kernel layer's memory backend, fed
#              arbitrary frames; every packet must be released exactly once;
#   ha:        the high-availability receipt on the memory backend, fed
#              arbitrary messages from the configured partner (and packets);
#   pattern:   the content pattern parser: print and parse back, match, every
#              node back in the pool;
#   http:      the HTTP request parser, the request cut anywhere into segments:
#              the same fields whole and cut, every length bounded;
#   cbr:       whole connections through content-routing ports on the memory
#              backend, scripted client and server segments, timer ticks and
#              weight changes, or TCP models of clients and servers under loss
#              (seeds in tests/fuzz/corpus-cbr/, dictionary
#              tests/fuzz/cbr_proxy.dict); every request and answer delivered
#              once and in order unless a reset ended the connection or the
#              server's close left it unserved (then on no other server), no
#              segment toward a server numbered past what it was sent, no
#              advertised window's right edge moved left, no client's
#              retransmission timeout past a plain peer's, the waiting places
#              adding up after every step, no honest client of a crowd of one
#              address reset while places are free, every count back to 0 and
#              every record, port and buffer given back once the timer aged
#              them.
# Each target runs for SECONDS. Exits non-zero when a fault is found
# (libFuzzer leaves the input under build-fuzz/).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
which="${2:-all}"
out=build-fuzz
mkdir -p "$out"

# Every target comes from one clang build of the tree (tests/fuzz/CMakeLists.txt).
fuzz_build() {
  local dir="$out/cmake"
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DEXC_FUZZ=ON -DEXC_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Wno-error=unused-function -Wno-error=sign-compare" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target "$1"
}

fuzz_userinput() {
  fuzz_build fuzz_userinput
  mkdir -p "$out/corpus"
  "$out/cmake/tests/fuzz/fuzz_userinput" -max_total_time="$seconds" -max_len=64016 -rss_limit_mb=4096 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" tests/fuzz/corpus
}

fuzz_hook() {
  fuzz_build fuzz_ip_input
  mkdir -p "$out/hook/corpus"
  "$out/cmake/tests/fuzz/fuzz_ip_input" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=4096 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$out/hook/" "$out/hook/corpus"
}

# fuzz_core NAME: a target built from the core and the test host (tests/fuzz/fuzz_NAME.cpp).
fuzz_core() {
  local name="$1"
  fuzz_build "fuzz_$name"
  mkdir -p "$out/corpus-$name"
  "$out/cmake/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=4096 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$out/$name-" "$out/corpus-$name"
}

fuzz_ha() {
  fuzz_build fuzz_ha_rcv
  mkdir -p "$out/ha/corpus"
  "$out/cmake/tests/fuzz/fuzz_ha_rcv" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=4096 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$out/ha/" "$out/ha/corpus"
}

fuzz_cbr() {
  fuzz_build fuzz_cbr_proxy
  mkdir -p "$out/cbr/corpus"
  "$out/cmake/tests/fuzz/fuzz_cbr_proxy" -max_total_time="$seconds" -max_len=1024 -rss_limit_mb=4096 \
    -timeout=20 -print_final_stats=1 -dict=tests/fuzz/cbr_proxy.dict -artifact_prefix="$out/cbr/" \
    "$out/cbr/corpus" tests/fuzz/corpus-cbr
}

case "$which" in
  userinput) fuzz_userinput ;;
  hook) fuzz_hook ;;
  ha) fuzz_ha ;;
  pattern | http) fuzz_core "$which" ;;
  cbr) fuzz_cbr ;;
  all) fuzz_userinput; fuzz_hook; fuzz_ha; fuzz_core pattern; fuzz_core http; fuzz_cbr ;;
  *) echo "usage: $0 [SECONDS] [userinput|hook|ha|pattern|http|cbr|all]" >&2; exit 2 ;;
esac
