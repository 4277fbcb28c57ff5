#!/usr/bin/env python3
"""exestub benchmarks: prints one table of figures and ratios, each timing
the median of RUNS runs with min and max beside it, measured in this run.

usage: run.py [--runs N] [--keep DIR]
Expects the host and Windows builds in build/ (tools/bench.sh makes them).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import payloads

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUBTOOL = os.path.join(ROOT, "build/host/tools/stubtool/stubtool")
STUB = os.path.join(ROOT, "build/windows/bin/exestub.exe")


def timed(command, before=None, after=None, runs=5):
    """Median, min and max seconds of `command`; `before`/`after` run untimed around each."""
    times = []
    for _ in range(runs):
        if before:
            before()
        subprocess.run(["sync"], check=True)  # start each run with no writeback pending
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
        if after:
            after()
    return statistics.median(times), min(times), max(times)


def show_time(t):
    return f"{t[0] * 1000:9.1f} ms  (min {t[1] * 1000:.1f}, max {t[2] * 1000:.1f})"


def row(label, value):
    print(f"  {label:<44} {value}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="exestub-bench-")
    try:
        print(f"exestub benchmarks, {args.runs} runs each")
        print()
        print("stub image")
        size = os.path.getsize(STUB)
        row("exestub.exe without payload", f"{size:,} bytes = {size / 1024:.1f} KiB (goal: under 32 KiB)")

        print()
        print("stubtool pack, payload (b): 44 files, 256 MiB")
        large = os.path.join(work, "b")
        payloads.large(large)
        out = os.path.join(work, "out.exe")
        copy = os.path.join(work, "copy")
        pack = timed([STUBTOOL, "pack", "--stub", STUB, "-o", out, large],
                     after=lambda: os.remove(out), runs=args.runs)
        cp = timed(["cp", "-r", large, copy], after=lambda: shutil.rmtree(copy), runs=args.runs)
        row("stubtool pack", show_time(pack))
        row("cp -r of the same files", show_time(cp))
        row("ratio pack / cp (median)", f"{pack[0] / cp[0]:.2f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(__file__))
    main()
