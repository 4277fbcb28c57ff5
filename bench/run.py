#!/usr/bin/env python3
"""exestub benchmarks: one table of figures and ratios measured in this run,
each time the median of --runs runs with min and max beside it.

usage: run.py [--runs N] [--payloads abc]    (tools/bench.sh builds what it needs, then runs this
                             under a virtual display)
       run.py [--runs N] --tags-only           the installer tag rows alone, without Wine
"""
import argparse
import glob
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import payloads  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build/windows/bin")
STUBTOOL = os.path.join(ROOT, "build/host/tools/stubtool/stubtool")
STUB = os.path.join(BIN, "exestub.exe")
SETUP = os.path.join(BIN, "stand_in.exe")  # exits at once when not asked to log
PREFIX = os.path.join(ROOT, "build/bench/wineprefix")
ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
TEMP = os.path.join(PREFIX, "drive_c/users", os.environ.get("USER", "root"), "Temp")


def quiet(command, **kw):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV, **kw)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def timed(command, runs, after=None):
    """(median, min, max) seconds of `command`; `after` runs untimed after each."""
    times = []
    for _ in range(runs):
        subprocess.run(["sync"], check=True)  # no writeback pending from the run before
        start = time.perf_counter()
        quiet(command)
        times.append(time.perf_counter() - start)
        if after:
            after()
    return statistics.median(times), min(times), max(times)


def interleaved(contenders, runs):
    """{name: (median, min, max) seconds} of each contender, (command, after,
    inside), run in turn round after round so that all share the machine's
    moods alike. `after` runs untimed after each run; an `inside` contender
    reports its own time as "write_us N" and that is taken."""
    times = {name: [] for name in contenders}
    for _ in range(runs):
        for name, (command, after, inside) in contenders.items():
            subprocess.run(["sync"], check=True)  # no writeback pending from the run before
            start = time.perf_counter()
            out = subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True, env=ENV).stdout
            took = time.perf_counter() - start
            times[name].append(int(out.split("write_us ")[1].split()[0]) / 1e6 if inside else took)
            if after:
                after()
    return {name: (statistics.median(t), min(t), max(t)) for name, t in times.items()}


def clean_temp():
    for path in glob.glob(os.path.join(TEMP, "zis*")) + glob.glob(os.path.join(TEMP, "ns*.tmp")):
        shutil.rmtree(path, ignore_errors=True)


def ms(t):
    return f"{t[0] * 1000:9.1f} ms  (min {t[1] * 1000:7.1f}, max {t[2] * 1000:7.1f})"


def row(label, value):
    print(f"  {label:<46} {value}")


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{os.cpu_count()} x {model}, {platform.system()} {platform.release()}"


def product(work, name, make):
    folder = os.path.join(work, name)
    make(folder)
    shutil.copy(SETUP, os.path.join(folder, "PembloUpdaterSetup.exe"))
    return folder


def installers(work, name, folder):
    exestub = os.path.join(work, f"{name}-exestub.exe")
    nsis = os.path.join(work, f"{name}-nsis.exe")
    quiet([STUBTOOL, "pack", "--allow-missing-programs", "--stub", STUB, "-o", exestub, folder])
    quiet(["makensis", "-V1", f"-DPAYLOAD={folder}", f"-DOUT={nsis}", os.path.join(ROOT, "bench/nsis_installer.nsi")])
    return exestub, nsis


def start_floors(work):
    """Commands for the design's floors of starting the setup program, as the stub starts it."""
    folder = os.path.join(work, "floor")
    os.makedirs(folder)
    setup = os.path.join(folder, "PembloUpdaterSetup.exe")
    shutil.copy(SETUP, setup)
    start = os.path.join(BIN, "start_floor.exe")
    return {"noop": (["wine", os.path.join(BIN, "noop.exe")], None, False),
            "process": (["wine", start, "process", windows_path(setup), windows_path(folder)], None, False),
            "shell": (["wine", start, "shell", windows_path(setup), windows_path(folder)], None, False)}


def print_start_floors(t):
    row("start-up: a Windows program doing nothing", ms(t["noop"]))
    row("process start: CreateProcessW, wait", ms(t["process"]))
    row("shell start: owner window, ShellExecuteExW, wait", ms(t["shell"]))


def bench_installs(work, runs, which):
    floors = start_floors(work)
    print("floors under Wine: start the setup program, which exits at once, and wait (the shell start is the")
    print("stub's own code and manifest)")
    print_start_floors(interleaved(floors, runs))
    print()
    print("silent installs under Wine: write the files into a fresh folder under the temp folder, run the setup program")
    print("  write floor: map the installer, then one CreateFileA, WriteFile and CloseHandle per file, timed inside")
    print("  design floor: shell start + write floor; each payload's figures come from runs taken in turn")
    results = {}
    for key, label, make, goal in (("a", "(a) 44 files, 3,204,695 bytes", payloads.shaped_like_the_product, 0.9),
                                   ("b", "(b) 44 files, 256 MiB", payloads.large, 0.5),
                                   ("c", "(c) 2,000 files of 4 KiB", payloads.many_small, 0.5)):
        if key not in which:
            continue
        folder = product(work, key, make)
        exestub, nsis = installers(work, key, folder)
        copy = os.path.join(work, "copy")
        names = os.path.join(work, f"{key}-files.txt")  # the payload's names and sizes, in the stub's order
        with open(names, "w") as f:
            f.writelines(f"{os.path.getsize(os.path.join(folder, n))} {n}\n" for n in sorted(os.listdir(folder)))
        write = ["wine", os.path.join(BIN, "write_floor.exe"), windows_path(exestub),
                 windows_path(os.path.join(TEMP, "zisfloor")), windows_path(names)]
        t = interleaved(dict(floors, write=(write, clean_temp, True),
                             exestub=(["wine", exestub, "-au"], clean_temp, False),
                             nsis=(["wine", nsis], clean_temp, False),
                             cp=(["cp", "-r", folder, copy], lambda: shutil.rmtree(copy), False)), runs)
        design = t["shell"][0] + t["write"][0]
        print(f" payload {label}")
        print_start_floors(t)
        row("write floor", ms(t["write"]))
        row("design floor: shell start + write floor", f"{design * 1000:9.1f} ms")
        row("exestub -au", ms(t["exestub"]))
        row("NSIS, uncompressed, silent", ms(t["nsis"]))
        row("cp -r on Linux", ms(t["cp"]))
        row("ratio exestub / NSIS", f"{t['exestub'][0] / t['nsis'][0]:.2f}   (goal: at most {goal})")
        row("ratio exestub / design floor",
            f"{t['exestub'][0] / design:.2f}" + ("   (goal: at most 1.15)" if key != "c" else ""))
        row("ratio exestub / (cp + start-up floor)", f"{t['exestub'][0] / (t['cp'][0] + t['noop'][0]):.2f}")
        results[key] = (folder, exestub, nsis)
    return results


def stub_size_goal():
    """The stub's documented size limit, from the goals of docs/performance.md."""
    with open(os.path.join(ROOT, "docs", "performance.md"), encoding="utf-8") as f:
        found = re.search(r"^\| exestub\.exe without payload: at most ([\d,]+) bytes \|", f.read(), flags=re.M)
    return int(found.group(1).replace(",", ""))


def bench_sizes(results):
    print("sizes")
    row("exestub.exe without payload", f"{os.path.getsize(STUB):,} bytes (goal: at most {stub_size_goal():,})")
    _, exestub, nsis = results["a"]
    row("installer for payload (a): exestub", f"{os.path.getsize(exestub):,} bytes")
    row("installer for payload (a): NSIS", f"{os.path.getsize(nsis):,} bytes")


def bench_pack(work, results, runs):
    print("stubtool pack, payload (b): 44 files, 256 MiB")
    folder = results["b"][0]
    out, copy = os.path.join(work, "packed.exe"), os.path.join(work, "copy")
    # pack makes its output durable before it takes the final name; cp leaves
    # that to the system, so cp with a sync of what it wrote is shown too.
    copy_and_sync = f'cp -r "{folder}" "{copy}" && sync "{copy}"/* "{copy}"'
    t = interleaved({"pack": ([STUBTOOL, "pack", "--allow-missing-programs", "--stub", STUB, "-o", out, folder], lambda: os.remove(out), False),
                     "cp": (["cp", "-r", folder, copy], lambda: shutil.rmtree(copy), False),
                     "cp+sync": (["sh", "-c", copy_and_sync], lambda: shutil.rmtree(copy), False)}, runs)
    row("stubtool pack (written to disk before renamed)", ms(t["pack"]))
    row("cp -r of the same files", ms(t["cp"]))
    row("cp -r, then sync of the copies", ms(t["cp+sync"]))
    row("ratio pack / cp", f"{t['pack'][0] / t['cp'][0]:.2f}   (goal: at most 1.3)")
    row("ratio pack / (cp, then sync)", f"{t['pack'][0] / t['cp+sync'][0]:.2f}")


def signed_installer(work, name, folder):
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    if not os.path.exists(key):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=bench"], check=True, capture_output=True)
    packed, signed = os.path.join(work, f"{name}-packed.exe"), os.path.join(work, f"{name}-signed.exe")
    quiet([STUBTOOL, "pack", "--allow-missing-programs", "--stub", STUB, "-o", packed, folder])
    quiet(["osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "bench", "-in", packed, "-out", signed])
    os.remove(packed)
    return signed


def bench_tags(work, results, runs):
    print("installer tags (the certificate form but where named)")
    small = signed_installer(work, "3mib", results["a"][0])
    big_folder = os.path.join(work, "1gib")
    os.makedirs(big_folder)
    with open(os.path.join(big_folder, "product.bin"), "wb") as f:
        f.truncate(1 << 30)
    big = signed_installer(work, "1gib", big_folder)
    shutil.rmtree(big_folder)
    for label, path in (("3 MiB", small), (f"{os.path.getsize(big) >> 20} MiB", big)):
        out = os.path.join(work, "tagged.exe")
        quiet([STUBTOOL, "tag", path, "--set", "brand=BENCH", "-o", out])
        row(f"read a tag, {label} installer", ms(timed([STUBTOOL, "tag", out, "--get"], runs)))
        row(f"stamp a tag, {label} installer (to a new file)",
            ms(timed([STUBTOOL, "tag", path, "--set", "brand=BENCH&n=2", "-o", out], runs)))
        row(f"stamp a tag in place, {label} installer",
            ms(timed([STUBTOOL, "tag", out, "--set", "brand=BENCH&n=3"], runs)))
        padding = subprocess.run([STUBTOOL, "tag", path, "--set", "brand=BENCH", "--form", "padding", "-o", out],
                                 capture_output=True)
        if padding.returncode == 0:
            row(f"read a tag in the padding form, {label}", ms(timed([STUBTOOL, "tag", out, "--get"], runs)))
        else:  # a blob of 8n + 5 bytes has no place for a record
            row(f"read a tag in the padding form, {label}", "not measured: " + padding.stderr.decode().strip()[:60])
        os.remove(out)
    os.remove(big)
    copies = os.path.join(work, "copies")
    os.makedirs(copies)
    script_tag = (f'for i in $(seq 1000); do "{STUBTOOL}" tag "{small}" --set "brand=B&id=$i" '
                  f'-o "{copies}/$i.exe" >/dev/null; done')
    script_cp = f'for i in $(seq 1000); do cp "{small}" "{copies}/$i.exe"; done'
    t_tag = timed(["sh", "-c", script_tag], max(1, runs // 2), lambda: [os.remove(p) for p in glob.glob(copies + "/*")])
    t_cp = timed(["sh", "-c", script_cp], max(1, runs // 2), lambda: [os.remove(p) for p in glob.glob(copies + "/*")])
    row("1,000 tagged copies of the 3 MiB installer", ms(t_tag))
    row("1,000 plain copies (cp) of it", ms(t_cp))
    row("ratio tagged / plain copies", f"{t_tag[0] / t_cp[0]:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--payloads", default="abc", help="the install payloads to run, e.g. b; only all give the rest")
    parser.add_argument("--tags-only", action="store_true", help="only the installer tag rows, without Wine")
    args = parser.parse_args()
    if args.tags_only:
        work = tempfile.mkdtemp(prefix="exestub-bench-")
        try:
            print(f"exestub tag benchmarks, {time.strftime('%Y-%m-%d')}, {machine()}; medians of {args.runs} runs")
            print()
            bench_tags(work, {"a": (product(work, "a", payloads.shaped_like_the_product),)}, args.runs)
        finally:
            shutil.rmtree(work)
        return
    subprocess.run([os.path.join(ROOT, "tools/wine_prefix.sh")], check=True, env=ENV)
    subprocess.Popen(["wineserver", "-p"], env=ENV).wait()  # one server for every run
    work = tempfile.mkdtemp(prefix="exestub-bench-")
    desktop = None
    try:
        print(f"exestub benchmarks, {time.strftime('%Y-%m-%d')}, {machine()}; medians of {args.runs} runs")
        print()
        # A windowed program stays open for every run below, for every
        # contender alike, as a Windows session's desktop always is.
        start = time.perf_counter()
        desktop = subprocess.Popen(["wine", os.path.join(BIN, "resident_desktop.exe")], env=ENV)
        quiet(["wine", os.path.join(BIN, "resident_desktop.exe"), "ready"])
        print(f"resident desktop: one window kept open in the session for every run (up in "
              f"{(time.perf_counter() - start) * 1000:.0f} ms), display {os.environ.get('DISPLAY', 'none')}")
        results = bench_installs(work, args.runs, args.payloads)
        if desktop.poll() is not None:
            raise SystemExit("the resident desktop ended during the installs")
        if args.payloads == "abc":
            print()
            bench_sizes(results)
            print()
            bench_pack(work, results, args.runs)
            print()
            bench_tags(work, results, args.runs)
    finally:
        if desktop is not None:
            subprocess.run(["wine", os.path.join(BIN, "resident_desktop.exe"), "stop"], env=ENV)
            try:
                desktop.wait(timeout=30)
            except subprocess.TimeoutExpired:
                desktop.kill()
        shutil.rmtree(work)
        clean_temp()
        subprocess.run(["wineserver", "-k"], env=ENV)

if __name__ == "__main__":
    main()
