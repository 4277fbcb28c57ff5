"""The payload record, written and read by the tests' own code, apart from
the C++ that the stub and stubtool share: the Windows test images'
resources, the fuzz seeds, and the checks of what pack writes.

    offset  size  field
         0     4  magic "zRES"
         4     2  1
         6     4  0
        10     8  FILETIME of the file
        18     4  data size
        22     2  name length
        24     n  name, then the data
"""
import struct

MAGIC = b"zRES"
HEADER = struct.Struct("<4sHIQIH")  # little-endian, packed: 24 bytes
FILETIME_EPOCH_OFFSET = 11644473600  # seconds from 1601-01-01 to 1970-01-01


def filetime(seconds):
    """A FILETIME (100 ns units since 1601) of a Unix time in seconds."""
    return int((seconds + FILETIME_EPOCH_OFFSET) * 10_000_000)


def record(name: bytes, data: bytes, stamp: int = 0) -> bytes:
    return HEADER.pack(MAGIC, 1, 0, stamp, len(data), len(name)) + name + data


def parse(resource: bytes):
    """(the header's six fields, name, data) of a well-formed record."""
    fields = HEADER.unpack_from(resource)
    name_end = HEADER.size + fields[5]
    return fields, resource[HEADER.size:name_end], resource[name_end:name_end + fields[4]]
