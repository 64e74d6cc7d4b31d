"""The two library files: their names on each platform, where the package
finds them, the check of a file before the loader maps it (a damaged or
truncated file would kill the interpreter with SIGBUS, a foreign one be
passed over by the loader's search), and the libraries in use."""

import ctypes
import os
import re
import struct
import sys
import threading

from ._args import _c_double_p, _c_int32_p

# Environment variables naming the module file and the batch library file;
# read by load() and load_batch() when they are given no path.
ENV_VAR = "KOVRA_MODULE"
BATCH_ENV_VAR = "KOVRA_BATCH_LIBRARY"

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


def _default_library_path(stem, env_var, what, loader, needed_when=""):
    """The file of the library `stem` to load when none is named: the one
    $env_var names, else the first of its file names next to this package;
    OSError saying the ways to name one when there is neither. what: the
    library in the message; loader: the function that takes a path;
    needed_when: when the binding needs the library, if not always."""
    env = os.environ.get(env_var)
    if env:
        return env
    names = _library_names(stem)
    here = os.path.dirname(os.path.abspath(__file__))
    for name in names:
        candidate = os.path.join(here, name)
        if os.path.exists(candidate):
            return candidate
    raise OSError(
        "kovra: no %s to load%s: call kovra.%s(path), set %s to the %s file, or put %s next "
        "to %s" % (what, " (needed when %s)" % needed_when if needed_when else "", loader,
                   env_var, what, " or ".join(names), here))


def _default_path():
    return _default_library_path("kovra", ENV_VAR, "module", "load")


def _default_batch_path():
    return _default_library_path("kovra_batch", BATCH_ENV_VAR, "batch library", "load_batch",
                                 "e has one column per weight vector")


# --- Library files ----------------------------------------------------------
#
# What a library file must be for this process, and the names of machines a
# foreign file may be built for. r/kovra/R/load.R holds the same facts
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


def _load(path=None):
    """The module at path (by default the one _default_path names) in use
    from now on; the one in use before stays when it cannot be opened."""
    global _lib
    if path is None:
        path = _default_path()
    lib = _open_library(path, _ROUTINES, "the KOVRA module")
    with _lock:
        _lib = lib


def _load_batch(path=None):
    """As _load, for the batch library."""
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
        _load_batch()
        with _lock:
            lib = _batch_lib
    return lib


def _module():
    with _lock:
        lib = _lib
    if lib is None:
        _load()
        with _lock:
            lib = _lib
    return lib
