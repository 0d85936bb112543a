#!/usr/bin/env bash
# The whole test suite: C++ unit tests (CTest), the Arrow layer under sanitizers, then the
# JavaScript tests (node:test). Fails when any of them fails.
set -uo pipefail
cd "$(dirname "$0")/.."
export ARROW_TESTING_DATA="${ARROW_TESTING_DATA:-$(cd .. && pwd)/shared/arrow-testing}"
status=0

node scripts/build.js >/dev/null || exit 1
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1
if [ -x scripts/test-sanitizers.sh ]; then
  scripts/test-sanitizers.sh || status=1
fi
node --test --test-concurrency="$(nproc)" test/js/ || status=1
exit $status
