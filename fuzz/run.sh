#!/usr/bin/env bash
# Builds the IPC decoder fuzz target with clang (libFuzzer + ASan + UBSan) and runs it.
#
#   fuzz/run.sh [seconds] [jobs] [target]     default: 600 seconds, 4 jobs, target decoder
#
# Targets: decoder (decode, read, re-encode, decode again) and rows (the row path's plans, with
# their layout budget asserted: fuzz/rows_fuzz.cc).
#
# The working corpus lives in build-fuzz/corpus, seeded from the golden streams, the public
# fuzz regressions, fuzz/regressions, the seed streams of fuzz/make_seeds.cc (delta dictionaries,
# plain and compressed) and the compressed streams of test/arrow/write-compressed-streams.mjs.
# Crashes land in build-fuzz/artifacts; keep every fixed crash as a file in fuzz/regressions.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
jobs="${2:-4}"
target="${3:-decoder}"
data="${ARROW_TESTING_DATA:-$(cd .. && pwd)/shared/arrow-testing}"
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -DZX_ARROW_ONLY=ON -DZX_BUILD_ADDON=OFF -DZX_BUILD_TESTS=OFF \
  -DZX_ARROW_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$(nproc)" --target arrow_decoder_fuzz arrow_rows_fuzz arrow_fuzz_seeds >/dev/null

mkdir -p "$build/corpus" "$build/artifacts"
if [ -d "$data" ]; then
  cp -n "$data"/integration/*.stream "$build/corpus/" 2>/dev/null || true
  cp -n "$data"/fuzz-regressions/* "$build/corpus/" 2>/dev/null || true
fi
cp -n fuzz/regressions/* "$build/corpus/" 2>/dev/null || true
"$build/arrow_fuzz_seeds" "$build/corpus"
if command -v node >/dev/null; then
  node test/arrow/write-compressed-streams.mjs "$build/compressed-streams" &&
    cp -n "$build"/compressed-streams/*.arrows "$build/corpus/" 2>/dev/null || true
fi

cd "$build"
exec "./arrow_${target}_fuzz" corpus -artifact_prefix=artifacts/ \
  -max_total_time="$seconds" -fork="$jobs" -ignore_crashes=1 -rss_limit_mb=2048 -max_len=1048576 \
  -timeout=10 -print_final_stats=1
