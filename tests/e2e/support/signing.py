"""Signers for the end-to-end tests, and the certificate table and signature
blob of a signed file read independently of stubtool: pefile for the PE
headers, asn1crypto (Debian's python3-asn1crypto) for the PKCS#7 blob, and a
small DER writer of our own to craft what stubtool would never write.
"""
import os
import struct
import subprocess
import time

import pefile
from asn1crypto import cms

# The tag certificate's extension: 2.25 and the project's UUID.
TAG_OID = "2.25.142771065591375232184010753550930691414"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Signers:
    """Throwaway certificates made in `folder`: a self-signed signer; a root
    CA with an intermediate that issues the code-signing certificate; a
    time-stamping authority under the same root, for osslsigncode's built-in
    TSA; a nested second signature (the chain's, then the self-signed
    signer's added with -nest, as unsigned attribute 1.3.6.1.4.1.311.2.4.1);
    and, apart from KINDS, a leaf under the intermediate whose extensions
    carry our OID ("oid leaf"). Each signer signs with `sign(kind, source,
    target, description)` and is checked with `verify(kind, path)`."""

    KINDS = ("one certificate", "chain", "timestamped", "nested")

    def __init__(self, folder):
        self.folder = folder
        with open(os.path.join(folder, "extensions.cnf"), "w") as f:
            f.write("[authority]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                    "[code_signing]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=codeSigning\n"
                    "[time_stamping]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=critical,timeStamping\n")
        for name, subject in (("self", "exestub test signer"), ("root", "exestub test root")):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem",
                    "-days", "3650", "-subj", f"/CN={subject}", "-addext", "basicConstraints=critical,CA:TRUE",
                    cwd=folder)
        for serial, (name, issuer, section) in enumerate(
                (("intermediate", "root", "authority"), ("leaf", "intermediate", "code_signing"),
                 ("tsa", "root", "time_stamping")), start=2):
            openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                    "-subj", f"/CN=exestub test {name}", cwd=folder)
            openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem", "-CAkey", f"{issuer}.key",
                    "-set_serial", str(serial), "-out", f"{name}.pem", "-days", "3650",
                    "-extfile", "extensions.cnf", "-extensions", section, cwd=folder)
        with open(os.path.join(folder, "extensions.cnf"), "a") as f:
            f.write(f"[oid_leaf]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    f"extendedKeyUsage=codeSigning\n{TAG_OID}=DER:04:0A:62:72:61:6E:64:3D:4C:45:41:46\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "oid_leaf.key", "-out", "oid_leaf.csr",
                "-subj", "/CN=exestub test oid leaf", cwd=folder)
        openssl("x509", "-req", "-in", "oid_leaf.csr", "-CA", "intermediate.pem", "-CAkey", "intermediate.key",
                "-set_serial", "9", "-out", "oid_leaf.pem", "-days", "3650", "-extfile", "extensions.cnf",
                "-extensions", "oid_leaf", cwd=folder)
        self.concatenate("chain.pem", "leaf.pem", "intermediate.pem")
        self.concatenate("oid_chain.pem", "oid_leaf.pem", "intermediate.pem")
        self.concatenate("tsa_chain.pem", "tsa.pem", "root.pem")
        self.concatenate("roots.pem", "root.pem", "self.pem")

    def path(self, name):
        return os.path.join(self.folder, name)

    def concatenate(self, target, *sources):
        with open(self.path(target), "wb") as out:
            for source in sources:
                with open(self.path(source), "rb") as f:
                    out.write(f.read())

    def sign(self, kind, source, target, description="exestub"):
        if kind == "nested":
            first = target + ".first"
            self.sign("chain", source, first, description)
            subprocess.run(["osslsigncode", "sign", "-nest", "-certs", self.path("self.pem"), "-key",
                            self.path("self.key"), "-n", description, "-in", first, "-out", target],
                           check=True, capture_output=True)
            os.unlink(first)
            return
        if kind == "one certificate":
            extra = ["-certs", self.path("self.pem"), "-key", self.path("self.key")]
        elif kind == "oid leaf":
            extra = ["-certs", self.path("oid_chain.pem"), "-key", self.path("oid_leaf.key")]
        else:
            extra = ["-certs", self.path("chain.pem"), "-key", self.path("leaf.key")]
        if kind == "timestamped":
            # The time must not precede the TSA's certificate, made just now.
            extra += ["-TSA-certs", self.path("tsa_chain.pem"), "-TSA-key", self.path("tsa.key"),
                      "-TSA-time", str(int(time.time()) + 1)]
        subprocess.run(["osslsigncode", "sign", *extra, "-n", description, "-in", source, "-out", target],
                       check=True, capture_output=True)

    def sign_taggable(self, kind, source, target):
        """sign(), with a description that leaves the blob a length other
        than 8n + 5: the signers' own certificates are made afresh each run,
        so a blob's length differs from run to run, and one of 8n + 5 bytes
        cannot take a tag in the padding form."""
        for description in ("exestub", "exestub.", "exestub.."):
            self.sign(kind, source, target, description)
            with open(target, "rb") as f:
                data = f.read()
            _, table, _ = certificate_table(data)
            if der_header(data, table + 8)[2] % 8 != 5:
                return
        raise AssertionError(f"every description gave {kind} a blob of 8n + 5 bytes")

    def verify(self, kind, path):
        """osslsigncode's verdict: the signature, and the time stamp's where there is one."""
        root = self.path({"one certificate": "self.pem", "nested": "roots.pem"}.get(kind, "root.pem"))
        args = ["osslsigncode", "verify", "-in", path, "-CAfile", root]
        if kind == "timestamped":
            args += ["-TSA-CAfile", self.path("root.pem")]
        result = subprocess.run(args, capture_output=True, text=True)
        ok = result.returncode == 0 and "Signature verification: ok" in result.stdout
        if kind == "timestamped":
            ok = ok and "Timestamp Server Signature verification: ok" in result.stdout
        if kind == "nested":
            ok = ok and "Number of verified signatures: 2" in result.stdout
        return ok


def read(path):
    with open(path, "rb") as f:
        return f.read()


def certificate_table(data):
    """Data directory 4 of a PE32 file: the file offset of its entry, the
    table's offset and its size."""
    pe = pefile.PE(data=bytes(data), fast_load=True)
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
    return directory.get_file_offset(), directory.VirtualAddress, directory.Size


def der_header(data, at):
    """The DER header at `at`: (tag, header size, content length)."""
    length, size = data[at + 1], 2
    if length & 0x80:
        size += length & 0x7F
        length = int.from_bytes(data[at + 2:at + size], "big")
    return data[at], size, length


def signature_blob(data):
    """The DER blob of the table's first entry, as long as its own header says."""
    _, table, _ = certificate_table(data)
    _, header, length = der_header(data, table + 8)
    return bytes(data[table + 8:table + 8 + header + length])


def strict_rule_breaks(data):
    """What a strict check of the certificate padding finds wrong: the table
    is one WIN_CERTIFICATE, its dwLength is the table's size, and nothing
    but fewer than 8 zero bytes follows the DER blob. Empty when it holds."""
    _, table, size = certificate_table(data)
    breaks = []
    length, revision, kind = struct.unpack_from("<IHH", data, table)
    if length != size:
        breaks.append(f"dwLength {length} is not the table's size {size}")
    if (revision, kind) != (0x200, 2):
        breaks.append(f"not a PKCS#7 WIN_CERTIFICATE: revision {revision:#x}, type {kind}")
    after = bytes(data[table + 8 + len(signature_blob(data)):table + length])
    if len(after) >= 8 or after.strip(b"\0"):
        breaks.append(f"{len(after)} bytes follow the blob, not only fewer than 8 zeros")
    if table + size != len(data):
        breaks.append("bytes follow the table")
    return breaks


def signed_data(data):
    return cms.ContentInfo.load(signature_blob(data))["content"]


def tag_certificates(data):
    """The certificates of the signature that carry our extension, parsed."""
    found = []
    for choice in signed_data(data)["certificates"]:
        certificate = choice.chosen
        extensions = certificate["tbs_certificate"]["extensions"].native or []
        if any(e["extn_id"] == TAG_OID for e in extensions):
            found.append(certificate)
    return found


def tag_of(certificate):
    """The tag a tag certificate carries: its extension's OCTET STRING."""
    for extension in certificate["tbs_certificate"]["extensions"]:
        if extension["extn_id"].dotted == TAG_OID:
            return _inner_octets(extension["extn_value"].native)
    return None


def _inner_octets(value):
    """The content of the OCTET STRING that an extension's value holds."""
    tag, header, length = der_header(value, 0)
    assert tag == 0x04 and header + length == len(value), value[:8]
    return value[header:]


# --- DER, to craft signatures stubtool would never write ----------------------

def der(tag, content):
    length = len(content)
    if length < 0x80:
        encoded = bytes([length])
    else:
        raw = length.to_bytes((length.bit_length() + 7) // 8, "big")
        encoded = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + encoded + content


def oid_content(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    out = bytes([arcs[0] * 40 + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.insert(0, 0x80 | (arc & 0x7F))
            arc >>= 7
        out += bytes(chunk)
    return out


def crafted_tag_certificate(value, name=b"exestub installer tag", critical=False):
    """A certificate shaped as the tag certificate (our name as subject and
    issuer, serial 1, 2000-01-01, zero Ed25519 key and signature) holding our
    extension whose extnValue content is `value`: an OCTET STRING of the tag
    in stubtool's own. Written here from the format, apart from stubtool."""
    algorithm = der(0x30, der(0x06, oid_content("1.3.101.112")))
    dn = der(0x30, der(0x31, der(0x30, der(0x06, oid_content("2.5.4.3")) + der(0x0C, name))))
    when = der(0x17, b"000101000000Z")
    flag = der(0x01, b"\xFF") if critical else b""
    extension = der(0x30, der(0x06, oid_content(TAG_OID)) + flag + der(0x04, value))
    tbs = der(0x30, der(0xA0, der(0x02, b"\x02")) + der(0x02, b"\x01") + algorithm + dn + der(0x30, when + when) +
              dn + der(0x30, algorithm + der(0x03, bytes(33))) + der(0xA3, der(0x30, extension)))
    return der(0x30, tbs + algorithm + der(0x03, bytes(65)))


def independent_tag(data):
    """The tag by the documented rule (docs/tag-rule.md), read apart from
    stubtool with pefile, asn1crypto and the format: (form, bytes) or None.
    Only inside the first entry, T + 8 to T + min(dwLength, table size); the
    ContentInfo there, strict DER (asn1crypto, strict=True); the certificate
    form is exactly one certificate of the set that is the tag certificate
    for its own tag; else the padding form, a record after the blob, inside
    the entry, only zeros between."""
    try:
        _, table, size = certificate_table(data)
    except Exception:
        return None
    if table == 0 or table + 8 > len(data):
        return None
    length, = struct.unpack_from("<I", data, table)
    end = table + min(length, size)
    if end > len(data) or end - table < 10 or data[table + 8] != 0x30:
        return None
    try:
        _, header, content = der_header(data, table + 8)
    except IndexError:
        return None
    blob_end = table + 8 + header + content
    if blob_end > end:
        return None
    blob = bytes(data[table + 8:blob_end])
    found = []
    try:
        info = cms.ContentInfo.load(blob, strict=True)
        for choice in info["content"]["certificates"] or []:
            if choice.name != "certificate":
                continue
            certificate = choice.chosen
            extensions = certificate["tbs_certificate"]["extensions"]
            if len(extensions) != 1 or extensions[0]["extn_id"].dotted != TAG_OID:
                continue
            value = extensions[0]["extn_value"].native
            if value[:1] != b"\x04":
                continue
            _, inner, n = der_header(value, 0)
            tag = value[inner:inner + n]
            if certificate.dump() == crafted_tag_certificate(der(0x04, tag)):
                found.append(tag)
    except Exception:
        found = None
    if found is not None and len(found) == 1:
        return ("certificate", found[0])
    if header != 4:
        return None
    place = table + ((content + 18) & ~7)
    if place < blob_end or place + 6 > end or data[blob_end:place].strip(b"\0"):
        return None
    if data[place:place + 4] != b"Zact":
        return None
    n = struct.unpack_from(">H", data, place + 4)[0]
    if place + 6 + n > end:
        return None
    return ("padding", bytes(data[place + 6:place + 6 + n]))


def with_certificate(data, certificate):
    """The signed file `data` with `certificate` appended to its signature's
    certificate set: the headers around it, the entry's zero padding, the
    table's sizes and the checksum written anew, here, apart from stubtool."""
    _, table, _ = certificate_table(data)
    blob = signature_blob(data)
    path = []  # (tag, header start, content start, end) of ContentInfo, [0], SignedData, the set
    at, end = 0, len(blob)
    for want in (0x30, 0xA0, 0x30, 0xA0):
        while True:
            tag, header, length = der_header(blob, at)
            if tag == want:
                break
            at += header + length
        path.append((tag, at, at + header, at + header + length))
        at, end = at + header, at + header + length
    inner = None
    for tag, start, content, end in reversed(path):
        body = blob[content:end] + certificate if inner is None else (
            blob[content:inner[0]] + inner[1] + blob[inner[2]:end])
        inner = (start, der(tag, body), end)
    new_blob = inner[1]
    entry = 8 + len(new_blob)
    entry += -entry % 8
    out = bytearray(data[:table]) + struct.pack("<IHH", entry, 0x200, 2) + new_blob
    out += bytes(table + entry - len(out))
    directory, _, _ = certificate_table(out)
    struct.pack_into("<I", out, directory + 4, entry)
    pe = pefile.PE(data=bytes(out), fast_load=True)
    struct.pack_into("<I", out, pe.OPTIONAL_HEADER.get_file_offset() + 64, pe.generate_checksum())
    return bytes(out)
