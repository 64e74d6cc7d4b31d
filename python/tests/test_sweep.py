"""The shared sweep (tests/support/sweep.h) through the Python binding: the
same inputs from the tests' splitmix64, both routines called through kovra,
and the FNV-1a digest of every output bit, which must be the committed one
that every code path and the Windows DLL reproduce.

Usage: python3 test_sweep.py PATH/TO/tests/support/sweep.h
"""
import math
import re
import struct
import sys

import numpy as np

import kovra

MASK = (1 << 64) - 1


class Generator:
    """splitmix64, and the values of tests/test_data.h, bit for bit."""

    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def uniform(self):
        # 53 bits times 2^-52 is exact; the subtraction rounds as in C++.
        return float(self.next() >> 11) * 2.0 ** -52 - 1.0

    def spread(self):
        scale = self.next() % 61 - 30  # drawn before the value, as in C++
        return math.ldexp(self.uniform(), scale)

    def values(self, count):
        return np.array([self.spread() for _ in range(max(count, 0))], dtype=np.float64)


def bits(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def sweep_bits():
    g = Generator(20261220)
    out = []
    for n in range(2, 71, 3):
        for p in range(0, 10, 3):
            x = g.values(n * p).reshape((n, p), order="F")  # column k holds rows 0..n-1
            e = g.values(n)
            out.append(bits(kovra.teststat(x, e)))
    for m in range(1, 141, 7):
        for q in range(0, 21, 4):
            z = g.values(m + q - 1)
            w = g.values(q)
            base = g.values(m)
            out.extend(int(b) for b in kovra.generx(z, w, base).view(np.uint64))
    return out


def digest(values):
    h = 0xCBF29CE484222325
    for v in values:
        for byte in range(8):
            h ^= (v >> (8 * byte)) & 0xFF
            h = (h * 0x100000001B3) & MASK
    return h


def committed_digest(header):
    with open(header) as f:
        found = re.search(r"kDigest = 0x([0-9a-fA-F]+)u;", f.read())
    if not found:
        sys.exit("no kDigest in %s" % header)
    return int(found.group(1), 16)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    want = committed_digest(sys.argv[1])
    got = digest(sweep_bits())
    print("sweep digest %016x (committed %016x)" % (got, want))
    if got != want:
        sys.exit("the sweep through the Python binding differs from the committed digest")


if __name__ == "__main__":
    main()
