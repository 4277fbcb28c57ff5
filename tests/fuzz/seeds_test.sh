#!/bin/sh
# The seeds follow what they are made from: run_fuzzer.sh keeps them while
# nothing changed, and makes them again from a rebuilt stub.
# usage: seeds_test.sh PE_RESOURCES_FUZZER WINDOWS_BIN
set -eu
fuzzer=$1 bin=$2
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
cp "$bin/exestub.exe" "$tmp/bin/exestub.exe"
seeds=$tmp/corpus/seeds-pe_resources
run() { "$here/run_fuzzer.sh" "$fuzzer" pe_resources 1 "$tmp/corpus" "$tmp/bin" >/dev/null; }
fail() { echo "seeds_test: $*" >&2; exit 1; }

run
cmp -s "$tmp/bin/exestub.exe" "$seeds/stub.exe" || fail "the first run did not seed the stub"
: > "$seeds/kept"
run
[ -e "$seeds/kept" ] || fail "seeds were made again though nothing changed"

# A rebuilt stub: other bytes (a letter of its DOS message), a later time.
python3 - "$tmp/bin/exestub.exe" <<'PY'
import sys
path = sys.argv[1]
data = open(path, "rb").read()
open(path, "wb").write(data.replace(b"DOS mode", b"dos mode", 1))
PY
touch -d "@$(( $(date +%s) + 5 ))" "$tmp/bin/exestub.exe"
run
[ ! -e "$seeds/kept" ] || fail "the seeds of the old stub were kept"
cmp -s "$tmp/bin/exestub.exe" "$seeds/stub.exe" || fail "the rebuilt stub is not a seed"
grep -q "dos mode" "$seeds/packed.exe" || fail "the packed seed is not made from the rebuilt stub"
echo "fuzz seeds: kept while unchanged, made again from a rebuilt stub"
