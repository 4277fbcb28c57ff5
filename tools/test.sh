#!/bin/sh
# Builds every preset and runs every test, in stages that stop at the first
# failure and print their time: the Windows build, the host tests (portable
# code, the stub's code against the fake platform, stubtool end to end), the
# same under ASan+UBSan and under TSan, the Windows tests under Wine in a
# virtual display (the release-flow page's commands among them), clang-tidy
# on the changed C++ files, a short run of each fuzzer, and the README's demo.
# Warnings are errors here (EXESTUB_WERROR).
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
jobs=$(nproc)
mkdir -p build
: > build/test-counts
started=$(date +%s)

# stage NAME COMMAND...: runs one stage and prints its time.
stage() {
  name=$1
  shift
  echo "== stage: $name"
  t0=$(date +%s)
  "$@"
  echo "== stage $name passed in $(( $(date +%s) - t0 )) s"
}

# Runs a CTest preset and keeps its count of tests for the closing line.
run_ctest() {
  "$@" 2>&1 | tee build/ctest.log
  sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' build/ctest.log >> build/test-counts
  grep -q "^100% tests passed" build/ctest.log
}

# build PRESET [CMAKE OPTIONS...]
build() {
  preset=$1
  shift
  cmake --preset "$preset" -DEXESTUB_WERROR=ON "$@"
  cmake --build --preset "$preset" -j "$jobs"
}

# The host tests under a sanitizer. The package test is left to the plain
# build: it packages the binary it is given, and an instrumented one drags
# the sanitizer's runtime into the package.
sanitized() {
  build "$1"
  run_ctest ctest --preset "$1" -j "$jobs" -E '^stubtool_package$'
}

host() {
  build host
  run_ctest ctest --preset host -j "$jobs"
}

# The Wine tests run an installer packed by the host build's stubtool.
wine_tests() {
  run_ctest xvfb-run -a ctest --preset windows
}

# clang-tidy's fault-finding checks on the C++ files this change touches.
tidy() {
  tools/tidy.sh
}

# A short bounded run of each fuzzer (tools/fuzz.sh runs them long).
fuzz() {
  build fuzz -DFUZZ_SECONDS=15
  run_ctest ctest --preset fuzz
}

# The README's demo still installs, in the build tree's prefix and in a new
# empty one, as on a fresh machine.
check_demo() {
  tools/demo.sh > build/demo.log 2>&1 || { cat build/demo.log; exit 1; }
  # Both installs ended with 0: the served, tagged one, whose setup program
  # got the tag, and the unsigned silent one.
  [ "$(grep -c "^exit code: 0$" build/demo.log)" -eq 2 ] &&
    grep -q '^arguments: *\[-install -extra "brand=DEMO&lang=en"\]$' build/demo.log &&
    grep -q "^arguments: *\[-install -silent   /lang=en\]$" build/demo.log ||
    { cat build/demo.log; echo "the demo did not install $1" >&2; exit 1; }
  echo "demo: a tagged download and a silent install under Wine passed $1"
}
demo() {
  check_demo "in the build tree's prefix"
  fresh_prefix=$(mktemp -d)
  trap 'rm -rf "$fresh_prefix"' EXIT
  export WINEPREFIX="$fresh_prefix"
  check_demo "in a fresh prefix"
  wineserver -k 2>/dev/null || true  # the prefix's server, before its folder goes
  unset WINEPREFIX
}

# The Windows build first: the host tests pack and read the stub it makes.
stage windows-build build windows
stage host host
stage tidy tidy
stage wine wine_tests
stage host-asan sanitized host-asan
stage host-tsan sanitized host-tsan
stage fuzz fuzz
stage demo demo

echo "all stages passed in $(( $(date +%s) - started )) s"
echo "tests: $(( $(paste -sd+ build/test-counts) + 2 )) passed, 0 failed"
