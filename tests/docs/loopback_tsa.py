"""An RFC 3161 time-stamping authority on loopback for the docs' signing
commands: OpenSSL's `openssl ts -reply` answers each request, under a
throwaway root made in the folder given. The HTTP side is the standard
library's server; it stops with the test."""
import http.server
import os
import subprocess
import threading

CONFIG = """[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {folder}/serial
crypto_device = builtin
signer_cert = {folder}/tsa.pem
certs = {folder}/root.pem
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class LoopbackTsa:
    """`url` answers time-stamp requests; `root` is the CA file that verifies them."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "ext.cnf"), "w") as f:
            f.write("[tsa]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=critical,timeStamping\n")
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key", "-out", "root.pem",
                 "-days", "30", "-subj", "/CN=docs test time-stamping root",
                 "-addext", "basicConstraints=critical,CA:TRUE", cwd=folder)
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key", "-out", "tsa.csr",
                 "-subj", "/CN=docs test time-stamping authority", cwd=folder)
        _openssl("x509", "-req", "-in", "tsa.csr", "-CA", "root.pem", "-CAkey", "root.key", "-set_serial", "2",
                 "-days", "30", "-extfile", "ext.cnf", "-extensions", "tsa", "-out", "tsa.pem", cwd=folder)
        with open(os.path.join(folder, "serial"), "w") as f:
            f.write("01\n")
        with open(os.path.join(folder, "tsa.cnf"), "w") as f:
            f.write(CONFIG.format(folder=folder))
        self.root = os.path.join(folder, "root.pem")
        self.requests = 0
        lock = threading.Lock()
        tsa = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with lock:
                    tsa.requests += 1
                    reply = subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(folder, "tsa.cnf"),
                                            "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
                                           input=query, capture_output=True)
                if reply.returncode != 0:
                    self.send_error(500, reply.stderr.decode(errors="replace")[:200])
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply.stdout)))
                self.end_headers()
                self.wfile.write(reply.stdout)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
