"""stubtool serve as an attacker and a careless operator meet it: a log
nobody reads, heads trickled one line at a time, resumes of a replaced
release, reloads, a directory that goes away, request framing a lenient
front end could desync, and the access log's accuracy. Each server is
started by its test on loopback and stops by itself.

Run by CTest with Debian's python3, with the environment of test_stubtool.
"""
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from support.serve_support import STUBTOOL, Server, SlowDownload, exchange, free_port, parse_response
from support.stubtool_support import read
from test_serve import Fixture, quote

STOP_AFTER_LIB = os.environ["STOP_AFTER_LIB"]

FX = None
# Under a sanitizer the server is several times slower and larger: time
# limits stretch, and memory is not measured.
SANITIZED = bool(os.environ.get("EXESTUB_SANITIZER"))
SLOW = 10 if SANITIZED else 1


def setUpModule():
    global FX
    FX = Fixture()


def tearDownModule():
    FX.close()


def raw_exchange(server, data, timeout=10, source="127.0.0.1"):
    """Sends `data` as it is and reads until the server closes; the bytes and
    whether it closed within `timeout`."""
    with server.connect(timeout, source) as s:
        s.sendall(data)
        received = b""
        try:
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    return received, True
                received += chunk
        except (socket.timeout, TimeoutError):
            return received, False
        except ConnectionResetError:
            return received, True


def statuses(data):
    return [int(m) for m in re.findall(rb"(?m)^HTTP/1\.[01] (\d{3}) ", data)]


def tcp_queues(local_port, remote_port):
    """(bytes written and not acknowledged, bytes received and not read) of
    the loopback TCP socket from `local_port` to `remote_port`."""
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if (int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16)) == (local_port, remote_port):
                tx, rx = fields[4].split(":")
                return int(tx, 16), int(rx, 16)
    return 0, 0


class FaultTest(unittest.TestCase):
    """Each test has its own server over its own copy of the files."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=FX.tmp)
        for name in ["signed0.exe", "signed1.exe", FX.big]:
            shutil.copy(FX.path(name), os.path.join(self.dir, name))
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()

    def serve(self, *args, directory=None, **kwargs):
        server = Server(directory or self.dir, *args, **kwargs)
        self.servers.append(server)
        return server

    def log_line(self, server, pattern, timeout=10):
        """The access log line matching `pattern`, once it is written."""
        deadline = time.monotonic() + timeout
        while True:
            for line in server.access_log():
                if re.search(pattern, line):
                    return line
            self.assertLess(time.monotonic(), deadline, f"no log line matching {pattern!r}: "
                            + "\n".join(server.access_log()[-10:]))
            time.sleep(0.05)

    # 1: the access log never blocks serving.
    def test_a_log_nobody_reads_costs_lines_not_service(self):
        server = self.serve("--drain-seconds", "3", stdout=subprocess.PIPE)  # the pipe is never read
        agent = "a" * 8000
        for i in range(700):  # 5.6 MB of log lines: more than the pipe and the server's queue together hold
            status, _, _ = exchange(server, f"/signed0.exe?tag=n{i}", method="HEAD", headers={"User-Agent": agent},
                                    timeout=10)
            self.assertEqual(200, status)
        status, _, body = exchange(server, f"/{FX.big}?tag=after", timeout=10)
        self.assertEqual(200, status)
        self.assertTrue(FX.stamped(FX.big, "after") == body)
        started = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        self.assertEqual(0, server.process.wait(timeout=10 * SLOW))
        self.assertLess(time.monotonic() - started, 8 * SLOW)
        self.assertRegex(server.wait_for_error("stopped"), r"\d+ access log lines dropped")

    # 2: a deadline for the head, a cap per client, memory bounded.
    def test_a_head_trickled_line_by_line_is_cut_at_its_deadline(self):
        server = self.serve("--header-timeout", "2", "--idle-timeout", "30")
        with server.connect(10) as s:
            s.sendall(b"GET /signed0.exe HTTP/1.1\r\n")
            started = time.monotonic()
            closed = False
            for i in range(40 * SLOW):  # one line every 0.25 s, for up to 10 s
                try:
                    s.sendall(f"X-Trickle-{i}: {'y' * 100}\r\n".encode())
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                s.settimeout(0.25)
                try:
                    if s.recv(100) == b"":
                        closed = True
                        break
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    closed = True
                    break
            self.assertTrue(closed, "a trickled head outlived its deadline")
            self.assertLess(time.monotonic() - started, 6 * SLOW)
        self.log_line(server, r'"/signed0\.exe" 408 - "-" "-" header-timeout$')
        self.assertEqual(200, exchange(server, "/healthz?after")[0])
        self.log_line(server, r'"GET /healthz\?after HTTP/1\.1" 200 ')
        self.assertEqual(1, len([line for line in server.access_log() if '" 408 ' in line]), "one head, one line")

    def test_connections_from_one_address_are_capped(self):
        server = self.serve("--max-connections-per-client", "5")
        held = [server.connect(10) for _ in range(5)]
        for s in held:
            s.sendall(b"GET /signed0.exe HTTP/1.1\r\n")  # and nothing more
        with server.connect(10) as sixth:
            sixth.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                answer = sixth.recv(100)
            except ConnectionResetError:
                answer = b""
            self.assertEqual(b"", answer, "a sixth connection from the same address was served")
        self.assertEqual(200, exchange(server, "/healthz", source="127.0.0.2")[0], "another address is served")
        for s in held:
            s.close()

    def test_a_connection_closed_with_no_request_begun_is_no_request(self):
        # A proxy's idle keep-alive connection and a connection that never
        # sends are closed at the head's deadline, silently: no 408 line, no
        # 4xx in the metrics. A head begun and not finished still is a 408.
        server = self.serve("--header-timeout", "1", "--idle-timeout", "30")
        with server.connect(10) as kept, server.connect(10) as fresh, server.connect(10) as partial:
            kept.sendall(b"GET /healthz?kept HTTP/1.1\r\nHost: x\r\n\r\n")
            answer = b""
            while not answer.endswith(b"\r\n\r\nok\n"):
                chunk = kept.recv(1000)
                self.assertNotEqual(b"", chunk, "the kept-alive connection closed after its response")
                answer += chunk
            partial.sendall(b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\n")
            for name, s in [("kept", kept), ("fresh", fresh), ("partial", partial)]:
                s.settimeout(10 * SLOW)
                try:
                    self.assertEqual(b"", s.recv(1000), name)
                except ConnectionResetError:
                    pass
        self.log_line(server, r'"/signed0\.exe" 408 - "-" "-" header-timeout$')
        self.assertEqual(200, exchange(server, "/healthz?after")[0])
        self.log_line(server, r'"GET /healthz\?after HTTP/1\.1" 200 ')
        timeouts = [line for line in server.access_log() if '" 408 ' in line]
        self.assertEqual(1, len(timeouts), "\n".join(timeouts))
        page = exchange(server, "/metrics")[2].decode()
        failed = sum(float(m) for m in
                     re.findall(r'(?m)^stubtool_serve_requests_total\{[^}]*code="4xx"\} (\S+)$', page))
        self.assertEqual(1, failed, page)

    def test_behind_a_trusted_proxy_the_client_it_names_is_logged_and_capped(self):
        server = self.serve("--trusted-proxies", "127.0.0.1", "--max-connections-per-client", "2")

        def download(forwarded):
            """A download through the proxy, held in flight until closed."""
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            s.settimeout(20)
            s.connect(("127.0.0.1", server.port))
            s.sendall(f"GET /{FX.big} HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: {forwarded}\r\n\r\n".encode())
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 "))
            return s

        # Three connections from the proxy, past the cap of 2: the proxy's
        # connections count against --max-connections only.
        held = [download("198.51.100.1, 203.0.113.7"), download("203.0.113.7")]
        status, headers, _ = exchange(server, "/signed0.exe", headers={"X-Forwarded-For": "203.0.113.7"})
        self.assertEqual((429, "1"), (status, headers.get("retry-after")), "a third request of the same client")
        self.assertEqual(200, exchange(server, "/signed0.exe", headers={"X-Forwarded-For": "203.0.113.8"})[0])
        # Anyone else's header is not read: the peer is the client, capped.
        untrusted = [server.connect(10, source="127.0.0.2") for _ in range(2)]
        self.assertEqual(b"", raw_exchange(server, b"GET /healthz HTTP/1.1\r\nHost: x\r\n"
                                           b"X-Forwarded-For: 203.0.113.9\r\n\r\n", source="127.0.0.2")[0])
        for s in untrusted:
            s.close()
        deadline = time.monotonic() + 10 * SLOW
        while True:
            try:
                if exchange(server, "/healthz?untrusted", headers={"X-Forwarded-For": "203.0.113.9"},
                            source="127.0.0.2")[0] == 200:
                    break
            except (ConnectionResetError, IndexError):
                pass  # refused: the server has not seen the closes yet
            self.assertLess(time.monotonic(), deadline, "closed connections kept their address's places")
            time.sleep(0.05)
        # The client's places come back with its downloads' ends.
        for s in held:
            s.close()
        deadline = time.monotonic() + 10 * SLOW
        while exchange(server, "/signed0.exe?again", headers={"X-Forwarded-For": "203.0.113.7"})[0] != 200:
            self.assertLess(time.monotonic(), deadline, "the cut downloads kept their client's places")
            time.sleep(0.05)
        self.log_line(server, r'^203\.0\.113\.7 - - \[[^]]+\] "GET /signed0\.exe HTTP/1\.1" 429 \d+ "-" "-" '
                              r'via=127\.0\.0\.1$')
        self.log_line(server, r'^203\.0\.113\.8 - - \[[^]]+\] "GET /signed0\.exe HTTP/1\.1" 200 \d+ "-" "-" '
                              r'via=127\.0\.0\.1$')
        self.log_line(server, rf'^203\.0\.113\.7 - - \[[^]]+\] "GET /{re.escape(FX.big)} HTTP/1\.1" 200 \d+ '
                              r'"-" "-" \S+ via=127\.0\.0\.1$')
        self.log_line(server, r'^127\.0\.0\.2 - - \[[^]]+\] "GET /healthz\?untrusted HTTP/1\.1" 200 \d+ "-" "-"$')

    def test_descriptors_are_checked_at_start(self):
        # At start, the soft limit is raised to the hard one, or the server
        # refuses in one line.
        raised = self.serve("--max-connections", "200", prefix=("prlimit", "--nofile=64:4096"))
        self.assertRegex(read(f"/proc/{raised.process.pid}/limits").decode(), r"Max open files\s+4096\s+4096 ")
        refused = subprocess.run(["prlimit", "--nofile=64:128", STUBTOOL, "serve", self.dir, "--listen",
                                  "127.0.0.1:0", "--max-connections", "200"], capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(1, refused.returncode, refused.stderr)
        self.assertRegex(refused.stderr, r"^stubtool: --max-connections 200 with \d+ threads needs \d+ file "
                                         r"descriptors, and the limit is 128: [^\n]*\n$")

    @unittest.skipIf(SANITIZED, "the sanitizers' runtime opens files of its own (/proc/self/maps), and fails "
                                "when the process has no descriptor left")
    def test_running_out_of_descriptors_is_503_never_404(self):
        # Out of descriptors while serving (the limit lowered under it): a
        # file that is there is a 503 to try again, never a 404, and the
        # health stays.
        server = self.serve("--sweep-seconds", "3600")
        pid = server.process.pid
        limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        open_fds = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
        free = [fd for fd in range(len(open_fds) + 2) if fd not in open_fds]
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (free[1], limits[1]))  # one free: the connection's
        try:
            status, headers, body = exchange(server, "/signed1.exe")
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
        self.assertEqual((503, "1"), (status, headers.get("retry-after")), body)
        self.assertEqual(200, exchange(server, "/signed1.exe")[0])
        self.assertEqual(200, exchange(server, "/healthz")[0])

    # 3: a resume of a replaced release never splices two files.
    def test_a_resume_of_a_replaced_release_is_not_spliced(self):
        server = self.serve()
        target = "/signed0.exe?tag=r"
        path = os.path.join(self.dir, "signed0.exe")
        old = os.stat(path)
        _, headers, _ = exchange(server, target, method="HEAD")
        old_etag, old_date = headers["etag"], headers["last-modified"]
        # A new release renamed over the old name: other bytes.
        incoming = os.path.join(self.dir, ".incoming")
        shutil.copy(FX.path("signed1.exe"), incoming)
        os.utime(incoming, ns=(old.st_atime_ns, old.st_mtime_ns + 10 * 10**9))
        os.replace(incoming, path)
        new = FX.stamped("signed1.exe", "r")
        _, headers, _ = exchange(server, target, method="HEAD")
        new_etag, new_date = headers["etag"], headers["last-modified"]
        self.assertNotEqual(old_etag, new_etag)
        cases = [
            # (request headers, status, body)
            ({"Range": "bytes=100-", "If-Match": old_etag}, 412, None),
            ({"Range": "bytes=100-", "If-Match": f'"x", {new_etag}'}, 206, new[100:]),
            ({"Range": "bytes=100-", "If-Match": f"W/{new_etag}"}, 412, None),
            ({"Range": "bytes=100-", "If-Unmodified-Since": old_date}, 412, None),
            ({"Range": "bytes=100-", "If-Unmodified-Since": new_date}, 206, new[100:]),
            ({"Range": "bytes=100-", "If-Range": old_etag}, 200, new),
            ({"Range": "bytes=100-", "If-Range": new_etag}, 206, new[100:]),
            ({"Range": "bytes=100-", "If-Range": new_date}, 200, new),  # a date is never strong here
            ({"If-Modified-Since": new_date}, 304, b""),
            ({"If-Modified-Since": old_date}, 200, new),
            ({"If-Modified-Since": new_date, "If-None-Match": old_etag}, 200, new),
        ]
        for request, status, body in cases:
            with self.subTest(**request):
                got_status, got_headers, got_body = exchange(server, target, headers=request)
                self.assertEqual(status, got_status, got_body[:100])
                if body is not None:
                    self.assertTrue(body == got_body, f"{len(body)} bytes expected, {len(got_body)} got")
        # The same release with its time kept (cp -p): a date names both.
        kept = os.path.join(self.dir, ".kept")
        shutil.copy(FX.path("signed2.exe"), kept)
        now = os.stat(path)
        os.utime(kept, ns=(now.st_atime_ns, now.st_mtime_ns))
        os.replace(kept, path)
        third = FX.stamped("signed2.exe", "r")
        status, _, body = exchange(server, target, headers={"Range": "bytes=100-", "If-Range": new_date})
        self.assertEqual(200, status, "a date If-Range resumed into other bytes")
        self.assertTrue(third == body)
        # If-None-Match over two lines is one list.
        _, headers, _ = exchange(server, target, method="HEAD")
        data, _ = raw_exchange(server, f"GET {target} HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"other\"\r\n"
                               f"If-None-Match: {headers['etag']}\r\nConnection: close\r\n\r\n".encode())
        self.assertEqual([304], statuses(data))

    def test_a_rewrite_in_place_with_size_and_time_kept_is_a_new_version(self):
        server = self.serve()
        path = os.path.join(self.dir, "signed1.exe")
        before = os.stat(path)
        _, headers, old = exchange(server, "/signed1.exe")
        old_etag = headers["etag"]
        # Other bytes written over the old in place, the size and the
        # modification time kept: only the change time tells.
        with open(path, "r+b") as f:
            f.seek(len(old) // 2)
            f.write(bytes(b ^ 0xFF for b in old[len(old) // 2:len(old) // 2 + 64]))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        after = os.stat(path)
        self.assertEqual((before.st_size, before.st_mtime_ns), (after.st_size, after.st_mtime_ns))
        new = read(path)
        status, headers, body = exchange(server, "/signed1.exe", headers={"Range": "bytes=100-", "If-Range": old_etag})
        self.assertEqual(200, status, "a range of the new bytes under the old entity tag")
        self.assertTrue(new == body)
        self.assertNotEqual(old_etag, headers["etag"])
        self.assertEqual(412, exchange(server, "/signed1.exe", headers={"If-Match": old_etag})[0])

    # 4, 5, 10: SIGHUP reloads; /healthz tells a directory that went away.
    def test_sighup_reloads_while_a_download_goes_on(self):
        base = tempfile.mkdtemp(dir=FX.tmp)
        for version, source in [("v1", FX.big), ("v2", "signed1.exe")]:
            os.makedirs(os.path.join(base, version))
            shutil.copy(FX.path(source), os.path.join(base, version, "setup.exe"))
        os.symlink("v1", os.path.join(base, "current"))
        pattern = os.path.join(base, "pattern")
        with open(pattern, "w") as f:
            f.write("old=[0-9]+\n")
        server = self.serve("--tag-pattern-file", pattern, directory=os.path.join(base, "current"))
        v1 = FX.stamped(FX.big, "old=1")
        slow = SlowDownload(server, "/setup.exe?tag=old%3D1")
        # A new release, the operator's way: the link swapped in one rename.
        os.symlink("v2", os.path.join(base, "next"))
        os.replace(os.path.join(base, "next"), os.path.join(base, "current"))
        with open(pattern + ".new", "w") as f:
            f.write("new=[a-z]+\n")
        os.replace(pattern + ".new", pattern)
        server.process.send_signal(signal.SIGHUP)
        server.wait_for_error("reloaded")
        self.assertIsNone(server.process.poll(), "SIGHUP stopped the server")
        status, _, body = exchange(server, "/setup.exe?tag=new%3Dx")
        self.assertEqual(200, status)
        self.assertTrue(FX.stamped("signed1.exe", "new=x") == body, "the swapped link is served")
        self.assertEqual(403, exchange(server, "/setup.exe?tag=old%3D1")[0], "the new pattern holds")
        status, _, body = slow.finish()
        self.assertEqual(200, status)
        self.assertTrue(v1 == body, "the download under way ended with its own bytes")
        # A pattern that cannot be used keeps the one before, with one line.
        with open(pattern, "w") as f:
            f.write("(unclosed\n")
        errors_before = len(server.errors)
        server.process.send_signal(signal.SIGHUP)
        server.wait_for_error("keeping the pattern before")
        server.wait_for_error("reloaded", count=2)
        self.assertEqual(200, exchange(server, "/setup.exe?tag=new%3Dy")[0])
        complaints = [line for line in server.errors[errors_before:] if "pattern" in line]
        self.assertEqual(1, len(complaints), complaints)
        # The release served removed outright: nothing to serve, and /healthz says so.
        shutil.rmtree(os.path.join(base, "v2"))
        deadline = time.monotonic() + 10
        while exchange(server, "/healthz")[0] != 503:
            self.assertLess(time.monotonic(), deadline, "/healthz says 200 over a directory that is gone")
            time.sleep(0.1)
        self.assertIn(b"gone", exchange(server, "/healthz")[2])

    def test_healthz_says_when_nothing_can_be_served(self):
        empty = tempfile.mkdtemp(dir=FX.tmp)
        os.makedirs(os.path.join(empty, "sub"))
        shutil.copy(FX.path("signed0.exe"), os.path.join(empty, ".hidden.exe"))
        server = self.serve(directory=empty)
        status, _, body = exchange(server, "/healthz")
        self.assertEqual((503, b"nothing in the directory can be served\n"), (status, body))
        shutil.copy(FX.path("signed0.exe"), os.path.join(empty, "setup.exe"))
        deadline = time.monotonic() + 10
        while exchange(server, "/healthz")[0] != 200:
            self.assertLess(time.monotonic(), deadline, "/healthz did not see the new file")
            time.sleep(0.1)

    # 6: request framing.
    def test_framing_a_front_end_could_read_otherwise_is_refused_and_closed(self):
        server = self.serve("--idle-timeout", "30")
        smuggled = b"GET /signed1.exe?tag=EVIL HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            ("two lengths", b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: "
             + str(len(smuggled)).encode() + b"\r\n\r\n" + smuggled),
            ("length and chunked", b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled),
            ("chunked not last", b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled),
            ("no Host", b"GET /signed0.exe HTTP/1.1\r\n\r\n" + smuggled),
            ("two Hosts", b"GET /signed0.exe HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled),
            ("blank before the colon", b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\nX-A : 1\r\n\r\n" + smuggled),
            # A front end that ends a line at a bare CR reads a length here.
            ("bare CR", b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\nX-A: 1\rContent-Length: "
             + str(len(smuggled)).encode() + b"\r\n\r\n" + smuggled),
        ]
        for name, data in cases:
            with self.subTest(name):
                received, closed = raw_exchange(server, data, timeout=5)
                self.assertTrue(closed, "the connection was kept")
                self.assertEqual(400, statuses(received)[0], received[:300])
                self.assertNotIn(b"200 OK", received, "the bytes after the request were answered")
        self.assertFalse(any("EVIL" in line for line in server.access_log()), "a smuggled request was read")
        # A body trickled after a GET's head would outlive the head's deadline:
        # the request is answered at once and the connection closed.
        started = time.monotonic()
        received, closed = raw_exchange(server, b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\n"
                                        b"Content-Length: 1000000\r\n\r\nfirst bytes", timeout=5)
        self.assertTrue(closed, "a GET whose body never ends held its connection")
        self.assertEqual([200], statuses(received))
        self.assertLess(time.monotonic() - started, 4 * SLOW)
        # What stays allowed: one length, chunked alone, HTTP/1.0 without Host.
        for data in [b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
                     b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
                     b"\r\n3\r\nabc\r\n0\r\n\r\n",
                     b"GET /signed0.exe HTTP/1.0\r\n\r\n"]:
            received, _ = raw_exchange(server, data)
            self.assertEqual([200], statuses(received), received[:200])

    # 7: the log says what was sent, and logs what the library answers itself.
    def test_the_log_says_what_was_really_sent(self):
        server = self.serve("--idle-timeout", "2", "--max-request-bytes", "65536")
        size = len(FX.stamped(FX.big, "cut"))
        slow = SlowDownload(server, f"/{FX.big}?tag=cut", first=1 << 20)
        read_by_client = len(slow.data)
        slow.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")  # reset
        slow.socket.close()
        line = self.log_line(server, rf'"GET /{re.escape(FX.big)}\?tag=cut HTTP/1\.1" 200 \d+ "-" "-" \S+$')
        logged = int(line.split('" 200 ')[1].split()[0])
        self.assertLess(logged, size, "the planned size was logged for a cut download")
        self.assertGreaterEqual(logged, read_by_client - 1000)
        cases = [
            (b"GET /signed0.exe?" + b"a" * 70000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414, r'"-" 414 '),
            (b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 70000 + b"\r\n\r\n", 431,
             r'"/signed0\.exe" 431 '),
            # 0.9.75 does not say which status it sent for a request line
            # it could not read: such a line is logged as 400.
            (b"GET /signed0.exe HTTP/2.0\r\nHost: x\r\n\r\n", 505, r'"-" 400 '),
            (b"GET /signed0.exe\r\n\r\n", 400, r'"-" 400 '),
        ]
        for data, status, pattern in cases:
            with self.subTest(status=status, pattern=pattern):
                before = len(server.access_log())
                received, _ = raw_exchange(server, data, timeout=1)
                self.assertEqual(status, statuses(received)[0])
                deadline = time.monotonic() + 10
                while not any(re.search(pattern, line) for line in server.access_log()[before:]):
                    self.assertLess(time.monotonic(), deadline, f"no line for the library's {status}: "
                                    + "\n".join(server.access_log()[before:]))
                    time.sleep(0.05)
        with server.connect(10) as s:
            s.sendall(b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\n")  # then nothing, past the idle timeout
            self.assertEqual(b"", s.recv(100))
        self.log_line(server, r'"/signed0\.exe" 408 - "-" "-" timeout$')

    def test_a_download_read_in_part_is_logged_with_the_bytes_acknowledged(self):
        server = self.serve()
        size = os.path.getsize(os.path.join(self.dir, "signed0.exe"))
        # A small receive buffer: most of the response stays on the server's
        # side, in its socket's buffer, which holds it whole.
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(20)
        s.connect(("127.0.0.1", server.port))
        s.sendall(b"GET /signed0.exe?partial HTTP/1.1\r\nHost: x\r\n\r\n")
        data = s.recv(4096)
        mine = s.getsockname()[1]
        # The library calls the response complete once the kernel has taken it
        # all: its send queue and what reached this end hold the whole body.
        deadline = time.monotonic() + 20 * SLOW
        while tcp_queues(server.port, mine)[0] + tcp_queues(mine, server.port)[1] + len(data) < size:
            self.assertLess(time.monotonic(), deadline, "the server never handed the whole response over")
            time.sleep(0.02)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")  # reset, unread bytes lost
        s.close()
        line = self.log_line(server, r'"GET /signed0\.exe\?partial HTTP/1\.1" 200 ')
        logged = re.search(r'" 200 (\d+) "-" "-" cut$', line)
        self.assertIsNotNone(logged, line)
        self.assertLess(int(logged.group(1)), 64 << 10, "far more than the client could take was logged")
        self.assertGreaterEqual(int(logged.group(1)), len(data) - 1000)
        # Read whole, it is logged whole, as complete.
        self.assertEqual(200, exchange(server, "/signed0.exe?whole")[0])
        self.log_line(server, rf'"GET /signed0\.exe\?whole HTTP/1\.1" 200 {size} "-" "-"$')

    # Low: each small fault.
    def test_targets_that_were_misread(self):
        server = self.serve("--idle-timeout", "30")
        expected = FX.stamped("signed0.exe", "a")
        status, _, body = exchange(server, "http://origin.example/signed0.exe?tag=a")
        self.assertEqual(200, status, "the absolute form")
        self.assertTrue(expected == body)
        for target in [b"/signed0.exe\0x", b"/signed0.exe?tag=a\0zz", b"/signed0.exe\0.txt?tag=a"]:
            with self.subTest(target=target):
                received, _ = raw_exchange(server, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertEqual([400], statuses(received), received[:200])
        fields = "&".join("f=1" for _ in range(1500))  # within the default limit on a target
        started = time.monotonic()
        received, closed = raw_exchange(server, f"GET /signed0.exe?{fields}&tag=a HTTP/1.1\r\nHost: x\r\n"
                                        "Connection: close\r\n\r\n".encode(), timeout=5)
        self.assertTrue(closed)
        self.assertEqual(400, statuses(received)[0], "1,500 query fields got no answer")
        self.assertLess(time.monotonic() - started, 3 * SLOW)

    @unittest.skipIf(os.environ.get("EXESTUB_SANITIZER") == "thread",
                     "ThreadSanitizer's interceptors do not survive a stop inside the preloaded mmap")
    def test_files_are_checked_before_the_server_listens_and_a_reload_waits(self):
        shutil.copy(FX.path(FX.big), os.path.join(self.dir, "zz-big.exe"))
        port = free_port()
        env = dict(os.environ, LD_PRELOAD=STOP_AFTER_LIB, STOP_AFTER_MAPPING=os.path.join(self.dir, "zz-big.exe"))
        server = self.serve(listen=f"127.0.0.1:{port}", env=env, wait=False)
        deadline = time.monotonic() + 20 * SLOW
        while read(f"/proc/{server.process.pid}/stat").split(b")")[1].split()[0] != b"T":
            self.assertLess(time.monotonic(), deadline, "the server did not reach the check of zz-big.exe")
            time.sleep(0.02)
        # Stopped while it checks its files: nothing listens yet.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        # A reload asked for now (logrotate's kill -HUP) waits until the
        # server listens, and runs then: it never ends the start-up.
        server.process.send_signal(signal.SIGHUP)
        server.process.send_signal(signal.SIGCONT)
        server.wait_for_error(r"listening on 127\.0\.0\.1:", timeout=20 * SLOW)
        server.wait_for_error(r"^stubtool: reloaded ", timeout=20 * SLOW)
        self.assertIsNone(server.process.poll(), server.startup_text())
        text = server.startup_text()
        self.assertLess(text.index("listening on"), text.index("reloaded"))
        server.port = port
        self.assertEqual(200, exchange(server, "/zz-big.exe?tag=a", method="HEAD")[0])
        # A stop asked for then ends the start-up, cleanly.
        stopped = self.serve(listen=f"127.0.0.1:{free_port()}", env=env, wait=False)
        while read(f"/proc/{stopped.process.pid}/stat").split(b")")[1].split()[0] != b"T":
            self.assertLess(time.monotonic(), deadline, "the server did not reach the check of zz-big.exe")
            time.sleep(0.02)
        stopped.process.send_signal(signal.SIGTERM)
        stopped.process.send_signal(signal.SIGCONT)
        self.assertEqual(0, stopped.process.wait(timeout=20 * SLOW), stopped.startup_text())
        stopped.wait_for_error(r"^stubtool: stopped before listening$")
        self.assertNotIn("listening on", stopped.startup_text())

    def test_files_are_mapped_when_asked_for_and_let_go_past_a_bound(self):
        many = tempfile.mkdtemp(dir=FX.tmp)
        small = read(FX.path("signed0.exe"))[:4096]
        for i in range(1100):  # more than the server keeps mapped
            with open(os.path.join(many, f"f{i:04}.exe"), "wb") as f:
                f.write(small)
        # Mappings are counted: no background compression, which maps a file
        # while it compresses it.
        server = self.serve("--encodings", "identity", directory=many)

        def mapped():
            with open(f"/proc/{server.process.pid}/maps") as f:
                return sum(1 for line in f if many in line)

        self.assertEqual(0, mapped(), "files were left mapped at start-up")
        for i in range(1100):
            self.assertEqual(200, exchange(server, f"/f{i:04}.exe", method="HEAD")[0])
        self.assertLessEqual(mapped(), 1024)
        self.assertEqual(200, exchange(server, "/f0000.exe", method="HEAD")[0], "an unmapped file maps again")

    def test_a_second_signal_ends_the_drain_at_once(self):
        server = self.serve("--drain-seconds", "60")
        slow = SlowDownload(server, f"/{FX.big}?tag=drain")
        server.process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 10
        while True:  # draining: the listener is closed
            try:
                socket.create_connection(("127.0.0.1", server.port), timeout=1).close()
            except OSError:
                break
            self.assertLess(time.monotonic(), deadline, "still accepting after SIGTERM")
            time.sleep(0.05)
        started = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        self.assertEqual(0, server.process.wait(timeout=10 * SLOW))
        self.assertLess(time.monotonic() - started, 5 * SLOW)
        self.assertIn("at once", server.wait_for_error("stopped"))
        slow.socket.close()

    def test_a_directory_with_search_permission_only_is_served(self):
        served = tempfile.mkdtemp(dir=FX.tmp)
        shutil.copy(FX.path("signed0.exe"), os.path.join(served, "setup.exe"))
        os.chmod(os.path.join(served, "setup.exe"), 0o644)
        for path in [FX.tmp, served]:
            os.chmod(path, 0o711)
        prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        server = self.serve(directory=served, prefix=prefix, log_dir=os.path.join(self.dir, "logs711"))
        status, _, body = exchange(server, "/setup.exe?tag=x")
        self.assertEqual(200, status)
        self.assertTrue(FX.stamped("signed0.exe", "x") == body)
        self.assertEqual(200, exchange(server, "/healthz")[0])
        self.assertIn("cannot be listed", server.startup_text())

    def test_a_server_started_with_standard_output_closed_writes_its_log_nowhere_else(self):
        env = dict(os.environ)
        process = subprocess.Popen(f'exec "{STUBTOOL}" serve "{self.dir}" --listen 127.0.0.1:0 >&-', shell=True,
                                   stderr=subprocess.PIPE, env=env)
        try:
            line = process.stderr.readline().decode()
            while "listening" not in line:
                self.assertTrue(line, "the server stopped")
                line = process.stderr.readline().decode()
            port = int(re.search(r":(\d+)$", line.strip()).group(1))
            for _ in range(3):
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    data = b""
                    while chunk := s.recv(4096):
                        data += chunk
                status, _, body = parse_response(data)
                self.assertEqual((200, b"ok\n"), (status, body), "a log line went into a response")
        finally:
            process.terminate()
            self.assertEqual(0, process.wait(timeout=20 * SLOW))
            process.stderr.close()

    # A pathological --tag-pattern.
    def test_tag_patterns_are_matched_in_linear_time(self):
        result = subprocess.run([STUBTOOL, "serve", self.dir, "--listen", "127.0.0.1:0", "--tag-pattern",
                                 "(.{1,100}){1,100}"], capture_output=True, text=True, timeout=20)
        self.assertEqual(2, result.returncode)
        # One line says why (the usage text follows, as for any usage error).
        self.assertRegex(result.stderr.splitlines()[0], r"^stubtool: --tag-pattern .*(repetition|steps)")
        server = self.serve("--tag-pattern", "(.{1,10}){1,30}", "--threads", "2", "--max-request-bytes", "262144")
        started = time.monotonic()
        status, _, _ = exchange(server, "/signed0.exe?tag=" + "a" * 65534, timeout=30)
        self.assertEqual(403, status)
        self.assertLess(time.monotonic() - started, 2 * SLOW, "one long tag held a worker")
        self.assertEqual(200, exchange(server, "/signed0.exe?tag=" + "a" * 200)[0])


if __name__ == "__main__":
    unittest.main()
