"""Runs ui-probe and reads what it wrote: the item tree and the PNG's pixels."""
import json
import os
import struct
import subprocess
import tempfile
import zlib


class Rendered:
    def __init__(self, tree, image):
        self.tree = tree
        self.width, self.height, self.rows = image

    def pixel(self, x, y):
        """The (r, g, b, a) of the pixel at whole window coordinates."""
        x, y = int(x), int(y)
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise AssertionError(f"({x}, {y}) lies outside the {self.width} x {self.height} frame")
        row = self.rows[y]
        return tuple(row[4 * x:4 * x + 4])

    def centre(self, node):
        return self.pixel(node["x"] + node["width"] / 2, node["y"] + node["height"] / 2)

    def pixels_in(self, node):
        x0, y0 = int(node["x"]), int(node["y"])
        for y in range(y0, min(y0 + int(node["height"]), self.height)):
            for x in range(x0, min(x0 + int(node["width"]), self.width)):
                yield x, y, self.pixel(x, y)


def read_png(path):
    """Width, height and RGBA rows of an 8-bit RGBA PNG without interlace (what ui-probe writes)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path}: not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        raise AssertionError(f"{path}: depth {depth}, colour type {colour}, interlace {interlace}")
    raw, stride, rows, prev = zlib.decompress(idat), 4 * width, [], bytearray(4 * width)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up, corner = prev[i], (prev[i - 4] if i >= 4 else 0)
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 255
        rows.append(line)
        prev = line
    return width, height, rows


def render(probe, args, png=None):
    """Runs ui-probe with `args` and returns the Rendered frame and tree."""
    with tempfile.TemporaryDirectory() as scratch:
        png = png or os.path.join(scratch, "frame.png")
        tree = os.path.join(scratch, "tree.json")
        done = subprocess.run([probe, *args, "--png", png, "--tree", tree], capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"ui-probe {' '.join(args)} ended with {done.returncode}: {done.stderr}")
        with open(tree, encoding="utf-8") as f:
            return Rendered(json.load(f), read_png(png))


def nodes(tree):
    yield tree
    for child in tree.get("children", []):
        yield from nodes(child)


def find(tree, **wanted):
    """The first node, depth first, whose fields have the wanted values."""
    for node in nodes(tree):
        if all(node.get(k) == v for k, v in wanted.items()):
            return node
    raise AssertionError(f"no item with {wanted}")


def over(colour, background):
    """`colour` (r, g, b, a) drawn over an opaque background, as the frame shows it."""
    a = colour[3] / 255
    return tuple(round(c * a + b * (1 - a)) for c, b in zip(colour[:3], background[:3])) + (255,)


def close(actual, expected, tolerance=2):
    return all(abs(a - e) <= tolerance for a, e in zip(actual, expected))
