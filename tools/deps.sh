#!/bin/sh
# Installs what building and testing exestub needs on Debian 12, as root
# (dpkg-dev: dpkg-shlibdeps, which CPack asks for the .deb's dependencies;
# lintian and devscripts' hardening-check: the package test; softhsm2,
# opensc's pkcs11-tool and the PKCS#11 engine: the release-flow page's
# signing through a token; clang-tidy: the checks on changed files).
# Quick when everything is already there.
set -eu

packages="cmake make g++ dpkg-dev googletest libgtest-dev python3 python3-pefile openssl osslsigncode clang libclang-rt-14-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 wine64 xvfb xauth
  pkg-config libmicrohttpd-dev libre2-dev libssl-dev nginx-light curl wrk python3-asn1crypto
  python3-prometheus-client systemd man-db strace lintian devscripts softhsm2 opensc libengine-pkcs11-openssl
  clang-tidy clang-format zlib1g-dev libzstd-dev zstd python3-zstandard chromium python3-websocket
  apache2-utils valgrind"

# wine32 (needed to run a PE32) exists only with the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  apt-get update
fi

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends $missing
fi
