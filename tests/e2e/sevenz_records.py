"""7z archives written record by record, for what 7zz does not write: a coder
with an empty method id, files without names, names holding an unpaired
UTF-16 surrogate ("x\ud800"), 7-Zip ZS's Brotli frames, Windows attributes
without a Unix mode, and headers whose counts are forged.

The layout is the published 7z format's: the 32-byte signature header (magic,
version 0.4, the start header's CRC over the next header's offset, size and
CRC), the packed streams from offset 32, then a plain header.

    import sevenz_records as s
    s.write("a.7z", s.archive([s.Block(coder_id=b"", packed=b"hello\\n")], [s.File("a.txt", b"hello\\n")]))
"""
import struct
import zlib

K_END, K_HEADER, K_MAIN_STREAMS, K_FILES = 0x00, 0x01, 0x04, 0x05
K_PACK_INFO, K_UNPACK_INFO, K_SUBSTREAMS = 0x06, 0x07, 0x08
K_SIZE, K_CRC, K_FOLDER, K_UNPACK_SIZE, K_NUM_UNPACK = 0x09, 0x0A, 0x0B, 0x0C, 0x0D
K_EMPTY_STREAM, K_NAME, K_ATTRIBUTES = 0x0E, 0x11, 0x15

BROTLI_ID = b"\x04\xf7\x11\x02"


def number(v):
    """7z's variable-length number: leading one bits of the first byte count
    the bytes that follow, little-endian; the first byte's free bits hold the
    top of the value."""
    for n in range(9):
        if n == 8:
            return b"\xff" + struct.pack("<Q", v)
        if v < (1 << (7 - n)) << (8 * n):
            top = v >> (8 * n)
            return bytes([(0xFF00 >> n) & 0xFF | top]) + (v & ((1 << (8 * n)) - 1)).to_bytes(n, "little")


def read_number(b, i):
    """The number at b[i] and the index after it."""
    first, extra = b[i], 0
    while extra < 8 and first & (0x80 >> extra):
        extra += 1
    low = int.from_bytes(b[i + 1:i + 1 + extra], "little")
    top = first & ((0x80 >> extra) - 1) if extra < 8 else 0
    return low | top << (8 * extra), i + 1 + extra


class File:
    def __init__(self, name, data=b"", attributes=None):
        self.name = name  # None: the archive lists no names at all
        self.data = data
        # Windows attributes, with a Unix mode in the high 16 bits when 0x8000
        # is set; None: the archive lists none for any file.
        self.attributes = attributes


class Block:
    """One folder of one coder over one pack stream."""

    def __init__(self, packed, coder_id=b"\x00", props=b""):
        self.packed = packed
        self.coder_id = coder_id
        self.props = props


def coder(b):
    flags = len(b.coder_id) | (0x20 if b.props else 0)
    out = bytes([flags]) + b.coder_id
    if b.props:
        out += number(len(b.props)) + b.props
    return out


def header(blocks, files):
    """A plain header: each block holds, in order, the files with data; the
    files of size 0 lie in no block."""
    data_files = [f for f in files if f.data]
    assert len(data_files) == len(blocks), "one file with data per block"
    h = bytes([K_HEADER])
    if blocks:
        h += bytes([K_MAIN_STREAMS, K_PACK_INFO]) + number(0) + number(len(blocks)) + bytes([K_SIZE])
        h += b"".join(number(len(b.packed)) for b in blocks) + bytes([K_END])
        h += bytes([K_UNPACK_INFO, K_FOLDER]) + number(len(blocks)) + b"\x00"
        h += b"".join(number(1) + coder(b) for b in blocks)
        h += bytes([K_UNPACK_SIZE]) + b"".join(number(len(f.data)) for f in data_files)
        h += bytes([K_CRC, 1]) + b"".join(struct.pack("<I", zlib.crc32(f.data)) for f in data_files) + bytes([K_END])
        h += bytes([K_SUBSTREAMS, K_END, K_END])
    h += bytes([K_FILES]) + number(len(files))
    if len(data_files) != len(files):
        bits = bytearray((len(files) + 7) // 8)
        for i, f in enumerate(files):
            if not f.data:
                bits[i // 8] |= 0x80 >> (i % 8)
        h += bytes([K_EMPTY_STREAM]) + number(len(bits)) + bits
    if any(f.name is not None for f in files):
        names = b"\x00" + b"".join((f.name or "").encode("utf-16-le", "surrogatepass") + b"\x00\x00" for f in files)
        h += bytes([K_NAME]) + number(len(names)) + names
    if any(f.attributes is not None for f in files):
        defined = bytearray((len(files) + 7) // 8)
        for i, f in enumerate(files):
            if f.attributes is not None:
                defined[i // 8] |= 0x80 >> (i % 8)
        values = b"".join(struct.pack("<I", f.attributes) for f in files if f.attributes is not None)
        body = b"\x00" + bytes(defined) + b"\x00" + values
        h += bytes([K_ATTRIBUTES]) + number(len(body)) + body
    return h + bytes([K_END, K_END])


def archive(blocks, files=None, raw_header=None):
    """The whole archive; `raw_header` replaces the header the blocks and
    files make (its CRCs stay right, so only its content is forged)."""
    packed = b"".join(b.packed for b in blocks)
    h = raw_header if raw_header is not None else header(blocks, files)
    start = struct.pack("<QQI", len(packed), len(h), zlib.crc32(h))
    return b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start + packed + h


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def brotli_frame(stream, size):
    """7-Zip ZS's Brotli framing: a skippable frame (magic 0x184D2A50, 8 bytes
    of content) that holds the Brotli stream's compressed size, the magic
    "BR" and the decoded size in 64 KiB units, then the stream itself."""
    return struct.pack("<IIIHH", 0x184D2A50, 8, len(stream), 0x5242, (size + 0xFFFF) >> 16) + stream


def brotli_stored(data):
    """A Brotli stream (RFC 7932) of one uncompressed meta-block and an empty
    last one, for data of 1 to 65536 bytes: WBITS 16 (one 0 bit), ISLAST 0,
    MNIBBLES 4 (00), MLEN - 1 in 16 bits, ISUNCOMPRESSED 1, padding to the
    byte, the data, then ISLAST 1 and ISLASTEMPTY 1."""
    assert 1 <= len(data) <= 65536
    bits = [0, 0, 0, 0] + [((len(data) - 1) >> i) & 1 for i in range(16)] + [1]
    head = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        head[i // 8] |= b << (i % 8)
    return bytes(head) + data + b"\x03"
