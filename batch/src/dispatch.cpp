// Run-time choice of teststat_batch_'s code path, on the module's detection
// of what the processor and the operating system allow.
#include "batch_kernels.h"

namespace kovra::batch {
namespace {

// Indexed by Path.
constexpr BatchKernel kKernels[] = {
    teststat_batch_reference,
    sse2::teststat_batch,
    avx2::teststat_batch,
    avx512::teststat_batch,
};
static_assert(sizeof kKernels / sizeof kKernels[0] == static_cast<int>(Path::count));

// Fastest first, as measured by bench/bench_batch.cpp on Zen 5.
constexpr Path kPreference[] = {Path::avx512, Path::avx2, Path::sse2, Path::scalar};

}  // namespace

BatchKernel batch_kernel(Path path) { return kKernels[static_cast<int>(path)]; }

Path best_batch_path(CpuFeatures cpu) { return first_supported(kPreference, cpu); }

}  // namespace kovra::batch

#if defined(__ELF__)

// ELF: an IFUNC symbol, resolved once while the loader relocates the library
// (linked with -z now), as the module's kernels are.
extern "C" __attribute__((used)) kovra::batch::BatchKernel kovra_resolve_teststat_batch() {
  return kovra::batch::batch_kernel(kovra::batch::best_batch_path(kovra::detect_cpu_features()));
}

namespace kovra::batch {
void teststat_batch_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e,
                             std::int64_t lde, std::int32_t replicates, double* stat,
                             double* work) __attribute__((ifunc("kovra_resolve_teststat_batch")));
}  // namespace kovra::batch

#else

// PE has no IFUNC: each call reads libgcc's CPU model, which its start-up
// code filled once per process (runtime_cpu_features, as KOVRA.dll does).
namespace kovra::batch {
void teststat_batch_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e,
                             std::int64_t lde, std::int32_t replicates, double* stat,
                             double* work) {
  batch_kernel(best_batch_path(runtime_cpu_features()))(x, n, p, e, lde, replicates, stat, work);
}
}  // namespace kovra::batch

#endif
