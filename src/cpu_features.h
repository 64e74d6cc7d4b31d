// What the processor and the operating system allow, and the code paths that
// follow from it: the Path enum and its support test, generated from the
// instruction-set list (isa_registry.h). Shared by the module and the batch
// library; it knows nothing of the kernels.
#pragma once

// Everything but the per-instruction-set units runs before dispatch, on any
// x86-64 CPU. A stray -march=native or -mavx here would ship a module that
// faults on an older processor, so it breaks the build instead.
#if !defined(KOVRA_ISA_UNIT) && (defined(__AVX__) || defined(__FMA__))
#error "baseline units must be built for plain x86-64 (no -mavx, -mfma or -march=native)"
#endif

#include <array>
#include <cstddef>
#include <cstdint>

#include "isa_registry.h"

namespace kovra {

// Code paths: the portable reference, then the instruction sets in the
// registry's order (the order of what they need).
#define KOVRA_PATH_ENUMERATOR(path, tuning, feature, flags) path,
enum class Path : int { scalar, KOVRA_ISA_LIST(KOVRA_PATH_ENUMERATOR) count };
#undef KOVRA_PATH_ENUMERATOR

constexpr int kPathCount = static_cast<int>(Path::count);

// Every path, in the enum's order.
constexpr std::array<Path, kPathCount> all_paths() {
  std::array<Path, kPathCount> paths{};
  for (int i = 0; i < kPathCount; ++i) paths[i] = static_cast<Path>(i);
  return paths;
}

const char* path_name(Path path);

// What the processor and the operating system together allow.
struct CpuFeatures {
  bool sse2 = false;
  bool avx2 = false;     // AVX2 with YMM state enabled by the OS
  bool avx512f = false;  // AVX-512F with ZMM and opmask state enabled by the OS
  // 512-bit operations run at full width rather than in two 256-bit halves:
  // AMD family 1Ah (Zen 5), the one such processor measured. Only CPUID's
  // family number tells it, so only the ELF libraries' resolvers, which run
  // CPUID once at load, know it; the DLLs leave it false.
  bool avx512_full_width = false;
};

// The sizes of the data caches, in bytes: L1d and L2 of one core, L3 as the
// processor reports it; 0 where it reports nothing.
struct CacheSizes {
  std::int64_t l1d = 0, l2 = 0, l3 = 0;
};

CpuFeatures detect_cpu_features();
CacheSizes detect_cache_sizes();
// The same, from the registers cpuid returns for a leaf and sub-leaf: the
// tests feed it other processors' registers.
struct CpuidRegisters {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};
using CpuidFunction = CpuidRegisters (*)(unsigned leaf, unsigned sub);
CacheSizes detect_cache_sizes(CpuidFunction cpuid);

// Whether a processor with these features runs a path: the registry's
// feature field of each instruction set.
constexpr bool path_supported(Path path, CpuFeatures cpu) {
#define KOVRA_PATH_FEATURE(path, tuning, feature, flags) cpu.feature,
  const bool supported[] = {true, KOVRA_ISA_LIST(KOVRA_PATH_FEATURE)};
#undef KOVRA_PATH_FEATURE
  static_assert(sizeof supported / sizeof supported[0] == kPathCount);
  return supported[static_cast<int>(path)];
}

#if defined(_WIN32)
// What the DLLs' dispatchers go by on each call, inlined into them: libgcc's
// CPU model, which its start-up code fills once per process (no CPUID per
// call). The model keeps the vendor and a processor type, not the family
// number, so the DLLs do not make the full-width choice; nor do they read the
// cache sizes on every call (isa.h).
inline CpuFeatures runtime_cpu_features() {
  CpuFeatures cpu;
  cpu.sse2 = true;  // x86-64 baseline
  cpu.avx2 = __builtin_cpu_supports("avx2");
  cpu.avx512f = __builtin_cpu_supports("avx512f");
  return cpu;
}
#endif

// The first path of a preference list (fastest first, ending with
// Path::scalar, which every processor runs) that this processor has.
template <std::size_t N>
constexpr Path first_supported(const Path (&preference)[N], CpuFeatures cpu) {
  static_assert(N > 0);
  std::size_t i = 0;
  while (i + 1 < N && !path_supported(preference[i], cpu)) ++i;
  return preference[i];
}

}  // namespace kovra
