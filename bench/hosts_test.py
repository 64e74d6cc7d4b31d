"""The whole kovra.test (statistic, B Rademacher replicates, p-values) from
Python against numpy's inexact route given its sign matrix for free
(G = x @ x.T, then the products: one denominator for all replicates, each
numerator from G @ (e * S)), and the time of small calls. The fastest of
the runs, in ms.

    OPENBLAS_NUM_THREADS=1 /usr/bin/python3 bench/hosts_test.py PACKAGE_DIR [WORKERS]

PACKAGE_DIR: a directory holding the kovra package to time (with its
libraries). WORKERS: kovra's workers (default 1); OpenBLAS's threads are
whatever OPENBLAS_NUM_THREADS says. Before timing, replicates are checked
against their own teststat calls (bits) and the numpy route against kovra
(relative 1e-9)."""
import ctypes
import os
import sys

import numpy as np

from host_timing import fastest, kovra_package

kovra = kovra_package(__doc__, 1)
workers = int(sys.argv[2]) if len(sys.argv) > 2 else 1


def openblas():
    """numpy's OpenBLAS: its configuration line and the kernel it chose."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "openblas" in line.lower()}
    for path in sorted(paths):
        lib = ctypes.CDLL(path)
        for prefix in ("openblas", "scipy_openblas"):
            try:
                config = getattr(lib, prefix + "_get_config")
                core = getattr(lib, prefix + "_get_corename")
                threads = getattr(lib, prefix + "_get_num_threads")
            except AttributeError:
                continue
            config.restype = core.restype = ctypes.c_char_p
            return "%s, kernel %s, %d thread(s)" % (config().decode(), core().decode(),
                                                   threads())
    return "no OpenBLAS found in the process"


def numpy_route(x, e, s):
    """T and the B replicates: G = x x', then the pair sums of e_a e_b g_ab
    (s_a s_b for a replicate) as quadratic forms less their diagonals."""
    g = x @ x.T
    diagonal = np.diag(g) * e * e
    squares = (g * np.outer(e, e)) ** 2
    denominator = 0.5 * (squares.sum() - np.sum(diagonal * diagonal))
    w = e[:, None] * s
    numerators = 0.5 * (np.einsum("ab,ab->b", w, g @ w) - diagonal.sum())
    observed = 0.5 * (e @ g @ e - diagonal.sum())
    scale = 1 / np.sqrt(denominator)
    return observed * scale, numerators * scale


print("numpy %s; OpenBLAS: %s; OPENBLAS_CORETYPE=%s OPENBLAS_L2_SIZE=%s"
      % (np.__version__, openblas(), os.environ.get("OPENBLAS_CORETYPE", "(unset)"),
         os.environ.get("OPENBLAS_L2_SIZE", "(unset)")))
rng = np.random.default_rng(21)
seed = 2027
for n, p, B in [(200, 2000, 2000), (1000, 1000, 2000)]:
    x = rng.standard_normal((n, p))
    x -= x.mean(axis=0)
    e = rng.standard_normal(n)
    s = kovra.signs(n, B, seed)
    result = kovra.test(x, e, B=B, rng=seed, workers=workers)
    for j in (0, B // 2, B - 1):
        own = kovra.teststat(x, e * s[:, j])
        assert np.float64(own).tobytes() == result.null_distribution[j].tobytes(), j
    t_np, reps_np = numpy_route(x, e, s)
    assert abs(t_np - result.statistic) <= 1e-9 * abs(result.statistic)
    assert np.allclose(reps_np, result.null_distribution, rtol=1e-9, atol=1e-9)
    runs = 9 if n <= 200 else 5
    exact = fastest(lambda: kovra.test(x, e, B=B, rng=seed, workers=workers), runs)
    blas = fastest(lambda: numpy_route(x, e, s), runs)
    print("(%d, %d, %d) workers %d: kovra.test %.1f ms, numpy route %.1f ms: %.2fx"
          % (n, p, B, workers, exact, blas, blas / exact))

n, p, B = 50, 5, 20
x = rng.standard_normal((n, p))
x -= x.mean(axis=0)
e = rng.standard_normal(n)


def small_calls():
    for k in range(1000):
        kovra.test(x, e, B=B, rng=k)


total = fastest(small_calls, 5)
print("1000 calls at (%d, %d, %d): kovra.test %.1f ms, %.0f us a call" % (n, p, B, total, total))
