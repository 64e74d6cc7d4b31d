// The AVX-512F path: eight lanes (tuning::Avx512). -mavx512f implies FMA, so
// this unit relies on -ffp-contract=off alone to keep every product rounded
// before its add.
#if !defined(__AVX512F__)
#error "build this unit with -mavx512f"
#endif
#define KOVRA_ISA_UNIT
#include "batch_body.h"

KOVRA_DEFINE_BATCH_ISA(avx512, tuning::Avx512)
