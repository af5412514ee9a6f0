#!/usr/bin/env python3
"""Writes a ZIP of many tiny files for the scaling rows of the benchmark: text
of 3 to 100 bytes each, about 1000 files to a folder, deflated where that makes
the entry smaller and stored otherwise, as zip itself chooses. With --folder,
the same files go into a folder instead, for another tool to pack; with
--tar, into a tar of the same folders and files (what GNU tar writes for
names this short), without a folder on disk in between.

    make_tiny_zip.py ARCHIVE [--count N] [--folder | --tar]

The names, contents and dates come from a fixed seed, so every run writes the
same archive.
"""
import argparse
import datetime
import io
import os
import random
import tarfile
import zipfile
import zlib

WORDS = ("archive extract place journal batch commit space folder volume entry "
         "resume restore deflate stream header index block cut read back write "
         "kestrune file data disk free plan reserve tail split set part").split()

PER_FOLDER = 1000
DATE = (2024, 6, 1, 12, 0, 0)


def content(rng):
    size = rng.randint(3, 100)
    text = " ".join(rng.choice(WORDS) for _ in range(size // 4 + 1))
    return text[:size - 1].encode() + b"\n"


def member(name, mode):
    info = zipfile.ZipInfo(name, DATE)
    info.create_system = 3
    info.external_attr = mode << 16
    return info


def write_tar(a, rng):
    stamp = int(datetime.datetime(*DATE, tzinfo=datetime.timezone.utc).timestamp())

    def info(name, kind, mode, size=0):
        t = tarfile.TarInfo(name)
        t.type, t.mode, t.size, t.mtime = kind, mode, size, stamp
        t.uname = t.gname = "bench"
        return t

    tmp = a.archive + ".part"
    with tarfile.open(tmp, "w", format=tarfile.GNU_FORMAT) as t:
        for i in range(a.count):
            folder = f"f{i // PER_FOLDER:04d}/"
            if i % PER_FOLDER == 0:
                t.addfile(info(folder, tarfile.DIRTYPE, 0o755))
            data = content(rng)
            t.addfile(info(f"{folder}t{i:07d}.txt", tarfile.REGTYPE, 0o644, len(data)), io.BytesIO(data))
    os.replace(tmp, a.archive)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("archive")
    ap.add_argument("--count", type=int, default=1000000)
    ap.add_argument("--folder", action="store_true")
    ap.add_argument("--tar", action="store_true")
    a = ap.parse_args()
    rng = random.Random(20240602)
    if a.tar:
        write_tar(a, rng)
        return
    if a.folder:
        for i in range(a.count):
            folder = os.path.join(a.archive, f"f{i // PER_FOLDER:04d}")
            if i % PER_FOLDER == 0:
                os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, f"t{i:07d}.txt"), "wb") as f:
                f.write(content(rng))
        return
    tmp = a.archive + ".part"
    # Level 6 through zlib.compressobj is what ZipFile writes, so the test
    # below predicts the size it would store.
    with zipfile.ZipFile(tmp, "w", allowZip64=True) as z:
        for i in range(a.count):
            folder = f"f{i // PER_FOLDER:04d}/"
            if i % PER_FOLDER == 0:
                d = member(folder, 0o40755)
                d.external_attr |= 0x10
                z.writestr(d, b"")
            data = content(rng)
            info = member(f"{folder}t{i:07d}.txt", 0o100644)
            co = zlib.compressobj(6, zlib.DEFLATED, -15)
            packed = co.compress(data) + co.flush()
            info.compress_type = zipfile.ZIP_DEFLATED if len(packed) < len(data) else zipfile.ZIP_STORED
            z.writestr(info, data)
    os.replace(tmp, a.archive)


if __name__ == "__main__":
    main()
