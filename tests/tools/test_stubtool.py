"""stubtool against the built stub, with pefile as an independent reader.

Run by CTest with Debian's python3 (which has pefile). Environment:
STUBTOOL, EXESTUB_STUB, STAND_IN (paths), DEMO_DIR (the repo's demo/).
"""
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest

import pefile

STUBTOOL = os.environ["STUBTOOL"]
STUB = os.environ["EXESTUB_STUB"]
STAND_IN = os.environ["STAND_IN"]
DEMO = os.environ["DEMO_DIR"]
READ_TAG_HOST = os.environ["READ_TAG_HOST"]
SDE = 1174608859  # 2007-03-23T00:14:19Z
FILETIME_SDE = (SDE + 11644473600) * 10_000_000

RT_ICON, RT_STRING, RT_RCDATA, RT_GROUP_ICON, RT_MANIFEST = 3, 6, 10, 14, 24
REPORT_FORMAT = ("The installation can't continue (error code = 0x%1!x!).\n"
                 " You can go back to the web site and try again.")


def run(*args, env=None):
    full_env = dict(os.environ, SOURCE_DATE_EPOCH=str(SDE))
    full_env.update(env or {})
    return subprocess.run([STUBTOOL, *args], capture_output=True, text=True, env=full_env)


def resources(path):
    """{(type, name, language): (bytes, code page)} and the names in directory order."""
    pe = pefile.PE(path)
    found, order = {}, []
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for n in t.directory.entries:
            languages = n.directory.entries
            for lang in languages:
                s = lang.data.struct
                key = (t.id if t.id is not None else str(t.name), n.id if n.id is not None else str(n.name), lang.id)
                found[key] = (pe.get_data(s.OffsetToData, s.Size), s.CodePage, len(languages))
                order.append(key)
    return pe, found, order


class Product:
    """The sample product, assembled in a temporary folder."""

    def __init__(self, root):
        self.dir = os.path.join(root, "product")
        subprocess.run([os.path.join(DEMO, "assemble_product.sh"), self.dir, STAND_IN], check=True)
        self.names = sorted(os.listdir(self.dir))

    def path(self, name):
        return os.path.join(self.dir, name)

    def data(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class PackedImageTest(unittest.TestCase):
    """pefile reads what pack wrote."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.product = Product(cls.tmp)
        cls.out = os.path.join(cls.tmp, "installer.exe")
        result = run("pack", "-o", cls.out, cls.product.dir)
        assert result.returncode == 0, result.stderr
        cls.pe, cls.res, cls.order = resources(cls.out)
        cls.stub_pe, cls.stub_res, _ = resources(STUB)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_headers(self):
        h = self.pe.OPTIONAL_HEADER
        self.assertEqual(0x14C, self.pe.FILE_HEADER.Machine)
        self.assertEqual(0x10B, h.Magic)
        self.assertEqual((2, 4, 0), (h.Subsystem, h.MajorSubsystemVersion, h.MinorSubsystemVersion))
        self.assertEqual(0x140, h.DllCharacteristics & 0x140, "ASLR and DEP")
        self.assertEqual(self.pe.generate_checksum(), h.CheckSum)
        last = self.pe.sections[-1]
        self.assertEqual(h.SizeOfImage, (last.VirtualAddress + last.Misc_VirtualSize + 0xFFF) & ~0xFFF)
        self.assertEqual(os.path.getsize(self.out), last.PointerToRawData + last.SizeOfRawData)
        rsrc = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[2]
        self.assertEqual(rsrc.VirtualAddress, self.pe.sections[-2].VirtualAddress)
        imports = sorted(e.dll.decode().upper() for e in self.pe.DIRECTORY_ENTRY_IMPORT)
        self.assertEqual(["KERNEL32.DLL", "SHELL32.DLL", "USER32.DLL"], imports)
        # The relocations moved behind the grown resource section and still parse.
        self.assertTrue(len(self.pe.DIRECTORY_ENTRY_BASERELOC) > 0)

    def test_every_section_starts_on_a_page_of_the_file(self):
        # A loader maps such a section from the file instead of reading it in at start-up.
        self.assertEqual([s.Name for s in self.stub_pe.sections], [s.Name for s in self.pe.sections])
        for stub_section, section in zip(self.stub_pe.sections, self.pe.sections):
            name = section.Name.rstrip(b"\0").decode()
            self.assertEqual(0, section.PointerToRawData % 4096, f"{name} at {section.PointerToRawData:#x}")
            self.assertEqual(0, section.PointerToRawData % self.pe.OPTIONAL_HEADER.FileAlignment, name)
            if name != ".rsrc":
                self.assertEqual(stub_section.get_data(), section.get_data(), f"{name} moved whole")

    def test_every_resource_is_neutral_with_code_page_1252(self):
        self.assertEqual({RT_ICON, RT_STRING, RT_RCDATA, RT_GROUP_ICON, RT_MANIFEST}, {k[0] for k in self.res})
        for key, (_, code_page, languages) in self.res.items():
            self.assertEqual(0, key[2], key)
            self.assertEqual(1252, code_page, key)
            self.assertEqual(1, languages, key)

    def test_records_in_the_order_given(self):
        rcdata = [k for k in self.order if k[0] == RT_RCDATA]
        self.assertEqual([(RT_RCDATA, 1000 + i, 0) for i in range(len(self.product.names))], rcdata)
        for i, name in enumerate(self.product.names):
            record, _, _ = self.res[(RT_RCDATA, 1000 + i, 0)]
            data = self.product.data(name)
            self.assertEqual(24 + len(name) + len(data), len(record))
            magic, word, dword, stamp, size, name_length = struct.unpack_from("<4sHIQIH", record)
            self.assertEqual((b"zRES", 1, 0, FILETIME_SDE, len(data), len(name)),
                             (magic, word, dword, stamp, size, name_length))
            self.assertEqual(name.encode(), record[24:24 + name_length])
            self.assertEqual(data, record[24 + name_length:])

    def test_original_resources_survive(self):
        for key, (data, code_page, _) in self.stub_res.items():
            self.assertEqual((data, code_page), self.res[key][:2], key)
        self.assertEqual(set(self.stub_res), {k for k in self.res if k[0] != RT_RCDATA})

    def test_stub_image_resources(self):
        group, _, _ = self.res[(RT_GROUP_ICON, 25491, 0)]
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((0, 1, 6), (reserved, kind, count))
        expected = [(48, 8, 3752), (32, 8, 2216), (16, 8, 1384), (48, 32, 9640), (32, 32, 4264), (16, 32, 1128)]
        for i, (size, bits, length) in enumerate(expected):
            w, h, colours, _, planes, bit_count, nbytes, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            self.assertEqual((size, size, 0, 1, bits, length, i + 1), (w, h, colours, planes, bit_count, nbytes, icon_id))
            icon, _, _ = self.res[(RT_ICON, i + 1, 0)]
            self.assertEqual(length, len(icon))
            self.assertEqual((40, size, 2 * size, bits), struct.unpack_from("<IiixxH", icon))

        block, _, _ = self.res[(RT_STRING, 459, 0)]
        strings, at = [], 0
        for _ in range(16):
            (n,) = struct.unpack_from("<H", block, at)
            strings.append(block[at + 2:at + 2 + 2 * n].decode("utf-16-le"))
            at += 2 + 2 * n
        self.assertEqual(["", "", "Pemblo Updater", REPORT_FORMAT] + [""] * 12, strings)
        self.assertEqual(103, len(strings[3]))

        manifest_bytes = self.res[(RT_MANIFEST, 1, 0)][0]
        self.assertEqual(613, len(manifest_bytes))
        manifest = manifest_bytes.decode("utf-8")
        self.assertIn('name="Microsoft.Windows.Common-Controls" version="6.0.0.0"', manifest)
        self.assertIn('level="asInvoker"', manifest)
        self.assertNotIn("uiAccess", manifest)

    def test_show_lists_what_pack_wrote(self):
        result = run("show", self.out)
        self.assertEqual(0, result.returncode, result.stderr)
        for i, name in enumerate(self.product.names):
            size = len(self.product.data(name))
            self.assertIn(f"  {1000 + i}  {name}  {size} bytes  2007-03-23T00:14:19Z", result.stdout)
        self.assertIn("signed: no", result.stdout)
        self.assertIn("tag: none", result.stdout)

    def test_extract_round_trips(self):
        target = os.path.join(self.tmp, "extracted")
        result = run("extract", self.out, target)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(self.product.names, sorted(os.listdir(target)))
        for name in self.product.names:
            with open(os.path.join(target, name), "rb") as f:
                self.assertEqual(self.product.data(name), f.read(), name)


class PackTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.product = Product(self.tmp)
        self.out = os.path.join(self.tmp, "out.exe")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_same_inputs_give_the_same_bytes(self):
        first, second = os.path.join(self.tmp, "1.exe"), os.path.join(self.tmp, "2.exe")
        self.assertEqual(0, run("pack", "-o", first, self.product.dir).returncode)
        for name in self.product.names:
            os.utime(self.product.path(name))  # new modification times: SOURCE_DATE_EPOCH stands
        self.assertEqual(0, run("pack", "-o", second, self.product.dir).returncode)
        with open(first, "rb") as a, open(second, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_modification_times_without_source_date_epoch(self):
        path = self.product.path("readme.txt")
        os.utime(path, ns=(0, 1_000_000_000 * SDE + 500_000_000))
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        result = subprocess.run([STUBTOOL, "pack", "-o", self.out, path], capture_output=True, text=True, env=env)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn("readme.txt  199 bytes  2007-03-23T00:14:19.50Z", run("show", self.out).stdout)

    def test_files_in_the_order_given_and_directories_in_byte_order(self):
        folder = os.path.join(self.tmp, "order")
        os.mkdir(folder)
        for name in ("b.txt", "B.htm", "a.txt"):
            with open(os.path.join(folder, name), "w") as f:
                f.write(name)
        self.assertEqual(0, run("pack", "-o", self.out, folder).returncode)
        names = [line.split()[1] for line in run("show", self.out).stdout.splitlines() if line.startswith("  10")]
        self.assertEqual(["B.htm", "a.txt", "b.txt"], names)
        files = [os.path.join(folder, n) for n in ("b.txt", "a.txt")]
        self.assertEqual(0, run("pack", "-o", self.out, *files).returncode)
        names = [line.split()[1] for line in run("show", self.out).stdout.splitlines() if line.startswith("  10")]
        self.assertEqual(["b.txt", "a.txt"], names)

    def test_help(self):
        for args in (["--help"], ["pack", "--help"], ["show", "--help"], ["extract", "--help"]):
            result = run(*args)
            self.assertEqual(0, result.returncode, args)
            self.assertIn("usage: stubtool", result.stdout)

    def assertRefused(self, args, message, output=None):
        output = output or self.out
        before = set(os.listdir(os.path.dirname(output)))
        result = run(*args)
        self.assertNotEqual(0, result.returncode)
        self.assertIn(message, result.stderr)
        self.assertTrue(result.stderr.startswith("stubtool: "), result.stderr)
        self.assertEqual(before, set(os.listdir(os.path.dirname(output))), "nothing may be left behind")

    def test_bad_inputs_are_refused_and_leave_no_output(self):
        d, p = self.tmp, self.product.path
        fifo = os.path.join(d, "pipe")
        os.mkfifo(fifo)
        twin = os.path.join(d, "README.TXT")
        shutil.copy(p("readme.txt"), twin)
        colon = os.path.join(d, "a:b.txt")
        open(colon, "w").close()
        accented = os.path.join(d, "caf\u00e9.txt")
        open(accented, "w").close()
        trailing = os.path.join(d, "dot.")
        open(trailing, "w").close()
        huge = os.path.join(d, "huge.bin")
        with open(huge, "wb") as f:
            f.truncate(1 << 32)  # sparse: 4 GiB without the disk space
        nested = os.path.join(d, "nested")
        os.makedirs(os.path.join(nested, "sub"))
        not_pe = os.path.join(d, "not_pe.exe")
        with open(not_pe, "w") as f:
            f.write("MZ but nothing else")
        cases = [
            (["pack", "-o", self.out, p("missing.txt")], "cannot read"),
            (["pack", "-o", self.out, fifo], "is not a regular file"),
            (["pack", "-o", self.out, p("readme.txt"), twin], "differ only in letter case"),
            (["pack", "-o", self.out, colon], "which Windows does not allow"),
            (["pack", "-o", self.out, accented], "outside printable ASCII"),
            (["pack", "-o", self.out, trailing], "ends in a dot"),
            (["pack", "-o", self.out, huge], "4 GiB or larger"),
            (["pack", "-o", self.out, nested], "is a directory"),
            (["pack", "--stub", not_pe, "-o", self.out, p("readme.txt")], "is not a PE32 image"),
            (["pack", "--stub", p("readme.txt"), "-o", self.out, p("readme.txt")], "is not a PE32 image"),
            (["pack", "-o", p("readme.txt"), p("readme.txt")], "is also an input"),
            (["pack", "-o", self.out], "needs files"),
            (["pack", p("readme.txt")], "needs -o"),
            (["frobnicate"], "unknown command"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertRefused(args, message)

    def test_a_signed_stub_is_refused(self):
        signed = os.path.join(self.tmp, "signed.exe")
        key, cert = os.path.join(self.tmp, "key.pem"), os.path.join(self.tmp, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=t"], check=True, capture_output=True)
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-in", STUB, "-out", signed],
                       check=True, capture_output=True)
        self.assertRefused(["pack", "--stub", signed, "-o", self.out, self.product.dir], "sign the packed installer")

    def test_a_stub_whose_resources_cannot_be_parsed_is_refused(self):
        broken = os.path.join(self.tmp, "broken.exe")
        pe = pefile.PE(STUB)
        rsrc = pe.get_offset_from_rva(pe.OPTIONAL_HEADER.DATA_DIRECTORY[2].VirtualAddress)
        data = bytearray(pe.__data__)
        struct.pack_into("<II", data, rsrc + 16, 3, 0x80000000 | 0x7FFFFFF0)  # a subdirectory far outside
        with open(broken, "wb") as f:
            f.write(data)
        self.assertRefused(["pack", "--stub", broken, "-o", self.out, self.product.dir], "cannot be parsed")

    def test_a_packed_installer_is_not_packed_again(self):
        self.assertEqual(0, run("pack", "-o", self.out, self.product.path("readme.txt")).returncode)
        again = os.path.join(self.tmp, "again.exe")
        self.assertRefused(["pack", "--stub", self.out, "-o", again, self.product.path("readme.txt")],
                           "already carries a payload", output=again)


class ExtractTest(unittest.TestCase):
    def test_refuses_a_record_that_leaves_the_directory(self):
        tmp = tempfile.mkdtemp()
        try:
            folder = os.path.join(tmp, "in")
            os.mkdir(folder)
            with open(os.path.join(folder, "aaaaaaaaaa.txt"), "w") as f:
                f.write("x")
            out = os.path.join(tmp, "out.exe")
            self.assertEqual(0, run("pack", "-o", out, folder).returncode)
            with open(out, "r+b") as f:  # rename the record in place: same length
                data = f.read()
                at = data.index(b"aaaaaaaaaa.txt")
                f.seek(at)
                f.write(b"..\\escaped.tx")
            result = run("extract", out, os.path.join(tmp, "x"))
            self.assertNotEqual(0, result.returncode)
            self.assertIn("not a plain file name", result.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "escaped.tx")))
        finally:
            shutil.rmtree(tmp)


class Signer:
    """A throwaway certificate; signing with descriptions of 1 to 8 characters
    gives signature blobs of every length modulo 8."""

    def __init__(self, folder):
        self.key, self.cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                        "-out", self.cert, "-days", "3650", "-subj", "/CN=exestub test signer"],
                       check=True, capture_output=True)

    def sign(self, source, target, description):
        subprocess.run(["osslsigncode", "sign", "-certs", self.cert, "-key", self.key, "-n", description,
                        "-in", source, "-out", target], check=True, capture_output=True)

    def verifies(self, path):
        result = subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile", self.cert],
                                capture_output=True, text=True)
        return result.returncode == 0 and "Signature verification: ok" in result.stdout


def blob_length(path):
    with open(path, "rb") as f:
        data = f.read()
    nt = struct.unpack_from("<I", data, 60)[0]
    table, _ = struct.unpack_from("<II", data, nt + 152)
    return (data[table + 10] << 8) | data[table + 11]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class TagTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.signer = Signer(cls.tmp)
        packed = os.path.join(cls.tmp, "packed.exe")
        assert run("pack", "-o", packed, Product(cls.tmp).dir).returncode == 0
        cls.unsigned = packed
        cls.signed = {}  # by blob length modulo 8
        for n in range(1, 9):
            target = os.path.join(cls.tmp, f"signed{n}.exe")
            cls.signer.sign(packed, target, "x" * n)
            cls.signed[blob_length(target) % 8] = target
        assert sorted(cls.signed) == list(range(8)), sorted(cls.signed)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def copy(self, source, name="work.exe"):
        target = os.path.join(self.tmp, name)
        shutil.copy(source, target)
        return target

    def assertTagEverywhere(self, path, tag):
        self.assertEqual(tag + "\n", run("tag", path, "--get").stdout)
        host = subprocess.run([READ_TAG_HOST, path], capture_output=True, text=True)
        self.assertEqual(tag + "\n", host.stdout, "the stub's own reader")
        pe = pefile.PE(path)
        self.assertEqual(pe.generate_checksum(), pe.OPTIONAL_HEADER.CheckSum)
        self.assertTrue(self.signer.verifies(path))

    def test_set_replace_and_clear_keep_the_signature(self):
        for remainder, signed in sorted(self.signed.items()):
            if remainder == 5:
                continue
            with self.subTest(blob_length_mod_8=remainder):
                work = self.copy(signed)
                self.assertEqual(0, run("tag", work, "--set", "brand=ABCD&lang=en").returncode)
                self.assertTagEverywhere(work, "brand=ABCD&lang=en")
                pe = pefile.PE(work)
                security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
                self.assertEqual(os.path.getsize(work), security.VirtualAddress + security.Size)
                self.assertEqual(0, security.Size % 8)
                self.assertEqual(0, run("tag", work, "--set", "a-longer-tag=" + "z" * 40).returncode)
                self.assertTagEverywhere(work, "a-longer-tag=" + "z" * 40)
                self.assertEqual(0, run("tag", work, "--set", "s").returncode)
                self.assertTagEverywhere(work, "s")
                self.assertEqual(0, run("tag", work, "--clear").returncode)
                self.assertEqual(read(signed), read(work), "clearing restores the signed file")
                self.assertTrue(self.signer.verifies(work))

    def test_output_file_leaves_the_input_alone(self):
        signed = self.signed[0]
        out = os.path.join(self.tmp, "out.exe")
        self.assertEqual(0, run("tag", signed, "--set", "abc", "-o", out).returncode)
        self.assertTagEverywhere(out, "abc")
        self.assertEqual(1, run("tag", signed, "--get").returncode)
        self.assertEqual(os.stat(signed).st_mode, os.stat(out).st_mode)
        cleared = os.path.join(self.tmp, "cleared.exe")
        self.assertEqual(0, run("tag", out, "--clear", "-o", cleared).returncode)
        self.assertEqual(read(signed), read(cleared))

    def test_longest_tag(self):
        work = self.copy(self.signed[2])
        self.assertEqual(0, run("tag", work, "--set", "t" * 65534).returncode)
        self.assertTagEverywhere(work, "t" * 65534)

    def test_refusals_write_nothing(self):
        not_at_end = self.copy(self.signed[0], "appended.exe")
        with open(not_at_end, "ab") as f:
            f.write(b"\0" * 8)
        short_form = self.copy(self.signed[0], "short_form.exe")
        with open(short_form, "r+b") as f:
            data = bytearray(f.read())
            nt = struct.unpack_from("<I", data, 60)[0]
            table = struct.unpack_from("<I", data, nt + 152)[0]
            data[table + 9] = 0x81
            f.seek(0)
            f.write(data)
        garbage = self.copy(self.signed[0], "garbage.exe")
        with open(garbage, "r+b") as f:  # an entry longer than its blob, holding no tag record
            data = bytearray(f.read())
            nt = struct.unpack_from("<I", data, 60)[0]
            table, size = struct.unpack_from("<II", data, nt + 152)
            data += b"junkjunk"
            struct.pack_into("<I", data, nt + 156, size + 8)
            struct.pack_into("<I", data, table, size + 8)
            f.seek(0)
            f.write(data)
        cases = [
            (self.unsigned, "x", "is not signed"),
            (self.signed[5], "x", "8n + 5"),
            (short_form, "x", "does not open with 30 82"),
            (not_at_end, "x", "not at the end of the file"),
            (garbage, "x", "not a tag"),
            (self.signed[0], "a b", "blank"),
            (self.signed[0], 'a"b', "double quote"),
            (self.signed[0], "t" * 65535, "longer than 65,534 bytes"),
            (self.signed[0], "", "empty"),
        ]
        for path, tag, message in cases:
            with self.subTest(message=message):
                before, listing = read(path), sorted(os.listdir(self.tmp))
                result = run("tag", path, "--set", tag)
                self.assertEqual(1, result.returncode)
                self.assertIn(message, result.stderr)
                self.assertEqual(before, read(path))
                self.assertEqual(listing, sorted(os.listdir(self.tmp)))

    def test_get_reports_no_tag_with_exit_code_1(self):
        result = run("tag", self.signed[0], "--get")
        self.assertEqual((1, ""), (result.returncode, result.stdout))
        self.assertIn("has no tag", result.stderr)
        self.assertEqual(1, subprocess.run([READ_TAG_HOST, self.signed[0]]).returncode)

    def test_show_reports_signature_and_tag(self):
        work = self.copy(self.signed[3])
        run("tag", work, "--set", "brand=XYZ")
        shown = run("show", work).stdout
        self.assertIn("signed: yes", shown)
        self.assertIn('tag: "brand=XYZ" (9 bytes)', shown)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=type(self).tmp)


if __name__ == "__main__":
    unittest.main()
