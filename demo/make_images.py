#!/usr/bin/env python3
"""Draws the sample product's small GIF images (a banner and some buttons).

usage: make_images.py DIRECTORY
Uncompressed-style GIF: 8-bit LZW codes with a clear code before the table
would grow, which every GIF reader accepts.
"""
import os
import struct
import sys


def gif(width, height, pixel):
    palette = [(255, 255, 255), (42, 93, 159), (90, 160, 230), (30, 30, 30)] + [(0, 0, 0)] * 252
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF7, 0, 0)
    out += b"".join(bytes(c) for c in palette)
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x08"
    # Codes of 9 bits: a clear code (256) every 254 pixels keeps the width fixed.
    codes = []
    for i, p in enumerate(pixel(x, y) for y in range(height) for x in range(width)):
        if i % 254 == 0:
            codes.append(256)
        codes.append(p)
    codes.append(257)
    bits, nbits, data = 0, 0, bytearray()
    for code in codes:
        bits |= code << nbits
        nbits += 9
        while nbits >= 8:
            data.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        data.append(bits)
    for i in range(0, len(data), 255):
        block = data[i:i + 255]
        out += bytes([len(block)]) + block
    return out + b"\x00\x3b"


def main():
    folder = sys.argv[1]
    images = {
        "banner.gif": (120, 24, lambda x, y: 1 if y < 20 else 2),
        "button_next.gif": (40, 16, lambda x, y: 3 if 14 <= x <= 26 and abs(y - 8) <= (26 - x) // 2 else 2),
        "button_back.gif": (40, 16, lambda x, y: 3 if 14 <= x <= 26 and abs(y - 8) <= (x - 14) // 2 else 2),
        "dot.gif": (4, 4, lambda x, y: 1),
    }
    for name, (w, h, pixel) in images.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(gif(w, h, pixel))


if __name__ == "__main__":
    main()
