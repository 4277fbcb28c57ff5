"""The whole download path for real: curl through nginx, configured as
shipped in deploy/nginx/, in front of stubtool serve, all on loopback. The
downloaded installer is read back by stubtool and the stub's own reader and
verified by osslsigncode.

Run by CTest with Debian's python3, with the environment of test_stubtool.
"""
import os
import re
import subprocess
import tempfile
import time
import unittest
import shutil

from support.serve_support import Nginx, Server, deploy_origin_args, exchange
from support.stubtool_support import Product, Signer, pack, read, run, stamped, stub_reads_tag


class NginxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.signer = Signer(cls.tmp)
        packed = pack(os.path.join(cls.tmp, "packed.exe"), Product(cls.tmp).dir)
        cls.dir = os.path.join(cls.tmp, "served")
        os.makedirs(cls.dir)
        cls.installer = cls.signer.sign_for_tagging(packed, os.path.join(cls.dir, "setup.exe"))
        # The origin as the configuration's comment starts it; a short head
        # deadline, so that nginx's idle connections are closed within a test.
        cls.origin = Server(cls.dir, *deploy_origin_args(), "--header-timeout", "2",
                            log_dir=os.path.join(cls.tmp, "origin"))
        cls.nginx = Nginx(os.path.join(cls.tmp, "nginx"), cls.origin.port)

    @classmethod
    def tearDownClass(cls):
        nginx_code = cls.nginx.stop()
        origin_code = cls.origin.stop()
        shutil.rmtree(cls.tmp)
        assert (nginx_code, origin_code) == (0, 0), (nginx_code, origin_code)

    def url(self, target):
        return f"http://127.0.0.1:{self.nginx.port}{target}"

    def curl(self, target, output, *args):
        """curl through nginx; the response headers."""
        result = subprocess.run(["curl", "-sS", "--fail", "-D", "-", "-o", output, *args, self.url(target)],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(0, result.returncode, result.stderr)
        return result.stdout

    def origin_lines(self, needle, expected):
        """Origin log lines for `needle`, once `expected` of them and a
        /healthz sentinel sent after them have been logged: requests end on
        the origin's worker threads in any order, so the sentinel alone can
        be logged before a line it followed (one more line would still show)."""
        sentinel = f"/healthz?after={time.monotonic_ns()}"
        self.assertEqual(200, exchange(self.origin, sentinel)[0])
        deadline = time.monotonic() + 10
        while True:
            log = self.origin.access_log()
            lines = [line for line in log if needle in line]
            if len(lines) >= expected and any(sentinel in line for line in log):
                return lines
            self.assertLess(time.monotonic(), deadline, f"the origin logged {len(lines)} of {expected} lines")
            time.sleep(0.05)

    def expected(self, tag):
        return stamped(self.installer, tag, self.tmp)

    def test_download_through_nginx_reads_back_and_verifies(self):
        tag = "brand=NGINX&lang=en"
        target = "/setup.exe?tag=brand%3DNGINX%26lang%3Den"
        out = os.path.join(self.tmp, "downloaded.exe")
        headers = self.curl(target, out)
        self.assertRegex(headers, r"(?im)^X-Cache-Status: MISS")
        self.assertTrue(self.expected(tag) == read(out))
        self.assertEqual(tag + "\n", run("tag", out, "--get").stdout)
        self.assertEqual((0, tag.encode() + b"\n"), stub_reads_tag(out), "the stub's own reader")
        self.assertTrue(self.signer.verifies(out), "osslsigncode verify")
        self.assertEqual(1, len(self.origin_lines("tag=brand%3DNGINX", 1)))

        # The same URI again comes from nginx's cache: the origin sees nothing.
        again = os.path.join(self.tmp, "again.exe")
        headers = self.curl(target, again)
        self.assertRegex(headers, r"(?im)^X-Cache-Status: HIT")
        self.assertTrue(read(out) == read(again))
        self.assertEqual(1, len(self.origin_lines("tag=brand%3DNGINX", 1)), "the origin was asked again")

        # Another tag is another URI: stamped by the origin, cached apart.
        other = os.path.join(self.tmp, "other.exe")
        self.assertRegex(self.curl("/setup.exe?tag=brand%3DOTHER", other), r"(?im)^X-Cache-Status: MISS")
        self.assertEqual("brand=OTHER\n", run("tag", other, "--get").stdout)

    def metrics(self):
        port = int(re.search(r"metrics on 127\.0\.0\.1:(\d+)", self.origin.startup_text()).group(1))
        result = subprocess.run(["curl", "-sS", "--fail", f"http://127.0.0.1:{port}/metrics"], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(0, result.returncode, result.stderr)
        return result.stdout

    def test_the_origin_logs_the_client_nginx_names(self):
        # nginx names the address it took the request from, whatever the
        # client claims; the origin logs it, and nginx's own last.
        target = f"/absent.exe?client={time.monotonic_ns()}"
        result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", "127.0.0.2",
                                 "-H", "X-Forwarded-For: 203.0.113.66", self.url(target)],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual("404", result.stdout)
        line = self.origin_lines(target, 1)[0]
        self.assertRegex(line, r'^127\.0\.0\.2 - - .* 404 \d+ "-" "curl/[^"]*" via=127\.0\.0\.1$')

    def test_idle_connections_nginx_keeps_are_closed_silently(self):
        # Requests nginx cannot answer from its cache, each on one of the
        # connections it keeps to the origin; then they idle past the head's
        # deadline, and the origin closes them: no 408, no 4xx counted.
        for i in range(4):
            target = f"/absent.exe?idle={i}-{time.monotonic_ns()}"
            result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", self.url(target)],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual("404", result.stdout)
        deadline = time.monotonic() + 30
        while not re.search(r"(?m)^stubtool_serve_open_connections 0$", self.metrics()):
            self.assertLess(time.monotonic(), deadline, "nginx's idle connections to the origin stayed open")
            time.sleep(0.1)
        log = self.origin_lines("", 0)
        self.assertEqual([], [line for line in log if '" 408 ' in line])
        refused = sum(float(m) for m in re.findall(r'(?m)^stubtool_serve_requests_total\{[^}]*code="4xx"\} (\S+)$',
                                                   self.metrics()))
        self.assertEqual(len([line for line in log if re.search(r'" 4\d\d ', line)]), refused)

    def test_resumed_download_is_identical(self):
        for tag, cached_first in [("resume=1", True), ("resume=2", False)]:
            with self.subTest(tag=tag, cached_first=cached_first):
                target = "/setup.exe?tag=" + tag.replace("=", "%3D")
                whole = self.expected(tag)
                if cached_first:
                    self.curl(target, os.path.join(self.tmp, "full.exe"))
                part = os.path.join(self.tmp, f"part-{tag}.exe")
                with open(part, "wb") as f:
                    f.write(whole[:len(whole) // 3])
                headers = self.curl(target, part, "-C", "-")
                self.assertRegex(headers, r"^HTTP/1\.1 206")
                self.assertTrue(whole == read(part), "the resumed file differs from the whole one")
                self.assertTrue(self.signer.verifies(part))

    def test_refusals_pass_through_and_are_not_cached(self):
        for target, status in [("/setup.exe?tag=a%20b", 400), ("/missing.exe", 404), ("/setup.exe?tag=%zz", 400)]:
            with self.subTest(target=target):
                for _ in range(2):
                    result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", self.url(target)],
                                            capture_output=True, text=True, timeout=60)
                    self.assertEqual(str(status), result.stdout)
                self.assertEqual(2, len(self.origin_lines(target, 2)))


class NginxExposureTest(unittest.TestCase):
    """The origin's own pages behind the shipped nginx, with the origin
    started the careless way: its metrics on the main listener."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.dir = os.path.join(cls.tmp, "served")
        os.makedirs(cls.dir)
        with open(os.path.join(cls.dir, "setup.exe"), "wb") as f:
            f.write(b"MZ not signed")
        cls.origin = Server(cls.dir, log_dir=os.path.join(cls.tmp, "origin"))
        cls.nginx = Nginx(os.path.join(cls.tmp, "nginx"), cls.origin.port)

    @classmethod
    def tearDownClass(cls):
        codes = (cls.nginx.stop(), cls.origin.stop())
        shutil.rmtree(cls.tmp)
        assert codes == (0, 0), codes

    def test_metrics_and_health_are_never_served_through_nginx(self):
        self.assertEqual(200, exchange(self.origin, "/metrics")[0], "the origin serves them itself")
        self.assertEqual(200, exchange(self.origin, "/healthz")[0])
        for method, target in [("GET", "/metrics"), ("GET", "/healthz"), ("HEAD", "/metrics"),
                               ("GET", "/metrics?x=1"), ("GET", "/healthz?"), ("GET", "//metrics"),
                               ("GET", "/./healthz"), ("GET", "/%6Detrics"), ("GET", "/%68ealthz"),
                               ("GET", "/x/../metrics"), ("GET", "http://127.0.0.1/metrics")]:
            with self.subTest(method=method, target=target):
                status, _, body = exchange(self.nginx, target, method=method)
                self.assertEqual(404, status, body[:200])
                self.assertNotIn(b"stubtool_serve", body)
        self.assertEqual(200, exchange(self.nginx, "/setup.exe")[0], "files are still served")


class NginxRevalidationTest(unittest.TestCase):
    """The origin's 304, which libmicrohttpd 0.9.75 sends with Content-Length: 0,
    as the shipped nginx takes it: a cache entry refreshed, and clients
    answered with nginx's own 304s."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        signer = Signer(cls.tmp)
        packed = pack(os.path.join(cls.tmp, "packed.exe"), Product(cls.tmp).dir)
        cls.dir = os.path.join(cls.tmp, "served")
        os.makedirs(cls.dir)
        cls.installer = os.path.join(cls.dir, "setup.exe")
        signer.sign(packed, cls.installer, "Setup")
        cls.origin = Server(cls.dir, "--cache-control", "public, max-age=1", log_dir=os.path.join(cls.tmp, "origin"))
        cls.nginx = Nginx(os.path.join(cls.tmp, "nginx"), cls.origin.port)

    @classmethod
    def tearDownClass(cls):
        codes = (cls.nginx.stop(), cls.origin.stop())
        shutil.rmtree(cls.tmp)
        assert codes == (0, 0), codes

    def test_the_origin_s_304_refreshes_the_cache(self):
        url = f"http://127.0.0.1:{self.nginx.port}/setup.exe?tag=revalidate"
        out = os.path.join(self.tmp, "got.exe")
        expected = stamped(self.installer, "revalidate", self.tmp)

        def curl(*args):
            result = subprocess.run(["curl", "-sS", "-D", "-", "-o", out, *args, url], capture_output=True, text=True,
                                    timeout=60)
            self.assertEqual(0, result.returncode, result.stderr)
            return result.stdout

        self.assertRegex(curl(), r"(?im)^X-Cache-Status: MISS")
        etag = re.search(r"(?im)^ETag: (\S+)", curl()).group(1)
        # Once the copy is a second old, nginx asks the origin with
        # If-None-Match and keeps its copy on the 304.
        deadline = time.monotonic() + 20
        while not re.search(r"(?im)^X-Cache-Status: REVALIDATED", curl()):
            self.assertLess(time.monotonic(), deadline, "nginx never revalidated its copy")
            time.sleep(0.2)
        self.assertTrue(expected == read(out), "the revalidated copy differs")
        deadline = time.monotonic() + 10
        while not any('tag=revalidate HTTP/1.1" 304' in line for line in self.origin.access_log()):
            self.assertLess(time.monotonic(), deadline, "the origin logged no 304")
            time.sleep(0.05)
        # A client's own revalidation: nginx's 304, without a length.
        headers = curl("-H", f"If-None-Match: {etag}")
        self.assertRegex(headers, r"^HTTP/1\.1 304")
        self.assertNotRegex(headers, r"(?im)^Content-Length:")


if __name__ == "__main__":
    unittest.main()
