"""ZIP archives written record by record, for the fields that zip and Python's
zipfile do not write: raw name bytes, other methods, flags and extra fields.

    import zip_records as z
    z.write("a.zip", [z.Entry(b"a.txt", b"hello\n"), z.Entry(b"b.txt", method=98, packed=b"...")])

Also Python's own streaming writer, which leaves sizes and CRCs to data
descriptors: `with z.streamed("a.zip") as w: w.writestr(...)`.
"""
import io
import struct
import zipfile
import zlib


class Entry:
    def __init__(self, name, data=b"", method=0, packed=None, flags=0, extra=b"", attributes=0, system=0):
        self.name = name
        self.data = data  # the bytes once decoded
        self.method = method
        self.packed = data if packed is None else packed  # the bytes stored
        self.flags = flags
        self.extra = extra
        self.attributes = attributes
        self.system = system


def field(tag, data):
    """One extra field: its tag, its length, its data."""
    return struct.pack("<HH", tag, len(data)) + data


def unicode_path(stored_name, name):
    """A Unicode path field (0x7075) that vouches for `stored_name`."""
    return field(0x7075, b"\x01" + struct.pack("<I", zlib.crc32(stored_name)) + name.encode("utf-8"))


def aes(method, strength=3):
    """A WinZip AES field (0x9901, AE-2) over data compressed with `method`."""
    return field(0x9901, struct.pack("<H", 2) + b"AE" + bytes([strength]) + struct.pack("<H", method))


def archive(entries):
    out, directory = b"", b""
    for e in entries:
        offset = len(out)
        crc = zlib.crc32(e.data)
        common = struct.pack("<HHHHIII", e.flags, e.method, 0, 0x5A21, crc, len(e.packed), len(e.data))
        out += struct.pack("<IH", 0x04034B50, 20) + common + struct.pack("<HH", len(e.name), len(e.extra))
        out += e.name + e.extra + e.packed
        directory += struct.pack("<IHH", 0x02014B50, e.system << 8 | 20, 20) + common
        directory += struct.pack("<HHHHHII", len(e.name), len(e.extra), 0, 0, 0, e.attributes, offset)
        directory += e.name + e.extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(directory), len(out), 0)
    return out + directory + end


def write(path, entries):
    with open(path, "wb") as f:
        f.write(archive(entries))


class _Stream(io.RawIOBase):
    """A file zipfile cannot seek in, so that it writes data descriptors."""

    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def seekable(self):
        return False

    def write(self, b):
        return self.f.write(b)

    def close(self):
        self.f.close()
        super().close()


def streamed(path, compression=zipfile.ZIP_STORED):
    """A zipfile.ZipFile writing `path` as a stream."""
    return zipfile.ZipFile(_Stream(open(path, "wb")), "w", compression)
