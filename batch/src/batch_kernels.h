// Internal interface between teststat_batch_, its kernels and its dispatcher.
// Not installed; the tests include it to reach every path.
#pragma once

#include <cstdint>

#include "isa.h"  // the paths of the one instruction-set list, CPU detection
#include "numeric.h"

namespace kovra::batch {

// Fewer than two rows: every replicate's statistic is teststat_'s, the
// default NaN made at run time (the batch routines' one degenerate result).
inline void store_default_nans(double* stat, std::int32_t replicates) {
  const double nan = runtime_nan();
  for (std::int32_t j = 0; j < replicates; ++j) stat[j] = nan;
}

// The degenerate cases of a call that is not a workspace query, written once
// for every batch routine and run once per call, in the order a routine may
// read its counts: no replicates, nothing to do (not even n is read); fewer
// than two rows, every replicate's default NaN. read_rows() reads n. Returns
// whether the call is complete.
template <class ReadRows>
inline bool degenerate_call_done(std::int32_t replicates, ReadRows read_rows, double* stat) {
  if (replicates <= 0) return true;
  if (read_rows() < 2) {
    store_default_nans(stat, replicates);
    return true;
  }
  return false;
}

// A batch kernel fills stat[0..replicates) for n >= 2 and replicates >= 1
// (p may be anything); work[0..replicates) is its scratch. Weight a of
// replicate j is e[j + a * lde].
using BatchKernel = void (*)(const double* x, std::int32_t n, std::int32_t p, const double* e,
                             std::int64_t lde, std::int32_t replicates, double* stat,
                             double* work);

// The portable scalar reference: g once per pair, then replicates 0, 1, ...
void teststat_batch_reference(const double* x, std::int32_t n, std::int32_t p, const double* e,
                              std::int64_t lde, std::int32_t replicates, double* stat,
                              double* work);

// One namespace per instruction set of the registry, each built in its own unit.
#define KOVRA_DECLARE_BATCH_ISA(isa, tuning, feature, flags)                                 \
  namespace isa {                                                                           \
  void teststat_batch(const double* x, std::int32_t n, std::int32_t p, const double* e,     \
                      std::int64_t lde, std::int32_t replicates, double* stat, double* work); \
  }
KOVRA_ISA_LIST(KOVRA_DECLARE_BATCH_ISA)
#undef KOVRA_DECLARE_BATCH_ISA

BatchKernel batch_kernel(Path path);
Path best_batch_path(CpuFeatures cpu);

// The kernel teststat_batch_ calls; resolved once per process.
void teststat_batch_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e,
                             std::int64_t lde, std::int32_t replicates, double* stat,
                             double* work);

}  // namespace kovra::batch
