#!/bin/sh
# Builds what the benchmarks need and prints their table (a few minutes); the
# table is kept in bench/results/, named by date and machine.
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
command -v makensis >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nsis
jobs=$(nproc)
cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs" >/dev/null
cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" --target stubtool >/dev/null
# One virtual display for the whole run: the prefix is made with it in place,
# the resident desktop and every contender run under it.
out=$(tools/bench_result_name.sh install)
# The benchmark's status, through the pipe into tee.
status=$(mktemp)
{ xvfb-run -a python3 bench/run.py "$@" && echo 0 > "$status" || echo $? > "$status"; } | tee "$out.partial"
code=$(cat "$status")
rm -f "$status"
# Only a whole run is kept as a result.
if [ "$code" -eq 0 ]; then mv "$out.partial" "$out"; echo "kept in $out"; else rm -f "$out.partial"; fi
exit "$code"
