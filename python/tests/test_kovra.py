"""Tests of the installed Python package.

Run with an interpreter that can import an installed kovra (a venv with the
wheel, or ctest's staged copy on PYTHONPATH), never the source tree's: the
package is tested with the module it carries, or with the one $KOVRA_MODULE
names. Without a module to test the run fails, and says why. Results are
compared as bits (.view(np.uint64)), never with ==, which calls -0 and +0
equal and NaN unequal to itself.
"""

import ctypes.util
import glob
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import numpy as np

import kovra

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))   # the source tree, for README.md and docs/
PACKAGE_DIR = os.path.dirname(os.path.abspath(kovra.__file__))
DEFAULT_NAN = 0xFFF8000000000000

try:
    # What an unconfigured kovra.teststat(...) call loads.
    MODULE = os.path.abspath(kovra._libraries._default_path())
except OSError as exc:
    MODULE, NO_MODULE = None, str(exc)


def setUpModule():
    if MODULE is None:
        raise RuntimeError("no KOVRA module to test: %s (kovra imported from %s; install the "
                           "package, or set %s)" % (NO_MODULE, PACKAGE_DIR, kovra.ENV_VAR))


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def hexbits(values):
    return [hex(int(b)) for b in np.atleast_1d(bits(values))]


class BitsCase(unittest.TestCase):
    def assertSameBits(self, actual, expected, msg=None):
        self.assertEqual(hexbits(actual), hexbits(expected), msg)

    def assertBitsEqual(self, actual, expected_bits, msg=None):
        self.assertEqual(hexbits(actual), [hex(b) for b in np.atleast_1d(expected_bits)], msg)


# Reference loops in the routines' own summation order, in plain Python floats
# (binary64, every product rounded before it is added): bit for bit oracles.
def teststat_in_order(x, e):
    x = np.asarray(x, dtype=np.float64)
    n, p = x.shape
    if n < 2:
        return float("nan")
    num = den = 0.0
    for a in range(n - 1):
        for b in range(a + 1, n):
            g = 0.0
            for k in range(p):
                g = g + float(x[a, k]) * float(x[b, k])
            ea, eb = float(e[a]), float(e[b])
            num = num + (g * ea) * eb
            den = den + ((((g * g) * ea) * eb) * ea) * eb
    try:
        return num / math.sqrt(den)
    except ZeroDivisionError:
        return float("nan") if num == 0.0 or num != num else math.copysign(math.inf, num)


def generx_in_order(z, w, base):
    out = []
    for i in range(len(base)):
        s = float(base[i])
        for j in range(len(w)):
            s = s + float(w[j]) * float(z[i + j])
        out.append(s)
    return np.array(out, dtype=np.float64)


class Loaded(BitsCase):
    @classmethod
    def setUpClass(cls):
        kovra.load(MODULE)


class WorkedExamples(Loaded):
    # The hand-worked cases of both routines are the shared table
    # (tests/exact_cases.h), which test_exact_cases.py runs through this
    # binding; here only what a Python caller adds: array shapes the C
    # interface has no counts for, and the documented scale limits.
    # (name, rows of x, e, expected bits)
    TESTSTAT = [
        ("no rows: NaN", np.zeros((0, 3)), [], DEFAULT_NAN),
        # the scale limits the documentation states, with their worked example
        ("pair terms beyond 1e154: the squares overflow, 0.0", [[1e78], [2e78], [3e78]],
         [1, 1, 1], 0x0),
        ("the same scaled by 2^-260: 11/7", np.ldexp([[1e78], [2e78], [3e78]], -260),
         [1, 1, 1], 0x3FF9249249249249),
        ("e near 1e160: both sums overflow, NaN", [[1], [2], [3]], [1e160] * 3, DEFAULT_NAN),
        ("pair terms near 1e-160: digits lost to underflow", [[1e-80], [2e-80], [3e-80]],
         [1, 1, 1], 0x3FF924932691D012),
    ]

    # (name, z, w, base, expected)
    GENERX = [
        ("empty window copies base, z unread", [], [], [10, 20, 30], [10, 20, 30]),
        ("empty base: empty result", [7], [1, 2], [], []),
    ]

    def test_teststat(self):
        for name, x, e, expected in self.TESTSTAT:
            with self.subTest(name):
                self.assertBitsEqual(kovra.teststat(x, e), expected)

    def test_generx(self):
        for name, z, w, base, expected in self.GENERX:
            with self.subTest(name):
                self.assertSameBits(kovra.generx(z, w, base), expected)

    def test_nan_and_infinity_propagate(self):
        self.assertTrue(math.isnan(kovra.teststat([[1], [np.nan], [3]], [1, 1, 1])))
        self.assertTrue(math.isnan(kovra.teststat([[1], [np.inf], [3]], [1, 1, 1])))
        # z_2 = inf reaches out_1 and out_2; base_2 = NaN only out_2
        out = kovra.generx([1, np.inf, 3, 4], [0.5, 0.25], [10, np.nan, 30])
        self.assertSameBits(out[[0, 2]], [math.inf, 32.5])
        self.assertTrue(math.isnan(out[1]))


class AgreesWithNumpy(Loaded):
    """Random data of shapes that leave vector tails: numpy's own formulas to
    rounding, the ordered loops bit for bit."""
    SHAPES = [(2, 1), (3, 2), (7, 5), (8, 3), (9, 4), (17, 1), (33, 7)]
    WINDOWS = [(1, 1), (3, 2), (7, 5), (8, 8), (17, 3), (33, 9), (64, 1)]

    def setUp(self):
        self.rng = np.random.default_rng(20261220)

    def test_teststat(self):
        for n, p in self.SHAPES:
            with self.subTest(n=n, p=p):
                x = self.rng.standard_normal((n, p))
                e = self.rng.standard_normal(n)
                g = x @ x.T
                a, b = np.triu_indices(n, 1)
                terms = g[a, b] * e[a] * e[b]
                expected = terms.sum() / np.sqrt((terms * terms).sum())
                stat = kovra.teststat(x, e)
                np.testing.assert_allclose(stat, expected, rtol=1e-12, atol=1e-14)
                self.assertSameBits(stat, teststat_in_order(x, e))

    def test_generx(self):
        for m, q in self.WINDOWS:
            with self.subTest(m=m, q=q):
                z = self.rng.standard_normal(m + q - 1)
                w = self.rng.standard_normal(q)
                base = self.rng.standard_normal(m)
                out = kovra.generx(z, w, base)
                np.testing.assert_allclose(out, base + np.correlate(z, w, "valid"),
                                           rtol=1e-12, atol=1e-14)
                self.assertSameBits(out, generx_in_order(z, w, base))


class Conversions(Loaded):
    def setUp(self):
        rng = np.random.default_rng(7)
        self.x = rng.standard_normal((9, 4))
        self.e = rng.standard_normal(9)
        self.expected = kovra.teststat(self.x, self.e)

    def test_layouts_and_dtypes_give_the_same_bits(self):
        x, e = self.x, self.e
        wide = np.zeros((18, 8))
        wide[::2, ::2] = x
        variants = {
            "C order": np.ascontiguousarray(x),
            "Fortran order": np.asfortranarray(x),
            "strided view": wide[::2, ::2],
            "nested lists": x.tolist(),
            "big-endian": x.astype(">f8"),
            "transpose of a C array": np.ascontiguousarray(x.T).T,
        }
        for name, xv in variants.items():
            with self.subTest(name):
                self.assertSameBits(kovra.teststat(xv, e), self.expected)
        with self.subTest("e strided and big-endian"):
            ev = np.zeros(18)
            ev[::2] = e
            self.assertSameBits(kovra.teststat(x, ev[::2].astype(">f8")), self.expected)

    def test_integer_and_float32_data_are_converted(self):
        xi = np.arange(12, dtype=np.int32).reshape(4, 3) - 5
        ei = [1, -2, 3, 1]
        self.assertSameBits(kovra.teststat(xi, ei), kovra.teststat(xi.astype(float), ei))
        x32 = self.x.astype(np.float32)
        self.assertSameBits(kovra.teststat(x32, self.e),
                            kovra.teststat(x32.astype(np.float64), self.e))
        from decimal import Decimal
        from fractions import Fraction
        self.assertSameBits(kovra.teststat([[Fraction(1, 2)], [2], [3]], [1, 1, 1]),
                            kovra.teststat([[0.5], [2], [3]], [1, 1, 1]))
        # Decimal weights, as a vector and as columns: float()'s rounding of
        # 0.1 and 1/3, the bits of the float weights
        for e in ([Decimal("0.1"), Decimal(1) / 3, 1], [[Decimal("0.1")], [Decimal(1) / 3], [1]]):
            with self.subTest(e=np.ndim(e)):
                self.assertSameBits(kovra.teststat([[1], [2], [3]], e),
                                    kovra.teststat([[1], [2], [3]],
                                                   np.array(e, dtype=object).astype(float)))
        with self.assertRaisesRegex(ValueError, "^e cannot be converted to float64: "):
            kovra.teststat([[1], [2], [3]], [Decimal("sNaN"), 1, 1])

    def test_inputs_are_not_modified(self):
        x, e = np.asfortranarray(self.x), self.e.copy()
        x0, e0 = x.copy(), e.copy()
        kovra.teststat(x, e)
        self.assertSameBits(x.ravel(), x0.ravel())
        self.assertSameBits(e, e0)


class Out(Loaded):
    Z, W, BASE = [1, 2, 3, 4], [0.5, 0.25], [10, 20, 30]

    def test_new_array_by_default(self):
        base = np.array(self.BASE, dtype=np.float64)
        out = kovra.generx(self.Z, self.W, base)
        self.assertFalse(np.shares_memory(out, base))
        self.assertSameBits(base, self.BASE)
        self.assertEqual(out.dtype, np.float64)

    def test_given_out_is_filled_and_returned(self):
        out = np.full(3, np.nan)
        self.assertIs(kovra.generx(self.Z, self.W, self.BASE, out=out), out)
        self.assertSameBits(out, [11, 21.75, 32.5])

    def test_base_in_place(self):
        base = np.array(self.BASE, dtype=np.float64)
        self.assertIs(kovra.generx(self.Z, self.W, base, out=base), base)
        self.assertSameBits(base, [11, 21.75, 32.5])
        # a view of the same memory is the same array for this purpose
        buf = np.array([0.0] + self.BASE)
        kovra.generx(self.Z, self.W, buf[1:], out=buf[1:])
        self.assertSameBits(buf, [0, 11, 21.75, 32.5])

    def test_in_place_equals_separate_arrays(self):
        rng = np.random.default_rng(3)
        z, w, base = rng.standard_normal(40), rng.standard_normal(9), rng.standard_normal(32)
        separate = kovra.generx(z, w, base)
        kovra.generx(z, w, base, out=base)
        self.assertSameBits(base, separate)

    def test_out_beside_z_in_one_buffer(self):
        buf = np.zeros(7)
        buf[:4] = self.Z
        kovra.generx(buf[:4], self.W, self.BASE, out=buf[4:])
        self.assertSameBits(buf[4:], [11, 21.75, 32.5])


class BadInput(Loaded):
    """Each bad argument raises before the call, with a message naming it."""

    def test_messages(self):
        f64 = np.zeros(3)
        ro = np.zeros(3)
        ro.flags.writeable = False
        buf = np.zeros(8)
        overlap_base = np.arange(5.0)
        big_rows = np.broadcast_to(np.float64(1), (2**31, 1))   # no memory behind it
        big_cols = np.broadcast_to(np.float64(1), (2, 2**31))
        big_vec = np.broadcast_to(np.float64(1), (2**31,))
        masked = np.ma.masked_array([1.0, 2.0, 3.0], mask=[False, True, False])
        misaligned = np.frombuffer(bytearray(8 * 4), dtype=np.float64, count=3, offset=1)
        z, w, base = [1, 2, 3, 4], [0.5, 0.25], [10, 20, 30]
        cases = [
            ("x 1-D", lambda: kovra.teststat([1, 2, 3], [1, 1, 1]),
             ValueError, r"^x must be a 2-D array.*got 1 dimension"),
            ("x 3-D", lambda: kovra.teststat(np.zeros((2, 2, 2)), [1, 1]),
             ValueError, r"^x must be a 2-D array.*got 3 dimensions"),
            ("x ragged", lambda: kovra.teststat([[1, 2], [3]], [1, 1]),
             ValueError, r"^x must be a 2-D array"),
            ("x strings", lambda: kovra.teststat([["1"], ["2"]], [1, 1]),
             TypeError, r"^x must hold real numbers.*<U1"),
            ("x complex", lambda: kovra.teststat([[1j], [2]], [1, 1]),
             TypeError, r"^x must hold real numbers.*complex"),
            ("x objects", lambda: kovra.teststat([[None], [2]], [1, 1]),
             TypeError, r"^x must hold real numbers.*object"),
            ("x beyond binary64", lambda: kovra.teststat([[10**400], [2]], [1, 1]),
             ValueError, r"^x cannot be converted to float64"),
            ("x masked", lambda: kovra.teststat(np.ma.masked_array([[1.0], [2.0]],
                                                                   mask=[[0], [1]]), [1, 1]),
             ValueError, r"^x has masked \(missing\) elements"),
            # logical data is refused, not read as 0 and 1
            ("x logical", lambda: kovra.teststat([[True], [False]], [1, 1]),
             TypeError, r"^x must hold real numbers; got logical values \(True/False\)"),
            ("e logical", lambda: kovra.teststat([[1], [2]], np.array([True, True])),
             TypeError, r"^e must hold real numbers; got logical values.*e\.astype\(float\)"),
            ("w logical objects", lambda: kovra.generx(z, np.array([1.0, True], dtype=object),
                                                       base),
             TypeError, r"^w must hold real numbers; got logical values"),
            ("base logical", lambda: kovra.generx(z, w, [True, False, True]),
             TypeError, r"^base must hold real numbers; got logical values"),
            ("e 3-D", lambda: kovra.teststat([[1], [2]], np.zeros((2, 1, 1))),
             ValueError, r"^e must be a 1-D array \(n values\) or a 2-D array \(n rows, B "
                         r"columns\); got 3 dimensions"),
            ("e 2-D with too few rows", lambda: kovra.teststat([[1], [2]], [[1, 1]]),
             ValueError, r"^e has 1 rows but x has 2 rows: e must hold one value per row"),
            ("e strings", lambda: kovra.teststat([[1], [2]], ["a", "b"]),
             TypeError, r"^e must hold real numbers"),
            ("e too short", lambda: kovra.teststat([[1], [2], [3]], [1, 1]),
             ValueError, r"^e has 2 elements but x has 3 rows"),
            ("e too long", lambda: kovra.teststat([[1], [2], [3]], [1, 1, 1, 1]),
             ValueError, r"^e has 4 elements but x has 3 rows"),
            ("rows beyond 32 bits", lambda: kovra.teststat(big_rows, big_vec),
             ValueError, r"^x has 2147483648 rows; counts are 32-bit"),
            ("columns beyond 32 bits", lambda: kovra.teststat(big_cols, [1, 1]),
             ValueError, r"^x has 2147483648 columns; counts are 32-bit"),
            ("z scalar", lambda: kovra.generx(1.0, w, base),
             ValueError, r"^z must be a 1-D array.*got 0 dimensions"),
            ("w 2-D", lambda: kovra.generx(z, [w], base),
             ValueError, r"^w must be a 1-D array"),
            ("base strings", lambda: kovra.generx(z, w, ["10", "20", "30"]),
             TypeError, r"^base must hold real numbers"),
            ("z masked", lambda: kovra.generx(masked, [1.0], [1, 2, 3]),
             ValueError, r"^z has masked \(missing\) elements"),
            ("z too short", lambda: kovra.generx([1, 2, 3], w, base),
             ValueError, r"^z has 3 elements; it must have len\(base\) \+ len\(w\) - 1 = "
                         r"3 \+ 2 - 1 = 4$"),
            ("z too long", lambda: kovra.generx([1, 2, 3, 4, 5], w, base),
             ValueError, r"^z has 5 elements; .* = 4$"),
            ("z for an empty base", lambda: kovra.generx([1, 2], w, []),
             ValueError, r"^z has 2 elements; .* = 1$"),
            ("w beyond 32 bits", lambda: kovra.generx(big_vec, big_vec, [1.0]),
             ValueError, r"^w has 2147483648 elements; counts are 32-bit"),
            ("base beyond 32 bits", lambda: kovra.generx(big_vec, [], big_vec),
             ValueError, r"^base has 2147483648 elements; counts are 32-bit"),
            ("out a list", lambda: kovra.generx(z, w, base, out=[0, 0, 0]),
             TypeError, r"^out must be a numpy.ndarray of float64; got list"),
            ("out float32", lambda: kovra.generx(z, w, base, out=np.zeros(3, np.float32)),
             TypeError, r"^out must have dtype float64.*float32"),
            ("out big-endian", lambda: kovra.generx(z, w, base, out=np.zeros(3, ">f8")),
             TypeError, r"^out must have dtype float64 \(native byte order\); got >f8"),
            ("out too short", lambda: kovra.generx(z, w, base, out=np.zeros(2)),
             ValueError, r"^out must be a 1-D array of len\(base\) = 3 elements; got shape \(2,\)"),
            ("out 2-D", lambda: kovra.generx(z, w, base, out=np.zeros((3, 1))),
             ValueError, r"^out must be a 1-D array"),
            ("out non-contiguous", lambda: kovra.generx(z, w, base, out=np.zeros(6)[::2]),
             ValueError, r"^out must be contiguous; got strides \(16,\)"),
            ("out misaligned", lambda: kovra.generx(z, w, base, out=misaligned),
             ValueError, r"^out is misaligned: its address 0x[0-9a-f]*[1-79a-f] is not a "
                         r"multiple of 8"),
            ("out reversed", lambda: kovra.generx(z, w, base, out=f64[::-1]),
             ValueError, r"^out must be contiguous"),
            ("out read-only", lambda: kovra.generx(z, w, base, out=ro),
             ValueError, r"^out is read-only"),
            ("out is z", lambda: kovra.generx(buf[:4], [1.0], buf[:4], out=buf[:4]),
             ValueError, r"^out shares memory with z"),
            ("out overlaps z", lambda: kovra.generx(buf[:4], w, base, out=buf[3:6]),
             ValueError, r"^out shares memory with z"),
            ("out overlaps w", lambda: kovra.generx(z, buf[2:4], base, out=buf[3:6]),
             ValueError, r"^out shares memory with w"),
            ("out overlaps a non-contiguous z", lambda: kovra.generx(buf[::2], [1.0],
                                                                     np.zeros(4),
                                                                     out=buf[4:8]),
             ValueError, r"^out shares memory with z"),
            ("out shifted over base", lambda: kovra.generx(z, w, overlap_base[:3],
                                                           out=overlap_base[1:4]),
             ValueError, r"^out overlaps base without being the same array"),
        ]
        for name, call, exc, pattern in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(exc, pattern):
                    call()

    def test_out_untouched_after_a_refused_call(self):
        out = np.full(3, -7.0)
        for z, w in [([1, 2, 3], [0.5, 0.25]), (out, [1.0])]:
            with self.assertRaises(ValueError):
                kovra.generx(z, w, [10, 20, 30], out=out)
        self.assertSameBits(out, [-7.0] * 3)


class Batch(Loaded):
    """teststat with an n-by-B e: element j has the bits of teststat(x, e[:, j])
    for every number of workers and every chunking of the columns."""
    # (n, p, B): no rows, one row, one pair, vector tails around the kernel's
    # 8-lane and 32-replicate tiles, more workers than columns
    SHAPES = [(0, 3, 4), (1, 2, 3), (2, 1, 1), (3, 0, 5), (7, 3, 33), (40, 5, 70),
              (129, 9, 31), (64, 1, 2)]
    WORKERS = [1, 2, 3, 8]

    def setUp(self):
        self.rng = np.random.default_rng(20261221)

    def singles(self, x, e):
        return np.array([kovra.teststat(x, e[:, j]) for j in range(e.shape[1])])

    def test_bits_of_single_calls_for_every_workers_count(self):
        for n, p, b in self.SHAPES:
            x = self.rng.standard_normal((n, p))
            e = self.rng.standard_normal((n, b))
            if n > 2:
                # signed zeros, a subnormal weight and wide exponents
                e[0, 0], e[1, 0] = -0.0, 5e-324
                x[2, :] *= 2.0**300
            expected = self.singles(x, e)
            for workers in self.WORKERS:
                with self.subTest(n=n, p=p, b=b, workers=workers):
                    stat = kovra.teststat(x, e, workers=workers)
                    self.assertEqual((stat.dtype, stat.shape), (np.float64, (b,)))
                    self.assertSameBits(stat, expected)

    def module_teststat(self, x, e):
        """The module's teststat_ itself, called directly: the oracle of the
        library's tiled route, which the binding takes from these sizes on."""
        xf = np.asfortranarray(x, dtype=np.float64)
        ef = np.ascontiguousarray(e, dtype=np.float64)
        n, p, stat = ctypes.c_int32(x.shape[0]), ctypes.c_int32(x.shape[1]), ctypes.c_double()
        kovra._libraries._module().teststat_(kovra._args._ptr(xf), ctypes.byref(n), ctypes.byref(p),
                                  kovra._args._ptr(ef), ctypes.byref(stat))
        return stat.value

    def test_tiled_route_gives_the_modules_bits(self):
        # (n, p, B; 0 for a 1-D e): past the 1-D switch on one thread and on
        # several, p around the tiled kernel's 256-column k block and below
        # a whole register tile of rows, B of several parts and of one
        cases = [(300, 60, 0), (700, 100, 0), (131, 257, 0), (700, 100, 40), (150, 300, 70),
                 (97, 255, 33)]
        for n, p, b in cases:
            x = self.rng.standard_normal((n, p))
            # a huge value, a small one and the huge one negated in one
            # column: a reassociated or fused inner product changes the bits
            x[:3, 0] = [2.0**60, 1.0, -(2.0**60)]
            e = self.rng.standard_normal((n, b) if b else n)
            if not b:
                self.assertGreaterEqual(n * (n - 1) // 2 * p, kovra._parallel._WORK_TERMS, (n, p))
            if b:
                expected = [self.module_teststat(x, e[:, j]) for j in range(b)]
            else:
                expected = self.module_teststat(x, e)
            for workers in (1, 2, 4):
                with self.subTest(n=n, p=p, b=b, workers=workers):
                    self.assertSameBits(kovra.teststat(x, e, workers=workers), expected)
        # the library's threads ran in some of these calls
        self.assertGreater(kovra._parallel._threads(4, 700 * 699 // 2 * 100), 1)

    def test_chunks_of_columns_change_no_bit(self):
        # a budget of 40 columns' weights: calls of 40, 40 and 20 columns
        x = self.rng.standard_normal((50, 4))
        e = self.rng.standard_normal((50, 100))
        expected = self.singles(x, e)
        saved = kovra._parallel._CHUNK_BYTES, kovra._parallel._CHUNK_MIN
        try:
            kovra._parallel._CHUNK_BYTES, kovra._parallel._CHUNK_MIN = 8 * 50 * 40, 8
            for workers in (1, 3):
                with self.subTest(workers=workers):
                    self.assertSameBits(kovra.teststat(x, e, workers=workers), expected)
        finally:
            kovra._parallel._CHUNK_BYTES, kovra._parallel._CHUNK_MIN = saved

    def test_padded_layout(self):
        # whole cache lines, never a multiple of 512 bytes
        for width, lde in [(1, 8), (8, 8), (9, 16), (63, 72), (64, 72), (1000, 1000),
                           (1024, 1032), (2048, 2056)]:
            self.assertEqual(kovra._parallel._padded_lde(width), lde, width)

    def test_nan_and_infinity_as_in_single_calls(self):
        x = self.rng.standard_normal((6, 2))
        e = self.rng.standard_normal((6, 4))
        e[1, 1], e[2, 2], x[3, 0] = np.nan, np.inf, np.inf
        self.assertEqual(np.isnan(kovra.teststat(x, e)).tolist(),
                         np.isnan(self.singles(x, e)).tolist())

    def test_layouts_and_dtypes_of_e(self):
        x = self.rng.standard_normal((9, 3))
        e = self.rng.standard_normal((9, 5))
        expected = self.singles(x, e)
        wide = np.zeros((18, 10))
        wide[::2, ::2] = e
        for name, ev in {"Fortran order": np.asfortranarray(e), "strided view": wide[::2, ::2],
                         "big-endian": e.astype(">f8"), "nested lists": e.tolist()}.items():
            with self.subTest(name):
                self.assertSameBits(kovra.teststat(x, ev, workers=2), expected)
        ei = np.arange(18).reshape(9, 2) - 4
        self.assertSameBits(kovra.teststat(x, ei), self.singles(x, ei.astype(float)))
        e0 = e.copy()
        kovra.teststat(x, e, workers=2)
        self.assertSameBits(e.ravel(), e0.ravel())

    def test_messages(self):
        x = [[1], [2], [3]]
        e = np.ones((3, 2))
        wide_e = np.broadcast_to(np.float64(1), (3, 2**31))   # no memory behind it
        cases = [
            ("e logical", lambda: kovra.teststat(x, np.ones((3, 2), bool)),
             TypeError, r"^e must hold real numbers; got logical values"),
            ("e strings", lambda: kovra.teststat(x, np.full((3, 2), "a")),
             TypeError, r"^e must hold real numbers"),
            ("e masked", lambda: kovra.teststat(x, np.ma.masked_array(e, mask=[[0, 1]] * 3)),
             ValueError, r"^e has masked \(missing\) elements"),
            ("e too many rows", lambda: kovra.teststat(x, np.ones((4, 2))),
             ValueError, r"^e has 4 rows but x has 3 rows"),
            ("e columns beyond 32 bits", lambda: kovra.teststat(x, wide_e),
             ValueError, r"^e has 2147483648 columns; counts are 32-bit"),
            ("x 1-D with a 2-D e", lambda: kovra.teststat([1, 2, 3], e),
             ValueError, r"^x must be a 2-D array"),
            # (every edge of workers, as R has them: tests/test_faults.py)
            ("workers 0", lambda: kovra.teststat(x, e, workers=0),
             ValueError, r"^workers must be one whole number from 1 to 2147483647; got 0$"),
            ("workers negative", lambda: kovra.teststat(x, [1, 1, 1], workers=-2),
             ValueError, r"^workers must be one whole number from 1 to 2147483647; got -2$"),
            ("workers fractional", lambda: kovra.teststat(x, e, workers=2.5),
             ValueError, r"^workers must be one whole number from 1 to 2147483647; got 2.5$"),
            ("workers logical", lambda: kovra.teststat(x, e, workers=True),
             TypeError, r"^workers must be one whole number from 1 to 2147483647; got bool$"),
        ]
        for name, call, exc, pattern in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(exc, pattern):
                    call()

    def test_a_library_without_the_routine_is_an_os_error_and_changes_nothing(self):
        x, e = [[1], [2], [3]], [[1, 1], [1, -1], [1, 1]]
        before = kovra.teststat(x, e)
        libm = ctypes.util.find_library("m")
        with self.assertRaisesRegex(OSError, r"^kovra: .*libm.* has no routine "
                                             r"teststat_batch_: it is not the KOVRA batch"):
            kovra.load_batch(libm)
        self.assertSameBits(kovra.teststat(x, e), before)
        self.assertSameBits(before, [11 / 7, -5 / 7])   # the worked pair terms


def distributed_or_skip(test):
    """Dask's distributed (Debian python3-distributed), or a skip naming it;
    with CI=true (CI installs it) its absence is a failure."""
    try:
        import distributed  # noqa: F401
    except ImportError:
        if os.environ.get("CI") == "true":
            return test
        return unittest.skip("dask.distributed not importable: install python3-distributed")(
            test)
    return test


GUARDED_CALLS = r"""
import ctypes, mmap, sys
import numpy as np
import kovra

kovra.load(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
PAGE = mmap.PAGESIZE
keep = []

def guarded(values):
    # values placed so that the last one ends where an inaccessible page begins
    values = np.asarray(values, dtype=np.float64).ravel()
    buf = mmap.mmap(-1, 2 * PAGE)
    start = ctypes.addressof(ctypes.c_char.from_buffer(buf))
    if libc.mprotect(start + PAGE, PAGE, 0) != 0:
        raise OSError(ctypes.get_errno(), "mprotect")
    keep.append(buf)
    a = np.frombuffer(buf, dtype=np.float64, count=values.size, offset=PAGE - 8 * values.size)
    a[:] = values
    return a

def same(a, b):
    a, b = np.float64(a).tobytes(), np.float64(b).tobytes()
    if a != b:
        sys.exit("different bits: %s, %s" % (a.hex(), b.hex()))

rng = np.random.default_rng(11)
for n, p in [(2, 1), (7, 3), (9, 8)]:
    x = rng.standard_normal((n, p))
    e = rng.standard_normal(n)
    xg = guarded(x.ravel(order="F")).reshape((n, p), order="F")
    same(kovra.teststat(xg, guarded(e)), kovra.teststat(x, e))
for m, q in [(1, 1), (5, 3), (9, 9), (4, 0), (0, 3)]:
    z = rng.standard_normal(m + q - 1 if q else 0)
    w = rng.standard_normal(q)
    base = rng.standard_normal(m)
    out = guarded(np.zeros(m))
    kovra.generx(guarded(z), guarded(w), guarded(base), out=out)
    same(out, kovra.generx(z, w, base))
    b = guarded(base)
    kovra.generx(guarded(z), guarded(w), b, out=b)
    same(b, out)
print("guarded calls done")
"""


def run_python(args, cwd=None, env_module=None):
    """A child interpreter that imports the kovra under test (not one in its
    working directory unless put there), with $KOVRA_MODULE only if given."""
    env = {k: v for k, v in os.environ.items() if k != kovra.ENV_VAR}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(PACKAGE_DIR)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    if env_module is not None:
        env[kovra.ENV_VAR] = env_module
    return subprocess.run([sys.executable] + args, cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=120)


@unittest.skipUnless(sys.platform.startswith("linux"), "mprotect guard pages: Linux only")
class PublicNames(unittest.TestCase):
    """The package's public names are __all__: what it imports for its own
    work (numpy, ctypes, os, struct...) stays in its private modules."""

    def test_dir_lists_all_and_private_names_only(self):
        public = sorted(name for name in dir(kovra) if not name.startswith("_"))
        self.assertEqual(public, sorted(kovra.__all__))
        for name in kovra.__all__:
            self.assertIsNotNone(getattr(kovra, name), name)


class GuardPages(unittest.TestCase):
    """Every array ends at an inaccessible page, and empty ones point at it: a
    count the binding derived one too large faults instead of reading a
    neighbour's memory. Run in a child process, so a fault is a failure."""

    def test_no_read_or_write_past_any_array(self):
        r = run_python(["-c", GUARDED_CALLS, MODULE])
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "guarded calls done"),
                         r.stderr)


class Loading(BitsCase):
    WORKED = """
        import kovra
        print(kovra.teststat([[1], [2], [3]], [1, 1, 1]).hex())
    """

    def run_worked(self, cwd, env_module=None):
        return run_python(["-c", textwrap.dedent(self.WORKED)], cwd, env_module)

    def test_the_installed_package_carries_its_module(self):
        # import kovra and call: no load(), no environment variable
        with tempfile.TemporaryDirectory() as tmp:
            r = self.run_worked(tmp)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, (11 / 7).hex()), r.stderr)
        for name in ("libkovra.so.1", "libkovra_batch.so.1"):
            self.assertTrue(os.path.isfile(os.path.join(PACKAGE_DIR, name)),
                            "%s has no %s: is this the source tree's package?"
                            % (PACKAGE_DIR, name))

    def test_found_next_to_the_package_and_through_the_environment(self):
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copytree(PACKAGE_DIR, os.path.join(tmp, "kovra"),
                            ignore=shutil.ignore_patterns("*.so*", "__pycache__"))
            # no path, no variable, nothing next to the package
            r = self.run_worked(tmp)
            self.assertNotEqual(r.returncode, 0)
            self.assertRegex(r.stderr, r"OSError: kovra: no module to load: call "
                                       r"kovra.load\(path\), set KOVRA_MODULE")
            # the environment variable
            r = self.run_worked(tmp, env_module=MODULE)
            self.assertEqual((r.returncode, r.stdout.strip()), (0, (11 / 7).hex()), r.stderr)
            # next to the package
            os.symlink(MODULE, os.path.join(tmp, "kovra", "libkovra.so.1"))
            r = self.run_worked(tmp)
            self.assertEqual((r.returncode, r.stdout.strip()), (0, (11 / 7).hex()), r.stderr)

    def test_these_tests_fail_without_a_module(self):
        # a package with no module beside it, as the source tree's is
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copytree(PACKAGE_DIR, os.path.join(tmp, "kovra"),
                            ignore=shutil.ignore_patterns("*.so*", "__pycache__"))
            env = {k: v for k, v in os.environ.items() if k != kovra.ENV_VAR}
            env.update(PYTHONPATH=tmp, PYTHONDONTWRITEBYTECODE="1")
            r = subprocess.run([sys.executable, os.path.abspath(__file__)], cwd=tmp, env=env,
                               capture_output=True, text=True, timeout=120)
        self.assertNotEqual(r.returncode, 0, r.stderr)
        self.assertIn("RuntimeError: no KOVRA module to test: kovra: no module to load", r.stderr)
        self.assertRegex(r.stderr, r"\nFAILED \(errors=1\)\n")

    def test_a_missing_file_is_an_os_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            with self.assertRaises(OSError):
                kovra.load(os.path.join(tmp, "libkovra.so"))

    def test_a_library_without_the_routines_is_an_os_error_and_changes_nothing(self):
        kovra.load(MODULE)
        libm = ctypes.util.find_library("m")
        self.assertIsNotNone(libm)
        with self.assertRaisesRegex(OSError, r"^kovra: .*libm.* has no routine teststat_: it "
                                             r"is not the KOVRA module$"):
            kovra.load(libm)
        self.assertBitsEqual(kovra.teststat([[1], [2], [3]], [1, 1, 1]), 0x3FF9249249249249)


class ReadmeSnippet(unittest.TestCase):
    """The Python sessions of README.md and docs/, run as printed with
    doctest, by an interpreter that has the package installed, in an empty
    folder."""

    def run_session(self, name):
        pages = [os.path.join(SOURCE_ROOT, "README.md")]
        pages += sorted(glob.glob(os.path.join(SOURCE_ROOT, "docs", "*.md")))
        sessions = []
        for page in pages:
            with open(page, encoding="utf-8") as f:
                sessions += re.findall(r"<!-- kovra-snippet: %s -->\s*```[a-z]*\n(.*?)```"
                                       % re.escape(name), f.read(), re.S)
        self.assertEqual(len(sessions), 1,
                         "README.md and docs/ must mark one %s snippet" % name)
        session = sessions[0]
        self.assertIn(">>> ", session)
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "session.txt"), "w", encoding="utf-8") as f:
                f.write(session)
            r = run_python(["-m", "doctest", "-v", "session.txt"], cwd=tmp)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertRegex(r.stdout, r"Test passed\.")

    def test_readme_session(self):
        self.run_session("python")

    def test_readme_bootstrap(self):
        self.run_session("python-bootstrap")

    def test_readme_test(self):
        self.run_session("python-test")

    @distributed_or_skip
    def test_readme_bootstrap_over_dask(self):
        # two local worker processes; the joined columns against one call
        self.run_session("python-dask")


if __name__ == "__main__":
    unittest.main(verbosity=2)
