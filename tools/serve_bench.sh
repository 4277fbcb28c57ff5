#!/bin/sh
# Builds stubtool and prints the serving benchmark's table (a few minutes);
# the table is kept in bench/results/, named by date and machine.
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
jobs=$(nproc)
cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs" --target exestub >/dev/null
cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" --target stubtool >/dev/null
out=$(tools/bench_result_name.sh serve)
status=$(mktemp)
{ echo "# stubtool serve against nginx, $(date +%F), $(nproc) cores, $(sed -n 's/^model name[^:]*: *//p' /proc/cpuinfo | head -n 1), load average $(cut -d' ' -f1-3 /proc/loadavg)"; echo;
  python3 bench/serve_bench.py build/host/tools/stubtool/stubtool "$@" && echo 0 > "$status" || echo $? > "$status"; } | tee "$out.partial"
code=$(cat "$status")
rm -f "$status"
if [ "$code" -eq 0 ]; then mv "$out.partial" "$out"; echo "kept in $out"; else rm -f "$out.partial"; fi
exit "$code"
