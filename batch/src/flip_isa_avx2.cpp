// teststat_flip_'s AVX2 path. Built with -mavx2 alone: -mfma would let the
// compiler fuse a multiply and the add that follows it.
#if !defined(__AVX2__) || defined(__FMA__)
#error "build this unit with -mavx2 and without -mfma"
#endif
#define KOVRA_ISA_UNIT
#include "flip_body.h"

KOVRA_DEFINE_FLIP_ISA(avx2, tuning::Avx2)
