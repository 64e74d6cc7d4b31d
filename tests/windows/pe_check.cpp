// pe_check: reads the headers of a built PE32+ DLL and checks what a Windows
// loader and a Windows host rely on. Runs on the build machine.
//
//   pe_check exports FILE          the export directory is exactly that of the
//                                  .def of the module FILE names (KOVRA.dll,
//                                  KOVRA_BATCH.dll)
//   pe_check imports FILE          every imported DLL is part of Windows
//   pe_check layout FILE BASE      no time stamps, this preferred image base,
//                                  and relocatable (DYNAMIC_BASE with relocations)
//
// Prints what it read, then each failure; exits 0 only when nothing failed.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Failures come in two strengths. A wrong value goes through fail(), which counts it and lets the
// checks go on, so one run can report several; main turns the count into the exit status. A file
// whose structure cannot be followed goes through malformed(), which ends the process, because
// later offsets would be computed from bad ones.
int g_failures = 0;

void fail(const std::string& what) {
  std::printf("FAIL: %s\n", what.c_str());
  ++g_failures;
}

// Never returns, so offset_of() and read() can hand back plain values and their callers need no
// error test.
[[noreturn]] void malformed(const char* what) {
  std::printf("FAIL: malformed PE file: %s\n", what);
  std::exit(1);
}

constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kFileDll = 0x2000;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::uint16_t kDllDynamicBase = 0x0040;
constexpr std::uint32_t kSectionExecute = 0x20000000;
// The values are fixed indexes into the optional header's data directory array, so they cannot be
// renumbered.
enum Directory { kExport = 0, kImport = 1, kBaseReloc = 5, kDebug = 6, kDelayImport = 13 };

// rva is the section's place in the loaded image, raw_offset its place in the file. The two
// differ, which is why offset_of() exists.
struct Section {
  std::string name;
  std::uint32_t rva, virtual_size, raw_offset, raw_size, characteristics;
};

// The zero defaults matter: a directory the header does not list stays 0, 0, and the checks read
// that as absent.
struct DataDirectory {
  std::uint32_t rva = 0, size = 0;
};

// Holds the whole file in memory and parses the headers once, in the constructor. u16, u32 and u64
// take file offsets, while the _at readers take image addresses (RVAs) and translate them first;
// passing one kind to the other reads the wrong bytes.
class PeFile {
 public:
  explicit PeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::printf("FAIL: cannot open %s\n", path);
      std::exit(1);
    }
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // 0x40 is the length of the DOS header, whose last field, at 0x3C, locates the PE signature.
    // The size test comes first so that the two byte reads stay in range.
    if (bytes_.size() < 0x40 || bytes_[0] != 'M' || bytes_[1] != 'Z') malformed("no MZ header");
    const std::uint32_t pe = u32(0x3C);
    // The bytes "PE", 0, 0 read as a little-endian number.
    if (u32(pe) != 0x00004550) malformed("no PE signature");
    const std::size_t coff = pe + 4;
    machine = u16(coff);
    const std::uint16_t sections = u16(coff + 2);
    time_date_stamp = u32(coff + 4);
    const std::uint16_t optional_size = u16(coff + 16);
    characteristics = u16(coff + 18);
    const std::size_t opt = coff + 20;
    magic = u16(opt);
    if (magic != kMagicPe32Plus) return;  // the caller reports it; nothing below applies
    // These offsets hold for PE32+ only. PE32 keeps a 4-byte ImageBase at 28 and its directory
    // count at 92, hence the return above.
    image_base = u64(opt + 24);
    dll_characteristics = u16(opt + 70);
    const std::uint32_t directories = u32(opt + 108);
    // The count comes from the file, so the limit of 16 keeps the writes inside directory_. The
    // import directory (d = 1) has its address at opt + 120 and its size at opt + 124.
    for (std::uint32_t d = 0; d < directories && d < 16; ++d)
      directory_[d] = {u32(opt + 112 + 8 * d), u32(opt + 116 + 8 * d)};
    // The section table starts where the optional header ends, and that length varies with the
    // number of directories, so it is taken from the COFF header.
    const std::size_t table = opt + optional_size;
    for (std::uint16_t s = 0; s < sections; ++s) {
      const std::size_t h = table + 40u * s;
      Section section;
      // A name that fills all 8 bytes has no terminating zero; the limit ends it.
      section.name = cstring_at(h, 8);
      section.virtual_size = u32(h + 8);
      section.rva = u32(h + 12);
      section.raw_size = u32(h + 16);
      section.raw_offset = u32(h + 20);
      section.characteristics = u32(h + 36);
      sections_.push_back(section);
    }
  }

  std::uint16_t machine = 0, characteristics = 0, magic = 0, dll_characteristics = 0;
  std::uint32_t time_date_stamp = 0;
  std::uint64_t image_base = 0;

  DataDirectory directory(Directory d) const { return directory_[d]; }

  const Section* section_of(std::uint32_t rva) const {
    // Either size can be the larger: memory may extend past the file data with zeros, and file
    // data may be padded for alignment. An address in the headers or in a gap gives null.
    for (const Section& s : sections_)
      if (rva >= s.rva && rva < s.rva + std::max(s.virtual_size, s.raw_size)) return &s;
    return nullptr;
  }

  std::size_t offset_of(std::uint32_t rva) const {
    const Section* s = section_of(rva);
    // An address past raw_size exists only in memory and has no bytes to read. With rva 0x1000,
    // raw_offset 0x400 and raw_size 0x200, address 0x1010 maps to 0x410, while 0x1200 is
    // malformed.
    if (!s || rva - s->rva >= s->raw_size) malformed("an address outside the file's sections");
    return s->raw_offset + (rva - s->rva);
  }

  std::uint16_t u16(std::size_t off) const { return static_cast<std::uint16_t>(read(off, 2)); }
  std::uint32_t u32(std::size_t off) const { return static_cast<std::uint32_t>(read(off, 4)); }
  std::uint64_t u64(std::size_t off) const { return read(off, 8); }
  std::uint16_t u16_at(std::uint32_t rva) const { return u16(offset_of(rva)); }
  std::uint32_t u32_at(std::uint32_t rva) const { return u32(offset_of(rva)); }
  std::string string_at(std::uint32_t rva) const { return cstring_at(offset_of(rva), 512); }

 private:
  std::uint64_t read(std::size_t off, int size) const {
    if (off + size > bytes_.size()) malformed("a read past the end of the file");
    std::uint64_t v = 0;
    // Goes from the last byte to the first, so the value is little-endian whatever the build
    // machine is: bytes 64 86 give 0x86, then 0x8664.
    for (int i = size - 1; i >= 0; --i) v = v << 8 | bytes_[off + i];
    return v;
  }
  // Unlike read(), stops quietly at the limit or at the end of the file.
  std::string cstring_at(std::size_t off, std::size_t limit) const {
    std::string s;
    for (std::size_t i = 0; i < limit && off + i < bytes_.size() && bytes_[off + i]; ++i)
      s += static_cast<char>(bytes_[off + i]);
    return s;
  }

  std::vector<unsigned char> bytes_;
  DataDirectory directory_[16];
  std::vector<Section> sections_;
};

std::string hex(std::uint64_t v) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, v);
  return buffer;
}

void require_pe32_plus_dll(const PeFile& pe) {
  if (pe.machine != kMachineAmd64) fail("machine " + hex(pe.machine) + ", want AMD64 0x8664");
  // The constructor stopped early for any other magic, leaving directories and sections empty, so
  // going on would only report false absences. The other two mismatches do not hinder reading and
  // are just counted.
  if (pe.magic != kMagicPe32Plus) {
    fail("optional header magic " + hex(pe.magic) + ", want PE32+ 0x20b");
    std::exit(1);
  }
  if (!(pe.characteristics & kFileDll)) fail("IMAGE_FILE_DLL is not set");
}

// Tables of these must be in name order, not ordinal order, because check_exports compares them
// with the file's name table by position.
struct ExpectedExport {
  const char* name;
  std::uint32_t ordinal;
};
// count must equal the length of exports; check_exports uses it as the bound when indexing.
struct ExpectedModule {
  const char* module;
  const ExpectedExport* exports;
  std::uint32_t count;
};
// kovra.def: LIBRARY "KOVRA.dll", generx_ @1, teststat_ @2 and nothing else;
// kovra_batch.def: LIBRARY "KOVRA_BATCH.dll", teststat_batch_ @1,
// teststat_work_ @2, teststat_flip_ @3 (the name table is sorted by name).
constexpr ExpectedExport kKovraExports[] = {{"generx_", 1}, {"teststat_", 2}};
constexpr ExpectedExport kBatchExports[] = {
    {"teststat_batch_", 1}, {"teststat_flip_", 3}, {"teststat_work_", 2}};
constexpr ExpectedModule kModules[] = {
    {"KOVRA.dll", kKovraExports, 2},
    {"KOVRA_BATCH.dll", kBatchExports, 3},
};

// The module a DLL must be, by its file name.
const ExpectedModule* expected_module(const std::string& path) {
  // Accepts both separators. The comparison is case-sensitive: out/KOVRA.dll is known,
  // out/kovra.dll is not.
  const std::size_t slash = path.find_last_of("/\\");
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  for (const ExpectedModule& m : kModules)
    if (file == m.module) return &m;
  return nullptr;
}

// The export directory is exactly the .def's. The name table is sorted (the
// loader binary-searches it) and each name's ordinal index points at a code
// address, not a forwarder string.
void check_exports(const PeFile& pe, const ExpectedModule& want) {
  const std::uint32_t count = want.count;

  const DataDirectory dir = pe.directory(kExport);
  // 40 bytes is the full export directory, whose last field, at 36, is read below.
  if (dir.rva == 0 || dir.size < 40) {
    fail("no export directory");
    return;
  }
  const std::string module = pe.string_at(pe.u32_at(dir.rva + 12));
  const std::uint32_t stamp = pe.u32_at(dir.rva + 4);
  const std::uint32_t base = pe.u32_at(dir.rva + 16);
  const std::uint32_t functions = pe.u32_at(dir.rva + 20);
  const std::uint32_t names = pe.u32_at(dir.rva + 24);
  const std::uint32_t function_table = pe.u32_at(dir.rva + 28);
  const std::uint32_t name_table = pe.u32_at(dir.rva + 32);
  const std::uint32_t ordinal_table = pe.u32_at(dir.rva + 36);
  std::printf("module %s, ordinal base %u, %u functions, %u names\n", module.c_str(), base,
              functions, names);

  if (module != want.module)
    fail("module name \"" + module + "\", want \"" + want.module + "\"");
  if (base != 1) fail("ordinal base " + std::to_string(base) + ", want 1");
  if (functions != count)
    fail(std::to_string(functions) + " exported functions, want " + std::to_string(count));
  if (names != count) fail(std::to_string(names) + " exported names, want " + std::to_string(count));
  if (stamp != 0) fail("export directory time stamp " + hex(stamp) + ", want 0");

  std::vector<std::uint32_t> addresses;
  // The cap of 64 bounds the work when the count is corrupt; such a count has already been
  // reported as a mismatch.
  for (std::uint32_t f = 0; f < functions && f < 64; ++f)
    addresses.push_back(pe.u32_at(function_table + 4 * f));

  std::string previous;
  for (std::uint32_t i = 0; i < names && i < 64; ++i) {
    const std::string name = pe.string_at(pe.u32_at(name_table + 4 * i));
    // The table holds zero-based indexes into the function table, not ordinals. For teststat_flip_
    // the index is 2, so its ordinal is 1 + 2 = 3 and its address is addresses[2].
    const std::uint16_t index = pe.u16_at(ordinal_table + 2 * i);
    const std::uint32_t ordinal = base + index;
    const std::uint32_t rva = index < addresses.size() ? addresses[index] : 0;
    std::printf("  @%u %s rva %s\n", ordinal, name.c_str(), hex(rva).c_str());
    // Strict order, so a repeated name fails too.
    if (i > 0 && !(previous < name)) fail("names not in ascending order at \"" + name + "\"");
    previous = name;
    // Surplus names are printed but not compared, since want.exports ends at count.
    if (i < count) {
      if (name != want.exports[i].name)
        fail("name " + std::to_string(i) + " is \"" + name + "\", want \"" + want.exports[i].name + "\"");
      if (ordinal != want.exports[i].ordinal)
        fail(name + " at ordinal " + std::to_string(ordinal) + ", want " +
             std::to_string(want.exports[i].ordinal));
    }
  }
  for (std::uint32_t f = 0; f < addresses.size(); ++f) {
    const std::uint32_t rva = addresses[f];
    const std::string which = "ordinal " + std::to_string(base + f);
    // The PE format marks a forwarder by an address inside the export directory itself, where it
    // points at a string instead of code.
    if (rva >= dir.rva && rva < dir.rva + dir.size) {
      fail(which + " is a forwarder");
      continue;
    }
    // Uses section_of, not offset_of, so that a bad address, such as the 0 of an unused ordinal,
    // is one counted failure and not the end of the run.
    const Section* s = pe.section_of(rva);
    if (!s || !(s->characteristics & kSectionExecute)) fail(which + " is not in a code section");
  }
  for (std::size_t f = 1; f < addresses.size(); ++f)
    if (std::find(addresses.begin(), addresses.begin() + f, addresses[f]) != addresses.begin() + f)
      fail("two ordinals have the same address");
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// KERNEL32 and the C runtime (the system msvcrt.dll, or the universal CRT
// and its api-ms-win-crt-* API sets); never the compiler's own runtime DLLs
// (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll), which a
// Windows machine does not have.
bool is_system_dll(const std::string& name) {
  const std::string n = lower(name);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  return n == "kernel32.dll" || n == "msvcrt.dll" || n == "ucrtbase.dll" ||
         (n.rfind("api-ms-win-crt-", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".dll");
}

void check_imports(const PeFile& pe) {
  std::vector<std::string> imported;
  const DataDirectory dir = pe.directory(kImport);
  // The condition tests the directory, not d: without an import directory the loop is skipped,
  // otherwise it runs to the empty descriptor that ends the table. Descriptors are 20 bytes, with
  // the DLL name's address at 12.
  for (std::uint32_t d = dir.rva; dir.rva != 0; d += 20) {
    const std::uint32_t name = pe.u32_at(d + 12);
    if (name == 0 && pe.u32_at(d) == 0 && pe.u32_at(d + 16) == 0) break;
    imported.push_back(pe.string_at(name));
  }
  const DataDirectory delay = pe.directory(kDelayImport);
  for (std::uint32_t d = delay.rva; delay.rva != 0; d += 32) {
    const std::uint32_t name = pe.u32_at(d + 4);
    if (name == 0) break;
    // The suffix keeps the name from matching is_system_dll or counting as KERNEL32, so a
    // delay-loaded import adds two failures, here and in the loop below.
    imported.push_back(pe.string_at(name) + " (delay-loaded)");
    fail("delay-loaded import " + pe.string_at(name));
  }
  bool kernel32 = false;
  for (const std::string& name : imported) {
    std::printf("  imports %s\n", name.c_str());
    if (lower(name) == "kernel32.dll") kernel32 = true;
    if (!is_system_dll(name)) fail("imports " + name + ", which is not part of Windows");
  }
  if (!kernel32) fail("no import of KERNEL32.dll");
}

void check_layout(const PeFile& pe, std::uint64_t expected_base) {
  std::printf("TimeDateStamp %s, ImageBase %s, DllCharacteristics %s\n",
              hex(pe.time_date_stamp).c_str(), hex(pe.image_base).c_str(),
              hex(pe.dll_characteristics).c_str());
  if (pe.time_date_stamp != 0) fail("COFF TimeDateStamp " + hex(pe.time_date_stamp) + ", want 0");
  if (pe.image_base != expected_base)
    fail("ImageBase " + hex(pe.image_base) + ", want " + hex(expected_base));
  if (!(pe.dll_characteristics & kDllDynamicBase)) fail("DYNAMIC_BASE is not set");
  // DYNAMIC_BASE only permits the loader to move the image; relocations tell it which absolute
  // addresses to patch, so both are checked.
  if (pe.directory(kBaseReloc).size == 0) fail("no base relocations: the DLL cannot be moved");
  // A debug directory carries its own time stamps.
  const DataDirectory debug = pe.directory(kDebug);
  // Entries are 28 bytes and only whole ones are read: a size of 84 gives d = 0, 28 and 56.
  for (std::uint32_t d = 0; debug.rva != 0 && d + 28 <= debug.size; d += 28) {
    const std::uint32_t stamp = pe.u32_at(debug.rva + d + 4);
    if (stamp != 0) fail("debug directory time stamp " + hex(stamp));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string mode = argc >= 3 ? argv[1] : "";
  // With too few arguments mode is empty and ends here too. Exit 2 keeps a wrong command line
  // apart from a failed check, which exits 1.
  if (!((mode == "exports" || mode == "imports") && argc == 3) && !(mode == "layout" && argc == 4)) {
    std::printf("usage: pe_check exports|imports FILE | pe_check layout FILE IMAGE_BASE\n");
    return 2;
  }
  const PeFile pe(argv[2]);
  // Must come before the modes, which rely on the directories and sections being filled in.
  require_pe32_plus_dll(pe);
  if (mode == "exports") {
    const ExpectedModule* want = expected_module(argv[2]);
    if (!want) fail(std::string("no export table is known for ") + argv[2]);
    else check_exports(pe, *want);
  }
  if (mode == "imports") check_imports(pe);
  // Base 0 lets the prefix choose the radix: 0x10000 is hexadecimal, while 10000 is decimal.
  if (mode == "layout") check_layout(pe, std::strtoull(argv[3], nullptr, 0));
  if (g_failures) std::printf("%s: %d failure(s)\n", argv[2], g_failures);
  return g_failures ? 1 : 0;
}
