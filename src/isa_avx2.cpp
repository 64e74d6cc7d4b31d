// The AVX2 path: four lanes. Built with -mavx2 alone: -mfma would let the
// compiler fuse a multiply and the add that follows it.
#if !defined(__AVX2__) || defined(__FMA__)
#error "build this unit with -mavx2 and without -mfma"
#endif
#define KOVRA_ISA_UNIT
#include "simd_body.h"

namespace kovra {
namespace {
// Unrolls measured on Zen 4 (bench/): teststat_ 4 vectors (16 rows) a block
// while the chains bound it, 12 (48 rows; 12 sums, the broadcast and a
// product fill 14 of the 16 ymm registers) once the loads do; generx_ 8.
// Measured on Zen 5 (bench/RESULTS.md): the long blocks start on a 64-byte
// line (6 lines a column instead of 7) and prefetch 24 columns ahead once a
// pass over the columns no longer fits in L2 (500x5000: 1.7x). While it fits,
// no distance paid (4000x50: 8 and 16 columns 10-18% slower, 2000x500 within
// 5%), nor for an x that fits in L2.
constexpr TeststatTuning kTeststat{.chain_unroll = 4,
                                   .stream_unroll = 12,
                                   .stream_align = 8,
                                   .prefetch_near = 0,
                                   .prefetch_far = 24,
                                   .prefetch_from_bytes = std::int64_t{1} << 20,
                                   .far_from_bytes = std::int64_t{1} << 20};
constexpr GenerxTuning kGenerx{.unroll = 8, .fixed_windows = 4};
}  // namespace
}  // namespace kovra

KOVRA_DEFINE_ISA(avx2, 4, kTeststat, kGenerx)
