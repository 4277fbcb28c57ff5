#!/usr/bin/env python3
"""Writes the Debian package's copyright file (machine-readable, from
LICENSE) and changelog.gz (the version's section of CHANGELOG.md, as a
Debian changelog of a native package) into OUT_DIR.

usage: debian_docs.py SOURCE_DIR VERSION OUT_DIR
"""
import email.utils
import gzip
import os
import re
import sys
import textwrap
import time

MAINTAINER = "exestub maintainers <exestub@pemblo.example>"


def copyright_file(license_text):
    holder = license_text.splitlines()[0].replace("Copyright (c) ", "")
    body = "\n".join(" " + (line if line.strip() else ".") for line in license_text.split("\n", 2)[2].strip().splitlines())
    return ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
            "Upstream-Name: exestub\n\n"
            f"Files: *\nCopyright: {holder}\nLicense: Zlib\n{body}\n")


def changes(changelog, version):
    """The bullets of CHANGELOG.md's section for `version`, one string each."""
    match = re.search(rf"^## {re.escape(version)}\n(.*?)(?=^## |\Z)", changelog, flags=re.S | re.M)
    if not match:
        raise SystemExit(f"CHANGELOG.md has no section ## {version}")
    bullets, current = [], None
    for line in match.group(1).splitlines():
        if line.startswith("- "):
            current = [line[2:]]
            bullets.append(current)
        elif current is not None and line.startswith("  "):
            current.append(line.strip())
        else:
            current = None
    return [re.sub(r"\*\*|`", "", " ".join(b)) for b in bullets]


def main():
    source, version, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(source, "LICENSE"), encoding="utf-8") as f:
        license_text = f.read()
    with open(os.path.join(out, "copyright"), "w", encoding="utf-8") as f:
        f.write(copyright_file(license_text))
    with open(os.path.join(source, "CHANGELOG.md"), encoding="utf-8") as f:
        entries = changes(f.read(), version)
    when = int(os.environ.get("SOURCE_DATE_EPOCH", os.path.getmtime(os.path.join(source, "CHANGELOG.md"))))
    lines = [f"exestub ({version}) unstable; urgency=medium", ""]
    for entry in entries:
        lines += textwrap.wrap(entry, 76, initial_indent="  * ", subsequent_indent="    ")
    lines += ["", f" -- {MAINTAINER}  {email.utils.formatdate(when, usegmt=False)}", ""]
    data = "\n".join(lines).encode()
    # Reproducible: no name or time in the gzip header.
    with open(os.path.join(out, "changelog.gz"), "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as f:
            f.write(data)


if __name__ == "__main__":
    main()
