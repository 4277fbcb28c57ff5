#!/bin/sh
# Builds stubtool and prints the serving benchmark's table (a few minutes);
# the table is kept in bench/results/, named by date and machine.
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
jobs=$(nproc)
cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs" --target exestub >/dev/null
cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" --target stubtool serve_floor >/dev/null
exec python3 bench/serve_bench.py build/host/tools/stubtool/stubtool "$@"
