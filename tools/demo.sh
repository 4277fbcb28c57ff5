#!/bin/sh
# The release flow and both kinds of install, under Wine. The sample product
# (demo/) is packed into the stub with stubtool; its setup and updater
# programs are a stand-in that records what it received.
#   1. pack, sign with a throwaway certificate, stamp a tag; serve the signed
#      installer on loopback and download it with curl, the tag in the query;
#      install the download interactively: the tag reaches the setup program;
#   2. the unsigned, untagged installer, installed silently (-au).
set -eu
cd "$(dirname "$0")/.."
tools/deps.sh
jobs=$(nproc)
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs" --target exestub stand_in >/dev/null
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs" --target stubtool >/dev/null
stubtool=build/host/tools/stubtool/stubtool

demo=build/demo
rm -rf "$demo"
demo/assemble_product.sh "$demo/product" build/windows/bin/stand_in.exe
installer="$demo/PembloUpdaterInstaller.exe"
$stubtool pack -o "$installer" "$demo/product" >/dev/null
echo "== the installer ($(stat -c %s build/windows/bin/exestub.exe)-byte stub + the sample product)"
$stubtool show "$installer"

# A prefix given by the caller is used (and made if missing); else the build tree's.
export WINEPREFIX="${WINEPREFIX:-$PWD/build/windows/wineprefix}" WINEDEBUG=-all
tools/wine_prefix.sh
log=$(mktemp)
rm -f "$log"
export STANDIN_LOG="Z:$(echo "$log" | tr / '\\')"

# run_installer FILE [ARGUMENTS]: runs it under Wine (the stub gives each
# program it starts an owner window, so Wine needs a display) and prints its
# exit code, all 32 bits, then what each program it started received.
run_installer() {
  file=$1
  shift
  rm -f "$log"
  code=$(xvfb-run -a wine cmd /c "$(echo "$file" | tr / '\\') $*& echo %errorlevel%" 2>/dev/null | tr -d '\r' | tail -n 1)
  echo "exit code: $code"
  if [ ! -s "$log" ]; then
    echo "the setup program did not run" >&2
    exit 1
  fi
  # The stand-in separates its fields with U+FFFF; one line per program run.
  fields() { iconv -f UTF-16LE -t UTF-8 "$log" | sed 's/\xEF\xBF\xBF/\x01/g'; }
  fields | awk -F '\001' '{
    printf "\nprogram:           %s.exe\ncommand line:      %s\narguments:         [%s]\nworking directory: %s\nshow command:      %s\n", $1, $2, $3, $4, $5 }'
  work=$(fields | awk -F '\001' 'NR == 1 { print $4 }')
  rm -f "$log"
}

echo
echo "== 1. sign once with a throwaway certificate, then serve tagged downloads"
keys="$demo/signer"
mkdir -p "$keys"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/key.pem" -out "$keys/cert.pem" -days 1 \
  -subj "/CN=exestub demo signer" -addext extendedKeyUsage=codeSigning 2>/dev/null
mkdir -p "$demo/served"
osslsigncode sign -certs "$keys/cert.pem" -key "$keys/key.pem" -h sha256 -n "Pemblo Updater" \
  -in "$installer" -out "$demo/served/PembloSetup.exe" >/dev/null
tag='brand=DEMO&lang=en'
$stubtool tag "$demo/served/PembloSetup.exe" --set "$tag" -o "$demo/tagged-by-command.exe"
$stubtool serve "$demo/served" --listen 127.0.0.1:0 >/dev/null 2>"$demo/serve.log" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
port=""
for i in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$demo/serve.log")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || { cat "$demo/serve.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { cat "$demo/serve.log" >&2; echo "stubtool serve did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/PembloSetup.exe?tag=brand%3DDEMO%26lang%3Den"
echo "curl $url"
curl -sS --fail -o "$demo/downloaded.exe" "$url"
kill "$server"
wait "$server" 2>/dev/null || true
trap - EXIT
cmp "$demo/downloaded.exe" "$demo/tagged-by-command.exe"
echo "the download is byte for byte what 'stubtool tag --set' wrote"
printf 'its tag: '
$stubtool tag "$demo/downloaded.exe" --get 2>/dev/null
osslsigncode verify -in "$demo/downloaded.exe" -CAfile "$keys/cert.pem" | grep '^Signature verification'

echo
echo "== running: wine $(basename "$demo/downloaded.exe")   (interactive: the tag reaches the setup program)"
run_installer "$demo/downloaded.exe"

echo
echo "== 2. the unsigned installer, silently"
echo "== running: wine $(basename "$installer") -au /lang=en"
run_installer "$installer" -au /lang=en

unix=$(printf '%s' "$work" | sed -e 's|^C:|drive_c|' -e 's|\\|/|g')
echo
printf '== the work directory (%s), left for the product\n' "$work"
ls -l "$WINEPREFIX/$unix"
