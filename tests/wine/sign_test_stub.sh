#!/bin/sh
# Signs a copy of the test stub with a throwaway certificate made here; no key
# is kept in the repository.
set -eu
bin=$1
keys=$bin/test-signer
mkdir -p "$keys"
if [ ! -f "$keys/key.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/key.pem" -out "$keys/cert.pem" \
    -days 3650 -subj "/CN=exestub test signer" 2>/dev/null
fi
rm -f "$bin/exestub_test_signed.exe"
osslsigncode sign -certs "$keys/cert.pem" -key "$keys/key.pem" -n "exestub test" \
  -in "$bin/exestub_test.exe" -out "$bin/exestub_test_signed.exe" >/dev/null
osslsigncode verify -in "$bin/exestub_test_signed.exe" -CAfile "$keys/cert.pem" >/dev/null
echo "signed $bin/exestub_test_signed.exe"
