"""Where stubtool serve spends its instructions on a small response: the
origin runs under valgrind's callgrind, each kind of request is sent a
fixed number of times on one kept-alive connection with the counters zeroed
before and dumped after, and the instructions each request took are split
by where they ran (the HTTP library, clearing memory, allocation, the
digest, our code, ...). Instruction counts do not move with the machine's
load, which the rates of a shared machine do.

usage: serve_profile.py STUBTOOL DIR NAME TAG [REQUESTS]   (TAG percent-encoded)
As a module: profile(...) returns the rows that serve_bench.py prints.
"""
import glob
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

# (category, test on the object and the function), first match wins.
CATEGORIES = [
    ("clearing memory (memset)", lambda obj, fn: "memset" in fn),
    ("allocation (malloc, free, new, delete)",
     lambda obj, fn: re.search(r"malloc|free|calloc|realloc|operator new|operator delete|tcache|consolidate", fn)),
    ("copying memory (memcpy, memmove)", lambda obj, fn: re.search(r"memcpy|memmove", fn)),
    ("libmicrohttpd", lambda obj, fn: "libmicrohttpd" in obj),
    ("SHA-256 (libcrypto)", lambda obj, fn: "libcrypto" in obj),
    ("stubtool (ours)", lambda obj, fn: os.path.basename(obj) == "stubtool"),
    ("C++ library", lambda obj, fn: "libstdc++" in obj),
    ("C library, other", lambda obj, fn: "libc.so" in obj or "libc-" in obj),
]


def requests_for(kind, name, tag, etag):
    target = f"/{name}?tag={tag}"
    return {
        "HEAD": f"HEAD {target} HTTP/1.1\r\nHost: bench\r\n\r\n",
        "HEAD, 4 KiB tag": f"HEAD /{name}?tag={'t' * 4096} HTTP/1.1\r\nHost: bench\r\n\r\n",
        "304 (If-None-Match)": f"GET {target} HTTP/1.1\r\nHost: bench\r\nIf-None-Match: {etag}\r\n\r\n",
        "404": "GET /missing.exe HTTP/1.1\r\nHost: bench\r\n\r\n",
        # A malformed tag: refused by our checks, the connection kept.
        "400": f"GET /{name}?tag=a%zz HTTP/1.1\r\nHost: bench\r\n\r\n",
    }[kind].encode()


KINDS = ["HEAD", "HEAD, 4 KiB tag", "304 (If-None-Match)", "404", "400"]


def read_response(s, buffer):
    """One response head (and its body, by Content-Length, unless HEAD-like
    with no body expected) from `s`; the rest of the buffer."""
    while b"\r\n\r\n" not in buffer:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("the origin closed the connection")
        buffer += chunk
    head, _, rest = buffer.partition(b"\r\n\r\n")
    return head, rest


def load(port, request, count, head_only):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        buffer = b""
        for _ in range(count):
            s.sendall(request)
            head, buffer = read_response(s, buffer)
            length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
            body = 0 if head_only or head.startswith(b"HTTP/1.1 304") or not length else int(length.group(1))
            while len(buffer) < body:
                buffer += s.recv(65536)
            buffer = buffer[body:]
        return head


def split(dump):
    """Self instructions by category, from a callgrind dump."""
    if os.path.getsize(dump) == 0:
        return {}
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", "--auto=no", dump],
                         capture_output=True, text=True, check=True).stdout
    totals = {}
    for line in out.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\([^)]*\)\s+(\S.*?)(?:\s+\[(.+)\])?\s*$", line)
        if not m or "PROGRAM TOTALS" in line:
            continue
        count = int(m.group(1).replace(",", ""))
        fn, obj = m.group(2), m.group(3) or ""
        if not obj and re.search(r"\b(stubtool|tag|pe)::", fn):
            obj = "stubtool"  # inlined from a header into our code
        elif not obj and fn.startswith("./"):
            obj = "libc.so"  # a line of the C library's sources
        category = next((c for c, test in CATEGORIES if test(obj, fn)), "other (loader, libraries)")
        totals[category] = totals.get(category, 0) + count
    return totals


def thread_role(totals):
    return "worker" if totals.get("libmicrohttpd", 0) > 0 else None


def profile_kind(stubtool, directory, kind, name, tag, requests, args):
    """{thread: {category: instructions per request}} for one kind of request:
    counted only while it is being sent (instrumentation switched on and off
    around the load), one dump per thread."""
    tmp = tempfile.mkdtemp(prefix="serve_profile.")
    out = os.path.join(tmp, "callgrind.out")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    process = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--dump-instr=no",
                                "--instr-atstart=no", "--separate-threads=yes", stubtool, "serve", directory,
                                "--listen", f"127.0.0.1:{port}", "--threads", "1", *args],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        for line in process.stderr:
            if "listening on" in line:
                break
        else:
            raise RuntimeError("the origin did not start under valgrind")
        head = load(port, requests_for("HEAD", name, tag, ""), 1, True)
        etag = re.search(rb"(?i)\r\netag:\s*(\S+)", head).group(1).decode()
        request = requests_for(kind, name, tag, etag)
        load(port, request, 20, kind.startswith("HEAD"))  # the file mapped, the buffers grown
        subprocess.run(["callgrind_control", "-i", "on", str(process.pid)], capture_output=True, check=True)
        load(port, request, requests, kind.startswith("HEAD"))
        time.sleep(1)  # the log's thread writes the last lines
        subprocess.run(["callgrind_control", "-i", "off", str(process.pid)], capture_output=True, check=True)
        process.terminate()
        process.communicate(timeout=120)
        threads = {}
        for dump in sorted(glob.glob(out + "*")):
            totals = split(dump)
            if not totals:
                continue
            role = thread_role(totals) or ("access log writer" if log_thread(dump) else "other threads")
            merged = threads.setdefault(role, {})
            for c, n in totals.items():
                merged[c] = merged.get(c, 0) + n / requests
        return threads
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        for f in glob.glob(out + "*"):
            os.unlink(f)
        os.rmdir(tmp)


def log_thread(dump):
    with open(dump, errors="replace") as f:
        return "AccessLog" in f.read()


def profile(stubtool, directory, name, tag, requests=2000, args=()):
    """{kind: {thread: {category: instructions per request}}} under callgrind."""
    return {kind: profile_kind(stubtool, directory, kind, name, tag, requests, args) for kind in KINDS}


def print_table(results):
    """The worker's instructions per request by where they ran, and the
    other threads' (the access log's writer, ...) in total."""
    categories = [c for c, _ in CATEGORIES] + ["other (loader, libraries)"]
    kinds = list(results)
    worker = {k: results[k].get("worker", {}) for k in kinds}
    print("| instructions per request | " + " | ".join(kinds) + " |")
    print("| --- |" + " --- |" * len(kinds))
    for c in categories:
        if any(worker[k].get(c, 0) for k in kinds):
            print(f"| worker: {c} | " + " | ".join(f"{worker[k].get(c, 0):,.0f}" for k in kinds) + " |")
    print("| **worker, total** | " + " | ".join(f"**{sum(worker[k].values()):,.0f}**" for k in kinds) + " |")
    roles = sorted({r for k in kinds for r in results[k]} - {"worker"})
    for role in roles:
        print(f"| {role}, total | " + " | ".join(f"{sum(results[k].get(role, {}).values()):,.0f}" for k in kinds)
              + " |")


if __name__ == "__main__":
    stubtool, directory, name, tag = sys.argv[1:5]
    count = int(sys.argv[5]) if len(sys.argv) > 5 else 2000
    print_table(profile(stubtool, directory, name, tag, count))
