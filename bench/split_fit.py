"""The bindings' split of a bootstrap's B columns into parts against the
library's threads, measured: kovra.teststat(x, e, workers=w) with every
(parts, threads) of parts x threads = w forced in place of the fitted
choice, the fastest of 5 runs each in ms, and what the fitted split chooses.

    /usr/bin/python3 bench/split_fit.py PACKAGE_DIR WORKERS

PACKAGE_DIR: a directory holding the kovra package (set KOVRA_MODULE and
KOVRA_BATCH_LIBRARY to the libraries to time). Python's parts are threads
of one process, each running its own calls, so they recompute the inner
products as R's forked parts do, without R's copies."""
import sys
import time

import numpy as np

sys.path.insert(0, sys.argv[1])
import kovra  # noqa: E402

workers = int(sys.argv[2])
fitted = kovra._parallel._split


def fastest(f, runs=5):
    f()
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best * 1e3


rng = np.random.default_rng(22)
splits = [(k, workers // k) for k in range(1, workers + 1) if workers % k == 0]
for n, p, b in [(2000, 500, 200), (1000, 1000, 200), (500, 5000, 200), (4000, 50, 200),
                (100, 20000, 200), (1000, 100, 1000), (2000, 500, 16)]:
    x = rng.standard_normal((n, p))
    e = rng.standard_normal((n, b))
    times = []
    for parts, threads in splits:
        kovra._parallel._split = lambda *args, parts=parts, threads=threads: (parts, threads)
        times.append(fastest(lambda: kovra.teststat(x, e, workers=workers)))
    kovra._parallel._split = fitted
    pairs = n * (n - 1) // 2
    chosen = fitted(workers, b, p, pairs * (p + b))
    print(f"({n}, {p}, {b}) workers {workers}: " +
          ", ".join(f"{k} x {t} {ms:.1f} ms" for (k, t), ms in zip(splits, times)) +
          f"; fitted split {chosen[0]} x {chosen[1]}")
