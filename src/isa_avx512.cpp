// The AVX-512F path: eight lanes. -mavx512f implies FMA, so this unit relies
// on -ffp-contract=off alone to keep every product rounded before its add.
#if !defined(__AVX512F__)
#error "build this unit with -mavx512f"
#endif
#define KOVRA_ISA_UNIT
#include "simd_body.h"

// Unrolls measured on Zen 4 (bench/): teststat_ 4 vectors (32 rows) a block
// while the chains bound it, 16 (128 rows a pass over the columns) once the
// loads do (24 was slower on every shape measured); generx_ 8, though
// the AVX2 path is the faster one there (see dispatch.cpp).
KOVRA_DEFINE_ISA(avx512, 8, 4, 16, 8)
