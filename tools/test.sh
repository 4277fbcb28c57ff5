#!/bin/sh
# Builds both presets and runs every test: the host tests (the stub's code
# against the fake platform, and stubtool against the built stub), the
# Windows tests under Wine in a virtual display, a short run of each fuzzer,
# and the README's demo.
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
jobs=$(nproc)
mkdir -p build
: > build/test-counts

# Runs a CTest preset and keeps its count of tests for the closing line.
run_ctest() {
  "$@" 2>&1 | tee build/ctest.log
  sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' build/ctest.log >> build/test-counts
  grep -q "^100% tests passed" build/ctest.log
}

# The Windows build first: the host tests pack and read the stub it makes.
cmake --preset windows
cmake --build --preset windows -j "$jobs"

cmake --preset host
cmake --build --preset host -j "$jobs"
run_ctest ctest --preset host -j "$jobs"

# The Wine tests run an installer packed by the host build's stubtool.
run_ctest xvfb-run -a ctest --preset windows

# A short bounded run of each fuzzer (tools/fuzz.sh runs them long).
cmake --preset fuzz -DFUZZ_SECONDS=15
cmake --build --preset fuzz -j "$jobs"
run_ctest ctest --preset fuzz

# The README's demo still installs, in the build tree's prefix and in a new
# empty one, as on a fresh machine.
check_demo() {
  tools/demo.sh > build/demo.log 2>&1 || { cat build/demo.log; exit 1; }
  grep -q "^exit code: 0$" build/demo.log && grep -q "^arguments: *\[-install -silent   /lang=en\]$" build/demo.log ||
    { cat build/demo.log; echo "the demo did not install $1" >&2; exit 1; }
  echo "demo: a silent install under Wine passed $1"
}
check_demo "in the build tree's prefix"
fresh_prefix=$(mktemp -d)
trap 'rm -rf "$fresh_prefix"' EXIT
export WINEPREFIX="$fresh_prefix"
check_demo "in a fresh prefix"
wineserver -k 2>/dev/null || true  # the prefix's server, before its folder goes
unset WINEPREFIX

echo "tests: $(( $(paste -sd+ build/test-counts) + 2 )) passed, 0 failed"
