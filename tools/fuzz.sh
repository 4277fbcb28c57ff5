#!/bin/sh
# Runs every fuzzer long: SECONDS each (default 1800), one after the other,
# continuing from the corpus of earlier runs. tools/test.sh runs them briefly.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-1800}
tools/deps.sh
jobs=$(nproc)
cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs" --target exestub >/dev/null
cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" --target stubtool >/dev/null
cmake --preset fuzz -DFUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null
ctest --preset fuzz --verbose | grep -E "^[0-9]+: fuzz |tests passed|tests failed"
