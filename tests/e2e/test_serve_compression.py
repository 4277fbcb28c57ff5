"""stubtool serve's compressed downloads: gzip and zstd spliced per request
from a middle compressed once, decoded by stock decoders (zlib, Python's
gzip, curl --compressed, the zstd program, python3-zstandard) into exactly
what `stubtool tag NAME --set TAG -o OUT` writes; negotiation, validators and
ranges on the coded bytes; and the piece cache's faults.

Run by CTest with Debian's python3 (python3-zstandard is an apt module).
"""
import gzip
import glob
import hashlib
import io
import os
import re
import shutil
import subprocess
import tempfile
import socket
import time
import unittest
import urllib.parse
import zlib

import zstandard

from support.serve_support import Nginx, Server, exchange, parse_response, read_to_end
from support.stubtool_support import Signer, pack, read, run, stamped

TAGS = ["brand=ACME&lang=en", "x" * 3000, "b=" + "z" * 65000]


def quote(tag):
    return urllib.parse.quote(tag, safe="")


def gunzip_one_member(body):
    """zlib as a gzip reader that stops at the end of the first member, as a
    browser does: all of the body must be that one member."""
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    data = d.decompress(body) + d.flush()
    assert d.eof, "the gzip member does not end"
    assert d.unused_data == b"", f"{len(d.unused_data)} bytes follow the first member"
    return data


def unzstd(body):
    """python3-zstandard across every frame."""
    reader = zstandard.ZstdDecompressor().stream_reader(io.BytesIO(body), read_across_frames=True)
    return reader.read()


def make_payload(folder):
    """A product worth compressing: real executables and libraries of this
    machine, about 3 MB."""
    os.makedirs(folder)
    total = 0
    for path in sorted(glob.glob("/usr/lib/x86_64-linux-gnu/lib*.so.*")):
        if total > (3 << 20) or os.path.islink(path) or not os.path.isfile(path):
            continue
        size = os.path.getsize(path)
        if size > (1 << 20):
            continue
        shutil.copy(path, os.path.join(folder, os.path.basename(path)))
        total += size
    return folder


class Fixture:
    def __init__(self):
        self.tmp = tempfile.mkdtemp()
        signer = Signer(self.tmp)
        unsigned = pack(os.path.join(self.tmp, "packed.exe"), make_payload(os.path.join(self.tmp, "product")))
        self.dir = os.path.join(self.tmp, "served")
        os.makedirs(self.dir)
        self.name = "Setup.exe"
        self.path = signer.sign_for_tagging(unsigned, os.path.join(self.dir, self.name))
        self.plain = "unsigned.exe"
        shutil.copy(unsigned, os.path.join(self.dir, self.plain))
        self.expected = {tag: stamped(self.path, tag, self.tmp) for tag in TAGS}
        self.cache = os.path.join(self.tmp, "cache")
        os.makedirs(self.cache)


FIXTURE = None


def setUpModule():
    global FIXTURE
    FIXTURE = Fixture()


def tearDownModule():
    shutil.rmtree(FIXTURE.tmp, ignore_errors=True)


def get(server, target, coding=None, headers=None, method="GET"):
    fields = dict(headers or {})
    if coding is not None:
        fields["Accept-Encoding"] = coding
    return exchange(server, target, method=method, headers=fields)


def wait_for_pieces(server, target, codings=("gzip", "zstd"), timeout=120):
    """Polls until each coding is sent: the pieces are made in the background."""
    deadline = time.monotonic() + timeout
    for coding in codings:
        while True:
            status, headers, _ = get(server, target, coding, method="HEAD")
            if headers.get("content-encoding") == coding:
                break
            assert status == 200 and "content-encoding" not in headers, (status, headers)
            assert time.monotonic() < deadline, f"no {coding} piece within {timeout} s"
            time.sleep(0.05)


class CodedDownloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Room for the longest tags, served directly, and for a hostile
        # Accept-Encoding of a quarter megabyte.
        cls.server = Server(FIXTURE.dir, "--cache-dir", FIXTURE.cache, "--max-request-bytes", "524288")
        wait_for_pieces(cls.server, "/" + FIXTURE.name)
        wait_for_pieces(cls.server, "/" + FIXTURE.plain)

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0

    def test_stock_decoders_give_the_tagged_file(self):
        for tag in TAGS:
            target = f"/{FIXTURE.name}?tag={quote(tag)}"
            expected = FIXTURE.expected[tag]
            with self.subTest(tag=tag[:20]):
                status, headers, body = get(self.server, target, "gzip")
                self.assertEqual((200, "gzip"), (status, headers.get("content-encoding")))
                self.assertEqual(str(len(body)), headers["content-length"])
                self.assertLess(len(body), len(expected) * 0.8)
                self.assertEqual(expected, gunzip_one_member(body))
                self.assertEqual(expected, gzip.decompress(body))
                status, headers, body = get(self.server, target, "zstd")
                self.assertEqual((200, "zstd"), (status, headers.get("content-encoding")))
                self.assertEqual(expected, unzstd(body))
                saved = os.path.join(FIXTURE.tmp, "body.zst")
                with open(saved, "wb") as f:
                    f.write(body)
                out = subprocess.run(["zstd", "-d", "-c", saved], capture_output=True, check=True).stdout
                self.assertEqual(expected, out)
                for flags in (["--compressed"], ["--compressed", "-H", "Accept-Encoding: zstd"], []):
                    got = subprocess.run(["curl", "-sf", *flags, f"http://127.0.0.1:{self.server.port}{target}"],
                                         capture_output=True, check=True).stdout
                    self.assertEqual(expected, got, flags)
        # The file as it is, and a file that cannot carry a tag: one middle.
        for name in (FIXTURE.name, FIXTURE.plain):
            status, headers, body = get(self.server, "/" + name, "x-gzip")
            self.assertEqual("gzip", headers.get("content-encoding"))
            self.assertEqual(read(os.path.join(FIXTURE.dir, name)), gunzip_one_member(body))

    def test_never_unasked_and_every_answer_varies(self):
        target = f"/{FIXTURE.name}?tag={quote(TAGS[0])}"
        expected = FIXTURE.expected[TAGS[0]]
        for coding in (None, "", "identity", "br", "gzip;q=0, zstd;q=0", "identity;q=0, br"):
            with self.subTest(coding=coding):
                status, headers, body = get(self.server, target, coding)
                self.assertEqual(200, status)
                self.assertNotIn("content-encoding", headers)
                self.assertEqual("Accept-Encoding", headers.get("vary"))
                self.assertEqual("application/vnd.microsoft.portable-executable", headers["content-type"])
                self.assertEqual(expected, body)
        # curl without --compressed sends no Accept-Encoding at all.
        got = subprocess.run(["curl", "-sf", "-D", "-", f"http://127.0.0.1:{self.server.port}{target}"],
                             capture_output=True, check=True).stdout
        self.assertNotIn(b"Content-Encoding", got.partition(b"\r\n\r\n")[0])
        self.assertTrue(got.endswith(expected))
        # A hostile Accept-Encoding, as long as a head may be: skipped, not an error.
        hostile = ",".join(["gzip;q=9", "zstd;q=0.", ";;;", "\"x\"", "a" * 100] * 2000) + ",zstd;q=0.1"
        status, headers, body = get(self.server, target, hostile)
        self.assertEqual((200, "zstd"), (status, headers.get("content-encoding")))
        self.assertEqual(expected, unzstd(body))

    def metrics(self):
        status, _, body = get(self.server, "/metrics")
        self.assertEqual(200, status)
        values = {}
        for line in body.decode().splitlines():
            if line and not line.startswith("#"):
                name, _, value = line.rpartition(" ")
                values[name] = float(value)
        return values

    def test_metrics_and_access_log_tell_the_coding(self):
        target = f"/{FIXTURE.name}?tag={quote(TAGS[0])}&metrics=1"
        before = self.metrics()
        sizes = {}
        for coding in ("gzip", "zstd", "identity"):
            sizes[coding] = len(get(self.server, target, coding)[2])
        deadline = time.monotonic() + 10
        while True:  # counted as logged, on the log's own schedule
            after = self.metrics()
            lines = [l for l in self.server.access_log() if "metrics=1" in l]
            if len(lines) >= 3 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        for coding in ("gzip", "zstd", "identity"):
            label = f'{{coding="{coding}"}}'
            self.assertEqual(1, after["stubtool_serve_coded_responses_total" + label] -
                             before["stubtool_serve_coded_responses_total" + label], coding)
            self.assertEqual(sizes[coding], after["stubtool_serve_coded_sent_bytes_total" + label] -
                             before["stubtool_serve_coded_sent_bytes_total" + label], coding)
            (line,) = [l for l in lines if f"{sizes[coding]}" in l.split('"')[2]]
            self.assertEqual(coding != "identity", line.endswith(f" ce={coding}"), line)
        self.assertGreaterEqual(after["stubtool_serve_pieces_built_total"] + after["stubtool_serve_pieces_reused_total"], 4)
        self.assertEqual(0, after["stubtool_serve_pieces_pending"])
        self.assertGreater(after["stubtool_serve_piece_bytes"], 0)

    def test_validators_and_ranges_per_coding(self):
        target = f"/{FIXTURE.name}?tag={quote(TAGS[0])}"
        expected = FIXTURE.expected[TAGS[0]]
        etags, bodies = {}, {}
        for coding in ("identity", "gzip", "zstd"):
            status, headers, bodies[coding] = get(self.server, target, coding)
            etags[coding] = headers["etag"]
            head_status, head, head_body = get(self.server, target, coding, method="HEAD")
            self.assertEqual((200, str(len(bodies[coding])), b""), (head_status, head["content-length"], head_body))
            self.assertEqual(etags[coding], head["etag"])
        self.assertEqual(3, len(set(etags.values())), etags)
        for coding in ("gzip", "zstd"):
            self.assertTrue(etags[coding].startswith(etags["identity"][:-1] + "-" + coding + "."), etags)
            # 304 per coding: the other coding's tag does not match.
            status, headers, _ = get(self.server, target, coding, {"If-None-Match": etags[coding]})
            self.assertEqual((304, etags[coding], "Accept-Encoding"), (status, headers["etag"], headers.get("vary")))
            other = "zstd" if coding == "gzip" else "gzip"
            status, _, _ = get(self.server, target, coding, {"If-None-Match": etags[other]})
            self.assertEqual(200, status)
            # A range of the coded bytes, resumed under the same tag.
            whole = bodies[coding]
            status, headers, part = get(self.server, target, coding, {"Range": "bytes=1000-", "If-Range": etags[coding]})
            self.assertEqual((206, f"bytes 1000-{len(whole) - 1}/{len(whole)}"), (status, headers["content-range"]))
            self.assertEqual(whole[1000:], part)
            status, headers, part = get(self.server, target, coding, {"Range": "bytes=-100"})
            self.assertEqual((206, whole[-100:]), (status, part))
            # Resumed under another coding's tag: the whole, in this coding.
            for stale in (etags["identity"], etags[other]):
                status, headers, body = get(self.server, target, coding, {"Range": "bytes=10-", "If-Range": stale})
                self.assertEqual((200, whole), (status, body))
            # If-Match names the coding too.
            status, _, _ = get(self.server, target, coding, {"If-Match": etags["identity"]})
            self.assertEqual(412, status)
        # A browser resumes with Accept-Encoding: identity and the identity tag.
        status, _, part = get(self.server, target, "identity", {"Range": "bytes=5-", "If-Range": etags["identity"]})
        self.assertEqual((206, expected[5:]), (status, part))
        status, headers, _ = get(self.server, target, "gzip", {"Range": f"bytes={len(bodies['gzip'])}-"})
        self.assertEqual((416, f"bytes */{len(bodies['gzip'])}"), (status, headers["content-range"]))


class PieceCacheFaults(unittest.TestCase):
    def test_restart_reuses_and_a_damaged_piece_is_never_sent(self):
        cache = os.path.join(FIXTURE.tmp, "cache-damaged")
        os.makedirs(cache)
        target = f"/{FIXTURE.name}?tag={quote(TAGS[0])}"
        server = Server(FIXTURE.dir, "--cache-dir", cache, "--encodings", "gzip")
        wait_for_pieces(server, target, ("gzip",))
        wait_for_pieces(server, "/" + FIXTURE.plain, ("gzip",))
        self.assertEqual(0, server.stop())
        pieces = sorted(glob.glob(os.path.join(cache, "*.gzip.9.piece")))
        self.assertEqual(2, len(pieces), os.listdir(cache))
        digest = hashlib.sha256(read(FIXTURE.path)).hexdigest()[:32]
        # Unchanged pieces are found again, checked, and used.
        server = Server(FIXTURE.dir, "--cache-dir", cache, "--encodings", "gzip")
        wait_for_pieces(server, target, ("gzip",))
        self.assertNotIn("damaged", server.startup_text())
        self.assertEqual(0, server.stop())
        # Flipped, cut short and grown on disk while the server was down:
        # each found out, made again, and only the right bytes sent.
        damages = {
            "flipped": lambda data: data[:-200] + bytes([data[-200] ^ 1]) + data[-199:],
            "truncated": lambda data: data[: len(data) // 2],
            "grown": lambda data: data + b"\0",
            "header": lambda data: data[:30] + b"\xff" + data[31:],
        }
        for what, damage in damages.items():
            with self.subTest(damage=what):
                for path in [os.path.join(cache, digest + ".gzip.9.piece")]:
                    data = read(path)
                    with open(path, "wb") as f:
                        f.write(damage(data))
                server = Server(FIXTURE.dir, "--cache-dir", cache, "--encodings", "gzip")
                deadline = time.monotonic() + 60
                while True:
                    status, headers, body = get(server, target, "gzip")
                    if headers.get("content-encoding") == "gzip":
                        self.assertEqual(FIXTURE.expected[TAGS[0]], gunzip_one_member(body))
                        break
                    self.assertEqual(FIXTURE.expected[TAGS[0]], body)
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                server.wait_for_error(r"is damaged .*: making it again")
                self.assertEqual(0, server.stop())

    def test_a_piece_changed_while_served_is_let_go(self):
        cache = os.path.join(FIXTURE.tmp, "cache-live")
        os.makedirs(cache)
        target = f"/{FIXTURE.name}?tag={quote(TAGS[0])}"
        server = Server(FIXTURE.dir, "--cache-dir", cache, "--encodings", "gzip")
        try:
            wait_for_pieces(server, target, ("gzip",))
            for path in glob.glob(os.path.join(cache, "*.piece")):
                with open(path, "r+b") as f:
                    f.seek(-300, os.SEEK_END)
                    byte = f.read(1)
                    f.seek(-300, os.SEEK_END)
                    f.write(bytes([byte[0] ^ 0x55]))
            # The next answer is identity (or a piece made again): never the flipped bytes.
            status, headers, body = get(server, target, "gzip")
            if headers.get("content-encoding") == "gzip":
                body = gunzip_one_member(body)
            self.assertEqual(FIXTURE.expected[TAGS[0]], body)
            server.wait_for_error(r"changed on disk: making it again")
            wait_for_pieces(server, target, ("gzip",))
            status, headers, body = get(server, target, "gzip")
            self.assertEqual(FIXTURE.expected[TAGS[0]], gunzip_one_member(body))
        finally:
            self.assertEqual(0, server.stop())

    def test_unusable_or_full_cache_sends_identity_with_one_line(self):
        not_a_directory = os.path.join(FIXTURE.tmp, "cache-file")
        with open(not_a_directory, "wb") as f:
            f.write(b"x")
        small = os.path.join(FIXTURE.tmp, "cache-small")
        os.makedirs(small)
        cases = {
            "not a directory": (["--cache-dir", not_a_directory], r"cannot open the piece cache"),
            "full": (["--cache-dir", small, "--cache-max-bytes", "4096"], r"is full"),
            "the served directory": (["--cache-dir", FIXTURE.dir], r"is the served directory"),
        }
        served_before = sorted(os.listdir(FIXTURE.dir))
        target = f"/{FIXTURE.name}?tag={quote(TAGS[0])}"
        for what, (args, line) in cases.items():
            with self.subTest(case=what):
                server = Server(FIXTURE.dir, *args)
                try:
                    server.wait_for_error(line)
                    for _ in range(5):
                        status, headers, body = get(server, target, "gzip, zstd")
                        self.assertEqual(200, status)
                        self.assertNotIn("content-encoding", headers)
                        self.assertEqual(FIXTURE.expected[TAGS[0]], body)
                    self.assertEqual(1, sum("sending identity meanwhile" in e for e in server.errors), server.errors)
                finally:
                    self.assertEqual(0, server.stop())
        self.assertEqual([], [n for n in os.listdir(small) if n.startswith(".")])
        self.assertEqual(served_before, sorted(os.listdir(FIXTURE.dir)), "the server wrote in DIR")

    def test_files_of_others_in_the_cache_directory_stay(self):
        cache = os.path.join(FIXTURE.tmp, "cache-shared")
        os.makedirs(cache)
        others = [".profile", "notes.piece", ".0123.tmp", "0" * 32 + ".gzip.9.piece.bak"]
        for name in others:
            with open(os.path.join(cache, name), "w") as f:
                f.write("mine")
        served = os.path.join(FIXTURE.tmp, "served-others")
        os.makedirs(served)
        shutil.copy(FIXTURE.path, os.path.join(served, FIXTURE.name))
        server = Server(served, "--cache-dir", cache, "--encodings", "gzip", "--sweep-seconds", "0.2")
        try:
            wait_for_pieces(server, "/" + FIXTURE.name, ("gzip",))
            os.unlink(os.path.join(served, FIXTURE.name))
            deadline = time.monotonic() + 20
            while glob.glob(os.path.join(cache, "*.gzip.9.piece")):  # swept: its version is gone
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
        finally:
            self.assertEqual(0, server.stop())
        self.assertEqual(sorted(others), sorted(os.listdir(cache)))

    def test_private_cache_is_removed_at_exit_and_old_pieces_at_the_sweep(self):
        tmpdir = os.path.join(FIXTURE.tmp, "tmpdir")
        os.makedirs(tmpdir)
        served = os.path.join(FIXTURE.tmp, "served-sweep")
        os.makedirs(served)
        shutil.copy(FIXTURE.path, os.path.join(served, FIXTURE.name))
        server = Server(served, "--sweep-seconds", "0.2", "--encodings", "zstd", env=dict(os.environ, TMPDIR=tmpdir))
        try:
            wait_for_pieces(server, "/" + FIXTURE.name, ("zstd",))
            (private,) = os.listdir(tmpdir)
            cache = os.path.join(tmpdir, private)
            self.assertEqual(1, len(os.listdir(cache)))
            os.unlink(os.path.join(served, FIXTURE.name))
            deadline = time.monotonic() + 20
            while os.listdir(cache):
                self.assertLess(time.monotonic(), deadline, os.listdir(cache))
                time.sleep(0.05)
        finally:
            self.assertEqual(0, server.stop())
        self.assertEqual([], os.listdir(tmpdir))


if __name__ == "__main__":
    unittest.main()


def raw_get(server, target, coding):
    """A socket that has sent a GET with Accept-Encoding and reads nothing yet."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
    s.settimeout(30)
    s.connect(("127.0.0.1", server.port))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nAccept-Encoding: {coding}\r\nConnection: close\r\n\r\n".encode())
    return s


def read_all(s):
    data = read_to_end(s)
    s.close()
    return data


def decoded(headers, body):
    coding = headers.get("content-encoding")
    return gunzip_one_member(body) if coding == "gzip" else unzstd(body) if coding == "zstd" else body


class Options(unittest.TestCase):
    def test_encodings_refused_on_the_command_line(self):
        for value in ("br", "gzip,gzip", "", "gzip,"):
            with self.subTest(value=value):
                result = run("serve", FIXTURE.dir, "--listen", "127.0.0.1:0", "--encodings", value)
                self.assertEqual(2, result.returncode, result.stderr)
                self.assertIn("--encodings", result.stderr)
        result = run("serve", "--help")
        for option in ("--encodings LIST", "--cache-dir DIR", "--cache-max-bytes N", "--precompress-threads N"):
            self.assertIn(option, result.stdout)

    def test_identity_alone_offers_nothing_and_varies_not(self):
        server = Server(FIXTURE.dir, "--encodings", "identity")
        try:
            status, headers, body = get(server, f"/{FIXTURE.name}?tag={quote(TAGS[0])}", "gzip, zstd")
            self.assertEqual((200, None, None), (status, headers.get("content-encoding"), headers.get("vary")))
            self.assertEqual(FIXTURE.expected[TAGS[0]], body)
            self.assertNotIn("piece", server.startup_text())
        finally:
            self.assertEqual(0, server.stop())


# SIGHUP, SIGINT and SIGTERM as bits of a signal mask.
SERVER_SIGNALS = (1 << (1 - 1)) | (1 << (2 - 1)) | (1 << (15 - 1))


def signals_held(pid):
    """{thread id: its mask of blocked signals} of every thread of `pid` but
    the main one, which waits for the signals (and while it waits, the
    kernel shows them unblocked)."""
    held = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        if task == str(pid):
            continue
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                held[task] = int(re.search(r"^SigBlk:\s*([0-9a-f]+)$", f.read(), re.M).group(1), 16)
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return held


class FaultRows(unittest.TestCase):
    """Each row: no response ever decodes to anything but the tagged file."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=FIXTURE.tmp)
        self.dir = os.path.join(self.tmp, "served")
        os.makedirs(self.dir)

    def test_sighup_during_precompression(self):
        # Several files keep the builder busy while reloads come.
        for i in range(3):
            shutil.copy(FIXTURE.path, os.path.join(self.dir, f"a{i}.exe"))
        shutil.copy(FIXTURE.path, os.path.join(self.dir, FIXTURE.name))
        server = Server(self.dir, "--cache-dir", os.path.join(self.tmp, "cache"))
        target = f"/{FIXTURE.name}?tag={quote(TAGS[0])}"
        try:
            for i in range(5):
                # A signal goes to any thread that does not hold it, where its
                # default action ends the server: every thread holds them,
                # the builders making pieces among them.
                for task, held in signals_held(server.process.pid).items():
                    self.assertEqual(SERVER_SIGNALS, held & SERVER_SIGNALS, f"thread {task}")
                server.process.send_signal(1)  # SIGHUP, while the pieces are being made
                status, headers, body = get(server, target, "zstd, gzip")
                self.assertEqual(200, status)
                self.assertEqual(FIXTURE.expected[TAGS[0]], decoded(headers, body))
                # Each reload before the next signal: signals sent while one
                # is pending are one.
                server.wait_for_error("reloaded", count=i + 1)
            wait_for_pieces(server, target)
            for coding in ("gzip", "zstd"):
                status, headers, body = get(server, target, coding)
                self.assertEqual(FIXTURE.expected[TAGS[0]], decoded(headers, body))
        finally:
            self.assertEqual(0, server.stop())

    def test_file_replaced_during_precompression(self):
        # The builder is busy with the first file while the second is
        # replaced before its turn; later the old release comes back.
        shutil.copy(FIXTURE.path, os.path.join(self.dir, "a-busy.exe"))
        old = os.path.join(self.tmp, "old.exe")
        shutil.copy(FIXTURE.path, old)
        with open(old, "r+b") as f:  # other bytes in the middle: a release of its own, still signed alike
            f.seek(0x2000)
            f.write(b"old release" * 100)
        new = FIXTURE.path
        expected = {"old": stamped(old, TAGS[0], self.tmp), "new": FIXTURE.expected[TAGS[0]]}
        served = os.path.join(self.dir, "b-setup.exe")
        shutil.copy(old, served)
        server = Server(self.dir, "--cache-dir", os.path.join(self.tmp, "cache"), "--encodings", "zstd")
        target = f"/b-setup.exe?tag={quote(TAGS[0])}"
        try:
            shutil.copy(new, served + ".tmp")
            os.replace(served + ".tmp", served)
            wait_for_pieces(server, target, ("zstd",))
            status, headers, body = get(server, target, "zstd")
            self.assertEqual(expected["new"], decoded(headers, body))
            shutil.copy(old, served + ".tmp")
            os.replace(served + ".tmp", served)
            wait_for_pieces(server, target, ("zstd",))
            status, headers, body = get(server, target, "zstd")
            self.assertEqual(expected["old"], decoded(headers, body), "the old release spliced with another's piece")
        finally:
            self.assertEqual(0, server.stop())

    def test_sigterm_during_a_gzip_download(self):
        shutil.copy(FIXTURE.path, os.path.join(self.dir, FIXTURE.name))
        server = Server(self.dir, "--encodings", "gzip", "--drain-seconds", "30", "--max-request-bytes", "524288")
        target = f"/{FIXTURE.name}?tag={quote(TAGS[2])}"
        wait_for_pieces(server, target, ("gzip",))
        s = raw_get(server, target, "gzip")
        first = s.recv(4096)
        self.assertTrue(first.startswith(b"HTTP/1.1 200"), first[:100])
        server.process.send_signal(15)
        data = first + read_all(s)
        self.assertEqual(0, server.stop())
        status, headers, body = parse_response(data)
        self.assertEqual(("gzip", str(len(body))), (headers.get("content-encoding"), headers["content-length"]))
        self.assertEqual(FIXTURE.expected[TAGS[2]], gunzip_one_member(body))

    def test_cache_directory_deleted_while_serving(self):
        shutil.copy(FIXTURE.path, os.path.join(self.dir, FIXTURE.name))
        cache = os.path.join(self.tmp, "cache")
        server = Server(self.dir, "--cache-dir", cache, "--encodings", "gzip")
        target = f"/{FIXTURE.name}?tag={quote(TAGS[0])}"
        try:
            wait_for_pieces(server, target, ("gzip",))
            shutil.rmtree(cache)
            for _ in range(3):
                status, headers, body = get(server, target, "gzip")
                self.assertEqual(200, status)
                self.assertNotIn("content-encoding", headers)
                self.assertEqual(FIXTURE.expected[TAGS[0]], body)
            server.wait_for_error("sending identity meanwhile")
        finally:
            self.assertEqual(0, server.stop())


class BehindNginx(unittest.TestCase):
    """deploy/nginx/ in front: one cached variant per coding, identity for
    clients that did not ask, ranges cut from a cached gzip variant."""

    def test_each_variant_cached_once(self):
        tmp = tempfile.mkdtemp(dir=FIXTURE.tmp)
        origin = Server(FIXTURE.dir, "--cache-dir", FIXTURE.cache, log_dir=os.path.join(tmp, "origin"))
        nginx = Nginx(os.path.join(tmp, "nginx"), origin.port)
        target = f"/{FIXTURE.name}?tag={quote(TAGS[1])}"
        expected = FIXTURE.expected[TAGS[1]]
        url = f"http://127.0.0.1:{nginx.port}{target}"

        def fetch(*args):
            result = subprocess.run(["curl", "-sS", "-f", "-D", "-", *args, url], capture_output=True, timeout=60)
            self.assertEqual(0, result.returncode, result.stderr)
            head, _, body = result.stdout.partition(b"\r\n\r\n")
            return head.decode("latin-1"), body

        try:
            wait_for_pieces(origin, target)
            spellings = {
                "gzip": ["gzip", "x-gzip", "GZIP, deflate", "deflate, gzip;q=0.5, br"],
                "zstd": ["gzip, deflate, br, zstd", "zstd", "ZSTD;q=1"],
                "identity": [None, "identity", "br", "gzip;q=0, zstd;q=0.0"],
            }
            for coding, values in spellings.items():
                for i, value in enumerate(values):
                    with self.subTest(coding=coding, accept=value):
                        head, body = fetch(*(["-H", f"Accept-Encoding: {value}"] if value else []))
                        self.assertRegex(head, r"(?im)^X-Cache-Status: " + ("MISS" if i == 0 else "HIT"))
                        self.assertEqual(coding, re.search(r"(?im)^Content-Encoding: (\S+)", head).group(1)
                                         if coding != "identity" else "identity",
                                         head)
                        if coding == "identity":
                            self.assertNotRegex(head, r"(?im)^Content-Encoding:")
                        self.assertEqual(expected, decoded({"content-encoding": coding}, body))
            # A range of the cached gzip variant: the same bytes as the whole.
            head, whole = fetch("-H", "Accept-Encoding: gzip")
            head, part = fetch("-H", "Accept-Encoding: gzip", "-r", "100-")
            self.assertRegex(head, r"^HTTP/1\.1 206")
            self.assertRegex(head, r"(?im)^X-Cache-Status: HIT")
            self.assertEqual(whole[100:], part)
            self.assertEqual(expected, gunzip_one_member(whole[:100] + part))
            # The origin stamped each variant once.
            deadline = time.monotonic() + 10
            while True:  # the log has a thread of its own: its lines come a little later
                lines = [l for l in origin.access_log() if TAGS[1][:50] in urllib.parse.unquote(l) and '"GET' in l]
                if len(lines) >= 3 or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertEqual(3, len(lines), lines)
        finally:
            self.assertEqual(0, nginx.stop())
            self.assertEqual(0, origin.stop())
