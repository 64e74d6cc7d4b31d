"""Tests of kovra.test and kovra.signs, run like test_kovra.py against the
installed package:

    python3 test_multiplier_test.py PATH/TO/tests/support/flip_cases.json

The last argument is the fixture that R's binding checks too; with
--write PATH in its place the fixture is computed afresh and written there.
Replicates are compared with their own teststat calls as bits
(.view(np.uint64)), never with ==.
"""

import concurrent.futures
import json
import math
import os
import subprocess
import sys
import textwrap
import time
import unittest
import warnings

import numpy as np

import kovra

FIXTURE = None
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(kovra.__file__)))


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def hexbits(values):
    return [hex(int(b)) for b in np.atleast_1d(bits(values))]


def nan_or_bits(values):
    """The bits, with every NaN as one value: where a replicate is NaN, any
    NaN is its result (a sign applied by xor may flip a NaN's sign)."""
    return ["nan" if v != v else h for v, h in zip(np.atleast_1d(values), hexbits(values))]


def signs_by_hand(n, B, seed, first):
    """Each sign from its own Philox4x64-10 block, one block per call, with
    Python integers for the bits."""
    out = np.empty((n, B))
    for j in range(B):
        r = first + j
        for c in range(-(-n // 256)):
            # numpy adds one to the counter before each block
            words = np.random.Philox(key=seed, counter=(r + (c << 64) - 1) % 2**256).random_raw(4)
            for a in range(256 * c, min(n, 256 * c + 256)):
                bit = (int(words[(a % 256) // 64]) >> (a % 64)) & 1
                out[a, j] = -1.0 if bit else 1.0
    return out


def gaussian_by_hand(n, B, seed):
    """The documented multipliers: block k of 256 replicates from PCG64 seeded
    by SeedSequence(seed, spawn_key=(k,)), replicate 256 k + i its row i."""
    rows = []
    for k in range(-(-B // 256)):
        g = np.random.Generator(np.random.PCG64(np.random.SeedSequence(seed, spawn_key=(k,))))
        rows.append(g.standard_normal((256, n)))
    return np.concatenate(rows)[:B].T


def singles(x, weights):
    return np.array([kovra.teststat(x, weights[:, j]) for j in range(weights.shape[1])])


class BitsCase(unittest.TestCase):
    def assertSameBits(self, actual, expected, msg=None):
        self.assertEqual(hexbits(actual), hexbits(expected), msg)


class Signs(BitsCase):
    def test_philox_as_numpy_ships_it_gives_the_known_answers(self):
        # Random123's known-answer vector for counter 0, key 0: numpy's Philox
        # started one below the counter, as signs() and the library use it.
        words = np.random.Philox(key=0, counter=2**256 - 1).random_raw(4)
        self.assertEqual([hex(int(w)) for w in words],
                         ["0x16554d9eca36314c", "0xdb20fe9d672d0fdc", "0xd7e772cee186176b",
                          "0x7e68b68aec7ba23b"])

    def test_against_philox_block_by_block(self):
        # (n, B, seed, first): one row, a row short of a word, two counter
        # blocks of rows and a third begun, replicates far along, the largest seed
        cases = [(1, 3, 0, 0), (63, 4, 1, 0), (257, 3, 2026, 5), (600, 2, 7, 2**40),
                 (70, 3, 2**64 - 1, 2**63 - 3), (300, 17, 2**53 - 1, 1000)]
        for n, B, seed, first in cases:
            with self.subTest(n=n, B=B, seed=seed, first=first):
                s = kovra.signs(n, B, seed, first=first)
                self.assertEqual((s.shape, s.dtype), ((n, B), np.float64))
                self.assertSameBits(s.ravel(), signs_by_hand(n, B, seed, first).ravel())

    def test_a_sign_depends_on_seed_replicate_and_row_alone(self):
        tall = kovra.signs(700, 40, 99, first=10)
        self.assertSameBits(kovra.signs(300, 40, 99, first=10).ravel(), tall[:300].ravel())
        self.assertSameBits(kovra.signs(700, 15, 99, first=25).ravel(), tall[:, 15:30].ravel())
        self.assertFalse(np.array_equal(kovra.signs(700, 40, 98, first=10), tall))

    def test_empty(self):
        for n, B in [(0, 5), (4, 0), (0, 0)]:
            self.assertEqual(kovra.signs(n, B, 1).shape, (n, B))


class Replicates(BitsCase):
    """Every replicate equals its own teststat call on its materialised
    weights, for every number of workers and every split into calls."""

    def setUp(self):
        self.rng = np.random.default_rng(20270101)

    def data(self, n, p, profile):
        x = self.rng.standard_normal((n, p))
        if n:
            x -= x.mean(axis=0)
        e = self.rng.standard_normal(n)
        if profile == "edges" and n > 3:
            # signed zeros, a subnormal weight, exponents far apart, a
            # cancelling column
            e[0], e[1], e[2] = -0.0, 5e-324, 2.0**300
            x[:3, 0] = [2.0**60, 1.0, -(2.0**60)]
        if profile == "non-finite" and n > 3:
            e[1], x[2, 0] = np.nan, np.inf
        return x, e

    # (n, p, B, profile): one pair, rows around a 64-bit word and a 256-row
    # counter block, replicates around a vector of lanes, NaN and infinity
    CASES = [(2, 1, 5, "plain"), (3, 0, 4, "plain"), (65, 3, 33, "edges"), (257, 4, 9, "edges"),
             (40, 300, 31, "plain"), (12, 2, 300, "non-finite"), (1, 3, 4, "plain"),
             (0, 2, 3, "plain")]

    def test_rademacher_replicates_are_teststat_on_e_times_the_signs(self):
        for n, p, B, profile in self.CASES:
            x, e = self.data(n, p, profile)
            expected = singles(x, e[:, None] * kovra.signs(n, B, 31, first=0))
            for workers in (1, 3):
                with self.subTest(n=n, p=p, B=B, profile=profile, workers=workers):
                    r = kovra.test(x, e, B=B, rng=31, workers=workers)
                    self.assertEqual(nan_or_bits(r.null_distribution), nan_or_bits(expected))
                    self.assertEqual(nan_or_bits(r.statistic), nan_or_bits(kovra.teststat(x, e)))

    def test_gaussian_replicates_are_teststat_on_e_times_the_documented_normals(self):
        for n, p, B, profile in [(30, 4, 600, "plain"), (65, 3, 20, "edges"), (2, 1, 3, "plain")]:
            x, e = self.data(n, p, profile)
            expected = singles(x, e[:, None] * gaussian_by_hand(n, B, 8))
            with self.subTest(n=n, p=p, B=B):
                r = kovra.test(x, e, B=B, multipliers="gaussian", rng=8)
                self.assertSameBits(r.null_distribution, expected)

    def test_workers_calls_and_executors_change_no_bit(self):
        x, e = self.data(60, 5, "edges")
        B = 1300
        for multipliers in ("rademacher", "gaussian"):
            def run(**kw):
                return kovra.test(x, e, B=B, multipliers=multipliers, rng=5,
                                  **kw).null_distribution
            one = run()
            runs = {"workers 4": run(workers=4)}
            # calls of 7 replicates; a block of Gaussian multipliers per call
            with Patched(kovra._test, _FLIP_CALL_ADDS=1, _FLIP_CALL_MAX=7, _CHUNK_BYTES=1):
                runs["small calls"] = run()
            for pool in (concurrent.futures.ThreadPoolExecutor(3),
                         concurrent.futures.ProcessPoolExecutor(2)):
                with pool:
                    runs[type(pool).__name__] = run(executor=pool, workers=2)
            for name, got in runs.items():
                with self.subTest(multipliers=multipliers, run=name):
                    self.assertSameBits(got, one)

    def test_over_a_dask_cluster(self):
        try:
            from dask.distributed import Client, LocalCluster
        except ImportError:
            if os.environ.get("CI") == "true":
                raise
            self.skipTest("dask.distributed not importable: install python3-distributed")
        x, e = self.data(40, 3, "plain")
        started = time.monotonic()
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            self.assertLess(time.monotonic() - started, 60, "the local cluster took a minute")
            for multipliers in ("rademacher", "gaussian"):
                with self.subTest(multipliers=multipliers):
                    r = kovra.test(x, e, B=700, multipliers=multipliers, rng=12,
                                   executor=client.get_executor())
                    one = kovra.test(x, e, B=700, multipliers=multipliers, rng=12)
                    self.assertSameBits(r.null_distribution, one.null_distribution)
                    self.assertSameBits([r.pvalue, r.statistic], [one.pvalue, one.statistic])


class Patched:
    """Module attributes set for a block and restored after it."""

    def __init__(self, module, **values):
        self.module, self.values = module, values

    def __enter__(self):
        self.saved = {k: getattr(self.module, k) for k in self.values}
        for k, v in self.values.items():
            setattr(self.module, k, v)
        return self

    def __exit__(self, *exc):
        for k, v in self.saved.items():
            setattr(self.module, k, v)


class PValues(BitsCase):
    """Two rows with x = [[1], [1]]: T = e_0 e_1 / |e_0 e_1|, and a replicate
    is T when its two signs agree, -T when they differ, so every replicate ties
    with T or with -T."""

    def test_ties_count_for_every_alternative(self):
        B, seed = 50, 3
        s = kovra.signs(2, B, seed)
        agree = int(np.sum(s[0] == s[1]))
        self.assertTrue(0 < agree < B)
        tail_1 = 0.15865525393145707    # 1 - Phi(1)
        # (e, alternative, T, replicates >= / <= / |.| >= count, normal tail)
        cases = [([1, 1], "greater", 1.0, agree, tail_1),
                 ([1, 1], "less", 1.0, B, 1 - tail_1),
                 ([1, 1], "two-sided", 1.0, B, 2 * tail_1),
                 ([2, -3], "greater", -1.0, B, 1 - tail_1),
                 ([2, -3], "less", -1.0, agree, tail_1),
                 ([2, -3], "two-sided", -1.0, B, 2 * tail_1)]
        for e, alternative, t, count, normal in cases:
            with self.subTest(e=e, alternative=alternative):
                r = kovra.test([[1], [1]], e, B=B, rng=seed, alternative=alternative)
                self.assertEqual(r.statistic, t)
                self.assertSameBits(r.pvalue, (1 + count) / (B + 1))
                self.assertAlmostEqual(r.pvalue_normal, normal, places=14)

    def test_nan_statistic_gives_nan_pvalues(self):
        r = kovra.test([[1], [2]], [0.0, 0.0], B=9, rng=1)
        self.assertTrue(math.isnan(r.statistic) and math.isnan(r.pvalue)
                        and math.isnan(r.pvalue_normal))

    def test_result_reads_well_and_reruns_from_its_seed(self):
        r = kovra.test([[1], [2], [4]], [1, -1, 2], B=19)
        self.assertRegex(repr(r), r"^MultiplierTestResult\(statistic=\S+, pvalue=\S+, "
                                  r"pvalue_normal=\S+, alternative='greater', "
                                  r"multipliers='rademacher', B=19, seed=\d+\)$")
        again = kovra.test([[1], [2], [4]], [1, -1, 2], B=19, rng=r.seed)
        self.assertSameBits(again.null_distribution, r.null_distribution)


class Seeds(BitsCase):
    X, E = [[1.0, 0.5], [2.0, -1.0], [-3.0, 0.5], [0.0, 1.5]], [0.5, -1.0, 2.0, 1.0]

    def test_rng_forms(self):
        for multipliers in ("rademacher", "gaussian"):
            with self.subTest(multipliers=multipliers):
                by_int = kovra.test(self.X, self.E, B=30, multipliers=multipliers, rng=77)
                self.assertEqual(by_int.seed, 77)
                by_numpy_int = kovra.test(self.X, self.E, B=30, multipliers=multipliers,
                                          rng=np.uint64(77))
                self.assertSameBits(by_numpy_int.null_distribution, by_int.null_distribution)
                drawn = int(np.random.default_rng(4).integers(0, 2**53))
                by_generator = kovra.test(self.X, self.E, B=30, multipliers=multipliers,
                                          rng=np.random.default_rng(4))
                self.assertEqual(by_generator.seed, drawn)
                fresh = [kovra.test(self.X, self.E, B=30, multipliers=multipliers).seed
                         for _ in range(2)]
                self.assertNotEqual(fresh[0], fresh[1])
                self.assertTrue(all(0 <= s < 2**53 for s in fresh))
                largest = kovra.test(self.X, self.E, B=3, multipliers=multipliers,
                                     rng=2**53 - 1)
                self.assertEqual(largest.seed, 2**53 - 1)


class Centring(BitsCase):
    def setUp(self):
        rng = np.random.default_rng(6)
        self.x = rng.standard_normal((40, 3)) + [0.0, 1.0, 0.0]   # column 1 not centred
        self.x[:, [0, 2]] -= self.x[:, [0, 2]].mean(axis=0)
        y = rng.standard_normal(40)
        self.e = y - y.mean()                                   # residuals of y ~ 1

    def warnings_of(self, x, e, **kw):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = kovra.test(x, e, B=9, rng=1, **kw)
        return [str(w.message) for w in caught if w.category is kovra.CenteringWarning], result

    def test_warns_only_when_e_sums_to_zero_and_a_column_is_not_centred(self):
        centred = self.x - self.x.mean(axis=0)
        cases = [("uncentred column, residuals of an intercept", self.x, self.e, True),
                 ("every column centred", centred, self.e, False),
                 ("e not summing to zero", self.x, self.e + 0.01, False),
                 ("e all zero", self.x, np.zeros(40), False)]
        for name, x, e, warns in cases:
            with self.subTest(name):
                messages, _ = self.warnings_of(x, e)
                self.assertEqual(len(messages), int(warns), messages)
                if warns:
                    self.assertRegex(messages[0], r"^e sums to zero .* 1 of x's 3 columns are "
                                                  r"not centred \(columns 1\).*center=True")

    def test_center_subtracts_the_row_order_means(self):
        messages, r = self.warnings_of(self.x, self.e, center=True)
        self.assertEqual(messages, [])
        means = np.zeros(3)
        for row in self.x:          # each column's sum in row order, then / n
            means = means + row
        centred = self.x - means / 40
        self.assertSameBits(r.statistic, kovra.teststat(centred, self.e))
        self.assertSameBits(r.null_distribution,
                            singles(centred, self.e[:, None] * kovra.signs(40, 9, 1)))


class Progress(unittest.TestCase):
    X, E = np.eye(6)[:, :3] - 0.5, np.arange(6.0) - 2.0

    def test_quiet_for_quick_calls_and_counts_up_to_b_for_long_ones(self):
        calls = []
        kovra.test(self.X, self.E, B=2000, rng=1, progress=lambda d, t: calls.append((d, t)))
        self.assertEqual(calls, [])
        for multipliers in ("rademacher", "gaussian"):
            calls = []
            with Patched(kovra._test, _PROGRESS_AFTER_SECONDS=0.0, _FLIP_CALL_ADDS=1,
                         _FLIP_CALL_MAX=300, _CHUNK_BYTES=1):
                kovra.test(self.X, self.E, B=2000, rng=1, multipliers=multipliers,
                           progress=lambda d, t: calls.append((d, t)))
            with self.subTest(multipliers=multipliers):
                self.assertGreater(len(calls), 1)
                self.assertEqual(calls[-1], (2000, 2000))
                done = [d for d, _ in calls]
                self.assertEqual(done, sorted(set(done)))


class BadArguments(unittest.TestCase):
    def test_messages(self):
        x, e = [[1.0], [2.0], [3.0]], [1.0, -1.0, 0.5]
        pool = concurrent.futures.ThreadPoolExecutor(1)
        pool.shutdown()
        cases = [
            ("e 2-D", dict(e=np.ones((3, 2))), ValueError, r"^e must be a 1-D array"),
            ("e too short", dict(e=[1.0, 2.0]), ValueError, r"^e has 2 elements but x has 3"),
            ("x 1-D", dict(x=[1.0, 2.0, 3.0]), ValueError, r"^x must be a 2-D array"),
            ("e logical", dict(e=[True, False, True]), TypeError, r"^e must hold real numbers"),
            ("B zero", dict(B=0), ValueError, r"^B must be a whole number from 1 to 2147483647"),
            ("B fractional", dict(B=9.5), ValueError, r"^B must be a whole number"),
            ("B a string", dict(B="99"), TypeError, r"^B must be a whole number .* got str$"),
            ("rng negative", dict(rng=-1), ValueError, r"^rng as a seed must be from 0 to 2\^53"),
            ("rng 2^53", dict(rng=2**53), ValueError, r"^rng as a seed must be from 0 to 2\^53"),
            ("rng a float", dict(rng=3.0), TypeError, r"^rng must be None, an integer seed"),
            ("rng a RandomState", dict(rng=np.random.RandomState(1)), TypeError,
             r"^rng must be None, an integer seed .* got RandomState$"),
            ("rng logical", dict(rng=True), TypeError, r"^rng must be None"),
            ("alternative R's spelling", dict(alternative="two.sided"), ValueError,
             r"^alternative must be one of 'greater', 'two-sided', 'less'; got 'two.sided'$"),
            ("multipliers", dict(multipliers="mammen"), ValueError,
             r"^multipliers must be one of 'rademacher', 'gaussian'; got 'mammen'$"),
            ("workers", dict(workers=0), ValueError, r"^workers must be one whole number"),
            ("progress", dict(progress="yes"), TypeError, r"^progress must be None, True"),
            ("executor", dict(executor=4), TypeError,
             r"^executor must be None or a concurrent.futures.Executor; got int$"),
            ("executor shut down", dict(executor=pool), RuntimeError, r"shutdown"),
            ("center", dict(center="yes"), TypeError, r"^center must be True or False"),
        ]
        for name, change, exc, pattern in cases:
            args = dict(x=x, e=e, rng=1)
            args.update(change)
            with self.subTest(name):
                with self.assertRaisesRegex(exc, pattern):
                    kovra.test(**args)
        signs_cases = [
            (lambda: kovra.signs(-1, 2, 0), ValueError, r"^n must be a whole number from 0"),
            (lambda: kovra.signs(2, 2, 2**64), ValueError, r"^seed must be a whole number from 0 "
                                                            r"to 18446744073709551615"),
            (lambda: kovra.signs(2, 4, 0, first=2**63 - 3), ValueError,
             r"^first must be a whole number from 0 to 9223372036854775804"),
            (lambda: kovra.signs(2, 2, "1"), TypeError, r"^seed must be a whole number"),
        ]
        for call, exc, pattern in signs_cases:
            with self.subTest(pattern):
                with self.assertRaisesRegex(exc, pattern):
                    call()


BOUNDED = """
    import resource, sys
    import numpy as np
    import kovra
    def peak_mib():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    rng = np.random.default_rng(1)
    x = rng.standard_normal((50, 4))
    x -= x.mean(axis=0)
    e = rng.standard_normal(50)
    kovra.test(x, e, B=600, multipliers=sys.argv[1], rng=1)
    before = peak_mib()
    r = kovra.test(x, e, B=10**6, multipliers=sys.argv[1], rng=1)
    print(peak_mib() - before, r.null_distribution.shape[0])
"""


@unittest.skipUnless(sys.platform.startswith("linux"), "ru_maxrss in KiB: Linux only")
class BoundedMemory(unittest.TestCase):
    def test_a_million_replicates_at_n_50(self):
        for multipliers in ("rademacher", "gaussian"):
            with self.subTest(multipliers=multipliers):
                env = dict(os.environ, PYTHONPATH=os.pathsep.join(
                    [PACKAGE_PARENT] + [os.environ.get("PYTHONPATH", "")]))
                r = subprocess.run([sys.executable, "-c", textwrap.dedent(BOUNDED), multipliers],
                                   env=env, capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                extra, count = r.stdout.split()
                self.assertEqual(int(count), 10**6)
                # the replicates themselves are 7.6 MiB; n x B multipliers 381 MiB
                self.assertLess(float(extra), 48, r.stdout)


# The shared fixture: small fixed cases, every double as its bit pattern, that
# both bindings must reproduce (Rademacher multipliers only: the Gaussian
# ones follow each host's own generator).
FIXTURE_CASES = [
    # name, x (rows), e, seed, B, alternative, center
    ("one pair", [[1.0], [1.0]], [1.0, 1.0], 3, 12, "greater", False),
    ("small integers", [[1, 2], [-2, 0], [3, -1], [0, 1], [-2, -2]],
     [0.5, -1.0, 1.5, 2.0, -3.0], 2026, 20, "greater", False),
    ("two-sided, the largest seed", [[1, 0, 2], [0, 1, -1], [2, -1, 0], [-1, 1, 1],
                                     [-2, -1, -2]], [1.0, 0.25, -0.75, 1.0, -1.5],
     2**53 - 1, 15, "two-sided", False),
    ("less", [[3], [-1], [0.5], [-2], [1], [-1.5]], [1.0, 2.0, -1.0, 0.5, -0.5, 1.25], 11, 10,
     "less", False),
    ("centred by the test: row-order means of 7 rows", [[1, 4], [2, 0], [4, 1], [0, 2],
                                                         [3, 5], [5, 1], [1, 3]],
     [0.5, -1.0, 0.75, -0.25, 1.0, -0.5, -0.5], 99, 16, "greater", True),
]


def fixture_cases():
    """Those cases with 260 rows added (the second block of 256 signs)."""
    rng = np.random.default_rng(260)
    tall_x = (rng.integers(-4, 5, size=(260, 2))).tolist()
    tall_e = (rng.integers(-8, 9, size=260) / 8).tolist()
    return FIXTURE_CASES + [("260 rows", tall_x, tall_e, 123456789, 8, "greater", False)]


def computed_fixture():
    cases = []
    for name, x, e, seed, B, alternative, center in fixture_cases():
        r = kovra.test(x, e, B=B, rng=seed, alternative=alternative, center=center)
        cases.append({"name": name, "x": x, "e": e, "seed": seed, "B": B,
                      "alternative": alternative, "center": center,
                      "statistic": hexbits(r.statistic)[0],
                      "replicates": hexbits(r.null_distribution),
                      "pvalue": hexbits(r.pvalue)[0],
                      "pvalue_normal": r.pvalue_normal})
    return {"about": "kovra.test / kovra_test with Rademacher multipliers: x as a list of "
                     "rows, e, seed, B, alternative (R spells two-sided two.sided) and "
                     "center (each column less its mean: its sum in row order, in binary64 "
                     "from +0, divided by n); statistic, replicates and pvalue as binary64 "
                     "bit patterns, pvalue_normal as a number (each host's normal tail; "
                     "relative tolerance below). Every input value is exact in binary64; "
                     "no case warns of uncentred columns.",
            "pvalue_normal_relative_tolerance": 1e-13,
            "cases": cases}


class SharedFixture(BitsCase):
    def test_the_cases_both_bindings_reproduce(self):
        with open(FIXTURE, encoding="utf-8") as f:
            fixture = json.load(f)
        names = [case[0] for case in fixture_cases()]
        self.assertEqual([case["name"] for case in fixture["cases"]], names)
        tolerance = fixture["pvalue_normal_relative_tolerance"]
        for case in fixture["cases"]:
            with self.subTest(case["name"]):
                with warnings.catch_warnings():
                    warnings.simplefilter("error", kovra.CenteringWarning)
                    r = kovra.test(case["x"], case["e"], B=case["B"], rng=case["seed"],
                                   alternative=case["alternative"], center=case["center"])
                self.assertEqual(hexbits(r.statistic), [case["statistic"]])
                self.assertEqual(hexbits(r.null_distribution), case["replicates"])
                self.assertEqual(hexbits(r.pvalue), [case["pvalue"]])
                self.assertLessEqual(abs(r.pvalue_normal - case["pvalue_normal"]),
                                     tolerance * case["pvalue_normal"])


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--write":
        fixture = computed_fixture()
        # one line for each value of a case, so that a change shows as one line
        cases = ",\n".join("  {\n" + ",\n".join("   %s: %s" % (json.dumps(k), json.dumps(v))
                                                  for k, v in case.items()) + "\n  }"
                           for case in fixture.pop("cases"))
        head = json.dumps(fixture, indent=1)[:-2]
        with open(sys.argv[2], "w", encoding="utf-8") as f:
            f.write(head + ',\n "cases": [\n' + cases + "\n ]\n}\n")
        sys.exit(0)
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    FIXTURE = sys.argv.pop(1)
    unittest.main(verbosity=2)
