"""kovra.teststat(x, e) from Python against numpy's inexact route (the Gram
matrix by x @ x.T, then the pair sums), at the shapes of bench/RESULTS.md's
"From the hosts". The fastest of 9 runs, in ms.

    /usr/bin/python3 bench/hosts_teststat.py PACKAGE_DIR WORKERS LABEL

PACKAGE_DIR: a directory holding the kovra package to time (with its
libraries); WORKERS: its workers and OpenBLAS's threads (set
OPENBLAS_NUM_THREADS to the same)."""
import sys

import numpy as np

from host_timing import fastest, kovra_package

kovra = kovra_package(__doc__, 3)
workers = int(sys.argv[2])


rng = np.random.default_rng(15)
for n, p in [(500, 5000), (2000, 500)]:
    x = rng.standard_normal((n, p))
    e = rng.standard_normal(n)
    upper = np.triu_indices(n, 1)

    def numpy_route():
        terms = (x @ x.T)[upper] * e[upper[0]] * e[upper[1]]
        return terms.sum() / np.sqrt((terms * terms).sum())

    exact = fastest(lambda: kovra.teststat(x, e, workers=workers))
    blas = fastest(numpy_route)
    gram = fastest(lambda: x @ x.T)
    print("Python %s (%d, %d) workers %d: kovra.teststat %.0f ms, x @ x.T route %.0f ms "
          "(x @ x.T alone %.0f ms)" % (sys.argv[3], n, p, workers, exact, blas, gram))
