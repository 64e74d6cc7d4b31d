"""The multiplier bootstrap test of the pairwise statistic: kovra.test, its
result, and kovra.signs, the Rademacher signs the batch library draws.

H0: the rows of x are unrelated to the residuals e of a null model. The
statistic T = teststat(x, e) is compared with B replicates T*_j =
teststat(x, e * g_j), g_j a vector of n independent multipliers: random
signs (Rademacher, drawn inside the batch library's teststat_flip_ from a
counter-based generator) or standard normals (drawn here, block by block).
Every replicate has the bits of its own teststat call on its materialised
weights, and depends on the seed and its own index alone, so any split of
the replicates (library threads, calls, executor tasks, machines) gives the
same bits.
"""

import concurrent.futures
import ctypes
import math
import numbers
import os
import secrets
import sys
import time
import warnings

import numpy as np

from . import _args
from ._api import teststat
from ._args import _COUNT_MAX, _as_float64, _count, _numeric, _ptr, _workers
from ._libraries import _batch
from ._parallel import _CHUNK_BYTES, _WORK_CAP, _threads

__all__ = ["test", "signs", "MultiplierTestResult", "CenteringWarning"]

# Seeds are integers in [0, 2^53): every one is a double exactly, so R,
# whose numbers are doubles, takes the same seeds.
_SEED_LIMIT = 2**53

# Replicate r's signs: rows 256c .. 256c + 255 come from the Philox4x64-10
# block with counter (r, c, 0, 0), 64 rows to each of its four words.
_ROWS_PER_BLOCK = 256

# Gaussian multipliers are drawn in blocks of this many replicates, block k
# from its own generator (the seed with spawn key (k,)): a range of
# replicates needs nothing but the seed, and the draws never depend on how
# the replicates are split.
_GAUSSIAN_BLOCK = 256

# A teststat_flip_ call computes the inner products afresh, then one signed
# add per pair and replicate. Calls of about 2^27 pair-replicate adds (tens of
# ms) keep Ctrl-C and the progress callback responsive; a call never has
# fewer than 4 p replicates, so that the inner products stay a small part of
# it, nor more than 2^20 (its results, 8 MiB).
_FLIP_CALL_ADDS = 1 << 27
_FLIP_CALL_MAX = 1 << 20

# The progress callable is called only once a test has run this long.
_PROGRESS_AFTER_SECONDS = 1.0

# An executor gets at most this many tasks, each of whole Gaussian blocks.
_EXECUTOR_TASKS = 32

# When e sums to zero (|sum e| <= _E_SUM_TOLERANCE * sum |e|), a column k of x
# is flagged as not centred when |sum_a x_ak| > _X_SUM_TOLERANCE * sum_a |x_ak|.
# Residuals of a least-squares fit with an intercept, and columns centred in
# binary64, sum to zero within a few n * 2^-52 of their absolute sums: far
# below 1e-8.
_E_SUM_TOLERANCE = 1e-8
_X_SUM_TOLERANCE = 1e-8

_ALTERNATIVES = ("greater", "two-sided", "less")
_MULTIPLIERS = ("rademacher", "gaussian")

_c_int32_p = ctypes.POINTER(ctypes.c_int32)


class CenteringWarning(UserWarning):
    """e sums to zero while some columns of x are not centred."""


class MultiplierTestResult:
    """The result of kovra.test.

    statistic: the observed statistic teststat(x, e).
    pvalue: the bootstrap p-value (1 + #{j : T*_j at least as extreme as T}) / (B + 1).
    pvalue_normal: the same tail of N(0, 1) at the statistic.
    null_distribution: the B replicates T*_0 .. T*_{B-1}, in replicate order.
    seed: the seed of the multipliers; kovra.test(..., rng=seed) reruns the test exactly.
    alternative, multipliers: as given to kovra.test.
    """

    __slots__ = ("statistic", "pvalue", "pvalue_normal", "null_distribution", "seed",
                 "alternative", "multipliers")

    def __init__(self, statistic, pvalue, pvalue_normal, null_distribution, seed, alternative,
                 multipliers):
        self.statistic = statistic
        self.pvalue = pvalue
        self.pvalue_normal = pvalue_normal
        self.null_distribution = null_distribution
        self.seed = seed
        self.alternative = alternative
        self.multipliers = multipliers

    @property
    def B(self):
        return len(self.null_distribution)

    def __repr__(self):
        return ("MultiplierTestResult(statistic=%.6g, pvalue=%.6g, pvalue_normal=%.6g, "
                "alternative=%r, multipliers=%r, B=%d, seed=%d)"
                % (self.statistic, self.pvalue, self.pvalue_normal, self.alternative,
                   self.multipliers, self.B, self.seed))


def _whole(value, name, low, high):
    """value as an int in [low, high]: an integer, or a float with a whole value."""
    return _args._whole(value, "%s must be a whole number from %d to %d" % (name, low, high),
                        low, high)


def signs(n, B, seed, first=0):
    """The n-by-B float64 matrix of +-1 whose column j holds the signs of
    replicate first + j of kovra.test's Rademacher multipliers (and of the
    batch library's teststat_flip_) for this seed.

    Row a of replicate r is bit (a mod 64) of word floor((a mod 256) / 64) of
    the Philox4x64-10 block with key (seed, 0) and counter
    (r, floor(a / 256), 0, 0), a set bit meaning -1; numpy.random.Philox
    computes those blocks here. A sign depends on (seed, r, a) alone: the
    first n rows of any taller matrix, the columns of any other range.

    n, B: whole numbers from 0 (an empty matrix) to 2^31 - 1. seed: from 0 to
    2^64 - 1 (kovra.test's seeds are below 2^53). first: from 0 to 2^63 - B.
    """
    n = _whole(n, "n", 0, _COUNT_MAX)
    B = _whole(B, "B", 0, _COUNT_MAX)
    seed = _whole(seed, "seed", 0, 2**64 - 1)
    first = _whole(first, "first", 0, 2**63 - B)
    out = np.empty((n, B), order="F")
    # Columns in slices, so that the bits unpacked at once stay small.
    step = max(1, (1 << 22) // 256)
    for c in range(-(-n // _ROWS_PER_BLOCK)):
        top = c * _ROWS_PER_BLOCK
        rows = min(_ROWS_PER_BLOCK, n - top)
        for j0 in range(0, B, step):
            width = min(step, B - j0)
            # numpy's Philox adds one to its counter before each block: it
            # starts one below the first block wanted.
            counter = ((first + j0) + (c << 64) - 1) % 2**256
            words = np.random.Philox(key=seed, counter=counter).random_raw(4 * width)
            octets = words.astype("<u8").view(np.uint8).reshape(width, 32)
            bits = np.unpackbits(octets, axis=1, count=rows, bitorder="little")
            out[top:top + rows, j0:j0 + width] = 1.0 - 2.0 * bits.T
    return out


def _seed_of(rng):
    if rng is None:
        return secrets.randbits(53)
    if isinstance(rng, np.random.Generator):
        return int(rng.integers(0, _SEED_LIMIT))
    if isinstance(rng, (bool, np.bool_)) or not isinstance(rng, numbers.Integral):
        raise TypeError("rng must be None, an integer seed from 0 to 2^53 - 1 or a "
                        "numpy.random.Generator; got %s" % type(rng).__name__)
    seed = int(rng)
    if not 0 <= seed < _SEED_LIMIT:
        raise ValueError("rng as a seed must be from 0 to 2^53 - 1; got %d" % seed)
    return seed


def _choice(value, name, allowed):
    if not isinstance(value, str) or value not in allowed:
        raise ValueError("%s must be one of %s; got %r"
                         % (name, ", ".join(repr(a) for a in allowed), value))
    return value


def _column_means(xf):
    """Each column's sum in row order (binary64, from +0), divided by n."""
    return np.cumsum(xf, axis=0)[-1] / xf.shape[0]


def _uncentred_columns(xf, ef):
    """The columns of x that are not centred, when e sums to zero; else none."""
    e_abs = float(np.sum(np.abs(ef)))
    # (infinite or NaN weights: no sum to speak of, and fsum refuses inf - inf)
    if not 0 < e_abs < math.inf or not abs(math.fsum(ef)) <= _E_SUM_TOLERANCE * e_abs:
        return []
    sums = np.abs(xf.sum(axis=0))
    spread = np.sum(np.abs(xf), axis=0)
    return np.flatnonzero(sums > _X_SUM_TOLERANCE * spread).tolist()


def _memory_doubles():
    """A quarter of the machine's memory, in doubles (unknown: 1 GiB)."""
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 4 // 8
    except (AttributeError, OSError, ValueError):
        return (1 << 30) // 8


def _flip_workspace(routine, args, b, threads):
    """The workspace teststat_flip_ asks for. Unlike teststat_work_'s, it is
    given whole up to a quarter of the machine's memory: short of its need the
    routine forms every inner product again for each chunk of rows, about
    ten times slower (n = 3000, p = 20: 1.9 s against 0.17 s with the 72 MiB
    it asks for)."""
    n, p, seed, first = args
    answer = np.zeros(1)
    routine(None, ctypes.byref(n), ctypes.byref(p), None, ctypes.byref(seed),
            ctypes.byref(first), ctypes.byref(ctypes.c_int32(b)), None, ctypes.byref(threads),
            _ptr(answer), ctypes.byref(ctypes.c_int32(-1)))
    need = int(answer[0])
    if need > max(_WORK_CAP, _memory_doubles()):
        need = 0
    return np.empty(max(need, 1)), ctypes.c_int32(need)


def _flip_width(n_rows, n_cols, count):
    pairs = max(n_rows * (n_rows - 1) // 2, 1)
    width = max(_FLIP_CALL_ADDS // pairs, 4 * n_cols, _GAUSSIAN_BLOCK)
    return max(1, min(width, _FLIP_CALL_MAX, count))


def _rademacher(xf, ef, seed, lo, hi, workers, tick):
    """Replicates lo .. hi-1 with Rademacher multipliers: teststat_flip_ calls."""
    routine = _batch().teststat_flip_
    n_rows, n_cols = xf.shape
    n, p = ctypes.c_int32(n_rows), ctypes.c_int32(n_cols)
    seed_c = ctypes.c_uint64(seed)
    out = np.empty(hi - lo)
    if hi <= lo:
        return out
    width = _flip_width(n_rows, n_cols, hi - lo)
    pairs = n_rows * (n_rows - 1) // 2
    threads = ctypes.c_int32(_threads(workers, pairs * (n_cols + width)))
    first = ctypes.c_int64(lo)
    work, lwork = _flip_workspace(routine, (n, p, seed_c, first), width, threads)
    for start in range(lo, hi, width):
        b = min(width, hi - start)
        first = ctypes.c_int64(start)
        part = out[start - lo:start - lo + b]
        routine(_ptr(xf), ctypes.byref(n), ctypes.byref(p), _ptr(ef), ctypes.byref(seed_c),
                ctypes.byref(first), ctypes.byref(ctypes.c_int32(b)), _ptr(part),
                ctypes.byref(threads), _ptr(work), ctypes.byref(lwork))
        tick(b)
    return out


def _gaussian_block(seed, k, n_rows):
    """Block k's multipliers: row i for replicate k * _GAUSSIAN_BLOCK + i."""
    sequence = np.random.SeedSequence(seed, spawn_key=(k,))
    return np.random.Generator(np.random.PCG64(sequence)).standard_normal(
        (_GAUSSIAN_BLOCK, n_rows))


def _gaussian(xf, ef, seed, lo, hi, workers, tick):
    """Replicates lo .. hi-1 with standard normal multipliers, the weights of
    a few blocks at a time materialised and passed to teststat."""
    out = np.empty(hi - lo)
    n_rows = xf.shape[0]
    per_call = max(1, _CHUNK_BYTES // (8 * max(n_rows, 1) * _GAUSSIAN_BLOCK))
    k = lo // _GAUSSIAN_BLOCK
    while k * _GAUSSIAN_BLOCK < hi:
        blocks = range(k, min(k + per_call, -(-hi // _GAUSSIAN_BLOCK)))
        g = np.concatenate([_gaussian_block(seed, j, n_rows) for j in blocks])
        top = k * _GAUSSIAN_BLOCK
        a, b = max(lo, top) - top, min(hi, top + len(g)) - top
        weights = (g[a:b] * ef).T            # n-by-width, e_a * g_a rounded once
        out[top + a - lo:top + b - lo] = teststat(xf, weights, workers=workers)
        tick(b - a)
        k = blocks.stop
    return out


_ROUTES = {"rademacher": _rademacher, "gaussian": _gaussian}


def _replicates(xf, ef, seed, multipliers, lo, hi, workers):
    """Replicates lo .. hi-1: what one executor task computes, from the seed
    alone."""
    return _ROUTES[multipliers](xf, ef, seed, lo, hi, workers, lambda done: None)


class _Progress:
    """Reports (done, total) replicates, but only once the test has run long
    enough to need it; progress=True writes one line on stderr."""

    def __init__(self, progress, total):
        if progress is True:
            progress = self._line
        self.report = progress if callable(progress) else None
        self.total, self.done, self.shown = total, 0, False
        self.started = time.monotonic()

    @staticmethod
    def _line(done, total):
        sys.stderr.write("\rkovra.test: %d of %d replicates%s"
                         % (done, total, "\n" if done == total else ""))
        sys.stderr.flush()

    def __call__(self, count):
        self.done += count
        if self.report is None:
            return
        if self.shown or time.monotonic() - self.started >= _PROGRESS_AFTER_SECONDS:
            self.shown = True
            self.report(self.done, self.total)


def _on_executor(executor, xf, ef, seed, multipliers, B, workers, tick):
    blocks = -(-B // _GAUSSIAN_BLOCK)
    tasks = min(blocks, _EXECUTOR_TASKS)
    bounds = [min(B, blocks * k // tasks * _GAUSSIAN_BLOCK) for k in range(tasks + 1)]
    ranges = list(zip(bounds[:-1], bounds[1:]))
    futures = [executor.submit(_replicates, xf, ef, seed, multipliers, lo, hi, workers)
               for lo, hi in ranges]
    out = np.empty(B)
    try:
        pending = set(futures)
        while pending:
            finished, pending = concurrent.futures.wait(
                pending, timeout=0.05, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in finished:
                lo, hi = ranges[futures.index(future)]
                part = np.asarray(future.result(), dtype=np.float64)
                if part.shape != (hi - lo,):
                    raise RuntimeError("kovra.test: an executor task for replicates %d..%d "
                                       "returned shape %s" % (lo, hi - 1, part.shape))
                out[lo:hi] = part
                tick(hi - lo)
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    return out


def _pvalues(statistic, replicates, alternative):
    B = len(replicates)
    if math.isnan(statistic):
        return math.nan, math.nan
    # A NaN replicate is never at least as extreme: its comparisons are false.
    if alternative == "greater":
        count = int(np.count_nonzero(replicates >= statistic))
        normal = 0.5 * math.erfc(statistic / math.sqrt(2.0))
    elif alternative == "less":
        count = int(np.count_nonzero(replicates <= statistic))
        normal = 0.5 * math.erfc(-statistic / math.sqrt(2.0))
    else:
        count = int(np.count_nonzero(np.abs(replicates) >= abs(statistic)))
        normal = math.erfc(abs(statistic) / math.sqrt(2.0))
    return (1 + count) / (B + 1), normal


def test(x, e, B=999, multipliers="rademacher", rng=None, alternative="greater", workers=1,
         progress=None, executor=None, center=False):
    """The multiplier bootstrap test of H0: the rows of x are unrelated to the
    residuals e of the null model.

    x: n-by-p array of the covariates under test; e: the n residuals of the
    null model (fitted without x). The statistic T = teststat(x, e) is about
    N(0, 1) under H0 when no pair of rows dominates; B replicates
    T*_j = teststat(x, e * g_j) give its null distribution, g_j n independent
    multipliers: "rademacher" (random signs, the default) or "gaussian"
    (standard normals). Each replicate has exactly the bits of its own
    teststat call on the weights e * g_j (kovra.signs gives the signs).

    The test holds when x's columns are centred and x is unrelated to the
    null model's covariates: uncentred columns with residuals that sum to
    zero (a null model with an intercept) bias T downwards, and the test loses
    its size and power. That case warns (CenteringWarning); center=True
    subtracts each column's mean (its sum in row order divided by n) first.

    B: the number of replicates, 1 to 2^31 - 1.
    rng: None (a seed drawn from the operating system's entropy), an integer
    from 0 to 2^53 - 1 (the seed itself), or a numpy.random.Generator (the
    seed drawn from it). The result's seed reruns the test exactly.
    alternative: "greater" (the default: under an alternative the residuals
    carry x's signal and T grows), "less" or "two-sided"; the p-value is
    (1 + #{j : T*_j >= T}) / (B + 1), with <= for "less" and |T*_j| >= |T|
    for "two-sided" (ties count).
    workers: the library threads of each call (the bits do not depend on it).
    progress: None or False (nothing), True (a line on stderr) or a callable
    progress(done, total), called with the replicates done, only once the
    test has run for a second.
    executor: a concurrent.futures.Executor (ThreadPoolExecutor,
    ProcessPoolExecutor, a Dask Client's get_executor()...): the replicates
    in consecutive ranges, one task each, computed from the seed alone, with
    the bits of the one-process test.

    Returns a MultiplierTestResult.
    """
    xa = _numeric(x, "x", (2,), "a 2-D array (n rows, p columns)")
    ea = _numeric(e, "e", (1,), "a 1-D array (n values)")
    n_rows, n_cols = xa.shape
    if ea.shape[0] != n_rows:
        raise ValueError("e has %d elements but x has %d rows: e must hold one value per "
                         "row of x" % (ea.shape[0], n_rows))
    _count(n_rows, "x", "rows")
    _count(n_cols, "x", "columns")
    B = _whole(B, "B", 1, _COUNT_MAX)
    multipliers = _choice(multipliers, "multipliers", _MULTIPLIERS)
    alternative = _choice(alternative, "alternative", _ALTERNATIVES)
    workers = _workers(workers)
    if not (progress is None or isinstance(progress, bool) or callable(progress)):
        raise TypeError("progress must be None, True, False or a callable "
                        "progress(done, total); got %s" % type(progress).__name__)
    if executor is not None and not isinstance(executor, concurrent.futures.Executor):
        raise TypeError("executor must be None or a concurrent.futures.Executor; got %s"
                        % type(executor).__name__)
    if not isinstance(center, (bool, np.bool_)):
        raise TypeError("center must be True or False; got %s" % type(center).__name__)
    seed = _seed_of(rng)

    xf = _as_float64(xa, "x", "F_CONTIGUOUS")
    ef = _as_float64(ea, "e", "C_CONTIGUOUS")
    if center and n_rows > 0:
        xf = np.asfortranarray(xf - _column_means(xf))
    elif n_rows > 0:
        columns = _uncentred_columns(xf, ef)
        if columns:
            shown = ", ".join(str(k) for k in columns[:10]) + (", ..." if len(columns) > 10
                                                               else "")
            warnings.warn(
                "e sums to zero (as the residuals of a null model with an intercept do) "
                "but %d of x's %d columns are not centred (columns %s): the statistic is "
                "then biased downwards and the test loses its size and power; centre them "
                "(x - x.mean(axis=0)) or pass center=True" % (len(columns), n_cols, shown),
                CenteringWarning, stacklevel=2)

    statistic = float(teststat(xf, ef, workers=workers))
    tick = _Progress(progress, B)
    if executor is None:
        replicates = _ROUTES[multipliers](xf, ef, seed, 0, B, workers, tick)
    else:
        replicates = _on_executor(executor, xf, ef, seed, multipliers, B, workers, tick)
    pvalue, normal = _pvalues(statistic, replicates, alternative)
    return MultiplierTestResult(statistic, pvalue, normal, replicates, seed, alternative,
                                multipliers)
