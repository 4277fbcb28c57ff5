#!/usr/bin/env python3
"""Draws the stub's icon and writes it as an .ico file.

The picture: a blue rounded square with a white arrow pointing down into a
tray, the usual sign for "install". Six images, in this order: 48, 32 and 16
pixels with a 256-colour palette, then 48, 32 and 16 pixels with 8-bit alpha.
Uncompressed DIBs: header, colours, the 1-bit AND mask with 4-byte rows.
"""
import struct
import sys

SAMPLES = 4  # per axis, for smooth edges


def coverage_and_colour(size, x, y):
    """Returns (alpha 0..1, (r, g, b)) for one pixel, supersampled."""
    inside = 0
    red = green = blue = 0.0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            u = (x + (sx + 0.5) / SAMPLES) / size  # 0..1, left to right
            v = (y + (sy + 0.5) / SAMPLES) / size  # 0..1, top to bottom
            colour = sample(u, v)
            if colour is not None:
                inside += 1
                red += colour[0]
                green += colour[1]
                blue += colour[2]
    if inside == 0:
        return 0.0, (0, 0, 0)
    return inside / SAMPLES ** 2, (round(red / inside), round(green / inside), round(blue / inside))


def in_rounded_square(u, v, margin=0.06, radius=0.2):
    lo, hi = margin, 1 - margin
    if not (lo <= u <= hi and lo <= v <= hi):
        return False
    cx = min(max(u, lo + radius), hi - radius)
    cy = min(max(v, lo + radius), hi - radius)
    return (u - cx) ** 2 + (v - cy) ** 2 <= radius ** 2


def in_arrow(u, v):
    shaft = 0.42 <= u <= 0.58 and 0.18 <= v <= 0.50
    head = 0.46 <= v <= 0.68 and abs(u - 0.5) <= (0.68 - v) * 1.1
    return shaft or head


def in_tray(u, v):
    bottom = 0.72 <= v <= 0.80 and 0.22 <= u <= 0.78
    sides = 0.58 <= v <= 0.80 and (0.22 <= u <= 0.30 or 0.70 <= u <= 0.78)
    return bottom or sides


def sample(u, v):
    if not in_rounded_square(u, v):
        return None
    if in_arrow(u, v) or in_tray(u, v):
        return (255, 255, 255)
    # A vertical gradient from a light to a deep blue.
    t = v
    return (round(40 + 20 * (1 - t)), round(110 + 70 * (1 - t)), round(200 + 45 * (1 - t)))


def palette():
    """A 6x6x6 colour cube, then greys, 256 entries in all."""
    colours = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
    colours += [(round(i * 255 / 39),) * 3 for i in range(40)]
    return colours[:256]


def nearest(colours, rgb):
    return min(range(len(colours)), key=lambda i: sum((a - b) ** 2 for a, b in zip(colours[i], rgb)))


def mask_bytes(size, opaque):
    row_bytes = ((size + 31) // 32) * 4
    rows = []
    for y in reversed(range(size)):
        bits = bytearray(row_bytes)
        for x in range(size):
            if not opaque[y][x]:
                bits[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(bits))
    return b"".join(rows)


def header(size, bits, image_bytes):
    return struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, image_bytes, 0, 0, 0, 0)


def image(size, bits):
    pixels = [[coverage_and_colour(size, x, y) for x in range(size)] for y in range(size)]
    if bits == 8:
        colours = palette()
        opaque = [[a >= 0.5 for a, _ in row] for row in pixels]
        xor = bytes(nearest(colours, rgb) if a >= 0.5 else 0 for row in reversed(pixels) for a, rgb in row)
        table = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in colours)
        body = table + xor
    else:
        opaque = [[a > 0 for a, _ in row] for row in pixels]
        xor = b"".join(struct.pack("BBBB", rgb[2], rgb[1], rgb[0], round(a * 255))
                       for row in reversed(pixels) for a, rgb in row)
        body = xor
    mask = mask_bytes(size, opaque)
    return header(size, bits, len(xor) + len(mask)) + body + mask


def main():
    images = [(size, bits, image(size, bits)) for bits in (8, 32) for size in (48, 32, 16)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, bits, data in images:
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, bits, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, _, data in images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
