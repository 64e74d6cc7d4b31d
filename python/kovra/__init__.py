"""Python binding of the KOVRA module (ctypes + numpy, nothing compiled).

    import kovra
    kovra.teststat([[1], [2], [3]], [1, 1, 1])       # 11/7
    kovra.generx([1, 2, 3, 4], [0.5, 0.25], [10, 20, 30])   # [11, 21.75, 32.5]

The installed package carries its module (libkovra.so.1 next to this file) and
loads it on the first call; kovra.load(path) uses another module file instead,
e.g. one in a build tree, and so does $KOVRA_MODULE.

A bootstrap passes B weight vectors at once, as the columns of an n-by-B e:

    kovra.teststat(x, e)              # B statistics, one batch call
    kovra.teststat(x, e, workers=4)   # the B columns split over 4 threads

Those go through the companion library libkovra_batch.so.1, which the
package carries beside the module and loads on the first such call;
kovra.load_batch(path) uses another file instead (there is no environment
variable for it). Every statistic has exactly the bits of its own
one-vector call, whatever the number of workers.

The module's routines validate nothing: a wrong count makes them read or
write past an array. Everything is therefore checked here, before the call,
and a bad argument raises TypeError (wrong kind of data) or ValueError (wrong
shape, length, size or memory layout) naming the argument. NaN and infinity
are numbers and propagate; a masked (missing) element of a numpy masked array
is not a number and is refused, and so is logical data (dtype bool): a boolean
weight vector is almost always a mistake, so it is refused rather than read
as 0 and 1 (pass x.astype(float) when 0 and 1 are meant).

Scale: the results are exact for the arithmetic of binary64, whose range the
intermediate sums leave long before the inputs do; see teststat.
"""

import ctypes
import numbers
import os
import sys
import threading

import numpy as np

__all__ = ["load", "load_batch", "teststat", "generx", "ENV_VAR"]

# Environment variable naming the module file; read by load() when it is given
# no path.
ENV_VAR = "KOVRA_MODULE"

# Counts are passed to the module as int32.
_COUNT_MAX = 2**31 - 1

_c_double_p = ctypes.POINTER(ctypes.c_double)
_c_int32_p = ctypes.POINTER(ctypes.c_int32)

# The module's routines and their by-address arguments.
_ROUTINES = {
    "teststat_": [_c_double_p, _c_int32_p, _c_int32_p, _c_double_p, _c_double_p],
    "generx_": [_c_double_p, _c_double_p, _c_double_p, _c_int32_p, _c_int32_p, _c_double_p],
}

# The batch library's one routine.
_BATCH_ROUTINES = {
    "teststat_batch_": [_c_double_p, _c_int32_p, _c_int32_p, _c_double_p, _c_int32_p,
                        _c_int32_p, _c_double_p, _c_double_p],
}

_lock = threading.Lock()
_lib = None
_batch_lib = None


def _library_names(stem):
    """The file names of the library `stem` ("kovra", "kovra_batch") on this
    platform: the versioned name first."""
    if sys.platform == "win32":
        return [stem.upper() + ".dll"]
    if sys.platform == "darwin":
        return ["lib%s.1.dylib" % stem, "lib%s.dylib" % stem]
    return ["lib%s.so.1" % stem, "lib%s.so" % stem]


def _module_names():
    return _library_names("kovra")


def _batch_names():
    return _library_names("kovra_batch")


def _beside_package(names):
    here = os.path.dirname(os.path.abspath(__file__))
    for name in names:
        candidate = os.path.join(here, name)
        if os.path.exists(candidate):
            return candidate
    return None


def _default_path():
    env = os.environ.get(ENV_VAR)
    if env:
        return env
    found = _beside_package(_module_names())
    if found:
        return found
    raise OSError(
        "kovra: no module to load: call kovra.load(path), set %s to the module file, "
        "or put %s next to %s" % (ENV_VAR, " or ".join(_module_names()),
                                  os.path.dirname(os.path.abspath(__file__))))


def _default_batch_path():
    found = _beside_package(_batch_names())
    if found:
        return found
    raise OSError(
        "kovra: no batch library to load (needed when e has one column per weight vector): "
        "call kovra.load_batch(path), or put %s next to %s"
        % (" or ".join(_batch_names()), os.path.dirname(os.path.abspath(__file__))))


def _open_library(path, routines, what):
    """The library at path with its routines' argument types set; OSError,
    naming the routine, when one is missing. Nothing is kept of a library
    that is not `what`: the one loaded before (if any) stays in use."""
    # As with dlopen, a bare file name (libkovra.so.1) is looked up in the
    # loader's search path, a name with a directory part is opened as given.
    path = os.fspath(path)
    lib = ctypes.CDLL(path)
    for name, argtypes in routines.items():
        try:
            routine = getattr(lib, name)
        except AttributeError:
            raise OSError("kovra: %s has no routine %s: it is not %s"
                          % (path, name, what)) from None
        routine.argtypes = argtypes
        routine.restype = None
    return lib


def load(path=None):
    """Load the KOVRA module and use it for every later call.

    path: the module file (e.g. build/default/src/libkovra.so, or the bare
    name libkovra.so.1 of an installed module). Without it, the file named by
    $KOVRA_MODULE, else libkovra.so.1 or libkovra.so in this package's
    directory (where the installed package has it). Raises OSError when the
    file cannot be loaded or lacks one of the module's routines; the module
    in use before, if any, then stays in use.
    """
    global _lib
    if path is None:
        path = _default_path()
    lib = _open_library(path, _ROUTINES, "the KOVRA module")
    with _lock:
        _lib = lib


def load_batch(path=None):
    """Load the batch library (libkovra_batch) for every later call of
    teststat with a 2-D e.

    path: the library file (e.g. build/default/batch/libkovra_batch.so, or the
    bare name libkovra_batch.so.1 of an installed one). Without it, the file
    beside this package (where the installed package has it). Independent of
    load(): the two libraries share no state. Raises OSError when the file
    cannot be loaded or lacks teststat_batch_; the library in use before, if
    any, then stays in use.
    """
    global _batch_lib
    if path is None:
        path = _default_batch_path()
    lib = _open_library(path, _BATCH_ROUTINES, "the KOVRA batch library")
    with _lock:
        _batch_lib = lib


def _batch():
    with _lock:
        lib = _batch_lib
    if lib is None:
        load_batch()
        with _lock:
            lib = _batch_lib
    return lib


def _module():
    with _lock:
        lib = _lib
    if lib is None:
        load()
        with _lock:
            lib = _lib
    return lib


def _numeric(value, name, ndims, what):
    """value as an ndarray of real numbers with one of the ndims dimension counts, not yet copied
    or converted (so that the size checks can run before any allocation)."""
    if isinstance(value, np.ma.MaskedArray):
        if np.ma.getmaskarray(value).any():
            raise ValueError("%s has masked (missing) elements: a missing value is not a "
                             "number; fill or drop them first" % name)
        value = value.data
    try:
        a = np.asarray(value)
    except (ValueError, TypeError) as exc:  # e.g. ragged nested lists
        raise ValueError("%s must be %s of real numbers: %s" % (name, what, exc)) from None
    if a.ndim not in ndims:
        raise ValueError("%s must be %s; got %d dimension%s, shape %s"
                         % (name, what, a.ndim, "" if a.ndim == 1 else "s", a.shape))
    kind = a.dtype.kind
    if kind == "b" or (kind == "O" and any(isinstance(v, (bool, np.bool_)) for v in a.flat)):
        raise TypeError("%s must hold real numbers; got logical values (True/False), which "
                        "are refused: pass %s.astype(float) if 0 and 1 are meant"
                        % (name, name))
    if kind in "iuf":
        return a
    if kind == "O" and all(isinstance(v, numbers.Real) for v in a.flat):
        return a
    raise TypeError("%s must hold real numbers convertible to float64; got dtype %s"
                    % (name, a.dtype))


def _count(value, name, what):
    if value > _COUNT_MAX:
        raise ValueError("%s has %d %s; counts are 32-bit, at most %d" %
                         (name, value, what, _COUNT_MAX))
    return ctypes.c_int32(value)


def _as_float64(a, name, order):
    # A copy only where the dtype, byte order, alignment or layout differ.
    try:
        return np.require(a, dtype=np.float64, requirements=[order, "ALIGNED"])
    except (OverflowError, ValueError, TypeError) as exc:  # e.g. an int beyond binary64
        raise ValueError("%s cannot be converted to float64: %s" % (name, exc)) from None


def _ptr(a):
    return a.ctypes.data_as(_c_double_p)


# Layout and chunking of the weights of a batch call. Row a's weights of one
# chunk are contiguous, rows lde doubles apart (the routine's lde-by-n
# layout). lde is the chunk's width rounded up to whole cache lines, plus one
# line when that is a multiple of 64 doubles: strides of a multiple of 512
# bytes put the rows one tile of replicates walks into few L1 sets (measured:
# lde = 1024 is 34% slower than 1032). A chunk holds at most about 4 MiB of
# weights (n * lde * 8 bytes) and at least one 32-vector tile: beyond the
# caches the replicates' sums run at the memory's speed (3-4 times slower,
# measured at 47 MiB), while each extra chunk only recomputes the inner
# products once.
_CHUNK_BYTES = 4 << 20
_CHUNK_MIN = 32


def _padded_lde(width):
    lde = -(-width // 8) * 8
    return lde + 8 if lde % 64 == 0 else lde


def _chunks(lo, hi, n_rows):
    """[lo, hi) in consecutive chunks of columns whose weights fit the budget."""
    width = max(_CHUNK_MIN, _CHUNK_BYTES // (8 * max(n_rows, 1)) // 8 * 8)
    return [(start, min(start + width, hi)) for start in range(lo, hi, width)]


def _workers(workers):
    if isinstance(workers, (bool, np.bool_)) or not isinstance(workers, numbers.Integral):
        raise TypeError("workers must be a positive integer; got %s" % type(workers).__name__)
    if workers < 1:
        raise ValueError("workers must be a positive integer; got %d" % workers)
    return int(workers)


def _batch_columns(routine, xf, n, p, e, lo, hi, stat):
    """stat[lo:hi] = the statistics of columns lo..hi-1 of e, chunk by chunk."""
    for start, stop in _chunks(lo, hi, e.shape[0]):
        width = stop - start
        lde = _padded_lde(width)
        weights = np.zeros((e.shape[0], lde))
        weights[:, :width] = e[:, start:stop]
        out = np.empty(width)
        work = np.empty(width)
        routine(_ptr(xf), ctypes.byref(n), ctypes.byref(p), _ptr(weights),
                ctypes.byref(_count(lde, "e", "columns with padding")),
                ctypes.byref(ctypes.c_int32(width)), _ptr(out), _ptr(work))
        stat[start:stop] = out


def teststat(x, e, workers=1):
    """The pairwise test statistic of the rows of x (n-by-p) weighted by e.

    stat = sum_{a<b} e_a e_b <x_a, x_b> / sqrt(sum_{a<b} <x_a, x_b>^2 e_a^2 e_b^2)

    x is any 2-D array-like of real numbers (converted to float64 in column-major
    order, copying only when needed). e holds one value per row (shape (n,)):
    the result is a float. Or e is n-by-B, one weight vector per column (a
    bootstrap's B replicates): the result is a float64 array of B statistics,
    element j with exactly the bits of teststat(x, e[:, j]), computed by the
    batch library (see load_batch), which forms each inner product once for
    all B vectors. Fewer than two rows, or no columns, give NaN.

    workers: for a 2-D e, the B columns are split into this many consecutive
    parts, each computed on a thread of its own (the library call releases the
    GIL); the bits do not depend on it. Each part is further cut into calls
    whose weights take at most about 4 MiB (n * B_call * 8 bytes), so that
    they stay in the cache; see docs/bootstraps.md. Ignored for a 1-D e.

    Scale: the denominator sums the squares of the pair terms g_ab e_a e_b
    (g_ab = <x_a, x_b>), so each pair term must lie between about 1e-154 and
    1e154 in magnitude (the square root of the binary64 range) for the result
    to carry all its digits. Beyond 1e154 the squares overflow:
    teststat([[1e78], [2e78], [3e78]], [1, 1, 1]) is 0.0, and with e near
    1e160 both sums overflow and the result is NaN. Below 1e-154 the squares
    lose digits to underflow (x near 1e-80); below about 1e-162 they vanish
    and the result is +-inf. The statistic does not change when x or e is
    multiplied by a constant, and multiplying by a power of two (np.ldexp) is
    exact, so data scaled into range give what an unbounded exponent would:
    teststat(np.ldexp([[1e78], [2e78], [3e78]], -260), [1, 1, 1]) is 11/7.
    """
    workers = _workers(workers)
    xa = _numeric(x, "x", (2,), "a 2-D array (n rows, p columns)")
    ea = _numeric(e, "e", (1, 2), "a 1-D array (n values) or a 2-D array (n rows, B columns)")
    n_rows, n_cols = xa.shape
    if ea.shape[0] != n_rows:
        raise ValueError("e has %d %s but x has %d rows: e must hold one value per "
                         "row of x" % (ea.shape[0], "elements" if ea.ndim == 1 else "rows",
                                       n_rows))
    n = _count(n_rows, "x", "rows")
    p = _count(n_cols, "x", "columns")
    if ea.ndim == 2:
        replicates = ea.shape[1]
        _count(replicates, "e", "columns")
        routine = _batch().teststat_batch_
        xf = _as_float64(xa, "x", "F_CONTIGUOUS")
        ef = _as_float64(ea, "e", "ALIGNED")
        stat = np.empty(replicates)
        parts = min(workers, replicates) or 1
        bounds = [replicates * k // parts for k in range(parts + 1)]
        if parts == 1:
            _batch_columns(routine, xf, n, p, ef, 0, replicates, stat)
            return stat
        errors = []

        def run(lo, hi):
            try:
                _batch_columns(routine, xf, n, p, ef, lo, hi, stat)
            except BaseException as exc:  # re-raised in the caller's thread
                errors.append(exc)

        threads = [threading.Thread(target=run, args=(bounds[k], bounds[k + 1]))
                   for k in range(parts)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        return stat
    xf = _as_float64(xa, "x", "F_CONTIGUOUS")
    ef = _as_float64(ea, "e", "C_CONTIGUOUS")
    stat = ctypes.c_double()
    _module().teststat_(_ptr(xf), ctypes.byref(n), ctypes.byref(p), _ptr(ef),
                        ctypes.byref(stat))
    return stat.value


def _shares(a, b):
    return isinstance(b, np.ndarray) and np.shares_memory(a, b)


def _same_memory(a, b):
    return (a.ctypes.data == b.ctypes.data and a.shape == b.shape
            and a.strides == b.strides and a.dtype == b.dtype)


def generx(z, w, base, out=None):
    """out_i = base_i + sum_{j=1..q} w_j z_{i+j-1}, i = 1..m, with m = len(base)
    and q = len(w).

    z needs len(base) + len(w) - 1 elements. An empty w means no window: the
    result is base, and z is not read (its length is not checked). An empty
    base gives an empty result.

    out: None for a new array, or a contiguous, writeable float64 array of
    len(base) elements, which is filled and returned. It may be base itself
    (the window sums are then added in place) but must share no memory with z
    or w, nor with base unless it is base.

    Scale: nothing is squared: a product w_j z_{i+j-1} or a partial sum
    overflows or underflows only where that value itself leaves the binary64
    range (about 1.8e308 and, for full precision, 2.2e-308).
    """
    za = _numeric(z, "z", (1,), "a 1-D array")
    wa = _numeric(w, "w", (1,), "a 1-D array")
    ba = _numeric(base, "base", (1,), "a 1-D array")
    m_len, q_len, z_len = ba.shape[0], wa.shape[0], za.shape[0]
    if q_len > 0 and z_len != m_len + q_len - 1:
        raise ValueError("z has %d elements; it must have len(base) + len(w) - 1 = "
                         "%d + %d - 1 = %d" % (z_len, m_len, q_len, m_len + q_len - 1))
    m = _count(m_len, "base", "elements")
    q = _count(q_len, "w", "elements")

    if out is not None:
        if not isinstance(out, np.ndarray) or isinstance(out, np.ma.MaskedArray):
            raise TypeError("out must be a numpy.ndarray of float64; got %s"
                            % type(out).__name__)
        if out.dtype != np.dtype(np.float64):  # also refuses a non-native byte order
            raise TypeError("out must have dtype float64 (native byte order); got %s"
                            % out.dtype)
        if out.ndim != 1 or out.shape[0] != m_len:
            raise ValueError("out must be a 1-D array of len(base) = %d elements; got shape %s"
                             % (m_len, out.shape))
        if not out.flags.c_contiguous:
            raise ValueError("out must be contiguous; got strides %s (pass a contiguous "
                             "array and copy the result into the view)" % (out.strides,))
        if not out.flags.aligned:
            raise ValueError("out is misaligned: its address 0x%x is not a multiple of %d "
                             "(pass an aligned array and copy the result into this one)"
                             % (out.ctypes.data, out.dtype.alignment))
        if not out.flags.writeable:
            raise ValueError("out is read-only")
        if _shares(out, z) or _shares(out, za):
            raise ValueError("out shares memory with z; the window must not read what "
                             "it writes")
        if _shares(out, w) or _shares(out, wa):
            raise ValueError("out shares memory with w; the window must not read what "
                             "it writes")

    zf = _as_float64(za, "z", "C_CONTIGUOUS")
    wf = _as_float64(wa, "w", "C_CONTIGUOUS")
    bf = _as_float64(ba, "base", "C_CONTIGUOUS")
    if out is None:
        out = np.empty(m_len, dtype=np.float64)
    elif not _same_memory(out, bf) and (_shares(out, base) or _shares(out, bf)):
        raise ValueError("out overlaps base without being the same array: out may be "
                         "base itself (in place) or share no memory with it")
    _module().generx_(_ptr(zf), _ptr(wf), _ptr(bf), ctypes.byref(m), ctypes.byref(q),
                      _ptr(out))
    return out
