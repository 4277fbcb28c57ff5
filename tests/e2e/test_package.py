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
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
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
        fields = subprocess.run(["dpkg-deb", "-f", self.deb, "Package", "Version", "Depends", "Description"],
                                check=True, capture_output=True, text=True).stdout
        self.assertIn("Package: exestub\n", fields)
        self.assertIn(f"Version: {VERSION}\n", fields)
        self.assertIn("libc6", fields)
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            summary = re.search(r'^set\(EXESTUB_SUMMARY "(.*)"\)$', f.read(), flags=re.M).group(1)
        description = fields[fields.index("Description: ") + len("Description: "):].splitlines()
        self.assertEqual(summary, description[0], "the package's summary is the one summary line")
        self.assertGreater(len(description), 3, "an extended description")
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], check=True, capture_output=True, text=True).stdout
        files = sorted(line.split()[-1] for line in listing.splitlines() if not line.startswith("d"))
        docs = ["changelog.gz", "copyright", "install-and-run.md", "metrics.md", "release-engineering.md",
                "release-flow.md", "serve.md"]
        self.assertEqual(sorted(["./usr/bin/stubtool", "./usr/share/exestub/exestub.exe",
                                 "./usr/share/man/man1/stubtool.1.gz",
                                 "./usr/share/exestub/deploy/nginx/stubtool-serve.conf",
                                 "./usr/share/exestub/deploy/systemd/stubtool-serve.service",
                                 "./usr/share/exestub/deploy/systemd/stubtool-serve.socket"]
                                + [f"./usr/share/doc/exestub/{name}" for name in docs]), files)

    def test_the_units_start_the_packaged_binary(self):
        with open(os.path.join(self.root, "usr/share/exestub/deploy/systemd/stubtool-serve.service")) as f:
            unit = f.read()
        (start,) = re.findall(r"^ExecStart=(\S+)", unit, flags=re.M)
        self.assertEqual("/usr/bin/stubtool", start)
        self.assertTrue(os.path.isfile(os.path.join(self.root, start.lstrip("/"))))
        # The rest of the unit is the repository's, byte for byte.
        with open(os.path.join(ROOT, "deploy/systemd/stubtool-serve.service")) as f:
            self.assertEqual(f.read(), unit)

    def test_copyright_and_changelog(self):
        with open(os.path.join(self.root, "usr/share/doc/exestub/copyright")) as f:
            copyright_text = f.read()
        self.assertIn("License: Zlib", copyright_text)
        self.assertIn("This notice may not be removed or altered", copyright_text)
        with gzip.open(os.path.join(self.root, "usr/share/doc/exestub/changelog.gz"), "rt") as f:
            self.assertTrue(f.read().startswith(f"exestub ({VERSION}) "))

    def test_lintian_finds_no_error_or_warning(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", self.deb],
                                capture_output=True, text=True)
        findings = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual([], findings)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)

    def test_the_installed_tool_is_hardened(self):
        # Stack protector, _FORTIFY_SOURCE, PIE, full RELRO and immediate
        # binding; CET needs start files Debian 12 does not build with it.
        result = subprocess.run(["hardening-check", "--nocfprotection", self.tool], capture_output=True, text=True)
        self.assertEqual(0, result.returncode, result.stdout)
        for check in ("Position Independent Executable: yes", "Stack protected: yes",
                      "Fortify Source functions: yes", "Read-only relocations: yes", "Immediate binding: yes"):
            self.assertIn(check, result.stdout)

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
