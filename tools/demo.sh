#!/bin/sh
# A silent install under Wine: the stub carries a small sample product whose
# setup program records what it received; this shows that and the work
# directory the stub left behind.
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" --target exestub_demo >/dev/null

export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all
[ -d "$WINEPREFIX/drive_c" ] || wineboot -i >/dev/null 2>&1
bin=build/windows/bin
log=$(mktemp)
rm -f "$log"
export STANDIN_LOG="Z:$(echo "$log" | tr / '\\')"

echo "== running: wine exestub_demo.exe -au /lang=en ($(stat -c %s "$bin/exestub_demo.exe") bytes, of which the stub is $(stat -c %s "$bin/exestub.exe"))"
# The stub gives each program it starts an owner window, so Wine needs a display.
code=$(xvfb-run -a wine cmd /c "$(echo "$bin" | tr / '\\')\\exestub_demo.exe -au /lang=en& echo %errorlevel%" 2>/dev/null | tr -d '\r' | tail -n 1)
echo "exit code: $code"

if [ ! -s "$log" ]; then
  echo "the setup program did not run" >&2
  exit 1
fi
echo "== what the setup program received"
iconv -f UTF-16LE -t UTF-8 "$log" | awk -F '\001' '{
  printf "program:           %s.exe\ncommand line:      %s\narguments:         [%s]\nworking directory: %s\nshow command:      %s\n", $1, $2, $3, $4, $5 }'
work=$(iconv -f UTF-16LE -t UTF-8 "$log" | awk -F '\001' 'NR == 1 { print $4 }')
rm -f "$log"

unix=$(printf '%s' "$work" | sed -e 's|^C:|drive_c|' -e 's|\\|/|g')
printf '== the work directory (%s), left for the product\n' "$work"
ls -l "$WINEPREFIX/$unix"
