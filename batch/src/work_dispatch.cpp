// Run-time choice of teststat_work_'s path and panel height, on the
// module's detection of the processor's features and cache sizes.
#include "work_kernels.h"

namespace kovra::work {
namespace {

// Indexed by Path: each instruction set's tables, one per L2 class.
#define KOVRA_WORK_TABLES(isa, tuning, feature, flags) isa::kWorkIsa.data(),
const WorkIsa* const kIsaTables[] = {nullptr, KOVRA_ISA_LIST(KOVRA_WORK_TABLES)};
#undef KOVRA_WORK_TABLES
static_assert(sizeof kIsaTables / sizeof kIsaTables[0] == kPathCount);

// The routine on one path and cache class: that class's table, and panels
// that keep a packed panel in half of that class's L2. A call with enough
// of x that the shared copy may pay reads the L3's size for its bound: a
// few CPUID leaves, some tens of microseconds in a virtual machine, against
// the milliseconds such a call takes; smaller calls keep the default bound,
// which they are below whatever the L3.
template <Path kPath, int kClass>
void entry(const double* x, std::int32_t n, std::int32_t p, const double* e,
           const std::int32_t* lde, std::int32_t replicates, double* stat, std::int32_t threads,
           double* work, std::int32_t lwork) {
  WorkIsa isa = work_isa(kPath, kClass);
  if (p >= isa.tuning.min_columns &&
      std::int64_t{n} * p >= tuning::kWorkPackedXMinThreadedFloor)
    isa.tuning.packed_x_min_threaded = packed_x_min_threaded_for_l3(detect_cache_sizes().l3);
  teststat_work_on(isa, panel_rows_for_cache(isa.tuning, tuning::kL2ClassBytes[kClass]), x, n,
                     p, e, lde, replicates, stat, threads, work, lwork);
}

// Indexed by Path, then L2 class.
constexpr auto kEntries = per_path([](auto path) {
  return per_l2_class([](auto l2_class) {
    return &entry<decltype(path)::value, decltype(l2_class)::value>;
  });
});

auto choose_work(CpuFeatures cpu, int l2_class) {
  return kEntries[static_cast<int>(batch::best_batch_path(cpu))][l2_class];
}

// The DLL has libgcc's CPU model but not the cache sizes: it reads them with
// CPUID on each call that may take the tiled route (p at or above the path's
// switch), a few CPUID leaves, some tens of microseconds in a virtual
// machine, against the milliseconds such a call computes for. Smaller calls
// skip it.
int call_l2_class(const double*, std::int32_t n, std::int32_t p, const double*,
                  const std::int32_t*, std::int32_t replicates, double*, std::int32_t, double*,
                  std::int32_t) {
  if (p < tuning::kWorkMinColumns || n < 2 || replicates <= 0) return tuning::kL2ClassUnknown;
  return tuning::l2_class(detect_cache_sizes().l2);
}

}  // namespace

const WorkIsa& work_isa(Path path, int l2_class) {
  if (path == Path::scalar) return kReferenceIsa;
  return kIsaTables[static_cast<int>(path)][l2_class];
}

std::int64_t dispatched_packed_x_min_threaded() {
  return packed_x_min_threaded_for_l3(detect_cache_sizes().l3);
}

std::int64_t dispatched_panel_rows() {
  const Path path = batch::best_batch_path(dispatch_cpu_features());
  const int cls = tuning::l2_class(detect_cache_sizes().l2);
  return panel_rows_for_cache(work_isa(path, cls).tuning, tuning::kL2ClassBytes[cls]);
}

KOVRA_DISPATCHED(void, teststat_work_dispatch,
                 (const double* x, std::int32_t n, std::int32_t p, const double* e,
                  const std::int32_t* lde, std::int32_t replicates, double* stat,
                  std::int32_t threads, double* work, std::int32_t lwork),
                 (x, n, p, e, lde, replicates, stat, threads, work, lwork),
                 kovra_resolve_teststat_work, choose_work, call_l2_class)

}  // namespace kovra::work
