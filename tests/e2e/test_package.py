"""The Debian package: built by CPack from the host build, unpacked with
dpkg -x into a clean temporary tree, and used from there with no build tree
in sight (the working directory is outside the repository, and the tool must
take the stub it was installed with).

Environment: CPACK_CONFIG (the host build's CPackConfig.cmake), EXESTUB_VERSION,
and that of support/stubtool_support.py, whose helpers make the product and
sign; every stubtool run here is the installed one.
"""
import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from support.stubtool_support import SDE, Signer, assemble_product

CPACK_CONFIG = os.environ["CPACK_CONFIG"]
VERSION = os.environ["EXESTUB_VERSION"]


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        subprocess.run(["cpack", "--config", CPACK_CONFIG, "-B", os.path.join(cls.tmp, "package")],
                       check=True, capture_output=True)
        (cls.deb,) = glob.glob(os.path.join(cls.tmp, "package", "*.deb"))
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)
        cls.tool = os.path.join(cls.root, "usr", "bin", "stubtool")
        cls.stub = os.path.join(cls.root, "usr", "share", "exestub", "exestub.exe")
        cls.work = os.path.join(cls.tmp, "work")
        os.mkdir(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_tool(self, *args):
        env = {"PATH": "/usr/bin:/bin", "SOURCE_DATE_EPOCH": str(SDE)}
        return subprocess.run([self.tool, *args], cwd=self.work, env=env, capture_output=True, text=True)

    def test_package_fields_and_contents(self):
        fields = subprocess.run(["dpkg-deb", "-f", self.deb, "Package", "Version", "Depends"],
                                check=True, capture_output=True, text=True).stdout
        self.assertIn("Package: exestub\n", fields)
        self.assertIn(f"Version: {VERSION}\n", fields)
        self.assertIn("libc6", fields)
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], check=True, capture_output=True, text=True).stdout
        files = sorted(line.split()[-1] for line in listing.splitlines() if not line.startswith("d"))
        self.assertEqual(["./usr/bin/stubtool", "./usr/share/exestub/exestub.exe",
                          "./usr/share/man/man1/stubtool.1.gz"], files)

    def test_the_installed_tool_packs_shows_and_tags_with_its_own_stub(self):
        self.assertEqual(f"stubtool {VERSION}\n", self.run_tool("--version").stdout)
        # Mark the installed stub (a byte of its DOS message), so the installer
        # shows which stub was packed.
        with open(self.stub, "r+b") as f:
            data = f.read()
            at = data.index(b"DOS mode")
            f.seek(at)
            f.write(b"dos")
        assemble_product(os.path.join(self.work, "product"))
        result = self.run_tool("pack", "-o", "installer.exe", "product")
        self.assertEqual(0, result.returncode, result.stderr)
        with open(os.path.join(self.work, "installer.exe"), "rb") as f:
            self.assertIn(b"dos mode", f.read(), "the installed stub was packed")

        shown = self.run_tool("show", "installer.exe")
        self.assertEqual(0, shown.returncode, shown.stderr)
        self.assertIn("PembloUpdaterSetup.exe", shown.stdout)
        self.assertIn("signed: no", shown.stdout)

        Signer(self.tmp).sign_for_tagging(os.path.join(self.work, "installer.exe"),
                                          os.path.join(self.work, "signed.exe"))
        tagged = self.run_tool("tag", "signed.exe", "--set", "brand=DEB")
        self.assertEqual(0, tagged.returncode, tagged.stderr)
        self.assertEqual("brand=DEB\n", self.run_tool("tag", "signed.exe", "--get").stdout)

    def test_the_manual_page_holds_every_help_text(self):
        with gzip.open(os.path.join(self.root, "usr", "share", "man", "man1", "stubtool.1.gz"), "rt") as f:
            page = f.read()
        self.assertTrue(page.startswith('.TH STUBTOOL 1 "" "exestub ' + VERSION), page[:80])
        text = re.sub(r"\\f[BRI]|\\&", "", page).replace("\\-", "-").replace("\\e", "\\")
        words = lambda s: " ".join(s.split())  # noqa: E731
        for command in ("pack", "show", "extract", "tag", "serve"):
            with self.subTest(command=command):
                help_text = self.run_tool(command, "--help")
                self.assertEqual(0, help_text.returncode)
                for line in help_text.stdout.splitlines():
                    line = re.sub(r"^usage: +", "", line).strip()
                    for piece in re.split(r"  +", line):
                        self.assertIn(words(piece), words(text), f"{command} --help: {piece!r} is not in the page")


if __name__ == "__main__":
    unittest.main()
