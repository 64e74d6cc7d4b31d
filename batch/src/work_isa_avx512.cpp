// teststat_work_'s AVX-512F path. -mavx512f implies FMA, so this unit relies
// on -ffp-contract=off alone to keep every product rounded before its add.
#if !defined(__AVX512F__)
#error "build this unit with -mavx512f"
#endif
#define KOVRA_ISA_UNIT
#include "work_body.h"

namespace kovra::work::avx512 {
namespace {
// 8 rows a by 3 zmm of rows b: 24 accumulators, 3 loads of b and a broadcast
// in the 32 registers. k blocks of 256 columns: a packed tile of b is then
// 48 KiB, read from L1 or L2 for each of the panel's 8-row tiles.
constexpr WorkTuning kTuning{
    .tile_rows = 8, .tile_cols = 24, .k_block = 256, .min_columns = 16, .chain_vectors = 4};
// teststat_'s tuning on this path (the module's, src/isa_avx512.cpp), for one
// weight vector off the tiled route; it sets speed only, never bits.
constexpr TeststatTuning kSingle{.chain_unroll = 4, .stream_unroll = 16, .stream_align = 8, .prefetch_near = 8,
    .prefetch_far = 16, .prefetch_from_bytes = std::int64_t{1} << 20,
    .far_from_bytes = std::int64_t{1} << 20};
}  // namespace
}  // namespace kovra::work::avx512

KOVRA_DEFINE_WORK_ISA(avx512, 8, kTuning, kSingle)
