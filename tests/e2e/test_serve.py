"""stubtool serve on loopback: the bytes it sends against `stubtool tag`,
HTTP as download clients use it, bad input, and files replaced or deleted
while they are served.

Run by CTest with Debian's python3, with the environment of test_stubtool.
"""
import hashlib
import http.client
import os
import re
import selectors
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from support.serve_support import STUBTOOL, Server, SlowDownload, exchange
from support.stubtool_support import Product, Signer, pack, read, run, stamped


def quote(tag):
    return urllib.parse.quote(tag, safe="")


def snapshot(directory):
    """Everything about DIR that serving must never change."""
    found = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        st = os.lstat(path)
        digest = hashlib.sha256(read(path)).hexdigest() if os.path.isfile(path) else None
        found[name] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_ino, digest)
    return found


class Fixture:
    """Signed installers with every blob length modulo 8, one already tagged,
    an unsigned one and a larger one, in a served directory."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp()
        self.signer = Signer(self.tmp)
        self.unsigned = pack(os.path.join(self.tmp, "packed.exe"), Product(self.tmp).dir)
        big_product = os.path.join(self.tmp, "big_product")
        os.makedirs(big_product)
        with open(os.path.join(big_product, "data.bin"), "wb") as f:
            f.write(os.urandom(8 << 20))
        big_unsigned = pack(os.path.join(self.tmp, "big_packed.exe"), big_product)

        self.dir = os.path.join(self.tmp, "served")
        os.makedirs(self.dir)
        signed = self.signer.sign_every_remainder(self.unsigned, self.dir)
        self.by_remainder = {remainder: os.path.basename(path) for remainder, path in signed.items()}
        self.tagged = "tagged.exe"
        assert run("tag", self.path("signed0.exe"), "--set", "old=tag", "-o", self.path(self.tagged)).returncode == 0
        self.tagged_padding = "tagged_padding.exe"
        assert run("tag", self.path("signed0.exe"), "--set", "old=padding", "--form", "padding",
                   "-o", self.path(self.tagged_padding)).returncode == 0
        shutil.copy(self.unsigned, self.path("unsigned.exe"))
        self.big = "big.exe"
        self.signer.sign(big_unsigned, self.path(self.big), "big")
        # What requests must never reach: a hidden file, a subdirectory's
        # file, a link out of the directory and a file beside the directory.
        with open(self.path(".hidden.exe"), "wb") as f:
            f.write(read(self.path("signed0.exe")))
        os.makedirs(self.path("sub"))
        shutil.copy(self.path("signed0.exe"), os.path.join(self.dir, "sub", "inner.exe"))
        shutil.copy(self.path("signed0.exe"), os.path.join(self.tmp, "outside.exe"))
        os.symlink(os.path.join(self.tmp, "outside.exe"), self.path("link.exe"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def stamped(self, name, tag, form="certificate"):
        """What `stubtool tag NAME --set TAG --form FORM -o OUT` writes."""
        return stamped(self.path(name), tag, self.tmp, form)

    def close(self):
        shutil.rmtree(self.tmp)


_shared = None


def shared_fixture():
    """One fixture for the servers of either form."""
    global _shared
    if _shared is None:
        _shared = Fixture()
    return _shared


def tearDownModule():
    if _shared is not None:
        _shared.close()


# Tags of one byte and of every length modulo 8, one whose certificate takes
# the DER lengths past 65,535, the longest, and bytes a URL must escape.
# What --max-request-bytes takes to serve these tags directly.
LONGEST_TAGS = "524288"
IDENTITY_TAGS = ["t" * n for n in range(1, 9)] + [
    "brand=ABCD&lang=en", "plus+sign/slash%percent", "caf\u00e9=\u00fcber", "u" * 65000, "t" * 65534]


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fx = shared_fixture()
        cls.before = snapshot(cls.fx.dir)
        # The longest tags, served directly: the room --max-request-bytes names for them.
        cls.server = Server(cls.fx.dir, "--threads", "2", "--max-request-bytes", LONGEST_TAGS,
                            log_dir=os.path.join(cls.fx.tmp, "logs"))

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        assert code == 0, code

    def tearDown(self):
        self.assertEqual(self.before, snapshot(self.fx.dir), "the server changed a file in its directory")

    def get(self, target, method="GET", headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            connection.request(method, target, headers=headers or {})
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            connection.close()

    def test_startup_says_which_files_take_a_tag(self):
        text = self.server.startup_text()
        self.assertIn("serving signed0.exe", text)
        self.assertRegex(text, r"serving signed0\.exe \(\d+ bytes\), tags stamped in the certificate form")
        self.assertRegex(text, r"serving unsigned\.exe \(\d+ bytes\) untagged only: unsigned\.exe is not signed")
        # A blob of 8n + 5 bytes has no place for a record, and room for a certificate.
        self.assertRegex(text, r"signed5\.exe \(\d+ bytes\), tags stamped in the certificate form")
        self.assertNotIn(".hidden", text)
        self.assertNotIn("link.exe", text)

    def test_bytes_equal_the_tag_command_for_every_file_and_tag(self):
        names = [name for _, name in sorted(self.fx.by_remainder.items())] + [self.fx.tagged, self.fx.tagged_padding]
        etags = set()
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)  # one, kept alive
        count = 0
        for name in names:
            for tag in IDENTITY_TAGS:
                if len(tag) > 1000 and name not in ("signed2.exe", self.fx.tagged, self.fx.tagged_padding):
                    continue  # the long tags on a few files are enough
                count += 1
                with self.subTest(name=name, tag=tag[:40]):
                    connection.request("GET", f"/{name}?tag={quote(tag)}")
                    response = connection.getresponse()
                    body = response.read()
                    self.assertEqual(200, response.status)
                    expected = self.fx.stamped(name, tag)
                    self.assertEqual(len(expected), len(body))
                    self.assertTrue(expected == body, "the stamped bytes differ from the tag command's")
                    self.assertEqual(str(len(expected)), response.getheader("Content-Length"))
                    etags.add(response.getheader("ETag"))
        connection.close()
        self.assertEqual(count, len(etags), "one entity tag per file and tag")
        # The stamped download reads back everywhere.
        status, _, body = self.get(f"/signed3.exe?tag={quote('brand=XY&lang=de')}")
        path = os.path.join(self.fx.tmp, "downloaded.exe")
        with open(path, "wb") as f:
            f.write(body)
        self.assertEqual("brand=XY&lang=de\n", run("tag", path, "--get").stdout)
        self.assertTrue(self.fx.signer.verifies(path))

    def test_without_a_tag_the_file_is_sent_as_it_is(self):
        for name in ["signed0.exe", "signed5.exe", "unsigned.exe", self.fx.tagged, self.fx.tagged_padding]:
            with self.subTest(name=name):
                status, headers, body = self.get(f"/{name}")
                self.assertEqual(200, status)
                self.assertTrue(read(self.fx.path(name)) == body)

    def test_download_headers(self):
        status, headers, body = self.get("/signed1.exe?tag=abc")
        self.assertEqual(200, status)
        self.assertEqual("application/vnd.microsoft.portable-executable", headers["content-type"])
        self.assertEqual('attachment; filename="signed1.exe"', headers["content-disposition"])
        self.assertEqual("public, max-age=3600", headers["cache-control"])
        self.assertEqual("bytes", headers["accept-ranges"])
        self.assertRegex(headers["etag"], r'^"[0-9a-z-]+"$')
        mtime = os.stat(self.fx.path("signed1.exe")).st_mtime
        self.assertEqual(time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(mtime)), headers["last-modified"])
        status, head_headers, head_body = self.get("/signed1.exe?tag=abc", method="HEAD")
        self.assertEqual((200, b""), (status, head_body))
        for name in ["content-length", "etag", "content-type", "last-modified"]:
            self.assertEqual(headers[name], head_headers[name], name)
        # The entity tag names the tag too: a cache must not answer one tag with another.
        self.assertNotEqual(headers["etag"], self.get("/signed1.exe?tag=abd", method="HEAD")[1]["etag"])
        self.assertNotEqual(headers["etag"], self.get("/signed1.exe", method="HEAD")[1]["etag"])

    def test_conditional_and_range_requests(self):
        target = "/signed6.exe?tag=brand%3DR"
        whole = self.fx.stamped("signed6.exe", "brand=R")
        size = len(whole)
        _, headers, _ = self.get(target, method="HEAD")
        etag, modified = headers["etag"], headers["last-modified"]
        cases = [
            # (request headers, status, body, Content-Range)
            ({"Range": "bytes=0-99"}, 206, whole[:100], f"bytes 0-99/{size}"),
            ({"Range": "bytes=100-"}, 206, whole[100:], f"bytes 100-{size - 1}/{size}"),
            ({"Range": "bytes=-100"}, 206, whole[-100:], f"bytes {size - 100}-{size - 1}/{size}"),
            ({"Range": f"bytes={size - 10}-{size * 2}"}, 206, whole[-10:], f"bytes {size - 10}-{size - 1}/{size}"),
            ({"Range": f"bytes=-{size * 2}"}, 206, whole, f"bytes 0-{size - 1}/{size}"),
            ({"Range": f"bytes={size}-"}, 416, None, f"bytes */{size}"),
            ({"Range": "bytes=-0"}, 416, None, f"bytes */{size}"),
            ({"Range": "bytes="}, 200, whole, None),
            ({"Range": "bytes=5-1"}, 200, whole, None),
            ({"Range": "bytes=0-1,5-6"}, 200, whole, None),
            ({"Range": "items=0-1"}, 200, whole, None),
            ({"Range": "bytes=0-99", "If-Range": etag}, 206, whole[:100], f"bytes 0-99/{size}"),
            ({"Range": "bytes=0-99", "If-Range": modified}, 200, whole, None),  # a date is never strong
            ({"Range": "bytes=0-99", "If-Range": '"another"'}, 200, whole, None),
            ({"If-None-Match": etag}, 304, b"", None),
            ({"If-None-Match": f'"x", W/{etag}'}, 304, b"", None),
            ({"If-None-Match": "*"}, 304, b"", None),
            ({"If-None-Match": '"another"'}, 200, whole, None),
        ]
        for request, status, body, content_range in cases:
            with self.subTest(**request):
                got_status, got_headers, got_body = self.get(target, headers=request)
                self.assertEqual(status, got_status)
                if body is not None:
                    self.assertTrue(body == got_body, f"{len(body)} bytes expected, {len(got_body)} got")
                self.assertEqual(content_range, got_headers.get("content-range"))
                if status == 304:
                    self.assertEqual(etag, got_headers["etag"])

    def test_resumed_download_is_identical(self):
        target = "/signed7.exe?tag=resume%3D1"
        whole = self.get(target)[2]
        half = len(whole) // 2
        _, headers, rest = self.get(target, headers={"Range": f"bytes={half}-"})
        self.assertTrue(whole == whole[:half] + rest)
        out = os.path.join(self.fx.tmp, "resumed.exe")
        with open(out, "wb") as f:
            f.write(whole[:1000])
        subprocess.run(["curl", "-sS", "--fail", "-C", "-", "-o", out, f"http://127.0.0.1:{self.server.port}{target}"],
                       check=True, timeout=60)
        self.assertTrue(whole == read(out))

    def test_bad_requests(self):
        too_long = "t" * 65535
        cases = [
            # (method, raw target, status, body fragment)
            ("GET", "/../signed0.exe", 404, "no such file"),
            ("GET", "/..%2Fserved%2Fsigned0.exe", 404, ""),
            ("GET", "/%2e%2e%2foutside.exe", 404, ""),
            ("GET", "/..%5Csigned0.exe", 404, ""),
            ("GET", "/sub/inner.exe", 404, ""),
            ("GET", "/sub%2Finner.exe", 404, ""),
            ("GET", "/sub", 404, ""),
            ("GET", "/.hidden.exe", 404, ""),
            ("GET", "/%2Ehidden.exe", 404, ""),
            ("GET", "/signed0.exe%00.txt", 404, ""),
            ("GET", "/link.exe", 404, ""),
            ("GET", "/missing.exe", 404, ""),
            ("GET", "/", 404, ""),
            ("GET", "signed0.exe", 404, ""),
            ("GET", "/signed0.exe?tag=a%20b", 400, "blank"),
            ("GET", "/signed0.exe?tag=a%22b", 400, "double quote"),
            ("GET", "/signed0.exe?tag=a%00b", 400, "zero byte"),
            ("GET", "/signed0.exe?tag=", 400, "empty"),
            ("GET", "/signed0.exe?tag", 400, "empty"),
            ("GET", f"/signed0.exe?tag={too_long}", 400, "longer than 65,534 bytes"),
            ("GET", "/signed0.exe?tag=ab%2", 400, "percent-encoding is malformed"),
            ("GET", "/signed0.exe?tag=ab%zz", 400, "percent-encoding is malformed"),
            ("GET", "/signed0.exe?tag=a&tag=b", 400, "more than one tag"),
            ("GET", "/unsigned.exe?tag=a", 409, "unsigned.exe is not signed"),
            ("POST", "/signed0.exe", 405, "only GET and HEAD"),
            ("PUT", "/signed0.exe", 405, ""),
            ("DELETE", "/signed0.exe", 405, ""),
            ("GET", "/signed0.exe?tag=" + "%74" * 90000, 414, "--max-request-bytes 524288 allows"),
        ]
        for method, target, status, fragment in cases:
            with self.subTest(method=method, target=target[:60]):
                got_status, headers, body = exchange(self.server, target, method=method)
                self.assertEqual(status, got_status, body[:200])
                self.assertIn(fragment.encode(), body)
                if status == 405:
                    self.assertEqual("GET, HEAD", headers["allow"])
        # Another method is answered before its body, which is never read.
        status, headers, _ = exchange(self.server, None, raw=b"POST /signed0.exe HTTP/1.1\r\nHost: x\r\n"
                                      b"Content-Length: 100000000\r\n\r\n", timeout=10)
        self.assertEqual((405, "close"), (status, headers.get("connection")))
        status, _, _ = exchange(self.server, "/signed0.exe", headers={"X-Long": "y" * 600000})
        self.assertEqual(431, status)
        status, _, _ = exchange(self.server, "/signed0.exe", headers={f"X-{i}": "y" * 20 for i in range(20000)})
        self.assertEqual(431, status)
        self.assertEqual(200, exchange(self.server, "/healthz")[0])

    def test_access_log_has_a_combined_line_per_request(self):
        marker = "logged%3D" + str(time.monotonic_ns())
        self.get(f"/signed0.exe?tag={marker}", headers={"Referer": "http://example.test/x", "User-Agent": "probe/1"})
        # A field's quotes and backslashes are escaped by a backslash, control
        # bytes (C1 too, alone or in UTF-8) and bytes that are not UTF-8 as
        # \xNN: a client cannot end a field, forge a line or drive a terminal.
        exchange(self.server, f"/healthz?{marker}", headers={"User-Agent": 'probe\x1b[2J"x\\\x9b1m\xc2\x85\xe9'})
        lines = [
            (r'^127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
             r'"GET /signed0\.exe\?tag=' + re.escape(marker) + r' HTTP/1\.1" 200 \d+ '
             r'"http://example\.test/x" "probe/1"$'),
            (r'"GET /healthz\?' + re.escape(marker) + r' HTTP/1\.1" 200 \d+ "-" '
             + re.escape(r'"probe\x1b[2J\"x\\\x9b1m\xc2\x85\xe9"') + "$"),
        ]
        deadline = time.monotonic() + 10
        for pattern in lines:
            while not any(re.search(pattern, line) for line in self.server.access_log()):
                self.assertLess(time.monotonic(), deadline, f"no access log line {pattern}: {self.server.access_log()[-3:]}")
                time.sleep(0.05)


class PaddingFormServeTest(unittest.TestCase):
    """--tag-form padding: the form for installers whose stub predates the
    certificate form, from the same files."""

    @classmethod
    def setUpClass(cls):
        cls.fx = shared_fixture()
        cls.server = Server(cls.fx.dir, "--threads", "2", "--tag-form", "padding", "--max-request-bytes", LONGEST_TAGS)

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0

    def test_bytes_equal_the_tag_command_in_the_padding_form(self):
        names = ["signed0.exe", "signed3.exe", self.fx.tagged, self.fx.tagged_padding]
        for name in names:
            for tag in IDENTITY_TAGS:
                if len(tag) > 1000 and name == "signed3.exe":
                    continue
                with self.subTest(name=name, tag=tag[:40]):
                    status, headers, body = exchange(self.server, f"/{name}?tag={quote(tag)}")
                    self.assertEqual(200, status)
                    self.assertTrue(self.fx.stamped(name, tag, "padding") == body)

    def test_the_padding_form_says_which_files_it_cannot_stamp(self):
        text = self.server.startup_text()
        self.assertRegex(text, r"serving signed0\.exe \(\d+ bytes\), tags stamped in the padding form")
        self.assertRegex(text, r"signed5\.exe \(\d+ bytes\) untagged only: .*8n \+ 5")
        status, _, body = exchange(self.server, "/signed5.exe?tag=a")
        self.assertEqual(409, status)
        self.assertIn(b"8n + 5", body)

    def test_entity_tags_differ_from_the_certificate_form(self):
        certificate = Server(self.fx.dir, "--threads", "1")
        try:
            padding_tag = exchange(self.server, "/signed0.exe?tag=a", method="HEAD")[1]["etag"]
            certificate_tag = exchange(certificate, "/signed0.exe?tag=a", method="HEAD")[1]["etag"]
            plain = [exchange(s, "/signed0.exe", method="HEAD")[1]["etag"] for s in (self.server, certificate)]
        finally:
            self.assertEqual(0, certificate.stop())
        self.assertNotEqual(padding_tag, certificate_tag, "other bytes, another entity tag")
        self.assertEqual(plain[0], plain[1], "the file as it is: the same bytes")


class ChangingFilesTest(unittest.TestCase):
    """Each test has its own server over its own copy of the files."""

    @classmethod
    def setUpClass(cls):
        cls.fx = Fixture()

    @classmethod
    def tearDownClass(cls):
        cls.fx.close()

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.fx.tmp)
        for name in ["signed0.exe", "signed1.exe", self.fx.big]:
            shutil.copy(self.fx.path(name), os.path.join(self.dir, name))
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()

    def serve(self, *args):
        server = Server(self.dir, *args)
        self.servers.append(server)
        return server

    def test_release_renamed_over_a_download_under_way(self):
        server = self.serve()
        target = f"/{self.fx.big}?tag=old%3D1"
        old = self.fx.stamped(self.fx.big, "old=1")
        slow = SlowDownload(server, target)
        # The new release: the same installer signed again, so other bytes.
        new_path = os.path.join(self.dir, ".incoming")
        self.fx.signer.sign(self.fx.path(self.fx.big), new_path, "a new release")
        os.replace(new_path, os.path.join(self.dir, self.fx.big))
        status, _, fresh = exchange(server, target)
        self.assertEqual(200, status)
        self.assertTrue(fresh != old)
        expected_new = stamped(os.path.join(self.dir, self.fx.big), "old=1", self.fx.tmp)
        self.assertTrue(expected_new == fresh, "a new request gets the new release")
        status, _, body = slow.finish()
        self.assertEqual(200, status)
        self.assertTrue(old == body, "the download under way ends with the bytes it began with")

    def test_file_deleted_while_served(self):
        server = self.serve()
        target = f"/{self.fx.big}?tag=gone"
        expected = self.fx.stamped(self.fx.big, "gone")
        slow = SlowDownload(server, target)
        os.unlink(os.path.join(self.dir, self.fx.big))
        self.assertEqual(404, exchange(server, target)[0])
        status, _, body = slow.finish()
        self.assertEqual(200, status)
        self.assertTrue(expected == body)

    def test_file_rewritten_in_place_while_served(self):
        # What the README warns against (`cp new.exe Setup.exe` truncates
        # in place) must cost the requests of the moment, never the server:
        # a file cut short under a mapping faults on the pages past its end.
        # The library sometimes takes the short write that the fault causes
        # for a full socket and waits for room that never comes: the idle
        # timeout then drops that download, still short.
        server = self.serve("--threads", "2", "--idle-timeout", "2")
        path = os.path.join(self.dir, self.fx.big)
        data = bytearray(read(path))
        # A checksum other than 0 makes the server compute it afresh, reading
        # every page of each new version, so the truncations below land
        # mid-read (a checksum of 0 is kept as it is, without a read).
        checksum = int.from_bytes(data[0x3C:0x40], "little") + 24 + 64
        data[checksum:checksum + 4] = b"\1\0\0\0"
        with open(path, "wb") as f:
            f.write(data)
        slow = SlowDownload(server, f"/{self.fx.big}?tag=cut")
        os.truncate(path, 4096)
        status, headers, body = slow.finish()
        self.assertEqual(200, status)
        self.assertLess(len(body), int(headers["content-length"]), "the cut download ends short, not padded")
        stop = time.monotonic() + 4

        def rewrite():
            with open(path, "r+b") as f:
                while time.monotonic() < stop and server.process.poll() is None:
                    f.truncate(0)
                    f.seek(0)  # as cp does: the new bytes from the start, not after a hole
                    f.write(data)
                    f.flush()

        writer = threading.Thread(target=rewrite)
        writer.start()
        try:
            while time.monotonic() < stop and server.process.poll() is None:
                with server.connect(5) as s:
                    s.sendall(f"HEAD /{self.fx.big}?tag=x HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                    s.recv(4096)
        except OSError:
            pass  # the server went away: said below
        finally:
            writer.join()
        self.assertIsNone(server.process.poll(), "the server died: " + server.startup_text()[-300:])
        self.assertEqual(200, exchange(server, "/signed0.exe?tag=after")[0])

    def test_deleted_and_replaced_files_are_let_go(self):
        # A release deleted (or renamed over) and never asked for again must
        # not keep its mapping, and so its disk space, for the server's life.
        server = self.serve("--sweep-seconds", "0.05")
        for name in ["signed0.exe", "signed1.exe"]:
            self.assertEqual(200, exchange(server, f"/{name}?tag=held", method="HEAD")[0])
        os.unlink(os.path.join(self.dir, "signed0.exe"))
        shutil.copy(self.fx.path("signed2.exe"), os.path.join(self.dir, ".new"))
        os.replace(os.path.join(self.dir, ".new"), os.path.join(self.dir, "signed1.exe"))

        def held():
            with open(f"/proc/{server.process.pid}/maps") as f:
                return [line for line in f if self.dir in line and line.rstrip().endswith("(deleted)")]

        deadline = time.monotonic() + 15
        while held():
            self.assertLess(time.monotonic(), deadline, "still mapped: " + "".join(held()))
            time.sleep(0.1)
        self.assertEqual(404, exchange(server, "/signed0.exe")[0])
        self.assertTrue(read(self.fx.path("signed2.exe")) == exchange(server, "/signed1.exe")[2])

    def test_clients_that_leave_mid_download_leak_nothing(self):
        # Descriptors are counted: no background compression, whose piece
        # files come and go on a schedule of their own.
        server = self.serve("--threads", "2", "--encodings", "identity")
        target = f"/{self.fx.big}?tag=leave"
        expected = self.fx.stamped(self.fx.big, "leave")
        start = server.fd_count()  # before any connection, so none is still closing
        self.assertEqual(200, exchange(server, target)[0])
        for _ in range(20):
            slow = SlowDownload(server, target)
            slow.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")  # reset
            slow.socket.close()
        status, _, body = exchange(server, target)
        self.assertEqual(200, status)
        self.assertTrue(expected == body, "the others are still served")
        deadline = time.monotonic() + 20
        while server.fd_count() != start:
            self.assertLess(time.monotonic(), deadline, f"{server.fd_count()} descriptors open, {start} at the start")
            time.sleep(0.05)

    def test_connections_past_the_limit_are_refused_and_the_others_served(self):
        server = self.serve("--max-connections", "100", "--threads", "2")
        target = "/signed1.exe?tag=many"
        expected = self.fx.stamped("signed1.exe", "many")
        selector = selectors.DefaultSelector()
        sockets = []
        for _ in range(500):
            s = socket.socket()
            s.settimeout(10)
            s.connect(("127.0.0.1", server.port))
            sockets.append(s)
        received = {}
        for s in sockets:
            try:
                s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            except OSError:
                continue
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ)
            received[s] = b""
        deadline = time.monotonic() + 60
        while selector.get_map() and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                try:
                    chunk = key.fileobj.recv(1 << 16)
                except (ConnectionResetError, BlockingIOError):
                    chunk = b""
                if chunk:
                    received[key.fileobj] += chunk
                else:
                    selector.unregister(key.fileobj)
        self.assertFalse(selector.get_map(), "some downloads did not end within 60 s")
        complete = 0
        for s, data in received.items():
            s.close()
            if data:
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:100])
                self.assertTrue(expected == body, "a served download is cut or corrupt")
                complete += 1
        self.assertGreaterEqual(complete, 100)
        self.assertLess(complete, 500, "no connection was refused")
        self.assertEqual(200, exchange(server, "/healthz")[0])

    def test_idle_clients_are_dropped(self):
        server = self.serve("--idle-timeout", "1")
        with server.connect() as s:
            s.sendall(b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\n")  # and never the end of the headers
            started = time.monotonic()
            self.assertEqual(b"", s.recv(100))
            self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(200, exchange(server, "/healthz")[0])

    def test_clients_that_read_nothing_are_dropped(self):
        server = self.serve("--idle-timeout", "1", "--encodings", "identity")  # descriptors counted, as above
        start = server.fd_count()  # before any connection, so none is still closing
        slow = SlowDownload(server, f"/{self.fx.big}?tag=stalled")  # then reads nothing
        deadline = time.monotonic() + 20
        while server.fd_count() != start:
            self.assertLess(time.monotonic(), deadline, "a client that reads nothing is still served")
            time.sleep(0.05)
        status, headers, body = slow.finish()
        self.assertEqual(200, status)
        self.assertLess(len(body), int(headers["content-length"]), "the stalled download was cut")

    def test_keep_alive_answers_requests_in_turn(self):
        server = self.serve()
        expected = self.fx.stamped("signed0.exe", "k")
        with server.connect() as s:
            for _ in range(3):
                s.sendall(b"GET /signed0.exe?tag=k HTTP/1.1\r\nHost: x\r\n\r\n")
                data = b""
                while b"\r\n\r\n" not in data:
                    data += s.recv(1 << 16)
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:40])
                self.assertNotIn(b"Connection: close", head)
                while len(body) < len(expected):
                    chunk = s.recv(1 << 16)
                    self.assertTrue(chunk, "the connection closed mid-body")
                    body += chunk
                self.assertTrue(expected == body)

    def test_tag_pattern_allows_only_the_issued_tags(self):
        server = self.serve("--tag-pattern", "brand=[A-Z]{2,8}(&lang=[a-z]{2})?")
        for tag, status in [("brand=ABC", 200), ("brand=ABC&lang=en", 200), ("brand=abc", 403),
                            ("xbrand=ABC", 403), ("brand=ABC&lang=eng", 403), ("a b", 400)]:
            with self.subTest(tag=tag):
                got, _, body = exchange(server, f"/signed0.exe?tag={quote(tag)}")
                self.assertEqual(status, got, body)
                if status == 200:
                    self.assertTrue(self.fx.stamped("signed0.exe", tag) == body)

    def test_cache_control_is_the_deployment_s(self):
        server = self.serve("--cache-control", "private, max-age=60")
        status, headers, _ = exchange(server, "/signed0.exe?tag=c", method="HEAD")
        self.assertEqual((200, "private, max-age=60"), (status, headers["cache-control"]))
        status, headers, _ = exchange(server, "/signed0.exe?tag=a%20b")
        self.assertEqual((400, "no-store"), (status, headers["cache-control"]), "refusals are never kept")

    def test_sigterm_finishes_downloads_under_way(self):
        server = self.serve("--drain-seconds", "30")
        target = f"/{self.fx.big}?tag=drain"
        slow = SlowDownload(server, target)
        server.process.send_signal(15)
        deadline = time.monotonic() + 10
        while True:  # new connections are refused once the listener closes
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=1):
                    pass
            except OSError:
                break
            self.assertLess(time.monotonic(), deadline, "still accepting after SIGTERM")
            time.sleep(0.05)
        status, _, body = slow.finish()
        self.assertEqual(200, status)
        self.assertTrue(self.fx.stamped(self.fx.big, "drain") == body)
        self.assertEqual(0, server.stop())

    def test_startup_errors(self):
        server = self.serve()
        cases = [
            (["serve", os.path.join(self.dir, "missing"), "--listen", "127.0.0.1:0"], 1, "cannot serve"),
            (["serve", os.path.join(self.dir, "signed0.exe"), "--listen", "127.0.0.1:0"], 1, "cannot serve"),
            (["serve", self.dir, "--listen", f"127.0.0.1:{server.port}"], 1, "Address already in use"),
            (["serve", self.dir, "--listen", "nowhere"], 1, "ADDR:PORT"),
            (["serve", self.dir, "--listen", "127.0.0.1:99999"], 1, "port from 0 to 65535"),
            (["serve", self.dir, "--listen", "127.0.0.1:+80"], 1, "port from 0 to 65535"),
            (["serve", self.dir, "--idle-timeout", "0"], 2, "--idle-timeout must be at least 1"),
            (["serve", self.dir, "--cache-control", "public\r\nX-Injected: 1"], 2, "--cache-control must be one line"),
            (["serve", self.dir, "--threads", "many"], 2, "needs a number"),
            (["serve", self.dir, "--threads", "1025"], 2, "--threads must be at most 1024"),
            (["serve", self.dir, "--max-request-bytes", "4095"], 2, "--max-request-bytes must be at least 4096"),
            (["serve", self.dir, "--max-connections", "99999999999999999999999"], 2, "must be at most 1000000"),
            (["serve", self.dir, "--sweep-seconds", "0"], 2, "--sweep-seconds must be at least 0.001"),
            (["serve", self.dir, "--sweep-seconds", "0.0001"], 2, "--sweep-seconds needs a number of seconds"),
            (["serve", self.dir, "--sweep-seconds", "3601"], 2, "--sweep-seconds must be at most 3600"),
            (["serve", self.dir, "--tag-pattern", "("], 2, "--tag-pattern"),
            (["serve", self.dir, "--tag-pattern", "(.*){1,1000}"], 2, "more than 1000"),
            (["serve", self.dir, "--tag-pattern", ""], 2, "the pattern is empty"),
            (["serve", self.dir, "--tag-pattern", "a", "--tag-pattern-file", self.dir], 2, "cannot be given together"),
            (["serve", self.dir, "--tag-pattern-file", self.dir], 2, "not a regular file"),
            (["serve", self.dir, "--tag-pattern-file", os.path.join(self.dir, "none")], 2, "No such file"),
            (["serve", self.dir, "--header-timeout", "0"], 2, "--header-timeout must be at least 1"),
            (["serve", self.dir, "--max-connections-per-client", "x"], 2, "needs a number"),
            (["serve"], 2, "one directory"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args[1:]):
                result = subprocess.run([STUBTOOL, *args], capture_output=True, text=True, timeout=20)
                self.assertEqual(code, result.returncode, result.stderr)
                self.assertIn(message, result.stderr)
                if code == 1:
                    self.assertEqual(1, len(result.stderr.splitlines()), result.stderr)


if __name__ == "__main__":
    unittest.main()
