#!/usr/bin/env python3
"""Writes payload records with the tests' Python writer
(tests/e2e/support/payload_record.py), for payload_record_test.cpp to read
with the C++ reader and compare with the C++ writer's bytes: the two
writers cannot drift apart. One record per file, named by the case.

usage: write_python_records.py OUT_DIR
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from support.payload_record import filetime, record  # noqa: E402

# name of the case: (file name in the record, data, Unix time)
CASES = {
    "setup": (b"PembloUpdaterSetup.exe", bytes(range(256)) * 3, 1174608859),
    "empty": (b"empty.txt", b"", 0),
    "longest_name": (b"n" * 255 + b".txt", b"x", 4102444800),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for case, (name, data, seconds) in CASES.items():
        with open(os.path.join(out, case + ".record"), "wb") as f:
            f.write(record(name, data, filetime(seconds)))


if __name__ == "__main__":
    main()
