#!/bin/sh
# Runs clang-tidy (.clang-tidy: checks that find faults, as errors) on the
# C++ files a change touches, with the host build's compile_commands.json.
# The change: the commits since this branch left origin/main, or, on main
# itself (a fresh clone: HEAD is origin/main), the files of the last commit;
# plus what is not committed yet. A header counts through its .cpp. Files
# the host build does not compile (the stub's Windows-only code) are skipped.
# usage: tidy.sh [BASE]   (BASE: a commit to compare with instead)
set -eu
cd "$(dirname "$0")/.."
db=build/host
[ -f "$db/compile_commands.json" ] || { echo "tidy.sh: build the host preset first" >&2; exit 1; }

if [ $# -gt 0 ]; then
  base=$1
elif git rev-parse -q --verify origin/main >/dev/null &&
     [ "$(git rev-parse HEAD)" != "$(git rev-parse origin/main)" ]; then
  base=$(git merge-base HEAD origin/main)
elif git rev-parse -q --verify HEAD~1 >/dev/null; then
  base=HEAD~1
else
  base=$(git hash-object -t tree /dev/null)  # the first commit: every file
fi

files=$( { git diff --name-only --diff-filter=d "$base" HEAD; git diff --name-only --diff-filter=d HEAD; } |
  grep -E '\.(cpp|h)$' | sed 's/\.h$/.cpp/' | sort -u)
checked=""
for f in $files; do
  [ -f "$f" ] || continue
  if grep -q "\"file\": \"$PWD/$f\"" "$db/compile_commands.json"; then
    checked="$checked $f"
  else
    echo "tidy.sh: $f is not in the host build, skipped"
  fi
done
if [ -z "$checked" ]; then
  echo "tidy.sh: no C++ file changed since $base"
  exit 0
fi
echo "tidy.sh: checking$checked (changed since $(git rev-parse --short "$base"))"
# One process per file, as many at once as there are processors; the count
# of warnings in system headers (suppressed) left out of the output.
printf '%s\n' $checked | xargs -P "$(nproc)" -n 1 sh -c '
  out=$(clang-tidy -p "$0" --quiet "$1" 2>&1); code=$?
  printf "%s\n" "$out" | grep -v "^[0-9]* warnings\? generated\.$" || true
  exit $code' "$db"
