"""stubtool serve's limits with its defaults: how long a request target may
be, and the server's own memory (RssAnon) under a thousand connections
that are kept alive, read slowly, or trickle their heads, bursts between
two sweeps of the connection guard included. Each server is started by its
test on loopback and stops by itself.

CTest runs this suite alone (RUN_SERIAL): its connections are many, and a
server starved of processor time by other suites would measure their load,
not its limits. The figures are the server's own resident anonymous memory,
sampled while the load lands, not after.

Run by CTest with Debian's python3, with the environment of test_stubtool.
"""
import os
import re
import shutil
import socket
import tempfile
import threading
import time
import unittest

from support.serve_support import Server, exchange
from test_serve import Fixture

FX = None
# Under a sanitizer the server is several times slower and larger: time
# limits stretch, and memory is not measured.
SANITIZED = bool(os.environ.get("EXESTUB_SANITIZER"))
SLOW = 10 if SANITIZED else 1
GOAL_KIB = 64 * 1024  # RssAnon


def setUpModule():
    global FX
    FX = Fixture()


def tearDownModule():
    FX.close()


def rss_anon_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"RssAnon:\s+(\d+) kB", f.read()).group(1))


class PeakMemory:
    """The highest RssAnon of a process, sampled every few milliseconds from
    start() to stop(), so that a peak between two sweeps is seen."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0, True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while self.running:
            try:
                self.peak = max(self.peak, rss_anon_kib(self.pid))
            except (OSError, AttributeError):
                return
            time.sleep(0.002)

    def stop(self):
        self.running = False
        self.thread.join(timeout=10)
        return self.peak


def open_connections(server, count, per_address=20):
    """`count` connections, `per_address` from each of 127.0.0.2, .3, ...,
    under the default cap per client."""
    sockets = []
    for i in range(count):
        s = socket.socket()
        s.bind((f"127.0.0.{2 + i // per_address}", 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", server.port))
        sockets.append(s)
    return sockets


def send_all_at_once(sockets, data, seconds=60):
    """`data` on every socket, interleaved, without waiting for answers; a
    socket the server cuts is dropped."""
    for s in sockets:
        s.setblocking(False)
    pending = {s: data for s in sockets}
    deadline = time.monotonic() + seconds
    while pending and time.monotonic() < deadline:
        for s in list(pending):
            try:
                sent = s.send(pending[s])
                pending[s] = pending[s][sent:]
                if not pending[s]:
                    del pending[s]
            except BlockingIOError:
                pass
            except OSError:
                del pending[s]


def read_head(s, timeout=20):
    """Reads one response head from a blocking socket; its status."""
    s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0


class LimitTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=FX.tmp)
        for name in ["signed0.exe", FX.big]:
            shutil.copy(FX.path(name), os.path.join(self.dir, name))
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()

    def serve(self, *args):
        server = Server(self.dir, *args)
        self.servers.append(server)
        return server

    def assertPeakUnderGoal(self, peak, what):
        if not SANITIZED:
            self.assertLessEqual(peak, GOAL_KIB, f"RssAnon peaked at {peak} kB {what}")

    # The request target: up to 8,192 bytes with the defaults, past it a 414
    # that names the option; never a hang, never a connection closed unanswered.
    def test_a_target_past_the_limit_gets_a_414_naming_the_option(self):
        server = self.serve()
        prefix = "/signed0.exe?tag="
        cases = [
            # (method, tag length, status, what the body holds)
            ("HEAD", 4096, 200, b""),
            ("GET", 8192 - len(prefix), 200, None),  # the target exactly at the limit
            ("GET", 8192 - len(prefix) + 1, 414, b"8,193 bytes, longer than the 8,192 that --max-request-bytes 16384"),
            ("HEAD", 12000, 414, b""),
            ("GET", 15000, 414, b"--max-request-bytes"),
            # Past the library's memory for a head: its own 414.
            ("GET", 100000, 414, b""),
        ]
        for method, length, status, body in cases:
            with self.subTest(method=method, length=length):
                tag = "t" * length
                started = time.monotonic()
                got_status, headers, got_body = exchange(server, prefix + tag, method=method, timeout=10 * SLOW)
                self.assertEqual(status, got_status, got_body[:200])
                self.assertLess(time.monotonic() - started, 3 * SLOW)
                if status == 200 and method == "GET":
                    self.assertTrue(FX.stamped("signed0.exe", tag) == got_body, "the whole tag is stamped")
                elif status == 414 and body:
                    self.assertIn(body, got_body)
                    self.assertEqual("no-store", headers.get("cache-control"))
        # The refusal is logged as a 414 with the request line.
        deadline = time.monotonic() + 10
        while not any(re.search(r'"GET /signed0\.exe\?tag=t{8176} HTTP/1\.1" 414 ', line) for line in server.access_log()):
            self.assertLess(time.monotonic(), deadline, "no 414 line: " + "\n".join(server.access_log()[-3:])[:500])
            time.sleep(0.05)
        self.assertEqual(200, exchange(server, "/healthz")[0])

    # Memory at admission: whatever the admitted connections send before the
    # guard's next sweep, they cannot hold more than the goal.
    def test_a_burst_of_heads_between_two_sweeps_stays_under_the_goal(self):
        # Pools of 128 KiB: 1,000 connections would hold 125 MiB in them.
        server = self.serve("--max-request-bytes", "131072", "--max-connections", "1100", "--header-timeout", "60",
                            "--idle-timeout", "60")
        admitted = int(re.search(r"memory for (\d+) connections", server.startup_text()).group(1))
        self.assertLess(admitted, 1000)
        head = b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * (120 * 1024)  # never ended
        sockets = open_connections(server, 1000)
        peak = PeakMemory(server.process.pid)
        try:
            send_all_at_once(sockets, head)
            time.sleep(1)  # what the server does with it, sampled: not a wait for a result
        finally:
            self.assertPeakUnderGoal(peak.stop(), "under a burst of 1,000 heads of 120 KiB")
            for s in sockets:
                s.close()
        self.assertEqual(200, exchange(server, "/healthz", timeout=10 * SLOW)[0])

    def test_memory_stays_bounded_under_a_thousand_unfinished_heads(self):
        # Pools large enough for a 250 KB head: only the limits keep them in check.
        server = self.serve("--max-request-bytes", "262144", "--max-connections", "1100", "--header-timeout", "60",
                            "--idle-timeout", "60")
        head = b"GET /signed0.exe HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * (250 * 1024)  # never ended
        sockets = open_connections(server, 1000)
        peak = PeakMemory(server.process.pid)
        try:
            send_all_at_once(sockets, head)
            started = time.monotonic()
            self.assertEqual(200, exchange(server, "/healthz", timeout=10 * SLOW)[0])
            self.assertLess(time.monotonic() - started, 2 * SLOW, "/healthz waited")
        finally:
            self.assertPeakUnderGoal(peak.stop(), "under 1,000 unfinished heads of 250 KB")
            for s in sockets:
                s.close()
        deadline = time.monotonic() + 10
        while not any(re.search(r'408 - "-" "-" header-memory$', line) for line in server.access_log()):
            self.assertLess(time.monotonic(), deadline, "no head was cut for memory")
            time.sleep(0.05)

    # The defaults hold a thousand clients within the goal: connections kept
    # alive between requests, and downloads read slowly.
    def test_a_thousand_kept_alive_connections_stay_under_the_goal(self):
        # The defaults but the head's deadline: opening a thousand connections
        # may take longer than it under a sanitizer, and the first would be
        # closed, unused, before their first request.
        server = self.serve("--header-timeout", "120")
        sockets = open_connections(server, 1000)
        peak = PeakMemory(server.process.pid)
        try:
            for round in range(2):  # the library clears a connection's pool after each request
                for i, s in enumerate(sockets):
                    s.sendall(f"HEAD /signed0.exe?tag=keep{i} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                for s in sockets:
                    self.assertEqual(200, read_head(s))
        finally:
            self.assertPeakUnderGoal(peak.stop(), "at 1,000 kept-alive connections")
            for s in sockets:
                s.close()

    def test_a_thousand_slowly_read_downloads_stay_under_the_goal(self):
        server = self.serve()
        sockets = []
        peak = PeakMemory(server.process.pid)
        try:
            for i in range(1000):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the body stays on the server's side
                s.bind((f"127.0.0.{2 + i // 20}", 0))
                s.settimeout(10)
                s.connect(("127.0.0.1", server.port))
                s.sendall(f"GET /{FX.big}?tag=slow{i} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                sockets.append(s)
            for s in sockets:
                self.assertEqual(200, read_head(s))
        finally:
            self.assertPeakUnderGoal(peak.stop(), "at 1,000 slowly read downloads")
            for s in sockets:
                s.close()


if __name__ == "__main__":
    unittest.main()
