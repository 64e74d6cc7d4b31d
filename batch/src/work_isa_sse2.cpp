// teststat_work_'s SSE2 path, the x86-64 baseline.
#if defined(__AVX__)
#error "this unit is the x86-64 baseline; build it without -mavx or wider"
#endif
#define KOVRA_ISA_UNIT
#include "work_body.h"

namespace kovra::work::sse2 {
namespace {
// 6 rows a by 2 xmm of rows b: 12 accumulators, 2 loads and a broadcast in
// the 16 registers.
constexpr WorkTuning kTuning{
    .tile_rows = 6, .tile_cols = 4, .k_block = 256, .min_columns = 16, .chain_vectors = 3};
// teststat_'s tuning on this path (the module's, src/isa_sse2.cpp), for one
// weight vector off the tiled route; it sets speed only, never bits.
constexpr TeststatTuning kSingle{.chain_unroll = 6, .stream_unroll = 6, .stream_align = 2, .prefetch_near = 0,
    .prefetch_far = 0, .prefetch_from_bytes = 0, .far_from_bytes = 0};
}  // namespace
}  // namespace kovra::work::sse2

KOVRA_DEFINE_WORK_ISA(sse2, 2, kTuning, kSingle)
