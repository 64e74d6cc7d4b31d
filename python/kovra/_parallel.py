"""How a batch call is split: the columns of e cut into calls whose weights
stay in the cache, the calls into parts on threads of their own, the
library's own threads per call, the workspace each call gets, and the
watching of the parts from the caller's thread (Ctrl-C, progress, a part's
error)."""

import ctypes
import math
import os
import threading
import time

import numpy as np

from ._args import _count, _ptr

# Layout, chunking and workers of a batch call: docs/bindings-policy.md
# describes them once for this binding and R's (r/kovra/R/kovra.R), with the
# measurements behind the numbers. In short: row a's weights of one call are
# contiguous, lde doubles apart, lde the call's width rounded up to whole
# cache lines plus one line when that is a multiple of 64 doubles; a call
# holds at most about 4 MiB of weights and at least one 32-vector tile.
_CHUNK_BYTES = 4 << 20
_CHUNK_MIN = 32
# How often the caller's thread looks at its workers (and so at Ctrl-C and
# the progress callback), and how long an interrupted call waits for them to
# finish the call they are in.
_POLL_SECONDS = 0.05
_STOP_GRACE_SECONDS = 0.5
# Below this many pair-replicate terms a call runs on the caller's thread.
_INLINE_PAIR_COLUMNS = 1 << 22
# A 1-D e goes to teststat_work_ from this many inner-product terms
# (n(n-1)/2 * p) on: below it the module's teststat_ is as fast, and the
# workspace query and allocation cost more than the tiled kernel saves
# (level at n = 300, p = 30 on Zen 4). Threads from _THREAD_TERMS on: below
# it starting them costs more than they share (4 threads lose at n = 600,
# p = 40 and win 1.7x at n = 1000, p = 100).
_WORK_TERMS = 1 << 21
_THREAD_TERMS = 1 << 24


def _padded_lde(width):
    lde = -(-width // 8) * 8
    return lde + 8 if lde % 64 == 0 else lde


def _chunks(lo, hi, n_rows):
    """[lo, hi) in consecutive chunks of columns whose weights fit the budget."""
    width = max(_CHUNK_MIN, _CHUNK_BYTES // (8 * max(n_rows, 1)) // 8 * 8)
    return [(start, min(start + width, hi)) for start in range(lo, hi, width)]


_session = {}


def _processors():
    """The processors this process may run on (its CPU affinity, which
    taskset, cpusets and job schedulers narrow), read once per session;
    os.cpu_count() where the system has no affinity call. Starts nothing."""
    if "processors" not in _session:
        try:
            count = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            count = os.cpu_count() or 1
        _session["processors"] = max(1, count)
    return _session["processors"]


def _threads(workers, terms):
    """teststat_work_'s threads for a call of `terms` inner-product and
    pair-replicate terms: workers, but no more than the processors this
    process may run on, and one for a call too small to share."""
    if terms < _THREAD_TERMS:
        return 1
    return max(1, min(workers, _processors()))


# The weight of the chains against the inner products in the split below,
# for calls too small for the library's threads (fitted to 4 workers on
# Zen 4). docs/bindings-policy.md has the rest.
_SPLIT_WEIGHT = 3.0
# Below this many columns teststat_work_ takes its scratch-free kernel, which
# runs on the caller's thread alone.
_TILED_COLUMNS = 16


def _split(workers, replicates, p, terms):
    """(parts, threads): the columns in `parts` consecutive ranges, each on a
    thread of its own, each range's calls running `threads` library threads.
    The library's threads share one pass of inner products and run the
    replicates' sums (the chains) side by side, a range of replicates on each
    thread; parts recompute the inner products. So a call large enough for
    threads is one part with every worker a library thread (on Zen 3, 8
    workers: 1 x 8 fastest or within 4% of the fastest of 1 x 8, 2 x 4, 4 x 2,
    8 x 1 at every shape of bench/RESULTS.md). Smaller calls run no library
    threads, nor does the routine at p < _TILED_COLUMNS: there, with w
    workers, k parts cost about G k / w + C / k (G the inner products, C the
    chains), least at k = sqrt(w C / G), with C / G taken as
    _SPLIT_WEIGHT * B / p; never more parts than 32-column tiles."""
    workers = max(1, min(workers, _processors()))
    if terms >= _THREAD_TERMS and p >= _TILED_COLUMNS:
        return 1, _threads(workers, terms)
    tiles = -(-replicates // _CHUNK_MIN)
    best = math.sqrt(workers * _SPLIT_WEIGHT * replicates / max(p, 1))
    parts = max(1, min(workers, tiles, int(round(best))))
    return parts, _threads(workers // parts, terms)


# The workspace is capped at the larger of this many doubles (64 MiB) and
# the size of x: any workspace gives the same bits, and past that size
# taller panels gain little (R's package caps it the same way, src/init.c;
# python/tests/test_binding_numbers.py holds the two bindings' numbers equal).
_WORK_CAP = 8 << 20


def _workspace(routine, n, p, b, threads):
    """The workspace teststat_work_ asks for (its query, lwork = -1) for b
    weight vectors, capped as above, as a float64 array (of one double where
    it asks for none, so that the pointer is valid), and its length."""
    answer = np.zeros(1)
    routine(None, ctypes.byref(n), ctypes.byref(p), None, None, ctypes.byref(ctypes.c_int32(b)),
            None, ctypes.byref(threads), _ptr(answer), ctypes.byref(ctypes.c_int32(-1)))
    need = min(int(answer[0]), max(_WORK_CAP, max(n.value, 0) * max(p.value, 0)))
    return np.empty(max(need, 1)), ctypes.c_int32(need)


class _Part:
    """Columns lo..hi-1 of e computed call by call into stat, on its own
    thread or the caller's. Each call's weights are converted from e as they
    are copied into the call's block, so no more than one call's worth of e
    is ever converted. Stops before its next call once `stop` is set."""

    def __init__(self, routine, xf, n, p, e, stat, lo, hi, stop, threads):
        self.routine, self.xf, self.n, self.p, self.e, self.stat = routine, xf, n, p, e, stat
        self.threads = ctypes.c_int32(threads)
        self.chunks = _chunks(lo, hi, e.shape[0])
        self.stop = stop
        self.done = 0
        self.error = None
        self.finished = threading.Event()

    def run(self):
        try:
            self._run()
        finally:
            self.finished.set()

    def _run(self):
        try:
            rows = self.e.shape[0]
            widest = max(stop - start for start, stop in self.chunks)
            block = np.zeros(rows * _padded_lde(widest))
            out = np.empty(widest)
            # The workspace of the widest call serves every call: the
            # routine's need grows with b, and any lwork gives the same bits.
            work, lwork = _workspace(self.routine, self.n, self.p, widest, self.threads)
            for start, stop in self.chunks:
                if self.stop.is_set():
                    return
                width = stop - start
                lde = _padded_lde(width)
                weights = block[:rows * lde].reshape(rows, lde)
                weights[:, :width] = self.e[:, start:stop]
                self.routine(_ptr(self.xf), ctypes.byref(self.n), ctypes.byref(self.p),
                             _ptr(weights),
                             ctypes.byref(_count(lde, "e", "columns with padding")),
                             ctypes.byref(ctypes.c_int32(width)), _ptr(out),
                             ctypes.byref(self.threads), _ptr(work), ctypes.byref(lwork))
                self.stat[start:stop] = out[:width]
                self.done += width
        except BaseException as exc:  # re-raised in the caller's thread
            self.error = exc
            self.stop.set()


def _report(progress, done, total):
    if progress is not None:
        progress(done, total)


def _run_inline(part, progress, total):
    for start, stop in part.chunks:
        one = _Part(part.routine, part.xf, part.n, part.p, part.e, part.stat, start, stop,
                    part.stop, part.threads.value)
        one.chunks = [(start, stop)]
        one.run()
        if one.error is not None:
            raise one.error
        part.done += stop - start
        _report(progress, part.done, total)


def _warn_unstarted(k, count, exc):
    import warnings
    warnings.warn("kovra.teststat: worker thread %d of %d could not start (%s: %s); %s on "
                  "the calling thread, with the same results"
                  % (k + 1, count, type(exc).__name__, exc,
                     "its part runs" if k + 1 == count
                     else "parts %d to %d run" % (k + 1, count)),
                  RuntimeWarning, stacklevel=4)


def _run_threads(parts, stop, progress, total):
    """Each part on a thread of its own, watched from the caller's thread, which
    thus sees Ctrl-C (KeyboardInterrupt) at once. On an interrupt, an error in
    a part, the parts are told to stop and the threads joined (each ends its
    current call, a fraction of a second) before the exception is raised, so
    that no thread goes on computing. A thread that cannot be started leaves
    its part, and the parts after it, to the caller's thread, with a
    RuntimeWarning. The threads are daemons: a process that exits meanwhile
    does not wait for them."""
    threads = []
    try:
        for k, part in enumerate(parts):
            thread = threading.Thread(target=part.run, name="kovra-teststat-%d" % (k + 1),
                                      daemon=True)
            try:
                thread.start()
            except RuntimeError as exc:      # no thread to be had (RLIMIT_NPROC, memory)
                _warn_unstarted(k, len(parts), exc)
                break
            threads.append(thread)
        # The parts left without a thread run on this one, a library call at
        # a time, while the others run on theirs: the same bits.
        for part in parts[len(threads):]:
            part.run()
            if part.error is not None:
                break
        # The wait is on the parts' events, not on Thread.join: a join that a
        # KeyboardInterrupt cuts short can leave its thread looking alive.
        reported = -1
        for part in parts:
            while not part.finished.wait(_POLL_SECONDS):
                if progress is not None:
                    done = sum(each.done for each in parts)
                    if done != reported:
                        reported = done
                        progress(done, total)
        if progress is not None and reported != total and all(p.error is None for p in parts):
            progress(total, total)
    except BaseException:
        stop.set()
        deadline = time.monotonic() + _STOP_GRACE_SECONDS
        for part, thread in zip(parts, threads):
            if part.finished.wait(max(0.0, deadline - time.monotonic())):
                thread.join(max(0.0, deadline - time.monotonic()))
        raise
    for thread in threads:
        thread.join()
    for part in parts:
        if part.error is not None:
            raise part.error


def _batch_stats(routine, xf, n, p, e, workers, progress):
    rows, replicates = e.shape
    stat = np.empty(replicates)
    if replicates == 0:
        return stat
    pairs = rows * (rows - 1) // 2
    width = _chunks(0, replicates, rows)[0][1]
    # A small call runs on the caller's thread whatever the workers: starting
    # threads for it costs more than they share.
    inline = pairs * (replicates + p.value) <= _INLINE_PAIR_COLUMNS
    parts, threads = (1, 1) if inline else _split(workers, replicates, p.value,
                                                  pairs * (p.value + width))
    bounds = [replicates * k // parts for k in range(parts + 1)]
    stop = threading.Event()
    runs = [_Part(routine, xf, n, p, e, stat, bounds[k], bounds[k + 1], stop, threads)
            for k in range(parts)]
    if inline:
        _run_inline(runs[0], progress, replicates)
    else:
        _run_threads(runs, stop, progress, replicates)
    return stat
