"""One tag rule for every reader and writer, end to end: crafted files made
from real osslsigncode signatures, each read by an independent reader
(pefile and asn1crypto, support.signing.independent_tag, written from
docs/tag-rule.md), and by the stub's own reader, `tag --get` and `show`,
which must agree with it; `tag --set`, `tag --clear` and `serve` must either
handle the tag the readers see or refuse the file in one line, leaving
nothing behind. Where they must differ, the row says why.

Run by CTest with Debian's python3, with the environment of test_stubtool.
"""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import pefile

from support.serve_support import Server, exchange
from support.signing import (Signers, certificate_table, crafted_tag_certificate, der, der_header,
                             independent_tag, read, strict_rule_breaks, with_certificate)
from support.stubtool_support import READ_TAG_HOST, Product, run

CERTIFICATE, PADDING = "certificate", "padding"


def patched(data, at, value, fmt="<I"):
    out = bytearray(data)
    struct.pack_into(fmt, out, at, value)
    return bytes(out)


def with_sizes(data, entry_length, table_size):
    """`data` with the entry's dwLength and data directory 4's Size set."""
    directory, table, _ = certificate_table(data)
    return patched(patched(data, table, entry_length), directory + 4, table_size)


def checksum_field(data):
    return pefile.PE(data=bytes(data), fast_load=True).OPTIONAL_HEADER.get_file_offset() + 64


def right_checksum(data):
    return pefile.PE(data=bytes(data), fast_load=True).generate_checksum()


def record(tag):
    out = b"Zact" + struct.pack(">H", len(tag)) + tag
    return out + bytes(-len(out) % 8)


def record_after(data, tag):
    """A padding-form record appended after the entry, both sizes grown over it."""
    _, _, size = certificate_table(data)
    return with_sizes(data + record(tag), size + len(record(tag)), size + len(record(tag)))


def record_at_place(data, tag):
    """A record written where the padding form's offset rule puts it, over
    whatever lies there, the sizes grown to cover it."""
    _, table, _ = certificate_table(data)
    _, _, length = der_header(data, table + 8)
    place = table + ((length + 18) & ~7)
    body = record(tag)
    out = bytearray(data[:place]) + body
    return with_sizes(bytes(out), len(out) - table, len(out) - table)


def before_content_info(data):
    """An OCTET STRING of 6 zeros put before the ContentInfo, the sizes grown."""
    _, table, size = certificate_table(data)
    out = data[:table + 8] + b"\x04\x06" + bytes(6) + data[table + 8:]
    return with_sizes(out, size + 8, size + 8)


class TagRuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.signers = Signers(cls.tmp)
        packed = os.path.join(cls.tmp, "packed.exe")
        assert run("pack", "-o", packed, Product(cls.tmp).dir).returncode == 0
        cls.signed = {}
        for kind in Signers.KINDS + ("oid leaf",):
            path = os.path.join(cls.tmp, kind.replace(" ", "_") + ".exe")
            cls.signers.sign_taggable(kind, packed, path)
            cls.signed[kind] = read(path)
        # A nested second signature whose signer carries our OID.
        first = os.path.join(cls.tmp, "first.exe")
        cls.signers.sign("chain", packed, first)
        nested = os.path.join(cls.tmp, "nested_oid.exe")
        subprocess.run(["osslsigncode", "sign", "-nest", "-certs", cls.signers.path("oid_chain.pem"), "-key",
                        cls.signers.path("oid_leaf.key"), "-n", "exestub", "-in", first, "-out", nested],
                       check=True, capture_output=True)
        cls.signed["nested oid"] = read(nested)
        # A blob of 8n + 5 bytes, where the offset rule falls on its last byte.
        for n in range(1, 9):
            path = os.path.join(cls.tmp, f"blob{n}.exe")
            cls.signers.sign("one certificate", packed, path, "d" * n)
            data = read(path)
            _, table, _ = certificate_table(data)
            if der_header(data, table + 8)[2] % 8 == 5:
                cls.signed["8n+5"] = data
                break
        assert "8n+5" in cls.signed

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.tmp)

    def write(self, data, name):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def stamped(self, data, tag, form=CERTIFICATE):
        source = self.write(data, ".source.exe")
        out = os.path.join(self.work, ".stamped.exe")
        result = run("tag", source, "--set", tag, "--form", form, "-o", out)
        assert result.returncode == 0, result.stderr
        stamped = read(out)
        os.unlink(out)
        os.unlink(source)
        return stamped

    def rows(self):
        """(name, file bytes, what the readers must read: (form, tag) or
        None, the writer's refusal or None, the signer kind whose verdict
        osslsigncode gives, whether it must verify)."""
        one = self.signed["one certificate"]
        tagged = self.stamped(one, "brand=X")
        rows = []
        for kind in Signers.KINDS:
            rows.append((f"{kind}: signed", self.signed[kind], None, None, kind, True))
            rows.append((f"{kind}: tagged", self.stamped(self.signed[kind], "brand=X"), (CERTIFICATE, b"brand=X"),
                         None, kind, True))
            rows.append((f"{kind}: tagged, padding form", self.stamped(self.signed[kind], "brand=X", PADDING),
                         (PADDING, b"brand=X"), None, kind, True))
        # A signature whose record would not follow its blob at once.
        gap_kind = next(k for k in Signers.KINDS if der_header(self.signed[k], certificate_table(
            self.signed[k])[1] + 8)[2] % 8 not in (4, 5))
        zero = patched(one, checksum_field(one), 0)
        stale = patched(one, checksum_field(one), right_checksum(one) + 1)
        oid = "the installer tag's OID"
        rows += [
            # Our OID in the signer's own certificates: never the tag.
            ("a signer's leaf carries our OID", self.signed["oid leaf"], None, oid, "oid leaf", True),
            ("a nested signer's leaf carries our OID", self.signed["nested oid"], None, oid, "nested", True),
            # The stub reads the record; the tools refuse the file, since a
            # tag must never stand beside a signer's certificate carrying our
            # OID, which no stamp may remove or be taken for.
            ("our OID in the leaf, a record behind", record_after(self.signed["oid leaf"], b"behind"),
             (PADDING, b"behind"), oid, "oid leaf", True),
            ("a tag extension with a UTF8String", with_certificate(one, crafted_tag_certificate(der(0x0C, b"brand=X"))),
             None, oid, "one certificate", True),
            ("a tag extension flagged critical", with_certificate(
                one, crafted_tag_certificate(der(0x04, b"brand=X"), critical=True)), None, oid, "one certificate", True),
            ("a tag certificate under another name", with_certificate(
                one, crafted_tag_certificate(der(0x04, b"brand=X"), name=b"crafted")), None, oid, "one certificate", True),
            # Outside the entry: none, and no tool touches them.
            ("the blob grew, the table did not", with_sizes(tagged, *certificate_table(one)[2:] * 2), None,
             "not at the end of the file", "one certificate", False),
            ("a record after an unchanged table", one + record(b"brand=X"), None, "not at the end of the file",
             "one certificate", False),
            ("04 06 before the ContentInfo", before_content_info(tagged), None, "does not open with a DER sequence",
             "one certificate", False),
            ("a record on the blob's last byte", record_at_place(self.signed["8n+5"], b"brand=X"), None,
             "neither padding nor a tag", "one certificate", False),
            ("a byte before the record", self.bent_gap(self.stamped(self.signed[gap_kind], "brand=X", PADDING)), None,
             "neither padding nor a tag", gap_kind, True),
            # Checksums: 0 stays 0, any other is made right.
            ("a zero checksum", zero, None, None, "one certificate", True),
            ("a stale checksum", stale, None, None, "one certificate", True),
        ]
        return rows

    def bent_gap(self, data):
        """`data` (padding form) with a byte between the blob and the record set."""
        _, table, _ = certificate_table(data)
        _, header, length = der_header(data, table + 8)
        blob_end = table + 8 + header + length
        place = table + ((length + 18) & ~7)
        self.assertGreater(place, blob_end, "the fixture needs a gap")
        return data[:blob_end] + b"\x01" + data[blob_end + 1:]

    def test_every_reader_and_writer_agree_with_an_independent_reader(self):
        rows = self.rows()
        served = os.path.join(self.work, "served")
        os.mkdir(served)
        names = {}
        for i, (name, data, *_rest) in enumerate(rows):
            names[name] = f"row{i}.exe"
            self.write(data, os.path.join("served", names[name]))
        server = Server(served)
        try:
            for name, data, expected, refusal, kind, valid in rows:
                with self.subTest(name):
                    self.check_row(name, data, expected, refusal, kind, valid, server, names[name])
        finally:
            self.assertEqual(0, server.stop())

    def check_row(self, name, data, expected, refusal, kind, valid, server, served_name):
        self.assertEqual(expected, independent_tag(data), "the row's own premise, by the independent reader")
        path = self.write(data, "row.exe")
        self.assertEqual(valid, self.signers.verify(kind, path), "osslsigncode's verdict")

        # Readers: the stub's own, --get, show.
        host = subprocess.run([READ_TAG_HOST, path], capture_output=True)
        got = run("tag", path, "--get")
        shown = [line for line in run("show", path).stdout.splitlines() if line.startswith("tag: ")]
        if expected is None:
            self.assertEqual((1, b""), (host.returncode, host.stdout))
            self.assertEqual((1, ""), (got.returncode, got.stdout))
            self.assertTrue(shown[0].startswith("tag: none"), shown)
        else:
            form, tag = expected
            self.assertEqual((0, tag + b"\n"), (host.returncode, host.stdout))
            self.assertEqual((0, tag.decode() + "\n"), (got.returncode, got.stdout))
            self.assertIn(f"the tag is in the {form} form", got.stderr)
            self.assertEqual(f'tag: "{tag.decode()}" ({len(tag)} bytes, {form} form)', shown[0])

        # Writers: --set and --clear handle what the readers see, or refuse.
        listing = sorted(os.listdir(self.work))
        out = os.path.join(self.work, "out.exe")
        response = exchange(server, f"/{served_name}?tag=y")
        for args in (["--set", "y"], ["--clear"]):
            result = run("tag", path, *args, "-o", out)
            if refusal is not None:
                self.assertEqual(1, result.returncode, args)
                self.assertEqual(1, len(result.stderr.splitlines()), result.stderr)
                self.assertIn(refusal, result.stderr)
                self.assertEqual(listing, sorted(os.listdir(self.work)), "nothing left behind")
                continue
            self.assertEqual(0, result.returncode, result.stderr)
            written = read(out)
            os.unlink(out)
            self.assertEqual(("certificate", b"y") if args[0] == "--set" else None, independent_tag(written))
            self.assertEqual([], strict_rule_breaks(written))
            stored = struct.unpack_from("<I", data, checksum_field(data))[0]
            written_checksum = struct.unpack_from("<I", written, checksum_field(written))[0]
            self.assertEqual(0 if stored == 0 else right_checksum(written), written_checksum, "the checksum rule")
            if valid:
                self.assertTrue(self.signers.verify(kind, self.write(written, "written.exe")), args)
            if args[0] == "--set":
                self.assertEqual(200, response[0])
                self.assertTrue(written == response[2], "serve sends what --set -o writes")
            elif expected is None and stored in (0, right_checksum(data)):
                self.assertTrue(written == data, "clearing a file without a tag changes nothing")
        if refusal is not None:
            self.assertEqual(409, response[0])
            self.assertIn(refusal, response[2].decode())

    def test_clearing_a_zero_checksum_gives_back_the_signed_file(self):
        for kind in Signers.KINDS:
            with self.subTest(kind):
                signed = self.signed[kind]
                zero = patched(signed, checksum_field(signed), 0)
                self.assertTrue(self.signers.verify(kind, self.write(zero, "zero.exe")), "the checksum is not signed")
                for form in (CERTIFICATE, PADDING):
                    tagged = self.stamped(zero, "brand=X", form)
                    self.assertEqual(0, struct.unpack_from("<I", tagged, checksum_field(tagged))[0])
                    path = self.write(tagged, "tagged.exe")
                    self.assertEqual(0, run("tag", path, "--clear").returncode)
                    self.assertTrue(read(path) == zero, "cleared to the signed bytes")

    def test_show_says_why_a_tag_is_not_read(self):
        one = self.signed["one certificate"]
        cases = [
            ("signed", one, "tag: none"),
            ("oid leaf", self.signed["oid leaf"], "tag: none (not read: the installer tag's OID stands in its signature"),
            ("a record after the entry", one + record(b"x"),
             "tag: none (not read: a tag record lies after the certificate entry's end"),
            ("record on the blob", record_at_place(self.signed["8n+5"], b"brand=X"),
             "tag: none (not read: a tag record starts on the signature blob's last byte"),
            ("blob past the entry", with_sizes(self.stamped(one, "brand=X"), *certificate_table(one)[2:] * 2),
             "tag: none (not read: its signature runs past the certificate entry's end"),
            ("before the content info", before_content_info(one),
             "tag: none (not read: its certificate entry does not open with a DER SEQUENCE"),
        ]
        for name, data, line in cases:
            with self.subTest(name):
                shown = [l for l in run("show", self.write(data, "shown.exe")).stdout.splitlines()
                         if l.startswith("tag: ")]
                if line == "tag: none":
                    self.assertEqual([line], shown)
                else:
                    self.assertTrue(shown[0].startswith(line), shown)


if __name__ == "__main__":
    unittest.main()
