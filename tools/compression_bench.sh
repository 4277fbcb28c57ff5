#!/bin/sh
# Builds stubtool and the stub, and runs the compressed downloads benchmark
# (tens of minutes: a 256 MiB installer is precompressed). Its report goes to
# bench/results/.
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
command -v makensis >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nsis
jobs=$(nproc)
cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs" --target exestub >/dev/null
cmake --preset host >/dev/null && cmake --build --preset host -j "$jobs" --target stubtool >/dev/null
exec /usr/bin/python3 bench/compression_bench.py build/host/tools/stubtool/stubtool build/windows/bin/exestub.exe "$@"
