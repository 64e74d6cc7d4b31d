// The SSE2 path: two lanes, the x86-64 baseline.
#if defined(__AVX__)
#error "this unit is the x86-64 baseline; build it without -mavx or wider"
#endif
#define KOVRA_ISA_UNIT
#include "simd_body.h"

namespace kovra {
namespace {
// Unrolls: 6 vectors for both regimes of teststat_ and for generx_ (12 was
// slower on every shape measured). No software prefetch: not measured on
// this path.
constexpr TeststatTuning kTeststat{.chain_unroll = 6,
                                   .stream_unroll = 6,
                                   .stream_align = 2,
                                   .prefetch_near = 0,
                                   .prefetch_far = 0,
                                   .prefetch_from_bytes = 0,
                                   .far_from_bytes = 0};
constexpr GenerxTuning kGenerx{.unroll = 6, .fixed_windows = 4};
}  // namespace
}  // namespace kovra

KOVRA_DEFINE_ISA(sse2, 2, kTeststat, kGenerx)
