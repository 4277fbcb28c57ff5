"""Runs every command block of docs/release-flow.md, in order, in one shell,
as a release engineer following the page would: the built stubtool on PATH,
the sample product in product/, a throwaway SoftHSM token, an RFC 3161
authority on loopback, and the install under Wine (this test runs in the
Windows preset, under xvfb-run, with the Wine tests' prefix).

Environment: STUBTOOL, STAND_IN (the stand-in setup and updater program),
DEMO_DIR, WINEPREFIX.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from loopback_tsa import LoopbackTsa

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAGE = os.path.join(ROOT, "docs", "release-flow.md")


def command_blocks(text):
    """The ```sh blocks of a Markdown page, in order."""
    return re.findall(r"^```sh\n(.*?)^```$", text, flags=re.S | re.M)


class ReleaseFlowPageTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="release-flow.")
        self.tsa = LoopbackTsa(os.path.join(self.work, ".tsa"))

    def tearDown(self):
        self.tsa.stop()
        subprocess.run(["wineserver", "-w"], check=False)
        shutil.rmtree(self.work)

    def test_every_command_block_runs(self):
        with open(PAGE, encoding="utf-8") as f:
            page = f.read()
        blocks = command_blocks(page)
        # Every fenced block is a shell block that runs: none in another language, none missed.
        self.assertEqual(page.count("\n```") // 2, len(blocks), "a block of the page is not an sh block")
        self.assertGreaterEqual(len(blocks), 7)
        subprocess.run([os.path.join(os.environ["DEMO_DIR"], "assemble_product.sh"),
                        os.path.join(self.work, "product"), os.environ["STAND_IN"]], check=True)
        script = "set -eux\n" + "\n".join(f": block {n}\n{block}" for n, block in enumerate(blocks, 1))
        env = dict(os.environ, TSA_URL=self.tsa.url, TSA_CA=self.tsa.root,
                   PATH=os.path.dirname(os.environ["STUBTOOL"]) + os.pathsep + os.environ["PATH"])
        result = subprocess.run(["bash", "-c", script], cwd=self.work, env=env, capture_output=True, text=True,
                                timeout=300)
        self.assertEqual(0, result.returncode, f"the page's commands failed:\n{result.stderr[-4000:]}")

        # Each signature was time-stamped by the authority, and the token's key
        # stayed in it.
        self.assertEqual(2, self.tsa.requests)
        objects = subprocess.run(["pkcs11-tool", "--module", "/usr/lib/softhsm/libsofthsm2.so", "--token-label",
                                  "release", "--login", "--pin", "1234", "--list-objects", "--type", "privkey"],
                                 cwd=self.work, capture_output=True, text=True,
                                 env=dict(os.environ, SOFTHSM2_CONF=os.path.join(self.work, "softhsm2.conf")))
        self.assertIn("never extractable", objects.stdout)
        self.assertNotIn("BEGIN PRIVATE KEY", result.stdout + result.stderr)
        # The tag reached the setup program, and the updater took over with it.
        with open(os.path.join(self.work, "standin.log"), encoding="utf-16-le") as f:
            runs = [line.split("\uffff") for line in f.read().splitlines()]
        self.assertEqual(["PembloUpdaterSetup", "PembloUpdater", "PembloUpdater"], [run[0] for run in runs])
        self.assertEqual('-install -extra "brand=ACME&lang=en"', runs[0][2])
        self.assertTrue(runs[2][2].endswith('-extra "brand=ACME&lang=en"'), runs[2][2])


if __name__ == "__main__":
    unittest.main()
