"""The checks every argument passes before a library call (the routines
validate nothing: a wrong count makes them read or write past an array), and
the conversions to what the routines take: int32 counts, float64 arrays and
their pointers."""

import ctypes
import decimal
import math
import numbers

import numpy as np

# Counts are passed to the module as int32.
_COUNT_MAX = 2**31 - 1

_c_double_p = ctypes.POINTER(ctypes.c_double)
_c_int32_p = ctypes.POINTER(ctypes.c_int32)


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
    # Decimal is a number that float() rounds correctly (though not a
    # numbers.Real); a signalling NaN among them is refused at conversion.
    if kind == "O" and all(isinstance(v, (numbers.Real, decimal.Decimal)) for v in a.flat):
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


_WORKERS_RULE = "workers must be one whole number from 1 to %d" % _COUNT_MAX


def _whole(value, rule, low, high):
    """value as an int in [low, high], given as an integer or as a float with
    a whole value (as R, whose numbers are doubles, takes it); TypeError for
    anything that is not a number, ValueError for a number outside that, each
    message starting with rule."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError("%s; got %s" % (rule, type(value).__name__))
    if isinstance(value, numbers.Integral):
        whole = int(value)
    else:
        v = float(value)
        if not math.isfinite(v) or v != math.floor(v):
            raise ValueError("%s; got %r" % (rule, v))
        whole = int(v)
    if not low <= whole <= high:
        raise ValueError("%s; got %d" % (rule, whole))
    return whole


def _workers(workers):
    """workers as an int: a whole number from 1 to 2^31 - 1."""
    return _whole(workers, _WORKERS_RULE, 1, _COUNT_MAX)
