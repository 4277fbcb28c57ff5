#!/bin/sh
# Builds both presets and runs every test: the host tests against the fake
# platform, then the Windows tests under Wine in a virtual display.
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
jobs=$(nproc)

cmake --preset host
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"

cmake --preset windows
cmake --build --preset windows -j "$jobs"
xvfb-run -a ctest --preset windows
