// Internal interface between the exported routines, the kernels and the
// dispatcher. Not installed; the tests include it to reach every path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_features.h"
#include "isa.h"
#include "tuning.h"

namespace kovra {

// A teststat kernel computes the statistic for n >= 2 (p may be anything).
using TeststatKernel = double (*)(const double* x, std::int32_t n, std::int32_t p,
                                  const double* e);
// A generx kernel fills out[0..m) for m >= 1 (q may be anything).
using GenerxKernel = void (*)(const double* z, const double* w, const double* base,
                              std::int32_t m, std::int32_t q, double* out);

// The portable scalar references: the summation orders written out plainly.
double teststat_reference(const double* x, std::int32_t n, std::int32_t p, const double* e);
void generx_reference(const double* z, const double* w, const double* base, std::int32_t m,
                      std::int32_t q, double* out);

// One namespace per instruction set of the registry (isa_registry.h), each
// built in its own unit with only its own flags. Every kernel returns the
// reference's bits. teststat has one kernel per L2 class (tuning.h), each
// with its class's thresholds as constants; where a path does not prefetch,
// every class holds the same kernel.
using TeststatByL2Class = std::array<TeststatKernel, tuning::kL2Classes>;
#define KOVRA_DECLARE_ISA_KERNELS(isa, tuning, feature, flags)                              \
  namespace isa {                                                                         \
  extern const TeststatByL2Class kTeststat;                                               \
  void generx(const double* z, const double* w, const double* base, std::int32_t m,       \
              std::int32_t q, double* out);                                               \
  }
KOVRA_ISA_LIST(KOVRA_DECLARE_ISA_KERNELS)
#undef KOVRA_DECLARE_ISA_KERNELS

// generx_ on a processor that runs 512-bit operations at full width: AVX-512
// or AVX2 by the shape of the call (tuning::full_width_generx_runs_avx512).
// It needs both instruction sets.
namespace full_width {
void generx(const double* z, const double* w, const double* base, std::int32_t m, std::int32_t q,
            double* out);
}

// The instruction set each routine runs on a processor with these features.
Path best_teststat_path(CpuFeatures cpu);
Path best_generx_path(CpuFeatures cpu);
// The instruction set a generx_ call of m outputs and q weights runs on: the
// path above, or on a full-width processor the one its variant picks.
Path generx_call_path(CpuFeatures cpu, std::int64_t m, std::int64_t q);

// Each path's kernel; teststat's for one L2 class (tuning::l2_class), which
// changes nothing on the paths that do not prefetch.
TeststatKernel teststat_kernel(Path path, int l2_class = tuning::kL2ClassUnknown);
GenerxKernel generx_kernel(Path path);
// What each routine's resolver picks: the kernel of the best path, for the
// cache class of these sizes; for generx_ on a full-width processor, its
// variant.
TeststatKernel best_teststat_kernel(CpuFeatures cpu, CacheSizes caches);
GenerxKernel best_generx_kernel(CpuFeatures cpu);

// The kernels the exported routines call; resolved once per process.
double teststat_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e);
void generx_dispatch(const double* z, const double* w, const double* base, std::int32_t m,
                     std::int32_t q, double* out);

}  // namespace kovra
