#!/usr/bin/env python3
"""Records code page 1252 in every resource data entry of a PE image and
updates the image's checksum. windres always writes code page 0.

usage: set_resource_codepage.py IMAGE
"""
import struct
import sys

CODE_PAGE = 1252


def checksum(image: bytes, field: int) -> int:
    total = 0
    padded = image + b"\0" * (len(image) % 2)
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    # The checksum field itself counts as zero.
    for (word,) in struct.iter_unpack("<H", image[field:field + 4]):
        total -= word
        if total < 0:
            total += 0xFFFF
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def main() -> None:
    path = sys.argv[1]
    image = bytearray(open(path, "rb").read())
    nt = struct.unpack_from("<I", image, 60)[0]
    sections = struct.unpack_from("<H", image, nt + 6)[0]
    optional_size = struct.unpack_from("<H", image, nt + 20)[0]
    optional = nt + 24
    rsrc_rva = struct.unpack_from("<I", image, optional + 96 + 2 * 8)[0]
    table = optional + optional_size

    def file_offset(rva: int) -> int:
        for i in range(sections):
            _, vsize, va, raw_size, raw = struct.unpack_from("<8sIIII", image, table + 40 * i)
            if va <= rva < va + max(vsize, raw_size):
                return raw + rva - va
        raise SystemExit(f"{path}: RVA {rva:#x} lies in no section")

    root = file_offset(rsrc_rva)

    def walk(directory: int, depth: int) -> None:
        named, ids = struct.unpack_from("<HH", image, directory + 12)
        for i in range(named + ids):
            _, target = struct.unpack_from("<II", image, directory + 16 + 8 * i)
            if target & 0x80000000:
                if depth < 3:
                    walk(root + (target & 0x7FFFFFFF), depth + 1)
            else:
                struct.pack_into("<I", image, root + target + 8, CODE_PAGE)

    if rsrc_rva:
        walk(root, 1)
    field = optional + 64
    struct.pack_into("<I", image, field, 0)
    struct.pack_into("<I", image, field, checksum(bytes(image), field))
    open(path, "wb").write(image)


if __name__ == "__main__":
    main()
