"""Library files the bindings must refuse before the loader maps them: the
damaged and foreign files of tests/support/library_corpus.py, through the
Python binding's check and load(), and through the R package's kovra_load, whose messages
must be the Python binding's word for word; and a bare name found through
$LD_LIBRARY_PATH, as the loader finds it.

    python3 test_library_files.py <source tree> [Rscript]

with an interpreter that imports an installed kovra (ctest's staged copy on
PYTHONPATH). Loads run in a child process, so that a SIGBUS is a failure
here and not the end of the test.
"""

import fnmatch
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import kovra

SOURCE = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "."
RSCRIPT = sys.argv[2] if len(sys.argv) > 2 else None
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import library_corpus  # noqa: E402

PACKAGE_DIR = os.path.dirname(os.path.abspath(kovra.__file__))
MODULE = os.path.join(PACKAGE_DIR, "libkovra.so.1")


def child(code, env=None):
    """Run code in a child interpreter importing the kovra under test: (rc, output)."""
    environment = dict(os.environ, **(env or {}))
    environment["PYTHONPATH"] = os.path.dirname(PACKAGE_DIR)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environment,
                          capture_output=True, text=True, timeout=120)
    return proc.returncode, proc.stdout + proc.stderr


def python_problem(path, host):
    try:
        kovra._libraries._check_library_file(path, host)
    except OSError as exc:
        return exc.problem
    return ""


class Corpus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kovra-corpus-")
        library_corpus.main(MODULE, cls.tmp)
        with open(os.path.join(cls.tmp, "manifest.tsv")) as f:
            cls.manifest = [line.rstrip("\n").split("\t") for line in f]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_python_check_says_what_is_wrong(self):
        for name, host, expected in self.manifest:
            with self.subTest(name):
                got = python_problem(os.path.join(self.tmp, name), host)
                self.assertTrue(fnmatch.fnmatchcase(got, expected),
                                "%r does not match %r" % (got, expected))

    def test_load_refuses_each_file_with_oserror(self):
        # Every damaged or foreign file this system would load, in one child:
        # OSError naming the file and the problem, never another exception
        # or a signal; then the sound module still loads and computes.
        cases = [(os.path.join(self.tmp, name), expected)
                 for name, host, expected in self.manifest if host == "ELF" and expected]
        code = """
            import kovra
            for path in %r:
                try:
                    kovra.load(path)
                    print("LOADED", path)
                except OSError as exc:
                    print("OSError", str(exc))
            kovra.load(%r)
            print("result", kovra.teststat([[1], [2], [3]], [1, 1, 1]))
        """ % ([path for path, _ in cases], MODULE)
        rc, out = child(code)
        self.assertEqual(rc, 0, out)
        lines = out.splitlines()
        for (path, expected), line in zip(cases, lines):
            with self.subTest(os.path.basename(path)):
                self.assertTrue(fnmatch.fnmatchcase(line, "OSError kovra: %s %s"
                                                    % (path, expected)), line)
        self.assertEqual(lines[-1], "result %r" % (11 / 7))

    @unittest.skipUnless(RSCRIPT, "no Rscript given: the R package's check is not compared")
    def test_r_check_says_the_same(self):
        out = subprocess.run([RSCRIPT, "--vanilla", os.path.join(SOURCE, "r", "tests",
                                                                "library_files.R"),
                              SOURCE, self.tmp], capture_output=True, text=True, timeout=300)
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = [line.split("\t") for line in out.stdout.splitlines()]
        self.assertEqual([r[0] for r in rows], [m[0] for m in self.manifest])
        for (name, host, _), (_, r_problem, r_loaded) in zip(self.manifest, rows):
            with self.subTest(name):
                path = os.path.join(self.tmp, name)
                self.assertEqual(r_problem, python_problem(path, host))
                if host == "ELF" and r_problem:
                    self.assertEqual(r_loaded, "kovra_load: '%s' %s"
                                     % (os.path.realpath(path), r_problem))


class BareNames(unittest.TestCase):
    """kovra.load('libkovra.so.1') with $LD_LIBRARY_PATH naming directories
    that hold the file: checked as the loader would find it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kovra-bare-")
        self.addCleanup(shutil.rmtree, self.tmp)
        with open(MODULE, "rb") as f:
            self.sound = f.read()

    def directory(self, name, content):
        path = os.path.join(self.tmp, name)
        os.makedirs(path)
        with open(os.path.join(path, "libkovra.so.1"), "wb") as f:
            f.write(content)
        return path

    def load_bare(self, *dirs):
        return child("""
            import kovra
            try:
                kovra.load("libkovra.so.1")
                print("result", kovra.teststat([[1], [2], [3]], [1, 1, 1]))
            except OSError as exc:
                print("OSError", exc)
        """, env={"LD_LIBRARY_PATH": ":".join(dirs)})

    def test_truncated_file_is_refused_not_sigbus(self):
        cut = self.directory("cut", self.sound[:len(self.sound) // 2])
        rc, out = self.load_bare(cut)
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r"^OSError kovra: %s is damaged or truncated: its .* reaches byte "
                              r"\d+ but the file has %d bytes"
                         % (os.path.join(cut, "libkovra.so.1"), len(self.sound) // 2))

    def test_foreign_file_is_passed_over_as_the_loader_does(self):
        aarch64 = self.directory("aarch64", library_corpus.patched(self.sound, (18, "<H", 183)))
        rc, out = self.load_bare(aarch64)
        self.assertEqual(rc, 0, out)
        self.assertEqual(out.strip(), "OSError kovra: libkovra.so.1 is found by the loader's "
                         "search only as %s, which is an ELF file for AArch64 (e_machine 183), "
                         "not for x86-64" % os.path.join(aarch64, "libkovra.so.1"))
        sound = self.directory("sound", self.sound)
        rc, out = self.load_bare(aarch64, sound)
        self.assertEqual((rc, out.strip()), (0, "result %r" % (11 / 7)))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
