"""The numbers the two bindings each hold: the tuned ones (call sizes, term
thresholds, the split's weight, the workspace cap, the replicates per call)
and the facts of the library-file check. The Python package's values against
the installed R package's (Rscript, R_LIBS) and src/init.c's cap; a number
changed in one binding and not the other fails here.

    python3 test_binding_numbers.py <source tree> <Rscript>
"""

import os
import re
import subprocess
import sys
import unittest

import kovra
from kovra import _args, _libraries, _parallel, _test

SOURCE = sys.argv[1] if len(sys.argv) > 1 else "."
RSCRIPT = sys.argv[2] if len(sys.argv) > 2 else None

# Python's value and the R package's name of the same number.
TUNED = [
    (_parallel._CHUNK_BYTES, ".kovra_chunk_bytes"),
    (_parallel._CHUNK_MIN, ".kovra_chunk_min"),
    (_parallel._WORK_TERMS, ".kovra_work_terms"),
    (_parallel._THREAD_TERMS, ".kovra_thread_terms"),
    (_parallel._SPLIT_WEIGHT, ".kovra_split_weight"),
    (_test._FLIP_CALL_ADDS, ".kovra_flip_adds"),
    (_test._FLIP_CALL_MAX, ".kovra_flip_max"),
    (_test._E_SUM_TOLERANCE, ".kovra_centring_tolerance"),
    (_args._COUNT_MAX, ".kovra_count_max"),
]
# Python's value and its element of the R package's .kovra_library_facts.
FACTS = [
    (_libraries._ELF_HEADER, "elf_header"),
    (_libraries._ELF_PHENTSIZE, "elf_phentsize"),
    (_libraries._ELF_X86_64, "elf_x86_64"),
    (_libraries._ELF_SHARED, "elf_shared"),
    (_libraries._PE_AMD64, "pe_amd64"),
    (_libraries._PE_DLL, "pe_dll"),
    (_libraries._ELF_MACHINES, "elf_machines"),
    (_libraries._ELF_TYPES, "elf_types"),
    (_libraries._PE_MACHINES, "pe_machines"),
]

# One line per number: its name, a tab, its value (a table as code=name pairs).
R_PRINT = r"""
suppressPackageStartupMessages(library(kovra))
ns <- asNamespace("kovra")
show <- function(name, v) {
  text <- if (is.null(names(v))) sprintf("%.17g", v)
          else paste(paste0(names(v), "=", v), collapse = ";")
  cat(name, "\t", text, "\n", sep = "")
}
for (name in commandArgs(trailingOnly = TRUE)) {
  if (startsWith(name, ".")) show(name, get(name, envir = ns))
  else show(name, get(".kovra_library_facts", envir = ns)[[name]])
}
"""


def python_text(value):
    if isinstance(value, dict):
        return ";".join("%d=%s" % item for item in value.items())
    return "%.17g" % value


class SameNumbers(unittest.TestCase):
    def test_r_package_holds_python_numbers(self):
        if not RSCRIPT:
            self.skipTest("no Rscript given: the R package's numbers are not compared")
        names = [name for _, name in TUNED + FACTS]
        out = subprocess.run([RSCRIPT, "--vanilla", "-e", R_PRINT, "--args"] + names,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        r_values = dict(line.split("\t") for line in out.stdout.splitlines())
        for value, name in TUNED + FACTS:
            with self.subTest(name):
                self.assertEqual(r_values.get(name), python_text(value))

    def test_r_workspace_cap_is_python_cap(self):
        with open(os.path.join(SOURCE, "r", "kovra", "src", "init.c")) as f:
            found = re.search(r"#define KOVRA_WORK_CAP \(\(double\)\((\d+) << (\d+)\)\)", f.read())
        self.assertIsNotNone(found, "src/init.c defines no KOVRA_WORK_CAP of the form (a << b)")
        self.assertEqual(int(found.group(1)) << int(found.group(2)), _parallel._WORK_CAP)


if __name__ == "__main__":
    sys.argv[1:] = []
    unittest.main(verbosity=2)
