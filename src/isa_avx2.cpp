// The AVX2 path: four lanes (tuning::Avx2). Built with -mavx2 alone: -mfma
// would let the compiler fuse a multiply and the add that follows it.
#if !defined(__AVX2__) || defined(__FMA__)
#error "build this unit with -mavx2 and without -mfma"
#endif
#define KOVRA_ISA_UNIT
#include "simd_body.h"

KOVRA_DEFINE_CLASSED_ISA(avx2, tuning::Avx2)
