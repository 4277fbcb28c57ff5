"""Benchmark payloads: incompressible bytes from a fixed seed."""
import os
import random

SEED = 20070323


def _write(folder, sizes, prefix, suffixes):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(SEED + len(sizes))
    for i, size in enumerate(sizes):
        with open(os.path.join(folder, f"{prefix}{i:04d}{suffixes[i % len(suffixes)]}"), "wb") as f:
            left = size
            while left:
                n = min(left, 1 << 22)
                f.write(rng.randbytes(n))
                left -= n


def _spread(count, total, largest):
    """`count` sizes that add up to `total`, the largest being `largest`."""
    rest = total - largest
    weights = [1 + (i * 7919) % 97 for i in range(count - 1)]
    sizes = [rest * w // sum(weights) for w in weights]
    sizes[0] += rest - sum(sizes)
    return [largest] + sizes


def shaped_like_the_product(folder):
    """(a) 44 files, 3,204,695 bytes in all, the largest 882,176 bytes."""
    _write(folder, _spread(44, 3_204_695, 882_176), "file", [".exe", ".dll", ".htm", ".gif"])


def large(folder):
    """(b) 44 files of 256 MiB in all."""
    total = 256 << 20
    _write(folder, _spread(44, total, total // 8), "big", [".bin", ".dat"])


def many_small(folder):
    """(c) 2,000 files of 4 KiB each."""
    _write(folder, [4096] * 2000, "small", [".txt"])
