#!/bin/sh
# Lays out the sample product in DIRECTORY: the stand-in programs as the
# setup and updater programs, the documents kept here, and images drawn now.
# usage: assemble_product.sh DIRECTORY STAND_IN.exe
set -eu
here=$(dirname "$0")
out=$1
rm -rf "$out"
mkdir -p "$out"
cp "$2" "$out/PembloUpdaterSetup.exe"
cp "$2" "$out/PembloUpdater.exe"
cp "$here"/product/* "$out/"
python3 "$here/make_images.py" "$out"
