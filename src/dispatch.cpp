// Run-time choice of code path: the one place that knows which kernels exist
// and which is fastest for each routine (what the processor allows, and what
// each path needs of it, is read in cpu_features.cpp).
#include "kernels.h"

namespace kovra {

// Zen 5 runs 512-bit operations at full width: the AVX-512 generx_ is
// 1.3-1.4x the AVX2 one there while the arrays stay in the caches (m = 10^4
// and 10^5, q = 16 to 1000). Once out reaches the streaming size it is slower
// for short windows (q = 4 and 16, streamed), now slower, now faster from 17
// to 48 weights (0.79-1.25x, by m), and faster from 64 weights on, where the
// arithmetic bounds the call (m = 10^6 to 10^7: 0.99-1.20x at q = 64,
// 1.2-1.4x at q = 128 to 1000; bench/RESULTS.md). Both give the reference's
// bits, so the choice is only one of speed.
void zen5::generx(const double* z, const double* w, const double* base, std::int32_t m,
                  std::int32_t q, double* out) {
  if (zen5_generx_runs_avx512(m, q)) return avx512::generx(z, w, base, m, q, out);
  avx2::generx(z, w, base, m, q, out);
}

namespace {

struct PathEntry {
  const char* name;
  TeststatKernel teststat;
  GenerxKernel generx;
};

// Indexed by Path.
constexpr PathEntry kPaths[] = {
    {"scalar", teststat_reference, generx_reference},
    {"sse2", sse2::teststat, sse2::generx},
    {"avx2", avx2::teststat, avx2::generx},
    {"avx512", avx512::teststat, avx512::generx},
    {"avx512_zen5", avx512::teststat, zen5::generx},
};
static_assert(sizeof kPaths / sizeof kPaths[0] == static_cast<int>(Path::count));

// Fastest first, as measured by bench/ on the machines we have. On Zen 4 the
// 512-bit units are double-pumped, so the wider path wins only where it saves
// instructions rather than arithmetic.
constexpr Path kTeststatPreference[] = {Path::avx512, Path::avx2, Path::sse2, Path::scalar};
constexpr Path kGenerxPreference[] = {Path::avx2, Path::avx512, Path::sse2, Path::scalar};
// AMD family 1Ah (Zen 5), measured on an EPYC of model 2.
constexpr Path kGenerxPreferenceZen5[] = {Path::avx512_zen5, Path::avx2, Path::avx512, Path::sse2,
                                          Path::scalar};

template <std::size_t N>
Path first_supported(const Path (&preference)[N], CpuFeatures cpu) {
  for (Path path : preference)
    if (path_supported(path, cpu)) return path;
  return Path::scalar;
}

}  // namespace

const char* path_name(Path path) { return kPaths[static_cast<int>(path)].name; }

Path best_teststat_path(CpuFeatures cpu) { return first_supported(kTeststatPreference, cpu); }
Path best_generx_path(CpuFeatures cpu) {
  if (cpu.amd && cpu.family == kFamilyZen5) return first_supported(kGenerxPreferenceZen5, cpu);
  return first_supported(kGenerxPreference, cpu);
}

TeststatKernel teststat_kernel(Path path) { return kPaths[static_cast<int>(path)].teststat; }
GenerxKernel generx_kernel(Path path) { return kPaths[static_cast<int>(path)].generx; }

}  // namespace kovra

#if defined(__ELF__)

// ELF: the dispatched kernels are IFUNC symbols. The dynamic loader runs each
// resolver once, while it relocates the module (it is linked with -z now), and
// writes the chosen address into the read-only-after-relocation GOT. No call
// pays for CPUID, and the module holds no mutable state of its own.
extern "C" {
__attribute__((used)) kovra::TeststatKernel kovra_resolve_teststat() {
  return kovra::teststat_kernel(kovra::best_teststat_path(kovra::detect_cpu_features()));
}
__attribute__((used)) kovra::GenerxKernel kovra_resolve_generx() {
  return kovra::generx_kernel(kovra::best_generx_path(kovra::detect_cpu_features()));
}
}

namespace kovra {
double teststat_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e)
    __attribute__((ifunc("kovra_resolve_teststat")));
void generx_dispatch(const double* z, const double* w, const double* base, std::int32_t m,
                     std::int32_t q, double* out) __attribute__((ifunc("kovra_resolve_generx")));
}  // namespace kovra

#else

// PE has no IFUNC: each call reads the few fields of libgcc's CPU model that
// runtime_cpu_features() (kernels.h) turns into features. A CPUID per call
// would cost more than a small call itself (it traps to the hypervisor in a
// virtual machine).
namespace kovra {

double teststat_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e) {
  return teststat_kernel(best_teststat_path(runtime_cpu_features()))(x, n, p, e);
}
void generx_dispatch(const double* z, const double* w, const double* base, std::int32_t m,
                     std::int32_t q, double* out) {
  generx_kernel(best_generx_path(runtime_cpu_features()))(z, w, base, m, q, out);
}
}  // namespace kovra

#endif
