#!/usr/bin/env python3
"""Builds the benchmark corpus in a folder: many small text files, a few large
binaries that compress somewhat, and one incompressible file.

    make_corpus.py FOLDER [--small N] [--large N] [--large-mb MB] [--random-mb MB]

The content is generated from a fixed seed, so every run packs the same bytes.
"""
import argparse
import os
import random

WORDS = ("archive extract place journal batch commit space folder volume entry "
         "resume restore deflate stream header index block cut read back write "
         "kestrune file data disk free plan reserve tail split set part").split()


def text_file(rng, size):
    out = []
    n = 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14))) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out)[:size].encode()


def semi_binary(rng, size, chunk=1 << 20):
    # Runs of random bytes between runs of repeated patterns: deflate gets
    # roughly half of it, which is what media-like binaries look like.
    pattern = bytes(rng.getrandbits(8) for _ in range(4096))
    left = size
    while left > 0:
        n = min(chunk, left)
        if rng.random() < 0.5:
            yield os.urandom(n)
        else:
            yield (pattern * (n // len(pattern) + 1))[:n]
        left -= n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--small", type=int, default=20000)
    ap.add_argument("--large", type=int, default=4)
    ap.add_argument("--large-mb", type=int, default=40)
    ap.add_argument("--random-mb", type=int, default=200)
    a = ap.parse_args()
    rng = random.Random(20240601)
    root = a.folder
    os.makedirs(root, exist_ok=True)
    for i in range(a.small):
        d = os.path.join(root, "text", f"d{i // 500:03d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"note{i:05d}.txt"), "wb") as f:
            f.write(text_file(rng, rng.randint(200, 8000)))
    bins = os.path.join(root, "bin")
    os.makedirs(bins, exist_ok=True)
    for i in range(a.large):
        with open(os.path.join(bins, f"blob{i}.dat"), "wb") as f:
            for piece in semi_binary(rng, a.large_mb << 20):
                f.write(piece)
    with open(os.path.join(bins, "random.bin"), "wb") as f:
        for _ in range(a.random_mb):
            f.write(os.urandom(1 << 20))


if __name__ == "__main__":
    main()
