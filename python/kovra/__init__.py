"""Python binding of the KOVRA module (ctypes + numpy, nothing compiled).

    import kovra
    kovra.teststat([[1], [2], [3]], [1, 1, 1])       # 11/7
    kovra.generx([1, 2, 3, 4], [0.5, 0.25], [10, 20, 30])   # [11, 21.75, 32.5]

The installed package carries its module (libkovra.so.1 next to this file) and
loads it on the first call; kovra.load(path) uses another module file instead,
e.g. one in a build tree, and so does $KOVRA_MODULE.

A bootstrap passes B weight vectors at once, as the columns of an n-by-B e:

    kovra.teststat(x, e)              # B statistics, one batch call
    kovra.teststat(x, e, workers=4)   # on up to 4 processors

Those, and large 1-D calls, go through teststat_work_ of the companion
library libkovra_batch.so.1, with a workspace allocated here; the package
carries the library beside the module and loads it on the first such call;
kovra.load_batch(path) uses another file instead, and so does
$KOVRA_BATCH_LIBRARY. Every statistic has exactly the bits of its own
one-vector call, whatever the number of workers. Long calls stop within
about a second of Ctrl-C (KeyboardInterrupt), leaving no thread computing;
progress=callback reports how many columns are done.

The test itself, from data to a p-value, is kovra.test (module _test):

    r = kovra.test(x, e, B=999, rng=2027)    # r.statistic, r.pvalue, r.null_distribution
    kovra.signs(n, 999, r.seed)               # the replicates' random signs

How the columns are cut into library calls, how many workers are used, and
how interrupts, errors and the library files are handled: docs/bindings-policy.md
in the source tree, the one description of it for this binding and R's.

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

from ._api import generx, load, load_batch, teststat
from ._libraries import BATCH_ENV_VAR, ENV_VAR
from ._test import CenteringWarning, MultiplierTestResult, signs, test

__all__ = ["load", "load_batch", "teststat", "generx", "test", "signs", "MultiplierTestResult",
           "CenteringWarning", "ENV_VAR", "BATCH_ENV_VAR"]
