// generx_: the sliding-window series, its scalar reference and its entry.
#include "kovra.h"
#include "kernels.h"

namespace kovra {

// The order every path reproduces: out_i starts from base_i and adds
// w_j * z_{i+j-1} for j ascending, each product rounded before it is added.
// base_i is read before out_i is written and never again, which is what lets
// base and out be the same array.
void generx_reference(const double* z, const double* w, const double* base, std::int32_t m,
                      std::int32_t q, double* out) {
  const std::int64_t outputs = m;
  const std::int64_t window = q;
  for (std::int64_t i = 0; i < outputs; ++i) {
    double s = base[i];
    for (std::int64_t j = 0; j < window; ++j) s = s + w[j] * z[i + j];
    out[i] = s;
  }
}

}  // namespace kovra

extern "C" void generx_(const double* z, const double* w, const double* base,
                        const std::int32_t* m, const std::int32_t* q, double* out) {
  const std::int32_t outputs = *m;
  const std::int32_t window = *q;
  if (outputs <= 0) return;
  // A few outputs: the plain loop, inlined here (tuning::kInlineBelow).
  if (outputs < kovra::tuning::kInlineBelow) {
    kovra::generx_reference(z, w, base, outputs, window, out);
    return;
  }
  kovra::generx_dispatch(z, w, base, outputs, window, out);
}
