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

constexpr TeststatByL2Class kReferenceTeststat =
    per_l2_class([](auto) { return TeststatKernel{teststat_reference}; });

struct PathEntry {
  const TeststatByL2Class* teststat;  // one kernel per L2 class
  GenerxKernel generx;
};

// Indexed by Path: the reference, then each registry entry's kernels.
#define KOVRA_PATH_ENTRY(isa, tuning, feature, flags) PathEntry{&isa::kTeststat, isa::generx},
constexpr PathEntry kPaths[] = {
    {&kReferenceTeststat, generx_reference},
    KOVRA_ISA_LIST(KOVRA_PATH_ENTRY)
};
#undef KOVRA_PATH_ENTRY
static_assert(sizeof kPaths / sizeof kPaths[0] == kPathCount);

// Fastest first, as measured by bench/ on the machines we have. On Zen 4 the
// 512-bit units are double-pumped, so the wider path wins only where it saves
// instructions rather than arithmetic.
constexpr Path kTeststatPreference[] = {Path::avx512, Path::avx2, Path::sse2, Path::scalar};
constexpr Path kGenerxPreference[] = {Path::avx2, Path::avx512, Path::sse2, Path::scalar};
static_assert(names_every_path_once(kTeststatPreference));
static_assert(names_every_path_once(kGenerxPreference));

// generx_'s variant for processors that run 512-bit operations at full width
// (measured on Zen 5, an EPYC of family 1Ah model 2): it needs both
// instruction sets it is made of.
bool runs_full_width_generx(CpuFeatures cpu) {
  return cpu.avx512_full_width && cpu.avx512f && cpu.avx2;
}

}  // namespace

Path best_teststat_path(CpuFeatures cpu) { return first_supported(kTeststatPreference, cpu); }
Path best_generx_path(CpuFeatures cpu) { return first_supported(kGenerxPreference, cpu); }
Path generx_call_path(CpuFeatures cpu, std::int64_t m, std::int64_t q) {
  if (runs_full_width_generx(cpu))
    return tuning::full_width_generx_runs_avx512(m, q) ? Path::avx512 : Path::avx2;
  return best_generx_path(cpu);
}

TeststatKernel teststat_kernel(Path path, int l2_class) {
  return (*kPaths[static_cast<int>(path)].teststat)[l2_class];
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

namespace kovra {
namespace {

TeststatKernel choose_teststat(CpuFeatures cpu, int l2_class) {
  return teststat_kernel(best_teststat_path(cpu), l2_class);
}
GenerxKernel choose_generx(CpuFeatures cpu, int) { return best_generx_kernel(cpu); }

}  // namespace

// The DLL reads no cache sizes: a call takes the class of an unknown L2.
KOVRA_DISPATCHED(double, teststat_dispatch,
                 (const double* x, std::int32_t n, std::int32_t p, const double* e), (x, n, p, e),
                 kovra_resolve_teststat, choose_teststat, unknown_l2_class)
KOVRA_DISPATCHED(void, generx_dispatch,
                 (const double* z, const double* w, const double* base, std::int32_t m,
                  std::int32_t q, double* out),
                 (z, w, base, m, q, out), kovra_resolve_generx, choose_generx, unknown_l2_class)

}  // namespace kovra
