#!/usr/bin/env bash
# The whole test suite: C++ unit tests (CTest), the Arrow layer under sanitizers, the typings
# (tsc) and the reference's doc comments (TypeDoc), then the JavaScript tests (node:test) under
# the system's Node and under each Node release installed as a dev dependency (node22, node24,
# node26: one Node-API 9 build loads in all).
# Fails when any of them fails.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0

node scripts/build.js >/dev/null || exit 1
# The Arrow golden corpus (test/fixtures/golden-corpus.js): optional unless
# ARROW_TESTING_REQUIRED=1; an arrow-testing clone is presented in the flat layout that the
# C++ tests and the sanitizer run read.
corpus="$(node test/fixtures/golden-corpus.js)" || exit 1
if [ -n "$corpus" ]; then
  export ARROW_TESTING_DATA="$corpus"
else
  echo "note: $(node -p "require('./test/fixtures/golden-corpus').missing")" >&2
  export ARROW_TESTING_DATA="$PWD/build/no-golden-corpus"
fi
scripts/check-format.sh || status=1
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1
if [ -x scripts/test-sanitizers.sh ]; then
  scripts/test-sanitizers.sh || status=1
fi
# The typings against real usage (test/types/usage.ts, esm.mts) under each consumer setup there
# (tsconfig*.json), with the project's TypeScript and with the TypeScript 5 of tools/docs (whose
# DOM library, unlike later ones, has no async-iterable ReadableStream).
for config in test/types/tsconfig*.json; do
  node node_modules/typescript/bin/tsc -p "$config" || { echo "typings failed under $config" >&2; status=1; }
  node tools/docs/node_modules/typescript/bin/tsc -p "$config" --skipLibCheck ||
    { echo "typings failed under $config (TypeScript 5)" >&2; status=1; }
done
# The API reference builds from index.d.ts without a warning: every export, member and option
# documented (tools/docs/typedoc.json).
npm run --silent check -w tools/docs || { echo "the API reference has warnings (npm run docs)" >&2; status=1; }
# The Node that runs npm (npm puts node_modules/.bin first on PATH, so a plain `node` could be
# another one).
system_node="${npm_node_execpath:-$(command -v node)}"
nodes=("$system_node")
for v in 22 24 26; do
  bin="node_modules/node$v/bin/node"
  if [ -x "$bin" ]; then
    nodes+=("$bin")
  else
    echo "missing $bin: run npm install (the Node $v binary is a dev dependency)" >&2
    status=1
  fi
done
# Files, not the directory: Node 22 and later read --test arguments as glob patterns.
for n in "${nodes[@]}"; do
  echo "# JavaScript tests under Node $("$n" --version) ($n)"
  "$n" --test --test-concurrency="$(nproc)" test/js/*.test.js || status=1
done
exit $status
