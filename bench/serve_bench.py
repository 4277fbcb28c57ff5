"""Serving benchmark: stubtool serve with its defaults against nginx sending
the same signed file statically (sendfile on), on loopback, in one run:
stamped downloads, HEAD, 304, 404, a tag refused by --tag-pattern against
nginx's 403 and a stamped HEAD with a 4 KiB tag, each row in rounds that
alternate between the two servers, medians; the client tools' own ceiling
against a trivial responder; where a small response's instructions go
(bench/serve_profile.py, under callgrind); the cost of metrics and of
--tag-pattern against a plain origin; and the start-up with a 1 GiB
installer. Prints Markdown tables and writes them to bench/results/.

usage: serve_bench.py STUBTOOL [SECONDS]
Other builds of stubtool to compare with the default one on the small
responses (the library's modes, say): SERVE_BENCH_VARIANTS="name=PATH,..."
"""
import datetime
import hashlib
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

STUBTOOL = sys.argv[1]
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
ROUNDS = 4  # each row's seconds, split into rounds that alternate between the servers
CONNECTIONS = 32
HERE = os.path.dirname(os.path.abspath(__file__))
TAG = "brand%3DBENCH%26lang%3Den"
PATTERN = "brand=[A-Z]{2,12}&lang=[a-z]{2}"  # the README's example; TAG matches it
VARIANT_ROUNDS = 6
VARIANT_SECONDS = max(3, SECONDS // 4)
SMALL_ROUNDS = 6  # the small responses' rows: more, shorter rounds
LONG_TAG = "t" * 4096


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process):
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"nothing listens on {port}")
            time.sleep(0.05)


def make_installer(folder, name, size, served="served"):
    """A packed installer carrying `size` bytes of random data, signed."""
    product = os.path.join(folder, name + ".product")
    os.makedirs(product)
    with open(os.path.join(product, "data.bin"), "wb") as f:
        for _ in range(size >> 20):
            f.write(os.urandom(1 << 20))
    packed = os.path.join(folder, name + ".packed")
    subprocess.run([STUBTOOL, "pack", "--allow-missing-programs", "-o", packed, product], check=True, capture_output=True)
    shutil.rmtree(product)
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    if not os.path.exists(key):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "30", "-subj", "/CN=bench"], check=True, capture_output=True)
    for n in range(1, 9):  # a description whose blob length can carry a tag
        target = os.path.join(folder, served, name)
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "b" * n, "-in", packed,
                        "-out", target], check=True, capture_output=True)
        check = subprocess.run([STUBTOOL, "tag", target, "--set", "x", "-o", target + ".check"], capture_output=True)
        if check.returncode == 0:
            os.unlink(target + ".check")
            break
        os.unlink(target)
    os.unlink(packed)


def wrk(url, connections=CONNECTIONS, seconds=SECONDS, headers=(), method=None):
    args = ["wrk", "-t", str(min(2, connections)), "-c", str(connections), "-d", f"{seconds}s", "--latency", "--timeout", "60s"]
    for h in headers:
        args += ["-H", h]
    script = None
    if method:
        script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
        script.write(f'wrk.method = "{method}"\n')
        script.close()
        args += ["-s", script.name]
    result = subprocess.run(args + [url], capture_output=True, text=True, timeout=seconds + 120)
    out, err = result.stdout, result.stderr
    if script:
        os.unlink(script.name)

    def number(pattern):
        m = re.search(pattern, out)
        return m.group(1) if m else "?"

    def latency(percent):
        m = re.search(rf"^\s+{percent}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        if not m:
            return float("nan")
        scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
        return float(m.group(1)) * scale

    if "Requests/sec" not in out:
        raise RuntimeError("wrk: " + out + err)
    requests = float(number(r"Requests/sec:\s+([\d.]+)"))
    transfer = number(r"Transfer/sec:\s+([\d.]+\w+)")
    m = re.match(r"([\d.]+)(B|KB|MB|GB)$", transfer)
    bytes_per_second = float(m.group(1)) * {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[m.group(2)] if m else 0
    errors = number(r"(Non-2xx or 3xx responses: \d+)")
    return {"rps": requests, "transfer": transfer, "bps": bytes_per_second, "p50": latency(50), "p99": latency(99),
            "errors": "" if errors == "?" else errors, "count": int(number(r"(\d+) requests in"))}


def ab(url, connections=CONNECTIONS, seconds=SECONDS, head=False):
    """ApacheBench on keep-alive connections: unlike wrk, it reads a HEAD's
    answer without waiting for the body its Content-Length announces."""
    args = ["ab", "-q", "-k", "-c", str(connections), "-t", str(seconds), "-n", "100000000", "-s", "60"]
    if head:
        args.append("-i")
    result = subprocess.run(args + [url], capture_output=True, text=True, timeout=seconds + 120)
    out = result.stdout
    m = re.search(r"Requests per second:\s+([\d.]+)", out)
    if not m:
        raise RuntimeError("ab: " + out + result.stderr)

    def percentile(p):
        found = re.search(rf"^\s+{p}%\s+(\d+)", out, re.M)
        return float(found.group(1)) if found else float("nan")

    failed = re.search(r"Failed requests:\s+(\d+)", out)
    errors = f"{failed.group(1)} failed" if failed and failed.group(1) != "0" else ""
    return {"rps": float(m.group(1)), "transfer": "0", "bps": 0, "p50": percentile(50), "p99": percentile(99),
            "errors": errors}


def cpu_seconds(pid):
    """User and system time a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def alternate(ours, theirs, rounds=ROUNDS):
    """Runs `ours` and `theirs` (each a function of its seconds) in turn,
    round after round, each round starting with the other one, so that the
    machine's changing load falls on both alike. Rates and latencies are the
    rounds' medians."""
    seconds = max(1, SECONDS // rounds)
    results = ([], [])
    for round in range(rounds):
        order = [0, 1] if round % 2 == 0 else [1, 0]
        for i in order:
            results[i].append((ours, theirs)[i](seconds))

    def combine(runs):
        rps = statistics.median(r["rps"] for r in runs)
        bps = statistics.median(r["bps"] for r in runs)
        transfer = f"{bps / (1 << 30):.2f}GB" if bps >= 1 << 30 else f"{bps / (1 << 20):.2f}MB"
        errors = ", ".join(r["errors"] for r in runs if r["errors"])
        return {"rps": rps, "transfer": transfer, "bps": bps, "p50": statistics.median(r["p50"] for r in runs),
                "p99": statistics.median(r["p99"] for r in runs), "errors": errors}

    return combine(results[0]), combine(results[1])


def etag_of(url):
    out = subprocess.run(["curl", "-sI", url], capture_output=True, text=True, timeout=30).stdout
    return re.search(r"(?im)^etag:\s*(.+?)\s*$", out).group(1)


class RssSampler:
    """Peak VmRSS and RssAnon of a process while it runs."""

    def __init__(self, pid):
        self.pid, self.peak_rss, self.peak_anon, self.running = pid, 0, 0, True
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()

    def sample(self):
        while self.running and os.path.exists(f"/proc/{self.pid}/status"):
            with open(f"/proc/{self.pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f)
            self.peak_rss = max(self.peak_rss, int(fields["VmRSS"].split()[0]))
            self.peak_anon = max(self.peak_anon, int(fields["RssAnon"].split()[0]))
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak_rss // 1024, self.peak_anon // 1024


def start_origin(tmp, directory, *args, log="serve.err"):
    """An origin on a free port, started and listening; (process, port)."""
    port = free_port()
    with open(os.path.join(tmp, log), "ab") as err:
        process = subprocess.Popen([STUBTOOL, "serve", directory, "--listen", f"127.0.0.1:{port}",
                                    "--max-connections", "2000", "--max-connections-per-client", "2000", *args],
                                   stdout=subprocess.DEVNULL, stderr=err)
    wait_for_port(port, process)
    return process, port


def startup_seconds(tmp, directory, rounds=3):
    """Median time from starting an origin to its listening line, which it
    prints once every file is mapped and its digest read."""
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        process = subprocess.Popen([STUBTOOL, "serve", directory, "--listen", "127.0.0.1:0"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in process.stderr:
            if "listening on" in line:
                times.append(time.perf_counter() - started)
                break
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=60)
    return sorted(times)[len(times) // 2]


def sha256_seconds(path, rounds=3):
    """Median time of SHA-256 over the file as this process reads it
    (OpenSSL's, as the server's), for comparison."""
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        with open(path, "rb") as f:
            hashlib.file_digest(f, "sha256")
        times.append(time.perf_counter() - started)
    return sorted(times)[len(times) // 2]


def variant_rows(tmp, served):
    """Each request against a plain origin (--metrics-listen off), one that
    counts metrics (the default, scraped every second), and one with
    --tag-pattern, in alternating rounds so that drifts in the shared
    machine's load fall on all three. Besides the rates, the origin's own
    processor time per request, which the other work on the machine
    disturbs far less."""
    variants = [("plain", ["--metrics-listen", "off"]), ("metrics", []),
                ("--tag-pattern", ["--metrics-listen", "off", "--tag-pattern", PATTERN])]
    origins = {name: start_origin(tmp, served, *args) for name, args in variants}
    stop_scraping = threading.Event()

    def scrape(port):
        while not stop_scraping.wait(1):
            subprocess.run(["curl", "-sf", "-o", "/dev/null", f"http://127.0.0.1:{port}/metrics"], timeout=30)

    scraper = threading.Thread(target=scrape, args=(origins["metrics"][1],))
    scraper.start()
    results = {}
    try:
        etag = etag_of(f"http://127.0.0.1:{origins['plain'][1]}/small.exe?tag={TAG}")
        requests = [("3 MiB download (GET)", "bps", [], "/small.exe"),
                    ("304 (If-None-Match)", "rps", [f"If-None-Match: {etag}"], "/small.exe")]
        for label, key, headers, path in requests:
            for round in range(VARIANT_ROUNDS):
                # Each round starts with another variant, so none always runs first.
                for name, _ in variants[round % 3:] + variants[:round % 3]:
                    before = cpu_seconds(origins[name][0].pid)
                    r = wrk(f"http://127.0.0.1:{origins[name][1]}{path}?tag={TAG}", seconds=VARIANT_SECONDS,
                            headers=headers)
                    r["cpu"] = (cpu_seconds(origins[name][0].pid) - before) / max(1, r["count"])
                    results.setdefault((label, name), []).append(r)
                    alive(origins[name][0], tmp, f"{label}, {name}")
    finally:
        stop_scraping.set()
        scraper.join()
        for process, _ in origins.values():
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=60)
    rows = []
    for label, key, _, _ in requests:
        mean = {name: statistics.median(r[key] for r in results[(label, name)]) for name, _ in variants}
        cpu = {name: statistics.median(r["cpu"] for r in results[(label, name)]) for name, _ in variants}
        errors = {name: "; ".join(r["errors"] for r in results[(label, name)] if r["errors"]) for name, _ in variants}
        rows.append((label, key, mean, cpu, errors))
    return rows


def alive(origin, tmp, after):
    if origin.poll() is not None:
        with open(os.path.join(tmp, "serve.err")) as f:
            raise RuntimeError(f"the origin stopped ({origin.returncode}) after {after}: {f.read()}")


class Tee:
    """Standard output, also written to the results file."""

    def __init__(self, path):
        self.file, self.stdout = open(path, "w"), sys.stdout

    def write(self, text):
        self.stdout.write(text)
        self.file.write(text)

    def flush(self):
        self.stdout.flush()
        self.file.flush()


def commit():
    """The commit measured, with a mark when the tree differs from it."""
    try:
        head = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", HERE, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
        return (head or "?") + (" with changes" if dirty else "")
    except OSError:
        return "?"


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} x {model}, Linux {platform.release()}"


def start_nginx(tmp, served):
    """nginx sending `served` statically (sendfile on, a worker per core),
    its access log to /dev/null as the origin's goes; /ceiling answers 204
    with nothing read from disk, /denied/ 403."""
    port = free_port()
    nginx_dir = os.path.join(tmp, "nginx")
    os.makedirs(nginx_dir)
    user = "user root;\n" if os.geteuid() == 0 else ""
    with open(os.path.join(nginx_dir, "nginx.conf"), "w") as f:
        f.write(f"{user}daemon off;\nworker_processes 2;\npid {nginx_dir}/nginx.pid;\n"
                f"error_log {nginx_dir}/error.log;\nevents {{ worker_connections 2048; }}\n"
                f"http {{\n access_log /dev/null combined;\n sendfile on;\n tcp_nopush on;\n"
                f" client_body_temp_path {nginx_dir}/body;\n proxy_temp_path {nginx_dir}/proxy;\n"
                f" fastcgi_temp_path {nginx_dir}/fastcgi;\n uwsgi_temp_path {nginx_dir}/uwsgi;\n"
                f" scgi_temp_path {nginx_dir}/scgi;\n"
                f" server {{ listen 127.0.0.1:{port}; root {served};\n"
                f"  location = /ceiling {{ return 204; }}\n  location /denied/ {{ deny all; }}\n }}\n}}\n")
    nginx = subprocess.Popen(["nginx", "-p", nginx_dir, "-c", os.path.join(nginx_dir, "nginx.conf")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, nginx)
    return nginx, port


def small_rows(ours, theirs, ours_pattern):
    """The small responses, each against nginx's own: (label, tool, ours, theirs)."""
    ours_etag, theirs_etag = etag_of(ours + "/small.exe?tag=" + TAG), etag_of(theirs + "/small.exe")
    return [
        ("HEAD, stamped", "ab -i", lambda t: ab(f"{ours}/small.exe?tag={TAG}", seconds=t, head=True),
         lambda t: ab(f"{theirs}/small.exe", seconds=t, head=True)),
        ("HEAD, stamped with a 4 KiB tag", "ab -i", lambda t: ab(f"{ours}/small.exe?tag={LONG_TAG}", seconds=t, head=True),
         lambda t: ab(f"{theirs}/small.exe?tag={LONG_TAG}", seconds=t, head=True)),
        ("304 (If-None-Match)", "wrk",
         lambda t: wrk(f"{ours}/small.exe?tag={TAG}", headers=[f"If-None-Match: {ours_etag}"], seconds=t),
         lambda t: wrk(f"{theirs}/small.exe", headers=[f"If-None-Match: {theirs_etag}"], seconds=t)),
        ("404", "wrk", lambda t: wrk(f"{ours}/missing.exe", seconds=t), lambda t: wrk(f"{theirs}/missing.exe", seconds=t)),
        ("403: a tag --tag-pattern refuses, nginx's deny", "wrk",
         lambda t: wrk(f"{ours_pattern}/small.exe?tag=brand%3Dnot-issued", seconds=t),
         lambda t: wrk(f"{theirs}/denied/small.exe", seconds=t)),
    ]


def start_floor():
    """bench/serve_floor: the HTTP library with serve's flags and nothing of
    ours, on a free port; (process, port), or None when it is not built."""
    path = os.environ.get("SERVE_FLOOR") or os.path.join(os.path.dirname(os.path.abspath(STUBTOOL)), "..", "..",
                                                          "bench", "serve_floor", "serve_floor")
    if not os.path.exists(path):
        return None
    port = free_port()
    process = subprocess.Popen([path, str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, process)
    return process, port


def variant_small_rows(tmp, served, variants):
    """The default build against each of `variants` (name, stubtool) on the
    small responses, alternating: what another mode of the library gives."""
    global STUBTOOL
    default = STUBTOOL
    origins = [("default", start_origin(tmp, served))]
    try:
        for name, path in variants:
            STUBTOOL = path
            origins.append((name, start_origin(tmp, served)))
    finally:
        STUBTOOL = default
    rows = []
    try:
        base = f"http://127.0.0.1:{origins[0][1][1]}"
        for name, (process, port) in origins[1:]:
            other = f"http://127.0.0.1:{port}"
            etag = etag_of(base + "/small.exe?tag=" + TAG)
            for label, run in [("HEAD, stamped", lambda url, t: ab(f"{url}/small.exe?tag={TAG}", seconds=t, head=True)),
                               ("304 (If-None-Match)",
                                lambda url, t: wrk(f"{url}/small.exe?tag={TAG}", headers=[f"If-None-Match: {etag}"],
                                                   seconds=t))]:
                a, b = alternate(lambda t: run(other, t), lambda t: run(base, t), rounds=SMALL_ROUNDS)
                rows.append((name, label, a, b))
    finally:
        for _, (process, _) in origins:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=60)
    return rows


def print_small_table(rows, ceilings):
    print(f"{SMALL_ROUNDS} rounds of {max(1, SECONDS // SMALL_ROUNDS)} s per server and row, alternating, medians; "
          f"{CONNECTIONS} connections kept alive:\n")
    print("| request | tool | stubtool serve | nginx | ratio (goal: 1.0x) | serve p50 / p99 | nginx p50 / p99 |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for label, tool, a, b in rows:
        ratio = a["rps"] / b["rps"] if b["rps"] else float("nan")
        unit = "ms" if tool == "wrk" else "ms (whole)"
        errors = lambda r: f" ({r['errors']})" if r["errors"] and tool != "wrk" else ""
        print(f"| {label} | {tool} | {a['rps']:.0f}/s{errors(a)} | {b['rps']:.0f}/s{errors(b)} | {ratio:.2f}x | "
              f"{a['p50']:.2f} / {a['p99']:.2f} {unit} | {b['p50']:.2f} / {b['p99']:.2f} {unit} |")
    print()
    print("| client's own ceiling: the same load against nginx's `return 204` | rate |")
    print("| --- | --- |")
    for tool, rate in ceilings:
        print(f"| {tool} | {rate:.0f}/s |")
    print()


def main():
    tmp = tempfile.mkdtemp(prefix="serve_bench.")
    served = os.path.join(tmp, "served")
    os.makedirs(served)
    processes = []
    results_dir = os.path.join(HERE, "results")
    os.makedirs(results_dir, exist_ok=True)
    started = datetime.datetime.now()
    path = os.path.join(results_dir, f"serve-{started:%Y-%m-%d-%H%M}.md")
    sys.stdout = Tee(path)
    print(f"# Serving benchmark, {started:%Y-%m-%d %H:%M}, commit {commit()}\n")
    print(f"{machine()}; load average at the start {os.getloadavg()[0]:.1f} (the cores are shared with wrk, ab, "
          "nginx and any other work on the machine: the rows alternate between the servers so that it falls on "
          "both).\n")
    try:
        make_installer(tmp, "small.exe", 3 << 20)
        make_installer(tmp, "large.exe", 256 << 20)

        nginx, nginx_port = start_nginx(tmp, served)
        processes.append(nginx)
        origin, origin_port = start_origin(tmp, served)
        processes.append(origin)
        pattern_origin, pattern_port = start_origin(tmp, served, "--tag-pattern", PATTERN)
        processes.append(pattern_origin)
        ours = f"http://127.0.0.1:{origin_port}"
        theirs = f"http://127.0.0.1:{nginx_port}"

        print("## Small responses, stubtool serve (defaults) against nginx\n")
        ceilings = [("wrk", statistics.median(wrk(f"{theirs}/ceiling", seconds=3)["rps"] for _ in range(3))),
                    ("ab -k", statistics.median(ab(f"{theirs}/ceiling", seconds=3)["rps"] for _ in range(3)))]
        rows = []
        for label, tool, a_run, b_run in small_rows(ours, theirs, f"http://127.0.0.1:{pattern_port}"):
            a, b = alternate(a_run, b_run, rounds=SMALL_ROUNDS)
            rows.append((label, tool, a, b))
            alive(origin, tmp, label)
        floor = start_floor()
        if floor is not None:
            processes.append(floor[0])
            etag = etag_of(theirs + "/small.exe")
            a, b = alternate(lambda t: wrk(f"http://127.0.0.1:{floor[1]}/small.exe", seconds=t),
                             lambda t: wrk(f"{theirs}/small.exe", headers=[f"If-None-Match: {etag}"], seconds=t),
                             rounds=SMALL_ROUNDS)
            rows.append(("304: the library's floor (bench/serve_floor, one response made once, nothing of ours)",
                         "wrk", a, b))
        print_small_table(rows, ceilings)

        print("## Stamped downloads against nginx's sendfile\n")
        downloads = []
        for label, name in [("3 MiB download (GET)", "small.exe"), ("256 MiB download (GET)", "large.exe")]:
            a, b = alternate(lambda t: wrk(f"{ours}/{name}?tag={TAG}", seconds=t),
                             lambda t: wrk(f"{theirs}/{name}", seconds=t))
            downloads.append((label, a, b))
            alive(origin, tmp, label)
        print(f"wrk, 2 threads, {CONNECTIONS} connections, {SECONDS} s per server and row in {ROUNDS} rounds that "
              f"alternate between the servers, medians; bytes per second compared.\n")
        print("| request | stubtool serve (tag stamped) | nginx static (sendfile) | ratio (goal: 1.0x) | serve p50 / p99 | "
              "nginx p50 / p99 |")
        print("| --- | --- | --- | --- | --- | --- |")
        for label, a, b in downloads:
            ratio = a["bps"] / b["bps"] if b["bps"] else float("nan")
            cell = lambda r: f"{r['rps']:.1f}/s, {r['transfer']}/s" + (f" ({r['errors']})" if r["errors"] else "")
            print(f"| {label} | {cell(a)} | {cell(b)} | {ratio:.2f}x | {a['p50']:.2f} / {a['p99']:.2f} ms | "
                  f"{b['p50']:.2f} / {b['p99']:.2f} ms |")
        print()

        rss = []
        for connections in [1, 256]:
            sampler = RssSampler(origin.pid)
            wrk(f"{ours}/large.exe?tag={TAG}", connections=connections, seconds=max(5, SECONDS // 2))
            rss.append((connections, *sampler.stop()))
            alive(origin, tmp, f"{connections} downloads")
        print("| concurrent 256 MiB downloads | origin peak RSS | of which anonymous (heap, stacks) |")
        print("| --- | --- | --- |")
        for connections, peak, anon in rss:
            print(f"| {connections} | {peak} MiB | {anon} MiB |")
        print()
        for p in [origin, pattern_origin]:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=60)
            processes.remove(p)

        print("## Where a small response's instructions go\n")
        print("The origin under valgrind's callgrind (`bench/serve_profile.py`), one worker thread, each kind of "
              "request sent 2,000 times on one kept-alive connection; instructions counted only while they are "
              "sent, per request. The kernel's share (the socket calls) is not counted, and `rep stosb` (the "
              "library's clearing of its memory pool) counts a byte as an instruction.\n")
        import serve_profile
        serve_profile.print_table(serve_profile.profile(STUBTOOL, served, "small.exe", TAG, 2000))
        print()

        variants = [v.split("=", 1) for v in os.environ.get("SERVE_BENCH_VARIANTS", "").split(",") if "=" in v]
        if variants:
            print("## Other builds against the default one\n")
            print("| build | request | its rate | the default's | ratio |")
            print("| --- | --- | --- | --- | --- |")
            for name, label, a, b in variant_small_rows(tmp, served, variants):
                print(f"| {name} | {label} | {a['rps']:.0f}/s | {b['rps']:.0f}/s | {a['rps'] / b['rps']:.2f}x |")
            print()

        print("## Metrics and --tag-pattern against a plain origin\n")
        variant_results = variant_rows(tmp, served)
        print(f"{VARIANT_ROUNDS} alternating rounds of {VARIANT_SECONDS} s each, medians; the rate, and the "
              "origin's processor time per request (goal: a rate at least 0.95x the plain one):\n")
        print("| request | plain | metrics counted, scraped each second | ratio: rate, time | --tag-pattern | "
              "ratio: rate, time |")
        print("| --- | --- | --- | --- | --- | --- |")
        for label, key, mean, cpu, errors in variant_results:
            unit = (lambda v: f"{v / (1 << 30):.2f} GB/s") if key == "bps" else (lambda v: f"{v:.0f}/s")
            cell = lambda name: f"{unit(mean[name])}, {cpu[name] * 1e6:.1f} us" + (
                f" ({errors[name]})" if errors[name] else "")
            ratio = lambda name: f"{mean[name] / mean['plain']:.2f}x, {cpu[name] / cpu['plain']:.2f}x"
            print(f"| {label} | {cell('plain')} | {cell('metrics')} | {ratio('metrics')} | "
                  f"{cell('--tag-pattern')} | {ratio('--tag-pattern')} |")
        print()

        os.makedirs(os.path.join(tmp, "startup"))
        os.makedirs(os.path.join(tmp, "empty"))
        make_installer(tmp, "huge.exe", 1 << 30, served="startup")
        huge = os.path.join(tmp, "startup", "huge.exe")
        empty, huge_start = startup_seconds(tmp, os.path.join(tmp, "empty")), startup_seconds(tmp, os.path.join(tmp, "startup"))
        digest, size = sha256_seconds(huge), os.path.getsize(huge)
        os.unlink(huge)
        print(f"| start-up to listening | seconds |\n| --- | --- |\n| empty directory | {empty:.3f} |\n"
              f"| one {size / (1 << 30):.2f} GiB installer | {huge_start:.3f} |\n"
              f"| SHA-256 of that file alone (Python's hashlib, OpenSSL) | {digest:.3f} |\n")
        print(f"Load average at the end {os.getloadavg()[0]:.1f}; {datetime.datetime.now() - started} in all.")
    finally:
        for p in processes:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(tmp)
        sys.stdout.flush()
        sys.stdout = sys.stdout.stdout
        print(f"written to {path}", file=sys.stderr)


if __name__ == "__main__":
    main()
