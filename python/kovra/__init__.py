"""Python binding of the KOVRA module (ctypes + numpy, nothing compiled).

    import kovra
    kovra.teststat([[1], [2], [3]], [1, 1, 1])       # 11/7
    kovra.generx([1, 2, 3, 4], [0.5, 0.25], [10, 20, 30])   # [11, 21.75, 32.5]

The installed package carries its module (libkovra.so.1 next to this file) and
loads it on the first call; kovra.load(path) uses another module file instead,
e.g. one in a build tree, and so does $KOVRA_MODULE.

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

__all__ = ["load", "teststat", "generx", "ENV_VAR"]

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

_lock = threading.Lock()
_lib = None


def _module_names():
    if sys.platform == "win32":
        return ["KOVRA.dll"]
    if sys.platform == "darwin":
        return ["libkovra.1.dylib", "libkovra.dylib"]
    return ["libkovra.so.1", "libkovra.so"]


def _default_path():
    env = os.environ.get(ENV_VAR)
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _module_names():
        candidate = os.path.join(here, name)
        if os.path.exists(candidate):
            return candidate
    raise OSError(
        "kovra: no module to load: call kovra.load(path), set %s to the module file, "
        "or put %s next to %s" % (ENV_VAR, " or ".join(_module_names()), here))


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
    # As with dlopen, a bare file name (libkovra.so.1) is looked up in the
    # loader's search path, a name with a directory part is opened as given.
    path = os.fspath(path)
    lib = ctypes.CDLL(path)
    for name, argtypes in _ROUTINES.items():
        try:
            routine = getattr(lib, name)
        except AttributeError:
            # Nothing is kept of a library that is not the module: the module
            # loaded before (if any) stays in use.
            raise OSError("kovra: %s has no routine %s: it is not the KOVRA module"
                          % (path, name)) from None
        routine.argtypes = argtypes
        routine.restype = None
    with _lock:
        _lib = lib


def _module():
    with _lock:
        lib = _lib
    if lib is None:
        load()
        with _lock:
            lib = _lib
    return lib


def _numeric(value, name, ndim, what):
    """value as an ndarray of real numbers with ndim dimensions, not yet copied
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
    if a.ndim != ndim:
        raise ValueError("%s must be %s (%d dimension%s); got %d dimension%s, shape %s"
                         % (name, what, ndim, "" if ndim == 1 else "s", a.ndim,
                            "" if a.ndim == 1 else "s", a.shape))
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


def teststat(x, e):
    """The pairwise test statistic of the rows of x (n-by-p) weighted by e (n).

    stat = sum_{a<b} e_a e_b <x_a, x_b> / sqrt(sum_{a<b} <x_a, x_b>^2 e_a^2 e_b^2)

    x is any 2-D array-like of real numbers (converted to float64 in column-major
    order, copying only when needed); e holds one value per row. Fewer than two
    rows, or no columns, give NaN. Returns a float.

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
    xa = _numeric(x, "x", 2, "a 2-D array (n rows, p columns)")
    ea = _numeric(e, "e", 1, "a 1-D array")
    n_rows, n_cols = xa.shape
    if ea.shape[0] != n_rows:
        raise ValueError("e has %d elements but x has %d rows: e must hold one value per "
                         "row of x" % (ea.shape[0], n_rows))
    n = _count(n_rows, "x", "rows")
    p = _count(n_cols, "x", "columns")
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
    za = _numeric(z, "z", 1, "a 1-D array")
    wa = _numeric(w, "w", 1, "a 1-D array")
    ba = _numeric(base, "base", 1, "a 1-D array")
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
