// The AVX-512F path: eight lanes. -mavx512f implies FMA, so this unit relies
// on -ffp-contract=off alone to keep every product rounded before its add.
#if !defined(__AVX512F__)
#error "build this unit with -mavx512f"
#endif
#define KOVRA_ISA_UNIT
#include "batch_body.h"

// The module's inner-product unrolls (4, 16); tiles of 4 vectors (32
// replicates: 12 of the 32 zmm registers hold their weights and sums).
KOVRA_DEFINE_BATCH_ISA(avx512, 8, 4, 16, 4)
