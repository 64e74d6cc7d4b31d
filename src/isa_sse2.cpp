// The SSE2 path: two lanes, the x86-64 baseline (tuning::Sse2).
#if defined(__AVX__)
#error "this unit is the x86-64 baseline; build it without -mavx or wider"
#endif
#define KOVRA_ISA_UNIT
#include "simd_body.h"

namespace kovra::sse2 {
double teststat(const double* x, std::int32_t n, std::int32_t p, const double* e) {
  return teststat_lanes<tuning::Sse2>(x, n, p, e);
}
void generx(const double* z, const double* w, const double* base, std::int32_t m, std::int32_t q,
            double* out) {
  generx_lanes<tuning::Sse2>(z, w, base, m, q, out);
}
}  // namespace kovra::sse2
