#!/bin/sh
# A silent install under Wine. The sample product (demo/) is packed into the
# stub with stubtool; its setup program is a stand-in that records what it
# received. This shows that and the work directory the stub left behind.
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
jobs=$(nproc)
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs" --target exestub stand_in >/dev/null
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs" --target stubtool >/dev/null

demo=build/demo
demo/assemble_product.sh "$demo/product" build/windows/bin/stand_in.exe
installer="$demo/PembloUpdaterInstaller.exe"
build/host/tools/stubtool/stubtool pack -o "$installer" "$demo/product" >/dev/null
echo "== the installer ($(stat -c %s build/windows/bin/exestub.exe)-byte stub + the sample product)"
build/host/tools/stubtool/stubtool show "$installer"

# A prefix given by the caller is used (and made if missing); else the build tree's.
export WINEPREFIX="${WINEPREFIX:-$PWD/build/windows/wineprefix}" WINEDEBUG=-all
tools/wine_prefix.sh
log=$(mktemp)
rm -f "$log"
export STANDIN_LOG="Z:$(echo "$log" | tr / '\\')"

echo
echo "== running: wine $(basename "$installer") -au /lang=en"
# The stub gives each program it starts an owner window, so Wine needs a display.
code=$(xvfb-run -a wine cmd /c "$(echo "$installer" | tr / '\\') -au /lang=en& echo %errorlevel%" 2>/dev/null | tr -d '\r' | tail -n 1)
echo "exit code: $code"
if [ ! -s "$log" ]; then
  echo "the setup program did not run" >&2
  exit 1
fi

echo
echo "== what the setup program received"
# The stand-in separates its fields with U+FFFF.
fields() { iconv -f UTF-16LE -t UTF-8 "$log" | sed 's/\xEF\xBF\xBF/\x01/g'; }
fields | awk -F '\001' '{
  printf "program:           %s.exe\ncommand line:      %s\narguments:         [%s]\nworking directory: %s\nshow command:      %s\n", $1, $2, $3, $4, $5 }'
work=$(fields | awk -F '\001' 'NR == 1 { print $4 }')
rm -f "$log"

unix=$(printf '%s' "$work" | sed -e 's|^C:|drive_c|' -e 's|\\|/|g')
echo
printf '== the work directory (%s), left for the product\n' "$work"
ls -l "$WINEPREFIX/$unix"
