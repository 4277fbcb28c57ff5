"""A real browser downloads compressed, tagged installers: Debian's chromium,
headless, driven over the DevTools protocol, saves /NAME?tag=... from
stubtool serve on loopback, once sent as gzip and once as zstd. The saved
file must be exactly what `stubtool tag NAME --set TAG -o OUT` writes: a
browser that stopped at a second gzip member, or took a frame it cannot
decode, would save a short file or cancel.

Run by CTest with Debian's python3 (python3-websocket is an apt module).
"""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import websocket

from support.serve_support import Server
from support.stubtool_support import Signer, pack, read, stamped
from test_serve_compression import make_payload, wait_for_pieces

TAG = "brand=ACME&lang=en&campaign=" + "c" * 500


class Browser:
    """chromium --headless=new with a DevTools port of its own choosing."""

    def __init__(self, folder):
        self.profile = os.path.join(folder, "profile")
        os.makedirs(self.profile)
        self.process = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--remote-debugging-port=0", f"--user-data-dir={self.profile}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 60
        while not (os.path.exists(port_file) and len(open(port_file).read().split("\n")) >= 2):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("chromium did not open its DevTools port")
            time.sleep(0.05)
        port, path = open(port_file).read().split("\n")[:2]
        self.socket = websocket.create_connection(f"ws://127.0.0.1:{port}{path}", timeout=60)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})

    def download(self, url, folder, timeout=60):
        """Saves `url` (an attachment) into the empty `folder`: (state, path)."""
        self.call("Browser.setDownloadBehavior", behavior="allow", downloadPath=folder, eventsEnabled=True)
        self.call("Target.createTarget", url=url)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = json.loads(self.socket.recv())
            if message.get("method") == "Browser.downloadProgress" and message["params"]["state"] != "inProgress":
                names = os.listdir(folder)
                return message["params"]["state"], os.path.join(folder, names[0]) if len(names) == 1 else None
        raise AssertionError(f"no download of {url} ended within {timeout} s")

    def close(self):
        try:
            self.socket.close()
        finally:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class BrowserDownloads(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        signer = Signer(self.tmp)
        unsigned = pack(os.path.join(self.tmp, "packed.exe"), make_payload(os.path.join(self.tmp, "product")))
        self.dir = os.path.join(self.tmp, "served")
        os.makedirs(self.dir)
        self.path = signer.sign_for_tagging(unsigned, os.path.join(self.dir, "Setup.exe"))
        self.expected = hashlib.sha256(stamped(self.path, TAG, self.tmp)).hexdigest()
        self.browser = Browser(self.tmp)

    def tearDown(self):
        self.browser.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_saved_file_is_the_tagged_file(self):
        target = "/Setup.exe?tag=" + urllib.parse.quote(TAG, safe="")
        size = os.path.getsize(self.path)
        for coding in ("gzip", "zstd"):
            with self.subTest(coding=coding):
                server = Server(self.dir, "--encodings", coding, "--cache-dir", os.path.join(self.tmp, coding))
                try:
                    wait_for_pieces(server, target, (coding,))
                    folder = os.path.join(self.tmp, "download-" + coding)
                    os.makedirs(folder)
                    state, saved = self.browser.download(f"http://127.0.0.1:{server.port}{target}", folder)
                    self.assertEqual("completed", state)
                    self.assertEqual(self.expected, hashlib.sha256(read(saved)).hexdigest())
                finally:
                    self.assertEqual(0, server.stop())
                # What went over the wire was the coded body, well under the file's size.
                (line,) = [l for l in server.access_log() if "GET /Setup.exe" in l]
                sent = int(line.split('" ')[1].split()[1])
                self.assertLess(sent, size * 0.8, line)


if __name__ == "__main__":
    unittest.main()
