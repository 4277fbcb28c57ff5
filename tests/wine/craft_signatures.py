"""Writes copies of a signed test stub whose signatures carry crafted tag
certificates, for the Wine tests: each must give no tag, no crash, and an
install that goes on. Uses the end-to-end tests' DER writer, apart from
stubtool's. Run with Debian's python3 (pefile, asn1crypto).
usage: craft_signatures.py SIGNED.exe OUT_DIR
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from support.signing import crafted_tag_certificate, der, with_certificate  # noqa: E402


def lengthened(certificate, more):
    """A certificate (30 82 LL LL ...) whose length runs `more` bytes past its end."""
    length = struct.unpack_from(">H", certificate, 2)[0] + more
    return certificate[:2] + struct.pack(">H", length) + certificate[4:]


def with_sizes(data, sizes_of):
    """`data` with the entry's dwLength and the table's size that `sizes_of` has."""
    nt = struct.unpack_from("<I", sizes_of, 60)[0]
    table, size = struct.unpack_from("<II", sizes_of, nt + 152)
    out = bytearray(data)
    struct.pack_into("<I", out, nt + 156, size)
    struct.pack_into("<I", out, table, size)
    return bytes(out)


def main():
    source, out = sys.argv[1], sys.argv[2]
    with open(source, "rb") as f:
        signed = f.read()
    tag = crafted_tag_certificate(der(0x04, b"brand=CRAFTED"))
    cases = {
        # The tag certificate's length runs past the certificate set.
        "length_past_parent": with_certificate(signed, lengthened(tag, 40)),
        # Our OID in two certificates.
        "oid_twice": with_certificate(with_certificate(signed, tag), crafted_tag_certificate(der(0x04, b"two"))),
        # The extension's value a UTF8String, not an OCTET STRING.
        "value_not_octet_string": with_certificate(signed, crafted_tag_certificate(der(0x0C, b"brand=CRAFTED"))),
        # The file ends inside the tag certificate, the table's sizes as they were.
        "cut_short": with_certificate(signed, tag)[:-(len(tag) // 2)],
        # A certificate carrying our extension under a signer's name: a
        # signer's own, never the tag.
        "oid_in_a_signers_certificate": with_certificate(
            signed, crafted_tag_certificate(der(0x04, b"brand=CRAFTED"), name=b"exestub test signer")),
        # The tag certificate inserted, the table's sizes as they were: the
        # blob runs past the certificate entry.
        "blob_past_the_entry": with_sizes(with_certificate(signed, tag), signed),
        # A record appended after the table, whose sizes stay as they were.
        "record_after_the_table": signed + b"Zact\x00\x0dbrand=CRAFTED" + bytes(5),
    }
    for name, data in cases.items():
        with open(os.path.join(out, f"crafted_{name}.exe"), "wb") as f:
            f.write(data)
    print(f"wrote {len(cases)} crafted installers into {out}")


if __name__ == "__main__":
    main()
