"""stubtool serve as operators run it: the metrics page read by
prometheus_client's parser, entity tags that two origins agree on, the
listening socket and readiness handed over the way systemd hands them, and
the units in deploy/systemd/ checked by systemd-analyze, their system-call
filter against the calls a traced server makes.

Run by CTest with Debian's python3, with the environment of test_stubtool.
"""
import hashlib
import http.client
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

from support.serve_support import STUBTOOL, Server, SlowDownload, exchange
from support.stubtool_support import Product, Signer, blob_length, pack, read, stamped

VERSION = os.environ["EXESTUB_VERSION"]
SANITIZER = os.environ.get("EXESTUB_SANITIZER", "")  # set by the sanitizer builds
MAN_PAGE = os.environ["STUBTOOL_MAN"]
UNITS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy", "systemd")
NGINX_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy", "nginx",
                            "stubtool-serve.conf")


def sha(data):
    return hashlib.sha256(data).hexdigest()[:32]


class Installers:
    """Signed installers that take a tag: `setup.exe`, the same signed again
    (other bytes), a larger one; and an unsigned one."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp()
        self.signer = Signer(self.tmp)
        product = Product(self.tmp)
        self.unsigned = pack(os.path.join(self.tmp, "packed.exe"), product.dir)
        self.signed = self.sign(self.unsigned, "setup.exe", "first")
        self.resigned = self.sign(self.unsigned, "setup2.exe", "second")
        big_product = os.path.join(self.tmp, "big_product")
        os.makedirs(big_product)
        with open(os.path.join(big_product, "data.bin"), "wb") as f:
            f.write(os.urandom(8 << 20))
        big_unsigned = pack(os.path.join(self.tmp, "big_packed.exe"), big_product)
        self.big = self.sign(big_unsigned, "big.exe", "big")

    def sign(self, source, name, description):
        """Signed with a description of its own (so other bytes than another
        file's) whose blob length lets the file carry a tag."""
        target = os.path.join(self.tmp, name)
        for n in range(1, 9):
            self.signer.sign(source, target, description + "x" * n)
            if blob_length(target) % 8 != 5:
                return target
        raise RuntimeError("every description gave a blob of 8n + 5 bytes")

    def served(self, files):
        """A new directory holding copies: {name in it: source path}."""
        folder = tempfile.mkdtemp(dir=self.tmp)
        for name, source in files.items():
            shutil.copy(source, os.path.join(folder, name))
        return folder

    def close(self):
        shutil.rmtree(self.tmp)


def setUpModule():
    global FILES
    FILES = Installers()


def tearDownModule():
    FILES.close()


class Origin:
    """A server known by its port only, for exchange()."""

    def __init__(self, port):
        self.port = port

    def connect(self, timeout=20, source="127.0.0.1"):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout, source_address=(source, 0))


def metrics_port(server):
    found = re.search(r"metrics on 127\.0\.0\.1:(\d+)", server.startup_text())
    assert found, server.startup_text()
    return int(found.group(1))


def scrape(port, method="GET", path="/metrics"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read().decode()
    finally:
        connection.close()


def parse(text):
    """({(sample name, frozenset of labels): value}, {family name: type}), by
    prometheus_client's parser, which raises on a malformed page."""
    samples, types = {}, {}
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for sample in family.samples:
            samples[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return samples, types


def value(samples, name, **labels):
    return samples[(name, frozenset(labels.items()))]


def wait_for(port, condition, what, seconds=20):
    """Scrapes until `condition(samples)` holds; the last samples."""
    deadline = time.monotonic() + seconds
    while True:
        samples, _ = parse(scrape(port)[2])
        if condition(samples):
            return samples
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not reached within {seconds} s; last page: {samples}")
        time.sleep(0.05)


def requests_total(samples):
    return sum(v for (name, _), v in samples.items() if name == "stubtool_serve_requests_total")


class MetricsTest(unittest.TestCase):
    def setUp(self):
        self.dir = FILES.served({"setup.exe": FILES.signed, "plain.exe": FILES.unsigned})
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            self.assertEqual(0, server.stop())

    def serve(self, *args, directory=None):
        server = Server(directory or self.dir, *args)
        self.servers.append(server)
        return server

    def test_counts_follow_the_requests_served(self):
        server = self.serve("--metrics-listen", "127.0.0.1:0", "--tag-pattern", "brand=[A-Z]+")
        port = metrics_port(server)
        tagged = "/setup.exe?tag=brand%3DA"
        etag = exchange(server, tagged, method="HEAD")[1]["etag"]
        requests = [
            # (method, target, headers, status)
            ("GET", tagged, {}, 200),
            ("GET", tagged, {"Range": "bytes=0-99"}, 206),
            ("GET", "/setup.exe", {}, 200),
            ("GET", tagged, {"If-None-Match": etag}, 304),
            ("GET", tagged, {"Range": "bytes=999999999-"}, 416),
            ("GET", "/setup.exe?tag=%zz", {}, 400),
            ("GET", "/setup.exe?tag=a%20b", {}, 400),
            ("GET", "/setup.exe?tag=lower", {}, 403),
            ("GET", "/plain.exe?tag=brand%3DA", {}, 409),
            ("GET", "/missing.exe", {}, 404),
            ("GET", "/setup.exe", {"Host": "second.example"}, 400),
            ("GET", "/healthz", {}, 200),
            ("HEAD", tagged, {}, 200),
            ("POST", "/setup.exe", {}, 405),
        ]
        sent = 0
        for method, target, headers, status in requests:
            got, _, body = exchange(server, target, method=method, headers=headers)
            self.assertEqual(status, got, (method, target, headers))
            sent += len(body)
        answered = len(requests) + 1  # and the HEAD that read the entity tag
        samples = wait_for(port, lambda s: requests_total(s) == answered and
                           value(s, "stubtool_serve_open_connections") == 0, "every request counted")
        by_class = {}
        for method, _, _, status in requests + [("HEAD", tagged, {}, 200)]:
            key = (method if method in ("GET", "HEAD") else "other", f"{status // 100}xx")
            by_class[key] = by_class.get(key, 0) + 1
        for method in ["GET", "HEAD", "other"]:
            for code in ["2xx", "3xx", "4xx", "5xx"]:
                with self.subTest(method=method, code=code):
                    self.assertEqual(by_class.get((method, code), 0),
                                     value(samples, "stubtool_serve_requests_total", method=method, code=code))
        self.assertEqual(sent, value(samples, "stubtool_serve_sent_bytes_total"))
        self.assertEqual(2, value(samples, "stubtool_serve_stamped_responses_total"))
        for reason in ["malformed_head", "malformed_query", "tag_refused", "tag_not_issued", "not_taggable"]:
            self.assertEqual(1, value(samples, "stubtool_serve_refusals_total", reason=reason), reason)
        self.assertEqual(0, value(samples, "stubtool_serve_refused_connections_total"))
        # Every answer has one latency, and no bucket holds fewer than the one below it.
        buckets = sorted(((float(dict(labels)["le"]), v) for (name, labels), v in samples.items()
                          if name == "stubtool_serve_first_byte_seconds_bucket"))
        self.assertEqual(float("inf"), buckets[-1][0])
        self.assertEqual([v for _, v in buckets], sorted(v for _, v in buckets))
        self.assertEqual(answered, buckets[-1][1])
        self.assertEqual(answered, value(samples, "stubtool_serve_first_byte_seconds_count"))
        self.assertGreater(value(samples, "stubtool_serve_first_byte_seconds_sum"), 0)
        self.assertEqual(2, value(samples, "stubtool_serve_mapped_files"))
        self.assertEqual(os.path.getsize(FILES.signed) + os.path.getsize(FILES.unsigned),
                         value(samples, "stubtool_serve_mapped_bytes"))

    def test_page_on_the_main_listener_by_default(self):
        server = self.serve()
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)  # one, kept alive
        pages = []
        for target in ["/metrics", "/healthz", "/metrics"]:
            connection.request("GET", target)
            response = connection.getresponse()
            body = response.read().decode()
            self.assertEqual(200, response.status, target)
            if target == "/metrics":
                self.assertEqual("text/plain; version=0.0.4; charset=utf-8", response.getheader("Content-Type"))
                self.assertEqual("no-store", response.getheader("Cache-Control"))
                pages.append(body)
        connection.close()
        first, types = parse(pages[0])
        second, _ = parse(pages[1])
        # On one connection each request is counted before the next is read.
        self.assertEqual(0, requests_total(first))
        self.assertEqual(2, value(second, "stubtool_serve_requests_total", method="GET", code="2xx"))
        self.assertEqual(1, value(second, "stubtool_serve_open_connections"))
        self.assertEqual(1, value(first, "stubtool_serve_build_info", version=VERSION,
                                  libmicrohttpd=dict(next(labels for (name, labels) in first
                                                          if name == "stubtool_serve_build_info"))["libmicrohttpd"]))
        self.assertEqual({"stubtool_serve_requests": "counter", "stubtool_serve_sent_bytes": "counter",
                          "stubtool_serve_stamped_responses": "counter", "stubtool_serve_refusals": "counter",
                          "stubtool_serve_open_connections": "gauge", "stubtool_serve_refused_connections": "counter",
                          "stubtool_serve_access_log_dropped_lines": "counter",
                          "stubtool_serve_first_byte_seconds": "histogram", "stubtool_serve_mapped_files": "gauge",
                          "stubtool_serve_mapped_bytes": "gauge", "stubtool_serve_build_info": "gauge",
                          # compressed downloads (docs/serve-compression.md)
                          "stubtool_serve_coded_responses": "counter", "stubtool_serve_coded_sent_bytes": "counter",
                          "stubtool_serve_piece_not_ready": "counter", "stubtool_serve_pieces_pending": "gauge",
                          "stubtool_serve_pieces_built": "counter", "stubtool_serve_pieces_reused": "counter",
                          "stubtool_serve_piece_build_seconds": "counter", "stubtool_serve_piece_bytes": "gauge"},
                         types)
        status, headers, body = exchange(server, "/metrics", method="HEAD")
        self.assertEqual((200, ""), (status, body.decode()))
        self.assertGreater(int(headers["content-length"]), 1000)

    def test_a_listener_of_their_own_or_none(self):
        server = self.serve("--metrics-listen", "127.0.0.1:0")
        port = metrics_port(server)
        self.assertEqual(404, exchange(server, "/metrics")[0], "moved off the main listener")
        cases = [("GET", "/metrics", 200), ("HEAD", "/metrics", 200), ("GET", "/healthz", 404),
                 ("GET", "/setup.exe", 404), ("POST", "/metrics", 405)]
        for method, path, status in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(status, scrape(port, method, path)[0])
        samples, _ = parse(scrape(port)[2])
        self.assertEqual(1, requests_total(samples), "the metrics listener's requests are not counted")

        off = self.serve("--metrics-listen", "off")
        self.assertEqual(404, exchange(off, "/metrics")[0])
        self.assertNotIn("metrics on", off.startup_text())

    def test_slow_clients_cannot_hold_the_metrics_listener(self):
        server = self.serve("--metrics-listen", "127.0.0.1:0", "--header-timeout", "1",
                            "--max-connections-per-client", "4")
        port = metrics_port(server)

        def trickler(source):
            s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
            s.sendall(b"GET /metrics HTTP/1.1\r\n")
            return s

        # One address holds no more than the cap: a fifth is closed at once,
        # and another address is served.
        held = [trickler("127.0.0.2") for _ in range(4)]
        with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=("127.0.0.2", 0)) as fifth:
            fifth.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                self.assertEqual(b"", fifth.recv(100), "a fifth connection from one address was served")
            except ConnectionResetError:
                pass
        self.assertEqual(200, scrape(port)[0])
        # Every place taken by heads trickled a byte at a time: each is cut
        # at the head's deadline, and a scrape gets through.
        held += [trickler(f"127.0.0.{3 + i // 4}") for i in range(12)]
        started = time.monotonic()
        served = False
        while not served and time.monotonic() - started < 8:
            for s in held:
                try:
                    s.send(b"X")
                except OSError:
                    pass
            try:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=0.5)
                connection.request("GET", "/metrics")
                served = connection.getresponse().status == 200
                connection.close()
            except (OSError, http.client.HTTPException):
                pass
        for s in held:
            s.close()
        self.assertTrue(served, "16 slow clients held the metrics listener")
        self.assertLess(time.monotonic() - started, 6)

    def test_open_connections_and_refusals_at_the_limit(self):
        server = self.serve("--max-connections", "3", "--metrics-listen", "127.0.0.1:0")
        port = metrics_port(server)
        held = [server.connect() for _ in range(3)]
        wait_for(port, lambda s: value(s, "stubtool_serve_open_connections") == 3, "three connections open")
        for _ in range(2):
            with server.connect() as extra:
                try:
                    self.assertEqual(b"", extra.recv(100), "a connection past the limit is closed at once")
                except ConnectionResetError:
                    pass
        samples = wait_for(port, lambda s: value(s, "stubtool_serve_refused_connections_total") == 2,
                           "two connections refused")
        self.assertEqual(3, value(samples, "stubtool_serve_open_connections"))
        for s in held:
            s.close()
        wait_for(port, lambda s: value(s, "stubtool_serve_open_connections") == 0, "every connection closed")

    def test_access_log_lines_dropped_are_counted(self):
        # Standard output a pipe that nobody reads: the log's queue fills and
        # its lines are dropped, while every request is still answered.
        read_end, write_end = os.pipe()
        # Room for heads of 100 KB (--max-request-bytes), so that few lines fill the queue.
        process = subprocess.Popen([STUBTOOL, "serve", self.dir, "--listen", "127.0.0.1:0", "--metrics-listen",
                                    "127.0.0.1:0", "--max-request-bytes", "262144"], stdout=write_end,
                                   stderr=subprocess.PIPE, text=True)
        os.close(write_end)
        try:
            errors = ""
            for line in process.stderr:
                errors += line
                if "listening on" in line:
                    break
            port, main = (int(p) for p in re.findall(r"on 127\.0\.0\.1:(\d+)", errors))
            agent = "a" * 100000  # 100 KB a line: 4 MiB of queue and the pipe fill within 60 lines
            for _ in range(80):
                self.assertEqual(200, exchange(Origin(main), "/healthz", headers={"User-Agent": agent})[0])
            # The 80 answers, each counted as a GET answered 2xx.
            get_2xx = ("stubtool_serve_requests_total", frozenset({("method", "GET"), ("code", "2xx")}))
            samples = wait_for(port, lambda s: s.get(get_2xx) == 80, "every request counted")
            self.assertGreater(value(samples, "stubtool_serve_access_log_dropped_lines_total"), 0)
        finally:
            process.send_signal(signal.SIGTERM)
            errors += process.communicate(timeout=30)[1]
            os.close(read_end)
        self.assertEqual(0, process.returncode, errors)
        self.assertRegex(errors, r"\d+ access log lines dropped")

    def test_mapped_files_include_those_downloads_still_send_from(self):
        directory = FILES.served({"setup.exe": FILES.signed, "big.exe": FILES.big})
        server = self.serve("--metrics-listen", "127.0.0.1:0", directory=directory)
        port = metrics_port(server)
        sizes = os.path.getsize(FILES.signed) + os.path.getsize(FILES.big)
        samples, _ = parse(scrape(port)[2])
        self.assertEqual(0, value(samples, "stubtool_serve_mapped_files"), "checked at start-up, then let go")
        for name in ["setup.exe", "big.exe"]:
            self.assertEqual(200, exchange(server, f"/{name}", method="HEAD")[0])
        samples, _ = parse(scrape(port)[2])
        self.assertEqual((2, sizes), (value(samples, "stubtool_serve_mapped_files"),
                                      value(samples, "stubtool_serve_mapped_bytes")))
        slow = SlowDownload(server, "/big.exe?tag=held")
        os.unlink(os.path.join(directory, "big.exe"))
        self.assertEqual(404, exchange(server, "/big.exe")[0])  # and the server lets go of it
        samples, _ = parse(scrape(port)[2])
        self.assertEqual(2, value(samples, "stubtool_serve_mapped_files"), "the download still holds its mapping")
        status, _, body = slow.finish()
        self.assertTrue((200, stamped(FILES.big, "held", FILES.tmp)) == (status, body))
        wait_for(port, lambda s: (value(s, "stubtool_serve_mapped_files"), value(s, "stubtool_serve_mapped_bytes"))
                 == (1, os.path.getsize(FILES.signed)), "the download's mapping released")

    def test_startup_errors(self):
        server = self.serve()
        cases = [
            (["--metrics-listen", "nowhere"], 1, "--metrics-listen needs ADDR:PORT, not nowhere"),
            (["--metrics-listen", f"127.0.0.1:{server.port}"], 1, "Address already in use"),
            (["--metrics-listen", "127.0.0.1:70000"], 1, "--metrics-listen needs ADDR:PORT with a port from 0"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                result = subprocess.run([STUBTOOL, "serve", self.dir, "--listen", "127.0.0.1:0", *args],
                                        capture_output=True, text=True, timeout=20)
                self.assertEqual(code, result.returncode, result.stderr)
                self.assertIn(message, result.stderr)
                lines = [line for line in result.stderr.splitlines() if not line.startswith("stubtool: serving ")]
                self.assertEqual(1, len(lines), result.stderr)


class EntityTagTest(unittest.TestCase):
    def setUp(self):
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            self.assertEqual(0, server.stop())

    def serve(self, directory):
        server = Server(directory)
        self.servers.append(server)
        return server

    def test_two_origins_agree_on_copies_of_a_file(self):
        first = FILES.served({"setup.exe": FILES.signed})
        second = FILES.served({"setup.exe": FILES.signed})
        os.utime(os.path.join(second, "setup.exe"), (1_000_000_000, 1_000_000_000))  # and another inode
        a, b = self.serve(first), self.serve(second)
        content = sha(read(FILES.signed))
        for target, expected in [("/setup.exe", f'"{content}"'),
                                 ("/setup.exe?tag=brand%3DA", f'"{content}-{sha(b"brand=A")}"')]:
            with self.subTest(target=target):
                etag = exchange(a, target, method="HEAD")[1]["etag"]
                self.assertEqual(expected, etag)
                self.assertEqual(etag, exchange(b, target, method="HEAD")[1]["etag"])
                # What one origin gave, the other honours: a revalidation, a resume.
                self.assertEqual(304, exchange(b, target, headers={"If-None-Match": etag})[0])
                status, headers, _ = exchange(b, target, headers={"Range": "bytes=10-19", "If-Range": etag})
                self.assertEqual((206, "bytes 10-19/"), (status, headers["content-range"][:12]))

    def test_other_bytes_give_another_tag_and_the_same_bytes_the_same(self):
        directory = FILES.served({"setup.exe": FILES.signed})
        server = self.serve(directory)
        path = os.path.join(directory, "setup.exe")
        target = "/setup.exe?tag=brand%3DA"
        old = exchange(server, target, method="HEAD")[1]["etag"]
        shutil.copy(FILES.resigned, os.path.join(directory, ".incoming"))
        os.replace(os.path.join(directory, ".incoming"), path)
        new = exchange(server, target, method="HEAD")[1]["etag"]
        self.assertEqual(f'"{sha(read(FILES.resigned))}-{sha(b"brand=A")}"', new)
        self.assertNotEqual(old, new)
        status, _, body = exchange(server, target, headers={"If-None-Match": old})
        self.assertTrue((200, stamped(FILES.resigned, "brand=A", FILES.tmp)) == (status, body))
        status, _, body = exchange(server, target, headers={"Range": "bytes=10-19", "If-Range": old})
        self.assertEqual(200, status)
        self.assertTrue(stamped(FILES.resigned, "brand=A", FILES.tmp) == body,
                        "a resume of the old file gets the new one whole")
        # A new time on the same bytes is a new version to the server, not to caches.
        os.utime(path, (2_000_000_000, 2_000_000_000))
        self.assertEqual(new, exchange(server, target, method="HEAD")[1]["etag"])


    def test_a_reload_gives_the_new_directory_s_files_their_own_tags(self):
        # A release directory swapped under a link: after SIGHUP a file with
        # other bytes under the same name has another tag, and the very same
        # file (a hard link in both) keeps its own, its check carried over.
        root = tempfile.mkdtemp(dir=FILES.tmp)
        first, second = os.path.join(root, "v1"), os.path.join(root, "v2")
        os.makedirs(first)
        os.makedirs(second)
        shutil.copy(FILES.signed, os.path.join(first, "setup.exe"))
        shutil.copy(FILES.resigned, os.path.join(second, "setup.exe"))
        shutil.copy(FILES.signed, os.path.join(first, "same.exe"))
        os.link(os.path.join(first, "same.exe"), os.path.join(second, "same.exe"))
        current = os.path.join(root, "current")
        os.symlink("v1", current)
        server = self.serve(current)

        def tags():
            return {name: exchange(server, f"/{name}?tag=t", method="HEAD")[1]["etag"]
                    for name in ["setup.exe", "same.exe"]}

        before = tags()
        os.symlink("v2", current + ".new")
        os.replace(current + ".new", current)
        server.process.send_signal(signal.SIGHUP)
        server.wait_for_error("reloaded")
        after = tags()
        self.assertEqual(f'"{sha(read(FILES.resigned))}-{sha(b"t")}"', after["setup.exe"])
        self.assertNotEqual(before["setup.exe"], after["setup.exe"])
        self.assertEqual(before["same.exe"], after["same.exe"])


class InheritedSocket:
    """stubtool serve started as systemd starts a socket-activated service:
    `source` (any object with a file descriptor) as descriptor 3, LISTEN_FDS
    and LISTEN_PID set to the server's own process id."""

    def __init__(self, directory, source, *args, env=None, pid="$$"):
        fd = source.fileno()
        environment = dict(os.environ, LISTEN_FDS="1")
        environment.update(env or {})
        # The shell's exec keeps its process id, which is the server's then.
        script = f'LISTEN_PID={pid}; export LISTEN_PID; exec "$@"'
        self.process = subprocess.Popen(["/bin/sh", "-c", script, "sh", STUBTOOL, "serve", directory, *args],
                                        env=environment, pass_fds=(3,), preexec_fn=lambda: os.dup2(fd, 3),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.errors = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stderr:
            self.errors.append(raw.decode(errors="replace"))
            self.lines.put(self.errors[-1])
        self.lines.put(None)

    def line_matching(self, pattern):
        while True:
            line = self.lines.get(timeout=20)
            if line is None:
                raise AssertionError("the server stopped: " + "".join(self.errors))
            found = re.search(pattern, line)
            if found:
                return found

    def stop(self):
        """SIGTERM unless it has ended, then the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=30)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.reader.join(timeout=10)
            self.process.stderr.close()
        if code != 0:  # what the server said, for the failure this makes
            sys.stderr.write(f"server exited with {code}; its standard error:\n" + "".join(self.errors)[-4000:])
        return code


def read_response(client):
    """(status, head, body) of the response on `client`, read to its end; the client closed."""
    data = b""
    while chunk := client.recv(1 << 16):
        data += chunk
    client.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), head, body


def listening_socket():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


class SocketActivationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = FILES.served({"setup.exe": FILES.signed})

    def test_serves_on_the_socket_it_is_given(self):
        # The test holds the listening socket as systemd does, across two
        # starts of the server.
        with listening_socket() as listener:
            port = listener.getsockname()[1]
            # A client that connects before the server is up waits in the socket's queue.
            early = socket.create_connection(("127.0.0.1", port), timeout=20)
            early.sendall(b"GET /setup.exe?tag=early HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            server = InheritedSocket(self.dir, listener)
            try:
                found = server.line_matching(r"listening on 127\.0\.0\.1:(\d+) \(socket from systemd\)$")
                self.assertEqual(port, int(found.group(1)))
                status, _, body = read_response(early)
                self.assertTrue((200, stamped(FILES.signed, "early", FILES.tmp)) == (status, body))
                self.assertEqual(200, exchange(Origin(port), "/healthz")[0])
            finally:
                self.assertEqual(0, server.stop())
            # Stopped, it leaves the socket listening: a client waits for the next start.
            waiting = socket.create_connection(("127.0.0.1", port), timeout=20)
            waiting.sendall(b"GET /setup.exe?tag=waited HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            server = InheritedSocket(self.dir, listener)
            try:
                status, _, body = read_response(waiting)
                self.assertTrue((200, stamped(FILES.signed, "waited", FILES.tmp)) == (status, body))
            finally:
                self.assertEqual(0, server.stop())

    def test_by_systemd_socket_activate(self):
        # systemd's own tool for running socket-activated services by hand:
        # it listens, and on the first connection starts the server with the
        # listening socket.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        process = subprocess.Popen(["systemd-socket-activate", "-l", f"127.0.0.1:{port}", STUBTOOL, "serve",
                                    self.dir], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while True:
                try:
                    client = socket.create_connection(("127.0.0.1", port), timeout=20)
                    break
                except ConnectionRefusedError:
                    self.assertLess(time.monotonic(), deadline, "systemd-socket-activate does not listen")
                    time.sleep(0.05)
            with client:
                client.sendall(b"GET /setup.exe?tag=activated HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                data = b""
                while chunk := client.recv(1 << 16):
                    data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:60])
            self.assertTrue(stamped(FILES.signed, "activated", FILES.tmp) == body)
        finally:
            process.send_signal(signal.SIGTERM)
            code = process.wait(timeout=30)
            errors = process.stderr.read().decode()
            process.stderr.close()
        self.assertEqual(0, code, errors)
        self.assertIn("(socket from systemd)", errors)

    def test_sockets_it_cannot_serve_on(self):
        folder = tempfile.mkdtemp(dir=FILES.tmp)
        unix_listener = socket.socket(socket.AF_UNIX)
        unix_listener.bind(os.path.join(folder, "sock"))
        unix_listener.listen(1)
        not_listening = socket.socket()
        not_listening.bind(("127.0.0.1", 0))
        sources = {
            "a listening socket": listening_socket(),
            "a file": open(os.path.join(folder, "file"), "w"),
            "a UDP socket": socket.socket(socket.AF_INET, socket.SOCK_DGRAM),
            "a Unix socket": unix_listener,
            "a bound socket not listening": not_listening,
        }
        cases = [
            # (source, environment, options, exit code, message)
            ("a listening socket", {"LISTEN_FDS": "2"}, [], 1, "systemd passed 2 sockets"),
            ("a listening socket", {"LISTEN_FDS": "1x"}, [], 1, "not a number of sockets"),
            ("a file", {}, [], 1, "is not a socket"),
            ("a UDP socket", {}, [], 1, "not a TCP socket"),
            ("a Unix socket", {}, [], 1, "not a TCP socket"),
            ("a bound socket not listening", {}, [], 1, "not listening (the socket unit must say Accept=no)"),
            ("a listening socket", {}, ["--listen", "127.0.0.1:0"], 2, "--listen cannot be given as well"),
        ]
        try:
            for source, env, options, code, message in cases:
                with self.subTest(source=source, env=env, options=options):
                    server = InheritedSocket(self.dir, sources[source], *options, env=env)
                    server.process.wait(timeout=20)
                    self.assertEqual(code, server.stop())
                    errors = [line for line in server.errors if not line.startswith("stubtool: serving ")]
                    self.assertIn(message, "".join(errors))
                    if code == 1:
                        self.assertEqual(1, len(errors), errors)
        finally:
            for source in sources.values():
                source.close()

    def test_variables_meant_for_another_process_are_ignored(self):
        with listening_socket() as listener:
            server = InheritedSocket(self.dir, listener, "--listen", "127.0.0.1:0", pid="1")
            try:
                found = server.line_matching(r"listening on 127\.0\.0\.1:(\d+)$")
                self.assertNotEqual(listener.getsockname()[1], int(found.group(1)))
            finally:
                self.assertEqual(0, server.stop())

    def test_ready_and_stopping_are_told_to_systemd(self):
        for address in ["path", "abstract"]:
            with self.subTest(address=address), socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
                if address == "path":
                    name = os.path.join(tempfile.mkdtemp(dir=FILES.tmp), "notify")
                    notify.bind(name)
                else:
                    name = "@stubtool-test-" + os.urandom(6).hex()
                    notify.bind("\0" + name[1:])
                notify.settimeout(20)
                with listening_socket() as listener:
                    port = listener.getsockname()[1]
                    server = InheritedSocket(self.dir, listener, env={"NOTIFY_SOCKET": name})
                try:
                    self.assertEqual(b"READY=1", notify.recv(100))
                    # Ready means listening, its files mapped and read: said on
                    # standard error before, which the reader thread may not have read yet.
                    server.line_matching(r"listening on ")
                    self.assertRegex("".join(server.errors), r"serving setup\.exe .*tags stamped")
                    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))
                    server.process.send_signal(signal.SIGTERM)
                    self.assertEqual(b"STOPPING=1", notify.recv(100))
                finally:
                    self.assertEqual(0, server.stop())


def unit_settings(path):
    """[(key, value)] of a unit file, in order, comments left out and lines
    ending in a backslash joined to the next."""
    settings = []
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")):
            key, _, value = line.partition("=")
            settings.append((key, value))
    return settings


def syscall_set(name, seen=None):
    """The system calls in a set of systemd's, nested sets expanded."""
    seen = seen if seen is not None else set()
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True, text=True,
                         check=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        entry = line.strip()
        if not entry or entry.startswith("#"):
            continue
        calls |= syscall_set(entry, seen) if entry.startswith("@") else {entry}
    return calls


class SystemdUnitTest(unittest.TestCase):
    """deploy/systemd/: stubtool-serve.service and stubtool-serve.socket."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.service = os.path.join(UNITS, "stubtool-serve.service")
        cls.socket = os.path.join(UNITS, "stubtool-serve.socket")
        # The units name the installed binary and manual page; here the built ones stand in.
        with open(cls.service) as f:
            text = f.read()
        assert text.count("ExecStart=/usr/bin/stubtool ") == 1
        cls.units = os.path.join(cls.tmp, "units")
        os.makedirs(cls.units)
        with open(os.path.join(cls.units, "stubtool-serve.service"), "w") as f:
            f.write(text.replace("ExecStart=/usr/bin/stubtool ", f"ExecStart={STUBTOOL} "))
        shutil.copy(cls.socket, cls.units)
        os.makedirs(os.path.join(cls.tmp, "man", "man1"))
        shutil.copy(MAN_PAGE, os.path.join(cls.tmp, "man", "man1"))
        cls.env = dict(os.environ, MANPATH=os.path.join(cls.tmp, "man"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def analyze(self, *args):
        return subprocess.run(["systemd-analyze", *args], capture_output=True, text=True, env=self.env,
                              cwd=self.units, timeout=60)

    def test_units_pass_systemd_analyze_verify(self):
        result = self.analyze("verify", "./stubtool-serve.service", "./stubtool-serve.socket")
        self.assertEqual((0, ""), (result.returncode, result.stderr))

    def test_security_exposure_is_ok_or_better(self):
        result = self.analyze("security", "--offline=true", "./stubtool-serve.service")
        found = re.search(r"Overall exposure level for stubtool-serve\.service: ([\d.]+) (\w+)", result.stdout)
        self.assertIsNotNone(found, result.stdout + result.stderr)
        print(f"\nsystemd-analyze security: {found.group(1)} {found.group(2)}")
        self.assertIn(found.group(2), ["OK", "SAFE", "PERFECT"])
        # 1.1, and 0.1 more for setpriority, taken back from @resources so that
        # the background compression runs at the lowest priority
        # (docs/serve-compression.md): a weaker unit is a regression.
        self.assertLessEqual(float(found.group(1)), 1.2, "a weaker unit is a regression")

    def test_settings_fit_the_server(self):
        service = unit_settings(self.service)
        settings = dict(service)
        command = settings["ExecStart"].split()
        directory = command[2]
        self.assertEqual(["/usr/bin/stubtool", "serve"], command[:2])
        # Socket activation hands the listening socket over: --listen would refuse it.
        self.assertNotIn("--listen", command)
        connections = int(command[command.index("--max-connections") + 1])
        self.assertGreaterEqual(int(settings["LimitNOFILE"]), connections + 64)
        # Behind nginx every connection comes from one address, which names
        # the client: trusted, the cap per client applies to the clients.
        self.assertEqual("127.0.0.1", command[command.index("--trusted-proxies") + 1])
        self.assertNotIn("--max-connections-per-client", command)
        self.assertIn(directory, settings["ReadOnlyPaths"].split())
        for key, expected in [("DynamicUser", "yes"), ("ProtectSystem", "strict"), ("NoNewPrivileges", "yes"),
                              ("PrivateTmp", "yes"), ("Restart", "on-failure"), ("Type", "notify"),
                              ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX")]:
            self.assertEqual(expected, settings[key], key)
        self.assertEqual(["@system-service", "~@privileged @resources", "setpriority"],
                         [v for k, v in service if k == "SystemCallFilter"])
        socket_settings = unit_settings(self.socket)
        listen = [v for k, v in socket_settings if k == "ListenStream"]
        self.assertEqual(["127.0.0.1:8080"], listen, "one socket, where the server listens by default")
        self.assertEqual("no", dict(socket_settings)["Accept"])
        with open(NGINX_CONFIG) as f:
            self.assertIn(f"server {listen[0]};", f.read(), "nginx proxies to where the units listen")

    @unittest.skipIf(SANITIZER, "a sanitizer's runtime makes system calls of its own")
    def test_system_calls_while_serving_pass_the_filter(self):
        # The unit's filter, as this systemd expands it, against every call a
        # traced server makes: start-up, downloads, metrics, a client that
        # leaves, a release replaced, the drain.
        filters = [v for k, v in unit_settings(self.service) if k == "SystemCallFilter"]
        allowed = set()
        for line in filters:
            deny = line.startswith("~")
            names = set()
            for entry in line.lstrip("~").split():
                names |= syscall_set(entry) if entry.startswith("@") else {entry}
            allowed = allowed - names if deny else allowed | names
        directory = FILES.served({"setup.exe": FILES.signed, "big.exe": FILES.big})
        trace = os.path.join(self.tmp, "trace")
        process = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, STUBTOOL, "serve", directory, "--listen",
                                    "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0", "--tag-pattern", "b=.*"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        errors = ""
        server_pid = None
        try:
            for line in process.stderr:
                errors += line
                if "listening on" in line:
                    break
            with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
                server_pid = int(f.read().split()[0])  # strace's one child: the server
            ports = [int(p) for p in re.findall(r"on 127\.0\.0\.1:(\d+)", errors)]
            self.assertEqual(2, len(ports), errors)
            metrics, main = ports
            origin = Origin(main)
            self.assertEqual(200, exchange(origin, "/setup.exe?tag=b%3D1")[0])
            etag = exchange(origin, "/setup.exe?tag=b%3D1", method="HEAD")[1]["etag"]
            self.assertEqual(304, exchange(origin, "/setup.exe?tag=b%3D1", headers={"If-None-Match": etag})[0])
            self.assertEqual(206, exchange(origin, "/setup.exe", headers={"Range": "bytes=5-"})[0])
            self.assertEqual(403, exchange(origin, "/setup.exe?tag=x")[0])
            self.assertEqual(200, scrape(metrics)[0])
            left = SlowDownload(origin, "/big.exe?tag=b%3D2")
            left.socket.close()
            shutil.copy(FILES.resigned, os.path.join(directory, ".new"))
            os.replace(os.path.join(directory, ".new"), os.path.join(directory, "setup.exe"))
            self.assertEqual(200, exchange(origin, "/setup.exe?tag=b%3D3")[0])
        finally:
            # The server, not strace, is told to stop; strace then ends with its exit code.
            os.kill(server_pid or process.pid, signal.SIGTERM)
            try:
                errors += process.communicate(timeout=60)[1]
            finally:
                if process.poll() is None:
                    process.kill()
                    process.communicate()
        self.assertEqual(0, process.returncode, errors)
        used, families, executable_writable = set(), set(), []
        with open(trace) as f:
            for line in f:
                call = re.match(r"^\d+\s+([a-z0-9_]+)\(", line)
                if call:
                    used.add(call.group(1))
                families.update(re.findall(r"\bsocket\((AF_\w+)", line))
                if re.search(r"\b(mmap|mprotect)\(.*PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE", line):
                    executable_writable.append(line)
        self.assertIn("epoll_wait", used, "the trace holds the server's calls")
        self.assertEqual(set(), used - allowed, "calls the unit's SystemCallFilter refuses")
        self.assertLessEqual(families, {"AF_INET", "AF_INET6", "AF_UNIX"}, "address families outside the unit's")
        self.assertEqual([], executable_writable, "MemoryDenyWriteExecute would refuse these")


if __name__ == "__main__":
    unittest.main()
