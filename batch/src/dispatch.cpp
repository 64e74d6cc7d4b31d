// Run-time choice of teststat_batch_'s code path, on the module's detection
// of what the processor and the operating system allow.
#include "batch_kernels.h"

namespace kovra::batch {
namespace {

// Indexed by Path: the reference, then each registry entry's kernel.
#define KOVRA_BATCH_KERNEL(isa, tuning, feature, flags) isa::teststat_batch,
constexpr BatchKernel kKernels[] = {teststat_batch_reference, KOVRA_ISA_LIST(KOVRA_BATCH_KERNEL)};
#undef KOVRA_BATCH_KERNEL
static_assert(sizeof kKernels / sizeof kKernels[0] == kPathCount);

// Fastest first, as measured by bench/bench_batch.cpp on Zen 5.
constexpr Path kPreference[] = {Path::avx512, Path::avx2, Path::sse2, Path::scalar};
static_assert(names_every_path_once(kPreference));

BatchKernel choose_batch(CpuFeatures cpu, int) { return batch_kernel(best_batch_path(cpu)); }

}  // namespace

BatchKernel batch_kernel(Path path) { return kKernels[static_cast<int>(path)]; }

Path best_batch_path(CpuFeatures cpu) { return first_supported(kPreference, cpu); }

KOVRA_DISPATCHED(void, teststat_batch_dispatch,
                 (const double* x, std::int32_t n, std::int32_t p, const double* e,
                  std::int64_t lde, std::int32_t replicates, double* stat, double* work),
                 (x, n, p, e, lde, replicates, stat, work), kovra_resolve_teststat_batch,
                 choose_batch, unknown_l2_class)

}  // namespace kovra::batch
