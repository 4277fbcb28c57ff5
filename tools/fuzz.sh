#!/bin/sh
# Runs every fuzzer long: SECONDS each (default 1800), one after the other,
# continuing from the corpus of earlier runs. tools/test.sh runs them briefly.
# usage: tools/fuzz.sh [SECONDS [TEST_PRESET]]
# Exits with 1 when a fuzzer crashed or could not run. The check of that:
# `tools/fuzz.sh 5 fuzz-crash` runs only a fuzzer built to crash, and fails.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-1800}
tests=${2:-fuzz}
tools/deps.sh
jobs=$(nproc)
cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs" --target exestub >/dev/null
cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" --target stubtool >/dev/null
cmake --preset fuzz -DFUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null
# CTest's own exit status decides: a filter of its output cannot lose it.
log=build/fuzz/fuzz.log
status=0
ctest --preset "$tests" --verbose >"$log" 2>&1 || status=$?
grep -E "^[0-9]+: fuzz |tests passed|tests failed" "$log" || true
if [ "$status" -ne 0 ]; then
  echo "fuzz: failed (ctest exit $status); the whole output is in $log" >&2
  exit 1
fi
