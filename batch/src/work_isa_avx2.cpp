// teststat_work_'s AVX2 path. Built with -mavx2 alone: -mfma would let the
// compiler fuse a multiply and the add that follows it.
#if !defined(__AVX2__) || defined(__FMA__)
#error "build this unit with -mavx2 and without -mfma"
#endif
#define KOVRA_ISA_UNIT
#include "work_body.h"

KOVRA_DEFINE_WORK_ISA(avx2, tuning::Avx2)
