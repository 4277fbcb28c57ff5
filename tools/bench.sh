#!/bin/sh
# Builds what the benchmarks need and prints their table (a few minutes).
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
command -v makensis >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nsis
jobs=$(nproc)
cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs" >/dev/null
cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" --target stubtool >/dev/null
# The stub gives the setup program an owner window: Wine needs a display.
exec xvfb-run -a python3 bench/run.py "$@"
