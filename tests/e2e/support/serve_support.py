"""Starting `stubtool serve` on loopback for a test, and talking to it.

Every wait here is bounded: a server that does not come up, answer or stop
fails the test instead of hanging it.
"""
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time

STUBTOOL = os.environ["STUBTOOL"]


class Server:
    """`stubtool serve DIR --listen 127.0.0.1:0 ARGS...`; the port it picked
    is read from its start-up line."""

    def __init__(self, directory, *args, log_dir=None, stdout=None, listen="127.0.0.1:0", prefix=(), env=None,
                 wait=True):
        """`stdout`: where the access log goes instead of a file (subprocess.PIPE
        for a pipe that the test may leave unread); `prefix`: a command the
        server runs under; `wait`: False to return before it listens."""
        self.log_path = os.path.join(log_dir or directory + ".logs", "access.log")
        os.makedirs(os.path.dirname(self.log_path), exist_ok=True)
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([*prefix, STUBTOOL, "serve", directory, "--listen", listen, *args],
                                        stdout=self.log if stdout is None else stdout, stderr=subprocess.PIPE,
                                        env=env)
        self.lines = queue.Queue()
        self.errors = []
        self.reader = threading.Thread(target=self._read_errors, daemon=True)
        self.reader.start()
        self.port = None
        while wait and self.port is None:
            line = self.lines.get(timeout=20)
            if line is None:
                raise RuntimeError("the server stopped: " + "".join(self.errors))
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)$", line)
            if found:
                self.port = int(found.group(1))

    def _read_errors(self):
        for raw in self.process.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            self.errors.append(line + "\n")
            self.lines.put(line)
        self.lines.put(None)

    def startup_text(self):
        return "".join(self.errors)

    def stop(self, timeout=30):
        """SIGTERM, then the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.log.close()
            self.reader.join(timeout=10)  # it ends at the pipe's end, once the server has exited
            self.process.stderr.close()
        if code != 0:  # what the server said, for the failure this makes
            sys.stderr.write(f"server exited with {code}; its standard error:\n" + "".join(self.errors)[-4000:])
        return code

    def access_log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace").splitlines()

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def connect(self, timeout=20, source="127.0.0.1"):
        """A connection from `source`, any address of 127.0.0.0/8."""
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout, source_address=(source, 0))

    def wait_for_error(self, pattern, timeout=20, count=1):
        """Waits until `count` lines of standard error match `pattern`; the last."""
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in list(self.errors) if re.search(pattern, line)]
            if len(found) >= count:
                return found[-1]
            if time.monotonic() > deadline:
                raise AssertionError(f"no line matching {pattern!r} in: " + "".join(self.errors)[-2000:])
            time.sleep(0.02)


def parse_response(data):
    """(status, {lower-case name: value}, body) of one raw response."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def exchange(server, target, method="GET", headers=None, raw=None, timeout=20, source="127.0.0.1"):
    """One request on its own connection (Connection: close), read to its end."""
    with server.connect(timeout, source) as s:
        if raw is None:
            lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
            lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
            raw = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        s.sendall(raw)
        data = read_to_end(s)
    return parse_response(data)


def read_to_end(s):
    """Every byte `s` receives until the peer closes."""
    chunks = []
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


class SlowDownload:
    """A GET that has read its headers and a little of the body, then waits
    until told to read the rest."""

    def __init__(self, server, target, first=4096):
        # A receive buffer fixed before connecting (so the window stays small)
        # keeps most of a large body on the server's side until finish().
        self.socket = socket.socket()
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        self.socket.settimeout(20)
        self.socket.connect(("127.0.0.1", server.port))
        self.socket.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        self.data = b""
        while b"\r\n\r\n" not in self.data or len(self.data) < first:
            chunk = self.socket.recv(first)
            if not chunk:
                break
            self.data += chunk

    def finish(self):
        while True:
            chunk = self.socket.recv(1 << 16)
            if not chunk:
                break
            self.data += chunk
        self.socket.close()
        return parse_response(self.data)


DEPLOY_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "deploy", "nginx",
                             "stubtool-serve.conf")


def deploy_origin_args():
    """The options of the origin's command in the shipped nginx configuration's
    comment, for a test's own origin: without --listen (the test picks the
    port) and with its metrics on a free loopback port."""
    with open(DEPLOY_CONFIG) as f:
        text = f.read()
    found = re.search(r"(?m)^#\s+stubtool serve /srv/installers ((?:.*\\\n#)*.*)$", text)
    if not found:
        raise RuntimeError("the shipped nginx configuration no longer shows the origin's command")
    args = found.group(1).replace("\\\n#", " ").split()
    at = args.index("--listen")
    del args[at:at + 2]
    if "--metrics-listen" in args:
        args[args.index("--metrics-listen") + 1] = "127.0.0.1:0"
    return args


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """A real nginx in front of an origin, running the shipped configuration
    with only its listen port, origin and cache folder moved into `folder`."""

    def __init__(self, folder, origin_port):
        self.folder = folder
        self.port = free_port()
        for sub in ["cache", "temp"]:
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        with open(DEPLOY_CONFIG) as f:
            site = f.read()
        for old, new in [("listen 80;", f"listen 127.0.0.1:{self.port};"),
                         ("server 127.0.0.1:8080;", f"server 127.0.0.1:{origin_port};"),
                         ("/var/cache/nginx/stubtool", os.path.join(folder, "cache"))]:
            if site.count(old) != 1:
                raise RuntimeError(f"the shipped nginx configuration no longer holds {old!r} once")
            site = site.replace(old, new)
        temp = os.path.join(folder, "temp")
        user = "user root;\n" if os.geteuid() == 0 else ""
        config = (f"{user}daemon off;\nworker_processes 1;\npid {folder}/nginx.pid;\n"
                  f"error_log {folder}/error.log info;\nevents {{ worker_connections 512; }}\n"
                  f"http {{\n access_log {folder}/access.log;\n"
                  f" client_body_temp_path {temp}/body;\n proxy_temp_path {temp}/proxy;\n"
                  f" fastcgi_temp_path {temp}/fastcgi;\n uwsgi_temp_path {temp}/uwsgi;\n"
                  f" scgi_temp_path {temp}/scgi;\n{site}\n}}\n")
        self.config = os.path.join(folder, "nginx.conf")
        with open(self.config, "w") as f:
            f.write(config)
        self.stderr = open(os.path.join(folder, "stderr"), "wb")
        self.process = subprocess.Popen(["nginx", "-p", folder, "-c", self.config],
                                        stdout=subprocess.DEVNULL, stderr=self.stderr)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    with open(os.path.join(folder, "stderr")) as f:
                        raise RuntimeError("nginx did not start: " + f.read())
                time.sleep(0.05)

    def connect(self, timeout=20, source="127.0.0.1"):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout, source_address=(source, 0))

    def stop(self):
        self.process.send_signal(signal.SIGQUIT)  # graceful
        try:
            return self.process.wait(timeout=20)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.stderr.close()
