#!/bin/sh
# Downloads the signed sample installer through `stubtool serve`, its tag in
# the query as a download link carries it, and puts the download where the
# Tagged group runs it. It must equal what the tag command wrote.
# usage: serve_sample_installer.sh BIN STUBTOOL PERCENT_ENCODED_TAG
set -eu
bin=$1 stubtool=$2 query=$3
dir=$bin/served
rm -rf "$dir"
mkdir -p "$dir"
cp "$bin/sample_installer_signed.exe" "$dir/setup.exe"
log=$bin/serve.log
: > "$log"  # there before the first look, whenever the server opens it
"$stubtool" serve "$dir" --listen 127.0.0.1:0 >/dev/null 2>"$log" &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
# The server prints the port it picked once it listens; wait at most 10 s.
port=""
tries=0
until [ -n "$port" ]; do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
  tries=$((tries + 1))
  if [ -z "$port" ]; then
    [ "$tries" -le 200 ] || { cat "$log"; echo "stubtool serve did not start" >&2; exit 1; }
    sleep 0.05
  fi
done
curl -sS --fail -o "$bin/served_installer.exe" "http://127.0.0.1:$port/setup.exe?tag=$query"
cmp "$bin/served_installer.exe" "$bin/tagged_installer.exe"
osslsigncode verify -in "$bin/served_installer.exe" -CAfile "$bin/test-signer/cert.pem" >/dev/null
mv "$bin/served_installer.exe" "$bin/tagged_installer.exe"
echo "downloaded the tagged installer through stubtool serve"
