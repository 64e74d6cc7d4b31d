"""The shared hand-worked cases (tests/exact_cases.h) through the Python
binding, read from the program that prints them for R too, so that every host
checks the one table. Cases with a negative count are left out: the binding
takes its counts from array shapes, which cannot be negative.

Usage: python3 test_exact_cases.py PATH/TO/kovra_print_exact_cases
"""
import re
import struct
import subprocess
import sys

import numpy as np

import kovra

CALL = re.compile(r'^(teststat|generx)_case\("([^"]+)", (-?\d+)L, (-?\d+)L, (.*)\)$')
ARGUMENT = re.compile(r'(\w+) = (?:c\(([^)]*)\)|"([0-9a-f]{16})")')


def from_hex(h):
    return struct.unpack("<d", struct.pack("<Q", int(h, 16)))[0]


def bits(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def parse(line):
    found = CALL.match(line)
    if not found:
        sys.exit("cannot read the case line: %s" % line)
    routine, name, a, b, rest = found.groups()
    args = {}
    for key, listed, single in ARGUMENT.findall(rest):
        hexes = re.findall(r'"([0-9a-f]{16})"', listed) if not single else [single]
        args[key] = [int(h, 16) for h in hexes]
    return routine, name, int(a), int(b), args


def array(bit_patterns, count):
    values = [from_hex("%016x" % v) for v in bit_patterns]
    return np.array(values + [0.0] * (count - len(values)), dtype=np.float64)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    lines = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    failures, checked = 0, 0
    for line in lines.splitlines():
        routine, name, a, b, args = parse(line)
        if a < 0 or b < 0:
            continue
        if routine == "teststat":
            n, p = a, b
            # The printer gives x and e only where the routine reads them.
            x = array(args["x"], n * p).reshape((n, p), order="F")
            e = array(args["e"], n)
            got = [bits(kovra.teststat(x, e))]
        else:
            m, q = a, b
            got = [int(v) for v in kovra.generx(array(args["z"], len(args["z"])),
                                                  array(args["w"], q),
                                                  array(args["base"], m)).view(np.uint64)]
        checked += 1
        if got != args["expected"]:
            failures += 1
            print("%s: got %s, want %s" % (name, ["%016x" % v for v in got],
                                           ["%016x" % v for v in args["expected"]]))
    print("%d exact cases checked through the binding, %d failed" % (checked, failures))
    if checked == 0 or failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
