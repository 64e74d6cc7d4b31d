// The AVX-512F path: eight lanes. -mavx512f implies FMA, so this unit relies
// on -ffp-contract=off alone to keep every product rounded before its add.
#if !defined(__AVX512F__)
#error "build this unit with -mavx512f"
#endif
#define KOVRA_ISA_UNIT
#include "simd_body.h"

namespace kovra {
namespace {
// Unrolls measured on Zen 4 (bench/): teststat_ 4 vectors (32 rows) a block
// while the chains bound it, 16 (128 rows a pass over the columns) once the
// loads do (24 was slower on every shape measured); generx_ 8. Prefetch
// distances measured on Zen 5 (bench/RESULTS.md): 8 columns while a pass
// fits in L2 (2000x500, 4000x50), 16 beyond (500x5000); an x that fits in L2
// (1 MiB here) is faster without (1000x100: 14-51% slower with any distance).
constexpr TeststatTuning kTeststat{.chain_unroll = 4,
                                   .stream_unroll = 16,
                                   .stream_align = 8,
                                   .prefetch_near = 8,
                                   .prefetch_far = 16,
                                   .prefetch_from_bytes = std::int64_t{1} << 20,
                                   .far_from_bytes = std::int64_t{1} << 20};
constexpr GenerxTuning kGenerx{.unroll = 8, .fixed_windows = 4};
}  // namespace
}  // namespace kovra

KOVRA_DEFINE_ISA(avx512, 8, kTeststat, kGenerx)
