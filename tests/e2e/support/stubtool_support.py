"""stubtool and the installers it makes, for every end-to-end suite: running
it, the sample product, packing, a throwaway signer, what `tag` writes, and
the signature's fields read with pefile, apart from stubtool's own code.

Environment (CTest sets it for every suite): STUBTOOL, EXESTUB_STUB,
STAND_IN, DEMO_DIR (the repository's demo/), READ_TAG_HOST.
"""
import os
import subprocess

import pefile

STUBTOOL = os.environ["STUBTOOL"]
STUB = os.environ["EXESTUB_STUB"]
STAND_IN = os.environ["STAND_IN"]
DEMO = os.environ["DEMO_DIR"]
READ_TAG_HOST = os.environ["READ_TAG_HOST"]  # the stub's own tag reader, built for the host
SDE = 1174608859  # the SOURCE_DATE_EPOCH of every run: 2007-03-23T00:14:19Z


def without_program_check(args):
    """`args` with --allow-missing-programs after `pack`: most tests pack a
    few files of their own, not a product; the check has tests of its own
    (test_stubtool.MissingProgramsTest), which call stubtool without this."""
    args = list(args)
    if args[:1] == ["pack"] and "--allow-missing-programs" not in args and "--" not in args:
        args.insert(1, "--allow-missing-programs")
    return args


def run(*args, env=None):
    """stubtool ARGS with SOURCE_DATE_EPOCH set and `env` added; text out.
    pack runs without the program check (without_program_check)."""
    full_env = dict(os.environ, SOURCE_DATE_EPOCH=str(SDE))
    full_env.update(env or {})
    return subprocess.run([STUBTOOL, *without_program_check(args)], capture_output=True, text=True, env=full_env)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def assemble_product(folder, stand_in=STAND_IN):
    """The sample product in `folder`, with `stand_in` as its programs."""
    subprocess.run([os.path.join(DEMO, "assemble_product.sh"), folder, stand_in], check=True)
    return folder


class Product:
    """The sample product, assembled in a temporary folder."""

    def __init__(self, root):
        self.dir = assemble_product(os.path.join(root, "product"))
        self.names = sorted(os.listdir(self.dir))

    def path(self, name):
        return os.path.join(self.dir, name)

    def data(self, name):
        return read(self.path(name))


def pack(output, *inputs):
    """`stubtool pack -o OUTPUT INPUTS...` with the built stub; it must succeed."""
    result = run("pack", "-o", output, *inputs)
    assert result.returncode == 0, result.stderr
    return output


def stamped(path, tag, folder, form="certificate"):
    """The bytes `stubtool tag PATH --set TAG --form FORM -o OUT` writes; OUT in `folder` is gone again."""
    out = os.path.join(folder, ".stamped.exe")
    result = run("tag", path, "--set", tag, "--form", form, "-o", out)
    assert result.returncode == 0, result.stderr
    data = read(out)
    os.unlink(out)
    return data


def stub_reads_tag(path):
    """What the stub's own reader makes of PATH's tag: (exit code, bytes printed)."""
    result = subprocess.run([READ_TAG_HOST, path], capture_output=True)
    return result.returncode, result.stdout


def certificate_table(data):
    """Data directory 4 of a PE32 file: the file offset of its entry, the
    table's offset and its size."""
    pe = pefile.PE(data=bytes(data), fast_load=True)
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
    return directory.get_file_offset(), directory.VirtualAddress, directory.Size


def blob_length(path):
    """The length of the signature blob, from its DER header (30 82 HI LO)."""
    data = read(path)
    _, table, _ = certificate_table(data)
    return (data[table + 10] << 8) | data[table + 11]


class Signer:
    """A throwaway certificate; signing with descriptions of 1 to 8 characters
    gives signature blobs of every length modulo 8."""

    def __init__(self, folder, name="exestub test signer"):
        self.key, self.cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                        "-out", self.cert, "-days", "3650", "-subj", "/CN=" + name],
                       check=True, capture_output=True)

    def sign(self, source, target, description=None):
        named = ["-n", description] if description else []
        subprocess.run(["osslsigncode", "sign", "-certs", self.cert, "-key", self.key, *named,
                        "-in", source, "-out", target], check=True, capture_output=True)
        return target

    def sign_for_tagging(self, source, target):
        """SOURCE signed into TARGET with a blob length other than 8n + 5,
        which stubtool refuses to tag."""
        for n in range(1, 9):
            self.sign(source, target, "t" * n)
            if blob_length(target) % 8 != 5:
                return target
        raise AssertionError("every description gave a blob of 8n + 5 bytes")

    def sign_every_remainder(self, source, folder):
        """SOURCE signed once per blob length modulo 8, as
        FOLDER/signed{remainder}.exe: {remainder: path}."""
        signed = {}
        for n in range(1, 9):
            scratch = self.sign(source, os.path.join(folder, ".signing.exe"), "x" * n)
            remainder = blob_length(scratch) % 8
            signed[remainder] = os.path.join(folder, f"signed{remainder}.exe")
            os.replace(scratch, signed[remainder])
        assert sorted(signed) == list(range(8)), sorted(signed)
        return signed

    def verifies(self, path):
        result = subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile", self.cert],
                                capture_output=True, text=True)
        return result.returncode == 0 and "Signature verification: ok" in result.stdout
