#!/bin/sh
# Runs one fuzzer for a bounded time on a corpus seeded with real images.
# usage: run_fuzzer.sh FUZZER NAME SECONDS CORPUS_ROOT WINDOWS_BIN
set -eu
fuzzer=$1 name=$2 seconds=$3 root=$4 bin=$5
here=$(cd "$(dirname "$0")" && pwd)
stubtool=$here/../../build/host/tools/stubtool/stubtool
e2e=$here/../e2e
corpus=$root/$name
seeds=$root/seeds-$name
stamp=$root/seeds-$name.made

# Each fuzzer's longest input, and what its seeds are made from besides this script.
case $name in
  tag_reader | certificate_table) max_len=131072 inputs="$bin/exestub.exe $stubtool" ;;
  tag_certificate) max_len=16384 inputs="$bin/exestub.exe $stubtool" ;;
  pe_resources) max_len=65536 inputs="$bin/exestub.exe $stubtool $here/../../demo/product/readme.txt" ;;
  pack_plan) max_len=1024 inputs= ;;
  payload_record) max_len=4096 inputs=$e2e/support/payload_record.py ;;
  request_target) max_len=4096 inputs= ;;
  http_range) max_len=256 inputs= ;;
  http_conditions) max_len=1024 inputs= ;;
  content_coding) max_len=16388 inputs= ;;
  crash) max_len=64 inputs= ;;
  *) echo "unknown fuzzer $name" >&2; exit 2 ;;
esac

# Seeds are made again when anything they come from is newer: a rebuilt
# stub or stubtool, or a change here.
stale=false
[ -e "$stamp" ] || stale=true
for input in "$here/run_fuzzer.sh" $inputs; do
  if [ "$input" -nt "$stamp" ]; then stale=true; fi
done
if $stale; then
  # The signer's folder too: osslsigncode does not write over a file.
  rm -rf "$seeds" "$stamp" "$root/signer-$name"
  mkdir -p "$seeds"
  case $name in
    tag_reader | certificate_table | tag_certificate)
      # The bare stub, signed with a throwaway key, then tagged by stubtool
      # in each form; for the walk, the signature blobs alone.
      keys=$root/signer-$name
      mkdir -p "$keys"
      openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/key.pem" -out "$keys/cert.pem" \
        -days 3650 -subj "/CN=fuzz seed signer" 2>/dev/null
      cp "$bin/exestub.exe" "$keys/unsigned.exe"
      osslsigncode sign -certs "$keys/cert.pem" -key "$keys/key.pem" -n seed \
        -in "$bin/exestub.exe" -out "$keys/signed.exe" >/dev/null
      "$stubtool" tag "$keys/signed.exe" --set "brand=SEED&lang=en" -o "$keys/tagged.exe" >/dev/null
      "$stubtool" tag "$keys/signed.exe" --set "brand=SEED&lang=en" --form padding -o "$keys/tagged_padding.exe" >/dev/null
      if [ "$name" = tag_certificate ]; then
        for file in signed tagged; do
          python3 - "$keys/$file.exe" "$seeds/$file.der" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
nt = struct.unpack_from("<I", data, 60)[0]
table, size = struct.unpack_from("<II", data, nt + 152)
blob = data[table + 8:table + size]
length, header = blob[1], 2
if length & 0x80:
    header += length & 0x7F
    length = int.from_bytes(blob[2:header], "big")
open(sys.argv[2], "wb").write(blob[:header + length])
PY
        done
      else
        cp "$keys"/*.exe "$seeds/"
      fi ;;
    payload_record)
      # The documented example and a few more records.
      PYTHONPATH=$e2e python3 - "$seeds" <<'PY'
import os, sys
from support.payload_record import record
seeds = {"example": record(b"a.txt", b"ABC"), "empty": record(b"empty.txt", b""),
         "program": record(b"PembloUpdaterSetup.exe", b"MZ" + bytes(range(256)) * 4),
         "not_a_record": b"plain resource data"}
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data)
PY
      ;;
    pe_resources)
      cp "$bin/exestub.exe" "$seeds/stub.exe"
      "$stubtool" pack --allow-missing-programs --stub "$bin/exestub.exe" -o "$seeds/packed.exe" \
        "$here/../../demo/product/readme.txt" >/dev/null ;;
    pack_plan)
      # Stub shapes and payload lists, in the order the fuzzer reads them:
      # alignments, sections, relocations, resources, files, piece size.
      python3 - "$seeds" <<'PY'
import os, sys
def number(n): return bytes([n])
def text(s): return bytes([0x80 | len(s)]) + b"".join(ord(c).to_bytes(2, "little") for c in s)
def leaf(type_, name, language, length): return type_ + name + language.to_bytes(2, "little") + bytes([50, length])
CODE, DATA, BSS = 0xFF, 0x40, 0x41  # virtual size past the raw data / 8, and a kind by its remainder of 3
def shape(file_shift, section_shift, sections, reloc, leaves):
    b = bytes([file_shift, section_shift, len(sections) << 1 | (reloc is not None)])
    b += b"".join(bytes([raw, extra]) for raw, extra in sections)
    b += bytes([reloc]) if reloc is not None else b""
    return b + bytes([len(leaves)]) + b"".join(leaves)
def files(entries, piece):
    b = bytes([len(entries)])
    for name, mode, low in entries:
        b += bytes([len(name) - 1]) + bytes(ord(c) - 97 for c in name) + bytes([mode]) + low.to_bytes(2, "little") + b"\x07"
    return b + bytes([piece])
leaves = [leaf(number(24), number(1), 0x409, 20), leaf(number(3), number(1), 0, 40), leaf(number(3), number(2), 0, 9),
          leaf(text("MYTYPE"), text("ALPHA"), 0, 13), leaf(number(10), text("HELLO"), 0, 5)]
stub = shape(0, 3, [(0x0E, CODE), (0x04, DATA), (0x06, DATA)], 0x09, leaves)
seeds = {
    "like_the_stub": stub + files([("setup", 0x20, 300), ("empty", 0, 0), ("b", 0, 1)], 79),
    "alignment_65536_no_relocations": shape(7, 7, [(0x01, CODE), (0x00, BSS)], None, leaves[:2]) + files([("a", 3, 5)], 0),
    "large_payload": stub + files([("big", 0x90, 0), ("small", 1, 1)], 1),
    "too_large": stub + files([("huge", 0xC0, 0)], 1),
    "empty": b"",
}
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data)
PY
      ;;
    request_target)
      printf '%s' '/setup.exe?tag=brand%3DX%26lang%3Den' > "$seeds/tagged"
      printf '%s' '/..%2Fsetup.exe?v=1&tag=a+b&tag=%zz#f' > "$seeds/traversal"
      printf '%s' '/healthz' > "$seeds/health" ;;
    http_range)
      printf '\020\000%s' 'bytes=0-99' > "$seeds/part"
      printf '\020\000%s' 'bytes=-100' > "$seeds/suffix"
      printf '\020\000%s' 'bytes= 5 - , 7-9' > "$seeds/several" ;;
    http_conditions)
      printf '%s' 'W/"v1", "v2"' > "$seeds/tags"
      printf '%s' 'Sun, 06 Nov 1994 08:49:37 GMT' > "$seeds/date"
      printf 'Host: x\nContent-Length: 5\nTransfer-Encoding: gzip, chunked\nX-A : 1' > "$seeds/head" ;;
    content_coding)
      printf '\001\020\040\000%s' 'gzip, deflate, br, zstd' > "$seeds/browser"
      printf '\000\377\001\000%s' 'x-gzip;q=0.5, identity;q=0, *;q=0' > "$seeds/excluded" ;;
    crash)
      printf 'crash' > "$seeds/crash" ;;
  esac
  touch "$stamp"
fi
mkdir -p "$corpus"

log=$root/$name.log
status=0
"$fuzzer" "$corpus" "$seeds" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
  -artifact_prefix="$root/$name-" >"$log" 2>&1 || status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
if [ "$status" -ne 0 ]; then
  tail -n 40 "$log"
  echo "fuzz $name: crashed after ${runs:-?} executions; the input is in $root/$name-*"
  exit 1
fi
echo "fuzz $name: ${runs:-?} executions in $seconds s, no crash"
