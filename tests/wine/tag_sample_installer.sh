#!/bin/sh
# Signs the packed sample installer with the test signer and stamps a tag:
# the release flow of pack, sign once, tag each download. The tag goes in
# the certificate form (tagged_installer.exe) and in the padding form
# (tagged_installer_padding.exe).
# usage: tag_sample_installer.sh BIN STUBTOOL TAG
set -eu
bin=$1
keys=$bin/test-signer
osslsigncode sign -certs "$keys/cert.pem" -key "$keys/key.pem" -n "Pemblo Updater" \
  -in "$bin/sample_installer.exe" -out "$bin/sample_installer_signed.exe.new" >/dev/null
mv "$bin/sample_installer_signed.exe.new" "$bin/sample_installer_signed.exe"
"$2" tag "$bin/sample_installer_signed.exe" --set "$3" -o "$bin/tagged_installer.exe"
"$2" tag "$bin/sample_installer_signed.exe" --set "$3" --form padding -o "$bin/tagged_installer_padding.exe"
for tagged in tagged_installer tagged_installer_padding; do
  osslsigncode verify -in "$bin/$tagged.exe" -CAfile "$keys/cert.pem" >/dev/null
done
