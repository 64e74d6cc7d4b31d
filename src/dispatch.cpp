// Run-time choice of code path: the one place that knows which kernels exist
// and which is fastest for each routine (what the processor allows, and what
// each path needs of it, is read in cpu_features.cpp).
#include <utility>

#include "kernels.h"

namespace kovra {

// Both kernels give the reference's bits, so the choice is only one of speed
// (the measurements are at tuning::kFullWidthAvx512FromWindow).
void full_width::generx(const double* z, const double* w, const double* base, std::int32_t m,
                        std::int32_t q, double* out) {
  if (tuning::full_width_generx_runs_avx512(m, q)) return avx512::generx(z, w, base, m, q, out);
  avx2::generx(z, w, base, m, q, out);
}

namespace {

// A path's teststat kernels, one per L2 class; the same kernel in every class
// where the path does not prefetch.
struct TeststatKernels {
  TeststatKernel by_l2_class[tuning::kL2Classes];
};
template <std::size_t... C>
constexpr TeststatKernels same_in_every_class(TeststatKernel k, std::index_sequence<C...>) {
  return {{(static_cast<void>(C), k)...}};
}
#define KOVRA_CLASSED(isa) \
  TeststatKernels{{isa::teststat<0>, isa::teststat<1>, isa::teststat<2>, isa::teststat<3>}}
static_assert(tuning::kL2Classes == 4, "KOVRA_CLASSED lists every class");

struct PathEntry {
  const char* name;
  TeststatKernels teststat;
  GenerxKernel generx;
};

// Indexed by Path.
constexpr PathEntry kPaths[] = {
    {"scalar",
     same_in_every_class(teststat_reference, std::make_index_sequence<tuning::kL2Classes>()),
     generx_reference},
    {"sse2", same_in_every_class(sse2::teststat, std::make_index_sequence<tuning::kL2Classes>()),
     sse2::generx},
    {"avx2", KOVRA_CLASSED(avx2), avx2::generx},
    {"avx512", KOVRA_CLASSED(avx512), avx512::generx},
};
#undef KOVRA_CLASSED
static_assert(sizeof kPaths / sizeof kPaths[0] == static_cast<int>(Path::count));

// Fastest first, as measured by bench/ on the machines we have. On Zen 4 the
// 512-bit units are double-pumped, so the wider path wins only where it saves
// instructions rather than arithmetic.
constexpr Path kTeststatPreference[] = {Path::avx512, Path::avx2, Path::sse2, Path::scalar};
constexpr Path kGenerxPreference[] = {Path::avx2, Path::avx512, Path::sse2, Path::scalar};

// generx_'s variant for processors that run 512-bit operations at full width
// (measured on Zen 5, an EPYC of family 1Ah model 2): it needs both
// instruction sets it is made of.
bool runs_full_width_generx(CpuFeatures cpu) {
  return cpu.avx512_full_width && cpu.avx512f && cpu.avx2;
}

}  // namespace

const char* path_name(Path path) { return kPaths[static_cast<int>(path)].name; }

Path best_teststat_path(CpuFeatures cpu) { return first_supported(kTeststatPreference, cpu); }
Path best_generx_path(CpuFeatures cpu) { return first_supported(kGenerxPreference, cpu); }
Path generx_call_path(CpuFeatures cpu, std::int64_t m, std::int64_t q) {
  if (runs_full_width_generx(cpu))
    return tuning::full_width_generx_runs_avx512(m, q) ? Path::avx512 : Path::avx2;
  return best_generx_path(cpu);
}

TeststatKernel teststat_kernel(Path path, int l2_class) {
  return kPaths[static_cast<int>(path)].teststat.by_l2_class[l2_class];
}
GenerxKernel generx_kernel(Path path) { return kPaths[static_cast<int>(path)].generx; }

TeststatKernel best_teststat_kernel(CpuFeatures cpu, CacheSizes caches) {
  return teststat_kernel(best_teststat_path(cpu), tuning::l2_class(caches.l2));
}
GenerxKernel best_generx_kernel(CpuFeatures cpu) {
  if (runs_full_width_generx(cpu)) return full_width::generx;
  return generx_kernel(best_generx_path(cpu));
}

}  // namespace kovra

#if defined(__ELF__)

// ELF: the dispatched kernels are IFUNC symbols. The dynamic loader runs each
// resolver once, while it relocates the module (it is linked with -z now), and
// writes the chosen address into the read-only-after-relocation GOT. No call
// pays for CPUID, and the module holds no mutable state of its own.
extern "C" {
__attribute__((used)) kovra::TeststatKernel kovra_resolve_teststat() {
  return kovra::best_teststat_kernel(kovra::detect_cpu_features(), kovra::detect_cache_sizes());
}
__attribute__((used)) kovra::GenerxKernel kovra_resolve_generx() {
  return kovra::best_generx_kernel(kovra::detect_cpu_features());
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
// virtual machine), so the cache class is the one for an unknown L2.
namespace kovra {

double teststat_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e) {
  return best_teststat_kernel(runtime_cpu_features(), CacheSizes{})(x, n, p, e);
}
void generx_dispatch(const double* z, const double* w, const double* base, std::int32_t m,
                     std::int32_t q, double* out) {
  best_generx_kernel(runtime_cpu_features())(z, w, base, m, q, out);
}
}  // namespace kovra

#endif
