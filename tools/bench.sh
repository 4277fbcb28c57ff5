#!/bin/sh
# Builds what the benchmarks need and prints their table.
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
jobs=$(nproc)
cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs" >/dev/null
cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" --target stubtool >/dev/null
exec python3 bench/run.py "$@"
