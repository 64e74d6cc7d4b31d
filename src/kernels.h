// Internal interface between the exported routines, the kernels and the
// dispatcher. Not installed; the tests include it to reach every path.
#pragma once

// Everything but the isa_*.cpp units runs before dispatch, on any x86-64 CPU.
// A stray -march=native or -mavx here would ship a module that faults on an
// older processor, so it breaks the build instead.
#if !defined(KOVRA_ISA_UNIT) && (defined(__AVX__) || defined(__FMA__))
#error "baseline units must be built for plain x86-64 (no -mavx, -mfma or -march=native)"
#endif

#include <cstddef>
#include <cstdint>

#include "tuning.h"

namespace kovra {

// A teststat kernel computes the statistic for n >= 2 (p may be anything).
using TeststatKernel = double (*)(const double* x, std::int32_t n, std::int32_t p,
                                  const double* e);
// A generx kernel fills out[0..m) for m >= 1 (q may be anything).
using GenerxKernel = void (*)(const double* z, const double* w, const double* base,
                              std::int32_t m, std::int32_t q, double* out);

// The portable scalar references: the summation orders written out plainly.
double teststat_reference(const double* x, std::int32_t n, std::int32_t p, const double* e);
void generx_reference(const double* z, const double* w, const double* base, std::int32_t m,
                      std::int32_t q, double* out);

// One namespace per instruction set, each built in its own unit with only its
// own -m flags. Every kernel returns the reference's bits. The paths that
// prefetch have one teststat kernel per L2 class (tuning.h), each with its
// class's thresholds as constants.
namespace sse2 {
double teststat(const double* x, std::int32_t n, std::int32_t p, const double* e);
void generx(const double* z, const double* w, const double* base, std::int32_t m, std::int32_t q,
            double* out);
}  // namespace sse2
#define KOVRA_DECLARE_CLASSED_ISA(isa)                                                       \
  namespace isa {                                                                           \
  template <int kL2Class>                                                                   \
  double teststat(const double* x, std::int32_t n, std::int32_t p, const double* e);       \
  void generx(const double* z, const double* w, const double* base, std::int32_t m,         \
              std::int32_t q, double* out);                                                 \
  }
KOVRA_DECLARE_CLASSED_ISA(avx2)
KOVRA_DECLARE_CLASSED_ISA(avx512)
#undef KOVRA_DECLARE_CLASSED_ISA

// generx_ on a processor that runs 512-bit operations at full width: AVX-512
// or AVX2 by the shape of the call (tuning::full_width_generx_runs_avx512).
// It needs both instruction sets.
namespace full_width {
void generx(const double* z, const double* w, const double* base, std::int32_t m, std::int32_t q,
            double* out);
}

// Code paths: the instruction sets, in the order of what they need.
enum class Path : int { scalar, sse2, avx2, avx512, count };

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
bool path_supported(Path path, CpuFeatures cpu);
#if defined(_WIN32)
// What the DLLs' dispatchers go by on each call, inlined into them: libgcc's
// CPU model, which its start-up code fills once per process (no CPUID per
// call). The model keeps the vendor and a processor type, not the family
// number, so the DLLs do not make the full-width choice; nor do they read the
// cache sizes (tuning::kL2ClassUnknown).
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
Path first_supported(const Path (&preference)[N], CpuFeatures cpu) {
  static_assert(N > 0);
  std::size_t i = 0;
  while (i + 1 < N && !path_supported(preference[i], cpu)) ++i;
  return preference[i];
}

// The instruction set each routine runs on a processor with these features.
Path best_teststat_path(CpuFeatures cpu);
Path best_generx_path(CpuFeatures cpu);
// The instruction set a generx_ call of m outputs and q weights runs on: the
// path above, or on a full-width processor the one its variant picks.
Path generx_call_path(CpuFeatures cpu, std::int64_t m, std::int64_t q);

// Each path's kernel; teststat's for one L2 class (tuning::l2_class), which
// changes nothing on the paths that do not prefetch.
TeststatKernel teststat_kernel(Path path, int l2_class = tuning::kL2ClassUnknown);
GenerxKernel generx_kernel(Path path);
// What each routine's resolver picks: the kernel of the best path, for the
// cache class of these sizes; for generx_ on a full-width processor, its
// variant.
TeststatKernel best_teststat_kernel(CpuFeatures cpu, CacheSizes caches);
GenerxKernel best_generx_kernel(CpuFeatures cpu);

// The kernels the exported routines call; resolved once per process.
double teststat_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e);
void generx_dispatch(const double* z, const double* w, const double* base, std::int32_t m,
                     std::int32_t q, double* out);

}  // namespace kovra
