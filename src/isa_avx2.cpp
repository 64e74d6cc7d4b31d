// The AVX2 path: four lanes. Built with -mavx2 alone: -mfma would let the
// compiler fuse a multiply and the add that follows it.
#if !defined(__AVX2__) || defined(__FMA__)
#error "build this unit with -mavx2 and without -mfma"
#endif
#define KOVRA_ISA_UNIT
#include "simd_body.h"

// Unrolls measured on Zen 4 (bench/): teststat_ 4 vectors (16 rows) a block
// while the chains bound it, 12 (48 rows; 12 sums, the broadcast and a
// product fill 14 of the 16 ymm registers) once the loads do; generx_ 8.
KOVRA_DEFINE_ISA(avx2, 4, 4, 12, 8)
