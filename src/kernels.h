// Internal interface between the exported routines, the kernels and the
// dispatcher. Not installed; the tests include it to reach every path.
#pragma once

// Everything but the isa_*.cpp units runs before dispatch, on any x86-64 CPU.
// A stray -march=native or -mavx here would ship a module that faults on an
// older processor, so it breaks the build instead.
#if !defined(KOVRA_ISA_UNIT) && (defined(__AVX__) || defined(__FMA__))
#error "baseline units must be built for plain x86-64 (no -mavx, -mfma or -march=native)"
#endif

#include <cstdint>

namespace kovra {

// A teststat kernel computes the statistic for n >= 2 (p may be anything).
using TeststatKernel = double (*)(const double* x, std::int32_t n, std::int32_t p,
                                  const double* e);
// A generx kernel fills out[0..m) for m >= 1 (q may be anything).
using GenerxKernel = void (*)(const double* z, const double* w, const double* base,
                              std::int32_t m, std::int32_t q, double* out);

// generx_ writes out with non-temporal stores, past the caches, when out is at
// least this large and the window is at most this long (bench/RESULTS.md has
// the measurements): then the time goes to memory traffic, and a plain store
// would first read each line of out for ownership. Below, or with longer
// windows, the arithmetic hides that traffic, and out is better left in the
// cache for the caller, who usually reads it next.
constexpr std::int64_t kGenerxStreamFromBytes = std::int64_t{6} << 20;
constexpr std::int32_t kGenerxStreamMaxWindow = 16;

// On Zen 5 (the avx512_zen5 variant) generx_ runs AVX-512 while out stays
// below the streaming size, and beyond it for windows of at least this many
// weights, where the arithmetic rather than memory bounds the call; AVX2
// otherwise (the measurements are in dispatch.cpp).
constexpr std::int32_t kZen5Avx512FromWindow = 64;
constexpr bool zen5_generx_runs_avx512(std::int64_t m, std::int32_t q) {
  return m * std::int64_t{sizeof(double)} < kGenerxStreamFromBytes || q >= kZen5Avx512FromWindow;
}

// The portable scalar references: the summation orders written out plainly.
double teststat_reference(const double* x, std::int32_t n, std::int32_t p, const double* e);
void generx_reference(const double* z, const double* w, const double* base, std::int32_t m,
                      std::int32_t q, double* out);

// One namespace per instruction set, each built in its own unit with only its
// own -m flags. Every one returns the reference's bits.
#define KOVRA_DECLARE_ISA(isa)                                                              \
  namespace isa {                                                                           \
  double teststat(const double* x, std::int32_t n, std::int32_t p, const double* e);       \
  void generx(const double* z, const double* w, const double* base, std::int32_t m,         \
              std::int32_t q, double* out);                                                 \
  }
KOVRA_DECLARE_ISA(sse2)
KOVRA_DECLARE_ISA(avx2)
KOVRA_DECLARE_ISA(avx512)
#undef KOVRA_DECLARE_ISA

// Per-processor variants, assembled in dispatch.cpp from the kernels above.
namespace zen5 {
void generx(const double* z, const double* w, const double* base, std::int32_t m, std::int32_t q,
            double* out);
}

// Code paths, in the order of the instruction sets they need. avx512_zen5 is
// the AVX-512 path tuned for AMD family 1Ah (Zen 5); it runs correctly on any
// processor with AVX2 and AVX-512F, and is chosen only on that family.
enum class Path : int { scalar, sse2, avx2, avx512, avx512_zen5, count };

const char* path_name(Path path);

// What the processor and the operating system together allow.
struct CpuFeatures {
  bool sse2 = false;
  bool avx2 = false;     // AVX2 with YMM state enabled by the OS
  bool avx512f = false;  // AVX-512F with ZMM and opmask state enabled by the OS
  unsigned family = 0;   // CPUID family (base plus extended), 0 where unknown
  bool amd = false;      // the vendor is AMD
};

// AMD family 1Ah (Zen 5): the family that runs the avx512_zen5 variant.
constexpr unsigned kFamilyZen5 = 0x1A;

CpuFeatures detect_cpu_features();

// Data cache sizes in bytes as CPUID's cache leaves report them (0x8000001D
// on AMD, 4 elsewhere); 0 for a level the processor does not describe. The
// L2 and L3 are the sizes one core sees (L3: the slice its complex shares).
struct CacheSizes { std::int64_t l1d = 0, l2 = 0, l3 = 0; };
CacheSizes detect_cache_sizes();

bool path_supported(Path path, CpuFeatures cpu);
#if defined(_WIN32)
// What the DLLs' dispatchers go by on each call, inlined into them: libgcc's
// CPU model, which its start-up code fills once per process (no CPUID per
// call). The model keeps the vendor and a processor type, not the family
// number. AMD's processors with AVX-512 are family 19h (Zen 4), which GCC
// 12's libgcc names, and family 1Ah (Zen 5) on, which it does not; so an AMD
// processor with AVX-512 that is not family 19h is taken for family 1Ah, and
// the DLLs pick the paths the ELF libraries' resolvers pick on the same
// processor.
inline CpuFeatures runtime_cpu_features() {
  CpuFeatures cpu;
  cpu.sse2 = true;  // x86-64 baseline
  cpu.avx2 = __builtin_cpu_supports("avx2");
  cpu.avx512f = __builtin_cpu_supports("avx512f");
  cpu.amd = __builtin_cpu_is("amd");
  if (cpu.amd && cpu.avx512f && !__builtin_cpu_is("amdfam19h")) cpu.family = kFamilyZen5;
  return cpu;
}
#endif

// The path each routine runs on a processor with these features.
Path best_teststat_path(CpuFeatures cpu);
Path best_generx_path(CpuFeatures cpu);

TeststatKernel teststat_kernel(Path path);
GenerxKernel generx_kernel(Path path);

// The kernels the exported routines call; resolved once per process.
double teststat_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e);
void generx_dispatch(const double* z, const double* w, const double* base, std::int32_t m,
                     std::int32_t q, double* out);

}  // namespace kovra
