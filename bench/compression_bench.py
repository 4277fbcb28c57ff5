"""Compressed downloads benchmark, in one run: the download bytes of one
product as exestub sends it (identity, gzip, zstd) against makensis's LZMA
(solid) and zlib installers of the same files; the stamped gzip rate
against nginx gzip_static sending a precompressed .gz of the same signed
file (and zstd against nginx identity, counted in decoded bytes); the
splice's overhead against gzip -9 and zstd -19 of the whole tagged file;
the origin's processor time per gzip request for a 3 MiB and a 256 MiB
installer; and precompression speed per coding on one thread. Writes a
Markdown report to bench/results/ (date and machine in its name) and prints it.

usage: compression_bench.py STUBTOOL STUB [SECONDS]
"""
import datetime
import glob
import gzip
import os
import platform
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

STUBTOOL, STUB = sys.argv[1], sys.argv[2]
SECONDS = int(sys.argv[3]) if len(sys.argv) > 3 else 10
HERE = os.path.dirname(os.path.abspath(__file__))
TAG = "brand%3DBENCH%26lang%3Den"
WINE_DLLS = "/usr/lib/i386-linux-gnu/wine/i386-windows"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def payload(folder, files=44, budget=3_300_000):
    """Real PE files: Debian's Wine i386 DLLs (wine32), 44 of them, about 3.2 MB."""
    os.makedirs(folder)
    names = sorted(n for n in os.listdir(WINE_DLLS) if n.endswith(".dll"))
    total, taken = 0, 0
    for name in names:
        size = os.path.getsize(os.path.join(WINE_DLLS, name))
        if taken < files and total + size <= budget and 16_000 <= size <= 150_000:
            shutil.copy(os.path.join(WINE_DLLS, name), folder)
            total += size
            taken += 1
    return total, taken


def sign(work, packed, target):
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    if not os.path.exists(key):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "30", "-subj", "/CN=bench"], check=True, capture_output=True)
    for n in range(1, 9):
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "b" * n, "-in", packed,
                        "-out", target], check=True, capture_output=True)
        if subprocess.run([STUBTOOL, "tag", target, "--set", "x", "-o", target + ".c"], capture_output=True).returncode == 0:
            os.unlink(target + ".c")
            return target
    raise RuntimeError("no description gives a taggable signature")


def installer(work, name, product):
    packed = os.path.join(work, name + ".packed")
    subprocess.run([STUBTOOL, "pack", "--allow-missing-programs", "--stub", STUB, "-o", packed, product], check=True, capture_output=True)
    return sign(work, packed, os.path.join(work, "served", name))


class Origin:
    def __init__(self, work, *args):
        self.cache = tempfile.mkdtemp(dir=work)
        self.process = subprocess.Popen([STUBTOOL, "serve", os.path.join(work, "served"), "--listen", "127.0.0.1:0",
                                         "--cache-dir", self.cache, *args],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in self.process.stderr:
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)$", line.strip())
            if found:
                self.port = int(found.group(1))
                break

    def get(self, target, coding=None, method="GET"):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{target}", method=method,
                                         headers={"Accept-Encoding": coding or "identity"})
        with urllib.request.urlopen(request, timeout=600) as response:
            return response.headers, response.read()

    def wait_for(self, target, coding, timeout=1800):
        deadline = time.monotonic() + timeout
        while self.get(target, coding, "HEAD")[0].get("Content-Encoding") != coding:
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {coding} piece of {target}")
            time.sleep(0.2)

    def metric(self, name):
        _, body = self.get("/metrics")
        found = re.search(rf"^{re.escape(name)} (\S+)$", body.decode(), re.M)
        return float(found.group(1))

    def cpu_seconds(self):
        # Time on a processor, every thread's, in nanoseconds (schedstat):
        # clock ticks are too coarse for a request of tens of microseconds.
        total = 0
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            with open(f"/proc/{self.process.pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=120)


def makensis(work, product, compressor):
    script = os.path.join(work, f"nsis-{compressor}.nsi")
    out = os.path.join(work, f"nsis-{compressor}.exe")
    line = {"lzma": "SetCompressor /SOLID lzma", "zlib": "SetCompressor zlib"}[compressor]
    with open(script, "w") as f:
        f.write(f'Unicode true\n{line}\nSilentInstall silent\nRequestExecutionLevel user\nOutFile "{out}"\n'
                f'Name "bench"\nSection\n  SetOutPath $TEMP\\bench\n  File /r "{product}\\*"\nSectionEnd\n')
    subprocess.run(["makensis", "-V1", script], check=True, capture_output=True)
    return os.path.getsize(out)


def wrk_rate(url, headers, seconds=SECONDS):
    args = ["wrk", "-t", "2", "-c", "16", "-d", f"{seconds}s", "--timeout", "60s"]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def nginx_static(work, folder):
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    user = "user root;\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"{user}daemon off;\nworker_processes 2;\npid {work}/nginx.pid;\nerror_log {work}/nginx.err;\n"
                f"events {{ worker_connections 1024; }}\nhttp {{ access_log off; sendfile on;\n"
                f" client_body_temp_path {work}/t1; proxy_temp_path {work}/t2; fastcgi_temp_path {work}/t3;\n"
                f" uwsgi_temp_path {work}/t4; scgi_temp_path {work}/t5;\n"
                f" server {{ listen 127.0.0.1:{port}; root {folder}; gzip_static on; }} }}\n")
    process = subprocess.Popen(["nginx", "-c", conf], stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def main():
    work = tempfile.mkdtemp()
    os.makedirs(os.path.join(work, "served"))
    lines = []
    say = lambda text="": (print(text, flush=True), lines.append(text))
    try:
        product = os.path.join(work, "product")
        raw, files = payload(product)
        setup = installer(work, "Setup.exe", product)
        tagged = os.path.join(work, "tagged.exe")
        subprocess.run([STUBTOOL, "tag", setup, "--set", "brand=BENCH&lang=en", "-o", tagged], check=True,
                       capture_output=True)
        with open(tagged, "rb") as f:
            tagged_bytes = f.read()
        target = f"/Setup.exe?tag={TAG}"

        # Precompression speed: one coding, one thread, timed by the origin.
        speed = {}
        middle = len(tagged_bytes)
        for coding in ("gzip", "zstd"):
            origin = Origin(work, "--encodings", coding)
            origin.wait_for(target, coding)
            speed[coding] = middle / 1e6 / origin.metric("stubtool_serve_piece_build_seconds_total")
            origin.stop()

        origin = Origin(work)
        origin.wait_for(target, "gzip")
        origin.wait_for(target, "zstd")
        sent = {}
        for coding in ("identity", "gzip", "zstd"):
            headers, body = origin.get(target, coding)
            sent[coding] = len(body)
            if coding == "gzip":
                assert zlib.decompressobj(31).decompress(body) == tagged_bytes
        lzma, zlib_nsis = makensis(work, product, "lzma"), makensis(work, product, "zlib")
        gzip9 = len(gzip.compress(tagged_bytes, 9))
        zstd19 = len(subprocess.run(["zstd", "-19", "-c", tagged], capture_output=True, check=True).stdout)

        say(f"# Compressed downloads, {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} on {platform.node()}"
            f" ({os.cpu_count()} cores, load {os.getloadavg()[0]:.1f})")
        say()
        say(f"Payload: {files} PE files from Debian's Wine i386 DLLs, {raw / 1e6:.2f} MB; the installer as "
            f"signed and tagged is {len(tagged_bytes) / 1e6:.2f} MB.")
        say()
        say("| download | bytes | x LZMA peer (goal) |")
        say("| --- | --- | --- |")
        for name, size, goal in [("exestub, identity", sent["identity"], ""),
                                 ("exestub, gzip", sent["gzip"], " (<= 2.1)"),
                                 ("exestub, zstd", sent["zstd"], " (<= 1.15)"),
                                 ("makensis, SetCompressor /SOLID lzma", lzma, ""),
                                 ("makensis, SetCompressor zlib", zlib_nsis, "")]:
            say(f"| {name} | {size:,} | {size / lzma:.2f}{goal} |")
        say()
        say("| splice overhead | sent | whole file compressed | ratio (goal <= 1.01) |")
        say("| --- | --- | --- | --- |")
        say(f"| gzip | {sent['gzip']:,} | {gzip9:,} (gzip -9) | {sent['gzip'] / gzip9:.4f} |")
        say(f"| zstd | {sent['zstd']:,} | {zstd19:,} (zstd -19) | {sent['zstd'] / zstd19:.4f} |")
        say()
        say("| precompression, one thread | MB/s of the file |")
        say("| --- | --- |")
        for coding in ("gzip", "zstd"):
            say(f"| {coding} (level {9 if coding == 'gzip' else 19}) | {speed[coding]:.2f} |")
        say()

        # Rates: stamped gzip against nginx gzip_static of the same signed file.
        static = os.path.join(work, "static")
        os.makedirs(static)
        shutil.copy(setup, os.path.join(static, "Setup.exe"))
        with open(setup, "rb") as f, gzip.open(os.path.join(static, "Setup.exe.gz"), "wb", 9) as g:
            g.write(f.read())
        nginx, nginx_port = nginx_static(work, static)
        try:
            serve_gzip = wrk_rate(f"http://127.0.0.1:{origin.port}{target}", ["Accept-Encoding: gzip"])
            nginx_gzip = wrk_rate(f"http://127.0.0.1:{nginx_port}/Setup.exe", ["Accept-Encoding: gzip"])
            serve_zstd = wrk_rate(f"http://127.0.0.1:{origin.port}{target}", ["Accept-Encoding: zstd"])
            nginx_plain = wrk_rate(f"http://127.0.0.1:{nginx_port}/Setup.exe", [])
        finally:
            nginx.terminate()
            nginx.wait(timeout=30)
        decoded = len(tagged_bytes) / 1e6
        say("| rate, 16 connections | stubtool serve | nginx | ratio (goal >= 1.0) |")
        say("| --- | --- | --- | --- |")
        say(f"| gzip: stamped vs gzip_static | {serve_gzip:.0f}/s | {nginx_gzip:.0f}/s | {serve_gzip / nginx_gzip:.2f} |")
        say(f"| zstd stamped vs nginx identity, decoded MB/s | {serve_zstd * decoded:.0f} | "
            f"{nginx_plain * decoded:.0f} | {serve_zstd / nginx_plain:.2f} |")
        say()
        origin.stop()

        # Per-request processor time: HEAD, so that the kernel's copy of the body
    # (which grows with the file in any server) is left out and the splice stays.
        big_product = os.path.join(work, "big")
        os.makedirs(big_product)
        blob = b"".join(open(p, "rb").read() for p in sorted(glob.glob(product + "/*")))
        with open(os.path.join(big_product, "data.bin"), "wb") as f:
            while f.tell() < (256 << 20):
                f.write(blob)
        installer(work, "Big.exe", big_product)
        origin = Origin(work, "--encodings", "gzip", "--threads", "1", "--metrics-listen", "off")
        origin.wait_for(target, "gzip")
        origin.wait_for(f"/Big.exe?tag={TAG}", "gzip")
        per = {}
        for name, count in (("Setup.exe", 1000), ("Big.exe", 1000)):
            for i in range(3):
                origin.get(f"/{name}?tag={TAG}", "gzip", "HEAD")
            start = origin.cpu_seconds()
            for i in range(count):
                origin.get(f"/{name}?tag=brand%3D{i}", "gzip", "HEAD")
            per[name] = (origin.cpu_seconds() - start) / count
        origin.stop()
        say("| origin processor time per gzip request (HEAD: no body copy; a fresh tag each) | microseconds |")
        say("| --- | --- |")
        say(f"| 3 MiB installer | {per['Setup.exe'] * 1e6:.0f} |")
        say(f"| 256 MiB installer | {per['Big.exe'] * 1e6:.0f} |")
        say(f"| ratio (goal <= 1.1) | {per['Big.exe'] / max(per['Setup.exe'], 1e-9):.2f} |")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    name = f"compression-{datetime.datetime.now().strftime('%Y%m%d-%H%M')}-{platform.node()}.md"
    with open(os.path.join(HERE, "results", name), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"\nwritten to bench/results/{name}")


if __name__ == "__main__":
    main()
