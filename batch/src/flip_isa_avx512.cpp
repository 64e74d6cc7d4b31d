// teststat_flip_'s AVX-512F path. -mavx512f implies FMA, so this unit relies
// on -ffp-contract=off alone to keep every product rounded before its add.
#if !defined(__AVX512F__)
#error "build this unit with -mavx512f"
#endif
#define KOVRA_ISA_UNIT
#include "flip_body.h"

KOVRA_DEFINE_FLIP_ISA(avx512, tuning::Avx512)
