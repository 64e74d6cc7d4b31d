// Run-time choice of teststat_work_'s path and panel height, on the
// module's detection of the processor's features and cache sizes.
#include "work_kernels.h"

namespace kovra::work {
namespace {

// Indexed by Path: each instruction set's tables, one per L2 class.
const WorkIsa* const kIsaTables[] = {nullptr, sse2::kWorkIsa, avx2::kWorkIsa, avx512::kWorkIsa};
static_assert(sizeof kIsaTables / sizeof kIsaTables[0] == static_cast<int>(Path::count));

int l2_class_of_this_processor() { return tuning::l2_class(detect_cache_sizes().l2); }

}  // namespace

const WorkIsa& work_isa(Path path, int l2_class) {
  if (path == Path::scalar) return kReferenceIsa;
  return kIsaTables[static_cast<int>(path)][l2_class];
}

}  // namespace kovra::work

#if defined(__ELF__)

namespace kovra::work {
namespace {

using WorkEntry = void (*)(const double*, std::int32_t, std::int32_t, const double*,
                           const std::int32_t*, std::int32_t, double*, std::int32_t, double*,
                           std::int32_t);

template <int kPath, int kClass>
void entry(const double* x, std::int32_t n, std::int32_t p, const double* e,
           const std::int32_t* lde, std::int32_t replicates, double* stat, std::int32_t threads,
           double* work, std::int32_t lwork) {
  const WorkIsa& isa = work_isa(static_cast<Path>(kPath), kClass);
  teststat_work_with(isa, panel_rows_for_cache(isa.tuning, tuning::kL2ClassBytes[kClass]), x, n,
                     p, e, lde, replicates, stat, threads, work, lwork);
}

// Indexed by Path, then L2 class.
#define KOVRA_WORK_ROW(path) {entry<path, 0>, entry<path, 1>, entry<path, 2>, entry<path, 3>}
constexpr WorkEntry kEntries[][tuning::kL2Classes] = {
    KOVRA_WORK_ROW(0), KOVRA_WORK_ROW(1), KOVRA_WORK_ROW(2), KOVRA_WORK_ROW(3),
};
#undef KOVRA_WORK_ROW
static_assert(sizeof kEntries / sizeof kEntries[0] == static_cast<int>(Path::count));
static_assert(tuning::kL2Classes == 4);

}  // namespace

std::int64_t dispatched_panel_rows() {
  const Path path = batch::best_batch_path(detect_cpu_features());
  const int cls = l2_class_of_this_processor();
  return panel_rows_for_cache(work_isa(path, cls).tuning, tuning::kL2ClassBytes[cls]);
}

}  // namespace kovra::work

// ELF: an IFUNC symbol, resolved once while the loader relocates the library
// (linked with -z now): the path from the processor's features, the panel
// height from its L2. No CPUID on any call.
extern "C" __attribute__((used)) kovra::work::WorkEntry kovra_resolve_teststat_work() {
  using namespace kovra;
  const Path path = batch::best_batch_path(detect_cpu_features());
  return work::kEntries[static_cast<int>(path)][tuning::l2_class(detect_cache_sizes().l2)];
}

namespace kovra::work {
void teststat_work_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e,
                            const std::int32_t* lde, std::int32_t replicates, double* stat,
                            std::int32_t threads, double* work, std::int32_t lwork)
    __attribute__((ifunc("kovra_resolve_teststat_work")));
}  // namespace kovra::work

#else

namespace kovra::work {

std::int64_t dispatched_panel_rows() {
  const Path path = batch::best_batch_path(runtime_cpu_features());
  const int cls = l2_class_of_this_processor();
  return panel_rows_for_cache(work_isa(path, cls).tuning, tuning::kL2ClassBytes[cls]);
}

// PE has no IFUNC. The path comes from libgcc's CPU model (no CPUID); the
// cache sizes it does not keep, so they are read with CPUID on each call
// that may take the tiled route (p at or above the path's switch): a few
// CPUID leaves, some tens of microseconds in a virtual machine, against the
// milliseconds such a call computes for. Smaller calls skip it.
void teststat_work_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e,
                            const std::int32_t* lde, std::int32_t replicates, double* stat,
                            std::int32_t threads, double* work, std::int32_t lwork) {
  const int cls = p < tuning::kWorkMinColumns || n < 2 || replicates <= 0
                      ? tuning::kL2ClassUnknown
                      : l2_class_of_this_processor();
  const WorkIsa& isa = work_isa(batch::best_batch_path(runtime_cpu_features()), cls);
  teststat_work_with(isa, panel_rows_for_cache(isa.tuning, tuning::kL2ClassBytes[cls]), x, n, p,
                     e, lde, replicates, stat, threads, work, lwork);
}

}  // namespace kovra::work

#endif
