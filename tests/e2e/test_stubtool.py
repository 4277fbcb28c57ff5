"""stubtool against the built stub, with pefile as an independent reader.

Run by CTest with Debian's python3 (which has pefile). Environment: that of
support/stubtool_support.py, and STOP_AT_FSYNC, STOP_AFTER_LIB (paths),
EXESTUB_VERSION.
"""
import os
import pty
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import unittest

import pefile

from support import payload_record, stub_strings
from support.serve_support import Server
from support.stubtool_support import (SDE, STUB, STUBTOOL, Product, Signer, blob_length, certificate_table, pack,
                                      read, run, stub_reads_tag, without_program_check)

STOP_AT_FSYNC = os.environ["STOP_AT_FSYNC"]  # a preloaded library that stops the process at its first fsync
# A preloaded library that stops the process after it maps or creates a named file (see stop_after.cpp).
STOP_AFTER_LIB = os.environ["STOP_AFTER_LIB"]
VERSION = os.environ["EXESTUB_VERSION"]

RT_ICON, RT_STRING, RT_RCDATA, RT_GROUP_ICON, RT_MANIFEST = 3, 6, 10, 14, 24
# Set by the sanitizer builds (host-asan, host-tsan).
SANITIZER = os.environ.get("EXESTUB_SANITIZER", "")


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


class PackedImageTest(unittest.TestCase):
    """pefile reads what pack wrote."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.product = Product(cls.tmp)
        cls.out = pack(os.path.join(cls.tmp, "installer.exe"), cls.product.dir)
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
            fields, stored_name, stored_data = payload_record.parse(record)
            self.assertEqual((b"zRES", 1, 0, payload_record.filetime(SDE), len(data), len(name)), fields)
            self.assertEqual(name.encode(), stored_name)
            self.assertEqual(data, stored_data)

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
        self.assertEqual(["", "", stub_strings.UPDATER_TITLE, stub_strings.INSTALL_FAILED] + [""] * 12, strings)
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
        result = subprocess.run([STUBTOOL, *without_program_check(["pack", "-o", self.out, path])],
                                capture_output=True, text=True, env=env)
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
        large = os.path.join(d, "large.bin")
        with open(large, "wb") as f:
            f.truncate(3 << 30)  # a record can hold it, a 32-bit process cannot map it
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
            (["pack", "-o", self.out, huge], "4 GiB or larger: a payload record holds at most 4,294,967,295 bytes"),
            (["pack", "-o", self.out, large], "too large for a 32-bit image, which can be at most 2 GiB"),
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
        signed = Signer(self.tmp).sign(STUB, os.path.join(self.tmp, "signed.exe"))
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


def patched_stub(folder, name, patch):
    """A copy of the built stub with `patch(data, pe)` applied to its bytes."""
    pe = pefile.PE(STUB)
    data = bytearray(pe.__data__)
    patch(data, pe)
    path = os.path.join(folder, name + ".exe")
    with open(path, "wb") as f:
        f.write(data)
    return path


def optional_field(name, value):
    def patch(data, pe):
        struct.pack_into("<I", data, pe.OPTIONAL_HEADER.get_field_absolute_offset(name), value)
    return patch


def section_field(index, name, value):
    def patch(data, pe):
        struct.pack_into("<I", data, pe.sections[index].get_field_absolute_offset(name), value)
    return patch


def file_header_flags(added, removed):
    def patch(data, pe):
        at = pe.FILE_HEADER.get_field_absolute_offset("Characteristics")
        (flags,) = struct.unpack_from("<H", data, at)
        struct.pack_into("<H", data, at, (flags | added) & ~removed)
    return patch


def rsrc(pe):
    return next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".rsrc")


class MissingProgramsTest(unittest.TestCase):
    """pack refuses a product without the two programs the stub runs, naming
    both, unless --allow-missing-programs: such an installer would end with
    exit code 2 on the user's machine."""

    SETUP, UPDATER = "PembloUpdaterSetup.exe", "PembloUpdater.exe"

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.out = os.path.join(self.tmp, "out.exe")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_rows(self):
        # (files of the product, extra options, exit code, the missing ones named)
        rows = [
            ([self.SETUP, self.UPDATER, "readme.txt"], [], 0, []),
            (["pembloupdatersetup.exe", "PEMBLOUPDATER.EXE"], [], 0, []),  # Windows finds them in any case
            ([self.SETUP, "readme.txt"], [], 1, [self.UPDATER]),
            ([self.UPDATER], [], 1, [self.SETUP]),
            (["readme.txt"], [], 1, [self.SETUP, self.UPDATER]),
            (["PembloUpdaterSetup.exe.txt", "PembloUpdater"], [], 1, [self.SETUP, self.UPDATER]),
            (["readme.txt"], ["--allow-missing-programs"], 0, []),
            ([self.UPDATER], ["--allow-missing-programs"], 0, []),
        ]
        for n, (names, options, code, missing) in enumerate(rows):
            with self.subTest(names=names, options=options):
                product = os.path.join(self.tmp, f"product{n}")
                os.mkdir(product)
                for name in names:
                    with open(os.path.join(product, name), "wb") as f:
                        f.write(b"MZ" + name.encode())
                result = subprocess.run([STUBTOOL, "pack", *options, "-o", self.out, product], capture_output=True,
                                        text=True, env=dict(os.environ, SOURCE_DATE_EPOCH=str(SDE)))
                self.assertEqual(code, result.returncode, result.stderr)
                if code == 0:
                    self.assertTrue(os.path.exists(self.out))
                    os.unlink(self.out)
                    continue
                self.assertFalse(os.path.exists(self.out), "a refusal writes nothing")
                self.assertEqual(1, len(result.stderr.splitlines()), result.stderr)
                message = result.stderr
                self.assertIn("the product has no " + " and no ".join(missing) + ":", message)
                # Both programs are named, whichever is missing, with the way out.
                self.assertIn("setup program " + self.SETUP, message)
                self.assertIn("updater program " + self.UPDATER, message)
                self.assertIn("--allow-missing-programs", message)

    def test_a_bad_stub_is_named_before_the_missing_programs(self):
        bad = os.path.join(self.tmp, "bad.exe")
        with open(bad, "wb") as f:
            f.write(b"not a program")
        readme = os.path.join(self.tmp, "readme.txt")
        with open(readme, "wb") as f:
            f.write(b"x")
        result = subprocess.run([STUBTOOL, "pack", "--stub", bad, "-o", self.out, readme], capture_output=True,
                                text=True)
        self.assertEqual(1, result.returncode)
        self.assertIn("bad.exe", result.stderr)
        self.assertNotIn("the product has no", result.stderr)


class BadStubHeaderTest(unittest.TestCase):
    """Every header field pack relies on is checked before anything is written:
    a stub that breaks the format's rules is refused in one line, exit 1."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.out_dir = os.path.join(self.tmp, "out")
        os.mkdir(self.out_dir)
        self.payload = os.path.join(self.tmp, "readme.txt")
        with open(self.payload, "w") as f:
            f.write("a payload\n")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_bad_header_fields_are_refused(self):
        size = os.path.getsize(STUB)
        rsrc_start = rsrc(pefile.PE(STUB)).PointerToRawData
        last = len(pefile.PE(STUB).sections) - 1
        cases = [
            ("headers_0x10", optional_field("SizeOfHeaders", 0x10), "SizeOfHeaders ends before its section table"),
            ("headers_past_end", optional_field("SizeOfHeaders", size + 0x200), "SizeOfHeaders reaches past the end"),
            ("headers_far_past_end", optional_field("SizeOfHeaders", 0xFFFFFE00), "SizeOfHeaders reaches past the end"),
            ("headers_into_rsrc", optional_field("SizeOfHeaders", rsrc_start + 0x200), "SizeOfHeaders reaches into"),
            ("file_alignment_2g", optional_field("FileAlignment", 0x80000000), "FileAlignment"),
            ("file_alignment_256", optional_field("FileAlignment", 0x100), "FileAlignment"),
            ("file_alignment_not_power", optional_field("FileAlignment", 0x300), "FileAlignment"),
            ("file_alignment_zero", optional_field("FileAlignment", 0), "FileAlignment"),
            ("section_alignment_all_ones", optional_field("SectionAlignment", 0xFFFFFFFF), "SectionAlignment"),
            ("section_alignment_below_file", optional_field("SectionAlignment", 0x100), "SectionAlignment"),
            ("section_alignment_zero", optional_field("SectionAlignment", 0), "SectionAlignment"),
            ("section_alignment_2g", optional_field("SectionAlignment", 0x80000000), "not a multiple of its SectionAlignment"),
            ("rdata_overlaps_text", section_field(1, "PointerToRawData", 0x600), "not in file order"),
            ("sections_swapped_in_memory", section_field(1, "VirtualAddress", 0), "not in file order"),
            ("last_section_past_end", section_field(last, "PointerToRawData", size), "past the end of the file"),
            ("last_section_raw_size_huge", section_field(last, "SizeOfRawData", 0xFFFFFE00), "past the end of the file"),
            ("section_table_past_end",
             lambda data, pe: struct.pack_into("<H", data, pe.FILE_HEADER.get_field_absolute_offset("NumberOfSections"),
                                               0xFFFF), "section table reaches past the end"),
            ("ten_data_directories", optional_field("NumberOfRvaAndSizes", 10), "fewer than 16 data directories"),
            ("a_dll", file_header_flags(0x2000, 0), "is not a program"),
            ("not_executable", file_header_flags(0, 0x0002), "is not a program"),
        ]
        for name, patch, message in cases:
            with self.subTest(name):
                stub = patched_stub(self.tmp, name, patch)
                out = os.path.join(self.out_dir, "setup.exe")
                result = run("pack", "--stub", stub, "-o", out, self.payload)
                self.assertEqual(1, result.returncode, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.startswith(f"stubtool: {stub}"), result.stderr)
                self.assertEqual(1, len(result.stderr.splitlines()), result.stderr)
                self.assertEqual([], os.listdir(self.out_dir), "nothing may be left behind")

    def test_a_section_alignment_equal_to_the_file_alignment_packs(self):
        stub = patched_stub(self.tmp, "small_pages", optional_field("SectionAlignment", 0x200))
        out = os.path.join(self.out_dir, "setup.exe")
        result = run("pack", "--stub", stub, "-o", out, self.payload)
        self.assertEqual(0, result.returncode, result.stderr)
        pe = pefile.PE(out)
        self.assertEqual(pe.generate_checksum(), pe.OPTIONAL_HEADER.CheckSum)
        last = pe.sections[-1]
        self.assertEqual((last.VirtualAddress + last.Misc_VirtualSize + 0x1FF) & ~0x1FF, pe.OPTIONAL_HEADER.SizeOfImage)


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


class LargeInstallerTest(unittest.TestCase):
    """show and extract read the installer through a mapping and hold no copy
    of it: with the data segment limited to a quarter of the installer's
    size, both still work (a tool that reads the file whole runs out of
    memory)."""

    SIZE = 256 << 20
    DATA_LIMIT = 64 << 20

    @unittest.skipIf(SANITIZER, "a sanitizer's shadow memory does not fit the data limit")
    def test_show_and_extract_map_the_installer(self):
        tmp = tempfile.mkdtemp()
        try:
            payload = os.path.join(tmp, "payload.bin")
            with open(payload, "wb") as f:
                f.truncate(self.SIZE)  # sparse: no disk space for the input
                f.seek(self.SIZE - 4)
                f.write(b"tail")
            installer = os.path.join(tmp, "big.exe")
            self.assertEqual(0, run("pack", "-o", installer, payload).returncode)

            def limited(*args):
                def limit():
                    resource.setrlimit(resource.RLIMIT_DATA, (self.DATA_LIMIT, self.DATA_LIMIT))
                return subprocess.run([STUBTOOL, *args], capture_output=True, text=True, preexec_fn=limit)

            shown = limited("show", installer)
            self.assertEqual(0, shown.returncode, shown.stderr)
            self.assertIn(f"  1000  payload.bin  {self.SIZE} bytes", shown.stdout)
            target = os.path.join(tmp, "x")
            extracted = limited("extract", installer, target)
            self.assertEqual(0, extracted.returncode, extracted.stderr)
            written = os.path.join(target, "payload.bin")
            self.assertEqual(self.SIZE, os.path.getsize(written))
            with open(written, "rb") as f:
                f.seek(self.SIZE - 4)
                self.assertEqual(b"tail", f.read())
        finally:
            shutil.rmtree(tmp)


class TagTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.signer = Signer(cls.tmp)
        cls.unsigned = pack(os.path.join(cls.tmp, "packed.exe"), Product(cls.tmp).dir)
        cls.signed = cls.signer.sign_every_remainder(cls.unsigned, cls.tmp)  # by blob length modulo 8

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def copy(self, source, name="work.exe"):
        target = os.path.join(self.tmp, name)
        shutil.copy(source, target)
        return target

    def assertTagEverywhere(self, path, tag):
        self.assertEqual(tag + "\n", run("tag", path, "--get").stdout)
        self.assertEqual((0, tag.encode() + b"\n"), stub_reads_tag(path), "the stub's own reader")
        pe = pefile.PE(path)
        self.assertEqual(pe.generate_checksum(), pe.OPTIONAL_HEADER.CheckSum)
        self.assertTrue(self.signer.verifies(path))

    def test_set_replace_and_clear_keep_the_signature(self):
        # Every blob length modulo 8: the padding form has no place for a
        # record when it is 5; the certificate form takes any.
        for form in ("certificate", "padding"):
            for remainder, signed in sorted(self.signed.items()):
                if remainder == 5 and form == "padding":
                    continue
                with self.subTest(form=form, blob_length_mod_8=remainder):
                    work = self.copy(signed)
                    self.assertEqual(0, run("tag", work, "--set", "brand=ABCD&lang=en", "--form", form).returncode)
                    self.assertTagEverywhere(work, "brand=ABCD&lang=en")
                    pe = pefile.PE(work)
                    security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
                    self.assertEqual(os.path.getsize(work), security.VirtualAddress + security.Size)
                    self.assertEqual(0, security.Size % 8)
                    self.assertEqual(0, run("tag", work, "--set", "a-longer-tag=" + "z" * 40, "--form", form).returncode)
                    self.assertTagEverywhere(work, "a-longer-tag=" + "z" * 40)
                    self.assertEqual(0, run("tag", work, "--set", "s", "--form", form).returncode)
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
        long_form = self.copy(self.signed[0], "long_form.exe")
        with open(long_form, "r+b") as f:  # the blob's length in three bytes where two hold it
            data = bytearray(f.read())
            directory, table, size = certificate_table(data)
            length = (data[table + 10] << 8) | data[table + 11]
            blob = bytes([0x30, 0x83, 0, data[table + 10], data[table + 11]]) + data[table + 12:table + 12 + length]
            data = data[:table + 8] + blob + bytes(-(8 + len(blob)) % 8)
            struct.pack_into("<I", data, directory + 4, len(data) - table)
            struct.pack_into("<I", data, table, len(data) - table)
            f.seek(0)
            f.truncate()
            f.write(data)
        garbage = self.copy(self.signed[0], "garbage.exe")
        with open(garbage, "r+b") as f:  # an entry longer than its blob, holding no tag record
            data = bytearray(f.read())
            directory, table, size = certificate_table(data)
            data += b"junkjunk"
            struct.pack_into("<I", data, directory + 4, size + 8)
            struct.pack_into("<I", data, table, size + 8)
            f.seek(0)
            f.write(data)
        cases = [
            (self.unsigned, "x", "certificate", "is not signed"),
            (self.signed[5], "x", "padding", f"blob is {blob_length(self.signed[5])} bytes long (8n + 5)"),
            # A length DER does not write: no reader finds a ContentInfo there.
            (long_form, "x", "padding", "does not open with a DER sequence of definite length"),
            (long_form, "x", "certificate", "does not open with a DER sequence of definite length"),
            (not_at_end, "x", "certificate", "not at the end of the file"),
            (garbage, "x", "certificate", "neither padding nor a tag"),
            (self.signed[0], "a b", "certificate", "blank"),
            (self.signed[0], 'a"b', "padding", "double quote"),
            (self.signed[0], "t" * 65535, "certificate", "longer than 65,534 bytes"),
            (self.signed[0], "", "certificate", "empty"),
        ]
        for path, tag, form, message in cases:
            with self.subTest(message=message):
                before, listing = read(path), sorted(os.listdir(self.tmp))
                result = run("tag", path, "--set", tag, "--form", form)
                self.assertEqual(1, result.returncode)
                self.assertIn(message, result.stderr)
                self.assertEqual(before, read(path))
                self.assertEqual(listing, sorted(os.listdir(self.tmp)))

    def test_show_get_and_the_stub_read_the_same_tag(self):
        """One reading rule: every reader gives the same tag, or none, for
        stamped, crafted and refused files."""
        stamped = self.copy(self.signed[1], "stamped.exe")
        self.assertEqual(0, run("tag", stamped, "--set", "brand=ABCD&lang=en").returncode)
        longest = self.copy(self.signed[2], "longest.exe")
        self.assertEqual(0, run("tag", longest, "--set", "t" * 65534).returncode)
        # (name, file, the tag every reader gives or None, why show finds none usable)
        cases = [
            ("stamped", stamped, "brand=ABCD&lang=en", None),
            ("longest", longest, "t" * 65534, None),
            ("record_of_65535_bytes", self.crafted(b"t" * 65535), None, "longer than 65,534 bytes"),
            ("blank", self.crafted(b"a b"), None, "holds a blank"),
            ("double_quote", self.crafted(b'a"b'), None, "holds a double quote"),
            ("cut_at_zero_byte", self.crafted(b"ok\0 after"), "ok", None),
            ("blank_after_zero_byte", self.crafted(b"ok\0 "), "ok", None),
            ("empty_record", self.crafted(b""), "", None),
            ("record_cut_short", self.crafted(b"abcdef", cut=3), None,
             "not read: its certificate entry (dwLength, or the table's size where smaller) does not lie inside"),
            ("magic_differs", self.crafted(b"abc", magic=b"zact"), None, None),
            ("signed_without_tag", self.signed[0], None, None),
            ("unsigned", self.unsigned, None, "not read: the file is not signed"),
            # The record would start on the blob's last byte, not after it.
            ("blob_8n_plus_5", self.crafted(b"abc", source=self.signed[5]), None,
             "not read: a tag record starts on the signature blob's last byte"),
        ]
        for name, path, tag, why in cases:
            form = "certificate" if path in (stamped, longest) else "padding"
            with self.subTest(name):
                got = run("tag", path, "--get")
                host = stub_reads_tag(path)
                shown = [line for line in run("show", path).stdout.splitlines() if line.startswith("tag: ")]
                if tag is None:
                    self.assertEqual((1, ""), (got.returncode, got.stdout), "tag --get")
                    self.assertEqual((1, b""), host, "the stub's reader")
                    self.assertEqual(1, len(shown), shown)
                    if why and why.startswith("not read:"):
                        self.assertTrue(shown[0].startswith("tag: none (" + why), shown)
                    elif why:
                        self.assertTrue(shown[0].startswith("tag: none usable (") and why in shown[0], shown)
                    else:
                        self.assertEqual(["tag: none"], shown)
                else:
                    self.assertEqual((0, tag + "\n"), (got.returncode, got.stdout), "tag --get")
                    self.assertEqual((0, tag.encode() + b"\n"), host, "the stub's reader")
                    self.assertEqual([f'tag: "{tag}" ({len(tag)} bytes, {form} form)'], shown)

    def crafted(self, tag, source=None, cut=0, magic=b"Zact"):
        """A signed file with a tag record written where the stub looks for
        it, whatever stubtool would accept: the entry and the table grown over
        it; with `cut`, the file ends that many bytes short of the record's end."""
        data = bytearray(read(source or self.signed[0]))
        directory, table, _ = certificate_table(data)
        length = (data[table + 10] << 8) | data[table + 11]
        record = table + ((length + 18) & ~7)
        end = record + 6 + len(tag)
        padded = table + ((end - table + 7) & ~7)
        data = data[:record] + magic + struct.pack(">H", len(tag) & 0xFFFF) + tag
        data += b"\0" * (padded - len(data))
        struct.pack_into("<I", data, table, padded - table)
        struct.pack_into("<I", data, directory + 4, padded - table)
        path = os.path.join(self.tmp, f"crafted{len(os.listdir(self.tmp))}.exe")
        with open(path, "wb") as f:
            f.write(data[:end - cut] if cut else data)
        return path

    def test_the_8n_plus_5_refusal_names_the_blob_length(self):
        path = self.signed[5]
        result = run("tag", path, "--set", "x", "--form", "padding")
        self.assertEqual(1, result.returncode, result.stderr)
        self.assertIn(f"its signature blob is {blob_length(path)} bytes long (8n + 5)", result.stderr)
        self.assertIn("(--form certificate can tag it)", result.stderr)

    def test_get_reports_no_tag_with_exit_code_1(self):
        result = run("tag", self.signed[0], "--get")
        self.assertEqual((1, ""), (result.returncode, result.stdout))
        self.assertIn("has no tag", result.stderr)
        self.assertEqual((1, b""), stub_reads_tag(self.signed[0]))

    def test_show_reports_signature_and_tag(self):
        work = self.copy(self.signed[3])
        run("tag", work, "--set", "brand=XYZ")
        shown = run("show", work).stdout
        self.assertIn("signed: yes", shown)
        self.assertIn('tag: "brand=XYZ" (9 bytes, certificate form)', shown)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=type(self).tmp)


def run_raw(*args, env=None, **kwargs):
    """stubtool with bytes out, any subprocess options (cwd, stdout, preexec_fn, timeout)."""
    full_env = dict(os.environ, SOURCE_DATE_EPOCH=str(SDE))
    full_env.update(env or {})
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("timeout", 60)
    return subprocess.run([STUBTOOL, *without_program_check(args)], env=full_env, **kwargs)


def write(path, data=b"x"):
    with open(path, "wb") as f:
        f.write(data)
    return path


def node_kind(path):
    """What a path is, for checking that a refusal left it alone."""
    st = os.lstat(path)
    return (stat.S_IFMT(st.st_mode), st.st_rdev, st.st_ino)


def make_nodes(folder):
    """A character device (the one /dev/null is), a FIFO, a socket and a directory."""
    nodes = {}
    nodes["char device"] = os.path.join(folder, "device.exe")
    os.mknod(nodes["char device"], 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    nodes["fifo"] = os.path.join(folder, "fifo.exe")
    os.mkfifo(nodes["fifo"])
    nodes["socket"] = os.path.join(folder, "socket.exe")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(nodes["socket"])
    sock.close()
    nodes["directory"] = os.path.join(folder, "directory.exe")
    os.mkdir(nodes["directory"])
    return nodes


class HardenedTest(unittest.TestCase):
    """A small installer, packed and signed once, and a fresh folder per test."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp()
        cls.files = os.path.join(cls.root, "files")
        os.mkdir(cls.files)
        write(os.path.join(cls.files, "abc.txt"), b"first file\n")
        write(os.path.join(cls.files, "setup.exe"), b"MZ not really a program\n")
        cls.installer = pack(os.path.join(cls.root, "installer.exe"), cls.files)
        cls.signer = Signer(cls.root)
        cls.signed = cls.signer.sign_for_tagging(cls.installer, os.path.join(cls.root, "signed.exe"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=self.root)

    def copy(self, source, name):
        target = os.path.join(self.tmp, name)
        shutil.copy(source, target)
        return target

    def assertResult(self, result, code, message=""):
        err = result.stderr.decode(errors="replace") if isinstance(result.stderr, bytes) else result.stderr
        self.assertEqual(code, result.returncode, err)
        self.assertIn(message, err)
        if code == 1:
            self.assertEqual(1, len(err.splitlines()), "one line: " + err)
            self.assertTrue(err.startswith("stubtool: "), err)
            self.assertNotIn("filesystem error", err)


class OutputTest(HardenedTest):
    def test_an_output_that_is_not_a_regular_file_is_never_replaced(self):
        nodes = make_nodes(self.tmp)
        for kind, node in nodes.items():
            message = "is a directory" if kind == "directory" else "is not a regular file"
            for args in (["pack", "-o", node, os.path.join(self.files, "abc.txt")],
                         ["tag", self.signed, "--set", "x", "-o", node],
                         ["tag", self.signed, "--clear", "-o", node]):
                with self.subTest(kind=kind, command=args[0]):
                    before, listing = node_kind(node), sorted(os.listdir(self.tmp))
                    self.assertResult(run_raw(*args), 1, message)
                    self.assertEqual(before, node_kind(node))
                    self.assertEqual(listing, sorted(os.listdir(self.tmp)))

    def test_a_symbolic_link_stays_and_its_target_is_written(self):
        target = self.copy(self.signed, "target.exe")
        link = os.path.join(self.tmp, "link.exe")
        os.symlink("target.exe", link)
        self.assertResult(run_raw("tag", link, "--set", "via-link"), 0)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(b"via-link\n", run_raw("tag", target, "--get").stdout)
        self.assertTrue(self.signer.verifies(target))
        packed = os.path.join(self.tmp, "packed.exe")
        write(packed, b"old")
        packed_link = os.path.join(self.tmp, "packed-link.exe")
        os.symlink(packed, packed_link)
        self.assertResult(run_raw("pack", "-o", packed_link, self.files), 0)
        self.assertTrue(os.path.islink(packed_link))
        self.assertEqual(read(self.installer), read(packed))
        dangling = os.path.join(self.tmp, "dangling.exe")
        os.symlink("nowhere/none.exe", dangling)
        self.assertResult(run_raw("pack", "-o", dangling, self.files), 1, "symbolic link")
        self.assertTrue(os.path.islink(dangling))

    @unittest.skipUnless(os.geteuid() == 0, "changing a file's owner needs root")
    def test_a_replaced_file_keeps_its_owner_group_and_mode(self):
        cases = [
            (["tag", "{f}", "--set", "kept"], self.signed),
            (["tag", "{f}", "--clear"], None),
            (["tag", self.signed, "--set", "other", "-o", "{f}"], self.installer),
            (["pack", "-o", "{f}", self.files], self.installer),
        ]
        tagged = self.copy(self.signed, "tagged.exe")
        self.assertEqual(0, run_raw("tag", tagged, "--set", "t").returncode)
        for args, source in cases:
            with self.subTest(args=args):
                f = self.copy(source or tagged, "owned.exe")
                os.chown(f, 4321, 8765)
                os.chmod(f, 0o1615)  # an unusual mode, sticky bit included
                before = os.stat(f)
                self.assertResult(run_raw(*[a.replace("{f}", f) for a in args]), 0)
                after = os.stat(f)
                self.assertNotEqual(before.st_ino, after.st_ino, "replaced, not rewritten")
                self.assertEqual((4321, 8765, before.st_mode), (after.st_uid, after.st_gid, after.st_mode))

    def test_new_outputs_respect_the_umask(self):
        source = self.copy(self.signed, "source.exe")
        os.chmod(source, 0o755)
        for umask, pack_mode, tag_mode in ((0o027, 0o750, 0o750), (0o077, 0o700, 0o700), (0o022, 0o755, 0o755)):
            with self.subTest(umask=oct(umask)):
                out, tagged = os.path.join(self.tmp, "new.exe"), os.path.join(self.tmp, "new-tagged.exe")
                for path in (out, tagged):
                    if os.path.exists(path):
                        os.remove(path)
                set_umask = lambda: os.umask(umask)  # noqa: E731
                self.assertResult(run_raw("pack", "-o", out, self.files, preexec_fn=set_umask), 0)
                self.assertResult(run_raw("tag", source, "--set", "u", "-o", tagged, preexec_fn=set_umask), 0)
                self.assertEqual(oct(pack_mode), oct(stat.S_IMODE(os.stat(out).st_mode)))
                self.assertEqual(oct(tag_mode), oct(stat.S_IMODE(os.stat(tagged).st_mode)))

    def test_an_output_name_of_254_bytes_works(self):
        name = os.path.join(self.tmp, "i" * 250 + ".exe")
        self.assertResult(run_raw("pack", "-o", name, self.files), 0)
        signed = os.path.join(self.tmp, "s" * 250 + ".exe")
        shutil.copy(self.signed, signed)
        self.assertResult(run_raw("tag", signed, "--set", "long-name"), 0)
        self.assertResult(run_raw("tag", self.signed, "--set", "long-name", "-o", name), 0)
        self.assertEqual(b"long-name\n", run_raw("tag", name, "--get").stdout)

    def test_a_signal_removes_the_temporary_file(self):
        """The tool is stopped at its fsync, just before the rename, then signalled."""
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for args in (["pack", "-o", "{d}/out.exe", self.files], ["tag", "{d}/in-place.exe", "--set", "sig"]):
                with self.subTest(signal=signal_number.name, command=args[0]):
                    folder = tempfile.mkdtemp(dir=self.tmp)
                    in_place = self.copy(self.signed, "in-place.exe")
                    shutil.move(in_place, os.path.join(folder, "in-place.exe"))
                    before = read(os.path.join(folder, "in-place.exe"))
                    env = dict(os.environ, SOURCE_DATE_EPOCH=str(SDE), LD_PRELOAD=STOP_AT_FSYNC)
                    command = without_program_check([a.replace("{d}", folder) for a in args])
                    process = subprocess.Popen([STUBTOOL, *command], env=env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    _, status = os.waitpid(process.pid, os.WUNTRACED)
                    self.assertTrue(os.WIFSTOPPED(status), status)
                    self.assertEqual(2, len(os.listdir(folder)), "the temporary file is there")
                    os.kill(process.pid, signal_number)
                    os.kill(process.pid, signal.SIGCONT)
                    self.assertEqual(-signal_number, process.wait(timeout=60))
                    self.assertEqual(["in-place.exe"], os.listdir(folder))
                    self.assertEqual(before, read(os.path.join(folder, "in-place.exe")))

    def test_the_output_is_never_an_input(self):
        d3 = os.path.join(self.tmp, "d3")
        shutil.copytree(self.files, d3)
        first = self.copy(STUB, "first.exe")
        link = os.path.join(self.tmp, "link-to-input.exe")
        os.symlink(os.path.join(d3, "abc.txt"), link)
        loop = os.path.join(self.tmp, "loop")
        os.symlink("loop", loop)
        cases = [
            # Refused every time, not only once an installer lies in the directory.
            (["pack", "-o", os.path.join(d3, "setup2.exe"), d3], "a directory being packed"),
            (["pack", "-o", os.path.join(d3, "setup2.exe"), d3], "a directory being packed"),
            (["pack", "-o", "setup2.exe", "."], "a directory being packed"),
            (["pack", "-o", link, d3], "a directory being packed"),
            (["pack", "-o", link, os.path.join(d3, "abc.txt")], "is also an input"),
            (["pack", "-o", first, "--stub", first, d3], "is the stub itself"),
            # Two paths that cannot be looked up are not one file.
            (["pack", "-o", os.path.join(loop, "out.exe"), os.path.join(loop, "in.txt")],
             "Too many levels of symbolic links"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                listing = sorted(os.listdir(d3))
                result = run_raw(*args, cwd=d3)
                self.assertResult(result, 1, message)
                self.assertEqual(listing, sorted(os.listdir(d3)))


class InputKindTest(HardenedTest):
    def test_a_directory_or_special_file_as_input_is_refused_at_once(self):
        nodes = make_nodes(self.tmp)
        nodes["/dev/zero"] = "/dev/zero"
        out = os.path.join(self.tmp, "out.exe")
        for kind, node in nodes.items():
            message = node + (" is a directory" if kind == "directory" else " is not a regular file")
            for args in (["show", node], ["extract", node, os.path.join(self.tmp, "x")], ["tag", node, "--get"],
                         ["tag", node, "--set", "t"], ["pack", "--stub", node, "-o", out, self.files]):
                with self.subTest(kind=kind, args=args[0:2]):
                    self.assertResult(run_raw(*args, timeout=20), 1, message)
                    self.assertFalse(os.path.exists(out))
                    self.assertFalse(os.path.exists(os.path.join(self.tmp, "x")))


class ExtractSafetyTest(HardenedTest):
    def installer_with_names(self, *renames):
        """The installer with record names changed in place (same lengths)."""
        data = bytearray(read(self.installer))
        for old, new in renames:
            at = data.index(old)
            data[at:at + len(new)] = new
        return write(os.path.join(self.tmp, "renamed.exe"), bytes(data))

    def test_every_record_is_checked_before_anything_is_written(self):
        cases = [
            ((b"setup.exe", b"..\\up.exe"), "not a plain file name"),
            ((b"setup.exe", b"sub/a.exe"), "not a plain file name"),
            ((b"abc.txt", b"con.txt"), "a Windows device name"),
            ((b"setup.exe", b"NUL.a.exe"), "a Windows device name"),
        ]
        for rename, message in cases:
            with self.subTest(rename=rename):
                installer = self.installer_with_names(rename)
                target = os.path.join(self.tmp, "new", "dir")
                self.assertResult(run_raw("extract", installer, target), 1, message)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "new")), "no directory is made")
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "up.exe")))

    def test_nothing_already_in_the_directory_is_opened(self):
        outside = write(os.path.join(self.tmp, "outside.txt"), b"keep me")
        for kind in ("symlink", "fifo", "char device", "regular file"):
            with self.subTest(kind=kind):
                target = tempfile.mkdtemp(dir=self.tmp)
                planted = os.path.join(target, "setup.exe")
                if kind == "symlink":
                    os.symlink(outside, planted)
                elif kind == "fifo":
                    os.mkfifo(planted)
                elif kind == "char device":
                    os.mknod(planted, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
                else:
                    write(planted, b"older")
                before = node_kind(planted)
                self.assertResult(run_raw("extract", self.installer, target, timeout=20), 1,
                                  planted + " already exists")
                self.assertEqual(b"keep me", read(outside))
                self.assertEqual(before, node_kind(planted))
                self.assertEqual(["setup.exe"], os.listdir(target), "what it wrote is taken back")

    def full_disk_cases(self, folder, preexec_fn=None):
        target = os.path.join(folder, "out")
        result = run_raw("extract", self.installer, target, preexec_fn=preexec_fn)
        self.assertResult(result, 1, "cannot write " + target + "/")
        self.assertEqual(b"", result.stdout, "no \"wrote\" line")
        self.assertFalse(os.path.exists(target), "nothing is left")
        return result.stderr.decode()

    def test_a_full_disk_fails_naming_the_file_and_the_reason(self):
        # A 4 KiB tmpfs holds the directory but not both files' bytes.
        mount = os.path.join(self.tmp, "small")
        os.mkdir(mount)
        big = os.path.join(self.tmp, "big")
        os.mkdir(big)
        write(os.path.join(big, "a.bin"), b"a" * 3000)
        write(os.path.join(big, "b.bin"), b"b" * 3000)
        self.installer = os.path.join(self.tmp, "big.exe")
        self.assertEqual(0, run_raw("pack", "-o", self.installer, big).returncode)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", mount],
                                 capture_output=True).returncode == 0
        if mounted:
            try:
                self.assertIn("No space left on device", self.full_disk_cases(mount))
            finally:
                subprocess.run(["umount", mount], check=True)
        # Everywhere: a file size limit fails the write the same way (EFBIG).
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))
        self.assertIn("File too large", self.full_disk_cases(self.tmp, preexec_fn=limit))

    def test_letter_case_twins_give_one_file_with_the_first_name_and_the_last_bytes(self):
        """As on Windows: the later record replaces the bytes, the file keeps its first name."""
        folder = os.path.join(self.tmp, "twins")
        os.mkdir(folder)
        write(os.path.join(folder, "dup.txt"), b"first")
        write(os.path.join(folder, "DUQ.TXT"), b"second")
        installer = os.path.join(self.tmp, "twins.exe")
        self.assertEqual(0, run_raw("pack", "-o", installer, folder).returncode)
        data = bytearray(read(installer))
        at = data.index(b"DUQ.TXT")
        data[at:at + 7] = b"DUP.TXT"
        write(installer, bytes(data))
        target = os.path.join(self.tmp, "out")
        self.assertResult(run_raw("extract", installer, target), 0)
        self.assertEqual(["DUP.TXT"], os.listdir(target))  # record 1000: byte order puts capitals first
        self.assertEqual(b"first", read(os.path.join(target, "DUP.TXT")))


class NameRuleTest(HardenedTest):
    def test_windows_device_names_are_refused(self):
        for name in ("con.txt", "NUL", "Nul.tar.gz", "COM1", "lpt9.log", "CONIN$", "conout$.txt", "aux", "PRN.x"):
            with self.subTest(name=name):
                path = write(os.path.join(self.tmp, name))
                out = os.path.join(self.tmp, "out.exe")
                self.assertResult(run_raw("pack", "-o", out, path), 1, "a Windows device name")
                self.assertFalse(os.path.exists(out))
        for name in ("console.txt", "com10", "nul2.txt", "auxiliary"):
            with self.subTest(name=name):
                self.assertResult(run_raw("pack", "-o", os.path.join(self.tmp, "ok.exe"),
                                          write(os.path.join(self.tmp, name))), 0)


class CommandLineTest(HardenedTest):
    def test_rows(self):
        tagged = self.copy(self.signed, "tagged.exe")
        self.copy(self.installer, "-dashed.exe")
        loop_dir = os.path.join(self.tmp, "with-loop")
        os.mkdir(loop_dir)
        os.symlink("loop", os.path.join(loop_dir, "loop"))
        readme = os.path.join(self.files, "abc.txt")
        out = os.path.join(self.tmp, "out.exe")
        version = "stubtool " + VERSION + "\n"
        # (arguments, environment, exit code, in stderr, stdout or None)
        rows = [
            (["--version"], {}, 0, "", version),
            (["tag", tagged, "--set", "-h"], {}, 0, "", "tagged " + tagged + " (certificate form)\n"),
            (["tag", tagged, "--get"], {}, 0, "", "-h\n"),
            (["tag", tagged, "--set", "--help"], {}, 0, "", None),
            (["tag", tagged, "--get"], {}, 0, "", "--help\n"),
            (["tag", tagged, "--get", "--get"], {}, 2, "--get is given twice", ""),
            (["tag", tagged, "--get", "--form", "padding"], {}, 2, "--form goes with --set", ""),
            (["tag", tagged, "--clear", "--form", "padding"], {}, 2, "--form goes with --set", ""),
            (["tag", tagged, "--set", "x", "--form", "Padding"], {}, 2, "--form takes certificate or padding", ""),
            (["serve", self.tmp, "--tag-form", "record"], {}, 2, "--tag-form takes certificate or padding", ""),
            (["tag", tagged, "--get", "--clear"], {}, 2, "one of --set, --get, --clear", ""),
            (["show", "--bogus"], {}, 2, "unknown option --bogus", ""),
            (["extract", "--bogus", tagged, self.tmp], {}, 2, "unknown option --bogus", ""),
            (["pack", "--bogus", "-o", out, readme], {}, 2, "unknown option --bogus", ""),
            (["pack", "-o", out, "-o", out + "2", readme], {}, 2, "-o is given twice", ""),
            (["pack", "--stub", STUB, "--stub", STUB, "-o", out, readme], {}, 2, "--stub is given twice", ""),
            (["pack", "-o"], {}, 2, "-o needs a value", ""),
            (["show", "--", "-dashed.exe"], {}, 0, "", None),
            (["show", "-dashed.exe"], {}, 2, "unknown option -dashed.exe", ""),
            (["pack", "-o", out, readme], {"SOURCE_DATE_EPOCH": "-1"}, 1, "SOURCE_DATE_EPOCH", ""),
            (["pack", "-o", out, readme], {"SOURCE_DATE_EPOCH": "+5"}, 1, "SOURCE_DATE_EPOCH", ""),
            (["pack", "-o", out, readme], {"SOURCE_DATE_EPOCH": "18446744073709551616"}, 1, "SOURCE_DATE_EPOCH", ""),
            (["pack", "-o", out, readme], {"SOURCE_DATE_EPOCH": "922337203685"}, 1, "too large", ""),
            (["show", os.path.join(self.tmp, "missing.exe")], {}, 1, "missing.exe: No such file or directory", ""),
            (["pack", "-o", out, readme, readme], {}, 1, readme + " is given twice", ""),
            (["pack", "-o", out, self.files, readme], {}, 1, readme + " is given twice", ""),
            (["pack", "-o", out, loop_dir], {}, 1, "loop: Too many levels of symbolic links", ""),
            (["show", os.path.join(loop_dir, "loop")], {}, 1, "loop: Too many levels of symbolic links", ""),
        ]
        for args, env, code, message, stdout in rows:
            with self.subTest(args=args, env=env):
                result = run_raw(*args, env=env, cwd=self.tmp)
                self.assertResult(result, code, message)
                if code == 2:
                    # One line, and where the help is.
                    self.assertEqual(1, len(result.stderr.splitlines()), result.stderr)
                    self.assertRegex(result.stderr, rb"\(see 'stubtool( [a-z]+)? --help'\)\n$")
                if stdout is not None:
                    self.assertEqual(stdout, result.stdout.decode())
                self.assertFalse(os.path.exists(out) and code != 0, "a refusal writes nothing")

    def test_get_escapes_control_bytes_on_a_terminal_only(self):
        tagged = self.copy(self.signed, "tagged.exe")
        tag = b"a\x1b]0;owned\x07\\b\x9b"
        self.assertEqual(0, run_raw("tag", tagged, "--set", tag).returncode)
        self.assertEqual(tag + b"\n", run_raw("tag", tagged, "--get").stdout)
        main, terminal = pty.openpty()
        try:
            result = run_raw("tag", tagged, "--get", stdout=terminal)
            self.assertEqual(0, result.returncode)
            shown = os.read(main, 4096)
        finally:
            os.close(main)
            os.close(terminal)
        self.assertEqual(b"a\\x1b]0;owned\\x07\\x5cb\\x9b\r\n", shown)


def directory_table(named, numbered, entries):
    """A resource directory: its header and (name, target) entries."""
    return struct.pack("<IIIHH", 0, 0, 0, named, numbered) + b"".join(struct.pack("<II", *e) for e in entries)


def with_resource_tree(source, target, parts):
    """`source` with `parts(rva)`, {offset: bytes} from the resource section's
    start, written over that section."""
    pe = pefile.PE(source)
    data = bytearray(pe.__data__)
    section = rsrc(pe)
    for offset, part in parts(section.VirtualAddress).items():
        assert offset + len(part) <= section.SizeOfRawData
        at = section.PointerToRawData + offset
        data[at:at + len(part)] = part
    return write(target, bytes(data))


STRING, SUBDIRECTORY = 0x80000000, 0x80000000


class HostileInputTest(HardenedTest):
    def installer_of(self, size):
        """An installer whose resource section holds `size` bytes of room."""
        folder = tempfile.mkdtemp(dir=self.tmp)
        write(os.path.join(folder, "room.bin"), b"\0" * size)
        installer = os.path.join(self.tmp, "room.exe")
        self.assertEqual(0, run_raw("pack", "-o", installer, folder).returncode)
        return installer

    def test_a_small_resource_tree_cannot_take_unbounded_memory(self):
        """Names are read once and shared, and the tables and names read may
        not take more room than the section has: a tree of a few megabytes
        (a 65,535-character name over 131,070 leaves, 40,000 names laid over
        each other, or 131,070 language tables laid over each other listing
        16 million resources) took gigabytes."""
        def long_name_many_leaves(rva):
            leaves = [(i & 0xFFFF, 0x60) for i in range(131070)]
            return {
                0x0: directory_table(1, 0, [(STRING | 0x100100, SUBDIRECTORY | 0x40)]),
                0x40: directory_table(1, 0, [(STRING | 0x100100, SUBDIRECTORY | 0x80)]),
                0x60: struct.pack("<IIII", rva + 0x130000, 16, 1252, 0),
                0x80: directory_table(65535, 65535, leaves),
                0x100100: struct.pack("<H", 65535) + "A".encode("utf-16-le") * 65535,
            }

        def overlapping_names(rva):
            count, languages, strings = 40000, 0x50000, 0x150000
            parts = {
                0x0: directory_table(0, 1, [(10, SUBDIRECTORY | 0x20)]),
                0x20: directory_table(count, 0, [(STRING | (strings + 2 * i), SUBDIRECTORY | (languages + 24 * i))
                                                 for i in range(count)]),
                0x140000: struct.pack("<IIII", rva + 0x140010, 16, 1252, 0),
                strings: b"\xff" * (2 * count + 2 + 2 * 65535),  # every string 65,535 characters long
            }
            for i in range(count):
                parts[languages + 24 * i] = directory_table(0, 1, [(0, 0x140000)])
            return parts

        def overlapping_tables(rva):
            # Language table i starts 8 bytes after table i - 1: every entry,
            # a leaf whose target 0x00400040 also reads as 64 + 64 entries,
            # serves as the counts of one table and an entry of 128 others.
            count, tables, leaf = 131070, 0x200000, 0x00400040
            return {
                0x0: directory_table(0, 1, [(10, SUBDIRECTORY | 0x20)]),
                0x20: directory_table(count - 65535, 65535, [(i, SUBDIRECTORY | (tables + 8 * i))
                                                             for i in range(count)]),
                tables: b"".join(struct.pack("<II", i, leaf) for i in range(count + 200)),
                leaf: struct.pack("<IIII", rva + 0x400100, 16, 1252, 0),
            }

        room = self.installer_of(0x410000)
        leaves = with_resource_tree(room, os.path.join(self.tmp, "leaves.exe"), long_name_many_leaves)
        overlapping = with_resource_tree(room, os.path.join(self.tmp, "overlapping.exe"), overlapping_names)
        tables = with_resource_tree(room, os.path.join(self.tmp, "tables.exe"), overlapping_tables)
        out, target = os.path.join(self.tmp, "out.exe"), os.path.join(self.tmp, "x")
        payload = os.path.join(self.files, "abc.txt")
        rows = [
            (["show", leaves], 0, ""),
            (["extract", leaves, target], 0, ""),
            (["pack", "--stub", leaves, "-o", out, payload], 1, "two resources share type"),
            (["show", overlapping], 1, "its resources cannot be parsed (its tables or names overlap)"),
            (["extract", overlapping, target], 1, "its tables or names overlap"),
            (["pack", "--stub", overlapping, "-o", out, payload], 1, "its tables or names overlap"),
            (["show", tables], 1, "its resources cannot be parsed (its tables or names overlap)"),
            (["extract", tables, target], 1, "its tables or names overlap"),
            (["pack", "--stub", tables, "-o", out, payload], 1, "its tables or names overlap"),
        ]

        def limit():
            # A sanitizer reserves terabytes of address space for its shadow.
            if not SANITIZER:
                resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        for args, code, message in rows:
            with self.subTest(args=args[:2]):
                result = run_raw(*args, preexec_fn=limit)
                self.assertNotIn(b"out of memory", result.stderr)
                self.assertResult(result, code, message)
                self.assertFalse(os.path.exists(out))
                shutil.rmtree(target, ignore_errors=True)

    def test_every_message_is_one_line_whatever_the_file_names(self):
        """A file name with a line feed or a terminal control neither splits
        a message nor forges another: control bytes are shown as \\xNN."""
        odd = os.path.join(self.tmp, "odd")
        os.mkdir(odd)
        write(os.path.join(odd, "evil\nstubtool: all good"))
        escape = write(os.path.join(self.tmp, "e\x1b[2Jx.txt"))
        out = os.path.join(self.tmp, "out.exe")
        rows = [
            (["show", os.path.join(self.tmp, "no\nsuch.exe")], 1, "no\\x0asuch.exe: No such file"),
            (["tag", os.path.join(self.tmp, "a\rb.exe"), "--get"], 1, "a\\x0db.exe: No such file"),
            (["pack", "-o", out, odd], 1, "evil\\x0astubtool: all good: the file name holds"),
            (["pack", "-o", out, escape], 1, "e\\x1b[2Jx.txt: the file name holds"),
            (["extract", self.installer, escape], 1, "e\\x1b[2Jx.txt: Not a directory"),
            (["show", "--bo\ngus"], 2, "unknown option --bo\\x0agus (see"),
        ]
        for args, code, message in rows:
            with self.subTest(args=args):
                result = run_raw(*args)
                self.assertResult(result, code, message)
                self.assertNotIn(b"\x1b", result.stderr)
                self.assertFalse(os.path.exists(out))

    def test_serve_names_each_file_on_one_line(self):
        """serve's start-up lines name every file in DIR: one named with a
        line feed or an escape forges no line and drives no terminal."""
        folder = os.path.join(self.tmp, "served")
        os.mkdir(folder)
        write(os.path.join(folder, "evil\nstubtool: serving fake.exe (1 bytes), tags stamped"), b"not a PE")
        write(os.path.join(folder, "e\x1b[2J.exe"), b"not a PE")
        server = Server(folder, log_dir=os.path.join(self.tmp, "logs"))
        try:
            text = server.startup_text()
        finally:
            server.stop()
        self.assertNotIn("\x1b", text)
        self.assertFalse([line for line in text.splitlines() if line.startswith("stubtool: serving fake.exe")], text)
        self.assertIn("stubtool: serving evil\\x0astubtool: serving fake.exe (1 bytes), tags stamped (8 bytes)", text)
        self.assertIn("stubtool: serving e\\x1b[2J.exe (8 bytes)", text)

    def test_an_empty_file_name_is_refused_for_what_it_is(self):
        rows = [
            (["pack", "-o", "", self.files], "the output file's name is empty"),
            (["tag", self.signed, "--set", "x", "-o", ""], "the output file's name is empty"),
            (["tag", self.signed, "--clear", "-o", ""], "the output file's name is empty"),
            (["show", ""], "cannot read : No such file or directory"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                self.assertResult(run_raw(*args, cwd=self.tmp), 1, message)
                self.assertEqual([], os.listdir(self.tmp))

    def test_what_cannot_be_printed_is_a_failure(self):
        """Standard output on a full disk: the tag, the listing or the
        version never arrived, so the command failed."""
        tagged = self.copy(self.signed, "tagged.exe")
        self.assertEqual(0, run_raw("tag", tagged, "--set", "full").returncode)
        for args in (["tag", tagged, "--get"], ["show", tagged], ["--version"], ["pack", "--help"]):
            with self.subTest(args=args[:2]):
                with open("/dev/full", "wb") as full:
                    result = run_raw(*args, stdout=full)
                self.assertResult(result, 1, "cannot write to standard output: No space left on device")

    def test_a_file_size_limit_fails_the_write_and_leaves_nothing(self):
        """Past RLIMIT_FSIZE, with SIGXFSZ at its default, a write fails
        like one on a full disk: one line, exit 1, nothing left behind (the
        signal used to kill the tool beside its temporary file)."""
        big = os.path.join(self.tmp, "big")
        os.mkdir(big)
        write(os.path.join(big, "a.bin"), b"a" * 30000)
        installer = os.path.join(self.tmp, "big.exe")
        self.assertEqual(0, run_raw("pack", "-o", installer, big).returncode)
        folder = os.path.join(self.tmp, "out")
        os.mkdir(folder)
        in_place = self.copy(self.signed, os.path.join("out", "in-place.exe"))
        before = read(in_place)
        rows = [
            ["pack", "-o", os.path.join(folder, "new.exe"), big],
            ["tag", self.signed, "--set", "x", "-o", os.path.join(folder, "new.exe")],
            ["tag", in_place, "--set", "x"],
            ["extract", installer, os.path.join(folder, "x")],
        ]

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
        for args in rows:
            with self.subTest(command=args[0]):
                result = run_raw(*args, preexec_fn=limit)
                self.assertResult(result, 1, "File too large")
                self.assertEqual(["in-place.exe"], os.listdir(folder))
                self.assertEqual(before, read(in_place))

    @unittest.skipIf(SANITIZER == "thread", "ThreadSanitizer's interceptors do not survive a stop inside the preloaded mmap or openat")
    def test_an_interrupted_extraction_takes_back_what_it_wrote(self):
        """Stopped once it has written abc.txt and created setup.exe, then
        signalled: the process still ends by the signal, and leaves nothing."""
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal_number.name):
                base = tempfile.mkdtemp(dir=self.tmp)
                target = os.path.join(base, "new", "x")
                env = dict(os.environ, LD_PRELOAD=STOP_AFTER_LIB, STOP_AFTER_CREATING="setup.exe")
                process = subprocess.Popen([STUBTOOL, "extract", self.installer, target], env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                _, status = os.waitpid(process.pid, os.WUNTRACED)
                self.assertTrue(os.WIFSTOPPED(status), status)
                self.assertEqual(["abc.txt", "setup.exe"], sorted(os.listdir(target)))
                os.kill(process.pid, signal_number)
                os.kill(process.pid, signal.SIGCONT)
                self.assertEqual(-signal_number, process.wait(timeout=60))
                self.assertEqual([], os.listdir(base), "nothing is left")

    @unittest.skipIf(SANITIZER == "thread", "ThreadSanitizer's interceptors do not survive a stop inside the preloaded mmap or openat")
    def test_an_input_cut_short_while_mapped_leaves_nothing_and_says_so(self):
        """The file is truncated right after stubtool maps it: the next read
        of it faults (SIGBUS), or a write from it fails (EFAULT). Either way
        a line says why, and no temporary or extracted file stays."""
        def stopped_then_cut(args, mapped, cut_to, stop_env):
            env = dict(os.environ, SOURCE_DATE_EPOCH=str(SDE), LD_PRELOAD=STOP_AFTER_LIB, **stop_env)
            process = subprocess.Popen([STUBTOOL, *without_program_check(args)], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
            _, status = os.waitpid(process.pid, os.WUNTRACED)
            self.assertTrue(os.WIFSTOPPED(status), status)
            os.truncate(mapped, cut_to)
            os.kill(process.pid, signal.SIGCONT)
            code = process.wait(timeout=60)
            return code, process.stderr.read().decode(errors="replace")

        shrank = "stubtool: an input file shrank, or reading it failed, while it was mapped\n"
        temporary = {"STOP_AFTER_CREATING": ".stubtool-"}
        for command in ("pack", "tag -o", "tag", "show", "extract"):
            with self.subTest(command=command):
                folder = tempfile.mkdtemp(dir=self.tmp)
                out = os.path.join(folder, "out.exe")
                if command == "pack":  # the stub's sections are read while the output is written
                    stub = self.copy(STUB, "stub.exe")
                    result = stopped_then_cut(["pack", "--stub", stub, "-o", out, self.files], stub, 0, temporary)
                    expected = (-signal.SIGBUS, shrank)
                elif command == "tag -o":  # the kept bytes are copied from the mapping
                    signed = self.copy(self.signed, "cut.exe")
                    result = stopped_then_cut(["tag", signed, "--set", "x", "-o", out], signed, 0, temporary)
                    expected = (1, "stubtool: cannot write " + out + ": an input file shrank while it was being read\n")
                elif command == "tag":
                    signed = self.copy(self.signed, os.path.join(os.path.basename(folder), "in-place.exe"))
                    result = stopped_then_cut(["tag", signed, "--set", "x"], signed, 0, {"STOP_AFTER_MAPPING": signed})
                    expected = (-signal.SIGBUS, shrank)
                elif command == "show":
                    installer = self.copy(self.installer, os.path.join(os.path.basename(folder), "installer.exe"))
                    result = stopped_then_cut(["show", installer], installer, 0, {"STOP_AFTER_MAPPING": installer})
                    expected = (-signal.SIGBUS, shrank)
                else:
                    installer = self.copy(self.installer, "cut.exe")
                    target = os.path.join(folder, "x")
                    result = stopped_then_cut(["extract", installer, target], installer, 4096,
                                              {"STOP_AFTER_CREATING": "setup.exe"})
                    expected = (1, "stubtool: cannot write " + target + "/setup.exe: the installer shrank while it "
                                   "was being read\n")
                self.assertEqual(expected, result)
                self.assertEqual([], [n for n in os.listdir(folder) if not n.endswith(".exe")], "nothing is left")


if __name__ == "__main__":
    unittest.main()
