// The scalar reference of teststat_batch_ and the exported routine.
#include "batch_kernels.h"
#include "kovra_batch.h"
#include "numeric.h"

namespace kovra::batch {

// Replicate j is teststat_'s reference with the weights e_j: the same pairs
// in the same order, g summed over k ascending from +0.0, and the pair terms
// (g*ea)*eb and ((((g*g)*ea)*eb)*ea)*eb. Only the inner product is shared,
// and it does not depend on the weights, so each replicate gets its own
// call's bits. stat holds the numerators until the end, work the denominators.
void teststat_batch_reference(const double* x, std::int32_t n, std::int32_t p, const double* e,
                              std::int64_t lde, std::int32_t replicates, double* stat,
                              double* work) {
  const std::int64_t rows = n;
  const std::int64_t cols = p;
  for (std::int64_t j = 0; j < replicates; ++j) {
    stat[j] = 0.0;
    work[j] = 0.0;
  }
  for (std::int64_t a = 0; a + 1 < rows; ++a) {
    for (std::int64_t b = a + 1; b < rows; ++b) {
      double g = 0.0;
      for (std::int64_t k = 0; k < cols; ++k) g = g + x[a + k * rows] * x[b + k * rows];
      const double* ea = e + a * lde;
      const double* eb = e + b * lde;
      for (std::int64_t j = 0; j < replicates; ++j) {
        stat[j] = stat[j] + g * ea[j] * eb[j];
        work[j] = work[j] + g * g * ea[j] * eb[j] * ea[j] * eb[j];
      }
    }
  }
  for (std::int64_t j = 0; j < replicates; ++j) stat[j] = stat[j] / square_root(work[j]);
}

}  // namespace kovra::batch

extern "C" void teststat_batch_(const double* x, const std::int32_t* n, const std::int32_t* p,
                                const double* e, const std::int32_t* lde, const std::int32_t* b,
                                double* stat, double* work) {
  const std::int32_t replicates = *b;
  std::int32_t rows = 0;
  if (kovra::batch::degenerate_call_done(replicates, [&] { return rows = *n; }, stat)) return;
  kovra::batch::teststat_batch_dispatch(x, rows, *p, e, *lde, replicates, stat, work);
}
