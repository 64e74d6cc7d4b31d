"""What the host scripts share: the kovra package to time, imported from the
directory the first argument names, and the fastest of several runs."""
import importlib
import sys
import time


def kovra_package(usage, arguments):
    """The kovra package in the directory sys.argv[1], put first on the path
    so that the package timed is the one named, not an installed one. With
    -h or --help, usage is printed; with fewer than `arguments` arguments, it
    is printed to stderr and the script stops with status 2."""
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(usage.strip())
        sys.exit(0)
    if len(sys.argv) <= arguments:
        print(usage.strip(), file=sys.stderr)
        sys.exit(2)
    sys.path.insert(0, sys.argv[1])
    return importlib.import_module("kovra")


def fastest(f, runs=9):
    """The fastest of `runs` calls of f, in ms, after one call that is not
    timed (it loads the libraries and warms the caches)."""
    f()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times) * 1e3
