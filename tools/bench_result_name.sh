#!/bin/sh
# Prints where a benchmark's table is kept: bench/results/DATE-KIND-MACHINE.txt,
# the machine as its processor count and model, so that runs on different
# machines are never read side by side by mistake.
# usage: bench_result_name.sh KIND
set -eu
model=$(sed -n 's/^model name[^:]*: *//p' /proc/cpuinfo | head -n 1 | tr -cs 'A-Za-z0-9' '-' | sed 's/-*$//')
mkdir -p bench/results
echo "bench/results/$(date +%F)-$1-$(nproc)x-${model:-unknown}.txt"
