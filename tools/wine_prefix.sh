#!/bin/sh
# Makes the Wine prefix $WINEPREFIX if it is missing, with a display in place
# and waited for: a prefix made without one keeps a desktop process that has
# no X server for a few seconds, and a window made then fails (last error
# 1400). Use under xvfb-run, or with DISPLAY set.
set -eu
: "${WINEPREFIX:?set WINEPREFIX}"
[ -f "$WINEPREFIX/system.reg" ] && exit 0
mkdir -p "$(dirname "$WINEPREFIX")"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a "$0" "$@"
fi
wineboot -i >/dev/null 2>&1
wineserver -w
