#!/bin/sh
# Builds what the benchmarks need and prints their table (a few minutes).
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
command -v makensis >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nsis
jobs=$(nproc)
cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs" >/dev/null
cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" --target stubtool >/dev/null
# One virtual display for the whole run: the prefix is made with it in place,
# the resident desktop and every contender run under it.
exec xvfb-run -a python3 bench/run.py "$@"
