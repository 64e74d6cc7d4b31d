// Run-time choice of teststat_flip_'s path, and of the Gram panels' height,
// on the module's detection of the processor's features and cache sizes (as
// teststat_work_'s dispatcher does).
#include "flip_kernels.h"

namespace kovra::flip {
namespace {

// Indexed by Path: the reference, then each registry entry's pieces.
#define KOVRA_FLIP_PIECES(isa, tuning, feature, flags) &isa::kFlipIsa,
const FlipIsa* const kIsas[] = {&kReferenceIsa, KOVRA_ISA_LIST(KOVRA_FLIP_PIECES)};
#undef KOVRA_FLIP_PIECES
static_assert(sizeof kIsas / sizeof kIsas[0] == kPathCount);

// The routine on one path and cache class: teststat_work_'s table of that
// class for the Gram panels, with its panel height.
template <Path kPath, int kClass>
void entry(const double* x, std::int32_t n, std::int32_t p, const double* e, std::uint64_t seed,
           std::uint64_t first, std::int32_t b, double* stat, std::int32_t threads, double* work,
           std::int32_t lwork) {
  const work::WorkIsa& gram = work::work_isa(kPath, kClass);
  teststat_flip_on(flip_isa(kPath), gram,
                     work::panel_rows_for_cache(gram.tuning, tuning::kL2ClassBytes[kClass]), x, n,
                     p, e, seed, first, b, stat, threads, work, lwork);
}

// Indexed by Path, then L2 class.
constexpr auto kEntries = per_path([](auto path) {
  return per_l2_class([](auto l2_class) {
    return &entry<decltype(path)::value, decltype(l2_class)::value>;
  });
});

auto choose_flip(CpuFeatures cpu, int l2_class) {
  return kEntries[static_cast<int>(batch::best_batch_path(cpu))][l2_class];
}

// The DLL reads the cache sizes with CPUID only on calls that may form Gram
// panels (p at or above the switch), as teststat_work_'s does.
int call_l2_class(const double*, std::int32_t n, std::int32_t p, const double*, std::uint64_t,
                  std::uint64_t, std::int32_t b, double*, std::int32_t, double*, std::int32_t) {
  if (p < tuning::kWorkMinColumns || n < 2 || b <= 0) return tuning::kL2ClassUnknown;
  return tuning::l2_class(detect_cache_sizes().l2);
}

}  // namespace

const FlipIsa& flip_isa(Path path) { return *kIsas[static_cast<int>(path)]; }

KOVRA_DISPATCHED(void, teststat_flip_dispatch,
                 (const double* x, std::int32_t n, std::int32_t p, const double* e,
                  std::uint64_t seed, std::uint64_t first, std::int32_t b, double* stat,
                  std::int32_t threads, double* work, std::int32_t lwork),
                 (x, n, p, e, seed, first, b, stat, threads, work, lwork),
                 kovra_resolve_teststat_flip, choose_flip, call_l2_class)

}  // namespace kovra::flip
