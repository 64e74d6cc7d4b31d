// The dynamic section of a built ELF shared object, read from the file: the
// symbols it defines for others, the libraries it needs, its SONAME.
#pragma once

#include <elf.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace kovra_test {

// Holds copies of the names, so it outlives the file image. The set merges a name listed twice,
// needed keeps the section's order, and soname stays empty without a DT_SONAME entry.
struct DynamicSection {
  std::set<std::string> defined_symbols;
  std::vector<std::string> needed;
  std::string soname;
};

inline DynamicSection read_dynamic_section(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> image((std::istreambuf_iterator<char>(file)), {});
  DynamicSection result;
  // A file that cannot be opened gives an empty image, so it returns the same empty result as one
  // too short for a header.
  if (image.size() < sizeof(Elf64_Ehdr)) return result;
  const auto* ehdr = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + ehdr->e_shoff);
  for (int i = 0; i < ehdr->e_shnum; ++i) {
    const Elf64_Shdr& sec = sections[i];
    // For both section types used below, sh_link is the index of the string table that their name
    // offsets count from.
    const char* strtab = image.data() + sections[sec.sh_link].sh_offset;
    if (sec.sh_type == SHT_DYNSYM) {
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(image.data() + sec.sh_offset);
      // Undefined entries are imports and local ones are invisible to other objects; weak
      // definitions are kept.
      for (std::size_t k = 0; k < sec.sh_size / sizeof(Elf64_Sym); ++k)
        if (syms[k].st_shndx != SHN_UNDEF && ELF64_ST_BIND(syms[k].st_info) != STB_LOCAL)
          result.defined_symbols.insert(strtab + syms[k].st_name);
    } else if (sec.sh_type == SHT_DYNAMIC) {
      const auto* dyn = reinterpret_cast<const Elf64_Dyn*>(image.data() + sec.sh_offset);
      for (std::size_t k = 0; k < sec.sh_size / sizeof(Elf64_Dyn); ++k) {
        if (dyn[k].d_tag == DT_NEEDED) result.needed.emplace_back(strtab + dyn[k].d_un.d_val);
        if (dyn[k].d_tag == DT_SONAME) result.soname = strtab + dyn[k].d_un.d_val;
      }
    }
  }
  return result;
}

}  // namespace kovra_test
