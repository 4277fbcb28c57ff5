"""The installer tag's two forms end to end: signatures that stay valid
(osslsigncode) for a self-signed signer, a chain through an intermediate CA
and a time-stamped signature; an independent reader of the PKCS#7 blob
(asn1crypto); the strict certificate padding rule; replacing a tag of either
form, and files that hold both.

Run by CTest with Debian's python3, with the environment of test_stubtool.
"""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from support.signing import (Signers, certificate_table, crafted_tag_certificate, der, der_header, read,
                             signature_blob, signed_data, strict_rule_breaks, tag_certificates, tag_of, with_certificate)
from support.stubtool_support import READ_TAG_HOST, Product, run

CERTIFICATE, PADDING = "certificate", "padding"


def record_after(data, tag):
    """`data` with a padding-form record of `tag` appended after its table's
    entry, the sizes grown over it, written here apart from stubtool."""
    directory, table, size = certificate_table(data)
    record = b"Zact" + struct.pack(">H", len(tag)) + tag
    record += bytes(-len(record) % 8)
    out = bytearray(data) + record
    struct.pack_into("<I", out, directory + 4, size + len(record))
    struct.pack_into("<I", out, table, size + len(record))
    return bytes(out)


class TagFormsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.signers = Signers(cls.tmp)
        packed = os.path.join(cls.tmp, "packed.exe")
        assert run("pack", "-o", packed, Product(cls.tmp).dir).returncode == 0
        cls.signed = {}
        for kind in Signers.KINDS:
            cls.signed[kind] = os.path.join(cls.tmp, kind.replace(" ", "_") + ".exe")
            cls.signers.sign_taggable(kind, packed, cls.signed[kind])
            assert cls.signers.verify(kind, cls.signed[kind]), kind

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.tmp)

    def copy(self, source, name="work.exe"):
        target = os.path.join(self.work, name)
        shutil.copy(source, target)
        return target

    def write(self, data, name):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def tag(self, path, *args):
        result = run("tag", path, *args)
        self.assertEqual(0, result.returncode, result.stderr)
        return result

    def assertReadsBack(self, path, tag, form):
        got = run("tag", path, "--get")
        self.assertEqual((0, tag + "\n"), (got.returncode, got.stdout))
        self.assertIn(f"the tag is in the {form} form", got.stderr)
        host = subprocess.run([READ_TAG_HOST, path], capture_output=True)
        self.assertEqual(tag.encode() + b"\n", host.stdout, "the stub's own reader")

    def test_the_signature_stays_valid_through_set_set_and_clear(self):
        # A tag of 65,000 bytes takes every DER length around the certificate
        # set from two length bytes to three; clearing takes them back.
        long_tag = "t" * 65000
        for kind in Signers.KINDS:
            for forms in ((CERTIFICATE, CERTIFICATE), (CERTIFICATE, PADDING), (PADDING, CERTIFICATE)):
                with self.subTest(kind=kind, forms=forms):
                    signed = self.signed[kind]
                    work = self.copy(signed)
                    for form, tag in zip(forms, ("brand=ABCD&lang=en", long_tag)):
                        self.tag(work, "--set", tag, "--form", form)
                        self.assertReadsBack(work, tag, form)
                        self.assertTrue(self.signers.verify(kind, work), f"after --set in the {form} form")
                    self.tag(work, "--clear")
                    self.assertTrue(read(signed) == read(work), "clearing gives back the signed file")
                    self.assertTrue(self.signers.verify(kind, work))

    def test_an_independent_reader_sees_the_signer_unchanged_and_one_tag_certificate(self):
        for kind in Signers.KINDS:
            with self.subTest(kind=kind):
                out = os.path.join(self.work, "tagged.exe")
                self.tag(self.signed[kind], "--set", "brand=ABCD&lang=en", "-o", out)
                before, after = signed_data(read(self.signed[kind])), signed_data(read(out))
                for field in ("version", "digest_algorithms", "encap_content_info", "crls", "signer_infos"):
                    self.assertEqual(before[field].dump(), after[field].dump(), field)
                tags = tag_certificates(read(out))
                self.assertEqual(1, len(tags))
                certificates = [c.dump() for c in after["certificates"]]
                self.assertEqual([c.dump() for c in before["certificates"]] + [tags[0].dump()], certificates,
                                 "the signer's certificates as they were, the tag certificate last")
                tbs = tags[0]["tbs_certificate"]
                self.assertEqual(b"brand=ABCD&lang=en", tag_of(tags[0]))
                self.assertEqual("v3", tbs["version"].native)
                self.assertEqual({"common_name": "exestub installer tag"}, tbs["subject"].native)
                self.assertEqual(tbs["subject"].native, tbs["issuer"].native)
                self.assertEqual(2000, tbs["validity"]["not_after"].native.year)
                self.assertEqual([False], [e["critical"].native for e in tbs["extensions"]])
                signer_names = [c.chosen.subject.native for c in before["certificates"]]
                self.assertNotIn(tbs["subject"].native, signer_names, "no chain can take it")

    def test_the_strict_padding_rule_holds_for_the_certificate_form_only(self):
        signed = self.signed["one certificate"]
        rows = [("signed", None, None, True)]
        rows += [(f"certificate, {n} bytes", "x" * n, CERTIFICATE, True) for n in (1, 2, 3, 4, 5, 6, 7, 8, 65534)]
        rows += [(f"padding, {n} bytes", "x" * n, PADDING, False) for n in (1, 8)]
        for name, tag, form, holds in rows:
            with self.subTest(name):
                path = signed
                if tag is not None:
                    path = os.path.join(self.work, "stamped.exe")
                    self.tag(signed, "--set", tag, "--form", form, "-o", path)
                breaks = strict_rule_breaks(read(path))
                self.assertEqual(holds, not breaks, breaks)

    def test_set_replaces_a_tag_of_either_form_and_clear_removes_it(self):
        signed = self.signed["chain"]
        work = self.copy(signed)
        self.tag(work, "--set", "first", "--form", PADDING)
        self.assertEqual([], tag_certificates(read(work)))
        self.tag(work, "--set", "second")
        self.assertEqual([b"second"], [tag_of(c) for c in tag_certificates(read(work))])
        self.assertEqual([], strict_rule_breaks(read(work)), "no record left behind the blob")
        self.tag(work, "--set", "third", "--form", PADDING)
        self.assertEqual([], tag_certificates(read(work)), "no tag certificate left in the signature")
        self.assertReadsBack(work, "third", PADDING)
        self.assertIn("cleared the tag", self.tag(work, "--clear").stdout)
        self.assertTrue(read(signed) == read(work))

    def test_readers_agree_on_crafted_tag_certificates(self):
        """The stub, tag --get and show read one rule in the certificate form
        too: crafted with a DER writer of the test's own."""
        signed = read(self.signed["one certificate"])
        tagged = os.path.join(self.work, "tagged.exe")
        self.tag(self.signed["one certificate"], "--set", "in-signature", "-o", tagged)
        cases = [
            ("usable", with_certificate(signed, crafted_tag_certificate(der(0x04, b"brand=X"))), "brand=X", None),
            ("blank", with_certificate(signed, crafted_tag_certificate(der(0x04, b"a b"))), None, "holds a blank"),
            ("value_not_an_octet_string", with_certificate(signed, crafted_tag_certificate(der(0x0C, b"brand=X"))),
             None, None),
            ("two_tag_certificates", with_certificate(with_certificate(
                signed, crafted_tag_certificate(der(0x04, b"one"))), crafted_tag_certificate(der(0x04, b"two"))),
             None, None),
            ("both_forms", record_after(read(tagged), b"behind"), "in-signature", None),
        ]
        for name, data, tag, why in cases:
            with self.subTest(name):
                path = self.write(data, name + ".exe")
                got = run("tag", path, "--get")
                host = subprocess.run([READ_TAG_HOST, path], capture_output=True)
                shown = [line for line in run("show", path).stdout.splitlines() if line.startswith("tag: ")]
                if tag is None:
                    self.assertEqual((1, ""), (got.returncode, got.stdout))
                    self.assertEqual((1, b""), (host.returncode, host.stdout))
                    if why:
                        self.assertTrue(shown[0].startswith("tag: none usable (") and why in shown[0], shown)
                else:
                    self.assertEqual((0, tag + "\n"), (got.returncode, got.stdout))
                    self.assertEqual((0, tag.encode() + b"\n"), (host.returncode, host.stdout))
                    self.assertEqual(f'tag: "{tag}" ({len(tag)} bytes, certificate form)', shown[0])

    def test_a_file_holding_both_forms_or_two_tags_is_refused(self):
        tagged = os.path.join(self.work, "tagged.exe")
        self.tag(self.signed["one certificate"], "--set", "in-signature", "-o", tagged)
        signed = read(self.signed["one certificate"])
        cases = [
            ("both_forms", record_after(read(tagged), b"behind"), "a tag certificate in its signature and a tag record"),
            ("two_tag_certificates", with_certificate(with_certificate(
                signed, crafted_tag_certificate(der(0x04, b"one"))), crafted_tag_certificate(der(0x04, b"two"))),
             "more than one installer tag certificate"),
        ]
        for name, data, message in cases:
            path = self.write(data, name + ".exe")
            for args in (["--set", "x"], ["--set", "x", "--form", PADDING], ["--clear"]):
                with self.subTest(name, args=args):
                    listing = sorted(os.listdir(self.work))
                    result = run("tag", path, *args)
                    self.assertEqual(1, result.returncode)
                    self.assertIn(message, result.stderr)
                    self.assertEqual(1, len(result.stderr.splitlines()), "one line")
                    self.assertTrue(data == read(path))
                    self.assertEqual(listing, sorted(os.listdir(self.work)), "nothing left behind")
        shown = run("show", self.write(cases[0][1], "shown.exe")).stdout
        self.assertIn("padding form too, which the stub does not read", shown)


    def test_bent_lengths_and_cut_signatures(self):
        """An attacker's table: every DER header on the way to the tag and
        inside the tag certificate of a real tagged signature, bent (one more,
        one less, indefinite, 0xFFFFFFFF, five length bytes), and the file cut
        short inside the tag certificate. Nothing crashes, the stub's reader
        and tag --get agree, a refusal is one line, and a file the tool takes
        sets and clears to the same bytes as it would have cleared to."""
        tagged = os.path.join(self.work, "tagged.exe")
        self.tag(self.signed["timestamped"], "--set", "brand=BENT", "-o", tagged)
        data = read(tagged)
        _, table, _ = certificate_table(data)
        start = table + 8
        end = start + len(signature_blob(data))
        headers = []  # (offset, tag, header size, length) on the path and in the tag certificate
        tag_certificate = []

        def walk(at, stop, depth):
            """depth 0 to 3: the path to the set; 4: the set; 5: inside the tag certificate."""
            while at < stop:
                tag, header, length = der_header(data, at)
                following = at + header + length
                if depth < 4 and tag == (0x30, 0xA0, 0x30, 0xA0)[depth]:
                    headers.append((at, tag, header, length))
                    return walk(at + header, following, depth + 1)
                if depth == 4 and following == stop:  # stubtool puts the tag certificate last
                    tag_certificate.append(at)
                if (depth == 4 and following == stop) or depth == 5:
                    headers.append((at, tag, header, length))
                    if tag & 0x20:
                        walk(at + header, following, 5)
                at = following

        walk(start, end, 0)
        certificate = tag_certificate[0]
        self.assertGreater(len(headers), 20)
        variants = []
        for at, tag, header, length in headers:
            for name, replacement in (("one_more", length + 1), ("one_less", length - 1), ("indefinite", b"\x80"),
                                      ("largest", b"\x84\xFF\xFF\xFF\xFF"), ("five_bytes", b"\x85\0\0\0\0\1")):
                bent = bytearray(data)
                if isinstance(replacement, bytes):
                    bent[at + 1:at + 1 + len(replacement)] = replacement
                elif header == 2 and 0 <= replacement < 0x80:
                    bent[at + 1] = replacement
                elif header > 2 and 0 <= replacement < 1 << (8 * (header - 2)):
                    bent[at + 2:at + header] = replacement.to_bytes(header - 2, "big")
                else:
                    continue
                variants.append((f"{name} at {at - start}", bytes(bent)))
        for cut in range(1, end - certificate, 37):
            variants.append((f"cut {cut} bytes short", data[:end - cut]))
        for name, bent in variants:
            with self.subTest(name):
                path = self.write(bent, "bent.exe")
                got = run("tag", path, "--get")
                host = subprocess.run([READ_TAG_HOST, path], capture_output=True)
                self.assertIn(got.returncode, (0, 1), got.stderr)
                self.assertEqual(got.stdout.encode(), host.stdout, "the stub's reader and tag --get")
                self.assertEqual(0, run("show", path).returncode)
                out = os.path.join(self.work, "set.exe")
                stamped = run("tag", path, "--set", "x", "-o", out)
                if stamped.returncode != 0:
                    self.assertEqual((1, 1), (stamped.returncode, len(stamped.stderr.splitlines())), stamped.stderr)
                    continue
                self.assertEqual("x\n", run("tag", out, "--get").stdout)
                cleared = [os.path.join(self.work, f"cleared{i}.exe") for i in (1, 2)]
                self.assertEqual(0, run("tag", out, "--clear", "-o", cleared[0]).returncode)
                self.assertEqual(0, run("tag", path, "--clear", "-o", cleared[1]).returncode)
                self.assertTrue(read(cleared[0]) == read(cleared[1]))


if __name__ == "__main__":
    unittest.main()
