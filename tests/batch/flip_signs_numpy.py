"""teststat_flip_'s signs against numpy's Philox (Random123's Philox4x64-10).

The signs of replicate r, rows 256c .. 256c + 255, are the block of key
(seed, 0) and counter (r, c, 0, 0); numpy's Philox advances its counter before
each block, so it is started one below. Checked two ways: the matrix that
philox.h gives (printed by flip_signs_dump) equals numpy's, and every
replicate of the built library's teststat_flip_ equals the built module's
teststat_ on the weights e * s materialised with numpy's signs.

    python3 flip_signs_numpy.py libkovra_batch.so libkovra.so flip_signs_dump
"""
import ctypes
import subprocess
import sys

import numpy as np

MASK64 = (1 << 64) - 1


def numpy_signs(seed, first, n, b):
    """The n-by-b matrix of +-1.0 from numpy alone."""
    out = np.empty((n, b))
    for j in range(b):
        r = first + j
        for c in range((n + 255) // 256):
            counter = ((r + (c << 64)) - 1) % (1 << 256)
            gen = np.random.Philox(key=np.array([seed, 0], dtype=np.uint64), counter=counter)
            words = [int(w) for w in gen.random_raw(4)]
            for a in range(256 * c, min(n, 256 * c + 256)):
                bit = words[(a % 256) // 64] >> (a % 64) & 1
                out[a, j] = -1.0 if bit else 1.0
    return out


def main():
    batch = ctypes.CDLL(sys.argv[1])
    module = ctypes.CDLL(sys.argv[2])
    dump = sys.argv[3]
    i32, u64, i64 = ctypes.c_int32, ctypes.c_uint64, ctypes.c_int64
    dptr = ctypes.POINTER(ctypes.c_double)

    def ptr(a):
        return a.ctypes.data_as(dptr)

    cases = [  # (seed, first, n, b): rows across words and blocks, first near 2^63
        (0, 0, 5, 3),
        (12345, 7, 64, 4),
        (MASK64, 0, 257, 3),
        (2**53 - 1, 2**63 - 2, 300, 2),
        (0xDEADBEEF, 1000, 130, 40),
    ]
    failures = 0
    rng = np.random.default_rng(7)
    for seed, first, n, b in cases:
        want = numpy_signs(seed, first, n, b)
        lines = subprocess.run([dump, str(seed), str(first), str(n), str(b)], check=True,
                               capture_output=True, text=True).stdout.split()
        header = np.array([[-1.0 if ch == '-' else 1.0 for ch in line] for line in lines]).T
        if header.shape != want.shape or not np.array_equal(header, want):
            print(f"seed={seed} first={first} n={n} b={b}: philox.h's signs differ from numpy's")
            failures += 1
        p = 7
        x = np.asfortranarray(rng.standard_normal((n, p)))
        e = rng.standard_normal(n)
        stat = np.empty(b)
        work = np.empty(1)
        query = i32(-1)
        batch.teststat_flip_(ptr(x), ctypes.byref(i32(n)), ctypes.byref(i32(p)), ptr(e),
                             ctypes.byref(u64(seed)), ctypes.byref(i64(first)),
                             ctypes.byref(i32(b)), ptr(stat), ctypes.byref(i32(2)), ptr(work),
                             ctypes.byref(query))
        lwork = int(work[0])
        work = np.empty(max(lwork, 1))
        batch.teststat_flip_(ptr(x), ctypes.byref(i32(n)), ctypes.byref(i32(p)), ptr(e),
                             ctypes.byref(u64(seed)), ctypes.byref(i64(first)),
                             ctypes.byref(i32(b)), ptr(stat), ctypes.byref(i32(2)), ptr(work),
                             ctypes.byref(i32(lwork)))
        for j in range(b):
            ej = np.ascontiguousarray(e * want[:, j])
            single = np.empty(1)
            module.teststat_(ptr(x), ctypes.byref(i32(n)), ctypes.byref(i32(p)), ptr(ej),
                             ptr(single))
            if stat[j:j + 1].view(np.uint64)[0] != single.view(np.uint64)[0]:
                print(f"seed={seed} first={first} n={n} replicate {j}: teststat_flip_ gives "
                      f"{stat[j]!r}, teststat_ on numpy's signs {single[0]!r}")
                failures += 1
    print(f"{len(cases)} cases, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
