"""The package's routines: load and load_batch, which choose the library
files, and teststat and generx, which check their arguments and call them."""

import ctypes

import numpy as np

from . import _libraries
from ._args import _as_float64, _count, _numeric, _ptr, _workers
from ._libraries import _batch, _module
from . import _parallel
from ._parallel import _batch_stats, _threads, _workspace


def load(path=None):
    """Load the KOVRA module and use it for every later call.

    path: the module file (e.g. build/default/src/libkovra.so, or the bare
    name libkovra.so.1 of an installed module). Without it, the file named by
    $KOVRA_MODULE, else libkovra.so.1 or libkovra.so in this package's
    directory (where the installed package has it). A bare name is found as
    the loader finds it ($LD_LIBRARY_PATH, the ld.so cache, the default
    directories). Raises OSError, naming the file and what is wrong with it,
    when the file cannot be loaded (missing, damaged or truncated, for
    another machine, 32-bit or big-endian, not a library) or lacks one of
    the module's routines; the module in use before, if any, then stays in
    use.
    """
    _libraries._load(path)


def load_batch(path=None):
    """Load the batch library (libkovra_batch) for every later call of
    teststat with a 2-D e (and with a large 1-D e).

    path: the library file (e.g. build/default/batch/libkovra_batch.so, or the
    bare name libkovra_batch.so.1 of an installed one). Without it, the file
    named by $KOVRA_BATCH_LIBRARY, else the one beside this package (where
    the installed package has it); a bare name is found as load() finds
    one. Independent of load(): the two libraries share no state. Raises
    OSError as load() does when the file cannot be loaded or lacks
    teststat_batch_ or teststat_work_; the library in use before, if any,
    then stays in use.
    """
    _libraries._load_batch(path)


def teststat(x, e, workers=1, progress=None):
    """The pairwise test statistic of the rows of x (n-by-p) weighted by e.

    stat = sum_{a<b} e_a e_b <x_a, x_b> / sqrt(sum_{a<b} <x_a, x_b>^2 e_a^2 e_b^2)

    x is any 2-D array-like of real numbers (converted to float64 in column-major
    order, copying only when needed). e holds one value per row (shape (n,)):
    the result is a float. Or e is n-by-B, one weight vector per column (a
    bootstrap's B replicates): the result is a float64 array of B statistics,
    element j with exactly the bits of teststat(x, e[:, j]), computed by the
    batch library (see load_batch), which forms each inner product once for
    all B vectors. Fewer than two rows, or no columns, give NaN. A NaN that
    propagates from the input is NaN whatever the route or the workers, but
    its payload and sign may depend on them.

    Both go through the batch library's teststat_work_ (see load_batch),
    which forms the inner products of panels of rows into a workspace that
    this function allocates (the size the routine asks for, at most the
    larger of 64 MiB and x's size), many pairs at once, and then takes the
    pair terms in the module's order: the bits of the module's teststat_.
    A small 1-D call (n(n-1)/2 * p below 2^21) calls the module's teststat_
    directly, which is as fast there.

    workers: the number of processors the call may use; the bits do not
    depend on it. One whole number from 1 to 2^31 - 1 (an int, or a float
    with a whole value such as 2.0); TypeError for anything else that is
    not a number, ValueError for other numbers. It is capped at the number
    of processors this process may run on. They run as the library's own
    threads, created and joined within each library call (for a call of at
    least 2^24 terms; fewer where more would not pay), and, for a 2-D e
    whose replicates' sums outweigh its inner products (many columns, small
    p), also as parts: the B columns split into consecutive ranges, each on
    a thread of its own (the library call releases the GIL), at most one
    per 32 columns. Each range is further cut into calls whose weights take
    at most about 4 MiB (n * B_call * 8 bytes), so that they stay in the
    cache; see docs/bindings-policy.md. A 2-D call of fewer than 2^22
    terms runs on the caller's thread alone. A thread that cannot be
    started (the process limit) leaves its range to the caller's thread,
    with a RuntimeWarning.

    progress: None (the default: nothing is reported) or a callable
    progress(done, total), checked for every e; for a 2-D e it is called on
    the caller's thread as columns are finished (done of total = B), for
    instance to drive a progress bar.

    Ctrl-C during a 2-D call raises KeyboardInterrupt within about a second;
    the workers finish the library call they are in and stop, so no thread
    is left computing (one whose single call outlasts half a second, as with
    very many rows, ends with that call), and the next call works. A 1-D
    call is one library call and ends before the interrupt is seen: the
    routine cannot be stopped inside a call, nor its sums resumed, so
    nothing can split it (n = 2000, p = 500 takes about 60 ms on one
    thread).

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
    if progress is not None and not callable(progress):
        raise TypeError("progress must be None or a callable progress(done, total); "
                        "got %s" % type(progress).__name__)
    if ea.ndim == 2:
        _count(ea.shape[1], "e", "columns")
        routine = _batch().teststat_work_
        xf = _as_float64(xa, "x", "F_CONTIGUOUS")
        # Numbers of a numpy dtype are converted call by call, as each call's
        # weights are copied into its block; Python objects (nested lists of
        # ints, Fractions...) here, where a value beyond binary64 is refused
        # before anything runs.
        ef = ea if ea.dtype.kind in "iuf" else _as_float64(ea, "e", "ALIGNED")
        return _batch_stats(routine, xf, n, p, ef, workers, progress)
    xf = _as_float64(xa, "x", "F_CONTIGUOUS")
    ef = _as_float64(ea, "e", "C_CONTIGUOUS")
    stat = ctypes.c_double()
    terms = n_rows * (n_rows - 1) // 2 * max(n_cols, 0)
    if terms < _parallel._WORK_TERMS:
        _module().teststat_(_ptr(xf), ctypes.byref(n), ctypes.byref(p), _ptr(ef),
                            ctypes.byref(stat))
        return stat.value
    # One plain weight vector (b = 1, lde = 1) through the tiled kernel: the
    # module's bits.
    one = ctypes.c_int32(1)
    routine = _batch().teststat_work_
    threads = ctypes.c_int32(_threads(workers, terms))
    work, lwork = _workspace(routine, n, p, 1, threads)
    routine(_ptr(xf), ctypes.byref(n), ctypes.byref(p), _ptr(ef), ctypes.byref(one),
            ctypes.byref(one), ctypes.byref(stat), ctypes.byref(threads), _ptr(work),
            ctypes.byref(lwork))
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

    # With no window z is not read: nothing of it is converted or copied.
    zf = _as_float64(za, "z", "C_CONTIGUOUS") if q_len > 0 else np.empty(0)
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

