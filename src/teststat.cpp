// teststat_: the pairwise test statistic, its scalar reference and its entry.
#include "kovra.h"
#include "kernels.h"
#include "numeric.h"

namespace kovra {

// The order every path reproduces: pairs (a, b) with a ascending, then b > a
// ascending; each inner product g starts from +0.0 and adds x(a,k)*x(b,k) for
// k ascending; num and den start from +0.0 and take one term per pair. The
// denominator term is the five products strictly left to right, not the
// numerator term squared: the two round differently.
double teststat_reference(const double* x, std::int32_t n, std::int32_t p, const double* e) {
  const std::int64_t rows = n;
  const std::int64_t cols = p;
  double num = 0.0;
  double den = 0.0;
  for (std::int64_t a = 0; a + 1 < rows; ++a) {
    for (std::int64_t b = a + 1; b < rows; ++b) {
      double g = 0.0;
      for (std::int64_t k = 0; k < cols; ++k) g = g + x[a + k * rows] * x[b + k * rows];
      num = num + g * e[a] * e[b];
      den = den + g * g * e[a] * e[b] * e[a] * e[b];
    }
  }
  return num / square_root(den);
}

}  // namespace kovra

extern "C" void teststat_(const double* x, const std::int32_t* n, const std::int32_t* p,
                          const double* e, double* stat) {
  const std::int32_t rows = *n;
  const std::int32_t cols = *p;
  if (rows < 2) {
    *stat = kovra::runtime_nan();
    return;
  }
  // A few rows: the plain loop, inlined here (tuning::kInlineBelow).
  if (rows < kovra::tuning::kInlineBelow) {
    *stat = kovra::teststat_reference(x, rows, cols, e);
    return;
  }
  *stat = kovra::teststat_dispatch(x, rows, cols, e);
}
