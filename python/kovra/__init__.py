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

import ctypes
import decimal
import math
import numbers
import os
import re
import struct
import sys
import threading
import time

import numpy as np

__all__ = ["load", "load_batch", "teststat", "generx", "test", "signs", "MultiplierTestResult",
           "CenteringWarning", "ENV_VAR", "BATCH_ENV_VAR"]

# Environment variables naming the module file and the batch library file;
# read by load() and load_batch() when they are given no path.
ENV_VAR = "KOVRA_MODULE"
BATCH_ENV_VAR = "KOVRA_BATCH_LIBRARY"

# Counts are passed to the module as int32.
_COUNT_MAX = 2**31 - 1

_c_double_p = ctypes.POINTER(ctypes.c_double)
_c_int32_p = ctypes.POINTER(ctypes.c_int32)

# The module's routines and their by-address arguments.
_ROUTINES = {
    "teststat_": [_c_double_p, _c_int32_p, _c_int32_p, _c_double_p, _c_double_p],
    "generx_": [_c_double_p, _c_double_p, _c_double_p, _c_int32_p, _c_int32_p, _c_double_p],
}

# The batch library's routines: teststat_batch_, teststat_work_ (caller
# scratch and threads), which the binding calls, and teststat_flip_ (sign-flip
# replicates), which kovra.test calls.
_BATCH_ROUTINES = {
    "teststat_batch_": [_c_double_p, _c_int32_p, _c_int32_p, _c_double_p, _c_int32_p,
                        _c_int32_p, _c_double_p, _c_double_p],
    "teststat_work_": [_c_double_p, _c_int32_p, _c_int32_p, _c_double_p, _c_int32_p,
                       _c_int32_p, _c_double_p, _c_int32_p, _c_double_p, _c_int32_p],
    "teststat_flip_": [_c_double_p, _c_int32_p, _c_int32_p, _c_double_p,
                       ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_int64), _c_int32_p,
                       _c_double_p, _c_int32_p, _c_double_p, _c_int32_p],
}

_lock = threading.Lock()
_lib = None
_batch_lib = None


def _library_names(stem):
    """The file names of the library `stem` ("kovra", "kovra_batch") on this
    platform: the versioned name first."""
    if sys.platform == "win32":
        return [stem.upper() + ".dll"]
    if sys.platform == "darwin":
        return ["lib%s.1.dylib" % stem, "lib%s.dylib" % stem]
    return ["lib%s.so.1" % stem, "lib%s.so" % stem]


def _module_names():
    return _library_names("kovra")


def _batch_names():
    return _library_names("kovra_batch")


def _beside_package(names):
    here = os.path.dirname(os.path.abspath(__file__))
    for name in names:
        candidate = os.path.join(here, name)
        if os.path.exists(candidate):
            return candidate
    return None


def _default_path():
    env = os.environ.get(ENV_VAR)
    if env:
        return env
    found = _beside_package(_module_names())
    if found:
        return found
    raise OSError(
        "kovra: no module to load: call kovra.load(path), set %s to the module file, "
        "or put %s next to %s" % (ENV_VAR, " or ".join(_module_names()),
                                  os.path.dirname(os.path.abspath(__file__))))


def _default_batch_path():
    env = os.environ.get(BATCH_ENV_VAR)
    if env:
        return env
    found = _beside_package(_batch_names())
    if found:
        return found
    raise OSError(
        "kovra: no batch library to load (needed when e has one column per weight vector): "
        "call kovra.load_batch(path), set %s to the library file, or put %s next to %s"
        % (BATCH_ENV_VAR, " or ".join(_batch_names()),
           os.path.dirname(os.path.abspath(__file__))))


# --- Library files ----------------------------------------------------------
#
# What a library file must be for this process, and the names of machines a
# foreign file may be built for. r/kovra.R holds the same facts
# (.kovra_library_facts); python/tests/test_library_files.py runs both
# bindings' checks over one set of damaged and foreign files and compares
# their messages word for word.
_ELF_MAGIC = b"\x7fELF"
_ELF_HEADER = 64            # bytes of a 64-bit ELF header
_ELF_PHENTSIZE = 56         # bytes of a 64-bit program header
_ELF_X86_64 = 62
_ELF_SHARED = 3             # e_type ET_DYN
_ELF_MACHINES = {2: "SPARC", 3: "x86 (i386)", 8: "MIPS", 20: "PowerPC", 21: "PowerPC64",
                 22: "S/390", 40: "ARM", 43: "SPARC V9", 50: "IA-64", 62: "x86-64",
                 183: "AArch64", 243: "RISC-V", 258: "LoongArch"}
_ELF_TYPES = {0: "no file type", 1: "a relocatable object", 2: "an executable",
              4: "a core dump"}
_PE_SIGNATURE = b"PE\0\0"
_PE_AMD64 = 0x8664
_PE_MACHINES = {0x14C: "x86 (i386)", 0x1C4: "ARM", 0x8664: "x86-64", 0xAA64: "AArch64"}
_PE_DLL = 0x2000            # IMAGE_FILE_DLL among the COFF characteristics


class _LibraryFileError(OSError):
    """A file the loader must not be given. foreign: a sound file for another
    machine or format, which the loader's own search passes over."""

    def __init__(self, path, problem, foreign=False):
        super().__init__("kovra: %s %s" % (path, problem))
        self.path = path
        self.problem = problem
        self.foreign = foreign


def _truncated(path, what, needed, size):
    return _LibraryFileError(path, "is damaged or truncated: its %s reaches byte %d but the "
                             "file has %d bytes" % (what, needed, size))


def _machine_name(table, machine, form):
    return table.get(machine, "machine " + form % machine)


def _check_elf(path, f, size):
    head = f.read(_ELF_HEADER)
    ident = head[4:6]
    if len(ident) >= 1 and ident[0] == 1:
        raise _LibraryFileError(path, "is a 32-bit ELF file (ELFCLASS32): this process loads "
                                "64-bit libraries only", foreign=True)
    if len(ident) >= 1 and ident[0] != 2:
        raise _LibraryFileError(path, "is damaged: its ELF class byte is %d, not 1 or 2"
                                % ident[0])
    if len(ident) >= 2 and ident[1] == 2:
        raise _LibraryFileError(path, "is a big-endian ELF file (ELFDATA2MSB): x86-64 is "
                                "little-endian", foreign=True)
    if len(ident) >= 2 and ident[1] != 1:
        raise _LibraryFileError(path, "is damaged: its ELF data byte is %d, not 1 or 2"
                                % ident[1])
    if len(head) < _ELF_HEADER:
        raise _truncated(path, "ELF header", _ELF_HEADER, size)
    kind, machine = struct.unpack_from("<HH", head, 16)
    if machine != _ELF_X86_64:
        raise _LibraryFileError(path, "is an ELF file for %s (e_machine %d), not for x86-64"
                                % (_machine_name(_ELF_MACHINES, machine, "%d"), machine),
                                foreign=True)
    if kind != _ELF_SHARED:
        raise _LibraryFileError(path, "is not a shared library: its ELF type is %d (%s)"
                                % (kind, _ELF_TYPES.get(kind, "unknown")))
    phoff, shoff = struct.unpack_from("<QQ", head, 0x20)
    phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", head, 0x36)
    if phnum == 0:
        raise _LibraryFileError(path, "is damaged: it has no program headers")
    if phentsize != _ELF_PHENTSIZE:
        raise _LibraryFileError(path, "is damaged: it has %d program headers of %d bytes "
                                "(e_phentsize), not %d-byte ones"
                                % (phnum, phentsize, _ELF_PHENTSIZE))
    if phoff + phentsize * phnum > size:
        raise _truncated(path, "program header table", phoff + phentsize * phnum, size)
    f.seek(phoff)
    table = f.read(phentsize * phnum)
    for k in range(phnum):
        kind, = struct.unpack_from("<I", table, k * phentsize)
        offset, = struct.unpack_from("<Q", table, k * phentsize + 0x08)
        filesz, = struct.unpack_from("<Q", table, k * phentsize + 0x20)
        if kind != 0 and offset + filesz > size:   # 0: PT_NULL, an unused entry
            raise _truncated(path, "segment %d (type %d)" % (k, kind), offset + filesz, size)
    # The loader does not read the sections, but a file cut short in them is
    # not the file that was built either.
    if shoff and shoff + shentsize * shnum > size:
        raise _truncated(path, "section header table", shoff + shentsize * shnum, size)


def _check_pe(path, f, size):
    head = f.read(0x40)
    if len(head) < 0x40:
        raise _truncated(path, "DOS header", 0x40, size)
    pe, = struct.unpack_from("<I", head, 0x3C)
    f.seek(pe)
    coff = f.read(26)                 # signature, COFF header, optional magic
    if len(coff) < 26:
        raise _truncated(path, "PE header", pe + 26, size)
    if coff[:4] != _PE_SIGNATURE:
        raise _LibraryFileError(path, "is damaged: no PE signature at byte %d" % pe)
    machine, sections = struct.unpack_from("<HH", coff, 4)
    optional, characteristics, magic = struct.unpack_from("<HHH", coff, 20)
    if magic == 0x10B:
        raise _LibraryFileError(path, "is a 32-bit Windows DLL (PE32): this process loads "
                                "64-bit (PE32+) libraries only", foreign=True)
    if machine != _PE_AMD64:
        raise _LibraryFileError(path, "is a Windows file for %s (machine 0x%x), not for x86-64"
                                % (_machine_name(_PE_MACHINES, machine, "0x%x"), machine),
                                foreign=True)
    if not characteristics & _PE_DLL:
        raise _LibraryFileError(path, "is not a DLL: its COFF characteristics 0x%x lack "
                                "IMAGE_FILE_DLL" % characteristics)
    table_at = pe + 24 + optional
    if table_at + 40 * sections > size:
        raise _truncated(path, "section table", table_at + 40 * sections, size)
    f.seek(table_at)
    table = f.read(40 * sections)
    for k in range(sections):
        raw_size, raw_at = struct.unpack_from("<II", table, 40 * k + 16)
        if raw_size and raw_at + raw_size > size:
            name = table[40 * k:40 * k + 8].rstrip(b"\0").decode("ascii", "replace")
            raise _truncated(path, "section %s" % name, raw_at + raw_size, size)


def _host_format():
    """The format this system loads, or None where the check does not know
    it (macOS: Mach-O)."""
    if sys.platform == "win32":
        return "PE"
    return None if sys.platform == "darwin" else "ELF"


def _check_library_file(path, host=None):
    """_LibraryFileError (an OSError) when the file at path is not a sound
    library for this process: shorter than its own headers say (the loader
    maps the segments the headers name, and touching a part the file lacks
    is a SIGBUS that kills the interpreter), damaged, for another machine,
    32-bit or big-endian, or in the other system's format. host: "ELF" or
    "PE", the format this process loads (by default this system's). A file
    that cannot be opened is left to the loader's own error."""
    host = host or _host_format()
    if host is None:
        return
    try:
        f = open(path, "rb")
    except OSError:
        return
    with f:
        size = os.fstat(f.fileno()).st_size
        magic = f.read(4)
        f.seek(0)
        if magic == _ELF_MAGIC and host == "ELF":
            _check_elf(path, f, size)
        elif magic[:2] == b"MZ" and host == "PE":
            _check_pe(path, f, size)
        elif magic == _ELF_MAGIC:
            raise _LibraryFileError(path, "is an ELF file, not a Windows DLL", foreign=True)
        elif magic[:2] == b"MZ":
            raise _LibraryFileError(path, "is a Windows DLL (PE), not an ELF shared library",
                                    foreign=True)
        elif len(magic) < 4 and _ELF_MAGIC.startswith(magic) and host == "ELF":
            raise _truncated(path, "ELF header", _ELF_HEADER, size)
        else:
            raise _LibraryFileError(path, "is not a shared library: it starts with neither "
                                    "the ELF magic (7f 45 4c 46) nor MZ")


def _ld_cache_paths(name, cache="/etc/ld.so.cache"):
    """The files the ld.so cache lists for the bare name, in its order: the
    x86-64 libc6 entries of its current format (glibc-ld.so.cache1.1); none
    when the cache is missing or in another format."""
    try:
        with open(cache, "rb") as f:
            data = f.read()
    except OSError:
        return []
    magic = b"glibc-ld.so.cache1.1"
    if not data.startswith(magic) or len(data) < 48:
        return []
    count, = struct.unpack_from("<I", data, 20)
    key = name.encode()

    def string(at):
        end = data.find(b"\0", at)
        return data[at:end] if 0 <= at < len(data) and end >= 0 else b""

    found = []
    for k in range(count):
        at = 48 + 24 * k
        if at + 24 > len(data):
            break
        flags, key_at, value_at, _, hwcap = struct.unpack_from("<iIIIQ", data, at)
        if flags == 0x0303 and hwcap == 0 and string(key_at) == key:   # libc6, x86-64
            found.append(os.fsdecode(string(value_at)))
    return found


def _startup_environment():
    """The environment the process started with, which is what the loader
    reads ($LD_LIBRARY_PATH set later in os.environ changes nothing for it);
    os.environ where /proc does not tell."""
    try:
        with open("/proc/self/environ", "rb") as f:
            entries = f.read().split(b"\0")
    except OSError:
        return dict(os.environ)
    return dict(os.fsdecode(e).partition("=")[::2] for e in entries if b"=" in e)


def _search_path(name):
    """Where the loader looks for a bare file name, in its order: the
    directories of $LD_LIBRARY_PATH (an empty one is the working directory),
    the ld.so cache, the default directories."""
    value = _startup_environment().get("LD_LIBRARY_PATH", "")
    dirs = [d or "." for d in re.split("[:;]", value)] if value else []
    candidates = [os.path.join(d, name) for d in dirs] + _ld_cache_paths(name)
    for d in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64",
              "/lib", "/usr/lib"):
        candidates.append(os.path.join(d, name))
    return candidates


def _find_bare_name(name):
    """The file the loader's search finds for a bare name, checked. The
    search passes over a file for another machine but maps a damaged one:
    each file it would reach is checked in that order, up to the first sound
    one, which is returned (and then loaded by its path, so that the file
    checked is the file loaded). OSError for a damaged one first, or where
    only foreign files are found (the loader would call the name missing);
    the name itself where no file is found, for the loader's own error."""
    foreign = []
    for candidate in _search_path(name):
        if not os.path.isfile(candidate):
            continue
        try:
            _check_library_file(candidate)
            return candidate
        except _LibraryFileError as exc:
            if not exc.foreign:
                raise
            foreign.append(exc)
    if foreign:
        raise _LibraryFileError(name, "is found by the loader's search only as %s" % "; ".join(
            "%s, which %s" % (exc.path, exc.problem) for exc in foreign))
    return name


def _open_library(path, routines, what):
    """The library at path with its routines' argument types set; OSError,
    naming the routine, when one is missing. Nothing is kept of a library
    that is not `what`: the one loaded before (if any) stays in use."""
    # As with dlopen, a bare file name (libkovra.so.1) is looked up in the
    # loader's search path, a name with a directory part is opened as given;
    # either way the file is checked before the loader maps it.
    path = os.fspath(path)
    if os.path.dirname(path) or not sys.platform.startswith("linux"):
        _check_library_file(path)
        lib = ctypes.CDLL(path)
    else:
        lib = ctypes.CDLL(_find_bare_name(path))
    for name, argtypes in routines.items():
        try:
            routine = getattr(lib, name)
        except AttributeError:
            raise OSError("kovra: %s has no routine %s: it is not %s"
                          % (path, name, what)) from None
        routine.argtypes = argtypes
        routine.restype = None
    return lib


def load(path=None):
    """Load the KOVRA module and use it for every later call.

    path: the module file (e.g. build/default/src/libkovra.so, or the bare
    name libkovra.so.1 of an installed module). Without it, the file named by
    $KOVRA_MODULE, else libkovra.so.1 or libkovra.so in this package's
    directory (where the installed package has it). A bare name is found as
    the loader finds it ($LD_LIBRARY_PATH, the ld.so cache, the default
    directories). Raises OSError, naming the file and what is wrong with it,
    when the file cannot be loaded (missing, damaged or truncated, for
    another machine, 32-bit or big-endian, not a library) or lacks one of
    the module's routines; the module in use before, if any, then stays in
    use.
    """
    global _lib
    if path is None:
        path = _default_path()
    lib = _open_library(path, _ROUTINES, "the KOVRA module")
    with _lock:
        _lib = lib


def load_batch(path=None):
    """Load the batch library (libkovra_batch) for every later call of
    teststat with a 2-D e (and with a large 1-D e).

    path: the library file (e.g. build/default/batch/libkovra_batch.so, or the
    bare name libkovra_batch.so.1 of an installed one). Without it, the file
    named by $KOVRA_BATCH_LIBRARY, else the one beside this package (where
    the installed package has it); a bare name is found as load() finds
    one. Independent of load(): the two libraries share no state. Raises
    OSError as load() does when the file cannot be loaded or lacks
    teststat_batch_ or teststat_work_; the library in use before, if any,
    then stays in use.
    """
    global _batch_lib
    if path is None:
        path = _default_batch_path()
    lib = _open_library(path, _BATCH_ROUTINES, "the KOVRA batch library")
    with _lock:
        _batch_lib = lib


def _batch():
    with _lock:
        lib = _batch_lib
    if lib is None:
        load_batch()
        with _lock:
            lib = _batch_lib
    return lib


def _module():
    with _lock:
        lib = _lib
    if lib is None:
        load()
        with _lock:
            lib = _lib
    return lib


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


_WORKERS_RULE = "workers must be one whole number from 1 to %d" % _COUNT_MAX


def _workers(workers):
    """workers as an int: a whole number from 1 to 2^31 - 1, given as an
    integer or as a float with a whole value (as R, whose numbers are doubles,
    takes it); TypeError for anything that is not a number, ValueError for a
    number outside that."""
    if isinstance(workers, (bool, np.bool_)) or not isinstance(workers, numbers.Real):
        raise TypeError("%s; got %s" % (_WORKERS_RULE, type(workers).__name__))
    if isinstance(workers, numbers.Integral):
        whole = int(workers)
    else:
        value = float(workers)
        if not math.isfinite(value) or value != math.floor(value):
            raise ValueError("%s; got %r" % (_WORKERS_RULE, value))
        whole = int(value)
    if not 1 <= whole <= _COUNT_MAX:
        raise ValueError("%s; got %d" % (_WORKERS_RULE, whole))
    return whole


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
# taller panels gain little (R's package caps it the same way, src/init.c).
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


def teststat(x, e, workers=1, progress=None):
    """The pairwise test statistic of the rows of x (n-by-p) weighted by e.

    stat = sum_{a<b} e_a e_b <x_a, x_b> / sqrt(sum_{a<b} <x_a, x_b>^2 e_a^2 e_b^2)

    x is any 2-D array-like of real numbers (converted to float64 in column-major
    order, copying only when needed). e holds one value per row (shape (n,)):
    the result is a float. Or e is n-by-B, one weight vector per column (a
    bootstrap's B replicates): the result is a float64 array of B statistics,
    element j with exactly the bits of teststat(x, e[:, j]), computed by the
    batch library (see load_batch), which forms each inner product once for
    all B vectors. Fewer than two rows, or no columns, give NaN. A NaN that
    propagates from the input is NaN whatever the route or the workers, but
    its payload and sign may depend on them.

    Both go through the batch library's teststat_work_ (see load_batch),
    which forms the inner products of panels of rows into a workspace that
    this function allocates (the size the routine asks for, at most the
    larger of 64 MiB and x's size), many pairs at once, and then takes the
    pair terms in the module's order: the bits of the module's teststat_.
    A small 1-D call (n(n-1)/2 * p below 2^21) calls the module's teststat_
    directly, which is as fast there.

    workers: the number of processors the call may use; the bits do not
    depend on it. One whole number from 1 to 2^31 - 1 (an int, or a float
    with a whole value such as 2.0); TypeError for anything else that is
    not a number, ValueError for other numbers. It is capped at the number
    of processors this process may run on. They run as the library's own
    threads, created and joined within each library call (for a call of at
    least 2^24 terms; fewer where more would not pay), and, for a 2-D e
    whose replicates' sums outweigh its inner products (many columns, small
    p), also as parts: the B columns split into consecutive ranges, each on
    a thread of its own (the library call releases the GIL), at most one
    per 32 columns. Each range is further cut into calls whose weights take
    at most about 4 MiB (n * B_call * 8 bytes), so that they stay in the
    cache; see docs/bindings-policy.md. A 2-D call of fewer than 2^22
    terms runs on the caller's thread alone. A thread that cannot be
    started (the process limit) leaves its range to the caller's thread,
    with a RuntimeWarning.

    progress: None (the default: nothing is reported) or a callable
    progress(done, total), checked for every e; for a 2-D e it is called on
    the caller's thread as columns are finished (done of total = B), for
    instance to drive a progress bar.

    Ctrl-C during a 2-D call raises KeyboardInterrupt within about a second;
    the workers finish the library call they are in and stop, so no thread
    is left computing (one whose single call outlasts half a second, as with
    very many rows, ends with that call), and the next call works. A 1-D
    call is one library call and ends before the interrupt is seen: the
    routine cannot be stopped inside a call, nor its sums resumed, so
    nothing can split it (n = 2000, p = 500 takes about 60 ms on one
    thread).

    Scale: the denominator sums the squares of the pair terms g_ab e_a e_b
    (g_ab = <x_a, x_b>), so each pair term must lie between about 1e-154 and
    1e154 in magnitude (the square root of the binary64 range) for the result
    to carry all its digits. Beyond 1e154 the squares overflow:
    teststat([[1e78], [2e78], [3e78]], [1, 1, 1]) is 0.0, and with e near
    1e160 both sums overflow and the result is NaN. Below 1e-154 the squares
    lose digits to underflow (x near 1e-80); below about 1e-162 they vanish
    and the result is +-inf. The statistic does not change when x or e is
    multiplied by a constant, and multiplying by a power of two (np.ldexp) is
    exact, so data scaled into range give what an unbounded exponent would:
    teststat(np.ldexp([[1e78], [2e78], [3e78]], -260), [1, 1, 1]) is 11/7.
    """
    workers = _workers(workers)
    xa = _numeric(x, "x", (2,), "a 2-D array (n rows, p columns)")
    ea = _numeric(e, "e", (1, 2), "a 1-D array (n values) or a 2-D array (n rows, B columns)")
    n_rows, n_cols = xa.shape
    if ea.shape[0] != n_rows:
        raise ValueError("e has %d %s but x has %d rows: e must hold one value per "
                         "row of x" % (ea.shape[0], "elements" if ea.ndim == 1 else "rows",
                                       n_rows))
    n = _count(n_rows, "x", "rows")
    p = _count(n_cols, "x", "columns")
    if progress is not None and not callable(progress):
        raise TypeError("progress must be None or a callable progress(done, total); "
                        "got %s" % type(progress).__name__)
    if ea.ndim == 2:
        _count(ea.shape[1], "e", "columns")
        routine = _batch().teststat_work_
        xf = _as_float64(xa, "x", "F_CONTIGUOUS")
        # Numbers of a numpy dtype are converted call by call, as each call's
        # weights are copied into its block; Python objects (nested lists of
        # ints, Fractions...) here, where a value beyond binary64 is refused
        # before anything runs.
        ef = ea if ea.dtype.kind in "iuf" else _as_float64(ea, "e", "ALIGNED")
        return _batch_stats(routine, xf, n, p, ef, workers, progress)
    xf = _as_float64(xa, "x", "F_CONTIGUOUS")
    ef = _as_float64(ea, "e", "C_CONTIGUOUS")
    stat = ctypes.c_double()
    terms = n_rows * (n_rows - 1) // 2 * max(n_cols, 0)
    if terms < _WORK_TERMS:
        _module().teststat_(_ptr(xf), ctypes.byref(n), ctypes.byref(p), _ptr(ef),
                            ctypes.byref(stat))
        return stat.value
    # One plain weight vector (b = 1, lde = 1) through the tiled kernel: the
    # module's bits.
    one = ctypes.c_int32(1)
    routine = _batch().teststat_work_
    threads = ctypes.c_int32(_threads(workers, terms))
    work, lwork = _workspace(routine, n, p, 1, threads)
    routine(_ptr(xf), ctypes.byref(n), ctypes.byref(p), _ptr(ef), ctypes.byref(one),
            ctypes.byref(one), ctypes.byref(stat), ctypes.byref(threads), _ptr(work),
            ctypes.byref(lwork))
    return stat.value


def _shares(a, b):
    return isinstance(b, np.ndarray) and np.shares_memory(a, b)


def _same_memory(a, b):
    return (a.ctypes.data == b.ctypes.data and a.shape == b.shape
            and a.strides == b.strides and a.dtype == b.dtype)


def generx(z, w, base, out=None):
    """out_i = base_i + sum_{j=1..q} w_j z_{i+j-1}, i = 1..m, with m = len(base)
    and q = len(w).

    z needs len(base) + len(w) - 1 elements. An empty w means no window: the
    result is base, and z is not read (its length is not checked). An empty
    base gives an empty result.

    out: None for a new array, or a contiguous, writeable float64 array of
    len(base) elements, which is filled and returned. It may be base itself
    (the window sums are then added in place) but must share no memory with z
    or w, nor with base unless it is base.

    Scale: nothing is squared: a product w_j z_{i+j-1} or a partial sum
    overflows or underflows only where that value itself leaves the binary64
    range (about 1.8e308 and, for full precision, 2.2e-308).
    """
    za = _numeric(z, "z", (1,), "a 1-D array")
    wa = _numeric(w, "w", (1,), "a 1-D array")
    ba = _numeric(base, "base", (1,), "a 1-D array")
    m_len, q_len, z_len = ba.shape[0], wa.shape[0], za.shape[0]
    if q_len > 0 and z_len != m_len + q_len - 1:
        raise ValueError("z has %d elements; it must have len(base) + len(w) - 1 = "
                         "%d + %d - 1 = %d" % (z_len, m_len, q_len, m_len + q_len - 1))
    m = _count(m_len, "base", "elements")
    q = _count(q_len, "w", "elements")

    if out is not None:
        if not isinstance(out, np.ndarray) or isinstance(out, np.ma.MaskedArray):
            raise TypeError("out must be a numpy.ndarray of float64; got %s"
                            % type(out).__name__)
        if out.dtype != np.dtype(np.float64):  # also refuses a non-native byte order
            raise TypeError("out must have dtype float64 (native byte order); got %s"
                            % out.dtype)
        if out.ndim != 1 or out.shape[0] != m_len:
            raise ValueError("out must be a 1-D array of len(base) = %d elements; got shape %s"
                             % (m_len, out.shape))
        if not out.flags.c_contiguous:
            raise ValueError("out must be contiguous; got strides %s (pass a contiguous "
                             "array and copy the result into the view)" % (out.strides,))
        if not out.flags.aligned:
            raise ValueError("out is misaligned: its address 0x%x is not a multiple of %d "
                             "(pass an aligned array and copy the result into this one)"
                             % (out.ctypes.data, out.dtype.alignment))
        if not out.flags.writeable:
            raise ValueError("out is read-only")
        if _shares(out, z) or _shares(out, za):
            raise ValueError("out shares memory with z; the window must not read what "
                             "it writes")
        if _shares(out, w) or _shares(out, wa):
            raise ValueError("out shares memory with w; the window must not read what "
                             "it writes")

    # With no window z is not read: nothing of it is converted or copied.
    zf = _as_float64(za, "z", "C_CONTIGUOUS") if q_len > 0 else np.empty(0)
    wf = _as_float64(wa, "w", "C_CONTIGUOUS")
    bf = _as_float64(ba, "base", "C_CONTIGUOUS")
    if out is None:
        out = np.empty(m_len, dtype=np.float64)
    elif not _same_memory(out, bf) and (_shares(out, base) or _shares(out, bf)):
        raise ValueError("out overlaps base without being the same array: out may be "
                         "base itself (in place) or share no memory with it")
    _module().generx_(_ptr(zf), _ptr(wf), _ptr(bf), ctypes.byref(m), ctypes.byref(q),
                      _ptr(out))
    return out


# The test built on teststat (kovra.test, kovra.signs), in a module of its own.
from ._test import CenteringWarning, MultiplierTestResult, signs, test  # noqa: E402
