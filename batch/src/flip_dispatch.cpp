// Run-time choice of teststat_flip_'s path, and of the Gram panels' height,
// on the module's detection of the processor's features and cache sizes (as
// teststat_work_'s dispatcher does).
#include "flip_kernels.h"

namespace kovra::flip {
namespace {

// Indexed by Path.
const FlipIsa* const kIsas[] = {&kReferenceIsa, &sse2::kFlipIsa, &avx2::kFlipIsa,
                                &avx512::kFlipIsa};
static_assert(sizeof kIsas / sizeof kIsas[0] == static_cast<int>(Path::count));

}  // namespace

const FlipIsa& flip_isa(Path path) { return *kIsas[static_cast<int>(path)]; }

}  // namespace kovra::flip

#if defined(__ELF__)

namespace kovra::flip {
namespace {

using FlipEntry = void (*)(const double*, std::int32_t, std::int32_t, const double*,
                           std::uint64_t, std::uint64_t, std::int32_t, double*, std::int32_t,
                           double*, std::int32_t);

template <int kPath, int kClass>
void entry(const double* x, std::int32_t n, std::int32_t p, const double* e, std::uint64_t seed,
           std::uint64_t first, std::int32_t b, double* stat, std::int32_t threads, double* work,
           std::int32_t lwork) {
  const work::WorkIsa& gram = work::work_isa(static_cast<Path>(kPath), kClass);
  teststat_flip_with(flip_isa(static_cast<Path>(kPath)), gram,
                     work::panel_rows_for_cache(gram.tuning, tuning::kL2ClassBytes[kClass]), x, n,
                     p, e, seed, first, b, stat, threads, work, lwork);
}

// Indexed by Path, then L2 class.
#define KOVRA_FLIP_ROW(path) {entry<path, 0>, entry<path, 1>, entry<path, 2>, entry<path, 3>}
constexpr FlipEntry kEntries[][tuning::kL2Classes] = {
    KOVRA_FLIP_ROW(0), KOVRA_FLIP_ROW(1), KOVRA_FLIP_ROW(2), KOVRA_FLIP_ROW(3),
};
#undef KOVRA_FLIP_ROW
static_assert(sizeof kEntries / sizeof kEntries[0] == static_cast<int>(Path::count));
static_assert(tuning::kL2Classes == 4);

}  // namespace
}  // namespace kovra::flip

// ELF: an IFUNC symbol, resolved once while the loader relocates the library
// (linked with -z now). No CPUID on any call.
extern "C" __attribute__((used)) kovra::flip::FlipEntry kovra_resolve_teststat_flip() {
  using namespace kovra;
  const Path path = batch::best_batch_path(detect_cpu_features());
  return flip::kEntries[static_cast<int>(path)][tuning::l2_class(detect_cache_sizes().l2)];
}

namespace kovra::flip {
void teststat_flip_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e,
                            std::uint64_t seed, std::uint64_t first, std::int32_t b,
                            double* stat, std::int32_t threads, double* work,
                            std::int32_t lwork)
    __attribute__((ifunc("kovra_resolve_teststat_flip")));
}  // namespace kovra::flip

#else

namespace kovra::flip {

// PE has no IFUNC: the path from libgcc's CPU model (no CPUID), the cache
// sizes with CPUID only on calls that may form Gram panels (p at or above
// the switch), as teststat_work_'s dispatcher does.
void teststat_flip_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e,
                            std::uint64_t seed, std::uint64_t first, std::int32_t b,
                            double* stat, std::int32_t threads, double* work,
                            std::int32_t lwork) {
  const int cls = p < tuning::kWorkMinColumns || n < 2 || b <= 0
                      ? tuning::kL2ClassUnknown
                      : tuning::l2_class(detect_cache_sizes().l2);
  const Path path = batch::best_batch_path(runtime_cpu_features());
  const work::WorkIsa& gram = work::work_isa(path, cls);
  teststat_flip_with(flip_isa(path), gram,
                     work::panel_rows_for_cache(gram.tuning, tuning::kL2ClassBytes[cls]), x, n, p,
                     e, seed, first, b, stat, threads, work, lwork);
}

}  // namespace kovra::flip

#endif
