#!/usr/bin/env bash
# The Arrow layer under AddressSanitizer and UndefinedBehaviorSanitizer: builds it with its unit
# tests in build-asan/, runs the tests (compressed streams of an independent writer and damaged
# compressed messages among them), then decodes every public fuzz regression, every fuzz
# finding of our own (fuzz/regressions), the fuzzer's seeds (delta dictionaries, plain and with
# LZ4 / Zstandard compressed bodies), the compressed streams and every golden stream. Any sanitizer report, crash,
# hang or memory blow-up fails the run; decode errors are expected outcomes.
set -uo pipefail
cd "$(dirname "$0")/.."
data="${ARROW_TESTING_DATA:-$(cd .. && pwd)/shared/arrow-testing}"
build=build-asan
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"

cmake -S . -B "$build" -DZX_ARROW_ONLY=ON -DZX_BUILD_ADDON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" --target zx_arrow_tests arrow_tool arrow_fuzz_seeds >/dev/null || { echo "sanitizer build failed" >&2; exit 1; }

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:max_allocation_size_mb=1024:allocator_may_return_null=0:hard_rss_limit_mb=2048"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" >"$build/ctest.log" 2>&1 || {
  cat "$build/ctest.log"
  status=1
}

rm -rf "$build/seeds" && mkdir -p "$build/seeds"
"$build/arrow_fuzz_seeds" "$build/seeds" || status=1
files=("$build"/seeds/*)
for dir in "$data/fuzz-regressions" fuzz/regressions; do
  [ -d "$dir" ] && for f in "$dir"/*; do [ -f "$f" ] && files+=("$f"); done
done
for f in "$data"/integration/*.stream "$build"/test/arrow/compressed-streams/*.arrows; do [ -f "$f" ] && files+=("$f"); done
if [ "${#files[@]}" -eq 0 ]; then
  echo "no fuzz regressions found under $data (set ARROW_TESTING_DATA)" >&2
  exit 1
fi

checked=0
for f in "${files[@]}"; do
  out=$(timeout 20 "$build/arrow_tool" check "$f" 2>&1)
  rc=$?
  if [ $rc -ne 0 ]; then
    echo "FAIL ($rc) $f"
    echo "$out" | head -40
    status=1
  fi
  checked=$((checked + 1))
done
# The encoder under the sanitizers: re-encode every golden stream and decode the results.
encoded=0
for f in "$data"/integration/*.stream; do
  [ -f "$f" ] || continue # no golden corpus (test/fixtures/golden-corpus.js)
  out_dir="$build/reencoded/$(basename "$f" .stream)"
  rm -rf "$out_dir" && mkdir -p "$out_dir"
  if ! out=$(timeout 20 "$build/arrow_tool" reencode "$f" "$out_dir" 2>&1) ||
     ! out=$(timeout 20 "$build/arrow_tool" check "$out_dir"/*.arrows 2>&1) ||
     echo "$out" | grep -q ": error:"; then
    echo "FAIL re-encoding $f"
    echo "$out" | head -40
    status=1
  fi
  encoded=$((encoded + 1))
done
echo "sanitizers: $checked files decoded, $encoded streams re-encoded under ASan+UBSan, status $status"
exit $status
