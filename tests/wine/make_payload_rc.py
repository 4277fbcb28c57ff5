#!/usr/bin/env python3
"""Writes a resource script that carries test files as payload records.

usage: make_payload_rc.py OUT.rc ENTRY...
  record:ID:NAME:PATH   RT_RCDATA ID holds a record named NAME with PATH's bytes
  raw:ID:PATH           RT_RCDATA ID holds PATH's bytes as they are (not a record)
The script includes the stub's own resources first. Record files are written
beside OUT.rc, by the tests' own writer of the record format.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from support.payload_record import filetime, record  # noqa: E402


def main() -> None:
    out = sys.argv[1]
    folder = os.path.dirname(os.path.abspath(out))
    lines = ['#include "exestub.rc"', "LANGUAGE 0, 0"]
    for entry in sys.argv[2:]:
        kind, rest = entry.split(":", 1)
        if kind == "record":
            rid, name, path = rest.split(":", 2)
            with open(path, "rb") as f:
                data = f.read()
            target = os.path.join(folder, f"{os.path.basename(out)}.{rid}.rec")
            with open(target, "wb") as f:
                f.write(record(name.encode("ascii"), data, filetime(os.path.getmtime(path))))
        else:
            rid, target = rest.split(":", 1)
        lines.append(f'{rid} RCDATA "{os.path.abspath(target)}"')
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
