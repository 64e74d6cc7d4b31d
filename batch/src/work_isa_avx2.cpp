// teststat_work_'s AVX2 path. Built with -mavx2 alone: -mfma would let the
// compiler fuse a multiply and the add that follows it.
#if !defined(__AVX2__) || defined(__FMA__)
#error "build this unit with -mavx2 and without -mfma"
#endif
#define KOVRA_ISA_UNIT
#include "work_body.h"

namespace kovra::work::avx2 {
namespace {
// 6 rows a by 2 ymm of rows b: 12 accumulators, 2 loads and a broadcast in
// the 16 registers.
constexpr WorkTuning kTuning{
    .tile_rows = 6, .tile_cols = 8, .k_block = 256, .min_columns = 16, .chain_vectors = 3};
// teststat_'s tuning on this path (the module's, src/isa_avx2.cpp), for one
// weight vector off the tiled route; it sets speed only, never bits.
constexpr TeststatTuning kSingle{.chain_unroll = 4, .stream_unroll = 12, .stream_align = 8, .prefetch_near = 0,
    .prefetch_far = 24, .prefetch_from_bytes = std::int64_t{1} << 20,
    .far_from_bytes = std::int64_t{1} << 20};
}  // namespace
}  // namespace kovra::work::avx2

KOVRA_DEFINE_WORK_ISA(avx2, 4, kTuning, kSingle)
