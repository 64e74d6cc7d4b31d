"""The Python binding under faults: Ctrl-C during a long call, a thread that
cannot be started, a damaged library file, workers at its edges, and the
memory a call takes beyond its inputs.

Run like test_kovra.py, with an interpreter that imports an installed kovra
(ctest's staged copy on PYTHONPATH). What could kill or hang the interpreter
(SIGBUS on a truncated file, threads that outlive an interrupt) runs in a
child process with a deadline, so that it is a failure here. The policy these
tests hold the binding to is written in docs/bindings-policy.md.
"""

import os
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

import numpy as np

import kovra

PACKAGE_DIR = os.path.dirname(os.path.abspath(kovra.__file__))
LIBRARIES = {"module": "libkovra.so.1", "batch library": "libkovra_batch.so.1"}


def child(code, env=None, timeout=120):
    """A child interpreter importing the kovra under test."""
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(env or {}))
    environment["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(PACKAGE_DIR)]
        + ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else []))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc, timeout):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError("child still running after %g s; stdout:\n%s\nstderr:\n%s"
                             % (timeout, out, err)) from None
    return proc.returncode, out, err


def kovra_threads():
    return [t.name for t in threading.enumerate() if t.name.startswith("kovra-")]


# A child that starts a long 2-D call, is sent SIGINT by the parent once it
# says "started", and reports which of its threads still run when the
# KeyboardInterrupt arrives, and that the next call works.
INTERRUPTED = """
    import threading
    import time
    import numpy as np
    import kovra
    n, p, b, workers = %d, %d, %d, %d
    x = np.ones((n, p))
    x[::2] = 0.5
    e = np.ones((n, b))
    kovra.teststat(x[:3], e[:3, :2])          # libraries loaded before the clock starts
    print("started", flush=True)
    try:
        kovra.teststat(x, e, workers=workers)
        print("not interrupted", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        # The workers finish the library call each is in and start no other:
        # wait for that long at most (a call is a fraction of a second in an
        # optimised build, some seconds in an unoptimised one), far less than
        # the columns still to do would take.
        deadline = time.monotonic() + 5
        for t in threading.enumerate():
            if t is not threading.main_thread():
                t.join(max(0.0, deadline - time.monotonic()))
        left = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
        print("threads left %%s" %% left, flush=True)
    print(kovra.teststat([[1], [2], [3]], [[1, 1], [1, -1], [1, 1]]).tolist(), flush=True)
"""


class Interrupts(unittest.TestCase):
    """SIGINT sent to a child in a long call: KeyboardInterrupt within about a
    second, no kovra thread left computing, the next call right, and the
    interpreter's exit not held up by threads finishing the columns."""

    def interrupt(self, n, p, b, workers):
        proc = child(INTERRUPTED % (n, p, b, workers))
        line = proc.stdout.readline()
        self.assertEqual(line.strip(), "started", proc.stderr.read() if not line else line)
        time.sleep(0.7)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        timer = threading.Timer(10, proc.kill)
        timer.start()
        line = proc.stdout.readline().strip()
        late = time.monotonic() - sent
        timer.cancel()
        # the child's whole remaining life, exit included, within the deadline:
        # at most 5 s for the workers' last calls, then one small call
        # (wait, then read: the buffered reader may hold the next line already)
        try:
            rc = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            rc = "still running 10 s after the interrupt"
        out, err = proc.stdout.read(), proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
        self.assertEqual(rc, 0, err)
        self.assertEqual(line, "interrupted", out)
        self.assertLess(late, 1.5, "KeyboardInterrupt %.2f s after SIGINT" % late)
        self.assertEqual(out.splitlines()[-1], str([11 / 7, -5 / 7]), out)
        return out.splitlines()[0]

    def test_many_short_calls_on_several_threads(self):
        # n = 2000: calls of 256 columns, about a seventh of a second each;
        # 12000 columns (192 MB) are some seconds of work on 3 threads, which
        # the workers must not finish once interrupted
        left = self.interrupt(2000, 4, 12000, 3)
        self.assertEqual(left, "threads left []")

    def test_one_long_call(self):
        # n = 30000: one call of 32 columns takes seconds (450 M pairs), and
        # the library cannot be stopped inside a call; the caller's thread is
        # interrupted all the same
        self.interrupt(30000, 4, 64, 1)


class Threads(unittest.TestCase):
    def setUp(self):
        rng = np.random.default_rng(18)
        self.x = rng.standard_normal((30, 3))
        self.e = rng.standard_normal((30, 200))
        self.expected = np.array([kovra.teststat(self.x, self.e[:, j]) for j in range(200)])
        saved = kovra._parallel._INLINE_PAIR_COLUMNS
        kovra._parallel._INLINE_PAIR_COLUMNS = 0      # threads even for this small call
        self.addCleanup(setattr, kovra._parallel, "_INLINE_PAIR_COLUMNS", saved)

    def test_threads_that_cannot_start_leave_their_parts_to_the_caller(self):
        # From the first thread that fails to start, its part and the rest run
        # on the caller's thread: a warning naming it, the same bits, no
        # thread left, and the next call whole.
        # Four parts whatever this machine has: the workers are capped at the
        # processors, and a 2-processor machine would make only two.
        saved = kovra._parallel._processors()
        kovra._parallel._session["processors"] = 4
        self.addCleanup(kovra._parallel._session.__setitem__, "processors", saved)
        real_start = threading.Thread.start
        for first in (0, 1, 2):
            started = []

            def failing_start(thread):
                if len(started) >= first:
                    raise RuntimeError("can't start new thread")
                started.append(thread)
                real_start(thread)

            threading.Thread.start = failing_start
            try:
                with self.assertWarnsRegex(RuntimeWarning, r"^kovra.teststat: worker thread %d "
                                           r"of \d+ could not start \(RuntimeError: can't start "
                                           r"new thread\); (its part runs|parts %d to \d+ run) "
                                           r"on the calling thread, with the same results$"
                                           % (first + 1, first + 1)):
                    stat = kovra.teststat(self.x, self.e, workers=4)
            finally:
                threading.Thread.start = real_start
            with self.subTest(first_failing=first):
                self.assertEqual(stat.view(np.uint64).tolist(),
                                 self.expected.view(np.uint64).tolist())
                for thread in started:
                    thread.join(5)
                self.assertEqual(kovra_threads(), [])
        self.assertEqual(kovra.teststat(self.x, self.e, workers=4).view(np.uint64).tolist(),
                         self.expected.view(np.uint64).tolist())

    def test_small_call_runs_on_the_callers_thread(self):
        # below the inline size no thread is started, whatever the workers
        kovra._parallel._INLINE_PAIR_COLUMNS = 1 << 22
        real_start = threading.Thread.start
        started = []
        threading.Thread.start = lambda thread: started.append(thread) or real_start(thread)
        try:
            stat = kovra.teststat(self.x, self.e, workers=8)
        finally:
            threading.Thread.start = real_start
        self.assertEqual(started, [])
        self.assertEqual(stat.view(np.uint64).tolist(), self.expected.view(np.uint64).tolist())

    def test_workers_capped_at_the_processors(self):
        real_start = threading.Thread.start
        started = []

        def counting_start(thread):
            started.append(thread)
            real_start(thread)

        threading.Thread.start = counting_start
        try:
            stat = kovra.teststat(self.x, self.e, workers=2**31 - 1)
        finally:
            threading.Thread.start = real_start
        # 200 columns: at most 7 pieces of 32; parts times the library's
        # threads at most one per processor, and no library threads for a
        # call too small to share
        self.assertLessEqual(len(started), min(7, kovra._parallel._processors()))
        for workers, b, p in ((2**31 - 1, 200, 3), (2**31 - 1, 32, 5000), (2, 10**5, 1),
                              (3, 64, 10**4)):
            parts, threads = kovra._parallel._split(workers, b, p, 1 << 40)
            with self.subTest(workers=workers, b=b, p=p):
                self.assertLessEqual(parts, -(-b // 32))
                self.assertLessEqual(parts * threads, min(workers, kovra._parallel._processors()))
        self.assertEqual(kovra._parallel._split(8, 32, 5000, 1 << 40), (1, min(8, kovra._parallel._processors())))
        self.assertEqual(kovra._parallel._split(8, 32, 5000, kovra._parallel._THREAD_TERMS - 1), (1, 1))
        self.assertEqual(stat.view(np.uint64).tolist(), self.expected.view(np.uint64).tolist())

    def test_progress_callback(self):
        for workers in (1, 3):
            for inline in (0, 1 << 40):
                kovra._parallel._INLINE_PAIR_COLUMNS = inline
                calls = []
                kovra.teststat(self.x, self.e, workers=workers,
                               progress=lambda done, total: calls.append((done, total)))
                with self.subTest(workers=workers, inline=bool(inline)):
                    self.assertEqual(calls[-1], (200, 200))
                    self.assertEqual([d for d, _ in calls], sorted(d for d, _ in calls))
        for e in (self.e, self.e[:, 0]):       # checked for a 1-D e too
            with self.assertRaisesRegex(TypeError, "^progress must be None or a callable"):
                kovra.teststat(self.x, e, progress=True)

    def test_dtypes_converted_call_by_call(self):
        # each call converts its own columns: the bits of converting e whole
        saved = kovra._parallel._CHUNK_BYTES, kovra._parallel._CHUNK_MIN
        kovra._parallel._CHUNK_BYTES, kovra._parallel._CHUNK_MIN = 8 * 30 * 16, 8     # calls of 16 columns
        self.addCleanup(lambda: setattr(kovra._parallel, "_CHUNK_BYTES", saved[0])
                        or setattr(kovra._parallel, "_CHUNK_MIN", saved[1]))
        big = np.full((30, 40), 2**64 - 1, dtype=np.uint64)
        big[::3] = 3
        for name, ev in {"float32": self.e.astype(np.float32), "int16": (self.e * 9).astype("i2"),
                         "uint64 beyond 2^53": big, "big-endian float32": self.e.astype(">f4"),
                         "longdouble": self.e.astype(np.longdouble) / 3}.items():
            whole = ev.astype(np.float64)
            expected = [kovra.teststat(self.x, whole[:, j]) for j in range(ev.shape[1])]
            for workers in (1, 3):
                with self.subTest(name, workers=workers):
                    stat = kovra.teststat(self.x, ev, workers=workers)
                    self.assertEqual(stat.view(np.uint64).tolist(),
                                     np.array(expected).view(np.uint64).tolist())


# A child as an unprivileged user under a process limit (RLIMIT_NPROC) of 4
# threads: more workers than that, the same bits. Ten columns: below the
# tiled route's, where the call is cut into parts on threads of the binding
# (a call with the tiled route's threads is one part).
LIMITED = """
    import warnings
    import numpy as np
    import kovra
    kovra._parallel._INLINE_PAIR_COLUMNS = 0
    kovra._parallel._session["processors"] = 8   # an 8-processor machine's split, on any machine
    rng = np.random.default_rng(6)
    x = rng.standard_normal((600, 10))
    e = rng.standard_normal((600, 4000))   # parts of some 50 ms: they run side by side
    singles = kovra.teststat(x, e)         # on this thread (bits as the 1-D calls')
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = kovra.teststat(x, e, workers=15)
    print("same bits", got.view(np.uint64).tolist() == singles.view(np.uint64).tolist())
    for w in caught:
        print("warning", w.category.__name__, w.message)
"""


class ProcessLimit(unittest.TestCase):
    """Threads that the system will not start (ulimit -u): the caller does
    their work, with a warning, never RuntimeError."""

    def test_low_rlimit_nproc(self):
        setpriv = shutil.which("setpriv")
        if os.geteuid() != 0 or not setpriv:
            self.skipTest("the process limit needs root and setpriv to run a child as nobody")
        # nobody may not reach the package under test (a clone in root's
        # home, mode 700): the child imports a copy of it, libraries included.
        site = tempfile.mkdtemp(prefix="kovra-nobody-")
        self.addCleanup(shutil.rmtree, site)
        os.chmod(site, 0o755)
        shutil.copytree(PACKAGE_DIR, os.path.join(site, "kovra"))
        environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", OPENBLAS_NUM_THREADS="1",
                           HOME="/tmp", PYTHONPATH=site)
        command = "ulimit -u 4 && exec %s -c %s" % (
            shlex.quote(sys.executable), shlex.quote(textwrap.dedent(LIMITED)))
        proc = subprocess.run([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                               "/bin/bash", "-c", command], env=environment,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("same bits True", proc.stdout)
        self.assertRegex(proc.stdout, r"warning RuntimeWarning kovra.teststat: worker thread "
                                      r"\d+ of \d+ could not start \(RuntimeError: can't start "
                                      r"new thread\)")


class Workers(unittest.TestCase):
    """workers at its edges: the values R's kovra_teststat takes and refuses,
    with the same message."""
    RULE = r"^workers must be one whole number from 1 to 2147483647; got "
    ACCEPTED = [1, 2, 2.0, np.int32(3), np.uint8(4), np.float64(5.0), 2**31 - 1,
                float(2**31 - 1)]
    REFUSED = [(0, ValueError, "0"), (-1, ValueError, "-1"), (1.5, ValueError, "1.5"),
               (float("nan"), ValueError, "nan"), (float("inf"), ValueError, "inf"),
               (2**31, ValueError, "2147483648"), (2.0**31, ValueError, "2147483648"),
               (True, TypeError, "bool"), (np.bool_(True), TypeError, "bool_"),
               (None, TypeError, "NoneType"), ("2", TypeError, "str"), ([2], TypeError, "list"),
               (1 + 0j, TypeError, "complex")]

    def test_edges(self):
        x, e = [[1], [2], [3]], [[1, 1], [1, -1], [1, 1]]
        for workers in self.ACCEPTED:
            with self.subTest(workers=workers):
                self.assertEqual(kovra.teststat(x, e, workers=workers).tolist(),
                                 [11 / 7, -5 / 7])
        for workers, exc, shown in self.REFUSED:
            for ev in (e, [1, 1, 1]):        # checked for a 1-D e too
                with self.subTest(workers=workers, e=np.ndim(ev)):
                    with self.assertRaisesRegex(exc, self.RULE + shown.replace(".", r"\.")
                                                + "$"):
                        kovra.teststat(x, ev, workers=workers)


def elf_with_segment_past_end():
    """A minimal 64-bit ELF whose one PT_LOAD segment runs past the file."""
    header = bytearray(64)
    header[:6] = b"\x7fELF\x02\x01"
    struct.pack_into("<HH", header, 16, 3, 62)              # a shared object for x86-64
    struct.pack_into("<QQ", header, 0x20, 64, 0)            # e_phoff, e_shoff
    struct.pack_into("<HHHH", header, 0x36, 56, 1, 64, 0)    # phentsize, phnum
    segment = struct.pack("<IIQQQQQQ", 1, 5, 0, 0, 0, 4096, 4096, 4096)
    return bytes(header) + segment


def pe_with_section(raw_size):
    """A minimal PE file with one section of raw_size bytes at offset 512."""
    dos = bytearray(64)
    dos[:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 64)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, 0, 0x2022)
    section = b".text\0\0\0" + struct.pack("<IIIIIIHHI", raw_size, 4096, raw_size, 512,
                                           0, 0, 0, 0, 0x60000020)
    body = bytes(dos) + coff + section
    return body + bytes(512 - len(body)) + bytes(min(raw_size, 100))


class DamagedLibraries(unittest.TestCase):
    """A truncated copy of each library, installed in a copy of the package:
    the first call raises the OSError of a bad file, never SIGBUS."""
    CALL = """
        import kovra
        try:
            kovra.teststat([[1], [2], [3]], %s)
        except OSError as exc:
            print("OSError:", exc)
    """

    def test_truncated_copies(self):
        with tempfile.TemporaryDirectory() as tmp:
            package = os.path.join(tmp, "kovra")
            shutil.copytree(PACKAGE_DIR, package, symlinks=False,
                            ignore=shutil.ignore_patterns("__pycache__"))
            for what, name in LIBRARIES.items():
                with open(os.path.join(PACKAGE_DIR, name), "rb") as f:
                    whole = f.read()
                call = self.CALL % ("[[1, 1], [1, -1], [1, 1]]" if what == "batch library"
                                    else "[1, 1, 1]")
                for size in (20, 2000, 20000, 60000, len(whole) // 2, len(whole) - 1):
                    with open(os.path.join(package, name), "wb") as f:
                        f.write(whole[:size])
                    env = {"PYTHONPATH": tmp}
                    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(call)],
                                          env=dict(os.environ, **env), capture_output=True,
                                          text=True, timeout=60)
                    with self.subTest(what, size=size):
                        self.assertEqual(proc.returncode, 0, proc.stderr)
                        self.assertRegex(proc.stdout, r"^OSError: kovra: .*%s is damaged or "
                                                      r"truncated: its .* reaches byte \d+ but "
                                                      r"the file has %d bytes" % (name, size))
                with open(os.path.join(package, name), "wb") as f:
                    f.write(whole)

    def test_headers_checked_against_the_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            # PE files checked as Windows checks them (on Linux a PE file is
            # refused as foreign; tests/support/library_corpus.py has the rest)
            cases = [("elf-segment.so", elf_with_segment_past_end(), r"segment 0 \(type 1\) "
                      r"reaches byte 4096 but the file has 120 bytes", "ELF"),
                     ("short-elf.so", b"\x7fELF\x02\x01" + bytes(10), "ELF header reaches byte",
                      "ELF"),
                     ("pe-section.dll", pe_with_section(4096), r"section \.text reaches byte "
                      r"4608 but the file has 612 bytes", "PE"),
                     ("pe-header.dll", pe_with_section(4096)[:80], "PE header reaches byte", "PE"),
                     ("pe-whole.dll", pe_with_section(50), None, "PE")]
            for name, content, pattern, host in cases:
                path = os.path.join(tmp, name)
                with open(path, "wb") as f:
                    f.write(content)
                with self.subTest(name):
                    if pattern is None:
                        kovra._libraries._check_library_file(path, host)     # sound
                    else:
                        with self.assertRaisesRegex(OSError, pattern):
                            kovra._libraries._check_library_file(path, host)
            for what, name in LIBRARIES.items():           # the sound files pass
                kovra._libraries._check_library_file(os.path.join(PACKAGE_DIR, name))


class BatchLibraryFromTheEnvironment(unittest.TestCase):
    """$KOVRA_BATCH_LIBRARY names the batch library as $KOVRA_MODULE names the
    module."""

    def test_variable(self):
        call = """
            import kovra
            print(kovra.teststat([[1], [2], [3]], [[1, 1], [1, -1], [1, 1]]).tolist())
        """
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copytree(PACKAGE_DIR, os.path.join(tmp, "kovra"),
                            ignore=shutil.ignore_patterns("libkovra_batch*", "__pycache__"))
            env = dict(os.environ, PYTHONPATH=tmp)
            env.pop(kovra.BATCH_ENV_VAR, None)
            run = lambda: subprocess.run([sys.executable, "-c", textwrap.dedent(call)],
                                         env=env, capture_output=True, text=True, timeout=60)
            r = run()
            self.assertRegex(r.stderr, r"OSError: kovra: no batch library to load .* set "
                                       r"KOVRA_BATCH_LIBRARY")
            env[kovra.BATCH_ENV_VAR] = os.path.join(PACKAGE_DIR, LIBRARIES["batch library"])
            r = run()
            self.assertEqual(r.stdout.strip(), str([11 / 7, -5 / 7]), r.stderr)


# A child that measures the peak resident memory a call adds beyond its inputs.
PEAK = """
    import resource
    import numpy as np
    import kovra
    def peak_mib():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    x = np.ones((32, 2))
    x[::3] = -1
    e = np.ones((32, 1_000_000), dtype=np.float32)    # 122 MiB, 244 as float64
    z = np.arange(20_000_000)                          # 153 MiB of int64
    kovra.teststat(x[:3], e[:3, :40])
    kovra.generx([1.0], [1.0], [1.0])
    before = peak_mib()
    kovra.generx(z, [], [1.0, 2.0])
    after_generx = peak_mib()
    kovra.teststat(x, e)
    after_teststat = peak_mib()
    print(after_teststat - after_generx, after_generx - before)
"""


@unittest.skipUnless(sys.platform.startswith("linux"), "ru_maxrss in KiB: Linux only")
class PeakMemory(unittest.TestCase):
    def test_extra_memory_bounded_by_a_call(self):
        rc, out, err = finish(child(PEAK), timeout=120)
        self.assertEqual(rc, 0, err)
        teststat_mib, generx_mib = map(float, out.split())
        # a call's block is 4 MiB; the whole of e as float64 would be 244 MiB
        self.assertLess(teststat_mib, 40, out)
        # z is not read with an empty w: not converted (153 MiB as float64)
        self.assertLess(generx_mib, 20, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
