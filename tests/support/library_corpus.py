"""Damaged and foreign library files, each with what a binding's file check
must say about it: the one statement of those messages, which the Python
binding's and the R package's checks are both held to
(python/tests/test_library_files.py).

    python3 library_corpus.py SOUND_MODULE OUT_DIR

writes the files into OUT_DIR and OUT_DIR/manifest.tsv, one line per file:
name, the format the checking process loads (ELF or PE), and the problem
the check reports after the file's name (empty for a sound file; a * stands
for any text).
"""

import os
import struct
import sys


def patched(whole, *edits):
    data = bytearray(whole)
    for offset, fmt, value in edits:
        struct.pack_into(fmt, data, offset, value)
    return bytes(data)


def pe_file(machine=0x8664, magic=0x20B, characteristics=0x2022, raw_size=64, signature=b"PE\0\0"):
    """A PE file with a 240-byte optional header and one section of raw_size
    bytes at offset 512, of which the file holds min(raw_size, 64)."""
    dos = bytearray(64)
    dos[:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 64)
    coff = signature + struct.pack("<HHIIIHH", machine, 1, 0, 0, 0, 240, characteristics)
    optional = struct.pack("<H", magic) + bytes(238)
    section = b".text\0\0\0" + struct.pack("<IIIIIIHHI", raw_size, 4096, raw_size, 512,
                                           0, 0, 0, 0, 0x60000020)
    body = bytes(dos) + coff + optional + section
    return body + bytes(512 - len(body)) + bytes(min(raw_size, 64))


def truncated(what, needed, size):
    return "is damaged or truncated: its %s reaches byte %d but the file has %d bytes" % (
        what, needed, size)


def corpus(sound):
    """(name, host, content, problem) for every file."""
    size = len(sound)
    phoff, = struct.unpack_from("<Q", sound, 0x20)
    phnum, = struct.unpack_from("<H", sound, 0x38)
    cases = [
        ("sound.so", "ELF", sound, ""),
        ("empty.so", "ELF", b"", truncated("ELF header", 64, 0)),
        ("magic3.so", "ELF", sound[:3], truncated("ELF header", 64, 3)),
        ("magic4.so", "ELF", sound[:4], truncated("ELF header", 64, 4)),
        ("magic5.so", "ELF", sound[:5], truncated("ELF header", 64, 5)),
        ("header40.so", "ELF", sound[:40], truncated("ELF header", 64, 40)),
        ("cut20000.so", "ELF", sound[:20000], None),
        ("cut-half.so", "ELF", sound[:size // 2], None),
        ("cut-last.so", "ELF", sound[:size - 1], None),
        ("phentsize0.so", "ELF", patched(sound, (0x36, "<H", 0)),
         "is damaged: it has %d program headers of 0 bytes (e_phentsize), not 56-byte ones"
         % phnum),
        ("phentsize8.so", "ELF", patched(sound, (0x36, "<H", 8)),
         "is damaged: it has %d program headers of 8 bytes (e_phentsize), not 56-byte ones"
         % phnum),
        ("phnum0.so", "ELF", patched(sound, (0x38, "<H", 0)),
         "is damaged: it has no program headers"),
        ("phoff-past.so", "ELF", patched(sound, (0x20, "<Q", size)),
         truncated("program header table", size + 56 * phnum, size)),
        ("aarch64.so", "ELF", patched(sound, (18, "<H", 183)),
         "is an ELF file for AArch64 (e_machine 183), not for x86-64"),
        ("machine9999.so", "ELF", patched(sound, (18, "<H", 9999)),
         "is an ELF file for machine 9999 (e_machine 9999), not for x86-64"),
        ("class32.so", "ELF", patched(sound, (4, "B", 1)),
         "is a 32-bit ELF file (ELFCLASS32): this process loads 64-bit libraries only"),
        ("class3.so", "ELF", patched(sound, (4, "B", 3)),
         "is damaged: its ELF class byte is 3, not 1 or 2"),
        ("big-endian.so", "ELF", patched(sound, (5, "B", 2)),
         "is a big-endian ELF file (ELFDATA2MSB): x86-64 is little-endian"),
        ("executable.so", "ELF", patched(sound, (16, "<H", 2)),
         "is not a shared library: its ELF type is 2 (an executable)"),
        ("windows.dll", "ELF", pe_file(), "is a Windows DLL (PE), not an ELF shared library"),
        ("text.so", "ELF", b"INPUT(libkovra.so.1)\n",
         "is not a shared library: it starts with neither the ELF magic (7f 45 4c 46) nor MZ"),
        ("sound.dll", "PE", pe_file(), ""),
        ("pe-section-past.dll", "PE", pe_file(raw_size=4096), truncated("section .text", 4608, 576)),
        ("pe-cut80.dll", "PE", pe_file()[:80], truncated("PE header", 90, 80)),
        ("dos30.dll", "PE", pe_file()[:30], truncated("DOS header", 64, 30)),
        ("pe32.dll", "PE", pe_file(machine=0x14C, magic=0x10B),
         "is a 32-bit Windows DLL (PE32): this process loads 64-bit (PE32+) libraries only"),
        ("arm64.dll", "PE", pe_file(machine=0xAA64),
         "is a Windows file for AArch64 (machine 0xaa64), not for x86-64"),
        ("not-dll.dll", "PE", pe_file(characteristics=0x0022),
         "is not a DLL: its COFF characteristics 0x22 lack IMAGE_FILE_DLL"),
        ("no-signature.dll", "PE", pe_file(signature=b"NE\0\0"),
         "is damaged: no PE signature at byte 64"),
        ("linux.so", "PE", sound, "is an ELF file, not a Windows DLL"),
    ]
    # A cut copy: whichever part is missing first, and the file's size.
    return [(name, host, content, problem) if problem is not None
            else (name, host, content, "is damaged or truncated: its *but the file has %d bytes"
                  % len(content))
            for name, host, content, problem in cases]


def main(sound_path, out_dir):
    with open(sound_path, "rb") as f:
        sound = f.read()
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "manifest.tsv"), "w") as manifest:
        for name, host, content, problem in corpus(sound):
            with open(os.path.join(out_dir, name), "wb") as f:
                f.write(content)
            manifest.write("%s\t%s\t%s\n" % (name, host, problem))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
